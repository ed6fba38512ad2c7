#include "shell/app_entry.h"

#include <QApplication>

#include "settings/windows_desktop.h"
#include "shell/error_hooks.h"
#include "shell/kiv_orvo.h"
#include "ui/theme.h"
#include "update/release_updates.h"

namespace kiv {

std::optional<std::string> startLinkFrom(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument.rfind("kivchat://", 0) == 0) return argument;
  }
  return std::nullopt;
}

}  // namespace kiv

extern "C" Q_DECL_EXPORT QObject* kiv_app_main(const kiv::embedding::AppEntryArguments* arguments) {
  using namespace kiv;
  // The host owns the application object; without one, or with another
  // layout of the arguments, there is nothing to start.
  if (arguments == nullptr || arguments->abiVersion != embedding::kAppEntryAbiVersion ||
      qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    return nullptr;
  }
  WindowsDesktop::install(arguments->messenger);

  installFrameworkErrorHook([] { WindowsDesktop::record(DesktopEvent::frameworkError); });
  auto previous = std::make_shared<UnhandledErrorHook>();
  *previous = setUnhandledErrorHook([previous](std::exception_ptr error) {
    WindowsDesktop::record(DesktopEvent::unhandledError);
    if (*previous) (*previous)(error);
    return false;  // not handled: the default reporting still runs
  });

  WindowsDesktop::record(DesktopEvent::uiStart);
  removeReplacedVersions();

  std::optional<QString> startLink;
  if (auto link = startLinkFrom(arguments->arguments)) startLink = QString::fromStdString(*link);
  ui::Theme::applyApplicationWide();
  auto* root = new KivOrvo(startLink);
  // The link's app end goes away right after the root; nothing may call
  // the host through it later.
  QObject::connect(root, &QObject::destroyed, [] { WindowsDesktop::uninstall(); });
  return root;
}
