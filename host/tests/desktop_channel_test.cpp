// The desktop channel's methods, the two settings, the tray and its menu,
// close-to-tray and the exit sequence, and logind's power signals.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QSettings>
#include <QWidget>

#include "desktop_integration.h"
#include "desktop_test_support.h"
#include "private_bus.h"

using namespace kiv::host;
using kiv::embedding::MethodResponse;
using kiv::embedding::Value;
using kiv::embedding::ValueList;

namespace {

// Fixture for tests that drive a real DesktopIntegration from the app's end of a messenger link.
// The tray, the URL opener and the window destruction are replaced by recorders held in the
// fixture, so a test makes a channel call and then looks at what was recorded. The desktop itself
// is a local of each test body and therefore dies before the link and the records it points to.
class DesktopChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { desktopTestApp(); }

  // A desktop with a recording tray; no session bus, so no notification service.
  std::unique_ptr<DesktopIntegration> makeDesktop(QWidget* window = nullptr,
                                                  bool trayAvailable = true) {
    // Set before the desktop is built, because its constructor already tries to add the tray icon.
    tray.available = trayAvailable;
    DesktopOptions options;
    // The desktop owns the tray object, but what it records goes to the fixture's TrayRecord,
    // which stays readable after the options are moved away and can be changed while the desktop
    // runs.
    options.tray = std::make_unique<RecordingTray>(&tray);
    options.sessionBus = QDBusConnection(QStringLiteral("none"));
    options.systemBus = QDBusConnection(QStringLiteral("none"));
    // Returning true makes openKlipy answer true; the URL is kept for the test and no browser
    // starts.
    options.openUrl = [this](const QUrl& url) {
      opened.push_back(url);
      return true;
    };
    // The space in the folder name is deliberate: the start-at-login test checks that the path is
    // quoted in the Exec line.
    options.programPath = QStringLiteral("/opt/KIV apps/kiv_orvo");
    auto desktop = std::make_unique<DesktopIntegration>(window, link.hostEnd(), std::move(options));
    // Replaced after construction, so the exit tests can count destructions while their window
    // object stays alive.
    desktop->destroyWindow = [this]() { ++destroyed; };
    return desktop;
  }

  static bool isValue(const MethodResponse& r, const Value& v) {
    return r.isSuccess() && r.value == v;
  }
  // Matches an error that has a code and nothing else: a message or details would make it fail.
  static bool isError(const MethodResponse& r, const std::string& code) {
    return r.isError() && r.errorCode == code && r.errorMessage.empty() && r.errorDetails.isNull();
  }

  // Must stay above app, which is built from its app end; members are initialised in declaration
  // order and destroyed in reverse.
  kiv::embedding::MessengerLink link;
  AppEnd app{link.appEnd()};
  TrayRecord tray;
  std::vector<QUrl> opened;
  int destroyed = 0;
};

TEST_F(DesktopChannelTest, MethodsCheckTheirArgumentsAndAnswerOnce) {
  auto desktop = makeDesktop();
  struct Case {
    const char* method;
    Value argument;
    std::function<bool(const MethodResponse&)> expect;
  };
  // One character over the limit: 121 is refused, while the 120 letters Z in the table are
  // accepted.
  const std::string longId(121, 'a');
  // The cases run in order against one desktop, so what they leave behind adds up and is checked
  // after the loop. Malformed arguments do not share one kind of answer: notify and
  // diagnosticEvent say false, unread and voiceControls answer null and change nothing, and the
  // settings and openKlipy return an error code. The method quit is not implemented here because
  // no exit has been requested; the exit test shows it accepted afterwards.
  const std::vector<Case> cases = {
      {"diagnosticEvent", Value(std::int32_t{3}), [](auto& r) { return isValue(r, Value(false)); }},
      {"diagnosticEvent", Value("voice.connected"),
       [](auto& r) { return isValue(r, Value(true)); }},
      {"notificationsEnabled", Value(), [](auto& r) { return isValue(r, Value(true)); }},
      {"setNotificationsEnabled", Value("yes"),
       [](auto& r) { return isError(r, "invalid_setting"); }},
      {"notify", Value(std::int32_t{1}), [](auto& r) { return isValue(r, Value(false)); }},
      {"notifyPreview", Value(ValueList{Value("!r:x\n$e\n1")}),
       [](auto& r) { return isValue(r, Value(false)); }},
      {"notifyPreview", Value(ValueList{Value("!r:x\n$e\n1"), Value(true)}),
       [](auto& r) { return isValue(r, Value(false)); }},
      {"notifyCall", Value("0123456789abcdef0123456789abcdef"),
       [](auto& r) { return isValue(r, Value(false)); }},
      {"dismissCall", Value(), [](auto& r) { return isValue(r, Value()); }},
      {"active", Value(), [](auto& r) { return isValue(r, Value(false)); }},
      {"captureProtection", Value(std::int32_t{1}),
       [](auto& r) { return isError(r, "invalid_setting"); }},
      {"captureProtection", Value(true), [](auto& r) { return isValue(r, Value(false)); }},
      {"openKlipy", Value(std::int32_t{5}), [](auto& r) { return isError(r, "invalid_gif"); }},
      {"openKlipy", Value(longId), [](auto& r) { return isError(r, "invalid_gif"); }},
      {"openKlipy", Value("abc/def"), [](auto& r) { return isError(r, "invalid_gif"); }},
      {"openKlipy", Value(""), [](auto& r) { return isValue(r, Value(true)); }},
      {"openKlipy", Value(std::string(120, 'Z')), [](auto& r) { return isValue(r, Value(true)); }},
      {"openKlipy", Value("abc-1_X"), [](auto& r) { return isValue(r, Value(true)); }},
      {"unread", Value("5"), [](auto& r) { return isValue(r, Value()); }},
      {"startupEnabled", Value(), [](auto& r) { return isValue(r, Value(false)); }},
      {"setStartupEnabled", Value(false), [](auto& r) { return isValue(r, Value(false)); }},
      {"setStartupEnabled", Value(std::int32_t{1}),
       [](auto& r) { return isError(r, "startup_setting_failed"); }},
      {"quit", Value(), [](auto& r) { return r.isNotImplemented(); }},
      {"Quit", Value(), [](auto& r) { return r.isNotImplemented(); }},
      {"voiceControls", Value(ValueList{Value(true), Value(true), Value(true)}),
       [](auto& r) { return isValue(r, Value()); }},
      {"updateExitNow", Value(), [](auto& r) { return r.isNotImplemented(); }},
  };
  for (const Case& c : cases) {
    // Adds the method name to a failure message, since the expectation is the same line for each
    // case.
    SCOPED_TRACE(std::string(c.method));
    EXPECT_TRUE(c.expect(app.call(c.method, c.argument)));
  }
  // Three openKlipy cases were accepted: the empty id, the 120 letters and the mixed one. The
  // refused ones must not have opened anything, and the empty id leads to the site's front page
  // without a gifs path.
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0].toString(), "https://klipy.com/");
  EXPECT_EQ(opened[1].toString(), "https://klipy.com/gifs/" + QString(120, 'Z'));
  EXPECT_EQ(opened[2].toString(), "https://klipy.com/gifs/abc-1_X");
  // The three-element list changed nothing.
  EXPECT_FALSE(desktop->voiceActive());
  // The string "5" sent to unread was answered but not counted.
  EXPECT_EQ(desktop->unreadCount(), 0);
  EXPECT_FALSE(desktop->exitRequested());
  EXPECT_EQ(destroyed, 0);
}

TEST_F(DesktopChannelTest, VoiceControlsTakeOnlyTrueAsSet) {
  auto desktop = makeDesktop();
  // The list holds, in order: voice active, microphone on, output muted, connected. The integer 1
  // in the second place is not the boolean true, so the microphone reads as off.
  EXPECT_TRUE(isValue(app.call("voiceControls", Value(ValueList{Value(true), Value(std::int32_t{1}),
                                                                Value(false), Value(true)})),
                      Value()));
  EXPECT_TRUE(desktop->voiceActive());
  EXPECT_FALSE(desktop->voiceMicrophoneOn());
  EXPECT_FALSE(desktop->voiceOutputMuted());
  EXPECT_TRUE(desktop->voiceConnected());
  // Five elements are as wrong as three: the list is ignored as a whole, so the true in the second
  // place does not turn the microphone on.
  app.call("voiceControls",
           Value(ValueList{Value(true), Value(true), Value(true), Value(true), Value(true)}));
  EXPECT_FALSE(desktop->voiceMicrophoneOn());
}

TEST_F(DesktopChannelTest, NotificationSettingIsStoredAndReadBack) {
  {
    // The inner block destroys this desktop before the next one is made, so the later read has to
    // come from the stored file and not from memory.
    auto desktop = makeDesktop();
    EXPECT_TRUE(isValue(app.call("setNotificationsEnabled", Value(false)), Value(false)));
    EXPECT_TRUE(isValue(app.call("notificationsEnabled"), Value(false)));
  }
  // Read through a separate QSettings object, which shows the value reached the store under this
  // organisation, application and key, with off written as 0.
  EXPECT_EQ(QSettings(QStringLiteral("KIV"), QStringLiteral("Windows"))
                .value("DesktopNotifications")
                .toInt(),
            0);
  EXPECT_TRUE(QFileInfo::exists(testHome().filePath("config/KIV/Windows.conf")));
  {
    auto desktop = makeDesktop();
    EXPECT_FALSE(desktop->notificationsEnabled());
    EXPECT_TRUE(isValue(app.call("setNotificationsEnabled", Value(true)), Value(true)));
  }
  // A value that is not a number counts as on.
  QSettings(QStringLiteral("KIV"), QStringLiteral("Windows"))
      .setValue("DesktopNotifications", "off");
  // A new desktop is made because the text was written behind the back of the earlier ones, which
  // are gone by now.
  EXPECT_TRUE(makeDesktop()->notificationsEnabled());
}

TEST_F(DesktopChannelTest, NotificationSettingThatCannotBeSavedChangesNothing) {
  // Built while the settings path is still usable, so the failure below comes from the save and
  // not from start-up.
  auto desktop = makeDesktop();
  // The settings file's place is taken by a folder, so it cannot be written.
  const QString file = testHome().filePath("config/KIV/Windows.conf");
  // An existing settings file has to go first, as a folder cannot be created where a file stands.
  QFile::remove(file);
  ASSERT_TRUE(QDir().mkpath(file));
  EXPECT_TRUE(isError(app.call("setNotificationsEnabled", Value(false)), "save_failed"));
  // The failed save must leave the value in memory untouched too; otherwise the setting would read
  // as off now and come back on at the next start.
  EXPECT_TRUE(desktop->notificationsEnabled());
  EXPECT_TRUE(isValue(app.call("notificationsEnabled"), Value(true)));
  // Frees the path again, so later tests can store their settings there.
  QDir(file).removeRecursively();
}

TEST_F(DesktopChannelTest, StartAtLoginEntryAppearsAndDisappears) {
  auto desktop = makeDesktop();
  // The path lies under the test's own home folder, so no real autostart entry is touched.
  const QString entry = testHome().filePath("config/autostart/kiv_orvo.desktop");
  EXPECT_TRUE(isValue(app.call("setStartupEnabled", Value(true)), Value(true)));
  QFile file(entry);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray text = file.readAll();
  EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
  EXPECT_TRUE(text.contains("\nType=Application\n"));
  // The quotes keep the path with its space together as one program name, and the --background
  // argument stays outside them.
  EXPECT_TRUE(text.contains("\nExec=\"/opt/KIV apps/kiv_orvo\" --background\n"));
  EXPECT_TRUE(isValue(app.call("startupEnabled"), Value(true)));
  EXPECT_TRUE(isValue(app.call("setStartupEnabled", Value(true)), Value(true)));  // written again
  EXPECT_TRUE(isValue(app.call("setStartupEnabled", Value(false)), Value(false)));
  EXPECT_FALSE(QFileInfo::exists(entry));
  // Turning off an entry that is already gone counts as success, so the call can be repeated
  // freely.
  EXPECT_TRUE(isValue(app.call("setStartupEnabled", Value(false)), Value(false)));
  EXPECT_TRUE(isValue(app.call("startupEnabled"), Value(false)));

  // The autostart folder cannot be made: the setting fails and stays off.
  const QString folder = testHome().filePath("config/autostart");
  // The folder exists from the steps above and must be removed before a plain file can take its
  // name.
  ASSERT_TRUE(QDir(folder).removeRecursively());
  {
    // The block closes the file at its end but leaves it on disk, where it stands in the way of
    // the folder.
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
  EXPECT_TRUE(isError(app.call("setStartupEnabled", Value(true)), "startup_setting_failed"));
  EXPECT_TRUE(isValue(app.call("startupEnabled"), Value(false)));
  // Removes the blocking file so that the autostart folder can be created again.
  QFile::remove(folder);
}

TEST_F(DesktopChannelTest, GifSiteFollowsItsSetting) {
  auto desktop = makeDesktop();
  // Set after the desktop was built, so the test also shows that the variable is read at the time
  // of the call. The path of the setting is kept: /base followed by /gifs/abc.
  qputenv("KIV_GIF_SITE_URL", "https://gifs.kiv.local/base");
  app.call("openKlipy", Value("abc"));
  qputenv("KIV_GIF_SITE_URL", "http://plain.example/");  // not https: the built-in site
  app.call("openKlipy", Value("abc"));
  // The environment belongs to the whole process, so the variable must not outlive this test.
  qunsetenv("KIV_GIF_SITE_URL");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].toString(), "https://gifs.kiv.local/base/gifs/abc");
  EXPECT_EQ(opened[1].toString(), "https://klipy.com/gifs/abc");
}

TEST_F(DesktopChannelTest, UnreadCountDrivesTipAndBadge) {
  auto desktop = makeDesktop();
  ASSERT_TRUE(desktop->trayIconAdded());
  ASSERT_EQ(tray.icons.size(), 1u);  // the plain icon, when added
  // A copy and not a reference, because the vector of icons grows below and may move its elements.
  const QImage plain = tray.icons[0];
  EXPECT_EQ(tray.tip, "KIV");

  app.call("unread", Value(std::int32_t{3}));
  EXPECT_EQ(tray.tip, "KIV · непрочитанных: 3");
  ASSERT_EQ(tray.icons.size(), 2u);
  // This pixel is the centre of the badge dot, so its colour tells a badged icon from the plain
  // one.
  EXPECT_EQ(tray.icons[1].pixel(25, 24), 0xFFEC515Cu);
  app.call("unread", Value(std::int32_t{5}));
  EXPECT_EQ(tray.tip, "KIV · непрочитанных: 5");
  EXPECT_EQ(tray.icons.size(), 3u);  // a new badge again
  app.call("unread", Value(std::int32_t{0}));
  EXPECT_EQ(tray.tip, "KIV");
  ASSERT_EQ(tray.icons.size(), 4u);
  // Going back to zero restores the very same picture that was set when the icon was added.
  EXPECT_EQ(tray.icons[3], plain);
  app.call("unread", Value(std::int32_t{0}));
  EXPECT_EQ(tray.icons.size(), 4u);  // the tip only
  // The count is taken from a 32-bit integer; the same kind of number as a 64-bit value is
  // ignored, so the count stays at the 0 set before.
  app.call("unread", Value(std::int64_t{7}));
  EXPECT_EQ(desktop->unreadCount(), 0);
}

TEST_F(DesktopChannelTest, WithoutATrayTheCountIsOnlyRemembered) {
  auto desktop = makeDesktop(nullptr, false);
  EXPECT_FALSE(desktop->trayIconAdded());
  // The count must be stored even though there is no icon to draw on, since addTrayIcon below
  // relies on it.
  app.call("unread", Value(std::int32_t{4}));
  EXPECT_EQ(desktop->unreadCount(), 4);
  EXPECT_TRUE(tray.icons.empty());
  // A tray host that appears later gets the count at once.
  tray.available = true;
  EXPECT_TRUE(desktop->addTrayIcon());
  EXPECT_EQ(tray.tip, "KIV · непрочитанных: 4");
  EXPECT_EQ(tray.icons.back().pixel(25, 24), 0xFFEC515Cu);
}

TEST(BadgeImage, DotAndRingOverTheIcon) {
  // This test does not use the fixture, so it sets up the application itself; QPixmap needs one.
  desktopTestApp();
  QImage green(32, 32, QImage::Format_ARGB32);
  // An even colour makes it certain which pixels the badge left alone.
  green.fill(QColor(0, 200, 0));
  const QImage badge = DesktopIntegration::makeBadgeImage(QIcon(QPixmap::fromImage(green)));
  ASSERT_EQ(badge.size(), QSize(32, 32));
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Squared distance from the dot's centre at (25, 24). Up to 27 is the dot, up to 42 the
      // ring, and beyond that the icon shows. On row 24, x = 30 gives 25 and is dot, x = 31 gives
      // 36 and is ring, x = 18 gives 49 and stays green.
      const int d = (x - 25) * (x - 25) + (y - 24) * (y - 24);
      const QRgb want = d <= 27 ? 0xFFEC515Cu : d <= 42 ? 0xFF202020u : 0xFF00C800u;
      // An assertion and not an expectation, so a wrong badge stops at the first bad pixel instead
      // of reporting up to 1024 of them.
      ASSERT_EQ(badge.pixel(x, y), want) << x << "," << y;
    }
  }
  // An empty icon has no picture to draw on, and the result is a null image.
  EXPECT_TRUE(DesktopIntegration::makeBadgeImage(QIcon()).isNull());
}

TEST_F(DesktopChannelTest, TrayMenuFollowsWindowAndVoiceState) {
  QWidget window;
  auto desktop = makeDesktop(&window);
  // Turns the menu into one line of text, so order, ids, grey state and default item are compared
  // together. Id 0 marks a separator.
  auto describe = [&]() {
    QStringList out;
    for (const TrayMenuItem& item : desktop->trayMenuItems()) {
      out << (item.id == 0 ? QStringLiteral("-")
                           : QStringLiteral("%1 %2%3%4")
                                 .arg(item.id)
                                 .arg(item.text)
                                 .arg(item.enabled ? "" : " (grey)")
                                 .arg(item.isDefault ? " (default)" : ""));
    }
    return out.join(QStringLiteral(" | "));
  };
  // The window has not been shown yet, so there is nothing to hide and item 2 is absent.
  EXPECT_EQ(describe(), "1 Открыть KIV (default) | - | 3 Выход из KIV");
  window.show();
  EXPECT_EQ(describe(),
            "1 Открыть KIV (default) | 2 Убрать в область уведомлений | - | 3 Выход из KIV");
  // Active but not connected: the microphone and output items are there but grey, while leaving
  // the channel stays possible. The texts name the action and not the state, so a microphone that
  // is on offers to be switched off.
  app.call("voiceControls", Value(ValueList{Value(true), Value(true), Value(false), Value(false)}));
  EXPECT_EQ(
      describe(),
      "1 Открыть KIV (default) | 2 Убрать в область уведомлений | - | 4 Выключить микрофон (grey) "
      "| "
      "5 Выключить звук участников (grey) | 6 Выйти из голосового канала | - | 3 Выход из KIV");
  // Now connected, with the microphone off and the output muted, so both items are enabled and
  // their texts turn round.
  app.call("voiceControls", Value(ValueList{Value(true), Value(false), Value(true), Value(true)}));
  window.hide();
  EXPECT_EQ(describe(),
            "1 Открыть KIV (default) | - | 4 Включить микрофон | 5 Включить звук участников | "
            "6 Выйти из голосового канала | - | 3 Выход из KIV");

  // The real menu carries the same items; its actions run the commands.
  QMenu menu;
  desktop->fillTrayMenu(menu);
  // Seven actions with the window hidden: open, separator, microphone, output, leave, separator,
  // exit. The indexes used below depend on this order and count the separators.
  ASSERT_EQ(menu.actions().size(), 7);
  EXPECT_EQ(menu.defaultAction(), menu.actions()[0]);
  menu.actions()[2]->trigger();  // the microphone
  menu.actions()[4]->trigger();  // leave
  // The calls travel over the link and arrive when events are processed, so the test waits for
  // them.
  ASSERT_TRUE(spinUntil([&] { return app.received.size() == 2; }));
  EXPECT_EQ(app.received[0].method, "voiceAction");
  EXPECT_TRUE(app.received[0].argument == Value("mic"));
  EXPECT_TRUE(app.received[1].argument == Value("leave"));
  // The number is the item id from the menu text, here the output item, and not its position in
  // the menu.
  desktop->trayCommand(5);
  ASSERT_TRUE(spinUntil([&] { return app.received.size() == 3; }));
  EXPECT_TRUE(app.received[2].argument == Value("output"));
  menu.actions()[0]->trigger();  // open
  ASSERT_TRUE(spinUntil([&] { return window.isVisible(); }));
}

TEST_F(DesktopChannelTest, CloseHidesToTrayOnlyWhileThereIsOne) {
  QWidget window;
  auto desktop = makeDesktop(&window);
  window.show();
  // True means the close was dealt with by hiding the window; false, as in the case without a tray
  // below, means nothing was hidden and the close is left to the caller.
  EXPECT_TRUE(desktop->handleClose());
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(timelineLog().contains(" window.hide_to_tray\r\n"));

  auto trayless = makeDesktop(&window, false);
  window.show();
  EXPECT_FALSE(trayless->handleClose());
}

TEST_F(DesktopChannelTest, ExitAsksTheAppThenQuitDestroysTheWindow) {
  QWidget window;
  auto desktop = makeDesktop(&window);
  EXPECT_EQ(desktop->exitFallbackIntervalMs(), 5000);
  // Command 3 is the exit item of the tray menu. It only asks the app to finish; the window is
  // destroyed when the app answers with quit or when the fallback timer ends.
  desktop->trayCommand(3);
  EXPECT_TRUE(desktop->exitRequested());
  EXPECT_TRUE(desktop->exitFallbackActive());
  ASSERT_TRUE(spinUntil([&] { return !app.received.empty(); }));
  EXPECT_EQ(app.receivedMethods(), std::vector<std::string>{"exit"});
  EXPECT_TRUE(timelineLog().contains(" tray.exit_requested\r\n"));

  // While the exit runs: no menu, no showing, the close button only hides.
  QMenu menu;
  desktop->fillTrayMenu(menu);
  EXPECT_TRUE(menu.actions().isEmpty());
  desktop->trayCommand(1);
  desktop->showFromOtherInstance();
  EXPECT_FALSE(window.isVisible());
  // A second exit request while one is running must not reach the app again, which the count of
  // one received call below confirms.
  desktop->trayCommand(3);
  EXPECT_TRUE(isValue(app.call("notify", Value("!r:x\n$e\n1")), Value(false)));
  EXPECT_EQ(app.received.size(), 1u);

  // The same call is not implemented before an exit is requested; now it completes the sequence.
  EXPECT_TRUE(isValue(app.call("quit"), Value()));
  ASSERT_TRUE(spinUntil([&] { return destroyed == 1; }));
  // The timer has to be stopped by quit, or it would destroy the window a second time.
  EXPECT_FALSE(desktop->exitFallbackActive());
}

TEST_F(DesktopChannelTest, WithoutQuitTheFallbackDestroysTheWindow) {
  tray.available = true;
  // The options are filled in by hand because makeDesktop has no way to shorten the fallback.
  DesktopOptions options;
  options.tray = std::make_unique<RecordingTray>(&tray);
  options.sessionBus = QDBusConnection(QStringLiteral("none"));
  options.systemBus = QDBusConnection(QStringLiteral("none"));
  // Short enough to wait for, in place of the 5000 ms default that the previous test checks.
  options.exitFallbackMs = 200;
  DesktopIntegration desktop(nullptr, link.hostEnd(), std::move(options));
  desktop.destroyWindow = [this]() { ++destroyed; };
  desktop.trayCommand(3);
  ASSERT_TRUE(spinUntil([&] { return destroyed == 1; }, 3000));
  // Waits longer than the 200 ms fallback once more, so a timer that repeated would be noticed by
  // the count.
  spinFor(300);
  EXPECT_EQ(destroyed, 1);
}

TEST_F(DesktopChannelTest, HeartbeatTellsVisibleFromBackground) {
  QWidget window;
  auto desktop = makeDesktop(&window);
  auto count = [](const char* line) { return timelineLog().count(line); };
  // The timeline log may already hold such lines from earlier tests, so the test compares growth
  // and not totals.
  const auto background = count(" window.heartbeat.background\r\n");
  const auto visible = count(" window.heartbeat.visible\r\n");
  desktop->heartbeat();
  window.show();
  desktop->heartbeat();
  window.showMinimized();
  desktop->heartbeat();
  // Three heartbeats were made: hidden, shown and minimised. The hidden and the minimised one both
  // count as background, hence two against one.
  EXPECT_EQ(count(" window.heartbeat.background\r\n"), background + 2);
  EXPECT_EQ(count(" window.heartbeat.visible\r\n"), visible + 1);
}

TEST_F(DesktopChannelTest, LogindSleepAndShutdownSignals) {
  PrivateBus bus;
  if (!bus.start()) GTEST_SKIP() << "dbus-daemon is not installed";
  // Two connections to one private bus: this one plays logind by owning its service name, the
  // other is handed to the desktop as its system bus.
  QDBusConnection login = QDBusConnection::connectToBus(bus.address(), QStringLiteral("login1"));
  ASSERT_TRUE(login.registerService(QStringLiteral("org.freedesktop.login1")));
  QDBusConnection client =
      QDBusConnection::connectToBus(bus.address(), QStringLiteral("system-client"));
  tray.available = true;
  DesktopOptions options;
  options.tray = std::make_unique<RecordingTray>(&tray);
  options.sessionBus = QDBusConnection(QStringLiteral("none"));
  options.systemBus = client;
  DesktopIntegration desktop(nullptr, link.hostEnd(), std::move(options));
  // The bus handles a connection's messages in order: once this call is
  // answered, the signal matches sent before it are in place.
  ASSERT_TRUE(client.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")));

  // Sends a signal shaped like logind's own. Its boolean is true before the event and false after
  // it, or when it is called off.
  auto emitSignal = [&](const char* name, bool start) {
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QString::fromLatin1(name));
    signal << start;
    login.send(signal);
  };
  // Taken before the first signal, because the log may contain resumes from elsewhere.
  const auto resumes = timelineLog().count(" windows.resume\r\n");
  emitSignal("PrepareForSleep", true);
  ASSERT_TRUE(spinUntil([&] { return timelineLog().contains(" windows.suspend\r\n"); }));
  emitSignal("PrepareForSleep", false);
  // Comparing the whole list shows two things: the resume reached the app, and the suspend before
  // it was logged without a call to the app.
  ASSERT_TRUE(
      spinUntil([&] { return app.receivedMethods() == std::vector<std::string>{"powerResumed"}; }));
  EXPECT_EQ(timelineLog().count(" windows.resume\r\n"), resumes + 1);
  // A cancelled shutdown ends nothing.
  emitSignal("PrepareForShutdown", false);
  // That nothing happens can only be seen by waiting a while before looking at the log.
  spinFor(150);
  EXPECT_FALSE(timelineLog().contains(" windows.end_session\r\n"));
  // Qt keeps connections by name for the whole process, so the names are given back for later use.
  QDBusConnection::disconnectFromBus(QStringLiteral("login1"));
  QDBusConnection::disconnectFromBus(QStringLiteral("system-client"));
}

}  // namespace
