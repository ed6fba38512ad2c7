#include "media/attachment_upload.hpp"

#include "client/attachments.hpp"
#include "media/attachment_file.hpp"
#include "messages/after_send.hpp"
#include "messages/records.hpp"
#include "messages/room_send.hpp"
#include "protocol/failure.hpp"
#include "router/session_router.hpp"
#include "servers/send_rules.hpp"
#include "session/params.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kiv::worker {
namespace {

using asio::experimental::as_tuple;
namespace mc = matrix::client;

// The library's send, run beside the progress ticker of the request.
struct RunningSend {
  explicit RunningSend(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  asio::cancellation_signal stop;
  bool done = false;
  std::exception_ptr error;
  std::string event_id;
};

json progress_line(const json& id, std::uint64_t sent, std::uint64_t total) {
  return json{{"id", id}, {"progress", {{"sent", sent}, {"total", total}}}};
}

void write_or_fail(LineWriter& writer, const json& line) {
  if (const std::error_code ec = writer.write(line)) {
    fail(ec.message());
  }
}

// Ends the library's send and waits until it has let go of the client, so
// nothing of it runs on once the request is answered: a "close" right after
// the answer destroys the client. The transfer stops at once when cancelled;
// only the encryption of a chunk already begun runs to its end.
asio::awaitable<void> stop_send(const std::shared_ptr<RunningSend>& run) {
  if (run->done) {
    co_return;
  }
  run->stop.emit(asio::cancellation_type::terminal);
  co_await asio::this_coro::reset_cancellation_state();
  while (!run->done) {
    run->wake.expires_after(std::chrono::milliseconds(50));
    auto waited = co_await run->wake.async_wait(as_tuple(asio::use_awaitable));
    (void)waited;
  }
}

// Runs the send with a ticker that fires at once and then every interval,
// writing a progress line whenever the counts changed; then the last line.
asio::awaitable<std::string> send_with_progress(mc::Client& client, std::string room_id,
                                                std::string name, std::string mime,
                                                std::string bytes, mc::AttachmentSettings settings,
                                                const json& id, LineWriter& writer) {
  auto ex = co_await asio::this_coro::executor;
  auto progress = std::make_shared<mc::TransferProgress>();
  auto run = std::make_shared<RunningSend>(ex);
  asio::co_spawn(ex,
                 mc::send_attachment(client, std::move(room_id), std::move(name), std::move(mime),
                                     std::move(bytes), std::move(settings), progress),
                 asio::bind_cancellation_slot(run->stop.slot(),
                                              [run](std::exception_ptr error, std::string event) {
                                                run->done = true;
                                                run->error = error;
                                                run->event_id = std::move(event);
                                                run->wake.cancel();
                                              }));

  std::pair<std::uint64_t, std::uint64_t> last{0, 0};
  std::exception_ptr failure;
  bool stopped = false;
  while (!run->done) {
    const auto now = progress->get();
    if (now.second != 0 && now != last) {
      last = now;
      try {
        write_or_fail(writer, progress_line(id, now.first, now.second));
      } catch (...) {
        failure = std::current_exception();
        break;
      }
    }
    run->wake.expires_after(kProgressInterval);
    auto waited = co_await run->wake.async_wait(as_tuple(asio::use_awaitable));
    (void)waited;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      stopped = true;  // a cancel line, the end of the input or the time limit
      break;
    }
  }
  if (failure || stopped) {
    co_await stop_send(run);
    if (failure) {
      std::rethrow_exception(failure);
    }
    fail("attachment cancelled");
  }
  if (run->error) {
    std::rethrow_exception(run->error);
  }
  const auto final_counts = progress->get();
  if (final_counts.second != 0) {
    write_or_fail(writer, progress_line(id, final_counts.second, final_counts.second));
  }
  co_return run->event_id;
}

}  // namespace

asio::awaitable<json> send_attachment(WorkerSession& session, const json& request, const json& id,
                                      LineWriter& writer) {
  const std::string room_id = room_param(session, request);
  co_await send_room_event(session, room_id);
  const std::optional<std::string> channel = co_await text_channel_param(session, room_id, request);

  AttachmentFile file = read_attachment_file(str_param(request, "path"));
  const MediaType media = sniff_media_type(file.bytes, file_extension(file.name));
  const bool visual = media.kind == "image" || media.kind == "video";
  const json& preview = path(request, {"preview"});

  mc::AttachmentSettings settings;
  std::optional<json> album;
  if (visual) {
    if (auto thumb = decode_preview_png(preview)) {
      settings.info.width = thumb->width;
      settings.info.height = thumb->height;
      settings.thumbnail = mc::AttachmentThumbnail{std::move(thumb->bytes), "image/png",
                                                   thumb->width, thumb->height};
    }
    album = album_ref(path(request, {"album"}));
  }
  if (media.kind == "video") {
    settings.info.duration_ms = preview_duration(preview);
  }

  json extra = json::object();
  const json& caption = path(request, {"caption"});
  if (caption.is_string()) {
    if (auto kept = valid_caption(caption.get_ref<const std::string&>())) {
      extra["app.kiv.caption"] = *kept;
    }
  }
  if (album) {
    extra["app.kiv.album"] = *album;
  }
  if (channel) {
    extra["app.kiv.channel"] = *channel;
  }
  if (!extra.empty()) {
    settings.extra_content = std::move(extra);
  }
  settings.txn_id = str_param(request, "txn");
  // Bounded by the request's own limit; the HTTP client's 22 s is too short
  // for a large file on a slow line.
  settings.upload_limit = std::chrono::seconds(120);

  const std::string event_id =
      co_await send_with_progress(*session.client, room_id, std::move(file.name), media.mime,
                                  std::move(file.bytes), std::move(settings), id, writer);
  co_await verify_sent_encrypted(session, room_id, event_id);
  co_return json(event_id);
}

}  // namespace kiv::worker
