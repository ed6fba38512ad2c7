#pragma once

// One result that several coroutines wait for: a contact load or the
// creation of the saved-messages room that a second caller joins instead of
// starting its own.

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QTimer>

namespace kiv {

template <typename T>
class SharedResult : public std::enable_shared_from_this<SharedResult<T>> {
 public:
  struct Awaiter {
    std::shared_ptr<SharedResult> state;
    // Owned by the waiting frame: a frame destroyed while it waits drops
    // it, and is then not resumed.
    std::shared_ptr<std::coroutine_handle<>> token;
    bool await_ready() const noexcept { return state->finished_; }
    void await_suspend(std::coroutine_handle<> h) {
      token = std::make_shared<std::coroutine_handle<>>(h);
      state->waiters_.push_back(token);
    }
    T await_resume() {
      if (state->error_) std::rethrow_exception(state->error_);
      return *state->value_;
    }
  };

  Awaiter wait() { return Awaiter{this->shared_from_this(), nullptr}; }
  bool finished() const { return finished_; }

  void complete(T value) {
    if (finished_) return;
    value_ = std::move(value);
    done();
  }
  void fail(std::exception_ptr error) {
    if (finished_) return;
    error_ = std::move(error);
    done();
  }

 private:
  void done() {
    finished_ = true;
    // Resumed from the event loop, never from inside the completing call.
    for (auto& weak : std::exchange(waiters_, {})) {
      QTimer::singleShot(0, [weak] {
        if (auto h = weak.lock()) h->resume();
      });
    }
  }

  bool finished_ = false;
  std::optional<T> value_;
  std::exception_ptr error_;
  std::vector<std::weak_ptr<std::coroutine_handle<>>> waiters_;
};

}  // namespace kiv
