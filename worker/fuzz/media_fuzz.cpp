// Outside media bytes and objects: media-type sniffing with the GIF screen
// check, the preview PNG, the encrypted-file object of an attachment (and
// arbitrary ciphertext under a matching hash) and the download's
// content-type header. Any input must end in a result or the operation's
// error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/attachment.hpp"
#include "crypto/olm.hpp"
#include "http/types.hpp"
#include "media/attachment_file.hpp"
#include "protocol/failure.hpp"
#include "util/base64.hpp"

using namespace kiv::worker;
namespace crypto = kiv::matrix::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto* sealed = new crypto::EncryptedAttachment(crypto::encrypt_attachment("photo"));
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const char* ext : {"", "mp4", "m4a", "mp3", "gif", "png"}) {
    try {
      (void)sniff_media_type(bytes, *ext ? std::optional<std::string>(ext) : std::nullopt);
    } catch (const Failure&) {
    }
  }
  (void)file_extension(bytes);
  (void)utf8_text(std::string(bytes));
  (void)valid_caption(std::string(bytes));
  (void)decode_preview_png(json{
      {"png", kiv::matrix::util::base64_encode(bytes, kiv::matrix::util::Base64Alphabet::standard,
                                               kiv::matrix::util::Base64Padding::required)}});

  kiv::matrix::http::Response response;
  response.headers = {{"Content-Type", std::string(bytes)}, {"content-length", "1"}};
  (void)response.header("content-type");

  // The bytes as ciphertext under the known file object with their own hash.
  json file = sealed->file;
  file["hashes"]["sha256"] = crypto::attachment_sha256(bytes);
  try {
    (void)crypto::decrypt_attachment(bytes, file);
  } catch (const crypto::CryptoError&) {
  }

  const json object = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (object.is_discarded()) return 0;
  (void)decode_preview_png(object);
  (void)preview_duration(object);
  try {
    (void)crypto::decrypt_attachment(sealed->ciphertext, object);
  } catch (const crypto::CryptoError&) {
  }
  return 0;
}
