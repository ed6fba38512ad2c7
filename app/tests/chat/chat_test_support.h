#pragma once

// Shared by the chat view's tests and benchmark: messages and pages for the
// scripted worker, and one open chat view on a restored session.

#include <memory>
#include <string>

#include "chat/orvo_chat.h"
#include "chat/timeline_view.h"
#include "session_test_support.h"
#include "ui/theme.h"

namespace kiv::test {

inline Json message(const std::string& id, const std::string& sender, const std::string& body,
                    qint64 timestamp, Json extra = Json::object()) {
  Json m = {{"id", id}, {"sender", sender}, {"body", body}, {"timestamp", timestamp}};
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

inline Json page(Json events, Json next = nullptr, Json extra = Json::object()) {
  Json p = {{"events", std::move(events)},
            {"next", std::move(next)},
            {"deleted", Json::array()},
            {"cleared", Json::array()},
            {"readThrough", nullptr}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

// A history rule for the page before `token`, or the newest page without one.
inline Json historyRule(Json answerPage, const std::string& before = {}, int times = 0) {
  Json r = rule("history", Json::array({answer(std::move(answerPage))}));
  if (!before.empty()) r["match"] = {{"before", before}};
  if (times > 0) r["times"] = times;
  return r;
}

inline Json syncRule(const std::string& rooms) {
  return rule("sync",
              Json::array({answer(Json::parse(
                  R"({"account":{"user":"@anna:kiv","code":"ABCD"},"rooms":)" + rooms + "}"))}));
}

inline const char* kBobRoom =
    R"([{"id":"!bob:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"}])";

// A restored session on the fake worker with one chat view open on `roomId`.
struct ChatFixture {
  FakeWorker fake;
  qint64 clock = kNow;
  std::unique_ptr<OrvoSession> session;
  std::unique_ptr<OrvoChat> view;

  // `rules` come before the restore, state and sync rules.
  ChatFixture(Json rules, const std::string& rooms = kBobRoom, Json state = nullptr) {
    ui::Theme::setAnimationsOverride(false);
    Json all = Json::array({restoreRule()});
    all.push_back(once("chatState", Json::array({answer(state)})));
    all.push_back(rule("chatState", Json::array({answer(nullptr)})));
    all.push_back(syncRule(rooms));
    for (auto& r : rules) all.push_back(r);
    session = restoredSession(fake, &clock, all, [](const OrvoSession& s) {
      return s.stateLoaded() && !s.rooms().isEmpty();
    });
  }
  ~ChatFixture() {
    view.reset();
    if (session) finish(launch(session->close()), 5000);
    ui::Theme::setAnimationsOverride(std::nullopt);
  }

  Room room(const QString& id = QStringLiteral("!bob:kiv")) const {
    for (const auto& r : session->rooms())
      if (r.id == id) return r;
    return {};
  }

  OrvoChat::Inputs inputs(const QString& id = QStringLiteral("!bob:kiv")) const {
    OrvoChat::Inputs in;
    in.session = session.get();
    in.room = room(id);
    return in;
  }

  OrvoChatState* open(OrvoChat::Inputs in, QSize size = {760, 620}, bool waitForHistory = true) {
    view = std::make_unique<OrvoChat>(std::move(in));
    ui::Theme::apply(view.get());
    view->resize(size);
    view->show();
    if (waitForHistory) {
      EXPECT_TRUE(
          spinUntil([&] { return state()->history().has_value() && !state()->restoring(); }));
      spinFor(30);
    }
    return state();
  }
  OrvoChatState* state() const { return view->state(); }
  TimelineView* timeline() const { return state()->timeline(); }

  QStringList ids() const {
    QStringList out;
    if (!state()->history()) return out;
    for (const auto& m : *state()->history()) out << m.id.value_or(QStringLiteral("-"));
    return out;
  }
  const TimelineEntry* entry(const QString& key) const {
    const int i = timeline()->indexOf(key);
    return i < 0 ? nullptr : &timeline()->entries()[i];
  }
  // The newest-page reads the worker saw so far.
  int newestReads() const {
    int n = 0;
    for (const auto& r : fake.requests("history")) n += !r.contains("before");
    return n;
  }
  // Announces a change and waits for the view's reload to be applied.
  void reload() {
    const int before = state()->newestLoads();
    emit session->changes();
    EXPECT_TRUE(spinUntil([&] { return state()->newestLoads() > before && !state()->loading(); }));
    spinFor(20);
  }
};

}  // namespace kiv::test
