/*
 * Turns URL text into the parts of a Url, optionally against a base, and writes those parts back
 * as text. UrlParser cleans its input once, then hands an index from state to state: scheme,
 * authority or file host, path, and finally query and fragment, with each state filling the same
 * url_. Hosts are reduced to one canonical spelling and the other parts are percent-encoded when
 * stored, so path and href need only join them. Failures throw UrlError from whatever depth they
 * occur, and try_parse turns that into nullopt.
 */
#include "util/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "util/unicode.hpp"

namespace kiv::matrix::util {
namespace {

[[noreturn]] void fail(const char* why) { throw UrlError(why); }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// Percent-encode sets as bitmaps over ASCII; every byte >= 0x7F is encoded.
using EncodeSet = std::array<bool, 128>;

// The scan of extra stops at its terminating NUL, so NUL itself can enter the set only through the
// c0 range.
constexpr EncodeSet make_set(const char* extra, bool c0 = true) {
  EncodeSet s{};
  if (c0)
    for (int i = 0; i < 0x20; ++i) s[i] = true;
  for (const char* p = extra; *p; ++p) s[static_cast<unsigned char>(*p)] = true;
  return s;
}

constexpr EncodeSet kC0Set = make_set("");
constexpr EncodeSet kFragmentSet = make_set(" \"<>`");
constexpr EncodeSet kQuerySet = make_set(" \"#<>");
constexpr EncodeSet kSpecialQuerySet = make_set(" \"#<>'");
constexpr EncodeSet kPathSet = make_set(" \"#<>?`{}");
constexpr EncodeSet kUserinfoSet = make_set(" \"#<>?`{}/:;=@[\\]^|");
// Unlike the path set, this one holds '%', '/' and the backslash, because its input is raw text:
// "a/b%" becomes "a%2Fb%25" and stays one segment.
constexpr EncodeSet kSegmentSet = make_set(" \"#<>?`{}/%\\");

void append_encoded(std::string& out, unsigned char c, const EncodeSet& set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The range test must come first, since the set has just 128 entries. A two-byte character such
  // as C3 A9 becomes "%C3%A9".
  if (c >= 0x7F || set[c]) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

std::string encode(std::string_view s, const EncodeSet& set) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) append_encoded(out, c, set);
  return out;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

bool is_forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// --- IPv4 -------------------------------------------------------------------

std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" leaves no digits and counts as zero, while a wholly empty part was refused above.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_ascii_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    v = v * radix + d;
    // The cap is just under 2^40, so the next multiplication by 16 fits in 64 bits, and it is
    // still above the largest limit parse_ipv4 accepts.
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: too big anyway
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host has to be an IPv4 address, looking only at its last label and ignoring
// one trailing dot. "1.2.3.foo" remains a domain, but "foo.1" goes to parse_ipv4 and fails there.
// A last label of "09" also counts as a number here, though it is then refused as octal.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), is_ascii_hex);
  }
  return false;
}

std::string parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) fail("invalid IPv4 address");
  // The last number fills all bytes the earlier ones leave over. "127.1" has two numbers, so the
  // last may go up to 2^24 - 1 and the result is 127.0.0.1. A single number may use all 32 bits,
  // hence the 64-bit shift.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) fail("invalid IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// --- IPv6 -------------------------------------------------------------------

std::string parse_ipv6(std::string_view in) {
  // piece is the next slot to fill. compress is the slot just after the "::" gap, or -1 while no
  // gap has been seen; a second gap is an error.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto c = [&](std::size_t k) -> int {
    return k < in.size() ? static_cast<unsigned char>(in[k]) : -1;
  };
  if (c(p) == ':') {
    if (c(p + 1) != ':') fail("invalid IPv6 address");
    p += 2;
    // The gap stands for at least one zero piece, so it uses up a slot at once. For "::1" both
    // variables become 1 and the value 1 lands in slot 1.
    compress = ++piece;
  }
  while (c(p) != -1) {
    if (piece == 8) fail("invalid IPv6 address");
    if (c(p) == ':') {
      if (compress != -1) fail("invalid IPv6 address");
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && c(p) != -1 && is_ascii_hex(static_cast<char>(c(p)))) {
      value = value * 16 + hex_value(static_cast<char>(c(p)));
      ++p, ++length;
    }
    if (c(p) == '.') {
      if (length == 0) fail("invalid IPv6 address");
      // The digits were read as hex before the dot showed that an IPv4 tail begins, so they are
      // rewound and read again as decimal. The tail needs two slots, which is why piece may be at
      // most 6.
      p -= length;
      if (piece > 6) fail("invalid IPv6 address");
      int seen = 0;
      while (c(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (c(p) == '.' && seen < 4)
            ++p;
          else
            fail("invalid IPv6 address");
        }
        if (c(p) == -1 || !is_ascii_digit(static_cast<char>(c(p)))) fail("invalid IPv6 address");
        while (c(p) != -1 && is_ascii_digit(static_cast<char>(c(p)))) {
          int n = c(p) - '0';
          // -1 means no digit yet. A value of 0 followed by another digit is a leading zero, so
          // "01" is refused while "0" is accepted.
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            fail("invalid IPv6 address");
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) fail("invalid IPv6 address");
          ++p;
        }
        // Two decimal numbers share one slot: 192 and 168 give 192 * 256 + 168, or 0xC0A8. The
        // slot advances after the second and fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) fail("invalid IPv6 address");
      break;
    }
    if (c(p) == ':') {
      ++p;
      // A single colon at the end is an error, but in "1::" the second colon is still there and is
      // taken as the gap in the next round.
      if (c(p) == -1) fail("invalid IPv6 address");
    } else if (c(p) != -1) {
      fail("invalid IPv6 address");
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces after the gap to the end, last one first. In "1::2" the 2 sits in slot 2
    // with compress 2 and piece 3, so one swap exchanges slots 2 and 7 and leaves zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    fail("invalid IPv6 address");
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // best_len starts at 1 and the comparison is strict, so a lone zero is never shortened and the
    // earlier of two equal runs wins.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // A preceding piece has already written its own colon, so one more completes the "::". At
      // the start of the address both are needed.
      out += i == 0 ? "::" : ":";
      // The loop's own increment supplies the last step over the run.
      i += best_len - 1;
      continue;
    }
    std::uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xF;
      // Leading zeros are skipped but the last digit is always written, so 0x0DB8 prints as "db8"
      // and 0 as "0".
      if (d || started || shift == 0) out.push_back(kHex[d]), started = true;
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// --- hosts ------------------------------------------------------------------

std::string domain_to_ascii(const std::string& domain) {
  bool plain = true;
  for (unsigned char c : domain)
    if (c >= 0x80) plain = false;
  if (plain) {
    std::string lowered;
    lowered.reserve(domain.size());
    for (char c : domain) lowered.push_back(lower(c));
    // Plain ASCII names need only lower-casing, but a label with this prefix claims to be encoded
    // Unicode and has to go through ICU to be checked.
    bool punycode = lowered.rfind("xn--", 0) == 0 || lowered.find(".xn--") != std::string::npos;
    if (!punycode) return lowered;
  }
  UErrorCode status = U_ZERO_ERROR;
  // Opened once per thread and reused. status reports on the opening only in the thread's first
  // call; the null test covers later calls after a failed opening.
  static thread_local std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                      &status),
      uidna_close);
  if (!idna || U_FAILURE(status)) fail("invalid international domain name");
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  status = U_ZERO_ERROR;
  int32_t len =
      uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // On overflow ICU returns the length it needs, so a second call with that size can succeed.
  // status has to be reset first, because ICU functions do nothing when handed a failure code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(len));
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    len = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                 out.data(), static_cast<int32_t>(out.size()), &info, &status);
  }
  // CheckHyphens and VerifyDnsLength are off in the URL standard.
  const uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                           UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                           UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // ICU reports faults in the name through info.errors while status may still be a success, so
  // both are checked.
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0) fail("invalid international domain name");
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // This also catches a lone "[", whose last character is the same bracket, so the subtraction
    // of 2 below cannot wrap around.
    if (input.back() != ']') fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Hosts of other schemes are opaque: they are neither decoded, lower-cased nor read as IPv4,
  // only checked and encoded.
  if (!special) {
    for (unsigned char c : input)
      if (is_forbidden_host(c)) fail("invalid host");
    return encode(input, kC0Set);
  }
  // Decoding comes before the checks so that an escaped delimiter is seen: "a%2Fb" becomes "a/b"
  // and is refused as a domain. Decoding can also produce bad UTF-8, for example from "%FF", hence
  // the new check.
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) fail("invalid host");
  std::string ascii = domain_to_ascii(domain);
  if (ascii.empty()) fail("empty host");
  for (unsigned char c : ascii)
    if (is_forbidden_domain(c)) fail("invalid domain character");
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}

bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  // Each dot may be written as "." or "%2e" in either case, so the mixed forms have four
  // characters and the fully escaped one six.
  if (s.size() == 4)
    return (s[0] == '.' && is_single_dot(s.substr(1))) ||
           (is_single_dot(s.substr(0, 3)) && s[3] == '.');
  if (s.size() == 6) return is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
  return false;
}

}  // namespace

// The basic URL parser of the URL standard, without state override.
class UrlParser {
 public:
  UrlParser(std::string_view raw, const Url* base) : base_(base) {
    // Trim C0 controls and spaces at both ends, drop tabs and newlines.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    for (std::size_t i = b; i < e; ++i)
      if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in_.push_back(raw[i]);
  }

  Url run() {
    if (!is_valid_utf8(in_)) fail("invalid URL");
    std::size_t p = 0;
    // scheme start / scheme
    if (!in_.empty() && is_ascii_alpha(in_[0])) {
      std::size_t q = 1;
      while (q < in_.size() && (is_ascii_alpha(in_[q]) || is_ascii_digit(in_[q]) || in_[q] == '+' ||
                                in_[q] == '-' || in_[q] == '.'))
        ++q;
      // Without a colon the scan is discarded and the whole input is a relative reference. "a/b:c"
      // stops at the slash, so "a" is not a scheme.
      if (q < in_.size() && in_[q] == ':') {
        for (std::size_t i = 0; i < q; ++i) url_.scheme_.push_back(lower(in_[i]));
        p = q + 1;
        return after_scheme(p);
      }
    }
    return no_scheme(0);
  }

 private:
  // -1 marks the end and differs from every byte value, so callers can look ahead to p + 1 without
  // a bounds check.
  int at(std::size_t p) const { return p < in_.size() ? static_cast<unsigned char>(in_[p]) : -1; }
  bool special() const { return special_scheme(url_.scheme_); }
  // The answer depends on the scheme, so url_.scheme_ must be set before any state calls this.
  bool slash(int c) const { return c == '/' || (c == '\\' && special()); }

  Url after_scheme(std::size_t p) {
    // "file" is itself a special scheme, so it has to be picked out before the general case.
    if (url_.scheme_ == "file") return file(p);
    if (special()) {
      if (base_ && base_->scheme_ == url_.scheme_ && !(at(p) == '/' && at(p + 1) == '/'))
        return relative(p);
      // special authority slashes, then ignore slashes
      while (at(p) == '/' || at(p) == '\\') ++p;
      return authority(p);
    }
    if (at(p) == '/') {
      // With one slash, as in "foo:/bar", host_ stays unset, and href then writes no "//".
      if (at(p + 1) == '/') return authority(p + 2);
      return path_state(p + 1);
    }
    // An opaque path.
    url_.opaque_path_ = true;
    std::size_t q = p;
    while (q < in_.size() && in_[q] != '?' && in_[q] != '#') ++q;
    url_.opaque_ = encode(std::string_view(in_).substr(p, q - p), kC0Set);
    return query_fragment(q);
  }

  Url no_scheme(std::size_t p) {
    // A base with an opaque path has no segments to resolve against, so only a reference that
    // starts with '#' can use it.
    if (!base_ || (base_->opaque_path_ && at(p) != '#')) fail("relative URL without a base");
    if (base_->opaque_path_) {
      url_ = *base_;
      url_.fragment_.reset();
      return query_fragment(p);
    }
    url_.scheme_ = base_->scheme_;
    if (url_.scheme_ == "file") return file(p);
    return relative(p);
  }

  void copy_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  Url relative(std::size_t p) {
    // Two slashes bring a new authority under the base's scheme; one slash keeps the base's
    // authority and starts a new path.
    if (slash(at(p))) {
      if (slash(at(p + 1))) {
        p += 2;
        while (special() && slash(at(p))) ++p;
        return authority(p);
      }
      copy_authority();
      return path_state(p + 1);
    }
    copy_authority();
    url_.path_ = base_->path_;
    // An empty reference keeps the base's path and query but not its fragment, which is never
    // copied here.
    if (at(p) == -1) {
      url_.query_ = base_->query_;
      return url_;
    }
    if (at(p) == '?' || at(p) == '#') {
      if (at(p) == '#') url_.query_ = base_->query_;
      return query_fragment(p);
    }
    // The base's last segment is replaced: "c" against "/a/b" gives "/a/c".
    if (!url_.path_.empty()) url_.path_.pop_back();
    return path_state(p);
  }

  Url authority(std::size_t p) {
    std::size_t end = p;
    while (end < in_.size() && in_[end] != '/' && in_[end] != '?' && in_[end] != '#' &&
           !(special() && in_[end] == '\\'))
      ++end;
    std::string_view auth = std::string_view(in_).substr(p, end - p);
    // The last '@' ends the credentials, so in "a@b@h" the host is "h" and the user name is stored
    // as "a%40b". The first colon then divides name from password.
    auto at_sign = auth.rfind('@');
    if (at_sign != std::string_view::npos) {
      std::string_view info = auth.substr(0, at_sign);
      auto colon = info.find(':');
      url_.username_ = encode(info.substr(0, colon), kUserinfoSet);
      if (colon != std::string_view::npos)
        url_.password_ = encode(info.substr(colon + 1), kUserinfoSet);
      auth = auth.substr(at_sign + 1);
      if (auth.empty()) fail("invalid host");
    }
    // host and port; a ":" inside brackets belongs to the host.
    std::size_t colon = std::string_view::npos;
    bool brackets = false;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[')
        brackets = true;
      else if (auth[i] == ']')
        brackets = false;
      else if (auth[i] == ':' && !brackets) {
        colon = i;
        break;
      }
    }
    std::string_view host = auth.substr(0, colon);
    if (host.empty()) {
      if (special() || colon != std::string_view::npos || at_sign != std::string_view::npos)
        fail("empty host");
      url_.host_ = "";
    } else {
      url_.host_ = parse_host(host, special());
    }
    if (colon != std::string_view::npos) {
      std::string_view port = auth.substr(colon + 1);
      if (!port.empty()) {
        std::uint32_t v = 0;
        for (char c : port) {
          if (!is_ascii_digit(c)) fail("invalid port number");
          v = v * 10 + static_cast<std::uint32_t>(c - '0');
          // Checking after each digit keeps v at 65535 or less before the next multiplication, so
          // a long run of digits cannot overflow.
          if (v > 65535) fail("invalid port number");
        }
        // A scheme without a default port yields nullopt, which differs from any number, so the
        // port is kept. For https, 443 is dropped and port_ stays unset.
        if (default_port(url_.scheme_) != v) url_.port_ = static_cast<std::uint16_t>(v);
      }
    }
    return path_start(end);
  }

  Url file(std::size_t p) {
    // Drive letters get no special treatment: this runs on POSIX paths only.
    url_.host_ = "";
    if (slash(at(p)) && slash(at(p + 1))) {
      p += 2;
      std::size_t end = p;
      while (end < in_.size() && in_[end] != '/' && in_[end] != '\\' && in_[end] != '?' &&
             in_[end] != '#')
        ++end;
      // parse_host refuses an empty host, which is legal here, so that case goes around it.
      // "localhost" is cleared to give the same result as no host.
      std::string host = end > p ? parse_host(std::string_view(in_).substr(p, end - p), true) : "";
      if (host == "localhost") host.clear();
      url_.host_ = host;
      return path_start(end);
    }
    if (base_ && base_->scheme_ == "file") {
      url_.host_ = base_->host_;
      // An absolute path takes only the host from the base; the other forms below also start from
      // the base's path.
      if (slash(at(p))) return path_start(p);
      url_.path_ = base_->path_;
      if (at(p) == -1) {
        url_.query_ = base_->query_;
        return url_;
      }
      if (at(p) == '?' || at(p) == '#') {
        if (at(p) == '#') url_.query_ = base_->query_;
        return query_fragment(p);
      }
      if (!url_.path_.empty()) url_.path_.pop_back();
      return path_state(p);
    }
    return path_start(p);
  }

  Url path_start(std::size_t p) {
    if (special()) {
      if (slash(at(p))) ++p;
      return path_state(p);
    }
    if (at(p) == '?' || at(p) == '#') return query_fragment(p);
    if (at(p) == -1) return url_;
    if (at(p) == '/') ++p;
    return path_state(p);
  }

  Url path_state(std::size_t p) {
    std::string buffer;
    for (;; ++p) {
      int c = at(p);
      if (c == -1 || slash(c) || c == '?' || c == '#') {
        bool more = c != -1 && slash(c);
        if (is_double_dot(buffer)) {
          // Going up from an empty path changes nothing, so extra ".." segments cannot climb above
          // the root.
          if (!url_.path_.empty()) url_.path_.pop_back();
          // A dot segment at the end leaves an empty segment to keep the closing slash: "/a/b/.."
          // becomes "/a/", not "/a".
          if (!more) url_.path_.push_back("");
        } else if (is_single_dot(buffer)) {
          if (!more) url_.path_.push_back("");
        } else {
          url_.path_.push_back(buffer);
        }
        buffer.clear();
        // Leaving the loop here keeps p on '?', '#' or the end, where query_fragment expects it;
        // after a slash the loop steps past it.
        if (!more) break;
        continue;
      }
      // '%' is not in the path set, so existing escapes pass unchanged and "%2e" reaches the dot
      // tests as written.
      append_encoded(buffer, static_cast<unsigned char>(c), kPathSet);
    }
    return query_fragment(p);
  }

  Url query_fragment(std::size_t p) {
    if (at(p) == '?') {
      std::size_t end = in_.find('#', p + 1);
      if (end == std::string::npos) end = in_.size();
      // A '?' with nothing after it stores an empty query rather than none, so href writes the '?'
      // again.
      url_.query_ = encode(std::string_view(in_).substr(p + 1, end - p - 1),
                           special() ? kSpecialQuerySet : kQuerySet);
      p = end;
    }
    if (at(p) == '#') url_.fragment_ = encode(std::string_view(in_).substr(p + 1), kFragmentSet);
    return url_;
  }

  std::string in_;
  // Borrowed and possibly null; the base must stay alive until run returns.
  const Url* base_;
  Url url_;
};

Url Url::parse(std::string_view input, const Url* base) { return UrlParser(input, base).run(); }

// Only UrlError becomes nullopt; other exceptions, such as a failed allocation, still reach the
// caller.
std::optional<Url> Url::try_parse(std::string_view input, const Url* base) {
  try {
    return parse(input, base);
  } catch (const UrlError&) {
    return std::nullopt;
  }
}

bool Url::is_special() const { return special_scheme(scheme_); }

// An unset port_ means the scheme's default, because the parser drops a port equal to it. The
// result is 0 when the scheme has none.
std::uint16_t Url::port_or_default() const {
  if (port_) return *port_;
  return default_port(scheme_).value_or(0);
}

std::string Url::path() const {
  if (opaque_path_) return opaque_;
  std::string out;
  // Each segment brings its own leading slash, so a closing slash is an empty last segment: "a"
  // and "" give "/a/".
  for (const auto& seg : path_) {
    out.push_back('/');
    out += seg;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without a host, the segments "" and "x" would print as "//x" and be read back as a host. The
    // "/." prefix prevents this and vanishes when parsed.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  // Other schemes, including ftp and file, give an empty string, so callers must not take two
  // equal results as the same origin without checking for that.
  if (scheme_ != "http" && scheme_ != "https" && scheme_ != "ws" && scheme_ != "wss") return {};
  std::string out = scheme_ + "://" + host_.value_or("");
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

Url& Url::pop_if_empty() {
  if (opaque_path_) fail("invalid URL");
  // Removes the empty segment a closing slash leaves, so pushing "b" onto "/a/" gives "/a/b"
  // instead of "/a//b".
  if (!path_.empty() && path_.back().empty()) path_.pop_back();
  return *this;
}

Url& Url::push_segment(std::string_view raw) {
  if (opaque_path_) fail("invalid URL");
  path_.push_back(percent_encode_path_segment(raw));
  return *this;
}

std::string percent_encode_path_segment(std::string_view raw) { return encode(raw, kSegmentSet); }

std::string form_urlencode_component(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // Since a space is written as '+', a literal '+' has to take the escaped branch and becomes
      // "%2B".
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Every pair writes at least its '=', so a non-empty out reliably means that a pair came
    // before, even one with an empty name and value.
    if (!out.empty()) out.push_back('&');
    out += form_urlencode_component(k);
    out.push_back('=');
    out += form_urlencode_component(v);
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Incomplete or non-hex escapes are copied as they stand, so "%4" and "%zz" survive. Decoded
    // output is not scanned again: "%2541" yields "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace kiv::matrix::util
