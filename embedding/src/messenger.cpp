#include "kiv/embedding/messenger.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <map>

namespace kiv::embedding {
namespace {

// Runs fn on the GUI thread's event loop. Without an application object
// (only in tests that never start one) it runs at once.
void postToGui(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace

namespace detail {
struct ReplyState {
  std::atomic<bool> answered{false};
  Messenger::ReplyCallback callback;
  // The link the message went out on; a reply after it is gone is dropped.
  std::weak_ptr<void> link;
};
}  // namespace detail

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (state_) reply({});
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (state_) reply({});
}

bool Responder::reply(Bytes message) {
  if (!state_ || state_->answered.exchange(true)) return false;
  auto state = state_;
  if (state->callback) {
    postToGui([state, message = std::move(message)]() {
      if (state->link.expired()) return;
      auto callback = std::move(state->callback);
      state->callback = nullptr;
      if (callback) callback(message);
    });
  }
  return true;
}

bool Responder::answered() const { return !state_ || state_->answered.load(); }

struct MessengerLink::Core {
  // Handlers of each end, touched only on the GUI thread.
  std::map<std::string, Messenger::MessageHandler> handlers[2];
};

class MessengerLink::End final : public Messenger {
 public:
  End(std::weak_ptr<Core> core, int side) : core_(std::move(core)), side_(side) {}

  void send(const std::string& channel, Bytes message, ReplyCallback onReply) override {
    auto state = std::make_shared<detail::ReplyState>();
    state->callback = std::move(onReply);
    state->link = core_;
    postToGui(
        [core = core_, peer = 1 - side_, channel, message = std::move(message), state]() mutable {
          Responder responder(state);
          auto live = core.lock();
          if (!live) return;  // the link is gone; the responder answers empty
          auto it = live->handlers[peer].find(channel);
          if (it == live->handlers[peer].end() || !it->second) return;
          // A copy: the handler may replace or remove itself.
          MessageHandler handler = it->second;
          handler(message, std::move(responder));
        });
  }

  void setMessageHandler(const std::string& channel, MessageHandler handler) override {
    auto live = core_.lock();
    if (!live) return;
    if (handler) {
      live->handlers[side_][channel] = std::move(handler);
    } else {
      live->handlers[side_].erase(channel);
    }
  }

 private:
  std::weak_ptr<Core> core_;
  int side_;
};

MessengerLink::MessengerLink()
    : core_(std::make_shared<Core>()),
      host_(std::make_unique<End>(core_, 0)),
      app_(std::make_unique<End>(core_, 1)) {}

MessengerLink::~MessengerLink() = default;

Messenger& MessengerLink::hostEnd() { return *host_; }
Messenger& MessengerLink::appEnd() { return *app_; }

}  // namespace kiv::embedding
