// The servers workspace inside the real chats screen: the rail, the sidebar
// of the open server and a text channel opening in the chat view.

#include <gtest/gtest.h>

#include <QDir>
#include <QToolButton>

#include "servers/server_workspace.h"
#include "servers_test_support.h"
#include "shell/chats_screen.h"
#include "qt/tool_tip.h"
#include "ui/controls.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// The tests rely on this order: tile 0 is the joined server and tile 1 the invitation. The direct
// chat has no server flag, so it must not get a tile, which is why three rooms give two tool tips.
const std::string kRooms = R"([
  {"id":"!srv:kiv","name":"Гильдия","membership":"join","group":true,"server":true,"encrypted":true},
  {"id":"!inv:kiv","name":"Клуб","membership":"invite","group":true,"server":true,"encrypted":true},
  {"id":"!bob:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"}])";

}  // namespace

TEST(ServerWorkspace, RailOpensTheServerAndATextChannelOpensInTheChatView) {
  ServerFixture f(
      Json::array(
          {channelsRule(serverChannels()), rosterRule(),
           historyRule(page(Json::array({message("$1", "@bob:kiv", "привет", 1000)}))),
           rule(
               "groupInfo",
               Json::array({answer(Json::parse(
                   R"({"members":[{"id":"@anna:kiv","name":"Анна","joined":true,"role":"owner"}]})"))})),
           rule("serverRoles", Json::array({answer(Json::array())}))}),
      nullptr, kRooms);
  Chats chats(Chats::Inputs{f.session.get()});
  ui::Theme::apply(&chats);
  chats.resize(1100, 700);
  chats.show();
  chats.switchWorkspace(true);
  servers::ServerWorkspace* w = chats.serverWorkspace();
  ASSERT_TRUE(w && w->isVisible());
  QStringList tips;
  for (auto* t : w->railTiles()) tips << t->toolTip();
  EXPECT_EQ(tips, (QStringList{"Гильдия", "Клуб · приглашение"}));
  // Switching the workspace opens nothing by itself: until a tile is clicked there is no sidebar,
  // and no voiceChannels request has gone to the worker.
  EXPECT_FALSE(w->hasSidebar());
  EXPECT_EQ(f.count("voiceChannels"), 0);

  w->railTiles().at(0)->click();
  // The sidebar appears and fills asynchronously. Its children may be looked up only after loading
  // ends, and the pointer is null until then, so both conditions are tested on each pass.
  ASSERT_TRUE(spinUntil([&] { return w->sidebar() && !w->sidebar()->loading(); }));
  EXPECT_EQ(chats.state().selectedRoom, std::optional<QString>("!srv:kiv"));
  EXPECT_TRUE(w->railTiles().at(0)->isChecked());
  EXPECT_EQ(w->sidebar()->findChild<ui::ElidedLabel*>("serverName")->text(), "Гильдия");
  ASSERT_TRUE(chats.chatView());
  // No channel has been picked yet, but opening the server already puts one into the chat view.
  EXPECT_EQ(chats.chatView()->inputs().channelName, std::optional<QString>("общий"));
  // A wide window shows the members panel at the right end, at the stored width.
  EXPECT_TRUE(w->members() && w->membersColumn()->isVisible());
  // A width outside the range is brought to its limit: 400 gives 300 and 100 gives 175.
  EXPECT_EQ(servers::ServerWorkspace::membersWidth(400), 300);
  EXPECT_EQ(servers::ServerWorkspace::membersWidth(100), 175);

  // Channel rows are found by object name, built as "text/" plus the channel id, here t-1.
  QWidget* news = w->sidebar()->findChild<QWidget*>("text/t-1");
  ASSERT_TRUE(news);
  QTest::mouseClick(news, Qt::LeftButton);
  // The view is fetched again on each pass and checked for null, because a switch of channel may
  // replace it.
  ASSERT_TRUE(spinUntil([&] {
    return chats.chatView() && chats.chatView()->inputs().channelName == QStringLiteral("новости");
  }));
  EXPECT_EQ(chats.chatView()->inputs().room.channel, std::optional<QString>("t-1"));
  EXPECT_EQ(f.session->lastServerChannel("!srv:kiv"), (ChannelRef{"t-1", "новости"}));
  // The sidebar stays the same one across the rebuilds, and marks the new channel.
  EXPECT_TRUE(spinUntil([&] {
    // The row is looked up afresh instead of reusing `news`, which could point to a deleted widget
    // once the sidebar has rebuilt its rows.
    auto* r = w->sidebar()->findChild<QWidget*>("text/t-1");
    return r && r->property("selected").toBool();
  }));
  // Lets pending layout and paint events run before the window is grabbed. The directory has to be
  // created first, since saving a pixmap does not create it.
  spinFor(100);
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  EXPECT_TRUE(chats.grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/servers_workspace.png")));

  // An invitation is not a joined server: no sidebar and no members.
  w->railTiles().at(1)->click();
  // Only the sidebar is waited for. The members column is checked right after, so it has to be
  // hidden by the time the sidebar is gone.
  EXPECT_TRUE(spinUntil([&] { return !w->hasSidebar(); }));
  EXPECT_FALSE(w->membersColumn()->isVisible());
  // The chats workspace shows neither the rail nor the members.
  chats.switchWorkspace(false);
  EXPECT_FALSE(w->isVisible());
  EXPECT_FALSE(w->membersColumn()->isVisible());
}

TEST(ServerWorkspace, MembersButtonTogglesThePanelOrOpensTheDialogAndTheHeaderShowsDetails) {
  ServerFixture f(
      Json::array(
          {channelsRule(serverChannels()), rosterRule(),
           rule("groupInfo",
                Json::array({answer(Json::parse(
                    R"({"members":[{"id":"@anna:kiv","name":"Анна","joined":true,"role":"owner"}],
                        "owner":true})"))})),
           rule("serverRoles", Json::array({answer(Json::array())}))}),
      nullptr, kRooms);
  Chats chats(Chats::Inputs{f.session.get()});
  ui::Theme::apply(&chats);
  // 1040 is the narrowest width that still shows the panel; the test later shrinks the window by
  // one pixel to reach the other side of the limit.
  chats.resize(1040, 700);
  chats.show();
  chats.switchWorkspace(true);
  servers::ServerWorkspace* w = chats.serverWorkspace();
  // No server open: no button.
  EXPECT_FALSE(w->membersButton()->isVisible());
  w->railTiles().at(0)->click();
  ASSERT_TRUE(spinUntil([&] { return w->sidebar() && !w->sidebar()->loading(); }));
  ASSERT_TRUE(spinUntil([&] { return w->membersButton()->isVisible(); }));
  EXPECT_EQ(w->membersButton()->toolTip(), "Участники сервера");
  ASSERT_TRUE(w->membersColumn()->isVisible());

  // At 1040 the button toggles the server's own flag and the panel.
  w->membersButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !w->membersColumn()->isVisible(); }));
  // The fallback of -1 tells a stored 0 from no entry at all, so the check fails if the click only
  // hides the panel without saving the flag.
  EXPECT_EQ(f.session->layoutNumber("server-members-visible/!srv:kiv", -1), 0);
  w->membersButton()->click();
  ASSERT_TRUE(spinUntil([&] { return w->membersColumn()->isVisible(); }));
  EXPECT_EQ(f.session->layoutNumber("server-members-visible/!srv:kiv", -1), 1);

  // At 1039 it opens the dialog form and leaves the flag alone.
  chats.resize(1039, 700);
  // The narrow window hides the panel although the stored flag is still 1; the flag and the actual
  // visibility are separate things.
  ASSERT_TRUE(spinUntil([&] { return !w->membersColumn()->isVisible(); }));
  w->membersButton()->click();
  // The dialog is looked up as soon as click() returns, so the handler must not block in exec(),
  // or the test would stop at the click.
  auto* dialog = dialogNamed<QDialog>("serverMembersDialog");
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->findChild<servers::ServerMembers*>());
  EXPECT_EQ(f.session->layoutNumber("server-members-visible/!srv:kiv", -1), 1);
  dialog->close();

  // The sidebar's header opens the server's details.
  w->sidebar()->findChild<QToolButton*>("serverDetails")->click();
  auto* details = dialogNamed<QDialog>("groupDetails");
  ASSERT_TRUE(details);
  // Member rows are named "member/" plus the user id and are waited for, as the dialog can be open
  // before they exist.
  ASSERT_TRUE(spinUntil([&] { return details->findChild<QWidget*>("member/@anna:kiv"); }));
  // The scripted groupInfo answer carries "owner":true, and the rights button is expected to show
  // for an owner.
  EXPECT_TRUE(details->findChild<QPushButton*>("adminRights")->isVisible());
  details->reject();
  // The actions row carries the server's chat menu.
  auto* menu = w->sidebar()->findChild<QToolButton*>("serverMenu");
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->toolTip(), "Уведомления чата");
}

TEST(ServerWorkspace, RailTilesShowPeerChosenServerNamesAsTheyStand) {
  // Servers are named by whoever made them; an invitation adds its mark.
  const QStringList names = kiv::testing::markupLikeNames();
  Json rooms = Json::array();
  QStringList expected;
  // Even positions become joined servers and odd ones invitations, so the names are spread over
  // both kinds of tile: index 0 is a join, index 1 an invite with the suffix.
  for (int i = 0; i < names.size(); ++i) {
    const bool invited = i % 2 == 1;
    rooms.push_back({{"id", QStringLiteral("!s%1:kiv").arg(i).toStdString()},
                     {"name", names[i].toStdString()},
                     {"membership", invited ? "invite" : "join"},
                     {"group", true},
                     {"server", true},
                     {"encrypted", true}});
    expected << names[i] + (invited ? QStringLiteral(" · приглашение") : QString());
  }
  // No worker rules are needed, because the rail is built from the room list and no server is
  // opened here.
  ServerFixture f(Json::array(), nullptr, rooms.dump());
  Chats chats(Chats::Inputs{f.session.get()});
  chats.resize(1100, 700);
  chats.show();
  chats.switchWorkspace(true);
  servers::ServerWorkspace* w = chats.serverWorkspace();
  ASSERT_TRUE(w);
  QStringList shown;
  for (auto* t : w->railTiles()) {
    // Qt may take tool tip text for rich text, so the tip is compared as the user would see it.
    // The accessible name is compared as it stands.
    shown << kiv::testing::shownToolTip(t->toolTip());
    EXPECT_TRUE(expected.contains(t->accessibleName())) << t->accessibleName().toStdString();
  }
  // Sorting both lists leaves the order of the tiles out of the comparison, while a lost, doubled
  // or altered name still fails.
  shown.sort();
  expected.sort();
  EXPECT_EQ(shown, expected);
}
