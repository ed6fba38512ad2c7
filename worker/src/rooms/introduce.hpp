#pragma once
// "introduce": a new one-to-one chat whose opening line is the user's text,
// sent to the peer's trusted devices as an encrypted to-device event.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace kiv::worker {

inline constexpr const char* kIntroductionEvent = "com.kivchat.introduction";

// {"delivered", "room"}; fails with "invalid introduction", "invalid peer",
// "missing account" or the room creation's failure.
asio::awaitable<json> introduce_contact(WorkerSession& session, const std::string& peer,
                                        const std::string& body);

}  // namespace kiv::worker
