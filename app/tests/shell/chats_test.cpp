/*
 * Runs the chats screen and its list model against a scripted worker and checks what a user would
 * see. Screen starts a whole OrvoHome on the answers from rules(), waits until the session and the
 * list have caught up, and hands over the live widgets, which the tests drive by calls, keys,
 * clicks and signals emitted by hand. Results that come through the event loop are awaited with
 * spinUntil. The ChatList tests need no worker: they feed ChatFacts straight to the subtitle
 * helper or the model. Animations are switched off except where a fade itself is checked, and
 * several tests save screenshots.
 */
#include <gtest/gtest.h>

#include <functional>

#include <QAbstractItemModelTester>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QProgressBar>
#include <QTest>
#include <QToolButton>

#include "session_test_support.h"
#include "kiv/embedding/method_channel.h"
#include "settings/windows_desktop.h"
#include "shell/chat_list_model.h"
#include "shell/chat_row_delegate.h"
#include "shell/filter_chip.h"
#include "shell/chats_screen.h"
#include "shell/home_screen.h"
#include "shell/quick_switch.h"
#include "ui/controls.h"
#include "ui/text_runs.h"
#include "ui/theme.h"

using namespace kiv;
using namespace kiv::test;

// Readable failures for texts.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Pasted into both the restore and the sync answer, so the two agree on who is signed in.
const char* kAccount = R"({"user":"@anna:kiv","code":"ABCD EFGH"})";

// Pinned chats, an unread count above 99, invitations, a draft, a folder,
// an archived chat, the saved room and a server.
const char* kRooms = R"([
  {"id":"!work:kiv","name":"Работа","encrypted":true,"membership":"join","group":true},
  {"id":"!mom:kiv","name":"Мама","encrypted":true,"membership":"join","peer":"@mama:kiv"},
  {"id":"!anna:kiv","name":"Анна 🎉","encrypted":true,"membership":"join","peer":"@anna.k:kiv"},
  {"id":"!club:kiv","name":"Книжный клуб","encrypted":true,"membership":"join","group":true,
   "avatar":"iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGN44GCAFTEMLQkA/qhUAauyPMcAAAAASUVORK5CYII="},
  {"id":"!lena:kiv","name":"Лена","encrypted":true,"peer":"@lena:kiv","membership":"invite"},
  {"id":"!near:kiv","name":"Соседи","encrypted":true,"group":true,"membership":"invite"},
  {"id":"!old:kiv","name":"Старый чат","encrypted":true,"membership":"join","peer":"@old:kiv"},
  {"id":"!saved:kiv","name":"Избранное","encrypted":true,"membership":"join","saved":true},
  {"id":"!srv:kiv","name":"Сервер","encrypted":true,"membership":"join","server":true}])";

// The orders disagree on purpose of the checks: activity puts the club first, the pins put Anna
// first, and the folder lists the club, Anna, then Mama. "!work:kiv" is pinned here too, but as a
// group it must not count as pinned.
const char* kState = R"({
  "unread":{"!mom:kiv":150,"!anna:kiv":3},
  "drafts":{"!anna:kiv":"привет, завтра в семь"},
  "chatArchive":{"!old:kiv":true},
  "chatActivity":{"!club:kiv":300,"!anna:kiv":200,"!old:kiv":100},
  "chatFolders":[{"id":"fam","name":"Семья","rooms":["!club:kiv","!anna:kiv","!mom:kiv"]}],
  "contactFields":{"@old:kiv/name":"Старый друг"},
  "pinnedChats":["!anna:kiv","!work:kiv","!mom:kiv"]})";

// The server's channels: two text channels, a private one whose room is not
// joined, and a voice channel.
const char* kChannels =
    R"({"textChannels":[{"id":"general","name":"общий"},{"id":"news","name":"новости"},
  {"id":"secret","name":"тайный","childRoom":"!secret:kiv"},{"name":"без id"}],
  "channels":[{"id":"v1","name":"Голосовой"}]})";

// The constants are pasted in as text, so each must be valid JSON by itself. Of the two chatState
// rules the first has "times":1, so the stored state is handed out once and later asks get null.
Json rules() {
  return Json::parse(std::string(R"([{"op":"restore","actions":[{"answer":)") + kAccount + R"(}]},
    {"op":"chatState","times":1,"actions":[{"answer":)" +
                     kState + R"(}]},
    {"op":"chatState","actions":[{"answer":null}]},
    {"op":"voiceChannels","actions":[{"answer":)" +
                     kChannels + R"(}]},
    {"op":"sync","actions":[{"answer":{"account":)" +
                     kAccount + R"(,"rooms":)" + kRooms + R"(}}]}])");
}

struct Screen {
  // Declared before `home`, so the worker's files and script outlive the window that uses them.
  FakeWorker fake;
  std::unique_ptr<OrvoHome> home;
  Chats* chats = nullptr;

  // `adjust` may change the worker's script first.
  explicit Screen(QSize size = {1100, 720}, embedding::Messenger* messenger = nullptr,
                  const std::function<void(Json&)>& adjust = {}) {
    // With animations off, opacities and layouts jump to their end values, so tests need not wait
    // for fades. The destructor gives the setting back.
    ui::Theme::setAnimationsOverride(false);
    Json script = rules();
    if (adjust) adjust(script);
    qsizetype rooms = 0;
    // Counted after `adjust`, which may have removed a room; a fixed number would make the wait
    // below fail. The first action of a sync rule must hold an answer with rooms, so a script that
    // puts a pause there can't use Screen.
    for (const auto& rule : script)
      if (rule["op"] == "sync")
        rooms = static_cast<qsizetype>(rule["actions"][0]["answer"]["rooms"].size());
    fake.rules(script);
    OrvoHome::Options options;
    options.dataDirectory = fake.path(QStringLiteral("kiv-worker-v1"));
    options.workerProgram = QStringLiteral(KIV_FAKE_WORKER);
    options.messenger = messenger;
    home = std::make_unique<OrvoHome>(std::nullopt, nullptr, options);
    ui::Theme::applyApplicationWide();
    ui::Theme::apply(home.get());
    home->resize(size);
    home->show();
    // The session gets its account, stored state and rooms at different moments, so all three are
    // awaited. These checks don't stop the test from inside a constructor, which is why tests
    // begin by asserting that `chats` is not null.
    EXPECT_TRUE(spinUntil([&] {
      return home->chats() && home->session()->stateLoaded() &&
             home->session()->rooms().size() == rooms;
    }));
    chats = home->chats();
    // On a failed start the worker's own lines are added to the failure, to show how far the
    // exchange got.
    if (!chats || home->session()->rooms().size() != rooms) {
      ADD_FAILURE() << "chats " << (chats != nullptr) << " loaded "
                    << home->session()->stateLoaded() << " rooms "
                    << home->session()->rooms().size();
      for (const auto& l : fake.lines()) ADD_FAILURE() << l;
    }
    // The list model may fill later than the session. The five are Anna, Mama, the club, work and
    // the neighbours' invitation; the saved tile is a row but not one of chats().
    if (chats) spinUntil([&] { return chats->listModel()->chats().size() >= 5; });
  }
  ~Screen() {
    // The window and its session go first, while the worker and the animation setting they were
    // started with are still in place.
    home.reset();
    ui::Theme::setAnimationsOverride(std::nullopt);
  }

  // Walks all rows, the saved tile included, so the result can be one longer than chats().
  QStringList titles() const {
    QStringList out;
    auto* m = chats->listModel();
    for (int r = 0; r < m->rowCount(); ++r)
      out << m->index(r).data(ChatListModel::TitleRole).toString();
    return out;
  }
  QString data(const QString& title, int role) const {
    auto* m = chats->listModel();
    for (int r = 0; r < m->rowCount(); ++r)
      if (m->index(r).data(ChatListModel::TitleRole).toString() == title)
        return m->index(r).data(role).toString();
    return QStringLiteral("<none>");
  }
};

// Sends the text itself with an unknown key, so Cyrillic needs no keyboard layout. It goes one
// UTF-16 unit at a time, so an emoji would arrive in halves; use it for plain letters.
void typeText(QWidget* w, const QString& text) {
  for (const QChar c : text)
    QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

}  // namespace

// A large account's first snapshot takes as long as the homeserver needs: the
// list shows that it loads until then, and never again after.
TEST(ChatsScreen, TheListSaysItLoadsUntilTheFirstSnapshot) {
  ui::Theme::setAnimationsOverride(false);
  FakeWorker fake;
  Json script = rules();
  // The pause goes in front of the sync answer, which holds the loading state for 1.5 seconds,
  // long enough to be seen.
  for (auto& rule : script)
    if (rule["op"] == "sync")
      rule["actions"].insert(rule["actions"].begin(), Json::object({{"sleepMs", 1500}}));
  fake.rules(script);
  OrvoHome::Options options;
  options.dataDirectory = fake.path(QStringLiteral("kiv-worker-v1"));
  options.workerProgram = QStringLiteral(KIV_FAKE_WORKER);
  // Built by hand, since Screen's constructor would return only after the rooms have come, when
  // loading is over.
  auto home = std::make_unique<OrvoHome>(std::nullopt, nullptr, options);
  home->resize(1100, 720);
  home->show();
  // The screen must exist before the first snapshot; the bar is checked while the room list is
  // still empty.
  ASSERT_TRUE(spinUntil([&] { return home->chats() != nullptr; }));
  auto* loading = home->chats()->findChild<QProgressBar*>(QStringLiteral("chatListLoading"));
  ASSERT_TRUE(loading);
  EXPECT_TRUE(loading->isVisible());
  EXPECT_TRUE(home->session()->rooms().isEmpty());
  // The limit is well above the scripted pause of 1500 ms, so a slow machine still passes.
  ASSERT_TRUE(spinUntil([&] { return !home->session()->rooms().isEmpty(); }, 10000));
  ASSERT_TRUE(spinUntil([&] { return !loading->isVisible(); }));
  home.reset();
  ui::Theme::setAnimationsOverride(std::nullopt);
}

TEST(ChatsScreen, SignedInListOrderBadgesAndScreenshot) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  // Pinned one-to-one chats first in pin order (a pinned group is not pinned),
  // then by activity, then by title; invitations to one-to-one chats, the
  // archive, the saved room and servers are not rows.
  EXPECT_EQ(s.titles(),
            (QStringList{"Избранное", "Анна 🎉", "Мама", "Книжный клуб", "Работа", "Соседи"}));
  // The stored count is 150, and anything above 99 reads "99+".
  EXPECT_EQ(s.data("Мама", ChatListModel::BadgeRole), "99+");
  EXPECT_EQ(s.data("Анна 🎉", ChatListModel::BadgeRole), "3");
  EXPECT_EQ(s.data("Анна 🎉", ChatListModel::SubtitleRole), "Черновик · привет, завтра в семь");
  EXPECT_EQ(s.data("Соседи", ChatListModel::SubtitleRole), "Приглашение в группу");
  EXPECT_EQ(s.data("Работа", ChatListModel::SubtitleRole), "Закрытая группа");
  // The group's own picture stands in for its initial.
  auto* m = s.chats->listModel();
  // Only the club has an "avatar" in the script. For a room without one the role gives a null
  // pixmap.
  EXPECT_FALSE(m->index(m->rowOfRoom("!club:kiv"))
                   .data(ChatListModel::AvatarRole)
                   .value<QPixmap>()
                   .isNull());
  EXPECT_TRUE(m->index(m->rowOfRoom("!work:kiv"))
                  .data(ChatListModel::AvatarRole)
                  .value<QPixmap>()
                  .isNull());
  EXPECT_EQ(s.data("Мама", ChatListModel::PinnedRole), "true");
  // "!work:kiv" is in pinnedChats, yet a group reports itself as not pinned.
  EXPECT_EQ(s.data("Работа", ChatListModel::PinnedRole), "false");
  EXPECT_EQ(s.chats->findChild<QLabel*>("emptyTitle")->text(), "Открой чат");
  EXPECT_EQ(s.chats->findChild<QPushButton*>("emptyAction")->text(), "Новый чат");
  // A label left at Qt's automatic format would turn a name such as "<b>x</b>" into bold text.
  // Plain text shows it as it was typed.
  for (auto* label : s.chats->findChildren<QLabel*>())
    EXPECT_EQ(label->textFormat(), Qt::PlainText);

  // A right click on a joined row asks for its menu; an invitation has none.
  auto* list = s.chats->listView();
  auto* model = s.chats->listModel();
  QSignalSpy menus(s.chats, &Chats::rowMenuRequested);
  // The rectangle is kept for the button checks further down, so the list must not be reordered or
  // scrolled in between.
  const QRect workRow = list->visualRect(model->index(model->rowOfRoom("!work:kiv"), 0));
  // The request is emitted directly, with no mouse event behind it, at the centre of each row. The
  // second one, on the invitation, must add nothing to the spy.
  emit list->customContextMenuRequested(workRow.center());
  emit list->customContextMenuRequested(
      list->visualRect(model->index(model->rowOfRoom("!near:kiv"), 0)).center());
  ASSERT_EQ(menus.size(), 1);
  EXPECT_EQ(menus.at(0).at(0).toString(), "!work:kiv");
  // The request opens the row's actions menu; it closes again before the hover checks.
  QMenu* rowMenu = nullptr;
  // The assignment inside the condition is meant: it keeps the menu once it is found.
  ASSERT_TRUE(spinUntil([&] { return (rowMenu = s.chats->findChild<QMenu*>("roomMenu")); }));
  EXPECT_TRUE(rowMenu->isVisible());
  rowMenu->close();
  // Waits for the menu object to be gone, not just hidden, so that no popup holds the pointer or
  // the focus during what follows.
  ASSERT_TRUE(spinUntil([&] { return !s.chats->findChild<QMenu*>("roomMenu"); }));
  // Keyboard focus only counts in the active window, and the focus check below depends on it.
  s.home->activateWindow();
  ASSERT_TRUE(spinUntil([&] { return s.home->isActiveWindow(); }));

  // The pointer over a row, or the keyboard focus on it, reveals its menu
  // button at the row's end; it fades in over 100 ms and out again.
  auto trailing = [&] {
    // Just the last 40 px of the row, where the button sits, so a difference between two grabs
    // comes from there and not from the title.
    return list->viewport()
        ->grab(QRect(workRow.right() - 40, workRow.top(), 40, workRow.height()))
        .toImage();
  };
  auto* delegate = s.chats->rowDelegate();
  const QImage before = trailing();
  list->setFocus();
  list->setCurrentIndex(model->index(model->rowOfRoom("!work:kiv"), 0));
  // The end values are compared exactly, as the fade ends on 1.0 and 0.0 and animations are off at
  // this point.
  ASSERT_TRUE(spinUntil([&] { return delegate->actionOpacity("!work:kiv") == 1.0; }));
  EXPECT_NE(trailing(), before);
  s.chats->setFocus();
  ASSERT_TRUE(spinUntil([&] { return delegate->actionOpacity("!work:kiv") == 0.0; }));
  // Switched on for the hover part, since without a running fade no value between 0 and 1 could be
  // caught.
  ui::Theme::setAnimationsOverride(true);
  const QRect momRow = list->visualRect(model->index(model->rowOfRoom("!mom:kiv"), 0));
  QTest::mouseMove(list->viewport(), momRow.center());
  ASSERT_TRUE(spinUntil([&] { return delegate->actionOpacity("!mom:kiv") > 0.0; }));
  EXPECT_LT(delegate->actionOpacity("!mom:kiv"), 1.0);  // still fading in
  ASSERT_TRUE(spinUntil([&] { return delegate->actionOpacity("!mom:kiv") == 1.0; }));
  // Moving the test pointer within the list gives no Leave event, so one is sent by hand to start
  // the fade-out.
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(list->viewport(), &leave);
  ASSERT_TRUE(spinUntil([&] { return delegate->actionOpacity("!mom:kiv") == 0.0; }));
  ui::Theme::setAnimationsOverride(false);

  // The tester stops the run at a broken model rule. It watches from here on, so the filter is
  // switched away and back to make the rows go and return under its eyes.
  QAbstractItemModelTester tester(s.chats->listModel(),
                                  QAbstractItemModelTester::FailureReportingMode::Fatal);
  s.chats->setFilter("unread");
  s.chats->setFilter("all");

  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  const QString shot = QStringLiteral(KIV_SCREENSHOT_DIR "/chats_screen.png");
  QImage image = s.home->grab().toImage();
  ASSERT_TRUE(image.save(shot));
  // A grab is measured in device pixels, so this width holds at a pixel ratio of 1.
  EXPECT_EQ(image.width(), 1100);

  // The emoji in "Анна 🎉" is drawn from the colour face: warm, saturated pixels
  // on the title line, where everything else is white on graphite.
  const QRect row = list->visualRect(
      s.chats->listModel()->index(s.chats->listModel()->rowOfRoom("!anna:kiv"), 0));
  const QImage rows = list->viewport()->grab().toImage();
  int warm = 0;
  // The box is the upper half of the row, from 50 to 180 px, which leaves out the subtitle.
  for (int y = row.top(); y < row.top() + row.height() / 2; ++y)
    for (int x = row.left() + 50; x < row.left() + 180; ++x) {
      const QColor c = rows.pixelColor(x, y);
      // White has no saturation and is not counted, while an orange such as (255, 160, 0) passes
      // all three tests. The comparison adds 0 or 1 to the count.
      warm += c.hslSaturationF() > 0.5 && c.red() > 150 && c.blue() < 120;
    }
  EXPECT_GT(warm, 5);
}

// The group filter also lists the group invitation, and so does the unread one, although it has no
// count. The invitation to a one-to-one chat shows under "requests" alone. An unknown filter lists
// the same chats as "all", but without the saved tile.
TEST(ChatsScreen, FiltersFoldersArchiveAndSearch) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  struct Case {
    const char* filter;
    QStringList titles;
  } cases[] = {
      {"unread", {"Анна 🎉", "Мама", "Соседи"}},
      {"direct", {"Анна 🎉", "Мама"}},
      {"group", {"Книжный клуб", "Работа", "Соседи"}},
      {"requests", {"Лена"}},
      {"bogus", {"Анна 🎉", "Мама", "Книжный клуб", "Работа", "Соседи"}},
  };
  for (const auto& c : cases) {
    s.chats->setFilter(c.filter);
    EXPECT_EQ(s.titles(), c.titles) << c.filter;
  }
  // The click goes through the chip itself, to show that it is wired to the same state as
  // setFilter.
  s.chats->findChild<FilterChip*>("chip-all")->click();
  EXPECT_EQ(s.chats->state().chatFilter, "all");

  // Folder order wins over pins and activity.
  s.chats->chooseFolderMenu("folder/fam");
  EXPECT_EQ(s.titles(), (QStringList{"Книжный клуб", "Анна 🎉", "Мама"}));
  EXPECT_EQ(s.chats->findChild<ui::ElidedLabel*>("listTitle")->text(), "Семья");

  s.chats->chooseFolderMenu("archive");
  EXPECT_EQ(s.titles(), (QStringList{"Старый друг"}));  // the local contact name is the title
  EXPECT_EQ(s.chats->findChild<ui::ElidedLabel*>("listTitle")->text(), "Архив");
  s.chats->chooseFolderMenu("folder/missing");
  EXPECT_EQ(s.chats->listModel()->chats().size(), 5);  // an unknown folder is no folder

  // The folder menu: all, archive, the folders, then "new" below 20 folders and
  // "settings" while a folder is selected.
  auto menuItems = [&] {
    // The entries are refreshed on aboutToShow, so the signal is emitted by hand to get them
    // without popping up the menu.
    QMenu* menu = s.chats->findChild<QToolButton*>("folderMenu")->menu();
    emit menu->aboutToShow();
    QStringList items;
    for (auto* a : menu->actions()) items << (a->isSeparator() ? QStringLiteral("—") : a->text());
    return items;
  };
  s.chats->chooseFolderMenu("folder/fam");
  EXPECT_EQ(menuItems(), (QStringList{"Все диалоги", "Архив", "Семья", "—", "Новая папка…",
                                      "Настройки папки…"}));
  s.chats->chooseFolderMenu("all");
  // The script brings one folder, so 18 more make 19 and leave room for one. The next one is the
  // twentieth and takes "Новая папка…" out of the menu.
  for (int i = 0; i < 18; ++i)
    s.home->session()->saveChatFolder(std::nullopt, QString("Папка %1").arg(i), {});
  EXPECT_EQ(s.home->session()->chatFolders().size(), 19);
  EXPECT_TRUE(menuItems().contains("Новая папка…"));
  s.home->session()->saveChatFolder(std::nullopt, "Двадцатая", {});
  EXPECT_FALSE(menuItems().contains("Новая папка…"));
  // All and archive, 20 folders and the separator, 23 in all. No folder is selected, so there is
  // no settings entry.
  EXPECT_EQ(menuItems().size(), 2 + 20 + 1);

  auto* search = s.chats->findChild<QLineEdit*>("chatSearch");
  search->setFocus();
  // Lower-case "изб" finds "Избранное", so case does not matter.
  typeText(search, "изб");
  EXPECT_EQ(s.titles(), (QStringList{"Избранное"}));
  search->clear();
  typeText(search, "mama");  // the peer id matches
  EXPECT_EQ(s.titles(), (QStringList{"Мама"}));
  // Choosing from the folder menu also empties the search, so the new list is not narrowed by an
  // old query.
  s.chats->chooseFolderMenu("all");
  EXPECT_TRUE(search->text().isEmpty());
}

TEST(ChatsScreen, ColumnLimitsResizeAndNarrowLayout) {
  EXPECT_TRUE(Chats::narrow(759));
  EXPECT_FALSE(Chats::narrow(760));
  // The limit grows with the window but never falls below the smallest column: 155 at 300 px, 365
  // at 1000 px. A wish for 500 in a 1000 px window is therefore cut to 365.
  EXPECT_EQ(Chats::sideLimit(300), 155);
  EXPECT_EQ(Chats::sideLimit(1000), 365);
  EXPECT_EQ(Chats::sideWidth(500, 1000), 365);
  // Either measure alone makes the header compact: a column of 239 px, or a height of 449 px with
  // a column that is wide enough. The last argument is the text scale.
  EXPECT_TRUE(Chats::compactHeader(239, 700, 1.0));
  EXPECT_FALSE(Chats::compactHeader(240, 700, 1.0));
  EXPECT_TRUE(Chats::compactHeader(300, 449, 1.0));

  Screen s;
  ASSERT_NE(s.chats, nullptr);
  EXPECT_EQ(s.chats->currentSideWidth(), 254);
  // A drag far past either end stops at the limit, and the number stored in the session is the
  // limited one, not the 1000 asked for.
  s.chats->dragSideHandle(1000);
  EXPECT_EQ(s.home->session()->layoutNumber("chat-sidebar-width", 0),
            Chats::sideLimit(s.chats->width()));
  s.chats->dragSideHandle(-1000);
  EXPECT_EQ(s.chats->currentSideWidth(), 155);

  // The header stays readable at every column width: the chips show only
  // where every label fits at the smallest text size; elsewhere the filter
  // menu stands in for them.
  auto chipsFit = [&] {
    // True in two states only: the chips are hidden and the menu is enabled, or all five chips are
    // shown and readable and the menu is disabled. The first chip stands for all when it comes to
    // being hidden. Half a pixel of slack allows for rounding in the fitted size.
    const auto chips = s.chats->findChildren<FilterChip*>();
    EXPECT_EQ(chips.size(), 5);
    auto* menu = s.chats->findChild<QToolButton*>("filterMenu");
    if (!chips.first()->isVisible()) return menu->isEnabled() && menu->toolTip() == "Фильтр чатов";
    bool all = !menu->isEnabled();
    for (auto* chip : chips) {
      const bool readable =
          chip->isVisible() && chip->labelFits() &&
          chip->fittedFont().pixelSize() >= ui::Theme::scaledSize(ui::metrics::kMinTextPx) - 0.5;
      all &= readable;
      if (!readable)
        ADD_FAILURE() << chip->text().toStdString() << " " << chip->width() << " "
                      << chip->fittedFont().pixelSize() << " px";
    }
    return all;
  };
  // 240 is the narrowest column without the compact header, 254 the default and 365 the most a
  // 1000 px screen allows.
  for (const int width : {240, 254, 300, 365}) {
    s.home->session()->setLayoutNumber("chat-sidebar-width", width);
    s.chats->setFilter("all");
    EXPECT_EQ(s.chats->currentSideWidth(), width);
    EXPECT_TRUE(chipsFit()) << width;
  }
  EXPECT_TRUE(s.chats->findChild<FilterChip*>("chip-all")->isVisible());  // wide enough at 365
  // One pixel below the limit of 240 tested above.
  s.home->session()->setLayoutNumber("chat-sidebar-width", 239);
  s.chats->setFilter("all");
  EXPECT_FALSE(s.chats->findChild<FilterChip*>("chip-all")->isVisible());  // the compact header
  s.home->session()->setLayoutNumber("chat-sidebar-width", 254);

  // The second argument is a text size, 14 px times the scale: 18.2 still shows the labels and
  // 19.6 does not. In the narrow layout they are hidden at the normal size too.
  struct Labels {
    bool narrow;
    double scale;
    bool shown;
  } labels[] = {{false, 1.0, true}, {false, 1.3, true}, {false, 1.4, false}, {true, 1.0, false}};
  for (const auto& l : labels)
    EXPECT_EQ(Chats::sectionLabelsShown(l.narrow, 14 * l.scale), l.shown) << l.scale;

  s.home->resize(700, 600);
  // The layout follows the width of the chats widget, not that of the window, so that is what is
  // awaited. 760 is the first width that is not narrow.
  spinUntil([&] { return s.chats->width() < 760; });
  EXPECT_TRUE(s.chats->sideColumnShown());
  EXPECT_TRUE(chipsFit());
  EXPECT_EQ(s.chats->findChild<QToolButton*>("section0")->toolButtonStyle(),
            Qt::ToolButtonIconOnly);
  // Pressing the shown section toggles the list; the other section shows its column.
  s.chats->switchWorkspace(false);
  EXPECT_FALSE(s.chats->sideColumnShown());
  s.chats->switchWorkspace(false);
  EXPECT_TRUE(s.chats->sideColumnShown());
  // In the narrow layout list and conversation share one place, so choosing a chat puts the list
  // away.
  s.chats->selectRoom("!club:kiv");
  EXPECT_FALSE(s.chats->sideColumnShown());
  s.chats->switchWorkspace(true);
  EXPECT_TRUE(s.chats->sideColumnShown());
  EXPECT_EQ(s.chats->findChild<QLabel*>("emptyTitle")->text(), "Выбери сервер");
  // The club stays chosen, but the servers workspace does not show it as a conversation. Going
  // back to the chats brings it up again without another choice.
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
  // The entries are complete only once the server's channels have been fetched, so the names are
  // read after that.
  ASSERT_TRUE(spinUntil([&] { return !dialog->loading(); }));
  // Joined rooms in chat order, the saved room and servers included, invitations
  // not; then the server's channels, without the private one whose room is not
  // joined and without the entry that has no id.
  QStringList names;
  // "Старый друг" is archived and still offered here, unlike in the list. Anna and Mama lead as
  // pinned, then come the club (300) and the archived chat (100) by activity, and the rest by
  // title.
  for (const auto& e : dialog->shown()) names << e.name;
  EXPECT_EQ(names, (QStringList{"Анна 🎉", "Мама", "Книжный клуб", "Старый друг", "Избранное",
                                "Работа", "Сервер", "общий", "новости", "Голосовой"}));
  EXPECT_TRUE(dialog->shown().back().voice);
  // A frameless card over the main window, centred on it, with the window dimmed.
  EXPECT_TRUE(dialog->windowFlags() & Qt::FramelessWindowHint);
  ASSERT_NE(dialog->dimmer(), nullptr);
  EXPECT_TRUE(dialog->dimmer()->isVisible());
  EXPECT_EQ(dialog->dimmer()->geometry(), s.home->rect());
  // Centres of odd and even sizes differ by rounding, so up to 2 px in both directions together
  // are allowed.
  EXPECT_LE((dialog->geometry().center() - s.home->mapToGlobal(s.home->rect().center()))
                .manhattanLength(),
            2);
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  EXPECT_TRUE(
      dialog->grab().toImage().save(QStringLiteral(KIV_SCREENSHOT_DIR "/quick_switch.png")));
  // No name holds these letters, so Return has nothing to act on.
  typeText(dialog->field(), "щщщ");
  EXPECT_TRUE(dialog->shown().isEmpty());
  QTest::keyClick(dialog->field(), Qt::Key_Return);  // nothing to choose: stays open
  EXPECT_TRUE(dialog->isVisible());
  dialog->field()->clear();
  typeText(dialog->field(), "клуб");
  ASSERT_EQ(dialog->shown().size(), 1);
  // With a single match Down can't leave the first entry.
  QTest::keyClick(dialog->field(), Qt::Key_Down);
  EXPECT_EQ(dialog->selected(), 0);
  // Set so that the switch has something to undo: the chosen chat must be visible in the list
  // afterwards, so the filter goes back to "all".
  s.chats->setFilter("group");
  QTest::keyClick(dialog->field(), Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return s.chats->state().selectedRoom.has_value(); }));
  EXPECT_EQ(*s.chats->state().selectedRoom, "!club:kiv");
  EXPECT_EQ(s.chats->state().chatFilter, "all");
  ASSERT_TRUE(spinUntil([&] { return s.chats->findChild<QuickSwitch*>() == nullptr; }));
  EXPECT_FALSE(s.home->findChild<QWidget*>("quickSwitchDim"));  // the veil went with it

  // In the servers workspace with the server open: its channels only, the
  // recently opened first, then by name; the answer comes from the cache.
  Room server;
  for (const auto& r : s.home->session()->rooms())
    if (r.id == "!srv:kiv") server = r;
  // Marks "новости" as opened lately, which must put it ahead of the channels sorted by name.
  s.home->session()->rememberServerChannel(server, ChannelRef{"news", "новости"});
  s.chats->switchWorkspace(true);
  s.chats->selectRoom("!srv:kiv");
  ASSERT_TRUE(spinUntil(
      [&] { return s.chats->findChild<QuickSwitch*>() == nullptr; }));  // the first one is gone
  // The opened server loads its own channel list once.
  ASSERT_TRUE(spinUntil([&] { return s.fake.requests("voiceChannels").size() == 2u; }));
  // The count above is settled at two before this: one request from the first dialog and one from
  // opening the server. A load still under way would blur the check that the dialog adds none.
  s.chats->quickSwitch();
  ASSERT_TRUE(spinUntil([&] {
    dialog = s.chats->findChild<QuickSwitch*>();
    return dialog && !dialog->loading();
  }));
  names.clear();
  for (const auto& e : dialog->shown()) names << e.name;
  EXPECT_EQ(names, (QStringList{"новости", "Голосовой", "общий"}));
  EXPECT_EQ(dialog->field()->placeholderText(), "Канал на сервере");
  // Still two, so this dialog was filled without asking the worker again.
  EXPECT_EQ(s.fake.requests("voiceChannels").size(), 2u);
  // Three presses over the entries 0, 1 and 2 end on 2, which is "общий" with the id "general".
  QTest::keyClick(dialog->field(), Qt::Key_Down);
  QTest::keyClick(dialog->field(), Qt::Key_Down);
  QTest::keyClick(dialog->field(), Qt::Key_Down);  // stays on the last
  EXPECT_EQ(dialog->selected(), 2);
  QTest::keyClick(dialog->field(), Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return s.chats->state().serverChannel.id == "general"; }));
  EXPECT_TRUE(s.chats->state().showServers);
  EXPECT_EQ(*s.chats->state().selectedRoom, "!srv:kiv");
}

TEST(ChatsScreen, UnreadJumpsWalkAndReturn) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  // Chat, folder and filter are all set away from their defaults, so the return at the end can be
  // seen to restore each of them.
  s.chats->selectRoom("!club:kiv");
  s.chats->chooseFolderMenu("folder/fam");
  s.chats->setFilter("direct");
  QTest::keyClick(s.chats, Qt::Key_U, Qt::ControlModifier | Qt::ShiftModifier);
  // Anna and Mama are the two chats with unread messages, and the jump takes the first of them in
  // list order. It leaves the folder.
  EXPECT_EQ(*s.chats->state().selectedRoom, "!anna:kiv");
  EXPECT_FALSE(s.chats->state().folderId);
  s.chats->unreadChat();
  EXPECT_EQ(*s.chats->state().selectedRoom, "!mom:kiv");
  // After the last unread chat the walk starts again from the first.
  s.chats->unreadChat();
  EXPECT_EQ(*s.chats->state().selectedRoom, "!anna:kiv");
  // Returns to the place before the first jump, not to the chat before the last one, so later
  // jumps must not overwrite the saved place.
  QTest::keyClick(s.chats, Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(*s.chats->state().selectedRoom, "!club:kiv");
  EXPECT_EQ(s.chats->state().folderId.value_or(""), "fam");
  EXPECT_EQ(s.chats->state().chatFilter, "direct");
  s.chats->returnFromUnread();  // nothing saved: nothing happens
  EXPECT_EQ(*s.chats->state().selectedRoom, "!club:kiv");
}

TEST(ChatsScreen, HeaderScrollsWithTheRowsAndKeepsItsPosition) {
  // A low window, so that header and rows together need more height than there is and the list can
  // scroll.
  Screen s({1100, 470});
  ASSERT_NE(s.chats, nullptr);
  s.home->session()->setCompactChats(false);
  ASSERT_TRUE(spinUntil([&] { return !s.chats->listModel()->compact(); }));
  auto* scroll = s.chats->findChild<QScrollArea*>("chatSidebarList");
  ASSERT_NE(scroll, nullptr);
  auto* title = s.chats->findChild<ui::ElidedLabel*>("listTitle");
  // The range grows as the layout settles. More than 40 px is needed to push the title out of
  // view.
  ASSERT_TRUE(spinUntil([&] { return scroll->verticalScrollBar()->maximum() > 40; }));
  const int end = scroll->verticalScrollBar()->maximum();
  s.chats->setListScrollPosition(end);
  // The header went up with the rows.
  EXPECT_LT(title->mapTo(scroll->viewport(), QPoint()).y(), 0);

  // The servers list is shown in between, yet the chats list must come back where it was.
  s.chats->switchWorkspace(true);
  s.chats->switchWorkspace(false);
  EXPECT_EQ(s.chats->listScrollPosition(), end);
  // Stands for any news from the session. The refresh that follows must not move the list under
  // the reader.
  emit s.home->session()->changes();
  EXPECT_EQ(s.chats->listScrollPosition(), end);
}

TEST(ChatsScreen, SelectedChatTakesTheConversationPlace) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  EXPECT_TRUE(s.chats->conversationKey().isEmpty());
  s.chats->selectRoom("!club:kiv");
  EXPECT_TRUE(s.chats->findChild<QWidget*>("chatView")->isVisible());
  EXPECT_FALSE(s.chats->findChild<QWidget*>("emptyConversation")->isVisible());
  EXPECT_FALSE(s.chats->findChild<QPushButton*>("voiceRooms")->isVisible());
  // The key begins with the room's id and a bar, and it changes with the room.
  const QString key = s.chats->conversationKey();
  EXPECT_TRUE(key.startsWith("!club:kiv|"));
  s.chats->selectRoom("!work:kiv");
  EXPECT_NE(s.chats->conversationKey(), key);
}

TEST(ChatsScreen, HostExitClosesTheSessionAndAnswersWithQuit) {
  embedding::MessengerLink link;
  // Installed before the window is built, as Screen gets the same end of the link as its
  // messenger.
  WindowsDesktop::install(&link.appEnd());
  embedding::MethodChannel host(link.hostEnd(), "kiv/windows-desktop");
  OrvoSession* session = nullptr;
  std::optional<bool> closedAtQuit;
  host.setMethodCallHandler([&](const embedding::MethodCall& call, embedding::MethodResult result) {
    // Records whether the session was already closed at the moment "quit" reached the host; a
    // check after the fact could not tell the order. `session` is null until Screen is up, which
    // counts as not closed.
    if (call.method == "quit") closedAtQuit = session && session->isClosed();
    result.success();
  });
  {
    // The inner scope destroys the window before the channel is uninstalled and the link goes
    // away.
    Screen s({1100, 720}, &link.appEnd());
    ASSERT_NE(s.chats, nullptr);
    session = s.home->session();
    bool answered = false;
    host.invokeMethod("exit", embedding::Value(),
                      [&](const embedding::MethodResponse&) { answered = true; });
    ASSERT_TRUE(spinUntil([&] { return answered; }, 5000));
    // "quit" must have come by the time "exit" is answered, so no further wait is made for it.
    ASSERT_TRUE(closedAtQuit.has_value());
    EXPECT_TRUE(*closedAtQuit);
  }
  WindowsDesktop::uninstall();
}

TEST(ChatsScreen, SavedTileOpensTheSavedRoomOrSaysItCannot) {
  // No saved room yet: the first ask fails, the second one makes it.
  Screen s({1100, 720}, nullptr, [](Json& script) {
    for (auto& rule : script) {
      if (rule["op"] != "sync") continue;
      Json& rooms = rule["actions"][0]["answer"]["rooms"];
      // Erasing makes the iterator unusable, so the loop stops at once; there is just one such
      // room.
      for (auto it = rooms.begin(); it != rooms.end(); ++it)
        if ((*it)["id"] == "!saved:kiv") {
          rooms.erase(it);
          break;
        }
    }
    // The failing rule has to stand first and applies once. The second ask then falls through to
    // the rule after it, which answers with a room id.
    script.insert(
        script.begin(),
        Json::parse(
            R"({"op":"savedRoom","times":1,"actions":[{"error":"saved room unavailable"}]})"));
    script.insert(script.begin() + 1,
                  Json::parse(R"({"op":"savedRoom","actions":[{"answer":"!saved:kiv"}]})"));
  });
  ASSERT_NE(s.chats, nullptr);
  auto* list = s.chats->listView();
  // The tile is there even without a saved room in the snapshot, since a click on it is what
  // creates one.
  ASSERT_EQ(s.chats->listModel()->index(0).data(ChatListModel::KindRole).toInt(),
            ChatListModel::SavedTile);
  const QPoint tile = list->visualRect(s.chats->listModel()->index(0)).center();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, tile);
  ASSERT_TRUE(spinUntil([&] { return !s.chats->noticeText().isEmpty(); }));
  EXPECT_EQ(s.chats->noticeText(), "Не удалось открыть избранное.");
  // A failed ask leaves the selection as it was. The next click has to ask again, which the count
  // of two requests at the end confirms.
  EXPECT_FALSE(s.chats->state().selectedRoom);

  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, tile);
  ASSERT_TRUE(spinUntil([&] { return s.chats->state().selectedRoom.has_value(); }));
  EXPECT_EQ(*s.chats->state().selectedRoom, "!saved:kiv");
  EXPECT_EQ(s.fake.requests("savedRoom").size(), 2u);
}

TEST(ChatList, SubtitlesAndBadges) {
  // Sets just the facts a subtitle depends on and leaves the rest at their defaults.
  auto chat = [](bool group, Membership membership, QString draft, std::optional<QString> preview) {
    ChatFacts f;
    f.room.group = group;
    f.room.membership = membership;
    f.draft = std::move(draft);
    f.preview = std::move(preview);
    return f;
  };
  // An invitation outranks draft and preview, and a draft outranks the preview unless the chat is
  // open. With none of these a group keeps its label in both row sizes, while a one-to-one chat
  // shows its label only in the tall rows and nothing in the compact ones.
  struct Case {
    ChatFacts chat;
    bool selected;
    bool compact;
    QString subtitle;
  } cases[] = {
      {chat(true, Membership::invite, "текст", "превью"), false, true, "Приглашение в группу"},
      {chat(false, Membership::invite, "", std::nullopt), false, false, "Приглашение"},
      {chat(false, Membership::join, "до завтра", "превью"), false, true, "Черновик · до завтра"},
      {chat(false, Membership::join, "до завтра", "превью"), true, true,
       "превью"},  // the open chat shows no draft
      {chat(true, Membership::join, "", std::nullopt), false, true, "Закрытая группа"},
      {chat(false, Membership::join, "", std::nullopt), false, false, "Личный чат"},
      {chat(false, Membership::join, "", std::nullopt), false, true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chatlist::subtitle(c.chat, c.selected, c.compact), c.subtitle);

  // 99 is the last exact count and 100 the first that reads "99+". Zero gives no badge text at
  // all.
  const std::pair<int, const char*> badges[] = {
      {0, ""}, {1, "1"}, {99, "99"}, {100, "99+"}, {150, "99+"}};
  for (const auto& [count, text] : badges) EXPECT_EQ(chatlist::badgeText(count), text) << count;
}

namespace {

// The title is set apart from the room's name, as a contact name may replace it. A null preview
// means that there is none, which differs from an empty one.
ChatFacts fact(const char* id, const char* title, int unread = 0, const char* preview = nullptr) {
  ChatFacts f;
  f.room.id = QString::fromUtf8(id);
  f.room.name = QString::fromUtf8(title);
  f.title = f.room.name;
  f.unread = unread;
  f.preview = preview ? std::optional<QString>(QString::fromUtf8(preview)) : std::nullopt;
  return f;
}

// Every role of every row but the decoded picture, for comparing two models.
QStringList rowsOf(const ChatListModel& model) {
  QStringList out;
  // Goes by the role names, so a role left out of roleNames() is not compared and a change in it
  // would go unnoticed here.
  const auto names = model.roleNames();
  for (int r = 0; r < model.rowCount(); ++r) {
    QStringList cells;
    for (auto it = names.begin(); it != names.end(); ++it)
      if (it.key() != ChatListModel::AvatarRole)
        cells << QString::fromLatin1(it.value()) + "=" + model.index(r).data(it.key()).toString();
    out << cells.join(u'|');
  }
  return out;
}

// Records what a model tells its views.
struct ModelSignals {
  // The connections hold `this`, so a recorder must stay where it was made and the model must not
  // signal once it is gone. Connect it after the first rebuild, or that one is counted too.
  explicit ModelSignals(ChatListModel* m) {
    QObject::connect(m, &QAbstractItemModel::modelReset, [this] { ++resets; });
    QObject::connect(m, &QAbstractItemModel::layoutChanged, [this] { ++layouts; });
    QObject::connect(m, &QAbstractItemModel::rowsInserted, [this] { ++structural; });
    QObject::connect(m, &QAbstractItemModel::rowsRemoved, [this] { ++structural; });
    QObject::connect(m, &QAbstractItemModel::dataChanged,
                     [this](const QModelIndex& a, const QModelIndex& b) {
                       // One signal can cover a range, so each row in it is noted. A set makes a
                       // row told twice count once.
                       for (int r = a.row(); r <= b.row(); ++r) changedRows.insert(r);
                       ++changes;
                     });
  }
  // Zero here means that the views heard nothing at all through the watched signals.
  int total() const { return resets + layouts + structural + changes; }
  int resets = 0, layouts = 0, structural = 0, changes = 0;
  QSet<int> changedRows;
};

}  // namespace

// A pass brings the rows up to date by telling only what changed; the rows
// then equal a model built afresh from the same facts.
TEST(ChatList, UpdatesTellOnlyWhatChangedAndEqualAFreshModel) {
  const QList<ChatFacts> base = {fact("!a", "Анна", 0, "привет"), fact("!b", "Борис", 2),
                                 fact("!c", "Вера"), fact("!d", "Гоша", 0, "ок"),
                                 fact("!e", "Дима")};
  const QList<ChatFolder> folders = {{
      "f1",
      "Работа",
      {"!d", "!b"},
  }};
  // Both starting queries have "!a" open, so moving the selection changes the row that loses it as
  // well as the one that gains it.
  ChatListQuery all;
  all.selectedRoom = "!a";
  ChatListQuery inFolder = all;
  inFolder.folderId = "f1";

  // `change` edits the facts, folders or query of the second pass. The cases not marked as in
  // place may be told in any way, as long as the rows come out right.
  struct Case {
    const char* name;
    std::function<void(QList<ChatFacts>&, QList<ChatFolder>&, ChatListQuery&)> change;
    // Whether the rows keep their rooms and order (then only changed rows are told).
    bool inPlace;
  } cases[] = {
      {"new message",
       [](auto& c, auto&, auto&) {
         c[3].preview = "новое";
         c[3].unread = 1;
         c.move(3, 0);
       },
       false},
      {"new message in place", [](auto& c, auto&, auto&) { c[0].preview = "новое"; }, true},
      {"rename", [](auto& c, auto&, auto&) { c[2].title = "Вера П."; }, true},
      {"unread change", [](auto& c, auto&, auto&) { c[1].unread = 0; }, true},
      {"group invitation",
       [](auto& c, auto&, auto&) {
         c[4].room.group = true;
         c[4].room.membership = Membership::invite;
       },
       true},
      {"draft and pin",
       [](auto& c, auto&, auto&) {
         c[2].draft = "завтра";
         c[4].pinned = true;
       },
       true},
      {"selection moves", [](auto&, auto&, auto& q) { q.selectedRoom = "!c"; }, true},
      {"order change", [](auto& c, auto&, auto&) { c.move(4, 1); }, false},
      {"room left", [](auto& c, auto&, auto&) { c.removeAt(2); }, false},
      {"room joined", [](auto& c, auto&, auto&) { c.insert(1, fact("!f", "Ева", 1)); }, false},
      {"left, joined and moved",
       [](auto& c, auto&, auto&) {
         c.removeAt(0);
         c.append(fact("!g", "Жора"));
         c.move(0, 2);
       },
       false},
      {"archived", [](auto& c, auto&, auto&) { c[1].archived = true; }, false},
      {"folder shown", [](auto&, auto&, auto& q) { q.folderId = "f1"; }, false},
      {"compact off", [](auto&, auto&, auto& q) { q.compact = false; }, false},
      {"search", [](auto&, auto&, auto& q) { q.search = "  ВЕ "; }, false},
  };
  // In the folder only "!d" and "!b" have rows, so a rename of "!c" must change nothing there,
  // while the full list has to tell that one row.
  for (const ChatListQuery& start : {all, inFolder}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (start.folderId ? " in a folder" : ""));
      ChatListModel model;
      // The tester stops the run if the model announces a change wrongly, for instance a move that
      // leaves an index pointing at another row.
      QAbstractItemModelTester tester(&model,
                                      QAbstractItemModelTester::FailureReportingMode::Fatal);
      model.rebuild(base, folders, start);
      QList<ChatFacts> chats = base;
      QList<ChatFolder> nextFolders = folders;
      ChatListQuery query = start;
      c.change(chats, nextFolders, query);

      // Read before the second rebuild, to work out afterwards which rows read differently.
      const QStringList before = rowsOf(model);
      ModelSignals told(&model);
      model.rebuild(chats, nextFolders, query);
      ChatListModel fresh;
      fresh.rebuild(chats, nextFolders, query);
      const QStringList after = rowsOf(model);
      EXPECT_EQ(after, rowsOf(fresh));
      if (c.inPlace) {
        EXPECT_EQ(told.resets + told.layouts + told.structural, 0);
        // Every row that reads differently was told, and no other.
        ASSERT_EQ(before.size(), after.size());
        QSet<int> differ;
        for (int r = 0; r < after.size(); ++r)
          if (before[r] != after[r]) differ.insert(r);
        // Equal sets check both directions: a row left out would show old text, and an extra one
        // would be repainted for nothing.
        EXPECT_EQ(told.changedRows, differ);
      }
      // The same facts again tell nothing.
      ModelSignals again(&model);
      model.rebuild(chats, nextFolders, query);
      // The bench for this list relies on the same property in its unchanged passes.
      EXPECT_EQ(again.total(), 0);
      EXPECT_EQ(rowsOf(model), after);
    }
  }
}

// The screens at a large, a middle and a small window: screenshots for the
// eye, and the checks that hold at every size: no chip label below the
// smallest text size, titles cut with "…" rather than mid-word, and a
// visible way back to the list in the narrow layout.
TEST(ChatsScreen, ReadableAtEverySize) {
  // The family emoji is several code points joined into one picture, so a cut by characters could
  // leave part of it behind.
  const QString family = QStringLiteral("Семья и друзья 👨‍👩‍👧");
  Screen s({1600, 1000}, nullptr, [&](Json& script) {
    std::string text = script.dump();
    const std::string from = "\"name\":\"Семья\"";
    // Works on the dumped text, which has no space after the colon, so the pattern matches however
    // the script was laid out. It must be found, as replace() throws on a position past the end.
    text.replace(text.find(from), from.size(), "\"name\":\"" + family.toStdString() + "\"");
    script = Json::parse(text);
  });
  ASSERT_NE(s.chats, nullptr);
  s.chats->chooseFolderMenu("folder/fam");
  auto* title = s.chats->findChild<ui::ElidedLabel*>("listTitle");
  auto* list = s.chats->listView();
  auto* model = s.chats->listModel();
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  struct Size {
    // The last entry pairs a large window with the smallest column, 155 px, where titles have the
    // least room.
    QSize window;
    int side;
    const char* file;
  } sizes[] = {{{1600, 1000}, 254, "chats_1600x1000.png"},
               {{700, 560}, 254, "chats_700x560.png"},
               {{420, 380}, 254, "chats_420x380.png"},
               {{1600, 1000}, 155, "chats_1600x1000_narrow_column.png"}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.file);
    s.home->session()->setLayoutNumber("chat-sidebar-width", size.side);
    s.home->resize(size.window);
    // The events are run after the resize and again after the refresh, so the texts below are
    // measured in the final geometry.
    QCoreApplication::processEvents();
    s.chats->setFilter("all");
    QCoreApplication::processEvents();

    // The folder title whole where it fits, else cut with "…" and its emoji not split.
    const QString shown = title->shownText();
    if (ui::text::width(family, title->font()) <= title->width()) {
      EXPECT_EQ(shown, family);
    } else {
      EXPECT_TRUE(shown.endsWith(QStringLiteral("…"))) << shown.toStdString();
      // Without its last character, the "…", the text must be a true beginning of the name.
      EXPECT_TRUE(family.startsWith(shown.chopped(1))) << shown.toStdString();
    }
    // Every row title and subtitle is whole or ends in "…".
    for (int r = 0; r < model->rowCount(); ++r) {
      const QModelIndex index = model->index(r);
      const QRect rect = list->visualRect(index);
      const QString full = index.data(ChatListModel::TitleRole).toString();
      // Asks the delegate for the text it fits into this rectangle, as a painted row can't be read
      // back.
      const QString cut = s.chats->rowDelegate()->shownTitle(rect, index);
      EXPECT_TRUE(cut == full ||
                  (cut.endsWith(QStringLiteral("…")) && full.startsWith(cut.chopped(1))))
          << cut.toStdString();
      const QString sub = s.chats->rowDelegate()->shownSubtitle(rect, index);
      const QString fullSub = index.data(ChatListModel::SubtitleRole).toString();
      // Looser than for titles: a cut subtitle has to end in "…" but is not compared with the
      // beginning of the full one.
      EXPECT_TRUE(sub == fullSub || sub.endsWith(QStringLiteral("…"))) << sub.toStdString();
    }
    // No chip label is drawn below the smallest size.
    for (auto* chip : s.chats->findChildren<FilterChip*>()) {
      if (chip->isVisible()) {
        EXPECT_GE(chip->fittedFont().pixelSize(), ui::metrics::kMinTextPx);
      }
    }
    const QImage image = s.home->grab().toImage();
    EXPECT_EQ(image.size(), size.window);
    EXPECT_TRUE(
        image.save(QStringLiteral(KIV_SCREENSHOT_DIR "/") + QString::fromLatin1(size.file)));
  }

  // The filter menu that stands in for the chips, in the theme's menu style.
  QMenu* filters = s.chats->findChild<QToolButton*>("filterMenu")->menu();
  // popup() returns at once, where exec() would block the test until the menu closes.
  filters->popup(QPoint(0, 0));
  QCoreApplication::processEvents();
  // One entry for each of the five chips.
  EXPECT_EQ(filters->actions().size(), 5);
  EXPECT_TRUE(filters->grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/chats_filter_menu.png")));
  filters->hide();

  // The draft of "Анна 🎉" keeps more than its first word at the default column.
  s.home->resize(1600, 1000);
  s.home->session()->setLayoutNumber("chat-sidebar-width", 254);
  s.chats->chooseFolderMenu("all");
  QCoreApplication::processEvents();
  const QModelIndex anna = model->index(model->rowOfRoom("!anna:kiv"));
  // "Черновик · " takes the first 11 characters, so 16 with a closing "…" still leaves four
  // letters of the draft itself.
  EXPECT_GE(s.chats->rowDelegate()->shownSubtitle(list->visualRect(anna), anna).size(), 16);

  // Narrow: a chosen chat hides the list, and a visible button brings it back.
  s.home->resize(420, 380);
  QCoreApplication::processEvents();
  auto* back = s.chats->findChild<QToolButton*>("showList");
  ASSERT_NE(back, nullptr);
  // While the list is on screen the way back to it would do nothing, so the button appears only
  // once the list is hidden.
  EXPECT_FALSE(back->isVisibleTo(s.home.get()));
  s.chats->selectRoom("!club:kiv");
  EXPECT_FALSE(s.chats->sideColumnShown());
  EXPECT_TRUE(back->isVisibleTo(s.home.get()));
  EXPECT_TRUE(
      s.home->grab().toImage().save(QStringLiteral(KIV_SCREENSHOT_DIR "/chats_420x380_chat.png")));
  back->click();
  EXPECT_TRUE(s.chats->sideColumnShown());
  EXPECT_FALSE(back->isVisibleTo(s.home.get()));
}

// Controls whose screen has not arrived say so instead of doing nothing.
TEST(ChatsScreen, ToolbarControlsOpenTheirDialogs) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  // Each control opens its dialog; closing it leaves the screen as it was.
  struct Case {
    // The buttons are found by their tooltip. The profile and the people search share one dialog
    // name, so both cases lead to the same kind of window.
    const char* tooltip;
    const char* dialog;
  } cases[] = {{"Новый чат", "newChatDialog"},
               {"Новая группа", "groupInput"},
               {"Мой профиль", "directoryDialog"},
               {"Настройки", "settingsMenu"},
               {"Поиск людей", "directoryDialog"}};
  for (const auto& c : cases) {
    QToolButton* button = nullptr;
    for (auto* b : s.chats->findChildren<QToolButton*>())
      if (b->toolTip() == QString::fromUtf8(c.tooltip)) button = b;
    ASSERT_NE(button, nullptr) << c.tooltip;
    button->click();
    QDialog* shown = nullptr;
    ASSERT_TRUE(spinUntil([&] {
      // A closed dialog may still exist under the same name, so only a visible one counts as
      // opened.
      for (auto* d : s.chats->findChildren<QDialog*>(QString::fromUtf8(c.dialog)))
        if (d->isVisible()) shown = d;
      return shown != nullptr;
    })) << c.tooltip;
    shown->reject();
    ASSERT_TRUE(spinUntil([&] { return !shown->isVisible(); }));
  }
  // An empty notice shows that the controls opened their dialogs without putting up a message as
  // well.
  EXPECT_TRUE(s.chats->noticeText().isEmpty());
  s.chats->findChild<QPushButton*>("emptyAction")->click();
  QDialog* newChat = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    for (auto* d : s.chats->findChildren<QDialog*>("newChatDialog"))
      if (d->isVisible()) newChat = d;
    return newChat != nullptr;
  }));
  newChat->reject();
  // The notice floats over the screen: the columns keep their size.
  s.chats->showNotice("x");
  // The parent is the screen itself and not one of its columns, so the notice takes no space in
  // their layout.
  EXPECT_EQ(s.chats->findChild<QWidget*>("notice")->parentWidget(), s.chats);
  // The folder menu's editor entries are enabled now.
  s.chats->chooseFolderMenu("folder/fam");
  QMenu* folders = s.chats->findChild<QToolButton*>("folderMenu")->menu();
  emit folders->aboutToShow();
  int editors = 0;
  for (QAction* a : folders->actions())
    if (a->text().endsWith(QStringLiteral("…"))) {
      EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
      ++editors;
    }
  EXPECT_EQ(editors, 2);
}

// After a quick switch the list shows the chosen chat's row, even when the
// list was scrolled away from it.
TEST(ChatsScreen, QuickSwitchScrollsTheListToTheChosenRow) {
  Screen s({1100, 320});
  ASSERT_NE(s.chats, nullptr);
  // Tall rows and a low window together make the list long enough to scroll its first chat out of
  // sight.
  s.home->session()->setCompactChats(false);
  ASSERT_TRUE(spinUntil([&] { return !s.chats->listModel()->compact(); }));
  auto* scroll = s.chats->findChild<QScrollArea*>("chatSidebarList");
  ASSERT_TRUE(spinUntil([&] { return scroll->verticalScrollBar()->maximum() > 40; }));
  auto* list = s.chats->listView();
  auto* model = s.chats->listModel();
  // The list lies inside the scroll area, so a row's rectangle is moved into that viewport first.
  // The whole row must fit; one cut at the edge does not count as shown.
  const auto rowInView = [&](const QString& id) {
    const QRect row = list->visualRect(model->index(model->rowOfRoom(id)));
    const QRect inViewport(list->mapTo(scroll->viewport(), row.topLeft()), row.size());
    return scroll->viewport()->rect().contains(inViewport);
  };
  const QString first = QStringLiteral("!anna:kiv");
  ASSERT_GE(model->rowOfRoom(first), 0);
  // The list settles its height over a few layout passes: scroll to the end
  // until the first row is out of view.
  ASSERT_TRUE(spinUntil([&] {
    // The end is set anew on each try, because the maximum grows while the list is still settling.
    s.chats->setListScrollPosition(scroll->verticalScrollBar()->maximum());
    return !rowInView(first);
  }));
  // An entry made by hand skips the dialog and goes straight to the step that follows a choice.
  QuickSwitchEntry entry;
  for (const auto& r : s.home->session()->rooms())
    if (r.id == first) entry.room = r;
  entry.name = entry.room.name;
  s.chats->applyQuickSwitch(entry);
  EXPECT_TRUE(spinUntil([&] { return rowInView(first); }));
  // The position the screen reports has to follow the real scroll bar, or a later restore would
  // jump back to the old place.
  EXPECT_EQ(s.chats->listScrollPosition(), scroll->verticalScrollBar()->value());
}
