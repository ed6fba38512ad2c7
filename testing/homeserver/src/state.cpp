/*
 * Supplies the helpers that change users, devices, tokens and account data, with the clock and
 * text checks they lean on. Such a change takes the next number of the one stream, stores it on
 * the changed record and then wakes the waiters, so that positions can be compared to find what is
 * new. The token on a device and the token index must agree, which is why the device helpers
 * change both together.
 */
#include "state.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace kiv::testserver {

void fail(int status, const std::string& errcode, const std::string& message, json extra) {
  throw MatrixError{status, errcode, message, std::move(extra)};
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool valid_email(const std::string& text) {
  auto at = text.find('@');
  // Exactly one @ is allowed, and not as the first character.
  if (at == std::string::npos || at == 0 || text.find('@', at + 1) != std::string::npos)
    return false;
  std::string domain = text.substr(at + 1);
  auto dot = domain.find('.');
  if (dot == std::string::npos || dot == 0 || domain.back() == '.') return false;
  for (unsigned char c : text)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

int64_t State::next_pos() { return ++pos; }

int64_t State::next_event_ts() {
  // Stamps rise even within one millisecond or after the clock is set back: last 1000 and now 1000
  // give 1001.
  last_event_ts = std::max(now_ms(), last_event_ts + 1);
  return last_event_ts;
}

void State::notify() { changed.notify_all(); }

std::string State::random_id(size_t bytes) const {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    throw std::runtime_error("no randomness");
  std::string out;
  // The modulus skips the array's closing NUL; one byte gives one letter, so 10 bytes make 10
  // letters.
  for (unsigned char b : raw) out += alphabet[b % 52];
  return out;
}

std::string State::user_id_for(const std::string& localpart) const {
  return "@" + localpart + ":" + server_name;
}

User* State::find_user(const std::string& user_id) {
  auto it = users.find(user_id);
  return it == users.end() ? nullptr : &it->second;
}

User& State::require_user(const std::string& user_id) {
  User* user = find_user(user_id);
  if (!user) fail(404, "M_NOT_FOUND", "Unknown user");
  return *user;
}

Device& State::add_device(User& user, const std::string& device_id,
                          const std::string& display_name) {
  std::string id = device_id.empty() ? random_id(10) : device_id;
  Device& device = user.devices[id];
  // With an id already in use the device is taken over. Its old token must leave the index before
  // the field is overwritten, or it would still lead to this device.
  if (!device.access_token.empty()) tokens.erase(device.access_token);
  device.id = id;
  device.display_name = display_name;
  device.access_token = "syt_" + random_id(24);
  device.last_seen_ts = now_ms();
  device.last_seen_ip = "127.0.0.1";
  tokens[device.access_token] = {user.id, id};
  user.keys_changed_pos = next_pos();
  notify();
  return device;
}

void State::remove_device(User& user, const std::string& device_id) {
  auto it = user.devices.find(device_id);
  if (it == user.devices.end()) return;
  tokens.erase(it->second.access_token);
  // The index is keyed by token, so finding a device's refresh tokens takes a full scan; erase
  // returns the next valid iterator.
  for (auto r = refresh_tokens.begin(); r != refresh_tokens.end();)
    r = r->second == std::make_pair(user.id, device_id) ? refresh_tokens.erase(r) : std::next(r);
  user.devices.erase(it);
  user.keys_changed_pos = next_pos();
  notify();
}

User& State::create_user(const std::string& localpart, const std::string& password) {
  std::string id = user_id_for(localpart);
  if (users.count(id)) fail(400, "M_USER_IN_USE", "User ID already taken.");
  User& user = users[id];
  user.id = id;
  user.localpart = localpart;
  user.password = password;
  user.display_name = localpart;
  user.keys_changed_pos = next_pos();
  notify();
  return user;
}

void State::set_account_data(User& user, const std::string& room_id, const std::string& type,
                             const json& content) {
  // An empty room_id selects the user's global data. A type not yet stored gets its entry here.
  AccountDataEntry& entry =
      room_id.empty() ? user.account_data[type] : user.room_account_data[room_id][type];
  entry.content = content;
  entry.pos = next_pos();
  notify();
}

}  // namespace kiv::testserver
