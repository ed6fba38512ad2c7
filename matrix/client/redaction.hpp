#pragma once
// The Matrix redaction algorithm: what of an event survives its redaction,
// by room version.
#include <string_view>

#include "util/json.hpp"

namespace kiv::matrix::client {

// The event as it reads once redacted; `because` goes under
// unsigned.redacted_because.
util::Json redact_event(const util::Json& event, std::string_view room_version,
                        const util::Json& because);

}  // namespace kiv::matrix::client
