#pragma once

// Awaiting the host's answer on one of its channels. Every host failure
// (no link, no handler, not implemented, an error answer) is no value.

#include <chrono>
#include <optional>
#include <string>

#include <QObject>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

#include "kiv/embedding/value.h"

namespace kiv::composer {

// Carries one answer from the channel's callback to the waiting task.
class HostAnswer : public QObject {
  Q_OBJECT
 public:
  std::optional<embedding::Value> value;
  bool done = false;
 signals:
  void answered();
};

// The host answers every call once; the limit only guards a link that goes
// away without answering.
QCoro::Task<std::optional<embedding::Value>> callHost(
    std::string channel, std::string method, embedding::Value argument = embedding::Value(),
    std::chrono::milliseconds limit = std::chrono::seconds(10));

// A call whose answer nobody waits for.
void tellHost(const std::string& channel, const std::string& method,
              const embedding::Value& argument = embedding::Value());

// The bytes of a byte answer, or empty.
QByteArray bytesOf(const std::optional<embedding::Value>& value);

}  // namespace kiv::composer
