// The chats screen's ways into the group and server dialogs, on the real
// screen with the scripted fake worker: a group's voice rooms button, and the
// unread mentions and the search in all chats from the keys and the menu.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QMenu>
#include <QToolButton>

#include "servers/voice_channels.h"
#include "servers/workspace_messages.h"
#include "servers_test_support.h"
#include "shell/chats_screen.h"
#include "voice/voice_rooms.h"

using namespace kiv;
using namespace kiv::test;
using servers::VoiceChannelsDialog;
using servers::WorkspaceMessagesDialog;

namespace {

// The rooms differ in what decides about the voice button: "!grp:kiv" is joined and has legacy
// voice, "!inv:kiv" is only an invitation, "!work:kiv" lacks the flag, "!srv:kiv" is a server and
// "!bob:kiv" a chat with one person.
const std::string kRooms = R"([
  {"id":"!grp:kiv","name":"Друзья","membership":"join","group":true,"encrypted":true,
   "legacyVoice":true},
  {"id":"!inv:kiv","name":"Соседи","membership":"invite","group":true,"encrypted":true,
   "legacyVoice":true},
  {"id":"!work:kiv","name":"Работа","membership":"join","group":true,"encrypted":true},
  {"id":"!srv:kiv","name":"Гильдия","membership":"join","group":true,"server":true,
   "encrypted":true},
  {"id":"!bob:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"}])";

// One moment shared by the scripted mention and the stored first mention, so the jump target can
// be compared exactly.
const qint64 kAt = QDateTime(QDate(2027, 1, 5), QTime(15, 7)).toMSecsSinceEpoch();

Json voiceRooms() {
  return rule("voiceChannels", Json::array({answer(Json::parse(
                                   R"({"channels":[{"id":"general","name":"Общий"},
                                                   {"id":"v-1","name":"Рейд"}],
                                       "canManage":false})"))}));
}

// Keeps the fixture and the real screen together. The screen is given the fixture's session as a
// plain pointer, so the fixture has to outlive it; a test may reset the screen early, but not the
// fixture.
struct Screen {
  std::unique_ptr<ServerFixture> f;
  std::unique_ptr<Chats> chats;

  explicit Screen(Json rules, Json state = nullptr) {
    f = std::make_unique<ServerFixture>(std::move(rules), std::move(state), kRooms);
    chats = std::make_unique<Chats>(Chats::Inputs{f->session.get()});
    ui::Theme::apply(chats.get());
    chats->resize(1100, 700);
    chats->show();
  }
  // The screen goes first, while the session it points to still exists.
  ~Screen() { chats.reset(); }

  QPushButton* voiceButton() const { return chats->findChild<QPushButton*>("voiceRooms"); }
  // Returns void so that ASSERT can be used. The first item with the exact text is triggered and
  // ends the search; the failure at the bottom is reached only when no text matches.
  void triggerSearchMenu(const QString& text) const {
    auto* button = chats->findChild<QToolButton*>("searchMenu");
    ASSERT_TRUE(button && button->menu());
    for (QAction* a : button->menu()->actions())
      if (a->text() == text) {
        ASSERT_TRUE(a->isEnabled()) << text.toStdString();
        a->trigger();
        return;
      }
    ADD_FAILURE() << "no menu item " << text.toStdString();
  }
};

// Whether a top-level dialog with this name is still shown.
bool dialogShown(const char* name) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->objectName() == QLatin1String(name)) return true;
  return false;
}

}  // namespace

TEST(ChatsEntries, VoiceRoomsButtonShowsForJoinedLegacyVoiceGroupsAndOpensTheChosenRoom) {
  // Joining always fails here. The test needs only the pane and the join request that was sent,
  // not a running call.
  Screen s(Json::array({voiceRooms(), rule("history", Json::array({answer(page(Json::array()))})),
                        rule("joinVoiceChannel", Json::array({J(R"({"error":"unavailable"})")}))}));
  struct Case {
    const char* room;
    bool shown;
  };
  // Only a joined group with legacy voice rooms; not an invitation, another group or a chat.
  const Case cases[] = {
      {"!grp:kiv", true}, {"!inv:kiv", false}, {"!work:kiv", false}, {"!bob:kiv", false}};
  for (const Case& c : cases) {
    s.chats->selectRoom(QString::fromLatin1(c.room));
    ASSERT_TRUE(s.chats->conversationRoom()) << c.room;
    EXPECT_EQ(s.voiceButton()->isVisible(), c.shown) << c.room;
  }

  s.chats->selectRoom(QStringLiteral("!grp:kiv"));
  EXPECT_EQ(s.voiceButton()->text(), "Голосовые комнаты группы");
  // Closing the dialog opens nothing.
  s.voiceButton()->click();
  auto* d = dialogNamed<VoiceChannelsDialog>("voiceChannels");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->isModal());
  d->reject();
  ASSERT_TRUE(spinUntil([&] { return !dialogShown("voiceChannels"); }));
  // Gives late work 20 ms to run, so that the checks for "nothing opened" do not pass just because
  // they came too early.
  spinFor(20);
  EXPECT_FALSE(s.chats->state().voiceTarget);
  EXPECT_FALSE(s.chats->voicePane());

  // A chosen room opens the voice pane on that room of the group, in front.
  s.voiceButton()->click();
  d = dialogNamed<VoiceChannelsDialog>("voiceChannels");
  ASSERT_TRUE(d);
  // Also waits for the row itself, since the next step clicks a button inside it.
  ASSERT_TRUE(spinUntil([&] { return !d->loading() && d->findChild<QWidget*>("voiceRoom/v-1"); }));
  EXPECT_EQ(s.f->fake.requests("voiceChannels").back()["room"], "!grp:kiv");
  d->findChild<QWidget*>("voiceRoom/v-1")->findChild<QPushButton*>("voiceRoomPick")->click();
  ASSERT_TRUE(spinUntil([&] { return s.chats->state().voiceTarget.has_value(); }));
  // A copy, so it stays valid when leaving the voice room changes the screen's state.
  const voice::VoiceTarget target = *s.chats->state().voiceTarget;
  EXPECT_EQ(target.room.id, "!grp:kiv");
  EXPECT_TRUE(target.channel == (ChannelRef{"v-1", "Рейд"}));
  EXPECT_TRUE(s.chats->state().voiceInFront);
  ASSERT_TRUE(s.chats->voicePane());
  EXPECT_TRUE(s.chats->voicePane()->isVisibleTo(s.chats.get()));
  // The join request may come later than the pane, so it is awaited separately.
  ASSERT_TRUE(spinUntil([&] { return !s.f->fake.requests("joinVoiceChannel").empty(); }));
  const Json join = s.f->fake.requests("joinVoiceChannel").front();
  EXPECT_EQ(join["room"], "!grp:kiv");
  EXPECT_EQ(join["channel"], "v-1");
  s.chats->leaveVoice();
  EXPECT_FALSE(s.chats->voicePane());

  // The screen goes while the dialog is open: nothing is opened afterwards.
  s.voiceButton()->click();
  ASSERT_TRUE(dialogNamed<VoiceChannelsDialog>("voiceChannels"));
  // Destroys the screen with its dialog still open. The fixture stays alive, so whatever was
  // waiting on the dialog can wind up against a valid session.
  s.chats.reset();
  ASSERT_TRUE(spinUntil([&] { return !dialogShown("voiceChannels"); }));
  spinFor(20);
}

TEST(ChatsEntries, SearchKeysAndMenuOpenTheDialogOverAllChatsAndAMentionOpensItsChat) {
  Json mention = {{"mentionsYou", true}};
  // The session starts with one unread mention in "!work:kiv" and the time of the first one.
  Json state = {{"mentions", {{"!work:kiv", 1}}}, {"firstMention", {{"!work:kiv", kAt}}}};
  // Two messages, of which only "$m1" carries the mention flag; "$m0" is 10 ms older and must not
  // turn up among the mentions.
  Json workPage = rule(
      "history",
      Json::array({answer(page(Json::array({message("$m1", "@bob:kiv", "@anna глянь", kAt, mention),
                                            message("$m0", "@bob:kiv", "раньше", kAt - 10)})))}));
  // Limits this history to the one room. It stands before the general history rule, which answers
  // the other rooms with an empty page.
  workPage["match"] = {{"room", "!work:kiv"}};
  Screen s(Json::array({channelsRule(serverChannels()), rosterRule(), voiceRooms(), workPage,
                        rule("history", Json::array({answer(page(Json::array()))}))}),
           state);
  s.chats->activateWindow();
  // Qt runs keyboard shortcuts only in the active window, so the key case below depends on this.
  ASSERT_TRUE(QTest::qWaitForWindowActive(s.chats.get()));
  s.chats->setFocus();

  struct Case {
    const char* entry;  // a menu item, or empty for Ctrl+Shift+F
    const char* title;
    bool searchField;
  };
  const Case cases[] = {
      {"", "Поиск по всем чатам", true},
      {"Поиск по всем чатам (Ctrl+Shift+F)", "Поиск по всем чатам", true},
      {"Непрочитанные упоминания", "Непрочитанные упоминания", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const QString entry = QString::fromUtf8(c.entry);
    if (entry.isEmpty())
      QTest::keyClick(s.chats.get(), Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    else
      s.triggerSearchMenu(entry);
    auto* d = dialogNamed<WorkspaceMessagesDialog>("workspaceMessages");
    ASSERT_TRUE(d);
    // No server given: the title names all chats, not one server.
    EXPECT_EQ(d->windowTitle(), QString::fromUtf8(c.title));
    // The two search entries have a field to type in; the mentions list has none.
    EXPECT_EQ(d->searchField() != nullptr, c.searchField);
    EXPECT_TRUE(d->isModal());
    d->reject();
    ASSERT_TRUE(spinUntil([&] { return !dialogShown("workspaceMessages"); }));
  }
  // Closing all three dialogs without a choice must leave no chat selected.
  EXPECT_FALSE(s.chats->state().selectedRoom);

  // From a server, with a filter and a search in the list: the mention opens
  // the chat in the chats workspace at that message.
  s.chats->switchWorkspace(true);
  s.chats->selectRoom(QStringLiteral("!srv:kiv"));
  s.chats->switchWorkspace(false);
  s.chats->setFilter(QStringLiteral("direct"));
  auto* listSearch = s.chats->findChild<QLineEdit*>("chatSearch");
  listSearch->setText(QStringLiteral("боб"));
  s.triggerSearchMenu(QStringLiteral("Непрочитанные упоминания"));
  auto* d = dialogNamed<WorkspaceMessagesDialog>("workspaceMessages");
  ASSERT_TRUE(d);
  ASSERT_TRUE(spinUntil([&] { return !d->loading() && !d->rows().isEmpty(); }));
  // One row from two messages shows that the unflagged "$m0" was left out.
  ASSERT_EQ(d->rows().size(), 1);
  EXPECT_EQ(d->rows()[0].event, std::optional<QString>("$m1"));
  d->findChildren<QPushButton*>("searchOpen").at(0)->click();
  ASSERT_TRUE(spinUntil(
      [&] { return s.chats->state().selectedRoom == std::optional<QString>("!work:kiv"); }));
  // A reference to the live state, read only after the wait above has seen the new chat selected.
  const ChatsState& st = s.chats->state();
  EXPECT_FALSE(st.showServers);
  EXPECT_TRUE(st.serverChannel == ChannelRef{});
  EXPECT_EQ(st.chatFilter, "all");
  EXPECT_TRUE(s.chats->searchText().isEmpty());
  EXPECT_FALSE(st.sidebarOpen);
  ASSERT_TRUE(s.chats->chatView());
  EXPECT_EQ(s.chats->chatView()->inputs().room.id, "!work:kiv");
  ASSERT_TRUE(s.chats->chatView()->inputs().jump);
  // The jump carries both the event id and the mention's time, which must equal the stored kAt.
  EXPECT_EQ(s.chats->chatView()->inputs().jump->eventId, std::optional<QString>("$m1"));
  EXPECT_EQ(s.chats->chatView()->inputs().jump->mention, std::optional<qint64>(kAt));
}

TEST(ChatsEntries, BackFromUnreadBringsTheVoicePaneForwardOnlyWhileItRuns) {
  Screen s(Json::array({rule("history", Json::array({answer(page(Json::array()))})),
                        rule("joinVoiceChannel", Json::array({J(R"({"error":"unavailable"})")}))}),
           Json{{"unread", {{"!work:kiv", 2}}}});
  // The unread count reaches the session asynchronously. Until it is there, unreadChat() would
  // have no chat to go to.
  ASSERT_TRUE(spinUntil([&] { return s.f->session->unread(s.f->room("!work:kiv")) == 2; }));
  const ChannelRef channel{QStringLiteral("v-1"), QStringLiteral("Рейд")};
  struct Case {
    bool leaveMeanwhile;
    bool inFront;
  };
  // Both passes share one screen: the first returns while the voice pane still runs and expects it
  // in front, the second leaves voice during the detour and expects no pane.
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.leaveMeanwhile);
    s.chats->selectRoom(QStringLiteral("!grp:kiv"));
    // Opens the pane directly, without the dialog, as only its place in front matters here.
    s.chats->openVoice(s.f->room("!grp:kiv"), channel);
    ASSERT_TRUE(s.chats->state().voiceInFront);
    // "!work:kiv" is the only room with unread messages, so the jump must land there and move the
    // voice pane out of the front.
    s.chats->unreadChat();
    EXPECT_EQ(s.chats->state().selectedRoom, std::optional<QString>("!work:kiv"));
    EXPECT_FALSE(s.chats->state().voiceInFront);
    if (c.leaveMeanwhile) s.chats->leaveVoice();
    s.chats->returnFromUnread();
    EXPECT_EQ(s.chats->state().selectedRoom, std::optional<QString>("!grp:kiv"));
    EXPECT_EQ(s.chats->state().voiceInFront, c.inFront);
    // After leaving there is no pane at all, so the pointer is tested first and the whole
    // expression becomes false.
    EXPECT_EQ(s.chats->voicePane() && s.chats->voicePane()->isVisibleTo(s.chats.get()), c.inFront);
  }
}
