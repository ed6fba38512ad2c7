// The shipped kiv-matrix binary as a child process over real pipes.
#include "process/child_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

using kiv::testing::ChildProcess;

std::string worker_path() { return kiv::testing::bin_dir() + "/kiv-matrix"; }

TEST(WorkerProcess, ClosedInputAtOnceEndsWithCodeZeroAndNoOutput) {
  ChildProcess worker(worker_path());
  worker.close_stdin();
  // read_rest() collects output up to its end, so an empty result shows that nothing was printed
  // before the exit.
  EXPECT_EQ(worker.read_rest(), "");
  EXPECT_EQ(worker.wait(), 0);
}

TEST(WorkerProcess, AnswersEachRequestInOrderThenExits) {
  ChildProcess worker(worker_path());
  // Ids may be any JSON value and come back re-serialized: the members return sorted as "a", "b".
  worker.write("{\"id\":{\"b\":1,\"a\":2},\"op\":\"x\"}\n");
  // Blanks and a carriage return around the object are tolerated, and 1.5e2 returns as 150.0,
  // still a floating-point number.
  worker.write("  {\"id\":1.5e2,\"op\":\"sync\"} \r\n");
  worker.write("{\"id\":3,\"op\":\"close\"} x\n");  // trailing text: dropped
  // With a duplicate member the last one wins, so the answer carries id 2.
  worker.write("{\"id\":1,\"id\":2,\"op\":\"close\"}\n");
  // This is 2^64, one above the largest unsigned 64-bit integer, so the id is kept as a double and
  // returns rounded as 1.8446744073709552e+19.
  worker.write("{\"id\":18446744073709551616}");  // last line without "\n"
  worker.close_stdin();
  EXPECT_EQ(worker.read_rest(),
            "{\"error\":\"unavailable\",\"id\":{\"a\":2,\"b\":1}}\n"
            "{\"error\":\"unavailable\",\"id\":150.0}\n"
            "{\"id\":2,\"value\":null}\n"
            "{\"error\":\"unavailable\",\"id\":1.8446744073709552e+19}\n");
  EXPECT_EQ(worker.wait(), 0);
}

TEST(WorkerProcess, InvalidUtf8EndsTheInput) {
  ChildProcess worker(worker_path());
  worker.write("{\"id\":1,\"op\":\"close\"}\n");
  // The byte C3 opens a two-byte UTF-8 sequence, but "(" cannot continue it.
  worker.write("{\"id\":2,\"op\":\"\xC3(\"}\n");
  worker.write("{\"id\":3,\"op\":\"close\"}\n");
  // The input stays open: the worker must stop reading by itself.
  EXPECT_EQ(worker.read_line(), "{\"id\":1,\"value\":null}");
  // Had the worker read on, the answer to id 3 would show up here.
  EXPECT_EQ(worker.read_rest(), "");
  EXPECT_EQ(worker.wait(), 0);
}

TEST(WorkerProcess, DeeplyNestedAndHugeLinesAreHandledWithoutCrashing) {
  ChildProcess worker(worker_path());
  // Gets no answer at all, yet the lines after it must still be served.
  worker.write(std::string(100000, '[') + "\n");
  // The 126 arrays inside the object make 127 levels, and this depth is still parsed and answered.
  worker.write("{\"id\":1,\"x\":" + std::string(127 - 1, '[') + std::string(126, ']') + "}\n");
  // The string holds 4 << 20 = 4194304 characters, so the line spans many pipe reads.
  worker.write("{\"id\":2,\"x\":\"" + std::string(4 << 20, 'a') + "\"}\n");
  worker.close_stdin();
  EXPECT_EQ(worker.read_rest(),
            "{\"error\":\"unavailable\",\"id\":1}\n"
            "{\"error\":\"unavailable\",\"id\":2}\n");
  EXPECT_EQ(worker.wait(), 0);
}

TEST(WorkerProcess, ManyLinesAtOnceAreAllAnswered) {
  ChildProcess worker(worker_path());
  std::string batch;
  constexpr int kLines = 2000;
  for (int i = 1; i <= kLines; ++i) {
    // "close" is answered with null and does not stop the worker, so it can be repeated.
    batch += "{\"id\":" + std::to_string(i) + ",\"op\":\"close\"}\n";
  }
  // Writes from a second thread while the test reads. On one thread, full pipes could leave the
  // worker waiting to write answers and the test waiting to write requests.
  std::thread feeder([&] {
    worker.write(batch);
    worker.close_stdin();
  });
  for (int i = 1; i <= kLines; ++i) {
    ASSERT_EQ(worker.read_line(), "{\"id\":" + std::to_string(i) + ",\"value\":null}");
  }
  feeder.join();
  EXPECT_EQ(worker.read_rest(), "");
  EXPECT_EQ(worker.wait(), 0);
}

TEST(WorkerProcess, ClosedOutputEndsWithCodeOne) {
  ChildProcess worker(worker_path());
  // With the reading end gone the answer cannot be delivered, which must end in exit code 1 and a
  // message on stderr, although stdin is still open.
  worker.close_stdout();
  worker.write("{\"id\":1,\"op\":\"close\"}\n");
  EXPECT_EQ(worker.wait(), 1);
  EXPECT_NE(worker.stderr_text(), "");
}

}  // namespace

// The harness itself: extra variables replace inherited ones, so a test can
// point a child at its own files whatever the machine sets.
TEST(ChildProcessHarness, ExtraEnvironmentReplacesInheritedValues) {
  ::setenv("KIV_HARNESS_PROBE", "inherited", 1);
  // env prints the environment it was given. Both searches are needed: if the variable were passed
  // twice, the first alone would still succeed.
  ChildProcess env("/usr/bin/env", {}, {{"KIV_HARNESS_PROBE", "given"}});
  const std::string out = env.read_rest();
  EXPECT_NE(out.find("KIV_HARNESS_PROBE=given\n"), std::string::npos);
  EXPECT_EQ(out.find("KIV_HARNESS_PROBE=inherited"), std::string::npos);
  EXPECT_EQ(env.wait(), 0);
  ::unsetenv("KIV_HARNESS_PROBE");
}
