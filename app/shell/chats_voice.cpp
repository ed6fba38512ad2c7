// The chats screen's voice session: the one voice pane above the
// conversation, the mini call bar under it while the pane runs hidden, and
// the entry points of the server sidebar, the pane and the tray.

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QPointer>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>

#include "composer/host_calls.h"
#include "session/session_errors.h"
#include "settings/windows_desktop.h"
#include "shell/chats_screen.h"
#include "shell/home_screen.h"
#include "ui/controls.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "voice/voice_rooms.h"

namespace kiv {
namespace {

// Holds the call and voice state of the screen and moves it between ringing, running and cleared.
// A one-to-one call begins as state_.directCall, set by an incoming ring or by startCallTask.
// Accepting it adds state_.voiceTarget through enterDirectCall and openVoice, while a plain voice
// channel sets voiceTarget alone. placeVoice, refreshRingBanner and refreshMiniCall derive the
// pane, the banner and the mini bar from these two fields and voiceInFront, so state is changed
// first and the widgets follow. Endings meet in clearCall; leaveVoice must send its signal data
// before that, because clearCall wipes the call and its clock.
QToolButton* barButton(const QString& name, const QString& icon, const QString& tip,
                       QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setAutoRaise(true);
  b->setIconSize(QSize(20, 20));
  b->setIcon(ui::Icons::icon(icon, ui::Theme::scheme().onSurface));
  b->setToolTip(tip);
  b->setAccessibleName(tip);
  return b;
}

// The life of an unanswered ring, in milliseconds. It bounds the age of an incoming ring, the wait
// for an answer to an outgoing one and the time a toast link stays usable, so both sides give up
// after the same span.
constexpr qint64 kRingMs = 45'000;
constexpr int kRingRepeatMs = 3000;

// The ringtone on the chosen output at the chosen volume.
void playRingtone(OrvoSession* session) {
  // Without a session the map is empty, which leads to an empty output name and the fallback
  // volume below.
  const auto settings = session ? session->voiceDevices() : QMap<QString, QString>();
  bool ok = false;
  int volume = settings.value(QStringLiteral("ringVolume")).toInt(&ok);
  // A missing or non-numeric setting falls back to 60, while a number outside the range is clamped
  // when sent: "150" plays at 100 and "-5" at 0.
  if (!ok) volume = 60;
  embedding::ValueList args{
      embedding::Value(settings.value(QStringLiteral("ringOutput")).toStdString()),
      embedding::Value(static_cast<std::int32_t>(std::clamp(volume, 0, 100)))};
  composer::tellHost("kiv/voice", "playRingtone", embedding::Value(std::move(args)));
}

}  // namespace

// Finds a joined one-to-one chat by id and returns a copy of it. Groups, rooms that are not joined
// and unknown ids give nullopt, which is how callers drop signals and links that do not belong to
// a direct chat.
std::optional<Room> Chats::directRoom(const QString& roomId) const {
  if (!session_) return std::nullopt;
  for (const auto& r : session_->rooms())
    if (r.id == roomId && !r.group && r.membership == Membership::join) return r;
  return std::nullopt;
}

// Drives the call state from signals of the other side. The sender must be the peer of a joined
// direct chat that is not blocked, so an own signal or one from a group changes nothing. A ring
// may start a call; the other actions count only for the call already held.
void Chats::handleCall(const CallSignal& signal) {
  if (!session_) return;
  const auto room = directRoom(signal.room);
  if (!room || !room->peer || *room->peer != signal.sender || session_->contactBlocked(*room))
    return;
  if (signal.action == QLatin1String("ring")) {
    // The sync may hand the same ring on again: it is the call already
    // ringing or running, never a second caller to decline.
    if ((state_.directCall && state_.directCall->id == signal.id) ||
        (state_.voiceTarget && state_.voiceTarget->channel.id == signal.id))
      return;
    // A timestamp ahead of the local clock counts as age 0 instead of stretching the ring. A ring
    // that is 12 s old leaves 45 - 12 = 33 s on the timeout, and one of 45 s or more is dropped as
    // stale.
    const qint64 age = std::clamp<qint64>(session_->nowMs() - signal.timestamp, 0, kRingMs);
    if (age >= kRingMs) return;
    if (!state_.directCall && !state_.voiceTarget) {
      // Set before the timers, the toast and the rebuild, since the banner and the toast link both
      // read this field.
      state_.directCall = signal;
      if (!callTimeout_) {
        callTimeout_ = new QTimer(this);
        callTimeout_->setSingleShot(true);
        connect(callTimeout_, &QTimer::timeout, this, [this] { clearCall(); });
      }
      callTimeout_->start(static_cast<int>(kRingMs - age));
      // A muted chat gets no sound and no toast, but the call is still held and its banner still
      // appears.
      if (!session_->muted(*room)) {
        playRingtone(session_);
        if (!ringTimer_) {
          ringTimer_ = new QTimer(this);
          connect(ringTimer_, &QTimer::timeout, this, [this] { playRingtone(session_); });
        }
        // The first ringtone was played just above; this timer only repeats it until
        // dismissCallToast stops it.
        ringTimer_->start(kRingRepeatMs);
        callToastId_ = OrvoSession::randomHex(16);
        WindowsDesktop::notifyCall(*callToastId_, room->id);
      }
      rebuild();
      refreshRingBanner();
      return;
    }
    // Busy with another call or a voice channel: that caller is declined.
    [](QPointer<OrvoSession> session, Room room, CallSignal signal) -> QCoro::Task<> {
      try {
        if (session)
          co_await session->sendCall(room, signal.id, QStringLiteral("decline"), signal.video);
      } catch (...) {
      }
    }(session_, *room, signal);
    return;
  }
  // Id and room must both match, so a late "end" of an earlier call cannot close the current one.
  if (!state_.directCall || state_.directCall->id != signal.id ||
      state_.directCall->room != signal.room)
    return;
  const bool outgoing = state_.directCall->sender == session_->userId();
  if (signal.action == QLatin1String("accept")) {
    // An accept matters only to the caller. For an incoming call the pane is opened by
    // answerCallTask instead.
    if (outgoing) enterDirectCall(*room, *state_.directCall);
  } else if (signal.action == QLatin1String("decline") || signal.action == QLatin1String("end") ||
             signal.action == QLatin1String("missed")) {
    clearCall();
  }
}

void Chats::startCall(const Room& room, bool video) { startCallTask(room, video); }

QCoro::Task<> Chats::startCallTask(Room room, bool video) {
  // One call or voice session at a time: a call that is still ringing blocks a new one just as a
  // running one does.
  if (state_.voiceTarget || state_.directCall) {
    showNotice(QStringLiteral("Заверши текущий звонок или выйди из голосового канала."));
    co_return;
  }
  if (!session_ || session_->userId().isEmpty() || !room.peer || session_->contactBlocked(room))
    co_return;
  CallSignal call;
  call.action = QStringLiteral("ring");
  call.id = QStringLiteral("call-") + OrvoSession::randomHex(16);
  call.room = room.id;
  call.sender = session_->userId();
  call.timestamp = session_->nowMs();
  call.video = video;
  // Stored before the ring is sent, so an answer that arrives during the send finds a matching id
  // and a second startCall is refused.
  state_.directCall = call;
  rebuild();
  refreshRingBanner();
  QPointer<Chats> self(this);
  QPointer<OrvoSession> session(session_);
  // Every wait may outlive the screen or this call: the user can hang up and start another
  // meanwhile. Comparing the id keeps a late result from clearing the newer call.
  auto stillThis = [self, call] {
    return self && self->state_.directCall && self->state_.directCall->id == call.id;
  };
  try {
    co_await session->sendCall(room, call.id, QStringLiteral("ring"), video);
  } catch (const UserMessageError& e) {
    if (!stillThis()) co_return;
    self->clearCall();
    self->showNotice(e.message());
    co_return;
  } catch (...) {
    if (!stillThis()) co_return;
    self->clearCall();
    self->showNotice(QStringLiteral("Не удалось начать звонок."));
    co_return;
  }
  // The answer may have come while the ring was still being sent. The pane is open then, and
  // starting the timeout would cut off a running call.
  if (!stillThis() || self->state_.voiceTarget) co_return;
  if (!callTimeout_) {
    callTimeout_ = new QTimer(this);
    callTimeout_->setSingleShot(true);
    connect(callTimeout_, &QTimer::timeout, this, [this] { clearCall(); });
  }
  // Unanswered after 45 seconds: the call is missed.
  callTimeout_->disconnect(this);
  // Replaces the general clearCall handler for this call, because a missed outgoing call must also
  // be reported to the peer. clearCall puts the general handler back.
  connect(callTimeout_, &QTimer::timeout, this, [this, room, call] {
    if (!state_.directCall || state_.directCall->id != call.id || state_.voiceTarget) {
      clearCall();
      return;
    }
    // The local call ends at once; the "missed" signal goes out afterwards on captured copies, and
    // its failure is ignored.
    clearCall();
    [](QPointer<OrvoSession> session, Room room, CallSignal call) -> QCoro::Task<> {
      try {
        if (session)
          co_await session->sendCall(room, call.id, QStringLiteral("missed"), call.video);
      } catch (...) {
      }
    }(session_, room, call);
  });
  callTimeout_->start(static_cast<int>(kRingMs));
}

void Chats::answerCall(const Room& room, const CallSignal& call) { answerCallTask(room, call); }

QCoro::Task<> Chats::answerCallTask(Room room, CallSignal call) {
  // Guards against an answer to a call that has ended or been replaced, and against a second click
  // once the pane is open.
  if (!state_.directCall || state_.directCall->id != call.id || state_.voiceTarget) co_return;
  // The pane opens at once; the accept follows.
  enterDirectCall(room, call);
  QPointer<Chats> self(this);
  QPointer<OrvoSession> session(session_);
  try {
    co_await session->sendCall(room, call.id, QStringLiteral("accept"));
  } catch (...) {
    // If the call was ended or replaced during the send, a failed accept is no longer of interest
    // and must not touch the present state.
    if (!self || !self->state_.directCall || self->state_.directCall->id != call.id) co_return;
    self->clearCall();
    self->showNotice(QStringLiteral("Не удалось принять звонок."));
  }
}

// Turns a ringing call into a running one, for caller and callee alike. The timeout is stopped
// first, or it would clear the call in mid-conversation.
void Chats::enterDirectCall(const Room& room, const CallSignal& call) {
  if (callTimeout_) callTimeout_->stop();
  dismissCallToast();
  // The call id doubles as the channel id. handleCall uses this to recognise a repeated ring, and
  // the roster callback to tell a direct call from a voice channel. directCall stays set for the
  // whole call.
  openVoice(room, ChannelRef{call.id, session_ ? session_->roomTitle(room) : room.name});
  refreshRingBanner();
}

// Returns to the state without a call or voice session, from any stage and also for a plain voice
// channel. It sends nothing to the peer; callers that owe a signal send it themselves.
void Chats::clearCall() {
  callClock_.invalidate();
  if (callTimeout_) {
    callTimeout_->stop();
    // The outgoing call's own handler goes with it.
    callTimeout_->disconnect(this);
    // The general handler has to be restored here, because handleCall connects it only when it
    // creates the timer. Without this, the next incoming ring would time out with no effect.
    connect(callTimeout_, &QTimer::timeout, this, [this] { clearCall(); });
  }
  dismissCallToast();
  state_.directCall.reset();
  state_.voiceTarget.reset();
  state_.liveRoster.clear();
  state_.voiceInFront = false;
  rebuild();
  refreshRingBanner();
}

// Silences the ring and withdraws the toast. It may be called at any stage: the timer exists only
// after a first audible ring, and the id only while a toast is held.
void Chats::dismissCallToast() {
  if (ringTimer_) {
    ringTimer_->stop();
    composer::tellHost("kiv/voice", "stopRingtone");
  }
  if (callToastId_) {
    // Once the id is gone, a late click on the old toast no longer matches in handleCallAction.
    callToastId_.reset();
    WindowsDesktop::dismissCall();
  }
}

void Chats::handleCallAction() {
  if (!in_.callActionNotifier || !in_.callActionNotifier->value()) return;
  const QString link = *in_.callActionNotifier->value();
  // The link is copied out first and then cleared, so one click is handled once.
  in_.callActionNotifier->setValue(std::nullopt);
  // kivchat://call/<toast id>/<action>
  const QUrl url(link);
  // "call" is the host part of the link, so the path holds just the id and the action:
  // "/ab12/accept" splits into "ab12" and "accept".
  const QStringList parts = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (parts.size() != 2 || !callToastId_ || parts[0] != *callToastId_) return;
  if (!state_.directCall || state_.voiceTarget || !session_) return;
  const CallSignal call = *state_.directCall;
  // The timeout may not have fired yet when the click arrives, so the age is checked again; own
  // outgoing calls cannot be answered from a link.
  if (call.sender == session_->userId() || session_->nowMs() - call.timestamp >= kRingMs) return;
  const auto room = directRoom(call.room);
  if (!room || session_->contactBlocked(*room)) return;
  if (parts[1] == QLatin1String("accept"))
    answerCall(*room, call);
  else if (parts[1] == QLatin1String("decline"))
    leaveVoice();
}

// Builds the banner hidden and without call data. refreshRingBanner finds the children by object
// name and uses them without a null check, so the names must stay the same in both.
QWidget* Chats::buildRingBanner(QWidget* parent) {
  auto* bar = new QWidget(parent);
  bar->setObjectName(QStringLiteral("ringBanner"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 6, 12, 6);
  auto* icon = new QLabel(bar);
  icon->setObjectName(QStringLiteral("ringIcon"));
  icon->setTextFormat(Qt::PlainText);
  row->addWidget(icon);
  auto* title = new ui::ElidedLabel(QString(), bar);
  title->setObjectName(QStringLiteral("ringTitle"));
  row->addWidget(title, 1);
  auto* accept = new QPushButton(QStringLiteral("Принять звонок"), bar);
  accept->setObjectName(QStringLiteral("ringAccept"));
  accept->setIcon(ui::Icons::icon(QStringLiteral("call"), ui::Theme::scheme().onPrimary));
  ui::setButtonKind(accept, ui::ButtonKind::filled);
  // Reads the call at the time of the click, since the same banner serves one call after another.
  connect(accept, &QPushButton::clicked, this, [this] {
    if (!state_.directCall) return;
    if (const auto room = directRoom(state_.directCall->room))
      answerCall(*room, *state_.directCall);
  });
  row->addWidget(accept);
  auto* hangUp = barButton(QStringLiteral("ringHangUp"), QStringLiteral("call_end"),
                           QStringLiteral("Отклонить"), bar);
  hangUp->setStyleSheet(QStringLiteral("QToolButton { background: #d93a3a; border-radius: 8px; }"));
  // One button serves both directions: leaveVoice chooses between declining an incoming ring and
  // ending an outgoing one.
  connect(hangUp, &QToolButton::clicked, this, [this] { leaveVoice(); });
  row->addWidget(hangUp);
  bar->hide();
  return bar;
}

void Chats::refreshRingBanner() {
  if (!ringBanner_) return;
  // The banner covers the ringing phase alone; as soon as a voice target exists, the pane or the
  // mini bar takes over.
  const bool shown = state_.directCall && !state_.voiceTarget;
  ringBanner_->setVisible(shown);
  if (!shown) return;
  const CallSignal& call = *state_.directCall;
  const bool outgoing = session_ && call.sender == session_->userId();
  const auto room = directRoom(call.room);
  ringBanner_->findChild<QLabel*>(QStringLiteral("ringIcon"))
      ->setPixmap(ui::Icons::icon(call.video ? QStringLiteral("videocam") : QStringLiteral("call"),
                                  ui::Theme::scheme().onSurface)
                      .pixmap(20, 20));
  ringBanner_->findChild<ui::ElidedLabel*>(QStringLiteral("ringTitle"))
      ->setText(outgoing ? QStringLiteral("Ожидание ответа…")
                         : QStringLiteral("Входящий звонок · ") +
                               (room && session_ ? session_->roomTitle(*room) : call.sender));
  // Accepting needs the chat, so the button is also hidden when the room is no longer found;
  // hanging up stays possible.
  ringBanner_->findChild<QPushButton*>(QStringLiteral("ringAccept"))->setVisible(!outgoing && room);
  auto* hangUp = ringBanner_->findChild<QToolButton*>(QStringLiteral("ringHangUp"));
  const QString tip = outgoing ? QStringLiteral("Отменить звонок") : QStringLiteral("Отклонить");
  hangUp->setToolTip(tip);
  hangUp->setAccessibleName(tip);
}

void Chats::openVoice(const Room& room, const ChannelRef& channel) {
  // Opening the running session again keeps its target and roster and just brings the pane
  // forward.
  const bool same = state_.voiceTarget && state_.voiceTarget->room.id == room.id &&
                    state_.voiceTarget->channel.id == channel.id;
  if (!same) {
    state_.liveRoster.clear();
    // The new target is built before it is assigned, so room may refer into the current target, as
    // it does when onMove calls this.
    state_.voiceTarget = voice::VoiceTarget{channel, room};
  }
  state_.voiceInFront = true;
  state_.sidebarOpen = false;
  rebuild();
}

void Chats::leaveVoice() {
  if (state_.directCall && session_) {
    // A copy, because clearCall below resets the original.
    const CallSignal call = *state_.directCall;
    if (const auto room = directRoom(call.room)) {
      // A ringing incoming call is declined; everything else ends.
      const bool outgoing = call.sender == session_->userId();
      // With a voice target or an own call the action is "end"; an incoming call that was never
      // accepted gets "decline".
      const QString action =
          state_.voiceTarget || outgoing ? QStringLiteral("end") : QStringLiteral("decline");
      std::optional<qint64> duration;
      // The clock is valid only after the other side was seen in the roster, so an unanswered call
      // carries no duration.
      if (callClock_.isValid()) {
        // Both sources are brought to nanoseconds: a test value of 61,900 ms becomes 61.9 billion
        // ns and is sent as 61 s.
        const qint64 ns = callClockElapsedForTests_ ? *callClockElapsedForTests_ * 1'000'000
                                                    : callClock_.nsecsElapsed();
        // Whole seconds, truncated.
        duration = ns / 1'000'000'000;
      }
      // The lambda captures nothing and takes its data by value: the parameters live in the
      // coroutine and survive both this scope and the reset below, while captures would go with
      // the temporary lambda.
      [](QPointer<OrvoSession> session, Room room, CallSignal call, QString action,
         std::optional<qint64> duration) -> QCoro::Task<> {
        try {
          if (session)
            co_await session->sendCall(room, call.id, action, call.video, call.sender, duration);
        } catch (...) {
        }
      }(session_, *room, call, action, duration);
    }
  }
  clearCall();
}

// Maps action names to the running session. Without a session, or with an unknown name, nothing
// happens.
void Chats::voiceAction(const QString& action) {
  if (!state_.voiceTarget) return;
  if (action == QLatin1String("mic")) {
    if (voicePane_) voicePane_->toggleMicrophone();
  } else if (action == QLatin1String("output")) {
    if (voicePane_) voicePane_->toggleOutput();
  } else if (action == QLatin1String("leave")) {
    leaveVoice();
  }
}

// Brings the pane in line with state_: closes it without a voice target, otherwise creates it or
// hands it fresh inputs. Running it repeatedly is fine, since an existing pane is kept.
void Chats::placeVoice() {
  // The session lasts while its room is still in the room list.
  if (state_.voiceTarget && session_) {
    bool listed = false;
    for (const auto& r : session_->rooms())
      if (r.id == state_.voiceTarget->room.id && r.membership == Membership::join) listed = true;
    if (!listed) {
      state_.voiceTarget.reset();
      state_.liveRoster.clear();
      state_.voiceInFront = false;
    }
  }
  if (!state_.voiceTarget) {
    if (voicePane_) {
      voicePane_->closePane();
      voicePane_->hide();
      // Deleted later: the leave may come from one of the pane's own buttons.
      voicePane_->deleteLater();
      // Cleared at once, though deletion comes later, so the null checks elsewhere hold and a new
      // session builds a new pane.
      voicePane_ = nullptr;
    }
    refreshMiniCall();
    return;
  }
  // The pane's callbacks hold a guarded pointer and do nothing once the screen is gone.
  QPointer<Chats> self(this);
  voice::VoiceCallPane::Inputs in;
  in.session = session_;
  in.voice = *state_.voiceTarget;
  in.onMinimize = [self] {
    if (!self) return;
    self->state_.voiceInFront = false;
    self->rebuild();
  };
  in.onLeave = [self] {
    if (self) self->leaveVoice();
  };
  in.onRoster = [self](const QList<voice::VoiceRosterEntry>& roster) {
    if (!self) return;
    // A call's duration runs from the moment the other side is in the room.
    const auto& s = self->state_;
    // Only a direct call is timed, and only from the first remote entry. Later roster reports find
    // the clock valid and leave it running, so people rejoining do not restart it.
    if (s.directCall && s.voiceTarget && s.directCall->id == s.voiceTarget->channel.id &&
        !self->callClock_.isValid())
      for (const auto& e : roster)
        if (!e.local) {
          self->callClock_.start();
          break;
        }
    self->state_.liveRoster = roster;
    self->rebuild();
  };
  in.onState = [self](const voice::VoiceCallState& state) {
    if (!self) return;
    // Device state affects just the mini bar here, so no full rebuild is needed.
    self->voiceState_ = state;
    self->refreshMiniCall();
  };
  in.onMove = [self](const ChannelRef& channel) {
    if (self && self->state_.voiceTarget) self->openVoice(self->state_.voiceTarget->room, channel);
  };
  // A direct call starts with the microphone on, and with the camera if it is a video call; a
  // voice channel starts with both off.
  in.startMicrophone = state_.directCall.has_value();
  in.startCamera = state_.directCall && state_.directCall->video;
  if (!voicePane_) {
    // A new pane has not reported yet, so the previous session's state must not show in the mini
    // bar.
    voiceState_ = {};
    voicePane_ = new voice::VoiceCallPane(std::move(in), voicePage_);
    voicePage_->layout()->addWidget(voicePane_);
  } else {
    voicePane_->setInputs(std::move(in));
  }
  // Only raises the pane; a minimised one keeps running without being made the current page here.
  if (state_.voiceInFront) conversationPages_->setCurrentWidget(voicePage_);
  refreshMiniCall();
}

// Builds the bar hidden, with microphone and camera shown as off. refreshMiniCall looks the
// children up by these object names.
QWidget* Chats::buildMiniCall(QWidget* parent) {
  auto* bar = new QWidget(parent);
  bar->setObjectName(QStringLiteral("miniCall"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(10, 4, 10, 6);
  row->setSpacing(6);
  auto* open = barButton(QStringLiteral("miniOpen"), QStringLiteral("graphic_eq"),
                         QStringLiteral("Открыть текущий звонок"), bar);
  connect(open, &QToolButton::clicked, this, [this] {
    state_.voiceInFront = true;
    rebuild();
  });
  row->addWidget(open);
  auto* title = new ui::ElidedLabel(QString(), bar);
  title->setObjectName(QStringLiteral("miniTitle"));
  row->addWidget(title, 1);
  auto* mic = barButton(QStringLiteral("miniMic"), QStringLiteral("mic_off"),
                        QStringLiteral("Включить микрофон"), bar);
  connect(mic, &QToolButton::clicked, this, [this] {
    if (voicePane_) voicePane_->toggleMicrophone();
  });
  row->addWidget(mic);
  auto* camera = barButton(QStringLiteral("miniCamera"), QStringLiteral("videocam_off"),
                           QStringLiteral("Включить камеру"), bar);
  connect(camera, &QToolButton::clicked, this, [this] {
    if (voicePane_) voicePane_->toggleCamera();
  });
  row->addWidget(camera);
  auto* leave = barButton(QStringLiteral("miniLeave"), QStringLiteral("call_end"),
                          QStringLiteral("Покинуть голосовой канал"), bar);
  leave->setStyleSheet(QStringLiteral("QToolButton { background: #d93a3a; border-radius: 8px; }"));
  connect(leave, &QToolButton::clicked, this, [this] { leaveVoice(); });
  row->addWidget(leave);
  bar->hide();
  return bar;
}

void Chats::refreshMiniCall() {
  if (!miniCall_) return;
  // Shown exactly while a session runs behind another page.
  const bool shown = state_.voiceTarget && !state_.voiceInFront;
  miniCall_->setVisible(shown);
  if (!state_.voiceTarget) return;
  miniCall_->findChild<ui::ElidedLabel*>(QStringLiteral("miniTitle"))
      ->setText(state_.voiceTarget->channel.name);
  auto* mic = miniCall_->findChild<QToolButton*>(QStringLiteral("miniMic"));
  // The tip names what a click will do, while the icon shows the present state.
  const QString micTip = voiceState_.microphone ? QStringLiteral("Выключить микрофон")
                                                : QStringLiteral("Включить микрофон");
  mic->setIcon(
      ui::Icons::icon(voiceState_.microphone ? QStringLiteral("mic") : QStringLiteral("mic_off"),
                      ui::Theme::scheme().onSurface));
  mic->setToolTip(micTip);
  mic->setAccessibleName(micTip);
  // The device buttons stay disabled until the pane reports a connection; opening and leaving
  // remain possible before that.
  mic->setEnabled(voiceState_.connected);
  auto* camera = miniCall_->findChild<QToolButton*>(QStringLiteral("miniCamera"));
  const QString cameraTip =
      voiceState_.camera ? QStringLiteral("Выключить камеру") : QStringLiteral("Включить камеру");
  camera->setIcon(ui::Icons::icon(
      voiceState_.camera ? QStringLiteral("videocam") : QStringLiteral("videocam_off"),
      ui::Theme::scheme().onSurface));
  camera->setToolTip(cameraTip);
  camera->setAccessibleName(cameraTip);
  camera->setEnabled(voiceState_.connected);
}

}  // namespace kiv
