#pragma once

// The dialogs that start conversations: the contact request to a person by
// login or profile link, and the name of a new group or server.

#include <optional>

#include <QString>

#include "shell/dialog_kit.h"

class QLineEdit;
class QPlainTextEdit;
class QLabel;

namespace kiv {

class NewChatDialog : public ShellDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxText = 500;
  // `handle` fills the login field; the focus goes to the request text then.
  NewChatDialog(const QString& handle, QWidget* parent);
  QLineEdit* loginField() const { return login_; }
  QPlainTextEdit* textField() const { return text_; }
  // What "Отправить запрос" hands back: the peer and the trimmed text.
  QString peer() const;
  QString requestText() const;

 private:
  QLineEdit* login_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  QLabel* counter_ = nullptr;
};

// One focused one-line field; answers the trimmed text, never empty, or none.
class GroupInputDialog : public ShellDialog {
  Q_OBJECT
 public:
  GroupInputDialog(const QString& action, const QString& fieldLabel, const QString& heading,
                   const QString& description, int maxLength, QWidget* parent);
  QLineEdit* field() const { return field_; }
  QString value() const;

 private:
  void submit();
  QLineEdit* field_ = nullptr;
};

QCoro::Task<std::optional<QString>> groupInput(QWidget* parent, QString action, QString fieldLabel,
                                               QString heading, QString description, int maxLength);

}  // namespace kiv
