#pragma once

// The actions menu of a joined chat (pin, archive, mute, photo, clear,
// delete or leave), its archive dialog, and the dialogs that confirm
// clearing, deleting and leaving.

#include <exception>
#include <optional>

#include <QDateTime>
#include <QList>
#include <QString>

#include "shell/dialog_kit.h"

class QLineEdit;

namespace kiv {

class OrvoSession;
struct Room;

struct ChatMenuEntry {
  QString value;  // empty for the divider
  QString text;
  bool operator==(const ChatMenuEntry&) const = default;
};

// The menu of a room as it reads the session now.
QList<ChatMenuEntry> chatMenuEntries(const OrvoSession& session, const Room& room);

// The unread badge: the count, "99+" from 100 on, empty for none.
QString unreadBadgeText(int count);

// When a mute chosen at `now` ends: "hour" an hour on, "tomorrow" at 00:00
// of the next local day; none for the others.
std::optional<qint64> muteEnd(const QString& value, const QDateTime& now);

// The failure's own text when it carries one, else the fallback.
QString failureText(std::exception_ptr error, const QString& fallback);

// "Переместить в архив": true returns the chat on a new message, false keeps
// it archived; none when cancelled.
class ArchiveDialog : public ShellDialog {
  Q_OBJECT
 public:
  ArchiveDialog(bool initial, QWidget* parent);
  // The choice made, once the dialog was accepted.
  std::optional<bool> choice() const { return choice_; }
  void choose(bool returnOnMessage);

 private:
  std::optional<bool> choice_;
};
QCoro::Task<std::optional<bool>> archiveChat(QWidget* parent, bool initial);

// The confirmation of leaving or deleting a group or server. The owner
// types the title exactly; anyone else only confirms.
class CommunityConfirm : public ShellDialog {
  Q_OBJECT
 public:
  CommunityConfirm(const QString& title, bool server, bool owner, QWidget* parent);
  QLineEdit* nameField() const { return name_; }
  QPushButton* confirmButton() const { return confirm_; }

 private:
  QLineEdit* name_ = nullptr;
  QPushButton* confirm_ = nullptr;
};

// Clearing a chat, or deleting a one-to-one chat: finishes with kOnlyMe,
// kBoth or rejected.
class HistoryConfirm : public ShellDialog {
  Q_OBJECT
 public:
  enum { kOnlyMe = 2, kBoth = 3 };
  HistoryConfirm(const QString& title, bool deleting, bool group, QWidget* parent);
};

}  // namespace kiv
