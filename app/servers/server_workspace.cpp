/*
 * Draws the server area of the chat window: a rail of server tiles, the channel sidebar of the
 * open server, a members column and a floating members button. State flows one way: viewOf
 * condenses the shell's state into a View, and update stores it and reconciles the widgets with
 * it. Clicks don't change the view directly; they pass a change function to navigate_, and the
 * result shows with the next update. Rail tiles are rebuilt on each update, while the sidebar and
 * members list are kept until a different server is opened. Coroutines and long-lived callbacks
 * hold a QPointer to the workspace and check it before touching members.
 */
#include "servers/server_workspace.h"

#include <QBoxLayout>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>

#include "servers/community_photo.h"
#include "servers/group_details.h"
#include "servers/group_input.h"
#include "servers/server_invites.h"
#include "servers/server_roles.h"
#include "servers/workspace_messages.h"
#include "shell/chat_list_model.h"
#include "shell/chats_screen.h"
#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/text_runs.h"
#include "ui/theme.h"

namespace kiv::servers {
namespace {

// Makes a 40 by 40 icon button for the rail. The tooltip text doubles as the accessible name,
// because the button shows no text of its own.
QToolButton* railButton(const char* icon, const QString& tooltip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setIcon(ui::Icons::icon(QString::fromLatin1(icon), ui::Theme::scheme().onSurfaceVariant));
  b->setIconSize(QSize(22, 22));
  b->setToolTip(tooltip);
  b->setAccessibleName(tooltip);
  b->setAutoRaise(true);
  b->setFixedSize(40, 40);
  return b;
}

// The server's avatar with radius 17 and, when asked, a dot at its top right.
QIcon tileIcon(const Room& server, bool dot, const QPixmap& photo) {
  // The pixmap holds 80 by 80 device pixels but is painted in 40 by 40 logical units, so it stays
  // sharp on high-density screens.
  const qreal ratio = 2;
  QPixmap pixmap(QSize(40, 40) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  ui::ProfileAvatar::paint(p, QRectF(3, 3, 34, 34), server.name, photo);
  if (dot) {
    // The outline in the surface colour cuts the dot out from the avatar behind it. The pen is
    // centred on the edge, so the 10-unit dot at x 28 covers 27 to 39 and still fits in the
    // 40-unit pixmap.
    p.setPen(QPen(ui::Theme::scheme().surface, 2));
    p.setBrush(ui::Theme::scheme().primary);
    p.drawEllipse(QRectF(28, 2, 10, 10));
  }
  // Painting has to end before the pixmap is handed to the icon, while no painter is active on it.
  p.end();
  return QIcon(pixmap);
}

}  // namespace

// Builds the fixed frame once; update fills it later. The rail and the side column belong to this
// widget's own layout, whereas the members column and members button are created as children of
// the parent, so they can sit outside the workspace's rectangle.
ServerWorkspace::ServerWorkspace(OrvoSession* session, Navigate navigate, Notice notice,
                                 QWidget* parent)
    : QWidget(parent),
      session_(session),
      navigate_(std::move(navigate)),
      notice_(std::move(notice)) {
  setObjectName(QStringLiteral("serverWorkspace"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* railInner = new QWidget();
  railColumn_ = new QVBoxLayout(railInner);
  railColumn_->setContentsMargins(4, 6, 4, 6);
  railColumn_->setSpacing(0);
  rail_ = new ui::GraphitePanel(railInner, ui::Theme::scheme().surfaceContainer, this);
  rail_->setObjectName(QStringLiteral("serverRail"));
  row->addWidget(rail_);
  auto* gap = new QWidget(this);
  gap->setFixedWidth(6);
  row->addWidget(gap);
  auto* sideInner = new QWidget();
  sideColumn_ = new QVBoxLayout(sideInner);
  sideColumn_->setContentsMargins(0, 0, 0, 0);
  sideHost_ = new ui::GraphitePanel(sideInner, ui::Theme::scheme().surfaceContainer, this);
  sideHost_->setObjectName(QStringLiteral("serverSideColumn"));
  row->addWidget(sideHost_);
  joinButton_ = railButton("link", QStringLiteral("Вступить по ссылке"), railInner);
  joinButton_->setObjectName(QStringLiteral("joinServer"));
  // A handler set from outside takes precedence over the built-in flow. The returned task can be
  // dropped, because a QCoro task starts at once and runs on without its handle.
  connect(joinButton_, &QToolButton::clicked, this, [this] {
    if (onJoinServer_)
      onJoinServer_();
    else
      joinServer(std::nullopt);
  });
  // This column isn't added to the row above, so it takes no space inside the workspace. It stays
  // hidden until placeMembers finds a server whose list should be open.
  membersColumn_ = new QWidget(parent);
  membersColumn_->setObjectName(QStringLiteral("membersColumn"));
  auto* membersRow = new QHBoxLayout(membersColumn_);
  membersRow->setContentsMargins(0, 0, 0, 0);
  membersRow->setSpacing(0);
  membersRow->addWidget(
      new ui::PanelResizeHandle([this](double dx) { dragMembersHandle(dx); }, membersColumn_));
  auto* membersInner = new QWidget();
  membersLayout_ = new QVBoxLayout(membersInner);
  membersLayout_->setContentsMargins(0, 0, 0, 0);
  membersHost_ =
      new ui::GraphitePanel(membersInner, ui::Theme::scheme().surfaceContainer, membersColumn_);
  membersRow->addWidget(membersHost_);
  membersColumn_->hide();
  // The button floats over its host instead of sitting in a layout, so placeMembersButton has to
  // position it by hand. Without a parent, the workspace itself is the host.
  membersButton_ = new QToolButton(parent ? parent : this);
  membersButton_->setObjectName(QStringLiteral("serverMembersButton"));
  membersButton_->setIcon(
      ui::Icons::icon(QStringLiteral("group"), ui::Theme::scheme().onSurfaceVariant));
  membersButton_->setIconSize(QSize(20, 20));
  membersButton_->setToolTip(QStringLiteral("Участники сервера"));
  membersButton_->setAccessibleName(QStringLiteral("Участники сервера"));
  membersButton_->setFixedSize(34, 34);
  membersButton_->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none;"
                                               " border-radius: 17px; }")
                                    .arg(ui::Theme::scheme().surfaceContainerHigh.name()));
  membersButton_->hide();
  connect(membersButton_, &QToolButton::clicked, this, &ServerWorkspace::pressMembersButton);
  // The filters go in after membersButton_ exists, because eventFilter dereferences it for the
  // events it sees.
  if (parent) parent->installEventFilter(this);
  installEventFilter(this);
  newButton_ = railButton("add", QStringLiteral("Новый сервер"), railInner);
  newButton_->setObjectName(QStringLiteral("newServer"));
  connect(newButton_, &QToolButton::clicked, this, [this] {
    if (onNewServer_)
      onNewServer_();
    else
      newServer();
  });
}

// Picks out of the shell's state just what the workspace draws. Invitations stay in the servers
// list and get a tile, but openServer is set only for a joined server, so selecting an invitation
// brings up neither sidebar nor members.
ServerWorkspace::View ServerWorkspace::viewOf(const ChatsState& state,
                                              const QList<ChatFacts>& listed,
                                              const std::optional<Room>& selected, bool narrow,
                                              bool sideShown, double sideWidth, int width) {
  View v;
  v.width = width;
  for (const auto& chat : listed)
    if (chat.room.server) v.servers.append(chat.room);
  if (selected && selected->server && selected->membership == Membership::join)
    v.openServer = selected;
  v.serverChannel = state.serverChannel;
  v.selectedRoom = state.selectedRoom;
  v.voiceInFront = state.voiceInFront;
  // Voice details are passed on only when the call is in the open server. With a call in server A
  // and server B open, voiceChannelId stays unset and the live roster empty.
  if (v.openServer && state.voiceTarget && state.voiceTarget->room.id == v.openServer->id) {
    v.voiceChannelId = state.voiceTarget->channel.id;
    v.liveRoster = state.liveRoster;
  }
  v.creating = state.creating;
  v.narrow = narrow;
  v.sideShown = sideShown;
  v.sideWidth = sideWidth;
  return v;
}

// Recreates the tiles from the view and puts the two permanent buttons back below them. It runs on
// each update and again when a requested photo arrives.
void ServerWorkspace::rebuildRail(const View& view) {
  // Deferred deletion keeps a tile alive until control is back in the event loop, so a rebuild
  // triggered during that tile's own click doesn't destroy the sender.
  for (auto* t : tiles_) t->deleteLater();
  // Deleting a layout item leaves its widget alone, so joinButton_ and newButton_ survive the loop
  // below and are added again at the end.
  tiles_.clear();
  while (QLayoutItem* item = railColumn_->takeAt(0)) delete item;
  const ui::ColorScheme& scheme = ui::Theme::scheme();
  for (const Room& server : view.servers) {
    auto* tile = new QToolButton(railColumn_->parentWidget());
    tile->setObjectName(QStringLiteral("server/") + server.id);
    const bool invited = server.membership == Membership::invite;
    const bool dot = invited || (session_ && session_->unread(server) >= 1);
    // Others' photos are decoded on the pool; the rail redraws once one is ready.
    QPixmap photo;
    if (server.avatar && !server.avatar->isEmpty()) {
      // The lookup has three outcomes: a usable image is drawn, a null image leaves the tile
      // without a photo and isn't requested again, and no value starts a request.
      const std::optional<QImage> image = ReceivedPhotos::instance().find(*server.avatar);
      if (image && !image->isNull()) {
        photo = QPixmap::fromImage(*image);
      } else if (!image) {
        QPointer<ServerWorkspace> self(this);
        // The callback rebuilds from the stored view_, not from the view passed to this call,
        // since a newer update may have come in while the photo was being prepared.
        ReceivedPhotos::instance().request(*server.avatar, this, [self] {
          if (self) self->rebuildRail(self->view_);
        });
      }
    }
    tile->setIcon(tileIcon(server, dot, photo));
    tile->setIconSize(QSize(40, 40));
    // The tile is 10 narrower than the rail but at least 38 wide: a rail of 60 would give 50, and
    // one of 40 would give 38 instead of 30.
    tile->setFixedSize(std::max(38, railWidth(view.narrow) - 10), 48);
    tile->setAutoRaise(true);
    tile->setCheckable(true);
    // A checkable button toggles itself when clicked, so the mark is set again from the selected
    // room on each rebuild.
    tile->setChecked(view.selectedRoom && *view.selectedRoom == server.id);
    const QString tip = server.name + (invited ? QStringLiteral(" · приглашение") : QString());
    tile->setToolTip(ui::text::plainToolTip(tip));
    tile->setAccessibleName(tip);
    tile->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 12px; }"
                                       "QToolButton:checked { background: %1; }")
                            .arg(scheme.surfaceContainerHigh.name()));
    // The room is captured by value because the view's list can be replaced while the tile still
    // exists.
    connect(tile, &QToolButton::clicked, this, [this, server] { openServer(server); });
    railColumn_->addWidget(tile, 0, Qt::AlignHCenter);
    tiles_.append(tile);
  }
  railColumn_->addWidget(joinButton_, 0, Qt::AlignHCenter);
  railColumn_->addWidget(newButton_, 0, Qt::AlignHCenter);
  railColumn_->addStretch(1);
  newButton_->setEnabled(!view.creating);
}

// Brings the widgets in line with a new view. view_ must be stored first, because sidebarInputs
// and placeMembersButton read it instead of taking the view as an argument.
void ServerWorkspace::update(const View& view) {
  view_ = view;
  rail_->setFixedWidth(railWidth(view.narrow));
  rebuildRail(view);
  const bool shown = view.sideShown && view.openServer;
  if (sidebar_ && (!view.openServer || sidebarServer_ != view.openServer->id)) {
    // The pointer is cleared before the widgets are destroyed, so code that tests sidebar_ doesn't
    // find one being torn down. The layout item and its widget need separate deletes, as the item
    // doesn't own the widget.
    sidebar_ = nullptr;
    while (QLayoutItem* item = sideColumn_->takeAt(0)) {
      delete item->widget();
      delete item;
    }
  }
  if (view.openServer) {
    if (!sidebar_) {
      sidebarServer_ = view.openServer->id;
      sidebar_ = new ServerSidebar(sidebarInputs(*view.openServer));
      QPointer<ServerWorkspace> self(this);
      const Room server = *view.openServer;
      sidebar_->onInvites = [self, server] {
        if (self && self->sidebar_) showServerLinks(self->sidebar_, self->session_, server);
      };
      sidebar_->onDetails = [self, server] {
        if (self && self->sidebar_) showGroupDetails(self->sidebar_, self->session_, server);
      };
      sidebar_->onRoles = [self, server] {
        if (self && self->sidebar_) openServerRoles(self->sidebar_, self->session_, server);
      };
      // The three dialog hooks are set after construction, so the sidebar gets its own inputs back
      // to redraw with the hooks in place.
      sidebar_->setInputs(sidebar_->inputs());
      // A fresh sidebar slides in for each server.
      sideColumn_->addWidget(new ui::PanelEntrance(sidebar_));
    } else {
      sidebar_->setInputs(sidebarInputs(*view.openServer));
    }
  }
  // Only the host is hidden when the side column is off. The sidebar inside lives on as long as
  // its server is open, so showing it again needs no rebuild.
  sideHost_->setVisible(shown);
  sideHost_->setFixedWidth(static_cast<int>(view.sideWidth));
  placeMembers(view);
}

// Looks up the server's own setting, then the general one, then 1, meaning open. A stored 0 for
// this server therefore closes the list even when the general value is 1. Without a session the
// list counts as closed.
bool ServerWorkspace::membersOpen(const QString& serverId) const {
  if (!session_) return false;
  const double fallback = session_->layoutNumber(QStringLiteral("server-members-visible"), 1);
  return session_->layoutNumber(QStringLiteral("server-members-visible/") + serverId, fallback) > 0;
}

// Treats dx as a step from the stored width and saves the result, so successive drags add up. From
// 215, a dx of -20 passes 235 to membersWidth. The panel is then resized at once, without waiting
// for an update.
void ServerWorkspace::dragMembersHandle(double dx) {
  if (!session_) return;
  const double width =
      membersWidth(session_->layoutNumber(QStringLiteral("server-members-width"), 215));
  // Dragging to the left widens the panel.
  session_->setLayoutNumber(QStringLiteral("server-members-width"), membersWidth(width - dx));
  placeMembers(view_);
}

// Creates, refreshes or removes the members list. It is shown only with an open server, a setting
// that says open and a window at least kMembersMinWindow wide.
void ServerWorkspace::placeMembers(const View& view) {
  const bool open =
      view.openServer && membersOpen(view.openServer->id) && view.width >= kMembersMinWindow;
  // Testing !open first matters: past it openServer is known to be set, so its id can be read.
  if (members_ && (!open || membersServer_ != view.openServer->id)) {
    delete members_;
    members_ = nullptr;
  }
  if (open) {
    if (!members_) {
      membersServer_ = view.openServer->id;
      members_ = new ServerMembers(session_, *view.openServer, {});
      membersLayout_->addWidget(members_);
    } else {
      members_->setInputs(*view.openServer, {});
    }
    const double width =
        session_ ? membersWidth(session_->layoutNumber(QStringLiteral("server-members-width"), 215))
                 : 215;
    membersHost_->setFixedWidth(static_cast<int>(width));
  }
  membersColumn_->setVisible(open);
  placeMembersButton();
}

// In a wide window the button flips this server's stored setting; in a narrower one, where the
// column isn't shown, it opens the list as a dialog and leaves the setting alone.
void ServerWorkspace::pressMembersButton() {
  if (!view_.openServer || !session_) return;
  const Room server = *view_.openServer;
  if (view_.width >= kMembersMinWindow) {
    const bool open = membersOpen(server.id);
    session_->setLayoutNumber(QStringLiteral("server-members-visible/") + server.id, open ? 0 : 1);
    // The change is empty on purpose: only the layout setting was altered, and the column follows
    // it when navigate_ leads to another update.
    navigate_([](ChatsState&) {});
    return;
  }
  auto* dialog = new QDialog(window());
  dialog->setObjectName(QStringLiteral("serverMembersDialog"));
  dialog->setWindowTitle(QStringLiteral("Участники сервера"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->resize(320, 480);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(0, 0, 0, 0);
  // The dialog deletes itself on close, so the callback given to the list needs a guarded pointer
  // in case it is called afterwards.
  QPointer<QDialog> guard(dialog);
  column->addWidget(new ServerMembers(session_, server, {}, [guard] {
    if (guard) guard->close();
  }));
  ui::Theme::apply(dialog);
  dialog->open();
}

// Finds the conversation area by object name on each call, because it can be replaced, and moves
// the event filter along with it. The button shows only while a server is open and both the area
// and the workspace are visible.
void ServerWorkspace::placeMembersButton() {
  QWidget* host = membersButton_->parentWidget();
  // The conversation area is the screen's chat slot; the button sits at its top right.
  QWidget* area = host ? host->findChild<QWidget*>(QStringLiteral("chatView")) : nullptr;
  if (area != watchedArea_) {
    if (watchedArea_) watchedArea_->removeEventFilter(this);
    watchedArea_ = area;
    if (area) area->installEventFilter(this);
  }
  const bool shown = view_.openServer.has_value() && area && area->isVisible() && isVisible();
  membersButton_->setVisible(shown);
  if (!shown) return;
  // The corner is converted to the host's coordinates, as the button is the host's child. An area
  // whose right edge is at 900 puts the 34-wide button at x 856, leaving a margin of 10.
  const QPoint topRight = area->mapTo(host, QPoint(area->width(), 0));
  membersButton_->move(topRight.x() - membersButton_->width() - 10, topRight.y() + 10);
  // Siblings created later would otherwise be stacked above the button and cover it.
  membersButton_->raise();
}

// Follows geometry and visibility changes of the workspace, the host and the conversation area.
// The move is queued so that it runs after the current event, when the new geometry is in effect,
// and events are passed on to the base class, not swallowed.
bool ServerWorkspace::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type t = event->type();
  if ((watched == this || watched == membersButton_->parentWidget() || watched == watchedArea_) &&
      (t == QEvent::Resize || t == QEvent::Move || t == QEvent::Show || t == QEvent::Hide ||
       t == QEvent::LayoutRequest))
    QMetaObject::invokeMethod(
        this, [this] { placeMembersButton(); }, Qt::QueuedConnection);
  return QWidget::eventFilter(watched, event);
}

// Builds the unread badge and menu button for the sidebar header. The box has no parent, so the
// caller must hand it to an owner. The badge is left out at zero, shows 99 as is and turns 100
// into "99+".
QWidget* ServerWorkspace::roomActions(const Room& server) {
  auto* box = new QWidget();
  box->setObjectName(QStringLiteral("roomActions"));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  const int unread = session_ ? session_->unread(server) : 0;
  if (unread > 0) {
    auto* badge = new QLabel(unread >= 100 ? QStringLiteral("99+") : QString::number(unread), box);
    badge->setObjectName(QStringLiteral("serverUnread"));
    badge->setTextFormat(Qt::PlainText);
    badge->setStyleSheet(
        QStringLiteral("background: %1; color: %2; border-radius: 9px;"
                       " padding: 0px 6px; font-size: 11px; font-weight: 600;")
            .arg(ui::Theme::scheme().primary.name(), ui::Theme::scheme().onPrimary.name()));
    row->addWidget(badge);
  }
  // The chat menu, built from the session each time it opens.
  auto* chats = qobject_cast<Chats*>(parentWidget());
  // The menu comes from the Chats screen, so the button appears only when the workspace is a
  // direct child of one and has a session.
  if (chats && session_) {
    const bool muted = session_->muted(server);
    auto* menu = new QToolButton(box);
    menu->setObjectName(QStringLiteral("serverMenu"));
    menu->setIcon(
        ui::Icons::icon(muted ? QStringLiteral("notifications_off") : QStringLiteral("more_vert"),
                        ui::Theme::scheme().onSurfaceVariant));
    menu->setToolTip(muted ? QStringLiteral("Уведомления выключены")
                           : QStringLiteral("Уведомления чата"));
    menu->setAccessibleName(menu->toolTip());
    menu->setAutoRaise(true);
    QPointer<Chats> screen(chats);
    const QString id = server.id;
    connect(menu, &QToolButton::clicked, menu, [screen, menu, id] {
      if (!screen) return;
      // The room is looked up by id at the moment of the click, so the menu reflects its current
      // state, and nothing opens if the lookup finds no joined room.
      const std::optional<Room> room = screen->joinedRoom(id);
      if (!room) return;
      QMenu* popup = screen->buildRoomMenu(*room, menu);
      popup->setAttribute(Qt::WA_DeleteOnClose);
      popup->popup(menu->mapToGlobal(QPoint(0, menu->height())));
    });
    row->addWidget(menu);
  }
  return box;
}

// Gathers the sidebar's data and callbacks from view_, which must already be current. Each call
// makes a new roomActions widget, so the result should go to a sidebar and not be dropped.
ServerSidebar::Inputs ServerWorkspace::sidebarInputs(const Room& server) {
  ServerSidebar::Inputs in;
  in.session = session_;
  in.serverRoom = server;
  in.activeChannel = view_.serverChannel;
  QPointer<ServerWorkspace> self(this);
  in.onChannel = [self, server](const ChannelRef& channel) {
    if (!self) return;
    // Remembering the channel here is what lets openServer and joinServer return to it later
    // through lastServerChannel.
    if (self->session_) self->session_->rememberServerChannel(server, channel);
    self->navigate_([channel](ChatsState& s) {
      s.serverChannel = channel;
      s.voiceInFront = false;
      s.sidebarOpen = false;
    });
  };
  in.onVoice = [self, server](const ChannelRef& channel) {
    if (self && self->onOpenVoice_) self->onOpenVoice_(server, channel);
  };
  in.onParticipantVolume = [self](const QString& identity) {
    if (self && self->onParticipantVolume_) self->onParticipantVolume_(identity);
  };
  in.voiceChannelId = view_.voiceChannelId;
  in.liveRoster = view_.liveRoster;
  in.roomActions = roomActions(server);
  in.onMessages = [self, server] {
    if (!self) return;
    if (self->onSearchServer_)
      self->onSearchServer_(server);
    else
      self->searchServer(server);
  };
  in.voiceShown = view_.voiceInFront;
  return in;
}

// Selects a server together with its last used channel. It opens the sidebar so a channel can be
// picked, while picking one in onChannel closes it again.
void ServerWorkspace::openServer(const Room& server) {
  const ChannelRef last = session_ ? session_->lastServerChannel(server.id) : ChannelRef{};
  const QString id = server.id;
  navigate_([id, last](ChatsState& s) {
    s.selectedRoom = id;
    s.serverChannel = last;
    s.voiceInFront = false;
    s.sidebarOpen = true;
  });
}

// Runs the join dialog and then selects the joined server. joining_ keeps a second click from
// starting another run while the first is waiting.
QCoro::Task<> ServerWorkspace::joinServer(std::optional<QString> link) {
  if (joining_) co_return;
  joining_ = true;
  QPointer<ServerWorkspace> self(this);
  std::optional<QString> room;
  try {
    // An exception is swallowed and leaves room empty, the same as a result without a room. Either
    // way the code below is reached and joining_ is reset; otherwise the button would stay dead.
    room = co_await joinServerFromLink(this, session_, link);
  } catch (...) {
  }
  if (!self) co_return;
  joining_ = false;
  if (!room) co_return;
  const ChannelRef last = session_ ? session_->lastServerChannel(*room) : ChannelRef{};
  const QString id = *room;
  navigate_([id, last](ChatsState& s) {
    s.showServers = true;
    s.voiceInFront = false;
    s.serverChannel = last;
    s.selectedRoom = id;
  });
}

// Takes the room by value because the coroutine suspends, and a reference could outlive the
// caller's object. Nothing is navigated if the search ends without a choice.
QCoro::Task<> ServerWorkspace::searchServer(Room server) {
  QPointer<ServerWorkspace> self(this);
  const std::optional<WorkspaceSearchResult> row =
      co_await workspaceMessages(this, session_, false, server);
  if (!row || !self) co_return;
  QPointer<OrvoSession> session = self->session_;
  const WorkspaceSearchResult chosen = *row;
  self->navigate_([session, chosen](ChatsState& s) { openSearchResult(s, session, chosen); });
}

// Asks for a name, creates the server and selects it. The creating flag lives in the shared state,
// from where viewOf and update use it to disable the new server button.
QCoro::Task<> ServerWorkspace::newServer() {
  QPointer<ServerWorkspace> self(this);
  const std::optional<QString> name = co_await groupInput(
      this, QStringLiteral("Создать"), QStringLiteral("Название"), QStringLiteral("Новый сервер"),
      QStringLiteral("Закрытый сервер с текстовым чатом и голосовыми каналами."), 80);
  // creating is checked only after the dialog, since another creation may have begun while it was
  // open.
  if (!name || !self || self->view_.creating || !self->session_) co_return;
  self->navigate_([](ChatsState& s) { s.creating = true; });
  std::optional<QString> created;
  // This general text is shown unless the session throws a UserMessageError, whose own message
  // replaces it.
  QString failure = QStringLiteral("Не удалось создать сервер.");
  try {
    created = co_await self->session_->createServer(*name);
  } catch (const UserMessageError& e) {
    failure = e.message();
  } catch (...) {
  }
  if (!self) co_return;
  if (!created && self->notice_) self->notice_(failure);
  // One change serves both outcomes: creating is cleared first, and on failure the current
  // selection stays as it was. On success the empty channel reference is used, as a new server has
  // no remembered channel.
  self->navigate_([created](ChatsState& s) {
    s.creating = false;
    if (!created) return;
    s.selectedRoom = *created;
    s.serverChannel = ChannelRef{};
    s.showServers = true;
    s.voiceInFront = false;
  });
}

}  // namespace kiv::servers
