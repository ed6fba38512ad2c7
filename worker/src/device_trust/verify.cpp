/*
 * Confirms a partner's device by a code the user typed. The partner is resolved from the room, the
 * published keys are queried, and the typed code must equal that of a device on which library and
 * server agree. The stored records are then reconciled with the confirmation, and only after every
 * check has passed are they saved and the device marked verified. That order means a mismatch or a
 * changed account key leaves the pins as they were.
 */
#include "device_trust/verify.hpp"

#include "device_trust/key_query.hpp"
#include "device_trust/trust_store.hpp"
#include "protocol/failure.hpp"
#include "rooms/direct_peer.hpp"
#include "router/session_router.hpp"
#include "security/account_security.hpp"
#include "servers/group_member.hpp"
#include "servers/room_kinds.hpp"
#include "session/params.hpp"

namespace kiv::worker {
namespace {

using matrix::crypto::Device;

// Removes spaces alone, so "ab cd" becomes "abcd"; any other difference still counts as a
// mismatch.
std::string without_spaces(const std::string& code) {
  std::string out;
  for (char c : code) {
    if (c != ' ') {
      out.push_back(c);
    }
  }
  return out;
}

// Every joined encrypted room where the partner is a joined member (local
// store only) starts a new room key with its next message.
void discard_shared_room_keys(WorkerSession& session, const std::string& partner) {
  matrix::client::Client& client = *session.client;
  matrix::crypto::Machine& machine = session_machine(session);
  for (const auto& room : client.rooms()) {
    if (room.membership != matrix::client::Membership::joined ||
        client.encryption_state(room.room_id) != matrix::client::EncryptionState::on) {
      continue;
    }
    for (const auto& member : client.members(room.room_id)) {
      if (member.user_id == partner && member.membership == "join") {
        machine.discard_outbound_session(room.room_id);
        break;
      }
    }
  }
}

}  // namespace

asio::awaitable<json> verify_peer_device(WorkerSession& session, const json& request) {
  matrix::client::Client& client = *session.client;
  const std::string room = room_param(session, request);
  std::string partner;
  // In a group the request names the peer, who must pass the membership check; elsewhere the room
  // determines the partner and the request's peer is not read.
  if (is_group_room(client, room)) {
    const std::string& peer = str_param(request, "peer");
    partner = peer_user_id(client.user_id().value_or(""), peer);
    co_await require_group_member(session, room, partner);
  } else {
    partner = joined_direct_peer(session, room);
  }
  const std::string typed = normalise_typed_code(str_param(request, "code"));

  std::vector<std::string> users{partner};
  const QueriedKeys queried = co_await query_device_keys(session, users);
  const QueriedUserKeys keys = queried.at(partner);
  const std::vector<Device> listed = co_await usable_sdk_devices(session, partner, keys);
  // Unlike collect_matching_devices, this keeps blacklisted devices, so a typed code can confirm
  // one that enforcement had shut out.
  std::vector<Device> kept;
  for (const auto& device : listed) {
    if (device_matches_query(device, keys)) {
      kept.push_back(device);
    }
  }
  // Points into kept, which must not be modified from here on.
  const Device* matched = nullptr;
  for (const auto& device : kept) {
    if (without_spaces(keys.devices.at(device.device_id)) == typed) {
      matched = &device;
      break;
    }
  }
  if (!matched) {
    fail("code mismatch");
  }
  const std::string& code = keys.devices.at(matched->device_id);

  // An unreadable record is written anew from this confirmation alone.
  const DeviceTrustRecord stored_map = read_device_trust(client, partner);
  TrustedDeviceMap map = stored_map.map.value_or(TrustedDeviceMap{});
  // With no pins yet, devices the library already verified are recorded too. Otherwise the record
  // would hold the matched device alone, and enforcement by code would blacklist the others.
  if (map.empty() && !stored_map.unreadable) {
    for (const auto& device : kept) {
      if (library_reports_verified(session, device)) {
        map[device.device_id] = {keys.devices.at(device.device_id), true};
      }
    }
  }

  const AccountTrustRecord stored_key = read_account_trust(client, partner);
  std::optional<std::string> vouching;
  // The link must hold in both directions: the account's keys signed the device, and the device
  // signed the master key.
  if (keys.master && keys.cross_signed.count(matched->device_id) > 0 &&
      device_signed_master_key(*matched, keys)) {
    vouching = keys.master;
  }
  const bool key_changed = stored_key.key && (!keys.master || *stored_key.key != *keys.master);
  bool drop_unreadable_key = false;
  // If the device vouches for the published key, the old pins are dropped and only this device is
  // pinned again. A changed key without that fails before anything is written. An unreadable key
  // without it is deleted further down, since leaving it would make each later enforcement fail.
  if (key_changed || stored_key.unreadable) {
    if (vouching) {
      map.clear();
    } else if (key_changed) {
      fail("device trust changed");
    } else {
      drop_unreadable_key = true;
    }
  }

  const auto recorded = map.find(matched->device_id);
  // Must run before the map entry is overwritten. A new or changed code makes the next message use
  // a fresh room key; confirming an unchanged code again keeps the current one. After the clear
  // above the device is always absent, so the keys are discarded.
  if (recorded == map.end() || recorded->second.fingerprint != code) {
    discard_shared_room_keys(session, partner);
  }
  map[matched->device_id] = {code, true};
  save_device_trust(client, partner, map);
  if (vouching) {
    save_account_trust(client, partner, *vouching);
  } else if (drop_unreadable_key) {
    remove_account_trust(client, partner);
  }
  session_machine(session).set_local_trust(partner, matched->device_id,
                                           matrix::crypto::LocalTrust::verified);
  co_return json(nullptr);
}

}  // namespace kiv::worker
