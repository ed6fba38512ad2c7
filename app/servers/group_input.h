#pragma once

// The one-line input dialog of the whole app: names of groups, servers,
// channels and categories, an invitation's recipient, a device code. It
// returns the trimmed text, never empty, or none when cancelled.

#include <exception>
#include <optional>
#include <type_traits>

#include <QDialog>
#include <QPointer>
#include <QString>

#include "shell/dialog_kit.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kiv::servers {

class GroupInputDialog : public ShellDialog {
  Q_OBJECT
 public:
  GroupInputDialog(const QString& action, const QString& label, const QString& title,
                   const std::optional<QString>& description, std::optional<int> maxLength,
                   QWidget* parent = nullptr);

  // The trimmed text once submitted; none until then or when cancelled.
  const std::optional<QString>& value() const { return value_; }
  QLineEdit* field() const { return field_; }
  QPushButton* actionButton() const { return action_; }
  // "typed / allowed" while a limit is set; empty otherwise.
  QString counterText() const;
  // Submits the current text; a blank text keeps the dialog open.
  void submit();

 private:
  QLineEdit* field_ = nullptr;
  QPushButton* action_ = nullptr;
  QLabel* counter_ = nullptr;
  std::optional<int> maxLength_;
  std::optional<QString> value_;
};

// Wakes the task that waits for a dialog, whether it finished or was
// destroyed with its window.
class DialogWait : public QObject {
  Q_OBJECT
 public:
  bool done = false;
  void end() {
    if (done) return;
    done = true;
    emit ended();
  }
 signals:
  void ended();
};

// The worker's user text of a failure that carries one, else the fallback;
// a state failure or a time-out gets the fallback.
QString userFailureText(std::exception_ptr error, const QString& fallback);

// Enter belongs to the dialog's fields: no button under `root` takes it.
void keepEnterInFields(QWidget* root);

// Waits for the dialog to finish or to be destroyed.
QCoro::Task<> waitForDialog(QDialog* dialog);

// Waits for the dialog, then answers what `read` takes from it when it was
// accepted (an empty value otherwise) and lets it go.
template <typename Dialog, typename Read>
QCoro::Task<std::invoke_result_t<Read, Dialog&>> dialogOutcome(QPointer<Dialog> dialog, Read read) {
  co_await waitForDialog(dialog);
  std::invoke_result_t<Read, Dialog&> outcome{};
  if (dialog) {
    if (dialog->result() == QDialog::Accepted) outcome = read(*dialog);
    dialog->hide();
    dialog->deleteLater();
  }
  co_return outcome;
}

QCoro::Task<std::optional<QString>> groupInput(QWidget* context, QString action, QString label,
                                               QString title,
                                               std::optional<QString> description = std::nullopt,
                                               std::optional<int> maxLength = std::nullopt);

}  // namespace kiv::servers
