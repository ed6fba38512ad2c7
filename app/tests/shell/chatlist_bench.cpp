// Rebuilding the chat list for 1,000 rooms after one change, and painting
// one screen of rows: time per change.

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <QApplication>
#include <QImage>
#include <QListView>
#include <QPainter>

#include "shell/chat_list_model.h"
#include "shell/chat_row_delegate.h"
#include "ui/theme.h"

using namespace kiv;

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QList<ChatFacts> rooms;
  QStringList pins;
  for (int i = 0; i < 1000; ++i) {
    ChatFacts f;
    f.room.id = QStringLiteral("!room%1:kiv").arg(i);
    f.room.name = QStringLiteral("Чат номер %1").arg(i);
    f.room.group = i % 3 == 0;
    if (!f.room.group) f.room.peer = QStringLiteral("@user%1:kiv").arg(i);
    f.title = f.room.name;
    f.unread = i % 7 == 0 ? i : 0;
    f.activity = (i * 7919) % 100000;
    if (i % 11 == 0) f.draft = QStringLiteral("черновик");
    f.preview = QStringLiteral("Последнее сообщение в чате %1").arg(i);
    rooms.append(f);
  }
  pins << rooms[10].room.id << rooms[500].room.id;
  QList<ChatFolder> folders{{QStringLiteral("f"), QStringLiteral("Папка"), {rooms[1].room.id, rooms[2].room.id}}};

  ChatListModel model;
  ChatRowDelegate delegate;
  QListView view;
  view.setModel(&model);
  view.setItemDelegate(&delegate);
  view.setUniformItemSizes(true);
  view.resize(300, 800);
  kiv::ui::Theme::apply(&view);
  view.show();
  QImage target(view.size(), QImage::Format_ARGB32_Premultiplied);

  ChatListQuery query;
  const int changes = 200;
  auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < changes; ++n) {
    rooms[n % 1000].activity += 100000;  // one chat moves to the top
    QList<ChatFacts> sorted = rooms;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const ChatFacts& a, const ChatFacts& b) { return chatlist::compareChats(a, b, pins); });
    model.rebuild(sorted, folders, query);
    QPainter painter(&target);
    view.viewport()->render(&painter);
  }
  const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("rooms: 1000, changes: %d, rows on screen: %d\n", changes, 800 / ChatRowDelegate::kCompactHeight);
  std::printf("rebuild and paint per change: %.3f ms\n", total / changes);
  return 0;
}
