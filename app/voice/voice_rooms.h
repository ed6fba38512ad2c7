#pragma once

// The voice pane: one live voice connection (a server's voice channel or a
// one-to-one call). It asks the worker for the media server's address and
// token, joins the LiveKit room, reconnects by itself after a drop the layer
// calls retryable, and reports its roster and call state to the chats screen
// and its controls to the tray. Everything runs on the UI thread's event loop;
// a generation counter makes every step of an older target stop.

#include <functional>
#include <memory>
#include <optional>

#include <QHash>
#include <QPointer>
#include <QWidget>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

#include <kivlivekit/media.h>

#include "voice/voice_types.h"

class QTimer;

namespace kivlivekit {
class Room;
struct Participant;
struct TrackPublication;
enum class DisconnectReason;
}  // namespace kivlivekit

namespace kiv {
class OrvoSession;
}

namespace kiv::voice {

class VoicePaneView;

// The pane's own state, readable by the view and by tests.
struct VoiceCallPaneState {
  int generation = 0;
  bool busy = false;
  std::optional<QString> message;
  bool reconnecting = false;
  int attempt = 0;
  bool microphoneWish = false;
  bool cameraWish = false;
  bool startMicrophone = false;
  bool startCamera = false;
  bool canShare = true;
  bool canModerate = false;
  QList<VoiceRosterEntry> roster;
  std::optional<VoiceCallState> lastState;
  // (mic, outputMuted, connected) last sent to the tray.
  std::optional<std::tuple<bool, bool, bool>> lastTray;
  bool microphoneOn = false;
  bool cameraOn = false;
  bool outputMuted = false;
  bool microphoneBeforeDeafen = false;
  std::optional<QString> deviceNotice;
  bool checkingMove = false;
  std::optional<int> roundTripMs;
  std::optional<double> lossPercent;
  std::optional<bool> stableBuffer;
  bool readingStats = false;
  // Packet totals (lost, received) of the last statistics read.
  std::optional<std::pair<qint64, qint64>> lastCounters;
  // The voice-activity gate: the held level 0..1 and the push-to-talk key.
  double level = 0;
  bool pushToTalkDown = false;
  bool sampling = false;
  // Per kind, the device an automatic or failed switch put in place of the
  // saved one; emptied at each connection.
  QHash<QString, QString> deviceOverrides;
  // Per kind followed by the system default, the label it last resolved to.
  QHash<QString, QString> defaultLabels;
  std::optional<QList<kivlivekit::MediaDevice>> devices;
  std::optional<qint64> lastDevicePoll;
  bool recoveringDevices = false;
  QHash<QString, double> shareVolumes;
  QHash<QString, double> lastShareVolumes;
  std::optional<QString> focusedSid;
  bool closed = false;
};

class VoiceCallPane : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    OrvoSession* session = nullptr;
    VoiceTarget voice;
    std::function<void()> onMinimize;
    std::function<void()> onLeave;
    std::function<void(const QList<VoiceRosterEntry>&)> onRoster;
    std::function<void(const VoiceCallState&)> onState;
    std::function<void(const ChannelRef&)> onMove;
    bool startMicrophone = false;
    bool startCamera = false;
  };

  // Reconnection waits 2^attempt seconds; tests shorten the unit.
  static constexpr int kMaxAttempts = 5;

  explicit VoiceCallPane(Inputs inputs, QWidget* parent = nullptr);
  ~VoiceCallPane() override;

  // The shell's rebuild: a different target switches the pane to it; the
  // callbacks and start flags are taken as given.
  void setInputs(Inputs inputs);
  const Inputs& inputs() const { return in_; }
  const VoiceCallPaneState& state() const { return s_; }
  kivlivekit::Room* room() const;
  bool connected() const;
  bool live() const;
  // The pending reconnection's wait, when one is scheduled.
  std::optional<int> pendingRetryMs() const;
  VoicePaneView* view() const { return view_; }

  // The public toggles (the shell, the tray and the mini call bar); `then`
  // runs once the action has finished.
  void toggleMicrophone(std::function<void()> then = {});
  void toggleCamera(std::function<void()> then = {});
  void toggleOutput();
  void openVoiceSettings();
  void openParticipantVolume(const QString& identity);
  // The shell removes the pane: the tray drops its controls and the room is left.
  void closePane();

  // The pane's own controls.
  void retry();
  void connectNow();
  void setFocusedSid(std::optional<QString> sid);
  void moderateParticipant(const QString& identity, const QString& action);

  // What the participant list shows: local first, then the remote ones.
  QList<const kivlivekit::Participant*> participants() const;
  // "Отличная связь" … with the measurements of the statistics tick.
  QString connectionLabel() const;
  // The status line of the header.
  QString statusText() const;
  // A short outcome shown under the header for 4 seconds.
  void showNotice(const QString& text);
  // Sets the message line (a failure the user should read).
  void showMessage(const QString& text);
  QString noticeText() const;

  // The base of the reconnection waits, 1000 ms unless a test changes it.
  static void setRetryUnitForTests(int ms);
  // The statistics tick, every 4000 ms unless a test changes it.
  static void setStatsPeriodForTests(int ms);
  // GStreamer sources used in place of the microphone and the camera, and
  // in place of particular devices by id.
  static void setCaptureSourcesForTests(QString audio, QString video,
                                        QHash<QString, QString> perDevice = {});
  // The playback volume of a participant's microphone sound; false when the
  // media layer refused it.
  bool setParticipantVolume(const QString& identity, double volume);
  // Switches the call to a device of the layer's list; with `save` the
  // choice is also stored. A failed switch goes back to the device used
  // before and passes the failure on.
  QCoro::Task<> selectDevice(kivlivekit::MediaDevice device, bool save = true);
  // The share button: stops the own share, or opens the share picker and
  // shows the chosen screen or window.
  void toggleScreenShare();
  // The change-source button: the picker again; the chosen source takes the
  // running share's place once its capture has started.
  void changeShareSource();
  // The volume 0..1 of a participant's screen-share sound (1 unless set).
  double shareVolume(const QString& identity) const;
  void setShareVolume(const QString& identity, double volume);
  // Mutes the share's sound, or gives back its last volume above 0.
  void toggleShareSound(const QString& identity);
  // A remote participant whose screen-share sound arrives.
  bool hasShareSound(const QString& identity) const;
  // The capture sources the picker offers in place of the desktop's (tests),
  // captured from a GStreamer source per source id, else from `videoSource`.
  static void setShareSourcesForTests(std::optional<QList<kivlivekit::DesktopSource>> sources,
                                      QString videoSource = {},
                                      QHash<QString, QString> perSource = {});
  // A new device list (the layer's change stream, or an enumeration): the
  // device check runs 450 ms after the last one of a burst.
  void scheduleAudioCheck(const QList<kivlivekit::MediaDevice>& devices);
  // The microphone check from the call: the call's microphone is free for
  // its length and back on afterwards, also when the check failed.
  QCoro::Task<> testMicrophone(QWidget* context);

 signals:
  void changed();

 private:
  using Action = std::function<QCoro::Task<>()>;
  QCoro::Task<> run(Action action);
  QCoro::Task<> connectRoom();
  void scheduleReconnect();
  QCoro::Task<> reconnectAttempt(int generation);
  void afterResume();
  void refresh();
  void rebuild();
  void watch(kivlivekit::Room* room, int generation);
  void dropRoom();
  void onDisconnected(kivlivekit::DisconnectReason reason);
  void readNetwork();
  QCoro::Task<> checkVoiceMove();
  QCoro::Task<> moderate(QString identity, QString action);
  QCoro::Task<> setMicrophone(bool on, std::optional<QString> deviceId = std::nullopt,
                              bool useDefault = false);
  QCoro::Task<> sampleMicrophone();
  QCoro::Task<> setCamera(bool on, bool useDefault = false);
  QCoro::Task<> shareScreen(bool replace);
  QCoro::Task<> runThen(Action action, std::function<void()> then);
  void readStats();
  QCoro::Task<> pollAudioDevices();
  QCoro::Task<> recoverAudioDevices();
  void reportAudioSwitch(const QString& kind, const kivlivekit::MediaDevice& device);
  void applyStats(const QList<kivlivekit::StatsReport>& reports);
  void applyRemoteAudio(const kivlivekit::Participant& p, const kivlivekit::TrackPublication& t);
  bool stableBuffer() const;
  QCoro::Task<> switchOutput();
  QCoro::Task<> toggleDeafen();
  QCoro::Task<> readHotkeys();

  Inputs in_;
  VoiceCallPaneState s_;
  QPointer<kivlivekit::Room> room_;
  QTimer* retryTimer_ = nullptr;
  int retryGeneration_ = 0;
  QTimer* statsTimer_ = nullptr;
  QTimer* noticeTimer_ = nullptr;
  QTimer* hotkeyTimer_ = nullptr;
  QTimer* gateTimer_ = nullptr;
  QTimer* audioCheckTimer_ = nullptr;
  bool readingHotkeys_ = false;
  QList<int> hotkeyKeys_;
  int hotkeyBits_ = 0;
  QString notice_;
  VoicePaneView* view_ = nullptr;
  QMetaObject::Connection resumeConnection_;
};

// Among the devices of a kind with an id: the preferred one, else "default",
// else the first; none when the kind has none.
std::optional<kivlivekit::MediaDevice> chooseVoiceAudioDevice(
    const QList<kivlivekit::MediaDevice>& devices, const QString& kind, const QString& preferred);

}  // namespace kiv::voice
