/*
 * Keeps one process-wide record of what the homeserver's error answers showed, filled as answers
 * come in and read through small queries, all under one mutex. The failure, the token refusal and
 * the rate limit flag belong to one request: they are cleared before it starts and must be read
 * before the next one clears them. The end of a rate limit outlives requests until it passes, is
 * replaced or is cleared.
 */
#include "diagnostics/homeserver_notes.hpp"

#include "util/json.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace kiv::worker {
namespace {

using Clock = std::chrono::steady_clock;
// Caps what a server can ask for: nine digits of seconds would otherwise mean decades.
constexpr auto kLongestRateLimit = std::chrono::minutes(10);

struct Notes {
  std::mutex mutex;
  std::optional<HomeserverFailure> failure;
  TokenRefusal refusal = TokenRefusal::none;
  bool rate_limit_seen = false;
  std::optional<Clock::time_point> rate_limited_until;
};

// The local static is built once, on first use, even when several threads arrive together.
Notes& notes() {
  static Notes n;
  return n;
}

// A segment that is part of the API's own vocabulary ("_matrix", "rooms",
// "send", "m.room.message", "v3") rather than an identifier or a value.
bool is_vocabulary(std::string_view segment) {
  if (segment.empty() || segment.size() > 40) {
    return false;
  }
  const char first = segment.front();
  // "%" covers marks that were percent-encoded, such as %21 for "!".
  if (first == '!' || first == '@' || first == '$' || first == '#' || first == '%') {
    return false;
  }
  bool digit_run = false;
  for (char c : segment) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::islower(u) || std::isdigit(u) || c == '_' || c == '.')) {
      return false;
    }
    digit_run = digit_run || std::isdigit(u);
  }
  // "v3", "r0", "v1" are versions; other texts with digits are ids or tokens.
  return !digit_run || (segment.size() == 2 && (segment[0] == 'v' || segment[0] == 'r'));
}

}  // namespace

std::string endpoint_of(std::string_view method, std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (const auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) {
    rest = rest.substr(0, cut);
  }
  std::string out(method.substr(0, 8));
  out += ' ';
  std::size_t start = 0;
  while (start < rest.size()) {
    // Empty segments are skipped, so doubled and trailing slashes leave no trace in the result.
    if (rest[start] == '/') {
      ++start;
      continue;
    }
    auto end = rest.find('/', start);
    if (end == std::string_view::npos) {
      end = rest.size();
    }
    const std::string_view segment = rest.substr(start, end - start);
    out += '/';
    out += is_vocabulary(segment) ? std::string(segment) : std::string("*");
    start = end;
    // Checked after a segment is added, so the text can pass 200 by one segment, to 241 at most.
    if (out.size() > 200) {
      break;
    }
  }
  return out;
}

std::optional<std::chrono::milliseconds> retry_delay(const matrix::http::Response& response) {
  std::optional<std::int64_t> ms;
  if (const auto header = response.header("retry-after")) {
    std::int64_t seconds = 0;
    // Nine digits at most keep the sum, and its product with 1000 below, well inside 64 bits.
    bool digits = !header->empty() && header->size() <= 9;
    for (char c : *header) {
      digits = digits && std::isdigit(static_cast<unsigned char>(c));
      if (!digits) {
        break;  // a long or foreign value would overflow the sum
      }
      seconds = seconds * 10 + (c - '0');
    }
    if (digits) {
      ms = seconds * 1000;
    }
  }
  // Reached without a header or with one that is not plain digits, such as an HTTP date.
  if (!ms) {
    if (const auto body = matrix::util::try_parse_json(response.body)) {
      ms = matrix::util::int_member(*body, "retry_after_ms");
    }
  }
  if (!ms || *ms < 0) {
    return std::nullopt;
  }
  return std::min<std::chrono::milliseconds>(std::chrono::milliseconds(*ms), kLongestRateLimit);
}

void note_homeserver_answer(std::string_view method, std::string_view url,
                            const matrix::http::Response& response) {
  // Successes change nothing, so an earlier failure in the same request stays on record.
  if (response.status < 400) {
    return;
  }
  std::string errcode;
  bool soft_logout = false;
  if (const auto body = matrix::util::try_parse_json(response.body); body && body->is_object()) {
    // Only short codes of capitals, digits and underscores are kept; otherwise errcode stays empty
    // and the diagnostics line shows "none".
    if (const std::string* code = matrix::util::string_member(*body, "errcode");
        code && code->size() <= 64 && std::all_of(code->begin(), code->end(), [](char c) {
          return std::isupper(static_cast<unsigned char>(c)) || c == '_' ||
                 std::isdigit(static_cast<unsigned char>(c));
        })) {
      errcode = *code;
    }
    soft_logout = matrix::util::bool_member(*body, "soft_logout").value_or(false);
  }
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  n.failure = HomeserverFailure{endpoint_of(method, url), response.status, errcode};
  // Needs both the status and the code; a later failure of another kind replaces the failure but
  // leaves this refusal standing.
  if (response.status == 401 && errcode == "M_UNKNOWN_TOKEN") {
    n.refusal = soft_logout ? TokenRefusal::soft_logout : TokenRefusal::ended;
  }
  if (response.status == 429 || errcode == "M_LIMIT_EXCEEDED") {
    n.rate_limit_seen = true;
    // Without a usable delay the flag is still set, but an end time noted earlier stays as it was.
    if (const auto delay = retry_delay(response)) {
      n.rate_limited_until = Clock::now() + *delay;
    }
  }
}

void begin_request_notes() {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  n.failure.reset();
  n.refusal = TokenRefusal::none;
  n.rate_limit_seen = false;
}

std::optional<HomeserverFailure> last_homeserver_failure() {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  return n.failure;
}

TokenRefusal token_refusal() {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  return n.refusal;
}

bool rate_limit_seen() {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  return n.rate_limit_seen;
}

bool rate_limited_now() {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  // An end that has passed is left in place and simply compares as over; the steady clock keeps
  // this independent of changes to the system time.
  return n.rate_limited_until && Clock::now() < *n.rate_limited_until;
}

void clear_rate_limit() {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  // Drops only the end time; the current request's rate limit flag stays set.
  n.rate_limited_until.reset();
}

}  // namespace kiv::worker
