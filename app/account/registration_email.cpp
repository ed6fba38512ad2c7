/*
 * Registers an account in two presses of one button. The first press checks the fields and asks
 * the session to mail a link, and the reply is kept in verification_; the second passes that reply
 * with login and password to signIn(). Whether verification_ has a value tells the steps apart,
 * both in submit() and in update(), which swaps the input fields for the note about the sent mail.
 * The hidden fields keep their text, since the second press reads login and password from them
 * again. done() drops the reply and clears the password on closing.
 */
#include "account/registration_email.h"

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

EmailRegistrationDialog::EmailRegistrationDialog(OrvoSession& session, QWidget* parent)
    : EmailStepsDialog(session, parent) {
  build();
  update();
  email_->setFocus();
}

EmailRegistrationDialog::~EmailRegistrationDialog() { markClosed(); }

// Both accept() and reject() arrive here, and marking the dialog closed first makes a submit()
// that resumes later discard its result.
void EmailRegistrationDialog::done(int code) {
  markClosed();
  verification_.reset();
  password_->clear();
  QDialog::done(code);
}

void EmailRegistrationDialog::build() {
  setMinimumWidth(420);
  auto* layout = new QVBoxLayout(this);
  title_ = plainLabel(QString(), this);
  title_->setFont(ui::Theme::font(20, QFont::DemiBold));
  layout->addWidget(title_);
  fields_ = new QWidget(this);
  auto* fields = new QVBoxLayout(fields_);
  fields->setContentsMargins(0, 0, 0, 0);
  email_ = field(QStringLiteral("Электронная почта"), fields_);
  email_->setInputMethodHints(email_->inputMethodHints() | Qt::ImhEmailCharactersOnly);
  login_ = field(QStringLiteral("Логин KIV"), fields_);
  password_ = field(QStringLiteral("Пароль"), fields_);
  password_->setEchoMode(QLineEdit::Password);
  password_->setInputMethodHints(password_->inputMethodHints() | Qt::ImhSensitiveData |
                                 Qt::ImhHiddenText);
  fields->addWidget(email_);
  fields->addWidget(login_);
  fields->addWidget(password_);
  auto* helper = plainLabel(QStringLiteral("Минимум 12 символов"), fields_);
  helper->setFont(ui::Theme::font(12));
  fields->addWidget(helper);
  layout->addWidget(fields_);
  sent_ = new QWidget(this);
  auto* sent = new QVBoxLayout(sent_);
  sent->setContentsMargins(0, 0, 0, 0);
  sentText_ = plainLabel(QString(), sent_);
  sentText_->setObjectName(QStringLiteral("sentText"));
  sent->addWidget(sentText_);
  change_ = new QPushButton(QStringLiteral("Изменить адрес или отправить письмо снова"), sent_);
  change_->setAutoDefault(false);
  ui::setButtonKind(change_, ui::ButtonKind::text);
  sent->addWidget(change_);
  layout->addWidget(sent_);
  messageLabel_ = plainLabel(QString(), this);
  messageLabel_->setObjectName(QStringLiteral("message"));
  layout->addWidget(messageLabel_);
  progress_ = account::busyBar(this);
  layout->addWidget(progress_);
  cancel_ = new QPushButton(QStringLiteral("Отмена"), this);
  submit_ = new QPushButton(this);
  cancel_->setAutoDefault(false);
  submit_->setAutoDefault(false);
  layout->addLayout(account::buttonRow(cancel_, submit_));

  QPointer<EmailRegistrationDialog> self(this);
  // Only Enter in the password field presses the main button.
  connect(password_, &QLineEdit::returnPressed, this, [self] { submit(self); });
  connect(submit_, &QPushButton::clicked, this, [self] { submit(self); });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (!busy()) QDialog::reject();
  });
  // Going back drops the stored reply but not the typed text, so the next submit asks for a new
  // mail.
  connect(change_, &QPushButton::clicked, this, [this] {
    if (busy()) return;
    verification_.reset();
    message_.reset();
    update();
    email_->setFocus();
  });
}

void EmailRegistrationDialog::update() {
  const bool second = verification_.has_value();
  setWindowTitle(second ? QStringLiteral("Подтверди почту")
                        : QStringLiteral("Регистрация по почте"));
  title_->setText(windowTitle());
  fields_->setVisible(!second);
  for (QLineEdit* e : {email_, login_, password_}) e->setEnabled(!busy());
  sent_->setVisible(second);
  // The address is read from the field, which is hidden while this text shows and so still holds
  // what was sent.
  sentText_->setText(QStringLiteral("Письмо отправлено на ") + email_->text().trimmed() +
                     QStringLiteral(". Открой ссылку в письме, вернись в KIV и нажми «Создать "
                                    "аккаунт»."));
  change_->setEnabled(!busy());
  messageLabel_->setVisible(message_.has_value());
  messageLabel_->setText(message_.value_or(QString()));
  progress_->setVisible(busy());
  cancel_->setEnabled(!busy());
  submit_->setText(second ? QStringLiteral("Создать аккаунт") : QStringLiteral("Отправить письмо"));
  submit_->setEnabled(!busy());
}

QCoro::Task<> EmailRegistrationDialog::submit(QPointer<EmailRegistrationDialog> self) {
  if (!self || self->busy() || !self->shown()) co_return;
  // A login has 3 to 30 characters: one from the first set, then 2 to 29 from the second, which
  // adds the underscore. ann_1 passes, _ann and an do not. Input is trimmed and lowercased before
  // the match, so Ann_1 is accepted as ann_1.
  static const QRegularExpression loginShape(QStringLiteral("^[a-z0-9.=-][a-z0-9._=-]{2,29}$"));
  const QString login = self->login_->text().trimmed().toLower();
  const QString email = self->email_->text().trimmed();
  const QString password = self->password_->text();
  // toUcs4() counts code points, while QString::size() counts UTF-16 units: six emoji outside the
  // basic plane have size 12 but count as 6 and are refused. The password is not trimmed, so
  // spaces at its ends count.
  if (!loginShape.match(login).hasMatch() || password.toUcs4().size() < 12) {
    self->refuse(QStringLiteral("Проверь логин и введи пароль длиной не меньше 12 символов."));
    co_return;
  }
  if (!emailShaped(email)) {
    self->refuse(QStringLiteral("Введи адрес электронной почты."));
    co_return;
  }
  const std::optional<Json> verification = self->verification_;
  if (!self->begin()) co_return;
  QPointer<OrvoSession> session = self->session();
  bool done = false;
  std::exception_ptr failure;
  try {
    if (!session) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
    // If this request fails, verification_ stays set, so the user can open the link and press
    // again without asking for another mail.
    if (verification) {
      co_await session->signIn(login, password, std::nullopt, verification);
      done = true;
    } else {
      Json answer = co_await session->requestRegistrationEmail(email);
      // The reply is stored only while the dialog is open; end() then calls update(), which shows
      // the second step.
      if (self && self->shown()) self->verification_ = std::move(answer);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) self->end(done, failure, QString::fromUtf8(kFailedText));
}

void showEmailRegistration(QWidget* parent, OrvoSession* session, std::function<void(bool)> done) {
  if (session)
    account::openAccountDialog<EmailRegistrationDialog>(parent, *session, std::move(done));
}

}  // namespace kiv
