#include "shell/shell_dialogs.h"
#include "settings/windows_desktop.h"
#include "update/release_updates.h"

// The settings menu's entries of this area, in place once the library loads.

namespace kiv {
namespace {

[[maybe_unused]] const bool kRegistered = [] {
  ShellDialogs& dialogs = ShellDialogs::instance();
  dialogs.releaseUpdate = [](QWidget* parent, OrvoSession* session, std::function<void()>) {
    // The dialog itself waits for the session to close before the restart.
    openReleaseUpdateDialog(parent, session);
  };
  dialogs.diagnosticsSummary = [](std::function<void(std::optional<QString>)> done) {
    done(WindowsDesktop::diagnosticsSummary());
  };
  return true;
}();

}  // namespace
}  // namespace kiv
