#include "util/canonical_json.hpp"

#include <cmath>

#include "util/unicode.hpp"

namespace kiv::matrix::util {
namespace {

[[noreturn]] void not_canonical() { throw JsonError("not canonical JSON"); }

void write_string(std::string& out, const std::string& s) {
  if (!is_valid_utf8(s)) not_canonical();
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write_int(std::string& out, std::int64_t v) {
  if (v > kCanonicalIntMax || v < -kCanonicalIntMax) not_canonical();
  out += std::to_string(v);
}

void write(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      write_int(out, v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(kCanonicalIntMax)) not_canonical();
      write_int(out, static_cast<std::int64_t>(u));
      break;
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d ||
          std::fabs(d) > static_cast<double>(kCanonicalIntMax))
        not_canonical();
      write_int(out, static_cast<std::int64_t>(d));
      break;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      // The object is a std::map: iteration is already in byte order.
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write(out, e);
      }
      out.push_back('}');
      break;
    }
    default:
      not_canonical();
  }
}

}  // namespace

std::string canonical_json(const Json& value) {
  std::string out;
  write(out, value);
  return out;
}

std::string canonical_json_for_signing(const Json& object) {
  if (!object.is_object()) throw JsonError("not a JSON object");
  Json copy = object;
  copy.erase("signatures");
  copy.erase("unsigned");
  return canonical_json(copy);
}

}  // namespace kiv::matrix::util
