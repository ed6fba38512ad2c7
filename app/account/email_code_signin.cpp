/*
 * Signs in with a mailed code in two steps that share one dialog and one submit() coroutine. While
 * challenge_ is empty, a submit sends the address and stores the challenge that comes back; once
 * it is set, the next submit sends the address, the challenge, the code and whatever the factor
 * field holds, and success closes the dialog. update() derives what is visible and enabled from
 * challenge_, factorShown_, message_ and busy(), so code that changes those must call it or reach
 * it through begin(), refuse() or end(). Closing goes through done(), which drops the challenge
 * and clears the typed codes.
 */
#include "account/email_code_signin.h"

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

EmailCodeSignInDialog::EmailCodeSignInDialog(OrvoSession& session, QWidget* parent)
    : EmailStepsDialog(session, parent) {
  setWindowTitle(QStringLiteral("Вход по коду из письма"));
  build();
  // update() writes to the widgets that build() creates, so it cannot run earlier. The base
  // constructor cannot call it either, as it is pure virtual there.
  update();
  email_->setFocus();
}

EmailCodeSignInDialog::~EmailCodeSignInDialog() {
  markClosed();
  if (challenge_) account::wipe(*challenge_);
}

// accept() and reject() both end up here. The dialog is marked closed first, so a submit() still
// waiting for its reply finds shown() false and leaves the widgets and challenge_ alone.
void EmailCodeSignInDialog::done(int code) {
  markClosed();
  // The challenge lives only while the dialog is open.
  if (challenge_) account::wipe(*challenge_);
  challenge_.reset();
  code_->clear();
  factor_->clear();
  QDialog::done(code);
}

void EmailCodeSignInDialog::build() {
  setMinimumWidth(420);
  auto* layout = new QVBoxLayout(this);
  auto* title = plainLabel(windowTitle(), this);
  title->setFont(ui::Theme::font(20, QFont::DemiBold));
  layout->addWidget(title);
  email_ = field(QStringLiteral("Почта для входа"), this);
  // setInputMethodHints() replaces the whole set, so the hints from field() are read back and
  // combined.
  email_->setInputMethodHints(email_->inputMethodHints() | Qt::ImhEmailCharactersOnly);
  layout->addWidget(email_);
  sentNote_ =
      plainLabel(QStringLiteral("Если адрес привязан к аккаунту KIV, на него придёт код."), this);
  layout->addWidget(sentNote_);
  code_ = field(QStringLiteral("Код из письма"), this);
  code_->setInputMethodHints(code_->inputMethodHints() | Qt::ImhDigitsOnly);
  layout->addWidget(code_);
  showFactor_ = new QPushButton(QStringLiteral("Ввести код двухфакторной защиты"), this);
  showFactor_->setAutoDefault(false);
  ui::setButtonKind(showFactor_, ui::ButtonKind::text);
  layout->addWidget(showFactor_);
  factor_ = field(QStringLiteral("Код приложения или резервный код"), this);
  factor_->setEchoMode(QLineEdit::Password);
  layout->addWidget(factor_);
  messageLabel_ = plainLabel(QString(), this);
  messageLabel_->setObjectName(QStringLiteral("message"));
  layout->addWidget(messageLabel_);
  progress_ = account::busyBar(this);
  layout->addWidget(progress_);
  auto* buttons = new QHBoxLayout;
  cancel_ = new QPushButton(QStringLiteral("Отмена"), this);
  newCode_ = new QPushButton(QStringLiteral("Запросить новый код"), this);
  submit_ = new QPushButton(this);
  for (QPushButton* b : {cancel_, newCode_, submit_}) b->setAutoDefault(false);
  ui::setButtonKind(cancel_, ui::ButtonKind::text);
  ui::setButtonKind(newCode_, ui::ButtonKind::text);
  ui::setButtonKind(submit_, ui::ButtonKind::filled);
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(newCode_);
  buttons->addWidget(submit_);
  layout->addLayout(buttons);

  // submit() may still be suspended when the dialog is deleted, so it gets a QPointer that turns
  // null instead of this.
  QPointer<EmailCodeSignInDialog> self(this);
  for (QLineEdit* edit : {email_, code_, factor_}) {
    connect(edit, &QLineEdit::returnPressed, this, [self] { submit(self); });
  }
  connect(submit_, &QPushButton::clicked, this, [self] { submit(self); });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (!busy()) QDialog::reject();
  });
  connect(newCode_, &QPushButton::clicked, this, [this] {
    if (busy()) return;
    if (challenge_) account::wipe(*challenge_);
    challenge_.reset();
    message_.reset();
    code_->clear();
    // The address field is disabled in the second step, and a disabled widget cannot take focus,
    // so update() runs before setFocus().
    update();
    email_->setFocus();
  });
  connect(showFactor_, &QPushButton::clicked, this, [this] {
    factorShown_ = true;
    update();
    factor_->setFocus();
  });
}

void EmailCodeSignInDialog::update() {
  const bool second = challenge_.has_value();
  email_->setEnabled(!busy() && !second);
  sentNote_->setVisible(second);
  code_->setVisible(second);
  code_->setEnabled(!busy());
  showFactor_->setVisible(second && !factorShown_);
  showFactor_->setEnabled(!busy());
  factor_->setVisible(second && factorShown_);
  factor_->setEnabled(!busy());
  messageLabel_->setVisible(message_.has_value());
  messageLabel_->setText(message_.value_or(QString()));
  progress_->setVisible(busy());
  cancel_->setEnabled(!busy());
  newCode_->setVisible(second);
  newCode_->setEnabled(!busy());
  submit_->setText(second ? QStringLiteral("Войти") : QStringLiteral("Получить код"));
  submit_->setEnabled(!busy());
}

QCoro::Task<> EmailCodeSignInDialog::submit(QPointer<EmailCodeSignInDialog> self) {
  if (!self || self->busy() || !self->shown()) co_return;
  static const QRegularExpression codeShape(QStringLiteral("^[0-9]{6}$"));
  const QString email = self->email_->text().trimmed();
  const QString code = self->code_->text().trimmed();
  // Copied before waiting, so the step chosen at this press stays the same to the end even if
  // challenge_ changes meanwhile.
  const std::optional<QString> challenge = self->challenge_;
  if (!challenge && !emailShaped(email)) {
    self->refuse(QStringLiteral("Введи адрес электронной почты."));
    co_return;
  }
  if (challenge && !codeShape.match(code).hasMatch()) {
    self->refuse(QStringLiteral("Введи шесть цифр из письма."));
    co_return;
  }
  const QString factor = self->factor_->text().trimmed();
  if (!self->begin()) co_return;
  QPointer<OrvoSession> session = self->session();
  bool done = false;
  std::exception_ptr failure;
  // Failures of either request, and a session that is already gone, are all carried to end(),
  // since that call clears the busy state. After a successful first step done stays false with no
  // failure, so end() just calls update() and the second step appears.
  try {
    if (!session) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
    if (challenge) {
      co_await session->signInWithEmailCode(email, *challenge, code, factor);
      done = true;
    } else {
      QString received = co_await session->requestSignInEmail(email);
      if (self && self->shown()) {
        self->challenge_ = std::move(received);
        self->code_->setFocus();
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) self->end(done, failure, QString::fromUtf8(kFailedText));
}

// With a null session nothing opens and done is not called.
void showEmailCodeSignIn(QWidget* parent, OrvoSession* session, std::function<void(bool)> done) {
  if (session) account::openAccountDialog<EmailCodeSignInDialog>(parent, *session, std::move(done));
}

}  // namespace kiv
