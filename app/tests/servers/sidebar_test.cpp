// The server sidebar on real widgets under the offscreen platform, driven by
// the scripted fake worker: sections, marks, menus and every change they send.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QToolButton>

#include "servers/permissions.h"
#include "servers_test_support.h"
#include "ui/controls.h"

using namespace kiv;
using namespace kiv::test;
using servers::ServerSidebar;

// Makes failed comparisons print readable text. It has to stand in the global namespace, where
// QString lives, because gtest finds PrintTo by argument-dependent lookup, which would not look
// inside the unnamed namespace below.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// The prefix tells the kinds apart: the scripted list has a text and a voice channel that are both
// called "general".
QStringList entryIds(const servers::SidebarSection& s) {
  QStringList out;
  for (const auto& [e, voice] : s.entries)
    out << (voice ? QStringLiteral("v:") : QStringLiteral("t:")) + jsonText(e["id"]);
  return out;
}

// Rows are named by kind and id, such as "text/t-1", "voice/v-1", "section/c-1" or
// "participant/@bob:kiv". The result is null when the row is not shown, which the collapse test
// relies on.
QWidget* row(ServerSidebar* s, const QString& name) { return find<QWidget>(s, name); }

// A missing row or label gives an empty string, so the comparison fails with a message instead of
// the test crashing on null.
QString badgeText(QWidget* parent, const char* name) {
  auto* l = parent ? parent->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
  return l ? l->text() : QString();
}

// Drops the request's own id, which the expected lines in the table do not state. The parameter is
// a copy, so the recorded request stays whole.
Json withoutId(Json request) {
  request.erase("id");
  return request;
}

// Answers for the changes the sidebar can send, added to the channel list and roster. In
// groupInfo, Анна is the user, Карл has not joined and Боб has, which leaves Боб as the single
// person a private channel can be shared with; his access starts at "read".
Json editRules() {
  return Json::array(
      {channelsRule(serverChannels()), rosterRule(),
       rule("createTextChannel", Json::array({answer(nullptr)})),
       rule("createVoiceChannel", Json::array({answer(nullptr)})),
       rule("serverCategory", Json::array({answer("c-3")})),
       rule("serverChannelEdit", Json::array({answer(nullptr)})),
       rule("groupInfo", Json::array({answer(Json::parse(R"({"members":[
                          {"id":"@anna:kiv","name":"Анна","joined":true,"role":"owner"},
                          {"id":"@carl:kiv","name":"Карл","joined":false,"role":"member"},
                          {"id":"@bob:kiv","name":"Боб","joined":true,"role":"member"}]})"))})),
       rule("privateChannelAccess", Json::array({answer(Json::parse(R"({"@bob:kiv":"read"})"))})),
       rule("privateChannelMember", Json::array({answer(nullptr)}))});
}

}  // namespace

TEST(ServerSidebar, SectionsFollowTheCategoriesAndLooseChannelsGoFirst) {
  ServerFixture f(Json::array({channelsRule(serverChannels()), rosterRule()}));
  ServerSidebar* s = f.open();
  const auto sections = s->sections();
  // One section for loose channels and one for each of the two categories; c-2 is listed although
  // it is empty.
  ASSERT_EQ(sections.size(), 3);
  EXPECT_EQ(sections[0].title, "Каналы");
  // A channel of a category that no longer exists is listed with the loose ones.
  EXPECT_EQ(entryIds(sections[0]), (QStringList{"t:general", "t:t-3", "t:t-gone", "v:general"}));
  EXPECT_EQ(sections[1].title, "Игры");
  EXPECT_EQ(entryIds(sections[1]), (QStringList{"t:t-1", "t:t-2", "v:v-1"}));
  EXPECT_TRUE(sections[2].entries.isEmpty());

  // Icons: a lock for the private channel, "#" for public ones, a loudspeaker for voice.
  EXPECT_TRUE(row(s, "text/t-3")->findChild<QLabel*>("lock"));
  EXPECT_TRUE(row(s, "text/t-1")->findChild<QLabel*>("tag"));
  EXPECT_TRUE(row(s, "voice/v-1")->findChild<QLabel*>("volume_up"));
  // The polled roster: Боб shares his screen; not the user's channel, so no volume control.
  QWidget* bob = row(s, "participant/@bob:kiv");
  ASSERT_TRUE(bob);
  EXPECT_TRUE(bob->findChild<QLabel*>("screen_share"));
  EXPECT_FALSE(bob->findChild<QToolButton*>("participantVolume"));
  // The roster is asked for the voice channels alone. "general" here is the voice channel of that
  // name.
  EXPECT_EQ(f.fake.requests("voiceRoster").at(0)["channels"], Json::parse(R"(["general","v-1"])"));
}

TEST(ServerSidebar, AnswerWithoutCategoriesListsEveryChannelUnderOneSection) {
  Json c = serverChannels();
  // Without the key there are no sections to sort into, so even t-1, t-2 and v-1, which name
  // category c-1, join the loose channels. Text channels still come before voice channels.
  c.erase("categories");
  ServerFixture f(Json::array({channelsRule(c), rosterRule()}));
  const auto sections = f.open()->sections();
  ASSERT_EQ(sections.size(), 1);
  EXPECT_EQ(entryIds(sections[0]), (QStringList{"t:general", "t:t-1", "t:t-2", "t:t-3", "t:t-gone",
                                                "v:general", "v:v-1"}));
}

TEST(ServerSidebar, UnreadCountsMarksAndCollapsedTotals) {
  Json state = Json::parse(R"({"unread":{"!srv:kiv/t-1":3,"!srv:kiv/t-2":4},
      "mentions":{"!srv:kiv/t-2":1},"notificationModes":{"!srv:kiv/t-1":"off","!srv:kiv/t-3":"all"}})");
  // A snooze is stored in the layout as the time it ends, in milliseconds. One minute past kNow
  // means that t-2 is still snoozed when the sidebar opens.
  state["layout"] = {{"channel-snooze/!srv:kiv/t-2", static_cast<double>(kNow + 60'000)}};
  ServerFixture f(Json::array({channelsRule(serverChannels()), rosterRule()}), state);
  ServerSidebar* s = f.open();
  QWidget* news = row(s, "text/t-1");
  // t-1 has three unread messages and the mode "off", so it gets a counter, a bold name and a
  // mark. The mode does not hide the counter.
  EXPECT_EQ(badgeText(news, "channelUnread"), "3");
  EXPECT_TRUE(news->findChild<ui::ElidedLabel*>("channelName")->font().bold());
  EXPECT_EQ(news->findChild<QLabel*>("notificationMark")->toolTip(),
            "Исключение для уведомлений канала");
  QWidget* flood = row(s, "text/t-2");
  // t-2 has both four unread messages and a mention, and the mention badge is checked here. Its
  // tooltip speaks of the snooze, as it has no mode of its own.
  EXPECT_EQ(badgeText(flood, "channelMentions"), "@1");
  EXPECT_EQ(flood->findChild<QLabel*>("notificationMark")->toolTip(), "Канал временно заглушён");
  // A ringing bell for an "all" exception; nothing on a channel without one.
  EXPECT_EQ(row(s, "text/t-3")->findChild<QLabel*>("notificationMark")->property("icon"),
            "notifications_active");
  EXPECT_EQ(flood->findChild<QLabel*>("notificationMark")->property("icon"), "notifications_off");
  EXPECT_FALSE(row(s, "text/t-gone")->findChild<QLabel*>("notificationMark"));
  EXPECT_FALSE(row(s, "text/t-gone")->findChild<ui::ElidedLabel*>("channelName")->font().bold());

  // Collapsed, the category shows 3 + 4 unread and 1 mention; the voice channel adds nothing.
  s->toggleSection(QStringLiteral("c-1"));
  // Collapsing is saved in the layout as 1. The fallback passed here is 0, so a key that was not
  // written would fail the check.
  EXPECT_EQ(f.session->layoutNumber(QStringLiteral("category/!srv:kiv/c-1"), 0), 1);
  QWidget* games = row(s, "section/c-1");
  EXPECT_EQ(badgeText(games, "sectionUnread"), "7");
  EXPECT_EQ(badgeText(games, "sectionMentions"), "@1");
  // Rows of a collapsed section are gone from the widget tree, not just hidden.
  EXPECT_FALSE(row(s, "text/t-1"));
  EXPECT_FALSE(row(s, "voice/v-1"));
  // The loose section collapses under the key ending in "/".
  s->toggleSection(QString());
  EXPECT_EQ(f.session->layoutNumber(QStringLiteral("category/!srv:kiv/"), 0), 1);
  s->toggleSection(QStringLiteral("c-1"));
  // The fallback is now 1, the opposite of the expected value, so this proves that opening the
  // section wrote a 0.
  EXPECT_EQ(f.session->layoutNumber(QStringLiteral("category/!srv:kiv/c-1"), 1), 0);
  // t-1 is back while the loose section is still collapsed: the sections fold independently.
  EXPECT_TRUE(row(s, "text/t-1"));

  // A muted category says so under its title.
  auto task = launch(s->chooseCategory(QStringLiteral("mute"), Json{{"id", "c-1"}}));
  finish(task);
  EXPECT_TRUE(row(s, "section/c-1")->findChild<QLabel*>("sectionMuted"));
  // The first item of the category menu is a toggle, and once the category is muted its text
  // offers to switch notifications back on.
  EXPECT_EQ(s->categoryMenuItems(Json{{"id", "c-1"}}).at(0).text, "Включить уведомления категории");
}

TEST(ServerSidebar, FirstFailedLoadShowsThePlaceholderAndRetry) {
  // The first request takes the one-time error, so the retry falls through to channelsRule() and
  // succeeds. The one-time rule therefore has to come first.
  ServerFixture f(
      Json::array({once("voiceChannels", Json::array({J(R"({"error":"group unavailable"})")})),
                   channelsRule(serverChannels()), rosterRule()}));
  ServerSidebar* s = f.open();
  EXPECT_TRUE(s->failed());
  ASSERT_EQ(s->sections().size(), 1);
  // After a first load that failed there is no list to show, so a lone "general" text channel
  // stands in and the server stays usable.
  EXPECT_EQ(entryIds(s->sections()[0]), QStringList{"t:general"});
  auto* retry = find<QPushButton>(s, QStringLiteral("retryChannels"));
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->text(), "Повторить загрузку каналов");
  retry->click();
  // Both conditions are needed: the error must be cleared and the real three sections must have
  // replaced the single placeholder section.
  ASSERT_TRUE(spinUntil([&] { return !s->failed() && s->sections().size() == 3; }));
  EXPECT_FALSE(find<QPushButton>(s, QStringLiteral("retryChannels")));
}

// The three cases are an active channel missing from the list, one that is present, and the
// general channel. Just the first may call onChannel.
TEST(ServerSidebar, VanishedActiveChannelFallsBackToGeneralOnce) {
  struct Case {
    const char* active;
    int fallbacks;
  } cases[] = {{"t-deleted", 1}, {"t-1", 0}, {"general", 0}};
  for (const auto& c : cases) {
    ServerFixture f(Json::array({channelsRule(serverChannels()), rosterRule()}));
    QList<ChannelRef> chosen;
    ServerSidebar::Inputs in;
    // The name "x" matches no channel in the list, and t-1 still counts as present, so the lookup
    // goes by id.
    in.activeChannel = ChannelRef{QString::fromLatin1(c.active), QStringLiteral("x")};
    in.onChannel = [&](const ChannelRef& r) { chosen.append(r); };
    f.open(in);
    // The callback here does not change activeChannel, so a count of one also shows that the
    // fallback is not repeated while the input still names the missing channel.
    ASSERT_EQ(chosen.size(), c.fallbacks) << c.active;
    if (c.fallbacks) {
      // A default ChannelRef stands for the general channel.
      EXPECT_EQ(chosen[0], ChannelRef{});
    }
  }
}

TEST(ServerSidebar, TapsOpenChannelsAndOwnVoiceChannelOffersVolumes) {
  ServerFixture f(Json::array({channelsRule(serverChannels()), rosterRule()}));
  QList<ChannelRef> texts, voices;
  QStringList volumes;
  ServerSidebar::Inputs in;
  in.onChannel = [&](const ChannelRef& r) { texts.append(r); };
  in.onVoice = [&](const ChannelRef& r) { voices.append(r); };
  in.onParticipantVolume = [&](const QString& id) { volumes << id; };
  // The user is in the voice channel "general". Its participants come from liveRoster in the
  // inputs, not from the polled roster that fills other channels.
  in.voiceChannelId = QStringLiteral("general");
  in.liveRoster = {{"@anna:kiv", "Анна", true, false, true},
                   {"@eve:kiv", "Ева", false, false, false}};
  ServerSidebar* s = f.open(in);
  QTest::mouseClick(row(s, "text/t-1"), Qt::LeftButton);
  QTest::mouseClick(row(s, "voice/v-1"), Qt::LeftButton);
  // The inner parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ(texts, QList<ChannelRef>{(ChannelRef{"t-1", "новости"})});
  EXPECT_EQ(voices, QList<ChannelRef>{(ChannelRef{"v-1", "Рейд"})});
  // The user's own entry has no volume control; the other participant does.
  EXPECT_FALSE(row(s, "participant/@anna:kiv")->findChild<QToolButton*>("participantVolume"));
  EXPECT_TRUE(row(s, "participant/@anna:kiv")->findChild<QLabel*>("graphic_eq"));
  auto* eve = row(s, "participant/@eve:kiv");
  ASSERT_TRUE(eve->findChild<QToolButton*>("participantVolume"));
  // A right click anywhere on the row asks for the volume, just as the button would; the check
  // below also proves that it is reported once.
  QTest::mouseClick(eve, Qt::RightButton);
  EXPECT_EQ(volumes, QStringList{"@eve:kiv"});
  // Both the text and the voice row can be selected at once.
  EXPECT_TRUE(row(s, "text/general")->property("selected").toBool());
  EXPECT_TRUE(row(s, "voice/general")->property("selected").toBool());
}

TEST(ServerSidebar, ActiveRowIsRevealedForTheViewInFront) {
  ServerFixture f(Json::array({channelsRule(serverChannels()), rosterRule()}));
  ServerSidebar::Inputs in;
  // A text channel and a voice channel are active together, and voiceShown decides which of them
  // counts as the one in front. It is unset at first, so t-1 wins.
  in.activeChannel = ChannelRef{"t-1", "новости"};
  in.voiceChannelId = QStringLiteral("v-1");
  ServerSidebar* s = f.open(in);
  EXPECT_EQ(s->activeId(), "t-1");
  EXPECT_FALSE(s->activeVoice());
  EXPECT_FALSE(s->revealPending());
  // Starts from a copy of the current inputs, so t-1 and v-1 both stay active and the switch to
  // v-1 comes from voiceShown.
  ServerSidebar::Inputs next = s->inputs();
  next.roomActions = nullptr;
  next.voiceShown = true;
  s->setInputs(next);
  EXPECT_EQ(s->activeId(), "v-1");
  EXPECT_TRUE(s->activeVoice());
  // After the switch the scrolling may be put off until the rows are laid out, so the test waits
  // for it rather than checking at once.
  EXPECT_TRUE(spinUntil([&] { return !s->revealPending(); }));
}

TEST(ServerSidebar, MenusOfferWhatTheRightsAllow) {
  ServerFixture owner(Json::array({channelsRule(serverChannels(true)), rosterRule()}));
  ServerSidebar* s = owner.open();
  // The menus are built from the entry passed in, so these short entries need just the fields that
  // matter: childRoom marks the private channel, and the bool argument marks voice.
  const Json news = Json{{"id", "t-1"}, {"name", "новости"}};
  const Json hidden = Json{{"id", "t-3"}, {"name", "тайный"}, {"childRoom", "!child:kiv"}};
  const Json raid = Json{{"id", "v-1"}, {"name", "Рейд"}};
  EXPECT_EQ(values(s->createMenuItems()), (QStringList{"text", "private", "voice", "category"}));
  // For the owner a public text channel has no "access" item. The move items start with "move/",
  // the loose section, followed by one per category.
  EXPECT_EQ(values(s->channelMenuItems(news, false)),
            (QStringList{"permission-preview", "notifications/default", "notifications/all",
                         "notifications/mentions", "notifications/off", "snooze/hour",
                         "snooze/tomorrow", "rename", "move/", "move/c-1", "move/c-2"}));
  // Index 7 is "rename", the first item that needs rights; the separator sets it off from what a
  // member may do.
  EXPECT_TRUE(s->channelMenuItems(news, false)[7].separatorBefore);
  EXPECT_EQ(s->channelMenuItems(news, false)[9].text, "В категорию «Игры»");
  // No mode is stored for t-1, so "notifications/default" at index 1 is the one ticked.
  EXPECT_EQ(s->channelMenuItems(news, false)[1].checked, std::optional<bool>(true));
  EXPECT_TRUE(values(s->channelMenuItems(hidden, false)).contains("access"));
  // A voice channel has no notification modes or snoozes, but it does get "access" without being
  // private.
  EXPECT_EQ(
      values(s->channelMenuItems(raid, true)),
      (QStringList{"permission-preview", "rename", "access", "move/", "move/c-1", "move/c-2"}));
  EXPECT_TRUE(find<QToolButton>(s, QStringLiteral("createMenu")));

  // A member without rights: the preview, the modes and the snoozes only.
  Json member = serverChannels(false);
  // Grants the category right alone, to show that it opens neither the channel edits nor the
  // create button.
  member["canManageCategories"] = true;
  ServerFixture plain(Json::array({channelsRule(member), rosterRule()}));
  ServerSidebar* m = plain.open();
  EXPECT_EQ(values(m->channelMenuItems(news, false)),
            (QStringList{"permission-preview", "notifications/default", "notifications/all",
                         "notifications/mentions", "notifications/off", "snooze/hour",
                         "snooze/tomorrow"}));
  EXPECT_EQ(values(m->channelMenuItems(raid, true)), QStringList{"permission-preview"});
  // The same seven items as for the public channel: without rights, a private channel gains no
  // "access" item.
  EXPECT_EQ(values(m->channelMenuItems(hidden, false)).size(), 7);
  // Categories may be renamed, but without channel rights there is no "Создать".
  EXPECT_FALSE(find<QToolButton>(m, QStringLiteral("createMenu")));
  EXPECT_EQ(values(m->categoryMenuItems(Json{{"id", "c-1"}})), (QStringList{"mute", "rename"}));
}

TEST(ServerSidebar, EveryMenuActionSendsItsRequestLine) {
  // One row per action. The voice flag is passed on for the "channel" menu alone, and a null name
  // means that no name dialog opens. The line is the complete expected request without its id. In
  // serverChannelEdit the fields an action leaves alone are sent as null, while moving to the
  // loose section sends an empty category, so "" and null must not be mixed up.
  struct Case {
    const char* menu;  // "create", "category" or "channel"
    const char* value;
    const char* entry;
    bool voice;
    const char* name;  // typed into the name dialog, when one opens
    const char* op;
    const char* line;
  } cases[] = {
      {"create", "text", "{}", false, "  чат  ", "createTextChannel",
       R"({"op":"createTextChannel","room":"!srv:kiv","name":"чат"})"},
      {"create", "private", "{}", false, "тайна", "createTextChannel",
       R"({"op":"createTextChannel","room":"!srv:kiv","name":"тайна","private":true})"},
      {"create", "voice", "{}", true, "Рейд 2", "createVoiceChannel",
       R"({"op":"createVoiceChannel","room":"!srv:kiv","name":"Рейд 2"})"},
      {"create", "category", "{}", false, "Кино", "serverCategory",
       R"({"op":"serverCategory","room":"!srv:kiv","name":"Кино","deleted":false})"},
      {"category", "rename", R"({"id":"c-1","name":"Игры"})", false, "Игры 2", "serverCategory",
       R"({"op":"serverCategory","room":"!srv:kiv","name":"Игры 2","category":"c-1","deleted":false})"},
      {"channel", "rename", R"({"id":"t-1","name":"новости"})", false, "сводки",
       "serverChannelEdit",
       R"({"op":"serverChannelEdit","room":"!srv:kiv","channel":"t-1","voice":false,"name":"сводки","category":null,"order":null,"join":null,"share":null})"},
      {"channel", "rename", R"({"id":"v-1","name":"Рейд"})", true, "Поход", "serverChannelEdit",
       R"({"op":"serverChannelEdit","room":"!srv:kiv","channel":"v-1","voice":true,"name":"Поход","category":null,"order":null,"join":null,"share":null})"},
      {"channel", "move/c-2", R"({"id":"t-1","name":"новости","category":"c-1"})", false, nullptr,
       "serverChannelEdit",
       R"({"op":"serverChannelEdit","room":"!srv:kiv","channel":"t-1","voice":false,"name":null,"category":"c-2","order":null,"join":null,"share":null})"},
      {"channel", "move/", R"({"id":"v-1","name":"Рейд","category":"c-1"})", true, nullptr,
       "serverChannelEdit",
       R"({"op":"serverChannelEdit","room":"!srv:kiv","channel":"v-1","voice":true,"name":null,"category":"","order":null,"join":null,"share":null})"},
      // Dropping a channel on its own section still sends the edit.
      {"channel", "move/c-1", R"({"id":"t-1","name":"новости","category":"c-1"})", false, nullptr,
       "serverChannelEdit",
       R"({"op":"serverChannelEdit","room":"!srv:kiv","channel":"t-1","voice":false,"name":null,"category":"c-1","order":null,"join":null,"share":null})"},
      {"channel", "access", R"({"id":"v-1","name":"Рейд","join":"staff","share":"owner"})", true,
       nullptr, "serverChannelEdit",
       R"({"op":"serverChannelEdit","room":"!srv:kiv","channel":"v-1","voice":true,"name":null,"category":null,"order":null,"join":"owner","share":"owner"})"},
      {"channel", "access", R"({"id":"t-3","name":"тайный","childRoom":"!child:kiv"})", false,
       nullptr, "privateChannelMember",
       R"({"op":"privateChannelMember","room":"!srv:kiv","channel":"t-3","peer":"@bob:kiv","access":"write"})"},
  };
  // One fixture serves the whole table, so requests pile up from row to row and counts must be
  // compared with the value before the action.
  ServerFixture f(editRules());
  ServerSidebar* s = f.open();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.menu) + " " + c.value + " " + c.entry);
    // Both counts are taken before the action starts, because it may send its request before
    // launch() returns.
    const int before = f.count(c.op);
    const int loads = f.count("voiceChannels");
    const Json entry = Json::parse(c.entry);
    const QString value = QString::fromLatin1(c.value);
    const QString menu = QString::fromLatin1(c.menu);
    // Only the chosen branch is evaluated, so a single task is started for each row.
    auto task = launch(menu == "create"     ? s->chooseCreate(value)
                       : menu == "category" ? s->chooseCategory(value, entry)
                                            : s->chooseChannel(value, entry, c.voice));
    // The order of these branches matters: "access" opens a different dialog for a voice channel
    // than for a private text channel.
    if (c.name) {
      answerName(QString::fromUtf8(c.name));
    } else if (value == "access" && c.voice) {
      auto* d = dialogNamed<servers::PermissionDialog>("voiceAccess");
      ASSERT_TRUE(d);
      // The pickers open on the entry's own policies, "staff" and "owner". Changing the first to
      // "owner" and leaving the second gives join "owner" and share "owner" in the expected line,
      // so both are sent even if one was not touched.
      EXPECT_EQ(d->findChild<QComboBox*>("joinPicker")->currentData().toString(), "staff");
      EXPECT_EQ(d->findChild<QComboBox*>("sharePicker")->currentData().toString(), "owner");
      auto* join = d->findChild<QComboBox*>("joinPicker");
      join->setCurrentIndex(join->findData("owner"));
      d->findChild<QPushButton*>("permissionSave")->click();
    } else if (value == "access") {
      auto* d = dialogNamed<servers::PermissionDialog>("privateAccess");
      ASSERT_TRUE(d);
      // Only joined members other than the user are offered; Боб starts at his access.
      auto* members = d->findChild<QComboBox*>("memberPicker");
      ASSERT_EQ(members->count(), 1);
      EXPECT_EQ(members->currentText(), "Боб");
      auto* access = d->findChild<QComboBox*>("accessPicker");
      EXPECT_EQ(access->currentData().toString(), "read");
      EXPECT_EQ(d->lineTexts(), (QStringList{"Читать · разрешено", "Писать · нет доступа"}));
      // Moving from "read" to "write" updates the preview lines before anything is saved.
      access->setCurrentIndex(access->findData("write"));
      EXPECT_EQ(d->lineTexts(), (QStringList{"Читать · разрешено", "Писать · разрешено"}));
      d->findChild<QPushButton*>("permissionSave")->click();
    }
    finish(task);
    // Exactly one more request than before. This is an ASSERT because back() on the next lines
    // needs at least one.
    ASSERT_EQ(f.count(c.op), before + 1);
    EXPECT_EQ(withoutId(f.fake.requests(c.op).back()), Json::parse(c.line));
    // Each change reloads the list (after a poll that was on its way, if any).
    EXPECT_TRUE(spinUntil([&] { return f.count("voiceChannels") > loads && !s->loading(); }));
  }
}

TEST(ServerSidebar, AChangeDuringAPollIsReadAfterIt) {
  // The poll's answers come slowly, so the change is answered while the
  // poll still waits for its roster.
  Json rules = Json::array(
      {once("voiceChannels", Json::array({answer(serverChannels())})),
       once("voiceRoster", Json::array({answer(Json{{"channels", Json::object()}})})),
       once("voiceChannels", Json::array({Json{{"sleepMs", 300}}, answer(serverChannels())})),
       once("voiceRoster",
            Json::array({Json{{"sleepMs", 300}}, answer(Json{{"channels", Json::object()}})}))});
  // The one-time answers come first and are used up in order: one channel list and one roster for
  // open(), then a slow pair for the poll, 300 ms each. Later requests fall through to the lasting
  // rules appended here.
  for (const Json& r : editRules()) rules.push_back(r);
  ServerFixture f(rules);
  ServerSidebar* s = f.open();
  ASSERT_EQ(f.count("voiceChannels"), 1);
  // Deliberately not finished here: the poll has to be still under way when the create action
  // below sends its change.
  auto poll = launch(s->load());
  auto task = launch(s->chooseCreate(QStringLiteral("text")));
  answerName(QStringLiteral("чат"));
  finish(task);
  ASSERT_EQ(f.count("createTextChannel"), 1);
  // The list the poll brings may predate the change: it is read once more.
  EXPECT_TRUE(spinUntil([&] { return f.count("voiceChannels") == 3 && !s->loading(); }));
  EXPECT_TRUE(poll->done);
}

TEST(ServerSidebar, CancelledDialogsSendNothingAndFailuresShowTheirText) {
  ServerFixture f(Json::array(
      {channelsRule(serverChannels()), rosterRule(),
       rule("serverChannelEdit", Json::array({J(R"({"error":"group permission"})")}))}));
  ServerSidebar* s = f.open();
  auto cancelled = launch(s->chooseCreate(QStringLiteral("text")));
  auto* d = dialogNamed<servers::GroupInputDialog>("groupInput");
  ASSERT_TRUE(d);
  // Escape closes the dialog without a name. The task still has to complete, which finish()
  // checks, but it must not send a request.
  QTest::keyClick(d->field(), Qt::Key_Escape);
  finish(cancelled);
  EXPECT_EQ(f.count("createTextChannel"), 0);

  const int loads = f.count("voiceChannels");
  // A move opens no dialog, so the task can be finished straight away. The false marks a text
  // channel. The worker's "group permission" error is shown as a sentence for the user, saying
  // that their role lacks the rights.
  finish(launch(s->move(servers::DraggedChannel{"t-1", false}, QStringLiteral("c-2"))));
  EXPECT_EQ(s->noticeText(), "У твоей роли нет прав на это действие.");
  // A failed change does not reload.
  EXPECT_EQ(f.count("voiceChannels"), loads);
}

TEST(ServerSidebar, NotificationModesAndSnoozesStayLocal) {
  ServerFixture f(Json::array({channelsRule(serverChannels()), rosterRule()}));
  // 23:59 local time.
  f.clock = QDateTime(QDate(2027, 3, 10), QTime(23, 59)).toMSecsSinceEpoch();
  ServerSidebar* s = f.open();
  const Json news = Json{{"id", "t-1"}, {"name", "новости"}};
  // Remembers how many lines the worker had received, so that the search at the end skips the
  // traffic of the load.
  const int lines = static_cast<int>(f.fake.lines().size());
  finish(launch(s->chooseChannel(QStringLiteral("notifications/mentions"), news, false)));
  EXPECT_EQ(f.session->channelNotificationMode(f.room("!srv:kiv"), "t-1"), "mentions");
  // Index 3 is "notifications/mentions". Choosing a mode is not a snooze, so no "snooze/clear"
  // appears yet.
  EXPECT_EQ(s->channelMenuItems(news, false)[3].checked, std::optional<bool>(true));
  EXPECT_FALSE(values(s->channelMenuItems(news, false)).contains("snooze/clear"));
  finish(launch(s->chooseChannel(QStringLiteral("snooze/tomorrow"), news, false)));
  // Until the midnight one minute later.
  EXPECT_EQ(f.session->layoutNumber(QStringLiteral("channel-snooze/!srv:kiv/t-1"), 0),
            static_cast<double>(f.clock + 60'000));
  EXPECT_TRUE(values(s->channelMenuItems(news, false)).contains("snooze/clear"));
  // One millisecond past the deadline the snooze has run out and its "clear" item is gone, with
  // nothing having been deleted.
  f.clock += 60'001;
  EXPECT_FALSE(values(s->channelMenuItems(news, false)).contains("snooze/clear"));
  // Puts the clock back before the deadline, so that "clear" is tried on a snooze that is still
  // running.
  f.clock -= 60'001;
  finish(launch(s->chooseChannel(QStringLiteral("snooze/clear"), news, false)));
  EXPECT_FALSE(f.session->channelTemporarilyMuted(QStringLiteral("!srv:kiv"), "t-1"));
  // An hour from 23:59 ends at 00:59 the next day: this snooze counts 3'600'000 ms from now and
  // does not stop at midnight.
  finish(launch(s->chooseChannel(QStringLiteral("snooze/hour"), news, false)));
  EXPECT_EQ(f.session->layoutNumber(QStringLiteral("channel-snooze/!srv:kiv/t-1"), 0),
            static_cast<double>(f.clock + 3'600'000));
  // None of this reaches the worker as a request of its own.
  const std::vector<std::string> all = f.fake.lines();
  for (auto it = all.begin() + lines; it != all.end(); ++it)
    EXPECT_EQ(it->find("serverChannelEdit"), std::string::npos) << *it;
}

TEST(GroupInput, TrimsRefusesBlanksAndLimitsLength) {
  // No fixture is used here, and a QWidget cannot be made before the application object exists.
  app();
  QWidget host;
  host.show();
  // The last two arguments are optional: a description shown in the dialog and the length limit,
  // 40 here. The second half of the test leaves both out.
  auto task = launch(
      servers::groupInput(&host, "Создать", "Название", "Новый сервер", QString("Описание"), 40));
  auto* d = dialogNamed<servers::GroupInputDialog>("groupInput");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->findChild<QLabel*>("groupInputDescription"));
  // Three spaces trim to nothing, so neither the button nor Enter may submit. The dialog stays
  // open and the task stays pending.
  d->field()->setText(QStringLiteral("   "));
  d->actionButton()->click();
  QTest::keyClick(d->field(), Qt::Key_Return);
  spinFor(20);
  EXPECT_TRUE(d->isVisible());
  EXPECT_FALSE(task->done);
  d->field()->clear();
  // Typed as key presses, like a user would: of 45 characters the field keeps the first 40, and
  // the counter shows it as full.
  QTest::keyClicks(d->field(), QString(45, QLatin1Char('x')));
  EXPECT_EQ(d->field()->text().size(), 40);
  EXPECT_EQ(d->counterText(), "40/40");
  // Only the ends are trimmed; the two spaces between the words are kept.
  d->field()->setText(QStringLiteral("  Мой  сервер "));
  QTest::keyClick(d->field(), Qt::Key_Return);
  finish(task);
  EXPECT_EQ(task->value.value(), std::optional<QString>(QStringLiteral("Мой  сервер")));

  auto unlimited = launch(servers::groupInput(&host, "Сверить", "Код устройства", "Сверить"));
  d = dialogNamed<servers::GroupInputDialog>("groupInput");
  ASSERT_TRUE(d);
  // With no limit given, 300 characters go in and the counter stays empty.
  d->field()->setText(QString(300, QLatin1Char('y')));
  EXPECT_EQ(d->field()->text().size(), 300);
  EXPECT_TRUE(d->counterText().isEmpty());
  d->findChild<QPushButton*>("groupInputCancel")->click();
  finish(unlimited);
  // The outer value() is the task's result and the inner optional is the answer. Cancelling gives
  // nullopt, which callers can tell from a text.
  EXPECT_EQ(unlimited->value.value(), std::nullopt);
}

TEST(ChannelPermissions, VoicePoliciesByLevel) {
  // Each policy names the lowest level it admits, so the rows lose one level at a time, down to
  // "none", which shuts out the owner as well.
  struct Case {
    const char* policy;
    bool member, staff, owner;
  } cases[] = {{"all", true, true, true},
               {"staff", false, true, true},
               {"owner", false, false, true},
               {"none", false, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(servers::allowsVoice(c.policy, "member"), c.member) << c.policy;
    EXPECT_EQ(servers::allowsVoice(c.policy, "staff"), c.staff) << c.policy;
    EXPECT_EQ(servers::allowsVoice(c.policy, "owner"), c.owner) << c.policy;
  }
}

TEST(ChannelPermissions, PreviewFollowsTheLevelPicker) {
  ServerFixture f(Json::array({channelsRule(serverChannels()), rosterRule()}));
  ServerSidebar* s = f.open();
  // The text channel follows the server's writePolicy, where member is false and staff and owner
  // are true, while reading is open to everyone. A voice channel follows its own join and share,
  // and one with neither key allows both. Sharing needs joining: with join "owner" and share
  // "all", staff get a no on both lines.
  struct Case {
    const char* entry;
    bool voice;
    QStringList member, staff, owner;
  } cases[] = {
      {R"({"id":"t-1","name":"новости"})",
       false,
       {"Читать · разрешено", "Писать · нет доступа"},
       {"Читать · разрешено", "Писать · разрешено"},
       {"Читать · разрешено", "Писать · разрешено"}},
      // Joining only for the owner, sharing for all: a member may do neither.
      {R"({"id":"v-2","name":"Сцена","join":"owner","share":"all"})",
       true,
       {"Подключаться · нет доступа", "Показывать экран · нет доступа"},
       {"Подключаться · нет доступа", "Показывать экран · нет доступа"},
       {"Подключаться · разрешено", "Показывать экран · разрешено"}},
      {R"({"id":"general","name":"Общий голосовой"})",
       true,
       {"Подключаться · разрешено", "Показывать экран · разрешено"},
       {"Подключаться · разрешено", "Показывать экран · разрешено"},
       {"Подключаться · разрешено", "Показывать экран · разрешено"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Returns the dialog at once instead of a task, so its pickers can be driven directly. It
    // reads the channel list, which open() has already loaded.
    auto* d = servers::showPermissions(s, f.session.get(), f.room("!srv:kiv"), *s->channels(),
                                       Json::parse(c.entry), c.voice);
    auto* level = d->findChild<QComboBox*>("levelPicker");
    ASSERT_TRUE(level);
    EXPECT_EQ(level->currentData().toString(), "member");
    EXPECT_EQ(d->lineTexts(), c.member);
    // Changing the picker recomputes the lines in place; the same dialog goes through the three
    // levels.
    level->setCurrentIndex(level->findData("staff"));
    EXPECT_EQ(d->lineTexts(), c.staff);
    level->setCurrentIndex(level->findData("owner"));
    EXPECT_EQ(d->lineTexts(), c.owner);
    d->close();
  }
  // A private channel the user is not in: both lines say no, with no level picker.
  auto* d = servers::showPermissions(
      s, f.session.get(), f.room("!srv:kiv"), *s->channels(),
      Json::parse(R"({"id":"t-3","name":"тайный","childRoom":"!child:kiv"})"), false);
  // The session's room list has no !child:kiv, so the user is not in this channel. Levels do not
  // matter there, hence no picker.
  EXPECT_FALSE(d->findChild<QComboBox*>("levelPicker"));
  EXPECT_EQ(d->lineTexts(), (QStringList{"Читать · нет доступа", "Писать · нет доступа"}));
  d->close();
  // Stepping through the levels is a preview and must not send an edit.
  EXPECT_EQ(f.count("serverChannelEdit"), 0);
}

TEST(ChannelPermissions, PrivateAccessWithNoOtherJoinedMemberOnlyTellsSo) {
  // Анна is the user herself and Карл has not joined, so nobody is left to offer.
  ServerFixture f(
      Json::array({channelsRule(serverChannels()), rosterRule(),
                   rule("groupInfo", Json::array({answer(Json::parse(R"({"members":[
           {"id":"@anna:kiv","name":"Анна","joined":true,"role":"owner"},
           {"id":"@carl:kiv","name":"Карл","joined":false,"role":"member"}]})"))})),
                   rule("privateChannelAccess", Json::array({answer(Json::object())}))}));
  ServerSidebar* s = f.open();
  // No dialog opens in this case, so the task ends by itself and can be passed straight to
  // finish().
  finish(launch(s->chooseChannel(
      QStringLiteral("access"), Json::parse(R"({"id":"t-3","name":"тайный","childRoom":"!c:kiv"})"),
      false)));
  EXPECT_EQ(s->noticeText(), "На сервере пока нет других участников.");
  // The notice replaces the dialog, and no access change is sent.
  EXPECT_EQ(f.count("privateChannelMember"), 0);
}
