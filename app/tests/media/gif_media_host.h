#pragma once

// A local HTTPS server signed by the test CA standing for the catalogue's
// media hosts: KIV_GIF_FILE_HOSTS names its loopback address (with two
// names that are never fetched), KIV_EXTRA_CA_FILE its authority. No
// outside network.

#include <memory>
#include <optional>

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QString>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QUrl>

#include "session_test_support.h"
#include "test_certificates.hpp"

namespace kiv::test {

// A GIF of `width` x `height` whose frames are one pixel each, alternating
// between its two colours, 20 ms apart.
inline QByteArray makeGif(int width, int height, int frames = 2) {
  QByteArray g("GIF89a");
  g += char(width & 0xff);
  g += char(width >> 8);
  g += char(height & 0xff);
  g += char(height >> 8);
  g += QByteArray::fromHex("800000ffffff000000");                      // two-colour table
  g += QByteArray::fromHex("21ff0b4e45545343415045322e300301000000");  // loop forever
  for (int i = 0; i < frames; ++i) {
    g += QByteArray::fromHex("21f9040002000000");  // 2 centiseconds
    g += QByteArray::fromHex(
        "2c0000000001000100"
        "00");
    g += QByteArray::fromHex(i % 2 ? "02024c0100" : "0202440100");
  }
  g += ';';
  return g;
}

inline QByteArray pngBytes() {
  return QByteArray::fromHex(
      "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
      "1f15c4890000000d49444154789c6360000002000154a24f5a0000000049454e44ae426082");
}

struct Response {
  Response(int status = 200, QByteArray type = "image/gif", QByteArray body = {},
           bool declareLength = true, std::optional<qint64> declared = std::nullopt,
           QByteArray extra = {})
      : status(status),
        type(std::move(type)),
        body(std::move(body)),
        declareLength(declareLength),
        declared(declared),
        extra(std::move(extra)) {}
  int status;
  QByteArray type;
  QByteArray body;
  bool declareLength;
  std::optional<qint64> declared;  // a length other than the body's
  QByteArray extra;                // more header lines
};

// HTTPS on 127.0.0.1 with a certificate of the test CA; one response per
// path, each connection closed after its answer.
class MediaHost : public QObject {
 public:
  MediaHost() {
    certs_ = kiv::testing::make_test_certificates(dir_.path().toStdString());
    QFile cert(QString::fromStdString(certs_.cert_file));
    QFile key(QString::fromStdString(certs_.key_file));
    cert.open(QIODevice::ReadOnly);
    key.open(QIODevice::ReadOnly);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(cert.readAll(), QSsl::Pem));
    tls.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec, QSsl::Pem));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_.setSslConfiguration(tls);
    connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) serve(s);
    });
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
    authority_ = QStringLiteral("localhost:%1").arg(server_.serverPort());
    claimFileHosts();
    qputenv("KIV_EXTRA_CA_FILE", QByteArray::fromStdString(certs_.ca_file));
  }
  // Makes this server one of the three media hosts again, after a fixture
  // that set hosts of its own.
  void claimFileHosts() const {
    qputenv("KIV_GIF_FILE_HOSTS",
            (authority_ + QStringLiteral(",static.kiv.test,cdn.kiv.test")).toUtf8());
  }
  ~MediaHost() override {
    // The players are gone by now; their last frame decodes end here, not
    // while the test program's statics go away.
    QThreadPool::globalInstance()->waitForDone();
    qunsetenv("KIV_GIF_FILE_HOSTS");
    qunsetenv("KIV_EXTRA_CA_FILE");
    server_.close();
  }

  QUrl url(const QString& path) const {
    return QUrl(QStringLiteral("https://") + authority_ + path);
  }
  void set(const QString& path, Response r) { responses_[path] = std::move(r); }
  int requests(const QString& path) const { return counts_.value(path); }

 private:
  void serve(QTcpSocket* socket) {
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
      *buffer += socket->readAll();
      const qsizetype end = buffer->indexOf("\r\n\r\n");
      if (end < 0) return;
      const QList<QByteArray> first = buffer->left(buffer->indexOf("\r\n")).split(' ');
      const QString path = first.size() > 1 ? QString::fromLatin1(first[1]) : QString();
      counts_[path] += 1;
      const Response r = responses_.value(path, Response{404, "text/plain", "missing"});
      QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + " X\r\n";
      head += "Content-Type: " + r.type + "\r\n";
      if (r.declareLength)
        head +=
            "Content-Length: " + QByteArray::number(r.declared.value_or(r.body.size())) + "\r\n";
      head += r.extra;
      head += "Connection: close\r\n\r\n";
      socket->write(head);
      socket->write(r.body);
      socket->disconnectFromHost();
    });
  }

  // The application first: the TLS server's members need it.
  bool appUp_ = (app(), true);
  QTemporaryDir dir_;
  kiv::testing::TestCertificates certs_;
  QSslServer server_;
  QString authority_;
  QHash<QString, Response> responses_;
  QHash<QString, int> counts_;
};

}  // namespace kiv::test
