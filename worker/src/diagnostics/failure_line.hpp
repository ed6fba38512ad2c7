#pragma once
// The one diagnostics line a failed operation leaves on standard error: the
// operation, the answer's code, the step that failed (the homeserver call, or
// the worker's own) with its HTTP status and errcode, and a cleaned reason.
// Never a token, key, password or message text: only names of the API, codes
// and the worker's own fixed failure texts, each bounded.

#include "diagnostics/homeserver_notes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kiv::worker {

inline constexpr std::size_t kFailureLineBytes = 512;

std::string failure_line(std::string_view op, std::string_view code, std::string_view reason,
                         const std::optional<HomeserverFailure>& failure);

// Writes the line (with "\n") to standard error in one write.
void write_failure_line(const std::string& line);

}  // namespace kiv::worker
