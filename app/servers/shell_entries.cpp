#include "servers/server_invites.h"
#include "shell/shell_dialogs.h"

// The chats screen's dialogs of this area, in place once the library loads.

namespace kiv::servers {
namespace {

QCoro::Task<> joinAndAnswer(QPointer<QWidget> parent, QPointer<OrvoSession> session, QString link,
                            std::function<void(std::optional<QString>)> done) {
  std::optional<QString> room;
  try {
    room = co_await joinServerFromLink(parent, session, link);
  } catch (...) {
  }
  done(room);
}

[[maybe_unused]] const bool kRegistered = [] {
  ShellDialogs::instance().joinServerFromLink =
      [](QWidget* parent, OrvoSession* session, QString link,
         std::function<void(std::optional<QString>)> done) {
        joinAndAnswer(parent, session, std::move(link), std::move(done));
      };
  return true;
}();

}  // namespace
}  // namespace kiv::servers
