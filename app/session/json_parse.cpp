// Reading worker lines into ordered JSON. The library's own reader looks up
// every new key among the keys already read, which makes a snapshot's maps of
// a thousand rooms quadratic; this one appends and finds repeats through a
// hash once an object has grown.

#include <string_view>
#include <unordered_map>
#include <vector>

#include "session/json.h"

namespace kiv {

namespace {

class OrderedReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json root;

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)) != nullptr; }
  bool string(string_t& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Frame {
    Json* value;
    // Positions by key, kept once the object is past a few keys.
    std::unordered_map<std::string, std::size_t> positions;
  };
  static constexpr std::size_t kLinearKeys = 8;

  bool open(Json container) {
    Json* placed = put(std::move(container));
    if (placed == nullptr) return false;
    stack_.push_back(Frame{placed, {}});
    return true;
  }
  bool close() {
    if (stack_.empty()) return false;
    stack_.pop_back();
    return true;
  }

  // Only the innermost open container grows, so the pointers of the open
  // ones stay valid.
  Json* put(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Frame& top = stack_.back();
    if (top.value->is_array()) {
      auto* array = top.value->get_ptr<Json::array_t*>();
      array->push_back(std::move(value));
      return &array->back();
    }
    auto* object = top.value->get_ptr<Json::object_t*>();
    // A repeated key keeps its first place and takes the later value, as the
    // library's reader does.
    if (object->size() < kLinearKeys) {
      for (auto& entry : *object) {
        if (entry.first == key_) {
          entry.second = std::move(value);
          return &entry.second;
        }
      }
    } else {
      if (top.positions.empty()) {
        for (std::size_t i = 0; i < object->size(); ++i)
          top.positions.emplace((object->begin() + static_cast<std::ptrdiff_t>(i))->first, i);
      }
      auto found = top.positions.find(key_);
      if (found != top.positions.end()) {
        auto& entry = *(object->begin() + static_cast<std::ptrdiff_t>(found->second));
        entry.second = std::move(value);
        return &entry.second;
      }
      top.positions.emplace(key_, object->size());
    }
    object->emplace_back(std::move(key_), std::move(value));
    return &object->back().second;
  }

  std::vector<Frame> stack_;
  string_t key_;
};

}  // namespace

Json parseJson(std::string_view text) {
  OrderedReader reader;
  const bool ok =
      Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, true);
  if (!ok) return Json(Json::value_t::discarded);
  return std::move(reader.root);
}

}  // namespace kiv
