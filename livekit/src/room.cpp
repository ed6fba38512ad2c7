/*
 * Runs the client's side of a room connection: protobuf messages over a WebSocket, with the media
 * work handed to RoomMedia. The state in Impl decides what a socket event, timer or message means;
 * it goes from Disconnected to Connecting on connect(), to Connected on the server's join answer,
 * and to Reconnecting and back when signalling is lost. Incoming frames enter through onMessage(),
 * and requests leave through send(), which queues them during a resume. A connection that ends
 * clears its state before it signals, so a slot may call connect() again.
 */
#include "kivlivekit/room.h"

#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

#include <algorithm>
#include <utility>

#include "livekit_signal.pb.h"
#include "room_media.h"

Q_DECLARE_LOGGING_CATEGORY(lcLiveKit)

namespace kivlivekit {

namespace {

// The signalling protocol version this client speaks.
constexpr int kProtocolVersion = 15;
// How long one resume attempt may take to get the server's answer.
constexpr int kResumeAttemptMs = 10000;
// The protocol's reconnect reasons sent with a resume.
constexpr int kResumeUnknown = 0;
constexpr int kResumeSignalLost = 1;

// A wire value with no case here, such as one a newer server adds, becomes Unknown, which
// isRetryable() counts as worth another join.
DisconnectReason fromWire(livekit::DisconnectReason reason) {
  switch (reason) {
    case livekit::CLIENT_INITIATED:
      return DisconnectReason::ClientInitiated;
    case livekit::DUPLICATE_IDENTITY:
      return DisconnectReason::DuplicateIdentity;
    case livekit::SERVER_SHUTDOWN:
      return DisconnectReason::ServerShutdown;
    case livekit::PARTICIPANT_REMOVED:
      return DisconnectReason::ParticipantRemoved;
    case livekit::ROOM_DELETED:
      return DisconnectReason::RoomDeleted;
    case livekit::STATE_MISMATCH:
      return DisconnectReason::StateMismatch;
    case livekit::JOIN_FAILURE:
      return DisconnectReason::JoinFailure;
    case livekit::MIGRATION:
      return DisconnectReason::Migration;
    case livekit::SIGNAL_CLOSE:
      return DisconnectReason::SignalClose;
    case livekit::ROOM_CLOSED:
      return DisconnectReason::RoomClosed;
    case livekit::CONNECTION_TIMEOUT:
      return DisconnectReason::ConnectionTimeout;
    case livekit::MEDIA_FAILURE:
      return DisconnectReason::MediaFailure;
    default:
      return DisconnectReason::Unknown;
  }
}

ConnectionQuality fromWire(livekit::ConnectionQuality quality) {
  switch (quality) {
    case livekit::POOR:
      return ConnectionQuality::Poor;
    case livekit::GOOD:
      return ConnectionQuality::Good;
    case livekit::EXCELLENT:
      return ConnectionQuality::Excellent;
    case livekit::LOST:
      return ConnectionQuality::Lost;
    default:
      return ConnectionQuality::Unknown;
  }
}

// A source without a case gives Unknown, so callers must be ready for a track of no known source.
TrackSource fromWire(livekit::TrackSource source) {
  switch (source) {
    case livekit::CAMERA:
      return TrackSource::Camera;
    case livekit::MICROPHONE:
      return TrackSource::Microphone;
    case livekit::SCREEN_SHARE:
      return TrackSource::ScreenShare;
    case livekit::SCREEN_SHARE_AUDIO:
      return TrackSource::ScreenShareAudio;
    default:
      return TrackSource::Unknown;
  }
}

QString text(const std::string& s) { return QString::fromStdString(s); }

// The system's CAs plus the one the rest of the program trusts as well
// (KIV_EXTRA_CA_FILE: private deployments and tests); verification stays on.
QSslConfiguration tlsConfiguration() {
  // Read afresh for each socket and each validate request. A file that cannot be opened, or that
  // holds no PEM certificate, changes nothing and raises no error.
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  const QString extra = qEnvironmentVariable("KIV_EXTRA_CA_FILE");
  if (!extra.isEmpty()) {
    QFile file(extra);
    if (file.open(QIODevice::ReadOnly)) {
      const QList<QSslCertificate> added = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
      if (!added.isEmpty()) tls.addCaCertificates(added);
    }
  }
  return tls;
}

// Fills what the server says of a participant; speaking and quality are kept,
// they come from their own messages.
void apply(Participant& p, const livekit::ParticipantInfo& info) {
  p.sid = text(info.sid());
  p.identity = text(info.identity());
  p.name = text(info.name());
  // What the media side knows of a track stays with it.
  const QList<TrackPublication> before = p.tracks;
  // The list is rebuilt from the message, so a track the server no longer names drops out. A track
  // still named is matched by sid and gets its trackId and subscribed back; a new one keeps the
  // defaults.
  p.tracks.clear();
  for (const auto& t : info.tracks()) {
    TrackPublication pub;
    pub.sid = text(t.sid());
    pub.name = text(t.name());
    // Any type other than VIDEO counts as audio.
    pub.kind = t.type() == livekit::VIDEO ? TrackKind::Video : TrackKind::Audio;
    pub.source = fromWire(t.source());
    pub.muted = t.muted();
    pub.width = int(t.width());
    pub.height = int(t.height());
    for (const auto& old : before)
      if (old.sid == pub.sid) {
        pub.trackId = old.trackId;
        pub.subscribed = old.subscribed;
      }
    p.tracks.push_back(pub);
  }
}

bool isLoopbackHost(const QString& host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  // QHostAddress reads literal addresses and looks nothing up, so a name that merely resolves to
  // the loopback interface comes out null and does not count.
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

}  // namespace

// Separates the reasons after which joining again makes sense from the final ones. rejoinReason()
// depends on Disconnected being in the first group, as it uses that value to ask for a rejoin.
// ReconnectAttemptsExceeded is in the second.
bool isRetryable(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::Disconnected:
    case DisconnectReason::StateMismatch:
    case DisconnectReason::ServerShutdown:
    case DisconnectReason::Unknown:
      return true;
    default:
      return false;
  }
}

// The strings are literals: the pointer stays valid and must not be freed. A value outside the
// enumerators ends at the last return.
const char* reasonName(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::Unknown:
      return "unknown";
    case DisconnectReason::ClientInitiated:
      return "client initiated";
    case DisconnectReason::DuplicateIdentity:
      return "duplicate identity";
    case DisconnectReason::ServerShutdown:
      return "server shutdown";
    case DisconnectReason::ParticipantRemoved:
      return "participant removed";
    case DisconnectReason::RoomDeleted:
      return "room deleted";
    case DisconnectReason::StateMismatch:
      return "state mismatch";
    case DisconnectReason::JoinFailure:
      return "join failure";
    case DisconnectReason::Migration:
      return "migration";
    case DisconnectReason::SignalClose:
      return "signal close";
    case DisconnectReason::RoomClosed:
      return "room closed";
    case DisconnectReason::ConnectionTimeout:
      return "connection timeout";
    case DisconnectReason::MediaFailure:
      return "media failure";
    case DisconnectReason::Disconnected:
      return "disconnected";
    case DisconnectReason::SignalingConnectionFailure:
      return "signaling connection failure";
    case DisconnectReason::ReconnectAttemptsExceeded:
      return "reconnect attempts exceeded";
  }
  return "unknown";
}

// The access token travels in the request's query, so an unencrypted connection is accepted only
// to this machine. wss passes for any host and ws passes for localhost; ws to another name fails,
// and so does https.
bool isAllowedAddress(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("wss")) return true;
  return scheme == QLatin1String("ws") && isLoopbackHost(url.host());
}

// Holds the room's state and does the work behind Room's methods. RoomMedia is given the addresses
// of local and remotes, and lambdas capture this object, so it must not be moved, and media has to
// go before those two are cleared.
struct Room::Impl {
  explicit Impl(Room* room) : q(room) {}

  Room* q;
  QWebSocket* ws = nullptr;
  QNetworkAccessManager* http = nullptr;
  ConnectionState state = ConnectionState::Disconnected;
  QUrl rtcBase;   // <url>/rtc without a query
  QString token;  // the access token, replaced by the server's refreshes: never logged
  QString roomName;
  QString roomSid;
  Participant local;
  QList<Participant> remotes;
  QStringList speakers;
  QTimer pingTimer;
  QTimer pongTimeout;
  std::unique_ptr<detail::RoomMedia> media;
  // Resuming after a lost signalling connection.
  QList<int> reconnectDelays{0, 300, 1200, 2700, 4800, 7000, 7000, 7000, 7000, 7000};
  // Index of the next delay and, at the same time, the number of attempts scheduled since the
  // loss; startResume() sets it back to 0.
  int attempt = 0;
  int resumeReason = kResumeSignalLost;
  QTimer retryTimer;
  QTimer attemptTimeout;
  // Tells a late validate answer from the socket it was asked for.
  int socketGeneration = 0;
  // Frames held back by send(), oldest first. onResumed() sends them, reset() throws them away.
  QList<QByteArray> whileResuming;

  // The signalling request; carries the token, so it is never logged.
  QUrl requestUrl(bool resume) const {
    // Serves the join, the resume and the validate question after either. A resume names our
    // participant by sid, so local has to keep its value during Reconnecting; reset() clears it
    // only when the connection has ended.
    QUrl rtc = rtcBase;
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("access_token"), token);
    query.addQueryItem(QStringLiteral("auto_subscribe"), QStringLiteral("1"));
    query.addQueryItem(QStringLiteral("sdk"), QStringLiteral("cpp"));
    query.addQueryItem(QStringLiteral("version"), QStringLiteral("0.1.0"));
    query.addQueryItem(QStringLiteral("protocol"), QString::number(kProtocolVersion));
    query.addQueryItem(QStringLiteral("adaptive_stream"), QStringLiteral("0"));
    if (resume) {
      query.addQueryItem(QStringLiteral("reconnect"), QStringLiteral("1"));
      query.addQueryItem(QStringLiteral("sid"), local.sid);
      query.addQueryItem(QStringLiteral("reconnect_reason"), QString::number(resumeReason));
    }
    rtc.setQuery(query);
    return rtc;
  }

  // Overwrites ws, so an earlier socket must have gone through dropSocket() first. Nothing is
  // known yet on return: messages arrive in onMessage() and a close in onSocketClosed().
  void openSocket(bool resume) {
    ++socketGeneration;
    ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, q);
    QObject::connect(ws, &QWebSocket::binaryMessageReceived, q,
                     [this](const QByteArray& bytes) { onMessage(bytes); });
    QObject::connect(ws, &QWebSocket::disconnected, q, [this] { onSocketClosed(); });
    ws->setSslConfiguration(tlsConfiguration());
    ws->open(QNetworkRequest(requestUrl(resume)));
  }

  // Sees only closes we did not start, because dropSocket() cuts this connection before it closes
  // a socket. A close before the server's answer leads to the validate question, one after it to a
  // resume.
  void onSocketClosed() {
    switch (state) {
      case ConnectionState::Connecting:
        explainRefusal();
        break;
      case ConnectionState::Connected:
        startResume(kResumeSignalLost);
        break;
      case ConnectionState::Reconnecting:
        explainRefusal();
        break;
      case ConnectionState::Disconnected:
        break;
    }
  }

  // The signalling connection is gone but the server keeps our participant
  // for a while: open a new one for the same participant.
  void startResume(int reason) {
    // A closed socket and the keep-alive timeout can both report the same loss; the second finds
    // the state changed and does nothing.
    if (state != ConnectionState::Connected) return;
    state = ConnectionState::Reconnecting;
    resumeReason = reason;
    attempt = 0;
    // Pings sent during the resume would pile up in whileResuming, and the pong timeout has no
    // meaning without a connection.
    pingTimer.stop();
    pongTimeout.stop();
    dropSocket(false);
    qCInfo(lcLiveKit, "signalling connection lost, resuming");
    // A slot on reconnecting() may delete the room or call disconnect(), and in both cases no
    // attempt may follow.
    QPointer<Room> alive(q);
    emit q->reconnecting();
    if (alive && state == ConnectionState::Reconnecting) scheduleAttempt();
  }

  // Drops what the last attempt left and waits for the next delay. With the default list the first
  // attempt comes after 0 ms, the second after 300 and the third after 1200. When the tenth has
  // failed, attempt is 10, the size of the list, and the room gives up. An empty list gives up at
  // once.
  void scheduleAttempt() {
    attemptTimeout.stop();
    dropSocket(false);
    if (attempt >= reconnectDelays.size()) {
      qCInfo(lcLiveKit, "giving up resuming after %d attempts", attempt);
      finish(DisconnectReason::ReconnectAttemptsExceeded);
      return;
    }
    // A negative delay counts as 0. The counter goes up after the lookup, so the log in
    // tryResume() counts from 1.
    retryTimer.start(std::max(0, reconnectDelays[attempt]));
    ++attempt;
  }

  void tryResume() {
    if (state != ConnectionState::Reconnecting) return;
    qCInfo(lcLiveKit, "resume attempt %d", attempt);
    openSocket(true);
    // Covers the time from opening the socket to the server's reconnect message. If it runs out,
    // the timer's slot schedules the next attempt, which drops this socket.
    attemptTimeout.start(kResumeAttemptMs);
  }

  void onResumed() {
    attemptTimeout.stop();
    state = ConnectionState::Connected;
    attempt = 0;
    pingTimer.start();
    pongTimeout.start();
    qCInfo(lcLiveKit, "signalling connection resumed");
    // The queue is emptied before the first frame is sent, and frames keep the order in which they
    // were queued. They go out before reconnected(), so requests made by its slots come after
    // them.
    for (const QByteArray& frame : std::exchange(whileResuming, {}))
      if (ws) ws->sendBinaryMessage(frame);
    emit q->reconnected();
  }

  // While the signalling resumes, requests (the media's offers, candidates,
  // mutes) wait for the resumed connection.
  void send(const livekit::SignalRequest& request, bool now = false) {
    const std::string bytes = request.SerializeAsString();
    const QByteArray frame(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // now is for the leave messages of a room that is giving up: in the queue they would be
    // cleared by reset() and never sent.
    if (state == ConnectionState::Reconnecting && !now) {
      whileResuming.push_back(frame);
      return;
    }
    // Without a socket the frame is dropped, and the caller is not told.
    if (ws) ws->sendBinaryMessage(frame);
  }

  // Lets the socket finish its close on its own, away from our slots.
  void dropSocket(bool graceful) {
    if (!ws) return;
    QWebSocket* old = ws;
    ws = nullptr;
    // Our slots are cut off before the close, or it would come back through onSocketClosed() and
    // be taken for a lost connection.
    QObject::disconnect(old, nullptr, q, nullptr);
    QObject::connect(old, &QWebSocket::disconnected, old, &QObject::deleteLater);
    // A graceful close lets the socket live until its closing handshake is over, so a leave sent
    // just before can still go out. abort() cuts at once; a socket that never connected may not
    // emit disconnected, hence the direct deleteLater(). Asking for deletion twice does no harm.
    if (graceful && old->state() == QAbstractSocket::ConnectedState) {
      old->close();
    } else {
      old->abort();
      old->deleteLater();
    }
  }

  void reset() {
    // media goes first because it was given the addresses of local and remotes, which are emptied
    // below. The token is left to the callers, who clear it themselves.
    media.reset();
    pingTimer.stop();
    pongTimeout.stop();
    retryTimer.stop();
    attemptTimeout.stop();
    whileResuming.clear();
    remotes.clear();
    speakers.clear();
    local = Participant{};
    roomName.clear();
    roomSid.clear();
  }

  // Ends the connection for any cause but the caller's own disconnect(). The state changes first,
  // so a nested call returns at once, and the signal comes last, when the room is ready for a new
  // connect(). A room that was still Connecting reports connectFailed instead of disconnected.
  void finish(DisconnectReason reason) {
    if (state == ConnectionState::Disconnected) return;
    const bool joined = state != ConnectionState::Connecting;
    state = ConnectionState::Disconnected;
    dropSocket(false);
    reset();
    token.clear();
    qCInfo(lcLiveKit, "room connection ended: %s", reasonName(reason));
    if (joined)
      emit q->disconnected(reason);
    else
      emit q->connectFailed(ConnectError::Unreachable, reason, QString());
  }

  // The WebSocket closed before the server answered (a join or a resume):
  // ask the server why, as the protocol's validate endpoint tells a refused
  // token from a dead server. A resume that is not refused tries again.
  void explainRefusal() {
    const bool resume = state == ConnectionState::Reconnecting;
    // Turns the signalling request into its HTTP counterpart: wss with the path /rtc becomes https
    // with /rtc/validate, and ws becomes http. The query stays as it is, token and resume fields
    // included.
    const QUrl validate = [this, resume] {
      QUrl u = requestUrl(resume);
      u.setScheme(u.scheme() == QLatin1String("wss") ? QStringLiteral("https")
                                                     : QStringLiteral("http"));
      u.setPath(u.path() + QStringLiteral("/validate"));
      return u;
    }();
    dropSocket(false);
    // The validate request has its own limit of 10 seconds. With attemptTimeout still running,
    // both could schedule an attempt, and one lost socket would use up two delays.
    if (resume) attemptTimeout.stop();
    const int generation = socketGeneration;
    if (!http) http = new QNetworkAccessManager(q);
    QNetworkRequest request(validate);
    request.setSslConfiguration(tlsConfiguration());
    request.setTransferTimeout(10000);
    QNetworkReply* reply = http->get(request);
    QObject::connect(reply, &QNetworkReply::finished, q, [this, reply, resume, generation] {
      reply->deleteLater();
      // A newer socket has been opened since, and this answer says nothing about it.
      if (generation != socketGeneration) return;
      // When no HTTP answer came, as with a dead server or a timeout, the attribute is missing and
      // status is 0. That takes the branches for an unreachable server.
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      if (resume) {
        if (state != ConnectionState::Reconnecting) return;
        if (status == 401 || status == 403) {
          qCInfo(lcLiveKit, "the server refused the access token on resume (HTTP %d)", status);
          finish(DisconnectReason::JoinFailure);
        } else {
          scheduleAttempt();
        }
        return;
      }
      if (state != ConnectionState::Connecting) return;
      state = ConnectionState::Disconnected;
      token.clear();
      if (status == 401 || status == 403) {
        // The body is the server's own explanation; the caller gets no more than its first 512
        // bytes.
        const QString why = QString::fromUtf8(reply->readAll().left(512)).trimmed();
        qCInfo(lcLiveKit, "the server refused the access token (HTTP %d)", status);
        emit q->connectFailed(ConnectError::NotAllowed, DisconnectReason::JoinFailure, why);
      } else {
        qCInfo(lcLiveKit, "no signalling connection (HTTP %d)", status);
        emit q->connectFailed(ConnectError::Unreachable,
                              DisconnectReason::SignalingConnectionFailure, QString());
      }
    });
  }

  void onJoin(const livekit::JoinResponse& join) {
    roomName = text(join.room().name());
    roomSid = text(join.room().sid());
    apply(local, join.participant());
    for (const auto& other : join.other_participants()) {
      Participant p;
      apply(p, other);
      remotes.push_back(p);
    }
    state = ConnectionState::Connected;
    // Values of zero or less fall back to 5 and 15 seconds. The timeout spans several pings: with
    // the defaults, pings go out after 5 and 10 seconds, and a connection with no pong by 15
    // counts as lost.
    const int interval = join.ping_interval() > 0 ? join.ping_interval() : 5;
    const int timeout = join.ping_timeout() > 0 ? join.ping_timeout() : 15;
    pingTimer.setInterval(interval * 1000);
    pongTimeout.setInterval(timeout * 1000);
    pingTimer.start();
    pongTimeout.start();
    // Made after local and remotes have been filled from the answer. Its requests go through
    // send(), so they wait in the queue while signalling resumes.
    media = std::make_unique<detail::RoomMedia>(
        q, &local, &remotes, [this](const livekit::SignalRequest& r) { send(r); });
    media->setOutput(MediaDevices::defaultOutputDevice());
    media->start(join.subscriber_primary());
    qCInfo(lcLiveKit, "joined room with %d other participants", int(remotes.size()));
    emit q->connected();
  }

  // The pointer leads to local or into the remotes list and is good only until that list next
  // changes. An unknown sid gives null.
  Participant* find(const QString& sid) {
    if (sid == local.sid) return &local;
    for (auto& p : remotes)
      if (p.sid == sid) return &p;
    return nullptr;
  }

  void onUpdate(const livekit::ParticipantUpdate& update) {
    // applyUpdate() overwrites the track lists, so the sids each remote had are noted first. The
    // media side gets these old sets once the update is in place, unless a slot has ended the
    // connection meanwhile.
    QHash<QString, QStringList> before;
    for (const auto& p : remotes) {
      QStringList sids;
      for (const auto& t : p.tracks) sids.push_back(t.sid);
      before.insert(p.sid, sids);
    }
    QPointer<Room> alive(q);
    applyUpdate(update);
    if (alive && state == ConnectionState::Connected && media) media->remotesChanged(before);
  }

  // Sorts each entry into gone, new or changed, and signals only after the lists have been brought
  // up to date, so that a slot sees the new state.
  void applyUpdate(const livekit::ParticipantUpdate& update) {
    QPointer<Room> alive(q);
    for (const auto& info : update.participants()) {
      // The signals of the previous round may have deleted the room or ended the connection, so
      // both are tested before the lists are touched again.
      if (!alive || state != ConnectionState::Connected) return;
      const QString sid = text(info.sid());
      Participant* known = find(sid);
      if (info.state() == livekit::ParticipantInfo::DISCONNECTED) {
        // A departure is reported only for a remote we knew; our own entry is not removed here.
        if (!known || known == &local) continue;
        // known points into remotes and is no longer valid after the erase, so the identity is
        // copied out first.
        const QString identity = known->identity;
        remotes.erase(std::remove_if(remotes.begin(), remotes.end(),
                                     [&](const Participant& p) { return p.sid == sid; }),
                      remotes.end());
        if (speakers.removeAll(sid) > 0) emit q->activeSpeakersChanged(speakers);
        if (alive) emit q->participantDisconnected(sid, identity);
        continue;
      }
      if (!known) {
        Participant p;
        apply(p, info);
        remotes.push_back(p);
        emit q->participantConnected(sid);
        continue;
      }
      // The loops run over copies, because a slot may end the connection and empty the real lists.
      // trackMuted goes out only for a track in both lists whose flag differs: one that was muted
      // and no longer is emits false, while a newly published track emits nothing.
      QList<TrackPublication> before = known->tracks;
      apply(*known, info);
      const QList<TrackPublication> after = known->tracks;
      emit q->participantUpdated(sid);
      for (const auto& t : after) {
        for (const auto& old : before)
          if (alive && old.sid == t.sid && old.muted != t.muted)
            emit q->trackMuted(sid, t.sid, t.muted);
      }
    }
  }

  // Participants the message leaves out keep their last speaking state and level, so the list of
  // active speakers is rebuilt from everyone and not from the message.
  void onSpeakers(const livekit::SpeakersChanged& changed) {
    for (const auto& s : changed.speakers()) {
      Participant* p = find(text(s.sid()));
      if (!p) continue;
      p->speaking = s.active();
      p->audioLevel = s.active() ? s.level() : 0.0f;
    }
    QList<const Participant*> active;
    if (local.speaking) active.push_back(&local);
    for (const auto& p : remotes)
      if (p.speaking) active.push_back(&p);
    // Loudest first. Being stable, the sort leaves equal levels in the order they were added,
    // ourselves ahead of the remotes: with us at 0.2, A at 0.5 and B at 0.2 the result is A, us,
    // B.
    std::stable_sort(active.begin(), active.end(), [](const Participant* a, const Participant* b) {
      return a->audioLevel > b->audioLevel;
    });
    QStringList sids;
    for (const auto* p : active) sids.push_back(p->sid);
    // A change of level that leaves the members and their order as they were is stored but not
    // signalled.
    if (sids == speakers) return;
    speakers = sids;
    emit q->activeSpeakersChanged(speakers);
  }

  void onMessage(const QByteArray& bytes) {
    livekit::SignalResponse response;
    // A frame that cannot be parsed is skipped, and the connection stays up.
    if (!response.ParseFromArray(bytes.constData(), int(bytes.size()))) {
      qCWarning(lcLiveKit, "unreadable signalling message of %d bytes", int(bytes.size()));
      return;
    }
    QPointer<Room> alive(q);
    // While connected, the media side sees a message first, and true from it means nothing is left
    // to do here.
    if (state == ConnectionState::Connected && media && media->handle(response)) return;
    switch (response.message_case()) {
      case livekit::SignalResponse::kJoin:
        if (state == ConnectionState::Connecting) {
          onJoin(response.join());
        } else if (state == ConnectionState::Reconnecting) {
          // The server made us a new participant instead of resuming: what
          // we had published is gone on its side, so the caller rejoins.
          livekit::SignalRequest leave;
          leave.mutable_leave()->set_reason(livekit::STATE_MISMATCH);
          send(leave, true);
          finish(DisconnectReason::StateMismatch);
        }
        break;
      case livekit::SignalResponse::kReconnect:
        // Counts only as the answer to a resume; in any other state the message is passed over.
        if (state == ConnectionState::Reconnecting) onResumed();
        break;
      case livekit::SignalResponse::kLeave:
        onLeave(response.leave());
        break;
      case livekit::SignalResponse::kUpdate:
        if (state == ConnectionState::Connected) onUpdate(response.update());
        break;
      case livekit::SignalResponse::kSpeakersChanged:
        if (state == ConnectionState::Connected) onSpeakers(response.speakers_changed());
        break;
      case livekit::SignalResponse::kConnectionQuality:
        if (state != ConnectionState::Connected) break;
        for (const auto& u : response.connection_quality().updates()) {
          Participant* p = find(text(u.participant_sid()));
          if (!p) continue;
          const ConnectionQuality quality = fromWire(u.quality());
          if (p->quality == quality) continue;
          p->quality = quality;
          emit q->connectionQualityChanged(p->sid, quality);
          // The slot may have deleted the room, and with it the participants the next round would
          // look up.
          if (!alive) return;
        }
        break;
      case livekit::SignalResponse::kMute: {
        // The server muted one of our own tracks (a moderator's request).
        const QString sid = text(response.mute().sid());
        for (auto& t : local.tracks)
          if (t.sid == sid && t.muted != response.mute().muted()) {
            t.muted = response.mute().muted();
            emit q->trackMuted(local.sid, sid, t.muted);
          }
        break;
      }
      case livekit::SignalResponse::kRefreshToken:
        // The next resume (and only it) presents the refreshed token.
        if (!response.refresh_token().empty()) token = text(response.refresh_token());
        break;
      case livekit::SignalResponse::kPong:
        // Either form of pong starts the full timeout again, since start() on a running QTimer
        // begins anew.
        pongTimeout.start();
        break;
      case livekit::SignalResponse::kPongResp: {
        pongTimeout.start();
        // The server sends back the timestamp from ping(), so both times come from our own clock:
        // sent at 1000 and answered at 1045 gives 45 ms. A clock set back in between can make the
        // result negative, and that measurement is dropped.
        const qint64 rtt =
            QDateTime::currentMSecsSinceEpoch() - response.pong_resp().last_ping_timestamp();
        if (rtt >= 0) emit q->pingMeasured(rtt);
        break;
      }
      default:
        break;
    }
  }

  void onLeave(const livekit::LeaveRequest& leave) {
    const DisconnectReason reason = fromWire(leave.reason());
    switch (leave.action()) {
      case livekit::LeaveRequest::RESUME:
        // The server asks for a new signalling connection of the same participant.
        if (state == ConnectionState::Connected)
          startResume(kResumeUnknown);
        else if (state == ConnectionState::Reconnecting)
          scheduleAttempt();
        else
          finish(reason);
        return;
      case livekit::LeaveRequest::RECONNECT:
        finish(rejoinReason(reason));
        return;
      default:
        // Servers before the leave action said "rejoin" with can_reconnect.
        finish(leave.can_reconnect() ? rejoinReason(reason) : reason);
        return;
    }
  }

  // The server asked for a full rejoin: the participant is gone on its side.
  // Reported with a reason after which the caller joins again.
  static DisconnectReason rejoinReason(DisconnectReason reason) {
    // A retryable reason is kept and a final one replaced: ServerShutdown stays as it is, while
    // RoomDeleted becomes Disconnected, which isRetryable() accepts.
    return isRetryable(reason) ? reason : DisconnectReason::Disconnected;
  }

  // Sends the same time in two forms, a bare number and a ping request. onMessage() takes an
  // answer to either as a sign of life, but only pong_resp yields a round trip.
  void ping() {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    livekit::SignalRequest legacy;
    legacy.set_ping(now);
    send(legacy);
    livekit::SignalRequest request;
    request.mutable_ping_req()->set_timestamp(now);
    send(request);
  }
};

// Wires the four timers, none of which runs yet. The ping timer repeats; the others fire once per
// start, so each reports one missed deadline. onJoin() sets the intervals of the first two, and
// the retry delay and attempt limit are given at each start.
Room::Room(QObject* parent) : QObject(parent), d(std::make_unique<Impl>(this)) {
  QObject::connect(&d->pingTimer, &QTimer::timeout, this, [this] { d->ping(); });
  d->pongTimeout.setSingleShot(true);
  QObject::connect(&d->pongTimeout, &QTimer::timeout, this, [this] {
    qCInfo(lcLiveKit, "no answer to the keep-alive");
    d->startResume(kResumeSignalLost);
  });
  d->retryTimer.setSingleShot(true);
  QObject::connect(&d->retryTimer, &QTimer::timeout, this, [this] { d->tryResume(); });
  d->attemptTimeout.setSingleShot(true);
  QObject::connect(&d->attemptTimeout, &QTimer::timeout, this, [this] {
    if (d->state != ConnectionState::Reconnecting) return;
    qCInfo(lcLiveKit, "no answer to the resume");
    d->scheduleAttempt();
  });
}

// Takes media down while the rest of Impl is whole, since its callback leads to send(). The socket
// is a child of the room, and children are deleted only after d is gone; dropSocket() therefore
// detaches the slots that capture the Impl. No leave message and no signal is sent from here.
Room::~Room() {
  d->media.reset();
  d->dropSocket(false);
}

void Room::connect(const QUrl& url, const QString& token) {
  // A call in any other state is ignored without a signal; a caller who wants another room has to
  // disconnect() first.
  if (d->state != ConnectionState::Disconnected) return;
  // This form is for the log: query, user info and fragment are cut, as they could carry
  // credentials.
  const QString where =
      url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
  if (!isAllowedAddress(url)) {
    qCWarning(lcLiveKit, "refusing insecure media server address %s", qUtf8Printable(where));
    // Queued so that the signal comes after connect() has returned. The state stays Disconnected.
    QMetaObject::invokeMethod(
        this,
        [this] {
          emit connectFailed(ConnectError::InsecureAddress, DisconnectReason::JoinFailure,
                             QString());
        },
        Qt::QueuedConnection);
    return;
  }
  QUrl rtc = url;
  rtc.setQuery(QString());
  rtc.setFragment(QString());
  // Trailing slashes are removed before /rtc is added: an empty path or a single slash gives /rtc,
  // and /sub/ gives /sub/rtc.
  QString path = rtc.path();
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  rtc.setPath(path + QStringLiteral("/rtc"));
  d->rtcBase = rtc;
  d->token = token;
  d->state = ConnectionState::Connecting;
  qCInfo(lcLiveKit, "connecting to %s", qUtf8Printable(where));
  d->openSocket(false);
}

// Takes effect when the next attempt is scheduled, even in the middle of a resume. The attempt
// count goes on, so a list of 2 delays set after 3 attempts ends the resume at that point.
void Room::setReconnectDelays(const QList<int>& delaysMs) { d->reconnectDelays = delaysMs; }

void Room::disconnect() {
  if (d->state == ConnectionState::Disconnected) return;
  const bool joined = d->state != ConnectionState::Connecting;
  // Whatever the state, an open socket may already stand for a participant
  // on the server (a join or a resume on its way): it is told we leave.
  if (d->ws && d->ws->state() == QAbstractSocket::ConnectedState) {
    livekit::SignalRequest request;
    request.mutable_leave()->set_reason(livekit::CLIENT_INITIATED);
    request.mutable_leave()->set_action(livekit::LeaveRequest::DISCONNECT);
    // Sent while ws is still set, and past the queue, because reset() below would throw a queued
    // leave away.
    d->send(request, true);
  }
  d->state = ConnectionState::Disconnected;
  d->dropSocket(true);
  d->reset();
  d->token.clear();
  qCInfo(lcLiveKit, "left the room");
  // A join cut short gives no signal, neither this one nor connectFailed; a validate answer that
  // comes later finds the state changed and stays silent.
  if (joined) emit disconnected(DisconnectReason::ClientInitiated);
}

ConnectionState Room::state() const { return d->state; }
QString Room::name() const { return d->roomName; }
QString Room::sid() const { return d->roomSid; }
// References to live state: server messages change it and the end of the connection empties it, so
// a caller who needs it for longer takes a copy.
const Participant& Room::localParticipant() const { return d->local; }
const QList<Participant>& Room::remoteParticipants() const { return d->remotes; }
// Null for an unknown sid. Do not keep the pointer past the next change to the participants.
const Participant* Room::participantBySid(const QString& sid) const { return d->find(sid); }
QStringList Room::activeSpeakers() const { return d->speakers; }

namespace {
const QString kNotConnected = QStringLiteral("not connected");
}

// media exists from the join to the end of the connection, a resume included, so its absence means
// not connected. In that case done, if there is one, is called before this returns.
void Room::setMicrophoneEnabled(bool enabled, const AudioCaptureOptions& options, MediaDone done) {
  if (!d->media) {
    if (done) done(kNotConnected);
    return;
  }
  d->media->setMicrophone(enabled, options, std::move(done));
}

void Room::setCameraEnabled(bool enabled, const VideoCaptureOptions& options, MediaDone done) {
  if (!d->media) {
    if (done) done(kNotConnected);
    return;
  }
  d->media->setCamera(enabled, options, std::move(done));
}

void Room::setScreenShareEnabled(bool enabled, const ScreenCaptureOptions& options,
                                 MediaDone done) {
  if (!d->media) {
    if (done) done(kNotConnected);
    return;
  }
  d->media->setScreenShare(enabled, options, std::move(done));
}

// Takes the same path as switching the screen share on; the last argument marks the call as a
// replacement.
void Room::replaceScreenShare(const ScreenCaptureOptions& options, MediaDone done) {
  if (!d->media) {
    if (done) done(kNotConnected);
    return;
  }
  d->media->setScreenShare(true, options, std::move(done), true);
}

// media is kept during a resume, so these questions are still answered from it; without a
// connection the answer is false.
bool Room::isMicrophoneEnabled() const {
  return d->media && d->media->sourceEnabled(TrackSource::Microphone);
}
bool Room::isCameraEnabled() const {
  return d->media && d->media->sourceEnabled(TrackSource::Camera);
}
bool Room::isScreenShareEnabled() const {
  return d->media && d->media->sourceEnabled(TrackSource::ScreenShare);
}

void Room::unpublishTrack(const QString& trackSid, MediaDone done) {
  if (!d->media) {
    if (done) done(kNotConnected);
    return;
  }
  d->media->unpublish(trackSid, std::move(done));
}

bool Room::setTrackEnabled(const QString& trackSid, bool enabled) {
  return d->media && d->media->setEnabled(trackSid, enabled);
}
bool Room::isTrackEnabled(const QString& trackSid) const {
  return d->media && d->media->enabled(trackSid);
}
bool Room::setTrackVolume(const QString& trackSid, double volume) {
  return d->media && d->media->setVolume(trackSid, volume);
}
// Without a connection this gives 0.0, so the value alone does not prove that a volume was set to
// zero; state() settles it.
double Room::trackVolume(const QString& trackSid) const {
  return d->media ? d->media->volume(trackSid) : 0.0;
}
bool Room::setAudioBuffer(const QString& mediaTrackId, bool stable) {
  return d->media && d->media->setAudioBuffer(mediaTrackId, stable);
}
// Here -1 stands for no connection, since 0 could be a real latency.
int Room::audioBufferLatency() const { return d->media ? d->media->audioBufferLatency() : -1; }
bool Room::setAudioOutputDevice(const QString& deviceId) {
  return d->media && d->media->setOutput(deviceId);
}
QString Room::audioOutputDevice() const { return d->media ? d->media->output() : QString(); }
double Room::trackLevel(const QString& trackSid) const {
  return d->media ? d->media->level(trackSid) : 0.0;
}
qint64 Room::trackOnset(const QString& trackSid) const {
  return d->media ? d->media->onset(trackSid) : 0;
}
qint64 Room::trackBitrate(const QString& trackSid) const {
  return d->media ? d->media->bitrate(trackSid) : 0;
}
QImage Room::videoFrame(const QString& trackSid) const {
  return d->media ? d->media->frame(trackSid) : QImage();
}
// done must hold a function: with no connection it is called at once, before this returns, with an
// empty list.
void Room::getStats(std::function<void(QList<StatsReport>)> done) {
  if (!d->media) {
    done({});
    return;
  }
  d->media->stats(std::move(done));
}

}  // namespace kivlivekit
