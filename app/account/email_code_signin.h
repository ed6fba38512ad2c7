#pragma once

// "Вход по коду из письма": sign-in without a password, by a six-digit code
// the service mails to an address linked to the account.

#include <functional>
#include <optional>

#include <QPointer>
#include <QString>

#include "account/email_steps.h"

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

class EmailCodeSignInDialog : public account::EmailStepsDialog {
  Q_OBJECT

 public:
  static constexpr const char* kFailedText = "Не удалось выполнить вход. Попробуй ещё раз.";

  EmailCodeSignInDialog(OrvoSession& session, QWidget* parent = nullptr);
  ~EmailCodeSignInDialog() override;

  const std::optional<QString>& challenge() const { return challenge_; }
  QLineEdit* emailField() const { return email_; }
  QLineEdit* codeField() const { return code_; }
  QLineEdit* factorField() const { return factor_; }
  QPushButton* factorButton() const { return showFactor_; }
  QPushButton* submitButton() const { return submit_; }
  QPushButton* newCodeButton() const { return newCode_; }
  QPushButton* cancelButton() const { return cancel_; }

  void done(int code) override;

 private:
  static QCoro::Task<> submit(QPointer<EmailCodeSignInDialog> self);

  void build();
  void update() override;

  bool factorShown_ = false;
  std::optional<QString> challenge_;

  QLineEdit* email_ = nullptr;
  QLabel* sentNote_ = nullptr;
  QLineEdit* code_ = nullptr;
  QPushButton* showFactor_ = nullptr;
  QLineEdit* factor_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* newCode_ = nullptr;
  QPushButton* submit_ = nullptr;
};

// The sign-in screen's hook: shows the dialog over parent and reports
// whether it signed the session in.
void showEmailCodeSignIn(QWidget* parent, OrvoSession* session, std::function<void(bool)> done);

}  // namespace kiv
