#pragma once

// "Двухфакторная защита": the account's authenticator factor with its
// recovery codes: status, setup by QR code or key, turning off, new codes.

#include <optional>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace kiv {

class OrvoSession;

// The authenticator's key URI for the account: otpauth://totp/KIV:<localpart>?...
QString authenticatorUri(const QString& userId, const QString& key);

// A QR symbol at error-correction level M in its smallest version: rows of
// dark (true) and light modules; empty when the text does not fit.
std::vector<std::vector<bool>> qrModules(const QString& text);

class AccountMfaDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* kUnavailableText = "Двухфакторная защита пока недоступна.";
  static constexpr const char* kFailedText = "Не удалось изменить двухфакторную защиту.";

  AccountMfaDialog(OrvoSession& session, QWidget* parent = nullptr);
  ~AccountMfaDialog() override;

  bool busy() const { return busy_; }
  const std::optional<bool>& enabled() const { return enabled_; }
  const std::optional<QString>& message() const { return message_; }
  const std::optional<QString>& setupKey() const { return setupKey_; }
  const QStringList& recoveryCodes() const { return codes_; }
  QLineEdit* passwordField() const { return password_; }
  QLineEdit* codeField() const { return code_; }
  QPushButton* mainButton() const { return main_; }
  QPushButton* rotateButton() const { return rotate_; }
  QPushButton* closeButton() const { return close_; }
  QWidget* qrView() const { return qr_; }

  void done(int code) override;
  void reject() override;

 private:
  static QCoro::Task<> load(QPointer<AccountMfaDialog> self);
  static QCoro::Task<> apply(QPointer<AccountMfaDialog> self, bool rotate);

  bool shown() const { return !closed_; }
  void build();
  void update();
  void forgetSecrets();

  QPointer<OrvoSession> session_;
  std::optional<bool> enabled_;
  bool busy_ = true;
  bool closed_ = false;
  std::optional<QString> message_;
  std::optional<QString> setupKey_;
  QStringList codes_;
  bool showKey_ = false;

  QWidget* statusBox_ = nullptr;
  QLabel* statusText_ = nullptr;
  QLineEdit* password_ = nullptr;
  QVBoxLayout* statusCodeSlot_ = nullptr;
  QWidget* setupBox_ = nullptr;
  QWidget* qr_ = nullptr;
  QVBoxLayout* setupCodeSlot_ = nullptr;
  QPushButton* showKeyButton_ = nullptr;
  QWidget* keyBox_ = nullptr;
  QLabel* key_ = nullptr;
  QWidget* codesBox_ = nullptr;
  QWidget* codesGrid_ = nullptr;
  QLineEdit* code_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* rotate_ = nullptr;
  QPushButton* main_ = nullptr;
};

AccountMfaDialog* openAccountMfaDialog(QWidget* parent, OrvoSession& session);

}  // namespace kiv
