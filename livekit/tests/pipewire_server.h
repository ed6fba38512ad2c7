/*
 * Starts a private PipeWire daemon and a GStreamer test-pattern producer as child processes, and
 * gives a test the socket path and the node id to reach them. start() works in a fixed order:
 * write the configuration, start the daemon, wait for its socket, start the producer, then poll
 * until the node is listed. A step that fails leaves its reason in why and returns false. Every
 * child process shares one environment that points at the private folder. After start() the test
 * must keep calling keepLinked() while it waits for frames, because links are made only there.
 */
#pragma once

// A PipeWire daemon of the test's own in a private runtime folder, with one
// video node made by GStreamer (videotestsrc into pipewiresink), as a
// compositor offers a screen. There is no session manager: the test links
// the capture stream to the node itself, which a session manager does on a
// desktop. Daemon and producer end with the test process on every path.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "qt/child_guard.h"
#include "qt/event_loop.h"

class PipeWireServer {
 public:
  // Used in three places that must agree: the producer's node.name, the search in nodeId() and the
  // port prefix in keepLinked().
  static constexpr const char* kNode = "kivtestscreen";

  bool start() {
    for (const char* tool : {"pipewire", "pw-dump", "pw-link", "gst-launch-1.0"})
      if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
        why = std::string(tool) + " is not installed";
        return false;
      }
    if (!dir_.isValid()) {
      why = "no temporary folder";
      return false;
    }
    // The folder serves as XDG_RUNTIME_DIR, which only its owner may access.
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Only what a client connection and a linked video stream need.
    QFile conf(dir_.filePath(QStringLiteral("pipewire.conf")));
    conf.open(QIODevice::WriteOnly);
    // core.name sets the file name of the socket, so it must match socket(). Dummy-Driver gives
    // the graph a clock, as no audio or video device is there to drive it.
    conf.write(
        "context.properties = { core.daemon = true core.name = pipewire-0 support.dbus = false }\n"
        "context.spa-libs = { support.* = support/libspa-support "
        "video.convert.* = videoconvert/libspa-videoconvert }\n"
        "context.modules = [\n"
        "  { name = libpipewire-module-protocol-native }\n"
        "  { name = libpipewire-module-metadata }\n"
        "  { name = libpipewire-module-spa-node-factory }\n"
        "  { name = libpipewire-module-client-node }\n"
        "  { name = libpipewire-module-access }\n"
        "  { name = libpipewire-module-adapter }\n"
        "  { name = libpipewire-module-link-factory }\n"
        "]\n"
        "context.objects = [\n"
        "  { factory = spa-node-factory args = { factory.name = support.node.driver "
        "node.name = Dummy-Driver priority.driver = 20000 } }\n"
        "]\n");
    // Closing flushes the buffered text, so the daemon started below reads the whole file.
    conf.close();
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
    env_.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), dir_.path());
    // A remote named in the caller's environment would lead the tools and the producer away from
    // this daemon.
    env_.remove(QStringLiteral("PIPEWIRE_REMOTE"));
    env_.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    if (!run(daemon_, QStringLiteral("pipewire"), {QStringLiteral("-c"), conf.fileName()})) {
      why = "pipewire did not start";
      return false;
    }
    // run() only tells that the process started; the producer can connect only once the socket
    // exists.
    if (!kiv::testing::spinUntil([&] { return QFile::exists(socket()); }, 10000)) {
      why = "pipewire did not open its socket";
      return false;
    }
    const QString caps =
        QStringLiteral("video/x-raw,format=BGRx,width=640,height=360,framerate=15/1");
    if (!run(producer_, QStringLiteral("gst-launch-1.0"),
             {QStringLiteral("-q"), QStringLiteral("videotestsrc"), QStringLiteral("is-live=true"),
              QStringLiteral("!"), caps, QStringLiteral("!"), QStringLiteral("pipewiresink"),
              QStringLiteral("stream-properties=p,node.name=%1").arg(QLatin1String(kNode))})) {
      why = "the video producer did not start";
      return false;
    }
    // Each poll runs pw-dump and stores its result, so node_ holds the id as soon as the wait
    // ends.
    if (!kiv::testing::spinUntil([&] { return (node_ = nodeId(QLatin1String(kNode))) != 0; },
                                 15000)) {
      why = "the video node did not appear";
      return false;
    }
    return true;
  }

  ~PipeWireServer() {
    // The producer goes first, while the daemon it is connected to still runs.
    for (QProcess* p : {&producer_, &daemon_})
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(3000);
      }
  }

  QString socket() const { return dir_.filePath(QStringLiteral("pipewire-0")); }
  uint node() const { return node_; }

  // Links every capture stream that waits to the video node, as a session
  // manager does (a stream that renegotiates connects anew); at most every
  // quarter second. True while a capture stream is linked.
  bool keepLinked() {
    // A check runs pw-link at least twice and blocks meanwhile, so calls in between get the last
    // answer. The timer is invalid before the first call, which therefore checks at once.
    if (checked_.isValid() && checked_.elapsed() < 250) return linked_;
    checked_.start();
    QStringList linkedPorts;
    // pw-link -l prints a port at the start of a line and its links indented below, so the
    // unindented lines are the ports that have a link.
    for (const QString& line : tool(QStringLiteral("pw-link"), {QStringLiteral("-l")})
                                   .split(QLatin1Char('\n'), Qt::SkipEmptyParts))
      if (!line.startsWith(QLatin1Char(' '))) linkedPorts.push_back(line.trimmed());
    linked_ = false;
    for (const QString& port : tool(QStringLiteral("pw-link"), {QStringLiteral("-i")})
                                   .split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      const QString input = port.trimmed();
      if (input.startsWith(QLatin1String(kNode))) continue;
      if (!linkedPorts.contains(input))
        tool(QStringLiteral("pw-link"),
             {QStringLiteral("%1:out_0").arg(QLatin1String(kNode)), input});
      linked_ = true;
    }
    return linked_;
  }

  std::string why;

 private:
  bool run(QProcess& p, const QString& program, const QStringList& args) {
    p.setProcessEnvironment(env_);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    kiv::testing::endWithTestProcess(p);
    p.start(program, args);
    return p.waitForStarted(5000);
  }

  // Blocks until the program ends. A program that fails to start or runs past 10 seconds gives an
  // empty string, which callers read as no ports or no node.
  QString tool(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(env_);
    p.start(program, args);
    if (!p.waitForFinished(10000)) {
      p.kill();
      p.waitForFinished(1000);
      return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput());
  }

  // Missing keys turn into empty values and simply do not match. 0 can stand for "not found"
  // because PipeWire gives that id to its core object.
  uint nodeId(const QString& name) {
    const QJsonArray objects =
        QJsonDocument::fromJson(tool(QStringLiteral("pw-dump"), {}).toUtf8()).array();
    for (const auto& o : objects) {
      const QJsonObject obj = o.toObject();
      if (obj.value(QStringLiteral("type")).toString().endsWith(QLatin1String(":Node")) &&
          obj.value(QStringLiteral("info"))
                  .toObject()
                  .value(QStringLiteral("props"))
                  .toObject()
                  .value(QStringLiteral("node.name"))
                  .toString() == name)
        return uint(obj.value(QStringLiteral("id")).toInt());
    }
    return 0;
  }

  // Declared first and so destroyed last: the folder is removed after both processes are gone.
  QTemporaryDir dir_;
  QProcessEnvironment env_;
  QProcess daemon_;
  QProcess producer_;
  uint node_ = 0;
  QElapsedTimer checked_;
  bool linked_ = false;
};
