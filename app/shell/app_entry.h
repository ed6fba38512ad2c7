#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QtGlobal>

#include "kiv/embedding/app_entry.h"

namespace kiv {

// The first argument that begins with "kivchat://" (case-sensitive), at
// any position; none when no argument does.
std::optional<std::string> startLinkFrom(const std::vector<std::string>& arguments);

}  // namespace kiv

// The entry the host calls: records the start, installs the error hooks
// and returns the root screen.
extern "C" Q_DECL_EXPORT QObject* kiv_app_main(const kiv::embedding::AppEntryArguments* arguments);
