#pragma once
// Proof that the homeserver holds a just-sent event only in encrypted form.

#include "session/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace kiv::worker {

// Fetches the event as the server stores it (not through the client's
// decryption) and fails with "unencrypted" unless it is a Megolm event with a
// ciphertext and no plain "body".
asio::awaitable<void> verify_sent_encrypted(WorkerSession& session, std::string room_id,
                                            std::string event_id);

}  // namespace kiv::worker
