/*
 * Runs the voice call of one pane: it gets an address and token from the session, connects a media
 * room, and carries the microphone, camera, screen share and remote sound through drops and
 * channel changes. Most user actions pass through run(), which admits one at a time and turns
 * exceptions into the message shown. Since the pane, room or target can change during a wait,
 * coroutines hold QPointers and compare the generation counter or the room after resuming. Room
 * events lead to refresh(), which repaints and reports changed state and roster to the owner. A
 * retryable drop goes through scheduleReconnect() and reconnectAttempt() back to connectRoom(),
 * while timers drive statistics, the microphone gate, device checks and shortcuts.
 */
#include "voice/voice_rooms.h"

#include <algorithm>
#include <cmath>

#include <QBoxLayout>
#include <QDateTime>
#include <QLoggingCategory>
#include <QTimer>

#include <kivlivekit/room.h>
#include <qcoro/qcorosignal.h>

#include "composer/host_calls.h"
#include "session/orvo_session.h"
#include "session/session_errors.h"
#include "session/shared_result.h"
#include "settings/windows_desktop.h"
#include "ui/theme.h"
#include "voice/voice_bindings.h"
#include "voice/mic_check.h"
#include "voice/voice_controls.h"
#include "voice/voice_settings_dialog.h"

namespace kiv::voice {
namespace {

Q_LOGGING_CATEGORY(lcVoice, "kiv.voice")

int retryUnitMs = 1000;

// Read when a pane is constructed, so a change reaches only panes made afterwards.
int statsPeriodMs = 4000;
constexpr int kNoticeMs = 4000;

// Shown by run() for exceptions other than UserMessageError, whose own text is meant for the user.
const QString kGenericFailure =
    QStringLiteral("Не удалось выполнить действие. Проверь связь и доступ к устройству.");

// A failure of the media connection itself; it carries no user text.
struct RoomFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Capture sources set by tests, shared by all panes of the process. testDeviceSources is looked up
// by device id first; audioOverride and videoOverride serve the ids it does not hold.
QString audioOverride;
QString videoOverride;
QHash<QString, QString> testDeviceSources;
// The same for screen sharing: screenOverrides goes by source id, and screenOverride serves the
// other ids.
QString screenOverride;
QHash<QString, QString> screenOverrides;
// Unset means the media layer is asked for the real sources. A set but empty list is different:
// the picker then gets no sources.
std::optional<QList<kivlivekit::DesktopSource>> sourcesOverride;

// Starts one media call of the room; the result carries its error text as
// the failure. Not a coroutine: the caller names the call before waiting,
// since g++ 12 destroys a lambda made inside a co_await expression twice.
std::shared_ptr<SharedResult<bool>> startMedia(
    kivlivekit::Room* room, const std::function<void(kivlivekit::MediaDone)>& call) {
  // The result settles in one of three ways: at once when there is no room, through the callback,
  // or when the room is destroyed first. The last one keeps a coroutine from waiting for a
  // callback that may no longer come.
  auto result = std::make_shared<SharedResult<bool>>();
  if (!room) {
    result->fail(std::make_exception_ptr(RoomFailure("no room")));
    return result;
  }
  // Shared because the callback below has to cut this connection itself. It is filled in before
  // the call starts, so a callback run during the call finds it ready.
  auto released = std::make_shared<QMetaObject::Connection>();
  *released = QObject::connect(room, &QObject::destroyed, [result] {
    result->fail(std::make_exception_ptr(RoomFailure("room released")));
  });
  // An empty error means success. The destroyed hook goes first, so that deleting the room later
  // does not try to fail a result that is already settled.
  call([result, released](const QString& error) {
    QObject::disconnect(*released);
    if (error.isEmpty())
      result->complete(true);
    else
      result->fail(std::make_exception_ptr(RoomFailure(error.toStdString())));
  });
  return result;
}

// Eight gate samples a second.
constexpr int kGatePeriodMs = 125;
constexpr double kGateDecay = 0.65;

// The microphone options of a call: the host does no processing for our
// capture, so noise suppression follows the setting in the media layer.
kivlivekit::AudioCaptureOptions microphoneOptions(const QMap<QString, QString>& settings,
                                                  const QString& device) {
  kivlivekit::AudioCaptureOptions o;
  o.deviceId = device;
  // Only the stored word "off" disables suppression, so a missing setting means on.
  o.noiseSuppression = settings.value(QStringLiteral("noiseSuppression")) != QLatin1String("off");
  o.kivMicrophone = true;
  o.sourceOverride = testDeviceSources.value(device, audioOverride);
  return o;
}

kivlivekit::VideoCaptureOptions cameraOptions(const QString& device) {
  kivlivekit::VideoCaptureOptions o;
  o.deviceId = device;
  o.sourceOverride = testDeviceSources.value(device, videoOverride);
  return o;
}

const kivlivekit::TrackPublication* localTrack(const kivlivekit::Room* room,
                                               kivlivekit::TrackSource source) {
  // The pointer leads into the room's own track list and is good only until that list changes.
  // Callers copy the sid out before they wait.
  if (!room) return nullptr;
  for (const auto& t : room->localParticipant().tracks)
    if (t.source == source) return &t;
  return nullptr;
}

// The sound of a share has its own source, ScreenShareAudio, and does not count here.
bool isScreenShare(const kivlivekit::TrackPublication& t) {
  return t.kind == kivlivekit::TrackKind::Video && t.source == kivlivekit::TrackSource::ScreenShare;
}

VoiceRosterEntry entryOf(const kivlivekit::Participant& p, bool local) {
  VoiceRosterEntry e;
  e.id = p.identity;
  e.local = local;
  // A participant without a name is listed by identity.
  e.name = p.name.isEmpty() ? p.identity : p.name;
  for (const auto& t : p.tracks)
    if (isScreenShare(t) && !t.muted) e.sharing = true;
  e.speaking = p.speaking;
  return e;
}

// A poll that comes due while the previous answer is still awaited is skipped, see
// readingHotkeys_.
constexpr int kHotkeyPollMs = 60;

// The worker's codes after which joining again cannot succeed by itself.
bool finalRefusal(const QString& code) {
  return code == QLatin1String("group permission") || code == QLatin1String("voice unavailable") ||
         code == QLatin1String("group unavailable") ||
         code == QLatin1String("community service unavailable");
}

// A voice shortcut from the settings: a key code in the low byte with the
// modifier bits above it; anything unreadable is none (0).
int shortcutSetting(const QMap<QString, QString>& settings, const QString& key) {
  // For example 589 is 0x24D: key 0x4D with modifier bits 0x2. 512 is 0x200, modifiers without a
  // key, and gives 0. The upper limit 4094 leaves four modifier bits, and a missing or non-numeric
  // setting fails the conversion and also gives 0.
  bool ok = false;
  const int v = settings.value(key).toInt(&ok);
  if (!ok || v < 1 || v > 4094 || (v & 0xff) == 0 || (v & 0xff) == 255) return 0;
  return v;
}

}  // namespace

// The delay before the first retry; later ones double it. It is read when a retry is scheduled, so
// existing panes follow a change too.
void VoiceCallPane::setRetryUnitForTests(int ms) { retryUnitMs = ms; }

void VoiceCallPane::setStatsPeriodForTests(int ms) { statsPeriodMs = ms; }

void VoiceCallPane::setCaptureSourcesForTests(QString audio, QString video,
                                              QHash<QString, QString> perDevice) {
  audioOverride = std::move(audio);
  videoOverride = std::move(video);
  testDeviceSources = std::move(perDevice);
}

// Passing no list brings back the real sources of the media layer.
void VoiceCallPane::setShareSourcesForTests(std::optional<QList<kivlivekit::DesktopSource>> sources,
                                            QString videoSource,
                                            QHash<QString, QString> perSource) {
  sourcesOverride = std::move(sources);
  screenOverride = std::move(videoSource);
  screenOverrides = std::move(perSource);
}

// Builds the timers before the view and paints once before connecting, so the first picture exists
// when the join starts. The start flags are copied into the state because connectRoom() clears
// them after the first successful connection.
VoiceCallPane::VoiceCallPane(Inputs inputs, QWidget* parent)
    : QWidget(parent), in_(std::move(inputs)) {
  setObjectName(QStringLiteral("voicePane"));
  s_.startMicrophone = in_.startMicrophone;
  s_.startCamera = in_.startCamera;
  retryTimer_ = new QTimer(this);
  retryTimer_->setSingleShot(true);
  // Uses the generation noted when the retry was scheduled, not the current one, so a retry for an
  // abandoned target does nothing.
  connect(retryTimer_, &QTimer::timeout, this, [this] { reconnectAttempt(retryGeneration_); });
  statsTimer_ = new QTimer(this);
  // The interval is fixed here; the timer itself runs only while a room is connected.
  statsTimer_->setInterval(statsPeriodMs);
  connect(statsTimer_, &QTimer::timeout, this, [this] { readNetwork(); });
  audioCheckTimer_ = new QTimer(this);
  audioCheckTimer_->setSingleShot(true);
  connect(audioCheckTimer_, &QTimer::timeout, this, [this] { recoverAudioDevices(); });
  // Device changes come in two ways: by this signal and by pollAudioDevices(). Both end in
  // scheduleAudioCheck().
  connect(&layerMediaDevices(), &kivlivekit::MediaDevices::devicesChanged, this,
          [this](const QList<kivlivekit::MediaDevice>& list) { scheduleAudioCheck(list); });
  gateTimer_ = new QTimer(this);
  connect(gateTimer_, &QTimer::timeout, this, [this] { sampleMicrophone(); });
  noticeTimer_ = new QTimer(this);
  noticeTimer_->setSingleShot(true);
  connect(noticeTimer_, &QTimer::timeout, this, [this] {
    notice_.clear();
    rebuild();
  });
  view_ = new VoicePaneView(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(view_);
  resumeConnection_ = connect(&WindowsDesktop::streams(), &WindowsDesktopStreams::powerResumed,
                              this, [this] { afterResume(); });
  rebuild();
  // The coroutine starts at once and runs up to its first wait, before hotkeyTimer_ exists.
  // closePane() tests that timer for null.
  run([this]() -> QCoro::Task<> { return connectRoom(); });
  hotkeyTimer_ = new QTimer(this);
  hotkeyTimer_->setInterval(kHotkeyPollMs);
  connect(hotkeyTimer_, &QTimer::timeout, this, [this] { readHotkeys(); });
  hotkeyTimer_->start();
}

VoiceCallPane::~VoiceCallPane() { closePane(); }

void VoiceCallPane::closePane() {
  // Closing twice is harmless to the state: the destructor calls this again after an explicit
  // close, and the second call stops here.
  if (s_.closed) return;
  // Set before anything else, so that refresh() and the coroutines that resume later see the pane
  // as closed.
  s_.closed = true;
  WindowsDesktop::record(DesktopEvent::voiceClosed);
  WindowsDesktop::showVoiceControls();
  retryTimer_->stop();
  statsTimer_->stop();
  noticeTimer_->stop();
  gateTimer_->stop();
  audioCheckTimer_->stop();
  if (hotkeyTimer_) hotkeyTimer_->stop();
  disconnect(resumeConnection_);
  // Makes waits and queued callbacks that remember the old generation give up.
  ++s_.generation;
  dropRoom();
}

void VoiceCallPane::dropRoom() {
  if (!room_) return;
  kivlivekit::Room* old = room_;
  // Cleared before the old room disconnects, so whatever compares a room with room_ already treats
  // the old one as gone.
  room_ = nullptr;
  // No more events from it reach the pane; leaving it ends its connection.
  QObject::disconnect(old, nullptr, this, nullptr);
  // Freed from the pane so that its leave still goes out when the pane goes.
  old->setParent(nullptr);
  old->disconnect();
  // The deletion waits for the event loop. Calls from startMedia() and a connection still pending
  // on this room then end as failures through destroyed.
  old->deleteLater();
}

kivlivekit::Room* VoiceCallPane::room() const { return room_.data(); }

bool VoiceCallPane::connected() const {
  return room_ && room_->state() == kivlivekit::ConnectionState::Connected;
}

// Stricter than connected(): false as well while an action runs or a recovery is under way, and
// until the local participant has an id.
bool VoiceCallPane::live() const {
  return connected() && !room_->localParticipant().sid.isEmpty() && !s_.busy && !s_.reconnecting;
}

std::optional<int> VoiceCallPane::pendingRetryMs() const {
  // The result is the whole delay of the scheduled retry, not the time left of it.
  if (!retryTimer_->isActive()) return std::nullopt;
  return retryTimer_->interval();
}

// Takes a new target or new callbacks. A move within one server counts as a reconnection that
// keeps the media, while another server starts afresh with the start flags of the inputs.
void VoiceCallPane::setInputs(Inputs inputs) {
  const VoiceTarget old = in_.voice;
  const bool wasReconnecting = s_.reconnecting;
  in_ = std::move(inputs);
  // The inputs are already stored here, so new callbacks or a new session take effect even when
  // the target is the same and the call goes on untouched.
  if (s_.closed || old.sameAs(in_.voice)) return;
  // From here on the events and answers for the old target are ignored, although its room stays in
  // room_ until connectRoom() drops it.
  ++s_.generation;
  retryTimer_->stop();
  s_.attempt = 0;
  // Another channel of the same server keeps the media as they were.
  const bool sameServer = old.room.id == in_.voice.room.id && in_.voice.room.server;
  // During a recovery the wish counts, not the current state. Moving quickly from A to B to C
  // shows why: at B microphoneOn becomes false, and only the wish carries the open microphone on
  // to C.
  const bool mic = wasReconnecting ? s_.microphoneWish : s_.microphoneOn;
  const bool camera = wasReconnecting ? s_.cameraWish : s_.cameraOn;
  if (sameServer) {
    // Set before the join, because connectRoom() reads it to choose the wishes over the start
    // flags.
    s_.reconnecting = true;
    s_.microphoneWish = mic;
    s_.cameraWish = camera;
    s_.startMicrophone = s_.startCamera = false;
  } else {
    s_.reconnecting = s_.microphoneWish = s_.cameraWish = false;
    s_.startMicrophone = in_.startMicrophone;
    s_.startCamera = in_.startCamera;
    s_.outputMuted = s_.microphoneBeforeDeafen = false;
    s_.shareVolumes.clear();
  }
  // busy has to be cleared here: the run() of the old target finds a new generation and leaves the
  // flag alone, and with it set the next run() would be refused.
  s_.cameraOn = s_.busy = s_.microphoneOn = false;
  s_.focusedSid.reset();
  statsTimer_->stop();
  gateTimer_->stop();
  rebuild();
  const int generation = s_.generation;
  QPointer<VoiceCallPane> self(this);
  // Waits one turn of the event loop, so of several changes in a row only the last one connects.
  // The move within a server goes through the retry timer and joins one retry unit later, 1000 ms
  // by default.
  QTimer::singleShot(0, this, [self, generation, sameServer] {
    if (!self || self->s_.closed || self->s_.generation != generation) return;
    if (sameServer)
      self->scheduleReconnect();
    else
      self->run([p = self.data()]() -> QCoro::Task<> { return p->connectRoom(); });
  });
}

// ---- Connection ----

QCoro::Task<> VoiceCallPane::connectRoom() {
  // Failures leave as exceptions: run() turns them into a message, reconnectAttempt() into another
  // attempt or a final refusal. A quiet return can also mean that the target changed, so callers
  // test that themselves.
  WindowsDesktop::record(DesktopEvent::voiceConnecting);
  const int generation = s_.generation;
  const VoiceTarget target = in_.voice;
  QPointer<OrvoSession> session(in_.session);
  QPointer<VoiceCallPane> self(this);
  // Captures the QPointer and not the pane, so it can still be called after the pane was deleted
  // during a wait. It has to be asked before s_ is touched again.
  auto current = [self, generation] {
    return self && !self->s_.closed && self->s_.generation == generation;
  };
  // The old room goes before the new join starts, so the pane holds one room at a time.
  dropRoom();
  if (!current()) co_return;
  if (!session) throw std::runtime_error("no session");
  const Json answer = co_await session->joinVoiceChannel(target.room, target.channel.id);
  if (!current()) co_return;
  const VoiceJoinResult join = VoiceJoinResult::fromAnswer(answer);
  s_.canShare = join.canShare;
  if (!join.valid) throw RoomFailure("join answer without address or token");

  auto* room = new kivlivekit::Room(this);
  room_ = room;
  // Watched before it connects, so that events during the connection are seen as well.
  watch(room, generation);
  // The receiver of the signals below is the room, not the pane. dropRoom() cuts the pane's
  // connections but leaves these, so a room dropped while connecting still ends this wait when it
  // is deleted.
  auto done = std::make_shared<SharedResult<bool>>();
  connect(room, &kivlivekit::Room::connected, room, [done] { done->complete(true); });
  connect(room, &kivlivekit::Room::connectFailed, room,
          [done](kivlivekit::ConnectError, kivlivekit::DisconnectReason reason, const QString&) {
            done->fail(std::make_exception_ptr(
                RoomFailure(std::string("connect failed: ") + kivlivekit::reasonName(reason))));
          });
  connect(room, &QObject::destroyed,
          [done] { done->fail(std::make_exception_ptr(RoomFailure("room released"))); });
  room->connect(QUrl(join.url), join.token);
  co_await done->wait();
  WindowsDesktop::record(DesktopEvent::voiceConnected);
  if (!current()) co_return;

  // Packet counts belong to one room. Comparing the new room's first counts with the old ones
  // would give a false loss figure.
  s_.roundTripMs.reset();
  s_.lossPercent.reset();
  s_.lastCounters.reset();
  s_.readingStats = false;
  // A new connection starts again from the saved devices.
  s_.deviceOverrides.clear();
  // Lets readNetwork() below poll the devices now instead of waiting out the 12 seconds since the
  // last poll.
  s_.lastDevicePoll.reset();
  statsTimer_->start();
  readNetwork();

  // Moderation stays off until the group information arrives, and stays off if that request fails.
  s_.canModerate = false;
  if (target.room.server) {
    // Runs beside the rest of the connection. It takes parameters instead of captures because the
    // lambda object is gone after this statement, while the parameters are copied into the
    // coroutine and live as long as it does.
    [](QPointer<VoiceCallPane> self, QPointer<OrvoSession> session, Room room,
       int generation) -> QCoro::Task<> {
      try {
        const GroupInfo info = co_await session->groupInfo(room);
        if (!self || self->s_.closed || self->s_.generation != generation || !session) co_return;
        bool moderator = info.owner;
        for (const auto& m : info.members)
          if (m.id == session->userId() && m.role == GroupRole::admin) moderator = true;
        self->s_.canModerate = moderator;
        self->rebuild();
      } catch (...) {
      }
    }(self, session, target.room, generation);
  }

  // The start flags act on the first successful connection only; later ones
  // restore what the user had at the drop.
  const bool mic = s_.reconnecting ? s_.microphoneWish : s_.startMicrophone;
  const bool camera = s_.reconnecting ? s_.cameraWish : s_.startCamera;
  s_.startMicrophone = s_.startCamera = false;
  QStringList failures;
  // Each source falls back once to the system default device.
  if (mic) {
    // The failure is only noted in the handler because co_await is not allowed inside a catch
    // block; the second try follows after it.
    bool failed = false;
    try {
      co_await setMicrophone(true);
    } catch (...) {
      failed = true;
    }
    if (!current()) co_return;
    if (failed) {
      try {
        co_await setMicrophone(true, std::nullopt, true);
      } catch (...) {
        // A source that does not open is no reason to leave the call: the join still counts as
        // successful.
        failures << QStringLiteral("микрофон");
      }
      if (!current()) co_return;
    }
  }
  if (camera) {
    bool failed = false;
    try {
      co_await setCamera(true);
    } catch (...) {
      failed = true;
    }
    if (!current()) co_return;
    if (failed) {
      try {
        co_await setCamera(true, true);
      } catch (...) {
        failures << QStringLiteral("камера");
      }
      if (!current()) co_return;
    }
  }
  // run() clears the message when it starts, not when it ends, so this text stays visible after
  // the join.
  if (!failures.isEmpty())
    s_.message = QStringLiteral("Не удалось включить: ") + failures.join(QStringLiteral(", ")) +
                 QStringLiteral(".");
  refresh();
}

void VoiceCallPane::watch(kivlivekit::Room* room, int generation) {
  using kivlivekit::Room;
  QPointer<Room> watched(room);
  // Events of an older room or target change nothing.
  auto mine = [this, watched, generation] {
    // The room alone would not be enough: after setInputs() the old room is still in room_, but
    // the generation has moved on.
    return !s_.closed && watched && watched == room_ && s_.generation == generation;
  };
  auto changed = [this, mine] {
    if (mine()) refresh();
  };
  connect(room, &Room::disconnected, this, [this, mine](kivlivekit::DisconnectReason reason) {
    if (mine()) onDisconnected(reason);
  });
  // The layer's own recovery of a lost signalling connection: the header
  // says so meanwhile, and the pane only notes its end.
  connect(room, &Room::reconnecting, this, changed);
  // Clearing the poll time makes the next statistics tick look at the devices again.
  connect(room, &Room::reconnected, this, [this, mine] {
    if (!mine()) return;
    WindowsDesktop::record(DesktopEvent::voiceReconnected);
    s_.lastDevicePoll.reset();
    refresh();
  });
  connect(room, &Room::participantConnected, this, changed);
  connect(room, &Room::participantDisconnected, this, changed);
  connect(room, &Room::participantUpdated, this, changed);
  connect(room, &Room::activeSpeakersChanged, this, changed);
  connect(room, &Room::connectionQualityChanged, this, changed);
  connect(room, &Room::trackPublished, this, changed);
  connect(room, &Room::trackUnpublished, this, changed);
  connect(room, &Room::trackUnsubscribed, this, changed);
  connect(room, &Room::localTrackPublished, this, changed);
  connect(room, &Room::localTrackUnpublished, this, changed);
  connect(room, &Room::trackSubscribed, this,
          [this, mine, watched](const QString& participant, const QString& track) {
            if (!mine()) return;
            if (const auto* p = watched->participantBySid(participant))
              for (const auto& t : p->tracks)
                if (t.sid == track) {
                  // A new sound gets the buffer setting, the volume and the muting of the pane
                  // here, since the earlier settings were applied to the tracks that existed then.
                  if (t.kind == kivlivekit::TrackKind::Audio)
                    watched->setAudioBuffer(t.trackId, stableBuffer());
                  applyRemoteAudio(*p, t);
                }
            refresh();
          });
  connect(room, &Room::trackMuted, this,
          [this, mine, watched](const QString& participant, const QString& track, bool muted) {
            if (!mine()) return;
            // Whoever muted the own microphone (the user, or the server for a
            // moderator), the pane follows.
            const auto& local = watched->localParticipant();
            // A mute seen without a connection is ignored, so microphoneOn still tells what the
            // user had when onDisconnected() copies it. An unmute is not followed: microphoneOn
            // becomes true in setMicrophone() alone.
            if (muted && participant == local.sid && connected()) {
              for (const auto& t : local.tracks)
                if (t.sid == track && t.source == kivlivekit::TrackSource::Microphone) {
                  s_.microphoneOn = false;
                  gateTimer_->stop();
                }
            }
            refresh();
          });
}

void VoiceCallPane::onDisconnected(kivlivekit::DisconnectReason reason) {
  WindowsDesktop::record(DesktopEvent::voiceDisconnected);
  qCInfo(lcVoice) << "voice room ended:" << kivlivekit::reasonName(reason);
  // Only the layer's retryable reasons bring the pane back by itself.
  if (!s_.reconnecting && kivlivekit::isRetryable(reason)) {
    // Noted at the first drop only. While a recovery runs the wishes already hold the state from
    // before it, and reconnectAttempt() deals with the failure.
    s_.microphoneWish = s_.microphoneOn;
    s_.cameraWish = s_.cameraOn;
    scheduleReconnect();
  }
  statsTimer_->stop();
  gateTimer_->stop();
  refresh();
}

void VoiceCallPane::scheduleReconnect() {
  // One retry is pending at a time; a second request neither restarts the timer nor uses up an
  // attempt.
  if (s_.closed || retryTimer_->isActive()) return;
  // The counter goes back to 0 on a successful recovery, on retry(), on a new target and when the
  // computer resumes from sleep.
  if (s_.attempt >= kMaxAttempts) {
    WindowsDesktop::record(DesktopEvent::voiceRetryExhausted);
    s_.reconnecting = false;
    s_.message = QStringLiteral("Связь потеряна. Войди в голосовой канал снова.");
    rebuild();
    return;
  }
  // Ties the retry to the present target; the timer passes this number on when it fires.
  retryGeneration_ = s_.generation;
  s_.reconnecting = true;
  s_.message.reset();
  WindowsDesktop::record(DesktopEvent::voiceRetry);
  // Doubles per attempt: with the default unit the delays are 1, 2, 4 and 8 seconds, as far as
  // kMaxAttempts allows. The counter is raised after this line, so the first delay is one unit.
  retryTimer_->start(retryUnitMs * (1 << s_.attempt));
  ++s_.attempt;
  rebuild();
}

// Calls connectRoom() directly and not through run(), so busy stays clear and a passing failure
// leads to the next attempt instead of an error message.
QCoro::Task<> VoiceCallPane::reconnectAttempt(int generation) {
  if (s_.closed || s_.generation != generation) co_return;
  QPointer<VoiceCallPane> self(this);
  auto current = [self, generation] {
    return self && !self->s_.closed && self->s_.generation == generation;
  };
  bool again = false;
  try {
    co_await connectRoom();
    if (!current()) co_return;
    // Cleared only after the connection is complete, because connectRoom() reads it when it
    // decides which sources to open.
    s_.reconnecting = false;
    s_.attempt = 0;
  } catch (const UserMessageError& e) {
    if (!current()) co_return;
    // A refused right, or a voice service that is not there, is final;
    // anything else (a time-out, a transient failure) is tried again.
    if (finalRefusal(e.code())) {
      s_.reconnecting = false;
      s_.message = e.message();
    } else {
      again = true;
    }
  } catch (...) {
    if (!current()) co_return;
    again = true;
  }
  // Past the last attempt this call does not start the timer but ends the recovery with the
  // message that the connection is lost.
  if (again) scheduleReconnect();
  refresh();
}

// Goes through the same timer as the automatic recovery: the join starts one retry unit later and
// has the full number of attempts again.
void VoiceCallPane::retry() {
  if (s_.closed || s_.busy || s_.reconnecting || connected()) return;
  s_.attempt = 0;
  scheduleReconnect();
}

// Joins without the retry delay. It is refused while another action runs, and run() shows its
// failure as a message.
void VoiceCallPane::connectNow() {
  run([this]() -> QCoro::Task<> { return connectRoom(); });
}

void VoiceCallPane::afterResume() {
  if (s_.closed || !room_) return;
  // Devices may have come or gone during sleep, so the next tick polls them without waiting.
  s_.lastDevicePoll.reset();
  // Only a room that has ended is joined again here. One that is still recovering is left to the
  // media layer.
  if (room_->state() == kivlivekit::ConnectionState::Disconnected && !s_.busy && !s_.reconnecting) {
    s_.microphoneWish = s_.microphoneOn;
    s_.cameraWish = s_.cameraOn;
    s_.attempt = 0;
    scheduleReconnect();
  }
}

// The gate for user actions. The action is taken by value, so a lambda and its captures live in
// this coroutine's frame until the action has finished.
QCoro::Task<> VoiceCallPane::run(Action action) {
  // An action that comes while another runs is dropped, not queued.
  if (s_.busy || s_.closed) co_return;
  const int generation = s_.generation;
  QPointer<VoiceCallPane> self(this);
  auto current = [self, generation] {
    return self && !self->s_.closed && self->s_.generation == generation;
  };
  s_.busy = true;
  s_.message.reset();
  rebuild();
  try {
    co_await action();
  } catch (const UserMessageError& e) {
    WindowsDesktop::record(DesktopEvent::voiceError);
    if (current()) s_.message = e.message();
  } catch (const std::exception& e) {
    // The media layer's own words; they carry no address or token.
    qCWarning(lcVoice) << "voice action failed:" << e.what();
    WindowsDesktop::record(DesktopEvent::voiceError);
    if (current()) s_.message = kGenericFailure;
  } catch (...) {
    WindowsDesktop::record(DesktopEvent::voiceError);
    if (current()) s_.message = kGenericFailure;
  }
  // After a change of target setInputs() has already cleared busy, and a newer action may have set
  // it again. Clearing it here would let two actions run at once.
  if (!current()) co_return;
  s_.busy = false;
  refresh();
}

// ---- Publication ----

QList<const kivlivekit::Participant*> VoiceCallPane::participants() const {
  // The pointers lead into the room's own data, so the list is for immediate use and must not be
  // kept across a wait. The local participant comes first, and is left out until it has an id.
  QList<const kivlivekit::Participant*> out;
  if (!room_) return out;
  if (!room_->localParticipant().sid.isEmpty()) out << &room_->localParticipant();
  for (const auto& p : room_->remoteParticipants()) out << &p;
  return out;
}

// Repaints and then tells the system controls and the owner what changed. rebuild() alone is
// enough when nothing they are told about can have changed.
void VoiceCallPane::refresh() {
  if (s_.closed) return;
  rebuild();
  const bool isConnected = connected();
  const bool camera = room_ && room_->isCameraEnabled();
  const VoiceCallState state{camera, isConnected, s_.microphoneOn};
  const auto tray = std::make_tuple(s_.microphoneOn, s_.outputMuted, isConnected);
  // Refreshes are frequent, so the system controls are called only when one of the three values
  // differs from the last call.
  if (s_.lastTray != tray) {
    s_.lastTray = tray;
    WindowsDesktop::showVoiceControls(true, s_.microphoneOn, s_.outputMuted, isConnected);
  }
  const int generation = s_.generation;
  QPointer<VoiceCallPane> self(this);
  // If the camera goes on and off again within one turn of the event loop, two callbacks are
  // queued, but the first finds a newer lastState and stays silent.
  if (s_.lastState != state) {
    s_.lastState = state;
    // After this rebuild, and only while no newer state replaced it.
    QTimer::singleShot(0, this, [self, generation, state] {
      if (!self || self->s_.closed || self->s_.generation != generation) return;
      if (self->s_.lastState == state && self->in_.onState) self->in_.onState(state);
    });
  }
  QList<VoiceRosterEntry> roster;
  const auto people = participants();
  for (int i = 0; i < people.size(); ++i)
    roster << entryOf(*people[i], room_ && people[i] == &room_->localParticipant());
  // A refresh that leaves the roster equal reports nothing.
  if (roster == s_.roster) return;
  s_.roster = roster;
  // Reads the roster when it runs, so a queued callback delivers the newest one and not the one
  // that caused it.
  QTimer::singleShot(0, this, [self, generation] {
    if (!self || self->s_.closed || self->s_.generation != generation) return;
    if (self->in_.onRoster) self->in_.onRoster(self->s_.roster);
  });
}

void VoiceCallPane::rebuild() {
  // Repaints without any report to the owner. Other listeners, such as open dialogs, can follow
  // the pane through changed().
  if (view_) view_->refresh();
  emit changed();
}

// ---- Media ----

QCoro::Task<> VoiceCallPane::setMicrophone(bool on, std::optional<QString> deviceId,
                                           bool useDefault) {
  // Without a joined room this returns quietly and changes nothing. Refusals of the host or the
  // media layer leave as exceptions.
  if (!room_ || room_->localParticipant().sid.isEmpty()) co_return;
  WindowsDesktop::record(on ? DesktopEvent::microphoneOn : DesktopEvent::microphoneOff);
  // Stopped so that the gate does not switch a track that is being replaced; it starts again at
  // the end when the microphone is on.
  gateTimer_->stop();
  QPointer<kivlivekit::Room> room(room_.data());
  QPointer<VoiceCallPane> self(this);
  QPointer<OrvoSession> session(in_.session);
  auto same = [self, room] { return self && !self->s_.closed && room && room == self->room_; };
  const auto settings = session ? session->voiceDevices() : QMap<QString, QString>();
  if (on && session) {
    // Push-to-talk and noise suppression reach the host before the
    // microphone opens.
    QCoro::Task<> ptt = configurePushToTalk(*session);
    co_await std::move(ptt);
    const bool suppress =
        settings.value(QStringLiteral("noiseSuppression")) != QLatin1String("off");
    QCoro::Task<voice::HostReply> told =
        voice::callVoice("noiseSuppression", embedding::Value(suppress));
    const voice::HostReply reply = co_await std::move(told);
    // An error reply keeps the microphone closed; a reply of another kind lets it open.
    if (reply.kind == voice::HostReply::Kind::error)
      throw voice::HostCallError("noise suppression refused: " + reply.code);
    if (!same()) co_return;
  }
  if (deviceId) {
    // Unmuting would keep the old capture: the old track goes first.
    while (const auto* t = localTrack(room, kivlivekit::TrackSource::Microphone)) {
      // Copied, because unpublishing removes the publication that t points to.
      const QString sid = t->sid;
      const auto removed = startMedia(
          room, [room, sid](kivlivekit::MediaDone done) { room->unpublishTrack(sid, done); });
      co_await removed->wait();
      if (!same()) co_return;
    }
    // The old track is gone now. If the new capture fails, selectDevice() sees from this flag that
    // it has to bring the former device back.
    s_.microphoneOn = false;
    rebuild();
  }
  // The order of choice is the device asked for, then the replacement recorded by
  // recoverAudioDevices(), then the saved one. With useDefault the id stays empty.
  QString device;
  if (!useDefault)
    device = deviceId ? *deviceId
                      : s_.deviceOverrides.value(QStringLiteral("audioinput"),
                                                 settings.value(QStringLiteral("audioinput")));
  const kivlivekit::AudioCaptureOptions o = microphoneOptions(settings, device);
  const auto switched = startMedia(room, [room, on, o](kivlivekit::MediaDone done) {
    room->setMicrophoneEnabled(on, o, std::move(done));
  });
  co_await switched->wait();
  if (!same()) co_return;
  // Set only after the media layer has confirmed the change, so a failed call leaves the flag as
  // it was.
  s_.microphoneOn = on;
  s_.level = 0;
  s_.pushToTalkDown = false;
  // A fresh capture starts open; the gate closes it as it measures.
  if (on)
    if (const auto* t = localTrack(room_, kivlivekit::TrackSource::Microphone))
      room_->setTrackEnabled(t->sid, true);
  refresh();
  // Started last, when the track and the cleared meter are ready for the first sample.
  if (on) gateTimer_->start(kGatePeriodMs);
}

// One tick of the microphone gate: asks the host for the peak level and, with push-to-talk, for
// the key, then opens or closes the published track.
QCoro::Task<> VoiceCallPane::sampleMicrophone() {
  // A reply can take longer than the 125 ms between ticks, so a tick that finds a sample under way
  // is skipped.
  if (s_.closed || !s_.microphoneOn || s_.sampling) co_return;
  s_.sampling = true;
  const int generation = s_.generation;
  QPointer<VoiceCallPane> self(this);
  QPointer<OrvoSession> session(in_.session);
  const auto settings = session ? session->voiceDevices() : QMap<QString, QString>();
  // The meter reads the device that is captured now, an override included.
  const QString captured = s_.deviceOverrides.value(QStringLiteral("audioinput"),
                                                    settings.value(QStringLiteral("audioinput")));
  const bool ptt = session && pushToTalkEnabled(*session);
  bool hostFailed = false;
  // Stays empty when the host answers without a number. The gate then stays open, since there is
  // nothing to judge by.
  std::optional<double> peak;
  bool pressed = false;
  {
    QCoro::Task<voice::HostReply> asked = voice::callVoice(
        "microphonePeak",
        captured.isEmpty() ? embedding::Value() : embedding::Value(captured.toStdString()));
    const voice::HostReply reply = co_await std::move(asked);
    if (!self) co_return;
    if (!reply.ok()) hostFailed = true;
    if (const auto* v = reply.value.getIf<double>()) peak = *v;
  }
  if (!hostFailed && ptt) {
    QCoro::Task<voice::HostReply> asked = voice::callVoice("pushToTalkPressed");
    const voice::HostReply reply = co_await std::move(asked);
    if (!self) co_return;
    if (!reply.ok()) hostFailed = true;
    if (const auto* v = reply.value.getIf<bool>()) pressed = *v;
  }
  // Cleared before the test below: returning first would leave the flag set and block sampling for
  // a microphone opened later.
  s_.sampling = false;
  if (s_.closed || !s_.microphoneOn || s_.generation != generation) co_return;
  if (hostFailed) {
    // The gate stops until the microphone is turned on again.
    gateTimer_->stop();
    co_return;
  }
  const double level = std::clamp(peak.value_or(0.0), 0.0, 1.0);
  bool ok = false;
  double sensitivity = settings.value(QStringLiteral("sensitivity")).toDouble(&ok);
  // An unreadable sensitivity becomes 0, which any level reaches, so the gate stays open.
  if (!ok || !std::isfinite(sensitivity)) sensitivity = 0;
  if (const auto* t = localTrack(room_, kivlivekit::TrackSource::Microphone)) {
    const bool now = room_->isTrackEnabled(t->sid);
    // The held level keeps an open gate from cutting off word ends. With sensitivity 0.2 and a
    // last peak of 0.6, silence gives 0.39 and 0.25, still open, then 0.16, closed at the third
    // sample. A closed gate needs a real peak to open, which is why the present state is part of
    // the test.
    bool open;
    if (ptt)
      // The host cannot gate what the media layer captures: the key does.
      open = pressed;
    else if (!peak)
      open = true;
    else
      open = level >= sensitivity || (now && s_.level * kGateDecay >= sensitivity);
    if (open != now) room_->setTrackEnabled(t->sid, open);
  }
  // The meter rises at once and falls by 35% a sample.
  s_.level = level > s_.level ? level : s_.level * kGateDecay;
  s_.pushToTalkDown = pressed;
  // A plain repaint, as this happens up to eight times a second and changes nothing the owner is
  // told about.
  rebuild();
}

// Takes no device id, unlike setMicrophone(): replacing a running camera is done in
// selectDevice(), and the choice made there is read here at the next start.
QCoro::Task<> VoiceCallPane::setCamera(bool on, bool useDefault) {
  if (!room_ || room_->localParticipant().sid.isEmpty()) co_return;
  WindowsDesktop::record(on ? DesktopEvent::cameraOn : DesktopEvent::cameraOff);
  const auto settings = in_.session ? in_.session->voiceDevices() : QMap<QString, QString>();
  const QString device =
      useDefault ? QString()
                 : s_.deviceOverrides.value(QStringLiteral("videoinput"),
                                            settings.value(QStringLiteral("videoinput")));
  const kivlivekit::VideoCaptureOptions o = cameraOptions(device);
  QPointer<kivlivekit::Room> room(room_.data());
  QPointer<VoiceCallPane> self(this);
  const auto switched = startMedia(room, [room, on, o](kivlivekit::MediaDone done) {
    room->setCameraEnabled(on, o, std::move(done));
  });
  co_await switched->wait();
  if (!self || self->s_.closed || room != self->room_) co_return;
  s_.cameraOn = on;
  refresh();
}

// Switches one kind of device, at once if it is in use. When the new one fails, the former one is
// tried again and the failure is still thrown, so the choice is not saved.
QCoro::Task<> VoiceCallPane::selectDevice(kivlivekit::MediaDevice device, bool save) {
  QPointer<kivlivekit::Room> room(room_.data());
  QPointer<VoiceCallPane> self(this);
  QPointer<OrvoSession> session(in_.session);
  // Two null rooms count as the same, so a device can also be chosen and saved without a call.
  auto same = [self, room] { return self && !self->s_.closed && room == self->room_; };
  const auto settings = session ? session->voiceDevices() : QMap<QString, QString>();
  const QString kind = device.kind;
  // Read before the switch: this is the device to return to.
  const QString fallback = s_.deviceOverrides.value(kind, settings.value(kind));
  if (kind == QLatin1String("audioinput")) {
    if (room && s_.microphoneOn) {
      std::exception_ptr failure;
      try {
        QCoro::Task<> switched = setMicrophone(true, device.id);
        co_await std::move(switched);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        // A microphone that is still on failed before its old track was removed, so there is
        // nothing to bring back.
        if (same() && !s_.microphoneOn) {
          try {
            // An empty fallback means no device was chosen before, so the system default is asked
            // for.
            QCoro::Task<> back = setMicrophone(true, fallback, fallback.isEmpty());
            co_await std::move(back);
          } catch (...) {
          }
        }
        // Thrown after the return to the old device, so the caller learns of the failure although
        // sound is running again.
        std::rethrow_exception(failure);
      }
    }
    // While muted only the choice is stored: turning the microphone on
    // captures from it in the same track.
  } else if (kind == QLatin1String("audiooutput")) {
    if (room)
      room->setAudioOutputDevice(device.id);
    else
      kivlivekit::MediaDevices::setDefaultOutputDevice(device.id);
  } else if (kind == QLatin1String("videoinput")) {
    const auto* camera = localTrack(room, kivlivekit::TrackSource::Camera);
    // With the camera off the choice is only stored, and the next start uses it.
    if (room && camera && room->isCameraEnabled()) {
      const QString sid = camera->sid;
      const auto removed = startMedia(
          room, [room, sid](kivlivekit::MediaDone done) { room->unpublishTrack(sid, done); });
      co_await removed->wait();
      // The old camera is unpublished before the new one starts; otherwise enabling it could go on
      // with the old capture.
      if (!same()) co_return;
      std::exception_ptr failure;
      const kivlivekit::VideoCaptureOptions wanted = cameraOptions(device.id);
      const auto started = startMedia(room, [room, wanted](kivlivekit::MediaDone done) {
        room->setCameraEnabled(true, wanted, std::move(done));
      });
      try {
        co_await started->wait();
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (same()) {
          const kivlivekit::VideoCaptureOptions before = cameraOptions(fallback);
          const auto back = startMedia(room, [room, before](kivlivekit::MediaDone done) {
            room->setCameraEnabled(true, before, std::move(done));
          });
          try {
            co_await back->wait();
          } catch (...) {
          }
          if (same()) refresh();
        }
        std::rethrow_exception(failure);
      }
      if (same()) refresh();
    }
  }
  // A saved choice replaces the temporary override. With save false the caller,
  // recoverAudioDevices(), keeps its own record.
  if (save && same()) {
    s_.deviceOverrides.remove(kind);
    if (session) session->setVoiceDevice(kind, device.id);
  }
}

void VoiceCallPane::toggleScreenShare() {
  if (!connected() || room_->localParticipant().sid.isEmpty()) return;
  run([this]() -> QCoro::Task<> { return shareScreen(false); });
}

void VoiceCallPane::changeShareSource() {
  if (!connected() || room_->localParticipant().sid.isEmpty()) return;
  run([this]() -> QCoro::Task<> { return shareScreen(true); });
}

// Without replace it works as a switch: a running share is stopped, otherwise the picker opens.
// With replace the picker chooses a new source for the running share.
QCoro::Task<> VoiceCallPane::shareScreen(bool replace) {
  if (!room_ || room_->localParticipant().sid.isEmpty()) co_return;
  QPointer<kivlivekit::Room> room(room_.data());
  QPointer<VoiceCallPane> self(this);
  QPointer<OrvoSession> session(in_.session);
  const QString participant = room->localParticipant().sid;
  // Also compares the local participant id, so a choice made in the picker is not applied after
  // the room was joined under a new id.
  auto same = [self, room, participant] {
    return self && !self->s_.closed && room && room == self->room_ &&
           room->localParticipant().sid == participant;
  };
  // Changing the source is for a running share where sharing is allowed.
  if (replace && (!s_.canShare || !room->isScreenShareEnabled())) co_return;
  if (room->isScreenShareEnabled() && !replace) {
    // Stopping stays possible where starting is not.
    WindowsDesktop::record(DesktopEvent::shareStop);
    const auto stopped = startMedia(room, [room](kivlivekit::MediaDone done) {
      room->setScreenShareEnabled(false, {}, std::move(done));
    });
    co_await stopped->wait();
    if (same()) refresh();
    co_return;
  }
  if (!s_.canShare) co_return;
  const QList<kivlivekit::DesktopSource> sources =
      sourcesOverride ? *sourcesOverride : kivlivekit::MediaDevices::desktopSources(true);
  const auto settings = session ? session->voiceDevices() : QMap<QString, QString>();
  // The preset for a missing or unknown saved name: index 2, "smooth".
  int preset = 2;
  for (int i = 0; i < int(std::size(kSharePresets)); ++i)
    if (settings.value(QStringLiteral("shareQuality")) == QLatin1String(kSharePresets[i].member))
      preset = i;
  // The picker is a child of the pane and can be deleted with it during the wait, hence the
  // QPointer.
  QPointer<SharePicker> picker = new SharePicker(
      sources, preset, settings.value(QStringLiteral("shareAudio")) == QLatin1String("on"), replace,
      this);
  ui::Theme::apply(picker);
  picker->open();
  // Deleted only after the wait: the awaited signal must outlive the wait.
  co_await qCoro(picker.data(), &QDialog::finished);
  // A vanished picker can mean a vanished pane, so nothing else is touched.
  if (!picker) co_return;
  const bool accepted = picker->result() == QDialog::Accepted;
  const std::optional<kivlivekit::DesktopSource> source = picker->selected();
  const int chosenPreset = picker->preset();
  const bool audio = picker->audio();
  picker->deleteLater();
  if (!accepted || !source || !same()) co_return;

  // The index from the picker must lie within kSharePresets; it is not checked here.
  const SharePreset& p = kSharePresets[chosenPreset];
  WindowsDesktop::record(DesktopEvent::shareStart);
  if (session) {
    // Remembered before the share starts, so the choice is offered again even if the capture
    // fails.
    session->setVoiceDevice(QStringLiteral("shareQuality"), QString::fromLatin1(p.member));
    session->setVoiceDevice(QStringLiteral("shareAudio"),
                            audio ? QStringLiteral("on") : QStringLiteral("off"));
  }
  kivlivekit::ScreenCaptureOptions o;
  o.sourceId = source->id;
  o.width = p.width;
  o.height = p.height;
  o.captureFrameRate = p.captureFrameRate;
  o.maxFrameRate = p.maxFrameRate;
  o.maxBitrate = p.maxBitrate;
  o.audio = audio;
  const bool window = source->kind == kivlivekit::DesktopSourceKind::Window;
  // Restricts the captured sound to the chosen window; for a whole screen, or without sound, it
  // stays false.
  o.windowOnly = audio && window;
  o.sourceOverride = screenOverrides.value(source->id, screenOverride);
  // The running share stays until the new capture has started.
  const auto* running = localTrack(room, kivlivekit::TrackSource::ScreenShare);
  // Copied before the wait, for the comparison after a failure.
  const QString runningSid = running ? running->sid : QString();
  const auto shared = startMedia(room, [room, o, replace](kivlivekit::MediaDone done) {
    if (replace)
      room->replaceScreenShare(o, std::move(done));
    else
      room->setScreenShareEnabled(true, o, std::move(done));
  });
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    co_await shared->wait();
  } catch (const RoomFailure& e) {
    // Cancelled in the system's own dialog: like leaving the picker.
    cancelled = kivlivekit::isScreenShareCancelled(QString::fromStdString(e.what()));
    if (!cancelled) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (cancelled) {
    if (same()) refresh();
    co_return;
  }
  if (failure) {
    // Whatever was published of the new share goes; a capture that did not
    // start left the running share alone.
    const auto* now = room ? localTrack(room, kivlivekit::TrackSource::ScreenShare) : nullptr;
    // When replacing failed but the published share still has the old sid, the old share is
    // running and must not be stopped. A different sid, or a first share, is cleaned up.
    const bool untouched = replace && now && !runningSid.isEmpty() && now->sid == runningSid;
    if (room && !untouched) room->setScreenShareEnabled(false);
    // A window that closed before the capture says so.
    if (window && !sourcesOverride) {
      // Looks the window up in a fresh list to give a clearer message than the general one. With a
      // list set by tests this is skipped, since the real list need not hold its ids.
      bool present = false;
      for (const auto& d : kivlivekit::MediaDevices::desktopSources(false))
        present = present || d.id == source->id;
      if (!present)
        throw UserMessageError(QStringLiteral("Окно больше недоступно."),
                               QStringLiteral("window gone"));
    }
    std::rethrow_exception(failure);
  }
  // From here the picture is being sent. Missing sound is no failure of the share and only leaves
  // a message.
  if (!same()) co_return;
  if (audio && !localTrack(room, kivlivekit::TrackSource::ScreenShareAudio))
    s_.message = window
                     ? QStringLiteral(
                           "Не удалось получить звук выбранного приложения. "
                           "Изображение передаётся.")
                     : QStringLiteral("Linux не вернул звуковую дорожку. Изображение передаётся.");
  refresh();
}

// Picks by preference: the exact id, then the id "default", then the first of the kind. With A,
// default and B present, preferring B gives B, preferring an absent C gives default, and without a
// default it gives A. Devices with an empty id are passed over; nothing fitting gives no result.
// Cameras are chosen here as well.
std::optional<kivlivekit::MediaDevice> chooseVoiceAudioDevice(
    const QList<kivlivekit::MediaDevice>& devices, const QString& kind, const QString& preferred) {
  std::optional<kivlivekit::MediaDevice> byDefault;
  std::optional<kivlivekit::MediaDevice> first;
  for (const auto& d : devices) {
    if (d.kind != kind || d.id.isEmpty()) continue;
    if (d.id == preferred) return d;
    if (!byDefault && d.id == QLatin1String("default")) byDefault = d;
    if (!first) first = d;
  }
  return byDefault ? byDefault : first;
}

void VoiceCallPane::scheduleAudioCheck(const QList<kivlivekit::MediaDevice>& devices) {
  if (s_.closed) return;
  s_.devices = devices;
  // Starting again resets the timer, so a burst of changes leads to one check, 450 ms after the
  // last, with the newest list.
  audioCheckTimer_->start(450);
}

QCoro::Task<> VoiceCallPane::pollAudioDevices() {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // Called at each statistics tick, but with the default 4 seconds only about every third tick
  // gets through.
  if (s_.lastDevicePoll && now - *s_.lastDevicePoll < 12000) co_return;
  // Noted before the wait, so ticks during a slow answer do not start a second poll. A failed poll
  // counts too.
  s_.lastDevicePoll = now;
  QPointer<kivlivekit::Room> room(room_.data());
  QPointer<VoiceCallPane> self(this);
  const auto& source = VoiceMediaStack::instance().enumerate;
  if (!source) co_return;
  QList<kivlivekit::MediaDevice> list;
  try {
    QCoro::Task<QList<VoiceMediaDevice>> task = source();
    const QList<VoiceMediaDevice> got = co_await std::move(task);
    for (const auto& d : got) list.push_back({d.id, d.label, d.kind});
  } catch (...) {
    co_return;
  }
  if (self && !self->s_.closed && room && room == self->room_) self->scheduleAudioCheck(list);
}

// Compares the saved devices with those present, switches to a replacement when a saved one is
// gone, and back when it returns.
QCoro::Task<> VoiceCallPane::recoverAudioDevices() {
  if (s_.closed || !s_.devices || !connected()) co_return;
  if (s_.busy || s_.reconnecting || s_.recoveringDevices) {
    // Tried again in 450 ms instead of dropped, so a change during a busy moment is not lost.
    scheduleAudioCheck(*s_.devices);
    co_return;
  }
  s_.recoveringDevices = true;
  // A copy, because a newer list can arrive during the waits below.
  const QList<kivlivekit::MediaDevice> devices = *s_.devices;
  QPointer<kivlivekit::Room> room(room_.data());
  QPointer<VoiceCallPane> self(this);
  auto same = [self, room] { return self && !self->s_.closed && room && room == self->room_; };
  static constexpr const char* kKinds[] = {"audioinput", "audiooutput", "videoinput"};
  for (const char* k : kKinds) {
    const QString kind = QString::fromLatin1(k);
    if (!same()) break;
    const auto settings = in_.session ? in_.session->voiceDevices() : QMap<QString, QString>();
    const QString saved = settings.value(kind);
    const auto chosen =
        chooseVoiceAudioDevice(devices, kind, saved.isEmpty() ? QStringLiteral("default") : saved);
    if (saved.isEmpty()) {
      // Following the system default: only a moved default is told.
      if (chosen) {
        // The first default seen is only recorded. If its label was "Headset" and is now
        // "Speakers", the change is reported; no device is switched here in this case.
        const QString before = s_.defaultLabels.value(kind);
        const bool known = s_.defaultLabels.contains(kind);
        s_.defaultLabels.insert(kind, chosen->label);
        if (known && before != chosen->label) reportAudioSwitch(kind, *chosen);
      }
      continue;
    }
    // Compares with the device in use: the override if there is one, otherwise the saved one.
    if (!chosen || chosen->id == s_.deviceOverrides.value(kind, saved)) continue;
    // A source that is off captures nothing, so there is nothing to switch.
    if (kind == QLatin1String("audioinput") && !s_.microphoneOn) continue;
    if (kind == QLatin1String("videoinput") && !s_.cameraOn) continue;
    bool ok = true;
    try {
      QCoro::Task<> switched = selectDevice(*chosen, false);
      co_await std::move(switched);
    } catch (...) {
      ok = false;
    }
    if (!same()) {
      // Left set, this flag would make later checks reschedule themselves without doing anything.
      if (self) self->s_.recoveringDevices = false;
      co_return;
    }
    if (!ok) {
      s_.message = QStringLiteral("Не удалось переключить устройство звука.");
      rebuild();
      continue;
    }
    // For example the saved headset disappears: the default is chosen and recorded as override.
    // When the headset is back it is chosen again, differs from the override, and the override
    // goes. This works because selectDevice() was told not to save.
    if (chosen->id == saved)
      s_.deviceOverrides.remove(kind);
    else
      s_.deviceOverrides.insert(kind, chosen->id);
    reportAudioSwitch(kind, *chosen);
  }
  if (self) self->s_.recoveringDevices = false;
}

void VoiceCallPane::reportAudioSwitch(const QString& kind, const kivlivekit::MediaDevice& device) {
  WindowsDesktop::record(DesktopEvent::audioRouteChange);
  const QString label =
      device.label.isEmpty() ? QStringLiteral("устройство по умолчанию") : device.label;
  const QString word = kind == QLatin1String("audioinput")   ? QStringLiteral("Микрофон")
                       : kind == QLatin1String("videoinput") ? QStringLiteral("Камера")
                                                             : QStringLiteral("Вывод звука");
  // Unlike the text of showNotice(), this one is not cleared by the notice timer.
  s_.deviceNotice = word + QStringLiteral(" · ") + label;
  rebuild();
}

QCoro::Task<> VoiceCallPane::testMicrophone(QWidget* context) {
  // The call's own capture is off during the check and comes back afterwards, even if the check
  // failed. That failure is kept until then and thrown last.
  const int generation = s_.generation;
  const bool wasOn = s_.microphoneOn;
  QPointer<VoiceCallPane> self(this);
  QPointer<QWidget> dialog(context);
  QPointer<OrvoSession> session(in_.session);
  if (wasOn) {
    QCoro::Task<> off = setMicrophone(false);
    co_await std::move(off);
  }
  std::exception_ptr failure;
  if (dialog && session) {
    try {
      QCoro::Task<> check = showMicrophoneCheck(dialog, *session);
      co_await std::move(check);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // After a change of target the microphone is the business of the new connection and is left
  // alone.
  if (wasOn && self && !self->s_.closed && self->s_.generation == generation) {
    QCoro::Task<> on = self->setMicrophone(true);
    co_await std::move(on);
  }
  if (failure) std::rethrow_exception(failure);
}

void VoiceCallPane::applyRemoteAudio(const kivlivekit::Participant& p,
                                     const kivlivekit::TrackPublication& t) {
  // Microphones take the volume stored in the session by identity. Share sound takes the pane's
  // own value, and keeps the layer's volume when the user has set none.
  if (!room_ || t.kind != kivlivekit::TrackKind::Audio || !t.subscribed) return;
  if (t.source == kivlivekit::TrackSource::Microphone)
    room_->setTrackVolume(t.sid, in_.session ? in_.session->participantVolume(p.identity) : 1.0);
  else if (t.source == kivlivekit::TrackSource::ScreenShareAudio &&
           s_.shareVolumes.contains(p.identity))
    room_->setTrackVolume(t.sid, s_.shareVolumes.value(p.identity));
  // This only silences; switchOutput() is what enables the tracks again.
  if (s_.outputMuted) room_->setTrackEnabled(t.sid, false);
}

bool VoiceCallPane::setParticipantVolume(const QString& identity, double volume) {
  if (!room_) return false;
  // Stays true when the participant has no subscribed microphone, as nothing was refused. The call
  // stands before "&& ok", so the remaining tracks are still set after one refusal. Only running
  // tracks are changed; nothing is stored here.
  bool ok = true;
  for (const auto& p : room_->remoteParticipants())
    if (p.identity == identity)
      for (const auto& t : p.tracks)
        if (t.source == kivlivekit::TrackSource::Microphone && t.subscribed)
          ok = room_->setTrackVolume(t.sid, std::clamp(volume, 0.0, 1.0)) && ok;
  return ok;
}

QCoro::Task<> VoiceCallPane::switchOutput() {
  if (!room_) co_return;
  const bool muted = !s_.outputMuted;
  // Every remote sound, microphones and shared screens alike; tracks that
  // arrive later start disabled while muted.
  for (const auto& p : room_->remoteParticipants())
    for (const auto& t : p.tracks)
      if (t.kind == kivlivekit::TrackKind::Audio && t.subscribed)
        room_->setTrackEnabled(t.sid, !muted);
  // Noted after the loop; applyRemoteAudio() reads it for tracks that arrive later.
  s_.outputMuted = muted;
  refresh();
}

QCoro::Task<> VoiceCallPane::toggleDeafen() {
  // Deafening silences the microphone too; undeafening gives it back.
  if (s_.outputMuted) {
    co_await switchOutput();
    if (s_.microphoneBeforeDeafen) co_await setMicrophone(true);
    s_.microphoneBeforeDeafen = false;
  } else {
    // Read before setMicrophone(false) clears the flag. A microphone that was off before deafening
    // therefore stays off afterwards.
    s_.microphoneBeforeDeafen = s_.microphoneOn;
    if (s_.microphoneOn) co_await setMicrophone(false);
    co_await switchOutput();
  }
  refresh();
}

QCoro::Task<> VoiceCallPane::readHotkeys() {
  // One question to the host at a time; ticks in between are skipped.
  if (readingHotkeys_ || !connected() || s_.closed) co_return;
  if (!WindowsDesktop::messenger()) {
    // No host: nothing will ever answer.
    hotkeyTimer_->stop();
    co_return;
  }
  const auto settings = in_.session ? in_.session->voiceDevices() : QMap<QString, QString>();
  const QList<int> keys{shortcutSetting(settings, QStringLiteral("muteKey")),
                        shortcutSetting(settings, QStringLiteral("deafenKey"))};
  if (keys[0] == 0 && keys[1] == 0) {
    // Forgetting the bindings makes the next reading a first one, which records the keys without
    // acting.
    hotkeyKeys_.clear();
    co_return;
  }
  readingHotkeys_ = true;
  QPointer<VoiceCallPane> self(this);
  const bool foreground =
      settings.value(QStringLiteral("hotkeyScope")) == QLatin1String("foreground");
  embedding::ValueList args{embedding::Value(static_cast<std::int32_t>(keys[0])),
                            embedding::Value(static_cast<std::int32_t>(keys[1])),
                            embedding::Value(foreground)};
  const auto answer = co_await composer::callHost("kiv/voice", "voiceShortcutState",
                                                  embedding::Value(std::move(args)));
  if (!self || self->s_.closed) co_return;
  // Cleared before the action runs, so the polls go on and notice the release of the key. A press
  // during that time is refused by run().
  readingHotkeys_ = false;
  // No answer, or one of another type, counts as no key held.
  int bits = 0;
  if (answer)
    if (const auto* v = answer->getIf<std::int32_t>()) bits = *v;
  if (bits < 0) {
    hotkeyKeys_.clear();
    co_return;
  }
  // Only a rising edge acts, and only while the bindings are the ones read last.
  const int pressed = hotkeyKeys_ == keys ? bits & ~hotkeyBits_ : 0;
  // Kept even when nothing acts. A mute key held for two polls gives bits 1 and 1, and so pressed
  // 1 and then 0. After a change of bindings the first poll only records, so a key already held
  // does not fire.
  hotkeyKeys_ = keys;
  hotkeyBits_ = bits;
  if (pressed == 0) co_return;
  // Bit 1 is the microphone and bit 2 deafening; with both pressed they run in this order as one
  // action.
  Action act = [this, pressed]() -> QCoro::Task<> {
    if (pressed & 1) co_await setMicrophone(!s_.microphoneOn);
    if (pressed & 2) co_await toggleDeafen();
  };
  QCoro::Task<> running = run(std::move(act));
  co_await std::move(running);
}

QCoro::Task<> VoiceCallPane::runThen(Action action, std::function<void()> then) {
  QPointer<VoiceCallPane> self(this);
  QCoro::Task<> running = run(std::move(action));
  co_await std::move(running);
  // Runs when run() has returned, whether the action succeeded, failed or was refused because
  // another was running.
  if (self && then) then();
}

void VoiceCallPane::toggleMicrophone(std::function<void()> then) {
  if (!connected()) return;
  const bool on = !s_.microphoneOn;
  runThen([this, on]() -> QCoro::Task<> { return setMicrophone(on); }, std::move(then));
}

void VoiceCallPane::toggleCamera(std::function<void()> then) {
  if (!connected() || room_->localParticipant().sid.isEmpty()) return;
  const bool on = !room_->isCameraEnabled();
  runThen([this, on]() -> QCoro::Task<> { return setCamera(on); }, std::move(then));
}

double VoiceCallPane::shareVolume(const QString& identity) const {
  return s_.shareVolumes.value(identity, 1.0);
}

bool VoiceCallPane::hasShareSound(const QString& identity) const {
  if (!room_) return false;
  for (const auto& p : room_->remoteParticipants())
    if (p.identity == identity)
      for (const auto& t : p.tracks)
        if (t.source == kivlivekit::TrackSource::ScreenShareAudio && t.subscribed) return true;
  return false;
}

void VoiceCallPane::setShareVolume(const QString& identity, double volume) {
  if (s_.closed) return;
  const double x = std::clamp(volume, 0.0, 1.0);
  const double before = shareVolume(identity);
  // Remembers the last audible volume. Going from 0.4 to 0 stores 0.4 for toggleShareSound() to
  // restore; a second 0 does not overwrite it.
  if (x == 0 && before > 0) s_.lastShareVolumes.insert(identity, before);
  // Stored even without a room or a running sound: applyRemoteAudio() applies it when the sound is
  // subscribed.
  s_.shareVolumes.insert(identity, x);
  rebuild();
  if (!room_) return;
  // A refusal of the media layer is not shown here.
  for (const auto& p : room_->remoteParticipants())
    if (p.identity == identity)
      for (const auto& t : p.tracks)
        if (t.source == kivlivekit::TrackSource::ScreenShareAudio && t.subscribed)
          room_->setTrackVolume(t.sid, x);
}

void VoiceCallPane::toggleShareSound(const QString& identity) {
  if (shareVolume(identity) != 0)
    setShareVolume(identity, 0);
  else
    setShareVolume(identity, s_.lastShareVolumes.value(identity, 1.0));
}

void VoiceCallPane::toggleOutput() {
  if (!connected()) return;
  run([this]() -> QCoro::Task<> { return switchOutput(); });
}

void VoiceCallPane::openVoiceSettings() { showVoiceSettings(this); }

void VoiceCallPane::openParticipantVolume(const QString& identity) {
  if (!room_) return;
  for (const auto& p : room_->remoteParticipants())
    if (p.identity == identity) {
      // The dialog's callback can run after the pane is gone; it then returns false instead of
      // touching it.
      QPointer<VoiceCallPane> self(this);
      showParticipantVolume(this, in_.session, p.identity, p.name, [self, identity](double v) {
        return self && self->setParticipantVolume(identity, v);
      });
      return;
    }
}

void VoiceCallPane::setFocusedSid(std::optional<QString> sid) {
  // The sid is not checked against the published videos here.
  s_.focusedSid = std::move(sid);
  rebuild();
}

// ---- Statistics, move check and moderation ----

bool VoiceCallPane::stableBuffer() const {
  return in_.session && in_.session->voiceDevices().value(QStringLiteral("audioBuffer")) ==
                            QLatin1String("stable");
}

void VoiceCallPane::readNetwork() {
  if (!connected()) return;
  // Neither this call nor the device poll is awaited. Both guard against overlapping and swallow
  // their own failures.
  checkVoiceMove();
  pollAudioDevices();
  // A changed audio buffer setting reaches every remote sound.
  const bool stable = stableBuffer();
  // Tracks are touched only when the setting has changed; those subscribed later get it in
  // watch().
  if (s_.stableBuffer != stable) {
    s_.stableBuffer = stable;
    for (const auto& p : room_->remoteParticipants())
      for (const auto& t : p.tracks)
        if (t.kind == kivlivekit::TrackKind::Audio && t.subscribed)
          room_->setAudioBuffer(t.trackId, stable);
  }
  readStats();
}

void VoiceCallPane::readStats() {
  if (s_.readingStats || !room_) return;
  s_.readingStats = true;
  QPointer<kivlivekit::Room> tickRoom(room_.data());
  QPointer<VoiceCallPane> self(this);
  room_->getStats([self, tickRoom](QList<kivlivekit::StatsReport> reports) {
    if (!self) return;
    // Cleared before the tests below, so that a discarded reading does not block the next one.
    self->s_.readingStats = false;
    // Reports of an earlier room would spoil the counters of the present one.
    if (self->s_.closed || !tickRoom || tickRoom != self->room_) return;
    self->applyStats(reports);
  });
}

// Takes the round-trip time from the connection route in use and the packet loss from the change
// since the last reading.
void VoiceCallPane::applyStats(const QList<kivlivekit::StatsReport>& reports) {
  QString selected;
  for (const auto& r : reports)
    if (r.type == QLatin1String("transport")) {
      const QVariant v = r.values.value(QStringLiteral("selectedCandidatePairId"));
      if (v.typeId() == QMetaType::QString && !v.toString().isEmpty()) {
        selected = v.toString();
        break;
      }
    }
  const kivlivekit::StatsReport* route = nullptr;
  for (const auto& r : reports) {
    if (r.type != QLatin1String("candidate-pair")) continue;
    // Without a selected pair named by the transport report, the first pair that has succeeded and
    // is nominated counts as the route.
    if (selected.isEmpty()
            ? r.values.value(QStringLiteral("state")).toString() == QLatin1String("succeeded") &&
                  r.values.value(QStringLiteral("nominated")).toBool()
            : r.id == selected) {
      route = &r;
      break;
    }
  }
  std::optional<int> rtt;
  if (route) {
    bool ok = false;
    const double seconds =
        route->values.value(QStringLiteral("currentRoundTripTime")).toDouble(&ok);
    // The report is in seconds: 0.0434 becomes 43 ms. A missing, negative or non-finite value
    // shows no time at all.
    if (ok && std::isfinite(seconds) && seconds >= 0)
      rtt = static_cast<int>(std::lround(seconds * 1000));
  }
  qint64 received = 0;
  qint64 lost = 0;
  for (const auto& r : reports) {
    if (r.type != QLatin1String("inbound-rtp")) continue;
    const QVariant got = r.values.value(QStringLiteral("packetsReceived"));
    const QVariant gone = r.values.value(QStringLiteral("packetsLost"));
    bool a = false;
    bool b = false;
    const double g = got.toDouble(&a);
    const double l = gone.toDouble(&b);
    // A stream lacking one of the two counts is left out of both sums, so that they cover the same
    // streams.
    if (!a || !b) continue;
    received += static_cast<qint64>(g);
    // The lost count can be negative when duplicates arrive, and then counts as 0.
    lost += static_cast<qint64>(std::clamp(l, 0.0, 2147483647.0));
  }
  std::optional<double> loss;
  // With 10 lost and 990 received before, and 15 and 1185 now, 5 of 200 packets are lost, or 2.5%.
  // The first reading has nothing to compare with. A falling lost count, as when a stream ends,
  // gives no figure either.
  if (s_.lastCounters) {
    const qint64 lostDelta = lost - s_.lastCounters->first;
    const qint64 total = lostDelta + (received - s_.lastCounters->second);
    if (lostDelta >= 0 && total >= 1) loss = double(lostDelta) * 100.0 / double(total);
  }
  // Assigned even when empty, so an old figure does not stay on screen.
  s_.roundTripMs = rtt;
  s_.lossPercent = loss;
  s_.lastCounters = std::make_pair(lost, received);
  rebuild();
}

QString VoiceCallPane::connectionLabel() const {
  QStringList parts;
  // Shown until the layer has rated the connection.
  QString quality = QStringLiteral("Связь установлена");
  if (room_ && !room_->localParticipant().sid.isEmpty()) {
    switch (room_->localParticipant().quality) {
      case kivlivekit::ConnectionQuality::Excellent:
        quality = QStringLiteral("Отличная связь");
        break;
      case kivlivekit::ConnectionQuality::Good:
        quality = QStringLiteral("Хорошая связь");
        break;
      case kivlivekit::ConnectionQuality::Poor:
        quality = QStringLiteral("Нестабильная связь");
        break;
      case kivlivekit::ConnectionQuality::Lost:
        quality = QStringLiteral("Связь потеряна");
        break;
      default:
        break;
    }
  }
  parts << quality;
  if (s_.roundTripMs) parts << QString::number(*s_.roundTripMs) + QStringLiteral(" мс RTT");
  if (s_.lossPercent)
    parts << QString::number(*s_.lossPercent, 'f', 1) + QStringLiteral("% потерь");
  // The bit rate of every screen share in the call, ours first.
  qint64 rate = 0;
  if (room_) {
    if (const auto* own = localTrack(room_, kivlivekit::TrackSource::ScreenShare))
      rate += std::max<qint64>(0, room_->trackBitrate(own->sid));
    for (const auto& p : room_->remoteParticipants())
      for (const auto& t : p.tracks)
        if (isScreenShare(t)) rate += std::max<qint64>(0, room_->trackBitrate(t.sid));
  }
  // The rate is counted in bits: 2 499 600 is shown as 2500. With no share, or none measured yet,
  // the part is left out.
  if (rate > 0)
    parts << QStringLiteral("Демка ") + QString::number(std::llround(rate / 1000.0)) +
                 QStringLiteral(" кбит/с");
  return parts.join(QStringLiteral(" · "));
}

QString VoiceCallPane::statusText() const {
  // Comes first because a move within the server sets it while the old room can still be
  // connected.
  if (s_.reconnecting) return QStringLiteral("Восстанавливаем связь…");
  if (connected())
    return connectionLabel() + QStringLiteral(" · ") + QString::number(participants().size()) +
           QStringLiteral(" в канале");
  if (room_ && room_->state() == kivlivekit::ConnectionState::Reconnecting)
    return QStringLiteral("Восстанавливаем связь…");
  if (s_.busy) return QStringLiteral("Подключение…");
  return QStringLiteral("Связь отключена");
}

// Asks at the statistics ticks whether a moderator wants this user in another channel, and hands
// the new channel to the owner, who changes the inputs.
QCoro::Task<> VoiceCallPane::checkVoiceMove() {
  if (s_.checkingMove || s_.busy || s_.reconnecting || !in_.voice.room.server) co_return;
  s_.checkingMove = true;
  const VoiceTarget target = in_.voice;
  QPointer<kivlivekit::Room> tickRoom(room_.data());
  QPointer<VoiceCallPane> self(this);
  QPointer<OrvoSession> session(in_.session);
  try {
    if (!session) throw std::runtime_error("no session");
    const Json answer = co_await session->moderateVoice(target.room, target.channel.id,
                                                        QStringLiteral("movePending"));
    // The answer counts only if the room and the target are still the ones asked about and no
    // action or recovery has begun; otherwise it could move the user out of a channel just chosen.
    if (self && !self->s_.closed && !self->s_.busy && !self->s_.reconnecting && tickRoom &&
        tickRoom == self->room_ && self->in_.voice.sameAs(target) && hasText(answer, "channel") &&
        hasText(answer, "name")) {
      const ChannelRef to{QString::fromStdString(answer["channel"].get<std::string>()),
                          QString::fromStdString(answer["name"].get<std::string>())};
      if (to.id != target.channel.id && self->in_.onMove) self->in_.onMove(to);
    }
  } catch (...) {
  }
  // Cleared after a failure too, so a later tick asks again.
  if (self) self->s_.checkingMove = false;
}

void VoiceCallPane::moderateParticipant(const QString& identity, const QString& action) {
  moderate(identity, action);
}

// Does not go through run(), so the call controls stay usable while a dialog is open, and the
// outcome appears as a notice. The parameters are by value because they must outlive the waits.
QCoro::Task<> VoiceCallPane::moderate(QString identity, QString action) {
  const VoiceTarget target = in_.voice;
  QPointer<VoiceCallPane> self(this);
  QPointer<OrvoSession> session(in_.session);
  QString name;
  if (room_)
    for (const auto& p : room_->remoteParticipants())
      if (p.identity == identity) name = p.name;
  // A dialog can stay open for long. A choice made after the pane has changed channel is not sent.
  auto stillHere = [self, target] {
    return self && !self->s_.closed && self->in_.voice.sameAs(target);
  };
  try {
    if (!session) throw std::runtime_error("no session");
    std::optional<QString> destination;
    std::optional<qint64> minutes;
    if (action == QLatin1String("moveVoice")) {
      const Json channels = co_await session->voiceChannels(target.room);
      if (!self || self->s_.closed) co_return;
      // Holds the channels with both an id and a name, except the current one.
      QList<std::pair<QString, QString>> options;
      const auto list = channels.find("channels");
      if (list != channels.end() && list->is_array())
        for (const auto& c : *list)
          if (c.is_object() && hasText(c, "id") && hasText(c, "name") &&
              QString::fromStdString(c["id"].get<std::string>()) != target.channel.id)
            options.append({QString::fromStdString(c["id"].get<std::string>()),
                            QString::fromStdString(c["name"].get<std::string>())});
      // The cancel entry carries an empty value, which the test below treats like a closed dialog.
      options.append({QString(), QStringLiteral("Отмена")});
      const std::optional<QString> chosen =
          co_await chooseOption(self, QStringLiteral("Перенести ") + name, options);
      if (!chosen || chosen->isEmpty() || !stillHere()) co_return;
      destination = *chosen;
    } else if (action == QLatin1String("blockVoice")) {
      const QList<std::pair<QString, QString>> options{
          {QStringLiteral("10"), QStringLiteral("10 минут")},
          {QStringLiteral("60"), QStringLiteral("1 час")},
          {QStringLiteral("1440"), QStringLiteral("24 часа")}};
      const std::optional<QString> chosen =
          co_await chooseOption(self, QStringLiteral("Ограничить вход для ") + name, options);
      if (!chosen || !stillHere()) co_return;
      minutes = chosen->toLongLong();
    }
    const Json answer = co_await session->moderateVoice(target.room, target.channel.id, action,
                                                        identity, destination, minutes);
    if (!self || self->s_.closed) co_return;
    if (action == QLatin1String("moveVoice")) {
      self->showNotice(QStringLiteral("Перенос запрошен."));
    } else if (action == QLatin1String("blockVoice")) {
      // Only an explicit false means that the running session was not ended; a missing or odd
      // value counts as removed.
      const auto removed = answer.find("removed");
      const bool notRemoved =
          removed != answer.end() && removed->is_boolean() && !removed->get<bool>();
      self->showNotice(notRemoved
                           ? QStringLiteral("Вход ограничен. Не удалось отключить текущий сеанс.")
                           : QStringLiteral("Вход в канал ограничен."));
    } else {
      // Any action other than the two above is reported as a muted microphone.
      self->showNotice(QStringLiteral("Микрофон отключён."));
    }
  } catch (...) {
    if (self && !self->s_.closed)
      self->showNotice(QStringLiteral("Действие недоступно для этой роли или канала."));
  }
}

void VoiceCallPane::showNotice(const QString& text) {
  notice_ = text;
  // Starting again gives a new notice its full four seconds, even if an older one was about to go.
  noticeTimer_->start(kNoticeMs);
  rebuild();
}

QString VoiceCallPane::noticeText() const { return notice_; }

void VoiceCallPane::showMessage(const QString& text) {
  if (s_.closed) return;
  // Stays until a new action, a scheduled retry or another message replaces it, unlike a notice.
  s_.message = text;
  rebuild();
}

}  // namespace kiv::voice
