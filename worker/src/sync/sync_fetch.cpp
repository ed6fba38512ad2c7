/*
 * Fetches a sync answer and takes it into the client's store. When a sync token exists this is one
 * request awaited in place. The first sync of a store runs in a detached coroutine instead, and
 * its state, an InitialSyncFetch shared with the session, outlives the operation that waits for
 * it. run_fetch records the response or the failure, sets done and wakes the waiter; a fetch_sync
 * that comes later finds the same object and takes its result.
 */
#include "sync/sync_fetch.hpp"

#include "protocol/line_codec.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include <asio/co_spawn.hpp>

#include <stdexcept>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kiv::worker {

// The first sync's answer while it is on its way; shared with the fetch so
// that a "sync" operation that gives up leaves it running.
struct InitialSyncFetch {
  // The timer serves as an event, not a clock: with its expiry at the maximum, a wait on it ends
  // by cancellation, either from run_fetch or of the waiting operation itself.
  explicit InitialSyncFetch(const asio::any_io_executor& ex) : arrived(ex) {
    arrived.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer arrived;  // cancelled once the answer is in
  asio::cancellation_signal stop;
  bool done = false;
  std::optional<matrix::http::Response> response;
  std::exception_ptr failure;
};

// Once done is set the coroutine has nothing left to stop, and a result that is already in stays
// available.
void abandon_initial_sync(InitialSyncFetch& fetch) {
  if (!fetch.done) {
    fetch.stop.emit(asio::cancellation_type::terminal);
  }
}

std::string sync_filter(int timeline_limit) {
  json filter = {{"presence", {{"not_types", json::array({"*"})}}},
                 {"room",
                  {{"state", {{"lazy_load_members", true}}},
                   {"timeline", {{"limit", timeline_limit}, {"lazy_load_members", true}}}}}};
  return filter.dump();
}

namespace {

asio::awaitable<void> run_fetch(std::shared_ptr<matrix::http::Client> http,
                                matrix::http::Request request,
                                std::shared_ptr<InitialSyncFetch> fetch) {
  // The coroutine is spawned detached, which discards exceptions. Without the catch a failed
  // request would leave done unset and the waiter asleep; stored here, the failure is rethrown by
  // fetch_sync.
  try {
    fetch->response = co_await http->send(std::move(request));
  } catch (const std::exception&) {
    fetch->failure = std::current_exception();
  }
  // The flag is set before the wake-up because the waiter reads it to tell an arrived answer from
  // its own cancellation.
  fetch->done = true;
  fetch->arrived.cancel();
}

}  // namespace

std::map<std::string, std::int64_t> limited_room_counts(const matrix::client::Client& client,
                                                        const json& answer) {
  std::map<std::string, std::int64_t> out;
  const json& joined = path(answer, {"rooms", "join"});
  if (!joined.is_object()) {
    return out;
  }
  for (auto it = joined.begin(); it != joined.end(); ++it) {
    const json& limited = path(it.value(), {"timeline", "limited"});
    if (!limited.is_boolean() || !limited.get<bool>()) {
      continue;
    }
    // A room the store does not know yet has no earlier count and gets no entry, which differs
    // from an entry of 0.
    if (const auto room = client.room(it.key())) {
      out.emplace(it.key(), room->notification_count);
    }
  }
  return out;
}

asio::awaitable<matrix::client::SyncResult> fetch_sync(
    WorkerSession& session, std::map<std::string, std::int64_t>& counts_before) {
  auto& client = *session.client;
  matrix::client::SyncSettings settings;
  settings.since = session.since_token;
  settings.timeout_ms = kSyncTimeoutMs;
  const bool initial = !session.since_token && !client.stored_sync_token();
  if (!initial) {
    settings.filter = sync_filter(kTimelineLimit);
    matrix::http::Request request = co_await client.sync_request(std::move(settings));
    const matrix::http::Response response = co_await session.http->send(std::move(request));
    json answer = matrix::client::Client::sync_answer(response);
    counts_before = limited_room_counts(client, answer);
    matrix::client::SyncResult result = client.process_sync(std::move(answer));
    co_return result;
  }
  // A fetch left over from an earlier operation is joined instead of sending a second request; the
  // settings prepared above then go unused.
  if (!session.initial_sync) {
    settings.filter = sync_filter(kInitialTimelineLimit);
    settings.http_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kInitialSyncLimit);
    settings.max_bytes = kInitialSyncBytes;
    matrix::http::Request request = co_await client.sync_request(std::move(settings));
    const auto ex = co_await asio::this_coro::executor;
    auto fetch = std::make_shared<InitialSyncFetch>(ex);
    session.initial_sync = fetch;
    // The coroutine gets its own shared pointers to the HTTP client and the fetch state, so both
    // stay alive even if the session lets go of them.
    asio::co_spawn(ex, run_fetch(session.http, std::move(request), fetch),
                   asio::bind_cancellation_slot(fetch->stop.slot(), asio::detached));
  }
  // Held here as well: the session may drop it below.
  const std::shared_ptr<InitialSyncFetch> fetch = session.initial_sync;
  // The wait must be skipped when the answer is already in: the cancel in run_fetch wakes only
  // waits that are pending, so one begun afterwards would not end.
  if (!fetch->done) {
    // Cancellation is the normal wake-up here, and as_tuple returns it as an error code instead of
    // throwing.
    auto waited =
        co_await fetch->arrived.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)waited;
  }
  if (!fetch->done) {
    // Abandoned (time limit): the fetch runs on for the next "sync".
    throw std::runtime_error("first sync still on its way");
  }
  // Dropping the session's pointer before looking at the failure means each result is used once:
  // after a failed fetch the next "sync" starts a new request.
  session.initial_sync.reset();
  if (fetch->failure) {
    std::rethrow_exception(fetch->failure);
  }
  json answer = matrix::client::Client::sync_answer(*fetch->response);
  counts_before = limited_room_counts(client, answer);
  matrix::client::SyncResult result = client.process_sync(std::move(answer));
  co_return result;
}

}  // namespace kiv::worker
