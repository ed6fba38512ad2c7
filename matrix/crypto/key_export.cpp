// Room-key export and import.
#include "crypto/key_export.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <vector>

#include "crypto/machine.hpp"
#include "crypto/machine_internal.hpp"
#include "crypto/symmetric.hpp"
#include "secret/random.hpp"
#include "util/base64.hpp"

namespace kiv::matrix::crypto {
namespace {

constexpr std::string_view kBegin = "-----BEGIN MEGOLM SESSION DATA-----";
constexpr std::string_view kEnd = "-----END MEGOLM SESSION DATA-----";
constexpr std::uint32_t kMaxRounds = 10'000'000;  // beyond this an import would hang

// The first 32 bytes are the AES-256 key, the last 32 the HMAC key. The destructor wipes both on
// every way out of a scope, including a throw on a failed check.
struct Keys {
  std::array<std::uint8_t, 64> bytes{};
  ~Keys() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// `salt` must point at 16 readable bytes. Sealing and opening both pass offset 1 of the file, so
// the same passphrase and round count give the same 64 bytes.
void derive(Keys& k, std::string_view pass, const std::uint8_t* salt, std::uint32_t rounds) {
  if (PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt, 16,
                        static_cast<int>(rounds), EVP_sha512(), 64, k.bytes.data()) != 1)
    throw CryptoError("key derivation failed");
}

}  // namespace

// Layout before base64: version at 0, salt at 1 to 16, counter block at 17 to 32, rounds at 33 to
// 36, ciphertext from 37, then a 32-byte MAC. open_key_export() reads the same fixed offsets, so
// both must change together.
std::string seal_key_export(std::string_view plain, std::string_view passphrase,
                            std::uint32_t rounds) {
  std::vector<std::uint8_t> out(1 + 16 + 16 + 4);
  out[0] = 1;
  secret::fill_random(std::span(out.data() + 1, 32));
  // Byte 25 is the top byte of the counter block's low 64 bits. With its high bit clear, counting
  // up through the blocks does not carry into the upper half.
  out[1 + 16 + 8] &= 0x7f;  // leaves room for the counter
  // Big-endian: 500000 is 0x0007A120 and is stored as 00 07 A1 20.
  for (int i = 0; i < 4; ++i) out[33 + i] = static_cast<std::uint8_t>(rounds >> (24 - 8 * i));
  Keys k;
  derive(k, passphrase, out.data() + 1, rounds);
  auto ct = aes256_ctr(k.bytes.data(), out.data() + 17,
                       reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
  out.insert(out.end(), ct.begin(), ct.end());
  // Computed before it is appended, so it covers the version, salt, counter, rounds and
  // ciphertext.
  auto mac = hmac_sha256(k.bytes.data() + 32, out.data(), out.size());
  out.insert(out.end(), mac.begin(), mac.end());
  std::string b64 =
      util::base64_encode(out, util::Base64Alphabet::standard, util::Base64Padding::required);
  std::string text(kBegin);
  text += '\n';
  for (std::size_t i = 0; i < b64.size(); i += 96) text += b64.substr(i, 96) + "\n";
  text += kEnd;
  text += '\n';
  return text;
}

std::string open_key_export(std::string_view armoured, std::string_view passphrase) {
  auto b = armoured.find(kBegin);
  auto e = armoured.find(kEnd);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b)
    throw CryptoError("malformed export");
  std::string b64;
  // Dropping all whitespace accepts any line length or line ending. The cast matters because
  // isspace() is undefined for negative char values.
  for (char c : armoured.substr(b + kBegin.size(), e - b - kBegin.size()))
    if (!std::isspace(static_cast<unsigned char>(c))) b64 += c;
  auto data = util::try_base64_decode(b64);
  // 69 bytes is a file with an empty ciphertext. Anything shorter would make the fixed offsets
  // below read past the end.
  if (!data || data->size() < 1 + 16 + 16 + 4 + 32 || (*data)[0] != 1)
    throw CryptoError("malformed export");
  std::uint32_t rounds = 0;
  for (int i = 0; i < 4; ++i) rounds = rounds << 8 | (*data)[33 + i];
  // The count has to be used before the MAC can be checked, so its range is tested first.
  if (rounds == 0 || rounds > kMaxRounds) throw CryptoError("malformed export");
  Keys k;
  derive(k, passphrase, data->data() + 1, rounds);
  std::size_t body = data->size() - 32;
  auto mac = hmac_sha256(k.bytes.data() + 32, data->data(), body);
  // A wrong passphrase yields a different MAC key, so it looks the same as damage. Nothing is
  // decrypted until this passes.
  if (CRYPTO_memcmp(mac.data(), data->data() + body, 32) != 0)
    throw CryptoError("wrong passphrase or damaged export");
  auto plain = aes256_ctr(k.bytes.data(), data->data() + 17, data->data() + 37, body - 37);
  return std::string(plain.begin(), plain.end());
}

Json Machine::export_room_keys() {
  sync_with_store();
  Json list = Json::array();
  load_index();
  // A copy, so the loop stays valid even if the index changes while sessions are loaded.
  const std::vector<std::string> index = inbound_index_;
  for (const auto& key : index) {
    auto bar = key.find('|');
    if (bar == std::string::npos) continue;
    Inbound* in = nullptr;
    try {
      in = inbound(key.substr(0, bar), key.substr(bar + 1));
    } catch (const CryptoError&) {
      // One unreadable session is left out instead of failing the whole export.
      continue;
    }
    if (!in) continue;
    // Exporting at the first known index hands over every message key this device can still
    // derive.
    list.push_back({{"algorithm", kMegolmAlgorithm},
                    {"forwarding_curve25519_key_chain", Json::array()},
                    {"room_id", in->room_id},
                    {"sender_key", in->sender_key},
                    {"sender_claimed_keys", {{"ed25519", in->claimed_ed25519}}},
                    {"session_id", in->session_id},
                    {"session_key", in->session.export_at(in->session.first_known_index())}});
  }
  return list;
}

std::string Machine::export_key_file(std::string_view passphrase, std::uint32_t rounds) {
  std::string plain = util::dump_json(export_room_keys());
  std::string sealed = seal_key_export(plain, passphrase, rounds);
  OPENSSL_cleanse(plain.data(), plain.size());
  return sealed;
}

Machine::ImportResult Machine::import_key_file(std::string_view armoured,
                                               std::string_view passphrase) {
  std::string plain = open_key_export(armoured, passphrase);
  auto list = util::try_parse_json(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!list) throw CryptoError("malformed export");
  return import_room_keys(*list);
}

Machine::ImportResult Machine::import_room_keys(const Json& sessions) {
  sync_with_store();
  ImportResult r;
  if (!sessions.is_array()) throw CryptoError("malformed export");
  store_.transaction([&] {
    // Done lowers the counter on every exit, exceptions included.
    ++batching_;
    struct Done {
      int& n;
      ~Done() { --n; }
    } done{batching_};
    for (const auto& s : sessions) {
      // Counts every entry, even malformed ones: of 5 entries with one foreign algorithm and one
      // refused by store_inbound(), total is 5 and imported 3.
      ++r.total;
      const std::string* alg = util::string_member(s, "algorithm");
      const std::string* room = util::string_member(s, "room_id");
      const std::string* sid = util::string_member(s, "session_id");
      const std::string* key = util::string_member(s, "session_key");
      const std::string* sender_key = util::string_member(s, "sender_key");
      if (!alg || *alg != kMegolmAlgorithm || !room || !sid || !key || !sender_key) continue;
      std::string claimed;
      if (const Json* ck = util::object_member(s, "sender_claimed_keys"))
        if (const std::string* ed = util::string_member(*ck, "ed25519")) claimed = *ed;
      try {
        auto session = GroupInbound::import(*key);
        // The id is computed from the key itself, so a mismatched entry cannot be filed under
        // another session's id.
        if (session.id() != *sid) continue;
        // An imported key names no sender user: decrypt then trusts the event's sender.
        if (store_inbound(Inbound{*room, *sid, *sender_key, claimed, "", true, std::move(session)}))
          ++r.imported;
      } catch (const CryptoError&) {
        continue;
      }
    }
    flush_index();
  });
  return r;
}

}  // namespace kiv::matrix::crypto
