#pragma once

// The members of a group or server and what the user may do with them:
// invite, leave, the administrators' rights, history for new members,
// comparing a device code, roles, restricting messages, removing, and the
// moderation log.

#include <functional>
#include <optional>

#include <QDialog>
#include <QHash>
#include <QPointer>

#include "session/orvo_session.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kiv {
class FilterChip;
class SwitchRow;
}  // namespace kiv

namespace kiv::servers {

enum class MemberAction { verify, promote, demote, remove, mute };

struct MemberEntry {
  MemberAction action;
  QString text;
  bool operator==(const MemberEntry&) const = default;
};

class GroupDetailsDialog : public QDialog {
  Q_OBJECT
 public:
  using Action = std::function<QCoro::Task<>()>;

  GroupDetailsDialog(OrvoSession* session, Room room, QWidget* parent = nullptr);
  ~GroupDetailsDialog() override;

  // The member menu of one member as the user may use it.
  static QList<MemberEntry> memberEntries(const GroupMember& member, const GroupInfo& info,
                                          const QString& userId);
  // The members that pass the query and the changed-only filter, in list order.
  static QList<GroupMember> listed(const QList<GroupMember>& members, const QString& query,
                                   bool changedOnly);

  QCoro::Task<> refresh();
  // Runs one action under the busy flag, reloads, then shows `done`.
  QCoro::Task<> run(Action action, std::optional<QString> done = std::nullopt);
  QCoro::Task<> invite();
  QCoro::Task<> leave();
  QCoro::Task<> permissions();
  QCoro::Task<> setHistory(bool enabled);
  QCoro::Task<> memberAction(GroupMember member, MemberAction action);
  QCoro::Task<> openModerationLog();

  bool busy() const { return busy_; }
  const std::optional<GroupInfo>& info() const { return info_; }
  QString message() const { return message_.value_or(QString()); }
  QList<GroupMember> shownMembers() const;
  void setQuery(const QString& query);
  void setChangedOnly(bool on);
  bool changedOnly() const { return changedOnly_; }

 private:
  void rebuild();
  QWidget* memberRow(const GroupMember& member);
  QCoro::Task<> loadAvatars();
  QCoro::Task<bool> confirm(QString title, QString action, QString text = QString());

  QPointer<OrvoSession> session_;
  Room room_;
  std::optional<GroupInfo> info_;
  std::optional<QHash<QString, QByteArray>> avatars_;
  bool avatarsRequested_ = false;
  std::optional<QString> message_;
  QString query_;
  bool changedOnly_ = false;
  bool busy_ = false;
  bool refreshing_ = false;
  bool closed_ = false;

  QToolButton* logButton_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QWidget* historyRow_ = nullptr;
  QVBoxLayout* historyHost_ = nullptr;
  QLineEdit* search_ = nullptr;
  FilterChip* changedChip_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QVBoxLayout* list_ = nullptr;
  QLabel* empty_ = nullptr;
  QPushButton* rights_ = nullptr;
  QPushButton* leave_ = nullptr;
  QPushButton* invite_ = nullptr;
};

// Shows the details of a group or server and waits until they close.
QCoro::Task<> showGroupDetails(QWidget* context, OrvoSession* session, Room room);

}  // namespace kiv::servers
