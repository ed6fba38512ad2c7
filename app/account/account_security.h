#pragma once

// "Мои устройства": the account key, this computer's confirmation and code,
// confirming a new computer and the recovery key.

#include <functional>
#include <optional>

#include <QDialog>
#include <QPointer>
#include <QString>

#include "session/json.h"

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace kiv {

class OrvoSession;

class AccountSecurityDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* kLoadFailedText = "Не удалось проверить устройства.";

  AccountSecurityDialog(OrvoSession& session, QWidget* parent = nullptr);
  ~AccountSecurityDialog() override;

  bool busy() const { return busy_; }
  const std::optional<QString>& message() const { return message_; }
  const std::optional<Json>& status() const { return status_; }
  // The recovery key handed out while the dialog is open.
  const std::optional<QString>& recoveryKey() const { return recoveryKey_; }
  QString shownCode() const;

  void done(int code) override;

 private:
  using Action = std::function<QCoro::Task<>()>;
  static QCoro::Task<> refresh(QPointer<AccountSecurityDialog> self, Action action);
  static QCoro::Task<> ask(QPointer<AccountSecurityDialog> self, QString title, QString label,
                           std::function<Action(QString)> action, std::optional<QString> message,
                           bool secret, QString submit);
  // Asks for the second-factor code when the account has one; none when the
  // prompt was cancelled.
  static QCoro::Task<> withFactor(QPointer<AccountSecurityDialog> self, QString password,
                                  bool reset);
  static QCoro::Task<> newRecoveryKey(QPointer<AccountSecurityDialog> self, bool replace);
  static QCoro::Task<> storeNewKey(QPointer<AccountSecurityDialog> self,
                                   QPointer<OrvoSession> session, bool replace);

  bool shown() const { return !closed_; }
  void build();
  void update();
  void clearKey();

  QPointer<OrvoSession> session_;
  std::optional<Json> status_;
  std::optional<QString> message_;
  std::optional<QString> recoveryKey_;
  bool busy_ = true;
  bool closed_ = false;

  QProgressBar* progress_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QWidget* statusBox_ = nullptr;
  QLabel* statusLine_ = nullptr;
  QLabel* code_ = nullptr;
  QPushButton* copyCode_ = nullptr;
  QPushButton* enable_ = nullptr;
  QWidget* approveBox_ = nullptr;
  QPushButton* confirmDevice_ = nullptr;
  QPushButton* recoveryKeyButton_ = nullptr;
  QPushButton* recover_ = nullptr;
  QPushButton* lost_ = nullptr;
  QWidget* keyBox_ = nullptr;
  QLabel* key_ = nullptr;
  QPushButton* copyKey_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* close_ = nullptr;
};

// The settings menu's entry: shows the dialog over parent; it deletes itself
// when closed.
AccountSecurityDialog* openAccountSecurityDialog(QWidget* parent, OrvoSession& session);

}  // namespace kiv
