/*
 * Checks the Base64 functions against fixed pairs, inputs that must be refused, and a round trip
 * over 70 lengths. base64_decode throws Base64Error on bad input, while try_base64_decode answers
 * a result that tests false, so refusals are mostly checked through the latter. Without further
 * arguments encoding is standard and unpadded, and decoding takes padded and unpadded text alike.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

using namespace kiv::matrix::util;

namespace {
std::string text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }
}  // namespace

TEST(Base64, MatrixUnpaddedExamples) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    EXPECT_EQ(text(base64_decode(encoded)), plain);
  }
  EXPECT_EQ(
      base64_encode(std::string_view("fo"), Base64Alphabet::standard, Base64Padding::required),
      "Zm8=");
  EXPECT_EQ(text(base64_decode("Zm8=")), "fo");
  EXPECT_EQ(text(base64_decode("Zg==")), "f");
}

TEST(Base64, Alphabets) {
  // The 24 bits split into the six-bit values 62, 63, 63, 62, the two places where the alphabets
  // differ: + and / against - and _.
  const std::uint8_t bytes[] = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64_encode(bytes), "+//+");
  EXPECT_EQ(base64_encode(bytes, Base64Alphabet::url_safe), "-__-");
  EXPECT_EQ(base64_decode("-__-", Base64Alphabet::url_safe),
            std::vector<std::uint8_t>(bytes, bytes + 3));
  EXPECT_FALSE(try_base64_decode("-__-"));
  EXPECT_FALSE(try_base64_decode("+//+", Base64Alphabet::url_safe));
}

TEST(Base64, StrictDecodingRefusesSloppyInput) {
  // Leftover bits count too: h is 33, or 100001, so "Zh" leaves a set bit beyond its one byte,
  // where the g of "Zg" leaves zeros.
  const char* bad[] = {"Z",    "Zm9vY", "Zh",     "Zm9=",  "Zg=",   "Zg===", "Z===",  "=Zg",
                       "Zg=a", "Zm 9v", "Zm9v\n", "Zm9v!", "Zm8==", "====",  "Zm\0v", "Zm9vYmF=="};
  for (const char* b : bad) {
    EXPECT_FALSE(try_base64_decode(b)) << b;
  }
  EXPECT_THROW(base64_decode("Zh"), Base64Error);
  EXPECT_FALSE(try_base64_decode("Zm8=", Base64Alphabet::standard, Base64Padding::none));
  EXPECT_FALSE(try_base64_decode("Zm8", Base64Alphabet::standard, Base64Padding::required));
  EXPECT_TRUE(try_base64_decode("Zm8=", Base64Alphabet::standard, Base64Padding::required));
}

TEST(Base64, RoundTripAllLengths) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url_safe})
      for (auto padding : {Base64Padding::none, Base64Padding::required})
        EXPECT_EQ(base64_decode(base64_encode(data, alphabet, padding), alphabet), data);
    // Growing after the checks makes the first round the empty input and the last one 69 bytes.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}
