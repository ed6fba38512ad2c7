#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kiv::embedding {

class Messenger;

// What a plug-in library is handed when it registers: its name and the
// host's end of the messenger, on which it installs its channels.
class PluginRegistrar {
 public:
  PluginRegistrar(std::string name, Messenger& messenger)
      : name_(std::move(name)), messenger_(&messenger) {}
  const std::string& name() const { return name_; }
  Messenger& messenger() const { return *messenger_; }

 private:
  std::string name_;
  Messenger* messenger_;
};

// One registrar per plug-in name, kept for the life of the view.
class PluginRegistry {
 public:
  explicit PluginRegistry(Messenger& messenger) : messenger_(&messenger) {}
  PluginRegistrar& registrarFor(const std::string& name);
  // Plug-in names in the order they first asked for a registrar.
  const std::vector<std::string>& names() const { return order_; }

 private:
  Messenger* messenger_;
  std::map<std::string, std::unique_ptr<PluginRegistrar>> registrars_;
  std::vector<std::string> order_;
};

}  // namespace kiv::embedding
