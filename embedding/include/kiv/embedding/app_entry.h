#pragma once

// The entry the app library exports and the view controller calls.

#include <string>
#include <vector>

#include <QString>

class QObject;

namespace kiv::embedding {

class Messenger;

// Bumped whenever this structure changes, so a stale library is refused.
inline constexpr int kAppEntryAbiVersion = 1;
inline constexpr char kAppEntrySymbol[] = "kiv_app_main";

struct AppEntryArguments {
  int abiVersion = kAppEntryAbiVersion;
  // The app's end of the link; it outlives the returned root.
  Messenger* messenger = nullptr;
  // The host's program arguments, empty in background mode.
  std::vector<std::string> arguments;
  // The data folder the host was configured with.
  QString dataFolder;
  int width = 0;
  int height = 0;
};

// Returns the root widget (as a QObject, so this layer needs no widgets), or
// null when the app could not start. The caller takes ownership.
using AppEntryFunction = QObject* (*)(const AppEntryArguments* arguments);

}  // namespace kiv::embedding
