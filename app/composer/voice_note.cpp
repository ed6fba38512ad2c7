// Voice notes: the host records while the user keeps writing; the second
// press of the voice button sends the WAV it returns as one attachment.

#include <QPointer>
#include <QTimer>

#include "chat/orvo_chat.h"
#include "composer/composer.h"
#include "composer/host_calls.h"
#include "composer/temp_files.h"
#include "session/orvo_session.h"
#include "session/session_errors.h"

namespace kiv {

namespace {

constexpr char kVoice[] = "kiv/voice";

UserMessageError userFailure(const char* text) {
  return UserMessageError(QString::fromUtf8(text), QString());
}

}  // namespace

// Leaves at once while the chat is busy. The recording flag, not the host, decides whether a press
// starts or sends. When sending, the timer and flag are reset first, so the refresh already shows
// the recording as over. No member is touched after either await.
QCoro::Task<> Composer::toggleVoiceNote() {
  if (chat_->busy_) co_return;
  if (recording_) {
    voiceTimer_->stop();
    recording_ = false;
    chat_->refresh();
    // Made outside the co_await: the compiler mishandles temporaries there.
    QCoro::Task<> task = chat_->run([this] { return sendVoiceNote(); });
    co_await std::move(task);
    co_return;
  }
  QCoro::Task<> task = chat_->run([this] { return startVoiceNote(); });
  co_await std::move(task);
}

// Asks the host to record and sets recording_ only after it has answered true. The composer may be
// destroyed during an await, so `self` guards later member access.
QCoro::Task<> Composer::startVoiceNote() {
  QPointer<Composer> self(this);
  OrvoSession* s = chat_->session();
  if (!s) co_return;
  const QMap<QString, QString> settings = s->voiceDevices();
  // A missing setting yields an empty string, which differs from "off", so suppression is on by
  // default.
  const bool suppress = settings.value(QStringLiteral("noiseSuppression")) != QStringLiteral("off");
  auto told = composer::callHost(kVoice, "noiseSuppression", embedding::Value(suppress));
  co_await std::move(told);
  const auto device = settings.constFind(QStringLiteral("audioinput"));
  const embedding::Value input =
      device != settings.constEnd() ? embedding::Value(device->toStdString()) : embedding::Value();
  auto start = composer::callHost(kVoice, "startVoiceNote", input);
  const std::optional<embedding::Value> started = co_await std::move(start);
  // No answer, an answer that is not a bool, and false all count as failure.
  const bool* ok = started ? started->getIf<bool>() : nullptr;
  if (!ok || !*ok)
    throw userFailure(
        "Не удалось открыть микрофон. Заверши звонок или проверку микрофона и повтори.");
  // `self` is tested first because chat_ is a member. The host has already started by now, so it
  // must be told to stop.
  if (!self || !chat_->alive()) {
    composer::tellHost(kVoice, "clearMicrophoneCheck");
    co_return;
  }
  recording_ = true;
  voiceTimer_->start();
}

QCoro::Task<> Composer::sendVoiceNote() {
  QPointer<Composer> self(this);
  // Session and room are taken before the first await, so the note goes to the room it was
  // finished in.
  QPointer<OrvoSession> s = chat_->session();
  if (!s) co_return;
  const Room room = chat_->room();
  auto finish = composer::callHost(kVoice, "finishVoiceNote");
  const QByteArray wav = composer::bytesOf(co_await std::move(finish));
  if (wav.isEmpty()) throw userFailure("Запись слишком короткая.");
  // The subfolder lets the file keep its fixed name.
  const QString path = composer::writePrivateFileIn(QStringLiteral("kiv-voice-note-"),
                                                    QString::fromUtf8(kVoiceNoteName), wav);
  if (path.isEmpty()) throw std::runtime_error("voice note not written");
  // The session may have gone while the host finished; the file is already written and must be
  // removed.
  if (!s) {
    composer::removePrivateFileIn(path);
    co_return;
  }
  try {
    QCoro::Task<> upload =
        s->sendAttachment(room, path, OrvoSession::newTransaction(), std::nullopt, std::nullopt);
    co_await std::move(upload);
  } catch (...) {
    composer::removePrivateFileIn(path);
    throw;
  }
  // Removed only after the awaited upload, which is given the path; the catch above covers the
  // failing case.
  composer::removePrivateFileIn(path);
  if (self && chat_->alive()) chat_->load();
}

void Composer::cancelVoiceNote() {
  voiceTimer_->stop();
  const bool was = recording_;
  recording_ = false;
  composer::tellHost(kVoice, "clearMicrophoneCheck");
  // Refreshes only if a recording was shown; the host is told either way.
  if (was && chat_->alive()) chat_->refresh();
}

}  // namespace kiv
