#pragma once

// Media types of the LiveKit client: capture options, devices, desktop
// capture sources and the WebRTC statistics reports.

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace kivlivekit {

// Microphone capture. The switches are the client's audio processing; they
// run in webrtcdsp (noise suppression, echo cancellation, gain control and the
// high-pass filter).
struct AudioCaptureOptions {
  QString deviceId;  // empty or "default": the system default
  bool noiseSuppression = false;
  bool echoCancellation = false;
  bool autoGainControl = false;
  bool highPassFilter = false;
  bool typingNoiseDetection = true;
  // The desktop plug-in's microphone constraint; accepted, no effect here.
  bool kivMicrophone = false;
  // A GStreamer source description used in place of the device (tests).
  QString sourceOverride;
};

struct VideoCaptureOptions {
  QString deviceId;  // a camera device id; empty: the first camera
  int width = 1280;
  int height = 720;
  int frameRate = 30;
  int maxBitrate = 1'700'000;
  QString sourceOverride;
};

enum class DesktopSourceKind { Screen, Window };

struct DesktopSource {
  // X11: "screen:N" or "window:XID". Wayland: "portal:monitor" or
  // "portal:window", the actual one chosen in the desktop portal's dialog.
  QString id;
  QString name;
  DesktopSourceKind kind = DesktopSourceKind::Screen;
  QImage thumbnail;  // may be null
};

// Screen or window capture with one share preset.
struct ScreenCaptureOptions {
  QString sourceId;
  int width = 1920;
  int height = 1080;
  int captureFrameRate = 30;
  int maxFrameRate = 30;
  int maxBitrate = 5'000'000;
  // The system's sound output with a screen.
  bool audio = false;
  // Only the sound of the application owning a captured window (kivWindowOnly).
  bool windowOnly = false;
  QString sourceOverride;
  QString audioSourceOverride;
};

// One audio or video device. Kinds: "audioinput", "audiooutput", "videoinput";
// the id "default" stands for the system default device of its kind.
struct MediaDevice {
  QString id;
  QString label;
  QString kind;
  bool operator==(const MediaDevice&) const = default;
};

// One WebRTC statistics report, in the standard names ("transport",
// "candidate-pair", "inbound-rtp", … with camelCase fields).
struct StatsReport {
  QString type;
  QString id;
  QVariantMap values;
};

// The result of an asynchronous media call: empty on success, else why.
using MediaDone = std::function<void(const QString& error)>;

// The result of a screen share the user cancelled in the system's own dialog
// (the desktop portal): nothing was published, and nothing failed.
QString screenShareCancelled();
bool isScreenShareCancelled(const QString& error);

// Device enumeration and the device-change stream (PulseAudio or PipeWire
// sources and sinks, and cameras). Lives on the thread that made it.
class MediaDevices : public QObject {
  Q_OBJECT
 public:
  explicit MediaDevices(QObject* parent = nullptr);
  ~MediaDevices() override;

  // The devices now, "default" first for each audio kind that has devices.
  QList<MediaDevice> enumerate() const;

  // The output for rooms that have no output of their own; empty: default.
  static void setDefaultOutputDevice(const QString& id);
  static QString defaultOutputDevice();

  // Screens and windows that can be captured: on X11 each of them; under
  // Wayland one screen and one window entry, as far as the desktop portal
  // offers them, without thumbnails (the portal's dialog picks the actual
  // one). Empty when nothing can be captured. Under Wayland a short blocking
  // query of the portal.
  static QList<DesktopSource> desktopSources(bool thumbnails = true);
  // Why the desktop cannot be captured here, or empty when it can.
  static QString desktopCaptureProblem();
  // A Wayland session (XDG_SESSION_TYPE, or WAYLAND_DISPLAY without DISPLAY).
  static bool waylandSession();

 signals:
  void devicesChanged(const QList<kivlivekit::MediaDevice>& devices);

 private:
  struct Impl;
  Impl* d;
};

}  // namespace kivlivekit
