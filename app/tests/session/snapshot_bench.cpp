// Applying one sync snapshot of 1,000 rooms to the session's model: parse
// and update, no widgets. The pass runs every 3 seconds for the whole run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "session/orvo_session.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  kiv::OrvoSession session(dir.filePath(QStringLiteral("kiv-worker-v1")));
  session.setDesktopHooks(
      {[](int) {}, [](const QString&) {}, [](const QString&, const QString&) {}});

  kiv::Json snapshot = kiv::Json::object();
  snapshot["account"] = {{"user", "@anna:kiv.chat"}, {"code", "ABCD EFGH"}};
  snapshot["nextSince"] = "s1234";
  kiv::Json rooms = kiv::Json::array();
  kiv::Json activity = kiv::Json::object();
  kiv::Json previews = kiv::Json::object();
  kiv::Json incoming = kiv::Json::array();
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "!room" + std::to_string(i) + ":kiv.chat";
    kiv::Json r = {{"id", id},
                   {"name", "Комната " + std::to_string(i)},
                   {"encrypted", true},
                   {"membership", "join"},
                   {"members", 2 + i % 40},
                   {"pinned", kiv::Json::array({"$p1", "$p2"})}};
    if (i % 3 == 0) r["peer"] = "@user" + std::to_string(i) + ":kiv.chat";
    if (i % 3 == 1) r["group"] = true;
    if (i % 50 == 2) r["server"] = true;
    rooms.push_back(r);
    activity[id] = 1'700'000'000'000LL + i;
    previews[id] = {{"id", "$e" + std::to_string(i)},
                    {"time", 1'700'000'000'000LL + i},
                    {"text", "последнее сообщение"}};
    if (i % 10 == 0)
      incoming.push_back({{"room", id}, {"count", 1}, {"event", "$n" + std::to_string(i)}});
  }
  snapshot["rooms"] = rooms;
  snapshot["activity"] = activity;
  snapshot["previews"] = previews;
  snapshot["incoming"] = incoming;
  snapshot["calls"] = kiv::Json::array();
  snapshot["deleted"] = kiv::Json::array();
  const std::string text = snapshot.dump();

  constexpr int kPasses = 50;
  double best = 1e9;
  double total = 0;
  std::vector<double> times;
  for (int i = 0; i < kPasses; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // Parsed the way a worker line is.
    session.applySnapshot(kiv::parseJson(text));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ms);
    total += ms;
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  // What the chat list does with it after each pass: order and titles.
  double sortBest = 1e9;
  for (int i = 0; i < kPasses; ++i) {
    const auto start = std::chrono::steady_clock::now();
    QList<kiv::Room> list = session.rooms();
    std::stable_sort(list.begin(), list.end(), [&](const kiv::Room& a, const kiv::Room& b) {
      return session.compareChats(a, b) < 0;
    });
    std::size_t chars = 0;
    for (const auto& r : list) chars += static_cast<std::size_t>(session.roomTitle(r).size());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (chars == 0) std::printf("no titles\n");
    sortBest = std::min(sortBest, ms);
  }
  std::printf("snapshot bytes: %zu, rooms: %lld\n", text.size(),
              static_cast<long long>(session.rooms().size()));
  std::printf("best pass: %.2f ms\n", best);
  std::printf("median pass: %.2f ms\n", times[times.size() / 2]);
  std::printf("mean pass: %.2f ms\n", total / kPasses);
  std::printf("best chat-list order and titles: %.2f ms\n", sortBest);
  return 0;
}
