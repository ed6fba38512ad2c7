#pragma once

// The media half of a room: the publisher and subscriber peer connections,
// local captures and their publications, remote tracks and their playback.

#include <QHash>
#include <QObject>
#include <QSize>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>

#include "kivlivekit/room.h"
#include "livekit_signal.pb.h"
#include "peer_connection.h"

namespace kivlivekit::detail {

struct Meter;
struct LocalTrack;
struct RemoteTrack;
class ScreenCastPortal;

class RoomMedia : public QObject {
  Q_OBJECT
 public:
  RoomMedia(Room* room, Participant* local, QList<Participant>* remotes,
            std::function<void(const livekit::SignalRequest&)> send);
  ~RoomMedia() override;

  void start(bool subscriberPrimary);
  // Offers, answers, trickle and published tracks; true when handled.
  bool handle(const livekit::SignalResponse& response);
  // The remote participants changed: attach media to new publications and
  // let go of the removed ones.
  void remotesChanged(const QHash<QString, QStringList>& before);

  // Turning on a running track whose `key` changed replaces its capture by
  // `capture` (the same publication goes on from the new device).
  void setSource(TrackSource source, bool enabled, const std::function<GstElement*(QString*)>& make,
                 TrackKind kind, MediaDone done, QSize size = {}, const QString& key = {},
                 const std::function<GstElement*(QString*)>& capture = {});
  void setMicrophone(bool enabled, const AudioCaptureOptions& options, MediaDone done);
  void setCamera(bool enabled, const VideoCaptureOptions& options, MediaDone done);
  // With `replace` a running share gives way to the new one once its
  // capture is built; a capture that cannot be built leaves it running.
  void setScreenShare(bool enabled, const ScreenCaptureOptions& options, MediaDone done,
                      bool replace = false);
  // The capture and publishing of a share; portal and fd/node when the
  // desktop portal gave the stream.
  void startShare(const ScreenCaptureOptions& options, MediaDone done,
                  std::shared_ptr<ScreenCastPortal> portal, int fd, quint32 node, bool replace);
  bool sourceEnabled(TrackSource source) const;
  void unpublish(const QString& sid, MediaDone done);

  bool setEnabled(const QString& sid, bool enabled);
  bool enabled(const QString& sid) const;
  bool setVolume(const QString& sid, double volume);
  double volume(const QString& sid) const;
  bool setAudioBuffer(const QString& mediaTrackId, bool stable);
  int audioBufferLatency() const;
  bool setOutput(const QString& deviceId);
  QString output() const;
  double level(const QString& sid) const;
  qint64 bitrate(const QString& sid) const;
  qint64 onset(const QString& sid) const;
  QImage frame(const QString& sid) const;
  void stats(std::function<void(QList<StatsReport>)> done);

 private:
  LocalTrack* localBySource(TrackSource source) const;
  LocalTrack* localBySid(const QString& sid) const;
  PeerConnection* publisher();
  void publish(std::unique_ptr<LocalTrack> track, MediaDone done);
  void onPublished(const livekit::TrackPublishedResponse& published);
  void removeLocal(LocalTrack* track);
  void sendMute(const QString& sid, bool muted);
  void onIncoming(GstPad* pad, const QString& mid);
  void attach(const QString& trackSid);
  void applyGate(LocalTrack* t);
  void dropRemote(const QString& trackSid);
  TrackPublication* remotePublication(const QString& trackSid, QString* participantSid);
  void trickle(int target, const QString& candidate);

  Room* q;
  Participant* local_;
  QList<Participant>* remotes_;
  std::function<void(const livekit::SignalRequest&)> send_;
  std::shared_ptr<Poster> poster_;
  std::unique_ptr<PeerConnection> publisher_;
  std::unique_ptr<PeerConnection> subscriber_;
  bool subscriberPrimary_ = true;
  std::vector<std::unique_ptr<LocalTrack>> locals_;
  // A share start waiting for the desktop portal's dialog, and its answer.
  std::shared_ptr<ScreenCastPortal> portal_;
  MediaDone portalDone_;
  QHash<QString, std::shared_ptr<RemoteTrack>> remoteTracks_;  // by track sid
  mutable std::mutex outputMutex_;                             // read on streaming threads too
  QString output_;
  std::atomic<bool> ownsEchoProbe_{false};
  qint64 signalRttMs_ = -1;
  int counter_ = 0;
};

// The system's sound server answers (PulseAudio or PipeWire's PulseAudio).
bool soundServerAvailable();

}  // namespace kivlivekit::detail
