/*
 * Builds two dialogs: one lists the account's linked sign-in addresses and adds another, the other
 * sends an invitation by e-mail. In both, submit() runs in two stages: the first request's answer
 * is kept in a field, and its presence makes the next submit() send the second request. Coroutines
 * record progress in fields such as busy_ and message_, and update() derives visibility, enabled
 * state and texts from them. A request can outlast its dialog, so after a wait the coroutines test
 * both the QPointer and shown() before touching it. done() marks the dialog closed and drops the
 * kept answer.
 */
#include "account/account_email.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "account/account_phone.h"
#include "account/dialog_parts.h"
#include "session/orvo_session.h"
#include "ui/theme.h"

namespace kiv {

using account::busyBar;
using account::plainLabel;

namespace {

// The placeholder disappears once something is typed, so the label is set as the accessible name
// too. For a secret field the hints are only requests to the input method; the masking itself
// comes from the echo mode below.
QLineEdit* field(const QString& label, QWidget* parent, bool secret = false) {
  auto* edit = new QLineEdit(parent);
  edit->setPlaceholderText(label);
  edit->setAccessibleName(label);
  edit->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                            (secret ? Qt::ImhSensitiveData | Qt::ImhHiddenText : Qt::ImhNone));
  if (secret) edit->setEchoMode(QLineEdit::Password);
  return edit;
}

QPushButton* button(const QString& text, QWidget* parent, ui::ButtonKind kind) {
  auto* b = new QPushButton(text, parent);
  // Push buttons inside a QDialog are auto-default, so Enter in a line edit would press one of
  // them in addition to emitting returnPressed. With this off, Enter does only what is connected
  // explicitly.
  b->setAutoDefault(false);
  ui::setButtonKind(b, kind);
  return b;
}

QLabel* heading(const QString& text, QWidget* parent) {
  auto* l = plainLabel(text, parent);
  l->setFont(ui::Theme::font(20, QFont::DemiBold));
  return l;
}

}  // namespace

AccountEmailDialog::AccountEmailDialog(OrvoSession& session, QWidget* parent)
    : QDialog(parent), session_(&session) {
  setWindowTitle(QStringLiteral("Почта для входа"));
  setMinimumWidth(440);
  auto* layout = new QVBoxLayout(this);
  // Reads the window title back, so the title has to be set before this line.
  layout->addWidget(heading(windowTitle(), this));
  list_ = new QVBoxLayout;
  layout->addLayout(list_);
  email_ = field(QStringLiteral("Электронная почта"), this);
  // Adds to the hints chosen by field(); setting the new flag alone would drop them.
  email_->setInputMethodHints(email_->inputMethodHints() | Qt::ImhEmailCharactersOnly);
  layout->addWidget(email_);
  // The second stage has a widget of its own, so update() shows or hides the note, password and
  // code together.
  confirmBox_ = new QWidget(this);
  auto* confirm = new QVBoxLayout(confirmBox_);
  confirm->setContentsMargins(0, 0, 0, 0);
  confirm->addWidget(plainLabel(
      QStringLiteral("Подтверди адрес по ссылке из письма, затем введи пароль аккаунта KIV."),
      confirmBox_));
  password_ = field(QStringLiteral("Текущий пароль KIV"), confirmBox_, true);
  factorField_ = field(QStringLiteral("Код двухфакторной защиты"), confirmBox_, true);
  confirm->addWidget(password_);
  confirm->addWidget(factorField_);
  layout->addWidget(confirmBox_);
  messageLabel_ = plainLabel(QString(), this);
  messageLabel_->setObjectName(QStringLiteral("message"));
  layout->addWidget(messageLabel_);
  progress_ = busyBar(this);
  layout->addWidget(progress_);
  phone_ = button(QString(), this, ui::ButtonKind::outline);
  invite_ = button(QStringLiteral("Пригласить по почте"), this, ui::ButtonKind::outline);
  layout->addWidget(phone_);
  layout->addWidget(invite_);
  auto* buttons = new QHBoxLayout;
  close_ = button(QStringLiteral("Закрыть"), this, ui::ButtonKind::text);
  submit_ = button(QString(), this, ui::ButtonKind::filled);
  buttons->addStretch(1);
  buttons->addWidget(close_);
  buttons->addWidget(submit_);
  layout->addLayout(buttons);

  // The coroutines take this guarded pointer because they may resume after the dialog has been
  // deleted, when a raw pointer would dangle.
  QPointer<AccountEmailDialog> self(this);
  connect(password_, &QLineEdit::returnPressed, this, [self] { submit(self); });
  connect(factorField_, &QLineEdit::returnPressed, this, [self] { submit(self); });
  connect(submit_, &QPushButton::clicked, this, [self] { submit(self); });
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);
  connect(phone_, &QPushButton::clicked, this, [self] { changePhone(self); });
  // The invitation dialog deletes itself on closing and nothing is read back from it. open()
  // returns at once, so this slot does not block.
  connect(invite_, &QPushButton::clicked, this, [this] {
    if (!session_) return;
    auto* invitation = new AccountInvitationDialog(*session_, this);
    invitation->setAttribute(Qt::WA_DeleteOnClose);
    invitation->open();
  });
  // Since busy_ starts out true, this first pass draws the waiting state. The three loads then run
  // side by side: a QCoro task starts immediately and continues after its returned Task is
  // discarded. Of the three, load() alone clears busy_, so the form unlocks without waiting for
  // the other two.
  update();
  load(self);
  loadInvitations(self);
  loadPhone(self);
}

void AccountEmailDialog::done(int code) {
  // Set first, so a coroutine that resumes from here on finds shown() false and leaves the dialog
  // alone.
  closed_ = true;
  account::cancelPrompts(this);
  verification_.reset();
  password_->clear();
  factorField_->clear();
  QDialog::done(code);
}

// Brings the widgets in line with the fields and can be called repeatedly. Code that changes a
// field shown here has to call it afterwards, since nothing else refreshes them.
void AccountEmailDialog::update() {
  // takeAt() hands over the layout item, which must be deleted here, but not its widget. The old
  // row is hidden at once because deleteLater() removes it only when control is back in the event
  // loop.
  while (QLayoutItem* item = list_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  for (const QString& address : std::as_const(addresses_)) {
    auto* row = plainLabel(QStringLiteral("✓ ") + address, this);
    row->setObjectName(QStringLiteral("address"));
    row->setAccessibleDescription(QStringLiteral("Подтверждён"));
    list_->addWidget(row);
    // A child created after its parent became visible starts hidden, so the row is shown
    // explicitly.
    row->show();
  }
  const bool pending = verification_.has_value();
  // Locked during the second stage too, so the address on screen stays the one the pending request
  // was made for.
  email_->setEnabled(!busy_ && !pending);
  confirmBox_->setVisible(pending);
  password_->setEnabled(!busy_);
  factorField_->setVisible(factor_);
  factorField_->setEnabled(!busy_);
  messageLabel_->setVisible(message_.has_value());
  messageLabel_->setText(message_.value_or(QString()));
  progress_->setVisible(busy_);
  phone_->setVisible(phoneAvailable_);
  // With the suffix "42" the second line reads "•••• 42"; a missing or empty suffix gives the
  // offer to add a number.
  phone_->setText(QStringLiteral("Номер телефона\n") +
                  (phoneSuffix_ && !phoneSuffix_->isEmpty()
                       ? QStringLiteral("•••• ") + *phoneSuffix_
                       : QStringLiteral("Добавить номер")));
  invite_->setVisible(invitations_);
  submit_->setText(pending ? QStringLiteral("Привязать") : QStringLiteral("Отправить письмо"));
  submit_->setEnabled(!busy_);
}

// Fetches the addresses, then the two-factor state, and unlocks the form however that ends.
// Reading self unchecked at the top is sound because the constructor calls this directly and the
// code before the first co_await runs within that call.
QCoro::Task<> AccountEmailDialog::load(QPointer<AccountEmailDialog> self) {
  QPointer<OrvoSession> session = self->session_;
  try {
    if (!session) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
    QStringList addresses = co_await session->accountEmails();
    Json mfa = Json::object();
    // Has its own handler so that a failed status request does not discard the addresses already
    // received. The empty object left behind counts as two-factor off, which hides the code field.
    try {
      mfa = co_await session->mfaStatus();
    } catch (...) {
      mfa = Json::object();
    }
    if (self && self->shown()) {
      self->factor_ = mfa.is_object() && jsonTrue(mfa, "enabled");
      self->addresses_ = addresses;
    }
  } catch (...) {
    if (self && self->shown()) self->message_ = QString::fromUtf8(kLoadFailedText);
  }
  if (self && self->shown()) {
    self->busy_ = false;
    self->update();
  }
}

// Failure and a missing session both count as "not available", so the button stays hidden and no
// message appears. busy_ is left alone because load() may still be running.
QCoro::Task<> AccountEmailDialog::loadInvitations(QPointer<AccountEmailDialog> self) {
  QPointer<OrvoSession> session = self->session_;
  bool available = false;
  try {
    if (session) available = co_await session->invitationAvailable();
  } catch (...) {
    available = false;
  }
  if (self && self->shown()) {
    self->invitations_ = available;
    self->update();
  }
}

QCoro::Task<> AccountEmailDialog::loadPhone(QPointer<AccountEmailDialog> self) {
  QPointer<OrvoSession> session = self->session_;
  try {
    if (!session) co_return;
    Json status = co_await session->phoneStatus();
    if (self && self->shown()) {
      self->phoneAvailable_ = jsonTrue(status, "available");
      // Availability and suffix are separate: the row can appear without a suffix, and then it
      // offers to add a number.
      if (hasText(status, "phoneSuffix")) self->phoneSuffix_ = jsonText(status["phoneSuffix"]);
      self->update();
    }
  } catch (...) {
    // The row stays hidden.
  }
}

// Without verification_ it asks for the confirmation letter; with it, it completes the link using
// the password. A failure keeps verification_ as it was, so the next attempt repeats the same
// stage.
QCoro::Task<> AccountEmailDialog::submit(QPointer<AccountEmailDialog> self) {
  if (!self || self->busy_ || !self->shown()) co_return;
  // A copy, because done() may reset the field while the request is under way. It also fixes the
  // stage for the whole call.
  const std::optional<Json> verification = self->verification_;
  const QString email = self->email_->text().trimmed();
  const QString password = self->password_->text();
  if (!verification && email.isEmpty()) co_return;
  if (verification && password.isEmpty()) co_return;
  // Stays unset when two-factor is off, which differs from an empty string: with two-factor on,
  // the trimmed text is passed even if blank.
  std::optional<QString> factor;
  if (self->factor_) factor = self->factorField_->text().trimmed();
  self->busy_ = true;
  self->message_.reset();
  self->update();
  QPointer<OrvoSession> session = self->session_;
  try {
    // Throwing sends a vanished session down the same path as a failed request, so the message is
    // set and busy_ is cleared below.
    if (!session) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
    if (!verification) {
      Json answer = co_await session->requestAccountEmail(email);
      if (self && self->shown()) self->verification_ = std::move(answer);
    } else {
      QStringList addresses =
          co_await session->confirmAccountEmail(*verification, password, factor);
      if (self && self->shown()) {
        self->addresses_ = addresses;
        // Returns the dialog to the first stage, ready for another address.
        self->verification_.reset();
        self->email_->clear();
        self->message_ = QString::fromUtf8(kLinkedText);
      }
    }
  } catch (...) {
    if (self && self->shown()) {
      self->message_ =
          account::failureText(std::current_exception(), QString::fromUtf8(kLinkFailedText));
    }
  }
  if (self && self->shown()) {
    // Runs after success and failure alike, so each new attempt needs the password and code typed
    // again.
    self->password_->clear();
    self->factorField_->clear();
    self->busy_ = false;
    self->update();
  }
}

// Opens the phone dialog, suspends until it finishes, and copies its suffix into the row, which
// avoids a second status request.
QCoro::Task<> AccountEmailDialog::changePhone(QPointer<AccountEmailDialog> self) {
  if (!self || !self->session_) co_return;
  // Guarded because the phone dialog is a child of this one and is destroyed along with it if the
  // parent goes away during the wait.
  QPointer<AccountPhoneDialog> phone = new AccountPhoneDialog(*self->session_, self);
  phone->open();
  account::DialogFinished finished(phone.data());
  const int code = co_await finished;
  std::optional<QString> suffix;
  if (phone) {
    suffix = phone->suffix();
    phone->deleteLater();
  }
  // A cancelled dialog or one without a suffix leaves the old row text in place.
  if (code == QDialog::Accepted && suffix && self && self->shown()) {
    self->phoneSuffix_ = suffix;
    self->update();
  }
}

AccountInvitationDialog::AccountInvitationDialog(OrvoSession& session, QWidget* parent)
    : QDialog(parent), session_(&session) {
  setWindowTitle(QStringLiteral("Пригласить в KIV"));
  setMinimumWidth(400);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading(windowTitle(), this));
  sentLabel_ = plainLabel(QStringLiteral("Приглашение отправлено."), this);
  layout->addWidget(sentLabel_);
  form_ = new QWidget(this);
  auto* form = new QVBoxLayout(form_);
  form->setContentsMargins(0, 0, 0, 0);
  recipient_ = field(QStringLiteral("Почта получателя"), form_);
  codeNote_ =
      plainLabel(QStringLiteral("Введи код из письма на твою подтверждённую почту."), form_);
  code_ = field(QStringLiteral("Код подтверждения"), form_);
  form->addWidget(recipient_);
  form->addWidget(codeNote_);
  form->addWidget(code_);
  // Message and progress bar belong to form_, so they vanish with it once the invitation is sent.
  messageLabel_ = plainLabel(QString(), form_);
  messageLabel_->setObjectName(QStringLiteral("message"));
  form->addWidget(messageLabel_);
  progress_ = busyBar(form_);
  form->addWidget(progress_);
  layout->addWidget(form_);
  auto* buttons = new QHBoxLayout;
  close_ = button(QStringLiteral("Закрыть"), this, ui::ButtonKind::text);
  restart_ = button(QStringLiteral("Запросить новый код"), this, ui::ButtonKind::text);
  submit_ = button(QString(), this, ui::ButtonKind::filled);
  buttons->addStretch(1);
  buttons->addWidget(close_);
  buttons->addWidget(restart_);
  buttons->addWidget(submit_);
  layout->addLayout(buttons);
  QPointer<AccountInvitationDialog> self(this);
  connect(recipient_, &QLineEdit::returnPressed, this, [self] { submit(self); });
  connect(code_, &QLineEdit::returnPressed, this, [self] { submit(self); });
  connect(submit_, &QPushButton::clicked, this, [self] { submit(self); });
  connect(close_, &QPushButton::clicked, this, [this] {
    if (!busy_) reject();
  });
  // Dropping the challenge returns to the first stage and unlocks the recipient, whose text is
  // kept. The old code is cleared because it answered the dropped challenge.
  connect(restart_, &QPushButton::clicked, this, [this] {
    if (busy_) return;
    challenge_.reset();
    code_->clear();
    message_.reset();
    update();
  });
  update();
  recipient_->setFocus();
}

void AccountInvitationDialog::done(int code) {
  closed_ = true;
  challenge_.reset();
  QDialog::done(code);
}

void AccountInvitationDialog::update() {
  const bool pending = challenge_.has_value();
  sentLabel_->setVisible(sent_);
  form_->setVisible(!sent_);
  // Locked while a challenge is pending: submit() reads the recipient again in the second stage,
  // and it must be the one the code was requested for.
  recipient_->setEnabled(!busy_ && !pending);
  codeNote_->setVisible(pending);
  code_->setVisible(pending);
  code_->setEnabled(!busy_);
  messageLabel_->setVisible(message_.has_value());
  messageLabel_->setText(message_.value_or(QString()));
  progress_->setVisible(busy_);
  close_->setEnabled(!busy_);
  // challenge_ is still set after a successful send, so sent_ has to be tested as well.
  restart_->setVisible(pending && !sent_);
  restart_->setEnabled(!busy_);
  submit_->setVisible(!sent_);
  submit_->setEnabled(!busy_);
  submit_->setText(pending ? QStringLiteral("Отправить приглашение")
                           : QStringLiteral("Получить код"));
}

// The first call requests a code and stores the challenge; the second sends recipient, challenge
// and code together. Success sets sent_, which blocks further calls and swaps the form for the
// confirmation text.
QCoro::Task<> AccountInvitationDialog::submit(QPointer<AccountInvitationDialog> self) {
  if (!self || self->busy_ || self->sent_ || !self->shown()) co_return;
  static const QRegularExpression codeShape(QStringLiteral("^[0-9]{6}$"));
  const QString recipient = self->recipient_->text().trimmed();
  const QString code = self->code_->text().trimmed();
  const std::optional<QString> challenge = self->challenge_;
  if (!challenge && recipient.isEmpty()) co_return;
  // Checked before busy_ is set, so a typing slip costs no request: "12345" stops here, while "
  // 123456 " passes because it was trimmed.
  if (challenge && !codeShape.match(code).hasMatch()) {
    self->message_ = QStringLiteral("Введи шесть цифр из письма.");
    self->update();
    co_return;
  }
  self->busy_ = true;
  self->message_.reset();
  self->update();
  QPointer<OrvoSession> session = self->session_;
  try {
    if (!session) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
    if (!challenge) {
      QString received = co_await session->requestInvitationCode(recipient);
      if (self && self->shown()) self->challenge_ = std::move(received);
    } else {
      co_await session->sendAccountInvitation(recipient, *challenge, code);
      if (self && self->shown()) self->sent_ = true;
    }
  } catch (...) {
    // The challenge survives a failure, so the user can correct the code or ask for a new one.
    if (self && self->shown()) {
      self->message_ =
          account::failureText(std::current_exception(), QString::fromUtf8(kFailedText));
    }
  }
  if (self && self->shown()) {
    self->busy_ = false;
    self->update();
  }
}

AccountEmailDialog* openAccountEmailDialog(QWidget* parent, OrvoSession& session) {
  return account::openAccountDialog<AccountEmailDialog>(parent, session);
}

}  // namespace kiv
