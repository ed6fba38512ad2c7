/*
 * Instantiates the shared reader for objects sorted by key, and turns the library's writing errors
 * into JsonError.
 */
#include "kiv/json.hpp"

#include "reader.hpp"

namespace kiv::json_util {

Json parse_json(std::string_view text, const JsonParseOptions& options) {
  return parse<Json>(text, options);
}

std::optional<Json> try_parse_json(std::string_view text, const JsonParseOptions& options) {
  return try_parse<Json>(text, options);
}

std::string dump_json(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    throw JsonError("invalid UTF-8 in JSON");
  }
}

// Never returns, so the require functions can dereference their result right after the check.
void fail_missing_field(std::string_view key) {
  throw JsonError("missing or invalid field: " + std::string(key));
}

}  // namespace kiv::json_util
