#pragma once
// "directory": the service's directory of its users (profiles, people search,
// the contact of a one-to-one chat, members' photos, privacy and presence),
// one authenticated request per call, its answer passed on unchanged.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <chrono>

namespace kiv::worker {

inline constexpr std::chrono::seconds kDisplayNameWait{8};

// The service's JSON answer; null when "contact" or "people" finds nobody (404).
asio::awaitable<json> handle_directory(WorkerSession& session, const json& params);

// The service's answer for one endpoint: its JSON, null for nobody found,
// or a StatusError.
json directory_answer(std::string_view endpoint, matrix::http::Response response);

}  // namespace kiv::worker
