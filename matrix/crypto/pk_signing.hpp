#pragma once
// An ed25519 signing key made from a 32-byte seed (libolm PkSigning), as the
// cross-signing keys are. The seed is the private key that is stored and
// shared; it is wiped when the object goes.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kiv::matrix::crypto {

class PkSigning {
 public:
  static PkSigning generate();
  // Fails with CryptoError("invalid signing seed") unless the seed is 32 bytes.
  static PkSigning from_seed(std::span<const std::uint8_t> seed);
  PkSigning(PkSigning&&) noexcept;
  PkSigning& operator=(PkSigning&&) noexcept;
  ~PkSigning();

  const std::string& public_key() const { return public_key_; }  // unpadded base64
  std::span<const std::uint8_t, 32> seed() const { return seed_; }
  std::string sign(std::string_view message) const;  // unpadded base64 signature

 private:
  PkSigning();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::array<std::uint8_t, 32> seed_{};
  std::string public_key_;
};

}  // namespace kiv::matrix::crypto
