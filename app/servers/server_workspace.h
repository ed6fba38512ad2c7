#pragma once

// The servers workspace of the chats screen: the rail of server avatars with
// the join and create buttons, and the open server's channel sidebar. The
// chats screen owns the navigation state; the workspace changes it through
// the screen's one state-change function.

#include <functional>

#include <QList>
#include <QPointer>
#include <QWidget>

#include <algorithm>

#include "servers/server_members.h"
#include "servers/server_sidebar.h"

class QToolButton;
class QVBoxLayout;

namespace kiv {
struct ChatsState;
struct ChatFacts;
}  // namespace kiv

namespace kiv::servers {

class ServerWorkspace : public QWidget {
  Q_OBJECT
 public:
  // Applies one state change to the chats screen and rebuilds it.
  using Navigate = std::function<void(const std::function<void(ChatsState&)>&)>;
  using Notice = std::function<void(const QString&)>;

  struct View {
    QList<Room> servers;             // the rail's servers, in list order
    std::optional<Room> openServer;  // the selected server, when joined
    ChannelRef serverChannel;
    std::optional<QString> selectedRoom;
    bool voiceInFront = false;
    bool creating = false;
    bool narrow = false;
    bool sideShown = true;
    double sideWidth = 232;
    int width = 0;  // the chats screen's width
    // Voice: the channel the voice pane runs on this server, and its roster.
    std::optional<QString> voiceChannelId;
    QList<VoiceRosterEntry> liveRoster;
  };

  static constexpr int kMembersMinWindow = 1040;
  // The members panel's width, clamped on every read and write.
  static double membersWidth(double stored) { return std::clamp(stored, 175.0, 300.0); }

  ServerWorkspace(OrvoSession* session, Navigate navigate, Notice notice,
                  QWidget* parent = nullptr);

  // The view of the chats screen's state: the listed servers and the selection.
  static View viewOf(const ChatsState& state, const QList<ChatFacts>& listed,
                     const std::optional<Room>& selected, bool narrow, bool sideShown,
                     double sideWidth, int width);
  // Called by each rebuild of the chats screen.
  void update(const View& view);
  ServerSidebar* sidebar() const { return sidebar_; }
  // The members panel with its resize handle, at the right end of the screen's row.
  QWidget* membersColumn() const { return membersColumn_; }
  ServerMembers* members() const { return members_; }
  bool membersOpen(const QString& serverId) const;
  void dragMembersHandle(double dx);
  bool hasSidebar() const { return sidebar_ != nullptr; }
  static int railWidth(bool narrow) { return narrow ? 47 : 58; }
  QList<QToolButton*> railTiles() const { return tiles_; }
  // The floating "Участники сервера" button over the conversation area.
  QToolButton* membersButton() const { return membersButton_; }
  // Toggles the members panel in a wide window; opens it as a dialog otherwise.
  void pressMembersButton();

  // Voice: the screen opens the voice pane on a channel and its participant
  // volume dialog.
  void setVoiceActions(std::function<void(const Room&, const ChannelRef&)> openVoice,
                       std::function<void(const QString&)> participantVolume) {
    onOpenVoice_ = std::move(openVoice);
    onParticipantVolume_ = std::move(participantVolume);
  }

  // The screen's own flows for the rail's "Новый сервер" and "Вступить по ссылке";
  // without them the workspace runs its own.
  void setRailActions(std::function<void()> newServer, std::function<void()> joinServer) {
    onNewServer_ = std::move(newServer);
    onJoinServer_ = std::move(joinServer);
  }

  // The screen's own message search of one server; without it the workspace runs its own.
  void setSearchAction(std::function<void(const Room&)> searchServer) {
    onSearchServer_ = std::move(searchServer);
  }

  // The rail's actions.
  void openServer(const Room& server);
  QCoro::Task<> newServer();
  // The join dialog, filled with the link when one is given; opens the joined server.
  QCoro::Task<> joinServer(std::optional<QString> link);
  bool joining() const { return joining_; }
  // The search in one server's messages; the chosen row opens in its channel.
  QCoro::Task<> searchServer(Room server);

 private:
  ServerSidebar::Inputs sidebarInputs(const Room& server);
  QWidget* roomActions(const Room& server);
  void rebuildRail(const View& view);

  QPointer<OrvoSession> session_;
  Navigate navigate_;
  Notice notice_;
  View view_;
  QWidget* rail_ = nullptr;
  QVBoxLayout* railColumn_ = nullptr;
  QList<QToolButton*> tiles_;
  QToolButton* joinButton_ = nullptr;
  QToolButton* newButton_ = nullptr;
  QWidget* sideHost_ = nullptr;
  QVBoxLayout* sideColumn_ = nullptr;
  QPointer<ServerSidebar> sidebar_;
  QWidget* membersColumn_ = nullptr;
  QWidget* membersHost_ = nullptr;
  QVBoxLayout* membersLayout_ = nullptr;
  QPointer<ServerMembers> members_;
  QString membersServer_;
  void placeMembers(const View& view);
  void placeMembersButton();
  bool eventFilter(QObject* watched, QEvent* event) override;
  QToolButton* membersButton_ = nullptr;
  QPointer<QWidget> watchedArea_;
  QString sidebarServer_;
  bool joining_ = false;
  std::function<void(const Room&, const ChannelRef&)> onOpenVoice_;
  std::function<void(const QString&)> onParticipantVolume_;
  std::function<void()> onNewServer_;
  std::function<void()> onJoinServer_;
  std::function<void(const Room&)> onSearchServer_;
};

}  // namespace kiv::servers
