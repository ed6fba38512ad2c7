// kiv-test-livekit --api-key KEY --api-secret SECRET [--port N] [--print-port]
//                  [--tls-cert PEM --tls-key PEM]
// A loopback LiveKit signalling server for tests (wss: with the certificate
// and key, else ws:). Control lines on standard
// input: "drop IDENTITY", "end ROOM", "refuse IDENTITY", "leave IDENTITY
// REASON [resume|reconnect]" (the wire reason number), "quality IDENTITY N",
// "grace MS" (how long a dropped participant waits for its resume), "refresh
// IDENTITY" (send a refreshed token); each is answered "ok" or "no". Ends
// when standard input closes.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

#include "kivtestlivekit/server.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kiv-test-livekit --api-key KEY --api-secret SECRET [--port N] "
               "[--print-port] [--tls-cert PEM --tls-key PEM]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QString key, secret, certFile, keyFile;
  quint16 port = 0;
  bool printPort = false;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a == QLatin1String("--api-key") && i + 1 < args.size())
      key = args[++i];
    else if (a == QLatin1String("--api-secret") && i + 1 < args.size())
      secret = args[++i];
    else if (a == QLatin1String("--port") && i + 1 < args.size())
      port = quint16(args[++i].toUInt());
    else if (a == QLatin1String("--tls-cert") && i + 1 < args.size())
      certFile = args[++i];
    else if (a == QLatin1String("--tls-key") && i + 1 < args.size())
      keyFile = args[++i];
    else if (a == QLatin1String("--print-port"))
      printPort = true;
    else
      return usage();
  }
  if (key.isEmpty() || secret.isEmpty() || certFile.isEmpty() != keyFile.isEmpty()) return usage();

  kivtestlivekit::Server server(key, secret);
  if (!certFile.isEmpty() && !server.useTls(certFile, keyFile)) {
    std::fprintf(stderr, "kiv-test-livekit: cannot read the TLS certificate or key\n");
    return 1;
  }
  if (!server.listen(port)) {
    std::fprintf(stderr, "kiv-test-livekit: cannot listen on 127.0.0.1:%u\n", unsigned(port));
    return 1;
  }
  if (printPort) std::printf("%u\n", unsigned(server.port()));
  std::fflush(stdout);

  QByteArray pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      input.setEnabled(false);
      app.quit();
      return;
    }
    pending.append(buffer, n);
    qsizetype end;
    while ((end = pending.indexOf('\n')) >= 0) {
      const QStringList words =
          QString::fromUtf8(pending.left(end)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
      pending.remove(0, end + 1);
      bool ok = false;
      if (words.size() == 2 && words[0] == QLatin1String("drop"))
        ok = server.dropConnection(words[1]);
      else if (words.size() == 2 && words[0] == QLatin1String("end"))
        ok = server.endRoom(words[1]);
      else if (words.size() == 2 && words[0] == QLatin1String("refuse")) {
        server.refuseIdentity(words[1]);
        ok = true;
      } else if (words.size() == 3 && words[0] == QLatin1String("leave")) {
        ok = server.leave(words[1], words[2].toInt());
      } else if (words.size() == 4 && words[0] == QLatin1String("leave") &&
                 (words[3] == QLatin1String("resume") || words[3] == QLatin1String("reconnect"))) {
        ok = server.leave(words[1], words[2].toInt(), words[3] == QLatin1String("resume") ? 1 : 2);
      } else if (words.size() == 2 && words[0] == QLatin1String("grace")) {
        const int ms = words[1].toInt(&ok);
        ok = ok && ms >= 0;
        if (ok) server.setResumeGrace(ms);
      } else if (words.size() == 2 && words[0] == QLatin1String("refresh")) {
        ok = !server.refreshToken(words[1]).isEmpty();
      } else if (words.size() == 3 && words[0] == QLatin1String("quality"))
        ok = server.setConnectionQuality(words[1], words[2].toInt());
      std::printf(ok ? "ok\n" : "no\n");
      std::fflush(stdout);
    }
  });
  return app.exec();
}
