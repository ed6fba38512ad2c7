#pragma once

// "Устройства звука и видео": the microphone, output, camera and ringtone
// output, the ringtone volume, noise suppression, the smoother-audio buffer,
// the microphone sensitivity and check, push-to-talk and the two voice
// hotkeys. Every value lives in the voice settings map and is read again on
// every refresh.

#include <functional>
#include <map>
#include <optional>

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

#include "voice/voice_bindings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSlider;
class QTimer;
class QWidget;

namespace kivlivekit {
class MediaDevices;
}

namespace kiv {

class OrvoSession;

// One device of the media stack's list.
struct VoiceMediaDevice {
  QString id;
  QString label;
  QString kind;  // "audioinput", "audiooutput" or "videoinput"
  bool operator==(const VoiceMediaDevice&) const = default;
};

// What the dialog needs of the media stack when no call runs: the device
// list and switching its default input or output. The call pane's layer
// may replace both.
struct VoiceMediaStack {
  std::function<QCoro::Task<QList<VoiceMediaDevice>>()> enumerate;
  std::function<QCoro::Task<>(VoiceMediaDevice)> useAsDefault;
  static VoiceMediaStack& instance();
};

// The media layer's device monitor of the process (its change stream).
kivlivekit::MediaDevices& layerMediaDevices();

struct VoiceDevicesOptions {
  // Applies a chosen device to the running call (and stores it).
  std::function<QCoro::Task<>(VoiceMediaDevice)> select;
  // The call's current microphone level, 0..1.
  std::function<double()> microphoneLevel;
  // Runs the microphone check from the call, with the dialog as context.
  std::function<QCoro::Task<>(QWidget*)> onTest;
};

class VoiceDevicesDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kLevelRefreshMs = 160;
  static constexpr double kMaxSensitivity = 0.35;
  static constexpr int kSensitivitySteps = 1000;

  VoiceDevicesDialog(OrvoSession& session, VoiceDevicesOptions options, QWidget* parent = nullptr);
  ~VoiceDevicesDialog() override;

  bool busy() const { return busy_; }
  bool enumerating() const { return enumerating_; }
  std::optional<QString> message() const { return message_; }
  // The latest device list, none before the first or after a failed one.
  const std::optional<QList<VoiceMediaDevice>>& devices() const { return devices_; }

  QProgressBar* loadingBar() const { return loading_; }
  QLabel* unavailableText() const { return unavailable_; }
  QWidget* content() const { return content_; }
  QLabel* messageLine() const { return messageLine_; }
  QComboBox* ringOutput() const { return ringOutput_; }
  QSlider* ringVolume() const { return ringVolume_; }
  QPushButton* ringPlay() const { return ringPlay_; }
  QComboBox* deviceBox(const QString& kind) const;
  QPushButton* checkButton() const { return check_; }
  QCheckBox* noiseSwitch() const { return noise_; }
  QCheckBox* bufferSwitch() const { return buffer_; }
  QSlider* sensitivity() const { return sensitivity_; }
  QProgressBar* levelBar() const { return level_; }
  QCheckBox* pushToTalkSwitch() const { return ptt_; }
  QPushButton* pushToTalkKeyButton() const { return pttKey_; }
  QPushButton* muteKeyButton() const { return muteKey_; }
  QPushButton* deafenKeyButton() const { return deafenKey_; }
  QCheckBox* scopeSwitch() const { return scope_; }
  QPushButton* refreshButton() const { return refresh_; }
  QPushButton* doneButton() const { return done_; }

  // Starts a new enumeration; the previous list stays shown meanwhile.
  void refreshDevices();
  void done(int code) override;

 private:
  struct DeviceRow {
    QString kind;
    QString title;
    QComboBox* box = nullptr;
    QList<VoiceMediaDevice> devices;  // in the order shown
  };

  static QCoro::Task<> enumerate(QPointer<VoiceDevicesDialog> self, int generation);
  static QCoro::Task<> select(QPointer<VoiceDevicesDialog> self, VoiceMediaDevice device);
  static QCoro::Task<> setPushToTalk(QPointer<VoiceDevicesDialog> self, std::optional<bool> enabled,
                                     std::optional<VoiceBinding> key);
  static QCoro::Task<> toggleNoiseSuppression(QPointer<VoiceDevicesDialog> self, bool on);
  static QCoro::Task<> checkMicrophone(QPointer<VoiceDevicesDialog> self);
  static QCoro::Task<> chooseShortcut(QPointer<VoiceDevicesDialog> self, QString key,
                                      QString other);
  static QCoro::Task<> choosePushToTalkKey(QPointer<VoiceDevicesDialog> self);
  static QCoro::Task<> playRing(QPointer<VoiceDevicesDialog> self);

  // The shared start and end of the busy operations.
  void beginBusy();
  void endBusy(std::optional<QString> failure);

  QString setting(const char* key) const;
  void store(const QString& key, const QString& value);
  void fillDevices();
  void refresh();

  QPointer<OrvoSession> session_;
  VoiceDevicesOptions options_;
  bool busy_ = false;
  bool closed_ = false;
  std::optional<QString> message_;
  bool enumerating_ = false;
  bool failed_ = false;
  int generation_ = 0;
  std::optional<QList<VoiceMediaDevice>> devices_;
  bool filled_ = false;
  QTimer* levelTimer_ = nullptr;

  QProgressBar* loading_ = nullptr;
  QLabel* unavailable_ = nullptr;
  QWidget* content_ = nullptr;
  QLabel* messageLine_ = nullptr;
  QComboBox* ringOutput_ = nullptr;
  QList<VoiceMediaDevice> ringOutputs_;
  QSlider* ringVolume_ = nullptr;
  QPushButton* ringPlay_ = nullptr;
  std::map<QString, DeviceRow> rows_;
  QPushButton* check_ = nullptr;
  QCheckBox* noise_ = nullptr;
  QCheckBox* buffer_ = nullptr;
  QSlider* sensitivity_ = nullptr;
  QProgressBar* level_ = nullptr;
  QCheckBox* ptt_ = nullptr;
  QWidget* pttKeyRow_ = nullptr;
  QPushButton* pttKey_ = nullptr;
  QPushButton* muteKey_ = nullptr;
  QPushButton* deafenKey_ = nullptr;
  QCheckBox* scope_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* done_ = nullptr;
};

// Shows the dialog; completes once it has closed.
QCoro::Task<> showVoiceDevices(QWidget* context, OrvoSession& session,
                               VoiceDevicesOptions options = {});

}  // namespace kiv
