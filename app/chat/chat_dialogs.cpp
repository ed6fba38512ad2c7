// Small shared pieces of the chat view's dialogs.

#include "chat/chat_dialogs.h"

#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv {

// Strong focus lets a row be reached with Tab as well as by clicking; without it keyPressEvent
// would get no keys. The hover attribute repaints the row when the pointer enters or leaves.
ClickableRow::ClickableRow(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

// The click counts on release and inside the row, so pressing and then dragging off the row
// cancels it.
void ClickableRow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
      isEnabled())
    emit clicked();
  QWidget::mouseReleaseEvent(event);
}

void ClickableRow::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
       event->key() == Qt::Key_Space) &&
      isEnabled()) {
    emit clicked();
    // The key stops here. The base class would ignore it and pass it up to the dialog, where Enter
    // can press the default button.
    return;
  }
  QWidget::keyPressEvent(event);
}

QCoro::Task<int> chooseOne(QWidget* parent, QString title, QStringList choices,
                           const char* objectName, int current) {
  QPointer<QDialog> dialog = new QDialog(parent);
  dialog->setObjectName(QString::fromLatin1(objectName));
  dialog->setWindowTitle(title);
  auto* column = new QVBoxLayout(dialog);
  auto* heading = plainText(title, dialog);
  heading->setFont(ui::Theme::font(16, QFont::DemiBold));
  column->addWidget(heading);
  // Stays -1 unless a button sets it, so closing the dialog any other way reports no choice.
  auto chosen = std::make_shared<int>(-1);
  for (int i = 0; i < choices.size(); ++i) {
    auto* b = new QPushButton(dialog);
    b->setObjectName(QStringLiteral("choice%1").arg(i));
    // Button texts take "&" as a mnemonic; these are the program's own.
    b->setText(choices[i]);
    b->setFlat(true);
    // Otherwise Enter could press a choice the user never picked.
    b->setAutoDefault(false);
    if (i == current)
      b->setIcon(ui::Icons::icon(QStringLiteral("check"), ui::Theme::scheme().primary));
    QObject::connect(b, &QPushButton::clicked, dialog, [chosen, i, d = dialog.data()] {
      *chosen = i;
      d->accept();
    });
    column->addWidget(b);
  }
  co_await awaitDialog(dialog);
  // The pointer is null here if the parent took the dialog down during the wait.
  if (dialog) dialog->deleteLater();
  co_return *chosen;
}

}  // namespace kiv
