/*
 * Supplies the widgets and prompts that account dialogs are put together from. A prompt is opened
 * without blocking, and its coroutine waits for the finished signal, then reads the outcome and
 * schedules the deletion. Because the coroutine resumes inside that signal, a result must be
 * stored before the dialog closes, and the dialog must not be deleted on the spot.
 */
#include "account/dialog_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "session/session_errors.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv::account {

// Rethrows to sort the error by its type. The pointer must hold an exception, as rethrowing a null
// one is undefined.
QString failureText(std::exception_ptr error, const QString& fallback) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const UserMessageError& e) {
    return e.message();
  } catch (...) {
    return fallback;
  }
}

// The fill comes first because clearing merely lets the buffer go. A shared buffer is detached by
// the fill, so other copies keep their text and need their own wipe.
void wipe(QString& secret) {
  secret.fill(QChar(u'\0'));
  secret.clear();
  secret.squeeze();
}

QLabel* plainLabel(const QString& text, QWidget* parent, bool selectable) {
  auto* label = new QLabel(parent);
  // Plain format shows markup literally: a name such as <b>Ann</b> appears with its tags.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setText(text);
  if (selectable) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  }
  return label;
}

QPushButton* iconButton(const QString& icon, const QString& tip, QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setToolTip(tip);
  // An icon alone gives a screen reader nothing to say, so the tip serves as the name too.
  button->setAccessibleName(tip);
  button->setAutoDefault(false);
  if (ui::Icons::available()) {
    button->setIcon(ui::Icons::icon(icon, ui::Theme::scheme().onSurfaceVariant, 20));
    button->setFixedWidth(ui::metrics::kControlHeight);
    ui::setButtonKind(button, ui::ButtonKind::text);
  } else {
    button->setText(tip);
  }
  return button;
}

QProgressBar* busyBar(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  // An empty range makes the bar show endless motion rather than a percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setMaximumHeight(4);
  return bar;
}

// The row has no parent yet; the caller has to add it to a layout, which then owns it.
QHBoxLayout* buttonRow(QPushButton* cancel, QPushButton* confirm) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(cancel);
  row->addWidget(confirm);
  ui::setButtonKind(cancel, ui::ButtonKind::text);
  ui::setButtonKind(confirm, ui::ButtonKind::filled);
  return row;
}

DeviceInput::DeviceInput(const InputOptions& options, QWidget* parent) : QDialog(parent) {
  setWindowTitle(options.title);
  setMinimumWidth(380);
  auto* layout = new QVBoxLayout(this);
  auto* title = plainLabel(options.title, this);
  title->setFont(ui::Theme::font(18, QFont::DemiBold));
  layout->addWidget(title);
  if (options.message) layout->addWidget(plainLabel(*options.message, this));
  layout->addWidget(plainLabel(options.label, this));
  field_ = new QLineEdit(this);
  field_->setAccessibleName(options.label);
  field_->setPlaceholderText(options.label);
  // No completion, no suggestions, nothing the platform might remember.
  field_->setInputMethodHints(
      Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
      (options.secret ? Qt::ImhSensitiveData | Qt::ImhHiddenText : Qt::ImhNone));
  if (options.secret) field_->setEchoMode(QLineEdit::Password);
  layout->addWidget(field_);
  cancel_ = new QPushButton(QStringLiteral("Отмена"), this);
  submit_ = new QPushButton(options.submit, this);
  // Enter already submits through returnPressed; an auto-default button would react to the same
  // key as well.
  cancel_->setAutoDefault(false);
  submit_->setAutoDefault(false);
  layout->addLayout(buttonRow(cancel_, submit_));
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(submit_, &QPushButton::clicked, this, &DeviceInput::trySubmit);
  connect(field_, &QLineEdit::returnPressed, this, &DeviceInput::trySubmit);
  field_->setFocus();
}

DeviceInput::~DeviceInput() {
  if (result_) wipe(*result_);
}

// White space counts only for the emptiness test. Two spaces leave the dialog open, while " ab "
// is stored with its spaces, since they may be part of a password.
void DeviceInput::trySubmit() {
  if (field_->text().trimmed().isEmpty()) return;
  // Stored before accept(), which runs done() and so clears the field before the waiting coroutine
  // reads the result.
  result_ = field_->text();
  accept();
}

void DeviceInput::done(int code) {
  // The field's copy of a password or key goes with the dialog.
  field_->clear();
  QDialog::done(code);
}

QCoro::Task<std::optional<QString>> askText(QWidget* parent, InputOptions options) {
  QPointer<DeviceInput> input = new DeviceInput(options, parent);
  input->open();
  input->field()->setFocus();
  DialogFinished finished(input.data());
  co_await finished;
  // The parent may delete the input while it is open; that counts as cancelled. A cancelled input
  // has no result either, so both give none.
  if (!input) co_return std::nullopt;
  std::optional<QString> text = input->result();
  // Deletion is deferred because this runs inside the dialog's own finished signal.
  input->deleteLater();
  co_return text;
}

ChoiceDialog::ChoiceDialog(const QString& title, const QString& text, const QString& cancel,
                           const QString& confirm, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(title);
  setMinimumWidth(360);
  auto* layout = new QVBoxLayout(this);
  auto* heading = plainLabel(title, this);
  heading->setFont(ui::Theme::font(18, QFont::DemiBold));
  layout->addWidget(heading);
  if (!text.isEmpty()) layout->addWidget(plainLabel(text, this));
  cancel_ = new QPushButton(cancel, this);
  confirm_ = new QPushButton(confirm, this);
  layout->addLayout(buttonRow(cancel_, confirm_));
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(confirm_, &QPushButton::clicked, this, &QDialog::accept);
}

// A dialog deleted before an answer yields Rejected, so it reads as a refusal.
QCoro::Task<bool> askChoice(QWidget* parent, QString title, QString text, QString cancel,
                            QString confirm) {
  QPointer<ChoiceDialog> dialog = new ChoiceDialog(title, text, cancel, confirm, parent);
  dialog->open();
  DialogFinished finished(dialog.data());
  const int code = co_await finished;
  if (dialog) dialog->deleteLater();
  co_return code == QDialog::Accepted;
}

// Reaches visible dialogs that are direct children of parent, whatever their class. Rejecting one
// resumes its waiting coroutine within the loop; askText() and askChoice() defer deletion, so the
// prompt is still valid when reject() returns.
void cancelPrompts(QWidget* parent) {
  for (auto* prompt : parent->findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
    if (prompt->isVisible()) prompt->reject();
  }
}

}  // namespace kiv::account
