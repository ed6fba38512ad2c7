#pragma once

// The chat organizer: folders and the archive kept in the persisted state
// and mirrored into the account as organizer entries, the pinned chats and
// their upload, and the order of the chat list.

#include <functional>
#include <optional>

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "session/chat_state.h"
#include "session/json.h"
#include "session/models.h"
#include "session/worker_transport.h"

namespace kiv {

class ChatOrganizer : public QObject {
 public:
  struct Links {
    std::function<bool()> closed;
    std::function<void()> announce;
    // A saved message deleted on another device.
    std::function<void(const QString& roomId, const QString& eventId)> recordDeleted;
    // The title compareChats orders equal places by.
    std::function<QString(const Room&)> roomTitle;
  };

  ChatOrganizer(WorkerTransport& transport, ChatState& state, Links links,
                QObject* parent = nullptr);

  // Folders and the archive.
  void saveChatFolder(std::optional<QString> id, const QString& name, const QStringList& rooms);
  void removeChatFolder(const QString& id);
  void setArchived(const Room& room, std::optional<bool> returnOnMessage);
  bool isArchived(const Room& room) const;
  bool returnsFromArchive(const Room& room) const;

  // The account's organizer entries: local changes wait in
  // "organizerPending" until the worker took them.
  void queueOrganizer(const QString& kind, const QString& id, Json value);
  QCoro::Task<> flush();
  void merge(const Json& list);
  // Entries the worker kept refusing; they stay pending but no longer hold
  // up the later ones.
  bool parked(const QString& key) const;

  // Pins.
  bool isChatPinned(const Room& room) const;
  bool toggleChatPin(const Room& room);
  QCoro::Task<> flushPins();
  // A sync pass's "pinnedChats": the account's list wins unless a local
  // change waits; at the first pass local pins the account lacks go up.
  void takeAccountPins(const Json& snapshot, bool firstSync);
  // A chat that was hidden leaves the pins.
  void dropPin(const QString& roomId);

  // Negative when a comes before b in the chat list.
  int compareChats(const Room& a, const Room& b) const;
  // What compareChats reads of a room before the title: the pin's position
  // (-1 when not pinned) and the last activity.
  struct ChatPlace {
    qsizetype pin = -1;
    qint64 activity = 0;
  };
  ChatPlace chatPlace(const Room& room) const;
  // compareChats on places; titles() decides between two unpinned rooms of
  // the same activity.
  template <typename TitleOrder>
  static int compareChatPlaces(const ChatPlace& a, const ChatPlace& b, TitleOrder&& titles) {
    if (a.pin >= 0 && b.pin >= 0) return a.pin < b.pin ? -1 : (a.pin > b.pin ? 1 : 0);
    if (a.pin >= 0) return -1;
    if (b.pin >= 0) return 1;
    if (a.activity != b.activity) return a.activity > b.activity ? -1 : 1;
    return titles();
  }

 private:
  bool fits(const Json& entry) const;

  WorkerTransport& transport_;
  ChatState& state_;
  Links links_;
  bool flushing_ = false;
  bool pinsFlushing_ = false;
  QHash<QString, int> failures_;  // by revision
  QSet<QString> parked_;          // revisions
};

}  // namespace kiv
