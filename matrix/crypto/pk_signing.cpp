/*
 * Wraps libolm's ed25519 signer and keeps the seed beside it, so that the key can be stored or
 * shared later. Both ways to make a key end in from_seed, which loads the signer and derives the
 * public key; generate only supplies a random seed. Moving hands over the signer and wipes the
 * seed left in the source.
 */
#include "crypto/pk_signing.hpp"

#include <olm/olm.h>
#include <olm/pk.h>
#include <sodium.h>

#include <vector>

#include "crypto/olm.hpp"
#include "secret/random.hpp"

namespace kiv::matrix::crypto {

// The signer is built inside memory, which must therefore be declared first. It lives on the heap,
// so moving a PkSigning does not shift it.
struct PkSigning::Impl {
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(olm_pk_signing_size());
  OlmPkSigning* signing = olm_pk_signing(memory.data());
  ~Impl() {
    olm_clear_pk_signing(signing);
    sodium_memzero(memory.data(), memory.size());
  }
};

// Holds no key yet; from_seed must fill it before it is handed out.
PkSigning::PkSigning() : impl_(std::make_unique<Impl>()) {}
PkSigning::PkSigning(PkSigning&& other) noexcept
    : impl_(std::move(other.impl_)), seed_(other.seed_), public_key_(std::move(other.public_key_)) {
  // Moving an array copies it, so the source still holds the seed until it is wiped.
  sodium_memzero(other.seed_.data(), other.seed_.size());
}
PkSigning& PkSigning::operator=(PkSigning&& other) noexcept {
  // Without this check a self-move would wipe its own seed.
  if (this != &other) {
    impl_ = std::move(other.impl_);
    seed_ = other.seed_;
    public_key_ = std::move(other.public_key_);
    sodium_memzero(other.seed_.data(), other.seed_.size());
  }
  return *this;
}
PkSigning::~PkSigning() { sodium_memzero(seed_.data(), seed_.size()); }

PkSigning PkSigning::generate() {
  std::array<std::uint8_t, 32> seed{};
  secret::fill_random(seed);
  PkSigning made = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return made;
}

PkSigning PkSigning::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32 || olm_pk_signing_seed_length() != 32)
    throw CryptoError("invalid signing seed");
  PkSigning s;
  std::copy(seed.begin(), seed.end(), s.seed_.begin());
  std::string pub(olm_pk_signing_public_key_length(), '\0');
  // libolm reads the seed buffer; a copy keeps ours const.
  std::array<std::uint8_t, 32> work = s.seed_;
  std::size_t r = olm_pk_signing_key_from_seed(s.impl_->signing, pub.data(), pub.size(),
                                               work.data(), work.size());
  sodium_memzero(work.data(), work.size());
  if (r == olm_error()) throw CryptoError("invalid signing seed");
  s.public_key_ = std::move(pub);
  return s;
}

// Not for a moved-from object, whose impl_ is null.
std::string PkSigning::sign(std::string_view message) const {
  std::string sig(olm_pk_signature_length(), '\0');
  std::size_t r =
      olm_pk_sign(impl_->signing, reinterpret_cast<const std::uint8_t*>(message.data()),
                  message.size(), reinterpret_cast<std::uint8_t*>(sig.data()), sig.size());
  if (r == olm_error()) throw CryptoError("signing failed");
  return sig;
}

}  // namespace kiv::matrix::crypto
