#pragma once

#include "kiv/embedding/desktop_events.h"

// The app's one client of the host channel "kiv/windows-desktop". Every
// host failure (no handler, not implemented, an error code) becomes "no
// value"; each routine then applies its own default.

#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "kiv/embedding/method_channel.h"

class QCheckBox;
class QLabel;

namespace kiv {

// The 19 diagnostic events the host writes for the app, in declared order.
enum class DesktopEvent {
  uiStart,
  frameworkError,
  unhandledError,
  voiceConnecting,
  voiceConnected,
  voiceDisconnected,
  voiceReconnected,
  voiceRetry,
  voiceRetryExhausted,
  cameraOn,
  cameraOff,
  microphoneOn,
  microphoneOff,
  audioRouteChange,
  shareStart,
  shareStop,
  voiceError,
  voiceClosed,
  updateInstall,
};

inline constexpr int kDesktopEventCount = static_cast<int>(embedding::kDesktopEventNames.size());
const char* desktopEventName(DesktopEvent event);

// The two broadcast streams; an event reaches only those connected when it
// is added.
class WindowsDesktopStreams : public QObject {
  Q_OBJECT
 signals:
  void voiceAction(const QString& action);
  void powerResumed();
};

class WindowsDesktop {
 public:
  using Value = embedding::Value;
  template <typename T>
  using Callback = std::function<void(T)>;

  // The app's end of the host link; the channel is used from then on.
  static void install(embedding::Messenger* messenger);
  static void uninstall();
  static embedding::Messenger* messenger();

  static void record(DesktopEvent event);
  static void notify(const QString& payload);
  static void notifyPreview(const QString& payload, const QString& preview);
  static void notifyCall(const QString& toastId, const QString& roomId);
  static void dismissCall();
  static void setUnread(int total);
  static void isActive(Callback<bool> done);
  static void setCaptureProtection(bool on, Callback<bool> done);
  static void openKlipy(Callback<bool> done, const QString& gifId = QString());
  static void openDiagnostics(Callback<bool> done);
  // A short report of the newest known events of the host's logs, read from
  // the files themselves; none when there is nothing to report.
  static std::optional<QString> diagnosticsSummary();
  static void markUpdateExit(std::function<void()> done);
  static void showVoiceControls(bool active = false, bool mic = false, bool outputMuted = false,
                                bool connected = false);

  static WindowsDesktopStreams& streams();
  static void receiveVoiceAction(const QString& action);
  static void reportPowerResumed();

  // The call under every routine: the host's value, or none for any host
  // failure. done may be empty when nobody waits.
  static void invoke(const std::string& method, const Value& argument,
                     std::function<void(std::optional<Value>)> done);
  static void invokeBool(const std::string& method, const Value& argument,
                         Callback<std::optional<bool>> done);
};

// A settings row backed by one read and one write method of the channel.
class WindowsDesktopSwitch : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kFailureText = "Не удалось открыть или сохранить настройку Linux.";

  WindowsDesktopSwitch(QString readMethod, QString writeMethod, QString title, QString subtitle,
                       QString icon, QWidget* parent = nullptr);

  std::optional<bool> value() const { return value_; }
  bool isBusy() const { return busy_; }
  bool hasFailed() const { return failed_; }
  QCheckBox* toggle() const { return toggle_; }
  QString shownSubtitle() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void load();
  void save(bool wanted);
  void refresh();

  QString readMethod_;
  QString writeMethod_;
  QString subtitle_;
  QLabel* subtitleLabel_ = nullptr;
  QCheckBox* toggle_ = nullptr;
  std::optional<bool> value_;
  bool busy_ = false;
  bool failed_ = false;
  // Each showing reads afresh; answers of an earlier showing are dropped.
  int generation_ = 0;
};

}  // namespace kiv
