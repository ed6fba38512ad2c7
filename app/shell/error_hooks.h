#pragma once

// The app's two error hooks: Qt's critical and fatal messages (the
// framework's errors) and errors that reach the top of the event loop
// (an exception that escaped a callback or a task nobody awaits).

#include <exception>
#include <functional>

namespace kiv {

// Answers whether the error was handled; false lets the default reporting run.
using UnhandledErrorHook = std::function<bool(std::exception_ptr error)>;

// Installs hook and returns the one it replaces.
UnhandledErrorHook setUnhandledErrorHook(UnhandledErrorHook hook);

// Called where a stray exception is caught; runs the hook, and the default
// reporting (a warning with the error's text) when it answers false.
void reportUnhandledError(std::exception_ptr error);

// Records "ui.framework_error" for each framework error, then hands the
// message on to the handler that was installed before.
void installFrameworkErrorHook(std::function<void()> onError);

}  // namespace kiv
