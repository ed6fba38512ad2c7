// The chat view on real widgets under the offscreen platform, driven by the
// scripted fake worker.

#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "chat_test_support.h"
#include "shell/contact_panel.h"

using namespace kiv;
using namespace kiv::test;

// gtest finds PrintTo by argument-dependent lookup, so it stands in the global namespace beside
// QString; inside the unnamed namespace below it would not be found. With it, a failed comparison
// prints Cyrillic ids and bodies as readable UTF-8.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Newest first, the order the tests give the worker's pages in, so index 0 is $3 and index 2 is
// $1. The edit test relies on this when it inserts a newer event at the front.
Json three() {
  return Json::array({message("$3", "@bob:kiv", "как дела?", 3000),
                      message("$2", "@anna:kiv", "привет, Боб", 2000),
                      message("$1", "@bob:kiv", "привет", 1000)});
}

// Decodes each literal as UTF-8, which lets the expected ids be compared directly with the
// QStringList from ChatFixture::ids().
QStringList list(std::initializer_list<const char*> items) {
  QStringList out;
  for (const char* i : items) out << QString::fromUtf8(i);
  return out;
}

// Hover and click at a point of the timeline's viewport.
void clickAt(TimelineView* t, QPoint at) {
  QTest::mouseMove(t->viewport(), at);
  QTest::mouseClick(t->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

}  // namespace

// Two rules answer "history": one matches before = "t1", the other has no match clause and serves
// the newest page. Both pages name t1 as their next token, so paging can end only if the view
// remembers the tokens it has used.
TEST(ChatView, FirstPageThenOlderPagesEachTokenReadOnce) {
  ChatFixture f(
      Json::array({historyRule(page(Json::array({message("$0", "@bob:kiv", "ещё раньше", 100),
                                                 message("$1", "@bob:kiv", "копия уже есть", 500)}),
                                    "t1"),
                               "t1"),
                   historyRule(page(three(), "t1"))}));
  auto* s = f.open(f.inputs());
  // A screen that is not full reads the older page by itself. t1's page
  // repeats $1 (the loaded copy wins) and points at t1 again: the paging
  // ends instead of looping.
  ASSERT_TRUE(spinUntil([&] { return !s->olderToken(); }));
  // The newest page gives $3, $2, $1 and the older one adds just $0, because its $1 is already
  // loaded.
  EXPECT_EQ(f.ids(), list({"$3", "$2", "$1", "$0"}));
  EXPECT_EQ((*s->history())[2].body, "привет") << "the copy already loaded wins";
  EXPECT_TRUE(s->usedOlderTokens().contains(QStringLiteral("t1")));
  // With no token left the call must report that nothing was loaded; a missing value and false
  // both count as that.
  auto again = run(s->loadOlder());
  EXPECT_FALSE(again->value && *again->value);
  int t1Reads = 0;
  // A newest-page read carries no "before", so the default "" keeps it out of the count; the
  // comparison adds 0 or 1.
  for (const auto& r : f.fake.requests("history")) t1Reads += r.value("before", "") == "t1";
  EXPECT_EQ(t1Reads, 1);
  // The newest end is at the bottom: the newest message's tile is lowest.
  const auto newest = f.timeline()->tileRect(QStringLiteral("$3"));
  // tileRect gives an optional, hence the assertion on both rectangles before they are
  // dereferenced.
  const auto older = f.timeline()->tileRect(QStringLiteral("$2"));
  ASSERT_TRUE(newest && older);
  EXPECT_GT(newest->top(), older->top());
  EXPECT_LE(newest->bottom(), f.timeline()->viewport()->height());
}

// The first rule answers exactly three newest-page reads: the one made by open() and the first two
// reloads. The third reload is the fourth read and reaches the page with the edit. Adding or
// removing a reload here means changing that 3 too.
TEST(ChatView, AnUnchangedReloadLaysOutNothingAndAnEditOnlyItsEntry) {
  Json edit = message("$4", "@bob:kiv", "как твои дела?", 3500, {{"editOf", "$3"}});
  Json edited = three();
  edited.insert(edited.begin(), edit);
  ChatFixture f(Json::array({historyRule(page(three()), {}, 3), historyRule(page(edited))}));
  auto* s = f.open(f.inputs());
  auto* t = f.timeline();
  // Paints at once, so the layouts of the visible entries are made before the counters are read as
  // a baseline.
  t->viewport()->repaint();
  // Hover a message so its actions show; the reload must keep it.
  const QRect tile = *t->tileRect(QStringLiteral("$1"));
  QTest::mouseMove(t->viewport(), QPoint(40, tile.center().y()));
  ASSERT_EQ(t->hovered(), QStringLiteral("$1"));
  // Lets the repaint caused by the hover finish; otherwise it would be counted against the reloads
  // below.
  spinFor(30);
  const int layouts = t->layoutsMade();
  const double offset = t->offset();
  const int paints = t->paints();

  f.reload();
  f.reload();
  EXPECT_EQ(t->layoutsMade(), layouts) << "an unchanged page laid entries out again";
  EXPECT_EQ(t->offset(), offset);
  EXPECT_EQ(t->hovered(), QStringLiteral("$1"));
  // Delivers paint events that are still queued. Without this an update scheduled by the reload
  // could go unnoticed, and the paint count would match for the wrong reason.
  QApplication::processEvents();
  EXPECT_EQ(t->paints(), paints) << "an unchanged page repainted the timeline";

  // The edit is folded into its message; only that entry is laid out again.
  f.reload();
  // The edit event $4 does not become a message of its own: its text replaces the body of $3, and
  // the number of messages stays at three.
  EXPECT_EQ(f.ids(), list({"$3", "$2", "$1"}));
  EXPECT_EQ((*s->history())[0].body, "как твои дела?");
  EXPECT_TRUE((*s->history())[0].edited);
  t->viewport()->repaint();
  // One more than the baseline: $3 has a new body, while $2 and $1 keep the layouts they had.
  EXPECT_EQ(t->layoutsMade(), layouts + 1);
  EXPECT_EQ(t->hovered(), QStringLiteral("$1"));
}

// Feeds one page that mixes messages, reactions, introductions and a deletion list, then checks
// what the merge leaves of them. The events at the front are not sorted by time: $i2 with
// timestamp 50 comes before $3 in the page but ends up last in the history.
TEST(ChatView, DeletionsClearsReactionsAndIntroductionsMerge) {
  Json events = three();
  // Two senders react with 👍; bob's fire was withdrawn later; a foreign
  // emoji never shows; a reaction to the deleted message goes with it.
  events.insert(
      events.begin(),
      {message("$r1", "@bob:kiv", "👍", 3100, {{"reactionTo", "$1"}, {"reactionActive", true}}),
       message("$r2", "@anna:kiv", "👍", 3200, {{"reactionTo", "$1"}, {"reactionActive", true}}),
       message("$r3", "@bob:kiv", "🔥", 3300, {{"reactionTo", "$1"}, {"reactionActive", false}}),
       message("$r4", "@bob:kiv", "🔥", 3000, {{"reactionTo", "$1"}, {"reactionActive", true}}),
       message("$r5", "@bob:kiv", "🦄", 3000, {{"reactionTo", "$1"}, {"reactionActive", true}}),
       message("$i2", "@bob:kiv", "новое знакомство", 50, {{"introduction", true}}),
       message("$i1", "@bob:kiv", "старое знакомство", 40, {{"introduction", true}})});
  // The "react" rule gives the tap further down an answer from the worker.
  ChatFixture f(
      Json::array({rule("react", Json::array({answer(nullptr)})),
                   historyRule(page(events, nullptr, {{"deleted", Json::array({"$2"})}}))}));
  auto* s = f.open(f.inputs());
  // $2 is dropped through the page's "deleted" list. Of bob's two introductions the later one
  // stays, $i2 at 50 over $i1 at 40, and the reactions add no messages of their own.
  EXPECT_EQ(f.ids(), list({"$3", "$1", "$i2"})) << "deleted hidden, newest introduction last";
  const auto* e = f.entry(QStringLiteral("$1"));
  ASSERT_TRUE(e);
  // One chip remains on $1. The fire is gone because bob's inactive $r3 at 3300 overrides his
  // active $r4 at 3000, and the unicorn is not an emoji the view shows.
  ASSERT_EQ(e->chips.size(), 1);
  EXPECT_EQ(e->chips[0].emoji, "👍");
  // One 👍 from bob and one from anna. The chip also counts as the user's own, since the fixture's
  // account is @anna:kiv.
  EXPECT_EQ(e->chips[0].count, 2);
  EXPECT_TRUE(e->chips[0].mine);
  const auto* intro = f.entry(QStringLiteral("$i2"));
  ASSERT_TRUE(intro);
  EXPECT_TRUE(intro->introduction);
  EXPECT_FALSE(intro->actions);
  EXPECT_TRUE(s->reactions().contains(QStringLiteral("$1")));

  // Tapping the chip withdraws the user's own reaction, hit-tested on the paint.
  auto* t = f.timeline();
  // Hit testing goes by what was painted last, so the chip must be on the viewport before the
  // search for it starts.
  t->viewport()->repaint();
  const QRect tile = *t->tileRect(QStringLiteral("$1"));
  QPoint chip;
  // Searches the tile in steps of 4 by 2 pixels instead of assuming a position, which would depend
  // on fonts. A null QPoint means not found yet, and both loops stop at the first hit.
  for (int y = tile.top(); y < tile.bottom() && chip.isNull(); y += 2)
    for (int x = 0; x < 300 && chip.isNull(); x += 4)
      if (t->hitAt({x, y}).part == TimelineView::Part::chip) chip = {x, y};
  ASSERT_FALSE(chip.isNull());
  clickAt(t, chip);
  ASSERT_TRUE(spinUntil([&] { return !f.fake.requests("react").empty(); }));
  const Json react = f.fake.requests("react")[0];
  EXPECT_EQ(react["event"], "$1");
  EXPECT_EQ(react["emoji"], "👍");
  // Anna's 👍 was active, so the tap asks for the opposite state.
  EXPECT_EQ(react["active"], false);
}

// The first-unread mark of 3500 lies between $3 at 3000 and $4 at 4000, so the divider belongs to
// $4, the earliest message after it. The ticks come from readThrough = $2: anna's $2 is read, her
// later $3 is merely sent, and bob's $5 has no delivery state.
TEST(ChatView, DividerAboveTheFirstUnreadAndThePeersReadTicks) {
  Json events = Json::array({message("$5", "@bob:kiv", "ты тут?", 5000),
                             message("$4", "@bob:kiv", "новое", 4000),
                             message("$3", "@anna:kiv", "моё непрочитанное", 3000),
                             message("$2", "@anna:kiv", "моё прочитанное", 2000),
                             message("$1", "@bob:kiv", "старое", 1000)});
  // Both maps are keyed by room id. The fixture gives this state to the first "chatState" request
  // and null to later ones.
  Json state = {{"unread", {{"!bob:kiv", 2}}}, {"firstUnread", {{"!bob:kiv", 3500}}}};
  ChatFixture f(Json::array({historyRule(page(events, nullptr, {{"readThrough", "$2"}}))}),
                kBobRoom, state);
  // Checked before the view opens, because opening it marks the chat read: the unread count of 2
  // is 0 further down, while the divider stays.
  ASSERT_EQ(f.session->firstUnread(f.room()), 3500);
  auto* s = f.open(f.inputs());
  EXPECT_EQ(s->unreadDivider(), QStringLiteral("$4"));
  EXPECT_TRUE(f.entry(QStringLiteral("$4"))->divider);
  EXPECT_FALSE(f.entry(QStringLiteral("$5"))->divider);
  EXPECT_EQ(f.session->unread(f.room()), 0) << "the unread jump marks the chat read";
  EXPECT_EQ(f.entry(QStringLiteral("$3"))->delivery, TimelineEntry::Delivery::sent);
  EXPECT_EQ(f.entry(QStringLiteral("$2"))->delivery, TimelineEntry::Delivery::read);
  EXPECT_EQ(f.entry(QStringLiteral("$5"))->delivery, TimelineEntry::Delivery::none);
}

// The history is spread over three pages: $60 to $21 with token p1, $20 to $11 with token p2, and
// $10 to $1 with no token. $60 replies to $5, so the jump has to load two older pages before it
// can centre its target.
TEST(ChatView, JumpToARepliedMessagePagesBackAndCentresIt) {
  Json newest = Json::array();
  // Counts down because pages list the newest message first; only the first message made, $60,
  // carries the reply.
  for (int i = 60; i > 20; --i)
    newest.push_back(message("$" + std::to_string(i), "@bob:kiv",
                             "сообщение номер " + std::to_string(i), i * 1000,
                             i == 60 ? Json{{"replyTo", "$5"}} : Json::object()));
  Json middle = Json::array(), oldest = Json::array();
  for (int i = 20; i > 10; --i)
    middle.push_back(message("$" + std::to_string(i), "@bob:kiv", "середина", i * 1000));
  for (int i = 10; i > 0; --i)
    oldest.push_back(message("$" + std::to_string(i), "@anna:kiv", "начало", i * 1000));
  ChatFixture f(Json::array({historyRule(page(oldest), "p2"), historyRule(page(middle, "p2"), "p1"),
                             historyRule(page(newest, "p1"))}));
  auto* s = f.open(f.inputs());
  // $5 is not loaded yet, so the quote shows a placeholder in place of its author and text. If
  // this fails, the rest of the test does not exercise paging, hence the assertion.
  ASSERT_EQ(f.entry(QStringLiteral("$60"))->quote, "Перейти к исходному сообщению");

  // The quote of the newest message is pressed.
  auto* t = f.timeline();
  t->viewport()->repaint();
  const QRect tile = *t->tileRect(QStringLiteral("$60"));
  QPoint quote;
  // The same search as for the reaction chip, here for the quote inside the tile of $60.
  for (int y = tile.top(); y < tile.bottom() && quote.isNull(); y += 2)
    for (int x = 0; x < 400 && quote.isNull(); x += 4)
      if (t->hitAt({x, y}).part == TimelineView::Part::quote) quote = {x, y};
  ASSERT_FALSE(quote.isNull());
  clickAt(t, quote);
  ASSERT_TRUE(spinUntil([&] { return s->center() == QStringLiteral("$5"); }));
  // The centre is set before the timeline has necessarily settled, so its events get time to run
  // before positions are measured.
  spinFor(30);
  EXPECT_EQ(s->highlighted(), QStringLiteral("$5"));
  EXPECT_TRUE(s->showLatest());
  // The last page has no next token, which shows that paging went through to the oldest page.
  EXPECT_FALSE(s->olderToken());
  t->viewport()->repaint();
  const auto target = t->tileRect(QStringLiteral("$5"));
  ASSERT_TRUE(target);
  // kCenterLine is measured from the bottom of the viewport. At 0.42 and a height of 500 the line
  // is 290 pixels from the top.
  const double line = t->viewport()->height() * (1 - TimelineView::kCenterLine);
  // QRect::bottom() is the last row inside the rectangle, so 1 is added to get its lower edge; 2
  // pixels of tolerance absorb rounding.
  EXPECT_NEAR(target->bottom() + 1, line, 2.0) << "centred on the 42% line";
  // Once $5 is loaded the placeholder gives way to author and text, and the author reads "Вы"
  // because anna, the account's user, sent it.
  EXPECT_EQ(f.entry(QStringLiteral("$60"))->quote, "Вы · начало");
  auto* latest = f.view->findChild<QToolButton*>(QStringLiteral("jumpLatest"));
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->isVisible());

  // A message that is nowhere: the older pages are exhausted.
  run(s->jumpToOriginal(QStringLiteral("$missing")));
  // The oldest page was reached earlier and no token is left, so the jump ends with this status
  // instead of a new centre.
  EXPECT_EQ(s->status(), QStringLiteral("Исходное сообщение недоступно"));

  // Back to the newest message.
  QTest::mouseClick(latest, Qt::LeftButton);
  spinFor(30);
  EXPECT_FALSE(s->center());
  EXPECT_FALSE(s->highlighted());
  EXPECT_FALSE(s->showLatest());
  EXPECT_FALSE(latest->isVisible());
  // minExtent is the newest end of the scroll range, so the view must rest exactly there, not
  // merely near it.
  EXPECT_DOUBLE_EQ(t->offset(), t->minExtent());
  // After the return to the newest message the session holds neither a scroll position nor an
  // anchor for this room.
  EXPECT_EQ(f.session->storedChatPosition(f.room()), 0);
  EXPECT_FALSE(f.session->storedChatAnchor(f.room()));
}

// Runs the invitation screen for a one-to-one chat with an introduction and for a group. The first
// offers blocking and shows the introduction card, the second has neither; accepting works the
// same in both.
TEST(ChatView, InvitationScreens) {
  struct Case {
    const char* rooms;
    bool block;
    bool card;
  } cases[] = {
      {R"([{"id":"!bob:kiv","name":"Боб","encrypted":true,"membership":"invite","peer":"@bob:kiv",
          "introduction":"Привет! Это Боб с работы."}])",
       true, true},
      {R"([{"id":"!bob:kiv","name":"Друзья","encrypted":true,"membership":"invite","group":true}])",
       false, false},
  };
  for (const auto& c : cases) {
    ChatFixture f(Json::array({rule("join", Json::array({answer(nullptr)}))}), c.rooms);
    // The wait for history is switched off, since an invitation never gets any and open() would
    // report a failure once the wait ran out.
    f.open(f.inputs(), {700, 500}, false);
    spinFor(50);
    auto* screen = f.view->findChild<QWidget*>(QStringLiteral("chatInvitation"));
    ASSERT_TRUE(screen && screen->isVisible());
    EXPECT_FALSE(f.view->findChild<QWidget*>(QStringLiteral("chatConversation"))->isVisible());
    // Compares existence, not visibility: for the group the button must not have been created at
    // all.
    EXPECT_EQ(f.view->findChild<QPushButton*>(QStringLiteral("blockInvitation")) != nullptr,
              c.block);
    auto* card = f.view->findChild<QWidget*>(QStringLiteral("introductionCard"));
    EXPECT_EQ(card != nullptr, c.card);
    if (card) {
      EXPECT_EQ(f.view->findChild<QLabel*>(QStringLiteral("introductionText"))->text(),
                "Привет! Это Боб с работы.");
    }
    // Checked before the accept button is pressed, so it covers just the time the invitation was
    // on screen.
    EXPECT_TRUE(f.fake.requests("history").empty()) << "an invitation loads no history";
    QTest::mouseClick(f.view->findChild<QPushButton*>(QStringLiteral("acceptInvitation")),
                      Qt::LeftButton);
    // The join request is awaited first and the end of the busy state second. Waiting for the busy
    // state alone could succeed before the press had any effect.
    EXPECT_TRUE(spinUntil([&] { return !f.fake.requests("join").empty(); }));
    EXPECT_TRUE(spinUntil([&] { return !f.state()->busy(); }));
  }
}

// There is deliberately no history rule and no wait for history: a joined room that is not
// encrypted must not read any messages.
TEST(ChatView, AnUnencryptedRoomShowsOnlyTheWaitingLine) {
  ChatFixture f(
      Json::array(),
      R"([{"id":"!bob:kiv","name":"Боб","encrypted":false,"membership":"join","peer":"@bob:kiv"}])");
  f.open(f.inputs(), {700, 500}, false);
  // Gives a wrongly started history read time to reach the worker, so that the empty request list
  // at the end means something.
  spinFor(80);
  auto* line = f.view->findChild<QLabel*>(QStringLiteral("waitingLine"));
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->isVisible());
  EXPECT_EQ(line->text(), "Ожидается подтверждение шифрования комнаты.");
  EXPECT_FALSE(f.view->findChild<QWidget*>(QStringLiteral("chatHeader"))->isVisible());
  EXPECT_TRUE(f.fake.requests("history").empty());
}

// Builds a conversation with reactions, a forward, a reply, an edit and composed emoji, checks a
// few derived fields, and saves a picture of the view. The saved image is not compared with a
// reference; only its colours are sampled.
TEST(ChatView, ScreenshotOfAConversation) {
  Json events = Json::array({
      message("$r1", "@bob:kiv", "❤️", 9100, {{"reactionTo", "$6"}, {"reactionActive", true}}),
      message("$r2", "@anna:kiv", "❤️", 9200, {{"reactionTo", "$6"}, {"reactionActive", true}}),
      message("$r3", "@bob:kiv", "😂", 9300, {{"reactionTo", "$4"}, {"reactionActive", true}}),
      message("$7", "@bob:kiv", "Смотри, что прислали: https://kiv.example/ugolok 🎉🎉", 8000,
              {{"forwardedAuthor", "@olga:kiv"}}),
      message("$6", "@anna:kiv", "Отлично! Тогда до встречи 👍", 7000, {{"replyTo", "$4"}}),
      message("$5", "@bob:kiv",
              "Взял билеты, места в седьмом ряду 🎟️", 6000,
              {{"edited", true}}),
      message("$4", "@bob:kiv", "Идём в кино в субботу? 🍿", 5000),
      message("$3", "@anna:kiv",
              "Привет! Всё хорошо, работаю над новым проектом "
              "👩‍💻",
              4000),
      message("$2", "@bob:kiv", "Привет, Анна! Как дела? 😊", 3000),
  });
  // The directory rule supplies the display name for @olga:kiv, the author of the message
  // forwarded in $7.
  ChatFixture f(Json::array({rule("directory", Json::array({answer({{"matrix_id", "@olga:kiv"},
                                                                    {"display_name", "Ольга"}})})),
                             historyRule(page(events, nullptr, {{"readThrough", "$3"}}))}));
  auto* s = f.open(f.inputs(), {760, 640});
  // The name comes from a separate request and can arrive after the history, so the test waits for
  // it before taking the picture.
  ASSERT_TRUE(spinUntil([&] { return f.entry(QStringLiteral("$7"))->forwardAuthor == "Ольга"; }));
  EXPECT_EQ(f.entry(QStringLiteral("$6"))->quote,
            "Боб · Идём в кино в субботу? 🍿");
  EXPECT_TRUE(f.entry(QStringLiteral("$5"))->edited);
  (void)s;
  auto* t = f.timeline();
  // Hovers $4 so that its actions are part of the screenshot. tileRect is dereferenced unchecked,
  // which requires $4 to be on screen at this view size.
  QTest::mouseMove(t->viewport(), QPoint(60, t->tileRect(QStringLiteral("$4"))->center().y()));
  spinFor(30);
  // QImage::save does not create directories, so the target has to exist first.
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  const QImage image = f.view->grab().toImage();
  EXPECT_TRUE(image.save(QStringLiteral(KIV_SCREENSHOT_DIR "/chat_view.png")));
  // The colour emoji are drawn in colour: some pixel is strongly yellow.
  bool colour = false;
  // Stops at the first match, which keeps the scan short when the emoji are there.
  for (int y = 0; y < image.height() && !colour; ++y)
    for (int x = 0; x < image.width() && !colour; ++x) {
      const QColor c = image.pixelColor(x, y);
      // A pixel like (255, 200, 50) passes; white fails on blue, and a grey cannot pass since its
      // three channels are equal. Emoji drawn as monochrome glyphs would therefore not be enough.
      colour = c.red() > 200 && c.green() > 150 && c.blue() < 80;
    }
  EXPECT_TRUE(colour);
}

// The contact panel belongs to one-to-one chats, with or without calls: its
// content is the chat's "О чате" panel; a group has neither toggle nor panel.
TEST(ChatView, OneToOneChatsHaveTheirContactPanelWithoutCalls) {
  const std::string rooms =
      R"([{"id":"!bob:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"},)"
      R"({"id":"!g:kiv","name":"Дача","encrypted":true,"membership":"join","group":true}])";
  ChatFixture f(Json::array({historyRule(page(three()))}), rooms);
  // Set before the view is built, so the toggle further down opens the panel instead of closing
  // it.
  f.session->setContactPanelOpen(false);
  f.open(f.inputs(), {760, 600});
  auto* toggle = f.view->findChild<QToolButton*>(QStringLiteral("contactPanelToggle"));
  auto* call = f.view->findChild<QToolButton*>(QStringLiteral("callButton"));
  auto* content = f.view->findChild<ContactPanel*>(QStringLiteral("contactPanelContent"));
  ASSERT_TRUE(toggle && call && content);
  EXPECT_TRUE(toggle->isVisible());
  // inputs() sets no onCall handler, and without one the call button exists but stays hidden. The
  // panel toggle must not depend on that.
  EXPECT_FALSE(call->isVisible());
  f.state()->toggleContactPanel();
  spinFor(20);
  EXPECT_TRUE(f.state()->contactPanelOpen());
  EXPECT_TRUE(content->rowTitles().contains(QStringLiteral("Полный профиль")));
  EXPECT_TRUE(content->isVisible());

  // open() replaces the view and destroys the previous one, so the toggle, call and content
  // pointers from above are dangling from here on. The widgets needed again are looked up in the
  // new view.
  f.open(f.inputs(QStringLiteral("!g:kiv")), {760, 600}, false);
  toggle = f.view->findChild<QToolButton*>(QStringLiteral("contactPanelToggle"));
  auto* panel = f.view->findChild<QWidget*>(QStringLiteral("contactPanel"));
  ASSERT_TRUE(toggle && panel);
  // In a group both widgets still exist and are merely hidden, unlike the block button of an
  // invitation, which is absent.
  EXPECT_FALSE(toggle->isVisible());
  EXPECT_FALSE(panel->isVisible());
}

// Resizes the view across the widths where its layout changes and checks the pixel just below and
// at each limit. The contact panel is open for the first half and closed for the second, so it
// takes no width from the header.
TEST(ChatView, HeaderActionsAndTheContactPanelFollowTheWidth) {
  ChatFixture f(Json::array({historyRule(page(three()))}));
  auto in = f.inputs();
  int calls = 0;
  // A handler has to be present for the call button to be offered; the test never presses it.
  in.onCall = [&](bool) { ++calls; };
  f.session->setContactPanelOpen(true);
  f.open(in, {760, 600});
  auto* header = f.view->findChild<QWidget*>(QStringLiteral("chatHeader"));
  auto* panel = f.view->findChild<QWidget*>(QStringLiteral("contactPanel"));
  auto* column = f.view->findChild<QWidget*>(QStringLiteral("chatColumn"));
  auto* narrow = f.view->findChild<QToolButton*>(QStringLiteral("chatActions"));
  auto* call = f.view->findChild<QToolButton*>(QStringLiteral("callButton"));
  ASSERT_TRUE(header && panel && column && narrow && call);

  // The panel beside the conversation from 600, over it below.
  struct PanelCase {
    // Beside the conversation, the column gets what the panel and 7 more pixels leave: 600 - 228 -
    // 7 = 365, and 760 - 246 - 7 = 507. When the panel lies over it, the column keeps the full
    // width and the panel is 82 pixels shorter than the view, 518 of 600.
    int width;
    int panelWidth;
    bool beside;
  } panels[] = {{600, 228, true}, {599, 246, false}, {760, 246, true}, {300, 216, false}};
  for (const auto& c : panels) {
    f.view->resize(c.width, 600);
    spinFor(20);
    EXPECT_EQ(panel->width(), c.panelWidth) << c.width;
    EXPECT_EQ(column->width(), c.beside ? c.width - c.panelWidth - 7 : c.width) << c.width;
    EXPECT_EQ(panel->height(), c.beside ? 600 : 600 - 82) << c.width;
  }

  // Header actions by the header's own width.
  f.state()->toggleContactPanel();
  // Reads the session, not the view: the toggle must be stored there as well.
  EXPECT_FALSE(f.session->contactPanelOpen());
  f.view->resize(800, 600);
  spinFor(20);
  // The header is narrower than the view by a margin, measured here once. Adding it back gives a
  // header of an exact width: with a margin of 20, a view of 459 would give a header of 439.
  const int margin = f.view->width() - header->width();
  struct HeaderCase {
    int width;
    // Up to 439 the actions sit in one menu, from 440 they are separate buttons, and from 540 the
    // call button also shows its text.
    bool menu;
    bool label;
  } headers[] = {{439, true, false}, {440, false, false}, {539, false, false}, {540, false, true}};
  for (const auto& c : headers) {
    f.view->resize(c.width + margin, 600);
    spinFor(20);
    // Confirms that the measured margin still holds at this width; otherwise the limits below
    // would be tested at the wrong size.
    ASSERT_EQ(header->width(), c.width);
    EXPECT_EQ(narrow->isVisible(), c.menu) << c.width;
    EXPECT_EQ(call->isVisible(), !c.menu) << c.width;
    EXPECT_EQ(call->text() == "Звонок", c.label) << c.width;
  }
}

// Messages this device cannot decrypt stand where they were sent, say why,
// offer no actions and give way to the message once its key has come.
TEST(ChatView, MessagesThatCannotBeDecryptedSayWhyUntilTheirKeyComes) {
  const std::string rooms =
      R"([{"id":"!g:kiv","name":"Дача","encrypted":true,"membership":"join","group":true,"members":3}])";
  // These entries come in a list of their own beside the page's events. They cover a key that is
  // still missing, a withheld key with a code that has its own explanation, a withheld key with an
  // unfamiliar code, and an entry without a sender, which is skipped.
  Json unreadable = Json::array({{{"id", "$u1"},
                                  {"sender", "@bob:kiv"},
                                  {"timestamp", 15},
                                  {"reason", "missing"},
                                  {"code", nullptr}},
                                 {{"id", "$u2"},
                                  {"sender", "@eva:kiv"},
                                  {"timestamp", 20},
                                  {"reason", "withheld"},
                                  {"code", "m.unverified"}},
                                 {{"id", "$u3"},
                                  {"sender", "@eva:kiv"},
                                  {"timestamp", 25},
                                  {"reason", "withheld"},
                                  {"code", "m.something_new"}},
                                 {{"id", "$bad"}, {"timestamp", 26}, {"reason", "missing"}}});
  // $3 replies to $u1, so the quote of an unreadable message is covered too, before and after its
  // key comes.
  Json events = Json::array({message("$3", "@bob:kiv", "ответ", 30, {{"replyTo", "$u1"}}),
                             message("$1", "@bob:kiv", "первое", 10)});
  Json decrypted = Json::array({message("$3", "@bob:kiv", "ответ", 30, {{"replyTo", "$u1"}}),
                                message("$u1", "@bob:kiv", "теперь видно", 15),
                                message("$1", "@bob:kiv", "первое", 10)});
  // The first page is served once, for open(); the reload at the end then gets the second page,
  // where $u1 is an ordinary message.
  ChatFixture f(
      Json::array({historyRule(page(events, nullptr, {{"undecryptable", unreadable}}), "", 1),
                   historyRule(page(decrypted))}),
      rooms);
  OrvoChatState* s = f.open(f.inputs(QStringLiteral("!g:kiv")));
  // The two lists are merged by timestamp, newest first: 30, 25, 20, 15, 10.
  EXPECT_EQ(f.ids(), list({"$3", "$u3", "$u2", "$u1", "$1"}))
      << "by time; a malformed entry left out";
  struct Case {
    const char* id;
    const char* reason;
  } cases[] = {
      {"$u1",
       "Ключ к нему ещё не пришёл на это устройство. Сообщение откроется, когда ключ придёт."},
      {"$u2", "Отправитель не передаёт ключи устройствам, которые он не проверил."},
      {"$u3", "Отправитель не передал ключ к нему этому устройству."}};
  for (const auto& c : cases) {
    const TimelineEntry* e = f.entry(QString::fromLatin1(c.id));
    ASSERT_TRUE(e) << c.id;
    EXPECT_TRUE(e->unreadable) << c.id;
    EXPECT_EQ(e->body, QString::fromUtf8(c.reason)) << c.id;
    EXPECT_FALSE(e->actions) << c.id;
    // The explanation is shown as the body but is not the sender's text, so it can be neither
    // selected nor acted on.
    EXPECT_FALSE(e->selectable) << c.id;
    EXPECT_FALSE(e->author.isEmpty()) << c.id;
  }
  EXPECT_FALSE(f.entry(QStringLiteral("$1"))->unreadable);
  // Only the ending is compared, since the quote begins with the author's name.
  EXPECT_TRUE(f.entry(QStringLiteral("$3"))
                  ->quote.endsWith(QStringLiteral(" · Не удалось расшифровать сообщение")));
  // Nothing unreadable is found by a search.
  s->openSearch();
  // No body contains "bob", so the matches come from the sender. $u1 is also from bob and would be
  // found if unreadable entries were searched.
  s->setSearchFilter(ChatSearchFilter{QStringLiteral("bob"), std::nullopt, QStringLiteral("all")});
  QStringList found;
  for (const auto& m : s->searchMatches()) found << *m.id;
  EXPECT_EQ(found, list({"$3", "$1"}));
  s->closeSearch();
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  EXPECT_TRUE(f.view->grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/chat_unreadable.png")));

  // The key came: the next page has the message itself.
  f.reload();
  // Looked up again after the reload: entry() returns a pointer into the timeline's entries, and
  // one taken earlier may no longer be valid.
  const TimelineEntry* now = f.entry(QStringLiteral("$u1"));
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->unreadable);
  EXPECT_EQ(now->body, "теперь видно");
  EXPECT_TRUE(now->actions);
  // The quote in $3 must follow although $3 itself is the same in both pages.
  EXPECT_TRUE(f.entry(QStringLiteral("$3"))->quote.endsWith(QStringLiteral(" · теперь видно")));
}

// The screenshot privilege lifts a protected chat's capture protection only
// where the partner's own setting says "peer_capture": false; anything else
// the partner sent, or nothing, keeps it on.
TEST(ChatView, TheScreenshotPrivilegeNeverOverridesThePartnersPrivacy) {
  // One row is one combination of account, switch and partner setting, with the capture protection
  // expected from it; `what` names the row in a failure message.
  struct Case {
    const char* what;
    const char* account;  // KIV_SCREENSHOT_ACCOUNT; the chat's user is @anna:kiv
    bool allowed;         // the "Разрешить скриншоты на этом ПК" switch
    const char* privacy;
    bool required;
  };
  // Protection is lifted in two rows: where account, switch and an explicit false come together,
  // and where the chat is not protected at all. The text "false" and the number 0 check that only
  // a real JSON false counts, without any conversion.
  const Case cases[] = {
      {"privilege, partner allows", "@anna:kiv", true, R"({"protected":true,"peer_capture":false})",
       false},
      {"privilege, key missing", "@anna:kiv", true, R"({"protected":true})", true},
      {"privilege, null", "@anna:kiv", true, R"({"protected":true,"peer_capture":null})", true},
      {"privilege, true", "@anna:kiv", true, R"({"protected":true,"peer_capture":true})", true},
      {"privilege, a text", "@anna:kiv", true, R"({"protected":true,"peer_capture":"false"})",
       true},
      {"privilege, zero", "@anna:kiv", true, R"({"protected":true,"peer_capture":0})", true},
      {"switch off", "@anna:kiv", false, R"({"protected":true,"peer_capture":false})", true},
      {"another account named", "@zed:kiv", true, R"({"protected":true,"peer_capture":false})",
       true},
      {"no account named", "", true, R"({"protected":true,"peer_capture":false})", true},
      {"unprotected chat", "", false, R"({"protected":false,"peer_capture":true})", false},
  };
  for (const Case& c : cases) {
    // Set before the fixture is built, so the session and the view see this row's account from the
    // start.
    qputenv("KIV_SCREENSHOT_ACCOUNT", c.account);
    {
      // The inner scope closes the session and the view before the variable is removed.
      ChatFixture f(Json::array(
          {historyRule(page(three())), rule("directory", Json::array({answer(J(c.privacy))}))}));
      f.session->setPersonalScreenshots(c.allowed);
      auto* s = f.open(f.inputs());
      // Protection also stays on while nothing has come from the partner. Without this wait the
      // rows expecting true could pass before the answer had been looked at.
      ASSERT_TRUE(spinUntil([&] { return s->peerPrivacy().has_value(); })) << c.what;
      EXPECT_EQ(s->captureRequired(), c.required) << c.what;
    }
    qunsetenv("KIV_SCREENSHOT_ACCOUNT");
  }
}
