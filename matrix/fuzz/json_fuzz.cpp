// The JSON readers and canonical JSON on arbitrary bytes: no crash, and a
// document that reads is written back in a form that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/canonical_json.hpp"
#include "util/json.hpp"

using namespace kiv::matrix::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool strict : {false, true}) {
    auto v = try_parse_json(text, {.max_depth = 32, .reject_duplicate_keys = strict});
    if (!v) continue;
    std::string compact = dump_json(*v);
    auto again = try_parse_json(compact, {.max_depth = 32, .reject_duplicate_keys = false});
    if (!again || *again != *v) std::abort();
    try {
      std::string canonical = canonical_json(*v);
      if (!try_parse_json(canonical, {.max_depth = 32, .reject_duplicate_keys = false}))
        std::abort();
    } catch (const JsonError&) {
    }
    (void)string_member(*v, "a");
    (void)int_member(*v, "b");
    (void)uint_member(*v, "c");
    (void)bool_member(*v, "d");
    (void)object_member(*v, "e");
  }
  return 0;
}
