#pragma once

// Test programs keep their QApplication to the end of the process. What the
// last test left running (a decode on the thread pool, a download's network
// thread, objects waiting for deletion) is finished here, after the last
// test and before exit destroys Qt's and OpenSSL's statics under it.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThreadPool>

#include "qt/event_loop.h"

namespace kiv::testing {

class QuietExit : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!QCoreApplication::instance()) return;
    spinFor(50);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThreadPool::globalInstance()->waitForDone(10000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

inline ::testing::Environment* const kQuietExit =
    ::testing::AddGlobalTestEnvironment(new QuietExit);

}  // namespace kiv::testing
