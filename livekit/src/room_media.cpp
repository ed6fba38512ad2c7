/*
 * Runs the media of one room on GStreamer: it captures and publishes local tracks, plays remote
 * ones and swaps session descriptions and candidates with the server through the send callback. A
 * local track passes from setSource to publish, which puts its bin into the publisher's pipeline
 * and asks the server for a track; onPublished then gives it a sid, and its packets flow once the
 * connection is negotiated. Remote media enters in onIncoming on a streaming thread and is posted
 * to the owner's thread, where attach announces it once both the media and its publication are
 * there. Streaming threads and the owner meet in the Meter of a track, which holds levels, bit
 * rates and the newest frame. The subscriber connection is made by start, the publisher connection
 * by the first track published.
 */
#include "room_media.h"

#include <gst/app/gstappsink.h>
#include <pulse/context.h>
#include <pulse/mainloop.h>

#include <QDateTime>
#include <QLoggingCategory>
#include <QUuid>

#include <atomic>
#include <cmath>
#include <optional>

#include "portal.h"

Q_DECLARE_LOGGING_CATEGORY(lcLiveKit)

namespace kivlivekit::detail {

namespace {

constexpr int kOpusPayload = 111;
constexpr int kVp8Payload = 96;
// How long a track may wait for the server's answer to its add-track request before publish takes
// it down again and fails its waiting callbacks.
constexpr int kPublishTimeoutMs = 15000;
// Sound is captured in periods of one Opus frame (20 ms): each wakes the
// capture thread once and makes one packet, which that thread also sends.
constexpr gint64 kCapturePeriodUs = 20000;
// The process-wide name of the far-end reference for echo cancellation.
constexpr const char* kEchoProbe = "kivechoprobe";

// True once a RoomMedia in this process has claimed the echo probe. onIncoming claims it with an
// atomic exchange, so two audio chains starting together cannot both get it, and the destructor of
// the claiming RoomMedia gives it back.
std::atomic<bool> gEchoProbe{false};

// The two overloads convert in opposite directions, picked by the argument's type: Qt strings on
// our side, standard strings in the protobuf messages.
std::string text(const QString& s) { return s.toStdString(); }
QString text(const std::string& s) { return QString::fromStdString(s); }

// A source without a counterpart on the wire goes out as UNKNOWN instead of failing.
livekit::TrackSource toWire(TrackSource source) {
  switch (source) {
    case TrackSource::Camera:
      return livekit::CAMERA;
    case TrackSource::Microphone:
      return livekit::MICROPHONE;
    case TrackSource::ScreenShare:
      return livekit::SCREEN_SHARE;
    case TrackSource::ScreenShareAudio:
      return livekit::SCREEN_SHARE_AUDIO;
    default:
      return livekit::UNKNOWN;
  }
}

}  // namespace

// Level, bit rate and the newest frame of one track, written on streaming
// threads and read on the owner's.
struct Meter {
  // Root mean square of the last full window, as a fraction of full scale from 0 to 1. It keeps
  // its value when buffers stop coming.
  std::atomic<double> level{0};
  // Bits per second over the last window of at least one second, written by onRtp.
  std::atomic<qint64> bitrate{0};
  // Monotonic time in microseconds of the last rise from silence to sound, 0 until there was one.
  std::atomic<qint64> onset{0};
  // A new sender's media waits until the other side knows its m-line.
  std::atomic<bool> flowing{false};
  // Working state of onAudio (lastPeak, sum, count) and of onRtp (windowStart, bytes). These
  // fields are plain because only the probe callbacks touch them; the owner reads the atomics
  // above.
  double lastPeak = 0;
  double sum = 0;
  qint64 count = 0;
  qint64 windowStart = 0;
  qint64 bytes = 0;
  // Guards the sample pointer, which a streaming thread swaps while the owner takes a reference to
  // it.
  std::mutex frameMutex;
  // An owned reference to the newest frame, null until the first one arrives.
  GstSample* sample = nullptr;
  // Set while the owner has been told of a frame that it has not read yet.
  std::atomic<bool> framePending{false};
  // Runs when the last holder lets go. Pad probes and the frame callback hold the Meter as well as
  // the track, so this can be later than the end of the track.
  ~Meter() {
    if (sample) gst_sample_unref(sample);
  }
};

// One capture being published or already published. An empty sid means that the server has not
// confirmed it yet, and the other methods use that as the state of the track. The element pointers
// are borrowed: from publish on, the bin belongs to the publisher's pipeline, and gate and preview
// live inside the bin.
struct LocalTrack {
  // Our own id for the track, made in publish. The server repeats it in its answer, where
  // onPublished matches it, and it is the track part of the msid.
  QString cid;
  QString sid;
  QString name;
  TrackSource source = TrackSource::Unknown;
  TrackKind kind = TrackKind::Audio;
  GstElement* bin = nullptr;
  GstElement* gate = nullptr;  // volume (audio) or valve (video)
  GstElement* preview = nullptr;
  // Index given by addSender. It is -1 before that, and a negative value afterwards means that the
  // sender could not be added.
  int transceiver = -1;
  // What setSource asked for and the server is told. The enabled flag below is a local switch the
  // server does not hear of; applyGate lets media through only when the track is enabled and not
  // muted.
  bool muted = false;
  bool enabled = true;
  int width = 0;
  int height = 0;
  // Shared because the probes on the streaming threads keep using it for as long as their pads
  // exist.
  std::shared_ptr<Meter> meter = std::make_shared<Meter>();
  // Callbacks of the setSource calls made while the track was being published. They are answered
  // together, when the publishing succeeds or fails.
  std::vector<MediaDone> waiting;
  QTimer timeout;
  // The portal session of a share, released after the capture has stopped.
  std::shared_ptr<ScreenCastPortal> portal;
  // Its state changes may wait long: they run on a GStreamer thread.
  bool slowStates = false;
  // What it captures from (device or test description), to tell a change.
  QString captureKey;
};

// One incoming track. It is built on a streaming thread in onIncoming and enters remoteTracks_ on
// the owner's thread.
struct RemoteTrack {
  QString sid;
  QString participantSid;
  QString mediaTrackId;
  TrackKind kind = TrackKind::Audio;
  // Unlike the pointers in LocalTrack, volume and sink are references of their own, dropped in the
  // destructor, so they stay valid whatever happens to the pipeline.
  GstElement* volume = nullptr;  // audio
  GstElement* sink = nullptr;
  std::shared_ptr<Meter> meter = std::make_shared<Meter>();
  // The last volume asked for, already clamped to 0 to 1.
  double gain = 1.0;
  bool enabled = true;
  // Set when trackSubscribed has been emitted. It keeps attach from announcing a track twice and
  // lets dropRemote report only the end of a track that was announced.
  bool announced = false;
  ~RemoteTrack() {
    if (volume) gst_object_unref(volume);
    if (sink) gst_object_unref(sink);
  }
};

namespace {

// Frees the heap-allocated shared pointer a probe was given. GStreamer calls it when the probe
// goes, which ends that probe's share in the Meter.
void releaseMeter(gpointer data) { delete static_cast<std::shared_ptr<Meter>*>(data); }

// Measures 16-bit samples as they pass, so it belongs on a pad whose caps are S16LE, as the
// elements named caps ensure in the chains here. It returns OK in every case: a buffer that cannot
// be mapped goes on unmeasured.
GstPadProbeReturn onAudio(GstPad*, GstPadProbeInfo* info, gpointer data) {
  Meter& m = **static_cast<std::shared_ptr<Meter>*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstMapInfo map;
  if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  const auto* samples = reinterpret_cast<const qint16*>(map.data);
  // Counts the samples of all channels together, two bytes each.
  const gsize n = map.size / 2;
  int peak = 0;
  for (gsize i = 0; i < n; ++i) {
    m.sum += double(samples[i]) * samples[i];
    // As an int, -32768 has the absolute value 32768, which a 16-bit integer could not hold; the
    // peak fraction then reaches exactly 1.0.
    peak = std::max(peak, std::abs(int(samples[i])));
  }
  m.count += qint64(n);
  gst_buffer_unmap(buffer, &map);
  // A rise from silence to sound, as a click or the start of a word.
  const double p = peak / 32768.0;
  // Compares this buffer's peak with that of the buffer before. A peak of 300 (0.009) followed by
  // 6000 (0.18) counts as an onset; 1638 (0.05) followed by 6000 does not, because the sound was
  // not quiet enough before. The gap between the two thresholds keeps noise near one of them from
  // firing again and again.
  if (p >= 0.1 && m.lastPeak < 0.02) m.onset = g_get_monotonic_time();
  m.lastPeak = p;
  // At 48 kHz mono, 4800 samples are 100 ms, that is five buffers of 960 samples (20 ms). Shorter
  // buffers add up until the window is full.
  if (m.count >= 4800) {
    // The mean of the squares, its root, then scaled to full scale: a steady amplitude of 3277
    // gives about 0.1.
    m.level = std::sqrt(m.sum / double(m.count)) / 32768.0;
    m.sum = 0;
    m.count = 0;
  }
  return GST_PAD_PROBE_OK;
}

// Counts RTP bytes on the way through. It must accept lists as well as single buffers, since an
// element may push several packets in one buffer list, and it changes nothing in the stream.
GstPadProbeReturn onRtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  Meter& m = **static_cast<std::shared_ptr<Meter>*>(data);
  // Both kinds arrive in the same data field of the probe info, so the type has to be checked
  // before the pointer is read as one or the other.
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
    m.bytes += qint64(gst_buffer_list_calculate_size(GST_PAD_PROBE_INFO_BUFFER_LIST(info)));
  else if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info))
    m.bytes += qint64(gst_buffer_get_size(b));
  const qint64 now = g_get_monotonic_time();
  // Zero means that no packet has come yet: the window begins with the first packet, not when the
  // track was made.
  if (m.windowStart == 0) m.windowStart = now;
  // The window is closed by a packet, not by a timer. If packets stop, the last bit rate stays in
  // place.
  if (now - m.windowStart >= 1'000'000) {
    // Divides by the real length of the window, which can exceed a second: 150000 bytes in 1200000
    // microseconds give 150000 * 8 * 1000000 / 1200000 = 1000000 bit/s. Multiplying first keeps
    // the integer division from losing the fraction.
    m.bitrate = m.bytes * 8 * 1'000'000 / (now - m.windowStart);
    m.bytes = 0;
    m.windowStart = now;
  }
  return GST_PAD_PROBE_OK;
}

void probe(GstElement* element, const char* padName, GstPadProbeType type,
           GstPadProbeCallback callback, const std::shared_ptr<Meter>& meter) {
  // A missing element or pad simply leaves the track unmeasured: its meter stays at zero and the
  // media runs on.
  if (!element) return;
  GstPad* pad = gst_element_get_static_pad(element, padName);
  if (!pad) return;
  // Each probe gets a shared pointer of its own on the heap, because the C interface carries one
  // raw pointer; releaseMeter is its counterpart.
  gst_pad_add_probe(pad, type, callback, new std::shared_ptr<Meter>(meter), releaseMeter);
  gst_object_unref(pad);
}

// Keeps the newest frame; the owner hears of a frame once until it reads it.
void frameSink(GstElement* appsink, const std::shared_ptr<Meter>& meter,
               std::function<void()> notify) {
  // Lives as long as the callbacks of the appsink, which frees it through the destroy function
  // passed below.
  struct Ctx {
    std::shared_ptr<Meter> meter;
    std::function<void()> notify;
  };
  GstAppSinkCallbacks callbacks{};
  // Runs on the streaming thread of the appsink, so notify must not touch the owner's state
  // directly. The callers here pass functions that post to the owner.
  callbacks.new_sample = [](GstAppSink* sink, gpointer data) -> GstFlowReturn {
    auto* ctx = static_cast<Ctx*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    // No sample comes when the stream has ended or the sink is stopping. That is no error, so the
    // flow goes on.
    if (!sample) return GST_FLOW_OK;
    {
      // Held just for the swap of the pointers. The pulled sample is an owned reference that
      // passes to the Meter, and the one it replaces is released.
      std::lock_guard lock(ctx->meter->frameMutex);
      if (ctx->meter->sample) gst_sample_unref(ctx->meter->sample);
      ctx->meter->sample = sample;
    }
    // The exchange returns the old value. With three frames before the owner reads, the first
    // finds false and notifies, the next two find true and stay silent, and the owner then gets
    // the third. This keeps a slow owner from being flooded with posts.
    if (!ctx->meter->framePending.exchange(true)) ctx->notify();
    return GST_FLOW_OK;
  };
  // The sink copies the callbacks structure, so it may be a local variable; the Ctx behind it may
  // not.
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, new Ctx{meter, std::move(notify)},
                             [](gpointer data) { delete static_cast<Ctx*>(data); });
}

// Turns the newest frame into an image that owns its pixels, or returns a null image when there is
// none or it cannot be read. Reading also re-arms the notification in frameSink.
QImage toImage(Meter& m) {
  GstSample* sample = nullptr;
  {
    std::lock_guard lock(m.frameMutex);
    // Takes a reference of its own so that the pixels can be copied after the lock is released,
    // without holding up the streaming thread.
    if (m.sample) sample = gst_sample_ref(m.sample);
    // Cleared under the lock that also takes the sample: a frame stored after this finds the flag
    // false and notifies again.
    m.framePending = false;
  }
  if (!sample) return {};
  QImage out;
  GstCaps* caps = gst_sample_get_caps(sample);
  const GstStructure* s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
  int width = 0, height = 0;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (s && gst_structure_get_int(s, "width", &width) &&
      gst_structure_get_int(s, "height", &height) && buffer &&
      gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    // Derives the row length from the size of the buffer, so padding at the end of rows is
    // covered: 1228800 bytes at 480 rows give 2560, which is 640 pixels of 4 bytes. The lower
    // bound of 1 avoids dividing by a height of 0.
    const int stride = int(map.size) / std::max(height, 1);
    // Rows shorter than the width would make QImage read past the mapping. The image made here
    // only wraps the mapped memory, so it must be copied before the unmap below. BGRx in the caps
    // is the byte order of Format_RGB32 on little-endian machines.
    if (width > 0 && height > 0 && stride >= width * 4)
      out = QImage(map.data, width, height, stride, QImage::Format_RGB32).copy();
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return out;
}

// Logs a missing element and returns null; the callers decide whether that is fatal. The new
// element carries a floating reference, which the bin it is added to takes over.
GstElement* make(const char* factory, const char* name = nullptr) {
  GstElement* e = gst_element_factory_make(factory, name);
  if (!e) qCWarning(lcLiveKit, "GStreamer element %s is missing", factory);
  return e;
}

// A fixed chain description (never with outside text in it) as a bin.
GstElement* chain(const char* description, QString* why) {
  GError* err = nullptr;
  // TRUE gives the bin ghost pads for the unlinked ends of the chain. assemble, replaceCapture and
  // onIncoming rely on them when they ask for pads called sink and src or link the bin as one
  // element.
  GstElement* bin = gst_parse_bin_from_description(description, TRUE, &err);
  if (!bin) {
    *why = QStringLiteral("media chain: %1").arg(QString::fromUtf8(err ? err->message : "?"));
    if (err) g_error_free(err);
  }
  return bin;
}

// A source from a test description, or nullptr with why set.
GstElement* overrideSource(const QString& description, QString* why) {
  GError* err = nullptr;
  // The unlinked output of the description becomes the bin's ghost pad, so the result can be
  // linked like a single source element.
  GstElement* bin = gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &err);
  if (!bin) {
    *why = QStringLiteral("source: %1").arg(QString::fromUtf8(err ? err->message : "?"));
    if (err) g_error_free(err);
  }
  return bin;
}

// source ! rest as one bin with a "src" ghost pad carrying RTP.
GstElement* assemble(GstElement* source, GstElement* rest, const QString& name) {
  // Takes over both parts. When they cannot be linked, releasing the new bin releases them too, so
  // the caller has nothing to free on either path.
  GstElement* bin = gst_bin_new(name.toUtf8().constData());
  // Named so that its source can be replaced later.
  gst_object_set_name(GST_OBJECT(rest), "capturechain");
  // Elements can be linked only when they share a parent, hence adding comes before linking.
  gst_bin_add_many(GST_BIN(bin), source, rest, nullptr);
  if (!gst_element_link(source, rest)) {
    gst_object_unref(bin);
    return nullptr;
  }
  GstPad* out = gst_element_get_static_pad(rest, "src");
  // The ghost pad exposes the packets of the inner chain at the edge of the bin, where publish
  // puts its probe and addSender finds the media.
  gst_element_add_pad(bin, gst_ghost_pad_new("src", out));
  gst_object_unref(out);
  return bin;
}

// Returns a borrowed pointer, valid while the bin holds the element, or null when there is none of
// that name, as for preview in an audio chain. The search goes into nested bins, which is how
// names inside capturechain are found from the track's bin.
GstElement* byName(GstElement* bin, const char* name) {
  GstElement* e = gst_bin_get_by_name(GST_BIN(bin), name);
  if (e) gst_object_unref(e);  // the bin keeps it
  return e;
}

// An empty id and "default" both become an empty string, which the callers take as leaving the
// choice to the sound server.
QString pulseDevice(const QString& id) {
  return id.isEmpty() || id == QLatin1String("default") ? QString() : id;
}

// Equal keys mean that the same source is wanted, and setSource replaces the capture only when
// they differ. An empty id and "default" both give "device:", so moving between them restarts
// nothing. The prefixes keep a test description from matching a device of the same text.
QString captureKey(const QString& sourceOverride, const QString& deviceId) {
  if (!sourceOverride.isEmpty()) return QStringLiteral("test:") + sourceOverride;
  return QStringLiteral("device:") + pulseDevice(deviceId);
}

// Replaces the capture element ahead of the encoder chain inside a track's
// own bin; the transceiver and everything downstream stay as they are.
bool replaceCapture(GstElement* bin, GstElement* fresh, QString* why) {
  // The fresh element is used up on every path: it ends up in the bin or it is released, so the
  // caller must not touch it after a failure.
  GstElement* rest = byName(bin, "capturechain");
  GstPad* sink = rest ? gst_element_get_static_pad(rest, "sink") : nullptr;
  GstPad* peer = sink ? gst_pad_get_peer(sink) : nullptr;
  if (!sink) {
    gst_object_unref(fresh);
    *why = QStringLiteral("the capture could not be replaced");
    return false;
  }
  // None there after a replacement that could not be linked.
  if (GstElement* old = peer ? gst_pad_get_parent_element(peer) : nullptr) {
    // Stopping the old source ends its streaming thread before it is unlinked.
    gst_element_set_state(old, GST_STATE_NULL);
    gst_pad_unlink(peer, sink);
    // Removing it drops the reference of the bin; the one got with the parent lookup is released
    // next.
    gst_bin_remove(GST_BIN(bin), old);
    gst_object_unref(old);
  }
  if (peer) gst_object_unref(peer);
  gst_object_unref(sink);
  // The bin is already in a pipeline here, and the new source has to be its child before it can be
  // linked to the chain.
  gst_bin_add(GST_BIN(bin), fresh);
  // After a failure here the chain is left without a source. The next call finds no peer, skips
  // the removal above and just adds its own element.
  if (!gst_element_link(fresh, rest)) {
    gst_element_set_state(fresh, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(bin), fresh);
    *why = QStringLiteral("the capture could not be linked");
    return false;
  }
  // A child added to a running bin stays in the NULL state by itself; without this step the new
  // source would deliver nothing.
  gst_element_sync_state_with_parent(fresh);
  return true;
}

}  // namespace

namespace {

// A PipeWire source waits in its state changes until its stream runs (up to
// 30 s): the state changes of a bin with one go to a GStreamer thread, never
// the owner's.
bool hasSlowStates(GstElement* bin) {
  bool found = false;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElementFactory* f = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
    // Compares the name of the factory, not that of the element, which is free to choose. Walking
    // recursively finds the source even inside a nested bin.
    found = f && g_strcmp0(GST_OBJECT_NAME(f), "pipewiresrc") == 0;
    // Drops the iterator's reference to this element before the value is used for the next one.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// Stops a capture bin that is out of its pipeline already on a GStreamer
// thread, then lets go of its portal session on the session's own thread.
void stopSlowly(GstElement* bin, std::shared_ptr<ScreenCastPortal> portal) {
  // Carries the session into the asynchronous call. It is destroyed after the state change has
  // run, so the session outlasts the capture that reads from it.
  struct Release {
    std::shared_ptr<ScreenCastPortal> portal;
  };
  // The call holds a reference to the bin while it is pending, so the caller may drop its own at
  // once.
  gst_element_call_async(
      bin, [](GstElement* e, gpointer) { gst_element_set_state(e, GST_STATE_NULL); },
      new Release{std::move(portal)},
      [](gpointer data) {
        auto* r = static_cast<Release*>(data);
        // Null for a share that did not come through the portal. The raw pointer is taken before
        // the shared one is moved into the queued call, because it names the object whose thread
        // shall run the reset.
        if (ScreenCastPortal* owner = r->portal.get())
          QMetaObject::invokeMethod(
              owner, [portal = std::move(r->portal)]() mutable { portal.reset(); },
              Qt::QueuedConnection);
        delete r;
      });
}

}  // namespace

// Tells whether a PulseAudio server answers, by connecting to it once and keeping the answer for
// as long as PULSE_SERVER has the same value. The mutex is there because onIncoming asks from a
// streaming thread while the owner may ask too. A first call can block for about a second, and
// other callers wait with it.
bool soundServerAvailable() {
  static std::mutex mutex;
  // Starts as something other than empty, so that the first call makes the test even when the
  // variable is not set.
  static QByteArray checkedFor = "\x01";
  static bool available = false;
  std::lock_guard lock(mutex);
  const QByteArray server = qgetenv("PULSE_SERVER");
  if (server == checkedFor) return available;
  checkedFor = server;
  available = false;
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "kiv-probe");
  // NOAUTOSPAWN keeps this question from starting a server just to find that one runs.
  if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    // Polls up to 200 times with pauses of 5 ms, which bounds the wait at about one second if the
    // server accepts the connection but does not become ready.
    for (int i = 0; i < 200; ++i) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) {
        available = true;
        break;
      }
      // A failed or terminated context will not recover, so waiting longer is pointless.
      if (!PA_CONTEXT_IS_GOOD(state)) break;
      pa_mainloop_iterate(loop, 0, nullptr);
      g_usleep(5000);
    }
    pa_context_disconnect(context);
  }
  // The context works on the interface of the loop and therefore has to go before it.
  if (context) pa_context_unref(context);
  pa_mainloop_free(loop);
  return available;
}

// Keeps plain pointers to the room and the participant data without owning them. The connections
// are made later, in start and publisher; the poster carries work from streaming threads to the
// owner's.
RoomMedia::RoomMedia(Room* room, Participant* local, QList<Participant>* remotes,
                     std::function<void(const livekit::SignalRequest&)> send)
    : q(room),
      local_(local),
      remotes_(remotes),
      send_(std::move(send)),
      poster_(std::make_shared<Poster>(this)) {
  ensureGstreamer();
  // Kept for stats, which falls back on it when RTCP gives no round trip.
  QObject::connect(q, &Room::pingMeasured, this, [this](qint64 ms) { signalRttMs_ = ms; });
}

RoomMedia::~RoomMedia() {
  // Closed first, because streaming threads are still running at this point and post functions
  // that capture this object.
  poster_->close();
  // A PipeWire capture still waiting to start stops waiting.
  for (const auto& t : locals_)
    if (t->portal) t->portal->hangUp();
  // The pipelines stop before the tracks their callbacks point to.
  if (publisher_) publisher_->stop();
  if (subscriber_) subscriber_->stop();
  publisher_.reset();
  subscriber_.reset();
  // Given back after the subscriber's pipeline, which held the probe, is gone. The name is then
  // free for the next RoomMedia that plays sound.
  if (ownsEchoProbe_) gEchoProbe = false;
}

// Sends one of our candidates to the server, marked with the connection it belongs to. The
// kTrickle case in handle is the way back.
void RoomMedia::trickle(int target, const QString& candidate) {
  livekit::SignalRequest request;
  request.mutable_trickle()->set_candidateinit(text(candidate));
  request.mutable_trickle()->set_target(static_cast<livekit::SignalTarget>(target));
  send_(request);
}

// Makes the subscriber connection, on which the server offers and we answer. Offers that arrive
// before this call are ignored by handle. The flag decides which connection stats asks first.
void RoomMedia::start(bool subscriberPrimary) {
  subscriberPrimary_ = subscriberPrimary;
  subscriber_ = std::make_unique<PeerConnection>(QStringLiteral("subscriber"));
  PeerConnection* pc = subscriber_.get();
  QObject::connect(pc, &PeerConnection::descriptionReady, this,
                   [this](const QString& type, const QString& sdp) {
                     // On this connection only answers go out; another type of description is not
                     // sent.
                     if (type != QLatin1String("answer")) return;
                     livekit::SignalRequest request;
                     request.mutable_answer()->set_type("answer");
                     request.mutable_answer()->set_sdp(text(sdp));
                     send_(request);
                   });
  QObject::connect(pc, &PeerConnection::candidateReady, this,
                   [this](const QString& c) { trickle(livekit::SUBSCRIBER, c); });
  QObject::connect(pc, &PeerConnection::failed, q, &Room::mediaError);
  // The callback runs on a streaming thread of the connection, not on the owner's.
  pc->setIncoming([this](GstPad* pad, const QString& mid) { onIncoming(pad, mid); });
}

// Makes the publisher connection at first use and returns the same one afterwards, so a room that
// only listens does not have one. Here the roles are reversed: we offer and the server answers.
PeerConnection* RoomMedia::publisher() {
  if (publisher_) return publisher_.get();
  publisher_ = std::make_unique<PeerConnection>(QStringLiteral("publisher"));
  PeerConnection* pc = publisher_.get();
  pc->setOfferer(true);
  // Names the media of a sender by its transceiver index: our participant sid as the stream and
  // the cid as the track. A sender whose track has been removed is no longer in locals_ and gets
  // an empty Msid.
  pc->msidFor = [this](const QString&, int index) -> Msid {
    for (const auto& t : locals_)
      if (t->transceiver == index) return Msid{local_->sid, t->cid};
    return {};
  };
  QObject::connect(pc, &PeerConnection::descriptionReady, this,
                   [this](const QString& type, const QString& sdp) {
                     if (type != QLatin1String("offer")) return;
                     livekit::SignalRequest request;
                     request.mutable_offer()->set_type("offer");
                     request.mutable_offer()->set_sdp(text(sdp));
                     send_(request);
                   });
  QObject::connect(pc, &PeerConnection::candidateReady, this,
                   [this](const QString& c) { trickle(livekit::PUBLISHER, c); });
  // Opens the flow for tracks that have both a sid and an m-line. A track added while an earlier
  // round was still running lacks one of them and waits for the next round. Setting the flag again
  // on a flowing track changes nothing.
  QObject::connect(pc, &PeerConnection::negotiated, this, [this] {
    for (const auto& t : locals_)
      if (!t->sid.isEmpty() && !publisher_->midOf(t->transceiver).isEmpty())
        t->meter->flowing = true;
  });
  QObject::connect(pc, &PeerConnection::failed, q, &Room::mediaError);
  return pc;
}

// Returns whether the message concerned media, not whether it had an effect: an answer without a
// publisher connection still counts as handled. False leaves the message to the caller.
bool RoomMedia::handle(const livekit::SignalResponse& response) {
  switch (response.message_case()) {
    case livekit::SignalResponse::kAnswer:
      if (publisher_) publisher_->setRemoteAnswer(text(response.answer().sdp()));
      return true;
    case livekit::SignalResponse::kOffer: {
      if (!subscriber_) return true;
      const QString sdp = text(response.offer().sdp());
      // A track whose m-line stopped flowing is no longer subscribed.
      for (const MediaLine& line : mediaLines(sdp))
        if (!line.active && remoteTracks_.contains(line.msid.track)) dropRemote(line.msid.track);
      // Applied after the loop above, so tracks that the offer ends are dropped before the
      // connection takes it up.
      subscriber_->setRemoteOffer(sdp);
      return true;
    }
    case livekit::SignalResponse::kTrickle: {
      const auto& t = response.trickle();
      // A target other than PUBLISHER is taken as the subscriber. A candidate for a connection
      // that does not exist is discarded.
      PeerConnection* pc = t.target() == livekit::PUBLISHER ? publisher_.get() : subscriber_.get();
      if (pc) pc->addRemoteCandidate(text(t.candidateinit()));
      return true;
    }
    case livekit::SignalResponse::kTrackPublished:
      onPublished(response.track_published());
      return true;
    default:
      return false;
  }
}

// Also finds a track that is still being published, which localBySid does not. setSource relies on
// this to keep at most one track per source.
LocalTrack* RoomMedia::localBySource(TrackSource source) const {
  for (const auto& t : locals_)
    if (t->source == source) return t.get();
  return nullptr;
}

// Tracks still being published all have an empty sid, so without the check an empty argument would
// match the first of them.
LocalTrack* RoomMedia::localBySid(const QString& sid) const {
  for (const auto& t : locals_)
    if (!sid.isEmpty() && t->sid == sid) return t.get();
  return nullptr;
}

// Puts the two switches of a track into effect. Sound is replaced by silence ahead of the encoder,
// so packets keep going out. For video the valve drops the pictures before the encoder, while the
// preview branches off ahead of it and keeps running.
void RoomMedia::applyGate(LocalTrack* t) {
  const bool on = t->enabled && !t->muted;
  if (!t->gate) return;
  if (t->kind == TrackKind::Audio)
    g_object_set(t->gate, "mute", !on, nullptr);
  else
    g_object_set(t->gate, "drop", !on, nullptr);
}

// Tells the server and updates the entry in our own track list; shutting the gate is left to the
// caller.
void RoomMedia::sendMute(const QString& sid, bool muted) {
  livekit::SignalRequest request;
  request.mutable_mute()->set_sid(text(sid));
  request.mutable_mute()->set_muted(muted);
  send_(request);
  for (auto& pub : local_->tracks)
    if (pub.sid == sid) pub.muted = muted;
}

// Switches one source on or off. What happens depends on the track found: one still being
// published collects the callback, a published one is muted or unmuted and may change its device,
// and a missing one is built and published if it shall be on. Switching off only mutes, so
// switching on again needs no new publication. The callback gets an empty string on success and
// the reason otherwise.
void RoomMedia::setSource(TrackSource source, bool enabled,
                          const std::function<GstElement*(QString*)>& build, TrackKind kind,
                          MediaDone done, QSize size, const QString& key,
                          const std::function<GstElement*(QString*)>& capture) {
  // Replaced by an empty function so that the paths below can call it without testing it.
  if (!done) done = [](const QString&) {};
  LocalTrack* existing = localBySource(source);
  if (existing && existing->sid.isEmpty()) {
    // Still being published: answer when that ends.
    if (enabled) {
      existing->waiting.push_back(std::move(done));
    } else {
      // The gate shuts at once, but the server cannot be told without a sid; onPublished sends the
      // mute later.
      existing->muted = true;
      applyGate(existing);
      existing->waiting.push_back(std::move(done));
    }
    return;
  }
  if (existing) {
    // Only callers that pass a capture function can change the device this way. The screen share
    // passes none and is replaced as a whole in startShare.
    if (enabled && capture && !key.isEmpty() && key != existing->captureKey) {
      // Another device chosen: the same publication captures from it.
      QString why;
      GstElement* fresh = capture(&why);
      // When no fresh source could be made, the old one has not been touched and goes on. From
      // replaceCapture on, the fresh element is no longer ours.
      if (!fresh || !replaceCapture(existing->bin, fresh, &why)) {
        // The next start builds its capture again, whatever it asks for.
        existing->captureKey.clear();
        done(why.isEmpty() ? QStringLiteral("capture failed") : why);
        return;
      }
      existing->captureKey = key;
    }
    // Already in the wanted state: success, with no message to the server and no signal.
    if (existing->muted == !enabled) {
      done(QString());
      return;
    }
    existing->muted = !enabled;
    applyGate(existing);
    // Copied because a slot of the signal below may remove the track or delete the room. The track
    // is not touched after the emit, and the callback runs only if the room is still there.
    const QString sid = existing->sid;
    sendMute(sid, !enabled);
    QPointer<Room> alive(q);
    emit q->trackMuted(local_->sid, sid, !enabled);
    if (alive) done(QString());
    return;
  }
  // Switching off something that does not run is a success.
  if (!enabled) {
    done(QString());
    return;
  }
  QString why;
  GstElement* bin = build(&why);
  if (!bin) {
    done(why.isEmpty() ? QStringLiteral("capture failed") : why);
    return;
  }
  auto track = std::make_unique<LocalTrack>();
  track->source = source;
  track->kind = kind;
  track->bin = bin;
  // Looked up by the names used in the chain descriptions: gate, preview, caps and pay. Renaming
  // an element there means changing the lookups here and in publish.
  track->gate = byName(bin, "gate");
  track->preview = byName(bin, "preview");
  track->width = size.width();
  track->height = size.height();
  track->captureKey = key;
  publish(std::move(track), std::move(done));
}

// Hooks the meters to the bin, adds it to the publisher's pipeline and asks the server for a
// track. It ends with the request sent; onPublished, the timeout or the failure path below answers
// the callbacks.
void RoomMedia::publish(std::unique_ptr<LocalTrack> track, MediaDone done) {
  PeerConnection* pc = publisher();
  LocalTrack* t = track.get();
  t->cid = QUuid::createUuid().toString(QUuid::WithoutBraces);
  switch (t->source) {
    case TrackSource::Microphone:
      t->name = QStringLiteral("microphone");
      break;
    case TrackSource::Camera:
      t->name = QStringLiteral("camera");
      break;
    case TrackSource::ScreenShare:
      t->name = QStringLiteral("screen");
      break;
    case TrackSource::ScreenShareAudio:
      t->name = QStringLiteral("screen_audio");
      break;
    default:
      t->name = QStringLiteral("track");
  }
  const std::shared_ptr<Meter> meter = t->meter;
  if (t->kind == TrackKind::Audio) {
    // The element named caps comes before the gate, so the level of a muted microphone still shows
    // what it hears.
    probe(byName(t->bin, "caps"), "src", GST_PAD_PROBE_TYPE_BUFFER, onAudio, meter);
  } else if (t->preview) {
    const QPointer<Room> room(q);
    std::weak_ptr<Poster> poster = poster_;
    // Used as a mere value until it is found in locals_: the posted function may run after the
    // track has been removed, and the pointer is followed only when the list still holds it. The
    // poster is held weakly for the same reason.
    LocalTrack* raw = t;
    frameSink(t->preview, meter, [poster, raw, this] {
      if (auto p = poster.lock())
        p->post([this, raw] {
          for (const auto& l : locals_)
            if (l.get() == raw && !raw->sid.isEmpty()) emit q->videoFrameReady(raw->sid);
        });
    });
  }
  // Counts at the payloader, ahead of the probe below, so the bit rate includes packets that are
  // dropped while the track is not flowing yet.
  probe(byName(t->bin, "pay"), "src",
        GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), onRtp, meter);
  {
    // Drops packets at the exit of the bin until the negotiated handler sets flowing. The probe
    // covers buffers and lists but not events, so caps still reach the connection and it can
    // describe the track before its media flows.
    GstPad* out = gst_element_get_static_pad(t->bin, "src");
    gst_pad_add_probe(
        out, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
          const Meter& m = **static_cast<std::shared_ptr<Meter>*>(data);
          return m.flowing ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
        },
        new std::shared_ptr<Meter>(meter), releaseMeter);
    gst_object_unref(out);
  }
  // Passes the bin to the pipeline; the pointer in the track is a borrowed one from here on.
  gst_bin_add(GST_BIN(pc->pipeline()), t->bin);
  // Taken before the sender is added, and released by onPublished, by the timeout or by the
  // failure path below.
  pc->hold(true);
  t->transceiver = pc->addSender(t->bin);
  t->slowStates = hasSlowStates(t->bin);
  if (t->slowStates)
    gst_element_call_async(
        t->bin, [](GstElement* bin, gpointer) { gst_element_sync_state_with_parent(bin); }, nullptr,
        nullptr);
  else
    gst_element_sync_state_with_parent(t->bin);
  t->waiting.push_back(std::move(done));
  t->timeout.setSingleShot(true);
  // The timer is part of the track and goes with it, so t is valid when this runs. The callbacks
  // are moved out first because removeLocal destroys the track that holds them, and they run last
  // because they may start a new capture.
  QObject::connect(&t->timeout, &QTimer::timeout, this, [this, t] {
    if (publisher_) publisher_->hold(false);
    std::vector<MediaDone> waiting = std::move(t->waiting);
    removeLocal(t);
    for (auto& w : waiting) w(QStringLiteral("the server did not publish the track"));
  });
  t->timeout.start(kPublishTimeoutMs);

  livekit::SignalRequest request;
  auto* add = request.mutable_add_track();
  add->set_cid(text(t->cid));
  add->set_name(text(t->name));
  add->set_type(t->kind == TrackKind::Audio ? livekit::AUDIO : livekit::VIDEO);
  add->set_source(toWire(t->source));
  add->set_width(uint32_t(t->width));
  add->set_height(uint32_t(t->height));
  // Has to come before the failure path, since removeLocal works on tracks in this list, and
  // before the request, since onPublished looks there for the answer. The pointer t stays valid,
  // as only the ownership moves.
  locals_.push_back(std::move(track));
  // The server has not been asked yet, so taking the track down locally is enough.
  if (t->transceiver < 0) {
    qCWarning(lcLiveKit, "could not add a sender for the %s track", qUtf8Printable(t->name));
    t->timeout.stop();
    pc->hold(false);
    std::vector<MediaDone> waiting = std::move(t->waiting);
    removeLocal(t);
    for (auto& w : waiting) w(QStringLiteral("the capture could not be linked"));
    return;
  }
  send_(request);
}

// Completes the track whose cid the server repeats. An answer that comes after the timeout finds
// no track, and a second one finds the sid already set; both are ignored.
void RoomMedia::onPublished(const livekit::TrackPublishedResponse& published) {
  const QString cid = text(published.cid());
  LocalTrack* t = nullptr;
  for (const auto& l : locals_)
    if (l->cid == cid && l->sid.isEmpty()) t = l.get();
  if (!t) return;
  t->timeout.stop();
  t->sid = text(published.track().sid());
  TrackPublication pub;
  pub.sid = t->sid;
  pub.name = t->name;
  pub.kind = t->kind;
  pub.source = t->source;
  pub.muted = t->muted;
  pub.trackId = t->cid;
  pub.subscribed = true;
  pub.width = t->width;
  pub.height = t->height;
  // Added before sendMute, which marks the entry, and before the signal, whose slots may look it
  // up.
  local_->tracks.push_back(pub);
  // The source was switched off while it was being published, and only now is there a sid to name
  // it by.
  if (t->muted) sendMute(t->sid, true);
  // The sid is set by now, which the negotiated handler needs to let the media of this track flow.
  if (publisher_) publisher_->hold(false);
  // Taken out of the track because a slot of the signal may remove it. From the emit on, only
  // local copies are used.
  std::vector<MediaDone> waiting = std::move(t->waiting);
  const QString sid = t->sid;
  QPointer<Room> alive(q);
  emit q->localTrackPublished(sid);
  for (auto& w : waiting) {
    // An earlier callback or slot may have deleted the room, and this object with it.
    if (!alive) return;
    w(QString());
  }
}

// Takes a track out of the list, the pipeline and the connection, in that order, and reports it if
// it had been published. A pointer that is not in the list is ignored, so t is only compared until
// it has been found. The track is destroyed on return.
void RoomMedia::removeLocal(LocalTrack* t) {
  const auto it =
      std::find_if(locals_.begin(), locals_.end(), [t](const auto& l) { return l.get() == t; });
  if (it == locals_.end()) return;
  // Ownership leaves the list first, so slots of the signal below no longer find the track.
  std::unique_ptr<LocalTrack> owned = std::move(*it);
  locals_.erase(it);
  if (publisher_ && owned->bin && owned->slowStates) {
    // Its state changes may wait for PipeWire: nothing of it flows on, it
    // leaves the pipeline (and its bus) now, its connection to PipeWire is
    // cut so that nothing waits for it, and it stops elsewhere.
    owned->meter->flowing = false;
    GstPad* src = gst_element_get_static_pad(owned->bin, "src");
    if (GstPad* peer = src ? gst_pad_get_peer(src) : nullptr) {
      gst_pad_unlink(src, peer);
      gst_object_unref(peer);
    }
    if (src) gst_object_unref(src);
    // Removing the bin from the pipeline drops the pipeline's reference, and this one keeps the
    // bin alive until stopSlowly has taken its own.
    gst_object_ref(owned->bin);
    gst_bin_remove(GST_BIN(publisher_->pipeline()), owned->bin);
    if (owned->portal) owned->portal->hangUp();
    stopSlowly(owned->bin, std::move(owned->portal));
    gst_object_unref(owned->bin);
    publisher_->stopSender(owned->transceiver);
  } else if (publisher_ && owned->bin) {
    GstPad* src = gst_element_get_static_pad(owned->bin, "src");
    GstPad* peer = src ? gst_pad_get_peer(src) : nullptr;
    // Stopping comes before the unlinking: it ends the streaming threads, which would otherwise
    // push into a pad without a peer.
    gst_element_set_state(owned->bin, GST_STATE_NULL);
    if (peer) {
      gst_pad_unlink(src, peer);
      gst_object_unref(peer);
    }
    if (src) gst_object_unref(src);
    // Drops the pipeline's reference to the bin. The gate and preview pointers of the track must
    // not be used after this.
    gst_bin_remove(GST_BIN(publisher_->pipeline()), owned->bin);
    publisher_->stopSender(owned->transceiver);
  }
  // A track that the server did not confirm has no entry and was not announced, so it ends without
  // a signal. The emit is the last step, as a slot may delete the room.
  if (!owned->sid.isEmpty()) {
    local_->tracks.erase(
        std::remove_if(local_->tracks.begin(), local_->tracks.end(),
                       [&](const TrackPublication& p) { return p.sid == owned->sid; }),
        local_->tracks.end());
    emit q->localTrackUnpublished(owned->sid);
  }
}

// Finds confirmed tracks only: one still being published has no sid to name it by. The callback is
// skipped when a slot of the unpublish signal has deleted the room.
void RoomMedia::unpublish(const QString& sid, MediaDone done) {
  LocalTrack* t = localBySid(sid);
  if (!t) {
    if (done) done(QStringLiteral("no such track"));
    return;
  }
  QPointer<Room> alive(q);
  removeLocal(t);
  if (alive && done) done(QString());
}

// Supplies two builders to setSource: capture makes just the source, for a change of device, and
// build makes the whole bin around it. The processing options take effect when the bin is built; a
// later call on a published microphone can change its source but keeps the chain.
void RoomMedia::setMicrophone(bool enabled, const AudioCaptureOptions& o, MediaDone done) {
  auto capture = [o](QString* why) -> GstElement* {
    GstElement* source = nullptr;
    if (!o.sourceOverride.isEmpty()) {
      source = overrideSource(o.sourceOverride, why);
    } else if (soundServerAvailable()) {
      source = make("pulsesrc");
      const QString device = pulseDevice(o.deviceId);
      if (source) g_object_set(source, "latency-time", kCapturePeriodUs, nullptr);
      if (source && !device.isEmpty())
        g_object_set(source, "device", device.toUtf8().constData(), nullptr);
    } else {
      *why = QStringLiteral("no sound server for the microphone");
    }
    return source;
  };
  auto build = [o, capture, this](QString* why) -> GstElement* {
    GstElement* source = capture(why);
    if (!source) return nullptr;
    // With none of the four options on, the processing element is left out instead of running
    // idle.
    const bool dsp =
        o.noiseSuppression || o.echoCancellation || o.autoGainControl || o.highPassFilter;
    // The fixed format serves two readers: onAudio, which expects 16-bit samples at the element
    // named caps, and the processing element behind it.
    QByteArray rest =
        "audioconvert ! audioresample ! capsfilter name=caps "
        "caps=audio/x-raw,format=S16LE,rate=48000,channels=1 ! ";
    if (dsp) rest += "webrtcdsp name=dsp ! ";
    // The gate sits behind the processing, which thus keeps hearing the room while the microphone
    // is muted. The 20 ms frame matches kCapturePeriodUs, so one captured period fills one packet.
    rest +=
        "volume name=gate ! opusenc bitrate=32000 inband-fec=true frame-size=20 complexity=5 ! "
        "rtpopuspay name=pay pt=111";
    GstElement* chainBin = chain(rest.constData(), why);
    if (!chainBin) {
      // The source has not been put into a bin yet, so it has to be released here.
      gst_object_unref(source);
      return nullptr;
    }
    // Absent when the processing was left out above. The claim on the echo probe is read once,
    // when the chain is built, and the probe is found by its process-wide name.
    if (GstElement* d = byName(chainBin, "dsp")) {
      // Echo cancellation needs a far-end reference: what a remote track plays.
      const bool aec = o.echoCancellation && gEchoProbe;
      g_object_set(d, "noise-suppression", gboolean(o.noiseSuppression), "echo-cancel",
                   gboolean(aec), "gain-control", gboolean(o.autoGainControl), "high-pass-filter",
                   gboolean(o.highPassFilter), "probe", kEchoProbe, nullptr);
    }
    // The counter makes each bin name different, which a pipeline demands of its children, also
    // while an older bin is still being taken down.
    return assemble(source, chainBin, QStringLiteral("microphone%1").arg(++counter_));
  };
  setSource(TrackSource::Microphone, enabled, build, TrackKind::Audio, std::move(done), {},
            captureKey(o.sourceOverride, o.deviceId), capture);
}

namespace {

// The encoder half of a video capture, with a small preview branch.
QByteArray videoChain(int width, int height, int fps, int bitrate) {
  // Square pixels: a picture of another shape is fitted inside the frame
  // with black borders, never stretched to it.
  return QStringLiteral(
             "videoconvert ! videoscale ! videorate ! "
             "capsfilter caps=video/x-raw,format=I420,width=%1,height=%2,framerate=%3/1,"
             "pixel-aspect-ratio=1/1 ! "
             "tee name=split ! queue max-size-buffers=2 leaky=downstream ! valve name=gate ! "
             "vp8enc deadline=1 cpu-used=8 end-usage=cbr target-bitrate=%4 "
             "keyframe-max-dist=%5 error-resilient=default threads=2 ! "
             "rtpvp8pay name=pay pt=96 picture-id-mode=15-bit mtu=1200 ! "
             "queue leaky=downstream max-size-time=200000000 name=out "
             "split. ! queue max-size-buffers=1 leaky=downstream ! videoconvert ! videoscale ! "
             "capsfilter caps=video/x-raw,format=BGRx,width=%6,height=%7,pixel-aspect-ratio=1/1 ! "
             "appsink name=preview sync=false async=false max-buffers=1 drop=true")
      .arg(width)
      .arg(height)
      .arg(fps)
      .arg(bitrate)
      .arg(fps)
      .arg(std::max(2, width / 2) & ~1)
      .arg(std::max(2, height / 2) & ~1)
      .toUtf8();
}

}  // namespace

// Works like setMicrophone: a new device replaces the source inside the published track. The
// capture key holds the device but not the size, rate or bit rate, so those are fixed when the
// chain is built.
void RoomMedia::setCamera(bool enabled, const VideoCaptureOptions& o, MediaDone done) {
  auto capture = [o](QString* why) -> GstElement* {
    GstElement* source = nullptr;
    if (!o.sourceOverride.isEmpty()) {
      source = overrideSource(o.sourceOverride, why);
    } else {
      source = make("v4l2src");
      const QString device = o.deviceId == QLatin1String("default") ? QString() : o.deviceId;
      if (source && !device.isEmpty())
        g_object_set(source, "device", device.toUtf8().constData(), nullptr);
      if (!source) *why = QStringLiteral("no camera support");
    }
    return source;
  };
  auto build = [o, capture, this](QString* why) -> GstElement* {
    GstElement* source = capture(why);
    if (!source) return nullptr;
    // The preview is half the size, cut to an even number: 1280x720 gives 640x360, and a width of
    // 1366 gives 683 and then 682. The frame rate also sets the longest distance between key
    // frames, so at 30 frames per second there is one at least every 30 frames.
    const QByteArray rest = videoChain(o.width, o.height, o.frameRate, o.maxBitrate);
    GstElement* chainBin = chain(rest.constData(), why);
    if (!chainBin) {
      gst_object_unref(source);
      return nullptr;
    }
    return assemble(source, chainBin, QStringLiteral("camera%1").arg(++counter_));
  };
  setSource(TrackSource::Camera, enabled, build, TrackKind::Video, std::move(done),
            QSize(o.width, o.height), captureKey(o.sourceOverride, o.deviceId), capture);
}

// Starts, replaces or ends a screen share. Ending removes the tracks instead of muting them, so
// the capture really stops. A source id starting with "portal:" first asks the user through the
// desktop portal and goes on in the callback; other sources start at once.
void RoomMedia::setScreenShare(bool enabled, const ScreenCaptureOptions& o, MediaDone done,
                               bool replace) {
  if (!done) done = [](const QString&) {};
  QPointer<Room> alive(q);
  if (!enabled) {
    // A start still waiting for the portal's dialog ends as cancelled.
    if (portal_) {
      // Cleared before the pending callback runs, so that a callback which starts another share
      // does not find this one in its way.
      portal_.reset();
      MediaDone pending = std::move(portalDone_);
      // A moved-from function has no defined content, so it is emptied explicitly. The portal's
      // callback tests it to see whether it still has someone to answer.
      portalDone_ = {};
      if (pending) pending(screenShareCancelled());
      if (!alive) return;
    }
    for (TrackSource s : {TrackSource::ScreenShare, TrackSource::ScreenShareAudio})
      if (LocalTrack* t = localBySource(s)) removeLocal(t);
    // Reached also when nothing was shared: ending a share that does not exist succeeds.
    if (alive) done(QString());
    return;
  }
  const LocalTrack* running = localBySource(TrackSource::ScreenShare);
  if (portal_ || (running && !replace)) {
    done(QStringLiteral("a screen share runs already"));
    return;
  }
  // Only a share that the server has confirmed can be replaced; one still being published has
  // callbacks waiting for its own result.
  if (running && running->sid.isEmpty()) {
    done(QStringLiteral("the screen share is still being published"));
    return;
  }
  if (!o.sourceOverride.isEmpty() || !o.sourceId.startsWith(QLatin1String("portal:"))) {
    // No portal is involved, so the descriptor and node are placeholders that the builder does not
    // read.
    startShare(o, std::move(done), nullptr, -1, 0, replace);
    return;
  }
  uint type = 0;
  if (o.sourceId == QLatin1String("portal:monitor")) type = ScreenCastPortal::kMonitor;
  if (o.sourceId == QLatin1String("portal:window")) type = ScreenCastPortal::kWindow;
  // Still zero when the id names neither a monitor nor a window.
  if (!type) {
    done(QStringLiteral("unknown capture source"));
    return;
  }
  // The portal object goes later: its answer may come from inside its own
  // D-Bus callbacks.
  portal_ = std::shared_ptr<ScreenCastPortal>(new ScreenCastPortal, [](ScreenCastPortal* p) {
    p->close();
    p->deleteLater();
  });
  // Stored before start is called, since the answer looks for it here. While portal_ is set, a
  // second start is refused.
  portalDone_ = std::move(done);
  portal_->start(type, [this, o, replace](const ScreenCastPortal::Result& r) {
    // Moving the session out ends the waiting state and passes it on to the share. The local
    // pointer also keeps the object alive while its own callback runs; on the early returns it is
    // released.
    std::shared_ptr<ScreenCastPortal> portal = std::move(portal_);
    portal_.reset();
    MediaDone answer = std::move(portalDone_);
    portalDone_ = {};
    // Empty when ending the share has already answered the caller as cancelled; a late answer from
    // the portal must not start a capture then.
    if (!answer) return;
    if (r.outcome == ScreenCastPortal::Outcome::Cancelled) {
      answer(screenShareCancelled());
      return;
    }
    if (r.outcome != ScreenCastPortal::Outcome::Started) {
      answer(r.error);
      return;
    }
    startShare(o, std::move(answer), std::move(portal), r.fd, r.node, replace);
  });
}

// Builds the capture for the kind of source chosen, publishes the video and, once that is
// confirmed, the sound. The builder holds the portal session, so it stays open at least until this
// function returns.
void RoomMedia::startShare(const ScreenCaptureOptions& o, MediaDone done,
                           std::shared_ptr<ScreenCastPortal> portal, int fd, quint32 node,
                           bool replace) {
  std::function<GstElement*(QString*)> buildVideo = [o, this, portal, fd,
                                                     node](QString* why) -> GstElement* {
    GstElement* source = nullptr;
    if (!o.sourceOverride.isEmpty()) {
      source = overrideSource(o.sourceOverride, why);
    } else if (portal) {
      // The stream the portal gave, on the PipeWire remote it opened for us
      // (pipewiresrc connects through a copy of the descriptor).
      source = make("pipewiresrc");
      if (!source) {
        *why = QStringLiteral("no PipeWire capture support");
        return nullptr;
      }
      // The path is the node's id as text. Both values come from the portal's answer and belong
      // together.
      g_object_set(source, "fd", fd, "path", QByteArray::number(node).constData(), nullptr);
      // A compositor sends frames only when the picture changes.
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(source), "keepalive-time"))
        g_object_set(source, "keepalive-time", 1000, nullptr);
    } else if (MediaDevices::waylandSession()) {
      // On Wayland, ids of X11 screens and windows are of no use, so this branch ends with an
      // error whichever id was given.
      const QString problem = MediaDevices::desktopCaptureProblem();
      *why = problem.isEmpty() ? QStringLiteral("unknown capture source") : problem;
      return nullptr;
    } else {
      const QString problem = MediaDevices::desktopCaptureProblem();
      if (!problem.isEmpty()) {
        *why = problem;
        return nullptr;
      }
      source = make("ximagesrc");
      if (!source) {
        *why = QStringLiteral("no screen capture support");
        return nullptr;
      }
      g_object_set(source, "use-damage", FALSE, "show-pointer", TRUE, nullptr);
      // Says whether the id held a valid number. It also stays false for an unknown prefix, so
      // both cases end in the same check below.
      bool ok = false;
      if (o.sourceId.startsWith(QLatin1String("screen:"))) {
        // Both prefixes, "screen:" and "window:", are seven characters long; what follows is read
        // as a decimal number.
        const int screen = o.sourceId.mid(7).toInt(&ok);
        // ximagesrc takes the screen as part of the display name, ":1.N".
        QString display = qEnvironmentVariable("DISPLAY");
        // Removes a screen number already in DISPLAY before adding ours: ":0.0" with "screen:1"
        // becomes ":0" and then ":0.1". Searching from the last colon leaves dots in a host name
        // alone.
        const qsizetype colon = display.lastIndexOf(QLatin1Char(':'));
        const qsizetype dot = display.indexOf(QLatin1Char('.'), colon);
        if (dot > colon) display.truncate(dot);
        if (ok)
          g_object_set(source, "display-name",
                       QStringLiteral("%1.%2").arg(display).arg(screen).toUtf8().constData(),
                       nullptr);
      } else if (o.sourceId.startsWith(QLatin1String("window:"))) {
        const qulonglong xid = o.sourceId.mid(7).toULongLong(&ok);
        if (ok) g_object_set(source, "xid", gulong(xid), nullptr);
      }
      if (!ok) {
        gst_object_unref(source);
        *why = QStringLiteral("unknown capture source");
        return nullptr;
      }
    }
    if (!source) return nullptr;
    const QByteArray rest = videoChain(o.width, o.height, o.captureFrameRate, o.maxBitrate);
    GstElement* chainBin = chain(rest.constData(), why);
    if (!chainBin) {
      gst_object_unref(source);
      return nullptr;
    }
    return assemble(source, chainBin, QStringLiteral("screen%1").arg(++counter_));
  };
  QPointer<Room> alive(q);
  if (replace && localBySource(TrackSource::ScreenShare)) {
    // The new capture first: when it cannot be built, the old share stays.
    QString why;
    GstElement* bin = buildVideo(&why);
    if (!bin) {
      done(why.isEmpty() ? QStringLiteral("capture failed") : why);
      return;
    }
    // The sound goes with the old picture. With both tracks gone, setSource finds none for the
    // source and publishes the new one.
    for (TrackSource s : {TrackSource::ScreenShare, TrackSource::ScreenShareAudio})
      if (LocalTrack* t = localBySource(s)) removeLocal(t);
    if (!alive) {
      // The room was deleted by a slot while the tracks went. The finished bin is in no pipeline,
      // so it is released here, and members must not be touched.
      gst_object_unref(bin);
      return;
    }
    // Hands over the bin that is already built. It can be given away just once, which fits
    // setSource: it calls its builder at most once.
    buildVideo = [bin](QString*) { return bin; };
  }
  // The system's sound is the default output's monitor; one application's
  // sound alone cannot be captured here, so a window share has no sound.
  const bool wantAudio =
      o.audio && !o.windowOnly && (!o.audioSourceOverride.isEmpty() || soundServerAvailable());
  setSource(
      TrackSource::ScreenShare, true, buildVideo, TrackKind::Video,
      [this, o, wantAudio, done, alive](const QString& error) {
        // Runs when the video has been published or has failed, possibly long after startShare
        // returned, so the room is checked before members are used.
        if (!alive) return;
        // Reports a failed picture, or finishes at once when no sound is wanted. Otherwise the
        // caller is answered only after the sound has been dealt with.
        if (!error.isEmpty() || !wantAudio) {
          done(error);
          return;
        }
        auto buildAudio = [o, this](QString* why) -> GstElement* {
          GstElement* source = nullptr;
          if (!o.audioSourceOverride.isEmpty()) {
            source = overrideSource(o.audioSourceOverride, why);
          } else {
            // Takes the monitor of the default output. Unlike the microphone, this chain has no
            // voice processing.
            source = make("pulsesrc");
            if (source)
              g_object_set(source, "device", "@DEFAULT_MONITOR@", "latency-time", kCapturePeriodUs,
                           nullptr);
          }
          if (!source) return nullptr;
          GstElement* rest = chain(
              "audioconvert ! audioresample ! capsfilter name=caps "
              "caps=audio/x-raw,format=S16LE,rate=48000,channels=1 ! volume name=gate ! "
              "opusenc bitrate=64000 ! rtpopuspay name=pay pt=111",
              why);
          if (!rest) {
            gst_object_unref(source);
            return nullptr;
          }
          return assemble(source, rest, QStringLiteral("screenaudio%1").arg(++counter_));
        };
        // A share without its sound still runs: the caller sees no audio track.
        setSource(TrackSource::ScreenShareAudio, true, buildAudio, TrackKind::Audio,
                  [done](const QString&) { done(QString()); });
      },
      QSize(o.width, o.height));
  if (!alive || !portal) return;
  LocalTrack* video = localBySource(TrackSource::ScreenShare);
  if (!video) return;  // the capture failed: the portal session ends with it
  // The track now keeps the session open, and removeLocal passes it on to be released after the
  // capture has stopped.
  video->portal = portal;
  // The user ended the cast in the system: the share ends too.
  QObject::connect(portal.get(), &ScreenCastPortal::closedByPortal, this, [this, raw = video] {
    // Each removal emits a signal whose slots may delete the room, hence the check after each one.
    QPointer<Room> still(q);
    // The pointer is only compared: if the share has been replaced or ended in the meantime, the
    // end of its old session must not touch the current one.
    if (localBySource(TrackSource::ScreenShare) != raw) return;
    removeLocal(raw);
    if (!still) return;
    if (LocalTrack* sound = localBySource(TrackSource::ScreenShareAudio)) {
      removeLocal(sound);
      if (!still) return;
    }
    emit q->mediaError(QStringLiteral("the desktop portal ended the screen cast"));
  });
}

// True for a track that is published and not muted. The local switch of setEnabled is left out of
// this.
bool RoomMedia::sourceEnabled(TrackSource source) const {
  const LocalTrack* t = localBySource(source);
  return t && !t->sid.isEmpty() && !t->muted;
}

// The pointer leads into the participants' own lists and is good only until those change. The sid
// of the participant is written only when the track is found and the caller asked for it.
TrackPublication* RoomMedia::remotePublication(const QString& trackSid, QString* participantSid) {
  for (auto& p : *remotes_)
    for (auto& pub : p.tracks)
      if (pub.sid == trackSid) {
        if (participantSid) *participantSid = p.sid;
        return &pub;
      }
  return nullptr;
}

// Builds the playback of one incoming stream and links it to the connection's pad. The list of
// remote tracks belongs to the owner's thread, so the finished track is entered there through the
// poster.
void RoomMedia::onIncoming(GstPad* pad, const QString& mid) {
  // On a streaming thread: build the playback chain now, hand it over later.
  const Msid msid = subscriber_ ? msidForMid(subscriber_->remoteDescription(), mid) : Msid{};
  // The pad may not have fixed caps yet; a query then still tells sound from video.
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const bool video = g_strcmp0(gst_structure_get_string(s, "media"), "video") == 0;
  gst_caps_unref(caps);

  auto track = std::make_shared<RemoteTrack>();
  track->sid = msid.track;
  // The stream id starts with the participant's sid, ended by a bar: "abc|def" gives "abc". attach
  // later replaces it with the participant in whose list the track is found.
  track->participantSid = msid.stream.section(QLatin1Char('|'), 0, 0);
  track->mediaTrackId = msid.track;
  track->kind = video ? TrackKind::Video : TrackKind::Audio;
  QString why;
  GstElement* bin = nullptr;
  if (video) {
    bin = chain(
        "rtpvp8depay name=first ! vp8dec ! videoconvert ! "
        "capsfilter caps=video/x-raw,format=BGRx ! "
        "appsink name=frames sync=false max-buffers=1 drop=true",
        &why);
  } else {
    // The exchange returns the old value, so just the first audio chain to get here sees false and
    // receives the probe.
    const bool echo = !gEchoProbe.exchange(true);
    if (echo) ownsEchoProbe_ = true;
    // The probe is placed after the volume element, so the echo reference is what is really
    // played, with volume and muting applied.
    QByteArray d =
        "rtpopusdepay name=first ! opusdec plc=true ! audioconvert ! audioresample ! "
        "capsfilter name=caps caps=audio/x-raw,format=S16LE,rate=48000 ! volume name=vol ! ";
    if (echo) d += "webrtcechoprobe name=" + QByteArray(kEchoProbe) + " ! ";
    d += "audioconvert name=last";
    bin = chain(d.constData(), &why);
  }
  if (!bin) {
    qCWarning(lcLiveKit, "no playback for a remote track: %s", qUtf8Printable(why));
    return;
  }
  GstElement* pipeline = subscriber_->pipeline();
  if (video) {
    GstElement* frames = byName(bin, "frames");
    std::weak_ptr<Poster> poster = poster_;
    const QString sid = track->sid;
    // Captures the sid by value and the poster weakly, as frames can still arrive on the streaming
    // thread while the room is being taken down.
    frameSink(frames, track->meter, [poster, sid, this] {
      if (auto p = poster.lock()) p->post([this, sid] { emit q->videoFrameReady(sid); });
    });
    // A reference of its own, matched by the destructor of RemoteTrack.
    track->sink = GST_ELEMENT(gst_object_ref(frames));
    gst_bin_add(GST_BIN(pipeline), bin);
  } else {
    GstElement* sink = nullptr;
    if (soundServerAvailable()) {
      sink = make("pulsesink");
      const QString device = pulseDevice(output());
      if (sink && !device.isEmpty())
        g_object_set(sink, "device", device.toUtf8().constData(), nullptr);
    }
    // Without a sound server the stream still needs an end. With sync on, this sink takes the
    // sound at playing speed, so levels and onsets are measured as if it were heard.
    if (!sink) {
      sink = make("fakesink");
      g_object_set(sink, "sync", TRUE, nullptr);
    }
    track->volume = GST_ELEMENT(gst_object_ref(byName(bin, "vol")));
    track->sink = GST_ELEMENT(gst_object_ref(sink));
    // Measured behind the volume element, other than for a microphone: the level of a remote track
    // follows its volume and is 0 while it is muted.
    probe(byName(bin, "vol"), "src", GST_PAD_PROBE_TYPE_BUFFER, onAudio, track->meter);
    // The sink is added next to the bin, not inside it, and both need the pipeline as their parent
    // before they can be linked.
    gst_bin_add_many(GST_BIN(pipeline), bin, sink, nullptr);
    gst_element_link(bin, sink);
    // Started from the end of the chain backwards, and the incoming pad is linked last, so the
    // first packet meets elements that can already take it.
    gst_element_sync_state_with_parent(sink);
  }
  gst_element_sync_state_with_parent(bin);
  GstPad* binSink = gst_element_get_static_pad(bin, "sink");
  gst_pad_link(pad, binSink);
  gst_object_unref(binSink);
  gst_pad_add_probe(pad,
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    onRtp, new std::shared_ptr<Meter>(track->meter), releaseMeter);
  // The shared pointer keeps the track alive until the owner runs this. By then its publication
  // may or may not be known, which attach sorts out.
  poster_->post([this, track] {
    remoteTracks_.insert(track->sid, track);
    if (track->volume) g_object_set(track->volume, "volume", track->gain, nullptr);
    attach(track->sid);
  });
}

// Announces a remote track once its media and its publication are both there. They can come in
// either order: onIncoming calls this when the media arrives, remotesChanged when the publication
// does, and the later of the two succeeds.
void RoomMedia::attach(const QString& trackSid) {
  const auto it = remoteTracks_.find(trackSid);
  if (it == remoteTracks_.end() || (*it)->announced) return;
  QString participantSid;
  TrackPublication* pub = remotePublication(trackSid, &participantSid);
  if (!pub) return;  // its publication comes with the next participant update
  (*it)->announced = true;
  (*it)->participantSid = participantSid;
  pub->subscribed = true;
  pub->trackId = (*it)->mediaTrackId;
  emit q->trackSubscribed(participantSid, trackSid);
}

// Taken out of the list before the signal, so slots no longer find it. An unknown sid is ignored,
// which lets an offer and a participant update both end the same track.
void RoomMedia::dropRemote(const QString& trackSid) {
  const auto track = remoteTracks_.take(trackSid);
  if (!track) return;
  // The chain stays in the pipeline until the room goes; it is only silenced.
  if (track->volume) g_object_set(track->volume, "mute", TRUE, nullptr);
  if (track->announced) emit q->trackUnsubscribed(track->participantSid, trackSid);
}

// Compares the track sids each participant had before with the lists as they are now, and emits
// the difference. With 1 and 2 before and 2 and 3 now, it reports 3 as published and then 1 as
// unpublished. Each signal may delete the room, so every emit is followed by a check.
void RoomMedia::remotesChanged(const QHash<QString, QStringList>& before) {
  QPointer<Room> alive(q);
  // Collects the sids of all participants together, so a track counts as gone only when nobody has
  // it any more.
  QSet<QString> now;
  for (auto& p : *remotes_) {
    const QStringList old = before.value(p.sid);
    for (auto& pub : p.tracks) {
      now.insert(pub.sid);
      if (const auto t = remoteTracks_.value(pub.sid)) {
        // Fills in what we know ourselves about the track's subscription, which the updated entry
        // may lack.
        pub.subscribed = t->announced;
        pub.trackId = t->mediaTrackId;
      }
      if (!old.contains(pub.sid)) {
        emit q->trackPublished(p.sid, pub.sid);
        if (!alive) return;
        // Called after trackPublished, so listeners hear of the publication before the
        // subscription, even when the media came first.
        attach(pub.sid);
        if (!alive) return;
      }
    }
  }
  for (auto it = before.begin(); it != before.end(); ++it)
    for (const QString& sid : it.value())
      if (!now.contains(sid)) {
        // The end of the subscription is reported before that of the publication, the reverse of
        // the order at the start.
        dropRemote(sid);
        if (!alive) return;
        emit q->trackUnpublished(it.key(), sid);
        if (!alive) return;
      }
}

// A switch on this side alone: nothing is sent to the server. A remote track is silenced through
// its volume element; for remote video just the flag is kept.
bool RoomMedia::setEnabled(const QString& sid, bool on) {
  if (LocalTrack* t = localBySid(sid)) {
    t->enabled = on;
    applyGate(t);
    return true;
  }
  const auto t = remoteTracks_.value(sid);
  if (!t) return false;
  t->enabled = on;
  if (t->volume) g_object_set(t->volume, "mute", !on, nullptr);
  return true;
}

bool RoomMedia::enabled(const QString& sid) const {
  if (LocalTrack* t = localBySid(sid)) return t->enabled;
  const auto t = remoteTracks_.value(sid);
  return t && t->enabled;
}

// Values outside 0 to 1 are clamped, so 1.5 plays at 1.0. Volume and mute are separate properties,
// so a track that is disabled and enabled again keeps its volume.
bool RoomMedia::setVolume(const QString& sid, double v) {
  const auto t = remoteTracks_.value(sid);
  if (!t || t->kind != TrackKind::Audio) return false;
  t->gain = std::clamp(v, 0.0, 1.0);
  if (t->volume) g_object_set(t->volume, "volume", t->gain, nullptr);
  return true;
}

double RoomMedia::volume(const QString& sid) const {
  const auto t = remoteTracks_.value(sid);
  return t ? t->gain : 0.0;
}

// Chooses between a longer, steadier buffer and a shorter one, in milliseconds. The track only
// serves to check that the request makes sense: the setting applies to the whole subscriber
// connection.
bool RoomMedia::setAudioBuffer(const QString& mediaTrackId, bool stable) {
  bool known = false;
  for (const auto& t : remoteTracks_)
    if (t->mediaTrackId == mediaTrackId && t->kind == TrackKind::Audio) known = true;
  if (!known || !subscriber_) return false;
  // The jitter buffers of one connection share one latency.
  const guint latency = stable ? 200 : 60;
  // Set on the connection's element and then on each jitter buffer found inside it, so that
  // audioBufferLatency finds them in agreement.
  g_object_set(subscriber_->webrtc(), "latency", latency, nullptr);
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(subscriber_->webrtc()));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && g_strcmp0(GST_OBJECT_NAME(f), "rtpjitterbuffer") == 0)
      g_object_set(e, "latency", latency, nullptr);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return true;
}

// Returns the latency in force, or -1 when there is no connection or the jitter buffers differ
// from the element's own value: 60 on the element with buffers at 60 and 200 gives -1.
int RoomMedia::audioBufferLatency() const {
  if (!subscriber_) return -1;
  guint latency = 0;
  g_object_get(subscriber_->webrtc(), "latency", &latency, nullptr);
  int agreed = int(latency);
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(subscriber_->webrtc()));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && g_strcmp0(GST_OBJECT_NAME(f), "rtpjitterbuffer") == 0) {
      guint own = 0;
      g_object_get(e, "latency", &own, nullptr);
      if (own != latency) agreed = -1;
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return agreed;
}

// Locked because onIncoming reads the choice on a streaming thread while the owner may be changing
// it.
QString RoomMedia::output() const {
  std::lock_guard lock(outputMutex_);
  return output_;
}

// Remembers the device for sinks made later and moves the ones already playing.
bool RoomMedia::setOutput(const QString& deviceId) {
  {
    std::lock_guard lock(outputMutex_);
    output_ = deviceId;
  }
  const QString device = pulseDevice(deviceId);
  for (const auto& t : remoteTracks_) {
    if (t->kind != TrackKind::Audio || !t->sink) continue;
    // A track without a sound server plays into a fakesink, which has no device property. For the
    // default device the property is set back to null.
    GstElementFactory* f = gst_element_get_factory(t->sink);
    if (f && g_strcmp0(GST_OBJECT_NAME(f), "pulsesink") == 0)
      g_object_set(t->sink, "device", device.isEmpty() ? nullptr : device.toUtf8().constData(),
                   nullptr);
  }
  return true;
}

// This and the next three getters look among local tracks first, then remote ones, and give a zero
// or null value for an unknown sid.
double RoomMedia::level(const QString& sid) const {
  if (LocalTrack* t = localBySid(sid)) return t->meter->level;
  const auto t = remoteTracks_.value(sid);
  return t ? t->meter->level.load() : 0.0;
}

qint64 RoomMedia::onset(const QString& sid) const {
  if (LocalTrack* t = localBySid(sid)) return t->meter->onset;
  const auto t = remoteTracks_.value(sid);
  return t ? t->meter->onset.load() : 0;
}

qint64 RoomMedia::bitrate(const QString& sid) const {
  if (LocalTrack* t = localBySid(sid)) return t->meter->bitrate;
  const auto t = remoteTracks_.value(sid);
  return t ? t->meter->bitrate.load() : 0;
}

// Reading a frame also clears its pending mark, so the next videoFrameReady for the track depends
// on this call.
QImage RoomMedia::frame(const QString& sid) const {
  if (LocalTrack* t = localBySid(sid)) return toImage(*t->meter);
  const auto t = remoteTracks_.value(sid);
  return t ? toImage(*t->meter) : QImage();
}

namespace {

// webrtcbin reports the selected pair without its round trip or state: the
// pair it names is the selected, nominated one, and its round trip is the
// RTCP-measured one of what we send when there is one, else the signalling
// keep-alive's.
void completeRoute(QList<StatsReport>& reports, std::optional<double> rtcpRtt,
                   std::optional<double> signalRtt) {
  // Finds the pair named by the transport report, then fills in only what is missing from it;
  // values already reported are kept. The round trip is in seconds.
  QString selected;
  for (const auto& r : reports)
    if (r.type == QLatin1String("transport"))
      selected = r.values.value(QStringLiteral("selectedCandidatePairId")).toString();
  for (auto& r : reports) {
    if (r.type != QLatin1String("candidate-pair") || r.id != selected) continue;
    if (!r.values.contains(QStringLiteral("state")))
      r.values.insert(QStringLiteral("state"), QStringLiteral("succeeded"));
    if (!r.values.contains(QStringLiteral("nominated")))
      r.values.insert(QStringLiteral("nominated"), true);
    if (!r.values.contains(QStringLiteral("currentRoundTripTime"))) {
      if (rtcpRtt)
        r.values.insert(QStringLiteral("currentRoundTripTime"), *rtcpRtt);
      else if (signalRtt)
        r.values.insert(QStringLiteral("currentRoundTripTime"), *signalRtt);
    }
  }
}

// Picks the largest positive round trip among the reports on what we send: 0.04, 0.12 and 0 give
// 0.12. Without a usable value the result is empty, which is different from a round trip of zero.
std::optional<double> rtcpRoundTrip(const QList<StatsReport>& reports) {
  std::optional<double> out;
  for (const auto& r : reports) {
    if (r.type != QLatin1String("remote-inbound-rtp")) continue;
    const QVariant v = r.values.value(QStringLiteral("roundTripTime"));
    bool ok = false;
    const double rtt = v.toDouble(&ok);
    if (ok && rtt > 0 && (!out || rtt > *out)) out = rtt;
  }
  return out;
}

}  // namespace

// Collects the reports of the primary connection and completes its route. The result comes through
// the callback, possibly after a second query to the other connection.
void RoomMedia::stats(std::function<void(QList<StatsReport>)> done) {
  // The subscriber if it is primary and exists, else the publisher; the next line falls back on
  // the subscriber when there is no publisher yet.
  PeerConnection* pc = subscriberPrimary_ && subscriber_ ? subscriber_.get() : publisher_.get();
  if (!pc) pc = subscriber_ ? subscriber_.get() : nullptr;
  if (!pc) {
    done({});
    return;
  }
  // From milliseconds to seconds, the unit of the reports: 85 becomes 0.085. A negative value
  // means that no ping has been measured.
  const std::optional<double> signal =
      signalRttMs_ >= 0 ? std::optional<double>(double(signalRttMs_) / 1000.0) : std::nullopt;
  PeerConnection* other = pc == subscriber_.get() ? publisher_.get() : subscriber_.get();
  QPointer<RoomMedia> self(this);
  pc->getStats([self, other, signal, done](QList<StatsReport> reports) mutable {
    std::optional<double> rtcp = rtcpRoundTrip(reports);
    // RTCP reports a round trip for media we send, so a connection that only receives has none and
    // the other one is asked. That is skipped when a value is there, there is no other connection,
    // or this object is gone.
    if (rtcp || !other || !self) {
      completeRoute(reports, rtcp, signal);
      done(std::move(reports));
      return;
    }
    // The second set of reports supplies just its round trip; the caller gets the reports of the
    // first connection.
    other->getStats([reports = std::move(reports), signal, done](QList<StatsReport> more) mutable {
      completeRoute(reports, rtcpRoundTrip(more), signal);
      done(std::move(reports));
    });
  });
}

}  // namespace kivlivekit::detail
