#pragma once

// The standard message codec and the standard method codec in their binary
// form: a type byte per value, sizes in 1, 3 or 5 bytes, little-endian
// numbers, and 4/8-byte alignment (from the message start) before doubles
// and typed lists. No Qt here, so the decoder can be fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kiv/embedding/value.h"

namespace kiv::embedding {

enum class ValueType : std::uint8_t {
  Null = 0,
  True = 1,
  False = 2,
  Int32 = 3,
  Int64 = 4,
  LargeInt = 5,  // never written; read as a string of hexadecimal digits
  Float64 = 6,
  String = 7,
  Uint8List = 8,
  Int32List = 9,
  Int64List = 10,
  Float64List = 11,
  List = 12,
  Map = 13,
  Float32List = 14,
};

class StandardMessageCodec {
 public:
  // Values nested deeper than this are refused by the decoder.
  static constexpr int kMaxDepth = 64;

  static Bytes encode(const Value& value);
  // The whole buffer must hold exactly one value.
  static std::optional<Value> decode(const std::uint8_t* data, std::size_t size);
  static std::optional<Value> decode(const Bytes& bytes) {
    return decode(bytes.data(), bytes.size());
  }

  // Building blocks for the method codec.
  static void writeValue(Bytes& out, const Value& value);
  static void writeSize(Bytes& out, std::size_t size);
  class Reader;
};

class StandardMessageCodec::Reader {
 public:
  // Alignment counts from data, so a reader that starts past a header
  // (the envelope's status byte) is given the whole buffer and a start.
  Reader(const std::uint8_t* data, std::size_t size, std::size_t start = 0)
      : data_(data), size_(size), pos_(start < size ? start : size) {}
  bool readValue(Value& out, int depth = 0);
  bool atEnd() const { return pos_ == size_; }

 private:
  bool readByte(std::uint8_t& out);
  bool readSize(std::size_t& out);
  bool align(std::size_t alignment);
  bool readBytes(void* out, std::size_t count);
  template <typename T>
  bool readTypedList(std::vector<T>& out, std::size_t alignment);

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct MethodCall {
  std::string method;
  Value argument;
};

// What came back for a call: a value, an error, or "not implemented" (an
// empty reply, which is also what a channel without a handler answers).
struct MethodResponse {
  enum class Kind { Success, Error, NotImplemented };
  Kind kind = Kind::NotImplemented;
  Value value;
  std::string errorCode;
  std::string errorMessage;
  Value errorDetails;

  bool isSuccess() const { return kind == Kind::Success; }
  bool isError() const { return kind == Kind::Error; }
  bool isNotImplemented() const { return kind == Kind::NotImplemented; }
};

class StandardMethodCodec {
 public:
  static Bytes encodeMethodCall(const MethodCall& call);
  static std::optional<MethodCall> decodeMethodCall(const std::uint8_t* data, std::size_t size);
  static std::optional<MethodCall> decodeMethodCall(const Bytes& bytes) {
    return decodeMethodCall(bytes.data(), bytes.size());
  }

  static Bytes encodeSuccessEnvelope(const Value& value);
  // Error envelope: code, message (null reads as empty), details.
  static Bytes encodeErrorEnvelope(const std::string& code, const std::string& message,
                                   const Value& details);
  // An empty reply decodes as not implemented; a malformed one as nothing.
  static std::optional<MethodResponse> decodeResponse(const std::uint8_t* data, std::size_t size);
  static std::optional<MethodResponse> decodeResponse(const Bytes& bytes) {
    return decodeResponse(bytes.data(), bytes.size());
  }
};

}  // namespace kiv::embedding
