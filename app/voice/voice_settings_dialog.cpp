/*
 * Builds the voice settings dialog and keeps its controls in step with the session's voice
 * settings map. Apart from busy, error and device-list state, the widgets hold nothing of their
 * own: a handler writes a setting, then refresh() rereads the map and redraws the controls. Work
 * that has to wait runs in static coroutines that hold the dialog by QPointer, since it may close
 * or be deleted while they are suspended, so they check it again after each wait. Device changes,
 * push-to-talk, noise suppression and the microphone check share one busy flag, set by beginBusy()
 * and cleared by endBusy(). Device lists arrive through enumerate(), where a generation number
 * discards answers that a newer request has replaced.
 */
#include "voice/voice_settings_dialog.h"

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <kivlivekit/media.h>

#include "account/dialog_parts.h"
#include "session/orvo_session.h"
#include "ui/theme.h"
#include "voice/mic_check.h"

namespace kiv {

using embedding::Value;

namespace {

// These strings do three jobs: they are matched against a device's kind, they key rows_, and they
// are the settings keys under which the chosen device ids are stored.
constexpr char kInput[] = "audioinput";
constexpr char kOutput[] = "audiooutput";
constexpr char kCamera[] = "videoinput";

constexpr char kClash[] = "Эта клавиша уже назначена другому действию.";
constexpr char kSelectFailed[] = "Не удалось выбрать устройство.";
constexpr char kPttFailed[] = "Не удалось изменить клавишу разговора.";
constexpr char kNoiseFailed[] = "Не удалось включить обработку микрофона.";
constexpr char kCheckFailed[] = "Не удалось проверить микрофон.";
constexpr char kRingFailed[] = "Устройство звонка недоступно.";
constexpr char kDefaultOutput[] = "Вывод Linux по умолчанию";

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// The media layer's own lists: the devices a call captures from and plays
// to, with the ids it takes.
QCoro::Task<QList<VoiceMediaDevice>> layerDevices() {
  // Nothing is awaited here; it is a coroutine only to fit the signature of
  // VoiceMediaStack::enumerate.
  QList<VoiceMediaDevice> out;
  for (const kivlivekit::MediaDevice& d : layerMediaDevices().enumerate())
    out.push_back({d.id, d.label, d.kind});
  co_return out;
}

// The host's audio services and the call read the stored choice themselves;
// the output is also the one of calls that start later.
QCoro::Task<> routeDefault(VoiceMediaDevice device) {
  // Only an output changes anything here; for a microphone the task completes without doing
  // anything, and the caller then stores the choice.
  if (device.kind == QLatin1String(kOutput))
    kivlivekit::MediaDevices::setDefaultOutputDevice(device.id);
  co_return;
}

// The left margin of 24 indents the explanation below the checkbox it belongs to.
QLabel* subtitle(const QString& line, QWidget* parent) {
  auto* label = new QLabel(line, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(ui::Theme::font(12));
  label->setContentsMargins(24, 0, 0, 0);
  QPalette muted = label->palette();
  muted.setColor(QPalette::WindowText, ui::Theme::scheme().onSurfaceVariant);
  label->setPalette(muted);
  return label;
}

QLabel* heading(const QString& title, QWidget* parent) {
  auto* label = new QLabel(title, parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(ui::Theme::font(13, QFont::Medium));
  return label;
}

}  // namespace

// Created on first use and owned by the application object, so the first call must come after that
// object exists and the reference must not be used once it is gone.
kivlivekit::MediaDevices& layerMediaDevices() {
  static kivlivekit::MediaDevices* devices = new kivlivekit::MediaDevices(qApp);
  return *devices;
}

// The returned object is mutable and shared by the process. The dialog reads its functions anew
// for each operation, so a replacement takes effect from the next one.
VoiceMediaStack& VoiceMediaStack::instance() {
  static VoiceMediaStack stack{layerDevices, routeDefault};
  return stack;
}

// Creates the widgets from top to bottom and connects them, then starts the first enumeration.
// refresh() uses nearly all of these pointers unchecked, so a new control must be created before
// the final refreshDevices(). Only level_ and levelTimer_ may stay null, when no level callback
// was given.
VoiceDevicesDialog::VoiceDevicesDialog(OrvoSession& session, VoiceDevicesOptions options,
                                       QWidget* parent)
    : QDialog(parent), session_(&session), options_(std::move(options)) {
  setWindowTitle(QStringLiteral("Устройства звука и видео"));
  auto* outer = new QVBoxLayout(this);
  auto* title = new QLabel(QStringLiteral("Устройства звука и видео"), this);
  title->setFont(ui::Theme::font(18, QFont::DemiBold));
  outer->addWidget(title);

  loading_ = new QProgressBar(this);
  // An empty range turns the bar into an endless busy indicator, since enumeration reports no
  // progress.
  loading_->setRange(0, 0);
  loading_->setTextVisible(false);
  loading_->setFixedHeight(4);
  outer->addWidget(loading_);
  unavailable_ = new QLabel(QStringLiteral("Устройства недоступны."), this);
  unavailable_->setTextFormat(Qt::PlainText);
  outer->addWidget(unavailable_);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The scroll area puts content_ inside its viewport, so the area is two parents up. refresh()
  // relies on that depth to hide it.
  content_ = new QWidget(scroll);
  auto* layout = new QVBoxLayout(content_);
  layout->setContentsMargins(0, 0, 8, 0);
  layout->setSpacing(ui::metrics::kGap);
  scroll->setWidget(content_);
  outer->addWidget(scroll, 1);

  messageLine_ = new QLabel(content_);
  messageLine_->setTextFormat(Qt::PlainText);
  messageLine_->setWordWrap(true);
  QPalette bad = messageLine_->palette();
  bad.setColor(QPalette::WindowText, ui::Theme::scheme().error);
  messageLine_->setPalette(bad);
  layout->addWidget(messageLine_);

  // Handlers that start a coroutine capture this guarded pointer, because the coroutine may
  // outlive the dialog.
  QPointer<VoiceDevicesDialog> self(this);

  layout->addWidget(heading(QStringLiteral("Куда подавать сигнал звонка"), content_));
  ringOutput_ = new QComboBox(content_);
  layout->addWidget(ringOutput_);
  // activated comes only from a user's choice, not from setCurrentIndex(). Entry 0 is the system
  // default and is stored as an empty id; the others are shifted by one, so index 2 means
  // ringOutputs_[1].
  connect(ringOutput_, &QComboBox::activated, this, [this](int index) {
    const QString id =
        index > 0 && index <= ringOutputs_.size() ? ringOutputs_[index - 1].id : QString();
    store(QString::fromLatin1(voice::kRingOutput), id);
  });

  layout->addWidget(heading(QStringLiteral("Громкость звонка"), content_));
  auto* ringRow = new QHBoxLayout();
  ringVolume_ = new QSlider(Qt::Horizontal, content_);
  ringVolume_->setRange(0, 100);
  ringRow->addWidget(ringVolume_, 1);
  ringPlay_ = account::iconButton(QStringLiteral("play_arrow"), QStringLiteral("Послушать звонок"),
                                  content_);
  ringRow->addWidget(ringPlay_);
  layout->addLayout(ringRow);
  // Fires for each value while the slider is dragged, so each one is stored. The refresh that
  // follows sets the slider with its signals blocked, which ends the cycle.
  connect(ringVolume_, &QSlider::valueChanged, this, [this](int value) {
    store(QString::fromLatin1(voice::kRingVolume), QString::number(value));
  });
  connect(ringPlay_, &QPushButton::clicked, this, [self] { playRing(self); });

  // This array fixes the order on screen; rows_ is a map and iterates in key order instead.
  const std::pair<const char*, const char*> kinds[] = {
      {kInput, "Микрофон"}, {kOutput, "Наушники или динамики"}, {kCamera, "Камера"}};
  for (const auto& [kind, name] : kinds) {
    DeviceRow row;
    row.kind = QString::fromLatin1(kind);
    row.title = text(name);
    layout->addWidget(heading(row.title, content_));
    row.box = new QComboBox(content_);
    row.box->setObjectName(row.kind);
    layout->addWidget(row.box);
    const QString k = row.kind;
    // The row is looked up when the signal arrives because its device list is filled after
    // construction and replaced by later enumerations. Unlike the ring output box, this one has no
    // default entry, so the index maps directly to r.devices.
    connect(row.box, &QComboBox::activated, this, [this, self, k](int index) {
      const DeviceRow& r = rows_.at(k);
      if (index < 0 || index >= r.devices.size() || busy_) return;
      select(self, r.devices[index]);
    });
    rows_.emplace(row.kind, row);
  }

  check_ = new QPushButton(QStringLiteral("Проверить микрофон"), content_);
  // Buttons in a QDialog are auto-default, so Enter in another control could press one. This is
  // switched off for the same reason on the buttons below.
  check_->setAutoDefault(false);
  layout->addWidget(check_, 0, Qt::AlignLeft);
  connect(check_, &QPushButton::clicked, this, [self] { checkMicrophone(self); });

  noise_ = new QCheckBox(QStringLiteral("Шумоподавление"), content_);
  layout->addWidget(noise_);
  layout->addWidget(
      subtitle(QStringLiteral("Уменьшает постоянный фоновый шум микрофона"), content_));
  connect(noise_, &QCheckBox::toggled, this, [self](bool on) { toggleNoiseSuppression(self, on); });

  layout->addWidget(heading(QStringLiteral("Чувствительность микрофона"), content_));

  buffer_ = new QCheckBox(QStringLiteral("Более плавный звук"), content_);
  layout->addWidget(buffer_);
  layout->addWidget(
      subtitle(QStringLiteral("Буфер до 120 мс при нестабильном соединении"), content_));
  connect(buffer_, &QCheckBox::toggled, this, [this](bool on) {
    store(QStringLiteral("audioBuffer"), on ? QStringLiteral("stable") : QStringLiteral("low"));
  });

  sensitivity_ = new QSlider(Qt::Horizontal, content_);
  sensitivity_->setRange(0, kSensitivitySteps);
  layout->addWidget(sensitivity_);
  // The scale is inverted: the right end stores 0 and the left end kMaxSensitivity. Position 250
  // gives v = 0.25 and stores 0.75 * 0.35 = 0.2625. refresh() must apply the exact inverse, or the
  // slider would move under the user's hand during a drag.
  connect(sensitivity_, &QSlider::valueChanged, this, [this](int value) {
    const double v = double(value) / kSensitivitySteps;
    store(QStringLiteral("sensitivity"), QString::number((1.0 - v) * kMaxSensitivity));
  });

  if (options_.microphoneLevel) {
    level_ = new QProgressBar(content_);
    level_->setRange(0, 1000);
    level_->setTextVisible(false);
    level_->setFixedHeight(6);
    layout->addWidget(level_);
  }

  auto* divider = new QFrame(content_);
  divider->setFrameShape(QFrame::HLine);
  layout->addWidget(divider);

  ptt_ = new QCheckBox(QStringLiteral("Push-to-Talk"), content_);
  layout->addWidget(ptt_);
  layout->addWidget(
      subtitle(QStringLiteral("Микрофон передаёт звук, пока удерживается клавиша."), content_));
  // Passes only the switch; the empty key means the stored one stays. choosePushToTalkKey() does
  // the reverse.
  connect(ptt_, &QCheckBox::toggled, this,
          [self](bool on) { setPushToTalk(self, on, std::nullopt); });

  // Adds a labelled row and hands the new button back through the reference, which must be one of
  // the member pointers. The returned row is needed only where the whole row gets hidden.
  auto keyRow = [this, layout](const QString& title, QPushButton*& button) {
    auto* row = new QWidget(content_);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(title, row);
    label->setTextFormat(Qt::PlainText);
    rowLayout->addWidget(label, 1);
    button = new QPushButton(row);
    button->setAutoDefault(false);
    // The button's visible text is the current binding, so a screen reader needs the title to tell
    // what the key is for.
    button->setAccessibleName(title);
    rowLayout->addWidget(button);
    layout->addWidget(row);
    return row;
  };
  pttKeyRow_ = keyRow(QStringLiteral("Клавиша разговора"), pttKey_);
  connect(pttKey_, &QPushButton::clicked, this, [self] { choosePushToTalkKey(self); });
  keyRow(QStringLiteral("Клавиша микрофона"), muteKey_);
  // The second key names the other hotkey, the one the new binding must not clash with; the deafen
  // button passes the pair the other way round.
  connect(muteKey_, &QPushButton::clicked, this, [self] {
    chooseShortcut(self, QString::fromLatin1(voice::kMuteKey),
                   QString::fromLatin1(voice::kDeafenKey));
  });
  scope_ = new QCheckBox(QStringLiteral("Переключатели работают только в KIV"), content_);
  layout->addWidget(scope_);
  layout->addWidget(subtitle(QStringLiteral("Push-to-Talk продолжает работать в игре"), content_));
  connect(scope_, &QCheckBox::toggled, this, [this](bool on) {
    store(QStringLiteral("hotkeyScope"),
          on ? QStringLiteral("foreground") : QStringLiteral("global"));
  });
  keyRow(QStringLiteral("Клавиша тишины (вход и выход)"), deafenKey_);
  connect(deafenKey_, &QPushButton::clicked, this, [self] {
    chooseShortcut(self, QString::fromLatin1(voice::kDeafenKey),
                   QString::fromLatin1(voice::kMuteKey));
  });
  layout->addStretch(1);

  refresh_ = new QPushButton(QStringLiteral("Обновить список"), this);
  ui::setButtonKind(refresh_, ui::ButtonKind::text);
  done_ = new QPushButton(QStringLiteral("Готово"), this);
  ui::setButtonKind(done_, ui::ButtonKind::filled);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  for (QPushButton* b : {refresh_, done_}) {
    b->setAutoDefault(false);
    buttons->addWidget(b);
  }
  outer->addLayout(buttons);
  connect(refresh_, &QPushButton::clicked, this, [this] { refreshDevices(); });
  connect(done_, &QPushButton::clicked, this, &QDialog::accept);

  // The level is polled, not pushed. Each tick runs a full refresh(), so changes made to the
  // settings elsewhere also appear within about 160 ms; without the timer they wait for the next
  // refresh.
  if (options_.microphoneLevel) {
    levelTimer_ = new QTimer(this);
    levelTimer_->setInterval(kLevelRefreshMs);
    connect(levelTimer_, &QTimer::timeout, this, [this] { refresh(); });
    levelTimer_->start();
  }
  resize(520, 680);
  refreshDevices();
}

// Covers a dialog destroyed without passing through done(), for example along with its parent.
VoiceDevicesDialog::~VoiceDevicesDialog() { closed_ = true; }

// Accepting and rejecting both end here. closed_ is set before the base call because that call
// hides the dialog and emits finished, and a coroutine resuming from then on must leave the
// widgets alone.
void VoiceDevicesDialog::done(int code) {
  closed_ = true;
  if (levelTimer_) levelTimer_->stop();
  QDialog::done(code);
}

// Returns null for a kind that has no row.
QComboBox* VoiceDevicesDialog::deviceBox(const QString& kind) const {
  const auto it = rows_.find(kind);
  return it != rows_.end() ? it->second.box : nullptr;
}

QString VoiceDevicesDialog::setting(const char* key) const {
  return session_ ? session_->voiceDevices().value(QString::fromLatin1(key)) : QString();
}

// The setting is written even when the dialog has closed; only the redraw is skipped. Callers that
// change message_ do so first, so that this refresh shows it.
void VoiceDevicesDialog::store(const QString& key, const QString& value) {
  if (session_) session_->setVoiceDevice(key, value);
  if (!closed_) refresh();
}

// Each call raises the generation, which makes any enumeration still running stale. Pressing the
// button twice starts requests 1 and 2, and only the answer to 2 is accepted, whichever arrives
// first.
void VoiceDevicesDialog::refreshDevices() {
  const int generation = ++generation_;
  enumerating_ = true;
  refresh();
  enumerate(QPointer<VoiceDevicesDialog>(this), generation);
}

QCoro::Task<> VoiceDevicesDialog::enumerate(QPointer<VoiceDevicesDialog> self, int generation) {
  std::optional<QList<VoiceMediaDevice>> list;
  try {
    const auto& source = VoiceMediaStack::instance().enumerate;
    if (!source) throw std::runtime_error("no device list");
    QCoro::Task<QList<VoiceMediaDevice>> task = source();
    list = co_await std::move(task);
  } catch (...) {
    // A missing source and an exception both end as an empty optional, which is shown as a
    // failure. An empty list is a success and leaves the rows visible.
    list.reset();
  }
  // The dialog may have been deleted or closed, or a newer request started, during the wait. self
  // must be tested first, as the other two checks read through it.
  if (!self || self->closed_ || generation != self->generation_) co_return;
  self->enumerating_ = false;
  self->failed_ = !list.has_value();
  self->devices_ = std::move(list);
  // Makes the next refresh() rebuild the boxes from the new list. After a failure devices_ is
  // empty, so the previous list is dropped too.
  self->filled_ = false;
  self->refresh();
}

// Drops the previous message and disables the controls that start busy operations. Every path
// after this call must reach endBusy(), or they stay disabled.
void VoiceDevicesDialog::beginBusy() {
  busy_ = true;
  message_.reset();
  refresh();
}

// An empty failure leaves message_ as it is. The closing refresh also returns a control to its
// stored value if the operation failed before storing a new one.
void VoiceDevicesDialog::endBusy(std::optional<QString> failure) {
  if (closed_) return;
  if (failure) message_ = failure;
  busy_ = false;
  refresh();
}

// With a select callback the device goes to the running call, and storing it is left to that
// callback. Otherwise an audio device becomes the default and the id is stored here, under the
// device's kind. An exception skips the store, so the box falls back to the previous device.
QCoro::Task<> VoiceDevicesDialog::select(QPointer<VoiceDevicesDialog> self,
                                         VoiceMediaDevice device) {
  if (!self || self->busy_) co_return;
  self->beginBusy();
  QPointer<OrvoSession> session = self->session_;
  // Copied because the dialog, and options_ with it, may be destroyed while the callback's task is
  // suspended.
  const auto apply = self->options_.select;
  std::optional<QString> failure;
  try {
    if (apply) {
      QCoro::Task<> task = apply(device);
      co_await std::move(task);
    } else {
      // A camera has no default to switch and is only stored.
      if (device.kind != QLatin1String(kCamera)) {
        const auto& useAsDefault = VoiceMediaStack::instance().useAsDefault;
        if (useAsDefault) {
          QCoro::Task<> task = useAsDefault(device);
          co_await std::move(task);
        }
      }
      if (self && !self->closed_ && session) session->setVoiceDevice(device.kind, device.id);
    }
  } catch (...) {
    failure = text(kSelectFailed);
  }
  if (self) self->endBusy(failure);
}

// An empty argument means that the stored value stays. The new state is applied first and stored
// only when that succeeds, so a failure leaves the settings unchanged.
QCoro::Task<> VoiceDevicesDialog::setPushToTalk(QPointer<VoiceDevicesDialog> self,
                                                std::optional<bool> enabled,
                                                std::optional<VoiceBinding> key) {
  if (!self || !self->session_) co_return;
  if (self->busy_) {
    // The user's click has already flipped the checkbox; the refresh returns it to the stored
    // state.
    self->refresh();
    co_return;
  }
  QPointer<OrvoSession> session = self->session_;
  const VoiceBinding candidate = key.value_or(pushToTalkKey(*session));
  // The clash test looks at the state after the change. While push-to-talk stays off a clashing
  // key is accepted, and the conflict is reported when someone turns it on.
  if (enabled.value_or(pushToTalkEnabled(*session))) {
    const VoiceBinding mute = voiceShortcut(*session, QString::fromLatin1(voice::kMuteKey));
    const VoiceBinding deafen = voiceShortcut(*session, QString::fromLatin1(voice::kDeafenKey));
    if (voiceBindingsClash(candidate, mute) || voiceBindingsClash(candidate, deafen)) {
      self->message_ = text(kClash);
      self->refresh();
      co_return;
    }
  }
  self->beginBusy();
  std::optional<QString> failure;
  try {
    QCoro::Task<> task = configurePushToTalk(*session, enabled, key);
    co_await std::move(task);
    // The session may have gone during the wait, so the guarded pointer is tested again before
    // storing.
    if (session) {
      if (enabled)
        session->setVoiceDevice(QString::fromLatin1(voice::kPttEnabled),
                                *enabled ? QStringLiteral("on") : QStringLiteral("off"));
      if (key) session->setVoiceDevice(QString::fromLatin1(voice::kPttKey), QString::number(*key));
    }
  } catch (...) {
    failure = text(kPttFailed);
  }
  if (self) self->endBusy(failure);
}

QCoro::Task<> VoiceDevicesDialog::toggleNoiseSuppression(QPointer<VoiceDevicesDialog> self,
                                                         bool on) {
  if (!self) co_return;
  if (self->busy_) {
    self->refresh();
    co_return;
  }
  // The refresh inside sets the checkbox back to the stored state while the call runs; the
  // requested state survives in the parameter, and endBusy() shows it once stored.
  self->beginBusy();
  QPointer<OrvoSession> session = self->session_;
  std::optional<QString> failure;
  QCoro::Task<voice::HostReply> call = voice::callVoice("noiseSuppression", Value(on));
  const voice::HostReply reply = co_await std::move(call);
  // The host reports failure in its reply, so the setting is stored only after a good one.
  if (reply.ok()) {
    if (session)
      session->setVoiceDevice(QStringLiteral("noiseSuppression"),
                              on ? QStringLiteral("on") : QStringLiteral("off"));
  } else {
    failure = text(kNoiseFailed);
  }
  if (self) self->endBusy(failure);
}

QCoro::Task<> VoiceDevicesDialog::checkMicrophone(QPointer<VoiceDevicesDialog> self) {
  if (!self || self->busy_ || !self->session_) co_return;
  self->beginBusy();
  std::optional<QString> failure;
  try {
    // The callback is copied for the length of the wait, as the dialog that owns options_ may go
    // first. It takes precedence over the standalone check.
    if (const auto onTest = self->options_.onTest) {
      QCoro::Task<> task = onTest(self.data());
      co_await std::move(task);
    } else {
      QCoro::Task<> task = showMicrophoneCheck(self.data(), *self->session_);
      co_await std::move(task);
    }
  } catch (...) {
    failure = text(kCheckFailed);
  }
  if (self) self->endBusy(failure);
}

// The dialog is not busy while the picker is open, so its state is checked afresh afterwards. The
// new binding is compared with the other hotkey always, but with the push-to-talk key only while
// push-to-talk is on. It is not compared with its own old value, so choosing the same key again is
// accepted.
QCoro::Task<> VoiceDevicesDialog::chooseShortcut(QPointer<VoiceDevicesDialog> self, QString key,
                                                 QString other) {
  if (!self || self->busy_) co_return;
  QCoro::Task<std::optional<VoiceBinding>> pick = chooseVoiceBinding(self.data(), true);
  const std::optional<VoiceBinding> chosen = co_await std::move(pick);
  if (!chosen || !self || self->closed_ || !self->session_) co_return;
  OrvoSession& session = *self->session_;
  const VoiceBinding r = *chosen;
  const bool clash = voiceBindingsClash(r, voiceShortcut(session, other)) ||
                     (pushToTalkEnabled(session) && voiceBindingsClash(r, pushToTalkKey(session)));
  if (clash) {
    self->message_ = text(kClash);
    self->refresh();
    co_return;
  }
  self->message_.reset();
  self->store(key, QString::number(r));
}

// Only picks the key; setPushToTalk() does the clash test, the busy handling and the storing. An
// empty pick changes nothing.
QCoro::Task<> VoiceDevicesDialog::choosePushToTalkKey(QPointer<VoiceDevicesDialog> self) {
  if (!self || self->busy_) co_return;
  QCoro::Task<std::optional<VoiceBinding>> pick = chooseVoiceBinding(self.data(), false);
  const std::optional<VoiceBinding> chosen = co_await std::move(pick);
  if (!chosen || !self || self->closed_) co_return;
  QCoro::Task<> task = setPushToTalk(self, std::nullopt, *chosen);
  co_await std::move(task);
}

// Does not take the busy flag, so the ringtone can be tried while another operation runs. A
// failure message stays until a later operation clears or replaces it.
QCoro::Task<> VoiceDevicesDialog::playRing(QPointer<VoiceDevicesDialog> self) {
  if (!self || !self->session_) co_return;
  QCoro::Task<bool> play = playRingtone(*self->session_);
  const bool played = co_await std::move(play);
  if (played || !self || self->closed_) co_return;
  self->message_ = text(kRingFailed);
  self->refresh();
}

// Runs once per accepted list. Without the filled_ guard each timer tick would empty and rebuild
// the boxes, even while the user has one open. Selection is left to refresh(), which sets it right
// afterwards.
void VoiceDevicesDialog::fillDevices() {
  if (filled_ || !devices_) return;
  filled_ = true;
  ringOutputs_.clear();
  {
    const QSignalBlocker block(ringOutput_);
    ringOutput_->clear();
    ringOutput_->addItem(text(kDefaultOutput));
    for (const VoiceMediaDevice& d : *devices_) {
      // An empty id is how the default entry is stored, so a device without an id could not be
      // told apart from it.
      if (d.kind != QLatin1String(kOutput) || d.id.isEmpty()) continue;
      ringOutputs_.push_back(d);
      ringOutput_->addItem(d.label.isEmpty() ? d.id : d.label);
    }
  }
  for (auto& [kind, row] : rows_) {
    // Keyed by id: a later entry replaces an earlier one in its place.
    row.devices.clear();
    for (const VoiceMediaDevice& d : *devices_) {
      if (d.kind != kind) continue;
      // For the ids A, B, A the row ends as A, B, with A holding the data of its last entry.
      const auto same = std::find_if(row.devices.begin(), row.devices.end(),
                                     [&](const VoiceMediaDevice& e) { return e.id == d.id; });
      if (same != row.devices.end())
        *same = d;
      else
        row.devices.push_back(d);
    }
    const QSignalBlocker block(row.box);
    row.box->clear();
    for (const VoiceMediaDevice& d : row.devices)
      row.box->addItem(d.label.isEmpty() ? row.title : d.label);
  }
}

// Redraws from the settings map and may be called at any time. Controls whose change signals store
// a value are set under a QSignalBlocker; otherwise store() would call refresh(), which would
// change the control and call store() again.
void VoiceDevicesDialog::refresh() {
  if (closed_) return;
  const bool showRows = devices_.has_value() && !failed_;
  // The bar appears only while there is neither a list nor a failure. A repeat request keeps the
  // old list on screen, and one after a failure keeps the "unavailable" text until its answer
  // arrives.
  loading_->setVisible(enumerating_ && !devices_ && !failed_);
  unavailable_->setVisible(failed_);
  content_->parentWidget()->parentWidget()->setVisible(showRows);
  refresh_->setEnabled(true);
  if (!showRows || !session_) return;
  // Must come before the indexes are set, since rebuilding a box loses its selection.
  fillDevices();
  const QMap<QString, QString> settings = session_->voiceDevices();

  messageLine_->setVisible(message_.has_value());
  messageLine_->setText(message_.value_or(QString()));

  {
    const QSignalBlocker block(ringOutput_);
    const QString ring = settings.value(QString::fromLatin1(voice::kRingOutput));
    // A stored id that is not in the list shows the default entry, but the setting is kept, so the
    // device is selected again when a later list contains it.
    int index = 0;
    for (int i = 0; i < ringOutputs_.size(); ++i)
      if (ringOutputs_[i].id == ring) index = i + 1;
    ringOutput_->setCurrentIndex(index);
  }
  {
    const QSignalBlocker block(ringVolume_);
    ringVolume_->setValue(ringtoneVolume(*session_));
  }
  for (auto& [kind, row] : rows_) {
    const QSignalBlocker block(row.box);
    const auto stored = settings.constFind(kind);
    // -1 selects nothing and lets the placeholder show, both when no choice is stored and when the
    // stored device is absent.
    int index = -1;
    if (stored != settings.constEnd())
      for (int i = 0; i < row.devices.size(); ++i)
        if (row.devices[i].id == *stored) index = i;
    row.box->setPlaceholderText(row.devices.isEmpty() ? QStringLiteral("Устройство не найдено")
                                                      : QStringLiteral("По умолчанию"));
    row.box->setCurrentIndex(index);
    row.box->setEnabled(!busy_ && !row.devices.isEmpty());
  }
  check_->setEnabled(!busy_);
  {
    const QSignalBlocker block(noise_);
    // Noise suppression counts as on unless "off" is stored, while the buffer below counts as off
    // unless "stable" is stored.
    noise_->setChecked(settings.value(QStringLiteral("noiseSuppression")) != QStringLiteral("off"));
    noise_->setEnabled(!busy_);
  }
  {
    const QSignalBlocker block(buffer_);
    buffer_->setChecked(settings.value(QStringLiteral("audioBuffer")) == QStringLiteral("stable"));
  }
  {
    bool ok = false;
    double s = settings.value(QStringLiteral("sensitivity")).toDouble(&ok);
    // A missing, unreadable or non-finite value counts as 0, which puts the slider at its right
    // end. A stored 0.2625 gives 1 - 0.75 = 0.25 and position 250; a value above kMaxSensitivity
    // is clamped to the left end.
    if (!ok || !std::isfinite(s)) s = 0;
    const double shown = std::clamp(1.0 - s / kMaxSensitivity, 0.0, 1.0);
    const QSignalBlocker block(sensitivity_);
    sensitivity_->setValue(int(std::lround(shown * kSensitivitySteps)));
  }
  if (level_ && options_.microphoneLevel) {
    // The level is clamped first, so 0.42 shows as 420 and a reading above 1 fills the bar.
    const double level = std::clamp(options_.microphoneLevel(), 0.0, 1.0);
    level_->setValue(int(std::lround(level * 1000)));
  }
  const bool pttOn = pushToTalkEnabled(*session_);
  {
    const QSignalBlocker block(ptt_);
    ptt_->setChecked(pttOn);
    ptt_->setEnabled(!busy_);
  }
  pttKeyRow_->setVisible(pttOn);
  pttKey_->setText(voiceBindingLabel(pushToTalkKey(*session_)));
  pttKey_->setEnabled(!busy_);
  muteKey_->setText(
      voiceBindingLabel(voiceShortcut(*session_, QString::fromLatin1(voice::kMuteKey))));
  muteKey_->setEnabled(!busy_);
  deafenKey_->setText(
      voiceBindingLabel(voiceShortcut(*session_, QString::fromLatin1(voice::kDeafenKey))));
  deafenKey_->setEnabled(!busy_);
  {
    const QSignalBlocker block(scope_);
    scope_->setChecked(settings.value(QStringLiteral("hotkeyScope")) ==
                       QStringLiteral("foreground"));
  }
}

// open() returns at once, so the coroutine waits for the dialog to finish. The dialog deletes
// itself on closing, hence the QPointer. context and session are used only before the wait.
QCoro::Task<> showVoiceDevices(QWidget* context, OrvoSession& session,
                               VoiceDevicesOptions options) {
  QPointer<VoiceDevicesDialog> dialog =
      new VoiceDevicesDialog(session, std::move(options), context);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  ui::Theme::apply(dialog);
  dialog->open();
  account::DialogFinished finished(dialog);
  co_await finished;
}

}  // namespace kiv
