#pragma once

// Serves one attachment held in memory to the media player over HTTP on the
// loopback interface, so the player can open and seek it without a file on
// disk. One server per shown item, under one unguessable path; the owner
// closes it when the item leaves the screen.

#include <memory>
#include <optional>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

class QTcpServer;
class QTcpSocket;

namespace kiv::media {

// The path's extension and the Content-Type sent, from the attachment's MIME
// type (compared exactly).
struct LocalMediaType {
  QString extension;
  QByteArray contentType;
};
LocalMediaType localMediaType(const QString& mimeType);

class LocalMediaServer : public QObject {
  Q_OBJECT

 public:
  ~LocalMediaServer() override;

  // Binds 127.0.0.1 on a port the system picks; nullptr when it cannot bind.
  // With `ownThread` the requests are answered on a thread of the server's
  // own, for players that open their address on the interface thread and
  // wait there.
  static std::unique_ptr<LocalMediaServer> start(QByteArray bytes, const QString& mimeType,
                                                 bool ownThread = false);

  QUrl url() const { return url_; }
  bool isListening() const;
  // At once: stops listening and drops every open connection.
  void close();

 private:
  struct Connection;

  LocalMediaServer(QByteArray bytes, const QString& mimeType);
  void closeHere();
  void accept();
  void serveNext(QTcpSocket* socket);
  void sendMore(QTcpSocket* socket);
  void finish(QTcpSocket* socket);

  const QByteArray bytes_;
  const LocalMediaType type_;
  QString path_;
  QUrl url_;
  QTcpServer* server_ = nullptr;
  class QThread* thread_ = nullptr;
  QHash<QTcpSocket*, std::shared_ptr<Connection>> connections_;
};

struct LocalMedia {
  std::unique_ptr<LocalMediaServer> server;
  QUrl url;
};

// nullopt when no loopback server can be started.
std::optional<LocalMedia> openLocalMedia(QByteArray bytes, const QString& mimeType);

}  // namespace kiv::media
