#include "user_folders.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::host::platform {
namespace {

std::string absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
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

void makeFolder(const std::string& path) { (void)mkdir(path.c_str(), 0700); }

// True when path is a folder owned by us that nobody else can enter.
bool isPrivateFolder(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 077) == 0;
}

}  // namespace

std::string diagnosticsFolder() {
  std::string state = absoluteEnv("XDG_STATE_HOME");
  if (state.empty()) {
    const std::string home = homeFolder();
    if (home.empty()) return {};
    makeFolder(home + "/.local");
    state = home + "/.local/state";
  }
  makeFolder(state);
  makeFolder(state + "/KIV");
  const std::string folder = state + "/KIV/Diagnostics";
  makeFolder(folder);
  return folder;
}

std::string privateRuntimeFolder() {
  std::string runtime = absoluteEnv("XDG_RUNTIME_DIR");
  if (!runtime.empty() && isPrivateFolder(runtime)) return runtime;
  std::string temp = absoluteEnv("TMPDIR");
  if (temp.empty()) temp = "/tmp";
  const std::string folder = temp + "/kiv-orvo-" + std::to_string(getuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // Someone else's folder at our name is never used.
  return isPrivateFolder(folder) ? folder : std::string();
}

}  // namespace kiv::host::platform
