// The chat list after one change in a session of 1,000 rooms: the facts
// read from the session, the list order, the model rebuilt, and one screen
// of rows painted. Time per change.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <QApplication>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QTemporaryDir>

#include "session/orvo_session.h"
#include "shell/chat_list_model.h"
#include "shell/chat_row_delegate.h"
#include "ui/theme.h"

using namespace kiv;

int main(int argc, char** argv) {
  // The platform plugin is chosen when QApplication is made, so the variable has to be set before
  // it. A platform the caller has set is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTemporaryDir dir;
  OrvoSession session(dir.filePath(QStringLiteral("kiv-worker-v1")));
  session.setDesktopHooks(
      {[](int) {}, [](const QString&) {}, [](const QString&, const QString&) {}});

  Json snapshot = Json::object();
  snapshot["account"] = {{"user", "@anna:kiv.chat"}, {"code", "ABCD EFGH"}};
  Json rooms = Json::array();
  Json activity = Json::object();
  Json previews = Json::object();
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "!room" + std::to_string(i) + ":kiv.chat";
    Json r = {{"id", id},
              {"name", "Чат номер " + std::to_string(i)},
              {"encrypted", true},
              {"membership", "join"}};
    // Every third room is a group, which makes 334 groups and 666 chats with a peer.
    if (i % 3 == 0)
      r["group"] = true;
    else
      r["peer"] = "@user" + std::to_string(i) + ":kiv.chat";
    rooms.push_back(r);
    // The product wrapped at 100000 scatters the times, so the order by activity differs from the
    // order of the rooms: room 1 gets +7919, room 13 only +2947. No two rooms tie.
    activity[id] = 1'700'000'000'000LL + (i * 7919) % 100000;
    previews[id] = {{"id", "$e" + std::to_string(i)},
                    {"time", 1'700'000'000'000LL + i},
                    {"text", "Последнее сообщение в чате " + std::to_string(i)}};
  }
  snapshot["rooms"] = rooms;
  snapshot["activity"] = activity;
  snapshot["previews"] = previews;
  snapshot["incoming"] = Json::array();
  snapshot["calls"] = Json::array();
  snapshot["deleted"] = Json::array();
  session.applySnapshot(snapshot);
  // 143 rooms get an entry; the one for room 0 is a count of zero.
  for (int i = 0; i < 1000; i += 7)
    session.storedMapForChange("unread")["!room" + std::to_string(i) + ":kiv.chat"] = i;
  for (int i = 0; i < 1000; i += 11)
    session.storedMapForChange("drafts")["!room" + std::to_string(i) + ":kiv.chat"] = "черновик";

  ChatListModel model;
  model.setSession(&session);
  ChatRowDelegate delegate;
  QListView view;
  view.setModel(&model);
  view.setItemDelegate(&delegate);
  view.setUniformItemSizes(true);
  view.resize(300, 800);
  ui::Theme::apply(&view);
  view.show();
  // One image serves all passes, so its allocation stays out of the times.
  QImage target(view.size(), QImage::Format_ARGB32_Premultiplied);

  ChatListQuery query;
  const int changes = 200;
  double best = 1e9, facts = 0, model_and_paint = 0;
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  const auto start = Clock::now();
  // 37 shares no factor with 1000, so the 200 passes touch 200 different rooms. The new time,
  // +200000 and up, is above all the starting ones, which stay below +100000, and above that of
  // the pass before, so the changed room is the newest each time.
  for (int n = 0; n < changes; ++n) {
    const auto one = Clock::now();
    // One chat gets a newer message and moves to the top.
    session.storedMapForChange(
        "chatActivity")["!room" + std::to_string((n * 37) % 1000) + ":kiv.chat"] =
        1'700'000'200'000LL + n;
    const QList<ChatFacts> chats = chatlist::topLevelFacts(session);
    const auto read = Clock::now();
    model.rebuild(chats, session.chatFolders(), query);
    // Rendering into an image paints at once instead of in a later paint event, so the cost falls
    // inside this pass.
    QPainter painter(&target);
    view.viewport()->render(&painter);
    painter.end();
    const auto done = Clock::now();
    // The span starts at `one`, so it also holds the write to the activity map.
    facts += ms(one, read);
    model_and_paint += ms(read, done);
    best = std::min(best, ms(one, done));
  }
  // Taken around the whole loop, so the average printed from it also holds the loop's own
  // bookkeeping.
  const double total = ms(start, Clock::now());

  // A pass with no changes: the facts read again in the last order and the
  // model told nothing, so nothing is repainted.
  QList<ChatFacts> last = chatlist::topLevelFacts(session);
  // The model is brought up to date before the counters are connected, so `told` counts signals
  // from the unchanged passes alone.
  model.rebuild(last, session.chatFolders(), query);
  int told = 0;
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++told; });
  QObject::connect(&model, &QAbstractItemModel::layoutChanged, [&] { ++told; });
  QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++told; });
  const auto idleStart = Clock::now();
  for (int n = 0; n < changes; ++n) {
    last = chatlist::topLevelFacts(session, last);
    model.rebuild(last, session.chatFolders(), query);
  }
  const double idle = ms(idleStart, Clock::now()) / changes;
  // 800 is the height given to the view above, and the 1 stands for a row cut by the edge: rows of
  // 60 px would give 13 + 1 = 14.
  std::printf("rooms: %lld, changes: %d, rows on screen: %d\n",
              static_cast<long long>(session.rooms().size()), changes,
              800 / delegate.rowHeight() + 1);
  std::printf("reading and ordering the session's rooms: %.3f ms per change\n", facts / changes);
  std::printf("model rebuild and paint: %.3f ms per change\n", model_and_paint / changes);
  std::printf("best change: %.3f ms\n", best);
  std::printf("unchanged pass (facts and model, %d signals): %.3f ms\n", told, idle);
  std::printf("rebuild and paint per change: %.3f ms\n", total / changes);
  return 0;
}
