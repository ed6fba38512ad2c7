#include "desktop_integration.h"

#include "diagnostics.h"
#include "host_settings.h"

namespace kiv::host {

using embedding::MethodCall;
using embedding::MethodResult;
using embedding::Value;

DesktopIntegration::DesktopIntegration(QWidget* window, embedding::Messenger& messenger)
    : window_(window), channel_(messenger, kDesktopChannel) {
  channel_.setMethodCallHandler(
      [this](const MethodCall& call, MethodResult result) { handleDesktopCall(call, std::move(result)); });
}

DesktopIntegration::~DesktopIntegration() { channel_.setMethodCallHandler({}); }

void DesktopIntegration::handleDesktopCall(const MethodCall& call, MethodResult result) {
  DiagnosticsLog& log = DiagnosticsLog::process();
  if (call.method == "diagnosticEvent") {
    const auto* name = call.argument.getIf<std::string>();
    result.success(Value(name != nullptr && log.logUiEvent(name->data(), name->size())));
  } else if (call.method == "openDiagnostics") {
    result.success(Value(log.openFolder()));
  } else if (call.method == "updateExit") {
    log.logEvent("update.exiting");
    log.end(true);
    result.success();
  } else {
    result.notImplemented();
  }
}

}  // namespace kiv::host
