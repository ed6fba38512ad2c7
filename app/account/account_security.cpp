/*
 * Shows the account key's state for this computer and runs the operations that change it. Each
 * operation is packed as an Action and handed to refresh(), which runs it, rereads the status and
 * reports a failure, so busy_, message_ and status_ are managed in one place. Operations that need
 * typed input go through ask() first, and the ones that need a password continue in withFactor().
 * Everything visible is derived from that state in update(). Coroutines may resume after the
 * dialog has closed, so they recheck self and shown() after waiting.
 */
#include "account/account_security.h"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "account/dialog_parts.h"
#include "session/orvo_session.h"
#include "ui/theme.h"

namespace kiv {

using account::askChoice;
using account::askText;
using account::failureText;
using account::InputOptions;
using account::plainLabel;

namespace {

// Adds a button with a small explanatory line under it and returns only the button, since the
// caller still has to connect it.
QPushButton* entry(const QString& title, const QString& line, QWidget* parent,
                   QVBoxLayout* layout) {
  auto* button = new QPushButton(title, parent);
  button->setAutoDefault(false);
  layout->addWidget(button);
  auto* note = plainLabel(line, parent);
  note->setFont(ui::Theme::font(12));
  layout->addWidget(note);
  return button;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  return line;
}

}  // namespace

AccountSecurityDialog::AccountSecurityDialog(OrvoSession& session, QWidget* parent)
    : QDialog(parent), session_(&session) {
  setWindowTitle(QStringLiteral("Мои устройства"));
  build();
  // busy_ starts out true, so this first pass already shows the progress bar and hides the status
  // block.
  update();
  // An empty Action makes this a plain status read.
  refresh(QPointer<AccountSecurityDialog>(this), Action());
}

// Destruction by the parent does not pass through done(), so the flag and the key are dealt with
// here as well. The label still exists at this point: child widgets are deleted later, by the base
// destructor.
AccountSecurityDialog::~AccountSecurityDialog() {
  closed_ = true;
  clearKey();
}

void AccountSecurityDialog::done(int code) {
  // Has to precede cancelPrompts(): a coroutine that resumes because its prompt went away must
  // find shown() false and stop.
  closed_ = true;
  account::cancelPrompts(this);
  // The key is shown once: nothing of it stays behind the closed dialog.
  clearKey();
  QDialog::done(code);
}

void AccountSecurityDialog::clearKey() {
  // QString copies share one buffer, so the label lets go of the key first; otherwise a write
  // through recoveryKey_ would detach and leave the label's text as it was. The null check covers
  // a call before build() has made the label.
  if (key_) key_->clear();
  // Wiped before reset(), which by itself would just release the string.
  if (recoveryKey_) account::wipe(*recoveryKey_);
  recoveryKey_.reset();
}

// The code in the loaded status wins when it is a string; otherwise the session's own device code
// is used. The result is empty once the session is gone, and update() then disables the copy
// button.
QString AccountSecurityDialog::shownCode() const {
  if (status_) {
    auto it = status_->find("code");
    if (it != status_->end() && it->is_string()) return jsonText(*it);
  }
  return session_ ? session_->deviceCode() : QString();
}

// Creates every widget once, whatever the account's state; update() decides afterwards which of
// them are visible.
void AccountSecurityDialog::build() {
  setMinimumWidth(440);
  auto* outer = new QVBoxLayout(this);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* layout = new QVBoxLayout(body);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);

  auto* title = plainLabel(windowTitle(), body);
  title->setFont(ui::Theme::font(20, QFont::DemiBold));
  layout->addWidget(title);
  progress_ = account::busyBar(body);
  layout->addWidget(progress_);
  messageLabel_ = plainLabel(QString(), body);
  messageLabel_->setObjectName(QStringLiteral("message"));
  layout->addWidget(messageLabel_);

  statusBox_ = new QWidget(body);
  auto* status = new QVBoxLayout(statusBox_);
  status->setContentsMargins(0, 0, 0, 0);
  statusLine_ = plainLabel(QString(), statusBox_);
  statusLine_->setObjectName(QStringLiteral("statusLine"));
  status->addWidget(statusLine_);
  status->addWidget(plainLabel(QStringLiteral("Код этого компьютера"), statusBox_));
  auto* codeRow = new QHBoxLayout;
  code_ = plainLabel(QString(), statusBox_, true);
  code_->setObjectName(QStringLiteral("deviceCode"));
  code_->setFont(ui::Theme::font(18, QFont::DemiBold));
  copyCode_ = account::iconButton(QStringLiteral("content_copy"), QStringLiteral("Скопировать код"),
                                  statusBox_);
  codeRow->addWidget(code_, 1);
  codeRow->addWidget(copyCode_);
  status->addLayout(codeRow);
  enable_ = new QPushButton(QStringLiteral("Включить ключ аккаунта"), statusBox_);
  enable_->setAutoDefault(false);
  ui::setButtonKind(enable_, ui::ButtonKind::filled);
  status->addWidget(enable_);
  // Groups the two operations open only to a computer that may approve others, so update() can
  // toggle them together.
  approveBox_ = new QWidget(statusBox_);
  auto* approve = new QVBoxLayout(approveBox_);
  approve->setContentsMargins(0, 0, 0, 0);
  confirmDevice_ =
      entry(QStringLiteral("Подтвердить новый компьютер"),
            QStringLiteral("Используй код со своего нового ПК."), approveBox_, approve);
  recoveryKeyButton_ =
      entry(QStringLiteral("Создать ключ восстановления"),
            QStringLiteral("Для входа, если старый ПК недоступен."), approveBox_, approve);
  status->addWidget(approveBox_);
  recover_ = new QPushButton(QStringLiteral("Ввести ключ восстановления"), statusBox_);
  recover_->setAutoDefault(false);
  status->addWidget(recover_);
  lost_ = new QPushButton(QStringLiteral("Старое устройство и ключ потеряны"), statusBox_);
  lost_->setAutoDefault(false);
  ui::setButtonKind(lost_, ui::ButtonKind::text);
  status->addWidget(lost_);
  layout->addWidget(statusBox_);

  keyBox_ = new QWidget(body);
  auto* keyLayout = new QVBoxLayout(keyBox_);
  keyLayout->setContentsMargins(0, 0, 0, 0);
  keyLayout->addWidget(divider(keyBox_));
  keyLayout->addWidget(
      plainLabel(QStringLiteral("Сохрани ключ восстановления в надёжном месте."), keyBox_));
  auto* keyRow = new QHBoxLayout;
  key_ = plainLabel(QString(), keyBox_, true);
  key_->setObjectName(QStringLiteral("recoveryKey"));
  key_->setFont(ui::Theme::font(15, QFont::DemiBold));
  copyKey_ = account::iconButton(QStringLiteral("content_copy"), QStringLiteral("Скопировать ключ"),
                                 keyBox_);
  keyRow->addWidget(key_, 1);
  keyRow->addWidget(copyKey_);
  keyLayout->addLayout(keyRow);
  layout->addWidget(keyBox_);
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout;
  refresh_ = new QPushButton(QStringLiteral("Обновить статус"), this);
  close_ = new QPushButton(QStringLiteral("Закрыть"), this);
  refresh_->setAutoDefault(false);
  close_->setAutoDefault(false);
  ui::setButtonKind(refresh_, ui::ButtonKind::text);
  buttons->addStretch(1);
  buttons->addWidget(refresh_);
  buttons->addWidget(close_);
  outer->addLayout(buttons);

  // The handlers use the dialog as their context object and so are not called after its
  // destruction, which is why they use self without a null test. The coroutines they start have no
  // such protection and check it themselves.
  QPointer<AccountSecurityDialog> self(this);
  connect(copyCode_, &QPushButton::clicked, this, [this] {
    // Read at click time, so the copied code follows the latest status.
    const QString code = shownCode();
    if (!code.isEmpty()) QApplication::clipboard()->setText(code);
  });
  connect(copyKey_, &QPushButton::clicked, this, [this] {
    if (recoveryKey_) QApplication::clipboard()->setText(*recoveryKey_);
  });
  connect(refresh_, &QPushButton::clicked, this, [self] {
    if (!self->busy_) refresh(self, Action());
  });
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);
  connect(enable_, &QPushButton::clicked, this, [self] {
    if (self->busy_) return;
    // The inner function turns the typed password into an Action. Nothing is sent until ask() has
    // the text and refresh() runs that Action.
    ask(
        self, QStringLiteral("Включить ключ аккаунта"), QStringLiteral("Пароль KIV"),
        [self](QString password) -> Action {
          // withFactor() takes its arguments by value, so its coroutine keeps its own copies
          // however long the requests last.
          return [self, password] { return withFactor(self, password, false); };
        },
        std::nullopt, true, QStringLiteral("Подтвердить"));
  });
  connect(confirmDevice_, &QPushButton::clicked, this, [self] {
    if (self->busy_) return;
    ask(
        self, QStringLiteral("Подтвердить новый компьютер"),
        QStringLiteral("Код с нового компьютера"),
        [self](QString code) -> Action {
          // The session is captured on its own, so the Action does not have to go through the
          // dialog when it runs.
          QPointer<OrvoSession> session = self->session_;
          return [session, code] { return session->confirmOwnDevice(code); };
        },
        QStringLiteral("Введи код, который видишь в «Мои устройства» на своём новом ПК."), false,
        QStringLiteral("Подтвердить"));
  });
  connect(recoveryKeyButton_, &QPushButton::clicked, this, [self] {
    // The status is required because its hasRecovery flag chooses between creating a first key and
    // replacing an existing one.
    if (self->busy_ || !self->status_) return;
    newRecoveryKey(self, jsonTrue(*self->status_, "hasRecovery"));
  });
  connect(recover_, &QPushButton::clicked, this, [self] {
    if (self->busy_) return;
    ask(
        self, QStringLiteral("Восстановить доступ"), QStringLiteral("Ключ восстановления"),
        [self](QString key) -> Action {
          QPointer<OrvoSession> session = self->session_;
          return [session, key] { return session->recoverAccount(key); };
        },
        std::nullopt, true, QStringLiteral("Подтвердить"));
  });
  connect(lost_, &QPushButton::clicked, this, [self] {
    if (self->busy_) return;
    ask(
        self, QStringLiteral("Заменить ключ аккаунта?"), QStringLiteral("Пароль KIV"),
        [self](QString password) -> Action {
          // The same path as enabling the key, except that true makes withFactor() end in
          // resetAccountSecurity().
          return [self, password] { return withFactor(self, password, true); };
        },
        QStringLiteral("Используй только если старое устройство и ключ восстановления потеряны. "
                       "Собеседникам понадобится подтвердить новый ключ. Старые сообщения могут "
                       "остаться недоступны на этом ПК."),
        true, QStringLiteral("Заменить ключ"));
  });
}

void AccountSecurityDialog::update() {
  progress_->setVisible(busy_);
  messageLabel_->setVisible(message_.has_value());
  messageLabel_->setText(message_.value_or(QString()));
  // Hidden until a first status has arrived. A later failed refresh keeps the previous status, so
  // the block stays on screen together with the error.
  statusBox_->setVisible(status_.has_value());
  if (status_) {
    const bool configured = jsonTrue(*status_, "configured");
    const bool confirmed = jsonTrue(*status_, "confirmed");
    // All three flags are needed. With configured and confirmed set but canApprove missing, the
    // approve block is hidden, the recovery entry is offered and the "lost" button stays hidden;
    // without confirmed, both the recovery entry and the "lost" button appear.
    const bool canApprove = configured && confirmed && jsonTrue(*status_, "canApprove");
    statusLine_->setText(
        confirmed ? QStringLiteral("Этот компьютер подтверждён.")
        : configured
            ? QStringLiteral("Подтверди этот компьютер со старого ПК или ключом восстановления.")
            : QStringLiteral("Включи ключ аккаунта на компьютере, которым уже пользуешься. "
                             "Собеседники смогут автоматически доверять новым устройствам, "
                             "которые ты подтвердишь."));
    const QString code = shownCode();
    code_->setText(code);
    copyCode_->setEnabled(!code.isEmpty());
    enable_->setVisible(!configured);
    approveBox_->setVisible(canApprove);
    recoveryKeyButton_->setText(jsonTrue(*status_, "hasRecovery")
                                    ? QStringLiteral("Заменить ключ восстановления")
                                    : QStringLiteral("Создать ключ восстановления"));
    recover_->setVisible(configured && !canApprove);
    lost_->setVisible(configured && !confirmed);
  }
  // Depends on the key alone and sits outside the status block, so a new key is shown even when
  // the status read after it failed.
  keyBox_->setVisible(recoveryKey_.has_value());
  key_->setText(recoveryKey_.value_or(QString()));
  // The close and copy buttons are left out on purpose of use: the dialog can be closed and the
  // key copied while a request is running.
  for (QPushButton* b : {enable_, confirmDevice_, recoveryKeyButton_, recover_, lost_, refresh_}) {
    b->setEnabled(!busy_);
  }
}

// Runs an optional action and then reloads the status. An exception from either lands in the same
// catch, so actions report failure simply by throwing.
QCoro::Task<> AccountSecurityDialog::refresh(QPointer<AccountSecurityDialog> self, Action action) {
  if (!self || !self->shown()) co_return;
  self->busy_ = true;
  self->message_.reset();
  self->update();
  QPointer<OrvoSession> session = self->session_;
  try {
    // The action comes first so that the status read below reflects its effect. If it throws, that
    // read is skipped and the old status_ remains. The Action lives in this coroutine's frame, so
    // its captures last as long as the await.
    if (action) co_await action();
    // Tested after the action, because the session can disappear while the action is waiting.
    if (!session) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
    Json status = co_await session->accountSecurity();
    if (self && self->shown()) self->status_ = std::move(status);
  } catch (...) {
    if (self && self->shown()) {
      self->message_ = failureText(std::current_exception(), QString::fromUtf8(kLoadFailedText));
    }
  }
  // Success and failure both end here, so busy_ is lowered on either path as long as the dialog is
  // open.
  if (self && self->shown()) {
    self->busy_ = false;
    self->update();
  }
}

// Every parameter is taken by value: the click handlers pass temporaries, and references to them
// would dangle after the first suspension.
QCoro::Task<> AccountSecurityDialog::ask(QPointer<AccountSecurityDialog> self, QString title,
                                         QString label, std::function<Action(QString)> action,
                                         std::optional<QString> message, bool secret,
                                         QString submit) {
  InputOptions options;
  options.title = title;
  options.label = label;
  options.submit = submit;
  options.secret = secret;
  options.message = message;
  std::optional<QString> text = co_await askText(self, options);
  // Without a text nothing is run. busy_ has not been raised yet, so there is nothing to undo.
  if (!text || !self || !self->shown()) co_return;
  // Built only after the check above, because some of the builders read self->session_.
  Action next = action(*text);
  co_await refresh(self, std::move(next));
}

// Runs as an Action inside refresh(), so busy_ stays raised while the factor prompt is open.
// Returning early is not an error: refresh() then just rereads the status and shows no message.
QCoro::Task<> AccountSecurityDialog::withFactor(QPointer<AccountSecurityDialog> self,
                                                QString password, bool reset) {
  QPointer<OrvoSession> session = self ? self->session_ : nullptr;
  if (!session) co_return;
  Json mfa = Json::object();
  try {
    mfa = co_await session->mfaStatus();
  } catch (...) {
    // The worker refuses the operation itself when a factor was needed.
    mfa = Json::object();
  }
  if (!self || !self->shown() || !session) co_return;
  std::optional<QString> factor;
  if (mfa.is_object() && jsonTrue(mfa, "enabled")) {
    InputOptions options;
    options.title = QStringLiteral("Подтверди действие");
    options.label = QStringLiteral("Код приложения или резервный код");
    options.secret = true;
    std::optional<QString> text = co_await askText(self, options);
    if (!text || !self || !self->shown() || !session) co_return;
    // The factor loses surrounding spaces, while the password is passed on exactly as typed.
    // Without an enabled factor this stays unset, which differs from an empty code.
    factor = text->trimmed();
  }
  if (reset) {
    co_await session->resetAccountSecurity(password, factor);
  } else {
    co_await session->enableAccountSecurity(password, factor);
  }
}

QCoro::Task<> AccountSecurityDialog::newRecoveryKey(QPointer<AccountSecurityDialog> self,
                                                    bool replace) {
  // Only a replacement asks for confirmation, as creating a first key invalidates nothing.
  if (replace) {
    const bool chosen =
        co_await askChoice(self, QStringLiteral("Заменить ключ восстановления?"),
                           QStringLiteral("Старый ключ перестанет открывать хранилище ключей KIV."),
                           QStringLiteral("Отмена"), QStringLiteral("Заменить"));
    if (!chosen || !self || !self->shown()) co_return;
  }
  QPointer<OrvoSession> session = self->session_;
  // Wrapped as an Action so that the request gets the busy state, error text and status reload of
  // refresh().
  Action action = [self, session, replace] { return storeNewKey(self, session, replace); };
  co_await refresh(self, std::move(action));
}

QCoro::Task<> AccountSecurityDialog::storeNewKey(QPointer<AccountSecurityDialog> self,
                                                 QPointer<OrvoSession> session, bool replace) {
  // Caught in refresh(), which turns it into the message shown.
  if (!session) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
  QString key;
  if (replace) {
    key = co_await session->replaceRecoveryKey();
  } else {
    key = co_await session->createRecoveryKey();
  }
  if (self && self->shown()) {
    // The previous key is wiped before the new one takes its place. The new one appears on screen
    // with the update() at the end of refresh().
    self->clearKey();
    self->recoveryKey_ = std::move(key);
  }
}

AccountSecurityDialog* openAccountSecurityDialog(QWidget* parent, OrvoSession& session) {
  return account::openAccountDialog<AccountSecurityDialog>(parent, session);
}

}  // namespace kiv
