#pragma once

// Fixed values of the host program.

namespace kiv::host {

inline constexpr char kHostVersion[] = "0.9.4-rev.14+49";
inline constexpr char kWindowTitle[] = "KIV";
// The running instance's window is known by this name (object name here).
inline constexpr char kWindowClassName[] = "KIV_WINDOWS_CLIENT";
inline constexpr char kBackgroundArgument[] = "--background";
// Longest link a second instance hands over, in bytes.
inline constexpr int kMaxLinkBytes = 512;

inline constexpr char kInviteChannel[] = "kiv/invite";
inline constexpr char kDesktopChannel[] = "kiv/windows-desktop";

}  // namespace kiv::host

namespace kiv::host {

// The GIF service's web site, opened by "openKlipy"; KIV_GIF_SITE_URL (an
// https address) overrides it.
inline constexpr char kGifSiteAddress[] = "https://klipy.com/";

}  // namespace kiv::host
