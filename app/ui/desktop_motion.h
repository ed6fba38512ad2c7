#pragma once

// The desktop's wish for reduced motion: GNOME's "enable-animations" of
// org.gnome.desktop.interface, read in process through GSettings. Kept apart
// from Qt's headers, whose keywords clash with GLib's.

#include <functional>

namespace kiv::ui {

// True when the setting is absent (no schema or no key).
bool desktopAnimationsEnabled();
// Calls `changed` with the new value whenever the setting changes while the
// event loop runs; one watcher for the whole program.
void watchDesktopAnimations(std::function<void(bool)> changed);

}  // namespace kiv::ui
