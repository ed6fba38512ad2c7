/*
 * Turns the host's callback-style channel calls into awaitable ones. The callback and the waiting
 * coroutine share one HostAnswer, which holds the value and signals its arrival.
 */
#include "composer/host_calls.h"

#include <memory>

#include <qcoro/qcorosignal.h>

#include "kiv/embedding/method_channel.h"
#include "settings/windows_desktop.h"

namespace kiv::composer {

// The arguments are taken by value because the coroutine may outlive the caller's temporaries
// while it is suspended.
QCoro::Task<std::optional<embedding::Value>> callHost(std::string channel, std::string method,
                                                      embedding::Value argument,
                                                      std::chrono::milliseconds limit) {
  embedding::Messenger* messenger = WindowsDesktop::messenger();
  if (!messenger) co_return std::nullopt;
  // Shared ownership lets an answer that arrives after the time limit still write to a live
  // object.
  auto answer = std::make_shared<HostAnswer>();
  embedding::MethodChannel(*messenger, channel)
      .invokeMethod(method, argument, [answer](const embedding::MethodResponse& response) {
        if (answer->done) return;
        answer->done = true;
        if (response.isSuccess()) answer->value = response.value;
        emit answer->answered();
      });
  // An answer may arrive during invokeMethod; its signal would then be over, and waiting would
  // last the full limit.
  if (!answer->done) co_await qCoro(answer.get(), &HostAnswer::answered, limit);
  co_return answer->done ? answer->value : std::nullopt;
}

void tellHost(const std::string& channel, const std::string& method,
              const embedding::Value& argument) {
  if (embedding::Messenger* messenger = WindowsDesktop::messenger())
    embedding::MethodChannel(*messenger, channel).invokeMethod(method, argument);
}

QByteArray bytesOf(const std::optional<embedding::Value>& value) {
  if (!value) return QByteArray();
  const auto* b = value->getIf<embedding::Bytes>();
  return b ? QByteArray(reinterpret_cast<const char*>(b->data()), qsizetype(b->size()))
           : QByteArray();
}

}  // namespace kiv::composer
