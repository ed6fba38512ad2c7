#pragma once

// The main screen of a signed-in user: the toolbar, the side column with the
// chat list, the resizable column boundary and the conversation area. It
// rebuilds from the session's model on every change announcement.

#include <optional>

#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "chat/orvo_chat.h"
#include "session/orvo_session.h"
#include "shell/chat_list_model.h"
#include "voice/voice_types.h"

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QMenu;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QTimer;
class QToolButton;

namespace kiv {

class LinkNotifier;
class ChatRowDelegate;
struct QuickSwitchEntry;

namespace servers {
class ServerWorkspace;
}
namespace voice {
class VoiceCallPane;
}

namespace ui {
class ElidedLabel;
class GraphitePanel;
class PanelResizeHandle;
}  // namespace ui

struct UnreadReturn {
  bool archive = false;
  ChannelRef channel;
  QString filter;
  std::optional<QString> folder;
  QString query;
  std::optional<QString> room;
  bool servers = false;
  bool sidebar = true;
  bool voice = false;
};

struct ChatsState {
  std::optional<QString> selectedRoom;
  QString chatFilter = QStringLiteral("all");
  std::optional<QString> folderId;
  bool showArchive = false;
  bool creating = false;
  // The join-server dialog is open.
  bool joiningServer = false;
  bool showServers = false;
  bool voiceInFront = false;
  bool sidebarOpen = true;
  ChannelRef serverChannel;
  std::optional<UnreadReturn> unreadReturn;
  // A jump for the chat view to make once, and the counter that numbers them.
  std::optional<ChatJump> pendingJump;
  int jumpSerial = 0;
  // Voice: the session the voice pane runs and the roster it reported last.
  std::optional<voice::VoiceTarget> voiceTarget;
  QList<voice::VoiceRosterEntry> liveRoster;
  // The one-to-one call that rings or runs.
  std::optional<CallSignal> directCall;
};

class Chats : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    OrvoSession* session = nullptr;
    QWidget* updateButton = nullptr;
    LinkNotifier* openRoomNotifier = nullptr;
    LinkNotifier* serverInviteNotifier = nullptr;
    LinkNotifier* profileLinkNotifier = nullptr;
    LinkNotifier* callActionNotifier = nullptr;
  };

  static constexpr int kNarrowWidth = 760;
  static constexpr int kShortHeight = 450;
  static constexpr int kChipRowMargin = 6;
  static constexpr int kChipSpacing = 2;
  static constexpr double kMinSide = 155;
  static constexpr double kMaxSide = 365;
  // The scroll position of the chat list (header and rows) survives rebuilds under this key.
  static constexpr const char* kListScrollKey = "chat-sidebar-list";

  explicit Chats(Inputs inputs, QWidget* parent = nullptr);
  ~Chats() override;

  static bool narrow(int width) { return width < kNarrowWidth; }
  static double sideLimit(int width);
  static double sideWidth(double stored, int width);
  // The header drops its chips below 240 × the text scale, or in a short window.
  static bool compactHeader(double sideWidth, int height, double textScale);
  // Whether every chip label fits a column this wide at the smallest text size.
  static bool chipsFit(double sideWidth);
  // The toolbar's sections show their labels outside the narrow layout while
  // 14-px text is drawn at most 19 px high.
  static bool sectionLabelsShown(bool narrowLayout, double scaledSizeOf14px);

  const ChatsState& state() const { return state_; }
  ChatListModel* listModel() const { return model_; }
  ChatRowDelegate* rowDelegate() const { return delegate_; }
  QListView* listView() const { return list_; }
  double currentSideWidth() const { return sideWidth_; }
  bool sideColumnShown() const;
  // The room the conversation would show, when one is selected and listed.
  std::optional<Room> conversationRoom() const;
  QString searchText() const;
  int listScrollPosition() const;
  void setListScrollPosition(int value);
  // Identifies the chat view: a change of any part builds a fresh one.
  QString conversationKey() const;
  // The open chat's view, when a chat is open.
  OrvoChat* chatView() const { return chatView_; }
  servers::ServerWorkspace* serverWorkspace() const { return servers_; }
  // Voice: the one voice pane while a voice session runs, the mini call bar
  // shown while the pane runs hidden, and the entry points of the sidebar,
  // the pane and the tray.
  voice::VoiceCallPane* voicePane() const { return voicePane_; }
  QWidget* miniCallBar() const { return miniCall_; }
  void openVoice(const Room& room, const ChannelRef& channel);
  void leaveVoice();
  void voiceAction(const QString& action);
  // One-to-one calls: signals from the sync, the user's own call, accepting,
  // and the host's incoming-call toast links.
  void handleCall(const CallSignal& signal);
  void startCall(const Room& room, bool video);
  void answerCall(const Room& room, const CallSignal& call);
  void handleCallAction();
  QWidget* ringBanner() const { return ringBanner_; }
  std::optional<QString> callToastId() const { return callToastId_; }
  bool callClockRunning() const { return callClock_.isValid(); }
  // Tests: the running call's clock reads this many milliseconds instead.
  void setCallClockElapsedForTests(std::optional<qint64> ms) { callClockElapsedForTests_ = ms; }
  // Opens a room (a server channel when it carries one) and asks its view to
  // jump to the message.
  void openForwardOrigin(const Room& room, const QString& eventId);
  // A group's voice rooms; the chosen one opens in the voice pane.
  void voiceChannels(const Room& room);
  // Unread mentions or the message search, of every chat or of one server;
  // the chosen message opens in its chat or channel.
  void workspaceMessages(bool mentions, std::optional<Room> server = std::nullopt);

  // Navigation entry points the controls and the keys use.
  void selectRoom(const QString& roomId);
  // The saved-messages tile: the session's saved room, made when missing.
  void openSavedRoom();
  // A short outcome at the bottom of the screen for 4 seconds.
  void showNotice(const QString& text);
  QString noticeText() const;
  void setFilter(const QString& filter);
  void chooseFolderMenu(const QString& value);
  void switchWorkspace(bool servers);
  void dragSideHandle(double dx);
  void unreadChat();
  void returnFromUnread();
  void quickSwitch();
  void applyQuickSwitch(const QuickSwitchEntry& entry);

  // The settings menu and what the toolbar reaches directly.
  void settings();
  void myProfile();
  void device();
  void people();
  // New conversations and links.
  void newChat(std::optional<QString> userOrLogin = std::nullopt);
  void newGroup(bool server = false);
  void joinServer(std::optional<QString> link = std::nullopt);
  void linkedProfile(const QString& login);
  // The call log; a chosen call opens its chat at that call.
  void openCallHistory();
  void openServerInvite();
  void openProfileLink();
  void openNotificationChat();
  // The chat actions menu and what its entries do.
  QMenu* buildRoomMenu(const Room& room, QWidget* parent);
  void openRoomMenu(const QString& roomId);
  void roomAction(const Room& room, const QString& value);
  void manageHistory(const Room& room, bool deleteChat);
  void migrateHistory();
  // The folder editor: a new folder without one.
  void editFolder(std::optional<ChatFolder> folder);
  // A joined room of the session by id.
  std::optional<Room> joinedRoom(const QString& roomId) const;

 signals:
  void rebuilt();
  // A right click on a joined chat's row asks for its action menu.
  void rowMenuRequested(const QString& roomId);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QCoro::Task<> manageHistoryTask(Room room, bool deleteChat);
  QCoro::Task<> archiveTask(Room room);
  QCoro::Task<> newChatTask(std::optional<QString> given);
  QCoro::Task<> inviteTask(QString peer, QString text);
  QCoro::Task<> newGroupTask(bool server);
  QCoro::Task<> linkedProfileTask(QString login);
  QCoro::Task<> callHistoryTask();
  QCoro::Task<> peopleTask();
  QCoro::Task<> migrateHistoryTask();
  QCoro::Task<> voiceChannelsTask(Room room);
  QCoro::Task<> workspaceMessagesTask(bool mentions, std::optional<Room> server);
  void build();
  void placeVoice();
  void refreshMiniCall();
  QWidget* buildMiniCall(QWidget* parent);
  QWidget* buildRingBanner(QWidget* parent);
  void refreshRingBanner();
  void enterDirectCall(const Room& room, const CallSignal& call);
  void clearCall();
  void dismissCallToast();
  std::optional<Room> directRoom(const QString& roomId) const;
  QCoro::Task<> startCallTask(Room room, bool video);
  QCoro::Task<> answerCallTask(Room room, CallSignal call);
  QWidget* buildToolbar();
  QWidget* buildSideColumn();
  QWidget* buildConversation();
  void rebuild();
  void placeChatView(const std::optional<Room>& selected);
  OrvoChat::Inputs chatInputs(const Room& selected) const;
  void refreshHeader(bool compact);
  void placeNotice();
  void notYet(QAbstractButton* button, const QString& what);
  void revealSelectedRow();
  void setSearchText(const QString& text);
  void refreshFocusedRow();
  double textScale() const;
  QString widthKey() const;

  Inputs in_;
  QHash<QString, int> scrollPositions_;
  QPointer<OrvoSession> session_;
  ChatsState state_;
  QList<ChatFacts> topLevel_;
  double sideWidth_ = 254;
  bool rebuilding_ = false;

  ChatListModel* model_ = nullptr;
  ChatRowDelegate* delegate_ = nullptr;
  QWidget* toolbar_ = nullptr;
  QToolButton* sections_[3] = {nullptr, nullptr, nullptr};
  servers::ServerWorkspace* servers_ = nullptr;
  QWidget* sideColumn_ = nullptr;
  QWidget* sideGap_ = nullptr;
  ui::PanelResizeHandle* handle_ = nullptr;
  ui::ElidedLabel* listTitle_ = nullptr;
  QToolButton* folderButton_ = nullptr;
  QToolButton* backButton_ = nullptr;
  QToolButton* newGroupButton_ = nullptr;
  QToolButton* newChatButton_ = nullptr;
  QLineEdit* search_ = nullptr;
  QToolButton* filterMenuButton_ = nullptr;
  QWidget* chips_ = nullptr;
  QButtonGroup* chipGroup_ = nullptr;
  QScrollArea* sideScroll_ = nullptr;
  QListView* list_ = nullptr;
  QProgressBar* loading_ = nullptr;  // until the first snapshot
  QStackedLayout* conversationPages_ = nullptr;
  QWidget* voiceRoomsRow_ = nullptr;
  QWidget* chatSlot_ = nullptr;
  OrvoChat* chatView_ = nullptr;
  QString chatViewKey_;
  QLabel* emptyList_ = nullptr;
  QLabel* conversationTitle_ = nullptr;
  QPushButton* conversationButton_ = nullptr;
  QLabel* notice_ = nullptr;
  QTimer* noticeTimer_ = nullptr;
  // Voice.
  voice::VoiceCallPane* voicePane_ = nullptr;
  QWidget* voicePage_ = nullptr;
  QWidget* miniCall_ = nullptr;
  voice::VoiceCallState voiceState_;
  QWidget* ringBanner_ = nullptr;
  QTimer* callTimeout_ = nullptr;
  QTimer* ringTimer_ = nullptr;
  std::optional<QString> callToastId_;
  QElapsedTimer callClock_;
  std::optional<qint64> callClockElapsedForTests_;
};

}  // namespace kiv
