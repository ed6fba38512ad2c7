/*
 * Lists the account's signed-in devices and ends one of them or all the others. sessionRows()
 * turns the server's answer into display rows, load() rebuilds the row widgets from them, and
 * end() asks for the password, sends the request and loads the list again. One busy_ flag covers
 * both operations: the click handlers start nothing while it is set. The coroutines recheck the
 * dialog after each wait, because it may have closed in the meantime.
 */
#include "account/active_sessions.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "account/dialog_parts.h"
#include "session/orvo_session.h"
#include "ui/theme.h"

namespace kiv {

using account::plainLabel;

namespace {

constexpr const char* kUnnamedDevice = "Устройство KIV";

// Takes milliseconds since the epoch and formats them in local time. The locale is fixed, so the
// text does not vary with system settings: 0 on a computer set to UTC gives "Jan 1, 1970 · 12:00
// AM".
QString lastSeen(qint64 ms) {
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
  const QLocale english(QLocale::English, QLocale::UnitedStates);
  return english.toString(at, QStringLiteral("MMM d, yyyy")) + QStringLiteral(" · ") +
         english.toString(at, QStringLiteral("h:mm AP"));
}

// Expects an entry whose device_id is text; sessionRows() checks that before calling.
SessionRow rowOf(const Json& entry, const QString& current) {
  SessionRow row;
  row.device = jsonText(entry["device_id"]);
  row.current = row.device == current;
  const bool named = hasText(entry, "display_name");
  row.name = named ? jsonText(entry["display_name"]) : QString::fromUtf8(kUnnamedDevice);
  // name takes the display name as it is, while title also falls back to the default when trimming
  // leaves nothing. The row shows title; the prompt for ending the session gets name.
  row.title = named && !row.name.trimmed().isEmpty() ? row.name : QString::fromUtf8(kUnnamedDevice);
  QStringList parts;
  if (row.current) parts << QStringLiteral("Текущая сессия");
  if (hasInteger(entry, "last_seen_ts")) {
    parts << QStringLiteral("Последняя активность")
          << lastSeen(entry["last_seen_ts"].get<qint64>());
  }
  if (hasText(entry, "last_seen_ip")) parts << jsonText(entry["last_seen_ip"]);
  // Missing parts leave no stray separator. A current session last seen at 0 in UTC, with no
  // address, reads "Текущая сессия · Последняя активность · Jan 1, 1970 · 12:00 AM"; an entry with
  // none of the parts gives an empty line.
  row.line = parts.join(QStringLiteral(" · "));
  return row;
}

}  // namespace

// Puts the current session first and keeps the others in the order of the answer. An answer of the
// wrong shape yields an empty list, and a malformed entry is skipped without losing the rest.
QList<SessionRow> sessionRows(const Json& answer) {
  QList<SessionRow> current;
  QList<SessionRow> others;
  if (!answer.is_object()) return {};
  const QString currentId = hasText(answer, "current") ? jsonText(answer["current"]) : QString();
  auto devices = answer.find("devices");
  if (devices == answer.end() || !devices->is_array()) return {};
  for (const Json& entry : *devices) {
    if (!entry.is_object() || !hasText(entry, "device_id")) continue;
    SessionRow row = rowOf(entry, currentId);
    (row.current ? current : others).push_back(std::move(row));
  }
  return current + others;
}

EndSessionPrompt::EndSessionPrompt(const QString& title, bool all, bool needsFactor,
                                   QWidget* parent)
    : QDialog(parent) {
  const QString heading = all ? QStringLiteral("Завершить все остальные сессии?")
                              : QStringLiteral("Завершить сессию «") + title + QStringLiteral("»?");
  setWindowTitle(heading);
  setMinimumWidth(380);
  auto* layout = new QVBoxLayout(this);
  auto* label = plainLabel(heading, this);
  label->setFont(ui::Theme::font(18, QFont::DemiBold));
  layout->addWidget(label);
  if (all) layout->addWidget(plainLabel(QStringLiteral("Текущая сессия останется открыта."), this));
  password_ = new QLineEdit(this);
  password_->setPlaceholderText(QStringLiteral("Пароль KIV"));
  password_->setAccessibleName(QStringLiteral("Пароль KIV"));
  password_->setEchoMode(QLineEdit::Password);
  password_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhHiddenText |
                                 Qt::ImhNoPredictiveText);
  layout->addWidget(password_);
  // factor_ stays null when no second factor is needed, and trySubmit() and done() rely on that
  // null to tell the two forms apart.
  if (needsFactor) {
    factor_ = new QLineEdit(this);
    factor_->setPlaceholderText(QStringLiteral("Код 2FA или резервный код"));
    factor_->setAccessibleName(QStringLiteral("Код 2FA или резервный код"));
    factor_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    layout->addWidget(factor_);
    connect(factor_, &QLineEdit::returnPressed, this, &EndSessionPrompt::trySubmit);
  }
  cancel_ = new QPushButton(QStringLiteral("Отмена"), this);
  end_ = new QPushButton(QStringLiteral("Завершить"), this);
  // Keeps Enter from clicking a button on top of the returnPressed handlers, which already submit.
  cancel_->setAutoDefault(false);
  end_->setAutoDefault(false);
  layout->addLayout(account::buttonRow(cancel_, end_));
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(end_, &QPushButton::clicked, this, &EndSessionPrompt::trySubmit);
  connect(password_, &QLineEdit::returnPressed, this, &EndSessionPrompt::trySubmit);
  password_->setFocus();
}

// The result has to survive done(), because end() reads it after the prompt has finished; so it is
// wiped only here.
EndSessionPrompt::~EndSessionPrompt() {
  if (result_) {
    account::wipe(result_->password);
    if (result_->factor) account::wipe(*result_->factor);
  }
}

void EndSessionPrompt::trySubmit() {
  const QString password = password_->text();
  const std::optional<QString> factor =
      factor_ ? std::optional<QString>(factor_->text().trimmed()) : std::nullopt;
  // With a required field empty the prompt simply stays open. An unset factor means none was asked
  // for and passes, while an empty one does not.
  if (password.isEmpty() || (factor && factor->isEmpty())) return;
  // Must be stored before accept(), since done() clears both fields.
  result_ = Result{password, factor};
  accept();
}

// Reached by accepting and cancelling alike, so the typed secrets leave the fields either way.
void EndSessionPrompt::done(int code) {
  password_->clear();
  if (factor_) factor_->clear();
  QDialog::done(code);
}

ActiveSessionsDialog::ActiveSessionsDialog(OrvoSession& session, QWidget* parent)
    : QDialog(parent), session_(&session) {
  setWindowTitle(QStringLiteral("Активные сессии"));
  build();
  update();
  load(QPointer<ActiveSessionsDialog>(this));
}

// Covers destruction by the parent, which does not go through done().
ActiveSessionsDialog::~ActiveSessionsDialog() { closed_ = true; }

void ActiveSessionsDialog::done(int code) {
  // Raised before the prompts are cancelled, so that an end() waiting on one resumes to find the
  // dialog closed.
  closed_ = true;
  account::cancelPrompts(this);
  QDialog::done(code);
}

void ActiveSessionsDialog::build() {
  setMinimumWidth(460);
  auto* outer = new QVBoxLayout(this);
  auto* title = plainLabel(windowTitle(), this);
  title->setFont(ui::Theme::font(20, QFont::DemiBold));
  outer->addWidget(title);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  rowsBox_ = new QWidget(scroll);
  rowsLayout_ = new QVBoxLayout(rowsBox_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  // This stretch stays the last item and keeps the rows at the top. load() counts on it: it
  // removes items until one is left and inserts the new rows in front.
  rowsLayout_->addStretch(1);
  scroll->setWidget(rowsBox_);
  outer->addWidget(scroll, 1);
  progress_ = account::busyBar(this);
  outer->addWidget(progress_);
  messageLabel_ = plainLabel(QString(), this);
  messageLabel_->setObjectName(QStringLiteral("message"));
  outer->addWidget(messageLabel_);

  auto* buttons = new QHBoxLayout;
  endOthers_ = new QPushButton(QStringLiteral("Завершить остальные"), this);
  reload_ = new QPushButton(QStringLiteral("Обновить"), this);
  close_ = new QPushButton(QStringLiteral("Закрыть"), this);
  for (QPushButton* b : {endOthers_, reload_, close_}) b->setAutoDefault(false);
  ui::setButtonKind(reload_, ui::ButtonKind::text);
  buttons->addWidget(endOthers_);
  buttons->addStretch(1);
  buttons->addWidget(reload_);
  buttons->addWidget(close_);
  outer->addLayout(buttons);

  QPointer<ActiveSessionsDialog> self(this);
  connect(endOthers_, &QPushButton::clicked, this, [self] {
    // No device means all sessions except the current one; the title is not used in that case.
    if (!self->busy_) end(self, std::nullopt, QString());
  });
  connect(reload_, &QPushButton::clicked, this, [self] {
    if (self->busy_) return;
    // load() lowers busy_ but does not raise it or clear the old message, so its caller does both.
    self->message_.reset();
    self->busy_ = true;
    self->update();
    load(self);
  });
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);
}

void ActiveSessionsDialog::update() {
  progress_->setVisible(busy_);
  messageLabel_->setVisible(message_.has_value());
  messageLabel_->setText(message_.value_or(QString()));
  bool others = false;
  // The button for ending the others is shown only when at least one row is not the current
  // session.
  for (const SessionRow& row : rows_) others = others || !row.current;
  endOthers_->setVisible(others);
  endOthers_->setEnabled(!busy_);
  reload_->setEnabled(!busy_);
  for (QPushButton* b : endButtons_) b->setEnabled(!busy_);
}

// Reports failure through its result instead of throwing, which lets end() choose its own text.
// The result tells whether the request worked, not whether the dialog was still there to show it.
QCoro::Task<bool> ActiveSessionsDialog::load(QPointer<ActiveSessionsDialog> self) {
  if (!self) co_return false;
  bool loaded = true;
  QPointer<OrvoSession> session = self->session_;
  try {
    if (!session) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
    Json answer = co_await session->activeSessions();
    if (self && self->shown()) {
      self->list_ = std::move(answer);
      self->rows_ = sessionRows(*self->list_);
      // The rows are made anew from the answer.
      for (QPushButton* b : std::as_const(self->endButtons_)) b->disconnect();
      self->endButtons_.clear();
      // Stops at one item to spare the trailing stretch.
      while (self->rowsLayout_->count() > 1) {
        QLayoutItem* item = self->rowsLayout_->takeAt(0);
        if (QWidget* w = item->widget()) {
          // Hidden at once because deleteLater() takes effect only on a later turn of the event
          // loop, and the old row would stay visible beside the new ones.
          w->hide();
          w->deleteLater();
        }
        // takeAt() hands the layout item to the caller. Deleting it does not delete the widget,
        // which is why that is scheduled separately.
        delete item;
      }
      int index = 0;
      for (const SessionRow& row : std::as_const(self->rows_)) {
        auto* box = new QWidget(self->rowsBox_);
        box->setObjectName(QStringLiteral("sessionRow"));
        auto* line = new QHBoxLayout(box);
        auto* texts = new QVBoxLayout;
        auto* title = plainLabel(row.title, box);
        title->setObjectName(QStringLiteral("sessionTitle"));
        title->setFont(ui::Theme::font(15, QFont::DemiBold));
        auto* sub = plainLabel(row.line, box);
        sub->setObjectName(QStringLiteral("sessionLine"));
        sub->setFont(ui::Theme::font(12));
        texts->addWidget(title);
        texts->addWidget(sub);
        line->addLayout(texts, 1);
        // The current session gets no button of its own.
        if (!row.current) {
          auto* endButton = account::iconButton(QStringLiteral("logout"),
                                                QStringLiteral("Завершить сессию"), box);
          // Copied because row refers into rows_, which the next load replaces while the handler
          // still needs the values.
          const QString device = row.device;
          const QString name = row.name;
          QObject::connect(endButton, &QPushButton::clicked, self, [self, device, name] {
            if (self && !self->busy_) end(self, device, name);
          });
          self->endButtons_.push_back(endButton);
          line->addWidget(endButton);
        }
        self->rowsLayout_->insertWidget(index++, box);
        box->show();
      }
    }
  } catch (...) {
    loaded = false;
    // The rows already shown are left as they were; only the message changes.
    if (self && self->shown()) self->message_ = QString::fromUtf8(kLoadFailedText);
  }
  if (self && self->shown()) {
    self->busy_ = false;
    self->update();
  }
  co_return loaded;
}

// Stays busy from the first status read until the list has been reloaded, including the time the
// prompt is open, so a second end() cannot start from a button.
QCoro::Task<> ActiveSessionsDialog::end(QPointer<ActiveSessionsDialog> self,
                                        std::optional<QString> device, QString title) {
  if (!self || !self->shown()) co_return;
  self->message_.reset();
  self->busy_ = true;
  self->update();
  QPointer<OrvoSession> session = self->session_;
  // Holds the text to show if the next await throws; it is switched as the work moves on, and null
  // stands for success.
  const char* failure = kEndFailedText;
  try {
    if (!session) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
    // A failed status read is not the password's fault: say so and ask nothing.
    failure = kFactorStatusFailedText;
    Json mfa = co_await session->mfaStatus();
    if (!self || !self->shown()) co_return;
    failure = kEndFailedText;
    const bool needsFactor = mfa.is_object() && jsonTrue(mfa, "enabled");
    // The prompt is a child of the dialog, so it may be destroyed along with it during the wait;
    // the guarded pointer makes that visible below.
    QPointer<EndSessionPrompt> prompt =
        new EndSessionPrompt(title, !device.has_value(), needsFactor, self);
    // open() returns at once, and the coroutine then waits for the prompt to finish without a
    // nested event loop.
    prompt->open();
    account::DialogFinished finished(prompt.data());
    co_await finished;
    std::optional<EndSessionPrompt::Result> result;
    if (prompt) {
      result = prompt->result();
      prompt->deleteLater();
    }
    // A cancelled prompt is not a failure: busy_ is lowered and no message appears.
    if (!result || !self || !self->shown() || !session) {
      if (self && self->shown()) {
        self->busy_ = false;
        self->update();
      }
      co_return;
    }
    // An unset device carries the "all others" choice through to the session.
    co_await session->endSession(device, result->password, result->factor);
    account::wipe(result->password);
    failure = nullptr;
    // By now the session has been ended, so only the reload can fail. load() has then set its own
    // message, and the text chosen here replaces it.
    if (!co_await load(self)) failure = kEndFailedText;
  } catch (...) {
  }
  // Exceptions were swallowed above, so failure alone decides whether a message is shown.
  if (self && self->shown()) {
    if (failure) self->message_ = QString::fromUtf8(failure);
    self->busy_ = false;
    self->update();
  }
}

ActiveSessionsDialog* openActiveSessionsDialog(QWidget* parent, OrvoSession& session) {
  return account::openAccountDialog<ActiveSessionsDialog>(parent, session);
}

}  // namespace kiv
