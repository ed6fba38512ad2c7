/*
 * Puts method calls and their answers on a messenger as encoded bytes. invokeMethod encodes a call
 * and sends it; the handler installed on the other end decodes it and answers through a
 * MethodResult, whose envelope travels back and is decoded for the caller's callback.
 */
#include "kiv/embedding/method_channel.h"

namespace kiv::embedding {

bool MethodResult::success(const Value& value) {
  // Only skips needless encoding; reply() itself decides atomically which of two racing answers
  // wins.
  if (responder_.answered()) return false;
  return responder_.reply(StandardMethodCodec::encodeSuccessEnvelope(value));
}

bool MethodResult::error(const std::string& code, const std::string& message,
                         const Value& details) {
  if (responder_.answered()) return false;
  return responder_.reply(StandardMethodCodec::encodeErrorEnvelope(code, message, details));
}

// Zero bytes, unlike an envelope, which starts with a status byte.
bool MethodResult::notImplemented() { return responder_.reply({}); }

void MethodChannel::setMethodCallHandler(Handler handler) {
  if (!handler) {
    messenger_->setMessageHandler(name_, {});
    return;
  }
  messenger_->setMessageHandler(
      name_, [handler = std::move(handler)](const Bytes& message, Responder responder) {
        auto call = StandardMethodCodec::decodeMethodCall(message);
        if (!call) return;  // the responder answers not implemented
        handler(*call, MethodResult(std::move(responder)));
      });
}

void MethodChannel::invokeMethod(const std::string& method, const Value& argument,
                                 ResponseCallback onResponse) {
  Bytes message = StandardMethodCodec::encodeMethodCall(MethodCall{method, argument});
  // Tested before wrapping: the lambda below would look like a real callback and then call an
  // empty function, which throws.
  if (!onResponse) {
    messenger_->send(name_, std::move(message));
    return;
  }
  messenger_->send(name_, std::move(message),
                   [onResponse = std::move(onResponse)](const Bytes& reply) {
                     auto response = StandardMethodCodec::decodeResponse(reply);
                     if (!response) {
                       MethodResponse malformed;
                       malformed.kind = MethodResponse::Kind::Error;
                       malformed.errorCode = "malformed_reply";
                       onResponse(malformed);
                       return;
                     }
                     onResponse(*response);
                   });
}

}  // namespace kiv::embedding
