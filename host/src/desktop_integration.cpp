/*
 * Joins the desktop to the app: tray clicks, notification actions, power events and screen changes
 * come in from one side, and method calls over the desktop channel from the other. The constructor
 * wires up the callbacks, reads the saved notification setting and accepts channel calls last; the
 * destructor undoes the links that lead back here. handleDesktopCall() picks the work by method
 * name. Both sides share state such as exitRequested_ and notificationsEnabled_, which decide
 * whether a click or a call notice still has an effect.
 */
#include "desktop_integration.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>

#include "../platform/autostart.h"
#include "../platform/desktop_notifications.h"
#include "../platform/power_events.h"
#include "../platform/tray_icon.h"
#include "diagnostics.h"
#include "host_settings.h"
#include "notification_text.h"

namespace kiv::host {

using embedding::MethodCall;
using embedding::MethodResult;
using embedding::Value;
using embedding::ValueList;

namespace {

const QString kNotificationsValue = QStringLiteral("DesktopNotifications");

// QSettings cannot be copied; the returned object is built directly in the caller. Separate
// objects for the same store share their values within the process.
QSettings desktopSettings() { return QSettings(QStringLiteral("KIV"), QStringLiteral("Windows")); }

// A list of exactly n strings, or nothing.
const ValueList* stringList(const Value& argument, std::size_t n) {
  const auto* list = argument.getIf<ValueList>();
  if (list == nullptr || list->size() != n) return nullptr;
  for (const Value& item : *list) {
    if (!item.is<std::string>()) return nullptr;
  }
  return list;
}

// The environment may replace the built-in address, but only with a strictly valid https URL that
// names a host. Anything else, such as plain http, falls back to the built-in one.
QUrl gifSiteAddress() {
  const QUrl configured(qEnvironmentVariable("KIV_GIF_SITE_URL"), QUrl::StrictMode);
  if (configured.isValid() && configured.scheme() == QLatin1String("https") &&
      !configured.host().isEmpty()) {
    return configured;
  }
  return QUrl(QString::fromLatin1(kGifSiteAddress));
}

}  // namespace

DesktopIntegration::DesktopIntegration(QWidget* window, embedding::Messenger& messenger,
                                       DesktopOptions options)
    : window_(window), channel_(messenger, kDesktopChannel), options_(std::move(options)) {
  // The options can supply a tray and both buses in place of the real ones. The tray callbacks are
  // set before addTrayIcon(), since adding the system tray icon already asks for the menu's
  // content.
  tray_ = options_.tray ? std::move(options_.tray) : platform::makeSystemTrayIcon();
  tray_->onMenuAboutToShow = [this](QMenu& menu) { fillTrayMenu(menu); };
  tray_->onActivated = [this]() {
    // Once an exit has been requested, a click must not bring the window back.
    if (!exitRequested_) showFromTray();
  };
  tray_->onBalloonClicked = [this]() { balloonClicked(); };

  notifications_ = new platform::DesktopNotifications(
      options_.sessionBus ? *options_.sessionBus : QDBusConnection::sessionBus(), this);
  notifications_->onAction = [this](uint id, const QString& action) {
    notificationAction(id, action);
  };
  notifications_->onClosed = [this](uint id) { notificationClosed(id); };

  power_ = new platform::PowerEvents(
      options_.systemBus ? *options_.systemBus : QDBusConnection::systemBus(), this);
  power_->onSuspend = [this]() { systemSuspending(); };
  power_->onResume = [this]() { systemResumed(); };
  power_->onSessionEnd = [this]() { sessionEnding(); };

  // A missing or unreadable value counts as on; only an integer is read.
  bool ok = false;
  const int stored = desktopSettings().value(kNotificationsValue).toInt(&ok);
  if (ok) notificationsEnabled_ = stored != 0;

  exitFallback_.setSingleShot(true);
  exitFallback_.setTimerType(Qt::PreciseTimer);
  exitFallback_.setInterval(options_.exitFallbackMs);
  connect(&exitFallback_, &QTimer::timeout, this, [this]() { exitFallbackExpired(); });
  balloonMerge_.setSingleShot(true);
  balloonMerge_.setInterval(options_.balloonMergeMs);
  connect(&balloonMerge_, &QTimer::timeout, this, [this]() { pendingBalloonPayload_.clear(); });

  addTrayIcon();
  // The menu's second item follows the window's visibility.
  if (window_) window_->installEventFilter(this);

  heartbeat_.setInterval(kHeartbeatMs);
  connect(&heartbeat_, &QTimer::timeout, this, [this]() { heartbeat(); });
  heartbeat_.start();
  watchScreens();

  // Installed last, so that an incoming call finds the tray, the notifications and the saved
  // setting ready.
  channel_.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
    handleDesktopCall(call, std::move(result));
  });
}

// The event filter and the channel handler both lead back to this object, so they are taken away
// before its members are destroyed.
DesktopIntegration::~DesktopIntegration() {
  if (window_) window_->removeEventFilter(this);
  heartbeat_.stop();
  channel_.setMethodCallHandler({});
  if (trayIconAdded_) tray_->remove();
}

// Logs changes of the screens and their resolution. Without a GUI application there are no screens
// to watch, and nothing is connected.
void DesktopIntegration::watchScreens() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (app == nullptr) return;
  auto watchDpi = [this](QScreen* screen) {
    connect(screen, &QScreen::logicalDotsPerInchChanged, this,
            []() { DiagnosticsLog::process().logEvent("windows.dpi_changed"); });
  };
  for (QScreen* screen : QGuiApplication::screens()) watchDpi(screen);
  // watchDpi is captured by value because this handler runs long after the local lambda is gone. A
  // screen plugged in later is thus watched like those present at the start.
  connect(app, &QGuiApplication::screenAdded, this, [watchDpi](QScreen* screen) {
    DiagnosticsLog::process().logEvent("windows.display_changed");
    watchDpi(screen);
  });
  connect(app, &QGuiApplication::screenRemoved, this,
          []() { DiagnosticsLog::process().logEvent("windows.display_changed"); });
}

// Only observes: the base class result lets the event go on to the window.
bool DesktopIntegration::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && trayIconAdded_ &&
      (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
    tray_->refreshMenu();
  }
  return QObject::eventFilter(watched, event);
}

void DesktopIntegration::sendToApp(const char* method, const Value& argument) {
  channel_.invokeMethod(method, argument);
}

// Each branch answers result exactly once, and a new one must do the same. How a wrong argument is
// met depends on the method: some answer false, some give an error, and others ignore it and still
// report success. An unknown name is answered with notImplemented.
void DesktopIntegration::handleDesktopCall(const MethodCall& call, MethodResult result) {
  DiagnosticsLog& log = DiagnosticsLog::process();
  const std::string& method = call.method;
  const Value& argument = call.argument;
  if (method == "diagnosticEvent") {
    const auto* name = argument.getIf<std::string>();
    // The length goes along with the data, so the name need not end at a zero byte. Anything but a
    // string is answered with false and never reaches the log.
    result.success(Value(name != nullptr && log.logUiEvent(name->data(), name->size())));
  } else if (method == "openDiagnostics") {
    result.success(Value(log.openFolder()));
  } else if (method == "updateExit") {
    log.logEvent("update.exiting");
    log.end(true);
    result.success();
  } else if (method == "notificationsEnabled") {
    result.success(Value(notificationsEnabled_));
  } else if (method == "setNotificationsEnabled") {
    setNotificationsSetting(argument, result);
  } else if (method == "voiceControls") {
    // A list of another length leaves the earlier flags standing, yet the call still succeeds.
    if (const auto* list = argument.getIf<ValueList>(); list != nullptr && list->size() == 4) {
      // An item that does not equal Value(true) counts as off, so a wrong type is no error.
      auto flag = [&](std::size_t i) { return (*list)[i] == Value(true); };
      voiceActive_ = flag(0);
      voiceMicrophoneOn_ = flag(1);
      voiceOutputMuted_ = flag(2);
      voiceConnected_ = flag(3);
      if (trayIconAdded_) tray_->refreshMenu();
    }
    result.success();
  } else if (method == "notify") {
    const auto* payload = argument.getIf<std::string>();
    result.success(Value(payload != nullptr && showBalloon(*payload, false, {})));
  } else if (method == "notifyPreview") {
    const ValueList* list = stringList(argument, 2);
    // The strings are read without a null check because stringList() has already proved the count
    // and the type of both items.
    result.success(Value(list != nullptr && showBalloon(*(*list)[0].getIf<std::string>(), false,
                                                        *(*list)[1].getIf<std::string>())));
  } else if (method == "notifyCall") {
    const ValueList* list = stringList(argument, 2);
    bool shown = false;
    // No call notice appears while the window is in front, once an exit was requested, or with
    // notifications off; the app then gets false.
    if (list != nullptr && !exitRequested_ && notificationsEnabled_ && !isWindowForeground()) {
      // The first string is for the call notice. Only if that cannot be shown does the second one
      // go out as a balloon.
      shown = showCallNotice(*(*list)[0].getIf<std::string>()) ||
              showBalloon(*(*list)[1].getIf<std::string>(), true, {});
    }
    result.success(Value(shown));
  } else if (method == "dismissCall") {
    dismissCallNotice();
    result.success();
  } else if (method == "active") {
    result.success(Value(isWindowForeground()));
  } else if (method == "captureProtection") {
    // The X11 and Wayland desktops give no way to keep a window out of
    // screen captures, so protection is never applied.
    if (!argument.is<bool>()) {
      result.error("invalid_setting");
    } else {
      result.success(Value(false));
    }
  } else if (method == "openKlipy") {
    openGifSite(argument, result);
  } else if (method == "unread") {
    // Only a 32-bit integer changes the count; other arguments are ignored without an error.
    if (const auto* count = argument.getIf<std::int32_t>()) setUnreadCount(*count);
    result.success();
  } else if (method == "startupEnabled") {
    result.success(Value(platform::isStartupEnabled()));
  } else if (method == "setStartupEnabled") {
    const auto* enable = argument.getIf<bool>();
    const QString program = options_.programPath.isEmpty() ? QCoreApplication::applicationFilePath()
                                                           : options_.programPath;
    // The null test comes first, so a missing or wrong argument never touches the autostart entry.
    if (enable == nullptr || !platform::setStartupEnabled(*enable, program)) {
      result.error("startup_setting_failed");
    } else {
      // Answers with the state read back, not with the value that was asked for.
      result.success(Value(platform::isStartupEnabled()));
    }
  } else if (method == "quit") {
    // The app may end the process only after an exit was requested on this side; before that, quit
    // is treated like an unknown method.
    if (exitRequested_) {
      result.success();
      // Queued, so that quitAfterExit() runs from the event loop after this handler has returned
      // with its answer given. If this object is destroyed first, the queued call is dropped.
      QMetaObject::invokeMethod(
          this, [this]() { quitAfterExit(); }, Qt::QueuedConnection);
    } else {
      result.notImplemented();
    }
  } else {
    result.notImplemented();
  }
}

// Saves first and changes the running state afterwards. When saving fails, notificationsEnabled_
// keeps its value and the app gets an error, so memory and disk do not drift apart.
void DesktopIntegration::setNotificationsSetting(const Value& argument, MethodResult& result) {
  const auto* value = argument.getIf<bool>();
  if (value == nullptr) {
    result.error("invalid_setting");
    return;
  }
  {
    QSettings settings = desktopSettings();
    const QVariant previous = settings.value(kNotificationsValue);
    settings.setValue(kNotificationsValue, *value ? 1 : 0);
    // Writes at once; without it, status() could not yet tell whether the value reached the disk.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
      // The process-wide settings cache must not keep what was not saved.
      if (previous.isValid()) {
        settings.setValue(kNotificationsValue, previous);
      } else {
        // There was no value before, so the key is removed again rather than set: a missing value
        // has its own meaning, namely on.
        settings.remove(kNotificationsValue);
      }
      result.error("save_failed");
      return;
    }
  }
  notificationsEnabled_ = *value;
  if (!*value) {
    // Switching off also takes back what is already on screen and forgets the pending balloon.
    dismissCallNotice();
    pendingBalloonPayload_.clear();
    // An id of 0 stands for no open balloon.
    if (balloonId_ != 0) notifications_->close(balloonId_);
    balloonId_ = 0;
  }
  result.success(Value(*value));
}

void DesktopIntegration::openGifSite(const Value& argument, MethodResult& result) {
  const auto* id = argument.getIf<std::string>();
  // The type and the size are tested before the content, so isValidGifId() only sees ids of at
  // most kMaxGifIdBytes.
  if (id == nullptr || id->size() > kMaxGifIdBytes || !isValidGifId(*id)) {
    result.error("invalid_gif");
    return;
  }
  QUrl address = gifSiteAddress();
  // An empty id that passed the check opens the site's own address without a path to a single GIF.
  if (!id->empty()) {
    QString path = address.path();
    // The slash is added only where it is missing: base paths /web and /web/ both lead to
    // /web/gifs/abc for the id abc.
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    address.setPath(path + QStringLiteral("gifs/") +
                    QString::fromLatin1(id->data(), static_cast<qsizetype>(id->size())));
  }
  // A function given in the options takes the place of the desktop's own URL handler; either way
  // its result becomes the answer.
  const bool opened =
      options_.openUrl ? options_.openUrl(address) : QDesktopServices::openUrl(address);
  result.success(Value(opened));
}

}  // namespace kiv::host
