// The settings menu's voice entries, registered when the library is loaded.

#include "shell/shell_dialogs.h"
#include "voice/voice_bindings.h"
#include "voice/voice_settings_dialog.h"

namespace kiv {
namespace {

const bool kRegistered = [] {
  ShellDialogs& dialogs = ShellDialogs::instance();
  dialogs.voiceShortcuts = [](QWidget* parent, OrvoSession* session) {
    if (session) showVoiceShortcutDirectory(parent, *session);
  };
  dialogs.voiceDevices = [](QWidget* parent, OrvoSession* session) {
    if (session) showVoiceDevices(parent, *session);
  };
  return true;
}();

}  // namespace
}  // namespace kiv
