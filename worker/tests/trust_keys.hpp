#pragma once
// Keys a test partner publishes: Ed25519 signing keys made with libsodium,
// device entries signed by their own device key, and cross-signing key
// objects, all signed over the Matrix canonical signing form.

#include "protocol/line_codec.hpp"

#include "util/base64.hpp"
#include "util/canonical_json.hpp"

#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string>

namespace kiv::worker::testing {

struct SigningKey {
  std::string pub;  // unpadded base64
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};

  static SigningKey make() {
    if (sodium_init() < 0) {
      throw std::runtime_error("libsodium unavailable");
    }
    SigningKey key;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    crypto_sign_keypair(pk.data(), key.secret.data());
    key.pub = matrix::util::base64_encode(pk);
    return key;
  }
  // Adds "signatures"[user]["ed25519:" + name].
  void sign(json& object, const std::string& user, const std::string& name) const {
    json copy = object;
    const std::string message = matrix::util::canonical_json_for_signing(copy);
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret.data());
    object["signatures"][user]["ed25519:" + name] = matrix::util::base64_encode(sig);
  }
};

inline std::string random_curve_key() {
  if (sodium_init() < 0) {
    throw std::runtime_error("libsodium unavailable");
  }
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return matrix::util::base64_encode(bytes);
}

// A device entry as a client uploads it, self-signed.
inline json device_entry(const std::string& user, const std::string& device, const SigningKey& key,
                         const std::string& curve) {
  json entry = {{"user_id", user},
                {"device_id", device},
                {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
                {"keys", {{"curve25519:" + device, curve}, {"ed25519:" + device, key.pub}}}};
  key.sign(entry, user, device);
  return entry;
}

inline json cross_signing_key(const std::string& user, const std::string& usage,
                              const SigningKey& key) {
  return {{"user_id", user}, {"usage", {usage}}, {"keys", {{"ed25519:" + key.pub, key.pub}}}};
}

// The body of /keys/device_signing/upload: `master` and the self-signing key
// it signs, with the account password as the user-interactive auth.
inline json cross_signing_upload(const std::string& user, const std::string& localpart,
                                 const std::string& password, const SigningKey& master,
                                 const SigningKey& self_signing) {
  json ssk = cross_signing_key(user, "self_signing", self_signing);
  master.sign(ssk, user, master.pub);
  return {{"master_key", cross_signing_key(user, "master", master)},
          {"self_signing_key", ssk},
          {"auth",
           {{"type", "m.login.password"},
            {"identifier", {{"type", "m.id.user"}, {"user", localpart}}},
            {"password", password}}}};
}

}  // namespace kiv::worker::testing
