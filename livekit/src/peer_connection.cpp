/*
 * Runs one webrtcbin in a pipeline of its own and turns its signals and promise replies into calls
 * and Qt signals on the owner's thread. GStreamer callbacks reach the object through a
 * reference-counted Shared block, whose Poster queues the work until stop() closes it; only the
 * incoming-pad handler runs straight on the calling thread. Our own offer goes through
 * renegotiate, makeOffer, onOffer, setRemoteAnswer and onRemoteSet, a remote one through
 * setRemoteOffer, onRemoteSet and onAnswer. While an exchange is open or a hold is set,
 * renegotiate just notes the request for later. The last SDP text of each side stays in Shared,
 * under its mutex, so that ICE candidates can be matched to m-lines.
 */
#include "peer_connection.h"

#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>

Q_LOGGING_CATEGORY(lcLiveKit, "kiv.livekit")

namespace kivlivekit::detail {

// Each connection calls this, from whatever thread builds it; gst_init runs once and later callers
// wait until the first has finished.
void ensureGstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Sharing the mutex with close() means target_ cannot be cleared between the test and the call,
// and nothing more is queued once close() has returned. The queued connection runs fn from the
// target's event loop, even when post() is called on that same thread.
void Poster::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (target_) QMetaObject::invokeMethod(target_, std::move(fn), Qt::QueuedConnection);
}

// Calls queued earlier are not withdrawn: they still run if the event loop reaches them while the
// target lives.
void Poster::close() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
}

namespace {

// Owns a parsed message for the length of a scope. Empty or unreadable text leaves msg null, so
// users must test it first. Copying is off because two owners would free the same message.
struct SdpMessage {
  GstSDPMessage* msg = nullptr;
  explicit SdpMessage(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    // No description yet (a candidate before our own offer is in place).
    if (bytes.isEmpty() || gst_sdp_message_new(&msg) != GST_SDP_OK) return;
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(bytes.constData()),
                                     guint(bytes.size()), msg) != GST_SDP_OK) {
      gst_sdp_message_free(msg);
      // Null marks the failure and also keeps the destructor from freeing the message a second
      // time.
      msg = nullptr;
    }
  }
  ~SdpMessage() {
    if (msg) gst_sdp_message_free(msg);
  }
  SdpMessage(const SdpMessage&) = delete;
  SdpMessage& operator=(const SdpMessage&) = delete;
};

// A missing attribute and one without a value both come back as an empty string, so flags such as
// "inactive" need hasAttribute instead.
QString attribute(const GstSDPMedia* media, const char* key) {
  const gchar* value = gst_sdp_media_get_attribute_val(media, key);
  return value ? QString::fromUtf8(value) : QString();
}

// "s1 t1" gives stream s1 and track t1; "s1" alone leaves the track empty, and anything after the
// second word is ignored.
Msid parseMsid(const QString& value) {
  const QStringList parts = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  Msid out;
  if (!parts.isEmpty()) out.stream = parts[0];
  if (parts.size() > 1) out.track = parts[1];
  return out;
}

// The msid attribute wins only when it names a track. One with just a stream is kept as the last
// resort, returned if no ssrc line has an msid either.
Msid msidOf(const GstSDPMedia* media) {
  Msid msid = parseMsid(attribute(media, "msid"));
  if (!msid.track.isEmpty()) return msid;
  // Older peers only name it in the ssrc lines: "SSRC msid:STREAM TRACK".
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
    if (g_strcmp0(a->key, "ssrc") != 0 || !a->value) continue;
    const QString v = QString::fromUtf8(a->value);
    const qsizetype at = v.indexOf(QLatin1String(" msid:"));
    // The marker " msid:" is 6 characters long: in "123 msid:s1 t1" it is found at 3, so the names
    // start at 9.
    if (at >= 0) return parseMsid(v.mid(at + 6));
  }
  return msid;
}

bool hasAttribute(const GstSDPMedia* media, const char* key) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i)
    if (g_strcmp0(gst_sdp_media_get_attribute(media, i)->key, key) == 0) return true;
  return false;
}

// Port 0 normally means a rejected m-line, but a bundle-only one also carries port 0 while in use.
// A sendonly or recvonly line counts as active.
bool isActive(const GstSDPMedia* media) {
  if (gst_sdp_media_get_port(media) == 0 && !hasAttribute(media, "bundle-only")) return false;
  return !hasAttribute(media, "inactive");
}

QString sdpText(const GstWebRTCSessionDescription* desc) {
  if (!desc || !desc->sdp) return {};
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  const QString out = QString::fromUtf8(text);
  g_free(text);
  return out;
}

// Our offers carry one m-line per transceiver, in the order they were made,
// and at most one data channel m-line among them: the k-th media m-line is
// transceiver k.
void setMsid(GstSDPMessage* msg, const std::function<Msid(const QString&, int)>& msidFor) {
  int transceiver = 0;
  for (guint m = 0; m < gst_sdp_message_medias_len(msg); ++m) {
    // The cast allows editing in place inside msg, so callers must pass a message they may change;
    // onOffer passes a copy.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(msg, m));
    if (g_strcmp0(gst_sdp_media_get_media(media), "application") == 0) continue;
    const QString mid = attribute(media, "mid");
    const Msid want = msidFor(mid, transceiver++);
    // An empty track means the caller has no name for this m-line, which then keeps what webrtcbin
    // wrote. The counter has already moved on, so later m-lines still match.
    if (want.track.isEmpty()) continue;
    const QByteArray value = (want.stream + QLatin1Char(' ') + want.track).toUtf8();
    // Walks backwards because a removal shifts the later attributes down by one; going forwards
    // would skip the attribute after each removed one.
    for (gint i = gint(gst_sdp_media_attributes_len(media)) - 1; i >= 0; --i) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, guint(i));
      if (g_strcmp0(a->key, "msid") == 0) {
        gst_sdp_media_remove_attribute(media, guint(i));
      } else if (g_strcmp0(a->key, "ssrc") == 0 && a->value && strstr(a->value, " msid:")) {
        QByteArray ssrc(a->value);
        // Keeps the SSRC and swaps only the names: "123 msid:a b" becomes "123 msid:s1 t1".
        ssrc = ssrc.left(ssrc.indexOf(' ')) + " msid:" + value;
        GstSDPAttribute replaced;
        gst_sdp_attribute_set(&replaced, "ssrc", ssrc.constData());
        gst_sdp_media_replace_attribute(media, guint(i), &replaced);
      }
    }
    // Added after the loop has removed every older msid, so exactly one is left however many there
    // were before.
    gst_sdp_media_add_attribute(media, "msid", value.constData());
  }
}

const char* statsTypeName(int type) {
  switch (type) {
    case GST_WEBRTC_STATS_CODEC:
      return "codec";
    case GST_WEBRTC_STATS_INBOUND_RTP:
      return "inbound-rtp";
    case GST_WEBRTC_STATS_OUTBOUND_RTP:
      return "outbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP:
      return "remote-inbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP:
      return "remote-outbound-rtp";
    case GST_WEBRTC_STATS_CSRC:
      return "csrc";
    case GST_WEBRTC_STATS_PEER_CONNECTION:
      return "peer-connection";
    case GST_WEBRTC_STATS_DATA_CHANNEL:
      return "data-channel";
    case GST_WEBRTC_STATS_STREAM:
      return "stream";
    case GST_WEBRTC_STATS_TRANSPORT:
      return "transport";
    case GST_WEBRTC_STATS_CANDIDATE_PAIR:
      return "candidate-pair";
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
      return "local-candidate";
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE:
      return "remote-candidate";
    case GST_WEBRTC_STATS_CERTIFICATE:
      return "certificate";
    // A type not listed keeps its report, under this name, instead of being lost.
    default:
      return "unknown";
  }
}

// "packets-received" -> "packetsReceived"
QString camel(const char* name) {
  QString out;
  // Stays set over several separators in a row, so "a--b" gives "aB"; a separator at the end just
  // disappears.
  bool upper = false;
  for (const char* c = name; *c; ++c) {
    if (*c == '-' || *c == '_') {
      upper = true;
      continue;
    }
    out += upper ? QChar(*c).toUpper() : QChar(*c);
    upper = false;
  }
  return out;
}

// A type that is not handled gives an invalid QVariant, which convertStats takes as a sign to
// leave the field out.
QVariant toVariant(const GValue* v) {
  switch (G_VALUE_TYPE(v)) {
    case G_TYPE_BOOLEAN:
      return bool(g_value_get_boolean(v));
    case G_TYPE_INT:
      return g_value_get_int(v);
    case G_TYPE_UINT:
      return g_value_get_uint(v);
    case G_TYPE_INT64:
      return qint64(g_value_get_int64(v));
    case G_TYPE_UINT64:
      return quint64(g_value_get_uint64(v));
    case G_TYPE_DOUBLE:
      return g_value_get_double(v);
    case G_TYPE_FLOAT:
      return double(g_value_get_float(v));
    case G_TYPE_STRING:
      return QString::fromUtf8(g_value_get_string(v));
    default:
      break;
  }
  // Each enum has a registered type of its own, so no case label above can match it; it is passed
  // on as its integer value.
  if (G_VALUE_HOLDS_ENUM(v)) return g_value_get_enum(v);
  return {};
}

// The reply is a structure of structures, one for each report. Entries that are not structures, or
// that have no stats type, are skipped, and a null reply gives an empty list.
QList<StatsReport> convertStats(const GstStructure* all) {
  QList<StatsReport> out;
  if (!all) return out;
  for (int i = 0; i < gst_structure_n_fields(all); ++i) {
    const GValue* value = gst_structure_get_value(all, gst_structure_nth_field_name(all, i));
    if (!GST_VALUE_HOLDS_STRUCTURE(value)) continue;
    const GstStructure* s = gst_value_get_structure(value);
    StatsReport report;
    GstWebRTCStatsType type{};
    if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
    report.type = QString::fromLatin1(statsTypeName(type));
    for (int f = 0; f < gst_structure_n_fields(s); ++f) {
      const char* field = gst_structure_nth_field_name(s, f);
      if (g_strcmp0(field, "type") == 0) continue;
      const QVariant v = toVariant(gst_structure_get_value(s, field));
      if (v.isValid()) report.values.insert(camel(field), v);
    }
    // Read after the loop because the id is one of the converted fields; without it the name of
    // the structure stands in.
    report.id = report.values.value(QStringLiteral("id")).toString();
    if (report.id.isEmpty()) report.id = QString::fromUtf8(gst_structure_get_name(s));
    out.push_back(report);
  }
  return out;
}

}  // namespace

// The first m-line with this mid wins, and an unknown mid gives an empty Msid. The SDP is parsed
// anew on each call.
Msid msidForMid(const QString& sdp, const QString& mid) {
  for (const MediaLine& line : mediaLines(sdp))
    if (line.mid == mid) return line.msid;
  return {};
}

// Every m-line gets an entry, data and inactive ones included, so the list index is the m-line
// index. The candidate code relies on that. Unreadable SDP gives an empty list.
QList<MediaLine> mediaLines(const QString& sdp) {
  QList<MediaLine> out;
  SdpMessage parsed(sdp);
  if (!parsed.msg) return out;
  for (guint m = 0; m < gst_sdp_message_medias_len(parsed.msg); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(parsed.msg, m);
    MediaLine line;
    line.mid = attribute(media, "mid");
    line.kind = QString::fromUtf8(gst_sdp_media_get_media(media));
    line.active = isActive(media);
    line.msid = msidOf(media);
    out.push_back(line);
  }
  return out;
}

// What the GStreamer callbacks reach; it outlives the object by as long as
// webrtcbin holds a callback.
struct PeerConnection::Shared {
  explicit Shared(QObject* owner) : poster(owner) {}
  Poster poster;
  // Guards onIncoming, remote and local. The poster has its own lock, and self is set before any
  // signal is connected.
  std::mutex mutex;
  PeerConnection* self = nullptr;  // only used by posted calls
  // Not posted: it runs on the thread that emits pad-added.
  std::function<void(GstPad*, const QString&)> onIncoming;
  // The SDP last passed in by the caller; local is the text last handed out, after setMsid has put
  // in its names.
  QString remote;
  QString local;
};

namespace {

// A promise whose reply runs on the owner's thread.
GstPromise* promiseTo(const std::shared_ptr<void>& keep, Poster* poster,
                      std::function<void(GstStructure*)> fn) {
  // Belongs to the promise, whose destroy notify deletes it. The keep member holds the Shared
  // block that contains the poster, so the raw poster pointer stays valid as long as the promise
  // does.
  struct Call {
    std::shared_ptr<void> keep;
    Poster* poster;
    std::function<void(GstStructure*)> fn;
  };
  auto* call = new Call{keep, poster, std::move(fn)};
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto* c = static_cast<Call*>(data);
        GstStructure* reply = nullptr;
        // The promise has already left its pending state when this runs, so the wait returns at
        // once. An interrupted or expired promise leaves reply null, and fn has to cope with that.
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
          const GstStructure* r = gst_promise_get_reply(promise);
          // The reply belongs to the promise, which may be gone by the time the posted call runs,
          // so a copy travels with it. fn is copied out of the Call for the same reason.
          if (r) reply = gst_structure_copy(r);
        }
        c->poster->post([fn = c->fn, reply] {
          // fn only borrows the reply; whatever it needs later it must take out before returning.
          fn(reply);
          if (reply) gst_structure_free(reply);
        });
      },
      call, [](gpointer data) { delete static_cast<Call*>(data); });
}

}  // namespace

namespace {

// A receive branch that ended (webrtcbin sends EOS down the pad of an m-line
// that went inactive) or is not linked yet hands its flow return back to the
// one ICE source of the bundle, which then stops for good and takes every
// other track of the connection with it. Its packets are dropped instead.
GstPadProbeReturn dropIntoDeadBranch(GstPad* pad, GstPadProbeInfo*, gpointer) {
  // The peer is looked up again for each packet, so a branch linked later starts to receive
  // without any change to the probe.
  GstPad* peer = gst_pad_get_peer(pad);
  const bool dead = !peer || GST_PAD_IS_EOS(peer) || GST_PAD_IS_FLUSHING(peer);
  if (peer) gst_object_unref(peer);
  return dead ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Only buffers and buffer lists are probed, so events such as caps, segment and EOS still reach
// the branch.
void guardPad(GstPad* pad) {
  gst_pad_add_probe(pad,
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    dropIntoDeadBranch, nullptr, nullptr);
}

// Each remote stream's output of rtpbin: late packets of an m-line that went
// inactive, or of one no transceiver took.
void onRtpBinPad(GstElement*, GstPad* pad, gpointer) {
  if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC && g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtp_src_"))
    guardPad(pad);
}

// A transport's output: it is linked to rtpbin only once the first media
// m-line is in place, and packets can come before that.
void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) {
  // The signal reports elements added at any depth of the pipeline. The type is matched by name
  // because the public headers do not offer it.
  if (g_strcmp0(G_OBJECT_TYPE_NAME(element), "TransportReceiveBin") != 0) return;
  for (const char* name : {"rtp_src", "rtcp_src"}) {
    if (GstPad* pad = gst_element_get_static_pad(element, name)) {
      guardPad(pad);
      gst_object_unref(pad);
    }
  }
}

}  // namespace

// Runs on a webrtcbin thread, so it only posts: the negotiation flags have no lock and belong to
// the owner's thread.
void PeerConnection::onNegotiationNeeded(GstElement*, gpointer data) {
  auto& s = *static_cast<std::shared_ptr<Shared>*>(data);
  PeerConnection* self = s->self;
  s->poster.post([self] { self->renegotiate(); });
}

void PeerConnection::onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto& s = *static_cast<std::shared_ptr<Shared>*>(data);
  QString local;
  {
    std::lock_guard lock(s->mutex);
    local = s->local;
  }
  const QList<MediaLine> lines = mediaLines(local);
  const QString mid = int(mline) < lines.size() ? lines[int(mline)].mid : QString();
  const QJsonObject init{{"candidate", QString::fromUtf8(candidate)},
                         {"sdpMLineIndex", int(mline)},
                         {"sdpMid", mid.isEmpty() ? QString::number(mline) : mid}};
  const QString json = QString::fromUtf8(QJsonDocument(init).toJson(QJsonDocument::Compact));
  PeerConnection* self = s->self;
  s->poster.post([self, json] { emit self->candidateReady(json); });
}

void PeerConnection::onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  auto& s = *static_cast<std::shared_ptr<Shared>*>(data);
  // Sink pads, such as those addSender requests, are announced by the same signal.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  QString mid;
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(pad, "transceiver", &trans, nullptr);
  if (trans) {
    gchar* m = nullptr;
    g_object_get(trans, "mid", &m, nullptr);
    mid = QString::fromUtf8(m);
    g_free(m);
    gst_object_unref(trans);
  }
  std::function<void(GstPad*, const QString&)> incoming;
  {
    std::lock_guard lock(s->mutex);
    // Copied so that the handler runs without the lock, which it may need itself, for instance to
    // read a description.
    incoming = s->onIncoming;
  }
  if (incoming) incoming(pad, mid);
}

// The state is read here and carried by value, so each posted signal reports the state at the time
// of the change, not at the time of delivery.
void PeerConnection::onIceState(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto& s = *static_cast<std::shared_ptr<Shared>*>(data);
  GstWebRTCICEConnectionState state{};
  g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  PeerConnection* self = s->self;
  s->poster.post([self, state] { emit self->iceStateChanged(int(state)); });
}

PeerConnection::PeerConnection(const QString& name, QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>(this)) {
  ensureGstreamer();
  shared_->self = this;
  pipeline_ = gst_pipeline_new(name.toUtf8().constData());
  webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
  // The object stays usable as an empty shell: addSender returns -1 and getStats answers with an
  // empty list.
  if (!webrtc_) {
    qCWarning(lcLiveKit, "webrtcbin is missing: install the GStreamer bad plug-ins");
    return;
  }
  // Max-bundle puts all m-lines on one transport, which is why a single dead branch could stop
  // every track. The latency is in milliseconds.
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 60,
               nullptr);
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(onElementAdded), nullptr);
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
    g_signal_connect(rtpbin, "pad-added", G_CALLBACK(onRtpBinPad), nullptr);
    gst_object_unref(rtpbin);
  }
  // No UPnP port mapping: it only probes the network and binds ports.
  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  // Both properties are looked up first, since GObject logs a warning when asked for one the
  // object does not have.
  if (ice && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
      g_object_set(agent, "upnp", FALSE, nullptr);
    if (agent) g_object_unref(agent);
  }
  if (ice) g_object_unref(ice);

  // Every handler gets its own heap-allocated shared_ptr, deleted by release when the handler goes
  // away. Shared therefore lives until the last of them is gone.
  const auto keep = [this] { return new std::shared_ptr<Shared>(shared_); };
  const GClosureNotify release = [](gpointer data, GClosure*) {
    delete static_cast<std::shared_ptr<Shared>*>(data);
  };
  g_signal_connect_data(webrtc_, "on-negotiation-needed", G_CALLBACK(onNegotiationNeeded), keep(),
                        release, GConnectFlags(0));
  g_signal_connect_data(webrtc_, "on-ice-candidate", G_CALLBACK(onIceCandidate), keep(), release,
                        GConnectFlags(0));
  g_signal_connect_data(webrtc_, "pad-added", G_CALLBACK(onPadAdded), keep(), release,
                        GConnectFlags(0));
  g_signal_connect_data(webrtc_, "notify::ice-connection-state", G_CALLBACK(onIceState), keep(),
                        release, GConnectFlags(0));

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  // A sync handler runs on the thread that posts the message, so errors are caught without a GLib
  // main loop; the signal itself is still posted to the owner.
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* msg, gpointer data) -> GstBusSyncReply {
        auto& s = *static_cast<std::shared_ptr<Shared>*>(data);
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
          GError* err = nullptr;
          gchar* debug = nullptr;
          gst_message_parse_error(msg, &err, &debug);
          const QString why =
              QStringLiteral("%1: %2").arg(QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))),
                                           QString::fromUtf8(err ? err->message : "error"));
          qCWarning(lcLiveKit, "media pipeline: %s", qUtf8Printable(why));
          if (err) g_error_free(err);
          g_free(debug);
          PeerConnection* self = s->self;
          s->poster.post([self, why] { emit self->failed(why); });
        }
        // Drops every message, errors included once they are forwarded, as otherwise they would
        // pile up on a bus that is not read here.
        return GST_BUS_DROP;
      },
      keep(), [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
  gst_object_unref(bus);
  // Comes last, so that all handlers are in place before webrtcbin starts to work.
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

// The poster closes first, so that callbacks still running can queue nothing new. The mutex is
// released before the state change, which waits for threads that may want it in onPadAdded.
// Calling it twice does no harm, and the destructor does call it again.
void PeerConnection::stop() {
  shared_->poster.close();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->onIncoming = nullptr;
  }
  // Returns once the streaming threads have left every callback.
  if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
}

PeerConnection::~PeerConnection() {
  stop();
  if (!pipeline_) return;
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  // Replacing the handler releases the shared_ptr it held; those of the signals go when webrtcbin
  // is destroyed with the pipeline.
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(pipeline_);
}

// Replaces the earlier handler. A call already under way keeps the copy it took.
void PeerConnection::setIncoming(std::function<void(GstPad*, const QString&)> fn) {
  std::lock_guard lock(shared_->mutex);
  shared_->onIncoming = std::move(fn);
}

// Links the src pad of the last element of a branch to a new webrtcbin input. The result is the
// transceiver index that stopSender and midOf take, or -1 on failure.
int PeerConnection::addSender(GstElement* last) {
  if (!webrtc_) return -1;
  GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
  if (!sink) return -1;
  GstPad* src = gst_element_get_static_pad(last, "src");
  const bool linked = src && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
  if (src) gst_object_unref(src);
  int index = -1;
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sink, "transceiver", &trans, nullptr);
  if (trans) {
    // Send only, so that our offer asks for no media back on this m-line.
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    guint mline = 0;
    g_object_get(trans, "mlineindex", &mline, nullptr);
    // The transceivers are numbered in the order they were made.
    for (int i = 0;; ++i) {
      GstWebRTCRTPTransceiver* t = nullptr;
      g_signal_emit_by_name(webrtc_, "get-transceiver", i, &t);
      if (!t) break;
      // The index is found by comparing pointers: if the third transceiver is ours, the loop stops
      // at i = 2. Each one fetched carries a reference, which is dropped at once.
      const bool same = t == trans;
      gst_object_unref(t);
      if (same) {
        index = i;
        break;
      }
    }
    gst_object_unref(trans);
  }
  gst_object_unref(sink);
  return linked ? index : -1;
}

// The transceiver is made inactive but stays in the list, so the indexes of the others do not
// change. The peer learns of it from the next offer.
void PeerConnection::stopSender(int transceiverIndex) {
  if (!webrtc_ || transceiverIndex < 0) return;
  GstWebRTCRTPTransceiver* t = nullptr;
  g_signal_emit_by_name(webrtc_, "get-transceiver", transceiverIndex, &t);
  if (!t) return;
  g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
  gst_object_unref(t);
  renegotiate();
}

// Empty for an unknown index, and also while webrtcbin has not given the transceiver a mid yet.
QString PeerConnection::midOf(int transceiverIndex) const {
  if (!webrtc_ || transceiverIndex < 0) return {};
  GstWebRTCRTPTransceiver* t = nullptr;
  g_signal_emit_by_name(webrtc_, "get-transceiver", transceiverIndex, &t);
  if (!t) return {};
  gchar* mid = nullptr;
  g_object_get(t, "mid", &mid, nullptr);
  const QString out = QString::fromUtf8(mid);
  g_free(mid);
  gst_object_unref(t);
  return out;
}

// Holds nest: after two hold(true) calls and a renegotiate, the first hold(false) leaves the count
// at 1 and the second makes the offer. Surplus releases stop at 0. If an exchange is still open,
// the offer waits for onRemoteSet.
void PeerConnection::hold(bool on) {
  holds_ += on ? 1 : -1;
  if (holds_ < 0) holds_ = 0;
  if (holds_ == 0 && pendingOffer_ && !negotiating_) makeOffer();
}

// The flag keeps no count: three requests during one exchange lead to one further offer, which
// describes the state at that time.
void PeerConnection::renegotiate() {
  if (!offerer_) return;
  if (negotiating_ || holds_ > 0)
    pendingOffer_ = true;
  else
    makeOffer();
}

void PeerConnection::makeOffer() {
  // Set before webrtcbin is asked, so requests from now until the answer is applied are deferred.
  // The pending flag is cleared because this offer covers whatever was asked so far.
  negotiating_ = true;
  pendingOffer_ = false;
  GstPromise* promise =
      promiseTo(shared_, &shared_->poster, [this](GstStructure* reply) { onOffer(reply); });
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
}

void PeerConnection::onOffer(GstStructure* reply) {
  GstWebRTCSessionDescription* offer = nullptr;
  if (reply)
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  if (!offer) {
    // Without this, every later renegotiate would only be noted and no offer would follow.
    negotiating_ = false;
    emit failed(QStringLiteral("no offer"));
    return;
  }
  // webrtcbin gets its own offer unchanged; the new msid names go only into the text sent to the
  // peer and kept in Shared.
  g_signal_emit_by_name(webrtc_, "set-local-description", offer, nullptr);
  QString text = sdpText(offer);
  if (msidFor) {
    // The mids are only known once webrtcbin made the offer.
    GstSDPMessage* copy = nullptr;
    gst_sdp_message_copy(offer->sdp, &copy);
    setMsid(copy, msidFor);
    gchar* t = gst_sdp_message_as_text(copy);
    text = QString::fromUtf8(t);
    g_free(t);
    gst_sdp_message_free(copy);
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->local = text;
  }
  gst_webrtc_session_description_free(offer);
  emit descriptionReady(QStringLiteral("offer"), text);
}

namespace {
// The description takes over msg, and the caller must free the description. Empty or unreadable
// SDP gives null.
GstWebRTCSessionDescription* parseDescription(GstWebRTCSDPType type, const QString& sdp) {
  const QByteArray bytes = sdp.toUtf8();
  if (bytes.isEmpty()) return nullptr;
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(bytes.constData()),
                                   guint(bytes.size()), msg) != GST_SDP_OK) {
    gst_sdp_message_free(msg);
    return nullptr;
  }
  return gst_webrtc_session_description_new(type, msg);
}
}  // namespace

void PeerConnection::setRemoteAnswer(const QString& sdp) {
  GstWebRTCSessionDescription* desc = parseDescription(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  if (!desc) {
    negotiating_ = false;
    emit failed(QStringLiteral("unreadable answer"));
    return;
  }
  {
    std::lock_guard lock(shared_->mutex);
    // Stored before webrtcbin has applied it, so a candidate that names only a mid can be matched
    // right away.
    shared_->remote = sdp;
  }
  GstPromise* promise =
      promiseTo(shared_, &shared_->poster, [this](GstStructure*) { onRemoteSet(true); });
  g_signal_emit_by_name(webrtc_, "set-remote-description", desc, promise);
  gst_webrtc_session_description_free(desc);
}

// negotiating_ is left alone, as it tracks only the offers made here.
void PeerConnection::setRemoteOffer(const QString& sdp) {
  GstWebRTCSessionDescription* desc = parseDescription(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  if (!desc) {
    emit failed(QStringLiteral("unreadable offer"));
    return;
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->remote = sdp;
  }
  GstPromise* promise =
      promiseTo(shared_, &shared_->poster, [this](GstStructure*) { onRemoteSet(false); });
  g_signal_emit_by_name(webrtc_, "set-remote-description", desc, promise);
  gst_webrtc_session_description_free(desc);
}

// An applied answer closes our exchange; an applied offer still needs an answer, which is
// requested at the end.
void PeerConnection::onRemoteSet(bool wasAnswer) {
  if (wasAnswer) {
    negotiating_ = false;
    // A slot of negotiated() may delete this object. The QPointer then turns null and the function
    // returns before touching any member.
    QPointer<PeerConnection> alive(this);
    emit negotiated();
    if (!alive) return;
    if (pendingOffer_ && holds_ == 0) makeOffer();
    return;
  }
  GstPromise* promise =
      promiseTo(shared_, &shared_->poster, [this](GstStructure* reply) { onAnswer(reply); });
  g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
}

void PeerConnection::onAnswer(GstStructure* reply) {
  GstWebRTCSessionDescription* answer = nullptr;
  if (reply)
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  if (!answer) {
    emit failed(QStringLiteral("no answer"));
    return;
  }
  g_signal_emit_by_name(webrtc_, "set-local-description", answer, nullptr);
  // Unlike an offer, an answer goes out as webrtcbin wrote it: msidFor is not asked.
  const QString text = sdpText(answer);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->local = text;
  }
  gst_webrtc_session_description_free(answer);
  emit descriptionReady(QStringLiteral("answer"), text);
}

void PeerConnection::addRemoteCandidate(const QString& candidateInit) {
  const QJsonObject init = QJsonDocument::fromJson(candidateInit.toUtf8()).object();
  QString candidate = init.value(QStringLiteral("candidate")).toString();
  // Text that is not a JSON object also ends here, because its candidate reads as empty.
  if (candidate.isEmpty() || !webrtc_) return;
  // The index has priority; -1 stands for a missing or non-numeric one and leads to the lookup by
  // mid. With mids "a", "b" and "c", sdpMid "c" gives 2, and an unknown mid falls back to 0.
  int mline = init.value(QStringLiteral("sdpMLineIndex")).toInt(-1);
  if (mline < 0) {
    const QString mid = init.value(QStringLiteral("sdpMid")).toString();
    QString remote;
    {
      std::lock_guard lock(shared_->mutex);
      remote = shared_->remote;
    }
    const QList<MediaLine> lines = mediaLines(remote);
    for (int i = 0; i < lines.size(); ++i)
      if (lines[i].mid == mid) mline = i;
    if (mline < 0) mline = 0;
  }
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(mline), candidate.toUtf8().constData());
}

// Returns the text as it was passed in, possibly before webrtcbin has applied it.
QString PeerConnection::remoteDescription() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->remote;
}

QString PeerConnection::localDescription() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->local;
}

// Without webrtcbin, done runs before this returns; otherwise it runs later on the owner's thread,
// with an empty list if there was no reply. After stop() the posted call is dropped and done is
// not called.
void PeerConnection::getStats(std::function<void(QList<StatsReport>)> done) {
  if (!webrtc_) {
    done({});
    return;
  }
  GstPromise* promise = promiseTo(shared_, &shared_->poster,
                                  [done](GstStructure* reply) { done(convertStats(reply)); });
  // The null pad asks for the statistics of the whole connection instead of one stream.
  g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
}

}  // namespace kivlivekit::detail
