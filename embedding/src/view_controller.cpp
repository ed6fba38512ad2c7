#include "kiv/embedding/view_controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

#include "kiv/embedding/app_entry.h"

namespace kiv::embedding {

QString ViewController::defaultLibraryPath() {
  return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("libapp.so"));
}

ViewController::ViewController(int width, int height, ProjectSettings settings)
    : settings_(std::move(settings)), plugins_(link_.hostEnd()) {
  QString path = settings_.libraryPath.isEmpty() ? defaultLibraryPath() : settings_.libraryPath;
  // An absolute path only: a bare name would make the loader search the
  // library path instead of the host's own folder.
  path = QFileInfo(path).absoluteFilePath();
  library_.setFileName(path);
  if (!library_.load()) {
    failure_ = QStringLiteral("app library not loaded: ") + library_.errorString();
    return;
  }
  auto entry = reinterpret_cast<AppEntryFunction>(library_.resolve(settings_.entryPoint.c_str()));
  if (entry == nullptr) {
    failure_ = QStringLiteral("app entry not found");
    return;
  }
  QDir base(QCoreApplication::applicationDirPath());
  AppEntryArguments arguments;
  arguments.messenger = &link_.appEnd();
  arguments.arguments = settings_.entryArguments;
  arguments.dataFolder = QDir::cleanPath(base.absoluteFilePath(settings_.dataFolder));
  arguments.width = width;
  arguments.height = height;
  view_ = entry(&arguments);
  if (view_.isNull()) failure_ = QStringLiteral("app entry returned no view");
}

ViewController::~ViewController() {
  // The root's code lives in the library, which stays loaded for the rest of
  // the process; the root itself goes before the messenger it talks on.
  delete view_.data();
}

void ViewController::setNextFrameCallback(std::function<void()> callback) {
  nextFrame_ = std::move(callback);
}

void ViewController::forceRedraw() {
  std::weak_ptr<int> alive = alive_;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, alive]() {
        if (alive.expired() || !nextFrame_) return;
        auto callback = std::move(nextFrame_);
        nextFrame_ = nullptr;
        callback();
      },
      Qt::QueuedConnection);
}

}  // namespace kiv::embedding
