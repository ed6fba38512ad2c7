#pragma once

// What the two e-mail dialogs of the sign-in screen share: a first press
// that asks the service to send a mail, a second that signs in with what
// the mail gave, one request at a time, with the refusal or failure text
// under the fields.

#include <exception>
#include <optional>

#include <QDialog>
#include <QPointer>
#include <QString>

class QLineEdit;
class QWidget;

namespace kiv {

class OrvoSession;

namespace account {

class EmailStepsDialog : public QDialog {
  Q_OBJECT

 public:
  bool busy() const { return busy_; }
  const std::optional<QString>& message() const { return message_; }
  // Not while a request runs.
  void reject() override;

  // A text field that neither predicts nor capitalizes.
  static QLineEdit* field(const QString& label, QWidget* parent);
  // Whether the text has the shape of an e-mail address.
  static bool emailShaped(const QString& text);

 protected:
  EmailStepsDialog(OrvoSession& session, QWidget* parent);

  // One press: begin() marks the dialog busy, false when a request already
  // runs or the dialog has closed; end() closes it accepted when `done`, else
  // shows the failure's worker text or `failedText`. Nothing is done once
  // the dialog has closed.
  bool begin();
  void end(bool done, std::exception_ptr failure, const QString& failedText);
  OrvoSession* session() const { return session_; }
  // Refuses what was typed with this text, sending nothing.
  void refuse(const QString& text);
  bool shown() const { return !closed_; }
  void markClosed() { closed_ = true; }
  // Shows the state in the widgets.
  virtual void update() = 0;

  std::optional<QString> message_;

 private:
  QPointer<OrvoSession> session_;
  bool busy_ = false;
  bool closed_ = false;
};

}  // namespace account
}  // namespace kiv
