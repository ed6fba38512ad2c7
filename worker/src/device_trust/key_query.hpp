#pragma once
// The worker's own reading of the homeserver's published device and
// cross-signing keys, and the checks that hold the library's view of a
// partner's devices against it.

#include "protocol/line_codec.hpp"
#include "session/worker_session.hpp"

#include "crypto/machine.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kiv::worker {

// What one key query answer says about one user.
struct QueriedUserKeys {
  std::optional<std::string> master;           // a valid master key, base64 as published
  json master_object;                          // "master_keys"[user] as received, or null
  std::map<std::string, std::string> devices;  // device id -> device code
  std::set<std::string> cross_signed;          // signed by a self-signing key the master signed
};

// User id -> keys, for every user asked about.
using QueriedKeys = std::map<std::string, QueriedUserKeys>;

// More device entries than this for one user are refused unread.
inline constexpr std::size_t kMaxQueriedDevices = 100;

// The strict reader of a /keys/query answer for these users. Fails with
// "no device keys" or "device trust changed".
QueriedKeys read_queried_keys(const json& answer, const std::vector<std::string>& user_ids);

// One POST /keys/query for all users (duplicates collapse), read strictly.
// Fails with "missing session", the reader's codes, or transport, status and
// JSON failures.
asio::awaitable<QueriedKeys> query_device_keys(WorkerSession& session,
                                               std::vector<std::string> user_ids);

// The server still publishes this device with exactly the keys the library holds.
bool device_matches_query(const matrix::crypto::Device& device, const QueriedUserKeys& keys);
// The device signed its owner's published master key.
bool device_signed_master_key(const matrix::crypto::Device& device, const QueriedUserKeys& keys);

// The library's devices of the user that have a device code; when they
// disagree with the answer the library's copy is refreshed from the server
// once and the refreshed list is returned as it is.
asio::awaitable<std::vector<matrix::crypto::Device>> usable_sdk_devices(WorkerSession& session,
                                                                        std::string user_id,
                                                                        QueriedUserKeys keys);

// The devices, in list order, that are not blacklisted and match the answer.
std::vector<matrix::crypto::Device> collect_matching_devices(
    const std::vector<matrix::crypto::Device>& devices, const QueriedUserKeys& keys);

// Whether the library counts the device as verified (locally verified, or
// trusted through cross-signing).
bool library_reports_verified(WorkerSession& session, const matrix::crypto::Device& device);

// The session's crypto machine; fails when the session has no encryption.
matrix::crypto::Machine& session_machine(WorkerSession& session);

}  // namespace kiv::worker
