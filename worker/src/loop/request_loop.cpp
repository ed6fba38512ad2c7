#include "loop/request_loop.hpp"

#include "diagnostics/failure_line.hpp"
#include "protocol/error_code.hpp"
#include "process/memory.hpp"
#include "session/handle_request.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <thread>

// (Results of co_await are held in named locals throughout: g++ 12 mishandles
// temporaries and structured bindings around co_await.)

namespace kiv::worker {
namespace {

using Clock = std::chrono::steady_clock;
using asio::experimental::as_tuple;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

struct Outcome {
  enum class Kind { value, failed, timed_out, cancelled } kind = Kind::value;
  json value;
  std::string_view code;
  std::string reason;  // the failure's own text, for the diagnostics line only

  static Outcome of_value(json v) { return {Kind::value, std::move(v), {}, {}}; }
  static Outcome failed(std::string_view c, std::string reason) {
    return {Kind::failed, nullptr, c, std::move(reason)};
  }
  static Outcome timed_out() { return {Kind::timed_out, nullptr, kTimeout, "time limit"}; }
  static Outcome cancelled() { return {Kind::cancelled, nullptr, kAttachmentCancelled, {}}; }
};

json answer_for(const json& id, Outcome outcome) {
  json answer = json::object();
  answer["id"] = id;
  if (outcome.kind == Outcome::Kind::value) {
    answer["value"] = std::move(outcome.value);
  } else {
    answer["error"] = std::string(outcome.code);
  }
  return answer;
}

bool op_is(const json& op, std::string_view name) {
  return op.is_string() && op.get_ref<const std::string&>() == name;
}

// The handler with its failures turned into codes. Only failures that are not
// exceptions at all escape: those end the worker.
asio::awaitable<Outcome> guarded(const RequestHandler& handler, RequestContext& ctx) {
  try {
    Reply reply = co_await handler(ctx);
    if (reply.failure) {
      co_return Outcome::failed(error_code(*reply.failure), *reply.failure);
    }
    co_return Outcome::of_value(std::move(reply.value));
  } catch (const std::exception& failure) {
    co_return Outcome::failed(error_code(failure), failure.what());
  }
}

// Ends the running request when its deadline passes. One timer serves every
// request: it stays armed at the earliest deadline it was given and is only
// re-armed when it fires or an earlier deadline comes, so a run of quick
// requests costs no timer work at all.
class Watchdog {
 public:
  struct Running {
    Clock::time_point deadline;
    asio::cancellation_signal signal;
    bool timed_out = false;
  };

  explicit Watchdog(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}
  ~Watchdog() {
    state_->running = nullptr;
    state_->timer.cancel();
  }

  void watch(Running& running) {
    state_->running = &running;
    arm(state_, running.deadline);
  }
  void release() { state_->running = nullptr; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    Running* running = nullptr;
    bool armed = false;
    Clock::time_point armed_at;
  };

  static void arm(const std::shared_ptr<State>& state, Clock::time_point deadline) {
    if (state->armed && state->armed_at <= deadline) {
      return;
    }
    state->armed = true;
    state->armed_at = deadline;
    state->timer.expires_at(deadline);  // a wait already pending ends as aborted
    state->timer.async_wait([weak = std::weak_ptr<State>(state)](asio::error_code ec) {
      const auto s = weak.lock();
      if (ec || !s) {
        return;
      }
      s->armed = false;
      if (!s->running) {
        return;  // idle: nothing to watch until the next request
      }
      if (Clock::now() >= s->running->deadline) {
        s->running->timed_out = true;
        s->running->signal.emit(asio::cancellation_type::terminal);
      } else {
        arm(s, s->running->deadline);
      }
    });
  }

  std::shared_ptr<State> state_;
};

class Loop {
 public:
  Loop(LoopOptions options, std::shared_ptr<RequestChannel> channel,
       const asio::any_io_executor& ex)
      : options_(std::move(options)), channel_(std::move(channel)), watchdog_(ex) {}

  asio::awaitable<std::error_code> run() {
    for (;;) {
      json line;
      if (!set_aside_.empty()) {
        line = std::move(set_aside_.front().value);
        set_aside_bytes_ -= set_aside_.front().bytes;
        set_aside_.pop_front();
      } else if (input_ended_) {
        co_return std::error_code{};
      } else {
        // Lines already queued are taken without suspending the loop.
        std::optional<RequestChannel::Item> item = try_take();
        if (!item) {
          auto received = co_await channel_->channel().async_receive(as_tuple(asio::use_awaitable));
          if (std::get<0>(received)) {
            input_ended_ = true;
            continue;
          }
          channel_->taken();
          item = std::move(std::get<1>(received));
        }
        if (!*item) {
          input_ended_ = true;
          continue;
        }
        line = std::move((*item)->value);
      }
      const std::error_code ec = co_await handle(line);
      if (ec) {
        co_return ec;
      }
      return_free_memory();
    }
  }

 private:
  asio::awaitable<std::error_code> handle(const json& line) {
    const json id = path(line, {"id"});
    const json& op = path(line, {"op"});
    if (op_is(op, "cancelAttachment")) {
      co_return std::error_code{};  // its request is not running: nothing to end
    }
    const bool attachment = op_is(op, "sendAttachment") || op_is(op, "downloadAttachment");
    // Measured from now: time spent waiting in the channel does not count.
    const auto deadline =
        Clock::now() + (attachment ? options_.limits.attachment : options_.limits.ordinary);
    RequestContext ctx{line, id, session_, *options_.writer, options_.runtime};
    begin_request_notes();
    Outcome outcome;
    if (attachment) {
      outcome = co_await cancellable(ctx, deadline);
    } else {
      outcome = co_await until_deadline(guarded(options_.handler, ctx), deadline);
    }
    if (outcome.kind == Outcome::Kind::failed || outcome.kind == Outcome::Kind::timed_out) {
      write_failure_line(failure_line(op.is_string() ? op.get_ref<const std::string&>() : "?",
                                      outcome.code, outcome.reason, last_homeserver_failure()));
    }
    const json answer = answer_for(id, std::move(outcome));
    co_return options_.writer->write(answer);
  }

  // Runs a request until it ends or its deadline passes; one that runs out of
  // time is abandoned at the wait it stands in and answered "timeout".
  asio::awaitable<Outcome> until_deadline(asio::awaitable<Outcome> request,
                                          Clock::time_point deadline) {
    Watchdog::Running running;
    running.deadline = deadline;
    watchdog_.watch(running);
    auto ex = co_await asio::this_coro::executor;
    auto result = co_await asio::co_spawn(
        ex, std::move(request),
        asio::bind_cancellation_slot(running.signal.slot(), as_tuple(asio::use_awaitable)));
    watchdog_.release();
    if (running.timed_out) {
      co_return Outcome::timed_out();
    }
    if (std::get<0>(result)) {
      std::rethrow_exception(std::get<0>(result));
    }
    Outcome outcome = std::move(std::get<1>(result));
    co_return outcome;
  }

  // An upload or download raced against its cancel line, which may already be
  // set aside, arrive later in the channel, or be the end of the input.
  asio::awaitable<Outcome> cancellable(RequestContext& ctx, Clock::time_point deadline) {
    for (auto it = set_aside_.begin(); it != set_aside_.end(); ++it) {
      if (is_cancel_for(it->value, ctx.id)) {
        set_aside_bytes_ -= it->bytes;
        set_aside_.erase(it);
        co_return Outcome::cancelled();
      }
    }
    // Lines already waiting in the channel are looked at before the request
    // starts, so a cancel line sent earlier ends it before it transfers anything.
    bool cancelled = false;
    while (!cancelled && !input_ended_ && set_aside_bytes_ < options_.limits.set_aside_bytes) {
      std::optional<RequestChannel::Item> item = try_take();
      if (!item) {
        break;
      }
      if (!*item) {
        input_ended_ = true;
      } else if (is_cancel_for((*item)->value, ctx.id)) {
        cancelled = true;
      } else {
        set_aside(std::move(**item));
      }
    }
    if (cancelled || input_ended_) {
      co_return Outcome::cancelled();
    }
    Outcome outcome = co_await until_deadline(race_with_cancel(ctx), deadline);
    co_return outcome;
  }

  asio::awaitable<Outcome> race_with_cancel(RequestContext& ctx) {
    auto ex = co_await asio::this_coro::executor;
    auto raced =
        co_await make_parallel_group(
            asio::co_spawn(ex, watch_for_cancel(ctx.id), asio::experimental::deferred),
            asio::co_spawn(ex, guarded(options_.handler, ctx), asio::experimental::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    if (std::get<0>(raced)[0] == 0) {
      if (auto watch_error = std::get<1>(raced)) {
        std::rethrow_exception(watch_error);
      }
      co_return Outcome::cancelled();
    }
    if (auto request_error = std::get<3>(raced)) {
      std::rethrow_exception(request_error);
    }
    Outcome outcome = std::move(std::get<4>(raced));
    co_return outcome;
  }

  // Finishes when the cancel line of `id` arrives or the input ends; sets every
  // other line aside. Lines received before a cancellation are never lost.
  asio::awaitable<bool> watch_for_cancel(const json& id) {
    for (;;) {
      if (set_aside_bytes_ >= options_.limits.set_aside_bytes) {
        // Full: no more lines are taken until the request ends.
        asio::steady_timer never(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
        auto waited = co_await never.async_wait(as_tuple(asio::use_awaitable));
        (void)waited;
        co_return false;
      }
      auto received = co_await channel_->channel().async_receive(as_tuple(asio::use_awaitable));
      const asio::error_code ec = std::get<0>(received);
      if (ec == asio::experimental::channel_errc::channel_closed) {
        input_ended_ = true;
        co_return true;
      }
      if (ec) {
        co_return false;  // the request won and this wait was cancelled
      }
      channel_->taken();
      RequestChannel::Item& item = std::get<1>(received);
      if (!item) {
        input_ended_ = true;
        co_return true;
      }
      if (is_cancel_for(item->value, id)) {
        co_return true;
      }
      set_aside(std::move(*item));
    }
  }

  void set_aside(ParsedLine line) {
    set_aside_bytes_ += line.bytes;
    set_aside_.push_back(std::move(line));
  }

  // The next queued item, if one is there right now.
  std::optional<RequestChannel::Item> try_take() {
    std::optional<RequestChannel::Item> taken;
    channel_->channel().try_receive([&](asio::error_code ec, RequestChannel::Item item) {
      taken.emplace(ec ? RequestChannel::Item{} : std::move(item));
    });
    if (taken) {
      channel_->taken();
    }
    return taken;
  }

  LoopOptions options_;
  std::shared_ptr<RequestChannel> channel_;
  Watchdog watchdog_;
  SessionSlot session_;
  SetAsideQueue set_aside_;
  std::size_t set_aside_bytes_ = 0;
  bool input_ended_ = false;
};

}  // namespace

bool is_cancel_for(const json& line, const json& id) {
  return line.is_object() && op_is(path(line, {"op"}), "cancelAttachment") &&
         json_strictly_equal(path(line, {"target"}), id);
}

asio::awaitable<std::error_code> run_request_loop(LoopOptions options) {
  if (!options.writer) {
    options.writer = &stdout_writer();
  }
  if (!options.handler) {
    options.handler = handle_request;
  }
  auto ex = co_await asio::this_coro::executor;
  auto channel = make_request_channel(ex);
  // Never joined: a reader blocked on its input ends with the process.
  std::thread(read_request_lines, channel, options.input_fd).detach();
  Loop loop(std::move(options), channel, ex);
  const std::error_code result = co_await loop.run();
  channel->close();
  co_return result;
}

}  // namespace kiv::worker
