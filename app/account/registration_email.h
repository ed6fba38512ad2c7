#pragma once

// "Регистрация по почте": a new account whose address is confirmed by a
// link the homeserver mails; the second press registers and signs in.

#include <functional>
#include <optional>

#include <QPointer>
#include <QString>

#include "account/email_steps.h"

#include "session/json.h"

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace kiv {

class OrvoSession;

class EmailRegistrationDialog : public account::EmailStepsDialog {
  Q_OBJECT

 public:
  static constexpr const char* kFailedText =
      "Не удалось связаться с сервером KIV. Попробуй ещё раз.";

  EmailRegistrationDialog(OrvoSession& session, QWidget* parent = nullptr);
  ~EmailRegistrationDialog() override;

  const std::optional<Json>& verification() const { return verification_; }
  QLineEdit* emailField() const { return email_; }
  QLineEdit* loginField() const { return login_; }
  QLineEdit* passwordField() const { return password_; }
  QPushButton* submitButton() const { return submit_; }
  QPushButton* changeButton() const { return change_; }
  QPushButton* cancelButton() const { return cancel_; }

  void done(int code) override;

 private:
  static QCoro::Task<> submit(QPointer<EmailRegistrationDialog> self);

  void build();
  void update() override;

  std::optional<Json> verification_;

  QLabel* title_ = nullptr;
  QWidget* fields_ = nullptr;
  QLineEdit* email_ = nullptr;
  QLineEdit* login_ = nullptr;
  QLineEdit* password_ = nullptr;
  QWidget* sent_ = nullptr;
  QLabel* sentText_ = nullptr;
  QPushButton* change_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* submit_ = nullptr;
};

// The sign-in screen's hook: shows the dialog over parent and reports
// whether the new account was signed in.
void showEmailRegistration(QWidget* parent, OrvoSession* session, std::function<void(bool)> done);

}  // namespace kiv
