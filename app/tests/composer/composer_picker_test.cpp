// The emoji and GIF picker on real widgets under the offscreen platform,
// driven by the scripted fake worker, and the checks of GIF addresses.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QToolButton>

#include "chat_test_support.h"
#include "composer/attachments.h"
#include "composer/composer.h"
#include "composer/composer_picker.h"
#include "composer/gif_links.h"
#include "gif_media_host.h"

using namespace kiv;
using namespace kiv::test;

// Lets gtest print QString values as text. It stands in the global namespace beside QString, where
// argument-dependent lookup finds it. The body is in composer_test.cpp, so both files must be
// linked into one program.
void PrintTo(const QString& text, std::ostream* out);

namespace {

// The catalogue's hosts for these tests; nothing is fetched from them (the
// card previews come from a local media host, gif_media_host.h).
struct GifHosts {
  // The blank after the first comma is part of the input: the host list has to be trimmed for
  // static.kiv.test to match. The path /start must not show up in built links, which go straight
  // to /gifs/.
  GifHosts() {
    qputenv("KIV_GIF_SITE_URL", "https://gifs.kiv.test/start");
    qputenv("KIV_GIF_FILE_HOSTS", "media.kiv.test, static.kiv.test,cdn.kiv.test");
  }
  // The environment belongs to the whole process, so values left behind would reach the tests that
  // run next. Both variables are removed, not restored to an earlier value.
  ~GifHosts() {
    qunsetenv("KIV_GIF_SITE_URL");
    qunsetenv("KIV_GIF_FILE_HOSTS");
  }
};

Json item(const std::string& slug, Json extra = Json::object()) {
  Json i = {{"slug", slug},
            {"title", "Title " + slug},
            {"media", "https://media.kiv.test/" + slug + ".gif"}};
  for (auto& [k, v] : extra.items()) i[k] = v;
  return i;
}

Json items(std::initializer_list<std::string> slugs, bool more = false) {
  Json list = Json::array();
  for (const auto& s : slugs) list.push_back(item(s));
  return {{"items", list}, {"more", more}};
}

// Newest first, and the tests pick by index: history()[0] is "$2" and history()[1] is "$1".
Json history() {
  return Json::array(
      {message("$2", "@bob:kiv", "второе", 2000), message("$1", "@bob:kiv", "первое", 1000)});
}

// The order of the bases matters: GifHosts is built first and destroyed last, so the host
// variables are set for as long as the chat exists.
struct PickerFixture : GifHosts, ChatFixture {
  // The test's own rules come first and the history rule is appended behind them, so a test passes
  // just the rules it is about.
  explicit PickerFixture(Json rules)
      : ChatFixture([&] {
          Json all = std::move(rules);
          all.push_back(historyRule(page(history())));
          return all;
        }()) {
    open(inputs());
  }
  Composer* composer() const { return state()->composer(); }

  // A closed picker stays a child of the view until it is deleted, so visibility decides which one
  // counts. Gives null when none is open.
  ComposerPicker* picker() const {
    for (auto* p : view->findChildren<ComposerPicker*>())
      if (p->isVisible()) return p;
    return nullptr;
  }
  // A click on a disabled button does nothing, so the button is awaited first. The checks are
  // EXPECT because gtest's fatal assertions need a function returning void; after a failure the
  // result can therefore be null.
  ComposerPicker* openPicker() {
    auto* button = view->findChild<QToolButton*>(QStringLiteral("pickerButton"));
    EXPECT_TRUE(spinUntil([&] { return button->isVisible() && button->isEnabled(); }))
        << button->isVisible() << button->isEnabled() << state()->busy();
    button->click();
    EXPECT_TRUE(spinUntil([&] { return picker() != nullptr; }));
    return picker();
  }
  // Opens the GIF tab and waits for its first search.
  ComposerPicker* openGifTab() {
    ComposerPicker* p = openPicker();
    p->findChild<QPushButton*>(QStringLiteral("segmentGif"))->click();
    EXPECT_TRUE(spinUntil([&] { return !p->loading(); }));
    return p;
  }
  // Text in a hidden label counts as no error. isVisibleTo asks whether the label would show along
  // with the picker, so the answer does not depend on the state of the windows above it.
  QString gifError(ComposerPicker* p) const {
    auto* label = p->findChild<QLabel*>(QStringLiteral("gifError"));
    return label->isVisibleTo(p) ? label->text() : QString();
  }
  // setText replaces what an earlier refused link left in the field, so several links can be tried
  // in one open dialog.
  void pasteLink(ComposerPicker* p, const QString& link) {
    p->findChild<QLineEdit*>(QStringLiteral("gifLink"))->setText(link);
    p->findChild<QToolButton*>(QStringLiteral("gifLinkSend"))->click();
  }
  // A closed picker hands its pick over from the event loop: the send, if
  // any, starts then, and only then is the dialog deleted. No dialog left and
  // nothing running is the end of the pick.
  void waitIdle() {
    EXPECT_TRUE(spinUntil(
        [&] { return view->findChildren<ComposerPicker*>().isEmpty() && !state()->busy(); }));
    // Gives events posted by the last step a chance to run before the caller reads the result.
    spinFor(20);
  }
};

void screenshot(QWidget* w, const char* name) {
  spinFor(50);  // widgets added to a shown layout appear from the event loop
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  EXPECT_TRUE(w->grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/") + QString::fromLatin1(name)));
}

}  // namespace

// Exercises the address functions without a chat or a worker. The host variables change several
// times within this one test, so the functions must follow the current environment; hosts
// remembered from the first call would fail the later parts.
TEST(GifAddresses, ShareLinksAndFileAddressesMatchTheConfiguredHostsExactly) {
  GifHosts hosts;
  // The longest accepted slug has 120 characters; these two sit on either side of that limit.
  const QString slug121(121, QLatin1Char('a'));
  const QString slug120(120, QLatin1Char('a'));
  struct Case {
    QString text;
    // nullopt means that the text is not a share link.
    std::optional<QString> slug;
  };
  const Case shares[] = {
      {"https://gifs.kiv.test/gifs/abc-1", "abc-1"},
      {"  https://www.gifs.kiv.test/gifs/abc_1  ", "abc_1"},
      {"HTTPS://GIFS.KIV.TEST/gifs/Abc", "Abc"},
      {"https://gifs.kiv.test/gifs/abc?utm=1#top", "abc"},
      {"https://gifs.kiv.test/gifs/" + slug120, slug120},
      {"https://gifs.kiv.test/gifs/" + slug121, std::nullopt},
      {"https://gifs.kiv.test/gifs/abc/", std::nullopt},
      {"https://gifs.kiv.test/gifs/abc/more", std::nullopt},
      {"https://gifs.kiv.test/stickers/abc", std::nullopt},
      {"https://gifs.kiv.test/gifs/a.b", std::nullopt},
      {"http://gifs.kiv.test/gifs/abc", std::nullopt},
      {"https://gifs.kiv.test:8443/gifs/abc", std::nullopt},
      {"https://user@gifs.kiv.test/gifs/abc", std::nullopt},
      {"https://gifs.kiv.test.evil.example/gifs/abc", std::nullopt},
      {"https://evilgifs.kiv.test/gifs/abc", std::nullopt},
      {"https://m.gifs.kiv.test/gifs/abc", std::nullopt},
      {"https://klipy.com/gifs/abc", std::nullopt},
      {"gifs.kiv.test/gifs/abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : shares) EXPECT_EQ(klipySlug(c.text), c.slug) << c.text.toStdString();
  EXPECT_EQ(klipyLink(QStringLiteral("abc")), QStringLiteral("https://gifs.kiv.test/gifs/abc"));

  const QString base = QStringLiteral("https://static.kiv.test/");
  // Exactly 1024 characters: the base has 24, the filler 996 and ".gif" 4. The table also holds
  // the same address with one more filler character, 1025 in all, which is refused.
  const QString exact = base + QString(1024 - base.size() - 4, QLatin1Char('x')) + ".gif";
  struct Address {
    QString text;
    bool accepted;
  };
  // File addresses are stricter than share links. The ending must be a lower-case ".gif" with
  // nothing after it, not even a bare "?" or "#", whereas the host still ignores case. A media
  // host named in the path does not count, and the site's own host is not a file host.
  const Address addresses[] = {
      {"https://media.kiv.test/a/b.gif", true},
      {"https://CDN.kiv.test/b.gif", true},
      {exact, true},
      {base + QString(1024 - base.size() - 3, QLatin1Char('x')) + ".gif", false},
      {"https://media.kiv.test/a/b.GIF", false},
      {"https://media.kiv.test/a/b.jpg", false},
      {"https://media.kiv.test/a/b.gif?size=1", false},
      {"https://media.kiv.test/a/b.gif?", false},
      {"https://media.kiv.test/a/b.gif#", false},
      {"http://media.kiv.test/a/b.gif", false},
      {"https://media.kiv.test:444/a/b.gif", false},
      {"https://u:p@media.kiv.test/a/b.gif", false},
      {"https://media.kiv.test.evil.example/b.gif", false},
      {"https://evil.example/media.kiv.test/b.gif", false},
      {"https://xmedia.kiv.test/b.gif", false},
      {"https://gifs.kiv.test/b.gif", false},
      {"https://static.klipy.com/b.gif", false},
      {"file:///media.kiv.test/b.gif", false},
  };
  for (const auto& a : addresses)
    EXPECT_EQ(klipyGifUri(a.text).has_value(), a.accepted) << a.text.toStdString();
  // A value straight from the worker's JSON can be passed; a number gives no address.
  EXPECT_FALSE(klipyGifUri(Json(12)).has_value());
  // The wanted ending is a parameter here, so JPEG previews go through the same host list as the
  // GIF files.
  EXPECT_TRUE(klipyMediaUri(QStringLiteral("https://media.kiv.test/p.jpg"), ".jpg").has_value());

  // The built-in hosts when nothing is configured.
  qunsetenv("KIV_GIF_SITE_URL");
  qunsetenv("KIV_GIF_FILE_HOSTS");
  EXPECT_EQ(klipySlug(QStringLiteral("https://klipy.com/gifs/x")), QStringLiteral("x"));
  EXPECT_TRUE(klipyGifUri(QStringLiteral("https://static.klipy.com/x.gif")).has_value());
  EXPECT_FALSE(klipyGifUri(QStringLiteral("https://media.kiv.test/a/b.gif")).has_value());

  // The media hosts are exactly three distinct names; any other setting is
  // not taken and the built-in three stay.
  const struct {
    const char* value;
    bool taken;
  } settings[] = {
      {"a.kiv.test,b.kiv.test,c.kiv.test", true},
      {" A.kiv.test , b.kiv.test,,c.kiv.test ", true},
      {"a.kiv.test,b.kiv.test", false},
      {"a.kiv.test", false},
      {"a.kiv.test,b.kiv.test,c.kiv.test,d.kiv.test", false},
      {"a.kiv.test,A.KIV.TEST,b.kiv.test", false},
  };
  // The second setting is taken because trimming, lower-casing and dropping the empty entry leave
  // three names. The last one also lists three, but "a.kiv.test" and "A.KIV.TEST" are the same
  // host, which leaves two.
  for (const auto& c : settings) {
    qputenv("KIV_GIF_FILE_HOSTS", c.value);
    // One configured and one built-in host are probed together, and exactly one of them may pass:
    // a valid setting replaces the built-in list instead of adding to it, and an invalid one
    // changes nothing.
    EXPECT_EQ(klipyGifUri(QStringLiteral("https://a.kiv.test/x.gif")).has_value(), c.taken)
        << c.value;
    EXPECT_EQ(klipyGifUri(QStringLiteral("https://static.klipy.com/x.gif")).has_value(), !c.taken)
        << c.value;
  }
  qunsetenv("KIV_GIF_FILE_HOSTS");
}

// Eight entries go in and three come out, in their order: those at 0, 3 and 5. A fault in the
// slug, title or media drops the entry, while a faulty preview or source is just left off it.
TEST(GifAddresses, CatalogueItemsFailingTheChecksAreSkipped) {
  GifHosts hosts;
  const Json answer = {
      {"items",
       Json::array(
           {item("ok", {{"preview", "https://static.kiv.test/ok.jpg"}, {"source", "Tenor"}}),
            "not a map",
            item("notitle"),
            item("12"),
            item("badmedia"),
            item("badpreview", {{"preview", "https://evil.example/p.jpg"}, {"source", 7}}),
            item("bad slug"),
            {{"slug", 12}, {"title", "t"}, {"media", "x"}}})},
  };
  Json a = answer;
  // item() always fills in a title, so it has to be erased afterwards. The indexes follow the list
  // above: 2 is "notitle" and 4 is "badmedia", whose host is fine but whose file is a JPEG.
  a["items"][2].erase("title");
  a["items"][4]["media"] = "https://media.kiv.test/badmedia.jpg";
  const QList<KlipyGif> gifs = readKlipyGifs(a);
  ASSERT_EQ(gifs.size(), 3);
  EXPECT_EQ(gifs[0].slug, "ok");
  EXPECT_EQ(gifs[0].preview, QUrl("https://static.kiv.test/ok.jpg"));
  EXPECT_EQ(gifs[0].source, QStringLiteral("Tenor"));
  EXPECT_EQ(gifs[1].slug, "12");  // a text slug of digits is a slug
  EXPECT_EQ(gifs[2].slug, "badpreview");
  EXPECT_FALSE(gifs[2].preview.has_value());
  EXPECT_FALSE(gifs[2].source.has_value());
  // A list that is not an array and an answer that is not an object both read as an empty
  // catalogue.
  EXPECT_TRUE(readKlipyGifs(Json{{"items", "none"}}).isEmpty());
  EXPECT_TRUE(readKlipyGifs(Json::array()).isEmpty());
}

TEST(GifAddresses, AMessageShowsTheGifOfItsAddressOrOfItsShareLinksRecord) {
  GifHosts hosts;
  // A null argument leaves its key off the message altogether, so the three cases are a bare body,
  // a body with a gif record and a body with an attachment.
  auto msg = [](const char* body, Json gif = nullptr, Json attachment = nullptr) {
    Json m = message("$1", "@bob:kiv", body, 1000);
    if (!gif.is_null()) m["gif"] = gif;
    if (!attachment.is_null()) m["attachment"] = attachment;
    return ChatMessage(m);
  };
  EXPECT_EQ(chatGifAddress(msg("https://media.kiv.test/a.gif")),
            QUrl("https://media.kiv.test/a.gif"));
  // A share link alone is the playback dialog's case.
  EXPECT_FALSE(chatGifAddress(msg("https://gifs.kiv.test/gifs/a")).has_value());
  // With a record beside the link its media address is used, but it passes the same host check as
  // a typed one: the next case has a foreign host and gives nothing.
  EXPECT_EQ(chatGifAddress(
                msg("https://gifs.kiv.test/gifs/a", {{"media", "https://cdn.kiv.test/a.gif"}})),
            QUrl("https://cdn.kiv.test/a.gif"));
  EXPECT_FALSE(
      chatGifAddress(msg("https://gifs.kiv.test/gifs/a", {{"media", "https://evil.example/a.gif"}}))
          .has_value());
  // The body must be the address and nothing else. Words around it make it an ordinary text, and
  // even a valid record does not change that.
  EXPECT_FALSE(chatGifAddress(msg("смотри https://media.kiv.test/a.gif",
                                  {{"media", "https://cdn.kiv.test/a.gif"}}))
                   .has_value());
  // The same body gave an address in the first case; the attachment takes it away.
  EXPECT_FALSE(chatGifAddress(msg("https://media.kiv.test/a.gif", nullptr,
                                  {{"mime", "image/gif"}, {"image", true}, {"size", 10}}))
                   .has_value());
}

TEST(ComposerPicker, EmojiTabInsertsAtTheCaretOrOverTheSelection) {
  PickerFixture f(Json::array());
  const auto& groups = ComposerPicker::emojiGroups();
  ASSERT_EQ(groups.size(), 6);
  EXPECT_EQ(groups[0].name, QStringLiteral("Лица"));
  EXPECT_EQ(groups[0].entries.size(), 45);
  // Pins the whole set over the six groups, so an entry lost or doubled while editing the tables
  // shows up here.
  int all = 0;
  for (const auto& g : groups) all += int(g.entries.size());
  EXPECT_EQ(all, 168);
  EXPECT_TRUE(groups[2].entries.contains(QStringLiteral("❤️‍🔥")));

  Composer* c = f.composer();
  struct Case {
    QString text;
    // Positions in UTF-16 code units. Equal values mean a plain caret, different ones a selection
    // that the emoji replaces.
    int start, end;
    int group;
    QString emoji;
    QString result;
    // Where the caret must stand afterwards: the start plus the length of the emoji. In "ab" it is
    // 1 + 2 = 3, since this emoji is a surrogate pair.
    int caret;
  };
  const QString rofl = QStringLiteral("🤣");
  const Case cases[] = {
      {"ab", 1, 1, 0, rofl, "a" + rofl + "b", 3},
      {"abcd", 1, 3, 1, "✌️", "a✌️d", 3},
      {"", 0, 0, 2, "❤️‍🔥", "❤️‍🔥", 5},  // four code points, five code units
  };
  for (const auto& k : cases) {
    c->setText(k.text, k.start);
    // textCursor() returns a copy, so the selection takes effect only when the cursor is set back
    // on the field.
    QTextCursor cur = c->field()->textCursor();
    cur.setPosition(k.start);
    cur.setPosition(k.end, QTextCursor::KeepAnchor);
    c->field()->setTextCursor(cur);
    ComposerPicker* p = f.openPicker();
    EXPECT_FALSE(p->gifTab());
    EXPECT_EQ(p->group(), 0);  // every opening starts on the first group
    p->findChild<QPushButton*>(QStringLiteral("emojiGroup%1").arg(k.group))->click();
    QToolButton* chosen = nullptr;
    int shown = 0;
    // findChildren returns hidden buttons as well, so a second button with the same emoji anywhere
    // in the picker would raise the count.
    for (auto* b : p->findChildren<QToolButton*>(QStringLiteral("emoji"))) {
      shown += b->text() == k.emoji;
      if (b->text() == k.emoji) chosen = b;
    }
    EXPECT_EQ(shown, 1) << "each emoji once";
    ASSERT_TRUE(chosen);
    if (k.group == 0) screenshot(p, "composer_picker_emoji.png");
    chosen->click();
    // The text changes after the picker has closed, from the event loop, so it must not be read
    // before this wait ends.
    f.waitIdle();
    EXPECT_EQ(c->text(), k.result);
    EXPECT_EQ(c->field()->textCursor().position(), k.caret);
    EXPECT_FALSE(c->field()->textCursor().hasSelection());
  }

  // A full composer stays as it was, and still gets the focus.
  const QString full(Composer::kMaxText, QLatin1Char('x'));
  c->setText(full, 10);
  ComposerPicker* p = f.openPicker();
  p->findChildren<QToolButton*>(QStringLiteral("emoji")).first()->click();
  f.waitIdle();
  EXPECT_EQ(c->text(), full);
  // focusWidget() is the view's own record of its focused child and does not need an active
  // window, which an offscreen run may not have.
  EXPECT_EQ(f.view->focusWidget(), c->field());
  EXPECT_TRUE(f.fake.requests("send").empty());
}

// While a message is edited the GIF button and panel do not exist at all, as opposed to being
// hidden, so the lookups give null. No search is started either.
TEST(ComposerPicker, WhileEditingOnlyTheEmojiTabIsOffered) {
  PickerFixture f(Json::array());
  f.state()->edit((*f.state()->history())[1]);
  ComposerPicker* p = f.openPicker();
  EXPECT_EQ(p->findChild<QPushButton*>(QStringLiteral("segmentGif")), nullptr);
  EXPECT_EQ(p->findChild<QWidget*>(QStringLiteral("gifPanel")), nullptr);
  p->findChild<QToolButton*>(QStringLiteral("pickerClose"))->click();
  f.waitIdle();
  EXPECT_TRUE(f.fake.requests("klipy").empty());
}

TEST(ComposerPicker, GifSearchPagesThroughTheWorkerUpToTenPages) {
  // The one rule answers each request alike, with four items and more set to true. The picker must
  // therefore end the paging by itself.
  PickerFixture f(Json::array({
      rule("klipy", Json::array({answer(items({"a", "b", "c", "d"}, true))})),
  }));
  ComposerPicker* p = f.openGifTab();
  auto requests = f.fake.requests("klipy");
  ASSERT_EQ(requests.size(), 1u);
  // Opening the tab searches at once, with an empty query and page 1.
  EXPECT_EQ(requests[0]["query"], "");
  EXPECT_EQ(requests[0]["page"], 1);
  EXPECT_TRUE(requests[0].contains("locale"));
  EXPECT_EQ(p->items().size(), 4);
  EXPECT_EQ(p->findChildren<QToolButton*>(QStringLiteral("gifCard")).size(), 4);
  screenshot(p, "composer_picker_gif.png");

  // Back and forth does not search again.
  p->findChild<QPushButton*>(QStringLiteral("segmentEmoji"))->click();
  p->findChild<QPushButton*>(QStringLiteral("segmentGif"))->click();
  spinFor(30);
  EXPECT_EQ(f.fake.requests("klipy").size(), 1u);

  auto* more = p->findChild<QPushButton*>(QStringLiteral("gifMore"));
  for (int page = 2; page <= 10; ++page) {
    ASSERT_TRUE(more->isVisibleTo(p)) << "before page " << page;
    more->click();
    // Waiting for the page number as well makes sure that this very page has arrived before the
    // next click.
    ASSERT_TRUE(spinUntil([&] { return !p->loading() && p->page() == page; }));
  }
  // Ten pages of four. The slugs repeat from page to page, so items are appended without removing
  // duplicates.
  EXPECT_EQ(p->items().size(), 40);
  EXPECT_FALSE(p->more());
  EXPECT_FALSE(more->isVisibleTo(p)) << "page 10 ends the search";
  requests = f.fake.requests("klipy");
  ASSERT_EQ(requests.size(), 10u);
  // Index 0 is page 1, so index 8 is page 9.
  EXPECT_EQ(requests[8]["page"], 9);

  // A new query starts over at page 1 with its text trimmed.
  auto* field = p->findChild<QLineEdit*>(QStringLiteral("gifSearch"));
  field->setText(QStringLiteral("  котики "));
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return !p->loading(); }));
  requests = f.fake.requests("klipy");
  EXPECT_EQ(requests.back()["query"], "котики");
  EXPECT_EQ(requests.back()["page"], 1);
  // The new result replaces the forty items instead of joining them.
  EXPECT_EQ(p->items().size(), 4);
}

TEST(ComposerPicker, SearchFailuresShowTheirTextsAndKeepEarlierPages) {
  struct Case {
    Json action;
    QString text;
  };
  // The third answer succeeds as a call but has the wrong shape, which is treated as an
  // unavailable catalogue.
  const Case cases[] = {
      {Json{{"error", "rate limited"}}, "Слишком много попыток. Повтори через минуту."},
      {Json{{"error", "klipy unconfigured"}}, "Для поиска в чате нужен ключ KLIPY."},
      {answer("not a map"), "Каталог сейчас недоступен."},
  };
  for (const auto& k : cases) {
    // Three answers in turn: the search on opening the tab fails, the repeated search gives two
    // items with more to come, and the next page fails again.
    PickerFixture f(Json::array({
        once("klipy", Json::array({k.action})),
        once("klipy", Json::array({answer(items({"a", "b"}, true))})),
        rule("klipy", Json::array({k.action})),
    }));
    ComposerPicker* p = f.openGifTab();
    EXPECT_EQ(f.gifError(p), k.text);
    EXPECT_TRUE(p->items().isEmpty());
    // An error is not also reported as an empty result.
    EXPECT_FALSE(p->findChild<QLabel*>(QStringLiteral("gifEmpty"))->isVisibleTo(p));
    p->findChild<QToolButton*>(QStringLiteral("gifSearchButton"))->click();
    ASSERT_TRUE(spinUntil([&] { return !p->loading(); }));
    // A search that succeeds takes the earlier error away.
    EXPECT_EQ(f.gifError(p), QString());
    EXPECT_EQ(p->items().size(), 2);
    p->findChild<QPushButton*>(QStringLiteral("gifMore"))->click();
    ASSERT_TRUE(spinUntil([&] { return !p->loading(); }));
    EXPECT_EQ(f.gifError(p), k.text);
    EXPECT_EQ(p->items().size(), 2) << "the earlier page stays";
  }
}

TEST(ComposerPicker, AnOlderSearchAnsweringLateChangesNothing) {
  // Both searches are told apart by their query, and the slow one sleeps 300 ms before its answer.
  // The last rule of the fixture serves the empty query sent on opening the tab.
  Json slow = rule("klipy", Json::array({Json{{"sleepMs", 300}}, answer(items({"old"}))}));
  slow["match"] = {{"query", "slow"}};
  Json fast = rule("klipy", Json::array({answer(items({"new1", "new2"}))}));
  fast["match"] = {{"query", "fast"}};
  PickerFixture f(Json::array({
      slow,
      fast,
      rule("klipy", Json::array({answer(Json{{"items", Json::array()}})})),
  }));
  ComposerPicker* p = f.openGifTab();
  EXPECT_TRUE(p->findChild<QLabel*>(QStringLiteral("gifEmpty"))->isVisibleTo(p));
  // The worker answers in order, so the slow search answers first.
  auto* field = p->findChild<QLineEdit*>(QStringLiteral("gifSearch"));
  field->setText(QStringLiteral("slow"));
  QTest::keyClick(field, Qt::Key_Return);
  field->setText(QStringLiteral("fast"));
  QTest::keyClick(field, Qt::Key_Return);
  // Three requests are the empty one, "slow" and "fast". The count is part of the wait because
  // loading() alone does not tell which search has ended.
  ASSERT_TRUE(spinUntil([&] { return f.fake.requests("klipy").size() == 3u && !p->loading(); }));
  // Leaves time for an outdated answer to show if it were applied. It would leave one item, "old",
  // instead of two.
  spinFor(100);
  ASSERT_EQ(p->items().size(), 2);
  EXPECT_EQ(p->items()[0].slug, "new1");
}

TEST(ComposerPicker, PastedLinksAndChosenCardsAreSentAsGifMessages) {
  PickerFixture f(Json::array({
      rule("klipy",
           Json::array({answer(
               Json{{"items", Json::array({item("cat", {{"source", "Автор"}}), item("dog")})}})})),
      rule("send", Json::array({Json{{"sleepMs", 300}}, answer("$sent")})),
  }));
  // A share link on the www. name is sent on the bare web host.
  ComposerPicker* p = f.openGifTab();
  f.pasteLink(p, QStringLiteral(" https://www.gifs.kiv.test/gifs/abc "));
  f.waitIdle();
  // A GIF address is sent as it is.
  p = f.openGifTab();
  f.pasteLink(p, QStringLiteral("https://cdn.kiv.test/x/y.gif"));
  f.waitIdle();
  // Anything else stays in the dialog with its text.
  p = f.openGifTab();
  for (const char* bad : {"https://gifs.kiv.test.evil.example/gifs/abc",
                          "https://cdn.kiv.test/x/y.gif?x=1", "котик"}) {
    f.pasteLink(p, QString::fromUtf8(bad));
    // The refusal is known as soon as the click returns, so there is no wait here, and the picker
    // must still be the same object.
    EXPECT_EQ(f.gifError(p), QStringLiteral("Вставь ссылку с KLIPY или выбери GIF-файл."));
    EXPECT_EQ(f.picker(), p);
  }
  // A card: the share link with the gif record beside it.
  auto cards = p->findChildren<QToolButton*>(QStringLiteral("gifCard"));
  ASSERT_EQ(cards.size(), 2);
  // The line under a card is its source when there is one and its title otherwise; the tooltip is
  // the title.
  EXPECT_EQ(cards[0]->property("line").toString(), QStringLiteral("Автор"));
  EXPECT_EQ(cards[1]->property("line").toString(), QStringLiteral("Title dog"));
  EXPECT_EQ(cards[1]->toolTip(), QStringLiteral("Title dog"));
  // The reply is chosen with the picker already open, and the send must still carry it:
  // history()[0] is "$2", expected in replyTo below.
  f.state()->reply((*f.state()->history())[0]);
  cards[0]->click();
  f.waitIdle();
  EXPECT_FALSE(f.state()->replyTo().has_value()) << "a sent GIF clears the reply";

  // Each send reloads the newest page once its answer arrived.
  EXPECT_TRUE(spinUntil([&] {
    // Four reads are the one on opening the chat and one for each of the three sends.
    return f.fake.requests("send").size() == 3u && f.newestReads() >= 4;
  })) << "each send reloads the newest page";
  const auto sends = f.fake.requests("send");
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0]["body"], "https://gifs.kiv.test/gifs/abc");
  // A pasted link has no catalogue entry behind it, so it goes without a gif record. The card's
  // record below holds the media address and the source, not the title.
  EXPECT_FALSE(sends[0].contains("gif"));
  EXPECT_FALSE(sends[0].contains("replyTo"));
  EXPECT_EQ(sends[1]["body"], "https://cdn.kiv.test/x/y.gif");
  EXPECT_EQ(sends[2]["body"], "https://gifs.kiv.test/gifs/cat");
  EXPECT_EQ(sends[2]["gif"],
            (Json{{"media", "https://media.kiv.test/cat.gif"}, {"source", "Автор"}}));
  EXPECT_EQ(sends[2]["replyTo"], "$2");
  EXPECT_NE(sends[0]["txn"], sends[1]["txn"]);
  // A transaction is kept for retrying a failed send; after three successes none is left.
  EXPECT_TRUE(f.composer()->gifTransactions().isEmpty());
}

// A retry must reuse its transaction id, since a Matrix homeserver recognises a repeated send by
// it. Every send fails here, so the ids pile up in gifTransactions() until its limit is reached.
TEST(ComposerPicker, AFailedGifSendKeepsItsTransactionForTheSameReplyTarget) {
  PickerFixture f(Json::array({
      rule("klipy", Json::array({answer(Json{{"items", Json::array()}})})),
      rule("send", Json::array({Json{{"error", "unavailable"}}})),
  }));
  auto sendLink = [&](const QString& slug) {
    // The send may start a moment after the picker closes: wait for its line.
    const std::size_t before = f.fake.requests("send").size();
    ComposerPicker* p = f.openGifTab();
    f.pasteLink(p, QStringLiteral("https://gifs.kiv.test/gifs/") + slug);
    EXPECT_TRUE(spinUntil([&] { return f.fake.requests("send").size() > before; }));
    f.waitIdle();
    // Gives the transaction id of the newest request, which the wait above has made sure is this
    // one.
    return f.fake.requests("send").back()["txn"].get<std::string>();
  };
  const std::string first = sendLink("g0");
  EXPECT_EQ(f.state()->status(),
            QStringLiteral("Действие недоступно. Проверь соединение и повтори."));
  EXPECT_EQ(sendLink("g0"), first);
  // Another reply target is another send.
  f.state()->reply((*f.state()->history())[1]);
  EXPECT_NE(sendLink("g0"), first);
  EXPECT_TRUE(f.state()->replyTo().has_value()) << "the reply stays after a failure";
  f.state()->cancelReply();
  // Two keys exist already, "g0" without a reply and "g0" in reply to "$1". With a limit of 24 the
  // loop adds g1 to g22, which fills the list exactly.
  for (int i = 1; i < Composer::kMaxGifTransactions - 1; ++i)
    sendLink(QStringLiteral("g%1").arg(i));
  ASSERT_EQ(f.composer()->gifTransactions().size(), Composer::kMaxGifTransactions);
  // The oldest entry is looked up before anything is evicted.
  EXPECT_EQ(sendLink("g0"), first);
  EXPECT_EQ(f.composer()->gifTransactions().size(), Composer::kMaxGifTransactions);
  // The 25th key evicts the oldest one.
  sendLink("g23");
  ASSERT_EQ(f.composer()->gifTransactions().size(), Composer::kMaxGifTransactions);
  // A key is the reply target, a colon and the link. The plain "g0" was reused just before and is
  // evicted all the same, so a lookup does not move an entry to the end. If it did, the "$1" key
  // would have gone and g1 would be first.
  EXPECT_EQ(f.composer()->gifTransactions().first().first,
            QStringLiteral(":https://gifs.kiv.test/gifs/g0").prepend(QStringLiteral("$1")));
  // With its entry gone, the same link counts as a new send and gets a new id.
  EXPECT_NE(sendLink("g0"), first);
}

TEST(ComposerPicker, GifFilesFromDiskGoToTheAttachmentQueue) {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("cat.gif"));
  {
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // The length is given because the data holds zero bytes, at which a plain C string would end.
    // The ten bytes are the GIF signature and a size of 2 by 2.
    out.write(QByteArray("GIF89a\x02\x00\x02\x00", 10));
  }
  QStringList offered;
  // Replaces the file dialog for the whole process. The function refers to locals of this test, so
  // it is taken out again below before they go out of scope.
  setGifFileChooser([&](QWidget*) {
    offered << file;
    return QStringList{file};
  });
  PickerFixture f(
      Json::array({rule("klipy", Json::array({answer(Json{{"items", Json::array()}})}))}));
  ComposerPicker* p = f.openGifTab();
  p->findChild<QPushButton*>(QStringLiteral("gifFile"))->click();
  f.waitIdle();
  setGifFileChooser({});
  EXPECT_EQ(offered.size(), 1);
  // A chosen file just waits in the strip; nothing is sent until the user sends the attachments.
  ASSERT_EQ(f.composer()->attachments()->queue().size(), 1);
  EXPECT_TRUE(f.composer()->attachments()->queue()[0].file.endsWith(QStringLiteral("cat.gif")));
  EXPECT_TRUE(f.fake.requests("send").empty());
}

TEST(ComposerPicker, TheSiteThatCannotBeOpenedSaysSo) {
  PickerFixture f(
      Json::array({rule("klipy", Json::array({answer(Json{{"items", Json::array()}})}))}));
  ComposerPicker* p = f.openGifTab();
  EXPECT_EQ(p->findChild<QLineEdit*>(QStringLiteral("gifLink"))->placeholderText(),
            QStringLiteral("Ссылка на GIF с gifs.kiv.test"));
  // No desktop host in this test: the call answers false.
  p->findChild<QPushButton*>(QStringLiteral("gifOpenSite"))->click();
  // The failure arrives from the event loop and not during the click, so the error text is
  // awaited.
  EXPECT_TRUE(spinUntil([&] { return !f.gifError(p).isEmpty(); }));
  EXPECT_EQ(f.gifError(p), QStringLiteral("Не удалось открыть KLIPY в браузере."));
}

// Card previews are fetched from the media hosts as JPEG (at most 2 MiB) and
// decoded off the window thread; a card whose picture fails keeps its icon.
TEST(ComposerPicker, CardPreviewsComeFromTheMediaHosts) {
  MediaHost host;
  QImage picture(480, 300, QImage::Format_RGB32);
  // One flat colour lets the check at the end read any pixel, however the picture is scaled or
  // cropped for the card.
  picture.fill(QColor(0x20, 0x90, 0xD0));
  QByteArray jpeg;
  {
    QBuffer b(&jpeg);
    b.open(QIODevice::WriteOnly);
    picture.save(&b, "JPG", 95);
  }
  host.set(QStringLiteral("/cat.jpg"), {200, "image/jpeg", jpeg});
  // These are the same valid JPEG bytes; the declared type alone must rule them out.
  host.set(QStringLiteral("/typed.jpg"), {200, "image/png", jpeg});
  // One byte over the limit of 2 MiB.
  host.set(QStringLiteral("/big.jpg"), {200, "image/jpeg", jpeg, true, 2 * 1024 * 1024 + 1});
  host.set(QStringLiteral("/broken.jpg"), {200, "image/jpeg", "not a picture"});
  const auto at = [&](const char* path) {
    return host.url(QString::fromLatin1(path)).toString().toStdString();
  };
  Json list = Json::array();
  // "missing" is never set on the host, so its preview cannot be loaded. The entry "none" added
  // after the loop has no preview at all.
  for (const char* name : {"cat", "typed", "big", "broken", "missing"})
    list.push_back(Json{{"slug", name},
                        {"title", name},
                        {"media", at("/x.gif")},
                        {"preview", at((std::string("/") + name + ".jpg").c_str())}});
  list.push_back(Json{{"slug", "none"}, {"title", "none"}, {"media", at("/x.gif")}});
  PickerFixture f(Json::array({rule("klipy", Json::array({answer(Json{{"items", list}})}))}));
  // Comes after the fixture, whose constructor sets its own file hosts, and before the GIF tab is
  // opened, which brings in the preview addresses.
  host.claimFileHosts();
  ComposerPicker* p = f.openGifTab();
  const auto cards = p->findChildren<QToolButton*>(QStringLiteral("gifCard"));
  // A preview that fails does not cost the card: all six entries are shown.
  ASSERT_EQ(cards.size(), 6);
  ASSERT_TRUE(spinUntil([&] { return p->previewsShown() == 1; }, 15000));
  // Each address is requested once, so the four that show nothing were really tried and not merely
  // skipped.
  for (const char* path : {"/cat.jpg", "/typed.jpg", "/big.jpg", "/broken.jpg", "/missing.jpg"})
    EXPECT_TRUE(spinUntil([&] { return host.requests(QString::fromLatin1(path)) == 1; })) << path;
  // A wrongly accepted picture might still be decoding, so the count is checked again after a
  // pause.
  spinFor(50);
  EXPECT_EQ(p->previewsShown(), 1) << "only the JPEG within its limits shows";
  // The picture covers the card's picture area.
  const QSize area = cards[0]->iconSize();
  const QImage shown = cards[0]->icon().pixmap(area).toImage();
  // An icon does not enlarge its pixmap, so equal sizes mean that the stored picture fills the
  // area.
  ASSERT_EQ(shown.size(), area);
  const QColor centre = shown.pixelColor(area.width() / 2, area.height() / 2);
  // JPEG is lossy, hence the tolerance. The pixel near the corner would differ if the picture left
  // a margin.
  EXPECT_NEAR(centre.red(), 0x20, 8);
  EXPECT_NEAR(centre.green(), 0x90, 8);
  EXPECT_NEAR(centre.blue(), 0xD0, 8);
  EXPECT_NEAR(shown.pixelColor(1, 1).blue(), 0xD0, 8);
}
