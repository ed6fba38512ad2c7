#include "kivtestlivekit/server.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QTcpServer>
#include <QTimer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <utility>

#include "livekit_signal.pb.h"

namespace kivtestlivekit {

namespace {

constexpr auto kB64 = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QByteArray sign(const QByteArray& input, const QString& secret) {
  return QMessageAuthenticationCode::hash(input, secret.toUtf8(), QCryptographicHash::Sha256);
}

bool sameBytes(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string bytes(const QString& s) { return s.toStdString(); }

QByteArray frame(const livekit::SignalResponse& response) {
  const std::string out = response.SerializeAsString();
  return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

}  // namespace

QString makeToken(const QString& apiKey, const QString& apiSecret, const QString& identity,
                  const QString& name, const QString& room, qint64 ttlSeconds) {
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  const QJsonObject header{{"alg", "HS256"}, {"typ", "JWT"}};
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
  auto fail = [why](const char* text) {
    if (why) *why = QString::fromLatin1(text);
    return Grant{};
  };
  const QList<QByteArray> parts = token.split('.');
  if (parts.size() != 3) return fail("invalid authorization token");
  const auto header =
      QJsonDocument::fromJson(QByteArray::fromBase64(parts[0], QByteArray::Base64UrlEncoding))
          .object();
  if (header.value("alg").toString() != QLatin1String("HS256"))
    return fail("invalid authorization token");
  const QByteArray mac = QByteArray::fromBase64(parts[2], QByteArray::Base64UrlEncoding);
  if (!sameBytes(mac, sign(parts[0] + '.' + parts[1], apiSecret)))
    return fail("invalid token signature");
  const auto payload =
      QJsonDocument::fromJson(QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding))
          .object();
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  if (payload.value("iss").toString() != apiKey) return fail("unknown API key");
  if (!payload.contains("exp") || qint64(payload.value("exp").toDouble()) < now)
    return fail("token expired");
  if (payload.contains("nbf") && qint64(payload.value("nbf").toDouble()) > now + 5)
    return fail("token not valid yet");
  const auto video = payload.value("video").toObject();
  if (!video.value("roomJoin").toBool() || video.value("room").toString().isEmpty())
    return fail("permissions denied");
  Grant grant{payload.value("sub").toString(), payload.value("name").toString(),
              video.value("room").toString()};
  if (grant.identity.isEmpty()) return fail("identity required");
  return grant;
}

struct Server::Impl {
  struct Session {
    QWebSocket* ws = nullptr;
    livekit::ParticipantInfo info;
    QString room;
    QString token;  // what the current signalling connection presented
    // Without a socket the participant waits for a resume until this fires;
    // what it would have been sent is kept for then.
    QTimer* grace = nullptr;
    QList<QByteArray> queued;
  };

  Server* q;
  QString apiKey;
  QString apiSecret;
  QTcpServer tcp;
  QWebSocketServer wsServer{QStringLiteral("kiv-test-livekit"), QWebSocketServer::NonSecureMode};
  QList<Session*> sessions;  // in joining order
  QHash<QString, QString> roomSids;
  QSet<QString> refused;
  int pingInterval = 5;
  int pingTimeout = 15;
  int resumeGraceMs = 15000;
  bool answerPings = true;
  int counter = 0;

  Impl(Server* server, QString key, QString secret)
      : q(server), apiKey(std::move(key)), apiSecret(std::move(secret)) {}

  QString nextId(const char* prefix) {
    return QString::fromLatin1(prefix) + QString::number(++counter);
  }

  // The token comes in the query or, as newer clients send it, as a bearer
  // authorization header.
  Grant check(const QUrl& url, const QByteArray& authorization, QString* why) {
    QString token =
        QUrlQuery(url).queryItemValue(QStringLiteral("access_token"), QUrl::FullyDecoded);
    if (token.isEmpty() && authorization.startsWith("Bearer "))
      token = QString::fromLatin1(authorization.mid(7).trimmed());
    if (token.isEmpty()) {
      *why = QStringLiteral("no authorization token");
      return {};
    }
    Grant grant = verifyToken(token.toUtf8(), apiKey, apiSecret, why);
    if (!grant.identity.isEmpty() && refused.contains(grant.identity)) {
      *why = QStringLiteral("permissions denied");
      return {};
    }
    return grant;
  }

  // Reads the HTTP request without consuming it, so the WebSocket server
  // still sees the whole upgrade when the token is good.
  void onTcpData(QTcpSocket* socket) {
    const QByteArray head = socket->peek(16384);
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
      if (head.size() >= 16384) socket->abort();
      return;
    }
    QObject::disconnect(socket, &QTcpSocket::readyRead, q, nullptr);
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
      socket->disconnectFromHost();
    };
    if (path == QLatin1String("/rtc/validate")) {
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
    if (grant.identity.isEmpty()) {
      socket->read(end + 4);
      reply("401 Unauthorized", why);
      return;
    }
    // The WebSocket takes the socket over and ends it itself.
    QObject::disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    wsServer.handleConnection(socket);
  }

  Session* byIdentity(const QString& identity) {
    for (auto* s : sessions)
      if (QString::fromStdString(s->info.identity()) == identity) return s;
    return nullptr;
  }

  void deliver(Session* s, const QByteArray& out) {
    if (s->ws)
      s->ws->sendBinaryMessage(out);
    else if (s->grace)
      s->queued.push_back(out);
  }

  void sendTo(Session* s, const livekit::SignalResponse& response) { deliver(s, frame(response)); }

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
    if (QWebSocket* ws = s->ws) {
      s->ws = nullptr;
      QObject::disconnect(ws, nullptr, q, nullptr);
      if (ws->state() == QAbstractSocket::ConnectedState) ws->abort();
      ws->deleteLater();
    }
    if (s->grace) return;
    s->grace = new QTimer(q);
    s->grace->setSingleShot(true);
    QObject::connect(s->grace, &QTimer::timeout, q, [this, s] { gone(s); });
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
    if (!s || s->room != grant.room ||
        QString::fromStdString(s->info.identity()) != grant.identity) {
      livekit::SignalResponse leave;
      leave.mutable_leave()->set_reason(livekit::STATE_MISMATCH);
      leave.mutable_leave()->set_can_reconnect(true);
      leave.mutable_leave()->set_action(livekit::LeaveRequest::RECONNECT);
      ws->sendBinaryMessage(frame(leave));
      ws->close();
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
    s->token = token;
    attach(s, ws);
    livekit::SignalResponse answer;
    answer.mutable_reconnect();
    sendTo(s, answer);
    for (const QByteArray& out : std::exchange(s->queued, {})) ws->sendBinaryMessage(out);
    emit q->participantResumed(s->room, grant.identity);
  }

  void announce(Session* s) {
    livekit::SignalResponse update;
    *update.mutable_update()->add_participants() = s->info;
    broadcast(s->room, update, s);
  }

  void onWebSocket(QWebSocket* ws) {
    QString why;
    const QByteArray authorization = ws->request().rawHeader("Authorization");
    const Grant grant = check(ws->requestUrl(), authorization, &why);
    if (grant.identity.isEmpty()) {
      ws->close(QWebSocketProtocol::CloseCodePolicyViolated, why);
      ws->deleteLater();
      return;
    }
    const QUrlQuery query(ws->requestUrl());
    QString token = query.queryItemValue(QStringLiteral("access_token"), QUrl::FullyDecoded);
    if (token.isEmpty()) token = QString::fromLatin1(authorization.mid(7).trimmed());
    if (query.queryItemValue(QStringLiteral("reconnect")) == QLatin1String("1")) {
      onResume(ws, grant, query.queryItemValue(QStringLiteral("sid")), token);
      return;
    }
    // A second connection with the same identity replaces the first.
    if (Session* old = byIdentity(grant.identity); old && old->room == grant.room)
      sendLeave(old, livekit::DUPLICATE_IDENTITY);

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
    for (auto* other : sessions)
      if (other->room == grant.room) *j->add_other_participants() = other->info;
    j->mutable_room()->set_num_participants(uint32_t(j->other_participants_size() + 1));
    j->set_server_version("kiv-test-livekit");
    j->set_ping_interval(pingInterval);
    j->set_ping_timeout(pingTimeout);
    j->mutable_server_info()->set_version("kiv-test-livekit");
    j->mutable_server_info()->set_protocol(15);
    sessions.push_back(s);
    attach(s, ws);
    sendTo(s, join);
    announce(s);
    emit q->participantJoined(s->room, grant.identity);
  }

  void onRequest(Session* s, const QByteArray& data) {
    livekit::SignalRequest request;
    if (!request.ParseFromArray(data.constData(), int(data.size()))) return;
    switch (request.message_case()) {
      case livekit::SignalRequest::kPing: {
        if (!answerPings) break;
        livekit::SignalResponse pong;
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
        gone(s);
        break;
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
        published.mutable_track_published()->set_cid(add.cid());
        *published.mutable_track_published()->mutable_track() = *track;
        s->info.set_version(s->info.version() + 1);
        sendTo(s, published);
        announce(s);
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
    const auto it = std::find(sessions.begin(), sessions.end(), s);
    if (it == sessions.end()) return;
    sessions.erase(it);
    if (QWebSocket* ws = s->ws) {
      s->ws = nullptr;
      QObject::disconnect(ws, nullptr, q, nullptr);
      if (ws->state() == QAbstractSocket::ConnectedState) ws->close();
      ws->deleteLater();
    }
    if (QTimer* grace = std::exchange(s->grace, nullptr)) {
      grace->stop();
      grace->deleteLater();
    }
    s->info.set_state(livekit::ParticipantInfo::DISCONNECTED);
    s->info.set_version(s->info.version() + 1);
    announce(s);
    const QString room = s->room;
    const QString identity = QString::fromStdString(s->info.identity());
    delete s;
    emit q->participantLeft(room, identity);
  }

  void sendLeave(Session* s, livekit::DisconnectReason reason,
                 livekit::LeaveRequest::Action action = livekit::LeaveRequest::DISCONNECT) {
    livekit::SignalResponse leave;
    leave.mutable_leave()->set_reason(reason);
    leave.mutable_leave()->set_can_reconnect(action == livekit::LeaveRequest::RECONNECT);
    leave.mutable_leave()->set_action(action);
    if (s->ws) s->ws->sendBinaryMessage(frame(leave));
    if (action == livekit::LeaveRequest::RESUME) {
      // The participant stays: the client comes back with a resume.
      if (s->ws) s->ws->close();
      suspend(s);
      return;
    }
    gone(s);
  }
};

Server::Server(QString apiKey, QString apiSecret, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(this, std::move(apiKey), std::move(apiSecret))) {
  QObject::connect(&d->tcp, &QTcpServer::pendingConnectionAvailable, this, [this] {
    while (QTcpSocket* socket = d->tcp.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::readyRead, this,
                       [this, socket] { d->onTcpData(socket); });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  QObject::connect(&d->wsServer, &QWebSocketServer::newConnection, this, [this] {
    while (QWebSocket* ws = d->wsServer.nextPendingConnection()) d->onWebSocket(ws);
  });
}

Server::~Server() {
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

bool Server::listen(quint16 port) { return d->tcp.listen(QHostAddress::LocalHost, port); }
quint16 Server::port() const { return d->tcp.serverPort(); }
QString Server::url() const { return QStringLiteral("ws://127.0.0.1:%1").arg(port()); }

void Server::setPing(int intervalSeconds, int timeoutSeconds) {
  d->pingInterval = intervalSeconds;
  d->pingTimeout = timeoutSeconds;
}

void Server::setAnswerPings(bool answer) { d->answerPings = answer; }

void Server::setResumeGrace(int ms) { d->resumeGraceMs = ms; }

bool Server::dropConnection(const QString& identity) {
  Impl::Session* s = d->byIdentity(identity);
  if (!s || !s->ws) return false;
  d->suspend(s);
  return true;
}

bool Server::endRoom(const QString& room) {
  bool any = false;
  for (Impl::Session* s : QList<Impl::Session*>(d->sessions))
    if (s->room == room) {
      d->sendLeave(s, livekit::ROOM_DELETED);
      any = true;
    }
  d->roomSids.remove(room);
  return any;
}

bool Server::leave(const QString& identity, int reason, int action) {
  Impl::Session* s = d->byIdentity(identity);
  if (!s || !livekit::DisconnectReason_IsValid(reason) ||
      !livekit::LeaveRequest::Action_IsValid(action))
    return false;
  if (action == livekit::LeaveRequest::RESUME && !s->ws) return false;
  d->sendLeave(s, static_cast<livekit::DisconnectReason>(reason),
               static_cast<livekit::LeaveRequest::Action>(action));
  return true;
}

QString Server::refreshToken(const QString& identity) {
  Impl::Session* s = d->byIdentity(identity);
  if (!s) return {};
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
  update->set_score(quality == livekit::EXCELLENT ? 4.5f : quality == livekit::GOOD ? 3.5f : 1.5f);
  d->broadcast(s->room, response, nullptr);
  return true;
}

QStringList Server::participants(const QString& room) const {
  QStringList out;
  for (auto* s : d->sessions)
    if (s->room == room) out.push_back(QString::fromStdString(s->info.identity()));
  return out;
}

}  // namespace kivtestlivekit
