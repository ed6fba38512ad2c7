/*
 * Reads one boolean desktop setting and passes its changes to a single stored callback. Both
 * public functions share one settings object, made on first use; where it cannot be made,
 * animations count as on and nothing is watched.
 */
#include "ui/desktop_motion.h"

#include <gio/gio.h>

namespace kiv::ui {
namespace {

constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kKey = "enable-animations";

// The interface settings, or null when this desktop has no such key.
GSettings* interfaceSettings() {
  static GSettings* settings = []() -> GSettings* {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return nullptr;
    // GSettings aborts the program on an unknown schema or key, so both are checked before the
    // object is made.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
    if (!schema) return nullptr;
    GSettings* made = nullptr;
    if (g_settings_schema_has_key(schema, kKey))
      made = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    return made;
  }();
  return settings;
}

std::function<void(bool)>& watcher() {
  static std::function<void(bool)> f;
  return f;
}

void onChanged(GSettings* settings, const gchar*, gpointer) {
  if (watcher()) watcher()(g_settings_get_boolean(settings, kKey) != FALSE);
}

}  // namespace

bool desktopAnimationsEnabled() {
  GSettings* settings = interfaceSettings();
  return !settings || g_settings_get_boolean(settings, kKey) != FALSE;
}

void watchDesktopAnimations(std::function<void(bool)> changed) {
  GSettings* settings = interfaceSettings();
  if (!settings) return;
  // With a callback already stored, a new one only replaces it; a second connection would report a
  // change twice.
  const bool first = !watcher();
  watcher() = std::move(changed);
  if (first)
    g_signal_connect(settings, "changed::enable-animations", G_CALLBACK(onChanged), nullptr);
}

}  // namespace kiv::ui
