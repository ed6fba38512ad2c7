#pragma once
// Encrypted attachments: AES-256-CTR under a fresh key, the SHA-256 of the
// ciphertext, and the Matrix encrypted-file object that carries both.
#include <memory>
#include <string>
#include <string_view>

#include "crypto/olm.hpp"
#include "util/json.hpp"

namespace kiv::matrix::crypto {

struct EncryptedAttachment {
  std::string ciphertext;
  util::Json file;  // {"v","key","iv","hashes"}; the caller adds "url"
};

EncryptedAttachment encrypt_attachment(std::string_view plain);
// The same in two steps, so the hash can run beside an upload: encrypts in
// place and answers the file object without "hashes"; then the ciphertext's
// SHA-256 as the "sha256" text of "hashes".
util::Json encrypt_attachment_in_place(std::string& data);
std::string attachment_sha256(std::string_view ciphertext);

// The first step in pieces: a fresh key and counter, then the data in order.
class AttachmentCipher {
 public:
  AttachmentCipher();
  ~AttachmentCipher();
  AttachmentCipher(const AttachmentCipher&) = delete;
  AttachmentCipher& operator=(const AttachmentCipher&) = delete;
  void encrypt_in_place(char* data, std::size_t n);  // the next n bytes
  util::Json file() const;                           // without "hashes"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The second step in pieces.
class AttachmentHash {
 public:
  AttachmentHash();
  ~AttachmentHash();
  AttachmentHash(const AttachmentHash&) = delete;
  AttachmentHash& operator=(const AttachmentHash&) = delete;
  void update(const char* data, std::size_t n);
  std::string finish();  // the "sha256" text

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
// Checks the hash before decrypting. CryptoError("attachment hash mismatch"),
// ("malformed encrypted file").
std::string decrypt_attachment(std::string_view ciphertext, const util::Json& file);

}  // namespace kiv::matrix::crypto
