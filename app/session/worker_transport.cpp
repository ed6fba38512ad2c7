#include "session/worker_transport.h"

#include <algorithm>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTimer>

#include "shell/error_hooks.h"

namespace kiv {

// One waiting request: completed once by its answer, its time limit, a
// write failure or the worker's exit.
struct WorkerTransport::Pending : std::enable_shared_from_this<WorkerTransport::Pending> {
  std::coroutine_handle<> waiter;
  std::optional<Json> value;
  std::exception_ptr error;
  bool done = false;
  QTimer timer;

  void complete(std::optional<Json> v, std::exception_ptr e) {
    if (done) return;
    done = true;
    timer.stop();
    value = std::move(v);
    error = std::move(e);
    if (auto h = std::exchange(waiter, nullptr)) {
      // Resumed from the event loop, never from inside a process signal; a
      // waiter whose frame was destroyed meanwhile released its Pending and
      // is not resumed.
      QTimer::singleShot(0, [h, alive = weak_from_this()] {
        if (alive.lock()) h.resume();
      });
    }
  }
};

struct WorkerTransport::Awaiter {
  std::shared_ptr<Pending> pending;
  bool await_ready() const noexcept { return pending->done; }
  void await_suspend(std::coroutine_handle<> h) noexcept { pending->waiter = h; }
  Json await_resume() {
    if (pending->error) std::rethrow_exception(pending->error);
    return pending->value.value_or(Json(nullptr));
  }
};

namespace {

class WorkerLineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A write to a pipe whose reader is gone fails with EPIPE instead of ending
// the program: SIGPIPE is held back for this thread meanwhile and a signal
// the write raised is taken off again.
ssize_t writeWithoutSignal(int fd, const char* data, qsizetype size) {
  sigset_t pipeSignal, previous, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
  const int error = errno;
  if (n < 0 && error == EPIPE && !alreadyPending) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

// A descriptor above the standard three, which the child's set-up replaces.
int aboveStandard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

}  // namespace

WorkerTransport::WorkerTransport(QObject* parent) : QObject(parent) {}

WorkerTransport::~WorkerTransport() { kill(); }

void WorkerTransport::kill() {
  closeInput();
  if (process_ == nullptr) return;
  process_->disconnect(this);
  process_->kill();
  process_->waitForFinished(1000);
  delete process_;
  process_ = nullptr;
  late_.clear();
}

bool WorkerTransport::endsSession(const QString& code) {
  return code == QLatin1String("session ended") || code == QLatin1String("session expired");
}

QString WorkerTransport::program() const {
  if (!program_.isEmpty()) return program_;
  return QCoreApplication::applicationDirPath() + QStringLiteral("/kiv-matrix");
}

qint64 WorkerTransport::pid() const { return process_ ? process_->processId() : 0; }

QCoro::Task<> WorkerTransport::start() {
  if (refusing_) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
  if (process_ != nullptr) co_return;
  auto* process = new QProcess(this);
  process->setProgram(program());
  process->setArguments({});
  // The worker's one line per failed operation goes to the diagnostics folder.
  if (!log_) log_ = std::make_unique<WorkerLog>();
  connect(process, &QProcess::readyReadStandardError, this, [this, process] {
    if (log_) log_->take(process->readAllStandardError(), process->processId());
  });
  connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
    if (process == process_) onOutput();
  });
  connect(process, &QProcess::finished, this, [this, process] { onExit(process); });
  connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) onExit(process);
  });
  lineBuffer_.clear();
  skipLineFeed_ = false;
  closeInput();
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) == 0) {
    ends[0] = aboveStandard(ends[0]);
    ends[1] = aboveStandard(ends[1]);
  }
  if (ends[0] < 0 || ends[1] < 0) {
    for (int end : ends)
      if (end >= 0) ::close(end);
    process->deleteLater();
    throw std::runtime_error("the worker's input could not be made");
  }
  // The pipe's reading end becomes the child's standard input (without
  // close-on-exec); both originals close with the exec.
  process->setStandardInputFile(QProcess::nullDevice());
  process->setChildProcessModifier([childEnd = ends[0]] { ::dup2(childEnd, STDIN_FILENO); });
  process_ = process;
  process->start(QIODevice::ReadWrite);
  ::close(ends[0]);
  // On this platform the start's outcome is known at once: the exec either
  // happened or failed.
  const bool started = process->waitForStarted(5000);
  if (!started) {
    ::close(ends[1]);
    const QString why = process->errorString();
    if (process_ == process) process_ = nullptr;
    process->deleteLater();
    throw std::runtime_error("the worker could not be started: " + why.toStdString());
  }
  input_ = ends[1];
  ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
  inputReady_ = new QSocketNotifier(input_, QSocketNotifier::Write, this);
  inputReady_->setEnabled(false);
  connect(inputReady_, &QSocketNotifier::activated, this, [this] { sendQueued(); });
}

bool WorkerTransport::send(const QByteArray& bytes) {
  if (input_ < 0 || closeWhenSent_) return false;
  queued_.append(bytes);
  sendQueued();
  return input_ >= 0;
}

void WorkerTransport::sendQueued() {
  while (input_ >= 0 && !queued_.isEmpty()) {
    const ssize_t n = writeWithoutSignal(input_, queued_.constData(), queued_.size());
    if (n > 0) {
      queued_.remove(0, n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      inputReady_->setEnabled(true);  // the rest when the worker has read some
      return;
    } else {
      // The worker is gone; its exit fails what waits.
      queued_.clear();
      closeWhenSent_ = false;
      closeInput();
      return;
    }
  }
  if (inputReady_) inputReady_->setEnabled(false);
  if (closeWhenSent_) closeInput();
}

void WorkerTransport::closeInput() {
  closeWhenSent_ = false;
  queued_.clear();
  if (inputReady_) {
    inputReady_->setEnabled(false);
    inputReady_->deleteLater();
    inputReady_ = nullptr;
  }
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
}

QCoro::Task<Json> WorkerTransport::request(QString op, Json params, RequestOptions options) {
  if (process_ == nullptr) throw SessionStateError(QString::fromUtf8(kServiceUnavailableText));
  const int id = ++counter_;
  auto pending = std::make_shared<Pending>();
  pending_[id] = pending;
  if (options.onProgress) progress_[id] = options.onProgress;

  Json line = Json::object();
  line["id"] = id;
  line["op"] = op.toStdString();
  if (params.is_object()) {
    for (auto it = params.begin(); it != params.end(); ++it) line[it.key()] = it.value();
  }
  QByteArray bytes = QByteArray::fromStdString(line.dump());
  bytes.append('\n');
  if (!send(bytes)) {
    finish(id, std::nullopt,
           std::make_exception_ptr(SessionStateError(QString::fromUtf8(kConnectionLostText))));
  } else {
    if (options.onId) options.onId(id);
    pending->timer.setSingleShot(true);
    QObject::connect(&pending->timer, &QTimer::timeout, this,
                     [this, id, late = std::move(options.onLateAnswer)] {
                       if (late) late_[id] = late;
                       finish(id, std::nullopt, std::make_exception_ptr(RequestTimeout()));
                     });
    if (!pending->done) pending->timer.start(options.timeout);
  }
  // (The awaiter is a named local: g++ 12 destroys a temporary awaiter inside
  // `co_return co_await` twice.)
  Awaiter awaiter{pending};
  Json answer = co_await awaiter;
  co_return answer;
}

void WorkerTransport::finish(int id, std::optional<Json> value, std::exception_ptr error) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  auto pending = it->second;
  pending_.erase(it);
  progress_.erase(id);
  pending->complete(std::move(value), std::move(error));
}

void WorkerTransport::cancelAttachmentRequest(int id) {
  if (process_ == nullptr) return;
  Json line = Json::object();
  line["op"] = "cancelAttachment";
  line["target"] = id;
  QByteArray bytes = QByteArray::fromStdString(line.dump());
  bytes.append('\n');
  send(bytes);
}

void WorkerTransport::onOutput() {
  const QByteArray chunk = process_->readAllStandardOutput();
  // A line ends at LF, CRLF or a lone CR; bytes first, decoding per line.
  QList<QByteArray> lines;
  for (char c : chunk) {
    if (c == '\n' && skipLineFeed_) {
      skipLineFeed_ = false;
      continue;
    }
    skipLineFeed_ = false;
    if (c == '\n' || c == '\r') {
      lines.append(lineBuffer_);
      lineBuffer_.clear();
      skipLineFeed_ = (c == '\r');
    } else {
      lineBuffer_.append(c);
    }
  }
  QPointer<WorkerTransport> self(this);
  for (const auto& line : lines) {
    if (!self) return;
    try {
      onLine(line);
    } catch (...) {
      reportUnhandledError(std::current_exception());
    }
  }
}

void WorkerTransport::onLine(const QByteArray& line) {
  QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  (void)strict.decode(line);
  if (strict.hasError()) throw WorkerLineError("worker line is not valid UTF-8");
  Json object =
      parseJson(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
  if (object.is_discarded() || !object.is_object())
    throw WorkerLineError("worker line is not a JSON object");

  auto idIt = object.find("id");
  const bool hasIntId = idIt != object.end() && idIt->is_number_integer();
  // A line with "progress" is never an answer, even when its counts are
  // unusable: taken as one it would end a running upload as a success.
  auto progress = object.find("progress");
  if (progress != object.end()) {
    if (!progress->is_object()) return;
    auto sent = progress->find("sent");
    auto total = progress->find("total");
    if (sent != progress->end() && sent->is_number_integer() && total != progress->end() &&
        total->is_number_integer() && total->get<qint64>() > 0) {
      if (hasIntId) {
        auto cb = progress_.find(idIt->get<int>());
        if (cb != progress_.end()) {
          const double fraction =
              static_cast<double>(sent->get<qint64>()) / static_cast<double>(total->get<qint64>());
          auto callback = cb->second;
          callback(std::clamp(fraction, 0.0, 1.0));
        }
      }
    }
    return;
  }
  if (!hasIntId) return;
  const qint64 rawId = idIt->get<qint64>();
  if (rawId < 1 || rawId > counter_) return;
  const int id = static_cast<int>(rawId);
  if (!pending_.count(id)) {
    auto late = late_.find(id);
    if (late == late_.end()) return;
    auto take = std::move(late->second);
    late_.erase(late);
    auto error = object.find("error");
    if (error != object.end() && error->is_string()) {
      const QString code = jsonText(*error);
      if (endsSession(code) && onSessionEnded_) onSessionEnded_(code);
      return;
    }
    auto value = object.find("value");
    // From the event loop, as every answer, and in the order of the lines.
    QTimer::singleShot(
        0, this,
        [take = std::move(take), v = value == object.end() ? Json(nullptr) : *value] { take(v); });
    return;
  }
  auto error = object.find("error");
  if (error != object.end() && error->is_string()) {
    const QString code = jsonText(*error);
    if (endsSession(code) && onSessionEnded_) onSessionEnded_(code);
    finish(id, std::nullopt,
           std::make_exception_ptr(UserMessageError(userTextForCode(code), code)));
    return;
  }
  auto value = object.find("value");
  finish(id, value == object.end() ? Json(nullptr) : *value, nullptr);
}

void WorkerTransport::onExit(QProcess* process) {
  if (process != process_) return;
  closeInput();
  process_ = nullptr;
  process->deleteLater();
  auto waiting = std::move(pending_);
  pending_.clear();
  late_.clear();
  for (auto& [id, pending] : waiting) {
    progress_.erase(id);
    pending->complete(std::nullopt, std::make_exception_ptr(
                                        SessionStateError(QString::fromUtf8(kConnectionLostText))));
  }
  if (onExit_) onExit_();
}

QCoro::Task<bool> WorkerTransport::waitForExit(QProcess* process, Duration limit) {
  if (process->state() == QProcess::NotRunning) co_return true;
  auto pending = std::make_shared<Pending>();
  QObject scope;
  connect(process, &QProcess::finished, &scope,
          [pending] { pending->complete(Json(true), nullptr); });
  connect(process, &QObject::destroyed, &scope,
          [pending] { pending->complete(Json(true), nullptr); });
  pending->timer.setSingleShot(true);
  connect(&pending->timer, &QTimer::timeout, &scope,
          [pending] { pending->complete(Json(false), nullptr); });
  pending->timer.start(limit);
  Awaiter awaiter{pending};
  const Json exited = co_await awaiter;
  co_return exited.get<bool>();
}

QCoro::Task<> WorkerTransport::stop() {
  QProcess* process = process_;
  if (process == nullptr) co_return;
  QPointer<WorkerTransport> self(this);
  QPointer<QProcess> guard(process);
  // The end of its input, once what was written has gone out.
  if (queued_.isEmpty()) {
    closeInput();
  } else {
    closeWhenSent_ = true;
  }
  const bool exited = co_await waitForExit(process, Duration{3000});
  if (!self) co_return;
  if (!exited && guard && guard->state() != QProcess::NotRunning) {
    guard->kill();
    co_await waitForExit(guard.data(), Duration{1000});
    if (!self) co_return;
  }
  if (guard) onExit(guard.data());
}

}  // namespace kiv
