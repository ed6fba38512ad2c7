/*
 * Carries one start of the program from its arguments to its exit code. The single-instance check
 * comes before the log and the window: a second instance hands over its link and ends there, while
 * the first opens the window and runs the event loop. Termination signals reach that loop through
 * a socket pair, because a signal handler must not touch Qt objects. Callbacks into the window
 * exist only while it does.
 */
#include "host_entry.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "../platform/single_instance.h"
#include "diagnostics.h"
#include "host_settings.h"
#include "host_window.h"

namespace kiv::host {
namespace {

// The handler writes to end 1 and the notifier reads end 0.
int gTermPipe[2] = {-1, -1};

void onTerminate(int) {
  // Only write() is called here because it is async-signal-safe; locks, allocation and Qt calls
  // are not.
  const char byte = 1;
  (void)!::write(gTermPipe[1], &byte, 1);
}

// SIGTERM (the desktop session ending) and SIGINT close the window on the
// event loop, so the run still ends cleanly.
void watchTermination(HostWindow& window) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gTermPipe) != 0) return;
  auto* notifier = new QSocketNotifier(gTermPipe[0], QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, notifier]() {
    char byte = 0;
    (void)!::read(gTermPipe[0], &byte, 1);
    // One signal is enough to start the shutdown, so later bytes stay unread.
    notifier->setEnabled(false);
    window.endSession();
  });
  // The handlers go in last, once the notifier is listening; if socketpair fails, the signals keep
  // their previous action.
  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int runHost(int argc, char** argv) {
  // Read before Qt takes its own options out of argv.
  std::vector<std::string> arguments = readCommandArguments(argc, argv);
  const bool background = isBackgroundStart(arguments);

  QApplication application(argc, argv);
  application.setQuitOnLastWindowClosed(false);

  platform::SingleInstance instance;
  if (instance.start() == platform::SingleInstance::Role::Second) {
    std::optional<QByteArray> link;
    if (auto text = handOverLink(arguments)) link = QByteArray::fromStdString(*text);
    instance.handOver(link, !background);
    return 0;
  }

  // The background flag is for the host, so the app gets no entry arguments in that case.
  if (background) arguments.clear();
  embedding::ProjectSettings settings;
  settings.entryArguments = arguments;

  DiagnosticsLog& log = DiagnosticsLog::process();
  log.init(background, {});

  // Stays false when the window cannot open, which makes the exit code 1.
  bool clean = false;
  {
    HostWindow window(settings, background);
    if (window.openWindow(QString::fromLatin1(kWindowTitle), QPoint(10, 10), QSize(1280, 720))) {
      window.quitWhenClosed(true);
      instance.onLink = [&window](const QByteArray& link) { return window.receiveLink(link); };
      instance.onShow = [&window]() { window.showFromOtherInstance(); };
      watchTermination(window);
      clean = application.exec() == 0;
      // The callbacks hold a reference to window, and instance outlives it, so they are cleared
      // before the scope ends.
      instance.onLink = nullptr;
      instance.onShow = nullptr;
    }
  }
  log.end(clean);
  return clean ? 0 : 1;
}

}  // namespace kiv::host
