/*
 * Shows a modal dialog with one text field and hands its text to a coroutine that awaits it.
 * groupInput builds the dialog and passes it to dialogOutcome, which opens it through
 * waitForDialog and resumes when the dialog finishes or is destroyed. Both Enter and the action
 * button go through submit, which stores the trimmed text before accepting, so the text is there
 * when the outcome is read. The remaining helpers turn a caught failure into user text and stop
 * buttons from taking Enter.
 */
#include "servers/group_input.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <qcoro/qcorosignal.h>

#include "session/session_errors.h"
#include "ui/theme.h"

namespace kiv::servers {

GroupInputDialog::GroupInputDialog(const QString& action, const QString& label,
                                   const QString& title, const std::optional<QString>& description,
                                   std::optional<int> maxLength, QWidget* parent)
    : ShellDialog(title, 340, parent), maxLength_(maxLength) {
  setObjectName(QStringLiteral("groupInput"));
  setModal(true);
  if (description) {
    auto* text = plainText(*description, this);
    text->setObjectName(QStringLiteral("groupInputDescription"));
    text->setWordWrap(true);
    text->setStyleSheet(
        QStringLiteral("color: %1;").arg(ui::Theme::scheme().onSurfaceVariant.name()));
    content()->addWidget(text);
  }
  content()->addWidget(plainText(label, this));
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("groupInputField"));
  field_->setAccessibleName(label);
  field_->setInputMethodHints(Qt::ImhNoPredictiveText);
  // The limit counts what is typed, before trimming, and never splits an emoji.
  if (maxLength_) limitField(field_, *maxLength_);
  content()->addWidget(field_);
  counter_ = new QLabel(this);
  counter_->setObjectName(QStringLiteral("groupInputCounter"));
  counter_->setTextFormat(Qt::PlainText);
  counter_->setAlignment(Qt::AlignRight);
  counter_->setVisible(maxLength_.has_value());
  counter_->setText(counterText());
  content()->addWidget(counter_);
  connect(field_, &QLineEdit::textChanged, this, [this] { counter_->setText(counterText()); });
  connect(field_, &QLineEdit::returnPressed, this, &GroupInputDialog::submit);
  auto* cancel = addButton(QStringLiteral("Отмена"));
  cancel->setObjectName(QStringLiteral("groupInputCancel"));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  action_ = addButton(action, true);
  action_->setObjectName(QStringLiteral("groupInputAction"));
  connect(action_, &QPushButton::clicked, this, &GroupInputDialog::submit);
  // Enter belongs to the field, which submits through the same rule.
  keepEnterInFields(this);
  field_->setFocus();
}

// The count is capped at the limit, so with a limit of 10 a text of 12 units still reads "10/10".
// The size is in UTF-16 units, so an emoji outside the basic plane counts as two.
QString GroupInputDialog::counterText() const {
  if (!maxLength_) return {};
  return QStringLiteral("%1/%2")
      .arg(std::min<qsizetype>(field_->text().size(), *maxLength_))
      .arg(*maxLength_);
}

void GroupInputDialog::submit() {
  const QString text = field_->text().trimmed();
  if (text.isEmpty()) return;
  // Set before accept(), because accept() emits finished and the waiting coroutine may read
  // value() from then on.
  value_ = text;
  accept();
}

// Reaches just the buttons that exist at the time of the call, so it has to run after they are
// created and again whenever new ones are added. QDialog otherwise makes its push buttons
// auto-default.
void keepEnterInFields(QWidget* root) {
  for (auto* b : root->findChildren<QPushButton*>()) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
}

// Rethrows the stored exception to learn its type. A null error, another exception type and an
// empty message all end at the fallback.
QString userFailureText(std::exception_ptr error, const QString& fallback) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const UserMessageError& e) {
    if (!e.message().isEmpty()) return e.message();
  } catch (...) {
  }
  return fallback;
}

QCoro::Task<> waitForDialog(QDialog* dialog) {
  QPointer<QDialog> guard(dialog);
  auto wait = std::make_shared<DialogWait>();
  // The lambdas hold the shared state, so it lives as long as the dialog's connections do. Closing
  // and then destroying the dialog calls end() twice, and the second call does nothing.
  QObject::connect(dialog, &QDialog::finished, wait.get(), [wait] { wait->end(); });
  QObject::connect(dialog, &QObject::destroyed, wait.get(), [wait] { wait->end(); });
  if (guard && !guard->isVisible()) guard->open();
  // A signal emitted before this point would be missed by the await, and the coroutine would then
  // wait for good; the flag covers that case.
  if (!wait->done) co_await qCoro(wait.get(), &DialogWait::ended);
}

QCoro::Task<std::optional<QString>> groupInput(QWidget* context, QString action, QString label,
                                               QString title, std::optional<QString> description,
                                               std::optional<int> maxLength) {
  if (!context) co_return std::nullopt;
  QPointer<GroupInputDialog> dialog =
      new GroupInputDialog(action, label, title, description, maxLength, context);
  ui::Theme::apply(dialog);
  co_return co_await dialogOutcome(dialog, [](GroupInputDialog& d) { return d.value(); });
}

}  // namespace kiv::servers
