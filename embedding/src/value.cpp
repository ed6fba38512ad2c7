/*
 * Defines equality and ordering for Value, including nested lists and maps. Both operators compare
 * the index of the held alternative first and visit the value only when the indices match, so the
 * helpers receive two operands of one type. For lists and maps the helpers call the same operators
 * on the elements, so a comparison recurses through the whole tree.
 */
#include "kiv/embedding/value.h"

#include <type_traits>

namespace kiv::embedding {
namespace {

// Alternatives other than lists and maps use their own ==, so a double holding NaN is not equal to
// itself.
template <typename T>
bool equalSame(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, ValueList>) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  } else if constexpr (std::is_same_v<T, ValueMap>) {
    if (a.size() != b.size()) return false;
    // Only ia is tested against its end; the size check above keeps ib in range.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (!(ia->first == ib->first) || !(ia->second == ib->second)) return false;
    }
    return true;
  } else {
    return a == b;
  }
}

template <typename T>
bool lessSame(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, ValueList>) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (a[i] < b[i]) return true;
      if (b[i] < a[i]) return false;
    }
    // One list is a prefix of the other here, so the shorter sorts first: {1} comes before {1, 2},
    // and equal lists give false both ways.
    return a.size() < b.size();
  } else if constexpr (std::is_same_v<T, ValueMap>) {
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
      if (ia->first < ib->first) return true;
      if (ib->first < ia->first) return false;
      if (ia->second < ib->second) return true;
      if (ib->second < ia->second) return false;
    }
    return ia == a.end() && ib != b.end();
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    return false;
  } else {
    return a < b;
  }
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& left) {
        using T = std::decay_t<decltype(left)>;
        // The index check above is what makes dereferencing getIf<T> valid.
        return equalSame(left, *b.getIf<T>());
      },
      a.variant());
}

bool operator<(const Value& a, const Value& b) {
  // Values of different types order by alternative, not by number.
  if (a.index() != b.index()) return a.index() < b.index();
  return std::visit(
      [&b](const auto& left) {
        using T = std::decay_t<decltype(left)>;
        return lessSame(left, *b.getIf<T>());
      },
      a.variant());
}

}  // namespace kiv::embedding
