#pragma once

// Start at login: an XDG autostart entry that starts the host with
// "--background". The folder follows XDG_CONFIG_HOME.

#include <QString>

namespace kiv::host::platform {

// $XDG_CONFIG_HOME/autostart/kiv_orvo.desktop, or ~/.config/autostart/...;
// empty when neither is known.
QString autostartEntryPath();

// The Exec value for the program: the path quoted and escaped as the
// Desktop Entry rules require, then " --background".
QString autostartExecLine(const QString& programPath);

bool isStartupEnabled();
// Disable: true when no entry is left. Enable: writes the entry for the
// program (write, sync, rename); false when the path is unusable or the
// write fails.
bool setStartupEnabled(bool enable, const QString& programPath);

}  // namespace kiv::host::platform
