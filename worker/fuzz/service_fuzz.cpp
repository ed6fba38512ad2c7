// One answer of the community service or the homeserver's registration, as
// status, header lines and body, through the worker's readers: GIF search,
// the directory's endpoints, the e-mail sign-in and registration requests,
// the registration's user-interactive flows, the Retry-After delay and the
// diagnostics of a failed call. Any answer must end in a value or a failure,
// never a crash. Each input goes to one reader, picked by its first byte, so
// an input costs one parse instead of one per reader.
//   input: reader letter ('a' + index in kReaders), then
//          "<status>\n" header lines "\n" body
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/registration.hpp"
#include "diagnostics/homeserver_notes.hpp"
#include "media/gif_search.hpp"
#include "session/directory.hpp"
#include "session/email_requests.hpp"

using namespace kiv::worker;
namespace http = kiv::matrix::http;

namespace {

http::Response response_of(std::string_view text) {
  http::Response response;
  const auto first = text.find('\n');
  const std::string_view status = text.substr(0, first);
  text.remove_prefix(first == std::string_view::npos ? text.size() : first + 1);
  for (char c : status.substr(0, 3)) {
    if (c < '0' || c > '9') break;
    response.status = response.status * 10 + (c - '0');
  }
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line =
        text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    if (line == "\r\n" || line == "\n") break;
    http::read_header_line(response, line);
  }
  response.body = std::string(text);
  return response;
}

template <typename F>
void quietly(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
    // Each reader's failure is the operation's answer.
  }
}

void gif(const http::Response& response) {
  quietly([&] { (void)gif_answer(response); });
}
void directory(std::string_view endpoint, const http::Response& response) {
  quietly([&] { (void)directory_answer(endpoint, response); });
}
void profile(const http::Response& response) { directory("profile", response); }
void people(const http::Response& response) { directory("people", response); }
void contact(const http::Response& response) { directory("contact", response); }
void sign_in_email(const http::Response& response) {
  quietly([&] { (void)sign_in_email_answer(response); });
}
void registration_email(const http::Response& response) {
  quietly([&] { (void)registration_email_answer(response, "secret"); });
}

// The registration's next stage, answered up to three times as the flow goes.
void next_auth(const http::Response& response, const json& stage) {
  quietly([&] {
    json sent = {{"username", "anna"}, {"password", "pw"}, {"inhibit_login", true}};
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto auth = registration_next_auth(response, stage, sent);
      if (!auth) break;
      sent["auth"] = std::move(*auth);
    }
  });
}
void email_stage(const http::Response& response) {
  const json stage = {{"type", "m.login.email.identity"},
                      {"threepid_creds", {{"sid", "1"}, {"client_secret", "secret"}}}};
  next_auth(response, stage);
}
void token_stage(const http::Response& response) {
  const json stage = {{"type", "m.login.registration_token"}, {"token", "code"}};
  next_auth(response, stage);
}
// The delay and the notes never fail: an exception out of them ends the run.
void retry(const http::Response& response) { (void)retry_delay(response); }
void notes(const http::Response& response) {
  begin_request_notes();
  note_homeserver_answer("POST", "https://matrix.kiv.chat/_matrix/client/v3/register", response);
  (void)last_homeserver_failure();
  (void)token_refusal();
  begin_request_notes();
  clear_rate_limit();
}

using Reader = void (*)(const http::Response&);
constexpr Reader kReaders[] = {
    gif,         profile,     people, contact, sign_in_email, registration_email,
    email_stage, token_stage, retry,  notes};
constexpr std::size_t kReaderCount = sizeof(kReaders) / sizeof(kReaders[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // 'a' picks the first reader; every byte picks one.
  const Reader reader = kReaders[static_cast<std::uint8_t>(data[0] - 'a') % kReaderCount];
  const http::Response response =
      response_of(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  reader(response);
  return 0;
}
