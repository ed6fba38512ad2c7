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
#include <string_view>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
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
#include "session/worker_log.h"
#include "shell/display_settings.h"

class QProcess;

namespace kiv {

template <typename T>
class SharedResult;

struct ChatFolder {
  QString id;
  QString name;
  QStringList rooms;
  Json toJson() const;
};

// What the composer sees of one queued upload.
struct PendingUpload {
  std::optional<AlbumRef> album;
  QString file;
  QString transaction;
};

// The composer's preview of an attachment; only the PNG and the duration
// travel to the worker.
struct AttachmentPreview {
  std::optional<qint64> durationMs;
  int height = 0;
  QByteArray png;
  int width = 0;
};

struct IntroduceResult {
  bool delivered = false;
  QString room;
};

// The named arguments of a directory call and of a GIF catalogue call.
struct DirectoryQuery {
  std::optional<QString> username;
  std::optional<QString> room;
  std::optional<Json> profile;
  bool privacy = false;
  bool presence = false;
  bool attribution = false;
};

struct KlipyQuery {
  std::optional<QString> slug;
  QString query;
  int page = 1;
  std::optional<QString> locale;
};

// Edits folded into the messages they edit, one record per call; edits and
// reactions themselves are left out.
QList<ChatMessage> resolveChatHistory(const QList<ChatMessage>& messages);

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
  QCoro::Task<Json> request(QString op, Json params = Json::object(),
                            RequestOptions options = RequestOptions());
  void cancelAttachmentRequest(int id);
  bool hasWorker() const { return workerProcess_ != nullptr; }
  qint64 workerPid() const;

  // Lifecycle and account.
  QCoro::Task<bool> restore();
  QCoro::Task<> signIn(QString username, QString password,
                       std::optional<QString> code = std::nullopt,
                       std::optional<Json> emailVerification = std::nullopt,
                       QString factor = QString());
  QCoro::Task<> signInWithEmailCode(QString username, QString challenge, QString code,
                                    QString factor);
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
  void setRestartDelay(Duration first, Duration max) {
    restartDelay_ = first, restartDelayMax_ = max;
  }
  // Back-off of the persisted state read and of refused writes.
  void setStateRetryDelay(Duration first, Duration max) {
    stateRetryDelay_ = first, stateRetryDelayMax_ = max;
  }
  void setSyncPeriod(Duration period) {
    syncPeriod_ = period;
    syncBackoff_ = period;
  }
  // The poll's current period: the ordinary one, or longer after failures.
  Duration syncInterval() const { return syncBackoff_; }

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
  void setCategoryNotificationMode(const Room& room, const QString& categoryId,
                                   const QString& mode);
  void snoozeChannel(const Room& room, const QString& channelId, std::optional<qint64> endMs);
  void reportUnread();
  int unreadTotal() const;

  // Drafts and the outbox of texts.
  QString draft(const Room& room) const;
  void setDraft(const Room& room, const QString& text);
  QString prepareText(const Room& room, const QString& text,
                      std::optional<QString> editOf = std::nullopt,
                      std::optional<QString> replyTo = std::nullopt, bool independentDraft = false);
  QCoro::Task<std::optional<QString>> sendPrepared(Room room, QString transaction);
  void completeText(const Room& room, const QString& transaction);
  bool cancelPendingText(const Room& room, const QString& transaction);
  QList<PendingText> pendingDeliveries(const Room& room) const;
  std::optional<PendingText> pendingDelivery(const Room& room) const;
  bool hasPendingText(const Room& room) const;
  std::optional<QString> pendingReply(const Room& room) const;
  bool retryPending(const Room& room) const;
  QCoro::Task<QString> send(Room room, QString body, QString transaction,
                            std::optional<QString> replyTo = std::nullopt);
  QCoro::Task<QString> edit(Room room, QString eventId, QString body, QString transaction);
  QCoro::Task<QString> sendKlipy(Room room, QString body, QString transaction, Json gif,
                                 std::optional<QString> replyTo);
  // Whether a failed delivery may be tried again later.
  static bool mayRetry(std::exception_ptr error);
  // Schedules the next attempt of a queued text or upload entry.
  void retryDelivery(Json& entry, std::exception_ptr error);
  QCoro::Task<> resumeOutbox();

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

  // Folders, archive and pins, mirrored into the account.
  void saveChatFolder(std::optional<QString> id, const QString& name, const QStringList& rooms);
  void removeChatFolder(const QString& id);
  void setArchived(const Room& room, std::optional<bool> returnOnMessage);
  bool isArchived(const Room& room) const;
  bool returnsFromArchive(const Room& room) const;
  bool isChatPinned(const Room& room) const;
  bool toggleChatPin(const Room& room);
  // Negative when a comes before b in the chat list.
  int compareChats(const Room& a, const Room& b) const;
  // What compareChats reads of a room before the title: the pin's position
  // (-1 when not pinned) and the last activity. A long list reads it once
  // per room and orders by compareChatPlaces.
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
  QCoro::Task<Room> savedRoom();
  void queueOrganizer(const QString& kind, const QString& id, Json value);
  QCoro::Task<> flushOrganizer();
  void mergeOrganizer(const Json& list);
  QCoro::Task<> flushPins();
  // Entries the worker kept refusing; they stay pending but no longer hold
  // up the later ones.
  bool organizerParked(const QString& key) const;

  // Uploads and downloads.
  QString queueUpload(const Room& room, const QString& sourceFile, const QString& transaction,
                      std::optional<AlbumRef> album = std::nullopt);
  QCoro::Task<> sendAttachment(Room room, QString file, QString transaction,
                               std::optional<AlbumRef> album = std::nullopt,
                               std::optional<AttachmentPreview> preview = std::nullopt);
  void removeQueuedUpload(const QString& transaction, bool sent = false, bool publishChange = true);
  void failQueuedUpload(const QString& transaction, std::exception_ptr error);
  QList<PendingUpload> pendingUploads(const Room& room) const;
  QString uploadDeliveryStatus(const QString& transaction) const;
  bool uploadInProgress(const QString& transaction) const {
    return uploadRequests_.contains(transaction);
  }
  bool uploadCompleted(const QString& transaction) const {
    return completedUploads_.contains(transaction);
  }
  void cancelUpload(const QString& transaction);
  void setUploadListener(const QString& transaction, std::function<void(double)> listener);
  void removeUploadListener(const QString& transaction) { uploadListeners_.remove(transaction); }
  QCoro::Task<QByteArray> downloadAttachment(Room room, QString eventId);
  QCoro::Task<QByteArray> downloadQueuedAttachment(Room room, QString eventId,
                                                   std::function<void(int)> onRequestId);
  QCoro::Task<std::optional<QByteArray>> downloadPreview(Room room, QString eventId);
  // The folder of an upload's copy: "<data directory>/outbox-files/<txn>".
  QString uploadFolder(const QString& transaction) const;
  // Removes copies whose upload is no longer queued.
  void purgeUploadCopies();

  // Deletions and clears that the sync pass and history pages report.
  void recordDeleted(const QString& roomId, const QString& eventId);
  void recordClear(const QString& roomId, qint64 through, bool hide);
  bool isDeleted(const QString& roomId, const QString& eventId) const;
  // One page of a chat's history, newest first when before is none.
  QCoro::Task<HistoryPage> history(Room room, std::optional<QString> before = std::nullopt);
  bool showsMessage(const Room& room, const ChatMessage& message) const;
  bool messageDeleted(const Room& room, const QString& eventId) const {
    return isDeleted(room.id, eventId);
  }
  std::optional<QString> readThrough(const Room& room) const;
  QCoro::Task<> clearHistory(Room room, bool bothSides, bool hide);
  QCoro::Task<> deleteMessage(Room room, QString eventId, bool forEveryone);
  QCoro::Task<> reportDirectRead(Room room, QString eventId);

  // Account and security.
  QCoro::Task<QStringList> accountEmails();
  QCoro::Task<Json> requestAccountEmail(QString email);
  QCoro::Task<QStringList> confirmAccountEmail(Json verification, QString password,
                                               std::optional<QString> factor);
  QCoro::Task<bool> invitationAvailable();
  QCoro::Task<QString> requestInvitationCode(QString email);
  QCoro::Task<> sendAccountInvitation(QString email, QString challenge, QString code);
  QCoro::Task<Json> mfaStatus();
  QCoro::Task<Json> mfaAction(Json fields);
  QCoro::Task<Json> phoneStatus();
  QCoro::Task<Json> phoneAction(Json fields);
  QCoro::Task<Json> accountSecurity();
  QCoro::Task<> enableAccountSecurity(QString password,
                                      std::optional<QString> factor = std::nullopt);
  QCoro::Task<> resetAccountSecurity(QString password,
                                     std::optional<QString> factor = std::nullopt);
  QCoro::Task<> confirmOwnDevice(QString code);
  QCoro::Task<QString> createRecoveryKey();
  QCoro::Task<QString> replaceRecoveryKey();
  QCoro::Task<> recoverAccount(QString key);
  QCoro::Task<Json> activeSessions();
  QCoro::Task<> endSession(std::optional<QString> device, QString password,
                           std::optional<QString> factor);
  QCoro::Task<qint64> migrateLegacyHistory();

  // Groups, servers and voice.
  QCoro::Task<> leave(Room room);
  QCoro::Task<> deleteCommunity(Room room, QString name);
  QCoro::Task<> setCommunityAvatar(Room room, std::optional<QByteArray> png);
  QCoro::Task<> inviteGroupMember(Room room, QString userId);
  QCoro::Task<> removeGroupMember(Room room, QString userId);
  QCoro::Task<> setGroupRole(Room room, QString userId, GroupRole role);
  QCoro::Task<> setGroupRight(Room room, GroupRight right, bool allowed);
  QCoro::Task<> setGroupHistory(Room room, bool enabled);
  QCoro::Task<> muteServerMember(Room room, QString userId, qint64 minutes);
  QCoro::Task<> pinGroupMessage(Room room, QString eventId, bool pinned);
  QCoro::Task<> pinTemporaryGroupMessage(Room room, QString eventId, qint64 minutes);
  QCoro::Task<QString> createGroup(QString name);
  QCoro::Task<QString> createServer(QString name);
  QCoro::Task<> join(Room room);
  QCoro::Task<GroupInfo> groupInfo(Room room);
  QCoro::Task<> verifyGroupMember(Room room, QString userId, QString code);
  QCoro::Task<ChatMessage> pinnedGroupMessage(Room room, QString eventId);
  QCoro::Task<Json> moderationLog(Room room);
  QCoro::Task<Json> serverRoles(Room room);
  QCoro::Task<> setServerRoles(Room room, Json roles);
  QCoro::Task<QString> saveCategory(Room room, QString name, std::optional<QString> category);
  QCoro::Task<> editServerChannel(Room room, QString channel, bool voice,
                                  std::optional<QString> name = std::nullopt,
                                  std::optional<QString> category = std::nullopt,
                                  std::optional<bool> join = std::nullopt,
                                  std::optional<bool> share = std::nullopt);
  QCoro::Task<> createTextChannel(Room room, QString name);
  QCoro::Task<> createPrivateTextChannel(Room room, QString name);
  QCoro::Task<Json> privateChannelAccess(Room room, QString channel);
  QCoro::Task<> privateChannelMember(Room room, QString channel, QString userId, QString access);
  QCoro::Task<Json> communityRequest(QString op, Json params);
  QCoro::Task<Json> voiceChannels(Room room);
  std::optional<Json> cachedVoiceChannels(const Room& room) const;
  QCoro::Task<> createVoiceChannel(Room room, QString name);
  QCoro::Task<> removeVoiceChannel(Room room, QString channel);
  QCoro::Task<Json> joinVoiceChannel(Room room, QString channel);
  QCoro::Task<Json> moderateVoice(Room room, QString channel, QString action,
                                  std::optional<QString> participant = std::nullopt,
                                  std::optional<QString> destination = std::nullopt,
                                  std::optional<qint64> minutes = std::nullopt);
  std::optional<Room> serverChild(const Room& server, const QString& channel) const;

  // Messages, contacts, the directory and GIFs.
  QCoro::Task<> forward(Room source, ChatMessage message, Room destination, bool includeAuthor);
  QCoro::Task<> react(Room room, QString eventId, QString emoji, bool active);
  QCoro::Task<> sendCall(Room room, QString callId, QString action, bool video = false,
                         std::optional<QString> initiator = std::nullopt,
                         std::optional<qint64> duration = std::nullopt);
  QCoro::Task<> verify(Room room, QString code);
  QCoro::Task<QString> invite(QString peer);
  QCoro::Task<IntroduceResult> introduce(QString peer, QString body);
  QCoro::Task<std::optional<Json>> directoryRequest(QString endpoint,
                                                    DirectoryQuery query = DirectoryQuery());
  QCoro::Task<Json> klipy(KlipyQuery query);
  static QString randomHex(int bytes);

 signals:
  void changes();
  void calls(const kiv::CallSignal& signal);
  void displayChanged(const kiv::DisplaySettings& settings);
  // A request line that could not be read reached the error hook.
  void workerRestarted();
  // The homeserver ended this session ("session ended") or asks for the
  // sign-in to be renewed ("session expired"): polling and the outbox stop,
  // the outbox is kept, and the user signs in again to the same account.
  void sessionEnded(const QString& code, const QString& text);

 public:
  // True from a "session ended" or "session expired" answer until the next sign-in.
  bool sessionEndedOnServer() const { return sessionEnded_; }
  static bool endsSession(const QString& code);

 private:
  void onSessionEnded(const QString& code);
  void noteSyncOutcome(const std::optional<QString>& failureCode);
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
  std::unique_ptr<WorkerLog> workerLog_;
  QByteArray lineBuffer_;
  bool skipLineFeed_ = false;
  std::map<int, std::shared_ptr<Pending>> pendingRequests_;
  std::map<int, std::function<void(double)>> progressCallbacks_;
  int requestCounter_ = 0;
  bool closed_ = false;
  bool sessionEnded_ = false;
  // The poll's period after failures: doubled from the ordinary period up to
  // kSyncBackoffMax, back to the ordinary period after a pass succeeds.
  static constexpr Duration kSyncBackoffMax{30'000};
  Duration syncBackoff_{0};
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
  QCoro::Task<> readContact(Room room,
                            std::shared_ptr<SharedResult<std::optional<KivProfile>>> load);
  QCoro::Task<> groupAction(QString op, Room room, Json extra);
  QCoro::Task<bool> resumeUploads(qint64 now);
  void refreshOneContact();
  bool organizerFits(const Json& entry) const;
  std::map<QString, KivProfile> profiles_;
  std::map<QString, std::shared_ptr<SharedResult<std::optional<KivProfile>>>> contactLoads_;
  QHash<QString, qint64> contactLoadedAt_;
  bool organizerFlushing_ = false;
  bool pinsFlushing_ = false;
  QHash<QString, int> organizerFailures_;  // by revision
  QSet<QString> organizerParked_;          // revisions
  std::shared_ptr<SharedResult<Room>> savedRoomCreation_;
  QHash<QString, int> uploadRequests_;
  QHash<QString, std::function<void(double)>> uploadListeners_;
  QSet<QString> completedUploads_;
  QHash<QString, QString> sentReadMarks_;
  QSet<QString> readMarksInFlight_;
  std::map<QString, Json> voiceChannelCache_;
  // Lookups of the stored maps that a sort or a list build makes per room:
  // one per map, built on first use and dropped when that map changes.
  mutable std::optional<QHash<QString, qint64>> activityIndex_;       // chatActivity
  mutable std::optional<QHash<QString, QString>> contactFieldIndex_;  // contactFields
  mutable std::optional<QHash<QString, qint64>> unreadIndex_;         // unread
  mutable std::optional<QHash<QString, QString>> draftIndex_;         // drafts
  mutable std::optional<QSet<QString>> archiveIndex_;                 // chatArchive
  // The preview line by room: chatPreviews less what deleted and cleared hide.
  mutable std::optional<QHash<QString, QString>> previewIndex_;
  const QHash<QString, qint64>& unreadIndex() const;
  void dropIndex(std::string_view map) const;
  void dropIndexes() const;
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
