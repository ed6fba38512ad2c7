#pragma once

// The session's link to the worker kiv-matrix: the child process, one JSON
// request line per operation on its input, answers and progress matched by
// request id from its output, time limits, and the cancel line of a
// running transfer. Runs on the UI thread's event loop.

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <QByteArray>
#include <QObject>
#include <QString>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

#include "session/json.h"
#include "session/session_errors.h"
#include "session/worker_log.h"

class QProcess;
class QSocketNotifier;

namespace kiv {

// What a caller may add to a request: the id once the line is written,
// upload progress as a fraction, the time limit, and what takes the value
// of an answer that arrives after the limit (the worker still did the work).
struct RequestOptions {
  std::function<void(int)> onId;
  std::function<void(double)> onProgress;
  std::chrono::milliseconds timeout{75'000};
  std::function<void(Json)> onLateAnswer;
};

class WorkerTransport : public QObject {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kRequestLimit{75'000};
  static constexpr Duration kTransferLimit{155'000};

  explicit WorkerTransport(QObject* parent = nullptr);
  // Kills a worker that still runs.
  ~WorkerTransport() override;

  // The worker program; by default "kiv-matrix" in the running program's folder.
  void setProgram(QString path) { program_ = std::move(path); }
  QString program() const;
  // Runs after the worker ended and every waiting request failed.
  void setExitHandler(std::function<void()> handler) { onExit_ = std::move(handler); }
  // Told of an answer "session ended" or "session expired" before the
  // request fails with it.
  void setSessionEndedHandler(std::function<void(const QString&)> handler) {
    onSessionEnded_ = std::move(handler);
  }
  static bool endsSession(const QString& code);
  // From now on start() fails with "Сессия KIV завершена".
  void refuseStarts() { refusing_ = true; }

  QCoro::Task<> start();
  QCoro::Task<Json> request(QString op, Json params = Json::object(),
                            RequestOptions options = RequestOptions());
  void cancelAttachmentRequest(int id);
  bool running() const { return process_ != nullptr; }
  qint64 pid() const;
  // The last request id handed out.
  int lastId() const { return counter_; }

  // Closes the worker's input so that it ends on its own; kills it when it
  // has not ended after 3 s. Waiting requests fail as at any exit.
  QCoro::Task<> stop();
  // Kills the worker now, without the exit handler.
  void kill();

 private:
  struct Pending;
  struct Awaiter;

  void onOutput();
  void onLine(const QByteArray& line);
  void onExit(QProcess* process);
  void finish(int id, std::optional<Json> value, std::exception_ptr error);
  QCoro::Task<bool> waitForExit(QProcess* process, Duration limit);
  // The worker's input is a pipe of our own, written at once: a request
  // made just before a long stretch of UI work reaches the worker before it.
  bool send(const QByteArray& bytes);
  void sendQueued();
  void closeInput();

  QString program_;
  QProcess* process_ = nullptr;
  int input_ = -1;
  QByteArray queued_;
  QSocketNotifier* inputReady_ = nullptr;
  bool closeWhenSent_ = false;
  QByteArray lineBuffer_;
  bool skipLineFeed_ = false;
  std::map<int, std::shared_ptr<Pending>> pending_;
  std::map<int, std::function<void(double)>> progress_;
  // Requests past their limit whose answer is still wanted.
  std::map<int, std::function<void(Json)>> late_;
  int counter_ = 0;
  bool refusing_ = false;
  std::function<void()> onExit_;
  std::function<void(const QString&)> onSessionEnded_;
  std::unique_ptr<WorkerLog> log_;
};

}  // namespace kiv
