#pragma once

// The session's model of the account: the rooms the worker lists, the
// people of one-to-one chats (directory profiles and the user's own contact
// fields), and the records of deleted and cleared messages that history
// pages and sync passes report.

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include "session/chat_state.h"
#include "session/json.h"
#include "session/models.h"
#include "session/worker_transport.h"

namespace kiv {

template <typename T>
class SharedResult;

class SessionModel : public QObject {
 public:
  struct Links {
    std::function<bool()> closed;
    std::function<void()> announce;
    std::function<qint64()> now;
    // The signed-in user's id.
    std::function<QString()> userId;
    // A chat hidden by a clear.
    std::function<void(const QString& roomId)> hidden;
  };

  SessionModel(WorkerTransport& transport, ChatState& state, Links links,
               QObject* parent = nullptr);

  // Rooms.
  const QList<Room>& rooms() const { return rooms_; }
  // A pass's listing: the rooms shown and the ids of every room listed.
  void setRooms(QList<Room> shown, QSet<QString> listed);
  // The ids the worker lists; none before the first listing.
  std::optional<QSet<QString>> listedRoomIds() const;
  void appendRoom(const Room& room) { rooms_.append(room); }
  void removeRoom(const QString& roomId);

  // Contacts: directory profiles of one-to-one peers and local fields.
  QCoro::Task<std::optional<KivProfile>> loadContact(Room room);
  std::optional<KivProfile> contact(const Room& room) const;
  QString roomTitle(const Room& room) const;
  QString contactField(const Room& room, const QString& field) const;
  void setContactField(const Room& room, const QString& field, const QString& value);
  bool contactBlocked(const Room& room) const;
  QCoro::Task<> blockContact(Room room, bool blocked);
  QCoro::Task<std::optional<QString>> publicForwardAuthor(QString userId);
  QCoro::Task<QHash<QString, QByteArray>> communityAvatars(Room room);
  bool contactLoading(const QString& roomId) const { return contactLoads_.count(roomId) > 0; }
  // At most one contact per sync pass, each at most every 300 s.
  void refreshOneContact();

  // Records of deleted and cleared messages.
  void recordDeleted(const QString& roomId, const QString& eventId);
  void recordClear(const QString& roomId, qint64 through, bool hide);
  bool isDeleted(const QString& roomId, const QString& eventId) const;
  bool showsMessage(const Room& room, const ChatMessage& message) const;
  // One page of a chat's history, newest first when before is none.
  QCoro::Task<HistoryPage> history(Room room, std::optional<QString> before);
  std::optional<QString> readThrough(const Room& room) const;
  // The read mark of a one-to-one chat, sent once per event and flag.
  QCoro::Task<> reportDirectRead(Room room, QString eventId, bool shared);
  // The next read mark goes out again.
  void forgetReadMarks() { sentReadMarks_.clear(); }

 private:
  QCoro::Task<> readContact(Room room,
                            std::shared_ptr<SharedResult<std::optional<KivProfile>>> load);

  WorkerTransport& transport_;
  ChatState& state_;
  Links links_;

  QList<Room> rooms_;
  QSet<QString> listedRoomIds_;
  bool roomsKnown_ = false;
  std::map<QString, KivProfile> profiles_;
  std::map<QString, std::shared_ptr<SharedResult<std::optional<KivProfile>>>> contactLoads_;
  QHash<QString, qint64> contactLoadedAt_;
  QSet<QString> clearStateAsked_;
  QHash<QString, QString> readThroughs_;
  QHash<QString, QString> sentReadMarks_;
  QSet<QString> readMarksInFlight_;
};

}  // namespace kiv
