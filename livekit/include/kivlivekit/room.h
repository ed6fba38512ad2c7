#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

namespace kivlivekit {

// Why a room connection ended. The first group mirrors the server's reasons;
// the last ones are the client's own.
enum class DisconnectReason {
  Unknown,
  ClientInitiated,
  DuplicateIdentity,
  ServerShutdown,
  ParticipantRemoved,
  RoomDeleted,
  StateMismatch,
  JoinFailure,
  Migration,
  SignalClose,
  RoomClosed,
  ConnectionTimeout,
  MediaFailure,
  // The signalling connection dropped without a leave from the server.
  Disconnected,
  // The WebSocket could not be opened at all.
  SignalingConnectionFailure,
  ReconnectAttemptsExceeded,
};

// The four reasons after which the caller may try to join again on its own.
bool isRetryable(DisconnectReason reason);
const char* reasonName(DisconnectReason reason);

enum class ConnectionState { Disconnected, Connecting, Connected, Reconnecting };

enum class ConnectionQuality { Unknown, Poor, Good, Excellent, Lost };

enum class TrackKind { Audio, Video };
enum class TrackSource { Unknown, Camera, Microphone, ScreenShare, ScreenShareAudio };

struct TrackPublication {
  QString sid;
  QString name;
  TrackKind kind = TrackKind::Audio;
  TrackSource source = TrackSource::Unknown;
  bool muted = false;
};

struct Participant {
  QString sid;
  QString identity;
  QString name;
  bool speaking = false;
  float audioLevel = 0;
  ConnectionQuality quality = ConnectionQuality::Unknown;
  QList<TrackPublication> tracks;
};

// Why connect() failed before the room was joined.
enum class ConnectError {
  None,
  InsecureAddress,  // ws: to a host that is not loopback, or no ws/wss scheme
  NotAllowed,       // the server refused the token
  Unreachable,      // no WebSocket, or the server closed before joining
};

// One LiveKit room connection. It lives on the thread that creates it (the
// GUI thread of its owner): every signal is emitted there, and nothing it does
// blocks that thread.
class Room : public QObject {
  Q_OBJECT
 public:
  explicit Room(QObject* parent = nullptr);
  ~Room() override;

  // Starts joining; ends in connected() or connectFailed(). The address must be
  // wss:, or ws: to a loopback host. The token is sent only in the request.
  void connect(const QUrl& url, const QString& token);
  // Sends a leave and closes; emits disconnected(ClientInitiated) once. A join
  // still under way is abandoned without a signal.
  void disconnect();

  // Waits before each resume attempt after a lost signalling connection, in
  // milliseconds; the number of entries is the number of attempts. The
  // default is 0, 0.3, 1.2, 2.7, 4.8 and then 7 s, ten attempts.
  void setReconnectDelays(const QList<int>& delaysMs);

  ConnectionState state() const;
  QString name() const;
  QString sid() const;
  const Participant& localParticipant() const;
  // In the order they joined.
  const QList<Participant>& remoteParticipants() const;
  const Participant* participantBySid(const QString& sid) const;
  // Active speakers, loudest first, by sid.
  QStringList activeSpeakers() const;

 signals:
  void connected();
  // reason says why for a caller that treats it as a disconnection; message
  // is the server's own explanation, when it gave one.
  void connectFailed(kivlivekit::ConnectError error, kivlivekit::DisconnectReason reason,
                     const QString& message);
  void disconnected(kivlivekit::DisconnectReason reason);
  // The signalling connection was lost and the room resumes it: the same
  // participant, no new connected(). Ends in reconnected() or disconnected().
  void reconnecting();
  void reconnected();
  void participantConnected(const QString& sid);
  void participantDisconnected(const QString& sid, const QString& identity);
  void participantUpdated(const QString& sid);
  void activeSpeakersChanged(const QStringList& sids);
  void connectionQualityChanged(const QString& sid, kivlivekit::ConnectionQuality quality);
  void trackMuted(const QString& participantSid, const QString& trackSid, bool muted);
  // A round trip of the keep-alive, in milliseconds.
  void pingMeasured(qint64 rttMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

// True for an address the client may open: wss:, or ws: to loopback.
bool isAllowedAddress(const QUrl& url);

}  // namespace kivlivekit
