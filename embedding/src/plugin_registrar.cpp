/*
 * Creates a registrar on the first request for a name and hands back the same one on later
 * requests.
 */
#include "kiv/embedding/plugin_registrar.h"

namespace kiv::embedding {

PluginRegistrar& PluginRegistry::registrarFor(const std::string& name) {
  auto it = registrars_.find(name);
  if (it == registrars_.end()) {
    it = registrars_.emplace(name, std::make_unique<PluginRegistrar>(name, *messenger_)).first;
    order_.push_back(name);
  }
  return *it->second;
}

}  // namespace kiv::embedding
