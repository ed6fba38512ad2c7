#pragma once

// Shared by the session tests: a scripted fake worker in a temporary
// folder, and running session tasks to their end on the event loop.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "qt/event_loop.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/orvo_session.h"
#include "qt/quiet_exit.h"

namespace kiv::test {

inline QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "app_session_tests";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Never destroyed: tearing Qt down during exit races its own statics.
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

using kiv::testing::spinFor;
using kiv::testing::spinUntil;

template <typename T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
  try {
    out->value = co_await std::move(task);
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

inline QCoro::Task<> captureVoid(QCoro::Task<> task, std::shared_ptr<Outcome<bool>> out) {
  try {
    co_await std::move(task);
    out->value = true;
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

// Starts the task now; the outcome fills in as the event loop runs.
template <typename T>
std::shared_ptr<Outcome<T>> launch(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  capture(std::move(task), out);
  return out;
}

inline std::shared_ptr<Outcome<bool>> launch(QCoro::Task<> task) {
  auto out = std::make_shared<Outcome<bool>>();
  captureVoid(std::move(task), out);
  return out;
}

template <typename T>
std::shared_ptr<Outcome<T>> finish(std::shared_ptr<Outcome<T>> out, int ms = 5000) {
  spinUntil([&] { return out->done; }, ms);
  EXPECT_TRUE(out->done) << "task did not finish";
  return out;
}

template <typename T>
auto run(QCoro::Task<T> task, int ms = 5000) {
  return finish(launch(std::move(task)), ms);
}

// The message of a failure of one of the session's kinds, or a tag.
template <typename T>
std::string failureOf(const std::shared_ptr<Outcome<T>>& out) {
  if (!out->error) return "no failure";
  try {
    std::rethrow_exception(out->error);
  } catch (const UserMessageError& e) {
    return "user:" + e.code().toStdString() + ":" + e.message().toStdString();
  } catch (const SessionStateError& e) {
    return "state:" + e.message().toStdString();
  } catch (const RequestTimeout&) {
    return "timeout";
  } catch (const std::exception& e) {
    return std::string("other:") + e.what();
  }
  return "unknown";
}

// One fake worker: its script and the lines it recorded, across restarts.
class FakeWorker {
 public:
  FakeWorker() {
    app();
    qputenv("KIV_FAKE_SCRIPT", scriptPath().toLocal8Bit());
    qputenv("KIV_FAKE_RECORD", recordPath().toLocal8Bit());
    script(Json::object());
  }
  ~FakeWorker() {
    qunsetenv("KIV_FAKE_SCRIPT");
    qunsetenv("KIV_FAKE_RECORD");
  }

  void script(const Json& s) {
    QFile f(scriptPath());
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(QByteArray::fromStdString(s.dump()));
  }
  void rules(const Json& r, bool ignoreEndOfInput = false) {
    Json s = Json::object();
    s["rules"] = r;
    s["ignoreEndOfInput"] = ignoreEndOfInput;
    script(s);
  }

  std::unique_ptr<OrvoSession> session() {
    auto s = std::make_unique<OrvoSession>(dir_.filePath(QStringLiteral("kiv-worker-v1")));
    s->setWorkerProgram(QStringLiteral(KIV_FAKE_WORKER));
    return s;
  }

  // Every recorded line, "#start" at each worker start included.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    QFile f(recordPath());
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const auto& l : f.readAll().split('\n')) {
      if (!l.isEmpty()) out.push_back(l.toStdString());
    }
    return out;
  }
  std::vector<Json> requests(const std::string& op) const {
    std::vector<Json> out;
    for (const auto& l : lines()) {
      if (l == "#start") continue;
      Json j = Json::parse(l, nullptr, false);
      if (j.is_object() && j.value("op", "") == op) out.push_back(j);
    }
    return out;
  }
  int starts() const {
    int n = 0;
    for (const auto& l : lines()) n += l == "#start";
    return n;
  }
  QString path(const QString& name) const { return dir_.filePath(name); }

 private:
  QString scriptPath() const { return dir_.filePath(QStringLiteral("script.json")); }
  QString recordPath() const { return dir_.filePath(QStringLiteral("record.txt")); }
  QTemporaryDir dir_;
};

// A fixed "now" for the tests' clocks, well after any stored time.
inline constexpr qint64 kNow = 1'800'000'000'000;

inline Json J(const std::string& text) { return Json::parse(text); }

inline Json rule(const std::string& op, Json actions) {
  Json r = Json::object();
  r["op"] = op;
  r["actions"] = std::move(actions);
  return r;
}

inline Json answer(Json v) {
  Json a = Json::object();
  a["answer"] = std::move(v);
  return a;
}

// A rule that serves only `times` requests; later ones go to the next rule
// for the same op.
inline Json once(const std::string& op, Json actions, int times = 1) {
  Json r = rule(op, std::move(actions));
  r["times"] = times;
  return r;
}

// The fake worker restores anna's account.
inline Json restoreRule() {
  return rule("restore",
              Json::array({answer(Json::parse(R"({"user":"@anna:kiv","code":"ABCD"})"))}));
}

inline OrvoSession::DesktopHooks quietDesktop() {
  return {[](int) {}, [](const QString&) {}, [](const QString&, const QString&) {}};
}

// A session on the fake worker scripted with `rules`, restored, on `clock`,
// with passes only when a test asks (the period is ten minutes); waits until
// `ready` holds. `before` runs just before the restore.
inline std::unique_ptr<OrvoSession> restoredSession(
    FakeWorker& fake, qint64* clock, const Json& rules,
    const std::function<bool(const OrvoSession&)>& ready,
    OrvoSession::DesktopHooks desktop = quietDesktop(),
    const std::function<void(OrvoSession&)>& before = {}) {
  fake.rules(rules);
  auto session = fake.session();
  session->setSyncPeriod(std::chrono::milliseconds(600'000));
  session->setClock([clock] { return *clock; });
  session->setDesktopHooks(std::move(desktop));
  if (before) before(*session);
  auto restored = run(session->restore());
  EXPECT_TRUE(restored->value && *restored->value) << failureOf(restored);
  EXPECT_TRUE(spinUntil([&] { return ready(*session); }));
  return session;
}

// The session's parts wired as the session wires them, without a session:
// no worker unless a test starts one, the clock by hand, and what the links
// report counted.
struct PartsRig {
  explicit PartsRig(QString dataDirectory = QString()) : dataDirectory_(std::move(dataDirectory)) {}
  QString dataDirectory_;
  qint64 now = kNow;
  bool closed = false;
  int announced = 0;
  std::vector<QString> hidden;
  std::vector<Json> accounts;
  std::vector<CallSignal> calls;
  WorkerTransport transport;
  ChatState state{transport,
                  {[this] { return closed; }, [this] { ++announced; },
                   [](const DisplaySettings&) {}, [this] { return model.listedRoomIds(); }}};
  SessionModel model{transport,
                     state,
                     {[this] { return closed; }, [this] { ++announced; }, [this] { return now; },
                      [] { return QStringLiteral("@anna:kiv"); },
                      [this](const QString& room) {
                        hidden.push_back(room);
                        organizer.dropPin(room);
                      }}};
  ChatOrganizer organizer{
      transport,
      state,
      {[this] { return closed; }, [this] { ++announced; },
       [this](const QString& r, const QString& e) { model.recordDeleted(r, e); },
       [this](const Room& r) { return model.roomTitle(r); }}};
  UnreadTracker unread{
      transport,
      state,
      organizer,
      {[this] { return closed; }, [this] { ++announced; }, [this] { return now; }}};
  Outbox outbox{dataDirectory_,
                transport,
                state,
                model,
                {[this] { return closed; }, [this] { ++announced; }, [this] { return now; }}};
  SyncPoller poller{transport,
                    {state, organizer, model, unread, outbox},
                    {[this] { return closed; }, [this] { ++announced; }, [this] { return now; },
                     [this](const Json& a) {
                       if (!a.is_object()) throw AnswerShapeError("account is not an object");
                       accounts.push_back(a);
                     },
                     [this](const CallSignal& c) { calls.push_back(c); }}};
};

// Ready once the first pass has listed a chat.
inline bool listsChats(const OrvoSession& s) { return !s.rooms().isEmpty(); }

}  // namespace kiv::test
