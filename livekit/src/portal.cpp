/*
 * Takes the desktop portal through one screen cast, a D-Bus call at a time, and ends with a
 * PipeWire descriptor and a node id. step_ records how far the sequence has come, and a reply that
 * arrives after the step has moved on is dropped. request() sends a portal method, its answer
 * comes back through onResponse(), and next() picks the following call. Both success and failure
 * go through finish(), which hands the caller's callback its result, while close() ends the
 * sequence without calling it.
 */
#include "portal.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <sys/socket.h>

Q_DECLARE_LOGGING_CATEGORY(lcLiveKit)

namespace kivlivekit::detail {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// One number serves twice: as the bit tested in AvailableCursorModes and as the cursor_mode value
// sent with SelectSources.
constexpr uint kEmbeddedCursor = 2;

QString unsupported() { return QStringLiteral("screen capture under Wayland is not supported"); }

// No portal at all on the bus, as opposed to a portal that failed.
bool absent(const QDBusError& error) {
  switch (error.type()) {
    case QDBusError::ServiceUnknown:
    case QDBusError::UnknownObject:
    case QDBusError::UnknownInterface:
      return true;
    default:
      // QDBusError has no enumerator for this error, so it is recognised by its name.
      return error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
  }
}

// A session object path of the portal's; anything else keeps the one asked for.
bool validSession(const QString& path) {
  // Each segment needs a slash and at least one letter, digit or underscore, so a path with a
  // double or trailing slash fails, as an empty string does.
  static const QRegularExpression form(QStringLiteral("^(/[A-Za-z0-9_]+)+$"));
  return path.startsWith(kPath + QLatin1String("/session/")) && form.match(path).hasMatch();
}

QString newToken() {
  // The number is padded to eight hex digits, so 255 gives kiv000000ff. The token becomes the last
  // segment of an object path, which allows only letters, digits and underscores.
  return QStringLiteral("kiv%1").arg(QRandomGenerator::global()->generate(), 8, 16,
                                     QLatin1Char('0'));
}

// The node ids of Start's "streams" (a(ua{sv})); anything else gives none.
QList<quint32> streamNodes(const QVariant& value) {
  QList<quint32> out;
  // A nested D-Bus type arrives as an unread QDBusArgument. Its signature is checked first because
  // the reads below assume exactly that shape.
  if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return out;
  const QDBusArgument arg = qvariant_cast<QDBusArgument>(value);
  if (arg.currentSignature() != QLatin1String("a(ua{sv})")) return out;
  arg.beginArray();
  while (!arg.atEnd()) {
    quint32 node = 0;
    QVariantMap properties;
    arg.beginStructure();
    // The properties are not used, but they must be read to get past them to the end of the
    // structure.
    arg >> node >> properties;
    arg.endStructure();
    out.push_back(node);
  }
  arg.endArray();
  return out;
}

}  // namespace

ScreenCastPortal::ScreenCastPortal(QObject* parent) : QObject(parent) {}

// close() also drops done_, so destroying the object does not call back into its owner.
ScreenCastPortal::~ScreenCastPortal() { close(); }

uint ScreenCastPortal::availableSourceTypes() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return 0;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kProperties, QStringLiteral("Get"));
  call << kScreenCast << QStringLiteral("AvailableSourceTypes");
  // Holds up the calling thread for at most 3 seconds. A timeout or an error reply gives 0, like a
  // missing portal.
  const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
  return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toUInt();
}

// The callback waits in done_ until finish() takes it out. It does not run inside start(), even
// when there is no session bus.
void ScreenCastPortal::start(uint sourceType, std::function<void(const Result&)> done) {
  done_ = std::move(done);
  sourceType_ = sourceType;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    step_ = Step::CursorModes;
    // If close() comes before this queued call, done_ is empty by then and nothing is reported.
    QMetaObject::invokeMethod(
        this, [this] { finish(Outcome::Failed, unsupported()); }, Qt::QueuedConnection);
    return;
  }
  // Request paths carry our unique name: ":1.42" becomes "1_42".
  sender_ = bus.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
  step_ = Step::CursorModes;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kProperties, QStringLiteral("Get"));
  call << kScreenCast << QStringLiteral("AvailableCursorModes");
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    // close() may have run while the reply was on its way; then the watcher is freed and nothing
    // else happens.
    if (step_ != Step::CursorModes) return;
    const QDBusPendingReply<QDBusVariant> reply = *w;
    if (reply.isError() && absent(reply.error())) {
      finish(Outcome::Failed, unsupported());
      return;
    }
    // A first-version portal has no cursor modes: it chooses itself.
    onCursorModes(reply.isError() ? 0 : reply.value().variant().toUInt());
  });
}

// Modes 7 hold bit 2 and give cursor mode 2; modes 1 do not and give 0, and next() then leaves the
// option out.
void ScreenCastPortal::onCursorModes(uint modes) {
  // The pointer is part of the picture, as in the X11 capture.
  cursorMode_ = (modes & kEmbeddedCursor) ? kEmbeddedCursor : 0;
  const QString sessionToken = newToken();
  // The path is worked out from our name and token before the portal answers, so close() has a
  // session to name even while CreateSession is under way. next() replaces it if the portal
  // reports another valid path.
  sessionPath_ = QStringLiteral("%1/session/%2/%3").arg(kPath, sender_, sessionToken);
  step_ = Step::CreateSession;
  request(QStringLiteral("CreateSession"), {},
          {{QStringLiteral("session_handle_token"), sessionToken}});
}

void ScreenCastPortal::listen(const QString& path) {
  QDBusConnection::sessionBus().connect(kService, path, kRequest, QStringLiteral("Response"), this,
                                        SLOT(onResponse(uint, QVariantMap, QDBusMessage)));
}

void ScreenCastPortal::unlisten() {
  // requestPath_ keeps its value here; the callers clear or replace it afterwards.
  if (requestPath_.isEmpty()) return;
  QDBusConnection::sessionBus().disconnect(kService, requestPath_, kRequest,
                                           QStringLiteral("Response"), this,
                                           SLOT(onResponse(uint, QVariantMap, QDBusMessage)));
}

// Sends a portal method with the options as its last argument, under a fresh token so that each
// request has its own object path. The method reply only confirms the request or names another
// path; the result itself comes to onResponse().
void ScreenCastPortal::request(const QString& method, const QVariantList& leading,
                               QVariantMap options) {
  // The answer comes as a signal on the request object: listen before asking.
  const QString token = newToken();
  options.insert(QStringLiteral("handle_token"), token);
  requestPath_ = QStringLiteral("%1/request/%2/%3").arg(kPath, sender_, token);
  listen(requestPath_);
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kScreenCast, method);
  QVariantList args = leading;
  args << options;
  call.setArguments(args);
  // The Response signal can overtake the method reply. next() has then moved step_ on, and the
  // comparison below keeps the old reply from touching the new request's path.
  const Step at = step_;
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, at, method](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            if (step_ != at) return;
            const QDBusPendingReply<QDBusObjectPath> reply = *w;
            if (reply.isError()) {
              qCWarning(lcLiveKit, "desktop portal %s failed: %s", qUtf8Printable(method),
                        qUtf8Printable(reply.error().name()));
              finish(Outcome::Failed,
                     absent(reply.error())
                         ? unsupported()
                         : QStringLiteral("the desktop portal refused %1").arg(method));
              return;
            }
            // Older portals name another request object than the one asked for.
            const QString handle = reply.value().path();
            if (!handle.isEmpty() && handle != requestPath_) {
              // unlisten() works on requestPath_, so it has to run before the new path is stored.
              unlisten();
              requestPath_ = handle;
              listen(handle);
            }
          });
}

void ScreenCastPortal::onResponse(uint code, const QVariantMap& results,
                                  const QDBusMessage& message) {
  // One slot serves all requests, so a signal from an earlier request object is told apart by its
  // path.
  if (message.path() != requestPath_) return;
  unlisten();
  // The request has ended on the portal's side. With the path cleared, close() does not try to
  // close it again.
  requestPath_.clear();
  if (code == 1) {
    finish(Outcome::Cancelled);
    return;
  }
  if (code != 0) {
    finish(Outcome::Failed, QStringLiteral("the desktop portal ended the screen cast request"));
    return;
  }
  next(results);
}

void ScreenCastPortal::next(const QVariantMap& results) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // This is the path as it was on entry. The CreateSession case may replace sessionPath_, so it
  // builds its own object path from the new value.
  const QDBusObjectPath session(sessionPath_);
  switch (step_) {
    case Step::CreateSession: {
      const QString handle = results.value(QStringLiteral("session_handle")).toString();
      if (validSession(handle)) sessionPath_ = handle;
      // Subscribed as soon as the final path is known, so a session that the portal ends during a
      // later step is noticed too.
      bus.connect(kService, sessionPath_, kSession, QStringLiteral("Closed"), this,
                  SLOT(onSessionClosed(QVariantMap, QDBusMessage)));
      QVariantMap options{{QStringLiteral("types"), sourceType_},
                          {QStringLiteral("multiple"), false}};
      if (cursorMode_) options.insert(QStringLiteral("cursor_mode"), cursorMode_);
      // step_ has to change before request() is called, because request() remembers it to
      // recognise its own reply.
      step_ = Step::SelectSources;
      request(QStringLiteral("SelectSources"), {QVariant::fromValue(QDBusObjectPath(sessionPath_))},
              options);
      return;
    }
    case Step::SelectSources:
      step_ = Step::Start;
      request(QStringLiteral("Start"), {QVariant::fromValue(session), QString()}, {});
      return;
    case Step::Start: {
      const QList<quint32> nodes = streamNodes(results.value(QStringLiteral("streams")));
      if (nodes.isEmpty()) {
        finish(Outcome::Failed, QStringLiteral("the desktop portal gave no stream"));
        return;
      }
      node_ = nodes.constFirst();
      step_ = Step::Remote;
      // This method answers in its reply and not through a request object, so it does not go
      // through request().
      QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kScreenCast,
                                                         QStringLiteral("OpenPipeWireRemote"));
      call << QVariant::fromValue(session) << QVariantMap();
      auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
      connect(
          watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            if (step_ != Step::Remote) return;
            const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
            if (reply.isError() || !reply.value().isValid()) {
              finish(Outcome::Failed, QStringLiteral("the desktop portal gave no PipeWire remote"));
              return;
            }
            remote_ = reply.value();
            finish(Outcome::Started);
          });
      return;
    }
    default:
      return;
  }
}

void ScreenCastPortal::onSessionClosed(const QVariantMap&, const QDBusMessage& message) {
  if (message.path() != sessionPath_ || step_ == Step::Closed) return;
  // Before the start is complete the caller still waits for its result, so the end of the session
  // is reported as a failure and not by the signal.
  if (step_ != Step::Started) {
    finish(Outcome::Failed, QStringLiteral("the desktop portal closed the session"));
    return;
  }
  // The session is gone already: nothing to close on the portal's side.
  sessionPath_.clear();
  emit closedByPortal();
}

void ScreenCastPortal::finish(Outcome outcome, const QString& error) {
  // Taken out first because close() below empties done_, and the result still has to be delivered.
  auto done = std::move(done_);
  done_ = {};
  Result result;
  result.outcome = outcome;
  result.error = error;
  if (outcome == Outcome::Started) {
    step_ = Step::Started;
    // Only the number is passed on. remote_ keeps ownership, so the descriptor is good until
    // close().
    result.fd = remote_.fileDescriptor();
    result.node = node_;
  } else {
    close();
  }
  // Last: the answer may end this object.
  if (done) done(result);
}

void ScreenCastPortal::hangUp() {
  // shutdown() acts on the connection and not on this one descriptor, so users of a duplicate are
  // cut off as well.
  if (remote_.isValid()) ::shutdown(remote_.fileDescriptor(), SHUT_RDWR);
}

void ScreenCastPortal::close() {
  // Nothing has been opened or everything is closed already, so a repeated call is harmless.
  if (step_ == Step::Closed || step_ == Step::Idle) {
    step_ = Step::Closed;
    return;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!requestPath_.isEmpty()) {
    unlisten();
    bus.send(
        QDBusMessage::createMethodCall(kService, requestPath_, kRequest, QStringLiteral("Close")));
    requestPath_.clear();
  }
  // During CursorModes no session has been asked for yet, and after onSessionClosed() the path is
  // empty; neither case has a session to close.
  if (!sessionPath_.isEmpty() && step_ != Step::CursorModes) {
    bus.disconnect(kService, sessionPath_, kSession, QStringLiteral("Closed"), this,
                   SLOT(onSessionClosed(QVariantMap, QDBusMessage)));
    bus.send(
        QDBusMessage::createMethodCall(kService, sessionPath_, kSession, QStringLiteral("Close")));
  }
  sessionPath_.clear();
  // Replacing the value closes our descriptor, so the number given out in Result must not be used
  // after this.
  remote_ = QDBusUnixFileDescriptor();
  step_ = Step::Closed;
  done_ = {};
}

}  // namespace kivlivekit::detail
