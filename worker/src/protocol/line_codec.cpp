#include "protocol/line_codec.hpp"

#include <cstdint>

namespace kiv::worker {
namespace {

// Refuses a nesting deeper than the limit before the parser sees the text, so
// no input can build an unbounded structure.
bool within_depth(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > kMaxLineDepth) {
                    return false;
                }
                break;
            case ']':
            case '}':
                --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

bool is_integer(const json& v) { return v.is_number_integer(); }  // signed or unsigned

bool integers_equal(const json& a, const json& b) {
    const bool a_unsigned = a.is_number_unsigned();
    const bool b_unsigned = b.is_number_unsigned();
    if (a_unsigned && b_unsigned) {
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (!a_unsigned && !b_unsigned) {
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    const json& u = a_unsigned ? a : b;
    const json& s = a_unsigned ? b : a;
    const auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

}  // namespace

std::optional<json> parse_line(std::string_view line) {
    if (!within_depth(line)) {
        return std::nullopt;
    }
    json value = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        std::uint32_t min;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            min = 0x80;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            min = 0x800;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            min = 0x10000;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p <= extra) {
            return false;
        }
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        p += extra + 1;
    }
    return true;
}

std::string encode_line(const json& value) {
    // nlohmann's object is a std::map, so keys already leave in byte order; its
    // compact dump escapes exactly the characters the protocol names, with
    // lower-case hex, and writes doubles in their shortest round-trip form.
    std::string out = value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
    out.push_back('\n');
    return out;
}

bool json_strictly_equal(const json& a, const json& b) {
    if (is_integer(a) || is_integer(b)) {
        return is_integer(a) && is_integer(b) && integers_equal(a, b);
    }
    if (a.type() != b.type()) {
        return false;
    }
    switch (a.type()) {
        case json::value_t::null:
            return true;
        case json::value_t::boolean:
            return a.get<bool>() == b.get<bool>();
        case json::value_t::number_float:
            return a.get<double>() == b.get<double>();
        case json::value_t::string:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case json::value_t::array: {
            if (a.size() != b.size()) {
                return false;
            }
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!json_strictly_equal(a[i], b[i])) {
                    return false;
                }
            }
            return true;
        }
        case json::value_t::object: {
            if (a.size() != b.size()) {
                return false;
            }
            for (auto it = a.begin(); it != a.end(); ++it) {
                const auto other = b.find(it.key());
                if (other == b.end() || !json_strictly_equal(it.value(), *other)) {
                    return false;
                }
            }
            return true;
        }
        default:
            return a == b;
    }
}

}  // namespace kiv::worker
