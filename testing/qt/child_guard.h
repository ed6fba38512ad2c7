#pragma once

// Servers, buses and displays a test starts end with the test process on
// every path, a crash or an abort included: the kernel kills the child when
// its parent goes.

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

#include <QProcess>

namespace kiv::testing {

inline void endWithTestProcess(QProcess& process) {
  const pid_t parent = ::getpid();
  process.setChildProcessModifier([parent] {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone between fork and prctl.
    if (::getppid() != parent) ::_exit(1);
  });
}

}  // namespace kiv::testing
