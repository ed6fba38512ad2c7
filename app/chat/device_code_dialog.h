#pragma once

// The partner's device code, typed by the user after reading it out with
// the partner. The dialog only collects the text; the worker compares it.

#include <QDialog>
#include <QString>

class QLineEdit;

namespace kiv {

class PeerCodeDialog : public QDialog {
  Q_OBJECT
 public:
  explicit PeerCodeDialog(QWidget* parent = nullptr);
  // The field's text, as typed.
  QString code() const;

 private:
  QLineEdit* field_ = nullptr;
};

}  // namespace kiv
