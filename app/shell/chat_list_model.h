#pragma once

// The chat list of the chats screen: which top-level rooms are listed under
// the current filter, folder, archive and search, in which order, and the
// painted rows' model.

#include <functional>
#include <optional>

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "session/models.h"
#include "session/orvo_session.h"

namespace kiv {

// What the list needs of one room, read from the session once per build.
struct ChatFacts {
  Room room;
  QString title;
  int unread = 0;
  QString draft;
  std::optional<QString> preview;
  // False until the preview was read; the list reads it only for rows it paints.
  bool previewKnown = true;
  bool pinned = false;
  bool archived = false;
  // The room's picture, else the peer's cached profile photo.
  std::optional<QByteArray> photo;
};

// The list's view of the screen state.
struct ChatListQuery {
  QString filter = QStringLiteral("all");
  std::optional<QString> folderId;
  bool showArchive = false;
  bool showServers = false;
  QString search;  // as typed; trimmed and lower-cased here
  std::optional<QString> selectedRoom;
  bool compact = true;
};

struct ChatFilterEntry {
  const char* value;
  const char* label;
};
inline constexpr ChatFilterEntry kChatFilters[] = {{"all", "Все"},
                                                   {"unread", "Новые"},
                                                   {"direct", "Личные"},
                                                   {"group", "Группы"},
                                                   {"requests", "Запросы"}};

namespace chatlist {
// A one-to-one invitation.
bool isRequest(const Room& room);
bool matchesFilter(const ChatFacts& chat, const QString& filter);
// The rows of the list, in list order; `folders` resolves the folder id.
QList<ChatFacts> listed(const QList<ChatFacts>& topLevel, const QList<ChatFolder>& folders,
                        const ChatListQuery& query);
// Whether the saved-messages tile shows.
bool showSavedTile(const ChatListQuery& query);
// "Черновик · …", the preview or the kind of chat; empty in compact mode for
// a joined one-to-one chat without anything else to say.
QString subtitle(const ChatFacts& chat, bool selected, bool compact);
QString badgeText(int unread);
// Facts for the session's top-level rooms, in the session's chat order; the
// previews are left for the list to read row by row. `previous` (the last
// facts) is tried first as the order.
QList<ChatFacts> topLevelFacts(const OrvoSession& session, const QList<ChatFacts>& previous = {});
}  // namespace chatlist

class ChatListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Kind { SavedTile, ChatRow };
  enum Role {
    KindRole = Qt::UserRole + 1,
    RoomIdRole,
    TitleRole,
    SubtitleRole,
    UnreadRole,
    BadgeRole,
    PinnedRole,
    InviteRole,
    GroupRole,
    JoinedRole,
    SelectedRole,
    DraftRole,
    AvatarRole,
    // Whether the chat is muted now: its menu button shows the crossed-out bell.
    MutedRole,
  };

  using QAbstractListModel::QAbstractListModel;

  // Where the previews of the painted rows are read.
  void setSession(OrvoSession* session) { session_ = session; }

  // Brings the rows up to date: the saved tile (when shown) and the listed
  // chats. Only rows that changed are told to the views; a changed order is a
  // layout change, a changed tile or compact mode a reset.
  void rebuild(const QList<ChatFacts>& topLevel, const QList<ChatFolder>& folders,
               const ChatListQuery& query);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const QList<ChatFacts>& chats() const { return chats_; }
  bool hasSavedTile() const { return savedTile_; }
  int rowOfRoom(const QString& roomId) const;
  bool compact() const { return query_.compact; }

 private:
  QPixmap avatarFor(const ChatFacts& chat) const;
  void dropUnlistedAvatars();

  // Mutable: a row's preview is read and kept the first time it is asked for.
  mutable QList<ChatFacts> chats_;
  // Each listed chat's mute state when the rows were last brought up to date.
  QList<bool> muted_;
  QPointer<OrvoSession> session_;
  ChatListQuery query_;
  bool savedTile_ = false;
  QString savedRoomId_;
  // Decoded avatars by room id, kept while the bytes stay the same.
  mutable QHash<QString, std::pair<QByteArray, QPixmap>> avatars_;
};

}  // namespace kiv
