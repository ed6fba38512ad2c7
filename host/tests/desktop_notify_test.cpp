// Merged message notifications and the incoming-call notice against a
// scripted notification service on a private session bus.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QWidget>

#include "desktop_integration.h"
#include "desktop_test_support.h"
#include "fake_notification_server.h"
#include "private_bus.h"

using namespace kiv::host;
using kiv::embedding::MethodResponse;
using kiv::embedding::Value;
using kiv::embedding::ValueList;

namespace {

// The accepted shape of a call id: 32 lower-case hexadecimal digits.
const std::string kCallId = "0123456789abcdef0123456789abcdef";
// What the scripted service claims to support. With actions the call notice gets its buttons, and
// with body markup the text is escaped.
const QStringList kFullCapabilities = {"actions", "body", "body-markup"};

// Fixture that joins a real DesktopIntegration to a scripted notification service over a private
// bus. A test sends channel calls through app, reads what reached the service from server, and
// plays the user by invoking actions there. Links made from call buttons are collected in links,
// and tray balloons in tray.
class DesktopNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktopTestApp();
    // A skip here leaves out the test body but not TearDown, which therefore has to cope with a
    // desktop that was never made.
    if (!bus.start()) GTEST_SKIP() << "dbus-daemon is not installed";
  }
  void TearDown() override {
    // The desktop goes first, while the service, the bus connection and the window it uses still
    // exist.
    desktop.reset();
    server.stop();
    // Connecting under a name that is still registered returns the old connection, which would tie
    // the next test to this test's bus.
    QDBusConnection::disconnectFromBus(QStringLiteral("desktop-client"));
  }

  void startDesktop(const QStringList& capabilities = kFullCapabilities, bool withServer = true,
                    int mergeMs = kBalloonMergeMs) {
    // The service has to be on the bus before the desktop is created, so that the desktop can find
    // it. Without it the tray balloon is the way left.
    if (withServer) {
      ASSERT_TRUE(server.start(bus.address(), capabilities));
    }
    DesktopOptions options;
    options.tray = std::make_unique<RecordingTray>(&tray);
    options.sessionBus =
        QDBusConnection::connectToBus(bus.address(), QStringLiteral("desktop-client"));
    options.systemBus = QDBusConnection(QStringLiteral("none"));
    options.balloonMergeMs = mergeMs;
    desktop = std::make_unique<DesktopIntegration>(&window, link.hostEnd(), std::move(options));
    desktop->deliverLink = [this](const QByteArray& link) { links.push_back(link); };
    spinFor(50);  // the signal matches reach the bus
  }

  // True only if the host reports the message as shown; a refusal and an error both give false.
  bool notify(const std::string& payload) {
    const MethodResponse r = app.call("notify", Value(payload));
    return r.isSuccess() && r.value == Value(true);
  }

  // Creates the application while the fixture's members are being built. It must stay above
  // window, since a QWidget cannot be constructed without an application and SetUp runs too late
  // for that.
  struct AppFirst {
    AppFirst() { desktopTestApp(); }
  } appFirst;
  PrivateBus bus;
  FakeNotificationServer server;
  QWidget window;
  kiv::embedding::MessengerLink link;
  AppEnd app{link.appEnd()};
  TrayRecord tray;
  std::unique_ptr<DesktopIntegration> desktop;
  std::vector<QByteArray> links;
};

TEST_F(DesktopNotifyTest, MessagesOfOneChatMergeIntoOneNotification) {
  startDesktop();
  // A payload has three lines: the chat, the event and the number of new messages.
  const std::string first = "!room:kiv.local/ch1\n$e1\n3";
  EXPECT_TRUE(notify(first));
  EXPECT_TRUE(notify("!room:kiv.local/ch1\n$e2\n2"));
  EXPECT_FALSE(notify("!other:kiv.local\n$e3\n1"));  // another chat during the window
  const auto calls = server.notifies();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].appName, "KIV");
  EXPECT_EQ(calls[0].summary, "KIV");
  // Zero asks the service for a new notification; the id of an earlier one makes it replace that
  // one in place.
  EXPECT_EQ(calls[0].replacesId, 0u);
  EXPECT_EQ(calls[0].body, "Новые сообщения: 3");
  EXPECT_EQ(calls[0].actions, QStringList({"default", "Открыть KIV"}));
  EXPECT_EQ(calls[1].replacesId, calls[0].id);
  // The counts add up while the window is open: 3 from the first message and 2 from the second.
  EXPECT_EQ(calls[1].body, "Новые сообщения: 5");
  EXPECT_EQ(desktop->pendingBalloonCount(), 5);
  // The count is the sum, but the payload is the latest one, so a click leads to the newest event.
  EXPECT_EQ(desktop->pendingBalloonPayload(), "!room:kiv.local/ch1\n$e2\n2");

  // A call balloon is refused too while messages merge.
  const MethodResponse call =
      app.call("notifyCall", Value(ValueList{Value("BAD"), Value("!room:kiv.local")}));
  // "BAD" is not a valid call id, so the call could only have become a balloon, and the balloon is
  // still taken by the chat.
  EXPECT_TRUE(call.isSuccess() && call.value == Value(false));

  // The click opens the last chat and ends the window.
  server.invokeAction(calls[1].id, QStringLiteral("default"));
  ASSERT_TRUE(spinUntil([&] { return !app.received.empty(); }));
  EXPECT_EQ(app.received[0].method, "openRoom");
  EXPECT_TRUE(app.received[0].argument == Value("!room:kiv.local/ch1\n$e2\n2"));
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(desktop->pendingBalloonPayload().empty());
  EXPECT_FALSE(notify("!other:kiv.local\n$e3\n1"));  // the window is in front now
  window.hide();
  // The same message that was refused twice now passes: the click ended the merge window, and
  // hiding took the window from the front.
  EXPECT_TRUE(notify("!other:kiv.local\n$e3\n1"));
  EXPECT_EQ(server.notifies().back().replacesId, 0u);
  // A count of one uses the singular text without a number.
  EXPECT_EQ(server.notifies().back().body, "Новое сообщение");
}

TEST_F(DesktopNotifyTest, CountsCapsPreviewsAndSizes) {
  startDesktop();
  struct Step {
    std::string payload;
    std::string preview;
    bool shown;
    QString body;
    int pending;
  };
  // The fixed parts take 6 characters: three for the chat and its line feed, one for the dollar
  // sign, two for the line feed and count. The payload is thus exactly 1024 long, the largest
  // accepted.
  const std::string limit = "!a\n$" + std::string(1024 - 6, 'x') + "\n1";
  const std::string over = "!a\n$" + std::string(1025 - 6, 'x') + "\n1";
  ASSERT_EQ(limit.size(), 1024u);
  ASSERT_EQ(over.size(), 1025u);
  // The steps share one merge window, so the count carries over. Counts of 0, 1234 and 9x each add
  // one, taking 900 to 903, and 007 adds seven to make 910. The 1024-character payload gives 911,
  // and 95 more would be 1006 but stops at 999. A preview replaces the counted text and is
  // escaped. An overlong payload, an empty one and one without a chat are refused and leave the
  // count alone.
  const std::vector<Step> steps = {
      {"!a\n$e\n900", "", true, "Новые сообщения: 900", 900},
      {"!a\n$e\n0", "", true, "Новые сообщения: 901", 901},
      {"!a\n$e\n1234", "", true, "Новые сообщения: 902", 902},
      {"!a\n$e\n9x", "", true, "Новые сообщения: 903", 903},
      {"!a\n$e\n007", "", true, "Новые сообщения: 910", 910},
      {over, "", false, "", 910},
      {limit, "", true, "Новые сообщения: 911", 911},
      {"!a\n$e\n95", "", true, "Новые сообщения: 999", 999},
      {"!a\n$e\n5", "<b>Привет</b> & пока", true, "&lt;b&gt;Привет&lt;/b&gt; &amp; пока", 999},
      {"", "", false, "", 999},
      {"\n$e\n1", "", false, "", 999},
  };
  std::size_t expected = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.payload.substr(0, 20));
    const MethodResponse r =
        step.preview.empty()
            ? app.call("notify", Value(step.payload))
            : app.call("notifyPreview", Value(ValueList{Value(step.payload), Value(step.preview)}));
    ASSERT_TRUE(r.isSuccess());
    EXPECT_TRUE(r.value == Value(step.shown));
    if (step.shown) {
      ++expected;
      // Checked before the last entry is read, so the body belongs to this step and not to an
      // earlier one.
      ASSERT_EQ(server.notifies().size(), expected);
      EXPECT_EQ(server.notifies().back().body, step.body);
    }
    // Checked for refused steps too, which must leave the count as it was.
    EXPECT_EQ(desktop->pendingBalloonCount(), step.pending);
  }
  EXPECT_EQ(server.notifies().size(), expected);
}

TEST_F(DesktopNotifyTest, PayloadWithoutLineFeedAndMergeWindowEnd) {
  // A merge window of 150 ms, so the test can wait for its end.
  startDesktop(kFullCapabilities, true, 150);
  // Without a line feed the whole payload is the chat, and the count falls back to one.
  EXPECT_TRUE(notify("!solo:kiv.local"));
  EXPECT_EQ(server.notifies().back().body, "Новое сообщение");
  // The pending payload is emptied when the merge window ends, which makes it the sign to wait
  // for.
  ASSERT_TRUE(spinUntil([&] { return desktop->pendingBalloonPayload().empty(); }, 3000));
  // After the window another chat is welcome, in a new notification; the
  // stale click only shows the window.
  EXPECT_TRUE(notify("!b\n$e\n2"));
  EXPECT_EQ(server.notifies().back().replacesId, 0u);
  EXPECT_EQ(server.notifies().back().body, "Новые сообщения: 2");
}

TEST_F(DesktopNotifyTest, NothingWhileTheWindowIsInFrontOrNotificationsAreOff) {
  startDesktop();
  window.show();
  window.activateWindow();
  // The window system grants activation in its own time, and the refusals below depend on it.
  ASSERT_TRUE(spinUntil([&] { return window.isActiveWindow(); }));
  EXPECT_FALSE(notify("!a\n$e\n1"));
  const MethodResponse call = app.call("notifyCall", Value(ValueList{Value(kCallId), Value("!a")}));
  EXPECT_TRUE(call.isSuccess() && call.value == Value(false));
  EXPECT_TRUE(app.call("active").value == Value(true));
  window.hide();
  EXPECT_TRUE(app.call("active").value == Value(false));

  EXPECT_TRUE(notify("!a\n$e\n1"));
  EXPECT_TRUE(app.call("notifyCall", Value(ValueList{Value(kCallId), Value("!a")})).value ==
              Value(true));
  // Ids in the order sent: the message balloon first, then the call notice. The two exist side by
  // side.
  const uint balloon = server.notifies()[0].id;
  const uint notice = server.notifies()[1].id;
  app.call("setNotificationsEnabled", Value(false));
  // The call notice and the balloon are taken down.
  ASSERT_TRUE(spinUntil([&] { return server.closed().size() == 2; }));
  // The order is part of the check: the call notice is closed before the balloon.
  EXPECT_EQ(server.closed(), std::vector<uint>({notice, balloon}));
  EXPECT_TRUE(desktop->pendingBalloonPayload().empty());
  EXPECT_FALSE(notify("!a\n$e\n1"));
  // The setting is stored on disk, so it is turned on again for the tests that follow.
  app.call("setNotificationsEnabled", Value(true));
}

TEST_F(DesktopNotifyTest, CallNoticeActionsBecomeCallLinks) {
  startDesktop();
  const MethodResponse r =
      app.call("notifyCall", Value(ValueList{Value(kCallId), Value("!room:kiv.local")}));
  EXPECT_TRUE(r.isSuccess() && r.value == Value(true));
  ASSERT_EQ(server.notifies().size(), 1u);
  // A copy, so the first notice can still be compared after others are recorded.
  const RecordedNotify notice = server.notifies()[0];
  EXPECT_EQ(notice.body, "Входящий звонок");
  EXPECT_EQ(notice.actions,
            QStringList({"default", "Открыть KIV", "accept", "Принять", "decline", "Отклонить"}));
  EXPECT_EQ(notice.hints.value("category").toString(), "call.incoming");
  EXPECT_EQ(notice.hints.value("suppress-sound").toBool(), true);
  EXPECT_EQ(notice.timeout, 45000);
  EXPECT_TRUE(desktop->pendingBalloonPayload().empty());  // no merge window for a notice

  // A second call replaces the first notice.
  app.call("notifyCall", Value(ValueList{Value(kCallId), Value("!room:kiv.local")}));
  ASSERT_EQ(server.notifies().size(), 2u);
  // At most one call notice is up at a time: the newer takes the older one's place by its id.
  EXPECT_EQ(server.notifies()[1].replacesId, notice.id);

  // An action on an id the desktop did not send must be ignored; the total of three links further
  // down would show it.
  server.invokeAction(notice.id + 100, QStringLiteral("accept"));  // not ours
  server.invokeAction(notice.id, QStringLiteral("accept"));
  ASSERT_TRUE(spinUntil([&] { return links.size() == 1; }));
  EXPECT_EQ(links[0], "kivchat://call/" + QByteArray::fromStdString(kCallId) + "/accept");
  EXPECT_TRUE(window.isVisible());

  // The remaining buttons, one round each. A click on the notice itself, the default action,
  // becomes an open link and does not accept the call.
  for (const auto& [action, suffix] :
       std::vector<std::pair<QString, QByteArray>>{{"decline", "/decline"}, {"default", "/open"}}) {
    window.hide();  // a shown window in front takes no notices
    ASSERT_TRUE(
        app.call("notifyCall", Value(ValueList{Value(kCallId), Value("!room:kiv.local")})).value ==
        Value(true));
    // Each round sends a fresh notice, so the id is taken from the last one recorded.
    server.invokeAction(server.notifies().back().id, action);
    ASSERT_TRUE(spinUntil([&] { return links.back().endsWith(suffix); }));
  }
  EXPECT_EQ(links.size(), 3u);

  window.hide();
  app.call("notifyCall", Value(ValueList{Value(kCallId), Value("!room:kiv.local")}));
  const uint last = server.notifies().back().id;
  EXPECT_TRUE(app.call("dismissCall").isSuccess());
  ASSERT_TRUE(spinUntil([&] { return server.closed() == std::vector<uint>{last}; }));
  server.invokeAction(last, QStringLiteral("accept"));  // too late: dismissed
  // Gives a wrongly accepted action time to produce a link before the count is checked.
  spinFor(100);
  EXPECT_EQ(links.size(), 3u);
}

TEST_F(DesktopNotifyTest, CallFallsBackToABalloon) {
  startDesktop();
  // Upper-case hexadecimal is not a call id.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  EXPECT_TRUE(
      app.call("notifyCall", Value(ValueList{Value(upper), Value("!room:kiv.local")})).value ==
      Value(true));
  ASSERT_EQ(server.notifies().size(), 1u);
  EXPECT_EQ(server.notifies()[0].body, "Входящий звонок");
  EXPECT_EQ(server.notifies()[0].actions, QStringList({"default", "Открыть KIV"}));
  // Unlike the call notice, a balloon opens the merge window. Its payload is the bare chat, with
  // no event or count.
  EXPECT_EQ(desktop->pendingBalloonPayload(), "!room:kiv.local");
  // A second call during that balloon's window gets nothing.
  EXPECT_TRUE(
      app.call("notifyCall", Value(ValueList{Value(upper), Value("!room:kiv.local")})).value ==
      Value(false));
}

TEST_F(DesktopNotifyTest, ServiceWithoutActionsGetsTheBalloon) {
  // The service can show text but has no buttons, so accept and decline could not be offered even
  // with a valid call id.
  startDesktop({"body"});
  EXPECT_TRUE(app.call("notifyCall", Value(ValueList{Value(kCallId), Value("!r")})).value ==
              Value(true));
  ASSERT_EQ(server.notifies().size(), 1u);
  EXPECT_EQ(server.notifies()[0].body, "Входящий звонок");
  // The balloon is marked as a plain call, while the notice with buttons carries call.incoming.
  EXPECT_EQ(server.notifies()[0].hints.value("category").toString(), "call");
  // Without body markup the text goes as it is.
  app.call("notifyPreview", Value(ValueList{Value("!r\n$e\n1"), Value("a <b> c")}));
  EXPECT_EQ(server.notifies().back().body, "a <b> c");
}

TEST_F(DesktopNotifyTest, WithoutAServiceTheTrayBalloonIsUsed) {
  startDesktop(kFullCapabilities, false);
  EXPECT_TRUE(notify("!a\n$e\n2"));
  ASSERT_EQ(tray.balloons.size(), 1u);
  EXPECT_EQ(tray.balloons[0], "Новые сообщения: 2");
  // There is no service for a notice, and the balloon is still taken by the messages of the other
  // chat.
  EXPECT_TRUE(app.call("notifyCall", Value(ValueList{Value(kCallId), Value("!b")})).value ==
              Value(false));
  // The tray has no service to report the click, so the test calls the handler directly. It opens
  // the chat and ends the merge window.
  desktop->balloonClicked();
  ASSERT_TRUE(spinUntil([&] { return !app.received.empty(); }));
  EXPECT_EQ(app.received[0].method, "openRoom");
  // The click brought the window up, and while it is in front the call would be refused.
  window.hide();
  // The call now has no notice but gets the tray's balloon.
  EXPECT_TRUE(app.call("notifyCall", Value(ValueList{Value(kCallId), Value("!b")})).value ==
              Value(true));
  EXPECT_EQ(tray.balloons.back(), "Входящий звонок");
}

TEST_F(DesktopNotifyTest, NoServiceAndNoTrayRefuses) {
  // Must come before startDesktop, because the tray is tried while the desktop is being built.
  tray.available = false;
  startDesktop(kFullCapabilities, false);
  EXPECT_FALSE(notify("!a\n$e\n2"));
  // A message that could not be shown leaves nothing pending, so it does not block the next chat.
  EXPECT_TRUE(desktop->pendingBalloonPayload().empty());
}

}  // namespace
