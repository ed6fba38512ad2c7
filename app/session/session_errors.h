#pragma once

// The three ways a session request fails, and the user texts of the
// worker's error codes.

#include <exception>
#include <ios>
#include <stdexcept>
#include <string>

#include <QString>

namespace kiv {

// A worker error answer: the Russian text for the screens and the code as
// the worker wrote it.
class UserMessageError : public std::runtime_error {
 public:
  UserMessageError(QString message, QString code)
      : std::runtime_error(message.toStdString()),
        message_(std::move(message)),
        code_(std::move(code)) {}
  const QString& message() const { return message_; }
  const QString& code() const { return code_; }

 private:
  QString message_;
  QString code_;
};

// The session cannot serve the request at all.
class SessionStateError : public std::runtime_error {
 public:
  explicit SessionStateError(QString message)
      : std::runtime_error(message.toStdString()), message_(std::move(message)) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// No answer within the request's time limit.
class RequestTimeout : public std::runtime_error {
 public:
  RequestTimeout() : std::runtime_error("request timed out") {}
};

// An answer of the wrong shape.
class AnswerShapeError : public std::runtime_error {
 public:
  explicit AnswerShapeError(const std::string& what) : std::runtime_error(what) {}
};

inline constexpr const char* kSessionClosedText = "Сессия KIV завершена";
inline constexpr const char* kServiceUnavailableText = "Служба KIV недоступна";
inline constexpr const char* kConnectionLostText = "Связь с KIV прервана";
inline constexpr const char* kDefaultUserText =
    "Действие недоступно. Проверь соединение и повтори.";

// Exact, case-sensitive match of the whole code; the default text otherwise.
QString userTextForCode(const QString& code);

// How many codes have their own text.
int userTextCount();

// Whether a failed delivery may be tried again later: no answer in time, a
// socket error, or the codes "unavailable", "rate limited" and "timeout".
bool mayRetry(std::exception_ptr error);

}  // namespace kiv
