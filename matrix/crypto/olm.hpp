#pragma once
// Our narrow view of the Olm and Megolm primitives. Everything above this
// header speaks only these types, so another Olm implementation can take
// libolm's place behind them. Pickles are opaque texts sealed with a pickle
// key; they are only ever kept inside the encrypted store.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kiv::matrix::crypto {

// A failure of a primitive ("bad message MAC", "unknown message index",
// "damaged pickle", ...). Never carries key material.
struct CryptoError : Error {
  using Error::Error;
};

using PickleKey = std::span<const std::uint8_t>;

struct IdentityKeyPair {
  std::string curve25519;  // unpadded base64
  std::string ed25519;
};

class OlmSession;

class OlmAccount {
 public:
  static OlmAccount create();
  static OlmAccount unpickle(std::string_view pickle, PickleKey key);
  OlmAccount(OlmAccount&&) noexcept;
  OlmAccount& operator=(OlmAccount&&) noexcept;
  ~OlmAccount();

  std::string pickle(PickleKey key) const;
  IdentityKeyPair identity_keys() const;
  std::string sign(std::string_view message) const;  // unpadded base64 ed25519 signature

  std::size_t max_one_time_keys() const;
  void generate_one_time_keys(std::size_t count);
  // Unpublished one-time keys: key id -> curve25519 key.
  std::map<std::string, std::string> one_time_keys() const;
  void generate_fallback_key();
  std::map<std::string, std::string> unpublished_fallback_key() const;
  void mark_keys_as_published();
  void remove_one_time_keys(const OlmSession& session);

 private:
  struct Impl;
  explicit OlmAccount(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class OlmSession;
};

struct OlmMessage {
  int type = 0;  // 0 pre-key, 1 normal
  std::string body;
};

class OlmSession {
 public:
  static OlmSession outbound(const OlmAccount& account, std::string_view their_identity_key,
                             std::string_view their_one_time_key);
  static OlmSession inbound(OlmAccount& account, std::string_view their_identity_key,
                            std::string_view prekey_message);
  static OlmSession unpickle(std::string_view pickle, PickleKey key);
  OlmSession(OlmSession&&) noexcept;
  OlmSession& operator=(OlmSession&&) noexcept;
  ~OlmSession();

  std::string pickle(PickleKey key) const;
  std::string id() const;
  bool matches_inbound(std::string_view their_identity_key, std::string_view prekey_message) const;
  OlmMessage encrypt(std::string_view plaintext);
  std::string decrypt(const OlmMessage& message);

 private:
  struct Impl;
  explicit OlmSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class OlmAccount;
};

class GroupOutbound {
 public:
  static GroupOutbound create();
  static GroupOutbound unpickle(std::string_view pickle, PickleKey key);
  GroupOutbound(GroupOutbound&&) noexcept;
  GroupOutbound& operator=(GroupOutbound&&) noexcept;
  ~GroupOutbound();

  std::string pickle(PickleKey key) const;
  std::string id() const;
  std::uint32_t message_index() const;
  std::string session_key() const;  // at the current index
  std::string encrypt(std::string_view plaintext);

 private:
  struct Impl;
  explicit GroupOutbound(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct GroupPlaintext {
  std::string text;
  std::uint32_t message_index = 0;
};

class GroupInbound {
 public:
  // From an m.room_key session key (signed by the sender).
  static GroupInbound from_session_key(std::string_view session_key);
  // From an exported key (forwarded or imported, unsigned).
  static GroupInbound import(std::string_view exported_key);
  static GroupInbound unpickle(std::string_view pickle, PickleKey key);
  GroupInbound(GroupInbound&&) noexcept;
  GroupInbound& operator=(GroupInbound&&) noexcept;
  ~GroupInbound();

  std::string pickle(PickleKey key) const;
  std::string id() const;
  std::uint32_t first_known_index() const;
  std::string export_at(std::uint32_t index) const;
  GroupPlaintext decrypt(std::string_view ciphertext) const;

 private:
  struct Impl;
  explicit GroupInbound(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Ed25519 signature check over a message; false for any malformed input.
bool ed25519_verify(std::string_view public_key_b64, std::string_view message,
                    std::string_view signature_b64);
// A base64 ed25519 public key (43 characters, or 44 padded) that is a valid point.
bool valid_ed25519_key(std::string_view public_key_b64);

}  // namespace kiv::matrix::crypto
