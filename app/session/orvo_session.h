#pragma once

// The user interface's one client of the worker kiv-matrix: the worker
// process and its requests, the account, and the persisted UI state.
// Everything runs on the UI thread's event loop.

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

#include "session/json.h"
#include "session/models.h"
#include "session/session_errors.h"
#include "shell/display_settings.h"

class QProcess;

namespace kiv {

struct ChatFolder {
  QString id;
  QString name;
  QStringList rooms;
};

// What the chat view sees of one queued text.
struct PendingText {
  bool failed = false;
  bool retry = false;
  bool sending = false;
  QString text;
  QString transaction;
};

struct ChannelRef {
  QString id = QStringLiteral("general");
  QString name = QStringLiteral("общий");
  bool operator==(const ChannelRef&) const = default;
};

// What a caller may add to a request: the id once the line is written,
// upload progress as a fraction, and the time limit.
struct RequestOptions {
  std::function<void(int)> onId;
  std::function<void(double)> onProgress;
  std::chrono::milliseconds timeout{75'000};
};

class OrvoSession : public QObject {
  Q_OBJECT

 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kRequestLimit{75'000};
  static constexpr Duration kTransferLimit{155'000};

  explicit OrvoSession(QString dataDirectory, QObject* parent = nullptr);
  ~OrvoSession() override;

  // The worker program; by default "kiv-matrix" in the running program's folder.
  void setWorkerProgram(QString path) { workerProgram_ = std::move(path); }
  QString workerProgram() const;

  // Transport.
  QCoro::Task<> start();
  QCoro::Task<Json> request(QString op, Json params = Json::object(), RequestOptions options = RequestOptions());
  void cancelAttachmentRequest(int id);
  bool hasWorker() const { return workerProcess_ != nullptr; }
  qint64 workerPid() const;

  // Lifecycle and account.
  QCoro::Task<bool> restore();
  QCoro::Task<> signIn(QString username, QString password, std::optional<QString> code = std::nullopt,
                       std::optional<Json> emailVerification = std::nullopt, QString factor = QString());
  QCoro::Task<> signInWithEmailCode(QString username, QString challenge, QString code, QString factor);
  QCoro::Task<QString> requestSignInEmail(QString email);
  QCoro::Task<Json> requestRegistrationEmail(QString email);
  QCoro::Task<> close();
  bool isClosed() const { return closed_; }
  static QString newTransaction();

  static QString homeserverUrl();
  static QString screenshotAccount();

  const QString& dataDirectory() const { return dataDirectory_; }
  const QString& userId() const { return userId_; }
  const QString& deviceCode() const { return deviceCode_; }
  const QList<Room>& rooms() const { return rooms_; }
  const std::optional<QString>& nextSince() const { return nextSince_; }

  // Worker restarts after a crash: the first delay, doubled per failed try.
  void setRestartDelay(Duration first, Duration max) { restartDelay_ = first, restartDelayMax_ = max; }
  // Back-off of the persisted state read and of refused writes.
  void setStateRetryDelay(Duration first, Duration max) { stateRetryDelay_ = first, stateRetryDelayMax_ = max; }
  void setSyncPeriod(Duration period) { syncPeriod_ = period; }

  // Persisted UI state.
  bool stateLoaded() const { return stateLoaded_; }
  DisplaySettings display() const { return display_; }
  // One of the stored maps by its key ("drafts", "unread", ...).
  const Json& storedMap(const char* key) const;
  Json& storedMapForChange(const char* key);
  const QList<ChatFolder>& chatFolders() const { return chatFolders_; }
  const QStringList& pinnedChats() const { return pinnedChats_; }
  bool compactChats() const { return compactChats_; }
  bool organizerReady() const { return organizerReady_; }
  bool pinSyncPending() const { return pinSyncPending_; }
  // The whole object as the next write sends it.
  Json chatStateObject() const;
  void saveSoon();
  void storedPreferenceChanged();

  double layoutNumber(const QString& key, double fallback) const;
  void setLayoutNumber(const QString& key, double value);
  double storedChatPosition(const Room& room) const;
  void storeChatPosition(const Room& room, double position);
  std::optional<QString> storedChatAnchor(const Room& room) const;
  void storeChatAnchor(const Room& room, const std::optional<QString>& eventId);
  QList<std::pair<QString, QString>> bookmarks(const Room& room) const;
  bool hasBookmark(const Room& room, const QString& eventId) const;
  void toggleBookmark(const Room& room, const ChatMessage& message);
  QStringList recentForwards() const { return recentForwards_; }
  ChannelRef lastServerChannel(const QString& serverRoomId) const;
  void rememberServerChannel(const Room& room, const ChannelRef& channel);
  QStringList recentServerChannels(const QString& serverRoomId) const;
  double participantVolume(const QString& key) const;
  void setParticipantVolume(const QString& key, double volume);
  void setVoiceDevice(const QString& key, const QString& value);
  void setCompactChats(bool compact);
  void setDisplay(double scale, double density);
  bool shareDirectReadReceipts() const;
  void setShareDirectReadReceipts(bool share);
  bool personalScreenshots() const;
  bool canSetPersonalScreenshots() const;
  void setPersonalScreenshots(bool allowed);
  bool contactPanelOpen() const;
  void setContactPanelOpen(bool open);
  std::optional<QString> chatPreview(const Room& room) const;
  QString legacyDatabase() const;

  // One sync pass; never fails.
  QCoro::Task<> sync();
  // Applies one snapshot of the worker's "sync" answer; throws on a shape
  // fault, keeping what the earlier steps applied.
  void applySnapshot(const Json& snapshot);

  // The clock in milliseconds since the epoch; tests move it by hand.
  using Clock = std::function<qint64()>;
  void setClock(Clock clock) { clock_ = std::move(clock); }
  qint64 nowMs() const;

  // Where the unread total and the desktop notifications go; by default the
  // host through WindowsDesktop.
  struct DesktopHooks {
    std::function<void(int)> unread;
    std::function<void(const QString&)> notify;
    std::function<void(const QString&, const QString&)> notifyPreview;
  };
  void setDesktopHooks(DesktopHooks hooks) { desktopHooks_ = std::move(hooks); }

  // Unread counts, mentions and notification settings.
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
  void setMute(const Room& room, std::optional<qint64> endMs, bool indefinitely = false);
  void setChannelNotificationMode(const Room& room, const QString& channelId, const QString& mode);
  void setCategoryNotificationMode(const Room& room, const QString& categoryId, const QString& mode);
  void snoozeChannel(const Room& room, const QString& channelId, std::optional<qint64> endMs);
  void reportUnread();
  int unreadTotal() const;

  // Drafts and the outbox of texts.
  QString draft(const Room& room) const;
  void setDraft(const Room& room, const QString& text);
  QString prepareText(const Room& room, const QString& text, std::optional<QString> editOf = std::nullopt,
                      std::optional<QString> replyTo = std::nullopt, bool independentDraft = false);
  QCoro::Task<std::optional<QString>> sendPrepared(Room room, QString transaction);
  void completeText(const Room& room, const QString& transaction);
  bool cancelPendingText(const Room& room, const QString& transaction);
  QList<PendingText> pendingDeliveries(const Room& room) const;
  std::optional<PendingText> pendingDelivery(const Room& room) const;
  bool hasPendingText(const Room& room) const;
  std::optional<QString> pendingReply(const Room& room) const;
  bool retryPending(const Room& room) const;
  QCoro::Task<QString> send(Room room, QString body, QString transaction, std::optional<QString> replyTo = std::nullopt);
  QCoro::Task<QString> edit(Room room, QString eventId, QString body, QString transaction);
  QCoro::Task<QString> sendKlipy(Room room, QString body, QString transaction, Json gif, std::optional<QString> replyTo);
  // Whether a failed delivery may be tried again later.
  static bool mayRetry(std::exception_ptr error);
  // Schedules the next attempt of a queued text or upload entry.
  void retryDelivery(Json& entry, std::exception_ptr error);
  QCoro::Task<> resumeOutbox();
  bool contactBlocked(const Room& room) const;

  // Deletions and clears that the sync pass and history pages report.
  void recordDeleted(const QString& roomId, const QString& eventId);
  void recordClear(const QString& roomId, qint64 through, bool hide);
  bool isDeleted(const QString& roomId, const QString& eventId) const;
  // One page of a chat's history, newest first when before is none.
  QCoro::Task<HistoryPage> history(Room room, std::optional<QString> before = std::nullopt);
  bool showsMessage(const Room& room, const ChatMessage& message) const;
  std::optional<QString> readThrough(const Room& room) const;

 signals:
  void changes();
  void calls(const kiv::CallSignal& signal);
  void displayChanged(const kiv::DisplaySettings& settings);
  // A request line that could not be read reached the error hook.
  void workerRestarted();

 private:
  struct Pending;
  struct Awaiter;

  void onWorkerOutput();
  void onWorkerLine(const QByteArray& line);
  void onWorkerExit(QProcess* process);
  void finish(int id, std::optional<Json> value, std::exception_ptr error);
  void scheduleRestart();
  QCoro::Task<> restartWorker();
  void announce();
  QCoro::Task<bool> waitForExit(QProcess* process, Duration limit);

  QCoro::Task<> signedIn(Json account);
  void updateAccount(const Json& account);
  QCoro::Task<> readChatState();
  void loadChatState(const Json& stored, bool mergeIntoMemory);
  QCoro::Task<> writeChatState(Duration timeout = kRequestLimit);
  bool pruneChatState();
  void startSync();

  // One incoming item of a sync pass and the pass's notification candidate.
  struct NotificationCandidate {
    QString payload;
    std::optional<Room> room;
    std::optional<QString> previewAuthor;
    std::optional<QString> previewText;
  };
  void applyIncoming(const Json& item, const QHash<QString, Room>& byId,
                     std::optional<NotificationCandidate>& candidate);
  bool isMutedId(const QString& roomId) const;
  bool notificationPasses(const Json& item, const Room* room, const QString& key) const;
  QCoro::Task<> showNotification(NotificationCandidate candidate);
  void desktopUnread(int total);
  void desktopNotify(const QString& payload);
  void desktopNotifyPreview(const QString& payload, const QString& line);

  QString dataDirectory_;
  QString workerProgram_;
  QProcess* workerProcess_ = nullptr;
  QByteArray lineBuffer_;
  bool skipLineFeed_ = false;
  std::map<int, std::shared_ptr<Pending>> pendingRequests_;
  std::map<int, std::function<void(double)>> progressCallbacks_;
  int requestCounter_ = 0;
  bool closed_ = false;
  bool closing_ = false;

  // Restart after a crash.
  bool restoreAfterCrash_ = false;
  Duration restartDelay_{1000};
  Duration restartDelayMax_{60'000};
  Duration nextRestartDelay_{0};
  QTimer* restartTimer_ = nullptr;

  QString userId_;
  QString deviceCode_;
  QList<Room> rooms_;
  QSet<QString> listedRoomIds_;
  bool roomsKnown_ = false;
  std::optional<QString> nextSince_;
  bool firstSync_ = true;
  bool syncRunning_ = false;
  QTimer* syncTimer_ = nullptr;
  Duration syncPeriod_{3000};
  std::optional<qint64> lastPresence_;
  QSet<QString> sendingTexts_;
  bool resumingOutbox_ = false;
  QSet<QString> clearStateAsked_;
  QHash<QString, QString> readThroughs_;
  std::optional<Room> outboxDestination(const QString& draftId) const;
  Clock clock_;
  DesktopHooks desktopHooks_;

  // Persisted UI state: the object maps by key, and the typed rest.
  Json maps_ = Json::object();
  QList<ChatFolder> chatFolders_;
  QStringList pinnedChats_;
  QStringList recentForwards_;
  bool organizerReady_ = false;
  bool pinSyncPending_ = false;
  bool compactChats_ = true;
  DisplaySettings display_;
  bool stateLoaded_ = false;
  bool changedBeforeLoad_ = false;
  QTimer* saveTimer_ = nullptr;
  Duration stateRetryDelay_{1000};
  Duration stateRetryDelayMax_{60'000};
  Duration nextSaveDelay_{400};
  bool readingState_ = false;
  int stateReadAttempts_ = 0;
};

}  // namespace kiv
