/*
 * Instantiates the shared reader for objects that keep their written key order, in a throwing and
 * an optional form.
 */
#include "kiv/json.hpp"

#include "reader.hpp"

namespace kiv::json_util {

OrderedJson parse_ordered_json(std::string_view text, const JsonParseOptions& options) {
  return parse<OrderedJson>(text, options);
}

std::optional<OrderedJson> try_parse_ordered_json(std::string_view text,
                                                  const JsonParseOptions& options) {
  return try_parse<OrderedJson>(text, options);
}

}  // namespace kiv::json_util
