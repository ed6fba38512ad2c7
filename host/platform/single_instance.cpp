/*
 * Decides at start whether this process listens on the user's socket or talks to a process that
 * already does. start() must come first: it leaves either a listening server_ or a connected
 * peer_, and handOver() does nothing without the latter. On the listening side accept() checks who
 * connected and readFrom() cuts the byte stream into records for onLink and onShow.
 */
#include "single_instance.h"

#include <QLockFile>
#include <QtEndian>

#include <sys/socket.h>
#include <unistd.h>

#include "../src/host_settings.h"
#include "user_folders.h"

namespace kiv::host::platform {
namespace {

// Tag, kind and length take 4 + 1 + 4 bytes, so the payload starts at offset 9.
constexpr int kHeaderBytes = 9;
constexpr char kKindLink = 1;
constexpr char kKindShow = 2;

// Builds one record as readFrom() expects it: a 5-byte link becomes 14 bytes, with the kind at
// offset 4 and the length at offset 5.
QByteArray record(char kind, const QByteArray& payload) {
  QByteArray out(kHeaderBytes, '\0');
  qToLittleEndian<quint32>(kLinkTag, out.data());
  out[4] = kind;
  qToLittleEndian<quint32>(static_cast<quint32>(payload.size()), out.data() + 5);
  return out + payload;
}

// Only a process of this user may talk to us.
bool peerIsThisUser(QLocalSocket* socket) {
  // The kernel fills in these credentials, so the peer cannot choose the uid it reports.
  ucred credentials{};
  socklen_t size = sizeof credentials;
  const auto fd = static_cast<int>(socket->socketDescriptor());
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == getuid();
}

}  // namespace

SingleInstance::SingleInstance(QString socketPath) : path_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

QString SingleInstance::defaultSocketPath() {
  const std::string folder = privateRuntimeFolder();
  if (folder.empty()) return {};
  return QString::fromStdString(folder) + QStringLiteral("/kiv-orvo.socket");
}

SingleInstance::Role SingleInstance::start() {
  if (path_.isEmpty()) return Role::Alone;
  // Two starts at the same moment: the lock lets one of them probe and
  // listen before the other probes.
  QLockFile lock(path_ + QStringLiteral(".lock"));
  // Age alone never makes the lock stale, however long its holder takes.
  lock.setStaleLockTime(0);
  // A lock not gained within 3 seconds does not end the start; the probe below runs either way.
  const bool locked = lock.tryLock(3000);

  auto probe = std::make_unique<QLocalSocket>();
  probe->connectToServer(path_);
  if (probe->waitForConnected(1000)) {
    // The connected probe is kept, since handOver() sends its records over this very connection.
    // The lock is released when it goes out of scope.
    peer_ = std::move(probe);
    return Role::Second;
  }
  // Nobody answers: whatever is left at the path is a stale socket.
  QLocalServer::removeServer(path_);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path_)) {
    server_.reset();
    return Role::Alone;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::accept);
  if (locked) lock.unlock();
  return Role::Running;
}

// Blocks without an event loop. timeoutMs bounds each wait by itself, not their sum: a link plus
// show at 1000 ms can take up to four waits, about 4 seconds. The connection is dropped at the
// end, so a second call does nothing.
void SingleInstance::handOver(const std::optional<QByteArray>& link, bool show, int timeoutMs) {
  if (!peer_) return;
  if (link) {
    peer_->write(record(kKindLink, *link));
    peer_->waitForBytesWritten(timeoutMs);
    // The answer only tells that the link arrived; either way we go on.
    if (peer_->bytesAvailable() == 0) peer_->waitForReadyRead(timeoutMs);
    peer_->readAll();
  }
  if (show) {
    peer_->write(record(kKindShow, {}));
    peer_->waitForBytesWritten(timeoutMs);
  }
  peer_->disconnectFromServer();
  if (peer_->state() != QLocalSocket::UnconnectedState) peer_->waitForDisconnected(timeoutMs);
  peer_.reset();
}

void SingleInstance::accept() {
  // One newConnection signal may stand for several waiting clients, so the queue is emptied each
  // time.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsThisUser(socket)) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket]() { readFrom(socket); });
    // Bytes that came in before readyRead was connected would raise no signal of their own.
    if (socket->bytesAvailable() > 0) readFrom(socket);
  }
}

void SingleInstance::readFrom(QLocalSocket* socket) {
  while (socket->bytesAvailable() >= kHeaderBytes) {
    // Peeking leaves the header in the buffer, so an incomplete record can be examined again from
    // its start.
    const QByteArray header = socket->peek(kHeaderBytes);
    const quint32 tag = qFromLittleEndian<quint32>(header.constData());
    const char kind = header[4];
    const quint32 length = qFromLittleEndian<quint32>(header.constData() + 5);
    if (tag != kLinkTag || (kind != kKindLink && kind != kKindShow)) {
      socket->abort();
      return;
    }
    if (kind == kKindLink && (length == 0 || length > static_cast<quint32>(kMaxLinkBytes))) {
      // Refused like an oversized copy message; nothing of it is read.
      socket->write(QByteArray(1, '\0'));
      socket->flush();
      socket->disconnectFromServer();
      return;
    }
    if (kind == kKindShow && length != 0) {
      socket->abort();
      return;
    }
    // The rest arrives with a later readyRead. For a 20-byte link 29 bytes are needed; with 25
    // there, nothing is consumed yet.
    if (socket->bytesAvailable() < kHeaderBytes + static_cast<qint64>(length)) return;
    socket->read(kHeaderBytes);
    if (kind == kKindLink) {
      const QByteArray link = socket->read(length);
      // Without a handler the link counts as not taken and is answered with 0.
      const bool taken = onLink && onLink(link);
      socket->write(QByteArray(1, taken ? '\1' : '\0'));
      socket->flush();
    } else if (onShow) {
      onShow();
    }
  }
}

}  // namespace kiv::host::platform
