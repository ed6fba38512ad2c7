#pragma once

#include <string>

namespace kiv::embedding {

// The one place that says where the diagnostics logs live, for the host that
// writes them and the app that reads them back: $XDG_STATE_HOME/KIV/Diagnostics,
// or ~/.local/state/KIV/Diagnostics when that variable is unset or not an
// absolute path. Empty when no home folder is known.
std::string diagnosticsFolderPath();

// The same folder, made (0700 for each level we create) when missing.
std::string ensureDiagnosticsFolder();

}  // namespace kiv::embedding
