// The desktop against real desktop parts: an X server (Xvfb), a private
// session bus, a tray host of ours that the real tray icon registers with,
// and Debian's dunst as the notification service.

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>
#include <QDir>
#include <QTemporaryDir>
#include <QWidget>

#include "desktop_integration.h"
#include "desktop_test_support.h"
#include "fake_tray_host.h"
#include "private_bus.h"
#include "qt/child_guard.h"
#include "qt/xvfb.h"

using namespace kiv::host;
using kiv::embedding::Value;
using kiv::embedding::ValueList;

namespace {

// Keeps the bus and the X server running for as long as the object lives. If either is missing,
// ready stays false and why holds the text that the skipped tests print.
struct X11Desktop {
  PrivateBus bus;
  kiv::testing::XvfbDisplay xvfb;
  QString display;
  bool ready = false;
  QString why;

  X11Desktop() {
    if (xvfb.display().isEmpty()) {
      why = QString::fromLatin1(xvfb.why());
      return;
    }
    if (!bus.start()) {
      why = "dbus-daemon is not installed";
      return;
    }
    display = xvfb.display();
    ready = true;
  }
};

// Set up before the application, which then runs on the X server and
// reaches the private bus as its session bus.
X11Desktop& x11() {
  // Runs once, on the first call, and the outcome is kept: after a failed setup each later test is
  // skipped for the same reason. The object is never deleted, because the application stays
  // connected to both servers.
  static X11Desktop* desktop = []() {
    auto* d = new X11Desktop();
    if (d->ready) {
      // These must precede the application: Qt picks its platform plugin while QApplication is
      // constructed, and sessionBus() connects once and keeps that connection, so a later change
      // of the address would have no effect.
      setenv("DISPLAY", d->display.toUtf8().constData(), 1);
      setenv("DBUS_SESSION_BUS_ADDRESS", d->bus.address().toUtf8().constData(), 1);
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      // Without these two, Qt does not load the theme of the desktop the tests happen to be
      // started from.
      unsetenv("XDG_CURRENT_DESKTOP");
      unsetenv("QT_QPA_PLATFORMTHEME");
      desktopTestApp();
    }
    return d;
  }();
  return *desktop;
}

QDBusMessage callAndWait(const QDBusMessage& call) {
  // Asynchronous: the object may live on this very thread.
  QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, 5000);
  // The call's own limit of 5 s is shorter than the 6 s spent here, so a silent peer normally ends
  // as an error reply that callers can inspect.
  spinUntil([&] { return pending.isFinished(); }, 6000);
  return pending.reply();
}

QVariant itemProperty(const QString& service, const QString& name) {
  QDBusMessage get = QDBusMessage::createMethodCall(
      service, QStringLiteral("/StatusNotifierItem"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QStringLiteral("org.kde.StatusNotifierItem") << name;
  const QDBusMessage reply = callAndWait(get);
  // A failed read gives an invalid QVariant, and value<T>() on that gives a default T. Callers
  // that poll therefore see an empty image or path and try again.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments()[0].value<QDBusVariant>().variant();
}

// The 32 x 32 image of an a(iiay) pixmap list (ARGB32, network byte order).
QImage pixmap32(const QDBusArgument& argument) {
  QImage found;
  argument.beginArray();
  while (!argument.atEnd()) {
    int width = 0, height = 0;
    QByteArray bytes;
    argument.beginStructure();
    argument >> width >> height >> bytes;
    argument.endStructure();
    // The structure has been read to its end by now, so skipping leaves the argument at the next
    // entry. The length check, 4096 bytes, keeps the loop below inside the array. If no entry
    // fits, the result is a null image.
    if (width != 32 || height != 32 || bytes.size() != 32 * 32 * 4) continue;
    found = QImage(32, 32, QImage::Format_ARGB32);
    for (int i = 0; i < 32 * 32; ++i) {
      // Each pixel is four bytes in the order A, R, G, B, whatever the machine's byte order. For i
      // = 33 they are bytes 132 to 135 and the pixel is (1, 1); qRgba takes alpha last, so p[0]
      // moves to the end.
      const auto* p = reinterpret_cast<const uchar*>(bytes.constData()) + i * 4;
      found.setPixel(i % 32, i / 32, qRgba(p[1], p[2], p[3], p[0]));
    }
  }
  argument.endArray();
  return found;
}

// Reads a (sa(iiay)ss) structure and returns "title|text". A D-Bus argument can be read only in
// order, so the icon name and the pixmaps are extracted and thrown away to reach the two strings.
QString toolTipTitle(const QVariant& value) {
  const QDBusArgument argument = value.value<QDBusArgument>();
  QString icon, title, text;
  argument.beginStructure();
  argument >> icon;
  argument.beginArray();
  while (!argument.atEnd()) {
    int w = 0, h = 0;
    QByteArray bytes;
    argument.beginStructure();
    argument >> w >> h >> bytes;
    argument.endStructure();
  }
  argument.endArray();
  argument >> title >> text;
  argument.endStructure();
  return title + QStringLiteral("|") + text;
}

struct MenuEntry {
  int id = 0;
  QString label;
  bool enabled = true;
};

// Flattens the (ia{sv}av) tree depth first, parents before their children. The root has id 0 and
// is not reported. A missing "enabled" property counts as true, since menus send just the values
// that differ from the default; separators come out with an empty label.
void readMenu(const QDBusArgument& argument, std::vector<MenuEntry>& out) {
  int id = 0;
  QVariantMap properties;
  argument.beginStructure();
  argument >> id >> properties;
  if (id != 0) {
    out.push_back({id, properties.value(QStringLiteral("label")).toString(),
                   properties.value(QStringLiteral("enabled"), true).toBool()});
  }
  argument.beginArray();
  while (!argument.atEnd()) {
    QDBusVariant child;
    // Each child is wrapped in a variant holding another structure of the same form, which is why
    // the function can call itself on it.
    argument >> child;
    readMenu(child.variant().value<QDBusArgument>(), out);
  }
  argument.endArray();
  argument.endStructure();
}

// The tray menu as a tray host sees it, opened as a host opens it.
std::vector<MenuEntry> openTrayMenu(const QString& item, QString& menuPath, bool announce = true) {
  // Handed back to the caller because clickMenu has to address the same menu object.
  menuPath = itemProperty(item, QStringLiteral("Menu")).value<QDBusObjectPath>().path();
  const QString interface = QStringLiteral("com.canonical.dbusmenu");
  if (announce) {
    QDBusMessage show =
        QDBusMessage::createMethodCall(item, menuPath, interface, QStringLiteral("AboutToShow"));
    show << 0;
    callAndWait(show);
  }
  QDBusMessage layout =
      QDBusMessage::createMethodCall(item, menuPath, interface, QStringLiteral("GetLayout"));
  // Starts at the root (0), without a depth limit (-1), and an empty name list asks for all
  // properties.
  layout << 0 << -1 << QStringList();
  const QDBusMessage reply = callAndWait(layout);
  std::vector<MenuEntry> entries;
  // A good reply holds the revision and then the layout. Anything else leaves the list empty,
  // which the exit test takes as "not there yet" and asks again.
  if (reply.arguments().size() == 2) readMenu(reply.arguments()[1].value<QDBusArgument>(), entries);
  return entries;
}

void clickMenu(const QString& item, const QString& menuPath, int id) {
  QDBusMessage event = QDBusMessage::createMethodCall(
      item, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
  // The argument types must add up to the signature isvu: the payload is wrapped as a variant and
  // the time stamp is an unsigned zero. A plain 0 would go out as a signed integer and no longer
  // match.
  event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
  callAndWait(event);
}

class DesktopX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on a working
    // display and bus.
    if (!x11().ready) GTEST_SKIP() << x11().why.toStdString();
  }
};

TEST_F(DesktopX11Test, TrayIconRegistersAndShowsTheBadge) {
  FakeTrayHost host;
  ASSERT_TRUE(host.start(x11().bus.address()));
  kiv::embedding::MessengerLink link;
  AppEnd app(link.appEnd());
  QWidget window;
  DesktopOptions options;
  // No connection with this name was ever opened, so the host gets a disconnected bus and the test
  // does not depend on the machine's system bus.
  options.systemBus = QDBusConnection(QStringLiteral("none"));
  DesktopIntegration desktop(&window, link.hostEnd(), std::move(options));
  ASSERT_TRUE(desktop.trayIconAdded());
  // Registration reaches the tray host over the bus, so the item may appear some time after
  // trayIconAdded() is already true.
  ASSERT_TRUE(spinUntil([&] { return !host.items().isEmpty(); }));
  const QString item = host.items().first();

  // A host that reads the menu without opening it first still finds it.
  auto labels = [&]() {
    QString path;
    QStringList out;
    for (const MenuEntry& entry : openTrayMenu(item, path, false)) {
      // Separators are dropped and disabled entries are marked, so one list comparison checks
      // order, text and state together.
      if (!entry.label.isEmpty()) out << entry.label + (entry.enabled ? "" : " (grey)");
    }
    return out;
  };
  EXPECT_EQ(labels(), QStringList({"Открыть KIV", "Выход из KIV"}));
  // With these four flags the menu gains three entries between "open" and "exit": the microphone
  // and sound entries are grey, and leaving the channel is enabled.
  app.call("voiceControls",
           Value(ValueList{Value(true), Value(false), Value(false), Value(false)}));
  EXPECT_TRUE(spinUntil([&] {
    return labels() == QStringList({"Открыть KIV", "Включить микрофон (grey)",
                                    "Выключить звук участников (grey)",
                                    "Выйти из голосового канала", "Выход из KIV"});
  }));

  app.call("unread", Value(std::int32_t{3}));
  QImage badge;
  ASSERT_TRUE(spinUntil([&] {
    // The icon is fetched again on each try, since the change may arrive after the reply to
    // "unread". The pixel at (25, 24) has the badge's fill colour.
    badge = pixmap32(itemProperty(item, QStringLiteral("IconPixmap")).value<QDBusArgument>());
    return !badge.isNull() && badge.pixel(25, 24) == 0xFFEC515Cu;
  }));
  // (25, 18) lies six pixels above the sampled fill, and 6 * 6 = 36 is the squared distance. The
  // check at (2, 2) shows that the fill does not spread over the whole icon.
  EXPECT_EQ(badge.pixel(25, 24 - 6), 0xFF202020u);  // d = 36: the ring
  EXPECT_NE(badge.pixel(2, 2), 0xFFEC515Cu);
  EXPECT_TRUE(toolTipTitle(itemProperty(item, QStringLiteral("ToolTip")))
                  .contains("KIV · непрочитанных: 3"));

  // A count of zero must take the badge off again, not draw an empty one.
  app.call("unread", Value(std::int32_t{0}));
  ASSERT_TRUE(spinUntil([&] {
    const QImage plain =
        pixmap32(itemProperty(item, QStringLiteral("IconPixmap")).value<QDBusArgument>());
    return !plain.isNull() && plain.pixel(25, 24) != 0xFFEC515Cu;
  }));

  // With the icon in the tray the close button hides the window.
  window.show();
  EXPECT_TRUE(desktop.handleClose());
  EXPECT_FALSE(window.isVisible());
}

TEST_F(DesktopX11Test, DunstShowsMergedNotificationsAndTheCallNotice) {
  const QString dunst = QStandardPaths::findExecutable(QStringLiteral("dunst"));
  if (dunst.isEmpty()) GTEST_SKIP() << "dunst is not installed";
  const QString config = testHome().filePath(QStringLiteral("dunstrc"));
  {
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // An explicit, nearly empty configuration keeps the user's own dunst settings out of the
    // result.
    file.write("[global]\n");
  }
  QProcess daemon;
  kiv::testing::endWithTestProcess(daemon);
  daemon.start(dunst, {QStringLiteral("-config"), config});
  ASSERT_TRUE(daemon.waitForStarted(5000));
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  // A started process is not yet a service: the calls below need dunst to own its name on the bus
  // first.
  ASSERT_TRUE(spinUntil(
      [&] { return bus->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")); }));

  auto shown = [&]() {
    int total = 0;
    // A notification that dunst has queued but not yet drawn is in the waiting count, so the sum
    // does not depend on its timing. A failed read gives -1, which the check of the starting value
    // below catches.
    for (const char* name : {"displayedLength", "waitingLength"}) {
      QDBusMessage get = QDBusMessage::createMethodCall(
          QStringLiteral("org.freedesktop.Notifications"),
          QStringLiteral("/org/freedesktop/Notifications"),
          QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
      get << QStringLiteral("org.dunstproject.cmd0") << QString::fromLatin1(name);
      // Blocking works here, unlike in callAndWait, because dunst answers from its own process and
      // not from this thread.
      const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 3000);
      if (reply.arguments().isEmpty()) return -1;
      total += reply.arguments()[0].value<QDBusVariant>().variant().toInt();
    }
    return total;
  };
  const int before = shown();
  ASSERT_GE(before, 0);

  kiv::embedding::MessengerLink link;
  AppEnd app(link.appEnd());
  TrayRecord tray;
  DesktopOptions options;
  // With a recording tray, balloons shown through the tray would leave a trace. The list staying
  // empty shows that the notifications went to dunst alone.
  options.tray = std::make_unique<RecordingTray>(&tray);
  options.systemBus = QDBusConnection(QStringLiteral("none"));
  DesktopIntegration desktop(nullptr, link.hostEnd(), std::move(options));
  // The argument has three lines: room, event and count. Two calls for the same room with 3 and 2
  // are both accepted and add up to 5 pending, while the call for the other room is answered with
  // false and adds nothing.
  EXPECT_TRUE(app.call("notify", Value("!room:kiv.local\n$e1\n3")).value == Value(true));
  EXPECT_TRUE(app.call("notify", Value("!room:kiv.local\n$e2\n2")).value == Value(true));
  EXPECT_EQ(desktop.pendingBalloonCount(), 5);
  EXPECT_TRUE(app.call("notify", Value("!other:kiv.local\n$e3\n1")).value == Value(false));
  EXPECT_EQ(shown(), before + 1);  // one notification, updated in place
  EXPECT_TRUE(tray.balloons.empty());

  EXPECT_TRUE(app.call("notifyCall",
                       Value(ValueList{Value("0123456789abcdef0123456789abcdef"), Value("!r")}))
                  .value == Value(true));
  // The call notice is a notification of its own next to the merged one. Dismissing it must leave
  // the other in place, so the count goes from before + 2 to before + 1.
  EXPECT_EQ(shown(), before + 2);
  app.call("dismissCall");
  EXPECT_TRUE(spinUntil([&] { return shown() == before + 1; }));

  daemon.terminate();
  daemon.waitForFinished(3000);
}

// A real host process with the stand-in app: Exit in the tray menu, then
// either the app's "quit" or the host's own 5 s fallback ends it with 0.
class HostExitTest : public DesktopX11Test, public ::testing::WithParamInterface<bool> {};

TEST_P(HostExitTest, ExitFromTheTrayMenuEndsTheProgram) {
  const bool answers = GetParam();
  FakeTrayHost host;
  ASSERT_TRUE(host.start(x11().bus.address()));
  QTemporaryDir root;
  const QString bin = root.filePath("bin");
  QDir().mkpath(bin);
  QDir().mkpath(root.filePath("run"));
  // The runtime folder has to be accessible to its owner alone; Qt checks this and complains about
  // wider permissions.
  QFile::setPermissions(root.filePath("run"),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  ASSERT_TRUE(QFile::copy(QStringLiteral(KIV_HOST_PROGRAM), bin + "/kiv_orvo"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(KIV_TEST_APP_LIBRARY), bin + "/libapp.so"));
  // Takes over the display and bus address that x11() set, so the child's icon registers with the
  // tray host of this test. The folders are then replaced, which keeps its log and settings apart
  // from those of this process.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_RUNTIME_DIR", root.filePath("run"));
  env.insert("XDG_STATE_HOME", root.filePath("state"));
  env.insert("XDG_CONFIG_HOME", root.filePath("config"));
  env.insert("HOME", root.filePath("home"));
  env.insert("KIV_TEST_RECORD_FILE", root.filePath("record.txt"));
  // The one difference between the two runs of this test.
  if (answers) env.insert("KIV_TEST_ANSWER_EXIT", "1");
  QProcess process;
  process.setProcessEnvironment(env);
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  kiv::testing::endWithTestProcess(process);
  process.start(bin + "/kiv_orvo", {QStringLiteral("--background")});
  ASSERT_TRUE(process.waitForStarted(5000));
  ASSERT_TRUE(spinUntil([&] { return !host.items().isEmpty(); }, 10000));
  const QString item = host.items().first();

  QString menuPath;
  std::vector<MenuEntry> menu;
  ASSERT_TRUE(spinUntil([&] {
    menu = openTrayMenu(item, menuPath);
    return !menu.empty();
  }));
  QStringList labels;
  // Zero is the root's id, which readMenu leaves out, so it can stand for "not found".
  int exitId = 0;
  for (const MenuEntry& entry : menu) {
    if (entry.label.isEmpty()) continue;  // separators
    labels << entry.label;
    if (entry.label == QStringLiteral("Выход из KIV")) exitId = entry.id;
  }
  // Started in the background with a tray: the window stays hidden.
  EXPECT_EQ(labels, QStringList({"Открыть KIV", "Выход из KIV"}));
  ASSERT_NE(exitId, 0);

  QElapsedTimer timer;
  timer.start();
  clickMenu(item, menuPath, exitId);
  // QProcess notices the end of the child through the event loop. The 10 s leave room for the 5 s
  // fallback.
  ASSERT_TRUE(spinUntil([&] { return process.state() == QProcess::NotRunning; }, 10000));
  const qint64 took = timer.elapsed();
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0);
  QFile record(root.filePath("record.txt"));
  ASSERT_TRUE(record.open(QIODevice::ReadOnly));
  const QByteArray lines = record.readAll();
  EXPECT_TRUE(lines.contains("desktop: exit\n"));
  QFile timeline(root.filePath("state/KIV/Diagnostics/timeline.log"));
  ASSERT_TRUE(timeline.open(QIODevice::ReadOnly));
  const QByteArray log = timeline.readAll();
  // The leading space and the line end make this match the complete event name with no text after
  // it.
  EXPECT_TRUE(log.contains(" tray.exit_requested\r\n"));
  EXPECT_TRUE(log.contains(" renderer.destroy\r\n"));
  if (answers) {
    EXPECT_TRUE(lines.contains("quit: answered\n"));
    // The limits lie on either side of the 5 s fallback with some slack: an answering app must
    // finish clearly sooner, and a silent one must not end the program early.
    EXPECT_LT(took, 4000);
  } else {
    EXPECT_GE(took, 4500);  // the fallback's 5 s, not the app
  }
}

// The suffixes replace the default /0 and /1, so a failure shows which of the two ways out broke.
INSTANTIATE_TEST_SUITE_P(AppAnswers, HostExitTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithQuit" : "WithoutQuit"; });

}  // namespace
