#pragma once

// The pane's cases run twice: offscreen, and (with KIV_TEST_XVFB set) on a
// private X server with the xcb platform, where windows are really mapped,
// painted and focused.

namespace kiv::test {

// True in the run on the private X server.
bool onXvfb();

}  // namespace kiv::test
