/*
 * Serves one file held in memory over HTTP on the loopback address, so that a media player can
 * open it by URL and seek in it. accept() gives each socket a Connection; incoming bytes gather in
 * its buffer, serveNext() takes one request head from it and answers, sendMore() feeds the body as
 * the socket drains, and finish() ends the connection or goes on to the next buffered request.
 * With a thread of its own, the server handles its sockets there, so close() does its work on that
 * thread before stopping it.
 */
#include "media/local_media_server.h"

#include <algorithm>
#include <array>

#include <sys/socket.h>

#include <QHostAddress>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace kiv::media {

namespace {

// A request head larger than this is not from a media player.
constexpr qsizetype kMaxHead = 16 * 1024;
// How much of a body waits in a socket's buffer at once; the rest follows as
// the peer reads, so a large video is never copied whole.
constexpr qint64 kChunk = 256 * 1024;

// Four 32-bit words give 32 hex digits, so knowing the port alone does not lead to the file.
QString randomPath(const QString& extension) {
  std::array<quint32, 4> words{};
  QRandomGenerator::system()->fillRange(words.data(), words.size());
  QByteArray raw(reinterpret_cast<const char*>(words.data()), sizeof(words));
  return QStringLiteral("/") + QString::fromLatin1(raw.toHex()) + QLatin1Char('.') + extension;
}

// Both an empty bound and one too large for qint64 come back as no number; serveNext() then treats
// them alike.
std::optional<qint64> rangeNumber(const QString& digits) {
  if (digits.isEmpty()) return std::nullopt;
  bool ok = false;
  const qint64 value = digits.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return value;
}

QByteArray statusLine(int status) {
  switch (status) {
    case 200:
      return "HTTP/1.1 200 OK\r\n";
    case 206:
      return "HTTP/1.1 206 Partial Content\r\n";
    case 400:
      return "HTTP/1.1 400 Bad Request\r\n";
    case 404:
      return "HTTP/1.1 404 Not Found\r\n";
    default:
      return "HTTP/1.1 416 Range Not Satisfiable\r\n";
  }
}

}  // namespace

LocalMediaType localMediaType(const QString& mimeType) {
  if (mimeType == QLatin1String("audio/mpeg")) return {QStringLiteral("mp3"), "audio/mpeg"};
  if (mimeType == QLatin1String("audio/wav")) return {QStringLiteral("wav"), "audio/wav"};
  if (mimeType == QLatin1String("audio/mp4")) return {QStringLiteral("m4a"), "audio/mp4"};
  return {QStringLiteral("mp4"), "video/mp4"};
}

// next beyond end means there is no body left to send, which is also the starting state.
struct LocalMediaServer::Connection {
  QByteArray buffer;
  bool busy = false;  // a response is being sent
  bool keepAlive = false;
  qint64 next = 0;  // next body byte to send
  qint64 end = -1;  // last body byte, inclusive
};

LocalMediaServer::LocalMediaServer(QByteArray bytes, const QString& mimeType)
    : bytes_(std::move(bytes)), type_(localMediaType(mimeType)) {}

LocalMediaServer::~LocalMediaServer() { close(); }

std::unique_ptr<LocalMediaServer> LocalMediaServer::start(QByteArray bytes, const QString& mimeType,
                                                          bool ownThread) {
  std::unique_ptr<LocalMediaServer> self(new LocalMediaServer(std::move(bytes), mimeType));
  // As a child, the listening server moves along in moveToThread().
  self->server_ = new QTcpServer(self.get());
  if (!self->server_->listen(QHostAddress::LocalHost, 0)) return nullptr;
  self->path_ = randomPath(self->type_.extension);
  self->url_.setScheme(QStringLiteral("http"));
  self->url_.setHost(QStringLiteral("127.0.0.1"));
  self->url_.setPort(self->server_->serverPort());
  self->url_.setPath(self->path_);
  connect(self->server_, &QTcpServer::newConnection, self.get(), &LocalMediaServer::accept);
  if (ownThread) {
    self->thread_ = new QThread();
    self->thread_->setObjectName(QStringLiteral("kiv-media-server"));
    self->moveToThread(self->thread_);
    self->thread_->start();
  }
  return self;
}

bool LocalMediaServer::isListening() const { return server_ && server_->isListening(); }

void LocalMediaServer::close() {
  // From the server's own thread a blocking call would wait for itself, so that case goes straight
  // to closeHere().
  if (thread_ && QThread::currentThread() != thread_) {
    // Closed on its own thread, then handed back to the closing one.
    QThread* home = QThread::currentThread();
    // An object can be pushed to another thread only from the one it lives in, so the move home is
    // part of this call. It blocks until both steps are done, and the thread is stopped after
    // that.
    QMetaObject::invokeMethod(
        this,
        [this, home] {
          closeHere();
          moveToThread(home);
        },
        Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
    return;
  }
  closeHere();
}

void LocalMediaServer::closeHere() {
  if (server_) server_->close();
  // The keys are copied because the table is emptied before the sockets are torn down. Their
  // signals are cut too, so abort() does not call back in.
  const auto sockets = connections_.keys();
  connections_.clear();
  for (QTcpSocket* socket : sockets) {
    socket->disconnect(this);
    // A zero linger resets the connection, so what the kernel still holds
    // for the player is dropped too rather than delivered.
    const qintptr fd = socket->socketDescriptor();
    if (fd >= 0) {
      const linger reset{1, 0};
      ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    socket->abort();
    socket->deleteLater();
  }
}

void LocalMediaServer::accept() {
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    // Shared, so a handler that holds the state can go on using it after the entry has been
    // removed.
    connections_.insert(socket, std::make_shared<Connection>());
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
      auto it = connections_.find(socket);
      if (it == connections_.end()) return;
      (*it)->buffer += socket->readAll();
      // Bounds what may pile up behind a running response: 4 * 16 KB = 64 KB.
      if ((*it)->buffer.size() > 4 * kMaxHead) return socket->abort();
      if (!(*it)->busy) serveNext(socket);
    });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { sendMore(socket); });
    // A connection error while a response closes is ignored: the peer went.
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
      connections_.remove(socket);
      socket->deleteLater();
    });
  }
}

void LocalMediaServer::serveNext(QTcpSocket* socket) {
  const auto state = connections_.value(socket);
  if (!state) return;
  Connection& c = *state;
  const qsizetype headEnd = c.buffer.indexOf("\r\n\r\n");
  if (headEnd < 0) {
    if (c.buffer.size() > kMaxHead) socket->abort();
    return;
  }
  const QList<QByteArray> lines = c.buffer.left(headEnd).split('\n');
  c.buffer.remove(0, headEnd + 4);

  const auto reply = [&](int status, const QByteArray& headers, bool keepAlive) {
    c.keepAlive = keepAlive;
    QByteArray head = statusLine(status) + headers;
    if (!keepAlive) head += "Connection: close\r\n";
    head += "\r\n";
    socket->write(head);
  };

  const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
  if (request.size() != 3 || !request[2].startsWith("HTTP/1.")) {
    c.busy = true;
    reply(400, "Content-Length: 0\r\n", false);
    return finish(socket);
  }
  const QByteArray& method = request[0];
  QByteArray target = request[1];
  // A client may send the full URL as the target; the path alone is compared.
  if (target.startsWith("http://"))
    target = QUrl::fromEncoded(target).path(QUrl::FullyEncoded).toLatin1();
  const qsizetype query = target.indexOf('?');
  const QByteArray path = query < 0 ? target : target.left(query);

  QByteArray range;
  int ranges = 0;
  bool hasBody = false;
  // HTTP/1.0 closes unless asked to keep alive, HTTP/1.1 the other way round. A value naming both
  // ends as keep-alive, which is tested last.
  bool wantsClose = request[2] == "HTTP/1.0";
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) continue;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "range") {
      // Repeated Range headers are joined, and the comma makes the form below fail, so they end in
      // 416.
      range = ranges++ ? range + ", " + value : value;
    } else if (name == "connection") {
      const QByteArray v = value.toLower();
      if (v.contains("close")) wantsClose = true;
      if (v.contains("keep-alive")) wantsClose = false;
    } else if (name == "content-length" || name == "transfer-encoding") {
      // The body of a request is not read, so the connection has to close after the response: the
      // body would otherwise be parsed as the next request.
      hasBody = hasBody || value != "0";
    }
  }

  c.busy = true;
  // Anything but GET or HEAD of the one path is not found; the connection
  // closes, so a request body never has to be read.
  if (path != path_.toLatin1() || (method != "GET" && method != "HEAD")) {
    reply(404, "Content-Length: 0\r\n", false);
    return finish(socket);
  }
  const bool keepAlive = !wantsClose && !hasBody;

  QByteArray headers = "Content-Type: " + type_.contentType +
                       "\r\nCache-Control: no-store\r\nAccept-Ranges: bytes\r\n";
  const qint64 n = bytes_.size();
  qint64 start = 0;
  qint64 end = n - 1;
  int status = 200;
  if (ranges > 0) {
    static const QRegularExpression form(QStringLiteral("^bytes=([0-9]*)-([0-9]*)$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(range));
    const auto first = match.hasMatch() ? rangeNumber(match.captured(1)) : std::nullopt;
    const auto last = match.hasMatch() ? rangeNumber(match.captured(2)) : std::nullopt;
    // With n = 1000, "200-" gives 200 to 999, "-100" gives 900 to 999, "-5000" starts at 0 and
    // "0-4999" ends at 999. "1000-" starts past the end and a malformed range starts at n, so both
    // get 416.
    start = first ? *first : last ? std::max<qint64>(n - *last, 0) : n;
    end = first && last ? std::min(n - 1, *last) : n - 1;
    if (end < start) {
      reply(
          416,
          headers + "Content-Range: bytes */" + QByteArray::number(n) + "\r\nContent-Length: 0\r\n",
          keepAlive);
      return finish(socket);
    }
    status = 206;
    headers += "Content-Range: bytes " + QByteArray::number(start) + '-' + QByteArray::number(end) +
               '/' + QByteArray::number(n) + "\r\n";
  }
  headers += "Content-Length: " + QByteArray::number(end - start + 1) + "\r\n";
  reply(status, headers, keepAlive);
  if (method == "GET") {
    c.next = start;
    c.end = end;
  } else {
    // HEAD has announced the same length as GET but sends no body; with next past end, sendMore()
    // goes straight to finish().
    c.next = 0;
    c.end = -1;
  }
  sendMore(socket);
}

void LocalMediaServer::sendMore(QTcpSocket* socket) {
  const auto state = connections_.value(socket);
  if (!state || !state->busy) return;
  Connection& c = *state;
  // Adds up to 256 KB while less than that is waiting, so under 512 KB is buffered at a time.
  // bytesWritten calls this again for the rest.
  while (c.next <= c.end && socket->bytesToWrite() < kChunk) {
    const qint64 size = std::min(kChunk, c.end - c.next + 1);
    // A view of the held bytes; the socket copies only this chunk.
    socket->write(QByteArray::fromRawData(bytes_.constData() + c.next, size));
    c.next += size;
  }
  if (c.next > c.end) finish(socket);
}

void LocalMediaServer::finish(QTcpSocket* socket) {
  const auto state = connections_.value(socket);
  if (!state) return;
  state->busy = false;
  state->next = 0;
  state->end = -1;
  if (!state->keepAlive) {
    // Stays busy and listed until it is gone, so close() still drops it.
    state->busy = true;
    socket->disconnectFromHost();
    // A socket that was already down sends no further disconnected signal, so the cleanup is done
    // here.
    if (socket->state() == QAbstractSocket::UnconnectedState) {
      connections_.remove(socket);
      socket->deleteLater();
    }
    return;
  }
  // A request that came during the response has already had its readyRead, so it has to be taken
  // up here.
  if (!state->buffer.isEmpty()) serveNext(socket);
}

std::optional<LocalMedia> openLocalMedia(QByteArray bytes, const QString& mimeType) {
  // The server gets its own thread, so requests are answered even while the caller's thread is
  // busy.
  auto server = LocalMediaServer::start(std::move(bytes), mimeType, true);
  if (!server) return std::nullopt;
  const QUrl url = server->url();
  return LocalMedia{std::move(server), url};
}

}  // namespace kiv::media
