#pragma once

#include <string>

namespace kiv::host::platform {

// $XDG_STATE_HOME/KIV/Diagnostics, or ~/.local/state/KIV/Diagnostics; both
// levels are created (0700). Empty when no home folder is known.
std::string diagnosticsFolder();

// A folder only this user can enter, for the single-instance socket:
// $XDG_RUNTIME_DIR, else a 0700 folder of our own under the temp folder.
// Empty when no such folder can be made safely.
std::string privateRuntimeFolder();

}  // namespace kiv::host::platform
