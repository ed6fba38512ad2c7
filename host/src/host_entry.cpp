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

constexpr const char* kLinkPrefixes[] = {
    "kivchat://register/",
    "kivchat://server/",
    "kivchat://profile/",
    "kivchat://call/",
};

int gTermPipe[2] = {-1, -1};

void onTerminate(int) {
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
    notifier->setEnabled(false);
    window.endSession();
  });
  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

bool isValidUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    std::size_t extra = 0;
    unsigned int code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::vector<std::string> readCommandArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i] != nullptr ? argv[i] : "";
    arguments.push_back(isValidUtf8(argument) ? std::move(argument) : std::string());
  }
  return arguments;
}

bool isBackgroundStart(const std::vector<std::string>& arguments) {
  return arguments.size() == 1 && arguments[0] == kBackgroundArgument;
}

std::optional<std::string> handOverLink(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  const std::string& first = arguments[0];
  if (first.size() > static_cast<std::size_t>(kMaxLinkBytes)) return std::nullopt;
  for (const char* prefix : kLinkPrefixes) {
    if (first.rfind(prefix, 0) == 0) return first;
  }
  return std::nullopt;
}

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

  if (background) arguments.clear();
  embedding::ProjectSettings settings;
  settings.entryArguments = arguments;

  DiagnosticsLog& log = DiagnosticsLog::process();
  log.init(background, {});

  bool clean = false;
  {
    HostWindow window(settings, background);
    if (window.openWindow(QString::fromLatin1(kWindowTitle), QPoint(10, 10), QSize(1280, 720))) {
      window.quitWhenClosed(true);
      instance.onLink = [&window](const QByteArray& link) { return window.receiveLink(link); };
      instance.onShow = [&window]() { window.showFromOtherInstance(); };
      watchTermination(window);
      clean = application.exec() == 0;
      instance.onLink = nullptr;
      instance.onShow = nullptr;
    }
  }
  log.end(clean);
  return clean ? 0 : 1;
}

}  // namespace kiv::host
