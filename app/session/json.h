#pragma once

// JSON of the worker link: ordered objects, so request lines and the stored
// state keep the order they were built in.

#include <optional>
#include <string_view>

#include <QString>

#include "kiv/json.hpp"

namespace kiv {

using Json = json_util::OrderedJson;

// Ordered JSON from a text (the shared reader, keys in the order written); a
// discarded value when the text is not exactly one JSON value.
Json parseJson(std::string_view text);

// Values count as true only when exactly JSON true.
inline bool jsonTrue(const Json& object, const char* key) {
  return json_util::true_member(object, key);
}

// Whether the member is there as text, or as an integer.
inline bool hasText(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}
inline bool hasInteger(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer();
}

inline QString jsonText(const Json& value) {
  return QString::fromStdString(value.get<std::string>());
}
inline Json textJson(const QString& text) { return Json(text.toStdString()); }

// Required text; fails on a missing key or another type.
QString requiredText(const Json& object, const char* key);
// Text or null; fails on another type.
std::optional<QString> optionalText(const Json& object, const char* key);
// Integer or null; fails on another type.
std::optional<qint64> optionalInt(const Json& object, const char* key);

}  // namespace kiv
