#pragma once

// One WebRTC peer connection on GStreamer's webrtcbin, in a pipeline of its
// own. The pipeline runs on GStreamer's threads; everything the owner hears
// (descriptions to send, candidates, failures) arrives as queued calls on the
// thread that made the object. Used by the client and by the test server.

#include <gst/gst.h>

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>

#include "kivlivekit/media.h"

namespace kivlivekit::detail {

// Starts GStreamer once per process.
void ensureGstreamer();

// Hands work from GStreamer threads to a QObject's thread; once closed,
// nothing more is delivered.
class Poster {
 public:
  explicit Poster(QObject* target) : target_(target) {}
  void post(std::function<void()> fn);
  void close();

 private:
  std::mutex mutex_;
  QObject* target_;
};

// The stream and track ids an m-line carries (a=msid).
struct Msid {
  QString stream;
  QString track;
};

// The msid of the m-line with this mid in an SDP text; empty when none.
Msid msidForMid(const QString& sdp, const QString& mid);
// The mids of the m-lines in order, and whether each still flows.
struct MediaLine {
  QString mid;
  QString kind;  // "audio" or "video"
  bool active = true;
  Msid msid;
};
QList<MediaLine> mediaLines(const QString& sdp);

class PeerConnection : public QObject {
  Q_OBJECT
 public:
  explicit PeerConnection(const QString& name, QObject* parent = nullptr);
  ~PeerConnection() override;

  GstElement* pipeline() const { return pipeline_; }
  // Stops the pipeline and every callback; the object may then go.
  void stop();
  GstElement* webrtc() const { return webrtc_; }

  // Offers whenever webrtcbin asks for negotiation (the publishing side).
  void setOfferer(bool offerer) { offerer_ = offerer; }
  // Rewrites each media m-line's msid in our offers: (mid, transceiver
  // index) -> (stream, track).
  std::function<Msid(const QString& mid, int index)> msidFor;
  // Called on a streaming thread with every new incoming RTP pad and its
  // m-line's mid; link it there or the stream stops.
  void setIncoming(std::function<void(GstPad* pad, const QString& mid)> fn);

  // A sendonly transceiver fed from `last` (already in the pipeline); gives
  // the index of its transceiver, or -1.
  int addSender(GstElement* last);
  // Stops sending on a transceiver and renegotiates.
  void stopSender(int transceiverIndex);
  // The mid webrtcbin gave a transceiver, once negotiated.
  QString midOf(int transceiverIndex) const;

  void setRemoteOffer(const QString& sdp);
  void setRemoteAnswer(const QString& sdp);
  void addRemoteCandidate(const QString& candidateInit);
  void renegotiate();
  // While held, offers wait (a track is being announced to the server).
  void hold(bool on);

  QString remoteDescription() const;
  QString localDescription() const;

  // The statistics in the standard report names, on the owner's thread.
  void getStats(std::function<void(QList<StatsReport>)> done);

 signals:
  void descriptionReady(const QString& type, const QString& sdp);
  void candidateReady(const QString& candidateInit);
  void iceStateChanged(int state);
  // The answer to our offer is in place: every sender of that offer is known
  // to the other side.
  void negotiated();
  void failed(const QString& why);

 private:
  struct Shared;
  static void onNegotiationNeeded(GstElement*, gpointer data);
  static void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data);
  static void onPadAdded(GstElement*, GstPad* pad, gpointer data);
  static void onIceState(GstElement* webrtc, GParamSpec*, gpointer data);
  void makeOffer();
  void onOffer(GstStructure* reply);
  void onRemoteSet(bool wasAnswer);
  void onAnswer(GstStructure* reply);

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::shared_ptr<Shared> shared_;
  bool offerer_ = false;
  bool negotiating_ = false;
  bool pendingOffer_ = false;
  int holds_ = 0;
};

}  // namespace kivlivekit::detail
