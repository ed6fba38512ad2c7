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
    : QDialog(parent), maxLength_(maxLength) {
  setObjectName(QStringLiteral("groupInput"));
  setWindowTitle(title);
  setModal(true);
  setMinimumWidth(360);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 18, 20, 16);
  column->setSpacing(10);
  auto* heading = new QLabel(title, this);
  heading->setTextFormat(Qt::PlainText);
  heading->setFont(ui::Theme::font(18, QFont::DemiBold));
  column->addWidget(heading);
  if (description) {
    auto* text = new QLabel(*description, this);
    text->setObjectName(QStringLiteral("groupInputDescription"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    column->addWidget(text);
  }
  auto* caption = new QLabel(label, this);
  caption->setTextFormat(Qt::PlainText);
  column->addWidget(caption);
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("groupInputField"));
  field_->setAccessibleName(label);
  field_->setPlaceholderText(label);
  if (maxLength_) field_->setMaxLength(*maxLength_);
  column->addWidget(field_);
  counter_ = new QLabel(this);
  counter_->setObjectName(QStringLiteral("groupInputCounter"));
  counter_->setAlignment(Qt::AlignRight);
  counter_->setVisible(maxLength_.has_value());
  counter_->setText(counterText());
  column->addWidget(counter_);
  connect(field_, &QLineEdit::textChanged, this, [this] { counter_->setText(counterText()); });
  connect(field_, &QLineEdit::returnPressed, this, &GroupInputDialog::submit);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
  cancel->setObjectName(QStringLiteral("groupInputCancel"));
  cancel->setAutoDefault(false);
  ui::setButtonKind(cancel, ui::ButtonKind::text);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel);
  action_ = new QPushButton(action, this);
  action_->setObjectName(QStringLiteral("groupInputAction"));
  // Enter belongs to the field, which submits through the same rule.
  action_->setAutoDefault(false);
  ui::setButtonKind(action_, ui::ButtonKind::filled);
  connect(action_, &QPushButton::clicked, this, &GroupInputDialog::submit);
  buttons->addWidget(action_);
  column->addLayout(buttons);
  field_->setFocus();
}

QString GroupInputDialog::counterText() const {
  if (!maxLength_) return {};
  return QStringLiteral("%1/%2").arg(field_->text().size()).arg(*maxLength_);
}

void GroupInputDialog::submit() {
  const QString text = field_->text().trimmed();
  if (text.isEmpty()) return;
  value_ = text;
  accept();
}

void keepEnterInFields(QWidget* root) {
  for (auto* b : root->findChildren<QPushButton*>()) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
}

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
  QObject::connect(dialog, &QDialog::finished, wait.get(), [wait] { wait->end(); });
  QObject::connect(dialog, &QObject::destroyed, wait.get(), [wait] { wait->end(); });
  if (guard && !guard->isVisible()) guard->open();
  if (!wait->done) co_await qCoro(wait.get(), &DialogWait::ended);
}

QCoro::Task<std::optional<QString>> groupInput(QWidget* context, QString action, QString label,
                                               QString title, std::optional<QString> description,
                                               std::optional<int> maxLength) {
  if (!context) co_return std::nullopt;
  QPointer<GroupInputDialog> dialog =
      new GroupInputDialog(action, label, title, description, maxLength, context->window());
  ui::Theme::apply(dialog);
  co_await waitForDialog(dialog);
  std::optional<QString> result;
  if (dialog) {
    if (dialog->result() == QDialog::Accepted) result = dialog->value();
    dialog->hide();
    dialog->deleteLater();
  }
  co_return result;
}

}  // namespace kiv::servers
