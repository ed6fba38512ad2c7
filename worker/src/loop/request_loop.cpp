#include "loop/request_loop.hpp"

#include "protocol/error_code.hpp"
#include "session/handle_request.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <thread>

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

    static Outcome of_value(json v) { return {Kind::value, std::move(v), {}}; }
    static Outcome failed(std::string_view c) { return {Kind::failed, nullptr, c}; }
    static Outcome timed_out() { return {Kind::timed_out, nullptr, kTimeout}; }
    static Outcome cancelled() { return {Kind::cancelled, nullptr, kAttachmentCancelled}; }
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

const json& member_or_null(const json& line, const char* key) {
    static const json null_value;
    if (!line.is_object()) {
        return null_value;
    }
    const auto it = line.find(key);
    return it == line.end() ? null_value : *it;
}

bool op_is(const json& op, std::string_view name) {
    return op.is_string() && op.get_ref<const std::string&>() == name;
}

// The handler with its failures turned into codes. Only failures that are not
// exceptions at all escape: those end the worker.
asio::awaitable<Outcome> guarded(const RequestHandler& handler, RequestContext& ctx) {
    // (Results of co_await are held in named locals: g++ 12 mishandles
    // temporaries around co_await inside larger expressions.)
    try {
        json value = co_await handler(ctx);
        co_return Outcome::of_value(std::move(value));
    } catch (const std::exception& failure) {
        co_return Outcome::failed(error_code(failure));
    }
}

// The handler raced against its deadline; a handler that loses is abandoned at
// the wait it stands in.
asio::awaitable<Outcome> bounded(const RequestHandler& handler, RequestContext& ctx,
                                 Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, deadline);
    auto raced = co_await make_parallel_group(
                     asio::co_spawn(ex, guarded(handler, ctx), asio::experimental::deferred),
                     timer.async_wait(asio::experimental::deferred))
                     .async_wait(wait_for_one(), asio::use_awaitable);
    if (std::get<0>(raced)[0] == 0) {
        if (auto handler_error = std::get<1>(raced)) {
            std::rethrow_exception(handler_error);
        }
        Outcome outcome = std::move(std::get<2>(raced));
        co_return outcome;
    }
    co_return Outcome::timed_out();
}

class Loop {
public:
    Loop(LoopOptions options, std::shared_ptr<RequestChannel> channel)
        : options_(std::move(options)), channel_(std::move(channel)) {}

    asio::awaitable<std::error_code> run() {
        for (;;) {
            json line;
            if (!set_aside_.empty()) {
                line = std::move(set_aside_.front());
                set_aside_.pop_front();
            } else if (input_ended_) {
                co_return std::error_code{};
            } else {
                // Lines already queued are taken without suspending the loop.
                std::optional<RequestChannel::Item> item = try_take();
                if (!item) {
                    auto received =
                        co_await channel_->channel().async_receive(as_tuple(asio::use_awaitable));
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
                line = std::move(**item);
            }
            const std::error_code ec = co_await handle(line);
            if (ec) {
                co_return ec;
            }
        }
    }

private:
    asio::awaitable<std::error_code> handle(const json& line) {
        const json id = member_or_null(line, "id");
        const json& op = member_or_null(line, "op");
        if (op_is(op, "cancelAttachment")) {
            co_return std::error_code{};  // its request is not running: nothing to end
        }
        const bool attachment = op_is(op, "sendAttachment") || op_is(op, "downloadAttachment");
        // Measured from now: time spent waiting in the channel does not count.
        const auto deadline =
            Clock::now() + (attachment ? options_.limits.attachment : options_.limits.ordinary);
        RequestContext ctx{line, id, session_, *options_.writer, options_.runtime};
        Outcome outcome;
        if (attachment) {
            outcome = co_await cancellable(ctx, deadline);
        } else {
            outcome = co_await bounded(options_.handler, ctx, deadline);
        }
        const json answer = answer_for(id, std::move(outcome));
        co_return options_.writer->write(answer);
    }

    // An upload or download raced against its cancel line, which may already be
    // set aside, arrive later in the channel, or be the end of the input.
    asio::awaitable<Outcome> cancellable(RequestContext& ctx, Clock::time_point deadline) {
        for (auto it = set_aside_.begin(); it != set_aside_.end(); ++it) {
            if (is_cancel_for(*it, ctx.id)) {
                set_aside_.erase(it);
                co_return Outcome::cancelled();
            }
        }
        // Lines already waiting in the channel are looked at before the request
        // starts, so a cancel line sent earlier ends it before it transfers anything.
        bool cancelled = false;
        while (!cancelled && !input_ended_) {
            std::optional<RequestChannel::Item> item = try_take();
            if (!item) {
                break;
            }
            if (!*item) {
                input_ended_ = true;
            } else if (is_cancel_for(**item, ctx.id)) {
                cancelled = true;
            } else {
                set_aside_.push_back(std::move(**item));
            }
        }
        if (cancelled || input_ended_) {
            co_return Outcome::cancelled();
        }
        auto ex = co_await asio::this_coro::executor;
        auto raced = co_await make_parallel_group(
                         asio::co_spawn(ex, watch_for_cancel(ctx.id), asio::experimental::deferred),
                         asio::co_spawn(ex, bounded(options_.handler, ctx, deadline),
                                        asio::experimental::deferred))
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
            auto received =
                co_await channel_->channel().async_receive(as_tuple(asio::use_awaitable));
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
            if (is_cancel_for(*item, id)) {
                co_return true;
            }
            set_aside_.push_back(std::move(*item));
        }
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
    SessionSlot session_;
    SetAsideQueue set_aside_;
    bool input_ended_ = false;
};

}  // namespace

bool is_cancel_for(const json& line, const json& id) {
    return line.is_object() && op_is(member_or_null(line, "op"), "cancelAttachment") &&
           json_strictly_equal(member_or_null(line, "target"), id);
}

asio::awaitable<std::error_code> run_request_loop(LoopOptions options) {
    if (!options.writer) {
        options.writer = &stdout_writer();
    }
    if (!options.handler) {
        options.handler = handle_request;
    }
    auto channel = make_request_channel(co_await asio::this_coro::executor);
    // Never joined: a reader blocked on its input ends with the process.
    std::thread(read_request_lines, channel, options.input_fd).detach();
    Loop loop(std::move(options), channel);
    const std::error_code result = co_await loop.run();
    channel->close();
    co_return result;
}

}  // namespace kiv::worker
