#pragma once

// The dialogs of other areas that the chats screen opens (account, privacy,
// voice, display, updates, diagnostics, server joining, group photos).
// Each area registers its entry when it is linked in; an entry that nobody
// registered yet tells the user it is not available.

#include <functional>
#include <optional>

#include <QString>

class QWidget;

namespace kiv {

class OrvoSession;
struct Room;

struct ShellDialogs {
  // Dialogs that take the session and return nothing.
  using Opener = std::function<void(QWidget* parent, OrvoSession* session)>;
  Opener accountEmail;
  Opener accountMfa;
  Opener accountSecurity;
  Opener activeSessions;
  Opener chatPrivacy;
  Opener displaySettings;
  Opener voiceDevices;
  Opener voiceShortcuts;
  // The update dialog without a release (it looks for one itself); `beforeExit`
  // runs before the program ends for the installer.
  std::function<void(QWidget* parent, OrvoSession* session, std::function<void()> beforeExit)>
      releaseUpdate;
  // The report of the last diagnostic events, or none when there is nothing
  // to report; answered once through `done`.
  std::function<void(std::function<void(std::optional<QString>)> done)> diagnosticsSummary;
  // The join-server dialog filled with a link; answers the joined server's
  // room id, or none when the user cancels.
  std::function<void(QWidget* parent, OrvoSession* session, QString link,
                     std::function<void(std::optional<QString>)> done)>
      joinServerFromLink;
  // The photo dialog of a group or server; answers none when it was stored,
  // else the failure's text (empty for a failure without one).
  std::function<void(QWidget* parent, OrvoSession* session, const Room& room,
                     std::function<void(std::optional<QString>)> done)>
      communityAvatar;

  static ShellDialogs& instance() {
    static ShellDialogs dialogs;
    return dialogs;
  }
};

// The notice of an entry whose dialog has not arrived yet.
inline QString notAvailableYet(const QString& what) {
  return QStringLiteral("«%1» пока недоступно.").arg(what);
}

}  // namespace kiv
