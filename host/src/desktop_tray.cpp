// The tray icon with its menu and unread badge, the window hook's events and
// the exit sequence.

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QStyle>
#include <QWidget>

#include "../platform/tray_icon.h"
#include "desktop_integration.h"
#include "diagnostics.h"

namespace kiv::host {

using embedding::Value;

namespace {

constexpr int kBadgeSize = 32;

QPixmap paintedAppIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 64.0, size / 64.0);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x3D, 0x7B, 0xF7));
  painter.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
  painter.setPen(QPen(Qt::white, 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawLine(QPointF(22, 16), QPointF(22, 48));
  painter.drawLine(QPointF(44, 16), QPointF(24, 33));
  painter.drawLine(QPointF(28, 30), QPointF(44, 48));
  painter.end();
  return QPixmap::fromImage(image);
}

// No icon resource on this platform: the same mark drawn at the sizes
// trays ask for.
QIcon paintedAppIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(paintedAppIcon(size));
  return icon;
}

}  // namespace

QIcon DesktopIntegration::loadAppIcon() {
  const QIcon window = QGuiApplication::windowIcon();
  if (!window.isNull()) return window;
  static const QIcon painted = paintedAppIcon();
  return painted;
}

QImage DesktopIntegration::makeBadgeImage(const QIcon& appIcon) {
  QImage image(kBadgeSize, kBadgeSize, QImage::Format_ARGB32);
  if (image.isNull()) return {};
  image.fill(0);
  const QPixmap drawn = appIcon.pixmap(QSize(kBadgeSize, kBadgeSize), 1.0);
  if (drawn.isNull()) return {};
  {
    QPainter painter(&image);
    painter.drawPixmap(QRect(0, 0, kBadgeSize, kBadgeSize), drawn);
  }
  for (int y = 0; y < kBadgeSize; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < kBadgeSize; ++x) {
      const int d = (x - 25) * (x - 25) + (y - 24) * (y - 24);
      if (d <= 27) {
        row[x] = 0xFFEC515Cu;
      } else if (d <= 42) {
        row[x] = 0xFF202020u;
      }
    }
  }
  return image;
}

bool DesktopIntegration::addTrayIcon() {
  trayIconAdded_ = tray_->add(loadAppIcon(), QStringLiteral("KIV"));
  if (!trayIconAdded_) return false;
  setUnreadCount(unreadCount_);
  return true;
}

QString DesktopIntegration::trayTip() const {
  if (unreadCount_ <= 0) return QStringLiteral("KIV");
  return QStringLiteral("KIV · непрочитанных: %1").arg(unreadCount_);
}

void DesktopIntegration::setUnreadCount(int count) {
  const int previous = unreadCount_;
  unreadCount_ = count;
  if (!trayIconAdded_) return;
  if (count > 0) {
    const QImage badge = makeBadgeImage(loadAppIcon());
    tray_->setIcon(badge.isNull() ? loadAppIcon() : QIcon(QPixmap::fromImage(badge)));
  } else if (previous > 0) {
    tray_->setIcon(loadAppIcon());
  }
  tray_->setTip(trayTip());
}

std::vector<TrayMenuItem> DesktopIntegration::trayMenuItems() const {
  std::vector<TrayMenuItem> items;
  items.push_back({1, QStringLiteral("Открыть KIV"), true, true});
  if (window_ && window_->isVisible())
    items.push_back({2, QStringLiteral("Убрать в область уведомлений")});
  if (voiceActive_) {
    items.push_back({});
    items.push_back({4,
                     voiceMicrophoneOn_ ? QStringLiteral("Выключить микрофон")
                                        : QStringLiteral("Включить микрофон"),
                     voiceConnected_});
    items.push_back({5,
                     voiceOutputMuted_ ? QStringLiteral("Включить звук участников")
                                       : QStringLiteral("Выключить звук участников"),
                     voiceConnected_});
    items.push_back({6, QStringLiteral("Выйти из голосового канала")});
  }
  items.push_back({});
  items.push_back({3, QStringLiteral("Выход из KIV")});
  return items;
}

void DesktopIntegration::fillTrayMenu(QMenu& menu) {
  // Once an exit is under way the menu stays empty.
  if (exitRequested_) return;
  for (const TrayMenuItem& item : trayMenuItems()) {
    if (item.id == 0) {
      menu.addSeparator();
      continue;
    }
    QAction* action = menu.addAction(item.text);
    action->setEnabled(item.enabled);
    if (item.isDefault) menu.setDefaultAction(action);
    const int id = item.id;
    // Queued: the menu is gone before the command runs.
    connect(
        action, &QAction::triggered, this, [this, id]() { trayCommand(id); }, Qt::QueuedConnection);
  }
}

void DesktopIntegration::trayCommand(int id) {
  switch (id) {
    case 1:
      if (!exitRequested_) showFromTray();
      break;
    case 2:
      if (window_) window_->hide();
      break;
    case 3:
      requestExit();
      break;
    case 4:
      sendToApp("voiceAction", Value("mic"));
      break;
    case 5:
      sendToApp("voiceAction", Value("output"));
      break;
    case 6:
      sendToApp("voiceAction", Value("leave"));
      break;
    default:
      break;
  }
}

void DesktopIntegration::requestExit() {
  if (exitRequested_) return;
  DiagnosticsLog::process().logEvent("tray.exit_requested");
  exitRequested_ = true;
  if (trayIconAdded_) tray_->refreshMenu();
  exitFallback_.start();
  sendToApp("exit");
}

void DesktopIntegration::quitAfterExit() {
  if (!exitRequested_) return;
  exitFallback_.stop();
  if (destroyWindow) destroyWindow();
}

void DesktopIntegration::exitFallbackExpired() {
  if (exitRequested_ && destroyWindow) destroyWindow();
}

void DesktopIntegration::showFromTray() {
  DiagnosticsLog::process().logEvent("window.show_from_tray");
  if (!window_) return;
  if (window_->isMinimized()) {
    window_->showNormal();
  } else {
    window_->show();
  }
  // The headless platform has no window stacking to change.
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) window_->raise();
  window_->activateWindow();
}

void DesktopIntegration::showFromOtherInstance() {
  if (!exitRequested_) showFromTray();
}

bool DesktopIntegration::handleClose() {
  if (!(exitRequested_ || trayIconAdded_ || addTrayIcon())) return false;
  DiagnosticsLog::process().logEvent("window.hide_to_tray");
  if (window_) window_->hide();
  return true;
}

void DesktopIntegration::heartbeat() {
  const bool background = !window_ || !window_->isVisible() || window_->isMinimized();
  DiagnosticsLog::process().logEvent(background ? "window.heartbeat.background"
                                                : "window.heartbeat.visible");
}

void DesktopIntegration::systemSuspending() {
  DiagnosticsLog::process().logEvent("windows.suspend");
}

void DesktopIntegration::systemResumed() {
  DiagnosticsLog::process().logEvent("windows.resume");
  sendToApp("powerResumed");
}

void DesktopIntegration::sessionEnding() {
  DiagnosticsLog& log = DiagnosticsLog::process();
  log.logEvent("windows.end_session");
  log.end(true);
}

void DesktopIntegration::balloonClicked() {
  if (!exitRequested_) {
    showFromTray();
    if (!pendingBalloonPayload_.empty()) sendToApp("openRoom", Value(pendingBalloonPayload_));
  }
  balloonMerge_.stop();
  pendingBalloonPayload_.clear();
}

}  // namespace kiv::host
