/*
 * Exercises method calls between the two ends of an in-process MessengerLink, plus the plugin
 * registry built on one end. A call made on the host channel is posted through the Qt event loop
 * to the handler on the app channel, and its answer comes back the same way. Nothing arrives until
 * the loop runs, so each messaging test sends first, then pumps events with spinUntil and only
 * then checks what its callbacks recorded.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <optional>
#include <thread>
#include <vector>

#include "kiv/embedding/method_channel.h"

using namespace kiv::embedding;

namespace {

// Creates the process's one application object on first use and returns the same one afterwards.
// argc and argv are static because Qt keeps referring to them for as long as the application
// exists.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "embedding_tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: tearing Qt down during exit races its own statics.
  static QCoreApplication* instance = new QCoreApplication(argc, argv);
  return *instance;
}

// Pumps the event loop in slices of up to 10 ms until pred holds or ms have passed. Messages are
// delivered on this thread, so a plain sleep would never let pred become true.
template <typename Pred>
bool spinUntil(Pred pred, int ms = 2000) {
  QElapsedTimer timer;
  timer.start();
  while (!pred() && timer.elapsed() < ms)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // Asked once more, so a condition met by the last slice counts even when the time is up.
  return pred();
}

class MethodChannelTest : public ::testing::Test {
 protected:
  // gtest runs this after the members below are constructed but before the test body, so the
  // application exists before a test sends anything.
  void SetUp() override { app(); }
  // Declared before the channels, so it is destroyed after them; both are built on its ends.
  MessengerLink link;
  MethodChannel hostSide{link.hostEnd(), "kiv/test"};
  MethodChannel appSide{link.appEnd(), "kiv/test"};
};

}  // namespace

TEST_F(MethodChannelTest, AnswersSuccessErrorAndNotImplemented) {
  appSide.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
    if (call.method == "echo") {
      result.success(call.argument);
    } else if (call.method == "fail") {
      result.error("argument", "Expected two voice shortcuts");
    } else {
      result.notImplemented();
    }
  });
  std::vector<MethodResponse> responses;
  hostSide.invokeMethod("echo", Value(std::int64_t{42}),
                        [&](const MethodResponse& r) { responses.push_back(r); });
  hostSide.invokeMethod("fail", Value(), [&](const MethodResponse& r) { responses.push_back(r); });
  // The handler compares names exactly, so the capital letter sends this call to the
  // notImplemented branch.
  hostSide.invokeMethod("Echo", Value(), [&](const MethodResponse& r) { responses.push_back(r); });
  // The asserts below index by call order: echo, fail, Echo. Stopping here on a timeout keeps
  // those indices in range.
  ASSERT_TRUE(spinUntil([&] { return responses.size() == 3; }));
  ASSERT_TRUE(responses[0].isSuccess());
  EXPECT_TRUE(responses[0].value.is<std::int64_t>());
  ASSERT_TRUE(responses[1].isError());
  EXPECT_EQ(responses[1].errorCode, "argument");
  EXPECT_EQ(responses[1].errorMessage, "Expected two voice shortcuts");
  EXPECT_TRUE(responses[2].isNotImplemented());
}

// The first answer wins: success returns true, and later answers on the same result return false
// and send nothing.
TEST_F(MethodChannelTest, EachCallIsAnsweredExactlyOnce) {
  std::vector<bool> second;
  appSide.setMethodCallHandler([&](const MethodCall&, MethodResult result) {
    EXPECT_TRUE(result.success(Value(1)));
    second.push_back(result.error("late"));
    second.push_back(result.notImplemented());
  });
  int replies = 0;
  std::optional<MethodResponse> got;
  hostSide.invokeMethod("x", Value(), [&](const MethodResponse& r) {
    ++replies;
    got = r;
  });
  ASSERT_TRUE(spinUntil([&] { return replies > 0; }));
  // The predicate never holds, so this simply pumps events for 50 ms and gives a wrongly sent
  // second reply time to show up in replies.
  spinUntil([] { return false; }, 50);
  EXPECT_EQ(replies, 1);
  EXPECT_TRUE(got->isSuccess());
  EXPECT_EQ(second, (std::vector<bool>{false, false}));
}

// Three ways for a call to go unanswered, all seen by the caller as not implemented: the handler
// drops its result, the name has no handler on the other end, or the handler was removed.
TEST_F(MethodChannelTest, UnansweredDroppedAndUnhandledCallsAreNotImplemented) {
  appSide.setMethodCallHandler([](const MethodCall&, MethodResult) {});  // drops its result
  std::vector<MethodResponse> responses;
  hostSide.invokeMethod("x", Value(), [&](const MethodResponse& r) { responses.push_back(r); });
  MethodChannel nobody(link.hostEnd(), "kiv/nobody");
  nobody.invokeMethod("x", Value(), [&](const MethodResponse& r) { responses.push_back(r); });
  ASSERT_TRUE(spinUntil([&] { return responses.size() == 2; }));
  EXPECT_TRUE(responses[0].isNotImplemented());
  EXPECT_TRUE(responses[1].isNotImplemented());

  // A removed handler no longer answers.
  appSide.setMethodCallHandler({});
  // The next wait counts from zero, so the two earlier responses must go first.
  responses.clear();
  hostSide.invokeMethod("x", Value(), [&](const MethodResponse& r) { responses.push_back(r); });
  ASSERT_TRUE(spinUntil([&] { return responses.size() == 1; }));
  EXPECT_TRUE(responses[0].isNotImplemented());
}

TEST_F(MethodChannelTest, MalformedCallNeverReachesTheHandler) {
  int handled = 0;
  appSide.setMethodCallHandler([&](const MethodCall&, MethodResult result) {
    ++handled;
    result.success();
  });
  std::optional<Bytes> reply;
  // A string tag with a length of 9 but only one byte of text, so the method name can't be
  // decoded.
  link.hostEnd().send("kiv/test", Bytes{0x07, 0x09, 0x61}, [&](const Bytes& r) { reply = r; });
  ASSERT_TRUE(spinUntil([&] { return reply.has_value(); }));
  // An empty reply is the form the method codec reads as not implemented.
  EXPECT_TRUE(reply->empty());
  EXPECT_EQ(handled, 0);

  // And a malformed reply reaches the caller as an error, not a crash.
  link.appEnd().setMessageHandler("kiv/bad-reply", [](const Bytes&, Responder responder) {
    // The success status, then a string that claims 0x40 = 64 bytes and has none.
    responder.reply(Bytes{0x00, 0x07, 0x40});
  });
  std::optional<MethodResponse> response;
  // The channel is a temporary that is gone when this statement ends, while the reply arrives
  // later in spinUntil; the callback has to work without it.
  MethodChannel(link.hostEnd(), "kiv/bad-reply")
      .invokeMethod("x", Value(), [&](const MethodResponse& r) { response = r; });
  ASSERT_TRUE(spinUntil([&] { return response.has_value(); }));
  EXPECT_TRUE(response->isError());
  EXPECT_EQ(response->errorCode, "malformed_reply");
}

TEST_F(MethodChannelTest, AnswerFromAnotherThreadArrivesOnTheGuiThread) {
  std::thread worker;
  appSide.setMethodCallHandler([&](const MethodCall&, MethodResult result) {
    worker = std::thread([result = std::move(result)]() mutable { result.success(Value("done")); });
  });
  QThread* replyThread = nullptr;
  std::optional<MethodResponse> response;
  hostSide.invokeMethod("slow", Value(), [&](const MethodResponse& r) {
    replyThread = QThread::currentThread();
    response = r;
  });
  ASSERT_TRUE(spinUntil([&] { return response.has_value(); }));
  // A response proves that the handler ran and assigned worker, so there is a thread to join.
  worker.join();
  // The application object belongs to the thread that created it, which is also the one pumping
  // events here.
  EXPECT_EQ(replyThread, QCoreApplication::instance()->thread());
  EXPECT_EQ(*response->value.getIf<std::string>(), "done");
}

TEST_F(MethodChannelTest, DeliveryIsPostedAndKeepsOrder) {
  std::vector<std::int32_t> seen;
  appSide.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    // Every call in this test carries an int32, so the pointer is not null.
    seen.push_back(*call.argument.getIf<std::int32_t>());
    result.success();
  });
  for (std::int32_t i = 0; i < 5; ++i) hostSide.invokeMethod("n", Value(i));
  EXPECT_TRUE(seen.empty());  // nothing runs inside the sender's call
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 5; }));
  EXPECT_EQ(seen, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
}

// The link lives in an inner scope so that it can be destroyed while kept still holds a responder
// for one of its messages. kept and called are declared outside because they are used after that.
TEST(MessengerLink, RepliesAfterTheLinkIsGoneAreDropped) {
  app();
  std::optional<Responder> kept;
  bool called = false;
  {
    MessengerLink link;
    link.appEnd().setMessageHandler("c",
                                    [&](const Bytes&, Responder r) { kept.emplace(std::move(r)); });
    link.hostEnd().send("c", Bytes{0}, [&](const Bytes&) { called = true; });
    ASSERT_TRUE(spinUntil([&] { return kept.has_value(); }));
  }
  kept->reply(Bytes{0, 0});
  // Gives a reply that was posted in spite of the missing link time to run its callback.
  spinUntil([] { return false; }, 50);
  EXPECT_FALSE(called);
}

#include "kiv/embedding/plugin_registrar.h"

// Asking again for a name returns the same object, checked by address, and adds no second entry to
// names().
TEST(PluginRegistry, OneRegistrarPerNameInFirstAskedOrder) {
  MessengerLink link;
  PluginRegistry registry(link.hostEnd());
  PluginRegistrar& network = registry.registrarFor("connectivity");
  PluginRegistrar& media = registry.registrarFor("webrtc");
  EXPECT_EQ(&registry.registrarFor("connectivity"), &network);
  EXPECT_NE(&network, &media);
  EXPECT_EQ(&network.messenger(), &link.hostEnd());
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"connectivity", "webrtc"}));
}
