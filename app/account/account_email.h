/*
 * Declares two dialogs that share one design: private fields hold the state, static coroutines
 * change it around session requests, and update() carries it over to the widgets. The public
 * accessors expose that state and the main widgets without giving a way to replace them. closed_
 * is set once in done() and never cleared, so a dialog object serves for a single showing.
 */
#pragma once

// "Почта для входа": the addresses the account signs in with, linking one
// more, and the way to the phone and to invitations by e-mail.

#include <optional>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "session/json.h"

#ifdef Q_MOC_RUN
namespace QCoro {
// moc defines Q_MOC_RUN while parsing and needs only the name Task; the compiler takes the other
// branch and gets the full type.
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
class QVBoxLayout;

namespace kiv {

class OrvoSession;

class AccountEmailDialog : public QDialog {
  Q_OBJECT

 public:
  // These texts are UTF-8 bytes, so they are converted with QString::fromUtf8 where used.
  static constexpr const char* kLoadFailedText = "Не удалось загрузить связанные адреса.";
  static constexpr const char* kLinkFailedText = "Не удалось привязать почту.";
  static constexpr const char* kLinkedText =
      "Почта привязана. При входе можно указать её вместо логина.";

  AccountEmailDialog(OrvoSession& session, QWidget* parent = nullptr);

  bool busy() const { return busy_; }
  const QStringList& addresses() const { return addresses_; }
  // Has a value from the answer to the first request until the link succeeds or the dialog closes.
  const std::optional<Json>& verification() const { return verification_; }
  const std::optional<QString>& message() const { return message_; }
  bool factorOn() const { return factor_; }
  QLineEdit* emailField() const { return email_; }
  QLineEdit* passwordField() const { return password_; }
  QLineEdit* factorField() const { return factorField_; }
  QPushButton* submitButton() const { return submit_; }
  QPushButton* phoneButton() const { return phone_; }
  QPushButton* inviteButton() const { return invite_; }

  void done(int code) override;

 private:
  // Static with a guarded pointer: a member coroutine would hold a bare this across its waits.
  static QCoro::Task<> load(QPointer<AccountEmailDialog> self);
  static QCoro::Task<> loadInvitations(QPointer<AccountEmailDialog> self);
  static QCoro::Task<> loadPhone(QPointer<AccountEmailDialog> self);
  static QCoro::Task<> submit(QPointer<AccountEmailDialog> self);
  static QCoro::Task<> changePhone(QPointer<AccountEmailDialog> self);

  bool shown() const { return !closed_; }
  // Hides QWidget::update(): a plain update() call in this class refreshes the widgets from the
  // fields and does not merely schedule a repaint.
  void update();

  // The dialog does not own the session and may outlive it, so this is tested before use.
  QPointer<OrvoSession> session_;
  QStringList addresses_;
  std::optional<Json> verification_;
  bool factor_ = false;
  bool invitations_ = false;
  bool phoneAvailable_ = false;
  std::optional<QString> phoneSuffix_;
  // True from the start because the constructor begins loading; load() clears it.
  bool busy_ = true;
  bool closed_ = false;
  std::optional<QString> message_;

  // The widgets below are owned by their Qt parents, so there is nothing to delete by hand.
  QVBoxLayout* list_ = nullptr;
  QLineEdit* email_ = nullptr;
  QWidget* confirmBox_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* factorField_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* phone_ = nullptr;
  QPushButton* invite_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* submit_ = nullptr;
};

// "Пригласить в KIV": an invitation by e-mail, confirmed by a code sent to
// the inviting account's own address.
class AccountInvitationDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* kFailedText = "Не удалось отправить письмо.";

  AccountInvitationDialog(OrvoSession& session, QWidget* parent = nullptr);

  bool busy() const { return busy_; }
  bool sent() const { return sent_; }
  const std::optional<QString>& message() const { return message_; }
  QLineEdit* recipientField() const { return recipient_; }
  QLineEdit* codeField() const { return code_; }
  QPushButton* submitButton() const { return submit_; }
  QPushButton* restartButton() const { return restart_; }

  void done(int code) override;

 private:
  static QCoro::Task<> submit(QPointer<AccountInvitationDialog> self);
  bool shown() const { return !closed_; }
  void update();

  QPointer<OrvoSession> session_;
  // Its presence marks the second stage, in which the code is asked for.
  std::optional<QString> challenge_;
  std::optional<QString> message_;
  // False at first, unlike in the e-mail dialog, because nothing is loaded on opening.
  bool busy_ = false;
  bool sent_ = false;
  bool closed_ = false;

  QWidget* form_ = nullptr;
  QLabel* sentLabel_ = nullptr;
  QLineEdit* recipient_ = nullptr;
  QLabel* codeNote_ = nullptr;
  QLineEdit* code_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* restart_ = nullptr;
  QPushButton* submit_ = nullptr;
};

AccountEmailDialog* openAccountEmailDialog(QWidget* parent, OrvoSession& session);

}  // namespace kiv
