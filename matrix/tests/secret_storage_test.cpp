// The recovery-key text form, secret storage's AES-HMAC-SHA2 scheme and the
// cross-signing signing keys. The fixed vectors were made with
// matrix-js-sdk, so both clients read each other's account data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/olm.hpp"
#include "crypto/pk_signing.hpp"
#include "crypto/recovery_key.hpp"
#include "crypto/secret_storage.hpp"
#include "secret/random.hpp"
#include "util/base64.hpp"

namespace kiv::matrix::crypto {
namespace {

// Bytes 0, 1, ... 31. The fixed vectors below hold for this key only, so changing it invalidates
// them all.
SecretKeyBytes counting_key() {
  SecretKeyBytes k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Bytes 0, 3, 6, ... 45, which is "AAMGCQwPEhUYGx4hJCcqLQ" in base64. Byte 8 is 24 (0x18), so its
// top bit is already clear and the vector meets the rule checked in RandomVectorsHaveBit63Clear.
std::array<std::uint8_t, 16> fixed_iv() {
  std::array<std::uint8_t, 16> iv{};
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(i * 3);
  return iv;
}

// Recovery-key text of counting_key(): twelve groups of four, 48 characters without the spaces.
const std::string kCountingText = "EsSz ykH7 LCZx 7Cae cmKD wcmY JRXi Ybtu 8iQ3 t8Ez nRwK pUY1";

// The expected values carry '=' padding but the code under test writes base64 without it, so the
// padding is dropped before comparing.
std::string no_padding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Gives the exception's message, or "" when f returns normally; a call that wrongly succeeds
// therefore mismatches any expected message.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(RecoveryKey, EncodesInGroupsOfFour) {
  EXPECT_EQ(encode_recovery_key(counting_key()), kCountingText);
  EXPECT_EQ(encode_recovery_key(SecretKeyBytes{}),
            "EsSz ygLv VP1b xF1C v7kE eBQx MxDP buG5 w25T L3b6 hfyG Kkrd");
  // Random keys reach base58 digit patterns that the two fixed keys do not.
  for (int i = 0; i < 50; ++i) {
    SecretKeyBytes k{};
    secret::fill_random(k);
    const std::string text = encode_recovery_key(k);
    EXPECT_EQ(decode_recovery_key(text), k) << text;
  }
}

TEST(RecoveryKey, DecodingIgnoresWhiteSpaceAndChecksPrefixLengthAndParity) {
  std::string compact;
  for (char c : kCountingText)
    if (c != ' ') compact.push_back(c);
  std::string flipped = compact;
  // Picks a replacement that differs from whatever stands there. Index 20 starts the sixth group,
  // so here 'w' becomes 'a', still a base58 digit, and the text fails on its decoded bytes rather
  // than on its alphabet.
  flipped[20] = flipped[20] == 'a' ? 'b' : 'a';

  // A byte string with the right parity but another prefix or length.
  auto with_parity = [](std::vector<std::uint8_t> bytes) {
    // The parity byte is the XOR of all bytes before it, so the XOR over the finished string is 0.
    // With parity correct, only the prefix or the length can cause the refusal.
    std::uint8_t p = 0;
    for (auto b : bytes) p ^= b;
    bytes.push_back(p);
    return base58_encode(bytes);
  };
  // A valid string is 0x8B 0x01, 32 key bytes and the parity byte, 35 in all. other_prefix keeps
  // that length but changes the second byte; short_key and long_key keep the prefix and come to 34
  // and 36 bytes.
  std::vector<std::uint8_t> other_prefix = {0x8B, 0x02};
  std::vector<std::uint8_t> short_key = {0x8B, 0x01};
  std::vector<std::uint8_t> long_key = {0x8B, 0x01};
  for (int i = 0; i < 32; ++i) other_prefix.push_back(static_cast<std::uint8_t>(i));
  for (int i = 0; i < 31; ++i) short_key.push_back(static_cast<std::uint8_t>(i));
  for (int i = 0; i < 33; ++i) long_key.push_back(static_cast<std::uint8_t>(i));

  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {kCountingText, true},
      {compact, true},
      {"  " + kCountingText + "\n", true},
      {"EsSz\tykH7\r\nLCZx 7Cae cmKD wcmYJRXi Ybtu 8iQ3 t8Ez nRwK pUY1", true},
      {flipped, false},                                // parity
      {compact.substr(0, compact.size() - 1), false},  // a character short
      {compact + "1", false},                          // a digit more
      {"0" + compact.substr(1), false},                // not base58
      {"O" + compact.substr(1), false},
      {compact.substr(0, 10) + "-" + compact.substr(10), false},
      {with_parity(other_prefix), false},
      {with_parity(short_key), false},
      {with_parity(long_key), false},
      {"", false},
      {std::string(300, '2'), false},
  };
  for (const auto& c : cases) {
    auto key = decode_recovery_key(c.text);
    EXPECT_EQ(key.has_value(), c.ok) << c.text;
    // The first check does not stop the test, so `key` is tested again before it is dereferenced.
    if (c.ok && key) {
      EXPECT_EQ(*key, counting_key()) << c.text;
    }
  }
}

TEST(RecoveryKey, Base58KeepsLeadingZeroBytes) {
  // Base58 treats its input as one big number, in which leading zero bytes would vanish. Each is
  // written as a '1' instead, so two zeros give "11" and decoding restores both.
  const std::vector<std::uint8_t> bytes = {0, 0, 1, 2, 255};
  const std::string text = base58_encode(bytes);
  EXPECT_EQ(text.substr(0, 2), "11");
  auto back = base58_decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()), bytes);
  EXPECT_EQ(base58_encode(std::vector<std::uint8_t>{}), "");
}

TEST(SecretStorage, EncryptsLikeTheStandardClient) {
  const auto key = counting_key();
  // Passing the IV makes the output reproducible; without that argument encrypt_secret picks a
  // random one.
  const util::Json sealed =
      encrypt_secret(key, "m.cross_signing.master", "c2VjcmV0IHNlZWQ", fixed_iv());
  EXPECT_EQ(sealed["iv"], no_padding("AAMGCQwPEhUYGx4hJCcqLQ=="));
  EXPECT_EQ(sealed["ciphertext"], "tNYdw7AmLuPvJ63E3IHX");
  EXPECT_EQ(sealed["mac"], no_padding("nnVmxuw/CBWf3LASEiEsOnuPckT68oVK01HNMA+JXE8="));

  // Its padded base64 reads too.
  const util::Json theirs = {{"iv", "AAMGCQwPEhUYGx4hJCcqLQ=="},
                             {"ciphertext", "tNYdw7AmLuPvJ63E3IHX"},
                             {"mac", "nnVmxuw/CBWf3LASEiEsOnuPckT68oVK01HNMA+JXE8="}};
  EXPECT_EQ(decrypt_secret(key, "m.cross_signing.master", theirs), "c2VjcmV0IHNlZWQ");
}

TEST(SecretStorage, RoundTripAndRefusals) {
  const auto key = counting_key();
  SecretKeyBytes other = key;
  // A single differing key bit must be enough for the MAC to fail.
  other[0] ^= 1;
  const util::Json sealed = encrypt_secret(key, "m.cross_signing.self_signing", "seed text");
  EXPECT_EQ(decrypt_secret(key, "m.cross_signing.self_signing", sealed), "seed text");
  // An empty secret is a legal value and must come back as "", not as an error.
  EXPECT_EQ(decrypt_secret(key, "x", encrypt_secret(key, "x", "")), "");

  util::Json altered = sealed;
  std::string ct = altered["ciphertext"];
  // Swapping one base64 letter for another keeps the text decodable, so the object gets as far as
  // the MAC check and fails there.
  ct[0] = ct[0] == 'A' ? 'B' : 'A';
  altered["ciphertext"] = ct;
  util::Json no_iv = sealed;
  no_iv.erase("iv");
  util::Json short_iv = sealed;
  // "AAAA" is valid base64 but decodes to 3 bytes, where an IV needs 16.
  short_iv["iv"] = "AAAA";
  util::Json bad_mac = sealed;
  bad_mac["mac"] = 7;

  // Two kinds of failure are kept apart: a well-formed object that does not authenticate gives
  // "bad secret MAC", and one with missing or mistyped members gives "invalid secret". The second
  // case uses the right key under another name, which shows that the name is bound into the sealed
  // object.
  struct Case {
    SecretKeyBytes key;
    std::string name;
    util::Json object;
    std::string failure;
  } cases[] = {
      {other, "m.cross_signing.self_signing", sealed, "bad secret MAC"},
      {key, "m.cross_signing.master", sealed, "bad secret MAC"},
      {key, "m.cross_signing.self_signing", altered, "bad secret MAC"},
      {key, "m.cross_signing.self_signing", no_iv, "invalid secret"},
      {key, "m.cross_signing.self_signing", short_iv, "invalid secret"},
      {key, "m.cross_signing.self_signing", bad_mac, "invalid secret"},
      {key, "m.cross_signing.self_signing", util::Json::array(), "invalid secret"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { decrypt_secret(c.key, c.name, c.object); }), c.failure) << c.object;
  }
}

TEST(SecretStorage, RandomVectorsHaveBit63Clear) {
  // If the bit were left random, a single run would miss it half the time; 64 runs in a row would
  // miss it with a chance of 2^-64.
  for (int i = 0; i < 64; ++i) {
    const util::Json sealed = encrypt_secret(counting_key(), "n", "v");
    const auto iv = util::base64_decode(sealed["iv"].get<std::string>());
    ASSERT_EQ(iv.size(), 16u);
    // Read as a 128-bit big-endian number, the IV has bit 63 at the top of byte 8: seven bytes,
    // bits 0 to 55, follow it.
    EXPECT_EQ(iv[8] & 0x80, 0);
  }
}

TEST(SecretStorage, KeyCheckOfZeroBytes) {
  const auto key = counting_key();
  const util::Json description = secret_key_description(key, fixed_iv());
  EXPECT_EQ(description["algorithm"], "m.secret_storage.v1.aes-hmac-sha2");
  EXPECT_EQ(description["mac"], no_padding("Lt3HrmrMyQCO/dLkzJOvSA/ja2UI8hi7oO0s4Gr11VQ="));
  SecretKeyBytes other = key;
  // Changes the last byte, so the check has to depend on the whole key and not just its beginning.
  other[31] ^= 0x80;
  const util::Json theirs = {{"algorithm", "m.secret_storage.v1.aes-hmac-sha2"},
                             {"iv", "AAMGCQwPEhUYGx4hJCcqLQ=="},
                             {"mac", "Lt3HrmrMyQCO/dLkzJOvSA/ja2UI8hi7oO0s4Gr11VQ="}};
  util::Json other_algorithm = theirs;
  other_algorithm["algorithm"] = "m.secret_storage.v1.curve25519-aes-sha2";
  // With neither iv nor mac there is nothing to check against, so any key matches, even `other`. A
  // description with an iv but no mac, as in `half`, is refused.
  util::Json unchecked = {{"algorithm", "m.secret_storage.v1.aes-hmac-sha2"}};
  util::Json half = theirs;
  half.erase("mac");

  struct Case {
    SecretKeyBytes key;
    util::Json description;
    bool matches;
  } cases[] = {
      {key, description, true},           {key, theirs, true},      {other, theirs, false},
      {key, other_algorithm, false},      {other, unchecked, true}, {key, half, false},
      {key, util::Json::object(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secret_key_matches(c.key, c.description), c.matches) << c.description;
  }
  // Called without an IV, the description must still match the key it was made from.
  EXPECT_TRUE(secret_key_matches(other, secret_key_description(other)));
}

TEST(PkSigning, SeedGivesTheKeyAndVerifiableSignatures) {
  const auto seed = counting_key();
  PkSigning a = PkSigning::from_seed(seed);
  PkSigning b = PkSigning::from_seed(seed);
  EXPECT_EQ(a.public_key(), b.public_key());
  // 32 bytes are 256 bits, which take 43 base64 characters when unpadded.
  EXPECT_EQ(a.public_key().size(), 43u);
  EXPECT_TRUE(valid_ed25519_key(a.public_key()));
  EXPECT_TRUE(std::equal(a.seed().begin(), a.seed().end(), seed.begin()));
  const std::string sig = a.sign("{\"a\":1}");
  EXPECT_TRUE(ed25519_verify(a.public_key(), "{\"a\":1}", sig));
  EXPECT_FALSE(ed25519_verify(a.public_key(), "{\"a\":2}", sig));
  EXPECT_NE(PkSigning::generate().public_key(), PkSigning::generate().public_key());
  // One byte less than the 32 a seed needs.
  const std::vector<std::uint8_t> short_seed(31, 1);
  EXPECT_EQ(failure_of([&] { PkSigning::from_seed(short_seed); }), "invalid signing seed");
}

}  // namespace
}  // namespace kiv::matrix::crypto
