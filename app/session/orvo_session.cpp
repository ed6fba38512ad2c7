/*
 * Joins the worker transport, the persisted state, the room model, the organizer, unread counts,
 * the outbox and the poller into one account session. Each sign-in path starts the worker, sends
 * one request and passes the account object to signedIn, which reads the state before polling
 * begins. An unexpected worker exit leads to a delayed restart that restores the account and
 * resumes from the known sync position. The parts reach each other through callbacks and share the
 * closed_ flag, which stays set once close() has run. Several coroutines hold a QPointer across
 * their waits, because the session may be destroyed meanwhile.
 */
#include "session/orvo_session.h"

#include <algorithm>
#include <random>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include "session/shared_result.h"

namespace kiv {

namespace {

// An unset variable and one set to nothing both give the fallback.
QString envOr(const char* name, const char* fallback) {
  const QByteArray v = qgetenv(name);
  return v.isEmpty() ? QString::fromUtf8(fallback) : QString::fromUtf8(v);
}

}  // namespace

// Microseconds since the epoch plus 30 random bits, 0 to 1073741823, so two calls within one
// microsecond still differ with high probability. With 16 digits of time the text has at most 31
// characters, which fits the organizer's limit of 64 bytes for a revision.
QString newTransaction() {
  const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const quint32 random = QRandomGenerator::system()->generate() & ((1u << 30) - 1);
  return QStringLiteral("kiv-%1-%2").arg(micros).arg(random);
}

QString OrvoSession::homeserverUrl() {
  return envOr("KIV_HOMESERVER_URL", "https://matrix.kiv.chat/");
}

QString OrvoSession::screenshotAccount() {
  // No account may lift the protection unless the installation names one.
  return envOr("KIV_SCREENSHOT_ACCOUNT", "");
}

// The callbacks are only stored here. Those of state_ and model_ name model_ and organizer_, which
// are set up from them in turn, so a part must not call such a callback from its own constructor.
OrvoSession::OrvoSession(QString dataDirectory, QObject* parent)
    : QObject(parent),
      dataDirectory_(std::move(dataDirectory)),
      state_(transport_,
             {[this] { return closed_; }, [this] { announce(); },
              [this](const DisplaySettings& settings) { emit displayChanged(settings); },
              [this] { return model_.listedRoomIds(); }}),
      model_(transport_, state_,
             {[this] { return closed_; }, [this] { announce(); }, [this] { return nowMs(); },
              [this] { return userId_; },
              [this](const QString& roomId) { organizer_.dropPin(roomId); }}),
      organizer_(transport_, state_,
                 {[this] { return closed_; }, [this] { announce(); },
                  [this](const QString& roomId, const QString& eventId) {
                    model_.recordDeleted(roomId, eventId);
                  },
                  [this](const Room& room) { return model_.roomTitle(room); }}),
      unread_(transport_, state_, organizer_,
              {[this] { return closed_; }, [this] { announce(); }, [this] { return nowMs(); }}),
      outbox_(dataDirectory_, transport_, state_, model_,
              {[this] { return closed_; }, [this] { announce(); }, [this] { return nowMs(); }}),
      poller_(transport_, {state_, organizer_, model_, unread_, outbox_},
              {[this] { return closed_; }, [this] { announce(); }, [this] { return nowMs(); },
               [this](const Json& account) { updateAccount(account); },
               [this](const CallSignal& signal) { emit calls(signal); }}) {
  transport_.setExitHandler([this] { onWorkerExit(); });
  transport_.setSessionEndedHandler([this](const QString& code) { onSessionEnded(code); });
}

// A clock_ that is set replaces the system time for every part that gets nowMs as a callback.
qint64 OrvoSession::nowMs() const {
  return clock_ ? clock_() : QDateTime::currentMSecsSinceEpoch();
}

OrvoSession::~OrvoSession() {
  // Set before kill() so that an exit reported for the killed worker does not schedule a restart.
  // Saving the state is the work of close(), which has to finish before the session is destroyed.
  closed_ = true;
  transport_.kill();
}

void OrvoSession::onWorkerExit() {
  // A crash of a signed-in worker does not end the session: start it again
  // and restore the account, with back-off. No pass runs until the new
  // worker has this session's sync position.
  if (!closed_ && !closing_ && restoreAfterCrash_) {
    poller_.stop();
    scheduleRestart();
  }
}

// Uses one single-shot timer for all attempts, created at the first need and owned by the session.
void OrvoSession::scheduleRestart() {
  if (restartTimer_ == nullptr) {
    restartTimer_ = new QTimer(this);
    restartTimer_->setSingleShot(true);
    connect(restartTimer_, &QTimer::timeout, this, [this] { restartWorker(); });
  }
  // A restart already waiting is kept; a second report would otherwise double the delay again.
  if (restartTimer_->isActive()) return;
  // Doubles up to the cap: from 1 second with a cap of 5 the waits would be 1, 2, 4, 5 and 5
  // seconds. A delay of zero means that no attempt has failed since the last successful restore.
  nextRestartDelay_ = nextRestartDelay_.count() == 0
                          ? restartDelay_
                          : std::min(nextRestartDelay_ * 2, restartDelayMax_);
  restartTimer_->start(nextRestartDelay_);
}

// Does not go through signedIn: the session is already running, so its state is kept and an ended
// session stays ended.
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
      // Reset only after the account is back, so a worker that starts but fails to restore keeps
      // lengthening the waits.
      nextRestartDelay_ = Duration{0};
      // The first pass of the new worker starts at this session's position
      // (a state read that never succeeded gets another chance here).
      co_await state_.resumePosition();
      if (!self || closed_) co_return;
      // The worker may have reported the end of the session before or during the restore; polling
      // then stays off until a new sign-in.
      if (!sessionEnded_) poller_.start();
      emit workerRestarted();
      announce();
      co_return;
    }
    // The saved account is gone; nothing to restore.
    restoreAfterCrash_ = false;
  } catch (...) {
    // Covers a failed start as well as a failed request. A closed session must not set the timer
    // again.
    if (!self || closed_) co_return;
    scheduleRestart();
  }
}

void OrvoSession::announce() {
  if (!closed_) emit changes();
}

void OrvoSession::updateAccount(const Json& account) {
  if (!account.is_object()) throw AnswerShapeError("account is not an object");
  // Both texts are read before either member is assigned, so an answer without "code" throws and
  // leaves the old user and code in place.
  QString user = requiredText(account, "user");
  QString code = requiredText(account, "code");
  userId_ = std::move(user);
  deviceCode_ = std::move(code);
}

// Returns false on a null answer, which means there is no saved account and leaves the session
// signed out. Another answer that is not an object is an error.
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

// The optional parts are left out of the request when absent, not sent as null or empty text.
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

// Sends the same "login" request as signIn, but with an "emailSignIn" object in place of the
// password. The challenge is the kind of text requestSignInEmail returns.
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

// Names no data directory, since nothing is signed in yet; the result is only the challenge.
QCoro::Task<QString> OrvoSession::requestSignInEmail(QString email) {
  co_await start();
  Json params = Json::object();
  params["server"] = homeserverUrl().toStdString();
  params["email"] = email.toStdString();
  Json answer = co_await request(QStringLiteral("requestSignInEmail"), params);
  if (!answer.is_object()) throw AnswerShapeError("answer is not an object");
  co_return requiredText(answer, "challenge");
}

// Hands back the whole answer object, where requestSignInEmail picks out one field.
QCoro::Task<Json> OrvoSession::requestRegistrationEmail(QString email) {
  co_await start();
  Json params = Json::object();
  params["server"] = homeserverUrl().toStdString();
  params["email"] = email.toStdString();
  Json answer = co_await request(QStringLiteral("requestRegistrationEmail"), params);
  if (!answer.is_object()) throw AnswerShapeError("answer is not an object");
  co_return answer;
}

// Ends the session for good: closed_ is not cleared, so a second call returns at once. The flags
// come first to silence announce() and keep the worker's exit from scheduling a restart.
QCoro::Task<> OrvoSession::close() {
  if (closed_ || closing_) co_return;
  QPointer<OrvoSession> self(this);
  closed_ = true;
  closing_ = true;
  // Comes before the waits below, so that a restart already under way cannot bring up a new worker
  // while this one stops.
  transport_.refuseStarts();
  poller_.stop();
  if (restartTimer_ != nullptr) restartTimer_->stop();
  // A state that was never read is not written, and regular saving stops first so that this is the
  // last write.
  if (state_.loaded()) {
    state_.stopSaving();
    if (transport_.running()) {
      try {
        co_await state_.write(Duration{1000});
      } catch (...) {
        // The close goes on without the answer.
      }
      if (!self) co_return;
    }
  }
  co_await transport_.stop();
  if (!self) co_return;
  closing_ = false;
}

// Acts on the first report only; repeated ones are ignored until signedIn clears the flag. Both
// the poller and the outbox are told before the signal goes out.
void OrvoSession::onSessionEnded(const QString& code) {
  if (sessionEnded_ || closed_) return;
  sessionEnded_ = true;
  poller_.stop();
  poller_.setSessionEnded(true);
  outbox_.setSessionEnded(true);
  emit sessionEnded(code, userTextForCode(code));
}

// The common end of restore and both sign-ins. The state has to be read before the poller starts,
// because the passes work on it.
QCoro::Task<> OrvoSession::signedIn(Json account) {
  updateAccount(account);
  sessionEnded_ = false;
  outbox_.setSessionEnded(false);
  // Set before the first wait, so a worker that crashes while the state is being read is restarted
  // too.
  restoreAfterCrash_ = true;
  QPointer<OrvoSession> self(this);
  co_await state_.read();
  if (!self || closed_) co_return;
  // Copies left behind by an earlier run whose upload is no longer queued.
  if (state_.loaded()) purgeUploadCopies();
  reportUnread();
  poller_.start();
}

bool OrvoSession::shareDirectReadReceipts() const {
  return layoutNumber(QStringLiteral("share-direct-read"), 0) == 1;
}

void OrvoSession::setShareDirectReadReceipts(bool share) {
  setLayoutNumber(QStringLiteral("share-direct-read"), share ? 1 : 0);
  // The next read mark goes out again with the new flag.
  model_.forgetReadMarks();
  announce();
}

// Both texts must be non-empty, so a session without a user id never matches. The comparison is
// exact, with no folding of case.
bool OrvoSession::canSetPersonalScreenshots() const {
  const QString allowed = screenshotAccount();
  return !allowed.isEmpty() && !userId_.isEmpty() && userId_ == allowed;
}

// Entries whose value is not text are skipped, and the result is ordered by key.
QMap<QString, QString> OrvoSession::voiceDevices() const {
  QMap<QString, QString> out;
  const Json& map = state_.storedMap("voiceDevices");
  if (!map.is_object()) return out;
  for (auto it = map.begin(); it != map.end(); ++it)
    if (it.value().is_string())
      out.insert(QString::fromStdString(it.key()),
                 QString::fromStdString(it.value().get<std::string>()));
  return out;
}

// The permission is checked on every read, so a stored 1 has no effect while another account is
// signed in.
bool OrvoSession::personalScreenshots() const {
  return canSetPersonalScreenshots() &&
         layoutNumber(QStringLiteral("personal-screenshots"), 0) == 1;
}

void OrvoSession::setPersonalScreenshots(bool allowed) {
  if (!canSetPersonalScreenshots() || allowed == personalScreenshots()) return;
  Json& layout = storedMapForChange("layout");
  layout["personal-screenshots"] = allowed ? 1 : 0;
  storedPreferenceChanged();
}

bool OrvoSession::contactPanelOpen() const {
  return layoutNumber(QStringLiteral("contact-panel-open"), 0) == 1;
}

void OrvoSession::setContactPanelOpen(bool open) {
  setLayoutNumber(QStringLiteral("contact-panel-open"), open ? 1 : 0);
}

// dir() is the folder that contains the data directory: /data/kiv gives
// /data/kiv-orvo-v1/matrix.sqlite. The path must not end in a slash, or dir() would be the data
// directory itself. Whether the file exists is not checked.
QString OrvoSession::legacyDatabase() const {
  return QFileInfo(dataDirectory_).dir().filePath(QStringLiteral("kiv-orvo-v1/matrix.sqlite"));
}

// Returns the listed saved chat or asks the worker for one. Callers that arrive while a request
// runs wait for the same result, so only one request is made.
QCoro::Task<Room> OrvoSession::savedRoom() {
  for (const auto& room : rooms()) {
    if (room.saved) co_return room;
  }
  std::shared_ptr<SharedResult<Room>> creation = savedRoomCreation_;
  if (!creation) {
    creation = std::make_shared<SharedResult<Room>>();
    savedRoomCreation_ = creation;
    // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
    // while captures would be gone with the temporary lambda after its first suspension.
    [](OrvoSession* session, std::shared_ptr<SharedResult<Room>> out) -> QCoro::Task<> {
      QPointer<OrvoSession> self(session);
      try {
        Json answer = co_await session->request(QStringLiteral("savedRoom"), Json::object());
        if (!self) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
        if (!answer.is_string()) throw AnswerShapeError("savedRoom answer is not a room id");
        const QString id = jsonText(answer);
        // A sync may have listed the room while the request ran; appending it without this search
        // would show it twice.
        std::optional<Room> found;
        for (const auto& room : session->rooms()) {
          if (room.id == id) found = room;
        }
        if (!found) {
          Json item = Json::object();
          item["id"] = id.toStdString();
          item["name"] = "Избранное";
          item["saved"] = true;
          item["encrypted"] = true;
          item["membership"] = "join";
          found = Room(item);
          session->model_.appendRoom(*found);
          session->announce();
          session->sync();
        }
        // Cleared before complete(), so that code resumed by it does not pick up the finished
        // creation.
        if (session->savedRoomCreation_ == out) session->savedRoomCreation_.reset();
        out->complete(*found);
      } catch (...) {
        // Also cleared on failure; the next call then makes a new request and does not get the old
        // error.
        if (self && self->savedRoomCreation_ == out) self->savedRoomCreation_.reset();
        out->fail(std::current_exception());
      }
    }(this, creation);
  }
  auto awaiter = creation->wait();
  Room room = co_await awaiter;
  co_return room;
}

QCoro::Task<QByteArray> OrvoSession::downloadAttachment(Room room, QString eventId) {
  QByteArray bytes = co_await downloadQueuedAttachment(room, eventId, nullptr);
  co_return bytes;
}

// Passes the request's id to the callback, which lets the caller refer to the transfer while it
// runs. The transfer limit applies as the timeout, and the answer is base64 text, a third larger
// than the file: 30 MB arrive as about 40 MB.
QCoro::Task<QByteArray> OrvoSession::downloadQueuedAttachment(
    Room room, QString eventId, std::function<void(int)> onRequestId) {
  Json params = Json::object();
  params["room"] = room.id.toStdString();
  params["event"] = eventId.toStdString();
  RequestOptions options;
  options.timeout = kTransferLimit;
  options.onId = std::move(onRequestId);
  Json answer = co_await request(QStringLiteral("downloadAttachment"), params, options);
  if (!answer.is_string()) throw AnswerShapeError("download answer is not base64 text");
  co_return QByteArray::fromBase64(QByteArray::fromStdString(answer.get<std::string>()));
}

// The same request with a "preview" flag. An answer that is not text means there is no preview and
// gives none, while a failed request still throws.
QCoro::Task<std::optional<QByteArray>> OrvoSession::downloadPreview(Room room, QString eventId) {
  Json params = Json::object();
  params["room"] = room.id.toStdString();
  params["event"] = eventId.toStdString();
  params["preview"] = true;
  RequestOptions options;
  options.timeout = kTransferLimit;
  Json answer = co_await request(QStringLiteral("downloadAttachment"), params, options);
  if (!answer.is_string()) co_return std::nullopt;
  co_return QByteArray::fromBase64(QByteArray::fromStdString(answer.get<std::string>()));
}

}  // namespace kiv
