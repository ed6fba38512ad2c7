/*
 * Builds a small form with a hint, one line edit and two buttons, and hands the typed text back
 * through code(). Enter in the field and the "Сверить" button both end in accept(), while "Отмена"
 * ends in reject(), so the caller tells the outcomes apart by the dialog's result code. The text
 * is read straight from field_, so the dialog must still exist when code() is called.
 */
#include "chat/device_code_dialog.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "chat/chat_dialogs.h"
#include "ui/theme.h"

namespace kiv {

PeerCodeDialog::PeerCodeDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("peerCodeDialog"));
  setWindowTitle(QStringLiteral("Сверить код собеседника"));
  setFixedWidth(360);
  auto* column = new QVBoxLayout(this);
  auto* heading = plainText(QStringLiteral("Сверить код собеседника"), this);
  heading->setFont(ui::Theme::font(16, QFont::DemiBold));
  column->addWidget(heading);
  auto* hint = plainText(QStringLiteral("Попроси собеседника открыть «Настройки → Мои устройства». "
                                        "Сверь код с ним по звонку или при личной встрече."),
                         this, "peerCodeHint");
  hint->setWordWrap(true);
  column->addWidget(hint);
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("peerCode"));
  field_->setAccessibleName(QStringLiteral("Код собеседника"));
  field_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  connect(field_, &QLineEdit::returnPressed, this, &QDialog::accept);
  column->addWidget(field_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
  cancel->setObjectName(QStringLiteral("cancelCode"));
  // QDialog passes Enter to an auto-default button. With this off on both buttons, Enter in the
  // field acts through returnPressed alone and can't press "Отмена".
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* check = new QPushButton(QStringLiteral("Сверить"), this);
  check->setObjectName(QStringLiteral("checkCode"));
  check->setAutoDefault(false);
  connect(check, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(cancel);
  buttons->addWidget(check);
  column->addLayout(buttons);
  field_->setFocus();
}

QString PeerCodeDialog::code() const { return field_->text(); }

}  // namespace kiv
