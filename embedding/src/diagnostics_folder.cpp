/*
 * Derives the diagnostics folder path from the environment, falling back to the user's passwd
 * entry, and optionally creates the folder level by level. Both public functions resolve through
 * the same helper, so they return the same path for the same environment.
 */
#include "kiv/embedding/diagnostics_folder.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::embedding {
namespace {

std::string absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails this test too, since its first character is the terminator.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

std::string homeFolder() {
  std::string home = absoluteEnv("HOME");
  if (!home.empty()) return home;
  if (const passwd* entry = getpwuid(getuid());
      entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
    return entry->pw_dir;
  }
  return {};
}

// The state folder, and whether it came from the home folder (then its
// ".local" level may need making too).
std::string stateFolder(bool& fromHome) {
  std::string state = absoluteEnv("XDG_STATE_HOME");
  fromHome = state.empty();
  if (!fromHome) return state;
  const std::string home = homeFolder();
  return home.empty() ? std::string() : home + "/.local/state";
}

}  // namespace

std::string diagnosticsFolderPath() {
  bool fromHome = false;
  const std::string state = stateFolder(fromHome);
  return state.empty() ? std::string() : state + "/KIV/Diagnostics";
}

std::string ensureDiagnosticsFolder() {
  bool fromHome = false;
  const std::string state = stateFolder(fromHome);
  if (state.empty()) return {};
  // Dropping the six characters of "/state" leaves the parent: "/home/a/.local/state" gives
  // "/home/a/.local". mkdir makes one level only, so parents come first.
  if (fromHome) (void)mkdir(state.substr(0, state.size() - 6).c_str(), 0700);  // ~/.local
  (void)mkdir(state.c_str(), 0700);
  (void)mkdir((state + "/KIV").c_str(), 0700);
  const std::string folder = state + "/KIV/Diagnostics";
  (void)mkdir(folder.c_str(), 0700);
  return folder;
}

}  // namespace kiv::embedding
