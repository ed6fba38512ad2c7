#pragma once

// Binary messages between the host and the app on named channels. Both ends
// live on the GUI thread; every delivery and every reply is posted to its
// event loop, so a handler never runs inside the sender's call and a reply
// given on another thread still reaches its callback on the GUI thread.

#include <functional>
#include <memory>
#include <string>

#include "kiv/embedding/value.h"

namespace kiv::embedding {

namespace detail {
struct ReplyState;
}

// Answers one message exactly once. A second answer is ignored; dropping an
// unanswered responder answers with an empty reply ("not implemented"), so no
// caller is left waiting. May be moved to and answered from any thread.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Returns false when the message was already answered.
  bool reply(Bytes message);
  bool answered() const;

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

class Messenger {
 public:
  // Receives the reply; an empty reply means no handler or not implemented.
  using ReplyCallback = std::function<void(const Bytes& reply)>;
  using MessageHandler = std::function<void(const Bytes& message, Responder responder)>;

  virtual ~Messenger() = default;

  // Safe from any thread; the message is delivered on the GUI thread.
  virtual void send(const std::string& channel, Bytes message, ReplyCallback onReply = {}) = 0;
  // GUI thread only. An empty handler removes the channel's handler.
  virtual void setMessageHandler(const std::string& channel, MessageHandler handler) = 0;
};

// The two ends of one host-to-app link: what one end sends, the other end's
// handler for that channel receives.
class MessengerLink {
 public:
  MessengerLink();
  ~MessengerLink();
  MessengerLink(const MessengerLink&) = delete;
  MessengerLink& operator=(const MessengerLink&) = delete;

  Messenger& hostEnd();
  Messenger& appEnd();

 private:
  struct Core;
  class End;
  std::shared_ptr<Core> core_;
  std::unique_ptr<End> host_;
  std::unique_ptr<End> app_;
};

}  // namespace kiv::embedding
