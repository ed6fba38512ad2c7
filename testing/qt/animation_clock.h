#pragma once

// A clock for Qt's animations that moves only when a test moves it, so a
// test can look at an animation halfway however slow the machine is.

#include <QAnimationDriver>
#include <QCoreApplication>

namespace kiv::testing {

class AnimationClock : public QAnimationDriver {
 public:
  AnimationClock() { install(); }
  ~AnimationClock() override { uninstall(); }
  AnimationClock(const AnimationClock&) = delete;
  AnimationClock& operator=(const AnimationClock&) = delete;

  qint64 elapsed() const override { return now_; }

  // Moves every running animation `ms` forward. Animations started since the
  // last step join first: Qt registers them through queued calls.
  void advanceBy(qint64 ms) {
    settle();
    now_ += ms;
    advance();
    settle();
  }

 private:
  static void settle() {
    for (int i = 0; i < 4; ++i) QCoreApplication::sendPostedEvents();
  }

  qint64 now_ = 0;
};

}  // namespace kiv::testing
