#pragma once

// The host's plain-text record of what happened on this machine: the
// timeline ("timeline.log", one line per event, rotated at 256 KiB), the
// crash log ("crashes.log", rotated at 64 KiB when the host starts) and the
// "session-open" marker that reveals a run which never ended cleanly.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace kiv::host {

inline constexpr long kTimelineLimit = 262144;
inline constexpr long kCrashLogLimit = 65536;

// The 19 names the user interface may log, in their declared order.

class DiagnosticsLog {
 public:
  // The one log of the running instance; it also owns the crash record.
  static DiagnosticsLog& process();

  DiagnosticsLog() = default;
  ~DiagnosticsLog();
  DiagnosticsLog(const DiagnosticsLog&) = delete;
  DiagnosticsLog& operator=(const DiagnosticsLog&) = delete;

  // An empty override takes the user's default diagnostics folder. Only the
  // process log installs the crash record.
  void init(bool background, const std::string& folderOverride);
  void logEvent(std::string_view text);
  // Writes the text only when it is one of the 19 names.
  bool logUiEvent(const char* text, std::size_t length);
  // Once per run; a later call changes nothing.
  void end(bool clean);
  bool openFolder() const;

  const std::string& folder() const { return folder_; }
  bool isOpen() const { return timeline_ >= 0; }

 private:
  void logLocked(std::string_view text);

  std::mutex lock_;
  std::string folder_;
  std::string timelinePath_;
  std::string markerPath_;
  int timeline_ = -1;
  int crashes_ = -1;
  bool ended_ = false;
};

// Building blocks, shared with the crash record and the tests.
int openLogFile(const std::string& path);
int rotateLogIfLarge(int fd, const std::string& path, long limit);
// Formats and appends one line; a line over 253 bytes is dropped.
void writeLogLine(int fd, std::string_view text, bool flush);

}  // namespace kiv::host
