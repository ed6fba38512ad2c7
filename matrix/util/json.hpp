#pragma once
// The library reads JSON through the one shared reader of every program
// (kiv/json.hpp); these are its names in the library's namespace.
#include "kiv/json.hpp"

namespace kiv::matrix::util {

using json_util::Json;
using json_util::JsonError;
using json_util::JsonParseOptions;

using json_util::dump_json;
using json_util::parse_json;
using json_util::try_parse_json;

using json_util::array_member;
using json_util::as_int64;
using json_util::as_uint64;
using json_util::bool_member;
using json_util::int_member;
using json_util::is_integer;
using json_util::member;
using json_util::object_member;
using json_util::path;
using json_util::require_array;
using json_util::require_int;
using json_util::require_object;
using json_util::require_string;
using json_util::string_member;
using json_util::true_member;
using json_util::uint_member;

}  // namespace kiv::matrix::util
