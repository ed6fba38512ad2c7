/*
 * Turns the session's rooms into the rows of the chat list and keeps a Qt list model in step with
 * them. topLevelFacts() collects and orders the facts of each top-level room, listed() narrows
 * them by the query, and rebuild() compares the result with the current rows and tells the views
 * only what differs. Previews and avatars are costlier, so data() fetches them when a view asks
 * and keeps them for later calls. When the saved tile is shown it takes row 0 and shifts every
 * chat down by one.
 */
#include "shell/chat_list_model.h"

#include <algorithm>
#include <numeric>

#include <QSet>

#include "ui/panels.h"

namespace kiv::chatlist {

// Only a one-to-one invitation is a request; an invitation to a group stays among the ordinary
// chats.
bool isRequest(const Room& room) { return !room.group && room.membership == Membership::invite; }

bool matchesFilter(const ChatFacts& chat, const QString& filter) {
  const Room& room = chat.room;
  // Requests are settled first: they show under "requests" and nowhere else, not even under "all".
  // The invitations that get past this point are therefore group ones, and "unread" lets them in
  // even with a count of 0. An unknown filter name passes everything else.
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

// The result points into the caller's list and is valid only as long as that list is unchanged. An
// id without a folder gives null, which listed() treats as no folder restriction.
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
    // The saved room is shown as the tile, never as a row.
    if (room.saved) continue;
    if (room.server != query.showServers) continue;
    if (!matchesSearch(chat, search)) continue;
    // For servers only the search counts; archive, folder and filter are skipped.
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
    // Inside a folder its own room order replaces the session's: rooms stored as c, a come out as
    // c, a even when the session puts a first.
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
  // The test runs from the tile's word to the search, so any part of the word, such as "избр",
  // keeps the tile visible.
  return search.isEmpty() || QStringLiteral("избранное").contains(search);
}

QString subtitle(const ChatFacts& chat, bool selected, bool compact) {
  const Room& room = chat.room;
  // The first matching case wins: invitation, draft, preview, then a general description. A draft
  // is left out for the selected chat, which falls through to its preview.
  if (room.membership == Membership::invite)
    return room.group ? QStringLiteral("Приглашение в группу") : QStringLiteral("Приглашение");
  if (!chat.draft.isEmpty() && !selected) return QStringLiteral("Черновик · ") + chat.draft;
  if (chat.preview && !chat.preview->isEmpty()) return *chat.preview;
  if (room.group) return QStringLiteral("Закрытая группа");
  return compact && room.membership == Membership::join ? QString() : QStringLiteral("Личный чат");
}

QString badgeText(int unread) {
  if (unread <= 0) return {};
  // 99 is shown as "99" and 100 as "99+".
  return unread > 99 ? QStringLiteral("99+") : QString::number(unread);
}

QList<ChatFacts> topLevelFacts(const OrvoSession& session, const QList<ChatFacts>& previous) {
  QList<ChatFacts> out;
  // Runs parallel to out: places[i] belongs to out[i], so both are appended together and neither
  // is reordered before the sort is done.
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
    // Previews are not read in this pass; rebuild() and data() fill them in for the rows that need
    // them.
    f.previewKnown = false;
    f.pinned = session.isChatPinned(room);
    f.photo = room.avatar;
    // The room's own picture comes first, the contact's photo is the fallback.
    if (!f.photo) {
      if (auto profile = session.contact(room)) f.photo = profile->photo;
    }
    out.append(std::move(f));
    places.append(session.chatPlace(room));
  }
  // The chat order is the session's, each room's place read once; sorting
  // indices moves numbers, not facts.
  const auto compare = [&](qsizetype a, qsizetype b) {
    // The title comparison is handed over as a callable, so it costs nothing unless
    // compareChatPlaces() calls it.
    return OrvoSession::compareChatPlaces(places[a], places[b], [&] {
      return QString::compare(out[a].title, out[b].title, Qt::CaseSensitive);
    });
  };
  QList<qsizetype> order;
  // The last order still holds when it is strictly increasing: then it is the
  // only sorted one, and a pass that moved nothing sorts nothing.
  if (previous.size() == out.size()) {
    QHash<QString, qsizetype> at;
    at.reserve(out.size());
    for (qsizetype i = 0; i < out.size(); ++i) at.insert(out[i].room.id, i);
    order.reserve(out.size());
    // Walks the rooms in their previous order but compares them by their new places. If b, a, c
    // was the old order and a now belongs before b, the walk stops at a with one index collected;
    // the sizes differ, order is cleared and the full sort runs. A tie also stops it, since only a
    // strict order is certain to equal the sorted one.
    for (const auto& chat : previous) {
      auto it = at.constFind(chat.room.id);
      if (it == at.cend()) break;
      if (!order.isEmpty() && compare(order.last(), *it) >= 0) break;
      order.append(*it);
    }
    if (order.size() != out.size()) order.clear();
  }
  if (order.isEmpty()) {
    order.resize(out.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](qsizetype a, qsizetype b) { return compare(a, b) < 0; });
  }
  QList<ChatFacts> sorted;
  sorted.reserve(out.size());
  // Each index occurs once, so each fact is moved out once. compare() reads out and must not be
  // used after this.
  for (qsizetype i : order) sorted.append(std::move(out[i]));
  return sorted;
}

}  // namespace kiv::chatlist

namespace kiv {

namespace {

// What a painted row shows, apart from its selection and the live mute state.
bool sameRow(const ChatFacts& a, const ChatFacts& b) {
  // Any field that data() begins to return has to be compared here too, or rebuild() will not
  // announce its change and the views keep the old row.
  const Room &x = a.room, &y = b.room;
  return x.id == y.id && x.name == y.name && x.peer == y.peer && x.group == y.group &&
         x.membership == y.membership && x.avatar == y.avatar && x.saved == y.saved &&
         x.server == y.server && x.channel == y.channel && x.parent == y.parent &&
         x.serverChannel == y.serverChannel && x.encrypted == y.encrypted &&
         x.introduction == y.introduction && x.canPost == y.canPost &&
         x.legacyVoice == y.legacyVoice && x.members == y.members && x.pinned == y.pinned &&
         a.title == b.title && a.unread == b.unread && a.draft == b.draft && a.pinned == b.pinned &&
         a.archived == b.archived && a.photo == b.photo && a.previewKnown == b.previewKnown &&
         (!a.previewKnown || a.preview == b.preview);
}

}  // namespace

// Works in a fixed order: build the target rows, start over if the tile or layout changed,
// otherwise remove, append, reorder and finally report changed rows. Each step announces its
// change to the views as it happens, so chats_ and muted_ must agree with the announced rows at
// every point. Room ids are taken to be unique.
void ChatListModel::rebuild(const QList<ChatFacts>& topLevel, const QList<ChatFolder>& folders,
                            const ChatListQuery& query) {
  QList<ChatFacts> next = chatlist::listed(topLevel, folders, query);
  const bool tile = chatlist::showSavedTile(query);
  QString savedId;
  // Searched in the full list, because listed() has already dropped the saved room.
  for (const auto& chat : topLevel)
    if (chat.room.saved) savedId = chat.room.id;
  // Parallel to next, as muted_ is to chats_; the two pairs are always changed together. Without a
  // session every room counts as not muted.
  QList<bool> mutedNow(next.size(), false);
  if (session_)
    for (qsizetype i = 0; i < next.size(); ++i) mutedNow[i] = session_->muted(next[i].room);

  // Rows whose preview was already read keep it fresh, so that a changed
  // preview shows as a changed row and an unchanged one as none.
  QHash<QString, qsizetype> oldRow;
  oldRow.reserve(chats_.size());
  for (qsizetype i = 0; i < chats_.size(); ++i) oldRow.insert(chats_[i].room.id, i);
  for (auto& chat : next) {
    if (chat.previewKnown) continue;
    auto it = oldRow.constFind(chat.room.id);
    if (it == oldRow.cend() || !chats_[*it].previewKnown) continue;
    chat.preview = session_ ? session_->chatPreview(chat.room) : chats_[*it].preview;
    chat.previewKnown = true;
  }

  // A changed tile or layout moves or reshapes every row: those start over.
  if (tile != savedTile_ || query.compact != query_.compact) {
    // A reset ends the views' selection and persistent indexes, which is why the other changes
    // below avoid it.
    beginResetModel();
    query_ = query;
    chats_ = std::move(next);
    muted_ = std::move(mutedNow);
    savedTile_ = tile;
    savedRoomId_ = savedId;
    endResetModel();
    dropUnlistedAvatars();
    return;
  }
  // Holds for the rest of the method, since a change of the tile has already returned above. The
  // chat chats_[i] is at row i + offset.
  const int offset = savedTile_ ? 1 : 0;
  // The old selection and saved room are kept because the rows that lost the selection must be
  // repainted as well as those that gained it.
  const std::optional<QString> selectedBefore = query_.selectedRoom;
  const QString savedBefore = savedRoomId_;
  query_ = query;
  savedRoomId_ = savedId;

  QSet<QString> nextIds;
  nextIds.reserve(next.size());
  for (const auto& chat : next) nextIds.insert(chat.room.id);

  // Rooms no longer listed go, in runs from the bottom.
  for (qsizetype i = chats_.size() - 1; i >= 0;) {
    if (nextIds.contains(chats_[i].room.id)) {
      --i;
      continue;
    }
    // Going upwards keeps the indices still to be visited valid. With rows a b c d e where b, c
    // and e are gone, e is removed first as 4 to 4, then b and c together as 1 to 2.
    qsizetype first = i;
    while (first > 0 && !nextIds.contains(chats_[first - 1].room.id)) --first;
    beginRemoveRows({}, static_cast<int>(first + offset), static_cast<int>(i + offset));
    chats_.remove(first, i - first + 1);
    muted_.remove(first, i - first + 1);
    endRemoveRows();
    i = first - 1;
  }

  // New rooms come in at the end; the order is settled below.
  QSet<QString> kept;
  kept.reserve(chats_.size());
  for (const auto& chat : chats_) kept.insert(chat.room.id);
  QList<qsizetype> added;
  for (qsizetype i = 0; i < next.size(); ++i)
    if (!kept.contains(next[i].room.id)) added.append(i);
  // beginInsertRows() needs a last row that is not before the first, so an empty set must not
  // reach it.
  if (!added.isEmpty()) {
    const int first = static_cast<int>(chats_.size() + offset);
    beginInsertRows({}, first, first + static_cast<int>(added.size()) - 1);
    for (qsizetype i : added) {
      // Copied, not moved, because next is still compared and then taken over whole below.
      chats_.append(next[i]);
      muted_.append(mutedNow[i]);
    }
    endInsertRows();
  }

  // A changed order is a layout change: the views keep their selection and
  // scroll anchor on the same rooms.
  bool sameOrder = true;
  // After the removals and additions chats_ holds the same rooms as next, so one index is in range
  // for both and only the order can differ.
  for (qsizetype i = 0; i < next.size() && sameOrder; ++i)
    sameOrder = chats_[i].room.id == next[i].room.id;
  QList<qsizetype> changed;
  if (sameOrder) {
    for (qsizetype i = 0; i < next.size(); ++i) {
      const QString& id = next[i].room.id;
      // True when the row gained or lost the selection; a row selected both before and after is
      // not counted.
      const bool selectionMoved = (selectedBefore && *selectedBefore == id) !=
                                  (query_.selectedRoom && *query_.selectedRoom == id);
      if (selectionMoved || muted_[i] != mutedNow[i] || !sameRow(chats_[i], next[i]))
        changed.append(i);
    }
    // The new facts go in before dataChanged is emitted below, since views read data() again in
    // answer to it.
    chats_ = std::move(next);
    muted_ = std::move(mutedNow);
  } else {
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    QHash<QString, int> newRow;
    newRow.reserve(next.size());
    for (qsizetype i = 0; i < next.size(); ++i)
      newRow.insert(next[i].room.id, static_cast<int>(i + offset));
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    // Moves each persistent index to its room's new row, which needs the old chats_ still in
    // place. With the tile shown and a, b becoming b, a, the index at row 1 stands for chats_[0],
    // room a, and moves to row 2. A negative value is the tile, which stays where it is.
    for (const QModelIndex& index : before) {
      const int row = index.row() - offset;
      if (row < 0) {
        after.append(index);
        continue;
      }
      after.append(this->index(newRow.value(chats_[row].room.id)));
    }
    chats_ = std::move(next);
    muted_ = std::move(mutedNow);
    changePersistentIndexList(before, after);
    // Single rows are not reported in this branch: changed stays empty and the layout change makes
    // the views read everything again.
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
  }
  // The tile's selection follows the saved room.
  const bool tileSelectedBefore =
      selectedBefore && !savedBefore.isEmpty() && *selectedBefore == savedBefore;
  const bool tileSelected =
      query_.selectedRoom && !savedRoomId_.isEmpty() && *query_.selectedRoom == savedRoomId_;
  if (savedTile_ && (tileSelected != tileSelectedBefore || savedBefore != savedRoomId_))
    emit dataChanged(index(0), index(0));
  // Changed rows are told in contiguous runs.
  for (qsizetype k = 0; k < changed.size();) {
    qsizetype end = k;
    while (end + 1 < changed.size() && changed[end + 1] == changed[end] + 1) ++end;
    // For changed 2, 3, 7 with the tile shown, this reports rows 3 to 4 and then row 8 alone.
    emit dataChanged(index(static_cast<int>(changed[k] + offset)),
                     index(static_cast<int>(changed[end] + offset)));
    k = end + 1;
  }
  dropUnlistedAvatars();
}

void ChatListModel::dropUnlistedAvatars() {
  // Decoded pictures of rooms that are no longer listed are let go.
  if (avatars_.isEmpty()) return;
  QSet<QString> listedIds;
  for (const auto& chat : chats_) listedIds.insert(chat.room.id);
  // erase() returns the entry after the erased one, so the loop header must not advance the
  // iterator itself.
  for (auto it = avatars_.begin(); it != avatars_.end();)
    it = listedIds.contains(it.key()) ? ++it : avatars_.erase(it);
}

int ChatListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: no row has children.
  if (parent.isValid()) return 0;
  return static_cast<int>(chats_.size()) + (savedTile_ ? 1 : 0);
}

// Gives the view's row with the tile counted in, or -1. The saved room is not among chats_, so it
// gives -1 even while its tile is shown.
int ChatListModel::rowOfRoom(const QString& roomId) const {
  for (int i = 0; i < chats_.size(); ++i)
    if (chats_[i].room.id == roomId) return i + (savedTile_ ? 1 : 0);
  return -1;
}

QPixmap ChatListModel::avatarFor(const ChatFacts& chat) const {
  if (!chat.photo) return {};
  auto it = avatars_.find(chat.room.id);
  // The cached picture counts only while it was decoded from the same photo; a new photo is
  // decoded and replaces the entry. The photo is stored beside the pixmap for this test.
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
    // From here on row is an index into chats_ and muted_, no longer the view's row.
    --row;
  }
  ChatFacts& chat = chats_[row];
  const bool selected = query_.selectedRoom && *query_.selectedRoom == chat.room.id;
  // The first request for a subtitle reads the preview and marks it known, so later repaints do
  // not ask the session again. rebuild() refreshes only previews marked this way. Without a
  // session the row is marked too, and the subtitle falls back to the general text.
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
      // Rooms not joined, such as invitations, get an empty badge, while UnreadRole still returns
      // their plain count.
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
      return row < muted_.size() && muted_[row];
    default:
      return {};
  }
}

QHash<int, QByteArray> ChatListModel::roleNames() const {
  // Starts from Qt's standard names, so the built-in roles stay available next to these.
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
