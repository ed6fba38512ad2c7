#pragma once

// Letting the Qt event loop run inside a test: until a condition holds, or for a while.

#include <QCoreApplication>
#include <QElapsedTimer>

namespace kiv::testing {

template <typename Pred>
bool spinUntil(Pred pred, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!pred() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return pred();
}

inline void spinFor(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace kiv::testing
