/*
 * Plays the portal's side of the screen cast handshake over D-Bus: a call gets a request path back
 * at once, and its outcome follows as a signal on that path. FakePortal owns the script, the
 * record and the mutex, and lends them to the FakePortalObject that answers the messages. A test
 * fills in a script, passes it to start, lets its client run against the bus and then reads a copy
 * of the record. Stopping takes the object off the bus before deleting it.
 */
#pragma once

// A scripted desktop portal for tests: org.freedesktop.portal.Desktop with
// the ScreenCast interface, on a bus of the test's own and on a thread of its
// own. Each request is answered through the Response signal of its request
// object, as the portal does; OpenPipeWireRemote hands out a connection to a
// PipeWire socket the test names. It records what it was asked.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include "qt/bus_service.h"

struct FakePortalStream {
  uint node = 0;
  QVariantMap properties;
};
Q_DECLARE_METATYPE(FakePortalStream)

inline QDBusArgument& operator<<(QDBusArgument& arg, const FakePortalStream& s) {
  arg.beginStructure();
  arg << s.node << s.properties;
  arg.endStructure();
  return arg;
}
// Nothing here reads streams back, but qDBusRegisterMetaType needs both operators. The fields must
// come in the order in which they are written.
inline const QDBusArgument& operator>>(const QDBusArgument& arg, FakePortalStream& s) {
  arg.beginStructure();
  arg >> s.node >> s.properties;
  arg.endStructure();
  return arg;
}

// FakePortal::start takes a copy, so changing the test's own script afterwards has no effect.
struct FakePortalScript {
  // Source types and cursor modes are bit masks: 1 | 2 = 3 here, and 1 | 2 | 4 = 7 below.
  uint sourceTypes = 3;    // monitor and window
  uint cursorModes = 7;    // hidden, embedded, metadata
  uint node = 0;           // the stream Start gives
  QString pipewireSocket;  // what OpenPipeWireRemote connects to
  // The method whose request answers with refuseCode instead of 0.
  QString refuse;
  // Sent as the first argument of Response, where the portal's protocol uses 0 for success and 1
  // for a request the user cancelled.
  uint refuseCode = 1;
  // The method whose request is never answered (a dialog left open).
  QString hold;
  // Start answers "streams" as a text instead of a(ua{sv}).
  bool malformedStreams = false;
};

struct FakePortalRecord {
  QStringList calls;          // ScreenCast methods, in order
  QVariantMap selectOptions;  // the options of SelectSources
  QString session;            // the session's object path
  QStringList sessionsClosed;
  QStringList requestsClosed;
};

// A virtual object answers for a whole subtree, so the request and session paths made up during
// calls need no registration of their own. The three pointers are borrowed and must outlive it.
class FakePortalObject : public QDBusVirtualObject {
 public:
  FakePortalObject(std::mutex* mutex, FakePortalScript* script, FakePortalRecord* record)
      : mutex_(mutex), script_(script), record_(record) {}

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
    QDBusConnection bus(c);
    std::lock_guard lock(*mutex_);
    const QString iface = m.interface();
    const QVariantList args = m.arguments();
    if (iface == QLatin1String("org.freedesktop.DBus.Properties") &&
        m.member() == QLatin1String("Get") && args.size() == 2) {
      // Get names the interface first and the property second; only the property is looked at. Its
      // answer has the D-Bus type variant, hence the QDBusVariant around each number.
      const QString name = args[1].toString();
      if (name == QLatin1String("AvailableSourceTypes"))
        return bus.send(m.createReply(QVariant::fromValue(QDBusVariant(script_->sourceTypes))));
      if (name == QLatin1String("AvailableCursorModes"))
        return bus.send(m.createReply(QVariant::fromValue(QDBusVariant(script_->cursorModes))));
      if (name == QLatin1String("version"))
        return bus.send(m.createReply(QVariant::fromValue(QDBusVariant(uint(4)))));
      return bus.send(m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                         QStringLiteral("no such property")));
    }
    if (iface == QLatin1String("org.freedesktop.portal.Session") &&
        m.member() == QLatin1String("Close")) {
      record_->sessionsClosed.push_back(m.path());
      return bus.send(m.createReply());
    }
    if (iface == QLatin1String("org.freedesktop.portal.Request") &&
        m.member() == QLatin1String("Close")) {
      // Closing is only recorded: a request left open by hold still gets no Response.
      record_->requestsClosed.push_back(m.path());
      return bus.send(m.createReply());
    }
    if (iface != QLatin1String("org.freedesktop.portal.ScreenCast")) return false;
    const QString method = m.member();
    record_->calls.push_back(method);
    // The unique bus name becomes a path element: ":1.42" turns into "1_42".
    const QString sender = m.service().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString base = QStringLiteral("/org/freedesktop/portal/desktop");
    // This method is answered in its own reply, without a request object, so refuse and hold do
    // not apply to it.
    if (method == QLatin1String("OpenPipeWireRemote")) {
      const int fd = connectTo(script_->pipewireSocket);
      if (fd < 0)
        return bus.send(m.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.Failed"),
                                           QStringLiteral("no PipeWire")));
      const QDBusUnixFileDescriptor remote(fd);  // a copy travels
      ::close(fd);
      return bus.send(m.createReply(QVariant::fromValue(remote)));
    }
    // CreateSession, SelectSources and Start take a different number of arguments, but the options
    // map is the last of each.
    const QVariantMap options =
        args.isEmpty() ? QVariantMap() : qdbus_cast<QVariantMap>(args.last());
    // With the sender "1_42" and the token "t7" the path ends in "/request/1_42/t7". The client
    // can work it out beforehand and listen for Response before it makes the call.
    const QString request = QStringLiteral("%1/request/%2/%3")
                                .arg(base, sender, options.value("handle_token").toString());
    bus.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    QVariantMap results;
    if (method == QLatin1String("CreateSession")) {
      record_->session = QStringLiteral("%1/session/%2/%3")
                             .arg(base, sender, options.value("session_handle_token").toString());
      results.insert(QStringLiteral("session_handle"), record_->session);
    } else if (method == QLatin1String("SelectSources")) {
      record_->selectOptions = options;
    } else if (method == QLatin1String("Start")) {
      if (script_->malformedStreams)
        results.insert(QStringLiteral("streams"), QStringLiteral("node 42"));
      else
        results.insert(QStringLiteral("streams"),
                       QVariant::fromValue(QList<FakePortalStream>{
                           {script_->node, {{QStringLiteral("source_type"), uint(1)}}}}));
    }
    // Checked this late so that a held call is still recorded, and after its method reply has gone
    // out.
    if (method == script_->hold) return true;
    QDBusMessage response = QDBusMessage::createSignal(
        request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
    response << (method == script_->refuse ? script_->refuseCode : uint(0)) << results;
    return bus.send(response);
  }

 private:
  static int connectTo(const QString& path) {
    const QByteArray p = path.toLocal8Bit();
    sockaddr_un addr{};
    // The path must leave room for its closing zero, which the zeroed addr supplies: where
    // sun_path has 108 bytes, 107 is the longest path accepted.
    if (p.isEmpty() || p.size() >= int(sizeof(addr.sun_path))) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::mutex* mutex_;
  FakePortalScript* script_;
  FakePortalRecord* record_;
};

class FakePortal {
 public:
  bool start(const QString& address, const FakePortalScript& script) {
    script_ = script;
    qDBusRegisterMetaType<FakePortalStream>();
    qDBusRegisterMetaType<QList<FakePortalStream>>();
    return service_.start(address, [this](QDBusConnection& bus) {
      object_ = new FakePortalObject(&mutex_, &script_, &record_);
      // The object is registered before the service name is claimed, so a client that waits for
      // the name finds the object in place.
      return bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), object_,
                                       QDBusConnection::SubPath) &&
             bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    });
  }

  void stop() {
    service_.stop([this](QDBusConnection& bus) {
      bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
      bus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"),
                           QDBusConnection::UnregisterTree);
      delete object_;
      object_ = nullptr;
    });
  }

  // The object on the bus points into this one's members, so it has to go before they do.
  ~FakePortal() { stop(); }

  FakePortalRecord record() {
    std::lock_guard lock(mutex_);
    return record_;
  }

  // The portal ends the session, as when the user stops the cast in the
  // system's own indicator.
  void closeSession() {
    // Needs an earlier CreateSession, whose path the signal is sent from. The lock covers only the
    // copying of that path, not the sending.
    service_.post([this] {
      QString session;
      {
        std::lock_guard lock(mutex_);
        session = record_.session;
      }
      QDBusMessage closed = QDBusMessage::createSignal(
          session, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"));
      closed << QVariantMap();
      service_.connection().send(closed);
    });
  }

 private:
  std::mutex mutex_;
  FakePortalScript script_;
  FakePortalRecord record_;
  FakePortalObject* object_ = nullptr;
  // Declared last and so destroyed first, while the state its callbacks use still exists.
  kiv::testing::BusServiceThread service_{QStringLiteral("fake-portal")};
};
