#include "session/orvo_session.h"

#include <algorithm>
#include <random>

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringDecoder>

#include "shell/error_hooks.h"

namespace kiv {

// One waiting request: completed once by its answer, its time limit, a
// write failure or the worker's exit.
struct OrvoSession::Pending : std::enable_shared_from_this<OrvoSession::Pending> {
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

struct OrvoSession::Awaiter {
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

QString envOr(const char* name, const char* fallback) {
  const QByteArray v = qgetenv(name);
  return v.isEmpty() ? QString::fromUtf8(fallback) : QString::fromUtf8(v);
}

}  // namespace

QString OrvoSession::homeserverUrl() {
  return envOr("KIV_HOMESERVER_URL", "https://matrix.kiv.chat/");
}

QString OrvoSession::screenshotAccount() {
  return envOr("KIV_SCREENSHOT_ACCOUNT", "@kiv:kiv.chat");
}

OrvoSession::OrvoSession(QString dataDirectory, QObject* parent)
    : QObject(parent), dataDirectory_(std::move(dataDirectory)) {}

OrvoSession::~OrvoSession() {
  closed_ = true;
  if (workerProcess_ != nullptr) {
    workerProcess_->disconnect(this);
    workerProcess_->kill();
    workerProcess_->waitForFinished(1000);
    delete workerProcess_;
    workerProcess_ = nullptr;
  }
}

QString OrvoSession::workerProgram() const {
  if (!workerProgram_.isEmpty()) return workerProgram_;
  return QCoreApplication::applicationDirPath() + QStringLiteral("/kiv-matrix");
}

qint64 OrvoSession::workerPid() const { return workerProcess_ ? workerProcess_->processId() : 0; }

QCoro::Task<> OrvoSession::start() {
  if (closed_) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
  if (workerProcess_ != nullptr) co_return;
  QPointer<OrvoSession> self(this);
  auto* process = new QProcess(this);
  process->setProgram(workerProgram());
  process->setArguments({});
  // The worker's one line per failed operation goes to the diagnostics folder.
  if (!workerLog_) workerLog_ = std::make_unique<WorkerLog>();
  connect(process, &QProcess::readyReadStandardError, this, [this, process] {
    if (workerLog_) workerLog_->take(process->readAllStandardError(), process->processId());
  });
  connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
    if (process == workerProcess_) onWorkerOutput();
  });
  connect(process, &QProcess::finished, this, [this, process] { onWorkerExit(process); });
  connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) onWorkerExit(process);
  });
  lineBuffer_.clear();
  skipLineFeed_ = false;
  workerProcess_ = process;
  process->start(QIODevice::ReadWrite);
  // On this platform the start's outcome is known at once: the exec either
  // happened or failed.
  const bool started = process->waitForStarted(5000);
  if (!started) {
    const QString why = process->errorString();
    if (workerProcess_ == process) workerProcess_ = nullptr;
    process->deleteLater();
    throw std::runtime_error("the worker could not be started: " + why.toStdString());
  }
}

QCoro::Task<Json> OrvoSession::request(QString op, Json params, RequestOptions options) {
  if (workerProcess_ == nullptr)
    throw SessionStateError(QString::fromUtf8(kServiceUnavailableText));
  const int id = ++requestCounter_;
  auto pending = std::make_shared<Pending>();
  pendingRequests_[id] = pending;
  if (options.onProgress) progressCallbacks_[id] = options.onProgress;

  Json line = Json::object();
  line["id"] = id;
  line["op"] = op.toStdString();
  if (params.is_object()) {
    for (auto it = params.begin(); it != params.end(); ++it) line[it.key()] = it.value();
  }
  QByteArray bytes = QByteArray::fromStdString(line.dump());
  bytes.append('\n');
  if (workerProcess_->write(bytes) != bytes.size()) {
    finish(id, std::nullopt,
           std::make_exception_ptr(SessionStateError(QString::fromUtf8(kConnectionLostText))));
  } else {
    if (options.onId) options.onId(id);
    pending->timer.setSingleShot(true);
    QObject::connect(&pending->timer, &QTimer::timeout, this, [this, id] {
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

void OrvoSession::finish(int id, std::optional<Json> value, std::exception_ptr error) {
  auto it = pendingRequests_.find(id);
  if (it == pendingRequests_.end()) return;
  auto pending = it->second;
  pendingRequests_.erase(it);
  progressCallbacks_.erase(id);
  pending->complete(std::move(value), std::move(error));
}

void OrvoSession::cancelAttachmentRequest(int id) {
  if (workerProcess_ == nullptr) return;
  Json line = Json::object();
  line["op"] = "cancelAttachment";
  line["target"] = id;
  QByteArray bytes = QByteArray::fromStdString(line.dump());
  bytes.append('\n');
  workerProcess_->write(bytes);
}

void OrvoSession::onWorkerOutput() {
  const QByteArray chunk = workerProcess_->readAllStandardOutput();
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
  QPointer<OrvoSession> self(this);
  for (const auto& line : lines) {
    if (!self) return;
    try {
      onWorkerLine(line);
    } catch (...) {
      reportUnhandledError(std::current_exception());
    }
  }
}

void OrvoSession::onWorkerLine(const QByteArray& line) {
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
        auto cb = progressCallbacks_.find(idIt->get<int>());
        if (cb != progressCallbacks_.end()) {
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
  if (rawId < 1 || rawId > requestCounter_) return;
  const int id = static_cast<int>(rawId);
  if (!pendingRequests_.count(id)) return;
  auto error = object.find("error");
  if (error != object.end() && error->is_string()) {
    const QString code = jsonText(*error);
    if (endsSession(code)) onSessionEnded(code);
    finish(id, std::nullopt,
           std::make_exception_ptr(UserMessageError(userTextForCode(code), code)));
    return;
  }
  auto value = object.find("value");
  finish(id, value == object.end() ? Json(nullptr) : *value, nullptr);
}

void OrvoSession::onWorkerExit(QProcess* process) {
  if (process != workerProcess_) return;
  workerProcess_ = nullptr;
  process->deleteLater();
  auto waiting = std::move(pendingRequests_);
  pendingRequests_.clear();
  for (auto& [id, pending] : waiting) {
    progressCallbacks_.erase(id);
    pending->complete(std::nullopt, std::make_exception_ptr(
                                        SessionStateError(QString::fromUtf8(kConnectionLostText))));
  }
  // A crash of a signed-in worker does not end the session: start it again
  // and restore the account, with back-off.
  if (!closed_ && !closing_ && restoreAfterCrash_) scheduleRestart();
}

void OrvoSession::scheduleRestart() {
  if (restartTimer_ == nullptr) {
    restartTimer_ = new QTimer(this);
    restartTimer_->setSingleShot(true);
    connect(restartTimer_, &QTimer::timeout, this, [this] { restartWorker(); });
  }
  if (restartTimer_->isActive()) return;
  nextRestartDelay_ = nextRestartDelay_.count() == 0
                          ? restartDelay_
                          : std::min(nextRestartDelay_ * 2, restartDelayMax_);
  restartTimer_->start(nextRestartDelay_);
}

QCoro::Task<> OrvoSession::restartWorker() {
  if (closed_) co_return;
  QPointer<OrvoSession> self(this);
  try {
    co_await start();
    if (!self) co_return;
    Json params = Json::object();
    params["directory"] = dataDirectory_.toStdString();
    Json answer = co_await request(QStringLiteral("restore"), params);
    if (!self || closed_) co_return;
    if (answer.is_object()) {
      updateAccount(answer);
      nextRestartDelay_ = Duration{0};
      emit workerRestarted();
      // A state read that never succeeded gets another chance now.
      if (!stateLoaded_) readChatState();
      announce();
      co_return;
    }
    // The saved account is gone; nothing to restore.
    restoreAfterCrash_ = false;
  } catch (...) {
    if (!self || closed_) co_return;
    scheduleRestart();
  }
}

bool OrvoSession::endsSession(const QString& code) {
  return code == QLatin1String("session ended") || code == QLatin1String("session expired");
}

void OrvoSession::onSessionEnded(const QString& code) {
  if (sessionEnded_ || closed_) return;
  sessionEnded_ = true;
  if (syncTimer_ != nullptr) syncTimer_->stop();
  emit sessionEnded(code, userTextForCode(code));
}

void OrvoSession::announce() {
  if (!closed_) emit changes();
}

void OrvoSession::updateAccount(const Json& account) {
  if (!account.is_object()) throw AnswerShapeError("account is not an object");
  QString user = requiredText(account, "user");
  QString code = requiredText(account, "code");
  userId_ = std::move(user);
  deviceCode_ = std::move(code);
}

QCoro::Task<bool> OrvoSession::restore() {
  co_await start();
  Json params = Json::object();
  params["directory"] = dataDirectory_.toStdString();
  Json answer = co_await request(QStringLiteral("restore"), params);
  if (answer.is_null()) co_return false;
  if (!answer.is_object()) throw AnswerShapeError("restore answer is not an object");
  co_await signedIn(answer);
  co_return true;
}

QCoro::Task<> OrvoSession::signIn(QString username, QString password, std::optional<QString> code,
                                  std::optional<Json> emailVerification, QString factor) {
  co_await start();
  Json params = Json::object();
  params["directory"] = dataDirectory_.toStdString();
  params["server"] = homeserverUrl().toStdString();
  params["username"] = username.toStdString();
  params["password"] = password.toStdString();
  if (code) params["code"] = code->toStdString();
  if (emailVerification) params["emailVerification"] = *emailVerification;
  if (!factor.isEmpty()) params["factor"] = factor.toStdString();
  Json answer = co_await request(QStringLiteral("login"), params);
  if (!answer.is_object()) throw AnswerShapeError("login answer is not an object");
  co_await signedIn(answer);
}

QCoro::Task<> OrvoSession::signInWithEmailCode(QString username, QString challenge, QString code,
                                               QString factor) {
  co_await start();
  Json params = Json::object();
  params["directory"] = dataDirectory_.toStdString();
  params["server"] = homeserverUrl().toStdString();
  params["username"] = username.toStdString();
  Json emailSignIn = Json::object();
  emailSignIn["challenge"] = challenge.toStdString();
  emailSignIn["code"] = code.toStdString();
  emailSignIn["factor"] = factor.toStdString();
  params["emailSignIn"] = emailSignIn;
  Json answer = co_await request(QStringLiteral("login"), params);
  if (!answer.is_object()) throw AnswerShapeError("login answer is not an object");
  co_await signedIn(answer);
}

QCoro::Task<QString> OrvoSession::requestSignInEmail(QString email) {
  co_await start();
  Json params = Json::object();
  params["server"] = homeserverUrl().toStdString();
  params["email"] = email.toStdString();
  Json answer = co_await request(QStringLiteral("requestSignInEmail"), params);
  if (!answer.is_object()) throw AnswerShapeError("answer is not an object");
  co_return requiredText(answer, "challenge");
}

QCoro::Task<Json> OrvoSession::requestRegistrationEmail(QString email) {
  co_await start();
  Json params = Json::object();
  params["server"] = homeserverUrl().toStdString();
  params["email"] = email.toStdString();
  Json answer = co_await request(QStringLiteral("requestRegistrationEmail"), params);
  if (!answer.is_object()) throw AnswerShapeError("answer is not an object");
  co_return answer;
}

QString OrvoSession::newTransaction() {
  const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const quint32 random = QRandomGenerator::system()->generate() & ((1u << 30) - 1);
  return QStringLiteral("kiv-%1-%2").arg(micros).arg(random);
}

QCoro::Task<bool> OrvoSession::waitForExit(QProcess* process, Duration limit) {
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

QCoro::Task<> OrvoSession::close() {
  if (closed_ || closing_) co_return;
  QPointer<OrvoSession> self(this);
  closed_ = true;
  closing_ = true;
  if (syncTimer_ != nullptr) syncTimer_->stop();
  if (restartTimer_ != nullptr) restartTimer_->stop();
  if (stateLoaded_) {
    if (saveTimer_ != nullptr) saveTimer_->stop();
    if (workerProcess_ != nullptr) {
      try {
        co_await writeChatState(Duration{1000});
      } catch (...) {
        // The close goes on without the answer.
      }
      if (!self) co_return;
    }
  }
  if (QProcess* process = workerProcess_) {
    QPointer<QProcess> guard(process);
    process->closeWriteChannel();
    const bool exited = co_await waitForExit(process, Duration{3000});
    if (!self) co_return;
    if (!exited && guard && guard->state() != QProcess::NotRunning) {
      guard->kill();
      co_await waitForExit(guard.data(), Duration{1000});
      if (!self) co_return;
    }
    if (guard) onWorkerExit(guard.data());
  }
  closing_ = false;
}

}  // namespace kiv
