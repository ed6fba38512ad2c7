#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

#include "kivlivekit/media.h"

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
  // The media track id: the client's track id of a local track, the msid
  // track id of a remote one (what kivSetAudioBuffer names).
  QString trackId;
  // A remote track whose media arrives (a local one: published).
  bool subscribed = false;
  int width = 0;
  int height = 0;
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

  // Local media. Turning a source on unmutes its publication when there is
  // one, else captures with the options and publishes; turning it off mutes
  // the publication. done (on this thread) gets an empty text on success.
  void setMicrophoneEnabled(bool enabled, const AudioCaptureOptions& options = {},
                            MediaDone done = {});
  void setCameraEnabled(bool enabled, const VideoCaptureOptions& options = {}, MediaDone done = {});
  // Starts a screen or window share (video, and the system sound with
  // options.audio on a screen), or stops it (its video and its sound).
  void setScreenShareEnabled(bool enabled, const ScreenCaptureOptions& options = {},
                             MediaDone done = {});
  // Changes the source of a running share: the new capture is built first,
  // then the running share (its video and its sound) is removed and the new
  // one published as new tracks. A capture that cannot be built leaves the
  // running share as it was. Without a running share it starts one.
  void replaceScreenShare(const ScreenCaptureOptions& options, MediaDone done = {});
  bool isMicrophoneEnabled() const;
  bool isCameraEnabled() const;
  bool isScreenShareEnabled() const;
  // Removes one of our publications and releases its capture.
  void unpublishTrack(const QString& trackSid, MediaDone done = {});

  // A track's enabled flag: a remote track is played or not; a local one
  // sends its media or silence. False for an unknown track.
  bool setTrackEnabled(const QString& trackSid, bool enabled);
  bool isTrackEnabled(const QString& trackSid) const;
  // Playback volume 0..1 of a remote audio track.
  bool setTrackVolume(const QString& trackSid, double volume);
  double trackVolume(const QString& trackSid) const;
  // kivSetAudioBuffer: the jitter buffer of one remote audio track by its
  // media track id, low-latency or stable.
  bool setAudioBuffer(const QString& mediaTrackId, bool stable);
  // The jitter-buffer latency in ms that the subscriber connection and all
  // its buffers hold; -1 without one, or when they disagree.
  int audioBufferLatency() const;
  // Routes all remote audio of this room to an output ("default" or empty:
  // the system default).
  bool setAudioOutputDevice(const QString& deviceId);
  QString audioOutputDevice() const;
  // Signal level 0..1 (RMS) over the last tenth of a second: of a remote
  // audio track as played (after its volume), of a local one as captured.
  double trackLevel(const QString& trackSid) const;
  // When an audio track last rose from silence to sound (at the capture, or
  // where it is handed to the output), in microseconds of the monotonic
  // clock (CLOCK_MONOTONIC); 0 when it never did.
  qint64 trackOnset(const QString& trackSid) const;
  // The bit rate measured over the last second, bits per second; 0 unknown.
  qint64 trackBitrate(const QString& trackSid) const;
  // The newest frame of a video track (remote, or the local preview).
  QImage videoFrame(const QString& trackSid) const;
  // Statistics of the primary peer connection (the subscriber when the
  // server says so, else the publisher); an empty list without one.
  void getStats(std::function<void(QList<StatsReport>)> done);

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
  // A remote participant published or removed a track.
  void trackPublished(const QString& participantSid, const QString& trackSid);
  void trackUnpublished(const QString& participantSid, const QString& trackSid);
  // Media of a remote track started or stopped arriving.
  void trackSubscribed(const QString& participantSid, const QString& trackSid);
  void trackUnsubscribed(const QString& participantSid, const QString& trackSid);
  void localTrackPublished(const QString& trackSid);
  void localTrackUnpublished(const QString& trackSid);
  // A new frame of a video track; frames coalesce while none is read.
  void videoFrameReady(const QString& trackSid);
  // A capture or peer connection failed after it started.
  void mediaError(const QString& why);

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

// True for an address the client may open: wss:, or ws: to loopback.
bool isAllowedAddress(const QUrl& url);

}  // namespace kivlivekit
