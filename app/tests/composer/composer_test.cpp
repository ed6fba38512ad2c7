// The composer on real widgets under the offscreen platform, driven by the
// scripted fake worker: typing, keys, drafts, mentions and the limits.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QToolButton>

#include "chat_test_support.h"
#include "composer/attachments.h"
#include "composer/composer.h"
#include "composer/graphemes.h"
#include "typing.h"

using namespace kiv;
using namespace kiv::test;

// Stays outside the unnamed namespace because composer_picker_test.cpp declares this function and
// relies on this definition. A second definition there would clash at link time.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Newest first; @anna:kiv is the own account in these tests.
Json two() {
  return Json::array(
      {message("$2", "@anna:kiv", "привет, Боб", 2000), message("$1", "@bob:kiv", "привет", 1000)});
}

Json sendRule() { return rule("send", Json::array({answer("$sent")})); }

// The event carries no text, so it tests how a key is handled, not how characters are inserted. It
// is delivered directly, and the handler has run when this returns.
void key(QWidget* w, Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QTest::sendKeyEvent(QTest::Press, w, k, QString(), mods);
  QTest::sendKeyEvent(QTest::Release, w, k, QString(), mods);
}

// The bodies in the order in which the worker received the sends.
std::vector<std::string> bodies(const FakeWorker& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests("send")) out.push_back(r["body"]);
  return out;
}

const char* kGroupRoom =
    R"([{"id":"!team:kiv","name":"Команда","encrypted":true,"membership":"join","group":true}])";

// The own account, four ids that begin with "al", one of them not joined, and "boris", which "al"
// must filter out.
Json groupRule() {
  return rule("groupInfo", Json::array({answer(Json::parse(R"({"members":[
      {"id":"@anna:kiv","name":"Анна","joined":true,"role":"member"},
      {"id":"@alice:kiv","name":"Алиса","joined":true,"role":"member"},
      {"id":"@alex:kiv","name":"Саша","joined":true,"role":"member"},
      {"id":"@albert:kiv","name":"Альберт","joined":false,"role":"member"},
      {"id":"@boris:kiv","name":"Борис","joined":true,"role":"member"},
      {"id":"@alla:kiv","name":"Алла","joined":true,"role":"member"}]})"))}));
}

}  // namespace

TEST(Graphemes, CountsAndCutsUserPerceivedCharacters) {
  struct Case {
    const char* text;
    int count;
    // Tells cutting by clusters from cutting by code units. The family is four surrogate pairs and
    // three joiners, 11 units, and "!" makes 12; a flag is two pairs, so two flags take 8.
    int firstTwoUnits;  // code units of the first two clusters
  } cases[] = {
      {"абв", 3, 2},
      {"e\xcc\x81"
       "a",
       2, 3},                                 // e + combining acute
      {"😊😊", 2, 4},                           // surrogate pairs
      {"👩‍💻x", 2, 6},                 // ZWJ sequence
      {"👨‍👩‍👧‍👦!", 2, 12},  // family
      {"🇷🇺🇩🇪", 2, 8},                         // two flags
      {"👍🏽a", 2, 5},                    // skin tone modifier
      {"❤️a", 2, 3},                      // variation selector
  };
  for (const auto& c : cases) {
    const QString t = QString::fromUtf8(c.text);
    EXPECT_EQ(composer::graphemeCount(t), c.count) << c.text;
    EXPECT_EQ(composer::firstGraphemes(t, 2).size(), c.firstTwoUnits) << c.text;
  }
  // A limit of zero gives an empty text, and an empty text has no clusters.
  EXPECT_EQ(composer::firstGraphemes(u"ab", 0), QString());
  EXPECT_EQ(composer::graphemeCount(u""), 0);
}

TEST(Composer, TypingCyrillicAndEmojiEnterSendsShiftEnterBreaksTheLine) {
  ChatFixture f(Json::array({historyRule(page(two())), sendRule()}));
  auto* s = f.open(f.inputs());
  Composer* c = s->composer();
  QPlainTextEdit* field = c->field();
  ASSERT_TRUE(field->isEnabled());
  field->setFocus();
  typeText(field, QStringLiteral("Привет 😊"));
  EXPECT_EQ(c->text(), QStringLiteral("Привет 😊"));
  // The draft is stored while typing, before anything is sent.
  EXPECT_EQ(f.session->draft(f.room()), QStringLiteral("Привет 😊"));

  key(field, Qt::Key_Return, Qt::ShiftModifier);
  typeText(field, QStringLiteral("ёж"));
  EXPECT_EQ(c->text(), QStringLiteral("Привет 😊\nёж"));
  EXPECT_TRUE(bodies(f.fake).empty());

  // Enter sends the trimmed text, clears the composer and the stored draft.
  typeText(field, QStringLiteral("  "));
  key(field, Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return bodies(f.fake).size() == 1u; }));
  EXPECT_EQ(bodies(f.fake)[0], "Привет 😊\nёж");
  EXPECT_EQ(c->text(), QString());
  EXPECT_EQ(f.session->draft(f.room()), QString());
  // The composer is cleared as soon as Enter is pressed, but the event id comes with the worker's
  // answer and has to be awaited.
  ASSERT_TRUE(spinUntil([&] { return c->lastSent() == QStringLiteral("$sent"); }));

  // A blank composer sends nothing; Ctrl+Enter sends like Enter.
  typeText(field, QStringLiteral("   "));
  key(field, Qt::Key_Enter);
  // Gives a wrongly started send time to reach the worker before the count is checked.
  spinFor(50);
  EXPECT_EQ(bodies(f.fake).size(), 1u);
  // The three blanks are still in the field, so the text is "   да" and the send must trim it
  // again.
  typeText(field, QStringLiteral("да"));
  key(field, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(spinUntil([&] { return bodies(f.fake).size() == 2u; }));
  EXPECT_EQ(bodies(f.fake)[1], "да");
}

TEST(Composer, TheDraftSurvivesClosingAndReopeningTheChat) {
  ChatFixture f(Json::array({historyRule(page(two()))}));
  auto* s = f.open(f.inputs());
  s->composer()->field()->setFocus();
  typeText(s->composer()->field(), QStringLiteral("черновик"));
  // Destroys the composer with its text while the session lives on, so the text can only come back
  // from the session's draft. The pointer s is dead from here until it is set again.
  f.view.reset();
  s = f.open(f.inputs());
  EXPECT_EQ(s->composer()->text(), QStringLiteral("черновик"));
  // The caret returns to the end: the word has eight letters.
  EXPECT_EQ(s->composer()->field()->textCursor().position(), 8);
}

TEST(Composer, AMentionChipReplacesTheQueryAndTheSentLineCarriesIt) {
  ChatFixture f(Json::array({historyRule(page(two())), groupRule(), sendRule()}), kGroupRoom);
  auto* s = f.open(f.inputs(QStringLiteral("!team:kiv")));
  // The members arrive from the worker after the chat has opened, and without them there is nobody
  // to suggest.
  ASSERT_TRUE(spinUntil([&] { return s->group().has_value(); }));
  Composer* c = s->composer();
  c->field()->setFocus();

  // An at sign right after a letter gives no query; after a blank an empty one.
  typeText(c->field(), QStringLiteral("привет@"));
  EXPECT_FALSE(c->mentionQuery().has_value());
  c->setText(QString(), 0);
  typeText(c->field(), QStringLiteral("привет @"));
  ASSERT_TRUE(c->mentionQuery().has_value());
  const auto firstThree = c->suggestions();
  ASSERT_EQ(firstThree.size(), 3);
  EXPECT_EQ(firstThree[0].id, QStringLiteral("@alice:kiv"));  // the own account is left out
  EXPECT_EQ(firstThree[2].id, QStringLiteral("@boris:kiv"));  // not-joined members too

  typeText(c->field(), QStringLiteral("al"));
  auto chips = f.view->findChildren<QPushButton*>(QStringLiteral("mentionChip"));
  spinUntil([&] {
    // The chips are looked up afresh on each turn because typing can change the strip, and hidden
    // ones are left out. A timeout is not checked here; the assertion on the count below reports
    // it.
    chips = f.view->findChildren<QPushButton*>(QStringLiteral("mentionChip"));
    chips.removeIf([](QPushButton* b) { return b->isHidden(); });
    return chips.size() == 3 && chips[0]->isVisible();
  });
  // Four members other than the own account match "al", but the strip shows three at most.
  ASSERT_EQ(chips.size(), 3);
  EXPECT_EQ(chips[0]->toolTip(), QStringLiteral("@alice:kiv"));
  // The screenshot shows the strip with one queued photo too.
  QTemporaryDir dir;
  QImage photo(120, 80, QImage::Format_RGB32);
  photo.fill(QColor(0x3f, 0x8f, 0xd0));
  ASSERT_TRUE(photo.save(dir.filePath("море.png")));
  c->attachments()->queueFiles({dir.filePath("море.png")});
  spinFor(30);
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  EXPECT_TRUE(f.view->grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/composer_mentions.png")));
  // Takes the photo out again, so that what follows concerns the text alone.
  c->attachments()->remove(c->attachments()->queue()[0].transaction);
  chips[0]->click();
  // The whole query "@al" is replaced, not completed. The blank added behind the name ends the
  // query, so the chips do not come up again.
  EXPECT_EQ(c->text(), QStringLiteral("привет @alice "));
  EXPECT_EQ(c->field()->textCursor().position(), c->text().size());
  EXPECT_FALSE(c->mentionQuery().has_value());

  typeText(c->field(), QStringLiteral("смотри"));
  key(c->field(), Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return bodies(f.fake).size() == 1u; }));
  const Json line = f.fake.requests("send")[0];
  EXPECT_EQ(line["body"], "привет @alice смотри");
  EXPECT_EQ(line["room"], "!team:kiv");

  // A query of 49 characters is none.
  c->setText(QStringLiteral(" @") + QString(49, QLatin1Char('a')), 51);
  EXPECT_FALSE(c->mentionQuery().has_value());
  c->setText(QStringLiteral(" @") + QString(48, QLatin1Char('a')), 50);
  EXPECT_TRUE(c->mentionQuery().has_value());
}

// Letters become lower case, a run of blanks becomes one hyphen, "!" is dropped and "_" is kept.
// Blanks and hyphens at the ends are cut off, so "--A_b  c--" gives "a_b-c".
TEST(Composer, RoleSlugs) {
  EXPECT_EQ(Composer::roleSlug(QStringLiteral("  Модераторы сервера! ")),
            QStringLiteral("модераторы-сервера"));
  EXPECT_EQ(Composer::roleSlug(QStringLiteral("--A_b  c--")), QStringLiteral("a_b-c"));
}

TEST(Composer, LimitsCountUserPerceivedCharacters) {
  ChatFixture f(Json::array({historyRule(page(two()))}));
  auto* s = f.open(f.inputs());
  Composer* c = s->composer();
  QPlainTextEdit* field = c->field();
  field->setFocus();
  const QString family = QString::fromUtf8("👨‍👩‍👧‍👦");
  // In code units this is 3999 + 11 = 4010, so a limit counted in units would already refuse it.
  const QString full = QString(3999, QLatin1Char('x')) + family;  // 4000 clusters
  struct Case {
    const char* name;
    QString before;
    int selStart, selEnd;  // -1: caret at the end
    QString clip;
    QString expected;
  } cases[] = {
      {"5000 into empty", QString(), -1, -1, QString(5000, QLatin1Char('a')),
       QString(4000, QLatin1Char('a'))},
      {"caret in a full composer", full, -1, -1, QStringLiteral("abc"), full},
      {"over a selection of two", full, 0, 2, QStringLiteral("абв"),
       QStringLiteral("аб") + full.mid(2)},
      {"an emoji sequence is one", QString(3999, QLatin1Char('x')), -1, -1, family + family, full},
      {"a pair is never split", QString(3999, QLatin1Char('x')), -1, -1, QStringLiteral("😊😊"),
       QString(3999, QLatin1Char('x')) + QStringLiteral("😊")},
  };
  for (const auto& k : cases) {
    c->setText(k.before, int(k.before.size()));
    if (k.selStart >= 0) {
      QTextCursor cur = field->textCursor();
      cur.setPosition(k.selStart);
      cur.setPosition(k.selEnd, QTextCursor::KeepAnchor);
      field->setTextCursor(cur);
    }
    QApplication::clipboard()->setText(k.clip);
    // The text goes through the clipboard and the real shortcut because the limit on pasting is
    // what is tested; setText would go round that path.
    key(field, Qt::Key_V, Qt::ControlModifier);
    spinFor(10);
    EXPECT_EQ(c->text(), k.expected) << k.name;
  }

  // Shift+Enter: nothing at a collapsed caret in a full composer, a break in
  // place of a selection.
  c->setText(full, int(full.size()));
  key(field, Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(c->text(), full);
  // One selected character makes room for one line break, so the length stays at the limit and the
  // caret ends up behind the break, at 1.
  QTextCursor cur = field->textCursor();
  cur.setPosition(0);
  cur.setPosition(1, QTextCursor::KeepAnchor);
  field->setTextCursor(cur);
  key(field, Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(c->text(), QStringLiteral("\n") + full.mid(1));
  EXPECT_EQ(field->textCursor().position(), 1);

  // Typing beyond the limit keeps the text within it.
  c->setText(full, int(full.size()));
  typeText(field, QStringLiteral("ж"));
  EXPECT_EQ(composer::graphemeCount(c->text()), 4000);
}

TEST(Composer, TheThirtyFirstTextIsRefusedAndArrowUpEditsTheNewestOwnText) {
  // Going back from the newest, "$5" has an attachment, "$4" is a GIF and "$3" is someone else's,
  // so "$2" is the first own plain text.
  Json events = Json::array({message("$5", "@anna:kiv", "фото.png", 5000,
                                     {{"attachment", {{"image", true}, {"size", 10}}}}),
                             message("$4", "@anna:kiv", "", 4500, {{"gif", {{"url", "x"}}}}),
                             message("$3", "@bob:kiv", "ответ", 4000),
                             message("$2", "@anna:kiv", "старый текст", 3000),
                             message("$1", "@bob:kiv", "привет", 1000)});
  // The worker never answers sends: every text stays queued.
  ChatFixture f(Json::array(
      {historyRule(page(events)), rule("send", Json::array({J(R"({"sleepMs":3000})")}))}));
  auto* s = f.open(f.inputs());
  Composer* c = s->composer();
  c->field()->setFocus();

  // Arrow up in an empty composer opens the newest own plain text.
  c->setText(QStringLiteral(" "), 1);
  key(c->field(), Qt::Key_Up);
  EXPECT_FALSE(s->editing().has_value());
  c->setText(QStringLiteral("недописанное"), 12);
  c->setText(QString(), 0);
  key(c->field(), Qt::Key_Up);
  ASSERT_TRUE(s->editing().has_value());
  EXPECT_EQ(s->editing()->id, QStringLiteral("$2"));
  EXPECT_EQ(c->text(), QStringLiteral("старый текст"));
  // Saving unchanged leaves the edit and sends nothing; the draft is back.
  key(c->field(), Qt::Key_Return);
  EXPECT_FALSE(s->editing().has_value());
  EXPECT_TRUE(bodies(f.fake).empty());

  for (int i = 0; i < 30; ++i) {
    c->setText(QStringLiteral("текст ") + QString::number(i), 7);
    key(c->field(), Qt::Key_Return);
  }
  // The text that the worker is already holding counts towards the thirty as well.
  ASSERT_EQ(f.session->pendingDeliveries(f.room()).size(), 30);
  c->setText(QStringLiteral("лишний"), 6);
  key(c->field(), Qt::Key_Return);
  EXPECT_EQ(f.session->pendingDeliveries(f.room()).size(), 30);
  // The refused text stays in the field, so nothing typed is lost.
  EXPECT_EQ(c->text(), QStringLiteral("лишний"));
  EXPECT_EQ(s->status(), QStringLiteral("В очереди уже 30 сообщений."));
  const auto queued = f.session->pendingDeliveries(f.room());
  // Cancelling one makes room, 30 - 1 + 1 = 30, and the same Enter now takes the text and empties
  // the field.
  f.session->cancelPendingText(f.room(), queued.last().transaction);
  key(c->field(), Qt::Key_Return);
  EXPECT_EQ(f.session->pendingDeliveries(f.room()).size(), 30);
  EXPECT_EQ(c->text(), QString());
}
