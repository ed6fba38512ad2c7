#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace kiv::testing {

// The folder holding the build's programs (build/bin).
std::string bin_dir();

// Lines from a file descriptor (a pipe), with time limits on every read.
class LineReader {
 public:
  explicit LineReader(int fd = -1) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { close(); }

  void reset(int fd) {
    close();
    fd_ = fd;
    ended_ = false;
    pending_.clear();
    consumed_ = 0;
  }
  void close();

  // The next line without its "\n", or nothing when the input ends or the
  // timeout passes first.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything left until the input closes (or the timeout).
  std::string read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
  std::size_t consumed_ = 0;  // bytes of pending_ already handed out
  bool ended_ = false;
};

// A real child process with pipes on its standard input and output; standard
// error goes to a file the test can read afterwards. The destructor kills a
// child that is still running.
class ChildProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  explicit ChildProcess(const std::string& program, const std::vector<std::string>& args = {},
                        const Env& extra_env = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // False once the child's input is closed or the child has gone.
  bool write(std::string_view bytes);
  void close_stdin();
  // Closes the reading side of the child's standard output.
  void close_stdout();

  // Lines of the child's standard output.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return stdout_.read_line(timeout);
  }
  std::string read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return stdout_.read_rest(timeout);
  }

  // The exit code, or -1 when the child is still running after the timeout
  // (it is killed then), or 128 + the signal that ended it.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  LineReader stdout_;
  std::string stderr_path_;
  std::optional<int> exit_code_;
};

}  // namespace kiv::testing
