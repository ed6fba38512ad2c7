#pragma once

// Unread mentions across chats and servers, and the search in message texts
// and file names of all chats or of one server's channels. The worker has no
// search: the dialog reads each history page by page and filters here.

#include <functional>
#include <optional>

#include <QDialog>
#include <QPointer>

#include "session/orvo_session.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QVBoxLayout;

namespace kiv {
struct ChatsState;
}

namespace kiv::servers {

// One history to read.
struct WorkspaceSearchTarget {
  std::optional<QString> channel;
  QString label;
  std::optional<QString> name;
  Room room;
};

// One row of the results.
struct WorkspaceSearchResult {
  std::optional<QString> channel;
  std::optional<QString> channelName;
  std::optional<QString> event;
  QString label;
  std::optional<qint64> mention;
  Room room;  // the chat, or the server of a channel
};

class WorkspaceMessagesDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxRows = 100;

  WorkspaceMessagesDialog(OrvoSession* session, bool mentions, std::optional<Room> server,
                          QWidget* parent = nullptr);
  ~WorkspaceMessagesDialog() override;

  // Starts a run; a newer run makes an older one stop at its next check.
  QCoro::Task<> run();
  // Marks a mention row read and takes it out of the list.
  void markRead(int index);
  // Closes the dialog with a row as its result.
  void choose(int index);

  const QList<WorkspaceSearchResult>& rows() const { return rows_; }
  const std::optional<WorkspaceSearchResult>& chosen() const { return chosen_; }
  bool loading() const { return loading_; }
  bool failed() const { return failed_; }
  bool limited() const { return limited_; }
  bool searched() const { return searched_; }
  QLineEdit* searchField() const { return search_; }
  QLineEdit* channelField() const { return channelFilter_; }
  QLineEdit* authorField() const { return author_; }
  QComboBox* kindBox() const { return kind_; }
  QComboBox* scopeBox() const { return scope_; }

  // The row label's date and time: "Jan 5, 2027 3:07 PM".
  static QString when(qint64 ms);
  // Whether a message passes the search text, the author filter and the kind.
  static bool matches(const ChatMessage& message, const QString& text, const QString& author,
                      const QString& kind);

 private:
  void rebuild();
  bool current(int run) const { return !closed_ && run == runs_; }
  QCoro::Task<QList<WorkspaceSearchTarget>> targetsOf(Room room, int run);
  // Reads a history from its newest page back until `enough` says so or the
  // pages end; false when a page failed, none when the run was replaced.
  QCoro::Task<std::optional<bool>> readHistory(
      int run, Room room, std::function<bool(const QList<ChatMessage>&)> enough);

  QPointer<OrvoSession> session_;
  bool mentions_;
  std::optional<Room> server_;
  std::optional<QString> scopeRoom_;
  int runs_ = 0;
  bool loading_ = false;
  bool failed_ = false;
  bool limited_ = false;
  bool searched_ = false;
  bool closed_ = false;
  QList<WorkspaceSearchResult> rows_;
  std::optional<WorkspaceSearchResult> chosen_;

  QLineEdit* search_ = nullptr;
  QLineEdit* channelFilter_ = nullptr;
  QLineEdit* author_ = nullptr;
  QComboBox* kind_ = nullptr;
  QComboBox* scope_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* limitedLabel_ = nullptr;
  QLabel* failedLabel_ = nullptr;
  QLabel* emptyLabel_ = nullptr;
  QVBoxLayout* list_ = nullptr;
};

// Shows the dialog and answers the chosen row, or none.
QCoro::Task<std::optional<WorkspaceSearchResult>> workspaceMessages(QWidget* context,
                                                                    OrvoSession* session,
                                                                    bool mentions,
                                                                    std::optional<Room> server);

// Opens a chosen row in the chats screen's state: its chat, or its server
// and channel ("general" when it names none), and the jump to its message.
void openSearchResult(ChatsState& state, OrvoSession* session, const WorkspaceSearchResult& row);

}  // namespace kiv::servers
