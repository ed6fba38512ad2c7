#pragma once

// Loads the app library, calls its entry with the messenger and the entry
// arguments, and keeps the root it returns. The host embeds that root as
// its window's only child.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QLibrary>
#include <QPointer>
#include <QString>

#include "kiv/embedding/messenger.h"
#include "kiv/embedding/plugin_registrar.h"

namespace kiv::embedding {

struct ProjectSettings {
  // Relative folders are taken from the host program's folder.
  QString dataFolder = QStringLiteral("data");
  // Empty: "libapp.so" in the host program's folder.
  QString libraryPath;
  std::string entryPoint = "kiv_app_main";
  std::vector<std::string> entryArguments;
};

class ViewController {
 public:
  ViewController(int width, int height, ProjectSettings settings);
  ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // True when the library loaded and its entry returned a root.
  bool hasView() const { return !view_.isNull(); }
  QObject* view() const { return view_.data(); }
  // Why there is no view, for the log; empty when there is one.
  const QString& failure() const { return failure_; }

  Messenger& messenger() { return link_.hostEnd(); }
  PluginRegistrar& registrarForPlugin(const std::string& name) {
    return plugins_.registrarFor(name);
  }
  const ProjectSettings& settings() const { return settings_; }

  // The callback runs once, on the event loop, after the next redraw
  // request; the root is laid out by then.
  void setNextFrameCallback(std::function<void()> callback);
  void forceRedraw();
  // Qt follows font changes by itself; kept for the host's font-change path.
  void reloadSystemFonts() {}

  static QString defaultLibraryPath();

 private:
  ProjectSettings settings_;
  MessengerLink link_;
  PluginRegistry plugins_;
  QLibrary library_;
  QPointer<QObject> view_;
  QString failure_;
  std::function<void()> nextFrame_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kiv::embedding
