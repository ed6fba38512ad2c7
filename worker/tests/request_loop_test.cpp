// The request loop in-process, with fake handlers and short time limits, fed
// through a real pipe by the real reader thread.
#include "loop/request_loop.hpp"
#include "process/child_process.hpp"
#include "protocol/failure.hpp"
#include "session/handle_request.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace kiv::worker {
namespace {

using namespace std::chrono_literals;

// What the fake handlers did, shared with the test thread.
struct Trace {
  // Guards both lists: the loop's thread appends while the test thread searches.
  std::mutex mutex;
  std::vector<std::string> started;   // ids (as JSON text) of handlers that began
  std::vector<std::string> finished;  // ids of handlers that ran past their wait

  // Ids are stored as JSON text, so the number 3 becomes "3", while a text id would keep its
  // quotes.
  void add(std::vector<std::string>& list, const json& id) {
    std::lock_guard lock(mutex);
    list.push_back(id.dump());
  }
  bool contains(std::vector<std::string>& list, const std::string& id) {
    std::lock_guard lock(mutex);
    return std::find(list.begin(), list.end(), id) != list.end();
  }
};

// Ops: "wait" (or an attachment op) waits "ms" then answers "done"; "fail" fails
// with "message"; "progress" writes two progress lines first; anything else
// goes to the real top-level handler.
RequestHandler fake_handler(std::shared_ptr<Trace> trace) {
  // A coroutine lambda reads trace from the closure, not from its own frame, so the stored handler
  // must outlive every call it has started.
  return [trace](RequestContext& ctx) -> asio::awaitable<Reply> {
    const json& line = ctx.line;
    // A line may be any JSON value; for "bare" or [1,2] this gives "" and the real handler
    // answers.
    const std::string op = line.is_object() && line.contains("op") && line["op"].is_string()
                               ? line["op"].get<std::string>()
                               : "";
    if (op == "wait" || op == "sendAttachment" || op == "downloadAttachment" || op == "progress") {
      // Noted before the wait, so an id missing from started proves that the handler was never
      // entered.
      trace->add(trace->started, ctx.id);
      if (op == "progress") {
        ctx.writer.write({{"id", ctx.id}, {"progress", {{"sent", 1}, {"total", 2}}}});
        ctx.writer.write({{"id", ctx.id}, {"progress", {{"sent", 2}, {"total", 2}}}});
      }
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               std::chrono::milliseconds(line.value("ms", 0)));
      // When the loop cancels or abandons the handler, control does not get past this wait and the
      // id never reaches finished.
      co_await timer.async_wait(asio::use_awaitable);
      trace->add(trace->finished, ctx.id);
      co_return Reply::of("done");
    }
    // "fail" throws and "refuse" returns, so both ways a handler can report a failure pass through
    // the loop.
    if (op == "fail") {
      fail(line["message"].get<std::string>());  // thrown
    }
    if (op == "refuse") {
      co_return Reply::failed(line["message"].get<std::string>());  // returned
    }
    Reply reply = co_await handle_request(ctx);
    co_return reply;
  };
}

// Joins a test to the loop by two pipes: send() writes request lines into one and next() reads
// answers from the other, while the loop runs on its own thread with its own context.
class LoopHarness {
 public:
  // The first limit is for plain requests, the second for attachments; a third, where given,
  // bounds the bytes of the lines set aside.
  explicit LoopHarness(LoopLimits limits = {2s, 2s}) : trace(std::make_shared<Trace>()) {
    int in[2];
    int out[2];
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    input_read_ = in[0];
    input_write_ = in[1];
    output_write_ = out[1];
    output_.reset(out[0]);
    writer_ = std::make_unique<LineWriter>(output_write_);
    // limits is copied because the parameter is gone once the constructor returns. The thread also
    // uses this, so it must be joined before the members die.
    thread_ = std::thread([this, limits] {
      asio::io_context ctx;
      LoopOptions options;
      options.input_fd = input_read_;
      options.writer = writer_.get();
      options.handler = fake_handler(trace);
      options.limits = limits;
      auto done = asio::co_spawn(ctx, run_request_loop(options), asio::use_future);
      ctx.run();
      // Read by finish() only after the join, so it needs no lock. Closing the write end
      // afterwards gives rest() its end of output.
      result_ = done.get();
      ::close(output_write_);
    });
  }

  // Ending the input is what lets the loop return; without it the join would wait forever. The
  // read end is closed last because the loop's reader uses it until then.
  ~LoopHarness() {
    end_input();
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(input_read_);
  }

  // The write blocks while the pipe is full, so a line of several MiB goes through only because
  // the loop keeps reading.
  void send(const std::string& line) {
    const std::string bytes = line + "\n";
    ASSERT_EQ(::write(input_write_, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  // May be called twice, by a test and again by the destructor: the -1 keeps the second call from
  // closing a descriptor number that is in use elsewhere by then.
  void end_input() {
    if (input_write_ >= 0) {
      ::close(input_write_);
      input_write_ = -1;
    }
  }

  // The next output line, parsed; null json when none arrives in time.
  json next(std::chrono::milliseconds timeout = 5s) {
    auto line = output_.read_line(timeout);
    return line ? json::parse(*line) : json();
  }

  // Call at most once, as a thread cannot be joined twice. A false error code means the loop ended
  // without an error.
  std::error_code finish() {
    end_input();
    thread_.join();
    return result_;
  }

  // Meant for after finish(), when the write end is closed and the output has an end.
  std::string rest() { return output_.read_rest(5s); }

  std::shared_ptr<Trace> trace;

 private:
  int input_read_ = -1;
  int input_write_ = -1;
  int output_write_ = -1;
  kiv::testing::LineReader output_;
  std::unique_ptr<LineWriter> writer_;
  std::thread thread_;
  std::error_code result_;
};

json value(const json& id, const json& v) { return {{"id", id}, {"value", v}}; }
// Answers are compared as parsed JSON, so the order of the members does not matter.
json error(const json& id, const std::string& code) { return {{"error", code}, {"id", id}}; }

TEST(RequestLoop, AnswersInOrderThenFinishesAtEndOfInput) {
  LoopHarness loop;
  loop.send(R"({"id":1,"op":"wait","ms":50})");
  // Not every failure text reaches the caller: "rate limited" and "SMS unavailable" pass through,
  // while "invalid request" comes out as "unavailable".
  loop.send(R"({"id":2,"op":"fail","message":"rate limited"})");
  loop.send(R"({"id":3,"op":"refuse","message":"invalid request"})");
  loop.send(R"({"id":31,"op":"refuse","message":"SMS unavailable"})");
  loop.send(R"({"id":4,"op":"close"})");
  loop.send(R"({"id":5,"op":"nothing"})");
  // A line that is not an object, or has no "id", is still answered, with a null id.
  loop.send(R"("bare")");
  loop.send(R"([1,2])");
  loop.send(R"({"op":"close"})");
  EXPECT_EQ(loop.next(), value(1, "done"));
  EXPECT_EQ(loop.next(), error(2, "rate limited"));
  EXPECT_EQ(loop.next(), error(3, "unavailable"));
  EXPECT_EQ(loop.next(), error(31, "SMS unavailable"));
  EXPECT_EQ(loop.next(), value(4, nullptr));
  EXPECT_EQ(loop.next(), error(5, "unavailable"));
  EXPECT_EQ(loop.next(), error(nullptr, "unavailable"));
  EXPECT_EQ(loop.next(), error(nullptr, "unavailable"));
  EXPECT_EQ(loop.next(), value(nullptr, nullptr));
  EXPECT_FALSE(loop.finish());
  EXPECT_EQ(loop.rest(), "");
}

TEST(RequestLoop, ALineOver8MiBIsAnsweredUnavailableAndTheRestIsRead) {
  LoopHarness loop;
  // As long as the cap itself, so whatever is put around it takes the line over.
  const std::string big(kMaxLineBytes, 'x');
  loop.send(R"({"id":7,"op":"chatState","state":")" + big + R"("})");
  // Its "id" after other plain members, and a line with none leading it.
  loop.send(R"({"body":"a","id":8,"op":"send","x":")" + big + R"("})");
  loop.send(R"({"state":{"a":[1,2]},"id":9,"y":")" + big + R"("})");
  loop.send(R"({"id":10,"op":"wait","ms":1})");
  // Just under the cap is read as usual.
  loop.send(R"({"id":11,"op":"refuse","message":"rate limited","pad":")" +
            std::string(kMaxLineBytes - 100, 'y') + R"("})");
  EXPECT_EQ(loop.next(10s), error(7, "unavailable"));
  EXPECT_EQ(loop.next(10s), error(8, "unavailable"));
  EXPECT_EQ(loop.next(10s), error(9, "unavailable"));
  // The reader has skipped to the end of each long line and found the next one whole.
  EXPECT_EQ(loop.next(10s), value(10, "done"));
  // This line has 55 bytes before the padding and 2 after it, so it measures kMaxLineBytes - 43.
  EXPECT_EQ(loop.next(10s), error(11, "rate limited"));
  EXPECT_FALSE(loop.finish());
}

TEST(RequestLoop, TheSetAsideQueueIsBoundedByItsBytesAndLosesNothing) {
  // Each line below has 96 or 97 bytes, so the 38 of them make about 3.7 kB against a bound of
  // 1000, and most must wait outside the queue.
  LoopHarness loop({2s, 5s, 1000});
  loop.send(R"({"id":1,"op":"sendAttachment","ms":1500})");
  for (int i = 2; i < 40; ++i) {
    loop.send(R"({"id":)" + std::to_string(i) + R"(,"op":"wait","ms":0,"pad":")" +
              std::string(60, 'p') + R"("})");
  }
  // Behind a full queue the cancel line is not reached while the upload runs.
  loop.send(R"({"op":"cancelAttachment","target":1})");
  // "done" and not "attachment cancelled": the cancel line was still behind the full queue when
  // the upload ended.
  EXPECT_EQ(loop.next(), value(1, "done"));
  for (int i = 2; i < 40; ++i) {
    EXPECT_EQ(loop.next(), value(i, "done"));
  }
  EXPECT_FALSE(loop.finish());
  // The late cancel line gets no answer of its own.
  EXPECT_EQ(loop.rest(), "");
}

TEST(RequestLoop, TimeLimitAbandonsTheHandlerAndCountsFromHandlingStart) {
  LoopHarness loop({300ms, 300ms});
  loop.send(R"({"id":1,"op":"wait","ms":5000})");
  loop.send(R"({"id":2,"op":"wait","ms":200})");  // waits ~300 ms queued, then runs 200 ms
  loop.send(R"({"id":3,"op":"sendAttachment","ms":5000})");
  EXPECT_EQ(loop.next(), error(1, "timeout"));
  // Counted from its arrival, request 2 would need about 500 ms and miss the 300 ms limit; counted
  // from its start it needs 200.
  EXPECT_EQ(loop.next(), value(2, "done"));
  EXPECT_EQ(loop.next(), error(3, "timeout"));
  // The abandoned handler did not run on to its end.
  EXPECT_FALSE(loop.trace->contains(loop.trace->finished, "1"));
  EXPECT_FALSE(loop.finish());
}

TEST(RequestLoop, ShortLimitAfterALongOneStillHolds) {
  LoopHarness loop({300ms, 10s});
  loop.send(R"({"id":1,"op":"downloadAttachment","ms":10})");
  loop.send(R"({"id":2,"op":"wait","ms":5000})");
  EXPECT_EQ(loop.next(), value(1, "done"));
  // Started after the first answer, so it measures request 2 alone; 3 s leaves ample room above
  // the 300 ms limit.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loop.next(), error(2, "timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // not the 10 s limit of request 1
}

TEST(RequestLoop, CancelLineEndsTheRunningAttachmentOnly) {
  LoopHarness loop;
  loop.send(R"({"id":9,"op":"sendAttachment","ms":5000})");
  loop.send(R"({"op":"cancelAttachment","target":9.0})");  // 9.0 is not 9
  loop.send(R"({"id":10,"op":"close"})");                  // set aside, answered later
  loop.send(R"({"op":"cancelAttachment","target":9,"id":77})");
  // The cancel line's own id 77 is never answered: the next line out belongs to request 10.
  EXPECT_EQ(loop.next(), error(9, "attachment cancelled"));
  EXPECT_EQ(loop.next(), value(10, nullptr));

  // A plain request cannot be cancelled; its cancel line is dropped.
  loop.send(R"({"id":11,"op":"wait","ms":100})");
  loop.send(R"({"op":"cancelAttachment","target":11})");
  EXPECT_EQ(loop.next(), value(11, "done"));

  // A cancel line before the request it names is dropped; the request runs.
  loop.send(R"({"op":"cancelAttachment","target":12})");
  loop.send(R"({"id":12,"op":"downloadAttachment","ms":50})");
  EXPECT_EQ(loop.next(), value(12, "done"));

  // The cancelled watcher of that request must not have ended the input.
  loop.send(R"({"id":13,"op":"downloadAttachment","ms":5000})");
  loop.send(R"({"op":"cancelAttachment","target":13})");
  EXPECT_EQ(loop.next(), error(13, "attachment cancelled"));

  // Without "id", a cancel line without "target" matches (null equals null).
  loop.send(R"({"op":"downloadAttachment","ms":5000})");
  loop.send(R"({"op":"cancelAttachment"})");
  EXPECT_EQ(loop.next(), error(nullptr, "attachment cancelled"));
  EXPECT_FALSE(loop.finish());
  // None of the cancel lines, matched or dropped, has written anything.
  EXPECT_EQ(loop.rest(), "");
}

TEST(RequestLoop, SetAsideLinesKeepTheirOrderAndCancelsFoundThereWinAtOnce) {
  LoopHarness loop;
  loop.send(R"({"id":1,"op":"sendAttachment","ms":300})");
  loop.send(R"({"id":2,"op":"close"})");
  loop.send(R"({"id":3,"op":"downloadAttachment","ms":5000})");
  loop.send(R"({"op":"cancelAttachment","target":3})");
  loop.send(R"({"id":4,"op":"close"})");
  EXPECT_EQ(loop.next(), value(1, "done"));
  EXPECT_EQ(loop.next(), value(2, nullptr));
  EXPECT_EQ(loop.next(), error(3, "attachment cancelled"));
  EXPECT_EQ(loop.next(), value(4, nullptr));
  // The cancel was found among the lines set aside during request 1, so request 3 was answered
  // without its handler being entered.
  EXPECT_FALSE(loop.trace->contains(loop.trace->started, "3"));
  EXPECT_FALSE(loop.finish());
}

TEST(RequestLoop, CancelQueuedBehindAPlainRequestEndsTheAttachmentBeforeItStarts) {
  LoopHarness loop;
  // A plain request runs in front here, unlike the attachment in the test above, and the cancel
  // must still be found in time.
  loop.send(R"({"id":1,"op":"wait","ms":200})");
  loop.send(R"({"id":2,"op":"downloadAttachment","ms":5000})");
  loop.send(R"({"op":"cancelAttachment","target":2})");
  EXPECT_EQ(loop.next(), value(1, "done"));
  EXPECT_EQ(loop.next(), error(2, "attachment cancelled"));
  EXPECT_FALSE(loop.trace->contains(loop.trace->started, "2"));
  EXPECT_FALSE(loop.finish());
}

TEST(RequestLoop, EndOfInputCancelsTheRunningDownloadThenAnswersWhatWasSetAside) {
  LoopHarness loop;
  loop.send(R"({"id":1,"op":"downloadAttachment","ms":5000})");
  loop.send(R"({"id":2,"op":"close"})");
  loop.send(R"({"id":3,"op":"wait","ms":10})");
  loop.end_input();
  // The handler would wait 5 s and the limit is 2 s, so this code shows that the end of input
  // stopped it, not the clock.
  EXPECT_EQ(loop.next(), error(1, "attachment cancelled"));
  // Lines read before the end of input are still owed their answers.
  EXPECT_EQ(loop.next(), value(2, nullptr));
  EXPECT_EQ(loop.next(), value(3, "done"));
  EXPECT_FALSE(loop.finish());
  EXPECT_EQ(loop.rest(), "");
}

TEST(RequestLoop, ProgressLinesPrecedeTheAnswer) {
  LoopHarness loop;
  loop.send(R"({"id":5,"op":"progress","ms":10})");
  EXPECT_EQ(loop.next(), json::parse(R"({"id":5,"progress":{"sent":1,"total":2}})"));
  EXPECT_EQ(loop.next(), json::parse(R"({"id":5,"progress":{"sent":2,"total":2}})"));
  EXPECT_EQ(loop.next(), value(5, "done"));
}

TEST(RequestLoop, NoLineIsLostWhileTheChannelIsFull) {
  LoopHarness loop;
  constexpr int kLines = 300;  // far more than the channel holds
  // Holds the loop for 300 ms while the lines below pile up behind it.
  loop.send(R"({"id":0,"op":"wait","ms":300})");
  for (int i = 1; i <= kLines; ++i) {
    loop.send(R"({"op":"close","id":)" + std::to_string(i) + "}");
  }
  EXPECT_EQ(loop.next(), value(0, "done"));
  for (int i = 1; i <= kLines; ++i) {
    // ASSERT stops at the first wrong line; going on after a loss could cost 5 s of waiting for
    // each of the 300.
    ASSERT_EQ(loop.next(), value(i, nullptr));
  }
  EXPECT_FALSE(loop.finish());
}

}  // namespace
}  // namespace kiv::worker
