// Device enumeration and changes (GstDeviceMonitor) and the desktop capture
// sources: of an X11 display, or what the desktop portal offers under Wayland.
#include <gst/gst.h>
#include <xcb/xcb.h>

#include <QLoggingCategory>
#include <QMutex>

#include <cstdlib>
#include <cstring>

#include "kivlivekit/media.h"
#include "peer_connection.h"
#include "portal.h"
#include "room_media.h"

Q_DECLARE_LOGGING_CATEGORY(lcLiveKit)

namespace kivlivekit {

namespace {

// Guards gDefaultOutput, which the static accessors reach without a MediaDevices object and so
// without an owning thread.
QMutex gOutputMutex;
QString gDefaultOutput;

// Maps GStreamer's device classes to the kind names of MediaDevice. An empty result makes
// enumerate() skip the device.
QString kindOf(GstDevice* device) {
  if (gst_device_has_classes(device, "Audio/Source")) return QStringLiteral("audioinput");
  if (gst_device_has_classes(device, "Audio/Sink")) return QStringLiteral("audiooutput");
  if (gst_device_has_classes(device, "Video/Source")) return QStringLiteral("videoinput");
  return {};
}

QString idOf(GstDevice* device) {
  // The property is looked up first because only some device classes have it, and g_object_get
  // warns about an unknown one. A null name becomes an empty string and falls through to the next
  // source.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) {
    gchar* name = nullptr;
    g_object_get(device, "internal-name", &name, nullptr);
    const QString out = QString::fromUtf8(name);
    g_free(name);
    if (!out.isEmpty()) return out;
  }
  QString out;
  if (GstStructure* props = gst_device_get_properties(device)) {
    // The first key present wins, so a camera with both a V4L2 path and a node name is known by
    // its path. The string belongs to props and is copied before the structure is freed.
    for (const char* key : {"api.v4l2.path", "device.path", "object.path", "node.name"}) {
      if (const gchar* v = gst_structure_get_string(props, key)) {
        out = QString::fromUtf8(v);
        break;
      }
    }
    gst_structure_free(props);
  }
  // Last resort: the label serves as the id.
  if (out.isEmpty()) {
    gchar* name = gst_device_get_display_name(device);
    out = QString::fromUtf8(name);
    g_free(name);
  }
  return out;
}

bool isDefault(GstDevice* device) {
  // The getter leaves this untouched when the field is absent, so the initial FALSE is the answer
  // for such devices.
  gboolean result = FALSE;
  if (GstStructure* props = gst_device_get_properties(device)) {
    gst_structure_get_boolean(props, "is-default", &result);
    gst_structure_free(props);
  }
  return result;
}

}  // namespace

struct MediaDevices::Impl {
  GstDeviceMonitor* monitor = nullptr;
  std::shared_ptr<detail::Poster> poster;
};

MediaDevices::MediaDevices(QObject* parent) : QObject(parent), d(new Impl) {
  detail::ensureGstreamer();
  // Must exist before the bus handler is set, since the handler posts through it.
  d->poster = std::make_shared<detail::Poster>(this);
  d->monitor = gst_device_monitor_new();
  // Without a sound server the audio providers would only fail.
  if (detail::soundServerAvailable()) {
    gst_device_monitor_add_filter(d->monitor, "Audio/Source", nullptr);
    gst_device_monitor_add_filter(d->monitor, "Audio/Sink", nullptr);
  }
  gst_device_monitor_add_filter(d->monitor, "Video/Source", nullptr);
  GstBus* bus = gst_device_monitor_get_bus(d->monitor);
  // A sync handler runs on whichever thread posts the message. It therefore only hands work to the
  // poster, and the list is built when that work runs, not here.
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* msg, gpointer data) -> GstBusSyncReply {
        const auto type = GST_MESSAGE_TYPE(msg);
        if (type == GST_MESSAGE_DEVICE_ADDED || type == GST_MESSAGE_DEVICE_REMOVED ||
            type == GST_MESSAGE_DEVICE_CHANGED) {
          auto* self = static_cast<MediaDevices*>(data);
          self->d->poster->post([self] { emit self->devicesChanged(self->enumerate()); });
        }
        return GST_BUS_DROP;
      },
      this, nullptr);
  // Drops only the reference taken above; the monitor keeps its own.
  gst_object_unref(bus);
  // Started last because filters can be added only while the monitor is stopped. A failed start is
  // logged and the object stays usable.
  if (!gst_device_monitor_start(d->monitor))
    qCInfo(lcLiveKit, "no device providers: the device list stays empty");
}

MediaDevices::~MediaDevices() {
  // The posted lambdas hold a raw pointer to this object and use d, so the poster is closed before
  // anything is torn down.
  d->poster->close();
  gst_device_monitor_stop(d->monitor);
  GstBus* bus = gst_device_monitor_get_bus(d->monitor);
  // The handler's data is this object, so it is detached before d is deleted.
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(d->monitor);
  delete d;
}

// Works in two passes: the first collects the devices and notes the label of the first one flagged
// default per audio or video kind, the second puts the "default" entries in front. With
// microphones A and B, B being the default, the result is default (labelled B), A, B.
QList<MediaDevice> MediaDevices::enumerate() const {
  QList<MediaDevice> devices;
  QHash<QString, QString> defaults;  // kind -> label of the default device
  GList* list = gst_device_monitor_get_devices(d->monitor);
  for (GList* l = list; l; l = l->next) {
    auto* device = GST_DEVICE(l->data);
    const QString kind = kindOf(device);
    if (kind.isEmpty()) continue;
    gchar* name = gst_device_get_display_name(device);
    MediaDevice md{idOf(device), QString::fromUtf8(name), kind};
    g_free(name);
    if (isDefault(device) && !defaults.contains(kind)) defaults.insert(kind, md.label);
    devices.push_back(md);
  }
  // The list and a reference to each device belong to the caller, so both are released.
  g_list_free_full(list, gst_object_unref);
  QList<MediaDevice> out;
  for (const char* k : {"audioinput", "audiooutput"}) {
    const QString kind = QString::fromLatin1(k);
    QString label = defaults.value(kind);
    bool any = false;
    for (const auto& md : devices)
      if (md.kind == kind) {
        any = true;
        // With no device flagged as default, the entry takes the label of the first one of its
        // kind.
        if (label.isEmpty()) label = md.label;
      }
    if (any) out.push_back({QStringLiteral("default"), label, kind});
  }
  // A device whose own id is "default" is left out, so that id stays unique to the entries made
  // above.
  for (const auto& md : devices)
    if (md.id != QLatin1String("default")) out.push_back(md);
  return out;
}

void MediaDevices::setDefaultOutputDevice(const QString& id) {
  QMutexLocker lock(&gOutputMutex);
  gDefaultOutput = id;
}

QString MediaDevices::defaultOutputDevice() {
  QMutexLocker lock(&gOutputMutex);
  return gDefaultOutput;
}

QString screenShareCancelled() { return QStringLiteral("the screen share was cancelled"); }

// Compares the whole text, so a caller that adds a prefix to the error or translates it loses the
// match.
bool isScreenShareCancelled(const QString& error) { return error == screenShareCancelled(); }

// With XDG_SESSION_TYPE unset and both display variables set, as XWayland can leave them, this
// answers false and the X11 path is used.
bool MediaDevices::waylandSession() {
  const QByteArray session = qgetenv("XDG_SESSION_TYPE").toLower();
  return session == "wayland" ||
         (qEnvironmentVariableIsSet("WAYLAND_DISPLAY") && !qEnvironmentVariableIsSet("DISPLAY"));
}

QString MediaDevices::desktopCaptureProblem() {
  if (waylandSession()) {
    // One offered type, monitor or window, is enough.
    if (detail::ScreenCastPortal::availableSourceTypes() &
        (detail::ScreenCastPortal::kMonitor | detail::ScreenCastPortal::kWindow))
      return {};
    return QStringLiteral("screen capture under Wayland is not supported");
  }
  if (!qEnvironmentVariableIsSet("DISPLAY")) return QStringLiteral("no X11 display");
  return {};
}

namespace {

// The zero flag creates an atom that does not exist yet, so XCB_ATOM_NONE comes back only when the
// request fails.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
  const xcb_atom_t out = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(r);
  return out;
}

QString windowName(xcb_connection_t* c, xcb_window_t w, xcb_atom_t netName, xcb_atom_t utf8) {
  // The UTF-8 name is tried first, then the older WM_NAME, read as Latin-1. An empty or unreadable
  // property moves on to the next.
  for (auto [prop, type] : {std::pair{netName, utf8},
                            std::pair{xcb_atom_t(XCB_ATOM_WM_NAME), xcb_atom_t(XCB_ATOM_STRING)}}) {
    // The length counts 4-byte units, so at most 4096 bytes of a title are read.
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    if (!r) continue;
    const int len = xcb_get_property_value_length(r);
    QString out;
    if (len > 0) {
      const auto* bytes = static_cast<const char*>(xcb_get_property_value(r));
      out = type == utf8 ? QString::fromUtf8(bytes, len) : QString::fromLatin1(bytes, len);
    }
    free(r);
    if (!out.isEmpty()) return out;
  }
  return {};
}

QImage thumbnail(xcb_connection_t* c, xcb_drawable_t d, int width, int height) {
  if (width <= 0 || height <= 0) return {};
  xcb_get_image_reply_t* r = xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, 0, 0, uint16_t(width), uint16_t(height), ~0u),
      nullptr);
  if (!r) return {};
  QImage out;
  const int len = xcb_get_image_data_length(r);
  // Accepts only images with four bytes per pixel: 1920 by 1080 needs 8,294,400 bytes. Anything
  // smaller or of lower depth gives a null thumbnail.
  if (r->depth >= 24 && len >= width * height * 4) {
    const QImage full(xcb_get_image_data(r), width, height, width * 4, QImage::Format_RGB32);
    // Fits the picture into 320 by 180 with its proportions kept: 1920 by 1200 becomes 288 by 180.
    out = full.scaled(320, 180, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  free(r);
  return out;
}

}  // namespace

QList<DesktopSource> MediaDevices::desktopSources(bool thumbnails) {
  QList<DesktopSource> out;
  if (waylandSession()) {
    // The portal's own dialog picks the monitor or window.
    const uint types = detail::ScreenCastPortal::availableSourceTypes();
    if (types & detail::ScreenCastPortal::kMonitor)
      out.push_back({QStringLiteral("portal:monitor"), QStringLiteral("Экран"),
                     DesktopSourceKind::Screen, QImage()});
    if (types & detail::ScreenCastPortal::kWindow)
      out.push_back({QStringLiteral("portal:window"), QStringLiteral("Окно"),
                     DesktopSourceKind::Window, QImage()});
    return out;
  }
  if (!desktopCaptureProblem().isEmpty()) return out;
  int preferred = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &preferred);
  if (!c || xcb_connection_has_error(c)) {
    // xcb_connect returns an object even when it fails, and that must be released too.
    if (c) xcb_disconnect(c);
    return out;
  }
  const xcb_atom_t clientList = atom(c, "_NET_CLIENT_LIST");
  const xcb_atom_t netName = atom(c, "_NET_WM_NAME");
  const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
  int index = 0;
  // Collected apart so that all screens come before the first window in the result.
  QList<DesktopSource> windows;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it)) {
    const xcb_screen_t* screen = it.data;
    DesktopSource s;
    s.id = QStringLiteral("screen:%1").arg(index);
    s.name = QStringLiteral("Экран %1").arg(index + 1);
    s.kind = DesktopSourceKind::Screen;
    if (thumbnails)
      s.thumbnail = thumbnail(c, screen->root, screen->width_in_pixels, screen->height_in_pixels);
    out.push_back(s);
    ++index;
    // Managed windows from the window manager's list, else the root's
    // mapped children that have a name.
    QList<xcb_window_t> candidates;
    if (xcb_get_property_reply_t* r = xcb_get_property_reply(
            c, xcb_get_property(c, 0, screen->root, clientList, XCB_ATOM_WINDOW, 0, 4096),
            nullptr)) {
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
      // The length is in bytes and each id takes four. The ids are copied because they live in the
      // reply freed next.
      for (int i = 0; i < xcb_get_property_value_length(r) / 4; ++i) candidates.push_back(ids[i]);
      free(r);
    }
    if (candidates.isEmpty()) {
      if (xcb_query_tree_reply_t* tree =
              xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr)) {
        const xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
          candidates.push_back(kids[i]);
        free(tree);
      }
    }
    for (xcb_window_t w : candidates) {
      xcb_get_window_attributes_reply_t* attrs =
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
      // Leaves out unmapped windows and input-only ones, which have no picture. A window closed
      // since the list was read gives no attributes and is skipped as well.
      const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE &&
                            attrs->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
      free(attrs);
      if (!viewable) continue;
      const QString name = windowName(c, w, netName, utf8);
      if (name.isEmpty()) continue;
      DesktopSource win;
      win.id = QStringLiteral("window:%1").arg(w);
      win.name = name;
      win.kind = DesktopSourceKind::Window;
      if (thumbnails) {
        // A window that vanishes at this point is still listed, just without a thumbnail.
        if (xcb_get_geometry_reply_t* g =
                xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr)) {
          win.thumbnail = thumbnail(c, w, g->width, g->height);
          free(g);
        }
      }
      windows.push_back(win);
    }
  }
  xcb_disconnect(c);
  out += windows;
  return out;
}

}  // namespace kivlivekit
