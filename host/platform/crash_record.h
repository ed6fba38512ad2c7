#pragma once

// Writes "native.unhandled_exception" to the crash log when the process
// takes a fatal signal, then hands the signal on to what was installed
// before (by default: the process dies with it).

namespace kiv::host::platform {

// fd stays owned by the caller and must stay open for the process's life.
void installCrashRecord(int crashLogFd);

// Formats a crash line into buf with async-signal-safe code only; returns
// its length including CR LF. Exposed for tests.
int formatCrashLine(char* buf, int size, long long unixMillis, long pid, int signal,
                    const void* address, long thread);

}  // namespace kiv::host::platform
