/*
 * Converts a stored Megolm session to export text by two routes, and builds the newer pickle form
 * as well. On the newer route the user id becomes a 32-byte key, derive expands it to cipher, MAC
 * and IV bytes, and the MAC is checked before anything is decrypted. The JSON inside is then
 * copied into a fixed binary layout. The older route leaves all of this to GroupInbound. Both
 * exports answer with none instead of an error text, so a caller can try one after the other. Key
 * material is wiped along the way.
 */
#include "kiv/json.hpp"
#include "account/megolm_pickle.hpp"

#include "crypto/olm.hpp"
#include "util/base64.hpp"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>
#include <vector>

namespace kiv::worker {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Wipes what it holds when it goes out of scope.
struct Secret {
  Bytes bytes;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// One HKDF output of 80 bytes, cut at offsets 0, 32 and 64 into a 32-byte AES-256 key, a 32-byte
// MAC key and a 16-byte IV. The accessors point into keys, so they must not outlive the object.
struct PickleCipher {
  std::array<std::uint8_t, 80> keys{};  // AES key, MAC key, IV
  ~PickleCipher() { OPENSSL_cleanse(keys.data(), keys.size()); }
  const std::uint8_t* aes_key() const { return keys.data(); }
  const std::uint8_t* mac_key() const { return keys.data() + 32; }
  const std::uint8_t* iv() const { return keys.data() + 64; }
};

// HKDF-SHA-256 with an empty salt (HMAC pads any all-zero salt the same way).
bool derive(const CurrentPickleKey& key, std::string_view info, PickleCipher& out) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  std::size_t length = out.keys.size();
  const std::uint8_t zero = 0;
  // The chain stops at the first step that fails, and a null context never reaches the calls
  // behind it. A false result leaves out.keys unfit for use.
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), &zero, 1) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key.data(), static_cast<int>(key.size())) == 1 &&
         EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                     static_cast<int>(info.size())) == 1 &&
         EVP_PKEY_derive(ctx.get(), out.keys.data(), &length) == 1 && length == out.keys.size();
}

// Gives the full 32-byte tag; the pickle itself carries only the first 8 bytes, and cutting it is
// left to the callers.
std::array<std::uint8_t, 32> mac(const PickleCipher& cipher, const std::uint8_t* data,
                                 std::size_t n) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), cipher.mac_key(), 32, data, n, out.data(), &length);
  return out;
}

bool aes_cbc(const PickleCipher& cipher, bool encrypt, const std::uint8_t* in, std::size_t n,
             Bytes& out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // Padding can add up to one 16-byte block, so the buffer needs that much room: 20 bytes of input
  // encrypt to 32, within the 36 reserved.
  out.assign(n + 16, 0);
  int first = 0;
  int last = 0;
  const bool ok = ctx &&
                  EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, cipher.aes_key(),
                                    cipher.iv(), encrypt ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx.get(), out.data(), &first, in, static_cast<int>(n)) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), out.data() + first, &last) == 1;
  // When decrypting, wrong padding or a length that is no multiple of 16 shows up only in the
  // final step, after plaintext may already have been written. Hence the wipe before the buffer is
  // dropped.
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return false;
  }
  out.resize(static_cast<std::size_t>(first + last));
  return true;
}

// Byte arrays of the pickle's JSON: a list of numbers, or base64 text.
bool read_bytes(const nlohmann::json& value, std::uint8_t* out, std::size_t n) {
  if (value.is_array()) {
    if (value.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      // Only whole numbers from 0 to 255 pass; -1, 1.0 and 256 are all refused. Bytes before the
      // bad one are already in out, so a caller must discard the buffer on false.
      if (!value[i].is_number_unsigned() || value[i].get<std::uint64_t>() > 255) return false;
      out[i] = static_cast<std::uint8_t>(value[i].get<std::uint64_t>());
    }
    return true;
  }
  if (value.is_string()) {
    const auto decoded = matrix::util::try_base64_decode(value.get_ref<const std::string&>());
    if (!decoded || decoded->size() != n) return false;
    std::copy(decoded->begin(), decoded->end(), out);
    return true;
  }
  return false;
}

// Overwrites strings in place and walks into nested values. Numbers in an array have no buffer to
// cleanse, so the elements are set to 0, which covers keys stored as byte lists. The value is
// useless afterwards.
void wipe_json(nlohmann::json& value) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    OPENSSL_cleanse(text.data(), text.size());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_json(item);
    if (value.is_array()) {
      for (auto& item : value) item = 0;
    }
  }
}

// The library's pickle cipher has been derived with two labels over time;
// the MAC tells which one sealed this pickle.
constexpr std::array<std::string_view, 2> kPickleInfo = {"Pickle", "OLM_KEYS"};

}  // namespace

// Unused key bytes stay zero for a short id: "@a:b" gives 40 61 3A 62 in hex and then 28 zeros. A
// code unit above 255 loses its high byte, so U+0436 gives 36.
CurrentPickleKey current_pickle_key(std::string_view user_id) {
  CurrentPickleKey key{};
  std::size_t unit = 0;
  std::size_t i = 0;
  while (i < user_id.size() && unit < key.size()) {
    // Decode one UTF-8 scalar and emit its UTF-16 code units.
    const auto c = static_cast<unsigned char>(user_id[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      len = 2;
      cp = c & 0x1F;
    }
    // The bound on i + k keeps a sequence cut off at the end of the id from being read past its
    // last byte.
    for (std::size_t k = 1; k < len && i + k < user_id.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(user_id[i + k]) & 0x3F);
    }
    i += len;
    if (cp >= 0x10000) {
      // Above U+FFFF a character takes two key bytes, one for each surrogate. U+1F600 gives v =
      // F600, the pair D83D DE00, and so the bytes 3D and 00.
      const std::uint32_t v = cp - 0x10000;
      key[unit++] = static_cast<std::uint8_t>((0xD800 + (v >> 10)) & 0xFF);
      // The high surrogate may have filled byte 32, in which case the low one is dropped.
      if (unit < key.size()) key[unit++] = static_cast<std::uint8_t>((0xDC00 + (v & 0x3FF)) & 0xFF);
    } else {
      key[unit++] = static_cast<std::uint8_t>(cp & 0xFF);
    }
  }
  return key;
}

std::optional<std::string> export_current_pickle(std::string_view pickle,
                                                 const CurrentPickleKey& key) {
  const auto decoded = matrix::util::try_base64_decode(pickle);
  // The smallest possible pickle is one 16-byte cipher block and the 8-byte tag.
  if (!decoded || decoded->size() < 8 + 16) {
    return std::nullopt;
  }
  const std::size_t body = decoded->size() - 8;
  for (std::string_view info : kPickleInfo) {
    PickleCipher cipher;
    if (!derive(key, info, cipher)) {
      return std::nullopt;
    }
    const auto tag = mac(cipher, decoded->data(), body);
    // A mismatch only means that this label did not seal the pickle, so the next one is tried.
    // After a match, every later failure is final.
    if (CRYPTO_memcmp(tag.data(), decoded->data() + body, 8) != 0) {
      continue;
    }
    Secret plain;
    if (!aes_cbc(cipher, false, decoded->data(), body, plain.bytes)) {
      return std::nullopt;
    }
    nlohmann::json json =
        json_util::try_parse_json(
            std::string_view(reinterpret_cast<const char*>(plain.bytes.data()), plain.bytes.size()))
            .value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    Secret exported;
    // The export is 165 bytes: version at 0, counter at 1, ratchet at 5 and signing key at 133.
    exported.bytes.assign(1 + 4 + 128 + 32, 0);
    exported.bytes[0] = 1;
    bool ok = json.is_object() && json.contains("initial_ratchet") &&
              json["initial_ratchet"].is_object() && json.contains("signing_key");
    if (ok) {
      const nlohmann::json& ratchet = json["initial_ratchet"];
      const auto counter = ratchet.find("counter");
      const auto inner = ratchet.find("inner");
      // The counter has to fit the four bytes kept for it, so a larger value is refused, not cut.
      ok = counter != ratchet.end() && counter->is_number_unsigned() &&
           counter->get<std::uint64_t>() <= 0xFFFFFFFFu && inner != ratchet.end() &&
           read_bytes(*inner, exported.bytes.data() + 5, 128) &&
           read_bytes(json["signing_key"], exported.bytes.data() + 133, 32);
      if (ok) {
        const auto index = static_cast<std::uint32_t>(counter->get<std::uint64_t>());
        // The counter goes in big-endian: index 258 becomes the bytes 0, 0, 1, 2.
        for (int b = 0; b < 4; ++b) {
          exported.bytes[1 + b] = static_cast<std::uint8_t>(index >> (24 - 8 * b));
        }
      }
    }
    // Comes before the check of ok so that a half-readable pickle is wiped too.
    if (!json.is_discarded()) wipe_json(json);
    if (!ok) {
      return std::nullopt;
    }
    return matrix::util::unpadded_base64(exported.bytes);
  }
  return std::nullopt;
}

std::optional<std::string> export_legacy_pickle(std::string_view pickle, std::string_view user_id) {
  try {
    const auto key = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(user_id.data()), user_id.size());
    const auto session = matrix::crypto::GroupInbound::unpickle(pickle, key);
    // Exporting at the first known index keeps every message the session could still decrypt.
    return session.export_at(session.first_known_index());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string seal_current_pickle(std::uint32_t counter, const std::array<std::uint8_t, 128>& ratchet,
                                const std::array<std::uint8_t, 32>& signing_key,
                                const CurrentPickleKey& key) {
  // Both keys are written as lists of numbers, one of the two forms read_bytes takes. The export
  // reads only the ratchet and the signing key; the other fields do not affect it.
  nlohmann::json json = {
      {"initial_ratchet",
       {{"inner", std::vector<std::uint8_t>(ratchet.begin(), ratchet.end())},
        {"counter", counter}}},
      {"signing_key", std::vector<std::uint8_t>(signing_key.begin(), signing_key.end())},
      {"signing_key_verified", true},
      {"config", {{"version", "V1"}}},
  };
  std::string text = json.dump();
  wipe_json(json);
  PickleCipher cipher;
  if (!derive(key, kPickleInfo[0], cipher)) {
    return {};
  }
  Bytes sealed;
  aes_cbc(cipher, true, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), sealed);
  OPENSSL_cleanse(text.data(), text.size());
  // The tag covers the ciphertext and its first 8 bytes go at the end, which is where
  // export_current_pickle splits the data.
  const auto tag = mac(cipher, sealed.data(), sealed.size());
  sealed.insert(sealed.end(), tag.begin(), tag.begin() + 8);
  return matrix::util::unpadded_base64(sealed);
}

}  // namespace kiv::worker
