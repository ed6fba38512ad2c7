#pragma once

// A loopback LiveKit signalling server for the tests: token check, rooms with
// their participants, participant, speaker and quality updates, leaves with a
// reason, and the controls a test needs (drop a connection, end a room,
// refuse a token).

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

namespace kivtestlivekit {

// An HS256 access token as the media server expects it.
QString makeToken(const QString& apiKey, const QString& apiSecret, const QString& identity,
                  const QString& name, const QString& room, qint64 ttlSeconds = 600);

struct Grant {
  QString identity;
  QString name;
  QString room;
};

// Checks signature, issuer, lifetime and the room-join grant; empty identity
// on any failure, with why set.
Grant verifyToken(const QByteArray& token, const QString& apiKey, const QString& apiSecret,
                  QString* why);

class Server : public QObject {
  Q_OBJECT
 public:
  Server(QString apiKey, QString apiSecret, QObject* parent = nullptr);
  ~Server() override;

  // Serves TLS (wss: and https: for the validate call) with this PEM
  // certificate chain and private key; false when either cannot be read or
  // the server already listens.
  bool useTls(const QString& certFile, const QString& keyFile);
  // Listens on 127.0.0.1; port 0 picks a free one.
  bool listen(quint16 port = 0);
  quint16 port() const;
  // ws://127.0.0.1:PORT, or wss:// with TLS
  QString url() const;

  // Keep-alive values handed to joining clients, in seconds.
  void setPing(int intervalSeconds, int timeoutSeconds);
  // A server that stops answering keep-alives, as a stalled link would look.
  void setAnswerPings(bool answer);

  // How long a participant whose signalling connection was lost stays in its
  // room waiting for a resume, in milliseconds (default 15 s).
  void setResumeGrace(int ms);

  // Holds back the media already forwarded to a participant, as a stalled
  // link would, and lets it all through at once when released; signalling
  // goes on meanwhile.
  bool holdMedia(const QString& identity, bool hold);

  // Closes a participant's socket without a leave, as a lost network would;
  // the participant stays for the grace period.
  bool dropConnection(const QString& identity);
  // Sends every participant of the room a leave (room deleted) and closes them.
  bool endRoom(const QString& room);
  // Sends one participant a leave with a wire reason and action (0 disconnect,
  // 1 resume: the participant stays and is expected back, 2 reconnect: a full
  // rejoin) and closes its socket.
  bool leave(const QString& identity, int reason, int action = 0);
  // Sends the participant a refreshed access token and returns it.
  QString refreshToken(const QString& identity);
  // The token the participant's latest signalling connection presented.
  QString presentedToken(const QString& identity) const;
  // Tokens for this identity are refused from now on.
  void refuseIdentity(const QString& identity);
  // Speaking participants of a room with their levels (0..1); the others are
  // sent as no longer speaking.
  bool setSpeakers(const QString& room, const QHash<QString, float>& levels);
  // Quality by wire value (0 poor, 1 good, 2 excellent, 3 lost), sent to the room.
  bool setConnectionQuality(const QString& identity, int quality);

  // Drops every `every`th RTP packet of each track forwarded to this
  // participant now, as a lossy link would; 0 ends the loss.
  bool dropForwardedPackets(const QString& identity, int every);

  // Joined identities of a room, in joining order.
  QStringList participants(const QString& room) const;

 signals:
  void participantJoined(const QString& room, const QString& identity);
  void participantLeft(const QString& room, const QString& identity);
  // A participant came back on a new signalling connection.
  void participantResumed(const QString& room, const QString& identity);

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

}  // namespace kivtestlivekit
