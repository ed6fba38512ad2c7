/*
 * Keeps one request at a time, and the state around it, for dialogs that send in steps. A derived
 * dialog checks its input, calls begin(), awaits its request and then calls end(). Its override of
 * done() must call markClosed(), because closed_ is what stops end() from touching a closed
 * dialog.
 */
#include "account/email_steps.h"

#include <QLineEdit>
#include <QRegularExpression>

#include "account/dialog_parts.h"
#include "session/orvo_session.h"

namespace kiv::account {

EmailStepsDialog::EmailStepsDialog(OrvoSession& session, QWidget* parent)
    : QDialog(parent), session_(&session) {
  setModal(true);
}

void EmailStepsDialog::reject() {
  if (busy_ && !closed_) return;
  QDialog::reject();
}

QLineEdit* EmailStepsDialog::field(const QString& label, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setPlaceholderText(label);
  edit->setAccessibleName(label);
  edit->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  return edit;
}

bool EmailStepsDialog::emailShaped(const QString& text) {
  static const QRegularExpression shape(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
  return shape.match(text).hasMatch();
}

void EmailStepsDialog::refuse(const QString& text) {
  message_ = text;
  update();
}

bool EmailStepsDialog::begin() {
  if (busy_ || !shown()) return false;
  busy_ = true;
  message_.reset();
  update();
  return true;
}

// A failure takes precedence over done. With neither, the dialog stays open for its next step.
void EmailStepsDialog::end(bool done, std::exception_ptr failure, const QString& failedText) {
  if (!shown()) return;
  busy_ = false;
  if (failure) {
    message_ = failureText(failure, failedText);
  } else if (done) {
    accept();
    return;
  }
  update();
}

}  // namespace kiv::account
