#pragma once

// The owner's editor of a server's custom roles: names, who holds each and
// whether a role is listed apart; the whole list is written back at once.

#include <optional>

#include <QDialog>
#include <QPointer>

#include "session/orvo_session.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace kiv::servers {

class ServerRolesDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxRoles = 16;

  ServerRolesDialog(OrvoSession* session, Room server, QWidget* parent = nullptr);

  QCoro::Task<> load();
  // Edits the role at `index`, or makes a new one; nothing is sent.
  QCoro::Task<> edit(std::optional<int> index);
  QCoro::Task<> save();
  void removeRole(int index);
  // Moves the role at `from` into the gap before `gap` (both before the move).
  void moveRole(int from, int gap);

  bool busy() const { return busy_; }
  const std::optional<QList<Json>>& roles() const { return roles_; }
  const QList<GroupMember>& members() const { return members_; }
  QString message() const { return message_.value_or(QString()); }
  QPushButton* createButton() const { return create_; }

 private:
  void refresh();

  QPointer<OrvoSession> session_;
  Room server_;
  QList<GroupMember> members_;
  // Invited members keep their roles until they join.
  QSet<QString> invited_;
  std::optional<QList<Json>> roles_;
  bool busy_ = true;
  std::optional<QString> message_;
  QLabel* messageLabel_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QListWidget* list_ = nullptr;
  QPushButton* create_ = nullptr;
  QPushButton* save_ = nullptr;
};

QCoro::Task<> openServerRoles(QWidget* context, OrvoSession* session, Room server);

// The user ids a role of the worker's role list names as its holders.
QStringList roleMemberIds(const Json& role);

}  // namespace kiv::servers
