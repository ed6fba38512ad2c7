// The chat view's search, panels, message actions, forwarding, call log and
// device-code check on real widgets under the offscreen platform, driven by
// the scripted fake worker.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QRegularExpression>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "chat/call_history.h"
#include "chat/chat_dialogs.h"
#include "chat/chat_search.h"
#include "chat/chat_search_filters.h"
#include "chat/device_code_dialog.h"
#include "chat/forward_destination.h"
#include "chat_test_support.h"
#include "media/chat_attachments.h"
#include "servers/group_details.h"
#include "shell/contact_panel.h"
#include "shell/contact_profile.h"
#include "shell/shell_dialogs.h"
#include "composer/composer.h"

using namespace kiv;
using namespace kiv::test;

// GoogleTest finds this printer through the namespace of the argument, and QString is in the
// global one, so the function has to stay outside the unnamed namespace below. With it, a failed
// comparison prints the text itself and not a list of its characters.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Decodes each literal as UTF-8, so Cyrillic labels compare correctly with what the widgets show.
QStringList list(std::initializer_list<const char*> items) {
  QStringList out;
  for (const char* i : items) out << QString::fromUtf8(i);
  return out;
}

// The visible widget of that type and name under root, once it shows.
template <typename W>
W* shown(QObject* root, const char* name) {
  // Stays null when nothing suitable shows before the wait runs out, so callers have to check the
  // result. All children of that name are looked through, because a dialog closed earlier may
  // still be a hidden child with the same name as the new one.
  W* found = nullptr;
  spinUntil([&] {
    for (auto* w : root->findChildren<W*>(QString::fromLatin1(name)))
      if (w->isVisible()) {
        found = w;
        return true;
      }
    return false;
  });
  return found;
}

// Types text key by key, Cyrillic included.
void typeText(QWidget* w, const QString& text) {
  // The fields insert the text carried by the press event, so Key_A can stand for any letter. The
  // events go straight to the widget and need no focus. Unlike setText this adds at the cursor and
  // counts as user input, so a caller that wants to replace the text selects it first.
  for (const QChar ch : text) {
    QKeyEvent press(QEvent::KeyPress, ch == QLatin1Char(' ') ? Qt::Key_Space : Qt::Key_A,
                    Qt::NoModifier, QString(ch));
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, ch == QLatin1Char(' ') ? Qt::Key_Space : Qt::Key_A,
                      Qt::NoModifier, QString(ch));
    QApplication::sendEvent(w, &release);
  }
}

// Takes the first match at once, hidden or not, and gives null when there is none. Use shown() for
// widgets that still have to appear.
template <typename W>
W* child(QWidget* root, const char* name) {
  return root->findChild<W*>(QString::fromLatin1(name));
}

// Separators are left out, so the expected lists hold just the entries a user can choose.
QStringList texts(QMenu* menu) {
  QStringList out;
  for (auto* a : menu->actions())
    if (!a->isSeparator()) out << a->text();
  return out;
}

// Entries are found by their data and not by their label. "bookmark" and "pin" thus work in both
// states, although the label changes between adding and removing.
void trigger(QMenu* menu, const QString& value) {
  for (auto* a : menu->actions())
    if (a->data().toString() == value) {
      // The menu is closed before the action runs, in the order a real click has. An action that
      // opens a dialog would otherwise do so with the popup still on screen.
      menu->close();
      a->trigger();
      return;
    }
  ADD_FAILURE() << "no menu entry " << value.toStdString();
}

// Null also means that the button exists but is hidden. Several tests rely on that to show that a
// choice is not offered.
QPushButton* buttonNamed(QWidget* dialog, const QString& text) {
  for (auto* b : dialog->findChildren<QPushButton*>())
    if (b->text() == text && b->isVisible()) return b;
  return nullptr;
}

// An empty member list stands for the two default members, Анна and Боб, so this helper cannot
// describe a group without members.
Json groupInfo(bool canPin, bool canRedact = false, Json members = Json::array()) {
  if (members.empty())
    members = Json::array({{{"id", "@anna:kiv"}, {"name", "Анна"}, {"joined", true}},
                           {{"id", "@bob:kiv"}, {"name", "Боб"}, {"joined", true}}});
  // The role is written over whatever the caller gave, so none of these groups has a member with
  // higher rights. What the user may do comes from canPin and canRedact alone.
  for (auto& m : members) m["role"] = "member";
  return {{"members", members}, {"canPin", canPin}, {"canRedact", canRedact}};
}

const char* kGroupRoom =
    R"([{"id":"!g:kiv","name":"Друзья","encrypted":true,"membership":"join","group":true,"members":2}])";

}  // namespace

// Each row of the table calls matchesSearch directly, without a chat view. An empty query lets
// every text pass, so in those rows the filter alone decides.
TEST(ChatSearch, MatchingRules) {
  const QDate may1(2026, 5, 1);
  // Both moments are built in local time, so the limits of the day hold in whatever zone the test
  // runs. They are one minute apart on either side of midnight: 23:59 still belongs to 1 May and
  // 00:00 no longer does.
  const qint64 lateMay1 = QDateTime(may1, QTime(23, 59)).toMSecsSinceEpoch();
  const qint64 may2 = QDateTime(QDate(2026, 5, 2), QTime(0, 0)).toMSecsSinceEpoch();
  auto msg = [](const char* body, Json extra = Json::object()) {
    return ChatMessage(message("$m", "@bob:kiv", body, 1000, extra));
  };
  // A GIF file carries the image flag as well, so the flag is not enough to call something a
  // photo. The table expects it under "gif" alone and under neither "photo" nor "file".
  const Json gifFile = {{"size", 10}, {"image", true}, {"mime", "image/gif"}};
  const Json photo = {{"size", 10}, {"image", true}, {"mime", "image/png"}};
  const Json video = {{"size", 10}, {"video", true}, {"mime", "video/mp4"}};
  const Json audio = {{"size", 10}, {"audio", true}, {"mime", "audio/ogg"}};
  const Json file = {{"size", 10}, {"mime", "application/pdf"}};
  // The same day as start and end is a range of one whole day, as both ends count.
  ChatSearchFilter mayOnly;
  mayOnly.dates = std::make_pair(may1, may1);
  auto type = [](const char* t) {
    ChatSearchFilter f;
    f.type = QString::fromLatin1(t);
    return f;
  };
  ChatSearchFilter byAuthor;
  // A part of the shown name in lower case: "бо" has to match the label "Боб", which the check
  // below passes in as the sender's name.
  byAuthor.author = QStringLiteral("бо");
  struct Case {
    const char* what;
    ChatMessage m;
    QString query;
    ChatSearchFilter filter;
    bool match;
  } cases[] = {
      {"any case of the body", msg("ПРИВЕТ, Мир"), "привет", {}, true},
      {"not in the body", msg("пока"), "привет", {}, false},
      {"no id",
       ChatMessage(Json{{"sender", "@bob:kiv"}, {"body", "привет"}, {"timestamp", 1}}),
       "привет",
       {},
       false},
      {"link in upper case", msg("см. HTTPS://KIV.EXAMPLE/a"), "", type("links"), true},
      {"link in lower case", msg("см. http://kiv.example/a"), "", type("links"), true},
      {"another scheme", msg("ftp://kiv.example/a"), "", type("links"), false},
      {"catalogue GIF link is a GIF", msg("https://klipy.com/gifs/dance-1"), "", type("gif"), true},
      {"catalogue GIF link is not text", msg("https://klipy.com/gifs/dance-1"), "", type("text"),
       false},
      {"trailing slash is no GIF link", msg("https://klipy.com/gifs/dance-1/"), "", type("gif"),
       false},
      {"gif record", msg("x", {{"gif", {{"media", "https://static.klipy.com/a.gif"}}}}), "",
       type("gif"), true},
      {"image/gif is a GIF", msg("a.gif", {{"attachment", gifFile}}), "", type("gif"), true},
      {"image/gif is no photo", msg("a.gif", {{"attachment", gifFile}}), "", type("photo"), false},
      {"image/gif is no file", msg("a.gif", {{"attachment", gifFile}}), "", type("file"), false},
      {"photo", msg("a.png", {{"attachment", photo}}), "", type("photo"), true},
      {"photo is no text", msg("a.png", {{"attachment", photo}}), "", type("text"), false},
      {"video", msg("v.mp4", {{"attachment", video}}), "", type("video"), true},
      {"video is no file", msg("v.mp4", {{"attachment", video}}), "", type("file"), false},
      {"audio", msg("a.ogg", {{"attachment", audio}}), "", type("audio"), true},
      {"audio is no file", msg("a.ogg", {{"attachment", audio}}), "", type("file"), false},
      {"file", msg("doc.pdf", {{"attachment", file}}), "", type("file"), true},
      {"text", msg("просто текст"), "", type("text"), true},
      {"unknown type is all", msg("просто текст"), "", type("weird"), true},
      {"1 May 23:59 in 1 May", ChatMessage(message("$d", "@bob:kiv", "x", lateMay1)), "", mayOnly,
       true},
      {"2 May 00:00 not in 1 May", ChatMessage(message("$d", "@bob:kiv", "x", may2)), "", mayOnly,
       false},
      {"author by label", msg("x"), "", byAuthor, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matchesSearch(c.m, c.query, c.filter, QStringLiteral("Боб")), c.match) << c.what;
  ChatSearchFilter bySender;
  // The author filter also looks at the user id and ignores case, so "BOB:" is found in "@bob:kiv"
  // although the label has no such text. "olga" is in neither and has to fail.
  bySender.author = QStringLiteral("BOB:");
  EXPECT_TRUE(matchesSearch(msg("x"), {}, bySender, QStringLiteral("Боб"))) << "by user id";
  bySender.author = QStringLiteral("olga");
  EXPECT_FALSE(matchesSearch(msg("x"), {}, bySender, QStringLiteral("Боб")));
}

namespace {

// Three pages: matches of "кино" in the newest (one), middle (one) and
// oldest (one) page.
Json searchRules(bool middleFailsOnce = false) {
  // Together the pages hold 80 messages, newest first: $80 to $41, $40 to $21 and $20 to $1.
  // "Кино" is in $55, $30 and $5, one match per page. In the newest page odd numbers are from Боб,
  // so $55 is his, while $5 is from the user's own account.
  Json newest = Json::array(), middle = Json::array(), oldest = Json::array();
  for (int i = 80; i > 40; --i)
    newest.push_back(message("$" + std::to_string(i), i % 2 ? "@bob:kiv" : "@anna:kiv",
                             i == 55 ? "Идём в КИНО?" : "сообщение " + std::to_string(i),
                             i * 1000));
  for (int i = 40; i > 20; --i)
    middle.push_back(message("$" + std::to_string(i), "@bob:kiv",
                             i == 30 ? "кино было хорошее" : "середина", i * 1000));
  for (int i = 20; i > 0; --i)
    oldest.push_back(
        message("$" + std::to_string(i), "@anna:kiv", i == 5 ? "про кино" : "начало", i * 1000));
  Json rules = Json::array();
  // The order of the rules is used elsewhere: without the failure, index 0 is the oldest page and
  // index 1 the middle one, and two tests slow them down by index. The rule without a token comes
  // last, behind those for particular pages.
  rules.push_back(historyRule(page(oldest), "p2"));
  if (middleFailsOnce) {
    // The failure is served once and stands before the good answer for the same token, so the
    // first request for p1 fails and the repeated one succeeds.
    Json fail = once("history", Json::array({{{"error", "unavailable"}}}));
    fail["match"] = {{"before", "p1"}};
    rules.push_back(fail);
  }
  rules.push_back(historyRule(page(middle, "p2"), "p1"));
  rules.push_back(historyRule(page(newest, "p1")));
  return rules;
}

// With matches the status is on the button that opens the results, otherwise on a plain label. The
// helper reads whichever of the two is in use.
QString statusOf(OrvoChat* view) {
  auto* text = child<QLabel>(view, "searchStatus");
  auto* button = child<QPushButton>(view, "searchResults");
  return button->isVisible() ? button->text() : text->text();
}

}  // namespace

TEST(ChatSearch, CountsAndStepsThroughMatchesInPagesNotYetLoaded) {
  ChatFixture f(searchRules());
  auto* s = f.open(f.inputs(), {760, 640});
  // A full screen: the older pages wait.
  ASSERT_TRUE(s->olderToken());
  // Counted after opening, so that the check below sees only reads caused by the search field
  // being open.
  const auto readsBefore = f.fake.requests("history").size();
  QTest::keyClick(f.view.get(), Qt::Key_F, Qt::ControlModifier);
  ASSERT_TRUE(s->searchOpen());
  auto* field = child<QLineEdit>(f.view.get(), "searchField");
  ASSERT_TRUE(field->hasFocus());
  EXPECT_EQ(statusOf(f.view.get()), "По всей переписке");
  EXPECT_FALSE(child<QToolButton>(f.view.get(), "searchOlder")->isEnabled());
  EXPECT_FALSE(child<QToolButton>(f.view.get(), "searchNewer")->isEnabled());
  spinFor(300);
  EXPECT_EQ(f.fake.requests("history").size(), readsBefore) << "an empty query reads nothing";

  typeText(field, QStringLiteral("  Кино "));
  // The search counts as running from the first key on, before the pause after typing is over. The
  // wait below can therefore not end too early on a search that has yet to start.
  EXPECT_TRUE(s->searchingHistory());
  ASSERT_TRUE(spinUntil([&] { return !s->searchingHistory(); }));
  EXPECT_FALSE(s->olderToken()) << "every page is read";
  // The blanks around the query and its case do not matter: "  Кино " finds "Идём в КИНО?" as well
  // as the two texts in lower case.
  EXPECT_EQ(statusOf(f.view.get()), "Найдено: 3");
  EXPECT_FALSE(s->center()) << "the timeline itself is not moved or filtered";
  EXPECT_EQ(s->history()->size(), 80);

  // Enter goes to the newest match, the up arrow further back, wrapping.
  QTest::keyClick(field, Qt::Key_Return);
  // Positions count from the newest match: $55 is 1, $30 is 2 and $5 is 3. Two steps back from $55
  // thus show "3 / 3", one more wraps to $55, and one step forward from there wraps to $5.
  EXPECT_EQ(s->highlighted(), QStringLiteral("$55"));
  EXPECT_EQ(statusOf(f.view.get()), "1 / 3");
  auto* older = child<QToolButton>(f.view.get(), "searchOlder");
  auto* newer = child<QToolButton>(f.view.get(), "searchNewer");
  older->click();
  EXPECT_EQ(s->highlighted(), QStringLiteral("$30"));
  older->click();
  EXPECT_EQ(statusOf(f.view.get()), "3 / 3");
  older->click();
  EXPECT_EQ(s->highlighted(), QStringLiteral("$55")) << "past the oldest wraps to the newest";
  newer->click();
  EXPECT_EQ(s->highlighted(), QStringLiteral("$5")) << "past the newest wraps to the oldest";

  // A new character clears the highlight.
  typeText(field, QStringLiteral(" "));
  // The added blank leaves the trimmed query the same, so there are still three matches. The
  // highlight goes all the same, because the text of the field has changed.
  EXPECT_FALSE(s->highlighted());
  EXPECT_EQ(statusOf(f.view.get()), "Найдено: 3");
  // With nothing highlighted the down arrow takes the oldest match.
  newer->click();
  EXPECT_EQ(statusOf(f.view.get()), "3 / 3");

  // The results dialog lists the quote lines, newest first; a row jumps.
  child<QPushButton>(f.view.get(), "searchResults")->click();
  auto* results = shown<QListWidget>(f.view.get(), "searchResultsList");
  ASSERT_TRUE(results);
  ASSERT_EQ(results->count(), 3);
  EXPECT_EQ(results->item(0)->text(), "Боб · Идём в КИНО?");
  // The oldest match was sent by @anna, the account of this session, so its line starts with "Вы"
  // and not with a name.
  EXPECT_EQ(results->item(2)->text(), "Вы · про кино");
  // The signal is emitted directly, so the row's place on screen does not matter here.
  emit results->itemClicked(results->item(1));
  ASSERT_TRUE(spinUntil([&] { return s->highlighted() == QStringLiteral("$30"); }));

  // Esc closes the search and forgets the query; reopening starts empty.
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_FALSE(s->searchOpen());
  EXPECT_FALSE(s->highlighted());
  s->openSearch();
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_EQ(s->searchFilter(), ChatSearchFilter{});
  EXPECT_EQ(statusOf(f.view.get()), "По всей переписке");
}

TEST(ChatSearch, AFailedPageInterruptsAndContinueResumesWithIt) {
  ChatFixture f(searchRules(true));
  auto* s = f.open(f.inputs(), {760, 640});
  s->openSearch();
  auto* field = child<QLineEdit>(f.view.get(), "searchField");
  // This word occurs only in $30, on the page that fails first. Without the repeated read nothing
  // could be found, so the single match at the end proves that the search took up that page again.
  typeText(field, QStringLiteral("было"));
  ASSERT_TRUE(spinUntil([&] { return !s->searchingHistory(); }));
  EXPECT_EQ(statusOf(f.view.get()), "Поиск прерван");
  auto* more = child<QToolButton>(f.view.get(), "searchContinue");
  ASSERT_TRUE(more->isVisible());
  more->click();
  // Waiting for the token to go as well makes sure the resumed search went past the repeated page
  // and read the oldest one too.
  ASSERT_TRUE(spinUntil([&] { return !s->searchingHistory() && !s->olderToken(); }));
  EXPECT_EQ(statusOf(f.view.get()), "Найдено: 1");
  EXPECT_FALSE(more->isVisible());
  // Each comparison adds 1 when it is true, so this counts the requests for that one page.
  int p1 = 0;
  for (const auto& r : f.fake.requests("history")) p1 += r.value("before", "") == "p1";
  EXPECT_EQ(p1, 2) << "the page that failed is read again";
}

TEST(ChatSearch, ANewQueryEndsTheOldBackgroundRead) {
  // Slow older pages: the first query's read is overtaken by a close.
  Json rules = searchRules();
  // The pause goes in front of the answer, so the worker receives the request at once and replies
  // 300 ms later. That leaves time to close the search while the page is still on its way.
  rules[0]["actions"].insert(rules[0]["actions"].begin(), Json{{"sleepMs", 300}});
  rules[1]["actions"].insert(rules[1]["actions"].begin(), Json{{"sleepMs", 300}});
  ChatFixture f(rules);
  auto* s = f.open(f.inputs(), {760, 640});
  s->openSearch();
  typeText(child<QLineEdit>(f.view.get(), "searchField"), QStringLiteral("кино"));
  // Closing has to wait until the request for the middle page has reached the worker. Closed any
  // earlier, the search might not have started to read at all.
  ASSERT_TRUE(spinUntil([&] {
    for (const auto& r : f.fake.requests("history"))
      if (r.value("before", "") == "p1") return true;
    return false;
  }));
  s->closeSearch();
  // The page already asked for is still taken in, and the token moves on from p1 to p2. The 200 ms
  // after that give a read of p2 the time to show up, should the closed search go on.
  ASSERT_TRUE(spinUntil([&] { return s->olderToken() == QStringLiteral("p2"); }));
  spinFor(200);
  int p2 = 0;
  for (const auto& r : f.fake.requests("history")) p2 += r.value("before", "") == "p2";
  EXPECT_EQ(p2, 0) << "the closed search read on";
  EXPECT_EQ(s->olderToken(), QStringLiteral("p2")) << "the page read stays loaded";
  EXPECT_FALSE(s->searchingHistory());
}

TEST(ChatSearch, ASecondQueryWhileOlderPagesAreReadStopsTheFirstRead) {
  // The middle page answers late, so the second query is typed while the
  // first query's read of it runs; it comes in before the second query's
  // pause after typing is over.
  Json rules = searchRules();
  rules[1]["actions"].insert(rules[1]["actions"].begin(), Json{{"sleepMs", 200}});
  ChatFixture f(rules);
  auto* s = f.open(f.inputs(), {760, 640});
  s->openSearch();
  auto* field = child<QLineEdit>(f.view.get(), "searchField");
  typeText(field, QStringLiteral("кино"));
  const auto reads = [&](const char* token) {
    int n = 0;
    for (const auto& r : f.fake.requests("history")) n += r.value("before", "") == token;
    return n;
  };
  ASSERT_TRUE(spinUntil([&] { return reads("p1") == 1; }));
  // A token of p1 means the middle page has not been taken in yet. On a very slow machine it may
  // be, and then the situation this test needs can no longer be made, so it is skipped and not
  // failed.
  if (s->olderToken() != QStringLiteral("p1") || reads("p2") > 0)
    GTEST_SKIP() << "the middle page was in before the second query could be typed";
  // Started before the keys are sent, so the time measured is at least the pause after the last of
  // them.
  QElapsedTimer typed;
  typed.start();
  field->selectAll();
  typeText(field, QStringLiteral("про"));
  EXPECT_TRUE(s->searchingHistory());
  // The running page ends and stays loaded, but the first query reads no
  // further: the next page waits for the second query's own pause after
  // typing (240 ms; a coarse timer may fire 5% early), however slow the
  // machine.
  ASSERT_TRUE(spinUntil([&] { return s->olderToken() == QStringLiteral("p2"); }));
  ASSERT_TRUE(spinUntil([&] { return reads("p2") > 0; }));
  // 240 ms less 5% is 228 ms, and 220 leaves a little room below that. A read started by the first
  // query would follow the arrival of the middle page directly, well before that.
  EXPECT_GE(typed.elapsed(), 220) << "the first query read on";

  ASSERT_TRUE(spinUntil([&] { return !s->searchingHistory(); }));
  EXPECT_FALSE(s->olderToken());
  // The second query searches the pages the first one had already brought in and asks only for the
  // page still missing.
  EXPECT_EQ(reads("p1"), 1);
  EXPECT_EQ(reads("p2"), 1) << "each page is read once";
  // Of all 80 messages only $5, "про кино", contains "про". Matches left over from the first query
  // would raise the count or add rows to the results.
  EXPECT_EQ(statusOf(f.view.get()), "Найдено: 1");
  child<QPushButton>(f.view.get(), "searchResults")->click();
  auto* results = shown<QListWidget>(f.view.get(), "searchResultsList");
  ASSERT_TRUE(results);
  ASSERT_EQ(results->count(), 1) << "none of the first query's matches";
  EXPECT_EQ(results->item(0)->text(), "Вы · про кино");
}

TEST(ChatSearch, FiltersDialog) {
  // One page without an older token, so the filters work on these four messages. Боб has one photo
  // and two texts, which gives the counts below: his texts are 2 and photos are 1.
  ChatFixture f(Json::array({historyRule(page(Json::array(
      {message("$4", "@bob:kiv", "фото", 4000,
               {{"attachment", {{"size", 10}, {"image", true}, {"mime", "image/png"}}}}),
       message("$3", "@anna:kiv", "моё", 3000), message("$2", "@bob:kiv", "текст Боба", 2000),
       message("$1", "@bob:kiv", "ещё текст", 1000)})))}));
  auto* s = f.open(f.inputs());
  s->openSearch();
  auto* filters = child<QToolButton>(f.view.get(), "searchFilters");

  struct Case {
    const char* what;
    const char* author;
    // The two filters applied below show that 1 stands for "text" and 3 for "photo". A new entry
    // in the middle of the drop-down shifts these numbers.
    int type;  // index in the drop-down
    bool dates;
    const char* button;
    ChatSearchFilter expected;
    const char* status;
  };
  ChatSearchFilter bobText;
  bobText.author = QStringLiteral("боб");
  bobText.type = QStringLiteral("text");
  ChatSearchFilter photos;
  photos.type = QStringLiteral("photo");
  const Case cases[] = {
      {"author with blanks and a kind", "  боб  ", 1, false, "Применить", bobText, "Найдено: 2"},
      {"blank author and a kind", "   ", 3, false, "Применить", photos, "Найдено: 1"},
      {"reset after changes", "анна", 2, true, "Сбросить", ChatSearchFilter{}, "По всей переписке"},
  };
  // The rounds share one chat, so the second starts with the filter of the first in force. The
  // last one changes author, kind and dates together and then resets, which has to bring back the
  // default filter and the idle status text.
  for (const auto& c : cases) {
    filters->click();
    auto* dialog = shown<ChatSearchFiltersDialog>(f.view.get(), "searchFiltersDialog");
    ASSERT_TRUE(dialog) << c.what;
    auto* author = child<QLineEdit>(dialog, "filterAuthor");
    // The field may already hold the author in force, so everything is selected and the typed text
    // replaces it.
    author->selectAll();
    typeText(author, QString::fromUtf8(c.author));
    child<QComboBox>(dialog, "filterType")->setCurrentIndex(c.type);
    if (c.dates) dialog->setDates(std::make_pair(QDate(2026, 5, 1), QDate(2026, 5, 3)));
    buttonNamed(dialog, QString::fromUtf8(c.button))->click();
    spinFor(20);
    EXPECT_EQ(s->searchFilter(), c.expected) << c.what;
    // After the reset there is neither a query nor a filter, so the status goes back to the idle
    // text and does not count all messages.
    EXPECT_EQ(statusOf(f.view.get()), QString::fromUtf8(c.status)) << c.what;
    EXPECT_EQ(filters->isChecked(), !(c.expected == ChatSearchFilter{})) << c.what;
  }

  // A new dialog shows the default filter; dates show and clear; Esc keeps
  // the chat's filter.
  filters->click();
  auto* dialog = shown<ChatSearchFiltersDialog>(f.view.get(), "searchFiltersDialog");
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(child<QLineEdit>(dialog, "filterAuthor")->text().isEmpty());
  EXPECT_EQ(child<QComboBox>(dialog, "filterType")->currentText(), "Все сообщения");
  auto* period = child<QPushButton>(dialog, "filterPeriod");
  EXPECT_EQ(period->text(), "Выбрать период");
  EXPECT_FALSE(child<QToolButton>(dialog, "clearDates")->isVisible());
  period->click();
  auto* picker = shown<DateRangeDialog>(dialog, "dateRangeDialog");
  ASSERT_TRUE(picker);
  auto* first = child<QCalendarWidget>(picker, "firstDay");
  EXPECT_EQ(first->minimumDate(), QDate(2010, 1, 1));
  EXPECT_EQ(first->maximumDate(), QDate::currentDate());
  // Both ends lie outside what the calendars allow, one day before the first date and five days
  // after today. They are moved to the nearest allowed day and not refused.
  picker->setRange(QDate(2009, 12, 31), QDate::currentDate().addDays(5));
  EXPECT_EQ(picker->range().first, QDate(2010, 1, 1)) << "a day before 2010 cannot be picked";
  EXPECT_EQ(picker->range().second, QDate::currentDate()) << "a day after today cannot be picked";
  picker->setRange(QDate(2026, 1, 5), QDate(2026, 2, 7));
  picker->accept();
  ASSERT_TRUE(spinUntil([&] { return dialog->dates().has_value(); }));
  EXPECT_EQ(period->text(), "Jan 5, 2026 – Feb 7, 2026");
  EXPECT_TRUE(child<QToolButton>(dialog, "clearDates")->isVisible());
  // The dates chosen so far exist only in the dialog. Escape drops them, and the chat keeps its
  // default filter, since nothing was applied.
  QTest::keyClick(dialog, Qt::Key_Escape);
  spinFor(20);
  EXPECT_EQ(s->searchFilter(), ChatSearchFilter{});

  // Dates applied, then taken away with "Убрать даты".
  filters->click();
  dialog = shown<ChatSearchFiltersDialog>(f.view.get(), "searchFiltersDialog");
  dialog->setDates(std::make_pair(QDate(2026, 5, 1), QDate(2026, 5, 1)));
  buttonNamed(dialog, QStringLiteral("Применить"))->click();
  spinFor(20);
  ASSERT_TRUE(s->searchFilter().dates);
  // The messages carry times of 1 to 4 seconds after the start of 1970, so a range in May 2026
  // leaves none of them.
  EXPECT_EQ(statusOf(f.view.get()), "Совпадений нет");
  filters->click();
  dialog = shown<ChatSearchFiltersDialog>(f.view.get(), "searchFiltersDialog");
  EXPECT_EQ(child<QPushButton>(dialog, "filterPeriod")->text(), "May 1, 2026 – May 1, 2026");
  child<QToolButton>(dialog, "clearDates")->click();
  buttonNamed(dialog, QStringLiteral("Применить"))->click();
  spinFor(20);
  EXPECT_FALSE(s->searchFilter().dates);
  EXPECT_EQ(s->searchFilter(), ChatSearchFilter{});
}

TEST(ChatSearch, SavedMessagesChipsSelectWhatIsFound) {
  const char* saved =
      R"([{"id":"!s:kiv","name":"Избранное","encrypted":true,"membership":"join","saved":true}])";
  // Two of the three messages hold a link, one with https and one with http. The link chip has to
  // find both and leave the plain note out.
  ChatFixture f(Json::array({historyRule(page(
                    Json::array({message("$3", "@anna:kiv", "https://kiv.example/x", 3000),
                                 message("$2", "@anna:kiv", "заметка", 2000),
                                 message("$1", "@anna:kiv", "http://kiv.example/y", 1000)})))}),
                saved);
  auto* s = f.open(f.inputs(QStringLiteral("!s:kiv")));
  s->openSearch();
  auto* strip = child<QWidget>(f.view.get(), "savedSearchActions");
  ASSERT_TRUE(strip->isVisible());
  EXPECT_TRUE(child<QPushButton>(f.view.get(), "savedType-all")->isChecked());
  EXPECT_FALSE(child<QPushButton>(f.view.get(), "savedType-gif")) << "no GIF chip";
  child<QPushButton>(f.view.get(), "savedType-links")->click();
  EXPECT_EQ(s->searchFilter().type, "links");
  auto* select = child<QPushButton>(f.view.get(), "selectFound");
  ASSERT_TRUE(select->isVisible());
  EXPECT_EQ(select->text(), "Выбрать найденные (2)");
  select->click();
  // Selected messages form a set, so the order in which they were found plays no part in this
  // comparison.
  EXPECT_EQ(s->selected(), (QSet<QString>{QStringLiteral("$3"), QStringLiteral("$1")}));
}

TEST(ChatSearch, ScreenshotOfTheSearchBarWithResults) {
  ChatFixture f(searchRules());
  auto* s = f.open(f.inputs(), {760, 640});
  s->openSearch();
  typeText(child<QLineEdit>(f.view.get(), "searchField"), QStringLiteral("кино"));
  ASSERT_TRUE(spinUntil([&] { return !s->searchingHistory(); }));
  QTest::keyClick(child<QLineEdit>(f.view.get(), "searchField"), Qt::Key_Return);
  spinFor(60);
  // QPixmap::save does not create folders and returns false when the folder is missing, so it is
  // made first. An existing one does no harm.
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  EXPECT_TRUE(f.view->grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/chat_search.png")));
}

namespace {

// A gate that keeps the view busy until it is opened.
struct Busy {
  // The view stays busy as long as a task given to run() has not ended, and this task ends only
  // when the gate is completed. A test can thus look at the busy view for as long as it likes,
  // without relying on a slow answer.
  std::shared_ptr<SharedResult<bool>> gate = std::make_shared<SharedResult<bool>>();
  std::shared_ptr<Outcome<bool>> done;
  explicit Busy(OrvoChatState* s) {
    // The copy gives the task its own share in the gate, so the task does not reach back into this
    // object.
    auto g = gate;
    QCoro::Task<> t = s->run([g]() -> QCoro::Task<> { co_await g->wait(); });
    done = launch(std::move(t));
  }
  // The gate has to open first. Waiting for the task before that would never end, as the task is
  // itself waiting for the gate.
  ~Busy() {
    gate->complete(true);
    finish(done);
  }
};

// The menu opens at a fixed point on screen, so the key alone decides which message it belongs to.
// When no menu shows in time the result is null.
QMenu* menuOf(ChatFixture& f, const char* key) {
  f.state()->openMenu(QString::fromLatin1(key), QPoint(200, 200));
  return shown<QMenu>(f.view.get(), "messageMenu");
}

// The menu is closed again and the event loop gets a few turns, so that the next search for a
// visible menu does not find this one. A missing menu gives a list with one telling text, which
// fails the comparison readably and does not crash.
QStringList menuTexts(ChatFixture& f, const char* key) {
  QMenu* menu = menuOf(f, key);
  if (!menu) return {QStringLiteral("no menu")};
  QStringList out = texts(menu);
  menu->close();
  spinFor(10);
  return out;
}

// $2 is the user's own message and $1 is from Боб. Most menu tests need just this difference, as
// editing is offered for one's own text and not for the partner's.
Json two() {
  return Json::array({message("$2", "@anna:kiv", "моё сообщение", 2000),
                      message("$1", "@bob:kiv", "сообщение Боба", 1000)});
}

}  // namespace

TEST(MessageMenu, ShowsOnlyWhatTheChatAndTheRightsAllow) {
  // Each row takes something away from the first or changes it. The partner's text cannot be
  // edited; a protected chat has no forwarding and no saving; a busy one keeps the bookmark and
  // deleting; the saved messages have a tag in place of saving; a read-only channel has no reply
  // and no edit.
  struct Case {
    const char* what;
    const char* rooms;
    const char* room;
    const char* key;
    bool protectedPeer;
    bool busy;
    QStringList entries;
  } cases[] = {
      {"own text", kBobRoom, "!bob:kiv", "$2", false, false,
       list({"Ответить", "Редактировать", "Выбрать сообщение", "Переслать…", "В избранное",
             "Добавить закладку", "Удалить…"})},
      {"the partner's text", kBobRoom, "!bob:kiv", "$1", false, false,
       list({"Ответить", "Выбрать сообщение", "Переслать…", "В избранное", "Добавить закладку",
             "Удалить…"})},
      {"protected chat", kBobRoom, "!bob:kiv", "$2", true, false,
       list({"Ответить", "Редактировать", "Выбрать сообщение", "Добавить закладку", "Удалить…"})},
      {"busy", kBobRoom, "!bob:kiv", "$2", false, true, list({"Добавить закладку", "Удалить…"})},
      {"saved messages",
       R"([{"id":"!s:kiv","name":"Избранное","encrypted":true,"membership":"join","saved":true}])",
       "!s:kiv", "$2", false, false,
       list({"Ответить", "Редактировать", "Выбрать сообщение", "Переслать…", "Метка…",
             "Добавить закладку", "Удалить…"})},
      {"saved messages while busy",
       R"([{"id":"!s:kiv","name":"Избранное","encrypted":true,"membership":"join","saved":true}])",
       "!s:kiv", "$2", false, true, list({"Метка…", "Добавить закладку", "Удалить…"})},
      {"read-only channel",
       R"([{"id":"!n:kiv","name":"Новости","encrypted":true,"membership":"join","group":true,"canPost":false}])",
       "!n:kiv", "$2", false, false,
       list({"Выбрать сообщение", "Переслать…", "В избранное", "Добавить закладку", "Удалить…"})},
  };
  for (const auto& c : cases) {
    // The answer about the group gives no right to pin, so the channel's menu has no pin entry.
    // The one-to-one rows use the same rules.
    Json rules = Json::array(
        {historyRule(page(two())), rule("groupInfo", Json::array({answer(groupInfo(false))}))});
    if (c.protectedPeer)
      rules.push_back(rule("directory", Json::array({answer({{"protected", true}})})));
    ChatFixture f(rules, c.rooms);
    auto* s = f.open(f.inputs(QString::fromLatin1(c.room)));
    if (c.protectedPeer) {
      // The protection arrives with the directory answer, after the chat is already open. A menu
      // opened before that would still offer forwarding.
      ASSERT_TRUE(spinUntil([&] { return s->peerProtected(); })) << c.what;
    }
    // Declared after the chat fixture, so it is destroyed first: the gate opens and the task ends
    // while the view still exists.
    std::optional<Busy> busy;
    if (c.busy) busy.emplace(s);
    EXPECT_EQ(menuTexts(f, c.key), c.entries) << c.what;
    if (c.busy) {
      // "Удалить…" is listed while busy, and then does nothing.
      trigger(menuOf(f, c.key), QStringLiteral("delete"));
      spinFor(30);
      // A hidden dialog of that name may exist, so only a visible one counts as having asked.
      bool asked = false;
      for (auto* d : f.view->findChildren<QDialog*>(QStringLiteral("deleteDialog")))
        asked = asked || d->isVisible();
      EXPECT_FALSE(asked) << c.what;
    }
  }
}

TEST(MessageMenu, TheTextMenuAndCopyingPlainText) {
  // The body holds tags and an ampersand, so that text read as markup or copied as HTML would
  // differ from what was sent.
  ChatFixture f(Json::array({historyRule(page(
      Json::array({message("$3", "@bob:kiv", "<b>жирный</b> & текст", 3000),
                   message("$2", "@anna:kiv", "моё", 2000,
                           {{"attachment", {{"size", 10}, {"mime", "application/pdf"}}}})})))}));
  auto* s = f.open(f.inputs());
  s->messageMenu(QStringLiteral("$3"), QPoint(100, 100));
  auto* menu = shown<QMenu>(f.view.get(), "textMenu");
  ASSERT_TRUE(menu);
  EXPECT_EQ(texts(menu), list({"Ответить", "Выбрать сообщение", "Переслать…", "Удалить…",
                               "Копировать", "Выделить всё"}));
  // Nothing is selected at this point, so copying takes the whole body of the message.
  trigger(menu, QStringLiteral("copy"));
  EXPECT_EQ(QApplication::clipboard()->text(), "<b>жирный</b> & текст");
  EXPECT_FALSE(QApplication::clipboard()->mimeData()->hasHtml());
  // "Выделить всё", then the copy key: the same plain text.
  QApplication::clipboard()->clear();
  s->messageMenu(QStringLiteral("$3"), QPoint(100, 100));
  trigger(shown<QMenu>(f.view.get(), "textMenu"), QStringLiteral("selectAll"));
  EXPECT_EQ(f.timeline()->selectedText(QStringLiteral("$3")), "<b>жирный</b> & текст");
  QTest::keySequence(f.timeline(), QKeySequence::Copy);
  EXPECT_EQ(QApplication::clipboard()->text(), "<b>жирный</b> & текст");
  // An attachment's right click opens the message menu instead.
  s->messageMenu(QStringLiteral("$2"), QPoint(100, 100));
  EXPECT_TRUE(shown<QMenu>(f.view.get(), "messageMenu"));
}

TEST(MessageMenu, EachActionSendsItsRequest) {
  // Only these three operations are answered. The send and delete rules have no limit, so every
  // part of the test compares the count with the one before its action or looks at the last
  // request.
  Json rules = Json::array({
      historyRule(
          page(Json::array({message("$3", "@anna:kiv", "ещё моё", 3000), two()[0], two()[1]}))),
      rule("send", Json::array({answer("$new")})),
      rule("deleteMessage", Json::array({answer(nullptr)})),
  });
  ChatFixture f(rules);
  auto* s = f.open(f.inputs());
  auto* composer = s->composer();

  // Reply: the next text goes out as a reply.
  trigger(menuOf(f, "$1"), QStringLiteral("reply"));
  ASSERT_TRUE(s->replyTo());
  // The number passed with the text is its length, 7 for "отвечаю". The other calls in these tests
  // follow the same rule, for example 16 for "моё исправленное".
  composer->setText(QStringLiteral("отвечаю"), 7);
  finish(launch(composer->send()));
  ASSERT_TRUE(spinUntil([&] { return !f.fake.requests("send").empty(); }));
  Json sent = f.fake.requests("send").back();
  EXPECT_EQ(sent["replyTo"], "$1");
  EXPECT_EQ(sent["body"], "отвечаю");

  // Edit: the body goes into the composer; the send edits.
  composer->setText(QStringLiteral("черновик"), 8);
  trigger(menuOf(f, "$2"), QStringLiteral("edit"));
  // The draft typed just before gives way to the body of the message, so what is sent next is an
  // edit of $2 and not the draft.
  EXPECT_EQ(composer->text(), "моё сообщение");
  composer->setText(QStringLiteral("моё исправленное"), 16);
  const auto sends = f.fake.requests("send").size();
  finish(launch(composer->send()));
  ASSERT_TRUE(spinUntil([&] { return f.fake.requests("send").size() > sends; }));
  sent = f.fake.requests("send").back();
  EXPECT_EQ(sent["editOf"], "$2");
  EXPECT_EQ(sent["body"], "моё исправленное");

  // Delete one: for me only sends nothing, for everyone asks the worker.
  struct DeleteCase {
    const char* key;
    const char* button;
    // The requests this one case may add, not a total. Deleting for oneself is done on this side
    // and adds none; deleting for everyone adds one.
    size_t requests;
  } deletes[] = {{"$3", "Только у меня", 0}, {"$2", "У всех", 1}};
  for (const auto& c : deletes) {
    const auto before = f.fake.requests("deleteMessage").size();
    trigger(menuOf(f, c.key), QStringLiteral("delete"));
    auto* dialog = shown<QDialog>(f.view.get(), "deleteDialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(child<QLabel>(dialog, "deleteTitle")->text(), "Удалить сообщение?");
    buttonNamed(dialog, QString::fromUtf8(c.button))->click();
    // Both ways of deleting end with the message leaving the timeline, so that is what the test
    // waits for before it counts the requests.
    ASSERT_TRUE(spinUntil([&] { return !f.ids().contains(QString::fromLatin1(c.key)); })) << c.key;
    EXPECT_EQ(f.fake.requests("deleteMessage").size() - before, c.requests) << c.key;
  }
  EXPECT_EQ(f.fake.requests("deleteMessage").back()["event"], "$2");

  // The partner's message in a one-to-one chat: only for me.
  trigger(menuOf(f, "$1"), QStringLiteral("delete"));
  auto* dialog = shown<QDialog>(f.view.get(), "deleteDialog");
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(buttonNamed(dialog, QStringLiteral("Только у меня")));
  EXPECT_FALSE(buttonNamed(dialog, QStringLiteral("У всех")));
  buttonNamed(dialog, QStringLiteral("Отмена"))->click();
  spinFor(20);
  EXPECT_TRUE(f.ids().contains(QStringLiteral("$1")));

  // Bookmark: kept in the persisted state, the label follows.
  trigger(menuOf(f, "$1"), QStringLiteral("bookmark"));
  EXPECT_TRUE(f.session->hasBookmark(f.room(), QStringLiteral("$1")));
  EXPECT_TRUE(menuTexts(f, "$1").contains(QStringLiteral("Убрать закладку")));
  // The stored bookmark keeps the text together with the id, so it can be shown without finding
  // the message again.
  EXPECT_EQ(f.session->bookmarks(f.room()).value(0).second, "сообщение Боба");
}

TEST(MessageMenu, DeletingSeveralCountsFailuresAndKeepsThemSelected) {
  Json events =
      Json::array({message("$3", "@anna:kiv", "три", 3000), message("$2", "@anna:kiv", "два", 2000),
                   message("$1", "@anna:kiv", "один", 1000)});
  // The three answers are used in order: success, failure, success. As the messages are deleted
  // oldest first, $1 goes, $2 fails and $3 still goes, so one failure does not stop the rest. That
  // gives "2 из 3", with $2 left both in the timeline and selected.
  ChatFixture f(
      Json::array({historyRule(page(events)), once("deleteMessage", Json::array({answer(nullptr)})),
                   once("deleteMessage", Json::array({{{"error", "unavailable"}}})),
                   rule("deleteMessage", Json::array({answer(nullptr)}))}));
  auto* s = f.open(f.inputs());
  // Selected in an order that is neither oldest nor newest first, so that the order of the
  // requests below cannot simply repeat the order of selection.
  for (const char* key : {"$3", "$1", "$2"}) trigger(menuOf(f, key), QStringLiteral("select"));
  EXPECT_EQ(s->selected().size(), 3);
  // The first choice takes $2 out of the selection and the second puts it back, so the count is
  // three again.
  trigger(menuOf(f, "$2"), QStringLiteral("select"));
  trigger(menuOf(f, "$2"), QStringLiteral("select"));
  EXPECT_EQ(s->selected().size(), 3) << "selecting twice leaves the selection as it was";
  child<QToolButton>(f.view.get(), "selectionActions")->click();
  auto* menu = shown<QMenu>(f.view.get(), "selectionMenu");
  ASSERT_TRUE(menu);
  EXPECT_EQ(texts(menu), list({"Переслать…", "В избранное…", "Удалить…"}));
  trigger(menu, QStringLiteral("delete"));
  auto* dialog = shown<QDialog>(f.view.get(), "deleteDialog");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(child<QLabel>(dialog, "deleteTitle")->text(), "Удалить выбранные сообщения?");
  buttonNamed(dialog, QStringLiteral("У всех"))->click();
  // The status alone is not enough to wait for. The view also has to be idle, or the selection
  // might be read before the whole run is over.
  ASSERT_TRUE(spinUntil([&] { return !s->busy() && s->status(); }));
  EXPECT_EQ(s->status(), QStringLiteral("Удалено 2 из 3. Остальные можно удалить повторно."));
  QStringList order;
  for (const auto& r : f.fake.requests("deleteMessage"))
    order << QString::fromStdString(r["event"].get<std::string>());
  EXPECT_EQ(order, list({"$1", "$2", "$3"})) << "oldest first";
  EXPECT_EQ(s->selected(), QSet<QString>{QStringLiteral("$2")});
  EXPECT_EQ(f.ids(), list({"$2"}));
}

TEST(MessageMenu, PinningInAGroupAndDeletingWithoutTheRight) {
  // $1 is pinned from the start and $2 is not, so one chat shows both labels of the pin entry.
  const char* rooms =
      R"([{"id":"!g:kiv","name":"Друзья","encrypted":true,"membership":"join","group":true,
          "members":2,"pinned":["$1"]}])";
  ChatFixture f(Json::array({historyRule(page(two())),
                             rule("groupInfo", Json::array({answer(groupInfo(true))})),
                             rule("groupPin", Json::array({answer(nullptr)}))}),
                rooms);
  auto* s = f.open(f.inputs(QStringLiteral("!g:kiv")));
  // Pin entries depend on the rights in the group answer, so the menu is opened only once that has
  // come in.
  ASSERT_TRUE(spinUntil([&] { return s->group().has_value(); }));
  EXPECT_TRUE(menuTexts(f, "$1").contains(QStringLiteral("Открепить")));
  EXPECT_TRUE(menuTexts(f, "$2").contains(QStringLiteral("Закрепить")));

  trigger(menuOf(f, "$1"), QStringLiteral("pin"));
  ASSERT_TRUE(spinUntil([&] { return f.fake.requests("groupPin").size() == 1; }));
  Json unpin = f.fake.requests("groupPin")[0];
  EXPECT_EQ(unpin["event"], "$1");
  EXPECT_EQ(unpin["pinned"], false);
  // Unpinning has no duration. It is sent at once, without the dialog, and without the field.
  EXPECT_FALSE(unpin.contains("minutes"));

  struct PinCase {
    const char* choice;
    // Null means no time limit. The others are minutes: a week is 7 × 24 × 60 = 10080 and an hour
    // is 60.
    Json minutes;
  } pins[] = {{"Без срока", nullptr}, {"На неделю", 10080}, {"На час", 60}};
  for (const auto& c : pins) {
    // The menu of a busy chat is shorter, so the previous request has to be over before the next
    // menu opens.
    ASSERT_TRUE(spinUntil([&] { return !s->busy(); }));
    const auto before = f.fake.requests("groupPin").size();
    trigger(menuOf(f, "$2"), QStringLiteral("pin"));
    auto* dialog = shown<QDialog>(f.view.get(), "pinDurationDialog");
    ASSERT_TRUE(dialog) << c.choice;
    buttonNamed(dialog, QString::fromUtf8(c.choice))->click();
    ASSERT_TRUE(spinUntil([&] { return f.fake.requests("groupPin").size() > before; }));
    Json line = f.fake.requests("groupPin").back();
    EXPECT_EQ(line["event"], "$2") << c.choice;
    EXPECT_EQ(line["pinned"], true) << c.choice;
    // A request without the field and one with null are counted as the same thing here: both mean
    // no limit.
    EXPECT_EQ(line.contains("minutes") ? line["minutes"] : Json(nullptr), c.minutes) << c.choice;
  }

  // Without the right to redact, a mix of own and others' messages is
  // deleted for me only; own messages alone for everyone too.
  ASSERT_TRUE(spinUntil([&] { return !s->busy(); }));
  // $1 is from Боб and $2 is the user's own, and groupInfo(true) leaves the right to redact off.
  // One message from somebody else is enough to take "У всех" away for the whole group of
  // messages.
  struct Mix {
    std::vector<const char*> keys;
    bool everyone;
  } mixes[] = {{{"$1", "$2"}, false}, {{"$2"}, true}};
  for (const auto& m : mixes) {
    QList<ChatMessage> messages;
    for (const auto& msg : *s->history())
      for (const char* k : m.keys)
        if (msg.id == QString::fromLatin1(k)) messages.append(msg);
    // The call waits for its own dialog, so it is launched and not waited for at once. The dialog
    // is rejected first and the flow finished after that; the other way round the test would hang.
    auto flow = launch(s->deleteMessages(messages));
    auto* dialog = shown<QDialog>(f.view.get(), "deleteDialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(buttonNamed(dialog, QStringLiteral("У всех")) != nullptr, m.everyone);
    EXPECT_TRUE(buttonNamed(dialog, QStringLiteral("Только у меня")));
    dialog->reject();
    finish(flow);
  }
}

TEST(MessageMenu, SavedMessageTags) {
  const char* saved =
      R"([{"id":"!s:kiv","name":"Избранное","encrypted":true,"membership":"join","saved":true}])";
  ChatFixture f(Json::array({historyRule(page(two()))}), saved);
  auto* s = f.open(f.inputs(QStringLiteral("!s:kiv")));
  const QString key = QStringLiteral("saved-tag/$2");
  // The rows run one after another on the same message. 41 letters are cut to 40, blanks alone
  // store nothing, and " работа " is trimmed. The last row removes that tag again, whatever the
  // field holds at that moment.
  struct Case {
    QString typed;
    const char* button;
    QString stored;
  } cases[] = {
      {QString(41, QLatin1Char('x')), "Сохранить", QString(40, QLatin1Char('x'))},
      {QStringLiteral("   "), "Сохранить", QString()},
      {QStringLiteral(" работа "), "Сохранить", QStringLiteral("работа")},
      {QStringLiteral("ещё"), "Удалить метку", QString()},
  };
  for (const auto& c : cases) {
    trigger(menuOf(f, "$2"), QStringLiteral("tag"));
    auto* dialog = shown<QDialog>(f.view.get(), "savedTagDialog");
    ASSERT_TRUE(dialog);
    auto* field = child<QLineEdit>(dialog, "tagField");
    // The field opens with the tag stored by the row before, so it is selected first and the new
    // text does not join the old.
    field->selectAll();
    typeText(field, c.typed);
    buttonNamed(dialog, QString::fromUtf8(c.button))->click();
    spinFor(20);
    EXPECT_EQ(f.session->contactField(s->room(), key), c.stored) << c.typed.toStdString();
  }
  // The field shows the current tag.
  f.session->setContactField(s->room(), key, QStringLiteral("дом"));
  trigger(menuOf(f, "$2"), QStringLiteral("tag"));
  auto* dialog = shown<QDialog>(f.view.get(), "savedTagDialog");
  EXPECT_EQ(child<QLineEdit>(dialog, "tagField")->text(), "дом");
  // The counter shows the letters used out of the 40 allowed: "дом" has three.
  EXPECT_EQ(child<QLabel>(dialog, "tagCounter")->text(), "3/40");
  dialog->reject();
}

TEST(MessageMenu, ScreenshotOfTheMessageMenu) {
  ChatFixture f(Json::array({historyRule(page(two()))}));
  // The entry height checked below and the look in the picture come from the theme, so it is
  // applied before the view opens.
  ui::Theme::applyApplicationWide();
  f.open(f.inputs(), {760, 560});
  f.state()->openMenu(QStringLiteral("$2"), f.view->mapToGlobal(QPoint(420, 200)));
  auto* menu = shown<QMenu>(f.view.get(), "messageMenu");
  ASSERT_TRUE(menu);
  spinFor(30);
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  EXPECT_EQ(menu->actionGeometry(menu->actions()[0]).height(), 48);
  EXPECT_TRUE(menu->grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/message_menu.png")));
  menu->close();
  // The style sheet belongs to the application object, which later tests in the same process
  // share. Clearing it keeps their sizes and colours independent of this test.
  qApp->setStyleSheet(QString());
}

TEST(DeviceCode, TheTypedCodeGoesToTheWorkerAsTyped) {
  const std::string right = "abcd 0123 4567 89ab cdef 0123 4567 89ab";
  Json rules = Json::array(
      {historyRule(page(two())), rule("verify", Json::array({{{"error", "code mismatch"}}}))});
  // This limits the refusal to the code "0000". The general rule added after it accepts every
  // other code.
  rules[1]["match"] = {{"code", "0000"}};
  rules.push_back(rule("verify", Json::array({answer(nullptr)})));
  ChatFixture f(rules);
  auto* s = f.open(f.inputs());
  struct Case {
    std::string typed;
    bool enter;
    bool cancel;
    // A running total and not a number per row: the cancelled third row adds nothing, so it stays
    // at 2.
    size_t requests;
    const char* status;
  } cases[] = {
      {"0000", false, false, 1, "Код устройства не совпал."},
      {right, true, false, 2, "Устройство собеседника подтверждено."},
      {"ffff", false, true, 2, nullptr},
  };
  for (const auto& c : cases) {
    // verify() waits for the dialog, so it is launched in the background and finished only after
    // the dialog has been answered or cancelled.
    auto flow = launch(s->verify());
    auto* dialog = shown<PeerCodeDialog>(f.view.get(), "peerCodeDialog");
    ASSERT_TRUE(dialog);
    auto* field = child<QLineEdit>(dialog, "peerCode");
    EXPECT_EQ(dialog->focusWidget(), field);
    typeText(field, QString::fromStdString(c.typed));
    if (c.cancel)
      child<QPushButton>(dialog, "cancelCode")->click();
    else if (c.enter)
      QTest::keyClick(field, Qt::Key_Return);
    else
      child<QPushButton>(dialog, "checkCode")->click();
    finish(flow);
    EXPECT_EQ(f.fake.requests("verify").size(), c.requests) << c.typed;
    // The cancelled row has no text to expect, and the status line is not looked at for it.
    if (c.status) {
      EXPECT_EQ(s->status(), QString::fromUtf8(c.status)) << c.typed;
    }
  }
  // The cancelled row sent nothing, so the last request is still that of the second row. Its code
  // keeps the blanks between the groups of four.
  const Json line = f.fake.requests("verify").back();
  EXPECT_EQ(line["code"], right) << "passed on unchanged";
  EXPECT_EQ(line["room"], "!bob:kiv");
}

TEST(DeviceCode, TheTrustFailureOffersTheCheck) {
  // The refused send is what marks the partner's device as changed. A code the worker then accepts
  // has to clear that mark again, which the last check looks at.
  ChatFixture f(Json::array({historyRule(page(two())),
                             rule("send", Json::array({{{"error", "device trust changed"}}})),
                             rule("verify", Json::array({answer(nullptr)}))}));
  auto* s = f.open(f.inputs());
  s->composer()->setText(QStringLiteral("привет"), 6);
  finish(launch(s->composer()->send()));
  ASSERT_TRUE(spinUntil([&] { return s->trustChanged(); }));
  auto* check = child<QPushButton>(f.view.get(), "statusAction");
  ASSERT_TRUE(check->isVisible());
  EXPECT_EQ(check->text(), "Сверить ключ");
  EXPECT_TRUE(check->isEnabled());
  check->click();
  auto* dialog = shown<PeerCodeDialog>(f.view.get(), "peerCodeDialog");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(child<QLabel>(dialog, "peerCodeHint")->text(),
            "Попроси собеседника открыть «Настройки → Мои устройства». Сверь код с ним по "
            "звонку или при личной встрече.");
  typeText(child<QLineEdit>(dialog, "peerCode"), QStringLiteral("1234"));
  QTest::keyClick(child<QLineEdit>(dialog, "peerCode"), Qt::Key_Return);
  ASSERT_TRUE(spinUntil(
      [&] { return s->status() == QStringLiteral("Устройство собеседника подтверждено."); }));
  EXPECT_FALSE(s->trustChanged());
}

// A send refused until this computer is confirmed opens "Мои устройства"
// once the account dialogs are there, and stays disabled before.
TEST(DeviceCode, AnUnconfirmedOwnDeviceOpensMyDevices) {
  ChatFixture f(Json::array(
      {historyRule(page(two())), rule("send", Json::array({{{"error", "confirm own device"}}}))}));
  auto& dialogs = ShellDialogs::instance();
  // The hooks are one shared object that outlives this test. The replacement below refers to local
  // variables of the test, so the old hook has to be put back before they are gone.
  const auto kept = dialogs.accountSecurity;
  int opened = 0;
  dialogs.accountSecurity = [&](QWidget*, OrvoSession* session) {
    EXPECT_EQ(session, f.session.get());
    ++opened;
  };
  auto* s = f.open(f.inputs());
  s->composer()->setText(QStringLiteral("привет"), 6);
  finish(launch(s->composer()->send()));
  auto* button = child<QPushButton>(f.view.get(), "statusAction");
  ASSERT_TRUE(spinUntil([&] { return button->isVisible(); }));
  EXPECT_EQ(button->text(), "Мои устройства");
  ASSERT_TRUE(button->isEnabled());
  button->click();
  EXPECT_EQ(opened, 1);
  dialogs.accountSecurity = kept;
}

namespace {

// Each room stands for one rule of the destination list: two people who can be chosen, a server
// that leads to its channels, a group where the user cannot post and that is left out, and the
// saved messages with a row of their own.
const char* kForwardRooms = R"([
  {"id":"!bob:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"},
  {"id":"!eva:kiv","name":"Ева","encrypted":true,"membership":"join","peer":"@eva:kiv"},
  {"id":"!srv:kiv","name":"Клуб","encrypted":true,"membership":"join","server":true},
  {"id":"!ro:kiv","name":"Объявления","encrypted":true,"membership":"join","group":true,"canPost":false},
  {"id":"!s:kiv","name":"Избранное","encrypted":true,"membership":"join","saved":true}])";

// Tests replace or pick these rules by position: 1 is forwarding and 4 the channels, so a new rule
// belongs at the end. The third channel points to a room that is not in the list above, which
// makes it a private channel the user is not in.
Json forwardRules(Json forwardActions = Json::array({answer(nullptr)})) {
  Json channels = {{"textChannels",
                    Json::array({{{"id", "general"}, {"name", "общий"}},
                                 {{"id", "c2"}, {"name", "новости"}},
                                 {{"id", "c3"}, {"name", "тайный"}, {"childRoom", "!c3:kiv"}}})}};
  return Json::array({historyRule(page(Json::array({message("$3", "@bob:kiv", "третье", 3000),
                                                    message("$2", "@anna:kiv", "второе", 2000),
                                                    message("$1", "@bob:kiv", "первое", 1000)}))),
                      rule("forward", std::move(forwardActions)),
                      rule("send", Json::array({answer("$c")})),
                      rule("savedRoom", Json::array({answer("!s:kiv")})),
                      rule("voiceChannels", Json::array({answer(channels)}))});
}

// Labels come in the order in which the rows are found, and the tests compare that order as well.
// isHidden is asked rather than isVisible, so a row counts unless it was hidden itself.
QStringList rowLabels(QWidget* dialog, const char* name) {
  QStringList out;
  // Rows just added show at the next turn of the event loop; rows taken
  // away are hidden at once.
  QApplication::processEvents();
  for (auto* r : dialog->findChildren<ClickableRow*>(QString::fromLatin1(name)))
    if (!r->isHidden()) out << r->accessibleName();
  return out;
}

// Rows have no button text to look for, so their accessible name serves as the label.
ClickableRow* rowNamed(QWidget* dialog, const QString& label) {
  QApplication::processEvents();
  for (auto* r : dialog->findChildren<ClickableRow*>())
    if (!r->isHidden() && r->accessibleName() == label) return r;
  return nullptr;
}

void click(QWidget* w) {
  ASSERT_TRUE(w);
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
}

}  // namespace

TEST(Forwarding, ToAChatAChannelAndTheSavedMessages) {
  // The three parts share one fake worker, and the counts run on: 1 forward, then 3, then 4; 1
  // comment, then 2, then still 2. A change in an early part moves the numbers and indexes of the
  // later ones.
  ChatFixture f(forwardRules(), kForwardRooms);
  auto* s = f.open(f.inputs());

  // One message with a comment to a chat.
  trigger(menuOf(f, "$1"), QStringLiteral("forward"));
  auto* dialog = shown<ForwardDestinationDialog>(f.view.get(), "forwardDialog");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(child<QLabel>(dialog, "previewTitle")->text(), "Предпросмотр");
  EXPECT_EQ(child<QLabel>(dialog, "previewLines")->text(), "первое");
  EXPECT_EQ(dialog->focusWidget(), child<QLineEdit>(dialog, "forwardSearch"));
  // These are compared before anything was forwarded, so there are no recent rows yet and both
  // people are still among the chats.
  EXPECT_EQ(rowLabels(dialog, "chatRow"), list({"Боб", "Ева"}))
      << "no read-only group, no saved room among the chats";
  EXPECT_EQ(rowLabels(dialog, "serverRow"), list({"Клуб"}));
  EXPECT_EQ(rowLabels(dialog, "savedRow"), list({"Избранное"}));
  // The comment goes out trimmed, as a message of its own to the same destination, after the
  // forwarded one and not as a part of it.
  typeText(child<QPlainTextEdit>(dialog, "forwardComment"), QStringLiteral("  глянь  "));
  click(rowNamed(dialog, QStringLiteral("Ева")));
  ASSERT_TRUE(spinUntil([&] { return s->notice() == QStringLiteral("Сообщение переслано"); }));
  ASSERT_EQ(f.fake.requests("forward").size(), 1u);
  Json line = f.fake.requests("forward")[0];
  EXPECT_EQ(line["room"], "!bob:kiv");
  EXPECT_EQ(line["event"], "$1");
  EXPECT_EQ(line["destination"], "!eva:kiv");
  EXPECT_EQ(line["includeAuthor"], true);
  EXPECT_FALSE(line.contains("destinationChannel"));
  ASSERT_EQ(f.fake.requests("send").size(), 1u);
  EXPECT_EQ(f.fake.requests("send")[0]["room"], "!eva:kiv");
  EXPECT_EQ(f.fake.requests("send")[0]["body"], "глянь");
  // A finished forward puts its destination on the recent list, which the next dialog then shows
  // above the chats.
  EXPECT_EQ(f.session->recentForwards(), list({"!eva:kiv"}));

  // Two selected messages, oldest first, to a server channel; the author
  // box off; a private channel the user is not in is not offered.
  trigger(menuOf(f, "$3"), QStringLiteral("select"));
  trigger(menuOf(f, "$2"), QStringLiteral("select"));
  child<QToolButton>(f.view.get(), "selectionActions")->click();
  trigger(shown<QMenu>(f.view.get(), "selectionMenu"), QStringLiteral("forward"));
  dialog = shown<ForwardDestinationDialog>(f.view.get(), "forwardDialog");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(child<QLabel>(dialog, "previewTitle")->text(), "Сообщений: 2");
  // The messages were selected newest first, and still the preview and the requests below have the
  // older one first.
  EXPECT_EQ(child<QLabel>(dialog, "previewLines")->text(), "второе\nтретье");
  EXPECT_EQ(rowLabels(dialog, "recentRow"), list({"Ева"}));
  EXPECT_EQ(rowLabels(dialog, "chatRow"), list({"Боб"})) << "a recent chat is listed once";
  child<QCheckBox>(dialog, "includeAuthor")->setChecked(false);
  typeText(child<QPlainTextEdit>(dialog, "forwardComment"), QStringLiteral("для клуба"));
  click(rowNamed(dialog, QStringLiteral("Клуб")));
  // The channels come from the worker, so the rows are there only after the answer. Until then the
  // dialog still shows the first view.
  ASSERT_TRUE(spinUntil([&] { return dialog->server().has_value(); }));
  EXPECT_EQ(rowLabels(dialog, "channelRow"), list({"общий", "новости"}));
  typeText(child<QLineEdit>(dialog, "forwardSearch"), QStringLiteral("НОВ"));
  // The query ignores case and narrows the channels of the open server: "НОВ" leaves "новости" and
  // hides "общий".
  EXPECT_EQ(rowLabels(dialog, "channelRow"), list({"новости"}));
  click(rowNamed(dialog, QStringLiteral("новости")));
  ASSERT_TRUE(spinUntil([&] { return s->notice() == QStringLiteral("Переслано сообщений: 2"); }));
  ASSERT_EQ(f.fake.requests("forward").size(), 3u);
  EXPECT_EQ(f.fake.requests("forward")[1]["event"], "$2");
  EXPECT_EQ(f.fake.requests("forward")[2]["event"], "$3");
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(f.fake.requests("forward")[i]["destination"], "!srv:kiv");
    EXPECT_EQ(f.fake.requests("forward")[i]["destinationChannel"], "c2");
    EXPECT_EQ(f.fake.requests("forward")[i]["includeAuthor"], false);
  }
  ASSERT_EQ(f.fake.requests("send").size(), 2u);
  EXPECT_EQ(f.fake.requests("send")[1]["room"], "!srv:kiv");
  EXPECT_EQ(f.fake.requests("send")[1]["channel"], "c2");
  EXPECT_EQ(f.fake.requests("send")[1]["body"], "для клуба");
  EXPECT_TRUE(s->selected().isEmpty());
  // The newest destination comes first. A server channel is kept as the room and the channel id
  // with a slash between them, a plain chat as the room alone.
  EXPECT_EQ(f.session->recentForwards(), list({"!srv:kiv/c2", "!eva:kiv"}));

  // "В избранное": cancelling forwards nothing; confirming never comments.
  trigger(menuOf(f, "$1"), QStringLiteral("saved"));
  auto* confirm = shown<QDialog>(f.view.get(), "savedForwardDialog");
  ASSERT_TRUE(confirm);
  child<QPushButton>(confirm, "cancelSaved")->click();
  spinFor(30);
  EXPECT_EQ(f.fake.requests("forward").size(), 3u);
  trigger(menuOf(f, "$1"), QStringLiteral("saved"));
  confirm = shown<QDialog>(f.view.get(), "savedForwardDialog");
  ASSERT_TRUE(confirm);
  EXPECT_TRUE(child<QCheckBox>(confirm, "includeAuthor")->isChecked());
  child<QCheckBox>(confirm, "includeAuthor")->setChecked(false);
  child<QPushButton>(confirm, "addSaved")->click();
  ASSERT_TRUE(spinUntil([&] { return s->notice() == QStringLiteral("Добавлено в избранное"); }));
  line = f.fake.requests("forward").back();
  EXPECT_EQ(line["destination"], "!s:kiv");
  // The dialog opens with the author box on. Switching it off has to reach the request, which the
  // default value could not show.
  EXPECT_EQ(line["includeAuthor"], false);
  EXPECT_EQ(f.fake.requests("send").size(), 2u) << "no comment into the saved messages";
}

TEST(Forwarding, FailuresAreCountedAndRefusalsExplained) {
  struct Case {
    const char* what;
    // Null keeps the ordinary rule, under which every forward succeeds. An array replaces the
    // answers of that rule.
    Json actions;  // of the forward rule, in order
    bool sendFails;
    const char* comment;
    const char* notice;
    // The messages that stay selected, so that the user can try again with just those: none after
    // a full success, the ones not forwarded otherwise.
    QSet<QString> leftSelected;
    size_t sends;
  };
  const QSet<QString> all{QStringLiteral("$1"), QStringLiteral("$2"), QStringLiteral("$3")};
  // A comment follows only a forward that went through completely. In the first row one of three
  // goes out and the comment is held back, so no send is counted. In the second all three go out
  // and the refused comment costs one send, yet the selection is cleared, as nothing is left to
  // forward.
  const Case cases[] = {
      {"the second of three fails",
       Json::array({answer(nullptr)}),
       false,
       "комментарий",
       "Переслано 1 из 3. Остальные сообщения можно отправить повторно.",
       {QStringLiteral("$2"), QStringLiteral("$3")},
       0},
      {"the comment is refused",
       Json(),
       true,
       "комментарий",
       "Сообщения пересланы. Не удалось отправить комментарий.",
       {},
       1},
      {"the chat forbids forwarding", Json::array({{{"error", "forward protected"}}}), false, "",
       "В этом чате отключена пересылка.", all, 0},
      {"a comment of blanks", Json(), false, "   ", "Переслано сообщений: 3", {}, 0},
  };
  for (const auto& c : cases) {
    Json rules = forwardRules();
    // This row is recognised by its description, because it needs two rules and one list of
    // actions cannot give them. Changing that text in the table means changing it here too.
    if (std::string(c.what) == "the second of three fails") {
      rules[1] = once("forward", Json::array({answer(nullptr)}));
      // The failing rule is placed right behind the single success, so the first request passes
      // and every later one is refused. This moves the send rule along by one, which is why the
      // loop below looks for it by its operation and not by position.
      rules.insert(rules.begin() + 2, rule("forward", Json::array({{{"error", "unavailable"}}})));
    } else if (c.actions.is_array()) {
      rules[1] = rule("forward", c.actions);
    }
    if (c.sendFails)
      for (auto& r : rules)
        if (r["op"] == "send") r["actions"] = Json::array({{{"error", "unavailable"}}});
    ChatFixture f(rules, kForwardRooms);
    auto* s = f.open(f.inputs());
    for (const char* key : {"$1", "$2", "$3"}) trigger(menuOf(f, key), QStringLiteral("select"));
    // The call waits for the destination dialog, so it runs in the background. Here finish()
    // returns only when all forwards and the comment are over, so the checks below need no waiting
    // of their own.
    auto flow = launch(s->forwardMessages(s->selectedMessages(), false));
    auto* dialog = shown<ForwardDestinationDialog>(f.view.get(), "forwardDialog");
    ASSERT_TRUE(dialog) << c.what;
    typeText(child<QPlainTextEdit>(dialog, "forwardComment"), QString::fromUtf8(c.comment));
    click(rowNamed(dialog, QStringLiteral("Ева")));
    finish(flow);
    EXPECT_EQ(s->notice(), QString::fromUtf8(c.notice)) << c.what;
    EXPECT_EQ(s->selected(), c.leftSelected) << c.what;
    EXPECT_EQ(f.fake.requests("send").size(), c.sends) << c.what;
    EXPECT_FALSE(s->status()) << "forwarding leaves the status line alone";
  }
}

TEST(Forwarding, TheDestinationListFollowsTheQueryAndTheRecentRows) {
  const char* rooms = R"([
    {"id":"!bob:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"},
    {"id":"!eva:kiv","name":"Ева","encrypted":true,"membership":"join","peer":"@eva:kiv"},
    {"id":"!left:kiv","name":"Ушёл","encrypted":true,"membership":"invite","peer":"@x:kiv"},
    {"id":"!srv:kiv","name":"Клуб","encrypted":true,"membership":"join","server":true}])";
  // Three recent places: a server channel whose name has to be fetched, a room where the user is
  // only invited, and an ordinary chat. Only the last can be shown at first.
  Json state = {{"recentForwards", Json::array({"!srv:kiv/c2", "!left:kiv", "!eva:kiv"})}};
  Json rules = forwardRules();
  // The failure serves two reads and the ordinary answer follows it. The first read is made for
  // the recent row, the second by the first click on the server, and the third, on the second
  // click, succeeds.
  const Json fail = Json::array({{{"error", "unavailable"}}});
  // The recent row's fetch and the first opening fail; the second opens.
  ChatFixture f(Json::array({rules[0], once("voiceChannels", fail, 2), rules[4]}), rooms, state);
  auto* s = f.open(f.inputs());
  QList<ChatMessage> one{(*s->history())[0]};
  // The dialog is a local variable with the view as its parent. Being declared after the fixture
  // it is destroyed first and leaves its parent in time; otherwise the view would try to delete an
  // object it does not own on the heap.
  ForwardDestinationDialog dialog(one, f.session.get(), f.view.get());
  dialog.show();
  // The server's channels are fetched once for its recent row; the fetch
  // fails, so that row stays away.
  ASSERT_TRUE(spinUntil([&] { return f.fake.requests("voiceChannels").size() == 1; }));
  spinFor(30);
  EXPECT_EQ(rowLabels(&dialog, "recentRow"), list({"Ева"})) << "a left room has no row";
  EXPECT_EQ(rowLabels(&dialog, "chatRow"), list({"Боб"}));
  EXPECT_EQ(rowLabels(&dialog, "serverRow"), list({"Клуб"}));
  // Names and ids both count: "eva" in Latin letters finds Ева through her id. "x" occurs in the
  // id of the invited person, but that room is no destination, so the list stays empty.
  struct Query {
    const char* text;
    bool saved;
    QStringList chats;
  } queries[] = {{"изб", true, list({})},
                 {"eva", false, list({"Ева"})},
                 {"бо", false, list({"Боб"})},
                 {"x", false, list({})}};
  auto* search = child<QLineEdit>(&dialog, "forwardSearch");
  for (const auto& q : queries) {
    search->setText(QString::fromUtf8(q.text));
    EXPECT_EQ(!rowLabels(&dialog, "savedRow").isEmpty(), q.saved) << q.text;
    EXPECT_EQ(rowLabels(&dialog, "chatRow"), q.chats) << q.text;
    EXPECT_TRUE(rowLabels(&dialog, "recentRow").isEmpty()) << "recent rows need an empty query";
  }
  // A server whose channels cannot be read keeps the first view.
  search->clear();
  typeText(child<QPlainTextEdit>(&dialog, "forwardComment"), QStringLiteral("мысль"));
  // Typing and clearing the query did not ask for the channels again, so the click below accounts
  // for the second request.
  EXPECT_EQ(f.fake.requests("voiceChannels").size(), 1u);
  click(rowNamed(&dialog, QStringLiteral("Клуб")));
  ASSERT_TRUE(spinUntil([&] { return f.fake.requests("voiceChannels").size() == 2; }));
  // The request is recorded before its answer has been dealt with, so the error is looked at only
  // once the fetch is over.
  ASSERT_TRUE(spinUntil([&] { return !dialog.fetching(); }));
  EXPECT_FALSE(dialog.server());
  EXPECT_EQ(dialog.error(), QStringLiteral("Не удалось загрузить каналы."));
  EXPECT_EQ(child<QLabel>(&dialog, "forwardError")->text(), "Не удалось загрузить каналы.");
  click(rowNamed(&dialog, QStringLiteral("Клуб")));
  ASSERT_TRUE(spinUntil([&] { return dialog.server().has_value(); }));
  // "Назад": the first view, an empty search, the comment kept.
  typeText(search, QStringLiteral("нов"));
  child<QPushButton>(&dialog, "forwardBack")->click();
  EXPECT_FALSE(dialog.server());
  EXPECT_TRUE(search->text().isEmpty());
  EXPECT_EQ(child<QPlainTextEdit>(&dialog, "forwardComment")->toPlainText(), "мысль");
  // The channel is first on the recent list and gets its row now that its name is known. The room
  // with the open invitation still has none.
  EXPECT_EQ(rowLabels(&dialog, "recentRow"), list({"Клуб · новости", "Ева"}))
      << "the channel list is cached now";
}

namespace {

// The match ties the page to one room, so two chats can give different histories in the same test.
Json roomHistory(const char* room, Json page) {
  Json r = rule("history", Json::array({answer(std::move(page))}));
  r["match"] = {{"room", room}};
  return r;
}

// The extra fields are written last and replace the defaults, which is how one call below becomes
// a video call. The id also serves as the call key, so each message is a call of its own.
Json call(const char* id, const char* sender, const char* body, qint64 at, Json extra) {
  Json m = message(id, sender, body, at, {{"missedCall", "audio"}, {"callKey", id}});
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

// Every message made for these tests has an id, so the optional can be read without asking.
QStringList shownCalls(const CallHistory& log) {
  QStringList out;
  for (const auto& c : log.shown()) out << *c.message.id;
  return out;
}

}  // namespace

TEST(CallHistory, ListsTheCallsOfOneToOneChatsByDirection) {
  const char* rooms = R"([
    {"id":"!bob:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"},
    {"id":"!eva:kiv","name":"Ева","encrypted":true,"membership":"join","peer":"@eva:kiv"},
    {"id":"!g:kiv","name":"Друзья","encrypted":true,"membership":"join","group":true},
    {"id":"!s:kiv","name":"Избранное","encrypted":true,"membership":"join","saved":true},
    {"id":"!new:kiv","name":"Новый","encrypted":false,"membership":"join","peer":"@n:kiv"}])";
  // The initiator decides the direction when it is given: $c3 comes from the user but was started
  // by Боб, so it is incoming. Without it a missed call goes by its sender, so $c2 is incoming and
  // $c4 outgoing. $c5 ended and names no initiator, so it appears under "all" alone. $gone is
  // deleted and $t is no call.
  Json bob = Json::array(
      {call("$c1", "@anna:kiv", "Звонок завершён", 5000,
            {{"callAction", "end"}, {"callInitiator", "@anna:kiv"}, {"callDuration", 125}}),
       call("$c2", "@bob:kiv", "Пропущенный звонок", 4000, {{"callAction", "missed"}}),
       call("$c3", "@anna:kiv", "Отклонённый звонок", 3000,
            {{"callAction", "decline"}, {"callInitiator", "@bob:kiv"}}),
       call("$c4", "@anna:kiv", "Пропущенный звонок", 2000, {{"callAction", "missed"}}),
       call("$c5", "@bob:kiv", "Звонок завершён", 1000, {{"callAction", "end"}}),
       call("$gone", "@bob:kiv", "Пропущенный звонок", 900, {{"callAction", "missed"}}),
       message("$t", "@bob:kiv", "просто текст", 800)});
  Json eva = Json::array({call("$e1", "@eva:kiv", "Пропущенный звонок", 6000,
                               {{"callAction", "missed"}, {"missedCall", "video"}})});
  // The history of Ева has an older page that is not read, so the log says it is incomplete. The
  // third rule would answer for any other room, but the count below shows that the group, the
  // saved messages and the chat without encryption are not asked.
  ChatFixture f(Json::array({roomHistory("!bob:kiv", page(bob, nullptr, {{"deleted", {"$gone"}}})),
                             roomHistory("!eva:kiv", page(eva, "older")),
                             rule("history", Json::array({answer(page(Json::array()))}))}),
                rooms);
  CallHistory log(f.session.get());
  log.show();
  EXPECT_TRUE(child<QProgressBar>(&log, "callsLoading")->isVisible());
  ASSERT_TRUE(spinUntil([&] { return log.log().has_value(); }));
  EXPECT_EQ(f.fake.requests("history").size(), 2u) << "one page per one-to-one chat";
  EXPECT_TRUE(child<QLabel>(&log, "callsIncomplete")->isVisible());
  // The missed calls cross the other two lists: $c2 is incoming and $c4 outgoing, and both are
  // here. The last row goes back to "all" to prove that a narrower filter only hides calls and
  // loses none.
  struct Case {
    const char* filter;
    QStringList calls;
  } cases[] = {{"all", list({"$e1", "$c1", "$c2", "$c3", "$c4", "$c5"})},
               {"incoming", list({"$e1", "$c2", "$c3"})},
               {"outgoing", list({"$c1", "$c4"})},
               {"missed", list({"$e1", "$c2", "$c4"})},
               {"all", list({"$e1", "$c1", "$c2", "$c3", "$c4", "$c5"})}};
  for (const auto& c : cases) {
    log.setFilter(QString::fromLatin1(c.filter));
    EXPECT_EQ(shownCalls(log), c.calls) << c.filter;
    // The rows on screen are counted apart from the list behind them, so the two cannot drift
    // apart unnoticed.
    qsizetype rows = 0;
    QApplication::processEvents();
    for (auto* r : log.findChildren<ClickableRow*>(QStringLiteral("callRow")))
      rows += !r->isHidden();
    EXPECT_EQ(rows, c.calls.size()) << c.filter;
  }
  EXPECT_EQ(f.fake.requests("history").size(), 2u) << "the filter reads nothing again";
  QStringList subtitles;
  // Labels of rows that were filtered away may still exist, so only those whose own row is not
  // hidden are taken. The 125 seconds of $c1 read as 2 minutes and 5 seconds.
  for (auto* l : log.findChildren<QLabel*>(QStringLiteral("callSubtitle")))
    if (!l->parentWidget()->isHidden()) subtitles << l->text();
  EXPECT_TRUE(subtitles.contains(QStringLiteral("Звонок завершён · 2 мин 5 с")));
  EXPECT_TRUE(subtitles.contains(QStringLiteral("Отклонённый звонок")));

  auto rows = log.findChildren<ClickableRow*>(QStringLiteral("callRow"));
  ClickableRow* first = nullptr;
  spinFor(20);
  // After the filters changed, the order of the child objects need not be the order on screen. The
  // topmost row is found by its position, and the turns of the event loop before this let the
  // layout set those positions.
  for (auto* r : rows)
    if (!r->isHidden() && (!first || r->y() < first->y())) first = r;
  click(first);
  ASSERT_TRUE(log.chosen());
  EXPECT_EQ(log.chosen()->message.id, QStringLiteral("$e1"));
  EXPECT_EQ(log.chosen()->room.id, "!eva:kiv");
  EXPECT_FALSE(log.isVisible());
}

TEST(CallHistory, WithoutOneToOneChatsThereAreNoCalls) {
  // The only room is a group, so there is nothing to read: the log is empty and complete, and not
  // a single history request goes out.
  ChatFixture f(Json::array(), kGroupRoom);
  CallHistory log(f.session.get());
  log.show();
  ASSERT_TRUE(spinUntil([&] { return log.log().has_value(); }));
  EXPECT_TRUE(child<QLabel>(&log, "noCalls")->isVisible());
  EXPECT_FALSE(child<QLabel>(&log, "callsIncomplete")->isVisible());
  EXPECT_TRUE(f.fake.requests("history").empty());
}

TEST(InfoPanels, PinnedMessagesBarAndDialog) {
  const char* rooms =
      R"([{"id":"!bob:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv",
          "pinned":["$a","$x","$b","$c"]}])";
  // Only $c of the pinned messages is on the loaded page, and $x is marked as deleted there. $a
  // and $b stay pinned, but their text is not known.
  Json events = Json::array({message("$c", "@bob:kiv", "последнее закреплённое", 3000),
                             message("$n", "@bob:kiv", "обычное", 2000)});
  ChatFixture f(Json::array({historyRule(page(events, nullptr, {{"deleted", {"$x"}}})),
                             rule("groupPinnedMessage",
                                  Json::array({answer(message("$a", "@bob:kiv", "давнее", 10))}))}),
                rooms);
  auto* s = f.open(f.inputs());
  EXPECT_EQ(s->visiblePins(), list({"$a", "$b", "$c"})) << "a deleted pin is gone";
  auto* bar = child<QWidget>(f.view.get(), "pinnedBar");
  ASSERT_TRUE(bar->isVisible());
  EXPECT_EQ(child<QLabel>(f.view.get(), "pinnedTitle")->text(), "Закреплённые сообщения (3)");
  EXPECT_EQ(child<QLabel>(f.view.get(), "pinnedQuote")->text(), "Боб · последнее закреплённое");
  click(bar);
  auto* dialog = shown<QDialog>(f.view.get(), "pinsDialog");
  ASSERT_TRUE(dialog);
  QStringList bodies;
  for (auto* l : dialog->findChildren<QLabel*>(QStringLiteral("pinBody"))) bodies << l->text();
  // The dialog lists the newest pin first, while the numbers count from the oldest. A pin whose
  // text is not loaded shows its number instead: $b is the second of three and $a the first.
  EXPECT_EQ(bodies, list({"последнее закреплённое", "Закрепление 2", "Закрепление 1"}));
  EXPECT_TRUE(dialog->findChildren<QPushButton*>(QStringLiteral("unpin")).isEmpty())
      << "no unpinning without group rights";
  auto rows = dialog->findChildren<ClickableRow*>(QStringLiteral("pinRow"));
  ASSERT_EQ(rows.size(), 3);
  // The last row is $a, the oldest pin. As it is not on the loaded page, its text has to be
  // fetched from the worker.
  click(rows[2]);
  auto* shownPin = shown<QDialog>(f.view.get(), "pinnedMessageDialog");
  ASSERT_TRUE(shownPin);
  EXPECT_EQ(f.fake.requests("groupPinnedMessage")[0]["event"], "$a");
  EXPECT_EQ(child<QLabel>(shownPin, "pinnedBody")->text(), "давнее");
  EXPECT_EQ(shownPin->windowTitle(), "Боб");
  shownPin->reject();
}

TEST(InfoPanels, LinksBookmarksPresenceAndNotificationSettings) {
  const char* rooms = R"([
    {"id":"!bob:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"},
    {"id":"!srv:kiv","name":"Клуб","encrypted":true,"membership":"join","server":true},
    {"id":"!g1:kiv","name":"Общая","encrypted":true,"membership":"join","group":true},
    {"id":"!g2:kiv","name":"Бывшая","encrypted":true,"membership":"join","group":true},
    {"id":"!g3:kiv","name":"Закрытая","encrypted":true,"membership":"join","group":true}])";
  // The first message gives two links, the second of them ended by the quote. The second has one
  // in upper case, which is passed over, and a repeat of the first link. In the third the "<" ends
  // the address. That leaves three, in the order from newest to oldest.
  Json events = Json::array(
      {message("$3", "@bob:kiv", "см. https://a.example/x и \"https://b.example/q\"", 3000),
       message("$2", "@bob:kiv", "HTTPS://UPPER.example/ и https://a.example/x", 2000),
       message("$1", "@anna:kiv", "старое http://c.example/<тег>", 1000)});
  // The two answers differ only in whether Боб is still a joined member: he is in the first group
  // and has left the second. The third group has no rule of its own, so it stands for the one that
  // cannot be read.
  Json g1 = groupInfo(false, false,
                      Json::array({{{"id", "@bob:kiv"}, {"name", "Боб"}, {"joined", true}}}));
  Json g2 = groupInfo(false, false,
                      Json::array({{{"id", "@bob:kiv"}, {"name", "Боб"}, {"joined", false}}}));
  Json r1 = rule("groupInfo", Json::array({answer(g1)}));
  r1["match"] = {{"room", "!g1:kiv"}};
  Json r2 = rule("groupInfo", Json::array({answer(g2)}));
  r2["match"] = {{"room", "!g2:kiv"}};
  ChatFixture f(
      Json::array({historyRule(page(events)), r1, r2,
                   rule("directory", Json::array({answer({{"last_seen", 1767225600}})}))}),
      rooms);
  auto in = f.inputs();
  std::optional<Room> opened;
  // Records the room the view asks to open, which is how a choice among the common groups is seen.
  in.onOpenRoom = [&](const Room& r) { opened = r; };
  auto* s = f.open(in);

  // Shared links: once each, a double quote ends one, upper-case schemes are not links.
  auto flow = launch(s->openSharedLinks());
  auto* links = shown<QDialog>(f.view.get(), "linksDialog");
  ASSERT_TRUE(links);
  QStringList found;
  for (auto* l : links->findChildren<QLabel*>(QStringLiteral("linkText"))) found << l->text();
  EXPECT_EQ(found, list({"https://a.example/x", "https://b.example/q", "http://c.example/"}));
  // The copy buttons follow the order of the links, so index 1 belongs to the second one.
  links->findChildren<QToolButton*>(QStringLiteral("copyLink"))[1]->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "https://b.example/q");
  links->reject();
  finish(flow);

  // Bookmarks: none, then newest first.
  flow = launch(s->openSavedMessages());
  auto* marks = shown<QDialog>(f.view.get(), "bookmarksDialog");
  ASSERT_TRUE(marks);
  EXPECT_EQ(child<QLabel>(marks, "emptyLine")->text(), "Сохрани сообщение через его меню.");
  marks->reject();
  finish(flow);
  // The history is newest first: index 2 is $1 and index 0 is $3. The older message is marked
  // first, so $3 is the newest bookmark and has to lead the list.
  f.session->toggleBookmark(s->room(), (*s->history())[2]);
  f.session->toggleBookmark(s->room(), (*s->history())[0]);
  flow = launch(s->openSavedMessages());
  marks = shown<QDialog>(f.view.get(), "bookmarksDialog");
  QStringList stored;
  for (auto* l : marks->findChildren<QLabel*>(QStringLiteral("bookmarkText"))) stored << l->text();
  ASSERT_EQ(stored.size(), 2);
  EXPECT_TRUE(stored[0].startsWith(QStringLiteral("см. "))) << "newest bookmark first";
  marks->reject();
  finish(flow);

  // Common groups: a joined member only; a group that cannot be read is left out.
  flow = launch(s->openCommonGroups());
  auto* groups = shown<QDialog>(f.view.get(), "commonGroupsDialog");
  ASSERT_TRUE(groups);
  QStringList names;
  for (auto* l : groups->findChildren<QLabel*>(QStringLiteral("groupName"))) names << l->text();
  EXPECT_EQ(names, list({"Общая"}));
  // Choosing a group closes the dialog and ends the flow, so unlike the dialogs before it this one
  // needs no reject() before finish().
  click(groups->findChild<ClickableRow*>(QStringLiteral("commonGroup")));
  finish(flow);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->id, "!g1:kiv");

  // Presence: the last time seen, in English.
  auto* subtitle = child<QLabel>(f.view.get(), "chatSubtitle");
  ASSERT_TRUE(spinUntil([&] { return s->peerPrivacy().has_value(); }));
  // The time is the first second of 2026 in UTC and is shown in local time, so the date itself
  // depends on the zone of the machine. The pattern checks the English form and leaves the value
  // open.
  EXPECT_TRUE(QRegularExpression(
                  QStringLiteral("^[A-Z][a-z]{2} \\d{1,2}, \\d{4}, \\d{1,2}:\\d{2} (AM|PM)$"))
                  .match(subtitle->text())
                  .hasMatch())
      << subtitle->text().toStdString();

  // The desktop preview: hiding author and text removes the field.
  struct Preview {
    // The number is part of the button's object name, choice0 to choice2. The row with 0 comes
    // last, so the field has a value to lose before it is removed.
    int choice;
    const char* stored;
  } previews[] = {{2, "text"}, {1, "author"}, {0, ""}};
  for (const auto& p : previews) {
    flow = launch(s->notificationPreviewSettings());
    auto* d = shown<QDialog>(f.view.get(), "previewDialog");
    ASSERT_TRUE(d);
    // The byte array lives to the end of this whole statement, so the pointer taken from it is
    // still good while the button is looked up.
    child<QPushButton>(d, QStringLiteral("choice%1").arg(p.choice).toLatin1().constData())->click();
    finish(flow);
    EXPECT_EQ(f.session->contactField(s->room(), QStringLiteral("desktop-preview")), p.stored);
  }
  // Reading a field gives an empty text both when it is missing and when it is stored empty. The
  // saved state is looked at directly to tell these apart. The key there holds the person's id and
  // not the room's.
  EXPECT_FALSE(f.session->chatStateObject()["contactFields"].contains("@bob:kiv/desktop-preview"));
}

TEST(InfoPanels, ChannelNotificationModes) {
  ChatFixture f(
      Json::array({historyRule(page(two()))}),
      R"([{"id":"!srv:kiv","name":"Клуб","encrypted":true,"membership":"join","server":true}])");
  auto* s = f.open(f.inputs(QStringLiteral("!srv:kiv")));
  ASSERT_TRUE(s->notificationChannel());
  // No channel was chosen, so the server's room stands for its "general" one, and the bell sets
  // the mode of that.
  EXPECT_EQ(s->notificationChannel()->second, "general");
  auto* bell = child<QToolButton>(f.view.get(), "channelBell");
  ASSERT_TRUE(bell->isVisible());
  struct Case {
    int choice;
    const char* mode;
    // The bell looks switched off for "off" alone. A channel limited to mentions still notifies
    // and keeps the ordinary look.
    bool off;
  } cases[] = {{3, "off", true}, {2, "mentions", false}, {0, "default", false}};
  for (const auto& c : cases) {
    bell->click();
    auto* d = shown<QDialog>(f.view.get(), "channelModeDialog");
    ASSERT_TRUE(d);
    child<QPushButton>(d, QStringLiteral("choice%1").arg(c.choice).toLatin1().constData())->click();
    spinFor(20);
    EXPECT_EQ(f.session->channelNotificationMode(s->room(), QStringLiteral("general")), c.mode);
    EXPECT_EQ(bell->property("off").toBool(), c.off);
  }
  // A private text channel follows its server's room, when that is known.
  struct Private {
    const char* rooms;
    // The same private channel appears in both cases. It has a bell only when its parent server is
    // in the room list as well, since the setting is kept there.
    bool bell;
  } privates[] = {
      {R"([{"id":"!c:kiv","name":"тайный","encrypted":true,"membership":"join","parent":"!srv:kiv",
            "serverChannel":"c3"},
           {"id":"!srv:kiv","name":"Клуб","encrypted":true,"membership":"join","server":true}])",
       true},
      {R"([{"id":"!c:kiv","name":"тайный","encrypted":true,"membership":"join","parent":"!srv:kiv",
            "serverChannel":"c3"}])",
       false},
  };
  for (const auto& p : privates) {
    ChatFixture c(Json::array({historyRule(page(two()))}), p.rooms);
    auto* cs = c.open(c.inputs(QStringLiteral("!c:kiv")));
    EXPECT_EQ(cs->notificationChannel().has_value(), p.bell);
    if (p.bell) {
      // The setting belongs to the server's room together with the channel id "c3", and not to the
      // private channel's own room.
      EXPECT_EQ(cs->notificationChannel()->first.id, "!srv:kiv");
      EXPECT_EQ(cs->notificationChannel()->second, "c3");
    }
    EXPECT_EQ(child<QToolButton>(c.view.get(), "channelBell")->isVisible(), p.bell);
  }

  // One-to-one chats have no channel settings; "В сети" wins over a time.
  ChatFixture g(Json::array(
      {historyRule(page(two())),
       rule("directory", Json::array({answer({{"online", true}, {"last_seen", 1767225600}})}))}));
  auto* t = g.open(g.inputs());
  // This person is online and also has a last time seen. The wait for the privacy answer matters,
  // as the subtitle is another one before it arrives.
  EXPECT_FALSE(t->notificationChannel());
  EXPECT_FALSE(child<QToolButton>(g.view.get(), "channelBell")->isVisible());
  ASSERT_TRUE(spinUntil([&] { return t->peerPrivacy().has_value(); }));
  EXPECT_EQ(child<QLabel>(g.view.get(), "chatSubtitle")->text(), "В сети");
  // Without any presence answer: the encryption line.
  ChatFixture h(Json::array({historyRule(page(two()))}));
  h.open(h.inputs());
  EXPECT_EQ(child<QLabel>(h.view.get(), "chatSubtitle")->text(), "Сквозное шифрование");
}

TEST(MessageMenu, EditingEndsWithTheComposerAsItWasBefore) {
  Json events = Json::array({message("$3", "@anna:kiv", "третье моё", 3000), two()[0], two()[1]});
  // No rule answers a send or a deletion, as editing, leaving the edit and deleting for oneself
  // work without the worker.
  ChatFixture f(Json::array({historyRule(page(events))}));
  auto* s = f.open(f.inputs());
  auto* composer = s->composer();
  composer->setText(QStringLiteral("черновик"), 8);
  trigger(menuOf(f, "$3"), QStringLiteral("edit"));
  trigger(menuOf(f, "$2"), QStringLiteral("edit"));
  // Going from one edit straight to another must not save the text of $3 as the draft. The copy
  // made before the first edit stays the one that is given back at the end.
  EXPECT_EQ(composer->text(), "моё сообщение");
  // Esc with the search open closes the search only.
  s->openSearch();
  QTest::keyClick(child<QLineEdit>(f.view.get(), "searchField"), Qt::Key_Escape);
  EXPECT_FALSE(s->searchOpen());
  ASSERT_TRUE(s->editing());
  // Deleting the message being edited leaves the edit with the first backup.
  trigger(menuOf(f, "$2"), QStringLiteral("delete"));
  auto* dialog = shown<QDialog>(f.view.get(), "deleteDialog");
  ASSERT_TRUE(dialog);
  buttonNamed(dialog, QStringLiteral("Только у меня"))->click();
  ASSERT_TRUE(spinUntil([&] { return !s->editing(); }));
  // The message under edit is gone, so there is nothing left to send an edit for. The composer
  // returns to the text from before both edits.
  EXPECT_EQ(composer->text(), "черновик");
  EXPECT_FALSE(f.ids().contains(QStringLiteral("$2")));
}

TEST(ChatSearch, AFreshHistoryStartsTheSearchOver) {
  Json before = Json::array(
      {message("$2", "@bob:kiv", "старое кино", 2000), message("$1", "@bob:kiv", "старое", 1000)});
  Json after = Json::array({message("$9", "@bob:kiv", "новое кино", 9000),
                            message("$8", "@bob:kiv", "кино снова", 8000)});
  // The first page is served twice with different contents: "before" on opening, with no older
  // page, and "after" on every later read, with one older page behind it. The reload gives two
  // matches on the new page and one on the older, so 3. "старое кино" is gone with the old history
  // and not counted.
  ChatFixture f(Json::array(
      {historyRule(page(Json::array({message("$0", "@bob:kiv", "кино", 10)})), "n1"),
       once("history", Json::array({answer(page(before))})), historyRule(page(after, "n1"))}));
  auto* s = f.open(f.inputs());
  s->openSearch();
  typeText(child<QLineEdit>(f.view.get(), "searchField"), QStringLiteral("кино"));
  ASSERT_TRUE(spinUntil([&] { return !s->searchingHistory(); }));
  EXPECT_EQ(statusOf(f.view.get()), "Найдено: 1");
  // The number grows when a search starts over. Comparing it catches a new run even when that run
  // ends too quickly to be seen through searchingHistory().
  const int generation = s->searchGeneration();
  f.reload();
  EXPECT_GT(s->searchGeneration(), generation) << "the search ran again on the new page";
  ASSERT_TRUE(spinUntil([&] { return !s->searchingHistory() && !s->olderToken(); }));
  EXPECT_EQ(statusOf(f.view.get()), "Найдено: 3");
}

namespace {

// Finds a dialog by its class, for those without a known object name. It looks once and does not
// wait, so a caller that expects a dialog to open puts it inside spinUntil.
template <typename D>
D* openDialog(QWidget* root) {
  for (auto* d : root->findChildren<D*>())
    if (d->isVisible()) return d;
  return nullptr;
}

}  // namespace

// The profile action opens what the chat is: the partner's profile (its
// "Вложения чата" leading to the gallery), a group's details, or the saved
// messages' gallery.
TEST(InfoPanels, TheProfileActionOpensWhatTheChatIs) {
  const std::string rooms =
      R"([{"id":"!bob:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"},)"
      R"({"id":"!g:kiv","name":"Друзья","encrypted":true,"membership":"join","group":true,"members":2},)"
      R"({"id":"!s:kiv","name":"Избранное","encrypted":true,"membership":"join","saved":true},)"
      R"({"id":"!inv:kiv","name":"Ева","encrypted":true,"membership":"invite","peer":"@eva:kiv"}])";
  ChatFixture f(
      Json::array({historyRule(page(Json::array({message("$1", "@bob:kiv", "привет", 10)}))),
                   rule("groupInfo", Json::array({answer(groupInfo(false))})),
                   rule("send", Json::array({{{"error", "device trust changed"}}}))}),
      rooms);

  // One-to-one: "Полный профиль" of the contact panel.
  f.session->setContactPanelOpen(true);
  // The panel was switched on in the session before the chat was opened, so the view builds it
  // along with the chat.
  OrvoChatState* s = f.open(f.inputs());
  auto* panel = f.view->findChild<ContactPanel*>(QStringLiteral("contactPanelContent"));
  ASSERT_TRUE(panel && panel->row(QStringLiteral("Полный профиль")));
  panel->row(QStringLiteral("Полный профиль"))->click();
  ContactProfileDialog* profile = nullptr;
  // The pointer is assigned inside the condition, so it is set as soon as the wait succeeds and
  // needs no second search.
  ASSERT_TRUE(
      spinUntil([&] { return (profile = openDialog<ContactProfileDialog>(f.view.get())); }));
  EXPECT_EQ(profile->shownName(), "Боб");
  EXPECT_EQ(profile->userId(), QStringLiteral("@bob:kiv"));
  // Other requests go to the directory as well, so the endpoint and the room are both compared to
  // find the one for this profile.
  ASSERT_TRUE(spinUntil([&] {
    for (const auto& r : f.fake.requests("directory"))
      if (r.value("endpoint", "") == "contact" && r.value("room", "") == "!bob:kiv") return true;
    return false;
  })) << "the profile is loaded for the chat";
  QPushButton* gallery = buttonNamed(profile, QStringLiteral("Вложения чата"));
  ASSERT_TRUE(gallery);
  gallery->click();
  ASSERT_TRUE(spinUntil([&] { return openDialog<ChatAttachments>(f.view.get()) != nullptr; }));
  openDialog<ChatAttachments>(f.view.get())->reject();
  EXPECT_TRUE(spinUntil([&] { return openDialog<ChatAttachments>(f.view.get()) == nullptr; }));

  // A group: the header's "Участники", the narrow header's menu and the
  // status line after a member's devices changed open its details; once they
  // close, the rights are read again.
  s = f.open(f.inputs(QStringLiteral("!g:kiv")));
  ASSERT_TRUE(spinUntil([&] { return !f.fake.requests("groupInfo").empty(); }));
  // The three ways to the details share these checks. An ASSERT in here leaves the lambda and not
  // the test, so the text in "how" is added to the failure to tell which way it was.
  auto detailsOpenAndClose = [&](const char* how) {
    servers::GroupDetailsDialog* details = nullptr;
    ASSERT_TRUE(spinUntil([&] {
      return (details = openDialog<servers::GroupDetailsDialog>(f.view.get())) != nullptr;
    })) << how;
    // Counted while the dialog is open, so its own reads on opening are less likely to pass for
    // the one that has to follow the closing.
    const size_t infoReads = f.fake.requests("groupInfo").size();
    details->reject();
    EXPECT_TRUE(spinUntil([&] { return f.fake.requests("groupInfo").size() > infoReads; }))
        << how << ": the rights are read again after the details close";
    EXPECT_TRUE(spinUntil([&] { return !openDialog<servers::GroupDetailsDialog>(f.view.get()); }));
  };
  auto* members = f.view->findChild<QToolButton*>(QStringLiteral("groupMembers"));
  ASSERT_TRUE(members && members->isVisible());
  ASSERT_TRUE(members->isEnabled());
  members->click();
  detailsOpenAndClose("header");

  // At this width the header's actions move into a menu, which is the second way to the same
  // details.
  f.view->resize(400, 620);
  auto* narrow = f.view->findChild<QToolButton*>(QStringLiteral("chatActions"));
  ASSERT_TRUE(narrow && narrow->menu());
  // Sent by hand in place of opening the menu: the entries are brought up to date as for a real
  // opening, and no popup takes the input.
  emit narrow->menu()->aboutToShow();
  QAction* entry = nullptr;
  for (auto* a : narrow->menu()->actions())
    if (a->text() == QStringLiteral("Участники")) entry = a;
  ASSERT_TRUE(entry && entry->isEnabled());
  entry->trigger();
  detailsOpenAndClose("narrow menu");

  s->composer()->setText(QStringLiteral("привет"), 6);
  finish(launch(s->composer()->send()));
  ASSERT_TRUE(spinUntil([&] { return s->trustChanged(); }));
  auto* status = child<QPushButton>(f.view.get(), "statusAction");
  ASSERT_TRUE(status && status->isVisible());
  // The same refusal gives a one-to-one chat the code check on this button. In a group the device
  // may be that of any member, so it leads to the members instead.
  EXPECT_EQ(status->text(), "Участники");
  ASSERT_TRUE(status->isEnabled());
  status->click();
  detailsOpenAndClose("status line");

  // The saved messages: a tap on the header opens their gallery.
  f.open(f.inputs(QStringLiteral("!s:kiv")));
  auto* header = f.view->findChild<QWidget*>(QStringLiteral("chatHeader"));
  ASSERT_TRUE(header);
  QTest::mouseClick(header, Qt::LeftButton, Qt::NoModifier, QPoint(header->width() / 3, 10));
  ASSERT_TRUE(spinUntil([&] { return openDialog<ChatAttachments>(f.view.get()) != nullptr; }));
  openDialog<ChatAttachments>(f.view.get())->reject();

  // An invitation: the person's title opens the profile, without the gallery.
  f.open(f.inputs(QStringLiteral("!inv:kiv")), {760, 620}, false);
  auto* title = f.view->findChild<QPushButton*>(QStringLiteral("invitationTitle"));
  ASSERT_TRUE(title && title->isVisible());
  title->click();
  ASSERT_TRUE(
      spinUntil([&] { return (profile = openDialog<ContactProfileDialog>(f.view.get())); }));
  EXPECT_EQ(profile->userId(), QStringLiteral("@eva:kiv"));
  // There is no joined chat behind an invitation yet, so the profile offers no attachments and has
  // nothing to load for it.
  EXPECT_EQ(buttonNamed(profile, QStringLiteral("Вложения чата")), nullptr);
  EXPECT_FALSE(profile->loading());
  profile->reject();
}
