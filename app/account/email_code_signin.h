#pragma once

// "Вход по коду из письма": sign-in without a password, by a six-digit code
// the service mails to an address linked to the account.

#include <functional>
#include <optional>

#include <QDialog>
#include <QPointer>
#include <QString>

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

class EmailCodeSignInDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* kFailedText = "Не удалось выполнить вход. Попробуй ещё раз.";

  EmailCodeSignInDialog(OrvoSession& session, QWidget* parent = nullptr);
  ~EmailCodeSignInDialog() override;

  bool busy() const { return busy_; }
  const std::optional<QString>& challenge() const { return challenge_; }
  const std::optional<QString>& message() const { return message_; }
  QLineEdit* emailField() const { return email_; }
  QLineEdit* codeField() const { return code_; }
  QLineEdit* factorField() const { return factor_; }
  QPushButton* factorButton() const { return showFactor_; }
  QPushButton* submitButton() const { return submit_; }
  QPushButton* newCodeButton() const { return newCode_; }
  QPushButton* cancelButton() const { return cancel_; }

  void done(int code) override;
  void reject() override;

 private:
  static QCoro::Task<> submit(QPointer<EmailCodeSignInDialog> self);

  bool shown() const { return !closed_; }
  void build();
  void update();

  QPointer<OrvoSession> session_;
  bool factorShown_ = false;
  std::optional<QString> challenge_;
  std::optional<QString> message_;
  bool busy_ = false;
  bool closed_ = false;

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
