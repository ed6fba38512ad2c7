#pragma once

// The members of one server grouped by the roles listed apart, then by
// owner, administrators and members, with a search over names, ids and
// roles, photos, pending invitations and who is in the user's voice call.

#include <functional>
#include <optional>

#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QWidget>

#include "servers/server_sidebar.h"

class QLineEdit;
class QVBoxLayout;

namespace kiv::servers {

struct MemberGroup {
  QString name;
  QList<GroupMember> members;
};

class ServerMembers : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kRolesReloadUs = 3'999'999;

  ServerMembers(OrvoSession* session, Room server, QList<VoiceRosterEntry> roster,
                std::function<void()> onClose = {}, QWidget* parent = nullptr);

  // A rebuild of the screen: a changed member count loads the members again.
  void setInputs(const Room& server, const QList<VoiceRosterEntry>& roster);

  // Groups the members for a search text (trimmed and lower-cased by the caller).
  static QList<MemberGroup> group(const QList<GroupMember>& members, const Json& roles,
                                  const QString& search);
  QList<MemberGroup> groups() const;
  bool inVoice(const GroupMember& member) const;
  void setSearch(const QString& text);
  bool loading() const { return infoPending_ || rolesPending_ || avatarsPending_; }
  int rolesLoads() const { return rolesLoads_; }
  // Tests move the clock of the roles reload.
  void setElapsedForTest(qint64 microseconds) { testElapsed_ = microseconds; }

 private:
  QCoro::Task<> loadInfo();
  QCoro::Task<> loadAvatars();
  QCoro::Task<> loadRoles();
  void onChanges();
  qint64 sinceRolesLoad() const;
  void refresh();

  QPointer<OrvoSession> session_;
  Room server_;
  QList<VoiceRosterEntry> roster_;
  std::function<void()> onClose_;
  QString search_;
  std::optional<GroupInfo> info_;
  bool infoFailed_ = false;
  bool infoPending_ = false;
  QHash<QString, QByteArray> avatars_;
  bool avatarsPending_ = false;
  Json roles_ = Json::array();
  bool rolesPending_ = false;
  int rolesLoads_ = 0;
  QElapsedTimer sinceRoles_;
  std::optional<qint64> testElapsed_;

  QVBoxLayout* column_ = nullptr;
  QLineEdit* field_ = nullptr;
  QWidget* body_ = nullptr;
};

}  // namespace kiv::servers
