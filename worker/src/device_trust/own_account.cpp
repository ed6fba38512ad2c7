#include "device_trust/own_account.hpp"

#include "protocol/failure.hpp"
#include "session/device_code.hpp"

namespace kiv::worker {
namespace {

struct IdentityKeys {
    std::string ed25519;
    std::string curve25519;
};

// This device's identity keys, absent while the client's end-to-end
// encryption state is not available.
std::optional<IdentityKeys> own_identity_keys(matrix::client::Client& /*client*/) {
    return std::nullopt;
}

}  // namespace

json own_sync_account(WorkerSession& session) {
    const auto user = session.client->user_id();
    if (!user) {
        fail("missing account");
    }
    const auto device = session.client->device_id();
    if (!device) {
        fail("missing device");
    }
    std::string code;
    if (const auto keys = own_identity_keys(*session.client)) {
        code = device_code(*user, *device, keys->ed25519, keys->curve25519);
    }
    json account = json::object();
    account["code"] = code;
    account["user"] = *user;
    return account;
}

}  // namespace kiv::worker
