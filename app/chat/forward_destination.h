#pragma once

// Where forwarded messages go: recent destinations, the saved messages,
// the user's chats and servers and, inside a server, its text channels.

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

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace kiv {

class OrvoSession;

struct ForwardTarget {
  QString comment;  // trimmed; empty for none
  bool includeAuthor = true;
  Room room;
};

class ForwardDestinationDialog : public QDialog {
  Q_OBJECT
 public:
  ForwardDestinationDialog(QList<ChatMessage> messages, OrvoSession* session,
                           QWidget* parent = nullptr);
  const std::optional<ForwardTarget>& target() const { return target_; }

  // A recent destination's row: its label and room, or none.
  std::optional<std::pair<QString, Room>> recent(const QString& draftId) const;
  QCoro::Task<> openServer(Room server);
  QCoro::Task<> chooseSaved();
  void choose(const Room& room);
  const std::optional<Room>& server() const { return server_; }
  bool fetching() const { return fetching_; }
  const std::optional<QString>& error() const { return error_; }

 private:
  QCoro::Task<> loadRecentChannels();
  void rebuild();
  void setQuery(const QString& text);
  QString displayName(const Room& room) const;

  QList<ChatMessage> messages_;
  QPointer<OrvoSession> session_;
  QString query_;
  std::optional<QString> error_;
  std::optional<Room> server_;
  QList<std::pair<QString, Room>> channels_;
  bool fetching_ = false;
  bool includeAuthor_ = true;
  std::optional<ForwardTarget> target_;

  QLabel* title_ = nullptr;
  QWidget* preview_ = nullptr;
  QPlainTextEdit* comment_ = nullptr;
  QCheckBox* author_ = nullptr;
  QLineEdit* search_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* errorLine_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QPushButton* back_ = nullptr;
};

// "Добавить в избранное": whether to name the author, or none when cancelled.
QCoro::Task<std::optional<bool>> confirmSavedForward(QWidget* parent);

}  // namespace kiv
