#pragma once

// "Активные сессии": the account's signed-in devices, ending one other
// session or all others with the password and, when set, the second factor.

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
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace kiv {

class OrvoSession;

// One listed session as a row shows it.
struct SessionRow {
  QString device;
  QString title;
  // The name for the ending question: "display_name" as given.
  QString name;
  QString line;
  bool current = false;
};

// The rows of an activeSessions answer: the current session first.
QList<SessionRow> sessionRows(const Json& answer);

// The question before an ending: the password and, when needed, the factor.
class EndSessionPrompt : public QDialog {
  Q_OBJECT

 public:
  EndSessionPrompt(const QString& title, bool all, bool needsFactor, QWidget* parent);
  ~EndSessionPrompt() override;

  QLineEdit* password() const { return password_; }
  QLineEdit* factor() const { return factor_; }
  QPushButton* endButton() const { return end_; }
  QPushButton* cancelButton() const { return cancel_; }
  struct Result {
    QString password;
    std::optional<QString> factor;
  };
  const std::optional<Result>& result() const { return result_; }
  void done(int code) override;

 private:
  void trySubmit();

  QLineEdit* password_ = nullptr;
  QLineEdit* factor_ = nullptr;
  QPushButton* end_ = nullptr;
  QPushButton* cancel_ = nullptr;
  std::optional<Result> result_;
};

class ActiveSessionsDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* kLoadFailedText = "Не удалось загрузить сессии.";
  static constexpr const char* kEndFailedText =
      "Не удалось завершить сессию. Проверь пароль и код 2FA.";
  // The factor status could not be read: nothing was asked or ended.
  static constexpr const char* kFactorStatusFailedText =
      "Не удалось проверить двухфакторную защиту. Сессия не завершена.";

  ActiveSessionsDialog(OrvoSession& session, QWidget* parent = nullptr);
  ~ActiveSessionsDialog() override;

  bool busy() const { return busy_; }
  const std::optional<QString>& message() const { return message_; }
  const QList<SessionRow>& rows() const { return rows_; }
  QPushButton* endOthersButton() const { return endOthers_; }

  void done(int code) override;

 private:
  static QCoro::Task<bool> load(QPointer<ActiveSessionsDialog> self);
  static QCoro::Task<> end(QPointer<ActiveSessionsDialog> self, std::optional<QString> device,
                           QString title);

  bool shown() const { return !closed_; }
  void build();
  void update();

  QPointer<OrvoSession> session_;
  std::optional<Json> list_;
  QList<SessionRow> rows_;
  std::optional<QString> message_;
  bool busy_ = true;
  bool closed_ = false;

  QProgressBar* progress_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QWidget* rowsBox_ = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  QList<QPushButton*> endButtons_;
  QPushButton* endOthers_ = nullptr;
  QPushButton* reload_ = nullptr;
  QPushButton* close_ = nullptr;
};

ActiveSessionsDialog* openActiveSessionsDialog(QWidget* parent, OrvoSession& session);

}  // namespace kiv
