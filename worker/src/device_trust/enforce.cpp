/*
 * Settles who may receive room keys before a send: one key query covers all partners, then each
 * partner is judged in list order, so a failure at one leaves those after it unjudged. The
 * judgement has two modes. With an account key pinned, a device counts when it is cross-signed;
 * without one, it counts when its code equals the pinned record. Pins are saved first and the
 * library's local trust is set from them afterwards.
 */
#include "device_trust/enforce.hpp"

#include "device_trust/key_query.hpp"
#include "device_trust/trust_store.hpp"
#include "protocol/failure.hpp"

namespace kiv::worker {
namespace {

using matrix::crypto::Device;
using matrix::crypto::LocalTrust;

// The recorded device whose code is unchanged.
bool recorded_unchanged(const TrustedDeviceMap& map, const Device& device,
                        const QueriedUserKeys& keys) {
  // A device absent from the record or from the answer counts as changed, not as an error.
  const auto record = map.find(device.device_id);
  const auto code = keys.devices.find(device.device_id);
  return record != map.end() && code != keys.devices.end() &&
         record->second.fingerprint == code->second;
}

asio::awaitable<void> enforce_partner(WorkerSession& session, const std::string& partner,
                                      const QueriedUserKeys& keys) {
  matrix::client::Client& client = *session.client;
  matrix::crypto::Machine& machine = session_machine(session);
  const std::vector<Device> devices = co_await usable_sdk_devices(session, partner, keys);

  // A record that cannot be read trusts nothing; a confirmation by code
  // writes it anew.
  const DeviceTrustRecord stored_map = read_device_trust(client, partner);
  // Unreadable is not the same as absent: falling through with an empty map would start a first
  // contact and pin whatever the server lists now.
  if (stored_map.unreadable) {
    fail("device trust changed");
  }
  TrustedDeviceMap map = stored_map.map.value_or(TrustedDeviceMap{});
  const AccountTrustRecord stored_key = read_account_trust(client, partner);
  if (stored_key.unreadable) {
    fail("device trust changed");
  }
  std::optional<std::string> account_key = stored_key.key;

  // Pin the account key on first use, through a device that vouches for it.
  if (!account_key && keys.master) {
    for (const auto& device : devices) {
      if (!device_matches_query(device, keys)) {
        continue;
      }
      // With no devices pinned, a cross-signed device is enough. Once devices are pinned, one of
      // them with an unchanged code must itself have signed the master key, so a new key cannot
      // displace existing pins. If none vouches, account_key stays empty and the pinned codes
      // decide below.
      const bool vouches = map.empty() ? keys.cross_signed.count(device.device_id) > 0
                                       : recorded_unchanged(map, device, keys) &&
                                             device_signed_master_key(device, keys);
      if (vouches) {
        save_account_trust(client, partner, *keys.master);
        account_key = keys.master;
        break;
      }
    }
  }
  // A master key that is no longer published counts as a change too: with K1 pinned, both K2 and
  // no key at all fail here.
  if (account_key && (!keys.master || *keys.master != *account_key)) {
    fail("account trust changed");
  }

  // First contact without cross-signing: pin the devices seen now.
  if (!account_key && map.empty()) {
    const std::vector<Device> candidates = collect_matching_devices(devices, keys);
    std::vector<Device> verified;
    for (const auto& device : candidates) {
      if (library_reports_verified(session, device)) {
        verified.push_back(device);
      }
    }
    // One verified candidate narrows the pin to verified ones. From A, B and C with only B
    // verified, B alone is pinned and the loop below blacklists A and C; with none verified, all
    // three are pinned with manual false.
    for (const auto& device : verified.empty() ? candidates : verified) {
      map[device.device_id] = {keys.devices.at(device.device_id),
                               library_reports_verified(session, device)};
    }
    if (map.empty()) {
      fail("device trust changed");
    }
    save_device_trust(client, partner, map);
  }

  bool trusted_any = false;
  for (const auto& device : devices) {
    // In account key mode the device map is not consulted, so a partner's new device is accepted
    // without a record as soon as it is cross-signed.
    const bool trusted = device_matches_query(device, keys) &&
                         (account_key ? keys.cross_signed.count(device.device_id) > 0
                                      : recorded_unchanged(map, device, keys));
    if (trusted) {
      trusted_any = true;
      // Writes only when something would change: a device the library already counts as verified
      // keeps its local trust unless that is blacklisted.
      if (!(library_reports_verified(session, device) && device.trust != LocalTrust::blacklisted)) {
        machine.set_local_trust(partner, device.device_id, LocalTrust::verified);
      }
    } else if (device.trust != LocalTrust::blacklisted) {
      machine.set_local_trust(partner, device.device_id, LocalTrust::blacklisted);
    }
  }
  // Devices without a code (published as dehydrated) are never pinned, so
  // they must not receive room keys either.
  for (const auto& device : machine.devices(partner)) {
    // The list is read from the machine again because usable_sdk_devices leaves dehydrated devices
    // out.
    if (!device.deleted && device.dehydrated && device.trust != LocalTrust::blacklisted) {
      machine.set_local_trust(partner, device.device_id, LocalTrust::blacklisted);
    }
  }
  // Raised after both loops, so the blacklisting above is already in place when the send is
  // refused.
  if (!trusted_any) {
    fail(account_key ? "peer device pending" : "device trust changed");
  }
}

}  // namespace

asio::awaitable<void> enforce_device_trust(WorkerSession& session,
                                           const std::vector<std::string>& user_ids) {
  // This copy lives in the coroutine frame, so the references handed to enforce_partner stay valid
  // across the awaits.
  const std::vector<std::string> partners = user_ids;
  if (partners.empty()) {
    co_return;
  }
  const QueriedKeys queried = co_await query_device_keys(session, partners);
  for (const auto& partner : partners) {
    const auto found = queried.find(partner);
    if (found == queried.end()) {
      fail("no device keys");
    }
    co_await enforce_partner(session, partner, found->second);
  }
}

}  // namespace kiv::worker
