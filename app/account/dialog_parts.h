#pragma once

// Pieces the account dialogs share: the failure text of a request, the
// one-field input and the two-button question, each awaited without a
// nested event loop.

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QDialog>
#include <QPointer>
#include <QString>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <coroutine>

#include <qcoro/qcorotask.h>
#endif

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace kiv {
class OrvoSession;
}

namespace kiv::account {

#ifndef Q_MOC_RUN
// Awaits the end of a shown dialog and gives its result code; Rejected
// when the dialog is deleted first. Resumes inside the signal, so the dialog
// is still there to be read. Await it as a named local.
class DialogFinished {
 public:
  explicit DialogFinished(QDialog* dialog) : state_(std::make_shared<State>()) {
    state_->dialog = dialog;
  }

  bool await_ready() const noexcept { return state_->dialog.isNull(); }
  void await_suspend(std::coroutine_handle<> waiting) {
    // Copies share the state, so whichever copy the compiler suspends on,
    // the one resumption reads the same code.
    std::shared_ptr<State> state = state_;
    state->finished =
        QObject::connect(state->dialog.data(), &QDialog::finished, [state, waiting](int code) {
          state->code = code;
          state->disconnect();
          waiting.resume();
        });
    state->destroyed =
        QObject::connect(state->dialog.data(), &QObject::destroyed, [state, waiting] {
          state->disconnect();
          waiting.resume();
        });
  }
  int await_resume() const noexcept { return state_->code; }

 private:
  struct State {
    QPointer<QDialog> dialog;
    QMetaObject::Connection finished;
    QMetaObject::Connection destroyed;
    int code = QDialog::Rejected;
    void disconnect() {
      QObject::disconnect(finished);
      QObject::disconnect(destroyed);
    }
  };
  std::shared_ptr<State> state_;
};
#endif

// Opens an account dialog on the session, deleted once closed; `done`, when
// given, learns whether it ended accepted.
template <class Dialog>
Dialog* openAccountDialog(QWidget* parent, OrvoSession& session,
                          std::function<void(bool)> done = {}) {
  auto* dialog = new Dialog(session, parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  if (done)
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [done = std::move(done)](int result) { done(result == QDialog::Accepted); });
  dialog->open();
  return dialog;
}

// The worker's Russian text for an error-code failure, else the fallback.
QString failureText(std::exception_ptr error, const QString& fallback);

// Overwrites a secret's characters before letting it go.
void wipe(QString& secret);

// A label for text the worker or a peer sent: plain, wrapping, selectable.
QLabel* plainLabel(const QString& text, QWidget* parent, bool selectable = false);

// The thin busy bar of an account dialog.
QProgressBar* busyBar(QWidget* parent);
// Cancel and the main button, right-aligned, as text and filled buttons.
QHBoxLayout* buttonRow(QPushButton* cancel, QPushButton* confirm);

// A small button with a Material icon and a tooltip; the tooltip is its text
// where the icon font is missing.
QPushButton* iconButton(const QString& icon, const QString& tip, QWidget* parent);

struct InputOptions {
  QString title;
  QString label;
  QString submit = QStringLiteral("Подтвердить");
  bool secret = false;
  std::optional<QString> message;
};

// One single-line field; closes with the text as typed once it holds more
// than white space.
class DeviceInput : public QDialog {
  Q_OBJECT

 public:
  DeviceInput(const InputOptions& options, QWidget* parent);
  ~DeviceInput() override;

  QLineEdit* field() const { return field_; }
  QPushButton* submitButton() const { return submit_; }
  QPushButton* cancelButton() const { return cancel_; }
  // The text once submitted.
  const std::optional<QString>& result() const { return result_; }
  void done(int code) override;

 private:
  void trySubmit();

  QLineEdit* field_ = nullptr;
  QPushButton* submit_ = nullptr;
  QPushButton* cancel_ = nullptr;
  std::optional<QString> result_;
};

// Shows the input over parent and gives its text, or none when cancelled.
QCoro::Task<std::optional<QString>> askText(QWidget* parent, InputOptions options);

// A question with a cancelling and a confirming button.
class ChoiceDialog : public QDialog {
  Q_OBJECT

 public:
  ChoiceDialog(const QString& title, const QString& text, const QString& cancel,
               const QString& confirm, QWidget* parent);
  QPushButton* confirmButton() const { return confirm_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  QPushButton* confirm_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// True only when the confirming button was chosen.
QCoro::Task<bool> askChoice(QWidget* parent, QString title, QString text, QString cancel,
                            QString confirm);

// Closes every input and question still open over parent, as cancelled.
void cancelPrompts(QWidget* parent);

}  // namespace kiv::account
