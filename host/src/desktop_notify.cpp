// Message balloons merged per chat, and the incoming-call notice with its
// accept and decline actions.

#include <QWidget>

#include "../platform/desktop_notifications.h"
#include "../platform/tray_icon.h"
#include "desktop_integration.h"
#include "notification_text.h"

namespace kiv::host {

namespace {

const QString kTitle = QStringLiteral("KIV");

// Servers that read markup in the body must show a peer's text as text.
QString bodyFor(platform::DesktopNotifications& service, const QString& text) {
  return service.hasCapability(QStringLiteral("body-markup")) ? text.toHtmlEscaped() : text;
}

}  // namespace

bool DesktopIntegration::isWindowForeground() const {
  return window_ && window_->isVisible() && !window_->isMinimized() && window_->isActiveWindow();
}

bool DesktopIntegration::showBalloon(const std::string& payload, bool isCall,
                                     const std::string& preview) {
  const std::string_view key = balloonKey(payload);
  const std::string_view pendingKey = balloonKey(pendingBalloonPayload_);
  if (key.empty() || payload.size() > kMaxNotificationBytes || exitRequested_ ||
      !notificationsEnabled_ || isWindowForeground()) {
    return false;
  }
  const bool merging = !pendingBalloonPayload_.empty();
  if (merging && (isCall || key != pendingKey)) return false;

  const int total = payloadMessageCount(payload) + (merging ? pendingBalloonCount_ : 0);
  const int shown = std::min(total, kMaxBalloonCount);
  QString text;
  if (isCall) {
    text = QString::fromUtf8(kCallBalloonText);
  } else if (!preview.empty() && preview.size() <= kMaxNotificationBytes) {
    text = previewText(preview);
  } else {
    text = countText(shown);
  }

  if (notifications_->available()) {
    // One notification per merge window: later balloons replace it.
    QVariantMap hints;
    hints.insert(QStringLiteral("category"),
                 isCall ? QStringLiteral("call") : QStringLiteral("im.received"));
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(1)));
    const uint id = notifications_->notify(
        merging ? balloonId_ : 0, kTitle, bodyFor(*notifications_, text),
        {QStringLiteral("default"), QStringLiteral("Открыть KIV")}, hints, -1);
    if (id == 0) return false;
    balloonId_ = id;
  } else {
    // No notification service: the tray's own balloon, which needs the icon.
    if (!trayIconAdded_ && !addTrayIcon()) return false;
    if (!tray_->showBalloon(kTitle, text)) return false;
  }

  pendingBalloonCount_ = shown;
  pendingBalloonPayload_ = payload;
  balloonMerge_.start();
  return true;
}

bool DesktopIntegration::showCallNotice(const std::string& callId) {
  if (!isValidCallId(callId)) return false;
  // Without action buttons the notice is no use; the balloon takes over.
  if (!notifications_->hasCapability(QStringLiteral("actions"))) return false;
  QVariantMap hints;
  hints.insert(QStringLiteral("category"), QStringLiteral("call.incoming"));
  hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(1)));
  // The ringtone is the app's; the notice stays silent.
  hints.insert(QStringLiteral("suppress-sound"), true);
  const QStringList actions = {QStringLiteral("default"), QStringLiteral("Открыть KIV"),
                               QStringLiteral("accept"),  QStringLiteral("Принять"),
                               QStringLiteral("decline"), QStringLiteral("Отклонить")};
  // One call notice at a time: a new one replaces the last.
  const uint id = notifications_->notify(callNoticeId_, kTitle, QString::fromUtf8(kCallBalloonText),
                                         actions, hints, 45000);
  if (id == 0) return false;
  callNoticeId_ = id;
  callNoticeLink_ = kCallLinkPrefix + callId;
  return true;
}

void DesktopIntegration::dismissCallNotice() {
  if (callNoticeId_ != 0) notifications_->close(callNoticeId_);
  callNoticeId_ = 0;
  callNoticeLink_.clear();
}

void DesktopIntegration::notificationAction(uint id, const QString& action) {
  if (id == 0) return;
  if (id == callNoticeId_) {
    const char* suffix = nullptr;
    if (action == QLatin1String("default")) {
      suffix = "/open";
    } else if (action == QLatin1String("accept")) {
      suffix = "/accept";
    } else if (action == QLatin1String("decline")) {
      suffix = "/decline";
    }
    if (suffix == nullptr) return;
    // The same path as a link started from the notice by a second instance.
    const QByteArray link = QByteArray::fromStdString(callNoticeLink_ + suffix);
    callNoticeId_ = 0;
    callNoticeLink_.clear();
    showFromOtherInstance();
    if (deliverLink) deliverLink(link);
  } else if (id == balloonId_ && action == QLatin1String("default")) {
    balloonId_ = 0;
    balloonClicked();
  }
}

void DesktopIntegration::notificationClosed(uint id) {
  if (id == 0) return;
  if (id == callNoticeId_) {
    callNoticeId_ = 0;
    callNoticeLink_.clear();
  }
  // A closed balloon cannot be updated; the next one of the window is new.
  if (id == balloonId_) balloonId_ = 0;
}

}  // namespace kiv::host
