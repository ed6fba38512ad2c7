/*
 * Pins down the wire format of the message and method codecs against bytes written out in hex.
 * Values are encoded and compared as text, and the same text is decoded separately, so an error
 * made alike in both directions still shows. Other tests feed truncated, oversized, over-nested or
 * trailing input and expect an empty optional. The method tests add the layer above: a call is a
 * name and an argument, and a reply is a status byte followed by values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kiv/embedding/standard_codec.h"

using namespace kiv::embedding;

namespace {

// Writes two lowercase digits per byte with single spaces between, the exact form of the expected
// strings: 0xd0 becomes digits[13] and digits[0], "d0". No bytes give an empty string.
std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The reverse of hex: skips spaces, then reads two digits as one byte. Each byte must be written
// with both digits, as i always moves on by two.
Bytes fromHex(const std::string& text) {
  Bytes out;
  // The condition amounts to i < text.size(), so an empty text yields no bytes.
  for (std::size_t i = 0; i + 1 < text.size() + 1;) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// One value with its exact encoding, used in both directions; name only labels a failure.
struct Row {
  const char* name;
  Value value;
  const char* bytes;
};

}  // namespace

// Numbers are little-endian, and doubles and typed lists are padded with zeros to a multiple of
// their element size. A lone double has its tag at offset 0 and seven zeros before offset 8.
// Inside a one-element list its tag sits at offset 2, so five zeros are enough. An empty int64
// list is still padded.
TEST(StandardMessageCodec, EncodesEveryTypeByteForByte) {
  const Row rows[] = {
      {"null", Value(), "00"},
      {"true", Value(true), "01"},
      {"false", Value(false), "02"},
      {"int32 one", Value(std::int32_t{1}), "03 01 00 00 00"},
      {"int32 minus one", Value(std::int32_t{-1}), "03 ff ff ff ff"},
      {"int32 max", Value(std::numeric_limits<std::int32_t>::max()), "03 ff ff ff 7f"},
      {"int64 one", Value(std::int64_t{1}), "04 01 00 00 00 00 00 00 00"},
      {"int64 min", Value(std::numeric_limits<std::int64_t>::min()), "04 00 00 00 00 00 00 00 80"},
      {"double aligned to 8", Value(1.0), "06 00 00 00 00 00 00 00 00 00 00 00 00 00 f0 3f"},
      {"empty string", Value(""), "07 00"},
      {"utf-8 string", Value("Щ"), "07 02 d0 a9"},
      {"bytes", Value(Bytes{1, 2, 255}), "08 03 01 02 ff"},
      {"int32 list aligned to 4", Value(Int32List{1, -2}), "09 02 00 00 01 00 00 00 fe ff ff ff"},
      {"int64 list aligned to 8", Value(Int64List{7}),
       "0a 01 00 00 00 00 00 00 07 00 00 00 00 00 00 00"},
      {"float64 list", Value(Float64List{1.0}), "0b 01 00 00 00 00 00 00 00 00 00 00 00 00 f0 3f"},
      {"float32 list", Value(Float32List{1.0f}), "0e 01 00 00 00 00 80 3f"},
      {"empty int64 list", Value(Int64List{}), "0a 00 00 00 00 00 00 00"},
      {"list", Value(ValueList{Value("a"), Value(std::int32_t{1})}),
       "0c 02 07 01 61 03 01 00 00 00"},
      {"map", Value(ValueMap{{Value("a"), Value()}}), "0d 01 07 01 61 00"},
      // Alignment counts from the message start, not from the nested value.
      {"double inside list", Value(ValueList{Value(1.0)}),
       "0c 01 06 00 00 00 00 00 00 00 00 00 00 00 f0 3f"},
      {"nested map in list",
       Value(ValueList{Value(ValueMap{{Value("k"), Value(ValueList{Value(false)})}})}),
       "0c 01 0d 01 07 01 6b 0c 01 02"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes encoded = StandardMessageCodec::encode(row.value);
    EXPECT_EQ(hex(encoded), row.bytes);
    // Decodes the expected text rather than encoded, so the decoder is checked independently of
    // the encoder.
    auto decoded = StandardMessageCodec::decode(fromHex(row.bytes));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == row.value);
    EXPECT_EQ(decoded->index(), row.value.index());
  }
}

// The two widths have separate tags, 03 and 04, so a small int64 is not narrowed on the way.
// Value's == also keeps them apart, as it compares the held type before the number.
TEST(StandardMessageCodec, KeepsInt32AndInt64Apart) {
  auto small = StandardMessageCodec::decode(StandardMessageCodec::encode(Value(std::int64_t{5})));
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->is<std::int64_t>());
  EXPECT_FALSE(small->is<std::int32_t>());
  auto narrow = StandardMessageCodec::decode(StandardMessageCodec::encode(Value(std::int32_t{5})));
  ASSERT_TRUE(narrow);
  EXPECT_TRUE(narrow->is<std::int32_t>());
  EXPECT_FALSE(Value(std::int32_t{5}) == Value(std::int64_t{5}));
}

// Both sides of each change in size width. Up to 253 the size is one byte; from 254 it is fe and
// two bytes; from 65536 it is ff and four bytes. So 254, or 0x00fe, becomes fe fe 00, with the low
// byte first.
TEST(StandardMessageCodec, SizeEncodingEdges) {
  struct SizeRow {
    std::size_t length;
    const char* header;
  };
  const SizeRow rows[] = {
      {253, "07 fd"},
      {254, "07 fe fe 00"},
      {65535, "07 fe ff ff"},
      {65536, "07 ff 00 00 01 00"},
  };
  for (const SizeRow& row : rows) {
    SCOPED_TRACE(row.length);
    const std::string text(row.length, 'x');
    const Bytes encoded = StandardMessageCodec::encode(Value(text));
    const Bytes header = fromHex(row.header);
    // Must hold before the header is cut out below, since that range would otherwise run past a
    // short encoding.
    ASSERT_EQ(encoded.size(), header.size() + row.length);
    EXPECT_EQ(hex(Bytes(encoded.begin(), encoded.begin() + header.size())), row.header);
    auto decoded = StandardMessageCodec::decode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded->getIf<std::string>(), text);
  }
}

// Each input has to come back as an empty optional. The huge counts announce 0x7fffffff elements
// with no data behind them, so a count has to be checked against the bytes that remain. In
// "trailing bytes" the first 00 is already a complete null, and the leftover byte alone makes the
// message invalid.
TEST(StandardMessageCodec, RefusesMalformedInput) {
  const struct {
    const char* name;
    const char* bytes;
  } rows[] = {
      {"empty", ""},
      {"unknown type", "0f"},
      {"truncated int32", "03 01 00"},
      {"truncated int64", "04 01 00 00 00"},
      {"double missing padding", "06 00 00"},
      {"string longer than data", "07 05 61 62"},
      {"truncated size", "07 fe 01"},
      {"huge list count", "0c ff ff ff ff 7f"},
      {"huge typed list", "0a ff ff ff ff 7f 00 00"},
      {"map missing value", "0d 01 07 01 61"},
      {"trailing bytes", "00 00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(StandardMessageCodec::decode(fromHex(row.bytes)).has_value());
  }
}

TEST(StandardMessageCodec, RefusesNestingBeyondTheLimit) {
  // Each level is a list of one element: "0c 01".
  Bytes message;
  // 200 lists around one null form a complete message, so only the depth limit can refuse it.
  for (int i = 0; i < 200; ++i) {
    message.push_back(0x0c);
    message.push_back(0x01);
  }
  message.push_back(0x00);
  EXPECT_FALSE(StandardMessageCodec::decode(message).has_value());

  Value nested;
  // Wraps a null in exactly kMaxDepth lists, which must still be accepted: the limit itself is
  // allowed.
  for (int i = 0; i < StandardMessageCodec::kMaxDepth; ++i) nested = Value(ValueList{nested});
  EXPECT_TRUE(StandardMessageCodec::decode(StandardMessageCodec::encode(nested)).has_value());
}

// A call is the method name and the argument, one after the other. A reply starts with status 00
// and the result, or 01 and then code, message and details.
TEST(StandardMethodCodec, CallsAndEnvelopesByteForByte) {
  EXPECT_EQ(hex(StandardMethodCodec::encodeMethodCall({"open", Value("x")})),
            "07 04 6f 70 65 6e 07 01 78");
  // A null result takes two bytes, which keeps it distinct from the empty reply that means not
  // implemented.
  EXPECT_EQ(hex(StandardMethodCodec::encodeSuccessEnvelope(Value())), "00 00");
  EXPECT_EQ(hex(StandardMethodCodec::encodeSuccessEnvelope(Value(true))), "00 01");
  // A double after the status byte is aligned within the whole envelope.
  EXPECT_EQ(hex(StandardMethodCodec::encodeSuccessEnvelope(Value(1.0))),
            "00 06 00 00 00 00 00 00 00 00 00 00 00 00 f0 3f");
  // The encoder writes an empty message as an empty string, 07 00; the last 00 is the null
  // details.
  EXPECT_EQ(hex(StandardMethodCodec::encodeErrorEnvelope("argument", "", Value())),
            "01 07 08 61 72 67 75 6d 65 6e 74 07 00 00");

  auto call = StandardMethodCodec::decodeMethodCall(fromHex("07 04 6f 70 65 6e 07 01 78"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->method, "open");
  EXPECT_EQ(*call->argument.getIf<std::string>(), "x");

  auto success = StandardMethodCodec::decodeResponse(
      fromHex("00 06 00 00 00 00 00 00 00 00 00 00 00 00 f0 3f"));
  ASSERT_TRUE(success);
  EXPECT_TRUE(success->isSuccess());
  EXPECT_EQ(*success->value.getIf<double>(), 1.0);

  auto error = StandardMethodCodec::decodeResponse(
      StandardMethodCodec::encodeErrorEnvelope("floating", "Invalid window bounds", Value()));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->isError());
  EXPECT_EQ(error->errorCode, "floating");
  EXPECT_EQ(error->errorMessage, "Invalid window bounds");

  // The message of an error may also travel as null.
  auto nullMessage = StandardMethodCodec::decodeResponse(fromHex("01 07 01 61 00 00"));
  ASSERT_TRUE(nullMessage);
  EXPECT_EQ(nullMessage->errorCode, "a");
  EXPECT_EQ(nullMessage->errorMessage, "");

  // No bytes at all is a valid reply, so the optional is filled and holds the not-implemented
  // state.
  auto notImplemented = StandardMethodCodec::decodeResponse(Bytes{});
  ASSERT_TRUE(notImplemented);
  EXPECT_TRUE(notImplemented->isNotImplemented());
}

// Each input breaks one rule of the layout. An error's code must be a string, while its message
// may be a string or null but nothing else.
TEST(StandardMethodCodec, RefusesMalformedCallsAndReplies) {
  EXPECT_FALSE(
      StandardMethodCodec::decodeMethodCall(fromHex("03 01 00 00 00 00")));  // name not a string
  EXPECT_FALSE(StandardMethodCodec::decodeMethodCall(fromHex("07 01 61")));  // no argument
  EXPECT_FALSE(StandardMethodCodec::decodeMethodCall(fromHex("07 01 61 00 00")));  // trailing
  EXPECT_FALSE(StandardMethodCodec::decodeResponse(fromHex("02 00")));             // bad status
  EXPECT_FALSE(StandardMethodCodec::decodeResponse(fromHex("00")));                // no value
  EXPECT_FALSE(StandardMethodCodec::decodeResponse(fromHex("01 00 00 00")));  // code not a string
  EXPECT_FALSE(
      StandardMethodCodec::decodeResponse(fromHex("01 07 01 61 01 00")));  // message a bool
}
