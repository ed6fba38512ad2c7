/*
 * Builds, sends and checks homeserver requests, and sets the client up over its store. A call goes
 * from build_request through the HTTP client to a status check, and comes back as a JSON object or
 * an exception. The constructor opens the store and loads the known rooms into the map that record
 * and record_for_update search. The session starts out empty, so authenticated requests fail until
 * one is set. Events pass through timeline_event, which decrypts them when a crypto hook is
 * attached.
 */
#include "client/client.hpp"

#include "util/identifiers.hpp"

namespace kiv::matrix::client {
namespace {

// With an errcode the text is "M_FORBIDDEN (403)", without one "HTTP 502".
std::string api_error_text(long status, const std::string& errcode) {
  if (errcode.empty()) return "HTTP " + std::to_string(status);
  return errcode + " (" + std::to_string(status) + ")";
}

// An errcode is a short identifier; anything else from the body is dropped.
std::string clean_errcode(const std::string& code) {
  // The whole code is dropped, not cut: 128 characters pass, 129 give an empty string, and
  // api_error_text then falls back to the status.
  if (code.size() > 128) return {};
  // unsigned char, because isalnum is undefined for negative char values.
  for (unsigned char c : code)
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-')) return {};
  return code;
}

}  // namespace

ApiError::ApiError(long status, std::string code, std::optional<std::int64_t> retry)
    : ClientError(api_error_text(status, code)),
      status(status),
      errcode(std::move(code)),
      retry_after_ms(retry) {}

const char* membership_name(Membership m) {
  switch (m) {
    case Membership::joined:
      return "join";
    case Membership::invited:
      return "invite";
    case Membership::left:
      return "leave";
    case Membership::knocked:
      return "knock";
    case Membership::banned:
      return "ban";
  }
  return "leave";
}

LoginRequest LoginRequest::password_for_user(const std::string& user, const std::string& password) {
  LoginRequest r;
  r.fields = {{"identifier", {{"type", "m.id.user"}, {"user", user}}}, {"password", password}};
  return r;
}

LoginRequest LoginRequest::password_for_email(const std::string& address,
                                              const std::string& password) {
  LoginRequest r;
  r.fields = {
      {"identifier", {{"type", "m.id.thirdparty"}, {"medium", "email"}, {"address", address}}},
      {"password", password}};
  return r;
}

// The exception takes the status, the cleaned errcode and the retry delay; other text in the body
// does not reach its message.
void throw_api_error(const http::Response& response) {
  http::StatusError e(response.status, response.body);
  throw ApiError(response.status, clean_errcode(e.errcode()), e.retry_after_ms());
}

namespace {
// Checked before the store is touched. Tokens travel only over TLS.
util::Url checked_homeserver(util::Url url) {
  if (url.scheme() != "https" || url.has_opaque_path() || !url.host())
    throw ClientError("invalid homeserver URL");
  return url;
}

std::shared_ptr<http::Client> checked_http(std::shared_ptr<http::Client> http) {
  if (!http) throw ClientError("missing HTTP client");
  return http;
}

store::Store open_store(const std::filesystem::path& dir, std::string_view passphrase,
                        const ClientOptions& o) {
  store::StoreOptions so;
  so.kdf = o.kdf;
  so.migrations = RoomStore::migrations();
  return store::Store::open(dir / o.store_file_name, passphrase, std::move(so));
}
}  // namespace

// Members are initialised in declaration order: the URL and the HTTP client are checked before the
// store opens, and options_ must precede store_, whose opening reads it.
Client::Client(util::Url homeserver, std::shared_ptr<http::Client> http,
               const std::filesystem::path& store_dir, std::string_view passphrase,
               ClientOptions options)
    : homeserver_(checked_homeserver(std::move(homeserver))),
      http_(checked_http(std::move(http))),
      options_(std::move(options)),
      store_(open_store(store_dir, passphrase, options_)),
      room_store_(store_) {
  for (auto& [id, rec] : room_store_.load_rooms()) rooms_.emplace(id, std::move(rec));
}

Client::~Client() = default;

std::optional<std::string> Client::user_id() const {
  if (!session_) return std::nullopt;
  return session_->user_id;
}

std::optional<std::string> Client::device_id() const {
  if (!session_) return std::nullopt;
  return session_->device_id;
}

// The reference points into session_, so a coroutine must copy it before it suspends.
const std::string& Client::require_user_id() const {
  if (!session_) throw ClientError("not logged in");
  return session_->user_id;
}

http::Request Client::build_request(const Call& c) const {
  util::Url url = homeserver_;
  // A trailing empty path segment goes first, so that a base URL ending in a slash gives no double
  // slash before the new segments.
  url.pop_if_empty();
  for (const auto& seg : c.path) url.push_segment(seg);
  if (!c.query.empty()) url.set_query(util::form_urlencode(c.query));
  http::Request r;
  r.method = c.method;
  r.url = url.href();
  r.timeout = c.timeout;
  r.max_response_bytes = c.max_bytes;
  if (c.authenticated) {
    if (!session_) throw ClientError("not logged in");
    r.headers.emplace_back("Authorization", "Bearer " + session_->access_token);
  }
  if (c.body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = util::dump_json(*c.body);
  }
  return r;
}

asio::awaitable<Json> Client::call(Call c) {
  http::Request req = build_request(c);
  http::Response res = co_await http_->send(std::move(req));
  // Status before parsing, as an error answer need not hold JSON. A successful answer that is an
  // array or a plain value is refused like broken JSON.
  if (!res.is_success()) throw_api_error(res);
  auto body = util::try_parse_json(res.body);
  if (!body || !body->is_object()) throw ClientError("invalid homeserver answer");
  co_return std::move(*body);
}

const RoomRecord* Client::record(std::string_view room_id) const {
  auto it = rooms_.find(room_id);
  return it == rooms_.end() ? nullptr : &it->second;
}

// For an unknown room, inserts a record holding just the id, in memory only. Map references stay
// valid when other rooms are added.
RoomRecord& Client::record_for_update(std::string_view room_id) {
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) {
    RoomRecord r;
    r.info.room_id = std::string(room_id);
    it = rooms_.emplace(std::string(room_id), std::move(r)).first;
  }
  return it->second;
}

TimelineEvent Client::timeline_event(std::string_view room_id, Json event) {
  TimelineEvent out;
  const std::string* type = util::string_member(event, "type");
  // type points into event, so event is moved only after this comparison. Without crypto_, or when
  // decryption gives nothing, the event is kept as it came and marked undecryptable.
  if (type && *type == "m.room.encrypted") {
    std::optional<Json> plain;
    if (crypto_) plain = crypto_->decrypt_room_event(room_id, event);
    if (plain) {
      out.arrival = Arrival::decrypted;
      out.encrypted = std::move(event);
      out.event = std::move(*plain);
    } else {
      out.arrival = Arrival::undecryptable;
      out.event = std::move(event);
    }
    return out;
  }
  out.arrival = Arrival::plain;
  out.event = std::move(event);
  return out;
}

}  // namespace kiv::matrix::client
