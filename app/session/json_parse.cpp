// Worker lines through the shared reader, into ordered objects. Lines of our
// own worker were never limited in depth.

#include "session/json.h"

namespace kiv {

Json parseJson(std::string_view text) {
  auto read = json_util::try_parse_ordered_json(text, {.max_depth = json_util::kNoDepthLimit});
  return read ? std::move(*read) : Json(Json::value_t::discarded);
}

}  // namespace kiv
