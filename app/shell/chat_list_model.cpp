#include "shell/chat_list_model.h"

#include <algorithm>
#include <numeric>

#include <QSet>

#include "ui/panels.h"

namespace kiv::chatlist {

bool isRequest(const Room& room) { return !room.group && room.membership == Membership::invite; }

bool matchesFilter(const ChatFacts& chat, const QString& filter) {
  const Room& room = chat.room;
  if (isRequest(room)) return filter == QLatin1String("requests");
  if (filter == QLatin1String("requests")) return false;
  if (filter == QLatin1String("unread"))
    return chat.unread >= 1 || room.membership == Membership::invite;
  if (filter == QLatin1String("direct")) return !room.group;
  if (filter == QLatin1String("group")) return room.group;
  return true;
}

namespace {

QString searchText(const ChatListQuery& query) { return query.search.trimmed().toLower(); }

bool matchesSearch(const ChatFacts& chat, const QString& search) {
  if (search.isEmpty()) return true;
  if (chat.title.toLower().contains(search)) return true;
  return chat.room.peer && chat.room.peer->toLower().contains(search);
}

const ChatFolder* findFolder(const QList<ChatFolder>& folders, const std::optional<QString>& id) {
  if (!id) return nullptr;
  for (const auto& f : folders)
    if (f.id == *id) return &f;
  return nullptr;
}

}  // namespace

QList<ChatFacts> listed(const QList<ChatFacts>& topLevel, const QList<ChatFolder>& folders,
                        const ChatListQuery& query) {
  const QString search = searchText(query);
  const ChatFolder* folder = query.showServers ? nullptr : findFolder(folders, query.folderId);
  QList<ChatFacts> out;
  out.reserve(topLevel.size());
  for (const auto& chat : topLevel) {
    const Room& room = chat.room;
    if (room.saved) continue;
    if (room.server != query.showServers) continue;
    if (!matchesSearch(chat, search)) continue;
    if (query.showServers) {
      out.append(chat);
      continue;
    }
    if (chat.archived != query.showArchive) continue;
    if (folder && !folder->rooms.contains(room.id)) continue;
    if (!matchesFilter(chat, query.filter)) continue;
    out.append(chat);
  }
  if (folder) {
    std::stable_sort(out.begin(), out.end(), [&](const ChatFacts& a, const ChatFacts& b) {
      auto at = folder->rooms.indexOf(a.room.id), bt = folder->rooms.indexOf(b.room.id);
      return (at < 0 ? folder->rooms.size() : at) < (bt < 0 ? folder->rooms.size() : bt);
    });
  }
  return out;
}

bool showSavedTile(const ChatListQuery& query) {
  if (query.showServers || query.showArchive || query.folderId ||
      query.filter != QLatin1String("all"))
    return false;
  const QString search = searchText(query);
  return search.isEmpty() || QStringLiteral("избранное").contains(search);
}

QString subtitle(const ChatFacts& chat, bool selected, bool compact) {
  const Room& room = chat.room;
  if (room.membership == Membership::invite)
    return room.group ? QStringLiteral("Приглашение в группу") : QStringLiteral("Приглашение");
  if (!chat.draft.isEmpty() && !selected) return QStringLiteral("Черновик · ") + chat.draft;
  if (chat.preview && !chat.preview->isEmpty()) return *chat.preview;
  if (room.group) return QStringLiteral("Закрытая группа");
  return compact && room.membership == Membership::join ? QString() : QStringLiteral("Личный чат");
}

QString badgeText(int unread) {
  if (unread <= 0) return {};
  return unread > 99 ? QStringLiteral("99+") : QString::number(unread);
}

QList<ChatFacts> topLevelFacts(const OrvoSession& session) {
  QList<ChatFacts> out;
  QList<OrvoSession::ChatPlace> places;
  out.reserve(session.rooms().size());
  places.reserve(session.rooms().size());
  for (const Room& room : session.rooms()) {
    // Private channel rooms hang under their server.
    if (room.parent) continue;
    ChatFacts f;
    f.room = room;
    f.title = session.roomTitle(room);
    f.unread = session.unread(room);
    f.draft = session.draft(room);
    f.archived = session.isArchived(room);
    f.previewKnown = false;
    f.pinned = session.isChatPinned(room);
    f.photo = room.avatar;
    if (!f.photo) {
      if (auto profile = session.contact(room)) f.photo = profile->photo;
    }
    out.append(std::move(f));
    places.append(session.chatPlace(room));
  }
  // The chat order is the session's, each room's place read once; sorting
  // indices moves numbers, not facts.
  QList<qsizetype> order(out.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
    return OrvoSession::compareChatPlaces(places[a], places[b], [&] {
             return QString::compare(out[a].title, out[b].title, Qt::CaseSensitive);
           }) < 0;
  });
  QList<ChatFacts> sorted;
  sorted.reserve(out.size());
  for (qsizetype i : order) sorted.append(std::move(out[i]));
  return sorted;
}

}  // namespace kiv::chatlist

namespace kiv {

void ChatListModel::rebuild(const QList<ChatFacts>& topLevel, const QList<ChatFolder>& folders,
                            const ChatListQuery& query) {
  beginResetModel();
  query_ = query;
  chats_ = chatlist::listed(topLevel, folders, query);
  savedTile_ = chatlist::showSavedTile(query);
  savedRoomId_.clear();
  for (const auto& chat : topLevel)
    if (chat.room.saved) savedRoomId_ = chat.room.id;
  // Decoded pictures of rooms that are no longer listed are let go.
  if (!avatars_.isEmpty()) {
    QSet<QString> listedIds;
    for (const auto& chat : chats_) listedIds.insert(chat.room.id);
    for (auto it = avatars_.begin(); it != avatars_.end();)
      it = listedIds.contains(it.key()) ? ++it : avatars_.erase(it);
  }
  endResetModel();
}

int ChatListModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return static_cast<int>(chats_.size()) + (savedTile_ ? 1 : 0);
}

int ChatListModel::rowOfRoom(const QString& roomId) const {
  for (int i = 0; i < chats_.size(); ++i)
    if (chats_[i].room.id == roomId) return i + (savedTile_ ? 1 : 0);
  return -1;
}

QPixmap ChatListModel::avatarFor(const ChatFacts& chat) const {
  if (!chat.photo) return {};
  auto it = avatars_.find(chat.room.id);
  if (it != avatars_.end() && it->first == *chat.photo) return it->second;
  QPixmap pixmap = ui::ProfileAvatar::decode(chat.photo);
  avatars_.insert(chat.room.id, {*chat.photo, pixmap});
  return pixmap;
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  int row = index.row();
  if (savedTile_) {
    if (row == 0) {
      switch (role) {
        case KindRole:
          return SavedTile;
        case Qt::DisplayRole:
        case TitleRole:
          return QStringLiteral("Избранное");
        case RoomIdRole:
          return savedRoomId_;
        case SelectedRole:
          return query_.selectedRoom && !savedRoomId_.isEmpty() &&
                 *query_.selectedRoom == savedRoomId_;
        default:
          return {};
      }
    }
    --row;
  }
  ChatFacts& chat = chats_[row];
  const bool selected = query_.selectedRoom && *query_.selectedRoom == chat.room.id;
  if (role == SubtitleRole && !chat.previewKnown) {
    if (session_) chat.preview = session_->chatPreview(chat.room);
    chat.previewKnown = true;
  }
  switch (role) {
    case KindRole:
      return ChatRow;
    case RoomIdRole:
      return chat.room.id;
    case Qt::DisplayRole:
    case TitleRole:
      return chat.title;
    case SubtitleRole:
      return chatlist::subtitle(chat, selected, query_.compact);
    case UnreadRole:
      return chat.unread;
    case BadgeRole:
      return chat.room.membership == Membership::join ? chatlist::badgeText(chat.unread)
                                                      : QString();
    case PinnedRole:
      return chat.pinned;
    case InviteRole:
      return chat.room.membership == Membership::invite;
    case GroupRole:
      return chat.room.group;
    case JoinedRole:
      return chat.room.membership == Membership::join;
    case SelectedRole:
      return selected;
    case DraftRole:
      return chat.draft;
    case AvatarRole:
      return avatarFor(chat);
    case MutedRole:
      return session_ && session_->muted(chat.room);
    default:
      return {};
  }
}

QHash<int, QByteArray> ChatListModel::roleNames() const {
  auto names = QAbstractListModel::roleNames();
  names.insert({{KindRole, "kind"},
                {RoomIdRole, "roomId"},
                {TitleRole, "title"},
                {SubtitleRole, "subtitle"},
                {UnreadRole, "unread"},
                {BadgeRole, "badge"},
                {PinnedRole, "pinned"},
                {MutedRole, "muted"},
                {InviteRole, "invite"},
                {GroupRole, "group"},
                {JoinedRole, "joined"},
                {SelectedRole, "selected"},
                {DraftRole, "draft"},
                {AvatarRole, "avatar"}});
  return names;
}

}  // namespace kiv
