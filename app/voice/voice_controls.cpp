/*
 * Builds the widgets of a voice call: participant tiles, video tiles with their sound row, the
 * control bar, the view that arranges them, and the dialogs for participant volume, share source
 * and simple choices. Call state stays in VoiceCallPane: the widgets read it through pane_, and
 * clicks go back to the pane as method calls or, from a video tile, as signals that VoicePaneView
 * handles. VoicePaneView::refresh() is the main path: it updates the texts, matches the
 * participant tiles to the people in the call, and then has showVideos() match the video tiles to
 * the published tracks. Both steps hand sizes and positions to placeTiles(), which also runs when
 * the view or its stage is resized. The control bar and the sound rows also refresh themselves on
 * the pane's changed signal.
 */
#include "voice/voice_controls.h"

#include <algorithm>
#include <cmath>

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QStackedWidget>
#include <QToolButton>
#include <QVariantAnimation>

#include <kivlivekit/room.h>
#include <qcoro/qcorosignal.h>

#include "session/orvo_session.h"
#include "shell/shell_dialogs.h"
#include "ui/controls.h"
#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/text_runs.h"
#include "ui/theme.h"
#include "voice/voice_rooms.h"
#include "voice/share_views.h"
#include "voice/voice_settings_dialog.h"

namespace kiv::voice {
namespace {

constexpr int kSpacing = 8;
constexpr int kTileResizeMs = 180;
// The featured video gives up height for the participant tiles below it,
// down to this.
constexpr int kMinStageVideoHeight = 160;
const QColor kSpeaking(0x3b, 0xd6, 0x71);
const QColor kLeaveRed(0xd9, 0x3a, 0x3a);

// Channel names, window titles and messages can contain markup characters. Plain text format keeps
// QLabel from rendering them as rich text.
QLabel* plain(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}

// A 44 px square with a 22 px corner radius comes out as a circle, so the size and the radius in
// the style sheet have to change together. The colours are read from the theme once, when the
// button is made.
QToolButton* roundButton(const QString& name, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setIconSize(QSize(22, 22));
  b->setFixedSize(44, 44);
  b->setAutoRaise(false);
  b->setStyleSheet(
      QStringLiteral("QToolButton { border: none; border-radius: 22px; background: %1; }"
                     "QToolButton:disabled { background: %2; }")
          .arg(ui::Theme::scheme().surfaceContainerHigh.name(),
               ui::Theme::scheme().surfaceContainer.name()));
  return b;
}

// The tooltip doubles as the accessible name, so a button that switches between two states
// announces the same action to a screen reader as it shows on hover.
void setLook(QToolButton* b, const QString& icon, const QString& tip) {
  b->setIcon(ui::Icons::icon(icon, ui::Theme::scheme().onSurface));
  b->setToolTip(tip);
  b->setAccessibleName(tip);
}

// True when at least one microphone track is unmuted. A participant who has published no
// microphone at all therefore counts as muted.
bool microphoneOf(const kivlivekit::Participant& p) {
  for (const auto& t : p.tracks)
    if (t.source == kivlivekit::TrackSource::Microphone && !t.muted) return true;
  return false;
}

// Both kind and source are tested, so an audio track published with the screen share source does
// not count as a running share. A muted share video does not count either.
bool sharing(const kivlivekit::Participant& p) {
  for (const auto& t : p.tracks)
    if (t.kind == kivlivekit::TrackKind::Video &&
        t.source == kivlivekit::TrackSource::ScreenShare && !t.muted)
      return true;
  return false;
}

}  // namespace

// ---- Participant tile ----

ParticipantTile::ParticipantTile(VoiceCallPane* pane, QString identity, bool local, QWidget* parent)
    : QWidget(parent), pane_(pane), identity_(std::move(identity)), local_(local) {
  setObjectName(QStringLiteral("voiceTile/") + identity_);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 6, 6, 6);
  column->setSpacing(2);
  auto* top = new QHBoxLayout();
  top->setContentsMargins(0, 0, 0, 0);
  top->addStretch(1);
  // The tile of the local user gets no menu, and its right click and choose() do nothing of their
  // own. enterEvent() and leaveEvent() test menuReveal_ because it is not created here for that
  // tile.
  if (!local_) {
    menuButton_ = new QToolButton(this);
    menuButton_->setObjectName(QStringLiteral("participantMenu"));
    menuButton_->setToolTip(QStringLiteral("Действия участника"));
    menuButton_->setAccessibleName(QStringLiteral("Действия участника"));
    menuButton_->setIcon(
        ui::Icons::icon(QStringLiteral("more_vert"), ui::Theme::scheme().onSurface, 16));
    menuButton_->setAutoRaise(true);
    menuButton_->setFixedSize(22, 22);
    connect(menuButton_, &QToolButton::clicked, this, [this] {
      QMenu menu(this);
      menu.setObjectName(QStringLiteral("participantActions"));
      // The entries are built anew on every click, so they follow the moderator flag from the
      // latest setFacts(). The action carries the value, not the text, and that value is what
      // choose() compares.
      for (const auto& [text, value] : menuEntries()) {
        QAction* a = menu.addAction(text);
        a->setData(value);
      }
      QPointer<ParticipantTile> self(this);
      QAction* chosen = menu.exec(menuButton_->mapToGlobal(QPoint(0, menuButton_->height())));
      if (self && chosen) choose(chosen->data().toString());
    });
    // Shown only while the pointer is over the tile.
    menuReveal_ = new ui::RevealedAction(menuButton_, false, this);
    top->addWidget(menuReveal_);
  }
  column->addLayout(top);
  column->addStretch(1);
  auto* bottom = new QHBoxLayout();
  bottom->setContentsMargins(0, 0, 0, 0);
  bottom->setSpacing(2);
  nameLabel_ = new QLabel(this);
  nameLabel_->setObjectName(QStringLiteral("tileName"));
  nameLabel_->setTextFormat(Qt::PlainText);
  nameLabel_->setFont(ui::Theme::font(12));
  micIcon_ = new QLabel(this);
  micIcon_->setObjectName(QStringLiteral("tileMicrophone"));
  bottom->addWidget(nameLabel_, 1);
  bottom->addWidget(micIcon_);
  column->addLayout(bottom);
}

// Called on each refresh of the view, also when nothing has changed. The name is elided to the
// tile's present width less 36 px, with a floor of 20: a tile 106 px wide gives the text 70 px.
// The tooltip keeps the full name.
void ParticipantTile::setFacts(const QString& name, bool speaking, bool microphone,
                               bool moderator) {
  name_ = name;
  moderator_ = moderator;
  // Compared before speaking_ is overwritten, otherwise the flag would always look unchanged.
  // paintEvent() draws the outline from it, so a flip needs a repaint of the tile itself and not
  // only of its labels.
  const bool repaint = speaking != speaking_;
  speaking_ = speaking;
  microphone_ = microphone;
  const QString shown = shownName();
  nameLabel_->setText(
      nameLabel_->fontMetrics().elidedText(shown, Qt::ElideRight, std::max(20, width() - 36)));
  nameLabel_->setToolTip(ui::text::plainToolTip(shown));
  micIcon_->setPixmap(
      ui::Icons::icon(microphone ? QStringLiteral("mic") : QStringLiteral("mic_off"),
                      ui::Theme::scheme().onSurfaceVariant, 14)
          .pixmap(14, 14));
  micIcon_->setAccessibleName(microphone ? QStringLiteral("Микрофон включён")
                                         : QStringLiteral("Микрофон выключен"));
  if (repaint) update();
}

QString ParticipantTile::shownName() const { return local_ ? QStringLiteral("Вы") : name_; }

// Pairs of the shown text and the value for choose(). Without moderator rights only the volume
// entry is offered; the other values are passed on to the pane as they are.
QList<std::pair<QString, QString>> ParticipantTile::menuEntries() const {
  QList<std::pair<QString, QString>> out{
      {QStringLiteral("Громкость участника"), QStringLiteral("volume")}};
  if (moderator_) {
    out.append({QStringLiteral("Отключить микрофон"), QStringLiteral("muteVoice")});
    out.append({QStringLiteral("Ограничить вход в канал…"), QStringLiteral("blockVoice")});
    out.append({QStringLiteral("Перенести в голосовой канал…"), QStringLiteral("moveVoice")});
  }
  return out;
}

// moderator_ is tested again here because the menu runs its own event loop: a setFacts() call
// while it is open can withdraw the rights its entries were built with.
void ParticipantTile::choose(const QString& value) {
  if (!pane_ || local_) return;
  if (value == QLatin1String("volume"))
    pane_->openParticipantVolume(identity_);
  else if (moderator_)
    pane_->moderateParticipant(identity_, value);
}

void ParticipantTile::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  // Null on the local user's tile, which has no menu button to reveal.
  if (menuReveal_) menuReveal_->setRevealed(true);
}

void ParticipantTile::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  if (menuReveal_) menuReveal_->setRevealed(false);
}

void ParticipantTile::mousePressEvent(QMouseEvent* event) {
  // A right click on another participant opens their volume.
  if (event->button() == Qt::RightButton && !local_ && pane_) {
    pane_->openParticipantVolume(identity_);
    // Returning without the base call leaves the press accepted. QWidget's own handler would
    // ignore it and let it travel on to the parent widget.
    return;
  }
  QWidget::mousePressEvent(event);
}

void ParticipantTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ui::ColorScheme& scheme = ui::Theme::scheme();
  // The pen is centred on the edge of the box, so the inset leaves room for the outer part of the
  // stroke within the widget.
  const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
  p.setPen(QPen(speaking_ ? kSpeaking : scheme.outlineVariant, speaking_ ? 2.5 : 1));
  p.setBrush(scheme.surfaceContainerHigh);
  p.drawRoundedRect(box, 12, 12);
  // The avatar scales with the shorter side. A tile of 106 by 106 gives a diameter of 44.52, a
  // left edge at 30.74, a top edge at 19.08 and an initial in font size 20.
  const double d = std::min(width(), height()) * 0.42;
  const QRectF circle((width() - d) / 2, height() * 0.18, d, d);
  p.setPen(Qt::NoPen);
  p.setBrush(scheme.primaryContainer);
  p.drawEllipse(circle);
  // Taken from name_ and not from shownName(), so the local user's tile shows the initial of their
  // name instead of that of "Вы". A blank name gives a question mark.
  const QString initial =
      name_.trimmed().isEmpty() ? QStringLiteral("?") : ui::ProfileAvatar::initialOf(name_);
  p.setPen(scheme.onPrimaryContainer);
  p.setFont(ui::Theme::font(static_cast<int>(d * 0.45), QFont::DemiBold));
  p.drawText(circle, Qt::AlignCenter, initial);
}

// ---- Videos ----

VideoFrameView::VideoFrameView(kivlivekit::Room* room, QString trackSid, QWidget* parent)
    : QWidget(parent), room_(room), sid_(std::move(trackSid)) {
  // Qt no longer clears the background for an opaque widget, so paintEvent() has to cover every
  // pixel itself. The black fill at its start does that, also around a frame with another aspect
  // ratio.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Without a room the view stays a plain black rectangle, as frame_ is never filled.
  if (!room) return;
  // Fetches the current frame right away, so a view opened on a running video need not wait for
  // the next signal. If there is none yet, the null image is caught in paintEvent().
  frame_ = room->videoFrame(sid_);
  connect(room, &kivlivekit::Room::videoFrameReady, this, [this](const QString& sid) {
    // The room sends this signal for all of its video tracks, so frames of other tracks are
    // dropped here.
    if (sid != sid_ || !room_) return;
    frame_ = room_->videoFrame(sid_);
    ++frames_;
    update();
  });
}

void VideoFrameView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (frame_.isNull()) return;
  // Fits the whole frame and centres it, leaving black bars. A frame of 1280 by 720 in a view of
  // 400 by 400 is drawn at 400 by 225, starting 87 px from the top.
  const QSize size = frame_.size().scaled(this->size(), Qt::KeepAspectRatio);
  const QRect box(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(box, frame_);
}

StreamVolumeRow::StreamVolumeRow(VoiceCallPane* pane, QString identity, QWidget* parent)
    : QWidget(parent), pane_(pane), identity_(std::move(identity)) {
  setObjectName(QStringLiteral("shareVolume"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  mute_ = new QToolButton(this);
  mute_->setObjectName(QStringLiteral("shareVolumeMute"));
  mute_->setAutoRaise(true);
  connect(mute_, &QToolButton::clicked, this, [this] {
    if (pane_) pane_->toggleShareSound(identity_);
  });
  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setObjectName(QStringLiteral("shareVolumeSlider"));
  // QSlider works in integers, so the volume range 0.0 to 1.0 is spread over 1000 steps: position
  // 250 stands for 0.25. refresh() converts the other way with the same factor.
  slider_->setRange(0, 1000);
  slider_->setToolTip(QStringLiteral("Громкость демонстрации"));
  slider_->setAccessibleName(QStringLiteral("Громкость демонстрации"));
  connect(slider_, &QSlider::valueChanged, this, [this](int value) {
    if (pane_) pane_->setShareVolume(identity_, value / 1000.0);
  });
  row->addWidget(mute_);
  row->addWidget(slider_, 1);
  // The volume can also be changed from another row for the same share, such as the one in the
  // full-screen view. Listening to the pane lets the rows follow the value it reports.
  if (pane) connect(pane, &VoiceCallPane::changed, this, &StreamVolumeRow::refresh);
  refresh();
}

// Shows what the pane reports and keeps no volume of its own. The row hides itself when the pane
// is gone or the participant has no share sound, and comes back on a later change.
void StreamVolumeRow::refresh() {
  const bool shown = pane_ && pane_->hasShareSound(identity_);
  setVisible(shown);
  if (!shown) return;
  const double v = pane_->shareVolume(identity_);
  setLook(mute_, v != 0 ? QStringLiteral("volume_up") : QStringLiteral("volume_off"),
          v != 0 ? QStringLiteral("Выключить звук демонстрации")
                 : QStringLiteral("Включить звук демонстрации"));
  // Rounded, not cut off, so that a small floating-point error in position / 1000.0 cannot pull
  // the slider one step down when the value returns.
  const int position = static_cast<int>(std::lround(v * 1000));
  if (slider_->value() != position) {
    // Without the blocker, setValue() would emit valueChanged and the slot above would write the
    // value straight back to the pane as if the user had moved the slider.
    const QSignalBlocker quiet(slider_);
    slider_->setValue(position);
  }
}

VideoTile::VideoTile(VoiceCallPane* pane, kivlivekit::Room* room, QString sid, QString identity,
                     bool screenShare, QWidget* parent)
    : QWidget(parent),
      sid_(std::move(sid)),
      identity_(std::move(identity)),
      screenShare_(screenShare) {
  setObjectName(QStringLiteral("videoTile/") + sid_);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  video_ = new VideoFrameView(room, sid_, this);
  video_->setObjectName(QStringLiteral("videoTileFrame"));
  column->addWidget(video_);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  nameLabel_ = new ui::ElidedLabel(QString(), this);
  nameLabel_->setObjectName(QStringLiteral("videoTileName"));
  nameLabel_->setFont(ui::Theme::font(12));
  row->addWidget(nameLabel_, 1);
  // Makes the small buttons under the video. The tip is only the starting one for the pin button,
  // whose look setFacts() changes later.
  auto small = [this](const char* name, const QString& icon, const QString& tip) {
    auto* b = new QToolButton(this);
    b->setObjectName(QLatin1String(name));
    b->setAutoRaise(true);
    b->setFixedSize(26, 26);
    b->setIconSize(QSize(16, 16));
    b->setIcon(ui::Icons::icon(icon, ui::Theme::scheme().onSurface, 16));
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    return b;
  };
  pin_ = small("videoPin", QStringLiteral("push_pin"), QStringLiteral("Закрепить видео"));
  // The tile only reports presses. What is pinned or opened is decided in
  // VoicePaneView::showVideos(), which connects these signals when it creates the tile.
  connect(pin_, &QToolButton::clicked, this, &VideoTile::pinPressed);
  row->addWidget(pin_);
  fullscreen_ =
      small("videoFullscreen", QStringLiteral("fullscreen"), QStringLiteral("На весь экран"));
  connect(fullscreen_, &QToolButton::clicked, this, &VideoTile::fullscreenPressed);
  row->addWidget(fullscreen_);
  // Only screen shares can float above other windows, and only they get a volume row below. Camera
  // tiles have neither, which makes them a row shorter.
  if (screenShare_) {
    float_ = small("videoFloat", QStringLiteral("picture_in_picture_alt"),
                   QStringLiteral("Демонстрация поверх окон"));
    connect(float_, &QToolButton::clicked, this, &VideoTile::floatPressed);
    row->addWidget(float_);
  }
  column->addLayout(row);
  if (screenShare_) {
    volume_ = new StreamVolumeRow(pane, identity_, this);
    column->addWidget(volume_);
  }
}

void VideoTile::setFacts(const QString& name, bool pinned) {
  name_ = name;
  nameLabel_->setText(name);
  nameLabel_->setToolTip(ui::text::plainToolTip(name));
  // The name is written on every call, but the pin's icon and tips are rebuilt only when the
  // pinned state flips.
  if (pinned == pinned_ && !pin_->toolTip().isEmpty()) return;
  pinned_ = pinned;
  const QString tip =
      pinned ? QStringLiteral("Открепить видео") : QStringLiteral("Закрепить видео");
  pin_->setToolTip(tip);
  pin_->setAccessibleName(tip);
  pin_->setIcon(
      ui::Icons::icon(QStringLiteral("push_pin"),
                      pinned ? ui::Theme::scheme().primary : ui::Theme::scheme().onSurface, 16));
}

// Gives the video a 16:9 box at the full width, so 320 gives 180. A positive videoHeight can only
// lower that: with 800 and 300 the video is 800 by 300 instead of 800 by 450, and VideoFrameView
// fits the frame inside. Zero or less means no cap. Integer division can reach 0 for tiny widths,
// hence the lower bound of 1.
void VideoTile::setTileWidth(int width, int videoHeight) {
  width = std::max(1, width);
  const int box = std::max(1, width * 9 / 16);
  video_->setFixedSize(width, videoHeight > 0 ? std::min(videoHeight, box) : box);
  setFixedWidth(width);
  // Must follow the sizing of video_, because the layout's height hint includes it. The fixed
  // height takes effect at once, and placeTiles() reads height() right after this call.
  setFixedHeight(layout()->sizeHint().height());
}

void VideoTile::mousePressEvent(QMouseEvent* event) {
  // A click anywhere on the tile does what the pin button does.
  if (event->button() == Qt::LeftButton) {
    emit pinPressed();
    return;
  }
  QWidget::mousePressEvent(event);
}

// ---- The control bar ----

CallControls::CallControls(VoiceCallPane* pane, bool fullscreen, std::function<void()> onLeave,
                           std::function<void()> repaint, QWidget* parent)
    : QWidget(parent),
      pane_(pane),
      fullscreen_(fullscreen),
      onLeave_(std::move(onLeave)),
      repaint_(std::move(repaint)) {
  setObjectName(fullscreen ? QStringLiteral("fullscreenControls")
                           : QStringLiteral("voiceControls"));
  auto* bar = new QHBoxLayout(this);
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(10);
  bar->addStretch(1);
  auto after = [this] {
    // Redraws once the action has finished, when asked to.
    QPointer<CallControls> self(this);
    // The pane may run this callback after the bar has been destroyed, for example once the
    // full-screen view is closed, so it holds a guarded pointer. An empty repaint_ makes it do
    // nothing.
    return std::function<void()>([self] {
      if (self && self->repaint_) self->repaint_();
    });
  };
  mic_ = roundButton(QStringLiteral("voiceMic"), this);
  connect(mic_, &QToolButton::clicked, this, [this, after] {
    if (pane_) pane_->toggleMicrophone(after());
  });
  camera_ = roundButton(QStringLiteral("voiceCamera"), this);
  connect(camera_, &QToolButton::clicked, this, [this, after] {
    if (pane_) pane_->toggleCamera(after());
  });
  bar->addWidget(mic_);
  bar->addWidget(camera_);
  // The full-screen bar has only microphone, camera and leave. The four buttons made here do not
  // exist there, which is why refresh() returns early for it before touching them.
  if (!fullscreen_) {
    share_ = roundButton(QStringLiteral("voiceShare"), this);
    connect(share_, &QToolButton::clicked, this, [this] {
      if (pane_) pane_->toggleScreenShare();
    });
    source_ = roundButton(QStringLiteral("voiceShareSource"), this);
    setLook(source_, QStringLiteral("swap_horiz"), QStringLiteral("Сменить источник демонстрации"));
    connect(source_, &QToolButton::clicked, this, [this] {
      if (pane_) pane_->changeShareSource();
    });
    output_ = roundButton(QStringLiteral("voiceOutput"), this);
    connect(output_, &QToolButton::clicked, this, [this] {
      if (pane_) pane_->toggleOutput();
    });
    devices_ = roundButton(QStringLiteral("voiceDevices"), this);
    setLook(devices_, QStringLiteral("settings"), QStringLiteral("Устройства звука и видео"));
    connect(devices_, &QToolButton::clicked, this, [this] {
      if (pane_) pane_->openVoiceSettings();
    });
    for (auto* b : {share_, source_, output_, devices_}) bar->addWidget(b);
  }
  leave_ = roundButton(QStringLiteral("voiceLeave"), this);
  leave_->setIcon(ui::Icons::icon(QStringLiteral("call_end"), Qt::white));
  leave_->setToolTip(QStringLiteral("Покинуть голосовой канал"));
  leave_->setAccessibleName(QStringLiteral("Покинуть голосовой канал"));
  leave_->setStyleSheet(
      QStringLiteral("QToolButton { border: none; border-radius: 22px; background: %1; }")
          .arg(kLeaveRed.name()));
  connect(leave_, &QToolButton::clicked, this, [this] {
    if (onLeave_) {
      // A handler given to the constructor replaces the pane's own. The full-screen one already
      // calls the pane's onLeave after closing its view, so falling through would leave the
      // channel twice.
      onLeave_();
      return;
    }
    if (pane_ && pane_->inputs().onLeave) pane_->inputs().onLeave();
  });
  bar->addWidget(leave_);
  bar->addStretch(1);
  if (pane) connect(pane, &VoiceCallPane::changed, this, &CallControls::refresh);
  // The signal only reports later changes, so the first look has to be set here.
  refresh();
}

void CallControls::refresh() {
  if (!pane_) return;
  const VoiceCallPaneState& s = pane_->state();
  const bool live = pane_->live();
  kivlivekit::Room* room = pane_->room();
  const bool cameraOn = room && room->isCameraEnabled();
  // Read from the room's tracks and not from the pane's state, so the button offers to stop only
  // when a share video is really published and unmuted.
  const bool ownShare = room && sharing(room->localParticipant());
  setLook(
      mic_, s.microphoneOn ? QStringLiteral("mic") : QStringLiteral("mic_off"),
      s.microphoneOn ? QStringLiteral("Выключить микрофон") : QStringLiteral("Включить микрофон"));
  mic_->setEnabled(live);
  setLook(camera_, cameraOn ? QStringLiteral("videocam") : QStringLiteral("videocam_off"),
          cameraOn ? QStringLiteral("Выключить камеру") : QStringLiteral("Включить камеру"));
  camera_->setEnabled(live);
  if (fullscreen_) return;
  setLook(share_, QStringLiteral("screen_share"),
          ownShare     ? QStringLiteral("Остановить демонстрацию")
          : s.canShare ? QStringLiteral("Показать экран или окно")
                       : QStringLiteral("Демонстрация ограничена настройками канала"));
  // A running share can still be stopped after the right to share has been withdrawn; starting one
  // needs s.canShare. Changing the source counts as sharing anew, so the next button requires
  // both.
  share_->setEnabled(live && (ownShare || s.canShare));
  source_->setVisible(ownShare && s.canShare);
  source_->setEnabled(live);
  setLook(output_, s.outputMuted ? QStringLiteral("headset_off") : QStringLiteral("headset"),
          s.outputMuted ? QStringLiteral("Включить звук участников")
                        : QStringLiteral("Выключить звук участников"));
  output_->setEnabled(live);
  // Depends on busy and not on live, so devices can be chosen before the call is connected.
  devices_->setEnabled(!s.busy);
}

// ---- The pane's view ----

VoicePaneView::VoicePaneView(VoiceCallPane* pane) : QWidget(pane), pane_(pane) {
  // The pane is this widget's parent and owns it, so the view uses pane_ without the null tests
  // made by the tiles and the control bar.
  setObjectName(QStringLiteral("voicePaneView"));
  const ui::ColorScheme& scheme = ui::Theme::scheme();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 10, 12, 10);
  column->setSpacing(6);

  auto* header = new QHBoxLayout();
  auto* titles = new QVBoxLayout();
  titles->setSpacing(0);
  title_ = new ui::ElidedLabel(QString(), this);
  title_->setObjectName(QStringLiteral("voiceTitle"));
  title_->setFont(ui::Theme::font(16, QFont::DemiBold));
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("voiceStatus"));
  status_->setTextFormat(Qt::PlainText);
  status_->setStyleSheet(QStringLiteral("color: %1;").arg(scheme.onSurfaceVariant.name()));
  titles->addWidget(title_);
  titles->addWidget(status_);
  header->addLayout(titles, 1);
  auto* minimize = new QToolButton(this);
  minimize->setObjectName(QStringLiteral("voiceMinimize"));
  minimize->setAutoRaise(true);
  setLook(minimize, QStringLiteral("expand_more"), QStringLiteral("Свернуть голосовую комнату"));
  connect(minimize, &QToolButton::clicked, this, [this] {
    if (pane_->inputs().onMinimize) pane_->inputs().onMinimize();
  });
  header->addWidget(minimize);
  column->addLayout(header);

  busy_ = new QProgressBar(this);
  busy_->setObjectName(QStringLiteral("voiceBusy"));
  // Equal minimum and maximum turn the bar into Qt's busy indicator, which moves without showing a
  // share of work done.
  busy_->setRange(0, 0);
  busy_->setTextVisible(false);
  busy_->setFixedHeight(3);
  column->addWidget(busy_);
  deviceNotice_ = plain(QString(), this);
  deviceNotice_->setObjectName(QStringLiteral("voiceDeviceNotice"));
  column->addWidget(deviceNotice_);
  message_ = plain(QString(), this);
  message_->setObjectName(QStringLiteral("voiceMessage"));
  column->addWidget(message_);
  notice_ = plain(QString(), this);
  notice_->setObjectName(QStringLiteral("voiceNotice"));
  notice_->setStyleSheet(QStringLiteral("color: %1;").arg(scheme.primary.name()));
  column->addWidget(notice_);
  retry_ = new QPushButton(QStringLiteral("Подключиться снова"), this);
  retry_->setObjectName(QStringLiteral("voiceRetry"));
  ui::setButtonKind(retry_, ui::ButtonKind::outline);
  connect(retry_, &QPushButton::clicked, this, [this] { pane_->retry(); });
  auto* retryRow = new QHBoxLayout();
  retryRow->addWidget(retry_);
  retryRow->addStretch(1);
  column->addLayout(retryRow);

  // refresh() picks the page by number: 0 is the empty page with the connect button, 1 the
  // scrolling stage. The two addWidget() calls have to keep that order.
  stage_ = new QStackedWidget(this);
  auto* empty = new QWidget(stage_);
  auto* emptyColumn = new QVBoxLayout(empty);
  emptyColumn->addStretch(1);
  connect_ = new QPushButton(QStringLiteral("Подключиться"), empty);
  connect_->setObjectName(QStringLiteral("voiceConnect"));
  ui::setButtonKind(connect_, ui::ButtonKind::filled);
  connect(connect_, &QPushButton::clicked, this, [this] { pane_->connectNow(); });
  emptyColumn->addWidget(connect_, 0, Qt::AlignCenter);
  emptyColumn->addStretch(1);
  stage_->addWidget(empty);
  scroll_ = new QScrollArea(stage_);
  scroll_->setObjectName(QStringLiteral("voiceStage"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  // Tile widths are computed to fit the stage, so only vertical scrolling is needed.
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* list = new QWidget(scroll_);
  auto* listColumn = new QVBoxLayout(list);
  // The left and right margins add up to the 24 px that gridColumns(), tileWidth() and
  // placeTiles() subtract from the stage width; the top and bottom ones are subtracted from its
  // height. Change them together.
  listColumn->setContentsMargins(12, 12, 12, 12);
  listColumn->setSpacing(kSpacing);
  featuredBox_ = new QWidget(list);
  featuredBox_->setObjectName(QStringLiteral("voiceFeatured"));
  auto* featuredColumn = new QVBoxLayout(featuredBox_);
  featuredColumn->setContentsMargins(0, 0, 0, 0);
  featuredBox_->hide();
  listColumn->addWidget(featuredBox_);
  gridBox_ = new QWidget(list);
  gridBox_->setObjectName(QStringLiteral("voiceVideos"));
  auto* videoGrid = new QGridLayout(gridBox_);
  videoGrid->setContentsMargins(0, 0, 0, 0);
  videoGrid->setSpacing(kSpacing);
  // Without the alignment the grid would spread its cells over the spare width and tear the
  // fixed-size tiles apart.
  videoGrid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  gridBox_->hide();
  listColumn->addWidget(gridBox_);
  tileBox_ = new QWidget(list);
  tileBox_->setObjectName(QStringLiteral("voiceTiles"));
  auto* grid = new QGridLayout(tileBox_);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(kSpacing);
  grid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  listColumn->addWidget(tileBox_);
  listColumn->addStretch(1);
  scroll_->setWidget(list);
  // The stage can change size while the view does not, so resizeEvent() alone would miss it;
  // eventFilter() catches that case.
  scroll_->installEventFilter(this);
  stage_->addWidget(scroll_);
  column->addWidget(stage_, 1);

  // The empty handlers make the leave button fall back to the pane's onLeave and the actions end
  // without an extra redraw.
  controls_ = new CallControls(pane, false, {}, {}, this);
  column->addWidget(controls_);
}

// Matches the video tiles to the tracks that can be shown now: reuses a tile per track sid,
// creates the new ones, deletes the rest, and calls placeTiles() only if something moved.
void VoicePaneView::showVideos() {
  kivlivekit::Room* room = pane_->room();
  // A video that shows: ours once published, a remote one once it arrives.
  auto shows = [](const kivlivekit::TrackPublication& t) {
    return t.kind == kivlivekit::TrackKind::Video && !t.muted && t.subscribed;
  };
  struct Entry {
    const kivlivekit::Participant* owner;
    const kivlivekit::TrackPublication* track;
  };
  // The entries point into the pane's participants and their tracks, so they hold only for this
  // call and must not be stored. Tiles and lambdas copy the sid instead.
  QList<Entry> entries;
  if (room)
    for (const auto* p : pane_->participants())
      for (const auto& t : p->tracks)
        if (shows(t)) entries.append({p, &t});
  const auto focused = pane_->state().focusedSid;
  // The pinned video wins, then the first screen share, else -1 for no featured video. With camera
  // A, share B and camera C, nothing pinned features B and pinning C features C. A pin whose track
  // is no longer shown matches nothing, so the choice falls back to a share.
  int featured = -1;
  for (int i = 0; i < entries.size() && featured < 0; ++i)
    if (focused && entries[i].track->sid == *focused) featured = i;
  for (int i = 0; i < entries.size() && featured < 0; ++i)
    if (entries[i].track->source == kivlivekit::TrackSource::ScreenShare) featured = i;

  // Tiles are kept per publication, so a video goes on without a gap when
  // it moves between the stage and the grid.
  QHash<QString, VideoTile*> kept;
  VideoTile* newFeatured = nullptr;
  QList<VideoTile*> newGrid;
  bool placed = false;
  for (int i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const QString sid = e.track->sid;
    // take() removes the tile from the old map, so whatever is left in videoTiles_ after the loop
    // belongs to tracks that are gone.
    VideoTile* tile = videoTiles_.take(sid);
    if (!tile) {
      tile = new VideoTile(pane_, room, sid, e.owner->identity,
                           e.track->source == kivlivekit::TrackSource::ScreenShare, this);
      connect(tile, &VideoTile::fullscreenPressed, this, [this, sid] { openView(sid, false); });
      connect(tile, &VideoTile::floatPressed, this, [this, sid] { openView(sid, true); });
      connect(tile, &VideoTile::pinPressed, this, [this, sid] {
        // Looked up by sid at the time of the press, since the stage and the tiles may have
        // changed since the connection was made.
        VideoTile* t = videoTiles_.value(sid);
        if (!t) return;
        // The featured video's pin toggles; a grid video's takes the stage.
        if (t == featured_ && t->pinned())
          pane_->setFocusedSid(std::nullopt);
        else
          pane_->setFocusedSid(sid);
      });
      placed = true;
    }
    kept.insert(sid, tile);
    const bool onStage = i == featured;
    // A share featured only by default is not marked as pinned. Pressing it therefore pins it, and
    // only the next press releases it.
    tile->setFacts(e.owner->name.isEmpty() ? e.owner->identity : e.owner->name,
                   onStage && focused && *focused == sid);
    if (onStage)
      newFeatured = tile;
    else
      newGrid.append(tile);
  }
  for (VideoTile* gone : std::as_const(videoTiles_)) {
    // deleteLater() waits for the event loop, so the tile is hidden at once to keep the ended
    // video from staying on screen until then.
    gone->hide();
    gone->deleteLater();
    placed = true;
  }
  videoTiles_ = std::move(kept);
  // Has to come before the members are overwritten. The comparison also catches a changed order in
  // the grid, as both lists hold tile pointers in entry order.
  if (newFeatured != featured_ || newGrid != grid_) placed = true;
  featured_ = newFeatured;
  grid_ = std::move(newGrid);
  const bool anyVideo = !entries.isEmpty();
  // Whether there is any video changes the width of the participant tiles, see tileWidth(), so the
  // first and the last video force a new layout.
  if (anyVideo != anyVideo_) placed = true;
  anyVideo_ = anyVideo;
  if (placed) placeTiles();
}

// Opens a video in a window of its own, floating or full screen. The content is a set of builder
// functions that may run later, so they capture guarded pointers and copies, not the tile. Without
// a room, tile or session nothing opens.
void VoicePaneView::openView(const QString& sid, bool floating) {
  kivlivekit::Room* room = pane_->room();
  OrvoSession* session = pane_->inputs().session;
  VideoTile* tile = videoTiles_.value(sid);
  if (!room || !tile || !session) return;
  ShareViewContent content;
  content.name = tile->name();
  QPointer<kivlivekit::Room> watched(room);
  content.video = [watched, sid](QWidget* parent) -> QWidget* {
    return new VideoFrameView(watched, sid, parent);
  };
  content.screenShare = tile->screenShare();
  // The size is passed on only when both sides are known and positive; otherwise
  // content.dimensions keeps its default.
  for (const auto* p : pane_->participants())
    for (const auto& t : p->tracks)
      if (t.sid == sid && t.width > 0 && t.height > 0)
        content.dimensions = QSize(t.width, t.height);
  QPointer<VoiceCallPane> self(pane_);
  const QString identity = tile->identity();
  content.shareVolume = [self, identity](QWidget* parent) -> QWidget* {
    return self ? new StreamVolumeRow(self, identity, parent) : nullptr;
  };
  auto paneOpen = [self] { return self && !self->state().closed; };
  if (floating) {
    floatShare(window(), *session, std::move(content), paneOpen, [self](const QString& text) {
      if (self) self->showMessage(text);
    });
    // The floating view ends here and gets no call controls; those are added only for the
    // full-screen view below.
    return;
  }
  content.controls = [self](QWidget* parent, std::function<void()> closeView) -> QWidget* {
    if (!self) return nullptr;
    QPointer<QWidget> view(parent);
    // Leaving closes the view first, then leaves the channel.
    auto leave = [self, closeView] {
      closeView();
      if (self && self->inputs().onLeave) self->inputs().onLeave();
    };
    auto repaint = [view] {
      if (view) view->update();
    };
    return new CallControls(self, true, leave, repaint, parent);
  };
  showFullscreen(window(), std::move(content), paneOpen);
}

ParticipantTile* VoicePaneView::tile(const QString& identity) const {
  for (auto* t : tiles_)
    if (t->identity() == identity) return t;
  return nullptr;
}

// At least 180 px per column beside a featured video, otherwise 246, and from 1 to 5 columns. A
// stage of 800 leaves 776 px: 3 columns without a featured video, 4 with one.
int VoicePaneView::gridColumns(int stageWidth, bool featured) {
  const int w = std::max(1, stageWidth - 24);
  return std::clamp(w / (featured ? 180 : 246), 1, 5);
}

// Participant tiles are 106 px wide when videos are shown and 88 px otherwise, but never wider
// than the stage: at a stage width of 100 both shrink to 76.
int VoicePaneView::tileWidth(int stageWidth, bool videos) {
  const int w = std::max(1, stageWidth - 24);
  return std::min(videos ? 106 : 88, w);
}

void VoicePaneView::refresh() {
  const VoiceCallPaneState& s = pane_->state();
  const bool connected = pane_->connected();
  title_->setText(pane_->inputs().voice.channel.name);
  status_->setText(pane_->statusText());
  busy_->setVisible(s.busy);
  deviceNotice_->setVisible(s.deviceNotice.has_value());
  deviceNotice_->setText(s.deviceNotice.value_or(QString()));
  message_->setVisible(s.message.has_value());
  message_->setText(s.message.value_or(QString()));
  notice_->setVisible(!pane_->noticeText().isEmpty());
  notice_->setText(pane_->noticeText());
  // Offered only when no attempt is under way: a busy pane or one already reconnecting would
  // otherwise invite a second try.
  retry_->setVisible(!connected && !s.busy && !s.reconnecting);

  const auto people = pane_->participants();
  stage_->setCurrentIndex(people.isEmpty() ? 0 : 1);
  connect_->setEnabled(!s.busy);
  // Tiles are kept per identity so that an open menu survives a speaker change.
  QStringList identities;
  for (const auto* p : people) identities << p->identity;
  QStringList shown;
  for (auto* t : tiles_) shown << t->identity();
  kivlivekit::Room* room = pane_->room();
  bool place = false;
  // The lists are compared with their order, so a join, a leave or a mere reordering rebuilds all
  // participant tiles. With equal lists the tiles stay and only their facts change.
  if (identities != shown) {
    for (auto* t : tiles_) t->deleteLater();
    tiles_.clear();
    for (const auto* p : people) {
      // Compared by address, so the local tile is recognised only if participants() returns the
      // room's own local participant object and not a copy.
      const bool local = room && p == &room->localParticipant();
      tiles_.append(new ParticipantTile(pane_, p->identity, local, tileBox_));
    }
    place = true;
  }
  // tiles_ was filled in the order of people or found equal to it, so the same index refers to the
  // same person in both.
  for (int i = 0; i < people.size(); ++i) {
    const auto* p = people[i];
    ParticipantTile* t = tiles_[i];
    t->setFacts(p->name.isEmpty() ? p->identity : p->name, p->speaking,
                t->local() ? s.microphoneOn : microphoneOf(*p), s.canModerate);
  }
  // showVideos() lays out only when the videos change, so new participant tiles need this call of
  // their own.
  if (place) placeTiles();
  showVideos();
  controls_->refresh();
}

// Computes all sizes and refills the three boxes. For a scroll area of 817 px with a 17 px scroll
// bar, stage is 800 and w is 776. With a featured video, participant tiles are 106 wide and 6 fit
// in a row; the grid has 4 columns of (776 - 24) / 4 = 188 px. The participant rows and the grid
// are measured first because the featured video gets the height they leave.
void VoicePaneView::placeTiles() {
  // Room for the scroll bar is always kept, so that its coming and going
  // does not change the tiles' sizes.
  const int stage = scroll_->width() > 0
                        ? scroll_->width() - scroll_->verticalScrollBar()->sizeHint().width()
                        : width();
  const int w = std::max(1, stage - 24);
  const int tw = tileWidth(stage, anyVideo_);
  // A larger text size makes the tiles taller, not wider, by at most 20 px: if 14 scales to 17.5,
  // the height grows by 3.
  const double growth = std::clamp(ui::Theme::scaledSize(14) - 14, 0.0, 20.0);
  const int h = tw + static_cast<int>(growth);
  // n tiles need n widths but only n - 1 gaps, so one gap is added to the width before dividing:
  // (776 + 8) / (106 + 8) gives 6. The next line rounds up: 8 tiles in 6 columns make 2 rows.
  const int tileColumns = std::max(1, (w + kSpacing) / (tw + kSpacing));
  const int tileRows = (static_cast<int>(tiles_.size()) + tileColumns - 1) / tileColumns;
  const int tilesHeight = tileRows > 0 ? tileRows * h + (tileRows - 1) * kSpacing : 0;
  // takeAt() gives up the layout item but not the widget, so deleting the items empties the layout
  // while the tiles live on and are added again below.
  auto* featuredColumn = static_cast<QVBoxLayout*>(featuredBox_->layout());
  while (QLayoutItem* item = featuredColumn->takeAt(0)) delete item;
  auto* videoGrid = static_cast<QGridLayout*>(gridBox_->layout());
  while (QLayoutItem* item = videoGrid->takeAt(0)) delete item;
  const int columns = gridColumns(stage, featured_ != nullptr);
  const int cell = std::max(1, (w - kSpacing * (columns - 1)) / columns);
  int rowHeight = 0;
  for (int i = 0; i < grid_.size(); ++i) {
    // setParent() hides a widget, so a tile is moved only when it really changes boxes, and show()
    // follows once it is placed.
    if (grid_[i]->parentWidget() != gridBox_) grid_[i]->setParent(gridBox_);
    grid_[i]->setTileWidth(cell);
    rowHeight = std::max(rowHeight, grid_[i]->height());
    videoGrid->addWidget(grid_[i], i / columns, i % columns);
    grid_[i]->show();
  }
  gridBox_->setVisible(!grid_.isEmpty());
  const int gridRows = (static_cast<int>(grid_.size()) + columns - 1) / columns;
  const int gridHeight = gridRows > 0 ? gridRows * rowHeight + (gridRows - 1) * kSpacing : 0;
  if (featured_) {
    if (featured_->parentWidget() != featuredBox_) featured_->setParent(featuredBox_);
    // Full width; its video as tall as 16:9 allows while the videos and the
    // participant tiles below it still fit the stage, the frame fitted inside.
    featured_->setTileWidth(w);
    // The first setTileWidth() call sets no cap and serves to measure: total height less video
    // height leaves the name row and, for a share, the volume row.
    const int rows = featured_->height() - featured_->video()->height();
    const int below = (gridHeight > 0 ? kSpacing + gridHeight : 0) + kSpacing + tilesHeight;
    // With a stage 400 px high, rows of 30, no grid and one participant row of 106, below is 114
    // and room is 232, which caps the video. At a height of 300 only 132 would remain, so the
    // minimum of 160 applies and the stage scrolls.
    const int room = scroll_->height() - 24 - rows - below;
    featured_->setTileWidth(w, std::max(room, kMinStageVideoHeight));
    featuredColumn->addWidget(featured_);
    featured_->show();
  }
  featuredBox_->setVisible(featured_ != nullptr);

  auto* grid = static_cast<QGridLayout*>(tileBox_->layout());
  while (QLayoutItem* item = grid->takeAt(0)) delete item;
  for (int i = 0; i < tiles_.size(); ++i) {
    ParticipantTile* t = tiles_[i];
    grid->addWidget(t, i / tileColumns, i % tileColumns);
    // Before show(), because resizeTile() gives a tile that is not yet visible its size at once
    // and animates only those on screen.
    resizeTile(t, QSize(tw, h));
    t->show();
  }
}

// Brings a tile to a size, animated if it is visible. The running animation is kept as a named
// child of the tile, so no separate bookkeeping is needed and it dies with the tile.
void VoicePaneView::resizeTile(ParticipantTile* tile, QSize size) {
  auto* running =
      tile->findChild<QVariantAnimation*>(QStringLiteral("tileSize"), Qt::FindDirectChildrenOnly);
  // While an animation runs, its target counts and not the size of the moment. A repeated layout
  // with the same target then leaves it running instead of starting it over.
  const QSize from = running ? running->endValue().toSize() : tile->size();
  if (running && from == size) return;
  if (running) {
    // stop() deletes the animation only later, through DeleteWhenStopped. Without its name it can
    // no longer be found by the next findChild(), which would take its old target for the current
    // one.
    running->setObjectName(QString());
    running->stop();
  }
  // A new tile takes its size at once; a shown one grows or shrinks to it.
  if (!tile->isVisible() || from == size || from.isEmpty()) {
    tile->setFixedSize(size);
    return;
  }
  auto* animation = new QVariantAnimation(tile);
  animation->setObjectName(QStringLiteral("tileSize"));
  animation->setDuration(kTileResizeMs);
  // Starts from the size on screen, so a tile whose animation was interrupted goes on from where
  // it is without a jump.
  animation->setStartValue(tile->size());
  animation->setEndValue(size);
  connect(animation, &QVariantAnimation::valueChanged, tile,
          [tile](const QVariant& v) { tile->setFixedSize(v.toSize()); });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void VoicePaneView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeTiles();
}

bool VoicePaneView::eventFilter(QObject* watched, QEvent* event) {
  // The stage also changes height when a notice comes or goes.
  if (watched == scroll_ && event->type() == QEvent::Resize) placeTiles();
  // The base class returns false, so the scroll area still receives the event and can lay itself
  // out.
  return QWidget::eventFilter(watched, event);
}

// ---- Participant volume ----

ParticipantVolumeDialog::ParticipantVolumeDialog(OrvoSession* session, QString identity,
                                                 const QString& name,
                                                 std::function<bool(double)> apply, QWidget* parent)
    : QDialog(parent), session_(session), identity_(std::move(identity)), apply_(std::move(apply)) {
  setObjectName(QStringLiteral("participantVolume"));
  setWindowTitle(name.isEmpty() ? QStringLiteral("Громкость участника")
                                : QStringLiteral("Громкость · ") + name);
  auto* column = new QVBoxLayout(this);
  percent_ = plain(QString(), this);
  percent_->setObjectName(QStringLiteral("volumePercent"));
  column->addWidget(percent_);
  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setObjectName(QStringLiteral("volumeSlider"));
  slider_->setRange(0, 1000);
  // Without a session the slider starts at full volume, and moving it stores nothing but still
  // calls apply_.
  const double v = session_ ? session_->participantVolume(identity_) : 1.0;
  // Set before valueChanged is connected, so that opening the dialog does not store or apply the
  // volume again.
  slider_->setValue(static_cast<int>(std::lround(v * 1000)));
  percent_->setText(percentText());
  column->addWidget(slider_);
  connect(slider_, &QSlider::valueChanged, this, [this](int value) {
    const double x = value / 1000.0;
    percent_->setText(percentText());
    // Stored either way; the media layer's refusal is shown.
    if (session_) session_->setParticipantVolume(identity_, x);
    // An empty apply_ means there is nothing that could refuse, so no error is shown.
    if (apply_ && !apply_(x)) {
      error_->setText(QStringLiteral("Не удалось изменить громкость."));
      error_->show();
    }
  });
  error_ = plain(QString(), this);
  error_->setObjectName(QStringLiteral("volumeError"));
  error_->hide();
  column->addWidget(error_);
  auto* done = new QPushButton(QStringLiteral("Готово"), this);
  done->setObjectName(QStringLiteral("volumeDone"));
  connect(done, &QPushButton::clicked, this, &QDialog::accept);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  row->addWidget(done);
  column->addLayout(row);
  resize(320, 160);
}

// ---- Share picker ----

SharePicker::SharePicker(QList<kivlivekit::DesktopSource> sources, int preset, bool audio,
                         bool replace, QWidget* parent)
    : QDialog(parent), sources_(std::move(sources)), preset_(preset), audio_(audio) {
  setObjectName(QStringLiteral("sharePicker"));
  const QString heading =
      replace ? QStringLiteral("Сменить источник демонстрации") : QStringLiteral("Что показать?");
  setWindowTitle(heading);
  auto* column = new QVBoxLayout(this);
  auto* title = plain(heading, this);
  title->setFont(ui::Theme::font(15, QFont::DemiBold));
  column->addWidget(title);
  presetBox_ = new QComboBox(this);
  presetBox_->setObjectName(QStringLiteral("sharePreset"));
  // Added in the order of kSharePresets, so the index in the box is the preset index kept in
  // preset_.
  for (const auto& p : kSharePresets) presetBox_->addItem(QString::fromUtf8(p.label));
  presetBox_->setCurrentIndex(preset_);
  connect(presetBox_, &QComboBox::currentIndexChanged, this, [this](int i) {
    // The box reports -1 when it has no current entry; the last valid preset is kept then.
    if (i >= 0) preset_ = i;
  });
  column->addWidget(presetBox_);
  audioSwitch_ = new QCheckBox(this);
  audioSwitch_->setObjectName(QStringLiteral("shareAudio"));
  audioSwitch_->setChecked(audio_);
  connect(audioSwitch_, &QCheckBox::toggled, this, [this](bool on) { audio_ = on; });
  column->addWidget(audioSwitch_);

  // refresh() selects the pages by number: 0 no sources, 1 the grid of cards, 2 the chosen source.
  // Pages have to be added in this order.
  area_ = new QStackedWidget(this);
  auto* none = plain(QStringLiteral("Доступных экранов и окон нет."), area_);
  none->setObjectName(QStringLiteral("shareNoSources"));
  area_->addWidget(none);
  auto* scroll = new QScrollArea(area_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* gridBox = new QWidget(scroll);
  auto* grid = new QGridLayout(gridBox);
  grid->setSpacing(8);
  for (int i = 0; i < sources_.size(); ++i) {
    const auto& source = sources_[i];
    auto* card = new QPushButton(gridBox);
    card->setObjectName(QStringLiteral("shareSource/") + source.id);
    // Window titles come from other programs: shown as plain text only.
    card->setText(QString(source.name).replace(QLatin1Char('&'), QStringLiteral("&&")));
    card->setIconSize(QSize(160, 110));
    card->setIcon(source.thumbnail.isNull()
                      ? ui::Icons::icon(QStringLiteral("monitor"), palette().color(QPalette::Text))
                      : QIcon(QPixmap::fromImage(source.thumbnail)));
    card->setMinimumSize(203, 140);
    // The lambda holds its own copy of the source, so a card does not depend on the list it was
    // built from.
    connect(card, &QPushButton::clicked, this, [this, source] { select(source); });
    // Two cards per row: the sixth, i = 5, lands in row 2, column 1, counted from 0.
    grid->addWidget(card, i / 2, i % 2);
    cards_ << card;
  }
  scroll->setWidget(gridBox);
  area_->addWidget(scroll);
  auto* chosen = new QWidget(area_);
  auto* chosenColumn = new QVBoxLayout(chosen);
  chosenImage_ = new QLabel(chosen);
  chosenImage_->setAlignment(Qt::AlignCenter);
  chosenColumn->addWidget(chosenImage_, 1);
  chosenName_ = plain(QString(), chosen);
  chosenColumn->addWidget(chosenName_);
  auto* other = new QPushButton(QStringLiteral("Выбрать другой источник"), chosen);
  other->setObjectName(QStringLiteral("shareOther"));
  ui::setButtonKind(other, ui::ButtonKind::text);
  // Clearing the choice takes refresh() back to the grid of cards and disables the start button.
  connect(other, &QPushButton::clicked, this, [this] { select(std::nullopt); });
  chosenColumn->addWidget(other);
  area_->addWidget(chosen);
  column->addWidget(area_, 1);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Отмена"), this);
  cancel_->setObjectName(QStringLiteral("shareCancel"));
  ui::setButtonKind(cancel_, ui::ButtonKind::text);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  start_ = new QPushButton(
      replace ? QStringLiteral("Сменить источник") : QStringLiteral("Начать показ"), this);
  start_->setObjectName(QStringLiteral("shareStart"));
  connect(start_, &QPushButton::clicked, this, [this] {
    if (selected_) accept();
  });
  actions->addWidget(cancel_);
  actions->addWidget(start_);
  column->addLayout(actions);
  resize(470, 360);
  // Last, because refresh() uses the audio switch, the pages, the chosen image and name, and the
  // start button.
  refresh();
}

void SharePicker::select(const std::optional<kivlivekit::DesktopSource>& source) {
  selected_ = source;
  refresh();
}

void SharePicker::refresh() {
  // Nothing chosen counts as not a window, so the switch then speaks of the computer's sound. Only
  // its text changes; the user's on or off choice in audio_ stays.
  const bool window = selected_ && selected_->kind == kivlivekit::DesktopSourceKind::Window;
  audioSwitch_->setText(window ? QStringLiteral("Передавать звук выбранного приложения")
                               : QStringLiteral("Передавать звук компьютера"));
  if (sources_.isEmpty()) {
    area_->setCurrentIndex(0);
  } else if (!selected_) {
    area_->setCurrentIndex(1);
  } else {
    area_->setCurrentIndex(2);
    chosenName_->setText(selected_->name);
    if (selected_->thumbnail.isNull())
      chosenImage_->setPixmap(
          ui::Icons::icon(QStringLiteral("monitor"), palette().color(QPalette::Text))
              .pixmap(96, 96));
    else
      chosenImage_->setPixmap(QPixmap::fromImage(selected_->thumbnail)
                                  .scaled(420, 200, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  start_->setEnabled(selected_.has_value());
}

QString ParticipantVolumeDialog::errorText() const {
  // isHidden() tells only whether the label itself was hidden. isVisible() would also be false
  // while the dialog is not shown and would lose an error already set.
  return error_->isHidden() ? QString() : error_->text();
}

QString ParticipantVolumeDialog::percentText() const {
  // 1000 steps make 100 percent, rounded to whole numbers: position 755 is 75.5 and shows as 76%.
  return QString::number(std::lround(slider_->value() / 10.0)) + QStringLiteral("%");
}

void showParticipantVolume(VoiceCallPane* pane, OrvoSession* session, const QString& identity,
                           const QString& name, std::function<bool(double)> apply) {
  auto* dialog = new ParticipantVolumeDialog(session, identity, name, std::move(apply), pane);
  // open() returns at once and nobody keeps the pointer, so the dialog deletes itself on closing.
  // As a child of the pane it also goes when the pane does.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  ui::Theme::apply(dialog);
  dialog->open();
}

void showVoiceSettings(VoiceCallPane* pane) {
  OrvoSession* session = pane->inputs().session;
  if (!session) return;
  // Opened from the call: its choices reach the call at once.
  QPointer<VoiceCallPane> self(pane);
  VoiceDevicesOptions options;
  // The pane can vanish while the dialog is open, so these callbacks test self first. The two
  // tasks do not touch it again after their wait, and the level reads as 0 without a pane.
  options.select = [self](VoiceMediaDevice d) -> QCoro::Task<> {
    if (!self) co_return;
    QCoro::Task<> task = self->selectDevice(kivlivekit::MediaDevice{d.id, d.label, d.kind});
    co_await std::move(task);
  };
  options.microphoneLevel = [self] { return self ? self->state().level : 0.0; };
  options.onTest = [self](QWidget* context) -> QCoro::Task<> {
    if (!self) co_return;
    QCoro::Task<> task = self->testMicrophone(context);
    co_await std::move(task);
  };
  showVoiceDevices(pane, *session, std::move(options));
}

// The parameters are taken by value because the coroutine outlives the caller's expression:
// references could point at destroyed objects once it is suspended. The result is the value of the
// pressed button, or none for the cancel option, for a dialog closed in another way, and for a
// missing pane.
QCoro::Task<std::optional<QString>> chooseOption(QPointer<VoiceCallPane> pane, QString title,
                                                 QList<std::pair<QString, QString>> options) {
  if (!pane) co_return std::nullopt;
  QPointer<QDialog> dialog = new QDialog(pane);
  dialog->setObjectName(QStringLiteral("voiceChoice"));
  dialog->setWindowTitle(title);
  auto* column = new QVBoxLayout(dialog);
  auto* heading = plain(title, dialog);
  heading->setFont(ui::Theme::font(15, QFont::DemiBold));
  column->addWidget(heading);
  // Shared between the button handlers and this coroutine, so either side can end first without
  // leaving the other with a dangling value.
  auto chosen = std::make_shared<std::optional<QString>>();
  for (const auto& [value, text] : options) {
    auto* b = new QPushButton(text, dialog);
    b->setObjectName(QStringLiteral("choice/") + value);
    ui::setButtonKind(b, ui::ButtonKind::text);
    QDialog* d = dialog.data();
    const QString v = value;
    QObject::connect(b, &QPushButton::clicked, d, [d, chosen, v] {
      // The empty value is the cancel option.
      if (!v.isEmpty()) *chosen = v;
      // The cancel option is accepted as well; it differs only in leaving *chosen empty.
      d->accept();
    });
    column->addWidget(b);
  }
  ui::Theme::apply(dialog);
  dialog->open();
  // Deleted only after the wait: the awaited signal must outlive the wait.
  co_await qCoro(dialog.data(), &QDialog::finished);
  // The dialog is a child of the pane and may have been deleted with it during the wait, hence the
  // test.
  if (dialog) dialog->deleteLater();
  co_return *chosen;
}

}  // namespace kiv::voice
