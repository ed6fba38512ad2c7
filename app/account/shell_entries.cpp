// The settings menu's entries for the account dialogs, registered when the
// library is loaded.

#include "account/account_email.h"
#include "account/account_mfa.h"
#include "account/account_security.h"
#include "account/active_sessions.h"
#include "account/chat_privacy.h"
#include "account/display_settings.h"
#include "shell/shell_dialogs.h"

namespace kiv {
namespace {

// Adapts a function that takes the session by reference to an opener that receives a pointer; with
// a null session the entry does nothing.
template <typename Open>
ShellDialogs::Opener opener(Open open) {
  return [open](QWidget* parent, OrvoSession* session) {
    if (session) open(parent, *session);
  };
}

// The value itself carries no information: initializing it runs the lambda, which fills the shared
// ShellDialogs instance without an explicit call.
const bool kRegistered = [] {
  ShellDialogs& dialogs = ShellDialogs::instance();
  dialogs.accountSecurity = opener(openAccountSecurityDialog);
  dialogs.activeSessions = opener(openActiveSessionsDialog);
  dialogs.chatPrivacy = opener(openChatPrivacyDialog);
  dialogs.displaySettings = opener(openDisplaySettingsDialog);
  dialogs.accountMfa = opener(openAccountMfaDialog);
  dialogs.accountEmail = opener(openAccountEmailDialog);
  return true;
}();

}  // namespace
}  // namespace kiv
