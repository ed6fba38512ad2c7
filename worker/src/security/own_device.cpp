/*
 * Decides whether this session's device may act for the account. own_device_signed answers from
 * the local store, own_device_confirmed turns a no into a failure, and require_confirmed_device
 * adds one key refresh before it gives up.
 */
#include "security/own_device.hpp"

#include "protocol/failure.hpp"

#include <string>
#include <vector>

namespace kiv::worker {
namespace {

// The result refers into holder, so holder must outlive each use of it.
const std::string& own_user(WorkerSession& session, std::optional<std::string>& holder) {
  holder = session.client->user_id();
  if (!holder) {
    fail("missing account");
  }
  return *holder;
}

}  // namespace

bool own_device_signed(WorkerSession& session) {
  std::optional<std::string> user;
  own_user(session, user);
  const auto device = session.client->device_id();
  if (!device || !session.e2ee) {
    return false;
  }
  auto& machine = session.e2ee->machine();
  if (!machine.device(*user, *device)) {
    return false;
  }
  return machine.device_confirmed(*user, *device);
}

void own_device_confirmed(WorkerSession& session) {
  if (!own_device_signed(session)) {
    fail("confirm own device");
  }
}

asio::awaitable<void> require_confirmed_device(WorkerSession& session) {
  std::optional<std::string> holder;
  const std::string user = own_user(session, holder);
  // Without an encryption machine the library knows no identity at all.
  if (!session.e2ee || !session.e2ee->machine().identity(user)) {
    co_return;
  }
  // The refresh below is reached just when the local record says no, so a device already known as
  // signed costs no request.
  if (own_device_signed(session)) {
    co_return;
  }
  // Confirmed meanwhile on another device? One refresh tells.
  std::vector<std::string> users = {user};
  co_await session.e2ee->query_keys(std::move(users));
  own_device_confirmed(session);
}

}  // namespace kiv::worker
