/*
 * Turns a failed request's parts into one bounded line and puts it on standard error. Every text
 * from a caller passes through the same filter under its own size limit before it joins the line.
 * The caller adds no newline, because the writing step does that.
 */
#include "diagnostics/failure_line.hpp"

#include <cctype>
#include <unistd.h>

namespace kiv::worker {
namespace {

// Letters, digits and a few marks; anything else (and whatever follows a
// quote, which would start a value from outside) is cut.
std::string cleaned(std::string_view text, std::size_t limit) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\'' || out.size() >= limit) {
      break;
    }
    // Other characters become "?", newlines included, so no value can split the line: a:b"c comes
    // out as a?b.
    out += std::isalnum(u) || c == ' ' || c == '.' || c == '_' || c == '-' || c == '(' ||
                   c == ')' || c == '/' || c == '*'
               ? c
               : '?';
  }
  return out;
}

}  // namespace

std::string failure_line(std::string_view op, std::string_view code, std::string_view reason,
                         const std::optional<HomeserverFailure>& failure) {
  std::string line = "kiv-matrix failed: op=" + cleaned(op, 40);
  line += " code=\"" + cleaned(code, 60) + "\"";
  if (failure) {
    line += " step=\"" + cleaned(failure->endpoint, 200) + "\"";
    line += " status=" + std::to_string(failure->status);
    line += " errcode=" +
            (failure->errcode.empty() ? std::string("none") : cleaned(failure->errcode, 64));
  } else {
    line += " step=worker";
  }
  // A reason equal to the code would only repeat it.
  if (!reason.empty() && reason != code) {
    line += " reason=\"" + cleaned(reason, 100) + "\"";
  }
  // The text limits alone add up to 464 bytes, so labels and status can push a full line past 512;
  // the tail, with the reason, goes first.
  if (line.size() > kFailureLineBytes) {
    line.resize(kFailureLineBytes);
  }
  return line;
}

void write_failure_line(const std::string& line) {
  const std::string out = line + "\n";
  std::size_t done = 0;
  // write may take only part of the bytes, so the next call continues after those already written.
  while (done < out.size()) {
    const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) {
      return;  // diagnostics never stop the worker
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kiv::worker
