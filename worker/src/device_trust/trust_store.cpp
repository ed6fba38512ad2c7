/*
 * Keeps two records per partner in the client's custom values, the pinned devices and the pinned
 * account key, each sealed with DPAPI under a prefix plus the user id. The load functions throw on
 * a record they cannot read. The read functions wrap them and turn that case into a flag, so
 * callers can tell a damaged record from an absent one.
 */
#include "device_trust/trust_store.hpp"

#include "protocol/failure.hpp"
#include "session/device_code.hpp"

#include "secret/dpapi.hpp"
#include "store/cipher.hpp"
#include "util/unicode.hpp"

namespace kiv::worker {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Nothing is returned only when no value is stored; a value that cannot be unsealed throws
// instead.
std::optional<std::string> load_protected(matrix::client::Client& client, const std::string& key) {
  const auto stored = client.get_custom_value(key);
  if (!stored) {
    return std::nullopt;
  }
  const auto plain = matrix::secret::dpapi_unprotect(*stored);
  return std::string(plain.begin(), plain.end());
}

void save_protected(matrix::client::Client& client, const std::string& key,
                    const std::string& text) {
  // Protect first: a failure writes nothing.
  const auto sealed = matrix::secret::dpapi_protect(bytes_of(text));
  client.set_custom_value(key, sealed);
}

TrustedDevice read_record(const json& record) {
  if (record.is_array()) {
    // The pair form must have exactly two elements, such as ["code", true]; a longer array is
    // refused rather than cut short.
    if (record.size() != 2 || !record[0].is_string() || !record[1].is_boolean()) {
      fail("unreadable device trust");
    }
    return {record[0].get<std::string>(), record[1].get<bool>()};
  }
  if (!record.is_object()) {
    fail("unreadable device trust");
  }
  const std::string* fingerprint = string_member(record, "fingerprint");
  const auto manual = bool_member(record, "manual");
  if (!fingerprint || !manual) {
    fail("unreadable device trust");
  }
  return {*fingerprint, *manual};
}

}  // namespace

// Only the object form is written, so a record read from the pair form changes form at its next
// save.
std::string serialize_device_trust(const TrustedDeviceMap& map) {
  json out = json::object();
  for (const auto& [device, record] : map) {
    out[device] = {{"fingerprint", record.fingerprint}, {"manual", record.manual}};
  }
  // The replace handler substitutes invalid UTF-8 instead of throwing, so odd bytes in an id or
  // code cannot stop a save.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

TrustedDeviceMap parse_device_trust(const std::string& text) {
  // A device named twice keeps its later record; a record naming a field
  // twice is refused.
  const auto value =
      json_util::try_parse_json(text, {.reject_duplicate_keys = true, .duplicate_key_level = 2});
  if (!value || !value->is_object()) {
    fail("unreadable device trust");
  }
  TrustedDeviceMap map;
  for (auto it = value->begin(); it != value->end(); ++it) {
    // One bad record fails the whole map, so a partner's pins are never loaded in part.
    map[it.key()] = read_record(it.value());
  }
  return map;
}

// A stored empty object yields an empty map, which differs from the absent value returned when
// nothing is stored.
std::optional<TrustedDeviceMap> load_device_trust(matrix::client::Client& client,
                                                  const std::string& user_id) {
  const auto text = load_protected(client, kDeviceTrustPrefix + user_id);
  if (!text) {
    return std::nullopt;
  }
  return parse_device_trust(*text);
}

void save_device_trust(matrix::client::Client& client, const std::string& user_id,
                       const TrustedDeviceMap& map) {
  save_protected(client, kDeviceTrustPrefix + user_id, serialize_device_trust(map));
}

std::optional<std::string> load_account_trust(matrix::client::Client& client,
                                              const std::string& user_id) {
  auto text = load_protected(client, kAccountTrustPrefix + user_id);
  // Failing with a Failure matters: record_unreadable recognises that type, so read_account_trust
  // reports the key as unreadable.
  if (text && !matrix::util::is_valid_utf8(*text)) {
    fail("account trust is not UTF-8");
  }
  return text;
}

void save_account_trust(matrix::client::Client& client, const std::string& user_id,
                        const std::string& key) {
  save_protected(client, kAccountTrustPrefix + user_id, key);
}

namespace {

// Whether a load failed on the record itself rather than on the store.
bool record_unreadable(const std::exception_ptr& failure) {
  // Rethrowing lets the catch clauses sort by type. Failure comes from the parsing and UTF-8
  // checks, DpapiError from unsealing. Whatever is not listed yields false, and the caller passes
  // the original exception on.
  try {
    std::rethrow_exception(failure);
  } catch (const Failure&) {
    return true;
  } catch (const matrix::secret::DpapiError&) {
    return true;
  } catch (const matrix::store::StoreError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

DeviceTrustRecord read_device_trust(matrix::client::Client& client, const std::string& user_id) {
  try {
    return {load_device_trust(client, user_id), false};
  } catch (...) {
    if (!record_unreadable(std::current_exception())) {
      throw;
    }
  }
  // enforce_partner refuses on this flag, while verify_peer_device uses it to replace the record.
  return {std::nullopt, true};
}

AccountTrustRecord read_account_trust(matrix::client::Client& client, const std::string& user_id) {
  try {
    return {load_account_trust(client, user_id), false};
  } catch (...) {
    if (!record_unreadable(std::current_exception())) {
      throw;
    }
  }
  return {std::nullopt, true};
}

// Leaves the device record in place, so the partner falls back to being judged by pinned device
// codes.
void remove_account_trust(matrix::client::Client& client, const std::string& user_id) {
  client.remove_custom_value(kAccountTrustPrefix + user_id);
}

std::optional<std::string> sdk_device_code(const matrix::crypto::Device& device) {
  // Both keys enter the code, so a device lacking either one cannot be compared and gets none.
  if (device.deleted || device.dehydrated || device.ed25519.empty() || device.curve25519.empty()) {
    return std::nullopt;
  }
  return device_code(device.user_id, device.device_id, device.ed25519, device.curve25519);
}

}  // namespace kiv::worker
