/*
 * Keeps two replaceable callbacks behind one mutex and copies each out before running it, so a
 * callback may install another without deadlocking. Qt's messages arrive in
 * frameworkMessageHandler, which runs one callback on critical and fatal messages and then passes
 * the message on; stray exceptions arrive in reportUnhandledError.
 */
#include "shell/error_hooks.h"

#include <QtGlobal>

#include <mutex>
#include <stdexcept>

namespace kiv {
namespace {

std::mutex gHookLock;
UnhandledErrorHook gUnhandled;
std::function<void()> gFrameworkError;
QtMessageHandler gPreviousMessageHandler = nullptr;
// Per thread, so a callback busy on one thread doesn't hide an error logged on another.
thread_local bool gInFrameworkHook = false;

void frameworkMessageHandler(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
  if ((type == QtCriticalMsg || type == QtFatalMsg) && !gInFrameworkHook) {
    // Recording may itself log; that must not come back here.
    gInFrameworkHook = true;
    std::function<void()> onError;
    {
      std::lock_guard guard(gHookLock);
      onError = gFrameworkError;
    }
    if (onError) onError();
    gInFrameworkHook = false;
  }
  if (gPreviousMessageHandler != nullptr) {
    gPreviousMessageHandler(type, context, message);
  } else {
    // Qt's own output, as if no handler had been installed.
    qInstallMessageHandler(nullptr);
    // This goes to whichever handler is installed, so with ours still in place it would recurse.
    qt_message_output(type, context, message);
    qInstallMessageHandler(frameworkMessageHandler);
  }
}

}  // namespace

UnhandledErrorHook setUnhandledErrorHook(UnhandledErrorHook hook) {
  std::lock_guard guard(gHookLock);
  UnhandledErrorHook previous = std::move(gUnhandled);
  gUnhandled = std::move(hook);
  return previous;
}

void reportUnhandledError(std::exception_ptr error) {
  UnhandledErrorHook hook;
  {
    std::lock_guard guard(gHookLock);
    hook = gUnhandled;
  }
  if (hook && hook(error)) return;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    qWarning("unhandled error: %s", e.what());
  } catch (...) {
    qWarning("unhandled error");
  }
}

void installFrameworkErrorHook(std::function<void()> onError) {
  {
    std::lock_guard guard(gHookLock);
    gFrameworkError = std::move(onError);
  }
  QtMessageHandler previous = qInstallMessageHandler(frameworkMessageHandler);
  // A second install gets our own handler back; storing it would make it forward to itself without
  // end.
  if (previous != frameworkMessageHandler) gPreviousMessageHandler = previous;
}

}  // namespace kiv
