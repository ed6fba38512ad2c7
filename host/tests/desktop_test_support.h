/*
 * Gives headless tests one QApplication whose settings, state and log lie in a temporary folder, a
 * tray that copies what it is shown into a record the test owns, and a client for the app's side
 * of the channel. The application must be requested before host code that looks up those folders
 * runs. The client waits for replies by running the event loop, so both channel ends can live on
 * the test's thread.
 */
#pragma once

// Shared pieces of the desktop tests: the Qt application, a tray that
// records what the host shows in it (no tray host runs headless), and the
// app's end of the desktop channel.

#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "qt/event_loop.h"

#include "diagnostics.h"
#include "kiv/embedding/method_channel.h"
#include "tray_icon.h"
#include "qt/quiet_exit.h"

inline QTemporaryDir& testHome() {
  // Allocated and never deleted, so no static destructor removes the folder while the application
  // or the log still uses it.
  static QTemporaryDir* dir = new QTemporaryDir();
  return *dir;
}

// Settings, the autostart entry and the log all go under a fresh folder.
inline QApplication& desktopTestApp() {
  static QApplication* instance = []() {
    const QByteArray home = testHome().path().toUtf8();
    // Set before QApplication is built, so lookups made during its start already lead into the
    // temporary folder.
    setenv("XDG_CONFIG_HOME", (home + "/config").constData(), 1);
    setenv("XDG_STATE_HOME", (home + "/state").constData(), 1);
    // QApplication keeps references to argc and argv for its whole life, hence the statics.
    static int argc = 1;
    static char name[] = "host_desktop_tests";
    static char* argv[] = {name, nullptr};
    auto* app = new QApplication(argc, argv);
    kiv::host::DiagnosticsLog::process().init(false, (testHome().path() + "/logs").toStdString());
    return app;
  }();
  return *instance;
}

inline QByteArray timelineLog() {
  QFile file(testHome().filePath(QStringLiteral("logs/timeline.log")));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

using kiv::testing::spinFor;
using kiv::testing::spinUntil;

// The test owns this record and keeps it alive longer than the tray, which holds a bare pointer to
// it. Setting available to false makes add() fail and leave the rest untouched; adds counts
// successful additions, while added follows remove() as well.
struct TrayRecord {
  bool available = true;
  bool added = false;
  int adds = 0;
  QString tip;
  std::vector<QImage> icons;
  std::vector<QString> balloons;
};

class RecordingTray : public kiv::host::platform::TrayIcon {
 public:
  explicit RecordingTray(TrayRecord* record) : record_(record) {}
  bool add(const QIcon& icon, const QString& tip) override {
    if (!record_->available) return false;
    record_->added = true;
    ++record_->adds;
    record_->tip = tip;
    record_->icons.push_back(icon.pixmap(32, 32).toImage());
    return true;
  }
  void remove() override { record_->added = false; }
  bool isAdded() const override { return record_->added; }
  void setTip(const QString& tip) override { record_->tip = tip; }
  void setIcon(const QIcon& icon) override {
    record_->icons.push_back(icon.pixmap(32, 32).toImage());
  }
  bool showBalloon(const QString&, const QString& text) override {
    record_->balloons.push_back(text);
    return true;
  }

 private:
  TrayRecord* record_;
};

// The app's end of "kiv/windows-desktop": calls to the host, and the calls
// the host makes of the app.
class AppEnd {
 public:
  explicit AppEnd(kiv::embedding::Messenger& messenger)
      : channel_(messenger, "kiv/windows-desktop") {
    channel_.setMethodCallHandler(
        [this](const kiv::embedding::MethodCall& call, kiv::embedding::MethodResult result) {
          received.push_back(call);
          result.success();
        });
  }
  // Makes the asynchronous call blocking. If no reply has come when spinUntil gives up, the result
  // is a default MethodResponse, so the caller's comparison fails instead of the test hanging.
  kiv::embedding::MethodResponse call(
      const std::string& method, const kiv::embedding::Value& argument = kiv::embedding::Value()) {
    std::optional<kiv::embedding::MethodResponse> response;
    channel_.invokeMethod(method, argument,
                          [&](const kiv::embedding::MethodResponse& r) { response = r; });
    spinUntil([&] { return response.has_value(); });
    return response.value_or(kiv::embedding::MethodResponse{});
  }
  std::vector<std::string> receivedMethods() const {
    std::vector<std::string> names;
    for (const auto& c : received) names.push_back(c.method);
    return names;
  }
  std::vector<kiv::embedding::MethodCall> received;

 private:
  kiv::embedding::MethodChannel channel_;
};
