#pragma once

// The folder editor: a new chat folder, or the name, chats and order of an
// existing one, or its removal.

#include <optional>

#include <QPointer>
#include <QStringList>

#include "session/chat_state.h"
#include "shell/dialog_kit.h"

class QLineEdit;
class QListWidget;
class QLabel;

namespace kiv {

class OrvoSession;

class FolderEditor : public ShellDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxName = 30;
  FolderEditor(OrvoSession* session, std::optional<ChatFolder> folder, QWidget* parent);

  QLineEdit* nameField() const { return name_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* removeButton() const { return remove_; }
  const QStringList& selected() const { return selected_; }
  // The rooms offered for adding, in chat order.
  QStringList candidates() const;
  // The titles shown for the selected chats, in folder order.
  QStringList selectedTitles() const;
  void add(const QString& roomId);
  void remove(const QString& roomId);
  // Moves the chat at `from` to the place before position `to` (counted before the move).
  void move(int from, int to);
  // The result once saved.
  QString savedName() const;
  QCoro::Task<> confirmRemoval();

 private:
  void rebuild();
  void syncFromList();

  QPointer<OrvoSession> session_;
  std::optional<ChatFolder> folder_;
  QStringList selected_;
  QLineEdit* name_ = nullptr;
  QListWidget* list_ = nullptr;
  QWidget* candidates_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* remove_ = nullptr;
  bool rebuilding_ = false;
};

// Shows the editor and stores what it returns.
QCoro::Task<> editChatFolder(QWidget* parent, OrvoSession* session,
                             std::optional<ChatFolder> folder);

}  // namespace kiv
