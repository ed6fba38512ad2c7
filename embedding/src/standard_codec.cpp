/*
 * Turns Value trees into bytes and back, and builds method calls and reply envelopes on top.
 * Writing appends to one growing buffer; reading moves a Reader forward over the input, and a read
 * that fails makes the whole decode return nothing. Padding depends on the offset from the start
 * of the message, so writer and reader must count from the same first byte, including an
 * envelope's status byte. Nested lists and maps recurse through writeValue and readValue.
 */
#include "kiv/embedding/standard_codec.h"

#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

namespace kiv::embedding {
namespace {

template <typename T>
void writeRaw(Bytes& out, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  // The wire is little-endian; this build only runs on little-endian hosts.
  static_assert(std::endian::native == std::endian::little);
  out.insert(out.end(), raw, raw + sizeof(T));
}

// Pads with zeros until the next write lands on a multiple of alignment. A lone double has its
// type byte at offset 0, seven zeros, then its value at 8 to 15, so it takes 16 bytes.
void writeAlignment(Bytes& out, std::size_t alignment) {
  const std::size_t mod = out.size() % alignment;
  if (mod != 0) out.insert(out.end(), alignment - mod, 0);
}

template <typename T>
void writeTypedList(Bytes& out, ValueType type, const std::vector<T>& list) {
  out.push_back(static_cast<std::uint8_t>(type));
  StandardMessageCodec::writeSize(out, list.size());
  // Padding follows the size and is written for an empty list too, because the reader aligns
  // whatever the count is. A list of one int32 encodes as type, size 1, two zeros, then four bytes
  // from offset 4.
  writeAlignment(out, sizeof(T));
  if (list.empty()) return;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(list.data());
  out.insert(out.end(), raw, raw + list.size() * sizeof(T));
}

}  // namespace

// A first byte below 254 is the size itself; 254 and 255 announce a 16-bit or 32-bit size. So 253
// takes one byte, 254 becomes 254, 254, 0, and 300 becomes 254, 44, 1.
void StandardMessageCodec::writeSize(Bytes& out, std::size_t size) {
  if (size < 254) {
    out.push_back(static_cast<std::uint8_t>(size));
  } else if (size <= 0xffff) {
    out.push_back(254);
    writeRaw<std::uint16_t>(out, static_cast<std::uint16_t>(size));
  } else {
    out.push_back(255);
    writeRaw<std::uint32_t>(out, static_cast<std::uint32_t>(size));
  }
}

void StandardMessageCodec::writeValue(Bytes& out, const Value& value) {
  // An alternative added to ValueVariant needs a branch here; without one the code would still
  // compile and write nothing for it.
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.push_back(static_cast<std::uint8_t>(ValueType::Null));
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(static_cast<std::uint8_t>(v ? ValueType::True : ValueType::False));
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          out.push_back(static_cast<std::uint8_t>(ValueType::Int32));
          writeRaw(out, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.push_back(static_cast<std::uint8_t>(ValueType::Int64));
          writeRaw(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          out.push_back(static_cast<std::uint8_t>(ValueType::Float64));
          writeAlignment(out, 8);
          writeRaw(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.push_back(static_cast<std::uint8_t>(ValueType::String));
          writeSize(out, v.size());
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out.push_back(static_cast<std::uint8_t>(ValueType::Uint8List));
          writeSize(out, v.size());
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, Int32List>) {
          writeTypedList(out, ValueType::Int32List, v);
        } else if constexpr (std::is_same_v<T, Int64List>) {
          writeTypedList(out, ValueType::Int64List, v);
        } else if constexpr (std::is_same_v<T, Float64List>) {
          writeTypedList(out, ValueType::Float64List, v);
        } else if constexpr (std::is_same_v<T, Float32List>) {
          writeTypedList(out, ValueType::Float32List, v);
        } else if constexpr (std::is_same_v<T, ValueList>) {
          out.push_back(static_cast<std::uint8_t>(ValueType::List));
          writeSize(out, v.size());
          // Items go into the same buffer, so their padding still counts from the message start.
          for (const Value& item : v) writeValue(out, item);
        } else if constexpr (std::is_same_v<T, ValueMap>) {
          out.push_back(static_cast<std::uint8_t>(ValueType::Map));
          writeSize(out, v.size());
          // std::map iterates in key order, so the bytes do not depend on insertion order.
          for (const auto& [key, item] : v) {
            writeValue(out, key);
            writeValue(out, item);
          }
        }
      },
      value.variant());
}

Bytes StandardMessageCodec::encode(const Value& value) {
  Bytes out;
  writeValue(out, value);
  return out;
}

std::optional<Value> StandardMessageCodec::decode(const std::uint8_t* data, std::size_t size) {
  Reader reader(data, size);
  Value value;
  if (!reader.readValue(value) || !reader.atEnd()) return std::nullopt;
  return value;
}

bool StandardMessageCodec::Reader::readByte(std::uint8_t& out) {
  if (pos_ >= size_) return false;
  out = data_[pos_++];
  return true;
}

bool StandardMessageCodec::Reader::readBytes(void* out, std::size_t count) {
  // pos_ never exceeds size_, so the subtraction cannot wrap, whereas pos_ + count could overflow
  // for a huge count.
  if (count > size_ - pos_) return false;
  // An empty vector may hand over a null pointer, which memcpy must not get even for zero bytes.
  if (count != 0) std::memcpy(out, data_ + pos_, count);
  pos_ += count;
  return true;
}

bool StandardMessageCodec::Reader::readSize(std::size_t& out) {
  std::uint8_t first = 0;
  if (!readByte(first)) return false;
  if (first < 254) {
    out = first;
    return true;
  }
  if (first == 254) {
    std::uint16_t size = 0;
    if (!readBytes(&size, sizeof size)) return false;
    out = size;
    return true;
  }
  std::uint32_t size = 0;
  if (!readBytes(&size, sizeof size)) return false;
  out = size;
  return true;
}

bool StandardMessageCodec::Reader::align(std::size_t alignment) {
  // At offset 2 with alignment 8, mod is 2 and six bytes are skipped. Their content is not
  // checked.
  const std::size_t mod = pos_ % alignment;
  if (mod == 0) return true;
  const std::size_t skip = alignment - mod;
  if (skip > size_ - pos_) return false;
  pos_ += skip;
  return true;
}

template <typename T>
bool StandardMessageCodec::Reader::readTypedList(std::vector<T>& out, std::size_t alignment) {
  std::size_t count = 0;
  if (!readSize(count) || !align(alignment)) return false;
  // Check against what is left before allocating anything.
  if (count > (size_ - pos_) / sizeof(T)) return false;
  // The check above also keeps count * sizeof(T) from overflowing.
  out.resize(count);
  return readBytes(out.data(), count * sizeof(T));
}

bool StandardMessageCodec::Reader::readValue(Value& out, int depth) {
  // The outermost value has depth 0, so depth 64 is still read and 65 refused. This bounds the
  // recursion, which deeply nested lists would otherwise drive until the stack runs out.
  if (depth > kMaxDepth) return false;
  std::uint8_t type = 0;
  if (!readByte(type)) return false;
  // A type byte outside the enum matches no case and reaches the final return false.
  switch (static_cast<ValueType>(type)) {
    case ValueType::Null:
      out = Value();
      return true;
    case ValueType::True:
      out = true;
      return true;
    case ValueType::False:
      out = false;
      return true;
    case ValueType::Int32: {
      std::int32_t v = 0;
      if (!readBytes(&v, sizeof v)) return false;
      out = v;
      return true;
    }
    case ValueType::Int64: {
      std::int64_t v = 0;
      if (!readBytes(&v, sizeof v)) return false;
      out = v;
      return true;
    }
    case ValueType::Float64: {
      double v = 0;
      if (!align(8) || !readBytes(&v, sizeof v)) return false;
      out = v;
      return true;
    }
    // Both arrive as a std::string, so a LargeInt encodes back as a String.
    case ValueType::LargeInt:
    case ValueType::String: {
      std::size_t length = 0;
      // Checked before building the string, so a length past the end neither allocates nor reads.
      if (!readSize(length) || length > size_ - pos_) return false;
      out = std::string(reinterpret_cast<const char*>(data_ + pos_), length);
      pos_ += length;
      return true;
    }
    case ValueType::Uint8List: {
      std::size_t length = 0;
      if (!readSize(length) || length > size_ - pos_) return false;
      out = Bytes(data_ + pos_, data_ + pos_ + length);
      pos_ += length;
      return true;
    }
    case ValueType::Int32List: {
      Int32List list;
      if (!readTypedList(list, 4)) return false;
      out = std::move(list);
      return true;
    }
    case ValueType::Int64List: {
      Int64List list;
      if (!readTypedList(list, 8)) return false;
      out = std::move(list);
      return true;
    }
    case ValueType::Float64List: {
      Float64List list;
      if (!readTypedList(list, 8)) return false;
      out = std::move(list);
      return true;
    }
    case ValueType::Float32List: {
      Float32List list;
      if (!readTypedList(list, 4)) return false;
      out = std::move(list);
      return true;
    }
    case ValueType::List: {
      std::size_t count = 0;
      // Every element takes at least one byte.
      if (!readSize(count) || count > size_ - pos_) return false;
      ValueList list;
      list.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        Value item;
        if (!readValue(item, depth + 1)) return false;
        list.push_back(std::move(item));
      }
      out = std::move(list);
      return true;
    }
    case ValueType::Map: {
      std::size_t count = 0;
      // An entry takes at least two bytes, one for its key and one for its value: five bytes left
      // allow at most two entries.
      if (!readSize(count) || count > (size_ - pos_) / 2) return false;
      ValueMap map;
      for (std::size_t i = 0; i < count; ++i) {
        Value key;
        Value item;
        if (!readValue(key, depth + 1) || !readValue(item, depth + 1)) return false;
        // A repeated key keeps its last value; emplace would keep the first.
        map.insert_or_assign(std::move(key), std::move(item));
      }
      out = std::move(map);
      return true;
    }
  }
  return false;
}

// Name and argument follow each other with no header, in one buffer, so the argument's padding
// counts the name's bytes.
Bytes StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  Bytes out;
  StandardMessageCodec::writeValue(out, Value(call.method));
  StandardMessageCodec::writeValue(out, call.argument);
  return out;
}

std::optional<MethodCall> StandardMethodCodec::decodeMethodCall(const std::uint8_t* data,
                                                                std::size_t size) {
  StandardMessageCodec::Reader reader(data, size);
  Value name;
  Value argument;
  // One reader takes both values, keeping its offset across them, as the encoder did.
  if (!reader.readValue(name) || !reader.readValue(argument) || !reader.atEnd())
    return std::nullopt;
  const auto* method = name.getIf<std::string>();
  if (method == nullptr) return std::nullopt;
  return MethodCall{*method, std::move(argument)};
}

Bytes StandardMethodCodec::encodeSuccessEnvelope(const Value& value) {
  // Braces give one byte of value 0, the success status; parentheses would give an empty vector.
  // It stays in the buffer so padding counts it: a double after it has its type at 1, six zeros,
  // and its value at 8.
  Bytes out{0};
  StandardMessageCodec::writeValue(out, value);
  return out;
}

Bytes StandardMethodCodec::encodeErrorEnvelope(const std::string& code, const std::string& message,
                                               const Value& details) {
  Bytes out{1};
  StandardMessageCodec::writeValue(out, Value(code));
  StandardMessageCodec::writeValue(out, Value(message));
  StandardMessageCodec::writeValue(out, details);
  return out;
}

std::optional<MethodResponse> StandardMethodCodec::decodeResponse(const std::uint8_t* data,
                                                                  std::size_t size) {
  MethodResponse response;
  // kind starts as NotImplemented, and this return must come before data[0] is read.
  if (size == 0) return response;  // not implemented
  StandardMessageCodec::Reader reader(data, size, 1);
  if (data[0] == 0) {
    if (!reader.readValue(response.value) || !reader.atEnd()) return std::nullopt;
    response.kind = MethodResponse::Kind::Success;
    return response;
  }
  if (data[0] != 1) return std::nullopt;
  Value code;
  Value message;
  if (!reader.readValue(code) || !reader.readValue(message) ||
      !reader.readValue(response.errorDetails) || !reader.atEnd()) {
    return std::nullopt;
  }
  const auto* codeText = code.getIf<std::string>();
  if (codeText == nullptr) return std::nullopt;
  // A null message leaves errorMessage empty; a type other than string or null rejects the reply.
  // The code, by contrast, must be a string.
  if (const auto* text = message.getIf<std::string>()) {
    response.errorMessage = *text;
  } else if (!message.isNull()) {
    return std::nullopt;
  }
  response.kind = MethodResponse::Kind::Error;
  response.errorCode = *codeText;
  return response;
}

}  // namespace kiv::embedding
