/*
 * Lets a test act as the app on one named method channel. A call to the host goes out through the
 * channel, and the event loop is spun until the reply lands, so the test gets the answer as a
 * plain return value. Calls arriving from the host are stored in order and answered with an empty
 * success. The two helpers at the end compare a reply with an expected value or error.
 */
#pragma once

// The app's end of one host channel: calls to the host, answered through the
// standard method codec, and the calls the host makes of the app.

#include <optional>
#include <string>
#include <vector>

#include "qt/event_loop.h"

#include "kiv/embedding/method_channel.h"

class ChannelEnd {
 public:
  ChannelEnd(kiv::embedding::Messenger& messenger, const std::string& name)
      : channel_(messenger, name) {
    channel_.setMethodCallHandler(
        [this](const kiv::embedding::MethodCall& call, kiv::embedding::MethodResult result) {
          received.push_back(call);
          result.success();
        });
  }
  ~ChannelEnd() { channel_.setMethodCallHandler({}); }

  kiv::embedding::MethodResponse call(
      const std::string& method, const kiv::embedding::Value& argument = kiv::embedding::Value(),
      int waitMs = 10000) {
    std::optional<kiv::embedding::MethodResponse> response;
    channel_.invokeMethod(method, argument,
                          [&](const kiv::embedding::MethodResponse& r) { response = r; });
    kiv::testing::spinUntil([&] { return response.has_value(); }, waitMs);
    // When the wait runs out, the caller gets a default-constructed response.
    return response.value_or(kiv::embedding::MethodResponse{});
  }

  std::vector<kiv::embedding::MethodCall> received;

 private:
  kiv::embedding::MethodChannel channel_;
};

inline bool answered(const kiv::embedding::MethodResponse& r, const kiv::embedding::Value& v) {
  return r.isSuccess() && r.value == v;
}

inline bool failedWith(const kiv::embedding::MethodResponse& r, const std::string& code,
                       const std::string& message) {
  // Null details are part of the match, so an error carrying extra data fails it.
  return r.isError() && r.errorCode == code && r.errorMessage == message && r.errorDetails.isNull();
}
