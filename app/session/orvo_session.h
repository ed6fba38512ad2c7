#pragma once

// The user interface's one client of the worker kiv-matrix, and the façade
// the screens use. It keeps the lifecycle and the account (sign-in, restore,
// restart after a crash, close) and the requests that wrap one worker
// operation each; the rest lives in the parts it owns and wires together:
// WorkerTransport (the process and its lines), ChatState (the persisted UI
// state), SessionModel (rooms, people, records), ChatOrganizer (folders,
// archive, pins, chat order), UnreadTracker (unread and notifications),
// Outbox (texts and uploads) and SyncPoller (the sync pass). Everything runs
// on the UI thread's event loop.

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
#include <QMap>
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

#include "session/chat_state.h"
#include "session/json.h"
#include "session/models.h"
#include "session/organizer.h"
#include "session/outbox.h"
#include "session/session_errors.h"
#include "session/session_model.h"
#include "session/sync_poller.h"
#include "session/transaction.h"
#include "session/unread.h"
#include "session/worker_transport.h"
#include "shell/display_settings.h"

namespace kiv {

template <typename T>
class SharedResult;

// Edits folded into the messages they edit, one record per call; edits and
// reactions themselves are left out.
QList<ChatMessage> resolveChatHistory(const QList<ChatMessage>& messages);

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

class OrvoSession : public QObject {
  Q_OBJECT

 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kRequestLimit = WorkerTransport::kRequestLimit;
  static constexpr Duration kTransferLimit = WorkerTransport::kTransferLimit;

  explicit OrvoSession(QString dataDirectory, QObject* parent = nullptr);
  ~OrvoSession() override;

  // The worker program; by default "kiv-matrix" in the running program's folder.
  void setWorkerProgram(QString path) { transport_.setProgram(std::move(path)); }
  QString workerProgram() const { return transport_.program(); }

  // Transport.
  QCoro::Task<> start() { return transport_.start(); }
  QCoro::Task<Json> request(QString op, Json params = Json::object(),
                            RequestOptions options = RequestOptions()) {
    return transport_.request(std::move(op), std::move(params), std::move(options));
  }
  void cancelAttachmentRequest(int id) { transport_.cancelAttachmentRequest(id); }
  bool hasWorker() const { return transport_.running(); }
  qint64 workerPid() const { return transport_.pid(); }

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
  static QString newTransaction() { return kiv::newTransaction(); }

  static QString homeserverUrl();
  static QString screenshotAccount();

  const QString& dataDirectory() const { return dataDirectory_; }
  const QString& userId() const { return userId_; }
  const QString& deviceCode() const { return deviceCode_; }
  const QList<Room>& rooms() const { return model_.rooms(); }
  const std::optional<QString>& nextSince() const { return state_.nextSince(); }

  // Worker restarts after a crash: the first delay, doubled per failed try.
  void setRestartDelay(Duration first, Duration max) {
    restartDelay_ = first, restartDelayMax_ = max;
  }
  // Back-off of the persisted state read and of refused writes.
  void setStateRetryDelay(Duration first, Duration max) { state_.setRetryDelay(first, max); }
  void setSyncPeriod(Duration period) { poller_.setPeriod(period); }
  void setSyncLimit(Duration limit) { poller_.setRequestLimit(limit); }
  // The poll's current period: the ordinary one, or longer after failures.
  Duration syncInterval() const { return poller_.interval(); }
  // True from a "session ended" or "session expired" answer until the next sign-in.
  bool sessionEndedOnServer() const { return sessionEnded_; }

  // Persisted UI state.
  bool stateLoaded() const { return state_.loaded(); }
  DisplaySettings display() const { return state_.display(); }
  // One of the stored maps by its key ("drafts", "unread", ...).
  const Json& storedMap(const char* key) const { return state_.storedMap(key); }
  Json& storedMapForChange(const char* key) { return state_.storedMapForChange(key); }
  const QList<ChatFolder>& chatFolders() const { return state_.chatFolders(); }
  const QStringList& pinnedChats() const { return state_.pinnedChats(); }
  bool compactChats() const { return state_.compactChats(); }
  bool organizerReady() const { return state_.organizerReady(); }
  bool pinSyncPending() const { return state_.pinSyncPending(); }
  // The whole object as the next write sends it.
  Json chatStateObject() const { return state_.object(); }
  void saveSoon() { state_.saveSoon(); }
  void storedPreferenceChanged() { state_.storedPreferenceChanged(); }

  double layoutNumber(const QString& key, double fallback) const {
    return state_.layoutNumber(key, fallback);
  }
  void setLayoutNumber(const QString& key, double value) { state_.setLayoutNumber(key, value); }
  double storedChatPosition(const Room& room) const { return state_.storedChatPosition(room); }
  void storeChatPosition(const Room& room, double position) {
    state_.storeChatPosition(room, position);
  }
  std::optional<QString> storedChatAnchor(const Room& room) const {
    return state_.storedChatAnchor(room);
  }
  void storeChatAnchor(const Room& room, const std::optional<QString>& eventId) {
    state_.storeChatAnchor(room, eventId);
  }
  QList<std::pair<QString, QString>> bookmarks(const Room& room) const {
    return state_.bookmarks(room);
  }
  bool hasBookmark(const Room& room, const QString& eventId) const {
    return state_.hasBookmark(room, eventId);
  }
  void toggleBookmark(const Room& room, const ChatMessage& message) {
    state_.toggleBookmark(room, message);
  }
  QStringList recentForwards() const { return state_.recentForwards(); }
  ChannelRef lastServerChannel(const QString& serverRoomId) const {
    return state_.lastServerChannel(serverRoomId);
  }
  void rememberServerChannel(const Room& room, const ChannelRef& channel) {
    state_.rememberServerChannel(room, channel);
  }
  QStringList recentServerChannels(const QString& serverRoomId) const {
    return state_.recentServerChannels(serverRoomId);
  }
  double participantVolume(const QString& key) const { return state_.participantVolume(key); }
  void setParticipantVolume(const QString& key, double volume) {
    state_.setParticipantVolume(key, volume);
  }
  void setVoiceDevice(const QString& key, const QString& value) {
    state_.setVoiceDevice(key, value);
  }
  // The voice settings, text values only.
  QMap<QString, QString> voiceDevices() const;
  void setCompactChats(bool compact) { state_.setCompactChats(compact); }
  void setDisplay(double scale, double density) { state_.setDisplay(scale, density); }
  bool shareDirectReadReceipts() const;
  void setShareDirectReadReceipts(bool share);
  bool personalScreenshots() const;
  bool canSetPersonalScreenshots() const;
  void setPersonalScreenshots(bool allowed);
  bool contactPanelOpen() const;
  void setContactPanelOpen(bool open);
  std::optional<QString> chatPreview(const Room& room) const { return state_.chatPreview(room); }
  QString legacyDatabase() const;

  // One sync pass; never fails.
  QCoro::Task<> sync() { return poller_.sync(); }
  // False until the first snapshot reached the chat list: it shows it loads.
  bool chatListLoaded() const { return poller_.caughtUp(); }
  // Applies one snapshot of the worker's "sync" answer; throws on a shape
  // fault, keeping what the earlier steps applied.
  void applySnapshot(const Json& snapshot) { poller_.applySnapshot(snapshot); }

  // The clock in milliseconds since the epoch; tests move it by hand.
  using Clock = std::function<qint64()>;
  void setClock(Clock clock) { clock_ = std::move(clock); }
  qint64 nowMs() const;

  // Where the unread total and the desktop notifications go; by default the
  // host through WindowsDesktop.
  using DesktopHooks = UnreadTracker::DesktopHooks;
  void setDesktopHooks(DesktopHooks hooks) { unread_.setDesktopHooks(std::move(hooks)); }

  // Unread counts, mentions and notification settings.
  static QString unreadKey(const Room& room) { return UnreadTracker::unreadKey(room); }
  static QString channelKey(const QString& serverRoomId, const QString& channelId) {
    return UnreadTracker::channelKey(serverRoomId, channelId);
  }
  int unread(const Room& room) const { return unread_.unread(room); }
  int channelUnread(const Room& room, const QString& channelId) const {
    return unread_.channelUnread(room, channelId);
  }
  int channelMentions(const Room& room, const QString& channelId) const {
    return unread_.channelMentions(room, channelId);
  }
  std::optional<qint64> firstUnread(const Room& room) const { return unread_.firstUnread(room); }
  std::optional<qint64> firstMention(const Room& room) const { return unread_.firstMention(room); }
  bool isMentionRead(const Room& room, const QString& eventId) const {
    return unread_.isMentionRead(room, eventId);
  }
  bool muted(const Room& room) const { return unread_.muted(room); }
  QString channelNotificationMode(const Room& room, const QString& channelId) const {
    return unread_.channelNotificationMode(room, channelId);
  }
  QString categoryNotificationMode(const QString& serverRoomId, const QString& categoryId) const {
    return unread_.categoryNotificationMode(serverRoomId, categoryId);
  }
  bool channelTemporarilyMuted(const QString& serverRoomId, const QString& channelId) const {
    return unread_.channelTemporarilyMuted(serverRoomId, channelId);
  }
  QString notificationPreview(const Room& room) const { return unread_.notificationPreview(room); }
  void markRead(const Room& room) { unread_.markRead(room); }
  void markServerRead(const Room& room) { unread_.markServerRead(room); }
  void markMentionsRead(const Room& room) { unread_.markMentionsRead(room); }
  void markMentionRead(const Room& room, const QString& eventId) {
    unread_.markMentionRead(room, eventId);
  }
  void setMute(const Room& room, std::optional<qint64> endMs, bool indefinitely = false) {
    unread_.setMute(room, endMs, indefinitely);
  }
  void setChannelNotificationMode(const Room& room, const QString& channelId, const QString& mode) {
    unread_.setChannelNotificationMode(room, channelId, mode);
  }
  void setCategoryNotificationMode(const Room& room, const QString& categoryId,
                                   const QString& mode) {
    unread_.setCategoryNotificationMode(room, categoryId, mode);
  }
  void snoozeChannel(const Room& room, const QString& channelId, std::optional<qint64> endMs) {
    unread_.snoozeChannel(room, channelId, endMs);
  }
  void reportUnread() { unread_.reportUnread(); }
  int unreadTotal() const { return unread_.unreadTotal(); }

  // Drafts and the outbox of texts.
  QString draft(const Room& room) const { return outbox_.draft(room); }
  void setDraft(const Room& room, const QString& text) { outbox_.setDraft(room, text); }
  QString prepareText(const Room& room, const QString& text,
                      std::optional<QString> editOf = std::nullopt,
                      std::optional<QString> replyTo = std::nullopt,
                      bool independentDraft = false) {
    return outbox_.prepareText(room, text, std::move(editOf), std::move(replyTo), independentDraft);
  }
  QCoro::Task<std::optional<QString>> sendPrepared(Room room, QString transaction) {
    return outbox_.sendPrepared(std::move(room), std::move(transaction));
  }
  void completeText(const Room& room, const QString& transaction) {
    outbox_.completeText(room, transaction);
  }
  bool cancelPendingText(const Room& room, const QString& transaction) {
    return outbox_.cancelPendingText(room, transaction);
  }
  QList<PendingText> pendingDeliveries(const Room& room) const {
    return outbox_.pendingDeliveries(room);
  }
  std::optional<PendingText> pendingDelivery(const Room& room) const {
    return outbox_.pendingDelivery(room);
  }
  bool hasPendingText(const Room& room) const { return outbox_.hasPendingText(room); }
  std::optional<QString> pendingReply(const Room& room) const { return outbox_.pendingReply(room); }
  bool retryPending(const Room& room) const { return outbox_.retryPending(room); }
  QCoro::Task<QString> send(Room room, QString body, QString transaction,
                            std::optional<QString> replyTo = std::nullopt) {
    return outbox_.send(std::move(room), std::move(body), std::move(transaction),
                        std::move(replyTo));
  }
  QCoro::Task<QString> edit(Room room, QString eventId, QString body, QString transaction) {
    return outbox_.edit(std::move(room), std::move(eventId), std::move(body),
                        std::move(transaction));
  }
  QCoro::Task<QString> sendKlipy(Room room, QString body, QString transaction, Json gif,
                                 std::optional<QString> replyTo) {
    return outbox_.sendKlipy(std::move(room), std::move(body), std::move(transaction),
                             std::move(gif), std::move(replyTo));
  }
  // Whether a failed delivery may be tried again later.
  static bool mayRetry(std::exception_ptr error) { return kiv::mayRetry(std::move(error)); }
  // Schedules the next attempt of a queued text or upload entry.
  void retryDelivery(Json& entry, std::exception_ptr error) {
    outbox_.retryDelivery(entry, std::move(error));
  }
  QCoro::Task<> resumeOutbox() { return outbox_.resume(); }

  // Contacts: directory profiles of one-to-one peers and local fields.
  QCoro::Task<std::optional<KivProfile>> loadContact(Room room) {
    return model_.loadContact(std::move(room));
  }
  std::optional<KivProfile> contact(const Room& room) const { return model_.contact(room); }
  QString roomTitle(const Room& room) const { return model_.roomTitle(room); }
  QString contactField(const Room& room, const QString& field) const {
    return model_.contactField(room, field);
  }
  void setContactField(const Room& room, const QString& field, const QString& value) {
    model_.setContactField(room, field, value);
  }
  bool contactBlocked(const Room& room) const { return model_.contactBlocked(room); }
  QCoro::Task<> blockContact(Room room, bool blocked) {
    return model_.blockContact(std::move(room), blocked);
  }
  QCoro::Task<std::optional<QString>> publicForwardAuthor(QString userId) {
    return model_.publicForwardAuthor(std::move(userId));
  }
  QCoro::Task<QHash<QString, QByteArray>> communityAvatars(Room room) {
    return model_.communityAvatars(std::move(room));
  }
  bool contactLoading(const QString& roomId) const { return model_.contactLoading(roomId); }

  // Folders, archive and pins, mirrored into the account.
  void saveChatFolder(std::optional<QString> id, const QString& name, const QStringList& rooms) {
    organizer_.saveChatFolder(std::move(id), name, rooms);
  }
  void removeChatFolder(const QString& id) { organizer_.removeChatFolder(id); }
  void setArchived(const Room& room, std::optional<bool> returnOnMessage) {
    organizer_.setArchived(room, returnOnMessage);
  }
  bool isArchived(const Room& room) const { return organizer_.isArchived(room); }
  bool returnsFromArchive(const Room& room) const { return organizer_.returnsFromArchive(room); }
  bool isChatPinned(const Room& room) const { return organizer_.isChatPinned(room); }
  bool toggleChatPin(const Room& room) { return organizer_.toggleChatPin(room); }
  // Negative when a comes before b in the chat list.
  int compareChats(const Room& a, const Room& b) const { return organizer_.compareChats(a, b); }
  // What compareChats reads of a room before the title: the pin's position
  // (-1 when not pinned) and the last activity. A long list reads it once
  // per room and orders by compareChatPlaces.
  using ChatPlace = ChatOrganizer::ChatPlace;
  ChatPlace chatPlace(const Room& room) const { return organizer_.chatPlace(room); }
  // compareChats on places; titles() decides between two unpinned rooms of
  // the same activity.
  template <typename TitleOrder>
  static int compareChatPlaces(const ChatPlace& a, const ChatPlace& b, TitleOrder&& titles) {
    return ChatOrganizer::compareChatPlaces(a, b, std::forward<TitleOrder>(titles));
  }
  QCoro::Task<Room> savedRoom();
  void queueOrganizer(const QString& kind, const QString& id, Json value) {
    organizer_.queueOrganizer(kind, id, std::move(value));
  }
  QCoro::Task<> flushOrganizer() { return organizer_.flush(); }
  void mergeOrganizer(const Json& list) { organizer_.merge(list); }
  QCoro::Task<> flushPins() { return organizer_.flushPins(); }
  // Entries the worker kept refusing; they stay pending but no longer hold
  // up the later ones.
  bool organizerParked(const QString& key) const { return organizer_.parked(key); }

  // Uploads and downloads.
  QString queueUpload(const Room& room, const QString& sourceFile, const QString& transaction,
                      std::optional<AlbumRef> album = std::nullopt) {
    return outbox_.queueUpload(room, sourceFile, transaction, std::move(album));
  }
  QCoro::Task<> sendAttachment(Room room, QString file, QString transaction,
                               std::optional<AlbumRef> album = std::nullopt,
                               std::optional<AttachmentPreview> preview = std::nullopt) {
    return outbox_.sendAttachment(std::move(room), std::move(file), std::move(transaction),
                                  std::move(album), std::move(preview));
  }
  void removeQueuedUpload(const QString& transaction, bool sent = false,
                          bool publishChange = true) {
    outbox_.removeQueuedUpload(transaction, sent, publishChange);
  }
  void failQueuedUpload(const QString& transaction, std::exception_ptr error) {
    outbox_.failQueuedUpload(transaction, std::move(error));
  }
  QList<PendingUpload> pendingUploads(const Room& room) const {
    return outbox_.pendingUploads(room);
  }
  QString uploadDeliveryStatus(const QString& transaction) const {
    return outbox_.uploadDeliveryStatus(transaction);
  }
  bool uploadInProgress(const QString& transaction) const {
    return outbox_.uploadInProgress(transaction);
  }
  bool uploadCompleted(const QString& transaction) const {
    return outbox_.uploadCompleted(transaction);
  }
  void cancelUpload(const QString& transaction) { outbox_.cancelUpload(transaction); }
  void setUploadCaption(const QString& transaction, const QString& caption) {
    outbox_.setUploadCaption(transaction, caption);
  }
  void retryUploadNow(const QString& transaction) { outbox_.retryUploadNow(transaction); }
  void setUploadListener(const QString& transaction, std::function<void(double)> listener) {
    outbox_.setUploadListener(transaction, std::move(listener));
  }
  void removeUploadListener(const QString& transaction) {
    outbox_.removeUploadListener(transaction);
  }
  QCoro::Task<QByteArray> downloadAttachment(Room room, QString eventId);
  QCoro::Task<QByteArray> downloadQueuedAttachment(Room room, QString eventId,
                                                   std::function<void(int)> onRequestId);
  QCoro::Task<std::optional<QByteArray>> downloadPreview(Room room, QString eventId);
  // The folder of an upload's copy: "<data directory>/outbox-files/<txn>".
  QString uploadFolder(const QString& transaction) const {
    return outbox_.uploadFolder(transaction);
  }
  // Removes copies whose upload is no longer queued.
  void purgeUploadCopies() { outbox_.purgeUploadCopies(); }

  // Deletions and clears that the sync pass and history pages report.
  void recordDeleted(const QString& roomId, const QString& eventId) {
    model_.recordDeleted(roomId, eventId);
  }
  void recordClear(const QString& roomId, qint64 through, bool hide) {
    model_.recordClear(roomId, through, hide);
  }
  bool isDeleted(const QString& roomId, const QString& eventId) const {
    return model_.isDeleted(roomId, eventId);
  }
  // One page of a chat's history, newest first when before is none.
  QCoro::Task<HistoryPage> history(Room room, std::optional<QString> before = std::nullopt) {
    return model_.history(std::move(room), std::move(before));
  }
  bool showsMessage(const Room& room, const ChatMessage& message) const {
    return model_.showsMessage(room, message);
  }
  bool messageDeleted(const Room& room, const QString& eventId) const {
    return isDeleted(room.id, eventId);
  }
  std::optional<QString> readThrough(const Room& room) const { return model_.readThrough(room); }
  QCoro::Task<> clearHistory(Room room, bool bothSides, bool hide);
  QCoro::Task<> deleteMessage(Room room, QString eventId, bool forEveryone);
  QCoro::Task<> reportDirectRead(Room room, QString eventId) {
    return model_.reportDirectRead(std::move(room), std::move(eventId), shareDirectReadReceipts());
  }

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
                                  std::optional<QString> join = std::nullopt,
                                  std::optional<QString> share = std::nullopt);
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

 private:
  void onWorkerExit();
  void scheduleRestart();
  QCoro::Task<> restartWorker();
  void announce();

  QCoro::Task<> signedIn(Json account);
  void onSessionEnded(const QString& code);
  bool sessionEnded_ = false;
  void updateAccount(const Json& account);
  QCoro::Task<> groupAction(QString op, Room room, Json extra);

  QString dataDirectory_;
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
  std::shared_ptr<SharedResult<Room>> savedRoomCreation_;
  std::map<QString, Json> voiceChannelCache_;
  Clock clock_;

  // The parts, in the order they are made.
  WorkerTransport transport_;
  ChatState state_;
  SessionModel model_;
  ChatOrganizer organizer_;
  UnreadTracker unread_;
  Outbox outbox_;
  SyncPoller poller_;
};

}  // namespace kiv
