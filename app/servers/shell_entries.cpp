/*
 * While the program's static objects are set up, this code puts two callbacks into the shared
 * ShellDialogs object, each of which starts a coroutine that runs a dialog and reports through
 * done.
 */
#include "servers/community_photo.h"
#include "servers/server_invites.h"
#include "servers/group_input.h"
#include "shell/shell_dialogs.h"

// The chats screen's dialogs of this area, in place once the library loads.

namespace kiv::servers {
namespace {

// A failed join and a join without a room look the same to the caller: both answer with no room.
QCoro::Task<> joinAndAnswer(QPointer<QWidget> parent, QPointer<OrvoSession> session, QString link,
                            std::function<void(std::optional<QString>)> done) {
  std::optional<QString> room;
  try {
    room = co_await joinServerFromLink(parent, session, link);
  } catch (...) {
  }
  done(room);
}

// An empty answer means success; otherwise it holds the failure text.
QCoro::Task<> avatarAndAnswer(QPointer<QWidget> parent, QPointer<OrvoSession> session, Room room,
                              std::function<void(std::optional<QString>)> done) {
  std::optional<QString> failure;
  try {
    co_await showCommunityAvatar(parent, session, room);
  } catch (...) {
    failure = userFailureText(std::current_exception(), QString());
  }
  done(failure);
}

// The tasks are dropped on purpose: QCoro starts them at once and they run on detached.
[[maybe_unused]] const bool kRegistered = [] {
  ShellDialogs::instance().communityAvatar = [](QWidget* parent, OrvoSession* session,
                                                const Room& room,
                                                std::function<void(std::optional<QString>)> done) {
    avatarAndAnswer(parent, session, room, std::move(done));
  };
  ShellDialogs::instance().joinServerFromLink =
      [](QWidget* parent, OrvoSession* session, QString link,
         std::function<void(std::optional<QString>)> done) {
        joinAndAnswer(parent, session, std::move(link), std::move(done));
      };
  return true;
}();

}  // namespace
}  // namespace kiv::servers
