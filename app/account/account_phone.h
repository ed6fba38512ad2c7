/*
 * Declares a dialog that takes one phone number through an email code and an SMS code, doing its
 * requests in a static coroutine that outlives the dialog without harm to it.
 */
#pragma once

// "Подтвердить номер телефона": binding a phone in three confirmed steps.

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

namespace kiv {

class OrvoSession;

class AccountPhoneDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* kFailedText = "Не удалось подтвердить номер.";

  AccountPhoneDialog(OrvoSession& session, QWidget* parent = nullptr);

  bool busy() const { return busy_; }
  int step() const { return step_; }
  const std::optional<QString>& message() const { return message_; }
  // The new number's suffix once bound.
  const std::optional<QString>& suffix() const { return suffix_; }
  QLineEdit* numberField() const { return number_; }
  QLineEdit* codeField() const { return code_; }
  QPushButton* submitButton() const { return submit_; }
  QPushButton* cancelButton() const { return cancel_; }

  void done(int code) override;
  void reject() override;

 private:
  // Static because a member coroutine would hold a raw this across its awaits; the QPointer turns
  // null when the dialog is destroyed.
  static QCoro::Task<> submit(QPointer<AccountPhoneDialog> self);
  bool shown() const { return !closed_; }
  void update();

  QPointer<OrvoSession> session_;
  // 0 expects the number, 1 the email code, 2 the SMS code. It only moves forward.
  int step_ = 0;
  // Replaced by each answer before the last step and dropped when the dialog finishes.
  std::optional<QString> challenge_;
  std::optional<QString> message_;
  std::optional<QString> suffix_;
  bool busy_ = false;
  // Set by done() and not cleared again, so one dialog object serves one showing.
  bool closed_ = false;

  QLineEdit* number_ = nullptr;
  QLineEdit* code_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* submit_ = nullptr;
};

}  // namespace kiv
