#include "host_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLayout>
#include <QMetaObject>
#include <QVBoxLayout>

#include "desktop_integration.h"
#include "diagnostics.h"
#include "file_drop.h"
#include "host_settings.h"
#include "kivmedia.h"
#include "media_preview.h"
#include "voice_channel.h"

namespace kiv::host {

HostWindow::HostWindow(embedding::ProjectSettings settings, bool background)
    : settings_(std::move(settings)), background_(background) {
  setObjectName(QString::fromLatin1(kWindowClassName));
  // Caption colours are chosen by the window manager here; nothing to set.
  setAttribute(Qt::WA_QuitOnClose, false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
}

HostWindow::~HostWindow() { beforeDestroy(); }

bool HostWindow::openWindow(const QString& title, QPoint origin, QSize size) {
  setWindowTitle(title);
  // Logical pixels: Qt scales them to the monitor.
  move(origin);
  resize(size);
  return afterCreate();
}

bool HostWindow::afterCreate() {
  torn_ = false;
  const QSize client = size();
  DiagnosticsLog::process().logEvent("renderer.create");
  controller_ =
      std::make_unique<embedding::ViewController>(client.width(), client.height(), settings_);
  QWidget* root = rootWidget();
  if (root == nullptr) {
    qWarning("kiv_orvo: %s", qPrintable(controller_->failure()));
    controller_.reset();
    return false;
  }
  // Not built yet, so not registered: the network connectivity, voice rooms
  // and video player plug-ins. The audio library is linked directly.
  mediaPreview_ = std::make_unique<MediaPreviewChannel>(controller_->messenger());
  desktop_ = std::make_unique<DesktopIntegration>(this, controller_->messenger());
  desktop_->destroyWindow = [this]() { destroyWindow(); };
  desktop_->deliverLink = [this](const QByteArray& link) { receiveLink(link); };
  voice_ = std::make_unique<VoiceChannel>(this, controller_->messenger());
  drop_ = std::make_unique<FileDropTarget>(
      this, [this]() { return controller_ ? &controller_->messenger() : nullptr; });
  layout()->addWidget(root);
  // Focus given to the window goes on to the view.
  setFocusProxy(root);
  root->setFocus();
  controller_->setNextFrameCallback([this]() { onFirstFrame(); });
  controller_->forceRedraw();
  return true;
}

QWidget* HostWindow::rootWidget() const {
  return controller_ ? qobject_cast<QWidget*>(controller_->view()) : nullptr;
}

void HostWindow::onFirstFrame() {
  // The root is built; lay it out so the first shown frame is complete.
  if (layout() != nullptr) layout()->activate();
  DiagnosticsLog::process().logEvent("renderer.first_frame");
  if (!(background_ && desktop_ && desktop_->trayIconAdded())) showNormal();
  emit firstFrame();
}

bool HostWindow::receiveLink(const QByteArray& link) {
  if (!controller_ || link.isEmpty() || link.size() > kMaxLinkBytes) return false;
  // A fresh channel per call; the reply is never read.
  embedding::MethodChannel(controller_->messenger(), kInviteChannel)
      .invokeMethod("open", embedding::Value(link.toStdString()));
  return true;
}

void HostWindow::showFromOtherInstance() {
  if (desktop_) {
    desktop_->showFromOtherInstance();
    return;
  }
  showNormal();
  // The headless platform has no window stacking to change.
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
    raise();
    activateWindow();
  }
  DiagnosticsLog::process().logEvent("window.show_from_tray");
}

void HostWindow::endSession() {
  DiagnosticsLog::process().logEvent("windows.end_session");
  destroyWindow();
}

void HostWindow::destroyWindow() {
  // Posted: the caller may be the desktop integration that this destroys.
  QMetaObject::invokeMethod(
      this,
      [this]() {
        if (destroying_) return;
        destroying_ = true;
        close();
      },
      Qt::QueuedConnection);
}

void HostWindow::closeEvent(QCloseEvent* event) {
  // The close button hides to the tray while there is one.
  if (!destroying_ && desktop_ && desktop_->handleClose()) {
    event->ignore();
    return;
  }
  event->accept();
  beforeDestroy();
  if (quitOnClose_)
    QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
}

void HostWindow::beforeDestroy() {
  if (torn_ || !controller_) return;
  torn_ = true;
  DiagnosticsLog::process().logEvent("renderer.destroy");
  KivClearMicrophoneCheck();
  KivStopRingtone();
  drop_.reset();
  voice_.reset();
  desktop_.reset();
  mediaPreview_.reset();
  if (QWidget* root = rootWidget()) {
    setFocusProxy(nullptr);
    layout()->removeWidget(root);
    root->hide();
  }
  controller_.reset();
}

}  // namespace kiv::host
