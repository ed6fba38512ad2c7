#include "rooms/introduce.hpp"

#include "device_trust/enforce.hpp"
#include "device_trust/key_query.hpp"
#include "protocol/failure.hpp"
#include "rooms/direct_rooms.hpp"
#include "rooms/introductions.hpp"
#include "session/params.hpp"

#include <cstdio>

namespace kiv::worker {
namespace {

using matrix::crypto::Device;
using matrix::crypto::LocalTrust;

// Sends the introduction to every device of the peer that a message would
// reach: the same pinning and trust check runs first, and only devices it
// left verified receive the text. False when any of them was not reached.
asio::awaitable<bool> deliver_introduction(WorkerSession& session, const std::string& peer,
                                           const std::string& room_id, const std::string& body) {
  try {
    const std::vector<std::string> partners{peer};
    co_await enforce_device_trust(session, partners);
    matrix::crypto::Machine& machine = session_machine(session);
    std::vector<std::pair<std::string, std::string>> recipients;
    for (const Device& device : machine.devices(peer)) {
      if (device.deleted || device.dehydrated || device.ed25519.empty() ||
          device.curve25519.empty() || device.trust == LocalTrust::blacklisted ||
          !library_reports_verified(session, device)) {
        continue;
      }
      recipients.emplace_back(peer, device.device_id);
    }
    if (recipients.empty()) {
      co_return false;  // introduction unavailable
    }
    json content = json::object();
    content["body"] = body;
    content["room"] = room_id;
    const matrix::crypto::ToDeviceReport report =
        co_await session.e2ee->send_to_devices(recipients, kIntroductionEvent, std::move(content));
    co_return report.unreachable.empty() && !report.sent.empty();
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace

asio::awaitable<json> introduce_contact(WorkerSession& session, const std::string& peer,
                                        const std::string& body) {
  if (!valid_introduction_text(body)) {
    fail("invalid introduction");
  }
  const std::string user = peer_user_id(session.client->user_id().value_or(""), peer);
  const std::string room_id = co_await create_direct_room(session, user);

  json answer = json::object();
  answer["delivered"] = co_await deliver_introduction(session, user, room_id, body);
  answer["room"] = room_id;
  if (!answer["delivered"].get<bool>()) {
    co_return answer;
  }
  const std::optional<std::string> own = session.client->user_id();
  if (!own) {
    fail("missing account");
  }
  // The peer has the text; losing the local copy only costs the opening
  // line on this side, so the chat still counts as introduced.
  try {
    store_introduction(session.directory, room_id, Introduction{*own, body});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kiv-matrix: introduction not kept locally: %s\n", e.what());
  }
  co_return answer;
}

}  // namespace kiv::worker
