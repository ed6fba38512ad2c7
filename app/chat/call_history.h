#pragma once

// The call log: the one-to-one calls found in the newest history page of
// every one-to-one chat, newest first, filtered by direction. Choosing a
// row closes the dialog with that call and its chat.

#include <optional>

#include <QDialog>
#include <QList>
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

#include "session/models.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace kiv {

class OrvoSession;

struct RoomMessage {
  ChatMessage message;
  Room room;
};

struct CallLog {
  QList<RoomMessage> calls;  // newest first
  bool incomplete = false;
};

class CallHistory : public QDialog {
  Q_OBJECT
 public:
  explicit CallHistory(OrvoSession* session, QWidget* parent = nullptr);
  ~CallHistory() override;

  const std::optional<RoomMessage>& chosen() const { return chosen_; }
  const std::optional<CallLog>& log() const { return log_; }
  const QString& filter() const { return filter_; }
  void setFilter(const QString& filter);
  // The calls shown under the current filter.
  QList<RoomMessage> shown() const;
  // The caller of a call, when known.
  static std::optional<QString> initiator(const ChatMessage& message);

 private:
  QCoro::Task<> load();
  void rebuild();

  QPointer<OrvoSession> session_;
  bool closed_ = false;
  QString filter_ = QStringLiteral("all");
  std::optional<CallLog> log_;
  std::optional<RoomMessage> chosen_;
  QProgressBar* progress_ = nullptr;
  QWidget* content_ = nullptr;
  QComboBox* filterBox_ = nullptr;
  QLabel* incomplete_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
};

}  // namespace kiv
