#pragma once

#include <array>

namespace kiv::embedding {

// The diagnostic event names the app may record through the host on the
// "kiv/windows-desktop" channel; the host accepts exactly these.
inline constexpr std::array<const char*, 19> kDesktopEventNames = {
    "ui.start",
    "ui.framework_error",
    "ui.unhandled_error",
    "voice.connecting",
    "voice.connected",
    "voice.disconnected",
    "voice.reconnected",
    "voice.retry_scheduled",
    "voice.retry_exhausted",
    "voice.camera_on_requested",
    "voice.camera_off_requested",
    "voice.mic_on_requested",
    "voice.mic_off_requested",
    "voice.audio_route_change",
    "voice.share_start_requested",
    "voice.share_stop_requested",
    "voice.media_error",
    "voice.closed",
    "update.install_requested",
};

}  // namespace kiv::embedding
