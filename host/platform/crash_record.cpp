/*
 * Appends one line to an already open crash log when a fatal signal arrives, then lets the earlier
 * signal action take over. installCrashRecord stores the descriptor and registers onFatalSignal,
 * keeping each replaced action in gPrevious. The handler has formatCrashLine build the text in a
 * stack buffer through Out, writes and syncs it, restores the earlier action and raises the signal
 * again. What runs inside the handler must stay async-signal-safe, which is why numbers and dates
 * are formatted by hand.
 */
#include "crash_record.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace kiv::host::platform {
namespace {

// Negative means not installed; the handler then writes nothing but still passes the signal on.
std::atomic<int> gCrashFd{-1};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Runs parallel to kSignals: the action replaced for kSignals[i] is kept at index i.
struct sigaction gPrevious[sizeof(kSignals) / sizeof(kSignals[0])];

// A small writer over a fixed buffer; nothing here allocates or locks.
struct Out {
  char* buf;
  int size;
  int len = 0;
  // Turns false at the first character that does not fit and stays so, letting callers check once
  // after a run of writes.
  bool ok = true;

  void ch(char c) {
    if (len < size) {
      buf[len++] = c;
    } else {
      ok = false;
    }
  }
  void str(const char* s) {
    while (*s != '\0') ch(*s++);
  }
  void dec(unsigned long long v, int width = 0) {
    char digits[24];
    int n = 0;
    // Digits come out lowest first and are printed in reverse; the loop runs at least once, so 0
    // still gives a digit.
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) ch('0');
    while (n > 0) ch(digits[--n]);
  }
  void hex(unsigned long long v, int width, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[20];
    int n = 0;
    do {
      digits[n++] = set[v & 15];
      v >>= 4;
    } while (v != 0);
    for (int i = n; i < width; ++i) ch('0');
    while (n > 0) ch(digits[--n]);
  }
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(long long z, unsigned& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. Years that start in March have the leap day last, so month lengths
  // need no leap-year case. Day 0 of 1970 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp
  // 10, which gives January 1, and the step for m <= 2 turns 1969 into 1970.
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long year = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<unsigned>(year + (m <= 2 ? 1 : 0));
}

int signalIndex(int sig) {
  for (int i = 0; i < static_cast<int>(sizeof(kSignals) / sizeof(kSignals[0])); ++i) {
    if (kSignals[i] == sig) return i;
  }
  return -1;
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  const int fd = gCrashFd.load();
  if (fd >= 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long millis = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    char line[256];
    const int len = formatCrashLine(line, sizeof line, millis, static_cast<long>(getpid()), sig,
                                    info != nullptr ? info->si_addr : nullptr,
                                    static_cast<long>(syscall(SYS_gettid)));
    if (len > 0) {
      (void)!write(fd, line, static_cast<std::size_t>(len));
      (void)fsync(fd);
    }
  }
  // Hand the signal to what was there before; for a fault the instruction
  // runs again on return and meets that handler.
  const int index = signalIndex(sig);
  if (index >= 0) sigaction(sig, &gPrevious[index], nullptr);
  // The signal is blocked while its handler runs, so this one stays pending until the return and
  // then meets the restored action. It also passes on a signal sent by another process, which has
  // no faulting instruction to repeat.
  raise(sig);
  errno = saved;
}

}  // namespace

int formatCrashLine(char* buf, int size, long long unixMillis, long pid, int signal,
                    const void* address, long thread) {
  Out out{buf, size};
  long long days = unixMillis / 86400000;
  long long rest = unixMillis % 86400000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms becomes day -1 with
  // 86399999 ms left, or 1969-12-31T23:59:59.999.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  unsigned y = 0, m = 0, d = 0;
  civilFromDays(days, y, m, d);
  out.dec(y, 4);
  out.ch('-');
  out.dec(m, 2);
  out.ch('-');
  out.dec(d, 2);
  out.ch('T');
  out.dec(static_cast<unsigned long long>(rest / 3600000), 2);
  out.ch(':');
  out.dec(static_cast<unsigned long long>(rest / 60000 % 60), 2);
  out.ch(':');
  out.dec(static_cast<unsigned long long>(rest / 1000 % 60), 2);
  out.ch('.');
  out.dec(static_cast<unsigned long long>(rest % 1000), 3);
  out.str("Z pid=");
  out.dec(static_cast<unsigned long long>(pid));
  out.str(" native.unhandled_exception");
  // The part up to here is kept even when the details after it are cut off. If the buffer cannot
  // hold this part plus CR LF, the result is 0.
  const int base = out.len;
  out.str(" code=0x");
  out.hex(static_cast<unsigned>(signal), 8, true);
  out.str(" address=0x");
  out.hex(reinterpret_cast<std::uintptr_t>(address), 1, false);
  out.str(" thread=");
  out.dec(static_cast<unsigned long long>(thread));
  // Like the timeline: the line without CR LF stays within 253 bytes, and a
  // suffix that does not fit is left off.
  if (!out.ok || out.len > 253) {
    out.len = base;
    out.ok = true;
  }
  out.ch('\r');
  out.ch('\n');
  return out.ok ? out.len : 0;
}

void installCrashRecord(int crashLogFd) {
  if (crashLogFd < 0) return;
  // Registering twice would save onFatalSignal itself in gPrevious, and the signal would never
  // reach the earlier action.
  if (gCrashFd.exchange(crashLogFd) >= 0) return;  // installed once per process
  // A stack overflow still gets its line: the handler runs on its own stack.
  static char altStack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = altStack;
  stack.ss_size = sizeof altStack;
  sigaltstack(&stack, nullptr);
  for (int i = 0; i < static_cast<int>(sizeof(kSignals) / sizeof(kSignals[0])); ++i) {
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(kSignals[i], &action, &gPrevious[i]);
  }
}

}  // namespace kiv::host::platform
