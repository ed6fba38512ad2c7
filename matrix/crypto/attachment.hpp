#pragma once
// Encrypted attachments: AES-256-CTR under a fresh key, the SHA-256 of the
// ciphertext, and the Matrix encrypted-file object that carries both.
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
// Checks the hash before decrypting. CryptoError("attachment hash mismatch"),
// ("malformed encrypted file").
std::string decrypt_attachment(std::string_view ciphertext, const util::Json& file);

}  // namespace kiv::matrix::crypto
