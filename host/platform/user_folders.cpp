#include "user_folders.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "kiv/embedding/diagnostics_folder.h"

namespace kiv::host::platform {
namespace {

std::string absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

// True when path is a folder owned by us that nobody else can enter.
bool isPrivateFolder(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 077) == 0;
}

}  // namespace

std::string diagnosticsFolder() { return embedding::ensureDiagnosticsFolder(); }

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
