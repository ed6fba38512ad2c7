// The workspace's mentions and message search on real widgets with the
// scripted fake worker: filters, the row limit, mention summaries, marking
// read, newer runs replacing older ones, and a result opening its channel.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QToolButton>

#include "servers/server_workspace.h"
#include "servers/workspace_messages.h"
#include "servers_test_support.h"
#include "shell/chats_screen.h"

using namespace kiv;
using namespace kiv::test;
using servers::WorkspaceMessagesDialog;

namespace {

// Built in local time, as the labels show it, so the expected "3:07 PM" holds in any time zone.
const qint64 kAt = QDateTime(QDate(2027, 1, 5), QTime(15, 7)).toMSecsSinceEpoch();

// The newest page of one history: a chat, or a channel of the server.
Json pageOf(const std::string& roomId, const std::string& channel, Json events,
            Json next = nullptr) {
  // A null next cursor, the default, means that there is no older page.
  Json r = rule("history", Json::array({answer(page(std::move(events), std::move(next)))}));
  r["match"] = {{"room", roomId}};
  // A plain chat has no channel, so the key is left out and the rule matches by room alone.
  if (!channel.empty()) r["match"]["channel"] = channel;
  return r;
}

// The additional fields that make a message an image. The photo filter must find it and the text
// filter must pass it over.
Json image() {
  return {{"attachment", {{"id", "f1"}, {"size", 10}, {"mime", "image/png"}, {"image", true}}}};
}

// Fills in the rest of a channels answer, so a test writes only its text channels. There are no
// voice channels or categories and no right to manage.
Json channelsOf(const std::string& text) {
  return channelsRule(Json::parse(R"({"textChannels":)" + text +
                                  R"(,"channels":[],"categories":[],"canManage":false})"));
}

QStringList labels(const WorkspaceMessagesDialog& d) {
  QStringList out;
  for (const auto& r : d.rows()) out << r.label;
  return out;
}

// A row that sums up a chat has no event of its own and appears as "-".
QStringList events(const WorkspaceMessagesDialog& d) {
  QStringList out;
  for (const auto& r : d.rows()) out << r.event.value_or(QStringLiteral("-"));
  return out;
}

void search(WorkspaceMessagesDialog& d, const QString& text, const QString& author = {},
            const QString& kind = QStringLiteral("all"), const QString& channel = {}) {
  d.searchField()->setText(text);
  // Some filters can be missing from a dialog, so each is checked first. Those present are set on
  // every call, which keeps a filter of one search from leaking into the next.
  if (d.authorField()) d.authorField()->setText(author);
  if (d.channelField()) d.channelField()->setText(channel);
  if (d.kindBox()) d.kindBox()->setCurrentIndex(d.kindBox()->findData(kind));
  QTest::keyClick(d.searchField(), Qt::Key_Return);
  // The result of the wait is not checked here, so a search that hangs shows up in the caller's
  // expectations. If Enter started nothing, this returns at once.
  spinUntil([&] { return !d.loading(); });
}

}  // namespace

TEST(WorkspaceSearch, ServerSearchFiltersAndTheResultOpensItsChannel) {
  // The third channel has a child room and no history rule. The check after the searches makes
  // sure that it was never asked for.
  ServerFixture f(Json::array(
      {channelsOf(R"([{"id":"general","name":"общий"},{"id":"t-1","name":"новости"},
                      {"id":"t-3","name":"тайный","childRoom":"!child:kiv"}])"),
       rosterRule(),
       pageOf("!srv:kiv", "general",
              Json::array({message("$g2", "@anna:kiv", "фото.png", kAt, image()),
                           message("$g1", "@bob:kiv", "Привет всем", kAt)})),
       pageOf("!srv:kiv", "t-1", Json::array({message("$n1", "@bob:kiv", "новости дня", kAt)}))}));
  Chats chats(Chats::Inputs{f.session.get()});
  chats.resize(1100, 700);
  chats.show();
  chats.switchWorkspace(true);
  servers::ServerWorkspace* w = chats.serverWorkspace();
  ASSERT_FALSE(w->railTiles().isEmpty());
  w->railTiles().at(0)->click();
  // The search button belongs to the sidebar, so the test waits until the sidebar exists and has
  // its channels.
  ASSERT_TRUE(spinUntil([&] { return w->sidebar() && w->sidebar()->channels(); }));
  w->sidebar()->findChild<QToolButton*>("serverSearch")->click();
  auto* d = dialogNamed<WorkspaceMessagesDialog>("workspaceMessages");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->windowTitle(), "Поиск · Гильдия");

  // Nothing to look for: Enter does nothing, even with a channel filter.
  search(*d, QStringLiteral("  "), QString(), QStringLiteral("all"), QStringLiteral("общий"));
  EXPECT_FALSE(d->searched());
  EXPECT_FALSE(d->findChild<QLabel*>("searchEmpty")->isVisible());

  struct Case {
    const char* text;
    const char* author;
    const char* kind;
    const char* channel;
    QStringList events;
  };
  // Text, author and channel ignore case, and part of a channel's name is enough: "НОВОСТ" finds
  // "новости". An author may be given with or without "@". The last case finds nothing, which sets
  // up the check of the empty label after the loop.
  const Case cases[] = {
      {"ПРИВЕТ", "", "all", "", {"$g1"}},    {"", "@BOB", "all", "", {"$g1", "$n1"}},
      {"", "", "photo", "", {"$g2"}},        {"", "", "text", "", {"$g1", "$n1"}},
      {"", "bob", "all", "НОВОСТ", {"$n1"}}, {"нет такого", "", "all", "", {}},
  };
  for (const Case& c : cases) {
    search(*d, QString::fromUtf8(c.text), QString::fromUtf8(c.author), QString::fromLatin1(c.kind),
           QString::fromUtf8(c.channel));
    EXPECT_EQ(events(*d), c.events) << c.text << " / " << c.author << " / " << c.kind;
  }
  EXPECT_TRUE(d->findChild<QLabel*>("searchEmpty")->isVisible());
  EXPECT_EQ(d->findChild<QLabel*>("searchEmpty")->text(), "Совпадений нет");
  // The private channel the user is not in is never read.
  for (const auto& r : f.fake.requests("history")) EXPECT_NE(r.value("channel", ""), "t-3");

  search(*d, QString(), QStringLiteral("bob"));
  EXPECT_EQ(labels(*d), (QStringList{"Гильдия · общий · Jan 5, 2027 3:07 PM",
                                     "Гильдия · новости · Jan 5, 2027 3:07 PM"}));
  // The second row is $n1 in "новости", so opening it must switch to a channel other than the
  // first.
  d->findChildren<QPushButton*>("searchOpen").at(1)->click();
  ASSERT_TRUE(spinUntil([&] { return chats.state().serverChannel.id == "t-1"; }));
  EXPECT_EQ(chats.state().serverChannel.name, "новости");
  EXPECT_EQ(chats.state().selectedRoom, std::optional<QString>("!srv:kiv"));
  // Opening a result also makes its channel the last one remembered for the server.
  EXPECT_EQ(f.session->lastServerChannel("!srv:kiv").id, "t-1");
  ASSERT_TRUE(chats.chatView());
  EXPECT_EQ(chats.chatView()->inputs().room.channel, std::optional<QString>("t-1"));
  ASSERT_TRUE(chats.chatView()->inputs().jump);
  // The chat is told to jump to the found message, so the user does not land at the newest one.
  EXPECT_EQ(chats.chatView()->inputs().jump->eventId, std::optional<QString>("$n1"));
}

TEST(WorkspaceSearch, OneHundredRowsAtMostAndOnlyTheNewestRunShows) {
  struct Case {
    int general;
    int news;
    bool limited;
  };
  // The pairs stand on both sides of the limit: 150 matches are cut to 100 and reported as
  // limited, while 40 and 60 from two channels make exactly 100 and must not be reported.
  const Case cases[] = {{150, 0, true}, {40, 60, false}};
  for (const Case& c : cases) {
    // Names the failing case by its first number, since both cases run through the same checks.
    SCOPED_TRACE(c.general);
    Json general = Json::array();
    for (int i = 0; i < c.general; ++i)
      general.push_back(message("$g" + std::to_string(i), "@bob:kiv", "x", kAt));
    Json news = Json::array();
    for (int i = 0; i < c.news; ++i)
      news.push_back(message("$n" + std::to_string(i), "@bob:kiv", "x", kAt));
    ServerFixture f(Json::array(
        {channelsOf(R"([{"id":"general","name":"общий"},{"id":"t-1","name":"новости"}])"),
         pageOf("!srv:kiv", "general", general), pageOf("!srv:kiv", "t-1", news)}));
    // The flag is false for a search and true for the mentions, as in the test below.
    WorkspaceMessagesDialog d(f.session.get(), false, f.room("!srv:kiv"));
    d.show();
    search(d, QStringLiteral("x"));
    EXPECT_EQ(d.rows().size(), 100);
    EXPECT_EQ(d.limited(), c.limited);
    EXPECT_EQ(d.findChild<QLabel*>("searchLimited")->isVisible(), c.limited);
  }

  // A second search started before the first ends shows only its own rows.
  ServerFixture f(Json::array(
      {channelsOf(R"([{"id":"general","name":"общий"}])"),
       once("history",
            Json::array({J(R"({"sleepMs":200})"),
                         answer(page(Json::array({message("$old", "@bob:kiv", "старое", kAt)})))})),
       pageOf("!srv:kiv", "general",
              Json::array({message("$new", "@bob:kiv", "новое", kAt),
                           message("$old", "@bob:kiv", "старое", kAt)}))}));
  WorkspaceMessagesDialog d(f.session.get(), false, f.room("!srv:kiv"));
  d.show();
  d.searchField()->setText(QStringLiteral("старое"));
  QTest::keyClick(d.searchField(), Qt::Key_Return);
  // The second search must start while the first is being read, so the test waits until the first
  // request has reached the worker.
  ASSERT_TRUE(spinUntil([&] { return !f.fake.requests("history").empty(); }));
  d.searchField()->setText(QStringLiteral("новое"));
  QTest::keyClick(d.searchField(), Qt::Key_Return);
  // Two requests prove that the second run did its own reading. Loading alone could not tell the
  // two runs apart.
  ASSERT_TRUE(spinUntil([&] { return f.fake.requests("history").size() == 2 && !d.loading(); }));
  EXPECT_EQ(events(d), QStringList{"$new"});
}

TEST(WorkspaceSearch, MentionsListUnreadOnesAndSummariesAndMarkThemRead) {
  const std::string rooms = R"([
    {"id":"!srv:kiv","name":"Гильдия","membership":"join","group":true,"server":true,"encrypted":true},
    {"id":"!grp:kiv","name":"Друзья","membership":"join","group":true,"encrypted":true},
    {"id":"!bob:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"}])";
  const qint64 first = kAt;
  // A channel's mentions are kept under "room/channel" and a chat's under the room alone. The
  // times of the first mentions tell the dialog how far back it has to read.
  Json state = {
      {"mentions", {{"!srv:kiv/t-1", 2}, {"!grp:kiv", 2}, {"!bob:kiv", 1}}},
      {"firstMention", {{"!srv:kiv/t-1", first}, {"!grp:kiv", first}, {"!bob:kiv", first}}}};
  // The channel's mentions are on its second page; the group's page reaches
  // the first mention's time without finding any.
  Json mention = {{"mentionsYou", true}};
  // In "новости" the newest page gives $m1 and leads to $m2 through "p2", which makes both counted
  // mentions. In "Друзья" the only message is 10 ms older than the first mention, so reading ends
  // with nothing found and the chat gets one row with its count, "Друзья · 2".
  ServerFixture f(
      Json::array(
          {channelsOf(R"([{"id":"general","name":"общий"},{"id":"t-1","name":"новости"}])"),
           rosterRule(),
           [&] {
             Json r = pageOf(
                 "!srv:kiv", "t-1",
                 Json::array({message("$m2", "@carl:kiv", "@anna глянь", first + 20, mention)}));
             // Ties this page to the cursor that the newest page hands out. The rule stands before
             // the one for the newest page, which names no cursor and would fit this request too.
             r["match"]["before"] = "p2";
             return r;
           }(),
           pageOf("!srv:kiv", "t-1",
                  Json::array({message("$x", "@bob:kiv", "просто", first + 40),
                               message("$m1", "@bob:kiv", "@anna привет", first + 30, mention)}),
                  "p2"),
           pageOf("!grp:kiv", "",
                  Json::array({message("$old", "@bob:kiv", "давно", first - 10)}))}),
      state, rooms);
  // No server is given, so the dialog starts with mentions from servers and groups together.
  WorkspaceMessagesDialog d(f.session.get(), true, std::nullopt);
  d.show();
  auto running = launch(d.run());
  finish(running);
  EXPECT_EQ(d.windowTitle(), "Непрочитанные упоминания");
  EXPECT_EQ(labels(d),
            (QStringList{"Гильдия · новости · @bob", "Гильдия · новости · @carl", "Друзья · 2"}));
  EXPECT_EQ(events(d), (QStringList{"$m1", "$m2", "-"}));
  // The one-to-one chat is never read for mentions.
  for (const auto& r : f.fake.requests("history")) EXPECT_NE(r["room"], "!bob:kiv");
  // The summary row has a button as well. Its tip speaks of the chat's mentions, since there is no
  // single message to mark.
  auto tips = d.findChildren<QToolButton*>("mentionRead");
  ASSERT_EQ(tips.size(), 3);
  EXPECT_EQ(tips[0]->toolTip(), "Отметить упоминание прочитанным");
  EXPECT_EQ(tips[2]->toolTip(), "Отметить упоминания чата прочитанными");

  // The server choice narrows to one server and runs again.
  ASSERT_EQ(d.scopeBox()->count(), 2);
  // The second choice is the server, so the row of "Друзья" must go while both mentions of the
  // channel stay.
  d.scopeBox()->setCurrentIndex(1);
  ASSERT_TRUE(spinUntil([&] { return !d.loading(); }));
  EXPECT_EQ(events(d), (QStringList{"$m1", "$m2"}));

  // Marking both read removes the rows and clears the channel's mentions.
  const Room channel = f.room("!srv:kiv").withChannel("t-1");
  // Marking removes the row at once, so the next mention moves up to index 0 and the second call
  // uses the same index.
  d.markRead(0);
  EXPECT_EQ(events(d), QStringList{"$m2"});
  EXPECT_TRUE(f.session->isMentionRead(channel, "$m1"));
  d.markRead(0);
  EXPECT_TRUE(d.rows().isEmpty());
  EXPECT_EQ(f.session->channelMentions(f.room("!srv:kiv"), "t-1"), 0);
  // The time of the first mention goes together with the count, once the last mention is read.
  EXPECT_FALSE(f.session->firstMention(channel));
}

TEST(WorkspaceSearch, AFailedChatIsReportedAndARepeatedPageCursorEndsTheReading) {
  const std::string rooms = R"([
    {"id":"!grp:kiv","name":"Друзья","membership":"join","group":true,"encrypted":true},
    {"id":"!bob:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"}])";
  // The group's older page names the cursor that led to it again.
  Json older = pageOf("!grp:kiv", "",
                      Json::array({message("$b", "@bob:kiv", "привет два", kAt - 1000)}), "p1");
  // The page reached through "p1" names "p1" again as its next cursor. Following it blindly would
  // read the same page without end.
  older["match"]["before"] = "p1";
  // The one-to-one chat answers with an error, which must not cost the results of the group.
  Json bob = rule("history", Json::array({J(R"({"error":"unavailable"})")}));
  bob["match"] = {{"room", "!bob:kiv"}};
  ServerFixture f(
      Json::array({older,
                   pageOf("!grp:kiv", "",
                          Json::array({message("$a", "@bob:kiv", "привет один", kAt)}), "p1"),
                   bob}),
      nullptr, rooms);
  WorkspaceMessagesDialog d(f.session.get(), false, std::nullopt);
  d.show();
  search(d, QStringLiteral("привет"));
  QStringList found = events(d);
  // Sorted because this test is about which messages are found, not about their order.
  found.sort();
  EXPECT_EQ(found, (QStringList{"$a", "$b"}));
  // The failure is reported next to the results instead of replacing them.
  EXPECT_TRUE(d.failed());
  EXPECT_TRUE(d.findChild<QLabel*>("searchFailed")->isVisible());
  // Counts the group's requests alone: one for the newest page and one for "p1". A third would
  // mean that the repeated cursor was followed.
  int group = 0;
  for (const auto& r : f.fake.requests("history"))
    if (r["room"] == "!grp:kiv") ++group;
  EXPECT_EQ(group, 2);
}
