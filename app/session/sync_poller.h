#pragma once

// The sync pass: the worker sends nothing on its own, so the session polls
// "sync" every few seconds and applies the chat-list snapshot to its parts
// in a fixed order; besides, presence goes out every 35 seconds.

#include <chrono>
#include <functional>
#include <optional>

#include <QList>
#include <QObject>
#include <QSet>

#include "session/chat_state.h"
#include "session/json.h"
#include "session/models.h"
#include "session/organizer.h"
#include "session/outbox.h"
#include "session/session_model.h"
#include "session/unread.h"
#include "session/worker_transport.h"

class QTimer;

namespace kiv {

class SyncPoller : public QObject {
 public:
  using Duration = std::chrono::milliseconds;

  // The parts a pass applies the snapshot to.
  struct Parts {
    ChatState& state;
    ChatOrganizer& organizer;
    SessionModel& model;
    UnreadTracker& unread;
    Outbox& outbox;
  };
  struct Links {
    std::function<bool()> closed;
    std::function<void()> announce;
    std::function<qint64()> now;
    // The snapshot's "account"; throws on a shape fault.
    std::function<void(const Json&)> account;
    std::function<void(const CallSignal&)> call;
  };

  SyncPoller(WorkerTransport& transport, Parts parts, Links links, QObject* parent = nullptr);

  void setPeriod(Duration period) {
    period_ = period;
    backoff_ = period;
  }
  // How long a pass waits for the worker's answer; an answer that comes
  // later is still applied.
  void setRequestLimit(Duration limit) { limit_ = limit; }
  // The current period: the ordinary one, or longer after failed passes.
  Duration interval() const { return backoff_; }
  // After the server ended the session no pass runs until the next start.
  void setSessionEnded(bool ended) { sessionEnded_ = ended; }
  // The periodic passes and one pass now.
  void start();
  void stop();
  // One pass; never fails.
  QCoro::Task<> sync();
  // Whether a snapshot has reached the chat list since the session started.
  bool caughtUp() const { return caughtUp_; }
  // Applies one snapshot of the worker's "sync" answer; throws on a shape
  // fault, keeping what the earlier steps applied.
  void applySnapshot(const Json& snapshot);

 private:
  WorkerTransport& transport_;
  Parts parts_;
  Links links_;
  QTimer* timer_ = nullptr;
  Duration period_{3000};
  Duration limit_{WorkerTransport::kRequestLimit};
  // Failed passes double the period up to kBackoffMax; a success resets it.
  static constexpr Duration kBackoffMax{30'000};
  Duration backoff_{3000};
  bool sessionEnded_ = false;
  // Stopped: a pass that ends meanwhile does not start the timer again.
  bool stopped_ = false;
  void noteOutcome(const std::optional<QString>& failureCode);
  // The worker's last room list as this poller took it, so an answer may
  // carry only what changed since ("roomsFrom" / "roomChanges").
  struct KnownRooms {
    std::string version;
    QList<Room> rooms;
    QSet<QString> ids;
  };
  std::optional<KnownRooms> known_;
  // The room list of a snapshot: whole, or the known one with its changes.
  KnownRooms roomsOf(const Json& snapshot) const;
  bool running_ = false;
  bool firstSync_ = true;
  bool caughtUp_ = false;
  std::optional<qint64> lastPresence_;
};

}  // namespace kiv
