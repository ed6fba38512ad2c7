// The chats screen's dialogs and flows: the settings menu and profiles, new
// chats, groups and links, the chat actions menu, clearing, deleting and
// leaving, and the folder editor. Each step that waits checks afterwards
// that the screen is still there.

#include <QDateTime>
#include <QMenu>
#include <QCursor>

#include "chat/call_history.h"
#include "shell/chat_menu.h"
#include "shell/chats_screen.h"
#include "shell/contact_profile.h"
#include "shell/folder_editor.h"
#include "shell/home_screen.h"
#include "shell/new_chat.h"
#include "shell/people_directory.h"
#include "shell/settings_menu.h"
#include "shell/shell_dialogs.h"
#include "shell/sign_in_links.h"

namespace kiv {
namespace {

// The text manageHistoryTask() shows when a request fails. It is held as UTF-8 bytes, so it has to
// go through QString::fromUtf8; a Latin-1 conversion would garble the Cyrillic.
constexpr const char* kNotConfirmed = "Действие не подтверждено. Проверь соединение и повтори.";

}  // namespace

// Returns a copy of the room, a snapshot that later session changes do not reach. The result is
// empty without a session, for an unknown id, and for a room that is listed but not joined, such
// as an invitation.
std::optional<Room> Chats::joinedRoom(const QString& roomId) const {
  if (!session_) return std::nullopt;
  for (const Room& r : session_->rooms())
    if (r.id == roomId && r.membership == Membership::join) return r;
  return std::nullopt;
}

void Chats::settings() {
  auto* menu = new SettingsMenu(this, session_);
  menu->setWindowModality(Qt::WindowModal);
  menu->open();
}

// Nothing is read from this dialog afterwards, so it may delete itself on closing. peopleTask()
// opens the same class but needs the answer, and so deletes its dialog by hand.
void Chats::myProfile() {
  auto* dialog = new DirectoryDialog(session_, true, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->open();
}

void Chats::device() {
  // The hook may be unset, and then a notice takes the place of the screen.
  const auto& open = ShellDialogs::instance().accountSecurity;
  if (open) {
    open(this, session_);
  } else {
    showNotice(notAvailableYet(QStringLiteral("Устройства шифрования")));
  }
}

void Chats::people() { peopleTask(); }

// The dialog has to outlive its closing because chosen() is read after the wait. The QPointer
// turns null if the dialog is destroyed in the meantime, for instance together with this parent.
QCoro::Task<> Chats::peopleTask() {
  QPointer<Chats> self(this);
  QPointer<DirectoryDialog> dialog = new DirectoryDialog(session_, false, this);
  co_await runDialog(dialog);
  if (!dialog) co_return;
  const std::optional<QString> chosen = dialog->chosen();
  dialog->deleteLater();
  if (chosen && self) self->newChat(*chosen);
}

void Chats::newChat(std::optional<QString> userOrLogin) { newChatTask(std::move(userOrLogin)); }

// The argument is taken by value because the coroutine goes on after newChat() has returned and
// the caller's string may be gone.
QCoro::Task<> Chats::newChatTask(std::optional<QString> given) {
  QPointer<Chats> self(this);
  QPointer<NewChatDialog> dialog = new NewChatDialog(given ? kivHandle(*given) : QString(), this);
  const int result = co_await runDialog(dialog);
  if (!dialog) co_return;
  // Both answers are copied out and the dialog released before the result is checked, so a
  // cancelled dialog is freed as well.
  const QString peer = dialog->peer();
  const QString text = dialog->requestText();
  dialog->deleteLater();
  if (result != QDialog::Accepted || peer.isEmpty() || !self) co_return;
  co_await self->inviteTask(peer, text);
}

// state_.creating works as a lock: it is set before the first wait, so a second request returns at
// once, and the rebuild disables the buttons that start one. Past the screen check, success and
// failure both reach the lines that clear it.
QCoro::Task<> Chats::inviteTask(QString peer, QString text) {
  if (state_.creating || !session_) co_return;
  QPointer<Chats> self(this);
  QPointer<OrvoSession> session = session_;
  state_.creating = true;
  rebuild();
  std::exception_ptr failure;
  QString roomId;
  bool undelivered = false;
  try {
    // With a text the request is an introduction; without one, a plain invitation.
    if (!text.isEmpty()) {
      const IntroduceResult r = co_await session->introduce(peer, text);
      roomId = r.room;
      // An undelivered text does not undo the request: the room exists, so the chat opens below
      // and a notice tells about the text.
      undelivered = !r.delivered;
    } else {
      roomId = co_await session->invite(peer);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // If the screen was destroyed during the wait, its members went with it, so from here on they
  // are reached through self.
  if (!self) co_return;
  if (failure) {
    self->showNotice(failureText(failure, QStringLiteral("Не удалось отправить приглашение.")));
  } else {
    // showServers has to be false here, because conversationRoom() ignores a selected room whose
    // server flag differs from it.
    self->state_.selectedRoom = roomId;
    self->state_.showServers = false;
    self->state_.voiceInFront = false;
    if (undelivered)
      self->showNotice(
          QStringLiteral("Запрос отправлен. Текст не дошёл до всех устройств. Его "
                         "можно отправить в чате после сверки."));
  }
  // Cleared before the rebuild, which reads it to enable the buttons again.
  self->state_.creating = false;
  self->rebuild();
}

void Chats::newGroup(bool server) { newGroupTask(server); }

QCoro::Task<> Chats::newGroupTask(bool server) {
  QPointer<Chats> self(this);
  const std::optional<QString> name = co_await groupInput(
      this, QStringLiteral("Создать"), QStringLiteral("Название"),
      server ? QStringLiteral("Новый сервер") : QStringLiteral("Новая группа"),
      server ? QStringLiteral("Закрытый сервер с текстовым чатом и голосовыми каналами.")
             : QStringLiteral("Закрытая группа со сквозным шифрованием. Участники вступают по "
                              "приглашению."),
      80);
  // The lock is tested here and not at the start, because another creation may have begun while
  // the name dialog was open.
  if (!name || !self || self->state_.creating || !self->session_) co_return;
  QPointer<OrvoSession> session = self->session_;
  self->state_.creating = true;
  self->rebuild();
  std::exception_ptr failure;
  QString roomId;
  try {
    // Two statements: GCC 12 mixes up co_await in the arms of a conditional.
    if (server) {
      roomId = co_await session->createServer(*name);
    } else {
      roomId = co_await session->createGroup(*name);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    self->showNotice(failureText(failure, server ? QStringLiteral("Не удалось создать сервер.")
                                                 : QStringLiteral("Не удалось создать группу.")));
  } else {
    // Old search text could filter the new room out of the list. The call raises no signal, so the
    // single rebuild below sees the finished state.
    self->setSearchText(QString());
    self->state_.selectedRoom = roomId;
    // An empty reference drops the channel that belonged to the server shown before.
    self->state_.serverChannel = ChannelRef{};
    self->state_.showServers = server;
    self->state_.voiceInFront = false;
  }
  self->state_.creating = false;
  self->rebuild();
}

// The flag stops a second join and makes openServerInvite() leave its link waiting. Once the
// dialog is up, only the callback clears it, so the hook has to call back after a cancel too, with
// no room id.
void Chats::joinServer(std::optional<QString> link) {
  if (state_.joiningServer) return;
  const auto& join = ShellDialogs::instance().joinServerFromLink;
  // Tested before the flag is set; otherwise the flag would stay up with no callback to clear it.
  if (!join) {
    showNotice(notAvailableYet(QStringLiteral("Вступить по ссылке")));
    return;
  }
  state_.joiningServer = true;
  QPointer<Chats> self(this);
  QPointer<OrvoSession> session = session_;
  join(this, session_, link.value_or(QString()), [self, session](std::optional<QString> roomId) {
    if (!self) return;
    self->state_.joiningServer = false;
    if (roomId) {
      self->state_.showServers = true;
      self->state_.voiceInFront = false;
      // Without a session there is no remembered channel, and an empty reference is used.
      self->state_.serverChannel = session ? session->lastServerChannel(*roomId) : ChannelRef{};
      self->state_.selectedRoom = *roomId;
    }
    self->rebuild();
  });
}

void Chats::openServerInvite() {
  LinkNotifier* notifier = in_.serverInviteNotifier;
  // While a join runs, the link waits in the notifier untouched.
  if (!notifier || !notifier->value() || state_.joiningServer) return;
  // Copied before the notifier is emptied, since the value is gone afterwards. If emptying it
  // signals a change, the nested call finds no value and returns.
  const QString link = *notifier->value();
  notifier->setValue(std::nullopt);
  joinServer(link);
}

// Takes the waiting login out of the notifier before acting on it, so one link opens one profile.
void Chats::openProfileLink() {
  LinkNotifier* notifier = in_.profileLinkNotifier;
  if (!notifier || !notifier->value()) return;
  const QString login = *notifier->value();
  notifier->setValue(std::nullopt);
  linkedProfile(login);
}

void Chats::linkedProfile(const QString& login) { linkedProfileTask(login); }

void Chats::openCallHistory() { callHistoryTask(); }

QCoro::Task<> Chats::callHistoryTask() {
  QPointer<Chats> self(this);
  if (!session_) co_return;
  QPointer<CallHistory> log = new CallHistory(session_, this);
  co_await runDialog(log);
  if (!log) co_return;
  const std::optional<RoomMessage> chosen = log->chosen();
  log->deleteLater();
  // Without a message id there is nothing to jump to, and a screen hidden in the meantime is left
  // as it is.
  if (!chosen || !chosen->message.id || !self || !self->isVisible()) co_return;
  self->openForwardOrigin(chosen->room, *chosen->message.id);
}

// Looks first for a joined chat with this person and falls back to the directory. For the login
// "anna" it compares "@anna" with the peers' lower-cased handles, so the login has to arrive in
// lower case to match.
QCoro::Task<> Chats::linkedProfileTask(QString login) {
  QPointer<Chats> self(this);
  QPointer<OrvoSession> session = session_;
  if (!session) co_return;
  std::optional<Room> room;
  const QString wanted = QStringLiteral("@") + login;
  for (const Room& r : session->rooms()) {
    if (r.membership == Membership::join && r.peer && kivHandle(*r.peer).toLower() == wanted) {
      room = r;
      break;
    }
  }
  const std::optional<KivProfile> profile = room ? session->contact(*room) : std::nullopt;
  ContactProfileDialog::Inputs in;
  // The name falls back in steps: the known profile, then the room's name, then the handle from
  // the link.
  in.shownName = profile ? profile->shownName : room ? room->name : wanted;
  // The search above accepts only rooms with a peer, so the peer is set whenever room is.
  in.userId = room ? *room->peer : login;
  in.profile = profile;
  in.actionLabel = QStringLiteral("Написать");
  if (room) {
    // The captures live in the lambda object and not in the coroutine's frame, so the dialog has
    // to keep the loader until its task is done.
    in.loader = [session, r = *room]() -> QCoro::Task<std::optional<KivProfile>> {
      if (!session) co_return std::nullopt;
      co_return co_await session->loadContact(r);
    };
  } else {
    in.loader = [session, login]() -> QCoro::Task<std::optional<KivProfile>> {
      if (!session) co_return std::nullopt;
      DirectoryQuery query;
      query.username = login;
      const std::optional<Json> answer =
          co_await session->directoryRequest(QStringLiteral("people"), query);
      if (!answer) co_return std::nullopt;
      co_return KivProfile(*answer);
    };
  }
  auto* dialog = new ContactProfileDialog(std::move(in), this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  const int result = co_await runDialog(dialog);
  // The dialog deletes itself on closing, so only the result and this coroutine's own values are
  // used from here.
  if (result != QDialog::Accepted || !self) co_return;
  // Without a shared chat, writing starts with an invitation that has the login filled in.
  if (!room) {
    self->newChat(login);
    co_return;
  }
  self->state_.selectedRoom = room->id;
  self->state_.showServers = false;
  self->state_.voiceInFront = false;
  self->state_.sidebarOpen = false;
  self->rebuild();
}

// Opens the place named by a value of the form room/channel, with an event id on a second line.
// "R/c" and then "E" gives room R, channel c and a jump to E; without the second line the chat
// opens with no jump.
void Chats::openNotificationChat() {
  LinkNotifier* notifier = in_.openRoomNotifier;
  if (!notifier || !notifier->value()) return;
  const QStringList lines = notifier->value()->split(QLatin1Char('\n'));
  const QStringList first = lines.value(0).split(QLatin1Char('/'));
  // Emptied before the room is looked up, so a value for a room that is not joined is dropped and
  // not tried again.
  notifier->setValue(std::nullopt);
  const std::optional<Room> found = joinedRoom(first.value(0));
  if (!found || !session_) return;
  const Room& room = *found;
  setSearchText(QString());
  // A room with a parent is a channel of its own inside a server, so the server is selected.
  state_.selectedRoom = room.parent.value_or(room.id);
  state_.sidebarOpen = false;
  // The room's own channel wins, then the one in the notification, then "general".
  QString channel =
      room.serverChannel.value_or(first.size() == 2 ? first[1] : QStringLiteral("general"));
  state_.serverChannel = ChannelRef{channel, room.parent ? room.name : QStringLiteral("общий")};
  state_.voiceInFront = false;
  state_.showServers = room.server || room.parent.has_value();
  if (room.server) session_->rememberServerChannel(room, state_.serverChannel);
  const QString event = lines.value(1);
  if (!event.isEmpty()) {
    // A new serial makes a second click on the same event a new jump; chatInputs() compares it
    // when a jump is reported as done.
    ++state_.jumpSerial;
    // The key has to equal the draft id of the conversation chatInputs() builds, which for a
    // server means the room with its channel applied.
    const Room keyRoom = room.server ? room.withChannel(state_.serverChannel.id) : room;
    state_.pendingJump = ChatJump{event, keyRoom.draftId(), std::nullopt, state_.jumpSerial};
  }
  rebuild();
}

// Returns an empty menu without a session, so callers need no null check. An entry with an empty
// value stands for a separator.
QMenu* Chats::buildRoomMenu(const Room& room, QWidget* parent) {
  auto* menu = new QMenu(parent);
  menu->setObjectName(QStringLiteral("roomMenu"));
  if (!session_) return menu;
  for (const ChatMenuEntry& e : chatMenuEntries(*session_, room)) {
    if (e.value.isEmpty()) {
      menu->addSeparator();
      continue;
    }
    QAction* a = menu->addAction(e.text);
    a->setData(e.value);
    QPointer<Chats> self(this);
    // The action runs once the menu has closed.
    connect(
        a, &QAction::triggered, this,
        [self, room, value = e.value] {
          if (self) self->roomAction(room, value);
        },
        Qt::QueuedConnection);
  }
  return menu;
}

// The room is looked up anew by id, so a row whose room is no longer joined opens nothing. popup()
// returns at once, hence the deletion on close.
void Chats::openRoomMenu(const QString& roomId) {
  const std::optional<Room> room = joinedRoom(roomId);
  if (!room) return;
  QMenu* menu = buildRoomMenu(*room, this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(QCursor::pos());
}

// Carries out the entry whose value buildRoomMenu() passed on; a value not listed here does
// nothing.
void Chats::roomAction(const Room& room, const QString& value) {
  if (!session_) return;
  if (value == QLatin1String("pinChat")) {
    if (!session_->toggleChatPin(room))
      showNotice(QStringLiteral("Можно закрепить до пяти личных чатов."));
  } else if (value == QLatin1String("restoreArchive")) {
    // An empty option takes the chat out of the archive, while archiveTask() passes true or false
    // to put it in.
    session_->setArchived(room, std::nullopt);
  } else if (value == QLatin1String("archive") || value == QLatin1String("archivePolicy")) {
    archiveTask(room);
  } else if (value == QLatin1String("markAll")) {
    session_->markServerRead(room);
  } else if (value == QLatin1String("off")) {
    // An empty end time alone lifts the mute; "forever" below passes the same empty end with true
    // added.
    session_->setMute(room, std::nullopt);
  } else if (value == QLatin1String("hour") || value == QLatin1String("tomorrow")) {
    // The end is counted from the session's clock, not from the computer's own.
    session_->setMute(room, muteEnd(value, QDateTime::fromMSecsSinceEpoch(session_->nowMs())));
  } else if (value == QLatin1String("forever")) {
    session_->setMute(room, std::nullopt, true);
  } else if (value == QLatin1String("avatar")) {
    const auto& avatar = ShellDialogs::instance().communityAvatar;
    if (!avatar) {
      showNotice(notAvailableYet(QStringLiteral("Фото")));
      return;
    }
    QPointer<Chats> self(this);
    // No value means success and stays silent, an empty string brings the general text, and
    // another string is shown as it is.
    avatar(this, session_, room, [self](std::optional<QString> failure) {
      if (self && failure)
        self->showNotice(failure->isEmpty() ? QStringLiteral("Не удалось обновить фото.")
                                            : *failure);
    });
  } else if (value == QLatin1String("clear")) {
    manageHistory(room, false);
  } else if (value == QLatin1String("delete")) {
    manageHistory(room, true);
  }
}

QCoro::Task<> Chats::archiveTask(Room room) {
  QPointer<Chats> self(this);
  // An archived chat starts from its present setting, a chat not yet archived from true.
  const bool initial = session_->isArchived(room) ? session_->returnsFromArchive(room) : true;
  const std::optional<bool> choice = co_await archiveChat(this, initial);
  if (!choice || !self || !self->session_) co_return;
  self->session_->setArchived(room, *choice);
}

void Chats::manageHistory(const Room& room, bool deleteChat) {
  manageHistoryTask(room, deleteChat);
}

// Deleting a group or server means leaving it, or removing it for its owner. The other cases,
// clearing or deleting history, take the second half.
QCoro::Task<> Chats::manageHistoryTask(Room room, bool deleteChat) {
  QPointer<Chats> self(this);
  QPointer<OrvoSession> session = session_;
  if (!session) co_return;
  const QString title = session->roomTitle(room);
  std::exception_ptr failure;
  try {
    if (deleteChat && (room.group || room.server)) {
      // Asked before the dialog, because ownership decides both its wording and what a yes does.
      const GroupInfo info = co_await session->groupInfo(room);
      if (!self || !session) co_return;
      auto* confirm = new CommunityConfirm(title, room.server, info.owner, self);
      confirm->setAttribute(Qt::WA_DeleteOnClose);
      const int answer = co_await runDialog(confirm);
      if (answer != QDialog::Accepted || !self || !session) co_return;
      if (info.owner) {
        co_await session->deleteCommunity(room, title);
      } else {
        co_await session->leave(room);
      }
      if (!self) co_return;
      // The user may have opened another chat during the wait, and that selection is kept.
      if (self->state_.selectedRoom == room.id) self->state_.selectedRoom.reset();
      self->rebuild();
      co_return;
    }
    auto* confirm = new HistoryConfirm(title, deleteChat, room.group || room.server, self);
    confirm->setAttribute(Qt::WA_DeleteOnClose);
    const int answer = co_await runDialog(confirm);
    // Closing the dialog gives neither answer and changes nothing.
    if ((answer != HistoryConfirm::kOnlyMe && answer != HistoryConfirm::kBoth) || !self || !session)
      co_return;
    // Clearing for both passes true and false; deleting for oneself alone passes false and true.
    co_await session->clearHistory(room, answer == HistoryConfirm::kBoth, deleteChat);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && self) self->showNotice(failureText(failure, QString::fromUtf8(kNotConfirmed)));
}

void Chats::migrateHistory() { migrateHistoryTask(); }

// An empty result means the move failed, 0 that there was nothing new, and 3 gives a notice that
// ends with 3.
QCoro::Task<> Chats::migrateHistoryTask() {
  QPointer<Chats> self(this);
  QPointer<OrvoSession> session = session_;
  if (!session) co_return;
  std::optional<qint64> moved;
  try {
    moved = co_await session->migrateLegacyHistory();
  } catch (...) {
  }
  if (!self) co_return;
  if (!moved) {
    self->showNotice(
        QStringLiteral("Историю не удалось перенести. Проверь, что вошёл в тот же аккаунт."));
  } else if (*moved != 0) {
    self->showNotice(
        QStringLiteral("История доступна в чатах. Перенесено ключей: %1.").arg(*moved));
  } else {
    self->showNotice(QStringLiteral("Новых ключей для переноса нет."));
  }
}

// Without a folder the editor makes a new one, as the folder menu's "new" entry asks for.
void Chats::editFolder(std::optional<ChatFolder> folder) {
  editChatFolder(this, session_, std::move(folder));
}

}  // namespace kiv
