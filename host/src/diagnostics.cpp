#include "diagnostics.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QUrl>

#include "../platform/crash_record.h"
#include "../platform/user_folders.h"
#include "host_settings.h"
#include "kiv/embedding/desktop_events.h"

namespace kiv::host {

int openLogFile(const std::string& path) {
  // Appending only; a rename during rotation does not disturb a writer.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

int rotateLogIfLarge(int fd, const std::string& path, long limit) {
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0 || info.st_size < limit) return fd;
  const std::string stem = path.size() < 4 ? path : path.substr(0, path.size() - 4);
  const std::string rotated = stem + ".previous.log";
  if (::rename(path.c_str(), rotated.c_str()) != 0) return fd;  // keep writing; retried next line
  ::close(fd);
  return openLogFile(path);
}

void writeLogLine(int fd, std::string_view text, bool flush) {
  if (fd < 0) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char line[256];
  const int length = std::snprintf(
      line, sizeof line, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ pid=%lu %.*s",
      static_cast<unsigned>(utc.tm_year + 1900), static_cast<unsigned>(utc.tm_mon + 1),
      static_cast<unsigned>(utc.tm_mday), static_cast<unsigned>(utc.tm_hour),
      static_cast<unsigned>(utc.tm_min), static_cast<unsigned>(utc.tm_sec),
      static_cast<unsigned>(now.tv_nsec / 1000000), static_cast<unsigned long>(getpid()),
      static_cast<int>(text.size()), text.data());
  if (length < 0 || length > 253) return;
  line[length] = '\r';
  line[length + 1] = '\n';
  (void)!::write(fd, line, static_cast<std::size_t>(length) + 2);
  if (flush) (void)fsync(fd);
}

DiagnosticsLog& DiagnosticsLog::process() {
  // Never destroyed: the crash record may still need its file at exit.
  static DiagnosticsLog* log = new DiagnosticsLog();
  return *log;
}

DiagnosticsLog::~DiagnosticsLog() {
  if (this == &process()) return;
  if (timeline_ >= 0) ::close(timeline_);
  if (crashes_ >= 0) ::close(crashes_);
}

void DiagnosticsLog::init(bool background, const std::string& folderOverride) {
  folder_ = folderOverride.empty() ? platform::diagnosticsFolder() : folderOverride;
  if (folder_.empty()) return;
  (void)mkdir(folder_.c_str(), 0700);
  timelinePath_ = folder_ + "/timeline.log";
  timeline_ = openLogFile(timelinePath_);
  if (timeline_ < 0) return;

  const std::string crashPath = folder_ + "/crashes.log";
  crashes_ = rotateLogIfLarge(openLogFile(crashPath), crashPath, kCrashLogLimit);
  if (crashes_ >= 0 && this == &process()) platform::installCrashRecord(crashes_);

  markerPath_ = folder_ + "/session-open";
  if (::access(markerPath_.c_str(), F_OK) == 0) {
    std::lock_guard guard(lock_);
    logLocked("previous_session.no_clean_exit");
  }
  const int marker = ::open(markerPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (marker >= 0) ::close(marker);

  const std::string start =
      std::string(background ? "session.start.background" : "session.start.window") +
      " version=" + kHostVersion;
  logEvent(start);
}

void DiagnosticsLog::logLocked(std::string_view text) {
  timeline_ = rotateLogIfLarge(timeline_, timelinePath_, kTimelineLimit);
  writeLogLine(timeline_, text, false);
}

void DiagnosticsLog::logEvent(std::string_view text) {
  std::lock_guard guard(lock_);
  logLocked(text);
}

bool DiagnosticsLog::logUiEvent(const char* text, std::size_t length) {
  if (text == nullptr || length == 0) return false;
  for (const char* name : embedding::kDesktopEventNames) {
    if (std::strlen(name) == length && std::memcmp(name, text, length) == 0) {
      logEvent(std::string_view(name, length));
      return true;
    }
  }
  return false;
}

void DiagnosticsLog::end(bool clean) {
  {
    std::lock_guard guard(lock_);
    // The update's exit ends the session before the program's own end does.
    if (ended_) return;
    ended_ = true;
    logLocked(clean ? "session.clean_exit" : "session.startup_or_loop_failed");
  }
  {
    std::lock_guard guard(lock_);
    if (timeline_ >= 0) (void)fsync(timeline_);
  }
  if (!markerPath_.empty()) (void)::unlink(markerPath_.c_str());
}

bool DiagnosticsLog::openFolder() const {
  if (folder_.empty()) return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder_)));
}

}  // namespace kiv::host
