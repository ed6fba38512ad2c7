// libolm behind the narrow primitives of olm.hpp.
#include "crypto/olm.hpp"

#include <olm/inbound_group_session.h>
#include <olm/olm.h>
#include <olm/outbound_group_session.h>
#include <sodium.h>

#include <cctype>
#include <vector>

#include "secret/random.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace kiv::matrix::crypto {
namespace {

// "BAD_MESSAGE_MAC" -> "bad message MAC"-like text: lower case, spaces.
[[noreturn]] void fail(const char* code) {
  // A null code still yields a usable message, because building a std::string from a null pointer
  // is undefined.
  std::string text = code ? code : "olm failure";
  for (char& c : text)
    c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  throw CryptoError(text);
}

// libolm draws no randomness itself, so callers ask it for the needed length and pass that many
// bytes in. That length may be 0, for example when olm_encrypt needs no new ratchet key; the
// buffer then stays empty and the generator is not called.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> r(n);
  if (n) secret::fill_random(r);
  return r;
}

// libolm writes into and destroys its inputs; it gets its own copies.
std::vector<std::uint8_t> copy_of(std::string_view s) { return {s.begin(), s.end()}; }

// Buffer for decrypted text, zeroed in the destructor so that it is also cleared when a check
// throws between allocation and return.
struct Wiped {
  explicit Wiped(std::size_t n) : bytes(n) {}
  ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
  std::vector<std::uint8_t> bytes;
};

// Flattens libolm's key listing to key id -> public key. {"curve25519":{"AAAAAQ":"k1"}} becomes
// {"AAAAAQ": "k1"}; a missing curve25519 member gives an empty map, and entries that are not
// strings are skipped.
std::map<std::string, std::string> keys_of(const std::string& json_text) {
  std::map<std::string, std::string> out;
  util::Json j = util::parse_json(json_text);
  if (const util::Json* c = util::object_member(j, "curve25519"))
    for (auto it = c->begin(); it != c->end(); ++it)
      if (it->is_string()) out[it.key()] = it->get<std::string>();
  return out;
}

}  // namespace

// ---------------------------------------------------------------- account

struct OlmAccount::Impl {
  // libolm builds its object inside memory supplied by the caller, and ptr points into this
  // vector. Members initialise in declaration order, so memory has to stay above ptr. Copying an
  // Impl would leave ptr aimed at the other object's buffer, which is why it is held by unique_ptr
  // and moves hand over the pointer alone.
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(olm_account_size());
  ::OlmAccount* ptr = olm_account(memory.data());
  // Runs before the vector is released, so the key material is wiped while the memory still
  // belongs to this object.
  ~Impl() { olm_clear_account(ptr); }
  // libolm reports failure by returning the sentinel olm_error() in place of a length or count,
  // and keeps the reason in the object. This turns it into a CryptoError, so it has to be called
  // on the same object that failed, before another call replaces the reason.
  void check(std::size_t r) const {
    if (r == olm_error()) fail(olm_account_last_error(ptr));
  }
};

OlmAccount::OlmAccount(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here and not in the header because unique_ptr needs
// the complete Impl to destroy it. A moved-from account has a null impl_ and can only be destroyed
// or assigned to.
OlmAccount::OlmAccount(OlmAccount&&) noexcept = default;
OlmAccount& OlmAccount::operator=(OlmAccount&&) noexcept = default;
OlmAccount::~OlmAccount() = default;

OlmAccount OlmAccount::create() {
  auto impl = std::make_unique<Impl>();
  auto r = random_bytes(olm_create_account_random_length(impl->ptr));
  impl->check(olm_create_account(impl->ptr, r.data(), r.size()));
  // These bytes seeded the account's private keys, so they are cleared before the vector goes back
  // to the heap.
  sodium_memzero(r.data(), r.size());
  return OlmAccount(std::move(impl));
}

// libolm decodes the pickle in place, hence the copy. A wrong key and corrupt data both end in the
// same "damaged pickle" error, and the half-built Impl is cleared as the exception unwinds.
OlmAccount OlmAccount::unpickle(std::string_view pickle, PickleKey key) {
  auto impl = std::make_unique<Impl>();
  auto buf = copy_of(pickle);
  if (olm_unpickle_account(impl->ptr, key.data(), key.size(), buf.data(), buf.size()) ==
      olm_error())
    throw CryptoError("damaged pickle");
  return OlmAccount(std::move(impl));
}

std::string OlmAccount::pickle(PickleKey key) const {
  // The usual libolm pattern: ask for the output length, allocate exactly that, then let the call
  // fill it. The length depends on the current state, so it has to be asked for anew each time.
  std::string out(olm_pickle_account_length(impl_->ptr), '\0');
  impl_->check(olm_pickle_account(impl_->ptr, key.data(), key.size(), out.data(), out.size()));
  return out;
}

IdentityKeyPair OlmAccount::identity_keys() const {
  std::string out(olm_account_identity_keys_length(impl_->ptr), '\0');
  impl_->check(olm_account_identity_keys(impl_->ptr, out.data(), out.size()));
  // libolm returns both public keys as one JSON object, from which the two base64 strings are
  // picked.
  util::Json j = util::parse_json(out);
  return {j.at("curve25519").get<std::string>(), j.at("ed25519").get<std::string>()};
}

std::string OlmAccount::sign(std::string_view message) const {
  std::string out(olm_account_signature_length(impl_->ptr), '\0');
  impl_->check(
      olm_account_sign(impl_->ptr, message.data(), message.size(), out.data(), out.size()));
  return out;
}

std::size_t OlmAccount::max_one_time_keys() const {
  return olm_account_max_number_of_one_time_keys(impl_->ptr);
}

// Adds count new keys to the account. They are listed by one_time_keys() until
// mark_keys_as_published() is called, and the account must be pickled again for the private halves
// to survive a restart.
void OlmAccount::generate_one_time_keys(std::size_t count) {
  auto r = random_bytes(olm_account_generate_one_time_keys_random_length(impl_->ptr, count));
  impl_->check(olm_account_generate_one_time_keys(impl_->ptr, count, r.data(), r.size()));
  sodium_memzero(r.data(), r.size());
}

// libolm lists just the keys not yet marked as published, so the map is empty once
// mark_keys_as_published() has run.
std::map<std::string, std::string> OlmAccount::one_time_keys() const {
  std::string out(olm_account_one_time_keys_length(impl_->ptr), '\0');
  impl_->check(olm_account_one_time_keys(impl_->ptr, out.data(), out.size()));
  return keys_of(out);
}

void OlmAccount::generate_fallback_key() {
  auto r = random_bytes(olm_account_generate_fallback_key_random_length(impl_->ptr));
  impl_->check(olm_account_generate_fallback_key(impl_->ptr, r.data(), r.size()));
  sodium_memzero(r.data(), r.size());
}

std::map<std::string, std::string> OlmAccount::unpublished_fallback_key() const {
  std::string out(olm_account_unpublished_fallback_key_length(impl_->ptr), '\0');
  impl_->check(olm_account_unpublished_fallback_key(impl_->ptr, out.data(), out.size()));
  return keys_of(out);
}

// Call this after the keys have been read and uploaded: afterwards neither one_time_keys() nor
// unpublished_fallback_key() returns them. The private halves stay in the account for incoming
// sessions.
void OlmAccount::mark_keys_as_published() { olm_account_mark_keys_as_published(impl_->ptr); }

// ---------------------------------------------------------------- session

struct OlmSession::Impl {
  // Same layout as the account: memory before ptr, cleared before release, never copied.
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(olm_session_size());
  ::OlmSession* ptr = olm_session(memory.data());
  ~Impl() { olm_clear_session(ptr); }
  void check(std::size_t r) const {
    if (r == olm_error()) fail(olm_session_last_error(ptr));
  }
};

// Defined down here because it reaches into OlmSession::Impl, which has to be complete first.
void OlmAccount::remove_one_time_keys(const OlmSession& session) {
  // Fails harmlessly when the session used the fallback key.
  olm_remove_one_time_keys(impl_->ptr, session.impl_->ptr);
}

OlmSession::OlmSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OlmSession::OlmSession(OlmSession&&) noexcept = default;
OlmSession& OlmSession::operator=(OlmSession&&) noexcept = default;
OlmSession::~OlmSession() = default;

// Starts a session towards another device from its identity key and one of its one-time keys. The
// account lends its own identity key and is left unchanged.
OlmSession OlmSession::outbound(const OlmAccount& account, std::string_view identity,
                                std::string_view otk) {
  auto impl = std::make_unique<Impl>();
  auto r = random_bytes(olm_create_outbound_session_random_length(impl->ptr));
  impl->check(olm_create_outbound_session(impl->ptr, account.impl_->ptr, identity.data(),
                                          identity.size(), otk.data(), otk.size(), r.data(),
                                          r.size()));
  sodium_memzero(r.data(), r.size());
  return OlmSession(std::move(impl));
}

// Builds the session from a pre-key message, but neither decrypts it nor consumes the one-time
// key. The caller still passes the same message to decrypt(), and uses remove_one_time_keys() to
// drop the key from the account.
OlmSession OlmSession::inbound(OlmAccount& account, std::string_view identity,
                               std::string_view message) {
  auto impl = std::make_unique<Impl>();
  // libolm base64-decodes the message in place; the copy keeps the caller's text intact for the
  // later decrypt().
  auto buf = copy_of(message);
  impl->check(olm_create_inbound_session_from(impl->ptr, account.impl_->ptr, identity.data(),
                                              identity.size(), buf.data(), buf.size()));
  return OlmSession(std::move(impl));
}

OlmSession OlmSession::unpickle(std::string_view pickle, PickleKey key) {
  auto impl = std::make_unique<Impl>();
  auto buf = copy_of(pickle);
  if (olm_unpickle_session(impl->ptr, key.data(), key.size(), buf.data(), buf.size()) ==
      olm_error())
    throw CryptoError("damaged pickle");
  return OlmSession(std::move(impl));
}

std::string OlmSession::pickle(PickleKey key) const {
  std::string out(olm_pickle_session_length(impl_->ptr), '\0');
  impl_->check(olm_pickle_session(impl_->ptr, key.data(), key.size(), out.data(), out.size()));
  return out;
}

std::string OlmSession::id() const {
  std::string out(olm_session_id_length(impl_->ptr), '\0');
  impl_->check(olm_session_id(impl_->ptr, out.data(), out.size()));
  return out;
}

bool OlmSession::matches_inbound(std::string_view identity, std::string_view message) const {
  auto buf = copy_of(message);
  std::size_t r = olm_matches_inbound_session_from(impl_->ptr, identity.data(), identity.size(),
                                                   buf.data(), buf.size());
  // libolm returns 1 for a match, 0 for none and olm_error() for a malformed message; comparing
  // with 1 makes the last two both false, without throwing.
  return r == 1;
}

// Advances the ratchet, so the session has to be pickled again afterwards; restoring an older
// pickle would reuse message keys.
OlmMessage OlmSession::encrypt(std::string_view plaintext) {
  OlmMessage m;
  // Type, random length and body length describe the next message, so all three are read before
  // olm_encrypt changes the state.
  m.type = static_cast<int>(olm_encrypt_message_type(impl_->ptr));
  auto r = random_bytes(olm_encrypt_random_length(impl_->ptr));
  m.body.resize(olm_encrypt_message_length(impl_->ptr, plaintext.size()));
  impl_->check(olm_encrypt(impl_->ptr, plaintext.data(), plaintext.size(), r.data(), r.size(),
                           m.body.data(), m.body.size()));
  sodium_memzero(r.data(), r.size());
  return m;
}

// A successful decrypt changes the ratchet state, so the session needs pickling again.
std::string OlmSession::decrypt(const OlmMessage& message) {
  // 0 is a pre-key message and 1 an ordinary one; other values are refused before reaching libolm.
  if (message.type != 0 && message.type != 1) throw CryptoError("bad message type");
  auto buf = copy_of(message.body);
  std::size_t max =
      olm_decrypt_max_plaintext_length(impl_->ptr, message.type, buf.data(), buf.size());
  // Has to come before the allocation: olm_error() is the largest size_t, and would otherwise be
  // taken as the buffer size.
  impl_->check(max);
  // The length query decoded the buffer in place and ruined it, so decryption needs a fresh copy.
  buf = copy_of(message.body);
  Wiped plain(max);
  std::size_t n =
      olm_decrypt(impl_->ptr, message.type, buf.data(), buf.size(), plain.bytes.data(), max);
  impl_->check(n);
  // max is an upper bound and n the real length: with max 48 and n 40, the first 40 bytes are
  // returned.
  return std::string(plain.bytes.begin(), plain.bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// ---------------------------------------------------------------- megolm outbound

struct GroupOutbound::Impl {
  // Same memory and ptr arrangement as in the structs above.
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(olm_outbound_group_session_size());
  ::OlmOutboundGroupSession* ptr = olm_outbound_group_session(memory.data());
  ~Impl() { olm_clear_outbound_group_session(ptr); }
  void check(std::size_t r) const {
    if (r == olm_error()) fail(olm_outbound_group_session_last_error(ptr));
  }
};

GroupOutbound::GroupOutbound(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GroupOutbound::GroupOutbound(GroupOutbound&&) noexcept = default;
GroupOutbound& GroupOutbound::operator=(GroupOutbound&&) noexcept = default;
GroupOutbound::~GroupOutbound() = default;

GroupOutbound GroupOutbound::create() {
  auto impl = std::make_unique<Impl>();
  auto r = random_bytes(olm_init_outbound_group_session_random_length(impl->ptr));
  impl->check(olm_init_outbound_group_session(impl->ptr, r.data(), r.size()));
  sodium_memzero(r.data(), r.size());
  return GroupOutbound(std::move(impl));
}

GroupOutbound GroupOutbound::unpickle(std::string_view pickle, PickleKey key) {
  auto impl = std::make_unique<Impl>();
  auto buf = copy_of(pickle);
  if (olm_unpickle_outbound_group_session(impl->ptr, key.data(), key.size(), buf.data(),
                                          buf.size()) == olm_error())
    throw CryptoError("damaged pickle");
  return GroupOutbound(std::move(impl));
}

std::string GroupOutbound::pickle(PickleKey key) const {
  std::string out(olm_pickle_outbound_group_session_length(impl_->ptr), '\0');
  impl_->check(olm_pickle_outbound_group_session(impl_->ptr, key.data(), key.size(), out.data(),
                                                 out.size()));
  return out;
}

std::string GroupOutbound::id() const {
  std::string out(olm_outbound_group_session_id_length(impl_->ptr), '\0');
  // The group session calls take uint8_t pointers where the account and session calls take void,
  // hence the casts.
  impl_->check(olm_outbound_group_session_id(
      impl_->ptr, reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

// The index the next encrypt() will use, starting at 0 for a new session.
std::uint32_t GroupOutbound::message_index() const {
  return olm_outbound_group_session_message_index(impl_->ptr);
}

// Exports the ratchet at its present index, so the receiver can read from there onwards. A key
// taken at index 5 opens messages 5, 6 and later, but not 4; take it before encrypting the first
// message the receiver should read.
std::string GroupOutbound::session_key() const {
  std::string out(olm_outbound_group_session_key_length(impl_->ptr), '\0');
  impl_->check(olm_outbound_group_session_key(
      impl_->ptr, reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

// Each call moves the ratchet on by one, so message_index() rises and the session has to be
// pickled again.
std::string GroupOutbound::encrypt(std::string_view plaintext) {
  std::string out(olm_group_encrypt_message_length(impl_->ptr, plaintext.size()), '\0');
  impl_->check(
      olm_group_encrypt(impl_->ptr, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                        plaintext.size(), reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

// ---------------------------------------------------------------- megolm inbound

struct GroupInbound::Impl {
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(olm_inbound_group_session_size());
  ::OlmInboundGroupSession* ptr = olm_inbound_group_session(memory.data());
  ~Impl() { olm_clear_inbound_group_session(ptr); }
  void check(std::size_t r) const {
    if (r == olm_error()) fail(olm_inbound_group_session_last_error(ptr));
  }
};

GroupInbound::GroupInbound(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GroupInbound::GroupInbound(GroupInbound&&) noexcept = default;
GroupInbound& GroupInbound::operator=(GroupInbound&&) noexcept = default;
GroupInbound::~GroupInbound() = default;

// Takes the signed format that GroupOutbound::session_key() produces. The export_at() format is
// different and goes through import().
GroupInbound GroupInbound::from_session_key(std::string_view key) {
  auto impl = std::make_unique<Impl>();
  auto buf = copy_of(key);
  impl->check(olm_init_inbound_group_session(impl->ptr, buf.data(), buf.size()));
  // The copy holds the ratchet secret, so it is wiped once libolm has taken it in.
  sodium_memzero(buf.data(), buf.size());
  return GroupInbound(std::move(impl));
}

// Takes the format written by export_at(), which carries no signature from the sender's session,
// unlike a session key.
GroupInbound GroupInbound::import(std::string_view key) {
  auto impl = std::make_unique<Impl>();
  auto buf = copy_of(key);
  impl->check(olm_import_inbound_group_session(impl->ptr, buf.data(), buf.size()));
  sodium_memzero(buf.data(), buf.size());
  return GroupInbound(std::move(impl));
}

GroupInbound GroupInbound::unpickle(std::string_view pickle, PickleKey key) {
  auto impl = std::make_unique<Impl>();
  auto buf = copy_of(pickle);
  if (olm_unpickle_inbound_group_session(impl->ptr, key.data(), key.size(), buf.data(),
                                         buf.size()) == olm_error())
    throw CryptoError("damaged pickle");
  return GroupInbound(std::move(impl));
}

std::string GroupInbound::pickle(PickleKey key) const {
  std::string out(olm_pickle_inbound_group_session_length(impl_->ptr), '\0');
  impl_->check(
      olm_pickle_inbound_group_session(impl_->ptr, key.data(), key.size(), out.data(), out.size()));
  return out;
}

std::string GroupInbound::id() const {
  std::string out(olm_inbound_group_session_id_length(impl_->ptr), '\0');
  impl_->check(olm_inbound_group_session_id(impl_->ptr, reinterpret_cast<std::uint8_t*>(out.data()),
                                            out.size()));
  return out;
}

// Messages with a lower index cannot be decrypted, since the ratchet does not run backwards.
std::uint32_t GroupInbound::first_known_index() const {
  return olm_inbound_group_session_first_known_index(impl_->ptr);
}

// Exports the session from index onwards. An index below first_known_index() makes libolm fail,
// and check() throws.
std::string GroupInbound::export_at(std::uint32_t index) const {
  std::string out(olm_export_inbound_group_session_length(impl_->ptr), '\0');
  impl_->check(olm_export_inbound_group_session(
      impl_->ptr, reinterpret_cast<std::uint8_t*>(out.data()), out.size(), index));
  return out;
}

// const here covers the wrapper alone: ptr leads to mutable libolm state, which may advance its
// cached ratchet during the call. Concurrent calls on one object therefore need outside locking.
GroupPlaintext GroupInbound::decrypt(std::string_view ciphertext) const {
  auto buf = copy_of(ciphertext);
  std::size_t max = olm_group_decrypt_max_plaintext_length(impl_->ptr, buf.data(), buf.size());
  impl_->check(max);
  // As with OlmSession::decrypt, the length query consumed the first copy.
  buf = copy_of(ciphertext);
  Wiped plain(max);
  std::uint32_t index = 0;
  std::size_t n =
      olm_group_decrypt(impl_->ptr, buf.data(), buf.size(), plain.bytes.data(), max, &index);
  impl_->check(n);
  // The index goes back with the text because libolm will decrypt the same message again without
  // complaint; a caller can spot a replay by remembering the indices seen.
  return {std::string(plain.bytes.begin(), plain.bytes.begin() + static_cast<std::ptrdiff_t>(n)),
          index};
}

// ---------------------------------------------------------------- signatures

bool valid_ed25519_key(std::string_view key) {
  // 32 bytes are 256 bits, which take 43 base64 characters, or 44 with the padding sign.
  if (key.size() != 43 && key.size() != 44) return false;
  auto bytes = util::try_base64_decode(key);
  // The order matters: the point check reads exactly 32 bytes, so decoding and length have to be
  // confirmed first. It also rejects encodings that are not canonical points of the main subgroup.
  return bytes && bytes->size() == crypto_sign_PUBLICKEYBYTES &&
         crypto_core_ed25519_is_valid_point(bytes->data());
}

// Malformed input and a wrong signature both give false, so callers need no exception handling to
// tell valid from invalid.
bool ed25519_verify(std::string_view key, std::string_view message, std::string_view signature) {
  if (!valid_ed25519_key(key)) return false;
  auto k = util::try_base64_decode(key);
  auto s = util::try_base64_decode(signature);
  // libsodium takes no length for the signature and reads 64 bytes, so a shorter one has to be
  // stopped here.
  if (!k || !s || s->size() != crypto_sign_BYTES) return false;
  // libsodium returns 0 when the signature is valid and -1 otherwise.
  return crypto_sign_verify_detached(s->data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), k->data()) == 0;
}

}  // namespace kiv::matrix::crypto
