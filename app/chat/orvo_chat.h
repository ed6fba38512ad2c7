#pragma once

// The conversation view of one chat: a one-to-one chat, a group, the saved
// messages or a server text channel. OrvoChat is the widget the chats
// screen builds with its inputs; OrvoChatState carries what the
// conversation shows and runs its requests. The composer is the other half
// of the same state and is added with it; until then its place is kept.

#include <functional>
#include <optional>

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

#include "chat/chat_history.h"
#include "chat/chat_search_filters.h"
#include "session/models.h"
#include "session/orvo_session.h"
#include "session/shared_result.h"

class QButtonGroup;
class QDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QStackedLayout;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace kiv {

namespace ui {
class ProfileAvatar;
class SlidingSidePanel;
}  // namespace ui

class ChatMediaPart;
class Composer;
class ContactPanel;
class TimelineView;
struct TimelineEntry;

// A one-time jump the chats screen asks the open chat to make.
struct ChatJump {
  std::optional<QString> eventId;
  QString chatKey;
  std::optional<qint64> mention;
  int serial = 0;
  bool operator==(const ChatJump&) const = default;
};

class OrvoChatState;

class OrvoChat : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    std::optional<ChatJump> jump;
    std::function<void(int)> onJumpConsumed;
    Room room;
    QPointer<OrvoSession> session;
    std::function<void()> onManageHistory;  // empty: none
    std::optional<QString> channelName;
    bool active = true;
    std::function<void(bool)> onCall;  // empty: none; marks a chat with a contact panel
    std::function<void(const Room&)> onOpenRoom;
    std::function<void(const Room&, const QString&)> onOpenForwardOrigin;
  };

  explicit OrvoChat(Inputs inputs, QWidget* parent = nullptr);
  ~OrvoChat() override;

  // Fresh inputs from the chats screen's rebuild.
  void setInputs(Inputs inputs);
  const Inputs& inputs() const { return in_; }
  OrvoChatState* state() const { return state_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  friend class OrvoChatState;
  Inputs in_;
  OrvoChatState* state_ = nullptr;
};

class OrvoChatState : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kActionFailed =
      "Действие не подтверждено. Проверь соединение и повтори.";
  static constexpr const char* kOlderFailed = "Не удалось загрузить старые сообщения";
  static constexpr const char* kOriginalMissing = "Исходное сообщение недоступно";

  explicit OrvoChatState(OrvoChat* view);
  ~OrvoChatState() override;

  OrvoSession* session() const { return view_->in_.session; }
  const Room& room() const { return view_->in_.room; }

  // Lifecycle.
  void attach();
  void inputsChanged(const OrvoChat::Inputs& old);
  void appResumed();
  void detach();

  // Actions.
  QCoro::Task<> run(std::function<QCoro::Task<>()> action, bool handleError = true);
  // A failure's text in the status line; a changed key of the partner or
  // an own device to confirm also offers its check.
  void noteFailure(const UserMessageError& error);
  bool captureRequired() const;
  void applyCapture();
  QCoro::Task<> refreshPrivacy();
  QCoro::Task<> refreshGroup(bool force = false);

  // History.
  QCoro::Task<> load();
  QCoro::Task<bool> loadOlder();
  void mergeHistory(const QList<ChatMessage>& messages);
  void loadNearHistoryStart();

  // Scrolling, jumps and seen marks.
  QCoro::Task<> restoreScrollPosition();
  void rememberVisibleMessage();
  void jumpTo(const ChatMessage& message, bool highlight = true);
  void jumpToLatest();
  QCoro::Task<> jumpToUnread();
  QCoro::Task<> jumpToMention();
  QCoro::Task<> jumpToOriginal(QString eventId);
  void consumeWorkspaceJump();
  void markSeen();

  // Reply and edit targets and the contact panel.
  void reply(const ChatMessage& message);
  void edit(const ChatMessage& message);
  void finishEdit();
  const std::optional<ChatMessage>& editing() const { return editing_; }
  Composer* composer() const { return composerPart_; }
  ChatMediaPart* media() const { return mediaPart_; }
  void cancelReply();
  void toggleContactPanel();
  void loadOpenContact();
  QCoro::Task<> toggleReaction(QString eventId, QString emoji, bool active);

  // Search in the chat.
  void openSearch();
  void closeSearch();
  void searchChanged(const QString& text);
  QCoro::Task<> searchOlder(int generation);
  void stepSearch(const QList<ChatMessage>& matches, int direction);
  QCoro::Task<> showSearchResults(QList<ChatMessage> matches);
  QCoro::Task<> openSearchFilters();
  void setSearchFilter(const ChatSearchFilter& filter);
  // The loaded messages the search finds, newest first; empty while inactive.
  QList<ChatMessage> searchMatches() const;
  bool searchActive() const;
  bool searchOpen() const { return searchOpen_; }
  bool searchingHistory() const { return searchingHistory_; }
  const ChatSearchFilter& searchFilter() const { return searchFilter_; }
  int searchGeneration() const { return searchGeneration_; }

  // Info panels.
  QStringList visiblePins() const;
  QCoro::Task<> openPins();
  QCoro::Task<> openCommonGroups();
  QCoro::Task<> openSavedMessages();
  QCoro::Task<> openSharedLinks();
  // The chat's details: the gallery of the saved messages, a group's
  // details, or the partner's profile.
  QCoro::Task<> openProfile();
  QString chatStatus() const;
  QCoro::Task<> notificationPreviewSettings();
  // The server room and channel id whose notification mode this chat
  // follows, or none.
  std::optional<std::pair<Room, QString>> notificationChannel() const;
  QCoro::Task<> channelNotifications();
  QCoro::Task<> editSavedTag(ChatMessage message);

  // Message actions.
  void openMenu(const QString& key, const QPoint& globalPos);
  // A right click on a message: the text's own menu, or the message menu.
  void messageMenu(const QString& key, const QPoint& globalPos);
  // The message menu's entries as (value, text), in order.
  QList<std::pair<QString, QString>> menuEntries(const ChatMessage& message) const;
  QList<std::pair<QString, QString>> textMenuEntries(const ChatMessage& message) const;
  void runMenuChoice(const QString& value, const ChatMessage& message);
  void selectForForward(const ChatMessage& message);
  void deleteMessage(const ChatMessage& message);
  QCoro::Task<> deleteMessages(QList<ChatMessage> messages);
  QCoro::Task<> pin(QString eventId);
  QCoro::Task<> verify();
  // The selected messages of the history, oldest first.
  QList<ChatMessage> selectedMessages() const;
  const QSet<QString>& selected() const { return selected_; }

  // Forwarding.
  QCoro::Task<> forward(ChatMessage message, bool toSaved = false);
  QCoro::Task<> forwardMessages(QList<ChatMessage> messages, bool toSaved);

  // What the view shows; tests read it.
  const std::optional<QList<ChatMessage>>& history() const { return history_; }
  const QList<ChatMessage>& loaded() const { return loaded_; }
  const QHash<QString, ReactionMap>& reactions() const { return reactions_; }
  const QSet<QString>& peerRead() const { return peerRead_; }
  const std::optional<QString>& unreadDivider() const { return unreadDivider_; }
  const std::optional<QString>& center() const { return center_; }
  const std::optional<QString>& highlighted() const { return highlighted_; }
  const std::optional<QString>& anchor() const { return anchor_; }
  const std::optional<QString>& olderToken() const { return olderToken_; }
  const std::optional<QString>& olderError() const { return olderError_; }
  const QSet<QString>& usedOlderTokens() const { return usedOlderTokens_; }
  const std::optional<QString>& status() const { return status_; }
  const std::optional<ChatMessage>& replyTo() const { return replyTo_; }
  std::optional<qint64> pendingUnread() const { return pendingUnread_; }
  std::optional<qint64> pendingMention() const { return pendingMention_; }
  bool showLatest() const { return showLatest_; }
  bool busy() const { return busy_; }
  bool restoring() const { return restoring_; }
  bool loading() const { return loading_; }
  bool trustChanged() const { return trustChanged_; }
  bool confirmOwnDevice() const { return confirmOwnDevice_; }
  bool peerProtected() const { return peerProtected_; }
  bool captureOn() const { return captureOn_; }
  bool contactPanelOpen() const;
  // A one-to-one chat: the contact panel and its toggle are there.
  bool hasContactPanel() const;
  const std::optional<GroupInfo>& group() const { return group_; }
  std::optional<Json> peerPrivacy() const { return peerPrivacy_; }
  TimelineView* timeline() const { return timeline_; }
  int newestLoads() const { return newestLoads_; }
  // How long applying the last newest page took, after the worker answered.
  qint64 lastApplyNs() const { return lastApplyNs_; }

  // The one view that owns capture protection and the one drop target.
  static OrvoChatState* captureOwner();
  static OrvoChatState* dropTarget();

  // Texts of the timeline's tiles.
  QString author(const QString& userId) const;
  QString quote(const std::optional<ChatMessage>& message,
                std::optional<QString> eventId = std::nullopt) const;

  bool eventFilter(QObject* watched, QEvent* event) override;
  QString notice() const;

  // Rebuilds the shown widgets from the state.
  void refresh();
  void layoutWidth(int width);

 private:
  friend class Composer;
  friend class AttachmentQueue;
  friend class ChatMediaPart;
  friend class ChatDownloads;
  bool alive() const { return !detached_; }
  bool active() const { return view_->in_.active; }
  bool oneToOne() const;
  QCoro::Task<bool> readOlder(QString token);
  QCoro::Task<bool> nextOlder();
  QCoro::Task<> afterFrame();
  void buildWidgets();
  QWidget* buildSearchBar();
  QWidget* buildPinnedBar();
  void refreshSearch();
  void refreshPinnedBar();
  void selectionMenu();
  void textMenu(const ChatMessage& message, const QPoint& globalPos);
  bool isGif(const ChatMessage& message) const;
  QWidget* buildHeader();
  QWidget* buildInvitation();
  void refreshHeader();
  void refreshQueued();
  void refreshTimeline();
  void placeContactPanel();
  void refreshContactContent();
  QList<TimelineEntry> entries() const;
  TimelineEntry entryOf(const ChatMessage& m, const QList<ChatMessage>* album) const;
  std::optional<ChatMessage> messageById(const QString& id) const;
  void activate(const QString& key, int part, const QString& value, const QPoint& globalPos);
  // "GIF от KLIPY": the catalogue's playback of a shared GIF, window-modal.
  void openKlipyPlayback(const QString& slug);
  void runInvitation(std::function<QCoro::Task<>()> action);

  OrvoChat* view_;
  bool detached_ = false;

  // Timeline and paging.
  bool restoring_ = true;
  std::optional<double> lastOffset_;
  std::optional<QString> unreadDivider_;
  std::optional<QString> anchor_;
  bool jumping_ = false;
  QSet<QString> peerRead_;
  QSet<QString> usedOlderTokens_;
  QList<ChatMessage> loaded_;
  QSet<QString> loadedIds_;
  bool showLatest_ = false;
  std::optional<QList<ChatMessage>> history_;
  QHash<QString, qsizetype> historyIndex_;
  std::shared_ptr<SharedResult<bool>> olderRead_;
  std::optional<QString> olderToken_;
  std::optional<QString> olderError_;
  std::optional<QString> center_;
  int jumpGeneration_ = 0;
  bool loading_ = false;
  QHash<QString, ReactionMap> reactions_;
  // The last merged newest page and what decides what it shows, so an
  // unchanged reload is told apart without a merge.
  QList<quint64> newestRevisions_;
  QString newestVisibility_;
  int newestLoads_ = 0;
  qint64 lastApplyNs_ = 0;

  // Actions and status.
  bool busy_ = false;
  bool trustChanged_ = false;
  bool confirmOwnDevice_ = false;
  std::optional<QString> status_;

  // Privacy, capture and the group.
  QTimer* privacyTimer_ = nullptr;
  bool privacyLoading_ = false;
  bool peerProtected_ = false;
  bool captureOn_ = true;
  std::optional<Json> peerPrivacy_;
  std::optional<QString> highlighted_;
  std::optional<GroupInfo> group_;
  std::optional<qint64> groupLoadedAt_;
  QList<Json> serverRoles_;

  std::optional<qint64> pendingUnread_;
  std::optional<qint64> pendingMention_;
  std::optional<int> consumedJump_;
  QSet<QString> selected_;
  std::optional<ChatMessage> editing_;
  std::optional<ChatMessage> replyTo_;
  std::optional<bool> contactPanelOpen_;
  bool timelineDirty_ = true;

  // Search.
  bool searchOpen_ = false;
  ChatSearchFilter searchFilter_;
  int searchGeneration_ = 0;
  QTimer* searchTimer_ = nullptr;
  bool searchingHistory_ = false;

  // Widgets.
  QStackedLayout* screens_ = nullptr;
  QWidget* invitation_ = nullptr;
  QLabel* invitationStatus_ = nullptr;
  QList<QPushButton*> invitationButtons_;
  QWidget* waiting_ = nullptr;
  QWidget* conversation_ = nullptr;
  QWidget* header_ = nullptr;
  ui::ProfileAvatar* avatar_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QWidget* wideActions_ = nullptr;
  QToolButton* searchButton_ = nullptr;
  QToolButton* callButton_ = nullptr;
  QToolButton* panelToggle_ = nullptr;
  QToolButton* attachmentsButton_ = nullptr;
  QToolButton* membersButton_ = nullptr;
  QToolButton* settingsButton_ = nullptr;
  QToolButton* narrowMenu_ = nullptr;
  QWidget* channelGap_ = nullptr;
  QToolButton* bellButton_ = nullptr;
  QWidget* pinnedBar_ = nullptr;
  QLabel* pinnedTitle_ = nullptr;
  QLabel* pinnedQuote_ = nullptr;
  QWidget* searchBar_ = nullptr;
  QLineEdit* searchField_ = nullptr;
  QToolButton* searchFilters_ = nullptr;
  QLabel* searchStatusText_ = nullptr;
  QPushButton* searchStatusButton_ = nullptr;
  QProgressBar* searchProgress_ = nullptr;
  QToolButton* searchContinue_ = nullptr;
  QToolButton* searchOlderButton_ = nullptr;
  QToolButton* searchNewerButton_ = nullptr;
  QWidget* savedSearch_ = nullptr;
  QButtonGroup* savedTypes_ = nullptr;
  QPushButton* selectFound_ = nullptr;
  QWidget* selectionBar_ = nullptr;
  QLabel* selectionTitle_ = nullptr;
  QToolButton* selectionActions_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QWidget* timelineBox_ = nullptr;
  TimelineView* timeline_ = nullptr;
  QPushButton* loadButton_ = nullptr;
  QToolButton* latestButton_ = nullptr;
  QLabel* latestBadge_ = nullptr;
  QToolButton* mentionButton_ = nullptr;
  QToolButton* unreadButton_ = nullptr;
  QWidget* queued_ = nullptr;
  QVBoxLayout* queuedRows_ = nullptr;
  QString queuedShown_;
  QWidget* statusRow_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QPushButton* statusButton_ = nullptr;
  QWidget* editBar_ = nullptr;
  QPushButton* editCancel_ = nullptr;
  QWidget* replyBar_ = nullptr;
  QLabel* replyQuote_ = nullptr;
  QPushButton* replyCancel_ = nullptr;
  QWidget* composer_ = nullptr;
  QWidget* mentionStrip_ = nullptr;
  QWidget* attachmentStrip_ = nullptr;
  Composer* composerPart_ = nullptr;
  ChatMediaPart* mediaPart_ = nullptr;
  QLabel* readOnly_ = nullptr;
  QWidget* column_ = nullptr;
  ui::SlidingSidePanel* contactPanel_ = nullptr;
  ContactPanel* contactContent_ = nullptr;
  QLabel* notice_ = nullptr;
  QTimer* noticeTimer_ = nullptr;
  QHash<QString, std::optional<QString>> forwardAuthors_;
  QSet<QString> forwardLookups_;
  int lastWidth_ = -1;
  void showNotice(const QString& text);
};

}  // namespace kiv
