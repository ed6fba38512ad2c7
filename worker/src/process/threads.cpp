/*
 * Starts a pthread with a chosen stack size and passes it a heap-allocated name and body; the
 * owning object joins it once, at the latest on destruction.
 */
#include "process/threads.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>

namespace kiv::worker {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) {
    // Linux rejects a name of more than 15 characters outright instead of shortening it, so it is
    // cut first.
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  }
  start->body();
  return nullptr;
}

}  // namespace

NativeThread::NativeThread(std::size_t stack_bytes, const std::string& name,
                           std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "thread attributes");
  }
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  auto start = std::make_unique<Start>(Start{name, std::move(body)});
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(&thread, &attr, thread_entry, start.get());
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(), "thread start");
  }
  // The running thread now owns the Start and frees it in thread_entry; on every failure above,
  // the unique_ptr still does.
  start.release();
  handle_ = thread;
  joinable_ = true;
}

NativeThread::NativeThread(NativeThread&& other) noexcept
    : handle_(other.handle_), joinable_(other.joinable_) {
  // Only one object may join the thread, so the moved-from one gives up its claim.
  other.joinable_ = false;
}

NativeThread::~NativeThread() { join(); }

void NativeThread::join() {
  if (joinable_) {
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
    joinable_ = false;
  }
}

}  // namespace kiv::worker
