#pragma once

// Method calls on a named channel with the standard method codec.

#include <functional>
#include <string>

#include "kiv/embedding/messenger.h"
#include "kiv/embedding/standard_codec.h"

namespace kiv::embedding {

// The answer to one call: exactly one of success, error or not implemented.
// Later answers are ignored; an unanswered result answers not implemented
// when it is dropped. Safe to move to another thread and answer there.
class MethodResult {
 public:
  explicit MethodResult(Responder responder) : responder_(std::move(responder)) {}
  MethodResult(MethodResult&&) noexcept = default;
  MethodResult& operator=(MethodResult&&) noexcept = default;

  bool success(const Value& value = Value());
  bool error(const std::string& code, const std::string& message = {},
             const Value& details = Value());
  bool notImplemented();
  bool answered() const { return responder_.answered(); }

 private:
  Responder responder_;
};

class MethodChannel {
 public:
  using Handler = std::function<void(const MethodCall& call, MethodResult result)>;
  using ResponseCallback = std::function<void(const MethodResponse& response)>;

  MethodChannel(Messenger& messenger, std::string name)
      : messenger_(&messenger), name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // An empty handler removes it. A call that does not decode is answered
  // as not implemented without reaching the handler.
  void setMethodCallHandler(Handler handler);

  // Without a callback the reply is ignored. A reply that does not decode
  // reaches the callback as the error "malformed_reply".
  void invokeMethod(const std::string& method, const Value& argument = Value(),
                    ResponseCallback onResponse = {});

 private:
  Messenger* messenger_;
  std::string name_;
};

}  // namespace kiv::embedding
