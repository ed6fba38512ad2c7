#pragma once

// The main window: a top-level window whose only child is the app's root,
// with the services the app reaches over method channels.

#include <memory>

#include <QByteArray>
#include <QPoint>
#include <QSize>
#include <QWidget>

#include "kiv/embedding/view_controller.h"

namespace kiv::host {

class DesktopIntegration;
class FileDropTarget;
class MediaPreviewChannel;
class VoiceChannel;

class HostWindow : public QWidget {
  Q_OBJECT

 public:
  HostWindow(embedding::ProjectSettings settings, bool background);
  ~HostWindow() override;

  // Creates the view and the services; the window stays hidden until the
  // first frame. False when the app could not be loaded.
  bool openWindow(const QString& title, QPoint origin, QSize size);
  void quitWhenClosed(bool quit) { quitOnClose_ = quit; }

  // A link from a second instance; forwarded to "kiv/invite" "open".
  bool receiveLink(const QByteArray& link);
  // A second instance asked for the window.
  void showFromOtherInstance();
  // The session is ending (SIGTERM): recorded, then the window is destroyed.
  void endSession();
  // Tears the window down on the event loop, whatever the close button does.
  void destroyWindow();

  DesktopIntegration* desktop() const { return desktop_.get(); }
  VoiceChannel* voice() const { return voice_.get(); }
  MediaPreviewChannel* mediaPreview() const { return mediaPreview_.get(); }

  embedding::ViewController* viewController() const { return controller_.get(); }
  QWidget* rootWidget() const;

 signals:
  void firstFrame();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool afterCreate();
  void beforeDestroy();
  void onFirstFrame();

  embedding::ProjectSettings settings_;
  bool background_;
  bool quitOnClose_ = false;
  bool torn_ = false;
  bool destroying_ = false;
  std::unique_ptr<embedding::ViewController> controller_;
  std::unique_ptr<MediaPreviewChannel> mediaPreview_;
  std::unique_ptr<DesktopIntegration> desktop_;
  std::unique_ptr<VoiceChannel> voice_;
  std::unique_ptr<FileDropTarget> drop_;
};

}  // namespace kiv::host
