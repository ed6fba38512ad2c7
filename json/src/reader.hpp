#pragma once
// The reader behind parse_json and parse_ordered_json, private to the two
// files that instantiate it, one object kind each: in one file together the
// second kind's parser was left less inlined and read about 15% slower.
#include "kiv/json.hpp"

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kiv::json_util {
namespace {

// Builds the document itself so depth and repeated keys are checked while
// reading, before a deep or hostile document is ever materialised.
template <JsonValue J>
class Builder {
 public:
  explicit Builder(const JsonParseOptions& options) : options_(options) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(typename J::number_integer_t v) { return put(J(v)); }
  bool number_unsigned(typename J::number_unsigned_t v) { return put(J(v)); }
  bool number_float(typename J::number_float_t v, const std::string&) { return put(J(v)); }
  bool string(typename J::string_t& v) { return put(J(std::move(v))); }
  bool binary(typename J::binary_t&) { return fail("invalid JSON"); }
  bool start_object(std::size_t) { return open(J::object()); }
  bool key(typename J::string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail("invalid JSON");
  }

  J take() { return std::move(root_); }
  const char* failure() const { return failure_; }

 private:
  static constexpr bool kOrdered = std::is_same_v<J, OrderedJson>;
  // An ordered object finds a repeated key by scanning while it is small and
  // through a hash of positions once it has grown, so a wide object costs no
  // more than a sorted one.
  static constexpr std::size_t kLinearKeys = 8;
  struct Positions {
    std::unordered_map<std::string, std::size_t> by_key;
  };
  struct Empty {};
  struct Frame {
    J* value;
    [[no_unique_address]] std::conditional_t<kOrdered, Positions, Empty> positions;
  };

  bool fail(const char* why) {
    if (!failure_) failure_ = why;
    return false;
  }

  bool refuses_repeats() const {
    return options_.reject_duplicate_keys &&
           (options_.duplicate_key_level == 0 || stack_.size() == options_.duplicate_key_level);
  }

  // Only the innermost open container grows, so the pointers of the open
  // ones stay valid. Answers nullptr for a refused repeated key.
  J* place(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.value->is_array()) {
      auto* array = top.value->template get_ptr<typename J::array_t*>();
      array->push_back(std::move(v));
      return &array->back();
    }
    auto* object = top.value->template get_ptr<typename J::object_t*>();
    if constexpr (kOrdered) {
      J* existing = nullptr;
      if (object->size() < kLinearKeys) {
        for (auto& entry : *object) {
          if (entry.first == pending_key_) {
            existing = &entry.second;
            break;
          }
        }
      } else {
        auto& positions = top.positions.by_key;
        if (positions.empty()) {
          for (std::size_t i = 0; i < object->size(); ++i)
            positions.emplace((object->begin() + static_cast<std::ptrdiff_t>(i))->first, i);
        }
        const auto [found, added] = positions.try_emplace(pending_key_, object->size());
        if (!added)
          existing = &(object->begin() + static_cast<std::ptrdiff_t>(found->second))->second;
      }
      if (existing) {
        if (refuses_repeats()) return nullptr;
        *existing = std::move(v);
        return existing;
      }
      object->emplace_back(std::move(pending_key_), std::move(v));
      return &object->back().second;
    } else {
      auto [slot, added] = object->try_emplace(std::move(pending_key_));
      if (!added && refuses_repeats()) return nullptr;
      slot->second = std::move(v);
      return &slot->second;
    }
  }

  bool put(J&& v) { return place(std::move(v)) != nullptr || fail("duplicate JSON key"); }

  bool open(J&& v) {
    if (stack_.size() >= options_.max_depth) return fail("JSON too deep");
    J* placed = place(std::move(v));
    if (!placed) return fail("duplicate JSON key");
    stack_.push_back(Frame{placed, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  const JsonParseOptions& options_;
  J root_;
  std::vector<Frame> stack_;
  std::string pending_key_;
  const char* failure_ = nullptr;
};

// Reads without throwing: a refused document is a failure reason, so the
// many callers that only try (answers from the network) pay no exception.
template <JsonValue J>
std::optional<J> read(std::string_view text, const JsonParseOptions& options, const char*& why) {
  Builder<J> builder(options);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok) {
    why = builder.failure() ? builder.failure() : "invalid JSON";
    return std::nullopt;
  }
  return builder.take();
}

template <JsonValue J>
J parse(std::string_view text, const JsonParseOptions& options) {
  const char* why = nullptr;
  std::optional<J> value = read<J>(text, options, why);
  if (!value) throw JsonError(why);
  return std::move(*value);
}

template <JsonValue J>
std::optional<J> try_parse(std::string_view text, const JsonParseOptions& options) {
  const char* why = nullptr;
  return read<J>(text, options, why);
}

}  // namespace
}  // namespace kiv::json_util
