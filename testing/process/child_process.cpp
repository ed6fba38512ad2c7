/*
 * Starts a program with its stdin and stdout on pipes and its stderr in a temporary file, so that
 * a test can talk to it line by line. The constructor spawns the child, write() feeds its input,
 * and LineReader buffers its output and cuts it into lines under a deadline. A child that reads to
 * end of input needs close_stdin() before read_rest() or wait() can see it finish. wait() records
 * the exit code, which also tells the destructor that there is no process left to kill and reap.
 */
#include "process/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kiv::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait forever".
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::string bin_dir() {
  if (const char* dir = std::getenv("KIV_BIN_DIR")) {
    return dir;
  }
  return KIV_BIN_DIR;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const Env& extra_env) {
  // The test writes into a pipe the child may have closed.
  std::signal(SIGPIPE, SIG_IGN);

  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's ends out of the child. If the child inherited in[1], it would
  // hold its own stdin open and never see end of input. The dup2 copies made below do not carry
  // the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // A writable array, since mkstemp() fills in the X characters in place.
  char path[] = "/tmp/kiv-child-stderr-XXXXXX";
  const int err_fd = mkstemp(path);
  if (err_fd < 0) {
    throw std::runtime_error("stderr file failed");
  }
  stderr_path_ = path;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  // These pointers refer into argv_strings, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : argv_strings) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  // The extra variables replace inherited ones of the same name.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
                                      [&](const auto& kv) { return kv.first == name; });
    if (!replaced) {
      env_strings.emplace_back(entry);
    }
  }
  for (const auto& [key, value] : extra_env) {
    env_strings.push_back(key + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : env_strings) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  // posix_spawn() returns the error number itself, so rc and not errno goes into the message. The
  // program is taken as a path, with no PATH search.
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent must drop its copy of out[1], or reading stdout would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err_fd);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  stdin_fd_ = in[1];
  stdout_.reset(out[0]);
}

ChildProcess::~ChildProcess() {
  close_stdin();
  close_stdout();
  // Once an exit code is stored the pid has been reaped and may belong to another process.
  if (!exit_code_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!stderr_path_.empty()) {
    ::unlink(stderr_path_.c_str());
  }
}

bool ChildProcess::write(std::string_view bytes) {
  // A pipe may accept only part of the data, so the loop continues with the remainder.
  while (!bytes.empty() && stdin_fd_ >= 0) {
    const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return bytes.empty();
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

void ChildProcess::close_stdout() { stdout_.close(); }

void LineReader::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Returns true only if new bytes arrived. End of file or a read error sets ended_ for good, while
// a timeout leaves the reader usable.
bool LineReader::fill(Clock::time_point deadline) {
  if (fd_ < 0 || ended_) {
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, remaining_ms(deadline));
  if (ready <= 0) {
    return false;
  }
  char buf[65536];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// With "a\nbc" pending, the first call returns "a" and sets consumed_ to 2; the next finds no
// newline, trims the buffer to "bc" and reads more. On nullopt the partial line stays buffered for
// a later call.
std::optional<std::string> LineReader::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto nl = pending_.find('\n', consumed_);
    if (nl != std::string::npos) {
      std::string line = pending_.substr(consumed_, nl - consumed_);
      consumed_ = nl + 1;
      return line;
    }
    pending_.erase(0, consumed_);  // keep only the unfinished line
    consumed_ = 0;
    if (!fill(deadline)) {
      return std::nullopt;
    }
  }
}

std::string LineReader::read_rest(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string rest = pending_.substr(consumed_);
  pending_.clear();
  consumed_ = 0;
  return rest;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (exit_code_) {
    return *exit_code_;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by signal maps to 128 plus its number, so SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *exit_code_;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // Stored so that later calls also return -1 without waiting on a reaped pid.
      exit_code_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kiv::testing
