#pragma once

// The host side of "kiv/windows-desktop". This build answers the diagnostics
// methods; the tray, notifications and settings methods answer "not
// implemented" until they are built, which the app treats as no value.

#include <memory>

#include "kiv/embedding/method_channel.h"

class QWidget;

namespace kiv::host {

class DesktopIntegration {
 public:
  DesktopIntegration(QWidget* window, embedding::Messenger& messenger);
  ~DesktopIntegration();

  // The main window stays hidden on a background start only while a tray
  // icon exists; there is none yet.
  bool trayIconAdded() const { return false; }

 private:
  void handleDesktopCall(const embedding::MethodCall& call, embedding::MethodResult result);

  QWidget* window_;
  embedding::MethodChannel channel_;
};

}  // namespace kiv::host
