/*
 * Forwards a GIF request to the homeserver and returns the JSON body of a successful reply. The
 * request either names one GIF by its slug or searches by words, and that choice decides the
 * endpoint and the query. The reply then goes through gif_answer, which turns the status into the
 * request's error texts.
 */
#include "media/gif_search.hpp"

#include "messages/records.hpp"
#include "protocol/failure.hpp"
#include "session/homeserver_request.hpp"

#include <algorithm>

namespace kiv::worker {
namespace {

// A whole non-negative page number clamped to 1..10; anything else is page 1.
std::uint64_t page_param(const json& value) {
  const auto page = value.is_number_integer() ? as_uint64(value) : std::nullopt;
  if (!page || *page == 0) {
    return 1;
  }
  return std::min<std::uint64_t>(*page, 10);
}

}  // namespace

asio::awaitable<json> fetch_gifs(WorkerSession& session, const json& request) {
  std::vector<std::pair<std::string, std::string>> query;
  const json& slug = path(request, {"slug"});
  std::string endpoint;
  // A string slug takes precedence; search words, page and locale are then ignored.
  if (slug.is_string()) {
    endpoint = "kiv/v1/gif";
    query.emplace_back("slug", slug.get<std::string>());
  } else {
    endpoint = "kiv/v1/gifs";
    const json& words = path(request, {"query"});
    const json& locale = path(request, {"locale"});
    query.emplace_back("page", std::to_string(page_param(path(request, {"page"}))));
    // The search words are sent even when empty, whereas the locale is left out unless it is a
    // string.
    query.emplace_back("q", words.is_string() ? words.get<std::string>() : std::string());
    if (locale.is_string()) {
      query.emplace_back("locale", locale.get<std::string>());
    }
  }
  matrix::util::Url url = session.homeserver.join(endpoint);
  url.set_query(matrix::util::form_urlencode(query));

  matrix::http::Request get = session_request(session, "GET", url);
  const matrix::http::Response response = co_await session.http->send(std::move(get));
  co_return gif_answer(response);
}

json gif_answer(const matrix::http::Response& response) {
  // Tested before the body is parsed, so rate limiting is recognised whatever the body holds.
  if (response.status == 429) {
    fail("rate limited");
  }
  json body = response.json();
  // A 503 with another error text falls through to the general failure below.
  if (response.status == 503) {
    const json& error = path(body, {"error"});
    if (error.is_string() && error.get_ref<const std::string&>() == "klipy_unconfigured") {
      fail("klipy unconfigured");
    }
  }
  if (!response.is_success()) {
    fail("klipy unavailable");
  }
  return body;
}

}  // namespace kiv::worker
