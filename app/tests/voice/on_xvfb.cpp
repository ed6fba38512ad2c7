#include "on_xvfb.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "qt/xvfb.h"

namespace kiv::test {
namespace {

// Starts the X server before the first case makes the application, so that
// the application connects to it.
class XvfbRun : public ::testing::Environment {
 public:
  void SetUp() override {
    // Never destroyed: the application outlives the cases, and the server
    // ends with the test process.
    auto* x = new kiv::testing::XvfbDisplay();
    if (x->display().isEmpty()) {
      // CTest reads this line as a skip.
      std::printf("[  SKIPPED ] %s\n", x->why());
      GTEST_SKIP() << x->why();
    }
    setenv("DISPLAY", x->display().toUtf8().constData(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("XDG_SESSION_TYPE", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
  }
};

const bool kOnXvfb = [] {
  const char* wanted = std::getenv("KIV_TEST_XVFB");
  if (wanted == nullptr || *wanted == '\0') return false;
  ::testing::AddGlobalTestEnvironment(new XvfbRun());
  return true;
}();

}  // namespace

bool onXvfb() { return kOnXvfb; }

}  // namespace kiv::test
