// Media: upload with progress, download by mxc URI through the
// authenticated endpoint, with the legacy one for servers that lack it.
#include "client/client.hpp"
#include "util/identifiers.hpp"

namespace kiv::matrix::client {

// Moves media bytes between the caller and the homeserver, building requests from a Call and
// handing them to http_ directly because the payload is raw bytes and not JSON. Upload refuses a
// bad content type before sending and returns the mxc URI only if it parses. Download takes such a
// URI apart into server name and media id and tries two endpoints in turn. Neither touches the
// store.
asio::awaitable<std::string> Client::upload(std::string bytes, std::string content_type,
                                            std::optional<std::string> filename,
                                            http::UploadProgress progress,
                                            std::optional<std::chrono::milliseconds> limit) {
  Call c;
  c.method = "POST";
  c.path = {"_matrix", "media", "v3", "upload"};
  if (filename && !filename->empty()) c.query.emplace_back("filename", *filename);
  c.timeout = limit;
  http::Request req = build_request(c);
  // A control byte such as CR or LF would break the header line, so it is refused. The range also
  // covers the tab (0x09).
  for (unsigned char ch : content_type)
    if (ch < 0x20 || ch == 0x7f) throw ClientError("invalid content type");
  req.headers.emplace_back("Content-Type",
                           content_type.empty() ? "application/octet-stream" : content_type);
  req.body = std::move(bytes);
  req.on_upload_progress = std::move(progress);
  http::Response res = co_await http_->send(std::move(req));
  if (!res.is_success()) throw_api_error(res);
  auto body = util::try_parse_json(res.body);
  const std::string* uri = body ? util::string_member(*body, "content_uri") : nullptr;
  if (!uri || !util::MxcUri::try_parse(*uri)) throw ClientError("invalid homeserver answer");
  co_return *uri;
}

// Makes up to two requests: the authenticated path first, then, only on the error code
// M_UNRECOGNIZED, the older path marked as unauthenticated. Other failures throw at once, so a
// file the server does not have costs one request. The limit applies to each request and not to
// the pair.
asio::awaitable<Download> Client::download(std::string mxc,
                                           std::optional<std::chrono::milliseconds> limit,
                                           std::optional<std::size_t> max_bytes) {
  auto uri = util::MxcUri::try_parse(mxc);
  if (!uri) throw ClientError("invalid mxc uri");
  // Captures the locals by reference, so its awaitable must finish while this coroutine's frame is
  // alive; both uses are awaited in place.
  auto fetch = [&](bool authenticated) -> asio::awaitable<http::Response> {
    Call c;
    if (authenticated)
      c.path = {"_matrix",  "client",           "v1",           "media",
                "download", uri->server_name(), uri->media_id()};
    else
      c.path = {"_matrix", "media", "v3", "download", uri->server_name(), uri->media_id()};
    c.authenticated = authenticated;
    c.timeout = limit;
    // Without a limit from the caller, the client's own download limit holds.
    c.max_bytes = max_bytes.value_or(options_.max_download_bytes);
    co_return co_await http_->send(build_request(c));
  };
  http::Response res = co_await fetch(true);
  if (!res.is_success()) {
    http::StatusError e(res.status, res.body);
    // Servers before the authenticated media endpoints do not know the path.
    if (e.errcode() != "M_UNRECOGNIZED") throw_api_error(res);
    res = co_await fetch(false);
    if (!res.is_success()) throw_api_error(res);
  }
  Download out;
  out.content_type = std::string(res.header("content-type").value_or("application/octet-stream"));
  out.bytes = std::move(res.body);
  co_return out;
}

}  // namespace kiv::matrix::client
