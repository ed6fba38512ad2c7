#pragma once

// The dialogs that start conversations: the contact request to a person by
// login or profile link, and the name of a new group or server.

#include <optional>

#include <QString>

#include "servers/group_input.h"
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

// The chats screen names a new group or server with the app's one name
// dialog; it always gives a description and a limit.
using GroupInputDialog = servers::GroupInputDialog;
inline QCoro::Task<std::optional<QString>> groupInput(QWidget* parent, QString action,
                                                      QString fieldLabel, QString heading,
                                                      QString description, int maxLength) {
  return servers::groupInput(parent, std::move(action), std::move(fieldLabel), std::move(heading),
                             std::move(description), maxLength);
}

}  // namespace kiv
