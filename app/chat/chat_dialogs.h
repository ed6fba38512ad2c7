#pragma once

// The chat view's dialogs open window-modal without a nested event loop and
// are awaited: a late result is checked against the view by the caller.

#include <memory>

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QString>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

#include "session/shared_result.h"

namespace kiv {

// Opens the dialog and completes with its result code when it closes;
// Rejected when it is destroyed first. The caller deletes it afterwards.
inline QCoro::Task<int> awaitDialog(QDialog* dialog) {
  auto result = std::make_shared<SharedResult<int>>();
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [result](int code) { result->complete(code); });
  QObject::connect(dialog, &QObject::destroyed, [result] { result->complete(QDialog::Rejected); });
  dialog->open();
  co_return co_await result->wait();
}

inline QLabel* plainText(const QString& text, QWidget* parent, const char* name = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  if (name) label->setObjectName(QString::fromLatin1(name));
  return label;
}

// A row of a dialog's list that reports a left click.
class ClickableRow : public QWidget {
  Q_OBJECT
 public:
  explicit ClickableRow(QWidget* parent = nullptr);

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

// A titled dialog with a list of choices as buttons; completes with the
// index of the chosen one, or -1 when it is dismissed.
QCoro::Task<int> chooseOne(QWidget* parent, QString title, QStringList choices,
                           const char* objectName, int current = -1);

}  // namespace kiv
