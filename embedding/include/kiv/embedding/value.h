#pragma once

// The value that travels on method channels: null, bool, the two integer
// widths kept apart, double, UTF-8 string, bytes, typed lists, list and map.

#include <cstdint>
#include <cstddef>
#include <map>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::embedding {

class Value;

using Bytes = std::vector<std::uint8_t>;
using Int32List = std::vector<std::int32_t>;
using Int64List = std::vector<std::int64_t>;
using Float32List = std::vector<float>;
using Float64List = std::vector<double>;
using ValueList = std::vector<Value>;
using ValueMap = std::map<Value, Value>;

using ValueVariant =
    std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, Bytes,
                 Int32List, Int64List, Float64List, ValueList, ValueMap, Float32List>;

class Value {
 public:
  Value() = default;
  // Without this a string literal would silently become a bool.
  Value(const char* text) : value_(std::string(text)) {}
  template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Value> &&
                                                    std::is_constructible_v<ValueVariant, T&&>>>
  Value(T&& value) : value_(std::forward<T>(value)) {}

  std::size_t index() const { return value_.index(); }
  bool isNull() const { return std::holds_alternative<std::monostate>(value_); }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }

  template <typename T>
  const T* getIf() const {
    return std::get_if<T>(&value_);
  }

  template <typename T>
  T* getIf() {
    return std::get_if<T>(&value_);
  }

  const ValueVariant& variant() const { return value_; }

  // Written out: the variant's own comparisons would recurse through the
  // list and map alternatives. Values of different kinds order by kind.
  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }
  friend bool operator<(const Value& a, const Value& b);

 private:
  ValueVariant value_;
};

}  // namespace kiv::embedding
