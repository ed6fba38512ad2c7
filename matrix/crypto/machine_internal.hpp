#pragma once
// Records the machine keeps per Megolm session.
#include <map>
#include <set>
#include <string>

#include "crypto/machine.hpp"

namespace kiv::matrix::crypto {

struct Machine::Inbound {
  std::string room_id;
  std::string session_id;
  std::string sender_key;       // curve25519 of the device that shared it
  std::string claimed_ed25519;  // the ed25519 key that device claimed
  std::string sender_user;      // empty for imported keys of unknown sender
  bool imported = false;        // not from a signed m.room_key
  GroupInbound session;
  // Replay protection: message index -> event id, kept in buckets of 256
  // indices; the buckets read from the store and those not yet written.
  std::map<std::uint32_t, std::string> seen{};
  std::set<std::uint32_t> loaded_buckets{};
  std::set<std::uint32_t> dirty_buckets{};
  bool forwarded = false;  // from m.forwarded_room_key: not first-hand
};

struct Machine::Outbound {
  std::string room_id;
  GroupOutbound session;
  std::int64_t created_ms = 0;
  std::int64_t messages = 0;
  std::string history_visibility;
  // user -> device -> curve25519 of the devices that were given the key
  std::map<std::string, std::map<std::string, std::string>> shared_with{};
  // the recipients that were verified when the key was last shared
  std::set<std::pair<std::string, std::string>> trusted{};
  // devices told with m.room_key.withheld that they get no key of this session
  std::set<std::pair<std::string, std::string>> withheld{};
  // The last pickle written and the ratchet index it holds.
  std::string pickle{};
  std::uint32_t pickled_index = 0;
};

std::string key_of(const std::string& a, const std::string& b);

}  // namespace kiv::matrix::crypto
