/*
 * Runs HostWindow and DesktopIntegration inside the test process and checks them by their widgets,
 * their answers and the diagnostics log. The suite set-up creates the application and points the
 * process-wide log at a temporary folder before any window exists; timeline() reads the file back.
 * That file is shared by the whole suite and not emptied between tests, so a search or count in it
 * also sees lines from tests that ran earlier. Tests that need a drawn window spin the event loop
 * until firstFrame has been emitted.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QFile>

#include "desktop_integration.h"
#include "diagnostics.h"
#include "host_window.h"
#include "qt/quiet_exit.h"

using namespace kiv::host;

namespace {

QApplication& app() {
  static int argc = 1;
  static char name[] = "host_window_tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: tearing Qt down during exit races its own statics.
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

template <typename Pred>
bool spinUntil(Pred pred, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  // Events are handled in slices of about 10 ms so that the condition is looked at often. It is
  // evaluated once more after the loop, so a change made by the last slice still counts when the
  // time is up.
  while (!pred() && timer.elapsed() < ms)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return pred();
}

class HostWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app();
    folder = new QTemporaryDir();
    // The log belongs to the process and not to a window, so it is set up once for the suite.
    DiagnosticsLog::process().init(false, folder->path().toStdString());
  }
  static QByteArray timeline() {
    QFile file(folder->filePath("timeline.log"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  static kiv::embedding::ProjectSettings settings() {
    kiv::embedding::ProjectSettings s;
    s.libraryPath = QStringLiteral(KIV_APP_LIBRARY);
    s.entryArguments = {"--x", "kivchat://profile/anna"};
    return s;
  }
  static inline QTemporaryDir* folder = nullptr;
};

}  // namespace

TEST_F(HostWindowTest, HostsTheRealAppAndShowsItsTitle) {
  HostWindow window(settings(), false);
  int frames = 0;
  // Connected before the window opens, so that a first frame drawn early is counted too.
  QObject::connect(&window, &HostWindow::firstFrame, [&] { ++frames; });
  ASSERT_TRUE(window.openWindow(QStringLiteral("KIV"), QPoint(10, 10), QSize(1280, 720)));
  EXPECT_FALSE(window.isVisible());  // hidden until the first frame
  ASSERT_TRUE(spinUntil([&] { return frames == 1; }));
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.windowTitle(), "KIV");
  EXPECT_EQ(window.objectName(), "KIV_WINDOWS_CLIENT");
  EXPECT_EQ(window.size(), QSize(1280, 720));

  QWidget* root = window.rootWidget();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->parentWidget(), &window);
  EXPECT_EQ(root->geometry(), window.rect());  // the only child, over the whole client area

  auto* title = root->findChild<QLabel*>(QStringLiteral("title"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "KIV");
  EXPECT_EQ(title->textFormat(), Qt::PlainText);

  const QImage shot = window.grab().toImage();
  shot.save(QStringLiteral(KIV_TEST_OUTPUT_DIR "/host_window_root.png"));
  // The title's glyphs are drawn in the primary colour over the dark surface.
  const QRect area = QRect(title->mapTo(&window, QPoint(0, 0)), title->size()) & shot.rect();
  ASSERT_FALSE(area.isEmpty());
  // A pixel near the corner stands for the surface. It must be darker than 0.2, while a glyph
  // pixel must be brighter than 0.5, so plain surface cannot be counted as text.
  const QColor background = shot.pixelColor(2, 2);
  EXPECT_LT(background.lightnessF(), 0.2);
  int bright = 0;
  // QRect's bottom() and right() are the last row and column inside it, hence the inclusive
  // comparisons: a height of 20 from 0 ends at 19.
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (shot.pixelColor(x, y).lightnessF() > 0.5) ++bright;
    }
  }
  EXPECT_GT(bright, 100);

  const QByteArray log = timeline();
  // The leading space and the line ending make the search match a whole event name at the end of
  // its line.
  const int create = log.indexOf(" renderer.create\r\n");
  const int start = log.indexOf(" ui.start\r\n");
  const int frame = log.indexOf(" renderer.first_frame\r\n");
  // A missing event gives -1, and the two comparisons below would hold against that, so the
  // creation entry has to be proved present first. The start and the first frame are not compared
  // with each other.
  EXPECT_GE(create, 0);
  EXPECT_GT(start, create);  // the app's record reaches the host's log
  EXPECT_GT(frame, create);

  window.close();
  // No events are processed after close(), so the view must be gone and its removal logged by the
  // time close() returns.
  EXPECT_EQ(window.rootWidget(), nullptr);
  EXPECT_TRUE(timeline().contains(" renderer.destroy\r\n"));
}

TEST_F(HostWindowTest, LinksAreForwardedOnlyWithAViewAndWithinSize) {
  HostWindow window(settings(), false);
  EXPECT_FALSE(window.receiveLink("kivchat://call/x"));  // no view yet
  ASSERT_TRUE(window.openWindow(QStringLiteral("KIV"), QPoint(10, 10), QSize(1280, 720)));
  EXPECT_FALSE(window.receiveLink(QByteArray()));
  EXPECT_FALSE(window.receiveLink(QByteArray(600, 'a')));
  EXPECT_TRUE(window.receiveLink(QByteArray(512, 'a')));  // no prefix test on this side
  EXPECT_TRUE(window.receiveLink("kivchat://call/x"));
}

TEST_F(HostWindowTest, BackgroundStartWithoutTrayStillShows) {
  HostWindow window(settings(), true);
  int frames = 0;
  QObject::connect(&window, &HostWindow::firstFrame, [&] { ++frames; });
  ASSERT_TRUE(window.openWindow(QStringLiteral("KIV"), QPoint(10, 10), QSize(1280, 720)));
  ASSERT_TRUE(spinUntil([&] { return frames == 1; }));
  EXPECT_TRUE(window.isVisible());
}

TEST_F(HostWindowTest, MissingAppLibraryFailsTheWindow) {
  kiv::embedding::ProjectSettings s;
  // Nothing is created under this name in the folder, so loading fails; the failed open must leave
  // no view controller behind.
  s.libraryPath = folder->filePath("libnothing.so");
  HostWindow window(s, false);
  EXPECT_FALSE(window.openWindow(QStringLiteral("KIV"), QPoint(10, 10), QSize(1280, 720)));
  EXPECT_EQ(window.viewController(), nullptr);
}

TEST_F(HostWindowTest, DesktopChannelAnswersBadCallsNeutrally) {
  // The two ends of the link let the test play the app's side against the real channel handler,
  // with no window and no app library.
  kiv::embedding::MessengerLink link;
  DesktopIntegration desktop(nullptr, link.hostEnd());
  kiv::embedding::MethodChannel channel(link.appEnd(), "kiv/windows-desktop");
  std::vector<kiv::embedding::MethodResponse> responses;
  auto keep = [&](const kiv::embedding::MethodResponse& r) { responses.push_back(r); };
  using kiv::embedding::Value;
  channel.invokeMethod("diagnosticEvent", Value(std::int32_t{3}), keep);
  channel.invokeMethod("diagnosticEvent", Value("native.unhandled_exception"), keep);
  channel.invokeMethod("diagnosticEvent", Value("voice.closed"), keep);
  channel.invokeMethod("DiagnosticEvent", Value("voice.closed"), keep);
  channel.invokeMethod("quit", Value(), keep);
  // The answers are stored as they arrive and checked by index, so they must come in the order of
  // the calls.
  ASSERT_TRUE(spinUntil([&] { return responses.size() == 5; }));
  EXPECT_TRUE(responses[0].value == Value(false));
  // A well-formed string can still be refused: this name gets false and, as the last check shows,
  // leaves no line in the log.
  EXPECT_TRUE(responses[1].value == Value(false));
  EXPECT_TRUE(responses[2].value == Value(true));
  EXPECT_TRUE(responses[3].isNotImplemented());
  EXPECT_TRUE(responses[4].isNotImplemented());
  // Two calls carried this event, but the one with the capital letter in its method name was not
  // implemented, so one line is expected.
  EXPECT_EQ(timeline().count(" voice.closed\r\n"), 1);
  EXPECT_FALSE(timeline().contains("native.unhandled_exception"));
}
