#include "util/json.hpp"

#include <limits>
#include <vector>

namespace kiv::matrix::util {
namespace {

// Builds the document itself so depth and duplicate keys are checked while
// reading, before a deep or hostile document is ever materialised.
class Builder {
 public:
  explicit Builder(const JsonParseOptions& options) : options_(options) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail("invalid JSON"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    Json& obj = *stack_.back();
    if (options_.reject_duplicate_keys && obj.contains(k)) return fail("duplicate JSON key");
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail("invalid JSON");
  }

  Json take() { return std::move(root_); }
  const char* failure() const { return failure_; }

 private:
  bool fail(const char* why) {
    if (!failure_) failure_ = why;
    return false;
  }
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[pending_key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& v) {
    if (stack_.size() >= options_.max_depth) return fail("JSON too deep");
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  const JsonParseOptions& options_;
  Json root_;
  std::vector<Json*> stack_;
  std::string pending_key_;
  const char* failure_ = nullptr;
};

const Json* member_of_type(const Json& object, std::string_view key, Json::value_t type) {
  const Json* m = member(object, key);
  return m && m->type() == type ? m : nullptr;
}

[[noreturn]] void missing(std::string_view key) {
  throw JsonError("missing or invalid field: " + std::string(key));
}

}  // namespace

Json parse_json(std::string_view text, const JsonParseOptions& options) {
  Builder builder(options);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                         true, false);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok) throw JsonError(builder.failure() ? builder.failure() : "invalid JSON");
  return builder.take();
}

std::optional<Json> try_parse_json(std::string_view text, const JsonParseOptions& options) {
  try {
    return parse_json(text, options);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

std::string dump_json(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    throw JsonError("invalid UTF-8 in JSON");
  }
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& object, std::string_view key) {
  const Json* m = member_of_type(object, key, Json::value_t::string);
  return m ? m->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::int64_t> as_int64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> as_uint64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::int64_t> int_member(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return m ? as_int64(*m) : std::nullopt;
}

std::optional<std::uint64_t> uint_member(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return m ? as_uint64(*m) : std::nullopt;
}

std::optional<bool> bool_member(const Json& object, std::string_view key) {
  const Json* m = member_of_type(object, key, Json::value_t::boolean);
  if (!m) return std::nullopt;
  return m->get<bool>();
}

const Json* object_member(const Json& object, std::string_view key) {
  return member_of_type(object, key, Json::value_t::object);
}

const Json* array_member(const Json& object, std::string_view key) {
  return member_of_type(object, key, Json::value_t::array);
}

const std::string& require_string(const Json& object, std::string_view key) {
  const std::string* s = string_member(object, key);
  if (!s) missing(key);
  return *s;
}

std::int64_t require_int(const Json& object, std::string_view key) {
  auto v = int_member(object, key);
  if (!v) missing(key);
  return *v;
}

const Json& require_object(const Json& object, std::string_view key) {
  const Json* v = object_member(object, key);
  if (!v) missing(key);
  return *v;
}

const Json& require_array(const Json& object, std::string_view key) {
  const Json* v = array_member(object, key);
  if (!v) missing(key);
  return *v;
}

}  // namespace kiv::matrix::util
