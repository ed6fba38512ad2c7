#pragma once

// The persisted UI state: one object of 33 keys that the worker stores with
// "chatState", read once after sign-in (retried with back-off) and written
// 400 ms after a change. Holds the stored maps by key, the typed rest, and
// lookups of the maps that a list build reads per room.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "session/json.h"
#include "session/models.h"
#include "session/worker_transport.h"
#include "shell/display_settings.h"

class QTimer;

namespace kiv {

struct ChatFolder {
  QString id;
  QString name;
  QStringList rooms;
  Json toJson() const;
};

struct ChannelRef {
  QString id = QStringLiteral("general");
  QString name = QStringLiteral("общий");
  bool operator==(const ChannelRef&) const = default;
};

class ChatState : public QObject {
 public:
  using Duration = std::chrono::milliseconds;

  // What the state asks of the session around it.
  struct Links {
    std::function<bool()> closed;
    std::function<void()> announce;
    std::function<void(const DisplaySettings&)> displayChanged;
    // The ids of the rooms the worker lists; none before the first listing.
    std::function<std::optional<QSet<QString>>()> listedRooms;
  };

  ChatState(WorkerTransport& transport, Links links, QObject* parent = nullptr);

  // Back-off of the read and of refused writes.
  void setRetryDelay(Duration first, Duration max) { retryDelay_ = first, retryDelayMax_ = max; }

  // Reads the stored object unless it was read; a failed read is tried
  // again in the background. Completes after the first attempt.
  QCoro::Task<> read();
  // Writes the whole object now.
  QCoro::Task<> write(Duration timeout = WorkerTransport::kRequestLimit);
  // After a worker restart: writes the object now and reads it back, which
  // seeds the worker's sync position with nextSince (or reads it, when it
  // was never read).
  QCoro::Task<> resumePosition();
  // The debounced write; before the read it only marks a change.
  void saveSoon();
  // saveSoon and a change announced.
  void storedPreferenceChanged();
  // No debounced write from now on (the close writes once itself).
  void stopSaving();
  bool loaded() const { return loaded_; }
  // The whole object as the next write sends it.
  Json object() const;

  // One of the stored maps by its key ("drafts", "unread", ...).
  const Json& storedMap(const char* key) const;
  // The map for a change: drops its lookups; marks a change before the read.
  Json& storedMapForChange(const char* key);
  // Lookups built on first use and dropped when the map changes: the
  // integer entries, the text entries, and every key.
  const QHash<QString, qint64>& integerIndex(const char* map) const;
  const QHash<QString, QString>& textIndex(const char* map) const;
  const QSet<QString>& keyIndex(const char* map) const;

  // The typed rest.
  const QList<ChatFolder>& chatFolders() const { return chatFolders_; }
  void setChatFolders(QList<ChatFolder> folders) { chatFolders_ = std::move(folders); }
  const QStringList& pinnedChats() const { return pinnedChats_; }
  void setPinnedChats(QStringList pins) { pinnedChats_ = std::move(pins); }
  const QStringList& recentForwards() const { return recentForwards_; }
  void setRecentForwards(QStringList list) { recentForwards_ = std::move(list); }
  bool organizerReady() const { return organizerReady_; }
  void setOrganizerReady(bool ready) { organizerReady_ = ready; }
  bool pinSyncPending() const { return pinSyncPending_; }
  void setPinSyncPending(bool pending) { pinSyncPending_ = pending; }
  const std::optional<QString>& nextSince() const { return nextSince_; }
  void setNextSince(std::optional<QString> since) { nextSince_ = std::move(since); }
  bool compactChats() const { return compactChats_; }
  void setCompactChats(bool compact);
  DisplaySettings display() const { return display_; }
  void setDisplay(double scale, double density);

  // Preferences and places kept in the maps.
  double layoutNumber(const QString& key, double fallback) const;
  void setLayoutNumber(const QString& key, double value);
  double storedChatPosition(const Room& room) const;
  void storeChatPosition(const Room& room, double position);
  std::optional<QString> storedChatAnchor(const Room& room) const;
  void storeChatAnchor(const Room& room, const std::optional<QString>& eventId);
  QList<std::pair<QString, QString>> bookmarks(const Room& room) const;
  bool hasBookmark(const Room& room, const QString& eventId) const;
  void toggleBookmark(const Room& room, const ChatMessage& message);
  ChannelRef lastServerChannel(const QString& serverRoomId) const;
  void rememberServerChannel(const Room& room, const ChannelRef& channel);
  QStringList recentServerChannels(const QString& serverRoomId) const;
  double participantVolume(const QString& key) const;
  void setParticipantVolume(const QString& key, double volume);
  void setVoiceDevice(const QString& key, const QString& value);
  // The chat list's preview line: chatPreviews less what deleted and
  // cleared hide.
  std::optional<QString> chatPreview(const Room& room) const;

 private:
  void load(const Json& stored, bool mergeIntoMemory);
  // The write; true once the worker stored the object.
  QCoro::Task<bool> store(Duration timeout);
  bool prune();
  void dropIndex(std::string_view map) const;
  void dropIndexes() const;

  WorkerTransport& transport_;
  Links links_;

  Json maps_ = Json::object();
  QList<ChatFolder> chatFolders_;
  QStringList pinnedChats_;
  QStringList recentForwards_;
  bool organizerReady_ = false;
  bool pinSyncPending_ = false;
  bool compactChats_ = true;
  DisplaySettings display_;
  std::optional<QString> nextSince_;

  bool loaded_ = false;
  bool changedBeforeLoad_ = false;
  bool reading_ = false;
  int readAttempts_ = 0;
  QTimer* saveTimer_ = nullptr;
  Duration retryDelay_{1000};
  Duration retryDelayMax_{60'000};
  Duration nextSaveDelay_{400};

  mutable std::map<std::string, QHash<QString, qint64>, std::less<>> integerIndexes_;
  mutable std::map<std::string, QHash<QString, QString>, std::less<>> textIndexes_;
  mutable std::map<std::string, QSet<QString>, std::less<>> keyIndexes_;
  mutable std::optional<QHash<QString, QString>> previewIndex_;
};

}  // namespace kiv
