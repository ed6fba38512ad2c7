/*
 * Shows the members of a server in groups, with a search field, photos and marks for pending
 * invitations and voice. Three independent loads bring the member info, the avatars and the roles;
 * each stores its result and calls refresh(), which rebuilds the list from what has arrived so
 * far. group() sorts the members without touching the widget, and setSearch() only filters data
 * already loaded. Later on, setInputs() reloads info and avatars when the member count differs,
 * while changes in the session reload the roles at a limited rate.
 */
#include "servers/server_members.h"
#include "servers/dialog_parts.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QToolButton>

#include "servers/community_photo.h"
#include "servers/server_roles.h"
#include "ui/controls.h"
#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/theme.h"

namespace kiv::servers {
namespace {

// The words are lower-case because group() looks for the lower-cased search text in them: "админ"
// finds the administrators.
QString roleWord(GroupRole role) {
  switch (role) {
    case GroupRole::owner:
      return QStringLiteral("владелец");
    case GroupRole::admin:
      return QStringLiteral("администратор");
    case GroupRole::member:
      break;
  }
  return QStringLiteral("участник");
}

QString roleName(const Json& role) {
  auto it = role.find("name");
  return it != role.end() && it->is_string() ? jsonText(*it) : QString();
}

}  // namespace

ServerMembers::ServerMembers(OrvoSession* session, Room server, QList<VoiceRosterEntry> roster,
                             std::function<void()> onClose, QWidget* parent)
    : QWidget(parent),
      session_(session),
      server_(std::move(server)),
      roster_(std::move(roster)),
      onClose_(std::move(onClose)) {
  setObjectName(QStringLiteral("serverMembers"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(10, 8, 10, 8);
  column_->setSpacing(6);
  auto* header = new QHBoxLayout();
  auto* title = new QLabel(QStringLiteral("Участники"), this);
  title->setFont(ui::Theme::font(15, QFont::DemiBold));
  header->addWidget(title, 1);
  if (onClose_) {
    auto* close = new QToolButton(this);
    close->setObjectName(QStringLiteral("closeMembers"));
    close->setIcon(ui::Icons::icon(QStringLiteral("close"), ui::Theme::scheme().onSurfaceVariant));
    close->setToolTip(QStringLiteral("Закрыть участников"));
    close->setAccessibleName(close->toolTip());
    close->setAutoRaise(true);
    connect(close, &QToolButton::clicked, this, [this] { onClose_(); });
    header->addWidget(close);
  }
  column_->addLayout(header);
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("membersSearch"));
  field_->setPlaceholderText(QStringLiteral("Ник или роль"));
  field_->setClearButtonEnabled(true);
  connect(field_, &QLineEdit::textChanged, this, &ServerMembers::setSearch);
  column_->addWidget(field_);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  body_ = new QWidget();
  body_->setAutoFillBackground(false);
  // refresh() casts body_->layout() to QVBoxLayout, so a different layout type here needs a change
  // there too.
  new QVBoxLayout(body_);
  scroll->setWidget(body_);
  // setWidget() turns the widget's background filling on, so it has to be turned off after that
  // call.
  body_->setAutoFillBackground(false);
  column_->addWidget(scroll, 1);
  sinceRoles_.start();
  if (session_) connect(session_, &OrvoSession::changes, this, &ServerMembers::onChanges);
  // The loads come last: one that finishes without suspending calls refresh() from inside the
  // constructor, and that needs field_ and body_.
  loadInfo();
  loadAvatars();
  loadRoles();
  refresh();
}

// The count is compared before server_ is overwritten, and the loads start after it, since they
// request server_. The refresh is needed even with an equal count, because the roster decides the
// voice marks.
void ServerMembers::setInputs(const Room& server, const QList<VoiceRosterEntry>& roster) {
  const bool reload = server.members != server_.members;
  server_ = server;
  roster_ = roster;
  if (reload) {
    loadInfo();
    loadAvatars();
  }
  refresh();
}

qint64 ServerMembers::sinceRolesLoad() const {
  return testElapsed_ ? *testElapsed_ : sinceRoles_.nsecsElapsed() / 1000;
}

// Limits how often the roles are loaded. kRolesReloadUs is 3,999,999 and the test is <=, so a
// change after 3,999,999 microseconds is ignored and one after 4,000,000, four seconds, loads.
// Ignored changes are not queued. The timer restarts before the request, so a failed load uses up
// the interval as well. A time set by a test is dropped at the next reload.
void ServerMembers::onChanges() {
  if (sinceRolesLoad() <= kRolesReloadUs) return;
  sinceRoles_.restart();
  testElapsed_.reset();
  loadRoles();
}

// A failed reload keeps the member info already shown. infoFailed_ is set only when there has been
// none so far, and refresh() then offers the retry button. A missing session counts as a failure.
QCoro::Task<> ServerMembers::loadInfo() {
  QPointer<ServerMembers> self(this);
  infoPending_ = true;
  std::optional<GroupInfo> answer;
  try {
    if (session_) answer = co_await session_->groupInfo(server_);
  } catch (...) {
  }
  if (!self) co_return;
  infoPending_ = false;
  if (answer) {
    info_ = std::move(answer);
    infoFailed_ = false;
  } else if (!info_) {
    infoFailed_ = true;
  }
  refresh();
}

QCoro::Task<> ServerMembers::loadAvatars() {
  QPointer<ServerMembers> self(this);
  avatarsPending_ = true;
  QHash<QString, QByteArray> answer;
  if (session_) answer = co_await session_->communityAvatars(server_);
  if (!self) co_return;
  avatarsPending_ = false;
  avatars_ = std::move(answer);
  refresh();
}

// Unlike the member info, the roles become an empty list on failure, so the members then appear in
// the three fixed groups. roles_ stays an array in each case.
QCoro::Task<> ServerMembers::loadRoles() {
  QPointer<ServerMembers> self(this);
  rolesPending_ = true;
  ++rolesLoads_;
  Json answer = Json::array();
  try {
    if (session_) answer = co_await session_->serverRoles(server_);
  } catch (...) {
    answer = Json::array();
  }
  if (!self) co_return;
  rolesPending_ = false;
  roles_ = answer.is_array() ? std::move(answer) : Json::array();
  refresh();
}

// Filters the members first, then places them. Separate roles are filled in list order, and taken
// keeps a member out of later groups: an administrator who holds the separate roles A and B, in
// that order, appears under A but neither under B nor among the administrators. Those left over go
// by their GroupRole. Empty groups are left out.
QList<MemberGroup> ServerMembers::group(const QList<GroupMember>& members, const Json& roles,
                                        const QString& search) {
  QHash<QString, QStringList> namesOf;
  if (roles.is_array())
    for (const auto& role : roles)
      if (role.is_object())
        for (const auto& id : roleMemberIds(role)) namesOf[id] << roleName(role);
  QList<GroupMember> passing;
  for (const auto& m : members) {
    bool pass = search.isEmpty() || m.name.toLower().contains(search) ||
                m.id.toLower().contains(search) || roleWord(m.role).contains(search);
    // Roles not listed apart count here too, so searching for a role's name finds its holders even
    // when no group has that name.
    for (const auto& n : namesOf.value(m.id)) pass = pass || n.toLower().contains(search);
    if (pass) passing.append(m);
  }
  QList<MemberGroup> out;
  QSet<QString> taken;
  if (roles.is_array()) {
    for (const auto& role : roles) {
      if (!role.is_object() || !jsonTrue(role, "separate")) continue;
      const QStringList ids = roleMemberIds(role);
      MemberGroup g{roleName(role), {}};
      for (const auto& m : passing)
        if (ids.contains(m.id) && !taken.contains(m.id)) g.members.append(m);
      for (const auto& m : g.members) taken.insert(m.id);
      if (!g.members.isEmpty()) out.append(g);
    }
  }
  const std::pair<GroupRole, const char*> fixed[] = {{GroupRole::owner, "Владелец"},
                                                     {GroupRole::admin, "Администраторы"},
                                                     {GroupRole::member, "Участники"}};
  for (const auto& [role, name] : fixed) {
    MemberGroup g{QString::fromUtf8(name), {}};
    for (const auto& m : passing)
      if (m.role == role && !taken.contains(m.id)) g.members.append(m);
    if (!g.members.isEmpty()) out.append(g);
  }
  return out;
}

QList<MemberGroup> ServerMembers::groups() const {
  return info_ ? group(info_->members, roles_, search_) : QList<MemberGroup>();
}

bool ServerMembers::inVoice(const GroupMember& member) const {
  // Display names are chosen freely; only the participant's user id tells who is there.
  for (const auto& e : roster_)
    if (e.id == member.id) return true;
  return false;
}

void ServerMembers::setSearch(const QString& text) {
  search_ = text.trimmed().toLower();
  refresh();
}

// Rebuilds the list below the search field, which itself stays, so typing is not interrupted.
// Without info_ it shows a retry button after a failure with no load running, and the progress bar
// otherwise.
void ServerMembers::refresh() {
  auto* list = static_cast<QVBoxLayout*>(body_->layout());
  while (QLayoutItem* item = list->takeAt(0)) {
    // A click on the retry button can lead here before its signal has returned, so that button
    // must outlive this call.
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  field_->setVisible(info_.has_value());
  if (!info_) {
    if (infoFailed_ && !infoPending_) {
      auto* retry = new QPushButton(QStringLiteral("Повторить"), body_);
      retry->setObjectName(QStringLiteral("retryMembers"));
      connect(retry, &QPushButton::clicked, this, [this] { loadInfo(); });
      list->addWidget(retry);
    } else {
      auto* bar = busyBar(body_);
      bar->setObjectName(QStringLiteral("membersLoading"));
      list->addWidget(bar);
    }
    list->addStretch(1);
    return;
  }
  const ui::ColorScheme& scheme = ui::Theme::scheme();
  const QList<MemberGroup> all = groups();
  if (all.isEmpty()) {
    auto* none = new QLabel(QStringLiteral("Никого не найдено"), body_);
    none->setObjectName(QStringLiteral("membersNone"));
    list->addWidget(none);
  }
  for (const auto& g : all) {
    auto* heading = new QLabel(g.name, body_);
    heading->setObjectName(QStringLiteral("membersGroup"));
    // Role names are typed by users; without this QLabel could take one for rich text.
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(ui::Theme::font(12, QFont::DemiBold));
    list->addWidget(heading);
    for (const auto& m : g.members) {
      auto* row = new QWidget(body_);
      row->setObjectName(QStringLiteral("member/") + m.id);
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 2, 0, 2);
      std::optional<QByteArray> photo;
      if (avatars_.contains(m.id)) photo = avatars_.value(m.id);
      line->addWidget(new CommunityAvatar(m.name, photo, 15, row));
      auto* texts = new QVBoxLayout();
      texts->setSpacing(0);
      texts->addWidget(new ui::ElidedLabel(m.name, row));
      if (!m.joined) {
        auto* invited = new QLabel(QStringLiteral("Приглашён"), row);
        invited->setObjectName(QStringLiteral("memberInvited"));
        invited->setFont(ui::Theme::font(11));
        texts->addWidget(invited);
      }
      line->addLayout(texts, 1);
      if (inVoice(m)) {
        auto* mark = new QLabel(row);
        mark->setObjectName(QStringLiteral("memberInVoice"));
        mark->setPixmap(
            ui::Icons::icon(QStringLiteral("headphones"), scheme.primary, 16).pixmap(16, 16));
        mark->setToolTip(QStringLiteral("В голосовом канале"));
        line->addWidget(mark);
      }
      list->addWidget(row);
    }
  }
  list->addStretch(1);
}

}  // namespace kiv::servers
