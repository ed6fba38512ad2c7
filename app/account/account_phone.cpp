/*
 * Binds a phone number through a small state machine: step 0 sends the number and asks for an
 * email code, step 1 trades that code for an SMS, and step 2 sends the SMS code and closes the
 * dialog. submit() serves all three steps with one phoneAction request each and advances step_
 * only once an answer has arrived. The challenge from one answer goes back with the next request.
 * Widgets are derived from step_, busy_ and message_ in update(), so it has to run after those
 * change.
 */
#include "account/account_phone.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "account/dialog_parts.h"
#include "session/orvo_session.h"
#include "ui/theme.h"

namespace kiv {

using account::plainLabel;

AccountPhoneDialog::AccountPhoneDialog(OrvoSession& session, QWidget* parent)
    : QDialog(parent), session_(&session) {
  setWindowTitle(QStringLiteral("Подтвердить номер телефона"));
  setModal(true);
  setMinimumWidth(400);
  auto* layout = new QVBoxLayout(this);
  auto* title = plainLabel(windowTitle(), this);
  title->setFont(ui::Theme::font(20, QFont::DemiBold));
  layout->addWidget(title);
  number_ = new QLineEdit(this);
  number_->setPlaceholderText(QStringLiteral("Номер с кодом страны"));
  number_->setAccessibleName(number_->placeholderText());
  number_->setInputMethodHints(Qt::ImhDialableCharactersOnly);
  layout->addWidget(number_);
  code_ = new QLineEdit(this);
  code_->setInputMethodHints(Qt::ImhDigitsOnly);
  layout->addWidget(code_);
  messageLabel_ = plainLabel(QString(), this);
  messageLabel_->setObjectName(QStringLiteral("message"));
  layout->addWidget(messageLabel_);
  progress_ = account::busyBar(this);
  layout->addWidget(progress_);
  cancel_ = new QPushButton(QStringLiteral("Отмена"), this);
  submit_ = new QPushButton(this);
  // Push buttons in a QDialog are auto-default, so Enter in a field would also click one of them;
  // the fields' returnPressed handlers already submit.
  cancel_->setAutoDefault(false);
  submit_->setAutoDefault(false);
  layout->addLayout(account::buttonRow(cancel_, submit_));
  // submit() can still be waiting for an answer when the dialog is gone, so it gets a guarded
  // pointer instead of this.
  QPointer<AccountPhoneDialog> self(this);
  connect(number_, &QLineEdit::returnPressed, this, [self] { submit(self); });
  connect(code_, &QLineEdit::returnPressed, this, [self] { submit(self); });
  connect(submit_, &QPushButton::clicked, this, [self] { submit(self); });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (!busy_) QDialog::reject();
  });
  update();
  number_->setFocus();
}

// Esc arrives here too, so the dialog cannot be dismissed while a request is running.
void AccountPhoneDialog::reject() {
  if (busy_ && !closed_) return;
  QDialog::reject();
}

void AccountPhoneDialog::done(int code) {
  // Set before anything else, so that a submit() resuming later finds shown() false and leaves the
  // dialog alone.
  closed_ = true;
  challenge_.reset();
  QDialog::done(code);
}

void AccountPhoneDialog::update() {
  // The number is locked after step 0, so requestSms carries the same number that requestEmail
  // did.
  number_->setEnabled(step_ == 0 && !busy_);
  code_->setVisible(step_ > 0);
  code_->setEnabled(!busy_);
  code_->setPlaceholderText(step_ == 1 ? QStringLiteral("Код с подтверждённой почты")
                                       : QStringLiteral("Код из SMS"));
  code_->setAccessibleName(code_->placeholderText());
  messageLabel_->setVisible(message_.has_value());
  messageLabel_->setText(message_.value_or(QString()));
  progress_->setVisible(busy_);
  cancel_->setEnabled(!busy_);
  submit_->setEnabled(!busy_);
  submit_->setText(step_ == 0   ? QStringLiteral("Получить код на почту")
                   : step_ == 1 ? QStringLiteral("Отправить SMS")
                                : QStringLiteral("Сохранить номер"));
}

QCoro::Task<> AccountPhoneDialog::submit(QPointer<AccountPhoneDialog> self) {
  if (!self || self->busy_ || !self->shown()) co_return;
  // A plus, a non-zero digit and 7 to 14 more: "+12345678" passes with 8 digits, "+1234567" fails
  // with 7. Only the ends were trimmed, so spaces inside the number fail too.
  static const QRegularExpression numberShape(QStringLiteral("^\\+[1-9][0-9]{7,14}$"));
  static const QRegularExpression codeShape(QStringLiteral("^[0-9]{4,10}$"));
  const QString number = self->number_->text().trimmed();
  const QString code = self->code_->text().trimmed();
  const int step = self->step_;
  if (step == 0 && !numberShape.match(number).hasMatch()) {
    self->message_ = QStringLiteral("Введи номер с плюсом и кодом страны.");
    self->update();
    co_return;
  }
  if (step > 0 && !codeShape.match(code).hasMatch()) {
    self->message_ = QStringLiteral("Введи код подтверждения.");
    self->update();
    co_return;
  }
  self->busy_ = true;
  self->message_.reset();
  self->update();
  Json fields = Json::object();
  fields["action"] = step == 0 ? "requestEmail" : step == 1 ? "requestSms" : "confirm";
  // The number goes out at steps 0 and 1, the challenge and code at steps 1 and 2, so step 1
  // carries all three.
  if (step < 2) fields["number"] = number.toStdString();
  if (step > 0) {
    fields["challenge"] = self->challenge_.value_or(QString()).toStdString();
    fields["code"] = code.toStdString();
  }
  QPointer<OrvoSession> session = self->session_;
  try {
    if (!session) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
    Json answer = co_await session->phoneAction(std::move(fields));
    // The dialog may have been closed or destroyed during the await, so self is checked again
    // before it is touched.
    if (!self || !self->shown()) co_return;
    if (step == 2) {
      // Stored before accept(), so whoever reacts to the dialog finishing can already read
      // suffix().
      self->suffix_ = hasText(answer, "phoneSuffix") ? jsonText(answer["phoneSuffix"]) : QString();
      self->busy_ = false;
      self->accept();
      co_return;
    }
    self->challenge_ = hasText(answer, "challenge") ? jsonText(answer["challenge"]) : QString();
    self->code_->clear();
    // A failed request jumps over this line: step and challenge stay as they were, and the user
    // can submit the same step again.
    self->step_ = step + 1;
  } catch (...) {
    if (self && self->shown()) {
      self->message_ =
          account::failureText(std::current_exception(), QString::fromUtf8(kFailedText));
    }
  }
  if (self && self->shown()) {
    self->busy_ = false;
    self->update();
    if (self->step_ > 0) self->code_->setFocus();
  }
}

}  // namespace kiv
