#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "session_test_support.h"
#include "shell/chat_list_model.h"
#include "shell/chats_screen.h"
#include "shell/home_screen.h"
#include "shell/quick_switch.h"
#include "ui/theme.h"

using namespace kiv;
using namespace kiv::test;

namespace {

const char* kAccount = R"({"user":"@anna:kiv","code":"ABCD EFGH"})";

// Pinned chats, an unread count above 99, invitations, a draft, a folder,
// an archived chat, the saved room and a server.
const char* kRooms = R"([
  {"id":"!work:kiv","name":"Работа","encrypted":true,"membership":"join","group":true},
  {"id":"!mom:kiv","name":"Мама","encrypted":true,"membership":"join","peer":"@mama:kiv"},
  {"id":"!anna:kiv","name":"Анна 🎉","encrypted":true,"membership":"join","peer":"@anna.k:kiv"},
  {"id":"!club:kiv","name":"Книжный клуб","encrypted":true,"membership":"join","group":true},
  {"id":"!lena:kiv","name":"Лена","encrypted":true,"peer":"@lena:kiv","membership":"invite"},
  {"id":"!near:kiv","name":"Соседи","encrypted":true,"group":true,"membership":"invite"},
  {"id":"!old:kiv","name":"Старый чат","encrypted":true,"membership":"join","peer":"@old:kiv"},
  {"id":"!saved:kiv","name":"Избранное","encrypted":true,"membership":"join","saved":true},
  {"id":"!srv:kiv","name":"Сервер","encrypted":true,"membership":"join","server":true}])";

const char* kState = R"({
  "unread":{"!mom:kiv":150,"!anna:kiv":3},
  "drafts":{"!anna:kiv":"привет, завтра в семь"},
  "chatArchive":{"!old:kiv":true},
  "chatActivity":{"!club:kiv":300,"!anna:kiv":200,"!old:kiv":100},
  "chatFolders":[{"id":"fam","name":"Семья","rooms":["!club:kiv","!anna:kiv","!mom:kiv"]}],
  "pinnedChats":["!work:kiv","!mom:kiv"]})";

Json rules() {
  return Json::parse(std::string(R"([{"op":"restore","actions":[{"answer":)") + kAccount + R"(}]},
    {"op":"chatState","times":1,"actions":[{"answer":)" + kState + R"(}]},
    {"op":"chatState","actions":[{"answer":null}]},
    {"op":"sync","actions":[{"answer":{"account":)" + kAccount + R"(,"rooms":)" + kRooms + R"(}}]}])");
}

struct Screen {
  FakeWorker fake;
  std::unique_ptr<OrvoHome> home;
  Chats* chats = nullptr;

  explicit Screen(QSize size = {1100, 720}) {
    ui::Theme::setAnimationsOverride(false);
    fake.rules(rules());
    OrvoHome::Options options;
    options.dataDirectory = fake.path(QStringLiteral("kiv-worker-v1"));
    options.workerProgram = QStringLiteral(KIV_FAKE_WORKER);
    home = std::make_unique<OrvoHome>(std::nullopt, nullptr, options);
    ui::Theme::apply(home.get());
    home->resize(size);
    home->show();
    EXPECT_TRUE(spinUntil([&] { return home->chats() && home->session()->stateLoaded() &&
                                       home->session()->rooms().size() == 9; }));
    chats = home->chats();
    if (!chats || home->session()->rooms().size() != 9) {
      ADD_FAILURE() << "chats " << (chats != nullptr) << " loaded " << home->session()->stateLoaded() << " rooms "
                    << home->session()->rooms().size();
      for (const auto& l : fake.lines()) ADD_FAILURE() << l;
    }
    if (chats) spinUntil([&] { return chats->listModel()->chats().size() >= 5; });
  }
  ~Screen() {
    home.reset();
    ui::Theme::setAnimationsOverride(std::nullopt);
  }

  QStringList titles() const {
    QStringList out;
    auto* m = chats->listModel();
    for (int r = 0; r < m->rowCount(); ++r) out << m->index(r).data(ChatListModel::TitleRole).toString();
    return out;
  }
  QString data(const QString& title, int role) const {
    auto* m = chats->listModel();
    for (int r = 0; r < m->rowCount(); ++r)
      if (m->index(r).data(ChatListModel::TitleRole).toString() == title) return m->index(r).data(role).toString();
    return QStringLiteral("<none>");
  }
};

void typeText(QWidget* w, const QString& text) {
  for (const QChar c : text) QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

}  // namespace

TEST(ChatsScreen, SignedInListOrderBadgesAndScreenshot) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  // Pinned first in pin order, then by activity; invitations to one-to-one chats,
  // the archive, the saved room and servers are not rows.
  EXPECT_EQ(s.titles(), (QStringList{"Избранное", "Работа", "Мама", "Книжный клуб", "Анна 🎉", "Соседи"}));
  EXPECT_EQ(s.data("Мама", ChatListModel::BadgeRole), "99+");
  EXPECT_EQ(s.data("Анна 🎉", ChatListModel::BadgeRole), "3");
  EXPECT_EQ(s.data("Анна 🎉", ChatListModel::SubtitleRole), "Черновик · привет, завтра в семь");
  EXPECT_EQ(s.data("Соседи", ChatListModel::SubtitleRole), "Приглашение в группу");
  EXPECT_EQ(s.data("Работа", ChatListModel::SubtitleRole), "Закрытая группа");
  EXPECT_EQ(s.data("Работа", ChatListModel::PinnedRole), "true");
  EXPECT_EQ(s.chats->findChild<QLabel*>("emptyTitle")->text(), "Открой чат");
  EXPECT_EQ(s.chats->findChild<QPushButton*>("emptyAction")->text(), "Новый чат");
  for (auto* label : s.chats->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);

  QAbstractItemModelTester tester(s.chats->listModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  s.chats->setFilter("unread");
  s.chats->setFilter("all");

  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  const QString shot = QStringLiteral(KIV_SCREENSHOT_DIR "/chats_screen.png");
  QImage image = s.home->grab().toImage();
  ASSERT_TRUE(image.save(shot));
  EXPECT_EQ(image.width(), 1100);

  // The emoji in "Анна 🎉" is drawn from the colour face: warm, saturated pixels
  // on the title line, where everything else is white on graphite.
  auto* list = s.chats->listView();
  const QRect row = list->visualRect(s.chats->listModel()->index(s.chats->listModel()->rowOfRoom("!anna:kiv"), 0));
  const QImage rows = list->viewport()->grab().toImage();
  int warm = 0;
  for (int y = row.top(); y < row.top() + row.height() / 2; ++y)
    for (int x = row.left() + 50; x < row.left() + 180; ++x) {
      const QColor c = rows.pixelColor(x, y);
      warm += c.hslSaturationF() > 0.5 && c.red() > 150 && c.blue() < 120;
    }
  EXPECT_GT(warm, 5);
}

TEST(ChatsScreen, FiltersFoldersArchiveAndSearch) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  struct Case {
    const char* filter;
    QStringList titles;
  } cases[] = {
      {"unread", {"Мама", "Анна 🎉", "Соседи"}},
      {"direct", {"Мама", "Анна 🎉"}},
      {"group", {"Работа", "Книжный клуб", "Соседи"}},
      {"requests", {"Лена"}},
      {"bogus", {"Работа", "Мама", "Книжный клуб", "Анна 🎉", "Соседи"}},
  };
  for (const auto& c : cases) {
    s.chats->setFilter(c.filter);
    EXPECT_EQ(s.titles(), c.titles) << c.filter;
  }
  s.chats->findChild<QPushButton*>("chip-all")->click();
  EXPECT_EQ(s.chats->state().chatFilter, "all");

  // Folder order wins over pins and activity.
  s.chats->chooseFolderMenu("folder/fam");
  EXPECT_EQ(s.titles(), (QStringList{"Книжный клуб", "Анна 🎉", "Мама"}));
  EXPECT_EQ(s.chats->findChild<QLabel*>("listTitle")->text(), "Семья");

  s.chats->chooseFolderMenu("archive");
  EXPECT_EQ(s.titles(), (QStringList{"Старый чат"}));
  EXPECT_EQ(s.chats->findChild<QLabel*>("listTitle")->text(), "Архив");
  s.chats->chooseFolderMenu("folder/missing");
  EXPECT_EQ(s.chats->listModel()->chats().size(), 5);  // an unknown folder is no folder

  s.chats->chooseFolderMenu("all");
  auto* search = s.chats->findChild<QLineEdit*>("chatSearch");
  search->setFocus();
  typeText(search, "изб");
  EXPECT_EQ(s.titles(), (QStringList{"Избранное"}));
  search->clear();
  typeText(search, "mama");  // the peer id matches
  EXPECT_EQ(s.titles(), (QStringList{"Мама"}));
  s.chats->chooseFolderMenu("all");
  EXPECT_TRUE(search->text().isEmpty());
}

TEST(ChatsScreen, ColumnLimitsResizeAndNarrowLayout) {
  EXPECT_TRUE(Chats::narrow(759));
  EXPECT_FALSE(Chats::narrow(760));
  EXPECT_EQ(Chats::sideLimit(300), 155);
  EXPECT_EQ(Chats::sideLimit(1000), 365);
  EXPECT_EQ(Chats::sideWidth(500, 1000), 365);
  EXPECT_TRUE(Chats::compactHeader(239, 700, 1.0));
  EXPECT_FALSE(Chats::compactHeader(240, 700, 1.0));
  EXPECT_TRUE(Chats::compactHeader(300, 449, 1.0));

  Screen s;
  ASSERT_NE(s.chats, nullptr);
  EXPECT_EQ(s.chats->currentSideWidth(), 254);
  s.chats->dragSideHandle(1000);
  EXPECT_EQ(s.home->session()->layoutNumber("chat-sidebar-width", 0), Chats::sideLimit(s.chats->width()));
  s.chats->dragSideHandle(-1000);
  EXPECT_EQ(s.chats->currentSideWidth(), 155);

  s.home->resize(700, 600);
  spinUntil([&] { return s.chats->width() < 760; });
  EXPECT_TRUE(s.chats->sideColumnShown());
  EXPECT_EQ(s.chats->findChild<QToolButton*>("section0")->toolButtonStyle(), Qt::ToolButtonIconOnly);
  // Pressing the shown section toggles the list; the other section shows its column.
  s.chats->switchWorkspace(false);
  EXPECT_FALSE(s.chats->sideColumnShown());
  s.chats->switchWorkspace(false);
  EXPECT_TRUE(s.chats->sideColumnShown());
  s.chats->selectRoom("!club:kiv");
  EXPECT_FALSE(s.chats->sideColumnShown());
  s.chats->switchWorkspace(true);
  EXPECT_TRUE(s.chats->sideColumnShown());
  EXPECT_EQ(s.chats->findChild<QLabel*>("emptyTitle")->text(), "Выбери сервер");
  EXPECT_FALSE(s.chats->conversationRoom());
  s.chats->switchWorkspace(false);
  ASSERT_TRUE(s.chats->conversationRoom());
  EXPECT_EQ(s.chats->conversationRoom()->id, "!club:kiv");
}

TEST(ChatsScreen, QuickSwitchOpensTheChosenChat) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  s.chats->setFocus();
  QTest::keyClick(s.chats, Qt::Key_K, Qt::ControlModifier);
  QuickSwitch* dialog = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (dialog = s.chats->findChild<QuickSwitch*>()) != nullptr; }));
  EXPECT_FALSE(dialog->loading());
  // Joined rooms in chat order, the saved room and servers included; invitations are not.
  EXPECT_EQ(dialog->shown().size(), 7);
  typeText(dialog->field(), "щщщ");
  EXPECT_TRUE(dialog->shown().isEmpty());
  QTest::keyClick(dialog->field(), Qt::Key_Return);  // nothing to choose: stays open
  EXPECT_TRUE(dialog->isVisible());
  dialog->field()->clear();
  typeText(dialog->field(), "клуб");
  ASSERT_EQ(dialog->shown().size(), 1);
  QTest::keyClick(dialog->field(), Qt::Key_Down);
  EXPECT_EQ(dialog->selected(), 0);
  s.chats->setFilter("group");
  QTest::keyClick(dialog->field(), Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return s.chats->state().selectedRoom.has_value(); }));
  EXPECT_EQ(*s.chats->state().selectedRoom, "!club:kiv");
  EXPECT_EQ(s.chats->state().chatFilter, "all");
}

TEST(ChatsScreen, UnreadJumpsWalkAndReturn) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  s.chats->selectRoom("!club:kiv");
  s.chats->chooseFolderMenu("folder/fam");
  s.chats->setFilter("direct");
  QTest::keyClick(s.chats, Qt::Key_U, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(*s.chats->state().selectedRoom, "!mom:kiv");
  EXPECT_FALSE(s.chats->state().folderId);
  s.chats->unreadChat();
  EXPECT_EQ(*s.chats->state().selectedRoom, "!anna:kiv");
  s.chats->unreadChat();
  EXPECT_EQ(*s.chats->state().selectedRoom, "!mom:kiv");
  QTest::keyClick(s.chats, Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(*s.chats->state().selectedRoom, "!club:kiv");
  EXPECT_EQ(s.chats->state().folderId.value_or(""), "fam");
  EXPECT_EQ(s.chats->state().chatFilter, "direct");
  s.chats->returnFromUnread();  // nothing saved: nothing happens
  EXPECT_EQ(*s.chats->state().selectedRoom, "!club:kiv");
}
