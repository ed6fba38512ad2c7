/*
 * Checks how the application works with the desktop host that embeds it: start-up, diagnostic
 * event names, host calls with their defaults, settings switches and the text scale of the root.
 * In the host tests a FakeHost holds one end of an in-process link and the static WindowsDesktop
 * uses the other. Deliveries wait for the Qt event loop, so results are awaited with spinUntil;
 * with no host installed the answer comes before the call returns. WindowsDesktop is process-wide
 * state, which the fixture installs before each of its tests and uninstalls afterwards.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <optional>
#include <vector>

#include "kiv/embedding/method_channel.h"
#include "settings/windows_desktop.h"
#include "shell/app_entry.h"
#include "shell/error_hooks.h"
#include "shell/kiv_orvo.h"
#include "ui/theme.h"
#include "qt/quiet_exit.h"

using namespace kiv;
using embedding::MethodCall;
using embedding::MethodResult;
using embedding::Value;

namespace {

QApplication& app() {
  // QApplication keeps a reference to argc and uses argv for as long as it lives, so both have to
  // be static like the instance.
  static int argc = 1;
  static char name[] = "app_shell_tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: tearing Qt down during exit races its own statics.
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

// Handles events in slices of up to 10 ms until pred holds or ms has passed. The predicate is
// evaluated once more for the result, so a condition met in the last slice still counts; it runs
// at least twice and must tolerate that.
template <typename Pred>
bool spinUntil(Pred pred, int ms = 3000) {
  QElapsedTimer timer;
  timer.start();
  while (!pred() && timer.elapsed() < ms)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return pred();
}

// The host's end of "kiv/windows-desktop", answering as a test sets it up.
class FakeHost {
 public:
  // The handler captures this, so the object must stay where it was built. It records a call
  // before answering, which means calls also holds those that end in an error; with no answer set,
  // each call gets notImplemented.
  explicit FakeHost(embedding::MessengerLink& link)
      : channel_(link.hostEnd(), "kiv/windows-desktop") {
    channel_.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
      calls.push_back(call);
      if (answer) {
        answer(call, result);
      } else {
        result.notImplemented();
      }
    });
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.method == "diagnosticEvent") out.push_back(*c.argument.getIf<std::string>());
    }
    return out;
  }
  std::vector<MethodCall> calls;
  std::function<void(const MethodCall&, MethodResult&)> answer;

 private:
  embedding::MethodChannel channel_;
};

// host is declared after link because it is built on it, and so is destroyed before it. Its
// handler is in place before SetUp installs the app's end, so the first call already finds a
// listener.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    WindowsDesktop::install(&link.appEnd());
  }
  void TearDown() override { WindowsDesktop::uninstall(); }
  embedding::MessengerLink link;
  FakeHost host{link};
};

}  // namespace

TEST(AppEntry, StartLinkIsTheFirstKivchatArgument) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> link;
  } rows[] = {
      {"none", {}, std::nullopt},
      {"no link", {"--x", "https://example.org"}, std::nullopt},
      {"any position", {"--x", "kivchat://profile/anna"}, "kivchat://profile/anna"},
      {"first of several", {"kivchat://server/a", "kivchat://call/b"}, "kivchat://server/a"},
      {"upper-case scheme", {"KIVCHAT://call/b"}, std::nullopt},
      {"any kivchat path", {"kivchat://other"}, "kivchat://other"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(startLinkFrom(row.arguments), row.link);
  }
}

TEST(DesktopEvents, NamesInDeclaredOrder) {
  const char* expected[] = {"ui.start",
                            "ui.framework_error",
                            "ui.unhandled_error",
                            "voice.connecting",
                            "voice.connected",
                            "voice.disconnected",
                            "voice.reconnected",
                            "voice.retry_scheduled",
                            "voice.retry_exhausted",
                            "voice.camera_on_requested",
                            "voice.camera_off_requested",
                            "voice.mic_on_requested",
                            "voice.mic_off_requested",
                            "voice.audio_route_change",
                            "voice.share_start_requested",
                            "voice.share_stop_requested",
                            "voice.media_error",
                            "voice.closed",
                            "update.install_requested"};
  // Adding an event without extending the table stops the build. Reordering the enum fails the
  // comparison in the loop, since the position of a name is its enum value.
  static_assert(sizeof(expected) / sizeof(expected[0]) == kDesktopEventCount);
  const QRegularExpression alphabet(QStringLiteral("^[a-z_.]+$"));
  for (int i = 0; i < kDesktopEventCount; ++i) {
    EXPECT_STREQ(desktopEventName(static_cast<DesktopEvent>(i)), expected[i]);
    EXPECT_TRUE(alphabet.match(QString::fromLatin1(expected[i])).hasMatch());
  }
}

TEST_F(ShellTest, EntryRecordsStartAndFrameworkErrorsAndReturnsTheRoot) {
  // Static because a message handler is a plain function pointer: its lambda can't capture a
  // local.
  static int previousSeen = 0;
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type == QtCriticalMsg) ++previousSeen;
  });
  embedding::AppEntryArguments arguments;
  arguments.messenger = &link.appEnd();
  arguments.arguments = {"--x", "kivchat://call/abc/open"};
  std::unique_ptr<QObject> root(kiv_app_main(&arguments));
  auto* orvo = qobject_cast<KivOrvo*>(root.get());
  ASSERT_NE(orvo, nullptr);
  EXPECT_EQ(orvo->startLink(), QString("kivchat://call/abc/open"));
  EXPECT_EQ(orvo->windowTitle(), "KIV");
  EXPECT_TRUE(host.events().empty());  // recorded without waiting: nothing delivered yet

  qCritical("a framework error");
  qCritical("another one");
  ASSERT_TRUE(spinUntil([&] { return host.events().size() == 3; }));
  EXPECT_EQ(host.events(),
            (std::vector<std::string>{"ui.start", "ui.framework_error", "ui.framework_error"}));
  EXPECT_EQ(previousSeen, 2);  // the earlier handler still sees every error

  bool earlierHookRan = false;
  // The entry's hook chains to the one before it; run it through a new one.
  auto entryHook = setUnhandledErrorHook([&](std::exception_ptr) {
    earlierHookRan = true;
    return false;
  });
  // Each call returns the hook it replaces: the first handed out the entry's hook, this one puts
  // it back. The report below then goes through it and adds the fourth event.
  auto ours = setUnhandledErrorHook(entryHook);
  reportUnhandledError(std::make_exception_ptr(std::runtime_error("x")));
  ASSERT_TRUE(spinUntil([&] { return host.events().size() == 4; }));
  EXPECT_EQ(host.events().back(), "ui.unhandled_error");
  // The handler is process-wide; null brings back Qt's default for the tests that follow.
  qInstallMessageHandler(nullptr);

  // Once the root is gone the app no longer talks on the link.
  root.reset();
  std::optional<bool> active;
  WindowsDesktop::isActive([&](bool v) { active = v; });
  EXPECT_EQ(active, true);  // answered at once, without a host
  EXPECT_EQ(host.calls.size(), 4u);
}

TEST_F(ShellTest, EntryRefusesAnotherAbi) {
  embedding::AppEntryArguments arguments;
  arguments.abiVersion = embedding::kAppEntryAbiVersion + 1;
  EXPECT_EQ(kiv_app_main(&arguments), nullptr);
  EXPECT_EQ(kiv_app_main(nullptr), nullptr);
}

TEST_F(ShellTest, HostFailuresBecomeEachRoutinesDefault) {
  // Covers several kinds of outcome: isActive gets notImplemented and defaults to true,
  // openDiagnostics gets an error and openKlipy a null, both giving false. captureProtection shows
  // that a proper answer is passed through.
  host.answer = [](const MethodCall& call, MethodResult& result) {
    if (call.method == "openDiagnostics") {
      result.error("anything");
    } else if (call.method == "captureProtection") {
      result.success(Value(true));
    } else if (call.method == "openKlipy") {
      result.success(Value());  // null
    } else {
      result.notImplemented();
    }
  };
  std::optional<bool> active, diagnostics, capture, klipy;
  // The order of the six calls fixes the indexes used below: 3 is openKlipy, 4 showVoiceControls,
  // 5 setUnread. The last two take no callback, so the wait also counts the recorded calls.
  WindowsDesktop::isActive([&](bool v) { active = v; });
  WindowsDesktop::openDiagnostics([&](bool v) { diagnostics = v; });
  WindowsDesktop::setCaptureProtection(true, [&](bool v) { capture = v; });
  WindowsDesktop::openKlipy([&](bool v) { klipy = v; });
  WindowsDesktop::showVoiceControls();
  WindowsDesktop::setUnread(7);
  ASSERT_TRUE(spinUntil(
      [&] { return active && diagnostics && capture && klipy && host.calls.size() == 6; }));
  EXPECT_TRUE(*active);
  EXPECT_FALSE(*diagnostics);
  EXPECT_TRUE(*capture);
  EXPECT_FALSE(*klipy);
  EXPECT_EQ(*host.calls[3].argument.getIf<std::string>(), "");
  EXPECT_TRUE(host.calls[4].argument ==
              Value(embedding::ValueList{Value(false), Value(false), Value(false), Value(false)}));
  EXPECT_TRUE(host.calls[5].argument.is<std::int32_t>());

  // With no host at all.
  WindowsDesktop::uninstall();
  std::optional<bool> aloneActive, aloneDiagnostics;
  WindowsDesktop::isActive([&](bool v) { aloneActive = v; });
  WindowsDesktop::openDiagnostics([&](bool v) { aloneDiagnostics = v; });
  WindowsDesktop::record(DesktopEvent::voiceClosed);
  EXPECT_EQ(aloneActive, true);
  EXPECT_EQ(aloneDiagnostics, false);
}

TEST_F(ShellTest, StreamsReachOnlyPresentListeners) {
  int resumed = 0;
  WindowsDesktop::reportPowerResumed();  // nobody listens: lost
  auto connection = QObject::connect(&WindowsDesktop::streams(),
                                     &WindowsDesktopStreams::powerResumed, [&] { ++resumed; });
  WindowsDesktop::reportPowerResumed();
  // streams() outlives the test while the slot captures locals by reference, so the connection has
  // to be cut before they go.
  QObject::disconnect(connection);
  EXPECT_EQ(resumed, 1);
  QString action;
  connection = QObject::connect(&WindowsDesktop::streams(), &WindowsDesktopStreams::voiceAction,
                                [&](const QString& a) { action = a; });
  WindowsDesktop::receiveVoiceAction(QStringLiteral("leave"));
  QObject::disconnect(connection);
  EXPECT_EQ(action, "leave");
}

TEST_F(ShellTest, SwitchShowsOnlyWhatTheHostConfirms) {
  bool refuseWrite = false;
  host.answer = [&](const MethodCall& call, MethodResult& result) {
    if (call.method == "notificationsEnabled") {
      result.success(Value(false));
    } else if (call.method == "setNotificationsEnabled") {
      if (refuseWrite) {
        result.error("save_failed");
      } else {
        result.success(Value(false));  // the host kept another value
      }
    } else {
      result.notImplemented();
    }
  };
  WindowsDesktopSwitch row(QStringLiteral("notificationsEnabled"),
                           QStringLiteral("setNotificationsEnabled"),
                           QStringLiteral("Уведомления на рабочем столе"),
                           QStringLiteral("Предпросмотр настраивается отдельно для каждого чата."),
                           QStringLiteral("notifications"));
  row.show();
  ASSERT_TRUE(spinUntil([&] { return row.value().has_value(); }));
  EXPECT_FALSE(*row.value());
  EXPECT_TRUE(row.toggle()->isEnabled());

  // The switch is off, so the click asks for true; the host answers false and that answer wins.
  // Busy is set within the click, which disables the control and keeps a second write from
  // overlapping the first.
  row.toggle()->click();
  EXPECT_TRUE(row.isBusy());
  EXPECT_FALSE(row.toggle()->isEnabled());
  ASSERT_TRUE(spinUntil([&] { return !row.isBusy(); }));
  EXPECT_FALSE(row.toggle()->isChecked());  // shown as the host answered
  EXPECT_FALSE(row.hasFailed());

  // A write that fails keeps the last confirmed value and leaves the control usable, unlike a
  // failed first read, where there is no value to start from.
  refuseWrite = true;
  row.toggle()->click();
  ASSERT_TRUE(spinUntil([&] { return !row.isBusy(); }));
  EXPECT_TRUE(row.hasFailed());
  EXPECT_FALSE(row.toggle()->isChecked());
  EXPECT_TRUE(row.toggle()->isEnabled());  // may be tried again
  EXPECT_EQ(row.shownSubtitle(), QString::fromUtf8(WindowsDesktopSwitch::kFailureText));
}

TEST_F(ShellTest, SwitchWithoutAHostHandlerFailsAndStaysOff) {
  WindowsDesktopSwitch row(QStringLiteral("startupEnabled"), QStringLiteral("setStartupEnabled"),
                           QStringLiteral("Запускать KIV вместе с Linux"),
                           QStringLiteral("Приложение откроется в фоне рядом с часами."),
                           QStringLiteral("startup"));
  row.show();
  // host has no answer set, so the first read ends in notImplemented and no click is needed to
  // reach the failed state.
  ASSERT_TRUE(spinUntil([&] { return row.hasFailed(); }));
  EXPECT_FALSE(row.toggle()->isChecked());
  EXPECT_FALSE(row.toggle()->isEnabled());
  EXPECT_EQ(row.shownSubtitle(), QString::fromUtf8(WindowsDesktopSwitch::kFailureText));
}

TEST(KivOrvoRoot, TextScaleMultipliesThePlatformScaling) {
  EXPECT_FALSE(KivOrvo::textScaleFactor(1.0, 17.5).has_value());
  // 17.5 is what a size of 14 becomes at a system factor of 1.25. Multiplied by 1.5 that gives
  // 1.875, and 14 × 1.875 = 26.25. With an app scale of 1.0 there is no factor at all, even for
  // the same 17.5.
  auto factor = KivOrvo::textScaleFactor(1.5, 17.5);  // a system text scale of 125 %
  ASSERT_TRUE(factor.has_value());
  EXPECT_DOUBLE_EQ(14.0 * *factor, 26.25);

  app();
  KivOrvo root(std::nullopt);
  EXPECT_FALSE(root.startLink().has_value());
  EXPECT_EQ(root.displaySettings(), (DisplaySettings{0.0, 1.0}));
  const int before = root.font().pixelSize();
  root.onDisplay(DisplaySettings{-1.0, 1.5});
  EXPECT_EQ(root.font().pixelSize(), qRound(before * 1.5));
  EXPECT_DOUBLE_EQ(root.property("kivDensity").toDouble(), -1.0);
  // Painted rows and sized controls follow the same scale.
  EXPECT_DOUBLE_EQ(ui::Theme::textScale(), 1.5);
  // Theme's scale is static, so this also resets it for later tests.
  root.onDisplay(DisplaySettings{0.0, 1.0});
  EXPECT_DOUBLE_EQ(ui::Theme::textScale(), 1.0);
}
