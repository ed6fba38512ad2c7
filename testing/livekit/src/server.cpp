/*
 * Runs a loopback LiveKit server with signalling and media forwarding. onTcpData() checks the
 * token on the raw HTTP request and passes good upgrades to the WebSocket server; onWebSocket()
 * then creates a Session or resumes one. Signalling requests go through onRequest(). A published
 * track's RTP runs from an appsink through Forwarding to an appsrc on each subscriber's
 * connection. Sessions are changed on the server's thread, while streaming threads reach the
 * shared Forwarding under its mutex. TLS must be chosen before listen(), and a session ends
 * through gone() or the destructor.
 */
#include "kivtestlivekit/server.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTimer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gst/app/gstappsrc.h>
#include <gst/app/gstappsink.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <map>
#include <mutex>
#include <vector>

#include "livekit_signal.pb.h"
#include "peer_connection.h"

using kivlivekit::detail::MediaLine;
using kivlivekit::detail::Msid;
using kivlivekit::detail::PeerConnection;

namespace kivtestlivekit {

namespace {

// JWT parts are base64url without padding.
constexpr auto kB64 = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// Returns the raw 32-byte HMAC-SHA256. Callers encode it or compare it as it is.
QByteArray sign(const QByteArray& input, const QString& secret) {
  return QMessageAuthenticationCode::hash(input, secret.toUtf8(), QCryptographicHash::Sha256);
}

// Goes through all bytes even after a difference, so the time taken does not show where the first
// one is. The size check comes first because the loop indexes b by a's length.
bool sameBytes(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string bytes(const QString& s) { return s.toStdString(); }

// One SignalResponse becomes one binary WebSocket message.
QByteArray frame(const livekit::SignalResponse& response) {
  const std::string out = response.SerializeAsString();
  return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

}  // namespace

// Builds header.payload.signature, with the signature taken over the encoded text of the first two
// parts. A negative ttlSeconds gives a token that has already expired: -1 sets exp to now - 1,
// which verifyToken() refuses.
QString makeToken(const QString& apiKey, const QString& apiSecret, const QString& identity,
                  const QString& name, const QString& room, qint64 ttlSeconds) {
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  const QJsonObject header{{"alg", "HS256"}, {"typ", "JWT"}};
  // nbf lies ten seconds back, so a small clock difference does not make a new token "not valid
  // yet".
  const QJsonObject payload{{"iss", apiKey},
                            {"sub", identity},
                            {"name", name},
                            {"nbf", now - 10},
                            {"exp", now + ttlSeconds},
                            {"video", QJsonObject{{"room", room}, {"roomJoin", true}}}};
  const QByteArray input = QJsonDocument(header).toJson(QJsonDocument::Compact).toBase64(kB64) +
                           '.' +
                           QJsonDocument(payload).toJson(QJsonDocument::Compact).toBase64(kB64);
  return QString::fromLatin1(input + '.' + sign(input, apiSecret).toBase64(kB64));
}

Grant verifyToken(const QByteArray& token, const QString& apiKey, const QString& apiSecret,
                  QString* why) {
  // Returns an empty Grant, whose empty identity is the sign of failure for callers. why may be
  // null here.
  auto fail = [why](const char* text) {
    if (why) *why = QString::fromLatin1(text);
    return Grant{};
  };
  const QList<QByteArray> parts = token.split('.');
  if (parts.size() != 3) return fail("invalid authorization token");
  const auto header =
      QJsonDocument::fromJson(QByteArray::fromBase64(parts[0], QByteArray::Base64UrlEncoding))
          .object();
  // Accepts HS256 and no other algorithm, whatever the token's header asks for.
  if (header.value("alg").toString() != QLatin1String("HS256"))
    return fail("invalid authorization token");
  const QByteArray mac = QByteArray::fromBase64(parts[2], QByteArray::Base64UrlEncoding);
  // The signature is checked over the encoded text as received, and the payload is parsed only
  // after that.
  if (!sameBytes(mac, sign(parts[0] + '.' + parts[1], apiSecret)))
    return fail("invalid token signature");
  const auto payload =
      QJsonDocument::fromJson(QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding))
          .object();
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  if (payload.value("iss").toString() != apiKey) return fail("unknown API key");
  // Expiry has no slack but the start time below allows five seconds. With now at 1000, an exp of
  // 1000 passes and 999 fails; an nbf of 1005 passes and 1006 fails.
  if (!payload.contains("exp") || qint64(payload.value("exp").toDouble()) < now)
    return fail("token expired");
  if (payload.contains("nbf") && qint64(payload.value("nbf").toDouble()) > now + 5)
    return fail("token not valid yet");
  const auto video = payload.value("video").toObject();
  if (!video.value("roomJoin").toBool() || video.value("room").toString().isEmpty())
    return fail("permissions denied");
  Grant grant{payload.value("sub").toString(), payload.value("name").toString(),
              video.value("room").toString()};
  // An empty identity must fail with a reason of its own, since callers would take the grant for a
  // failure anyway.
  if (grant.identity.isEmpty()) return fail("identity required");
  return grant;
}

// Where the RTP of each published track goes: the appsrc of every
// subscriber's connection. Read on streaming threads, changed on the server's.
struct Forwarding {
  // Guards both maps. Code that touches them from outside, as the add-track request does, must
  // take it too.
  std::mutex mutex;
  // Each entry holds its own reference to the appsrc, apart from the one in Sender::src.
  std::map<std::string, std::vector<GstElement*>> outs;  // track sid -> appsrcs
  std::map<std::string, std::string> cids;               // client track id -> track sid

  // Hands the buffer to each subscriber. gst_app_src_push_buffer takes over a reference, so each
  // push gets a new one and the caller keeps its own. The lock is held throughout so that remove()
  // cannot release an appsrc in the middle of a push.
  void push(const std::string& track, GstBuffer* buffer) {
    std::lock_guard lock(mutex);
    const auto it = outs.find(track);
    if (it == outs.end()) return;
    for (GstElement* src : it->second)
      gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_ref(buffer));
  }
  void add(const std::string& track, GstElement* src) {
    std::lock_guard lock(mutex);
    outs[track].push_back(GST_ELEMENT(gst_object_ref(src)));
  }
  // Releases the reference that add() took, and only where the appsrc is found. It is therefore
  // harmless for a sender that never went live.
  void remove(GstElement* src) {
    std::lock_guard lock(mutex);
    for (auto& [track, list] : outs) {
      const auto it = std::find(list.begin(), list.end(), src);
      if (it != list.end()) {
        list.erase(it);
        gst_object_unref(src);
      }
    }
  }
  // Drops the track together with the references still listed under it.
  void removeTrack(const std::string& track) {
    std::lock_guard lock(mutex);
    const auto it = outs.find(track);
    if (it == outs.end()) return;
    for (GstElement* src : it->second) gst_object_unref(src);
    outs.erase(it);
  }
  // Returns an empty string for an id that no add-track request has announced.
  std::string trackOf(const std::string& cid) {
    std::lock_guard lock(mutex);
    const auto it = cids.find(cid);
    return it == cids.end() ? std::string() : it->second;
  }
  // Runs when the last holder lets go. The appsink contexts share ownership, so this can be later
  // than the end of Impl.
  ~Forwarding() {
    for (auto& [track, list] : outs)
      for (GstElement* src : list) gst_object_unref(src);
  }
};

struct Server::Impl {
  // One forwarded track on a subscriber's connection.
  struct Sender {
    std::string track;
    std::string publisher;
    // The index addSender() returned. It finds the sender's m-line after an answer and names its
    // msid in an offer.
    int transceiver = -1;
    // An owned reference, released where the sender is erased or in closeMedia().
    GstElement* src = nullptr;
    // Forwarded only once the subscriber's answer names its m-line: RTP of
    // an m-line it does not know yet would be lost to it for good.
    bool live = false;
  };
  struct Session {
    // A session in the list has either a socket here or a running grace timer, and deliver()
    // chooses between sending and queueing by that.
    QWebSocket* ws = nullptr;
    livekit::ParticipantInfo info;
    QString room;
    QString token;  // what the current signalling connection presented
    // Without a socket the participant waits for a resume until this fires;
    // what it would have been sent is kept for then.
    QTimer* grace = nullptr;
    // Serialized messages in the order they were meant to go out. onResume() sends and empties
    // them.
    QList<QByteArray> queued;
    std::unique_ptr<PeerConnection> pub;  // the client publishes on it
    std::unique_ptr<PeerConnection> sub;  // the client subscribes on it
    std::vector<Sender> senders;
    // Kept because an m-line that has gone inactive may no longer name its track.
    // onPublisherOffer() looks up here what it used to carry.
    std::map<QString, std::string> midCids;  // publisher m-line -> client track id
    // Outputs of the senders whose media is held back, with their probes.
    std::vector<std::pair<GstPad*, gulong>> held;
  };
  std::shared_ptr<Forwarding> fw = std::make_shared<Forwarding>();

  // Context object for the signal connections, so they end with the server and can be cut with one
  // disconnect per sender.
  Server* q;
  QString apiKey;
  QString apiSecret;
  // A QSslServer once TLS is chosen: its sockets come already encrypted.
  std::unique_ptr<QTcpServer> tcp = std::make_unique<QTcpServer>();
  // Chooses the scheme in url() and nothing else.
  bool secure = false;
  // Never listens itself: it gets sockets through handleConnection(). It stays in non-secure mode
  // under TLS too, because those sockets already do the encryption.
  QWebSocketServer wsServer{QStringLiteral("kiv-test-livekit"), QWebSocketServer::NonSecureMode};
  // Owns its sessions. gone() and the destructor delete them.
  QList<Session*> sessions;  // in joining order
  // A room keeps its sid when its last participant leaves. Only endRoom() forgets it, and the next
  // join then gets a new one.
  QHash<QString, QString> roomSids;
  QSet<QString> refused;
  int pingInterval = 5;
  int pingTimeout = 15;
  int resumeGraceMs = 15000;
  bool answerPings = true;
  int counter = 0;

  Impl(Server* server, QString key, QString secret)
      : q(server), apiKey(std::move(key)), apiSecret(std::move(secret)) {}

  // One counter serves all prefixes, so ids are unique across kinds. On a new server the first
  // join gives PA_1 and RM_2, and a track published next gets TR_3.
  QString nextId(const char* prefix) {
    return QString::fromLatin1(prefix) + QString::number(++counter);
  }

  // The token comes in the query or, as newer clients send it, as a bearer
  // authorization header.
  Grant check(const QUrl& url, const QByteArray& authorization, QString* why) {
    // The query wins over the header when both carry a token. why must not be null in this method,
    // unlike in verifyToken().
    QString token =
        QUrlQuery(url).queryItemValue(QStringLiteral("access_token"), QUrl::FullyDecoded);
    if (token.isEmpty() && authorization.startsWith("Bearer "))
      token = QString::fromLatin1(authorization.mid(7).trimmed());
    if (token.isEmpty()) {
      *why = QStringLiteral("no authorization token");
      return {};
    }
    Grant grant = verifyToken(token.toUtf8(), apiKey, apiSecret, why);
    // Looked up after verification, because the identity is known only from a valid token. An
    // identity refused while connected keeps its session and fails at its next connection.
    if (!grant.identity.isEmpty() && refused.contains(grant.identity)) {
      *why = QStringLiteral("permissions denied");
      return {};
    }
    return grant;
  }

  // Reads the HTTP request without consuming it, so the WebSocket server
  // still sees the whole upgrade when the token is good.
  void onTcpData(QTcpSocket* socket) {
    // Called again for each arrival of data until the blank line is there. A request head that
    // fills 16384 bytes without one is cut off.
    const QByteArray head = socket->peek(16384);
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
      if (head.size() >= 16384) socket->abort();
      return;
    }
    // The head is complete, so this handler must not run again on data that belongs to the
    // WebSocket.
    QObject::disconnect(socket, &QTcpSocket::readyRead, q, nullptr);
    // The request line is split at spaces: "GET /rtc?x=1 HTTP/1.1" gives "/rtc?x=1" as its second
    // part. A line without one leads to an empty path and a 404.
    const QList<QByteArray> line = head.left(head.indexOf("\r\n")).split(' ');
    const QUrl url(QStringLiteral("http://127.0.0.1") +
                   QString::fromLatin1(line.size() > 1 ? line[1] : QByteArray()));
    QByteArray authorization;
    for (const QByteArray& header : head.left(end).split('\n')) {
      const qsizetype colon = header.indexOf(':');
      if (colon > 0 &&
          header.left(colon).trimmed().compare("authorization", Qt::CaseInsensitive) == 0)
        authorization = header.mid(colon + 1).trimmed();
    }
    QString why;
    const Grant grant = check(url, authorization, &why);
    const QString path = url.path();
    auto reply = [socket](const char* status, const QString& body) {
      const QByteArray text = body.toUtf8();
      socket->write(QByteArray("HTTP/1.1 ") + status +
                    "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                    QByteArray::number(text.size()) + "\r\n\r\n" + text);
      // Closes once the pending reply is written. The socket then deletes itself through the
      // connection made in attach().
      socket->disconnectFromHost();
    };
    if (path == QLatin1String("/rtc/validate")) {
      // The WebSocket server will not see this request, so the peeked head, blank line included,
      // is consumed before the reply.
      socket->read(end + 4);
      if (grant.identity.isEmpty())
        reply("401 Unauthorized", why);
      else
        reply("200 OK", QStringLiteral("success"));
      return;
    }
    if (path != QLatin1String("/rtc")) {
      socket->read(end + 4);
      reply("404 Not Found", QStringLiteral("not found"));
      return;
    }
    // Refused before the upgrade, so the client gets a plain 401 with the reason as text.
    if (grant.identity.isEmpty()) {
      socket->read(end + 4);
      reply("401 Unauthorized", why);
      return;
    }
    // The WebSocket takes the socket over and ends it itself.
    QObject::disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    wsServer.handleConnection(socket);
  }

  // Connects the current listener. It must run once for each QTcpServer put into tcp, which is why
  // useTls() calls it again.
  void attach() {
    QObject::connect(tcp.get(), &QTcpServer::pendingConnectionAvailable, q, [this] {
      while (QTcpSocket* socket = tcp->nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, q, [this, socket] { onTcpData(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Data that came with the end of the handshake is already waiting.
        if (socket->bytesAvailable() > 0) onTcpData(socket);
      }
    });
  }

  // Finds the earliest joined session with this identity in any room. Participants waiting for a
  // resume are found too.
  Session* byIdentity(const QString& identity) {
    for (auto* s : sessions)
      if (QString::fromStdString(s->info.identity()) == identity) return s;
    return nullptr;
  }

  // Sends at once, keeps the message for a resume, or drops it when the session has neither socket
  // nor grace timer.
  void deliver(Session* s, const QByteArray& out) {
    if (s->ws)
      s->ws->sendBinaryMessage(out);
    else if (s->grace)
      s->queued.push_back(out);
  }

  void sendTo(Session* s, const livekit::SignalResponse& response) { deliver(s, frame(response)); }

  // Serializes once for the whole room. Pass nullptr as except to include everyone.
  void broadcast(const QString& room, const livekit::SignalResponse& response, Session* except) {
    const QByteArray out = frame(response);
    for (auto* s : sessions)
      if (s != except && s->room == room) deliver(s, out);
  }

  Session* bySid(const QString& sid) {
    for (auto* s : sessions)
      if (QString::fromStdString(s->info.sid()) == sid) return s;
    return nullptr;
  }

  // Takes a session's socket away without a leave. The participant stays in
  // the room for the grace period, waiting for a resume.
  void suspend(Session* s) {
    // ws is cleared and the server's handlers are cut before abort(), because the socket's
    // disconnected signal would otherwise call suspend() again. deleteLater() is needed since this
    // may run inside one of the socket's own signals.
    if (QWebSocket* ws = s->ws) {
      s->ws = nullptr;
      QObject::disconnect(ws, nullptr, q, nullptr);
      if (ws->state() == QAbstractSocket::ConnectedState) ws->abort();
      ws->deleteLater();
    }
    // A second call neither restarts nor lengthens the wait.
    if (s->grace) return;
    s->grace = new QTimer(q);
    s->grace->setSingleShot(true);
    QObject::connect(s->grace, &QTimer::timeout, q, [this, s] { gone(s); });
    // The value is read here, so setResumeGrace() affects waits that start later and not one
    // already running.
    s->grace->start(resumeGraceMs);
  }

  void attach(Session* s, QWebSocket* ws) {
    s->ws = ws;
    QObject::connect(ws, &QWebSocket::binaryMessageReceived, q,
                     [this, s](const QByteArray& data) { onRequest(s, data); });
    // Only a leave ends the participant; a closed socket may come back.
    QObject::connect(ws, &QWebSocket::disconnected, q, [this, s] { suspend(s); });
  }

  // A client that lost its signalling connection comes back for the same
  // participant: answer with a reconnect instead of a join and hand over what
  // it missed. A participant no longer kept is told to join anew.
  void onResume(QWebSocket* ws, const Grant& grant, const QString& sid, const QString& token) {
    Session* s = bySid(sid);
    // The sid alone is not enough: room and identity must match the new token as well, or the
    // client would take over another participant.
    if (!s || s->room != grant.room ||
        QString::fromStdString(s->info.identity()) != grant.identity) {
      livekit::SignalResponse leave;
      leave.mutable_leave()->set_reason(livekit::STATE_MISMATCH);
      leave.mutable_leave()->set_can_reconnect(true);
      leave.mutable_leave()->set_action(livekit::LeaveRequest::RECONNECT);
      ws->sendBinaryMessage(frame(leave));
      ws->close();
      // This socket belongs to no session, so it has to delete itself.
      QObject::connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
      return;
    }
    if (s->ws) {
      // The old socket may not have noticed yet that the client left it.
      QWebSocket* old = s->ws;
      s->ws = nullptr;
      QObject::disconnect(old, nullptr, q, nullptr);
      old->abort();
      old->deleteLater();
    }
    if (QTimer* grace = std::exchange(s->grace, nullptr)) {
      grace->stop();
      grace->deleteLater();
    }
    // From here presentedToken() returns the token of the new connection, which may be a refreshed
    // one.
    s->token = token;
    // Must come before sendTo(), which would otherwise find no socket and no timer and drop the
    // answer.
    attach(s, ws);
    livekit::SignalResponse answer;
    answer.mutable_reconnect();
    sendTo(s, answer);
    // The reconnect answer goes first, then the missed messages in their old order. Taking the
    // queue by exchange leaves it empty for the next loss.
    for (const QByteArray& out : std::exchange(s->queued, {})) ws->sendBinaryMessage(out);
    emit q->participantResumed(s->room, grant.identity);
  }

  // Tells the others in the room, not the participant itself. Callers that change info raise its
  // version first.
  void announce(Session* s) {
    livekit::SignalResponse update;
    *update.mutable_update()->add_participants() = s->info;
    broadcast(s->room, update, s);
  }

  void onWebSocket(QWebSocket* ws) {
    QString why;
    const QByteArray authorization = ws->request().rawHeader("Authorization");
    // onTcpData() already checked this request, but its grant does not travel with the socket. The
    // check is repeated to get the grant back.
    const Grant grant = check(ws->requestUrl(), authorization, &why);
    if (grant.identity.isEmpty()) {
      ws->close(QWebSocketProtocol::CloseCodePolicyViolated, why);
      ws->deleteLater();
      return;
    }
    const QUrlQuery query(ws->requestUrl());
    // check() returns no token text, so it is read again here in the same order, query first and
    // then header.
    QString token = query.queryItemValue(QStringLiteral("access_token"), QUrl::FullyDecoded);
    if (token.isEmpty()) token = QString::fromLatin1(authorization.mid(7).trimmed());
    if (query.queryItemValue(QStringLiteral("reconnect")) == QLatin1String("1")) {
      onResume(ws, grant, query.queryItemValue(QStringLiteral("sid")), token);
      return;
    }
    // A second connection with the same identity replaces the first.
    if (Session* old = byIdentity(grant.identity); old && old->room == grant.room)
      sendLeave(old, livekit::DUPLICATE_IDENTITY);

    // The session is filled in completely before it joins the list, so the lookups never see one
    // without sid or identity.
    auto* s = new Session;
    s->room = grant.room;
    s->token = token;
    s->info.set_sid(bytes(nextId("PA_")));
    s->info.set_identity(bytes(grant.identity));
    s->info.set_name(bytes(grant.name));
    s->info.set_state(livekit::ParticipantInfo::ACTIVE);
    s->info.set_joined_at(QDateTime::currentSecsSinceEpoch());
    s->info.set_version(1);
    if (!roomSids.contains(grant.room)) roomSids.insert(grant.room, nextId("RM_"));

    livekit::SignalResponse join;
    auto* j = join.mutable_join();
    j->mutable_room()->set_sid(bytes(roomSids.value(grant.room)));
    j->mutable_room()->set_name(bytes(grant.room));
    *j->mutable_participant() = s->info;
    // The new session is not in the list yet, so it is not counted among the others; the + 1 below
    // adds it. With two participants present, the third is told 3.
    for (auto* other : sessions)
      if (other->room == grant.room) *j->add_other_participants() = other->info;
    j->mutable_room()->set_num_participants(uint32_t(j->other_participants_size() + 1));
    j->set_server_version("kiv-test-livekit");
    j->set_ping_interval(pingInterval);
    j->set_ping_timeout(pingTimeout);
    j->mutable_server_info()->set_version("kiv-test-livekit");
    j->mutable_server_info()->set_protocol(15);
    // Makes the subscriber connection the one the client waits for, which is why startMedia()
    // gives it data channels before any track.
    j->set_subscriber_primary(true);
    // The order matters: the session must be listed and have its socket before the join is sent,
    // and the join goes out before startMedia() can produce offers or candidates.
    sessions.push_back(s);
    attach(s, ws);
    sendTo(s, join);
    startMedia(s);
    announce(s);
    // Catches up on tracks published before this join. Later ones arrive through the add-track
    // request.
    for (auto* other : sessions)
      if (other != s && other->room == s->room)
        for (const auto& t : other->info.tracks()) subscribe(s, other, t);
    emit q->participantJoined(s->room, grant.identity);
  }

  void trickle(Session* s, livekit::SignalTarget target, const QString& candidate) {
    livekit::SignalResponse response;
    response.mutable_trickle()->set_candidateinit(bytes(candidate));
    response.mutable_trickle()->set_target(target);
    sendTo(s, response);
  }

  // Creates the two connections with opposite roles: the client offers on pub and the server
  // answers, while the server offers on sub and the client answers. The handlers hold the raw
  // session pointer, so closeMedia() must destroy both connections before the session is deleted.
  void startMedia(Session* s) {
    s->pub = std::make_unique<PeerConnection>(QStringLiteral("server-publisher"));
    s->sub = std::make_unique<PeerConnection>(QStringLiteral("server-subscriber"));
    s->sub->setOfferer(true);
    QObject::connect(s->pub.get(), &PeerConnection::descriptionReady, q,
                     [this, s](const QString& type, const QString& sdp) {
                       if (type != QLatin1String("answer")) return;
                       livekit::SignalResponse response;
                       response.mutable_answer()->set_type("answer");
                       response.mutable_answer()->set_sdp(bytes(sdp));
                       sendTo(s, response);
                     });
    QObject::connect(s->sub.get(), &PeerConnection::descriptionReady, q,
                     [this, s](const QString& type, const QString& sdp) {
                       if (type != QLatin1String("offer")) return;
                       livekit::SignalResponse response;
                       response.mutable_offer()->set_type("offer");
                       response.mutable_offer()->set_sdp(bytes(sdp));
                       sendTo(s, response);
                     });
    QObject::connect(s->pub.get(), &PeerConnection::candidateReady, q,
                     [this, s](const QString& c) { trickle(s, livekit::PUBLISHER, c); });
    QObject::connect(s->sub.get(), &PeerConnection::candidateReady, q,
                     [this, s](const QString& c) { trickle(s, livekit::SUBSCRIBER, c); });
    // After an answer, senders whose m-line now has a mid begin to receive RTP. The live flag
    // keeps a later negotiation from adding the same appsrc twice, which would send each packet
    // double.
    QObject::connect(s->sub.get(), &PeerConnection::negotiated, q, [this, s] {
      for (auto& sender : s->senders)
        if (!sender.live && !s->sub->midOf(sender.transceiver).isEmpty()) {
          sender.live = true;
          fw->add(sender.track, sender.src);
        }
    });
    // Names the offered m-line after its source. Track TR_3 of participant PA_1 gets the stream
    // "PA_1|TR_3" and the track "TR_3", so the client can match media to the participant list.
    s->sub->msidFor = [s](const QString&, int index) -> Msid {
      for (const auto& sender : s->senders)
        if (sender.transceiver == index)
          return Msid{QString::fromStdString(sender.publisher + "|" + sender.track),
                      QString::fromStdString(sender.track)};
      return {};
    };
    // What a client publishes goes out to every subscriber's appsrc.
    std::shared_ptr<Forwarding> forwarding = fw;
    PeerConnection* pub = s->pub.get();
    // The callback holds the shared Forwarding and the connection, not the session, so it does not
    // touch state that belongs to the server's thread.
    pub->setIncoming([forwarding, pub](GstPad* pad, const QString& mid) {
      const Msid msid = kivlivekit::detail::msidForMid(pub->remoteDescription(), mid);
      // Looked up once, when the pad appears: the mid leads to the client's track id and that to
      // the track sid. If nothing is found the name stays empty, and the samples are pulled and
      // thrown away.
      const std::string track = forwarding->trackOf(msid.track.toStdString());
      GstElement* sink = gst_element_factory_make("appsink", nullptr);
      // Packets are passed on as they arrive: sync off means no waiting for the clock, and async
      // off keeps the new sink from holding up the pipeline's state change while it waits for
      // data.
      g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
      struct Ctx {
        std::shared_ptr<Forwarding> fw;
        std::string track;
      };
      GstAppSinkCallbacks callbacks{};
      callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
        // The sample is released here, and push() takes references of its own for the subscribers.
        auto* ctx = static_cast<Ctx*>(data);
        GstSample* sample = gst_app_sink_pull_sample(appsink);
        if (!sample) return GST_FLOW_OK;
        if (!ctx->track.empty()) ctx->fw->push(ctx->track, gst_sample_get_buffer(sample));
        gst_sample_unref(sample);
        return GST_FLOW_OK;
      };
      // The context belongs to the appsink, which frees it through this destroy callback.
      gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new Ctx{forwarding, track},
                                 [](gpointer data) { delete static_cast<Ctx*>(data); });
      gst_bin_add(GST_BIN(pub->pipeline()), sink);
      // The sink is brought to the pipeline's state before the link, so it is ready when the first
      // packet arrives.
      gst_element_sync_state_with_parent(sink);
      GstPad* in = gst_element_get_static_pad(sink, "sink");
      gst_pad_link(pad, in);
      gst_object_unref(in);
    });
    // As the protocol's servers do, the subscriber connection carries the
    // data channels from the start, so it is offered and connects before any
    // track: clients wait for their primary connection to finish joining.
    for (const auto& [label, ordered] :
         {std::pair{"_reliable", true}, std::pair{"_lossy", false}}) {
      GstStructure* options =
          gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, gboolean(ordered), nullptr);
      // No retransmission on top of unordered delivery: a lost message on "_lossy" stays lost.
      if (!ordered) gst_structure_set(options, "max-retransmits", G_TYPE_INT, 0, nullptr);
      GObject* channel = nullptr;
      g_signal_emit_by_name(s->sub->webrtc(), "create-data-channel", label, options, &channel);
      gst_structure_free(options);
      if (channel) g_object_unref(channel);
    }
  }

  // Forwards one published track of `from` to the subscriber connection of `to`.
  void subscribe(Session* to, Session* from, const livekit::TrackInfo& track) {
    // Participants do not get their own tracks back, and a session whose media is closed has no
    // connection to add to.
    if (!to->sub || to == from) return;
    const bool video = track.type() == livekit::VIDEO;
    // The RTP is unpacked and packed again, so each subscriber gets sequence numbers of its own.
    // The appsrc drops its oldest buffers once 300 are waiting, so a slow subscriber does not
    // block the publisher. The names "src" and "out" are looked up below and in holdMedia().
    const char* description =
        video ? "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=300 "
                "leaky-type=downstream ! rtpvp8depay ! rtpvp8pay pt=96 picture-id-mode=15-bit "
                "mtu=1200 ! queue name=out"
              : "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=300 "
                "leaky-type=downstream ! rtpopusdepay ! rtpopuspay pt=111 ! queue name=out";
    GError* err = nullptr;
    // TRUE gives the bin a ghost pad "src" for the open end of the queue. dropForwardedPackets()
    // relies on that pad.
    GstElement* bin = gst_parse_bin_from_description(description, TRUE, &err);
    if (!bin) {
      if (err) g_error_free(err);
      return;
    }
    // Returns a new reference, which the Sender keeps.
    GstElement* src = gst_bin_get_by_name(GST_BIN(bin), "src");
    GstCaps* caps = gst_caps_from_string(
        video ? "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96"
              : "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111");
    // Bare RTP buffers do not describe themselves, so the depayloader learns codec and clock rate
    // from these caps.
    g_object_set(src, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_bin_add(GST_BIN(to->sub->pipeline()), bin);
    Sender sender;
    sender.track = track.sid();
    sender.publisher = from->info.sid();
    sender.src = src;
    // The bin must already be in the pipeline here. It is started only after this call has
    // connected it.
    sender.transceiver = to->sub->addSender(bin);
    gst_element_sync_state_with_parent(bin);
    // Video starts at once: its decoder waits for a key frame anyway.
    if (video) {
      sender.live = true;
      fw->add(sender.track, src);
    }
    to->senders.push_back(sender);
  }

  // Stops forwarding a track to everyone.
  void unsubscribeAll(const QString& room, const std::string& track) {
    for (auto* other : sessions) {
      if (other->room != room) continue;
      for (auto it = other->senders.begin(); it != other->senders.end();) {
        if (it->track != track) {
          ++it;
          continue;
        }
        // Forwarding lets go first, so no streaming thread pushes into the appsrc while the sender
        // is taken down.
        fw->remove(it->src);
        gst_object_unref(it->src);
        if (other->sub) other->sub->stopSender(it->transceiver);
        it = other->senders.erase(it);
      }
    }
    // Clears what is still listed under the track, so packets that arrive late from the publisher
    // find no target.
    fw->removeTrack(track);
  }

  // Ends one track while its participant stays. The list and version change before announce(),
  // which sends info as it stands then.
  void unpublish(Session* s, const std::string& track) {
    auto* tracks = s->info.mutable_tracks();
    for (int i = 0; i < tracks->size(); ++i)
      if (tracks->Get(i).sid() == track) {
        tracks->DeleteSubrange(i, 1);
        break;
      }
    s->info.set_version(s->info.version() + 1);
    unsubscribeAll(s->room, track);
    announce(s);
  }

  void onPublisherOffer(Session* s, const QString& sdp) {
    // The tracks that ended are collected before the offer is applied and unpublished after it.
    std::vector<std::string> stopped;
    for (const MediaLine& line : kivlivekit::detail::mediaLines(sdp)) {
      if (line.active) {
        // Remembered while the line is active, for the later offer that turns it inactive.
        if (!line.msid.track.isEmpty()) s->midCids[line.mid] = line.msid.track.toStdString();
        continue;
      }
      const auto known = s->midCids.find(line.mid);
      if (known == s->midCids.end()) continue;
      const std::string track = fw->trackOf(known->second);
      if (!track.empty()) stopped.push_back(track);
    }
    s->pub->setRemoteOffer(sdp);
    for (const auto& track : stopped) {
      bool present = false;
      for (const auto& t : s->info.tracks()) present = present || t.sid() == track;
      // Stopped lines stay in later offers and their ids stay in the maps, so the same track turns
      // up here again. This test keeps it from being unpublished and announced a second time.
      if (present) unpublish(s, track);
    }
  }

  // Handles one binary message. Data that does not parse as a request is ignored, and the
  // connection stays open.
  void onRequest(Session* s, const QByteArray& data) {
    livekit::SignalRequest request;
    if (!request.ParseFromArray(data.constData(), int(data.size()))) return;
    switch (request.message_case()) {
      case livekit::SignalRequest::kPing: {
        if (!answerPings) break;
        livekit::SignalResponse pong;
        // The plain ping gets its own number back. The newer form below gets the client's
        // timestamp and the server's time.
        pong.set_pong(request.ping());
        sendTo(s, pong);
        break;
      }
      case livekit::SignalRequest::kPingReq: {
        if (!answerPings) break;
        livekit::SignalResponse pong;
        pong.mutable_pong_resp()->set_last_ping_timestamp(request.ping_req().timestamp());
        pong.mutable_pong_resp()->set_timestamp(QDateTime::currentMSecsSinceEpoch());
        sendTo(s, pong);
        break;
      }
      case livekit::SignalRequest::kLeave:
        // Deletes the session, so nothing after this call may use s.
        gone(s);
        break;
      case livekit::SignalRequest::kOffer:
        if (s->pub) onPublisherOffer(s, QString::fromStdString(request.offer().sdp()));
        break;
      case livekit::SignalRequest::kAnswer:
        if (s->sub) s->sub->setRemoteAnswer(QString::fromStdString(request.answer().sdp()));
        break;
      case livekit::SignalRequest::kTrickle: {
        const auto& t = request.trickle();
        // The target tells which of the two connections the candidate is for. It is ignored when
        // that one is closed.
        PeerConnection* pc = t.target() == livekit::PUBLISHER ? s->pub.get() : s->sub.get();
        if (pc) pc->addRemoteCandidate(QString::fromStdString(t.candidateinit()));
        break;
      }
      case livekit::SignalRequest::kAddTrack: {
        const auto& add = request.add_track();
        auto* track = s->info.add_tracks();
        track->set_sid(bytes(nextId("TR_")));
        track->set_type(add.type());
        track->set_name(add.name());
        track->set_muted(add.muted());
        track->set_source(add.source());
        track->set_width(add.width());
        track->set_height(add.height());
        livekit::SignalResponse published;
        // The client's own id goes back with the new sid, so the client can tell which of its
        // requests this answers.
        published.mutable_track_published()->set_cid(add.cid());
        *published.mutable_track_published()->mutable_track() = *track;
        s->info.set_version(s->info.version() + 1);
        {
          // Stored before the reply goes out, so the id is known when the track's media arrives.
          // The lock is needed because streaming threads read this map.
          std::lock_guard lock(fw->mutex);
          fw->cids[add.cid()] = track->sid();
        }
        sendTo(s, published);
        announce(s);
        // Those already in the room get the track here, and those who join later get it in
        // onWebSocket().
        for (auto* other : sessions)
          if (other != s && other->room == s->room) subscribe(other, s, *track);
        break;
      }
      case livekit::SignalRequest::kMute: {
        for (auto& track : *s->info.mutable_tracks())
          if (track.sid() == request.mute().sid()) track.set_muted(request.mute().muted());
        s->info.set_version(s->info.version() + 1);
        announce(s);
        break;
      }
      default:
        break;
    }
  }

  // Removes a participant once, and tells the rest of its room.
  void gone(Session* s) {
    // Compares the pointer without reading through it, so a second call for a removed session does
    // nothing.
    const auto it = std::find(sessions.begin(), sessions.end(), s);
    if (it == sessions.end()) return;
    // Taken off the list first, so that the steps below, which walk the list, pass it by.
    sessions.erase(it);
    if (QWebSocket* ws = s->ws) {
      s->ws = nullptr;
      QObject::disconnect(ws, nullptr, q, nullptr);
      // Closes instead of aborting, so a leave message just written can still reach the client.
      if (ws->state() == QAbstractSocket::ConnectedState) ws->close();
      ws->deleteLater();
    }
    if (QTimer* grace = std::exchange(s->grace, nullptr)) {
      grace->stop();
      grace->deleteLater();
    }
    // Comes before announce(), so the last update shows the participant as disconnected and
    // without tracks.
    endMedia(s);
    s->info.set_state(livekit::ParticipantInfo::DISCONNECTED);
    s->info.set_version(s->info.version() + 1);
    announce(s);
    // Copied because the session is deleted before the signal. Slots then see a participant list
    // without it.
    const QString room = s->room;
    const QString identity = QString::fromStdString(s->info.identity());
    delete s;
    emit q->participantLeft(room, identity);
  }

  // Its tracks leave every subscriber, and its own connections close.
  void releaseHeld(Session* s) {
    // Removing the probe lets the waiting media flow, and the pad reference taken in holdMedia()
    // is released with it.
    for (auto& [pad, probe] : s->held) {
      gst_pad_remove_probe(pad, probe);
      gst_object_unref(pad);
    }
    s->held.clear();
  }

  // The participant's own senders and connections go.
  void closeMedia(Session* s) {
    // The held pads belong to the subscriber pipeline, so their probes go while it still exists.
    // The senders leave Forwarding next, and the connections are destroyed last.
    releaseHeld(s);
    for (const auto& sender : s->senders) {
      fw->remove(sender.src);
      gst_object_unref(sender.src);
    }
    s->senders.clear();
    s->pub.reset();
    s->sub.reset();
  }

  void endMedia(Session* s) {
    // Must run before the tracks are cleared, because the list says what to take from the
    // subscribers.
    for (const auto& t : s->info.tracks()) unsubscribeAll(s->room, t.sid());
    s->info.clear_tracks();
    closeMedia(s);
  }

  void sendLeave(Session* s, livekit::DisconnectReason reason,
                 livekit::LeaveRequest::Action action = livekit::LeaveRequest::DISCONNECT) {
    livekit::SignalResponse leave;
    leave.mutable_leave()->set_reason(reason);
    leave.mutable_leave()->set_can_reconnect(action == livekit::LeaveRequest::RECONNECT);
    leave.mutable_leave()->set_action(action);
    // Written straight to the socket and not through deliver(): a participant without a connection
    // does not get the leave queued.
    if (s->ws) s->ws->sendBinaryMessage(frame(leave));
    if (action == livekit::LeaveRequest::RESUME) {
      // The participant stays: the client comes back with a resume.
      if (s->ws) s->ws->close();
      // If closing has already run suspend() through the disconnected signal, this call finds the
      // timer set and changes nothing. Otherwise it starts the wait.
      suspend(s);
      return;
    }
    gone(s);
  }
};

Server::Server(QString apiKey, QString apiSecret, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(this, std::move(apiKey), std::move(apiSecret))) {
  d->attach();
  // Fires for sockets that onTcpData() handed over, once their WebSocket handshake is complete.
  QObject::connect(&d->wsServer, &QWebSocketServer::newConnection, this, [this] {
    while (QWebSocket* ws = d->wsServer.nextPendingConnection()) d->onWebSocket(ws);
  });
}

Server::~Server() {
  // All media is closed before any session is deleted, because one participant's publisher pushes
  // into the appsrcs of the others.
  for (Impl::Session* s : d->sessions) d->closeMedia(s);
  // Ends sessions directly and not through gone(), so no updates, leaves or signals go out while
  // the server is being destroyed.
  while (!d->sessions.isEmpty()) {
    Impl::Session* s = d->sessions.takeFirst();
    if (s->ws) {
      QObject::disconnect(s->ws, nullptr, this, nullptr);
      s->ws->abort();
      delete s->ws;
    }
    delete s->grace;
    delete s;
  }
}

bool Server::useTls(const QString& certFile, const QString& keyFile) {
  // The listener is replaced below, which would lose a port already open.
  if (d->tcp->isListening()) return false;
  QFile certs(certFile);
  QFile keyText(keyFile);
  if (!certs.open(QIODevice::ReadOnly) || !keyText.open(QIODevice::ReadOnly)) return false;
  const QList<QSslCertificate> chain = QSslCertificate::fromData(certs.readAll(), QSsl::Pem);
  const QByteArray pem = keyText.readAll();
  // Tries the key as EC and then as RSA, since QSslKey must be told the algorithm. Any other kind
  // counts as unreadable.
  QSslKey key(pem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
  if (key.isNull()) key = QSslKey(pem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
  if (chain.isEmpty() || key.isNull()) return false;
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificateChain(chain);
  tls.setPrivateKey(key);
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients present no certificate
  auto server = std::make_unique<QSslServer>();
  server->setSslConfiguration(tls);
  // Destroys the plain listener along with its signal connection, so the new one needs attach()
  // again.
  d->tcp = std::move(server);
  d->secure = true;
  d->attach();
  return true;
}

// With port 0 the system picks one, and port() gives the real number once this has returned true.
bool Server::listen(quint16 port) { return d->tcp->listen(QHostAddress::LocalHost, port); }
quint16 Server::port() const { return d->tcp->serverPort(); }
QString Server::url() const {
  return (d->secure ? QStringLiteral("wss://127.0.0.1:%1") : QStringLiteral("ws://127.0.0.1:%1"))
      .arg(port());
}

// The values travel in the join message, so participants already in a room keep the ones they got.
void Server::setPing(int intervalSeconds, int timeoutSeconds) {
  d->pingInterval = intervalSeconds;
  d->pingTimeout = timeoutSeconds;
}

void Server::setAnswerPings(bool answer) { d->answerPings = answer; }

void Server::setResumeGrace(int ms) { d->resumeGraceMs = ms; }

bool Server::holdMedia(const QString& identity, bool hold) {
  Impl::Session* s = d->byIdentity(identity);
  if (!s) return false;
  if (!hold) {
    d->releaseHeld(s);
    return true;
  }
  // Covers the tracks forwarded at this moment. Tracks subscribed later flow freely.
  for (const auto& sender : s->senders) {
    GstElement* bin = GST_ELEMENT(gst_element_get_parent(sender.src));
    if (!bin) continue;
    GstElement* out = gst_bin_get_by_name(GST_BIN(bin), "out");
    gst_object_unref(bin);
    if (!out) continue;
    GstPad* pad = gst_element_get_static_pad(out, "src");
    gst_object_unref(out);
    // A blocking probe that returns OK keeps its pad blocked until it is removed. The pad is the
    // output of the queue, so media waits in front of it while signalling, which does not pass
    // here, goes on.
    const gulong probe = gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
    // Keeps the pad reference along with the probe id, since releaseHeld() needs both.
    s->held.emplace_back(pad, probe);
  }
  return true;
}

bool Server::dropConnection(const QString& identity) {
  Impl::Session* s = d->byIdentity(identity);
  // A participant already waiting for a resume has no connection to drop, so the answer is false.
  if (!s || !s->ws) return false;
  d->suspend(s);
  return true;
}

bool Server::endRoom(const QString& room) {
  bool any = false;
  // Walks a copy, because each leave removes its session from the real list.
  for (Impl::Session* s : QList<Impl::Session*>(d->sessions))
    if (s->room == room) {
      d->sendLeave(s, livekit::ROOM_DELETED);
      any = true;
    }
  // The name can be used again at once, and the next join gets a new room sid.
  d->roomSids.remove(room);
  return any;
}

bool Server::leave(const QString& identity, int reason, int action) {
  Impl::Session* s = d->byIdentity(identity);
  if (!s || !livekit::DisconnectReason_IsValid(reason) ||
      !livekit::LeaveRequest::Action_IsValid(action))
    return false;
  // A participant without a socket is already waiting for a resume, so asking it to resume again
  // is refused. The other actions remove it from the room all the same.
  if (action == livekit::LeaveRequest::RESUME && !s->ws) return false;
  d->sendLeave(s, static_cast<livekit::DisconnectReason>(reason),
               static_cast<livekit::LeaveRequest::Action>(action));
  return true;
}

QString Server::refreshToken(const QString& identity) {
  Impl::Session* s = d->byIdentity(identity);
  if (!s) return {};
  // Valid for an hour. The session's stored token stays as it was, so presentedToken() shows the
  // new one only after the client has come back with it.
  const QString fresh = makeToken(d->apiKey, d->apiSecret, identity,
                                  QString::fromStdString(s->info.name()), s->room, 3600);
  livekit::SignalResponse response;
  response.set_refresh_token(bytes(fresh));
  d->sendTo(s, response);
  return fresh;
}

QString Server::presentedToken(const QString& identity) const {
  Impl::Session* s = d->byIdentity(identity);
  return s ? s->token : QString();
}

void Server::refuseIdentity(const QString& identity) { d->refused.insert(identity); }

bool Server::setSpeakers(const QString& room, const QHash<QString, float>& levels) {
  livekit::SignalResponse response;
  bool any = false;
  // Lists the whole room, not just the speakers. With levels holding only Alice, Bob is sent as
  // inactive at level 0, which ends his speaking state on the clients.
  for (auto* s : d->sessions) {
    if (s->room != room) continue;
    any = true;
    const QString identity = QString::fromStdString(s->info.identity());
    auto* speaker = response.mutable_speakers_changed()->add_speakers();
    speaker->set_sid(s->info.sid());
    speaker->set_active(levels.contains(identity));
    speaker->set_level(levels.value(identity, 0.0f));
  }
  if (any) d->broadcast(room, response, nullptr);
  return any;
}

bool Server::setConnectionQuality(const QString& identity, int quality) {
  Impl::Session* s = d->byIdentity(identity);
  if (!s || !livekit::ConnectionQuality_IsValid(quality)) return false;
  livekit::SignalResponse response;
  auto* update = response.mutable_connection_quality()->add_updates();
  update->set_participant_sid(s->info.sid());
  update->set_quality(static_cast<livekit::ConnectionQuality>(quality));
  // Excellent scores 4.5 and good 3.5, while poor and lost share 1.5. The participant itself gets
  // the update as well.
  update->set_score(quality == livekit::EXCELLENT ? 4.5f : quality == livekit::GOOD ? 3.5f : 1.5f);
  d->broadcast(s->room, response, nullptr);
  return true;
}

namespace {

// Drops every `every`th RTP packet that passes a pad; 0 lets all pass.
struct PacketDrop {
  // Both are atomic because the server's thread sets the rate while a streaming thread counts
  // packets.
  std::atomic<int> every{0};
  std::atomic<unsigned> seen{0};
};

GstPadProbeReturn dropPacket(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* drop = static_cast<PacketDrop*>(data);
  const int every = drop->every.load();
  // With every at 3, packets 3, 6 and 9 are dropped. The counter stands still while every is 0,
  // and it is not reset when the rate changes.
  if (every > 0 && ++drop->seen % unsigned(every) == 0) return GST_PAD_PROBE_DROP;
  return GST_PAD_PROBE_OK;
}

}  // namespace

bool Server::dropForwardedPackets(const QString& identity, int every) {
  Impl::Session* s = d->byIdentity(identity);
  if (!s || every < 0) return false;
  // After the payloader, so that the subscriber sees the gaps in the
  // sequence numbers as lost packets.
  for (const auto& sender : s->senders) {
    GstObject* bin = gst_element_get_parent(sender.src);
    if (!bin) continue;
    if (GstPad* out = gst_element_get_static_pad(GST_ELEMENT(bin), "src")) {
      // The counter is stored on the pad, so a repeated call changes the rate of the existing
      // probe and does not add a second one that would drop packets too.
      auto* drop = static_cast<PacketDrop*>(g_object_get_data(G_OBJECT(out), "kiv-packet-drop"));
      if (!drop) {
        drop = new PacketDrop();
        g_object_set_data(G_OBJECT(out), "kiv-packet-drop", drop);
        // The probe owns the PacketDrop and frees it through the destroy callback, so the pointer
        // kept on the pad is valid as long as the probe stays.
        gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, dropPacket, drop,
                          [](gpointer data) { delete static_cast<PacketDrop*>(data); });
      }
      drop->every.store(every);
      gst_object_unref(out);
    }
    gst_object_unref(bin);
  }
  return true;
}

// Includes participants that lost their connection and are still within the grace period.
QStringList Server::participants(const QString& room) const {
  QStringList out;
  for (auto* s : d->sessions)
    if (s->room == room) out.push_back(QString::fromStdString(s->info.identity()));
  return out;
}

}  // namespace kivtestlivekit
