// The chats screen's voice session: the one voice pane above the
// conversation, the mini call bar under it while the pane runs hidden, and
// the entry points of the server sidebar, the pane and the tray.

#include <QBoxLayout>
#include <QPointer>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>

#include "shell/chats_screen.h"
#include "ui/controls.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "voice/voice_rooms.h"

namespace kiv {
namespace {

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

}  // namespace

void Chats::openVoice(const Room& room, const ChannelRef& channel) {
  const bool same = state_.voiceTarget && state_.voiceTarget->room.id == room.id &&
                    state_.voiceTarget->channel.id == channel.id;
  if (!same) {
    state_.liveRoster.clear();
    state_.voiceTarget = voice::VoiceTarget{channel, room};
  }
  state_.voiceInFront = true;
  state_.sidebarOpen = false;
  rebuild();
}

void Chats::leaveVoice() {
  state_.voiceTarget.reset();
  state_.liveRoster.clear();
  state_.voiceInFront = false;
  rebuild();
}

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
      voicePane_ = nullptr;
    }
    refreshMiniCall();
    return;
  }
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
    self->state_.liveRoster = roster;
    self->rebuild();
  };
  in.onState = [self](const voice::VoiceCallState& state) {
    if (!self) return;
    self->voiceState_ = state;
    self->refreshMiniCall();
  };
  in.onMove = [self](const ChannelRef& channel) {
    if (self && self->state_.voiceTarget) self->openVoice(self->state_.voiceTarget->room, channel);
  };
  if (!voicePane_) {
    voiceState_ = {};
    voicePane_ = new voice::VoiceCallPane(std::move(in), voicePage_);
    voicePage_->layout()->addWidget(voicePane_);
  } else {
    voicePane_->setInputs(std::move(in));
  }
  if (state_.voiceInFront) conversationPages_->setCurrentWidget(voicePage_);
  refreshMiniCall();
}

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
  const bool shown = state_.voiceTarget && !state_.voiceInFront;
  miniCall_->setVisible(shown);
  if (!state_.voiceTarget) return;
  miniCall_->findChild<ui::ElidedLabel*>(QStringLiteral("miniTitle"))
      ->setText(state_.voiceTarget->channel.name);
  auto* mic = miniCall_->findChild<QToolButton*>(QStringLiteral("miniMic"));
  const QString micTip = voiceState_.microphone ? QStringLiteral("Выключить микрофон")
                                                : QStringLiteral("Включить микрофон");
  mic->setIcon(
      ui::Icons::icon(voiceState_.microphone ? QStringLiteral("mic") : QStringLiteral("mic_off"),
                      ui::Theme::scheme().onSurface));
  mic->setToolTip(micTip);
  mic->setAccessibleName(micTip);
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
