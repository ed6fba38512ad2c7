/*
 * Drives a dialog that records a sample and plays it back, as a machine of four phases; the sound
 * itself is handled by asynchronous calls to the voice host. Button clicks and the time limit
 * start their actions through change(), which admits one at a time and turns exceptions into the
 * error line. The actions are static coroutines that hold a QPointer, because the dialog may close
 * or be destroyed while they wait. After each wait they look at it again before touching any
 * state, and update() then redraws the widgets from that state.
 */
#include "voice/mic_check.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "account/dialog_parts.h"
#include "session/orvo_session.h"
#include "session/session_errors.h"
#include "ui/theme.h"
#include "voice/voice_bindings.h"

namespace kiv {

using embedding::Value;

namespace {

constexpr char kReadyText[] = "Запиши до пяти секунд и послушай, как звучит микрофон.";
constexpr char kNoMicrophone[] = "Не удалось открыть микрофон. Проверь выбранное устройство.";
constexpr char kTooShort[] = "Запись слишком короткая.";
constexpr char kNoOutput[] = "Не удалось открыть наушники или динамики.";
constexpr char kInterrupted[] = "Проверка звука прервалась. Попробуй ещё раз.";

// change() shows the text of this exception type as it is; any other exception becomes
// kInterrupted.
UserMessageError userFailure(const char* text) {
  return UserMessageError(QString::fromUtf8(text), QString());
}

// The host's answer, or a failure that the check reports as interrupted.
QCoro::Task<Value> ask(std::string method, Value argument = Value()) {
  QCoro::Task<voice::HostReply> call = voice::callVoice(std::move(method), std::move(argument));
  const voice::HostReply reply = co_await std::move(call);
  if (!reply.ok()) throw voice::HostCallError("microphone check call failed");
  co_return reply.value;
}

// Without a session or a stored choice the result is an empty Value, which is passed to the host
// in place of a device.
Value deviceSetting(OrvoSession* session, const char* key) {
  if (!session) return Value();
  const QMap<QString, QString> settings = session->voiceDevices();
  const auto it = settings.constFind(QString::fromLatin1(key));
  return it != settings.constEnd() ? Value(it->toStdString()) : Value();
}

// An answer that is not a bool counts as no, so an unexpected reply is treated like a device that
// did not open.
bool isTrue(const Value& v) {
  const bool* b = v.getIf<bool>();
  return b != nullptr && *b;
}

}  // namespace

MicrophoneCheck::MicrophoneCheck(OrvoSession& session, QWidget* parent)
    : QDialog(parent), session_(&session) {
  setWindowTitle(QStringLiteral("Проверка микрофона"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(QStringLiteral("Проверка микрофона"), this);
  title->setFont(ui::Theme::font(18, QFont::DemiBold));
  layout->addWidget(title);
  status_ = new QLabel(this);
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);
  status_->setMinimumWidth(380);
  layout->addWidget(status_);
  progress_ = new QProgressBar(this);
  // One step for each tick: 50 ticks of 100 ms make the five seconds.
  progress_->setRange(0, kMaxTicks);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(6);
  layout->addWidget(progress_);
  errorLine_ = new QLabel(this);
  errorLine_->setTextFormat(Qt::PlainText);
  errorLine_->setWordWrap(true);
  QPalette bad = errorLine_->palette();
  bad.setColor(QPalette::WindowText, ui::Theme::scheme().error);
  errorLine_->setPalette(bad);
  layout->addWidget(errorLine_);
  layout->addStretch(1);

  close_ = new QPushButton(QStringLiteral("Закрыть"), this);
  ui::setButtonKind(close_, ui::ButtonKind::text);
  again_ = new QPushButton(QStringLiteral("Записать снова"), this);
  main_ = new QPushButton(this);
  ui::setButtonKind(main_, ui::ButtonKind::filled);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  for (QPushButton* b : {close_, again_, main_}) {
    // Push buttons in a QDialog are auto-default, so Enter would otherwise press one of them and
    // could start or stop a recording.
    b->setAutoDefault(false);
    row->addWidget(b);
  }
  layout->addLayout(row);

  ticker_ = new QTimer(this);
  ticker_->setInterval(kTickMs);
  connect(ticker_, &QTimer::timeout, this, [this] { tick(); });
  // The end of playback is worked out from the sample's length by this timer; no message from the
  // host is awaited for it.
  playback_ = new QTimer(this);
  playback_->setSingleShot(true);
  connect(playback_, &QTimer::timeout, this, [this] {
    if (phase_ != Phase::playing) return;
    phase_ = Phase::recorded;
    update();
  });

  // The click handlers capture this pointer, and change() takes it by value, so the coroutine
  // keeps its own copy that turns null with the dialog.
  QPointer<MicrophoneCheck> self(this);
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);
  connect(again_, &QPushButton::clicked, this, [self] { change(self, &record); });
  connect(main_, &QPushButton::clicked, this, [self] {
    if (!self) return;
    switch (self->phase_) {
      case Phase::ready:
        change(self, &record);
        break;
      case Phase::recording:
        change(self, &finishRecording);
        break;
      case Phase::recorded:
        change(self, &play);
        break;
      case Phase::playing:
        change(self, &stopPlayback);
        break;
    }
  });
  update();
}

MicrophoneCheck::~MicrophoneCheck() { closed_ = true; }

// accept() and reject() both end here. closed_ is set before the base class announces the end, so
// an action still waiting for the host resumes, sees it and changes nothing. It is never cleared,
// so a closed dialog cannot be used for another check.
void MicrophoneCheck::done(int code) {
  // Nothing scheduled outlives the dialog: no automatic finish after close.
  closed_ = true;
  stopTimer();
  QDialog::done(code);
}

void MicrophoneCheck::stopTimer() {
  ticker_->stop();
  playback_->stop();
}

void MicrophoneCheck::tick() {
  if (closed_ || phase_ != Phase::recording) {
    ticker_->stop();
    return;
  }
  // Ticks 1 to 49 are stored and shown, up to 4.9 s. The 50th is not stored: it stops the ticker,
  // so that the automatic finish is asked for once, and ends the recording as the button would.
  const int t = ticks_ + 1;
  if (t < kMaxTicks) {
    ticks_ = t;
    update();
    return;
  }
  ticker_->stop();
  change(QPointer<MicrophoneCheck>(this), &finishRecording);
}

QCoro::Task<> MicrophoneCheck::change(QPointer<MicrophoneCheck> self, Action action) {
  // A request that comes while another action runs is dropped, not queued.
  if (!self || self->busy_ || self->closed_) co_return;
  self->busy_ = true;
  self->error_.reset();
  self->update();
  // Kept in the coroutine's own frame, because the dialog may be gone by the time the action
  // fails.
  std::optional<QString> failure;
  try {
    QCoro::Task<> run = action(self);
    co_await std::move(run);
  } catch (const UserMessageError& e) {
    failure = e.message();
  } catch (...) {
    failure = QString::fromUtf8(kInterrupted);
  }
  // A failure that arrives after closing is dropped here, as there is no dialog left to show it.
  if (!self || self->closed_) co_return;
  if (failure) self->error_ = failure;
  self->busy_ = false;
  self->update();
}

QCoro::Task<> MicrophoneCheck::record(QPointer<MicrophoneCheck> self) {
  OrvoSession* session = self->session_;
  // Suppression is on unless the setting is exactly "off"; a missing setting or session also means
  // on. The host is told before the recording starts.
  const bool suppress =
      !session ||
      session->voiceDevices().value(QStringLiteral("noiseSuppression")) != QStringLiteral("off");
  const Value input = deviceSetting(session, "audioinput");
  QCoro::Task<Value> told = ask("noiseSuppression", Value(suppress));
  co_await std::move(told);
  QCoro::Task<Value> start = ask("startMicrophoneCheck", input);
  const Value started = co_await std::move(start);
  // Thrown before the phase changes, so a failed start leaves the dialog as it was, ready or
  // recorded.
  if (!isTrue(started)) throw userFailure(kNoMicrophone);
  if (!self || self->closed_) co_return;
  self->phase_ = Phase::recording;
  self->ticks_ = 0;
  self->ticker_->start();
  self->update();
}

QCoro::Task<> MicrophoneCheck::finishRecording(QPointer<MicrophoneCheck> self) {
  // Stopped before the wait, so no tick advances the counter while the host is finishing.
  self->stopTimer();
  QCoro::Task<Value> finish = ask("finishMicrophoneCheck");
  const Value answer = co_await std::move(finish);
  const auto* length = answer.getIf<std::int32_t>();
  // The answer is the length in milliseconds; anything but a 32-bit integer counts as 0. A length
  // of 2300 leads to recorded, while 0 leads back to ready with the message that the sample is too
  // short.
  const int n = length != nullptr ? *length : 0;
  if (!self || self->closed_) co_return;
  // The state is settled before the throw below, because change() then only adds the error text
  // and redraws.
  self->recordedMs_ = n;
  self->phase_ = n >= 1 ? Phase::recorded : Phase::ready;
  self->update();
  if (n == 0) throw userFailure(kTooShort);
}

QCoro::Task<> MicrophoneCheck::play(QPointer<MicrophoneCheck> self) {
  const Value output = deviceSetting(self->session_, "audiooutput");
  QCoro::Task<Value> start = ask("playMicrophoneCheck", output);
  const Value started = co_await std::move(start);
  if (!isTrue(started)) throw userFailure(kNoOutput);
  if (!self || self->closed_) co_return;
  self->phase_ = Phase::playing;
  // A sample of 2300 ms holds the playing phase for 2550 ms; the tail leaves some room after the
  // computed end.
  self->playback_->start(self->recordedMs_ + kPlaybackTailMs);
  self->update();
}

QCoro::Task<> MicrophoneCheck::stopPlayback(QPointer<MicrophoneCheck> self) {
  // Otherwise the timer could end the playing phase by itself while the host call is still
  // pending.
  self->stopTimer();
  QCoro::Task<Value> stop = ask("stopMicrophoneCheckPlayback");
  co_await std::move(stop);
  if (!self || self->closed_) co_return;
  self->phase_ = Phase::recorded;
  self->update();
}

// Hides QWidget::update(): within this class the name means setting texts and visibility from the
// state, not asking for a repaint. It has to be called after each change of phase_, busy_, ticks_
// or error_.
void MicrophoneCheck::update() {
  progress_->setVisible(phase_ == Phase::recording);
  again_->setVisible(phase_ == Phase::recorded);
  // The close button is left enabled during an action, which is why the actions must expect
  // closed_ after each wait.
  again_->setEnabled(!busy_);
  main_->setEnabled(!busy_);
  switch (phase_) {
    case Phase::ready:
      status_->setText(QString::fromUtf8(kReadyText));
      main_->setText(QStringLiteral("Записать"));
      break;
    case Phase::recording:
      // Ticks are tenths of a second, so 23 of them read as 2.3.
      status_->setText(QStringLiteral("Запись… %1 с").arg(ticks_ / 10.0, 0, 'f', 1));
      progress_->setValue(ticks_);
      main_->setText(QStringLiteral("Остановить запись"));
      break;
    case Phase::recorded:
      status_->setText(QStringLiteral("Проба готова"));
      main_->setText(QStringLiteral("Прослушать"));
      break;
    case Phase::playing:
      status_->setText(QStringLiteral("Воспроизведение…"));
      main_->setText(QStringLiteral("Остановить"));
      break;
  }
  errorLine_->setVisible(error_.has_value());
  errorLine_->setText(error_.value_or(QString()));
}

// The dialog deletes itself on closing, so nothing here may use it after the wait.
QCoro::Task<> showMicrophoneCheck(QWidget* context, OrvoSession& session) {
  QPointer<MicrophoneCheck> dialog = new MicrophoneCheck(session, context);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  ui::Theme::apply(dialog);
  dialog->resize(460, 240);
  dialog->open();
  // co_await is not allowed inside a catch block, so the exception is kept, the host is cleared,
  // and only then is it thrown again.
  std::exception_ptr failure;
  try {
    account::DialogFinished finished(dialog);
    co_await finished;
  } catch (...) {
    failure = std::current_exception();
  }
  // Calls the host directly and not through ask(), so a reply that is not ok raises nothing here
  // and cannot hide the dialog's own failure.
  QCoro::Task<voice::HostReply> clear = voice::callVoice("clearMicrophoneCheck");
  co_await std::move(clear);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kiv
