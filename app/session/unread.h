#pragma once

// Unread counts, mentions, mutes and notification modes, kept in the
// persisted state; the incoming items of a sync pass, the desktop
// notification decision and the notification itself.

#include <functional>
#include <optional>

#include <QHash>
#include <QObject>
#include <QString>

#include "session/chat_state.h"
#include "session/json.h"
#include "session/models.h"
#include "session/organizer.h"
#include "session/worker_transport.h"

namespace kiv {

class UnreadTracker : public QObject {
 public:
  struct Links {
    std::function<bool()> closed;
    std::function<void()> announce;
    std::function<qint64()> now;
  };

  // Where the unread total and the desktop notifications go; by default the
  // host through WindowsDesktop.
  struct DesktopHooks {
    std::function<void(int)> unread;
    std::function<void(const QString&)> notify;
    std::function<void(const QString&, const QString&)> notifyPreview;
  };

  // One pass's notification candidate: the last incoming item that passed.
  struct Candidate {
    QString payload;
    std::optional<Room> room;
    std::optional<QString> previewAuthor;
    std::optional<QString> previewText;
  };

  UnreadTracker(WorkerTransport& transport, ChatState& state, ChatOrganizer& organizer, Links links,
                QObject* parent = nullptr);

  void setDesktopHooks(DesktopHooks hooks) { desktopHooks_ = std::move(hooks); }

  static QString unreadKey(const Room& room);
  static QString channelKey(const QString& serverRoomId, const QString& channelId);
  int unread(const Room& room) const;
  int channelUnread(const Room& room, const QString& channelId) const;
  int channelMentions(const Room& room, const QString& channelId) const;
  std::optional<qint64> firstUnread(const Room& room) const;
  std::optional<qint64> firstMention(const Room& room) const;
  bool isMentionRead(const Room& room, const QString& eventId) const;
  bool muted(const Room& room) const;
  QString channelNotificationMode(const Room& room, const QString& channelId) const;
  QString categoryNotificationMode(const QString& serverRoomId, const QString& categoryId) const;
  bool channelTemporarilyMuted(const QString& serverRoomId, const QString& channelId) const;
  QString notificationPreview(const Room& room) const;
  void markRead(const Room& room);
  void markServerRead(const Room& room);
  void markMentionsRead(const Room& room);
  void markMentionRead(const Room& room, const QString& eventId);
  void setMute(const Room& room, std::optional<qint64> endMs, bool indefinitely);
  void setChannelNotificationMode(const Room& room, const QString& channelId, const QString& mode);
  void setCategoryNotificationMode(const Room& room, const QString& categoryId,
                                   const QString& mode);
  void snoozeChannel(const Room& room, const QString& channelId, std::optional<qint64> endMs);
  void reportUnread();
  int unreadTotal() const;

  // One incoming item of a sync pass; a passing item becomes the candidate.
  void applyIncoming(const Json& item, const QHash<QString, Room>& byId,
                     std::optional<Candidate>& candidate);
  QCoro::Task<> showNotification(Candidate candidate);

 private:
  bool isMutedId(const QString& roomId) const;
  bool notificationPasses(const Json& item, const Room* room, const QString& key) const;
  void desktopUnread(int total);
  void desktopNotify(const QString& payload);
  void desktopNotifyPreview(const QString& payload, const QString& line);

  WorkerTransport& transport_;
  ChatState& state_;
  ChatOrganizer& organizer_;
  Links links_;
  DesktopHooks desktopHooks_;
};

}  // namespace kiv
