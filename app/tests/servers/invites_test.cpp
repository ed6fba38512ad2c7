// Invitation links: reading pasted links, the link dialog's list, creation
// and revocation, and joining by link from the server rail.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

#include "servers/server_invites.h"
#include "servers/server_workspace.h"
#include "servers_test_support.h"
#include "shell/chats_screen.h"

using namespace kiv;
using namespace kiv::test;
using servers::serverInviteCode;

namespace {

// The code is 24 characters long and holds both "_" and "-". The refused cases below are cut from
// it, so changing its length changes what they prove.
const QString kCode = QStringLiteral("Ab3_-xYz0123456789ABCDef");

// Gives one link for each state the dialog words differently: l1 has just reached its limit, l2 is
// unused, l3 is past its limit with 7 of 5, and l4 has uses left but ended one second ago. The
// order matters, because the titles are compared by position.
Json linksAnswer() {
  // kNow is in milliseconds; the links' ends are in seconds.
  const qint64 now = kNow / 1000;
  Json links = Json::array();
  links.push_back({{"id", "l1"}, {"used", 5}, {"limit", 5}, {"expires", now + 3600}});
  links.push_back({{"id", "l2"}, {"used", 0}, {"limit", 25}, {"expires", now + 3600}});
  links.push_back({{"id", "l3"}, {"used", 7}, {"limit", 5}, {"expires", now + 3600}});
  links.push_back({{"id", "l4"}, {"used", 1}, {"limit", 10}, {"expires", now - 1}});
  return Json{{"links", links}};
}

}  // namespace

TEST(ServerInvites, ReadsCodesFromBareCodesAppLinksAndShareLinks) {
  struct Case {
    QString text;
    // The refused texts each miss by one detail: 23 or 25 characters instead of 24, a scheme or
    // host in capitals, http for https, another character where the dot of kiv.chat belongs,
    // something after the code, or 24 characters that include "+" and "/". Blanks around a link
    // are accepted.
    bool accepted;
  } cases[] = {
      {kCode, true},
      {QStringLiteral("  kivchat://server/") + kCode + QStringLiteral("  "), true},
      {servers::serverShareLink(kCode), true},
      {QStringLiteral("kivchat://server/") + kCode.left(23), false},
      {QStringLiteral("kivchat://server/") + kCode + QStringLiteral("x"), false},
      {QStringLiteral("KIVCHAT://server/") + kCode, false},
      {QStringLiteral("kivchat://SERVER/") + kCode, false},
      {QStringLiteral("http://kiv.chat/invite#server=") + kCode, false},
      {QStringLiteral("https://kivxchat/invite#server=") + kCode, false},
      {servers::serverShareLink(kCode) + QStringLiteral("/"), false},
      {QStringLiteral("kivchat://server/") + kCode + QStringLiteral("?a=1"), false},
      {kCode.left(22) + QStringLiteral("+/"), false},
  };
  for (const auto& c : cases) {
    const auto code = serverInviteCode(c.text);
    EXPECT_EQ(code.has_value(), c.accepted) << c.text.toStdString();
    // EXPECT_EQ does not stop the test, so the value is read only when there is one.
    if (code) {
      EXPECT_EQ(*code, kCode);
    }
  }
}

TEST(ServerInvites, LinkDialogListsCreatesAndRevokes) {
  // The first creation gets a code and later ones get the rate limit error, so one dialog goes
  // through both outcomes in that order.
  ServerFixture f(Json::array(
      {rule("serverLinks", Json::array({answer(linksAnswer())})),
       once("createServerLink", Json::array({answer(Json{{"code", kCode.toStdString()}})})),
       rule("createServerLink", Json::array({J(R"({"error":"rate limited"})")})),
       rule("revokeServerLink", Json::array({answer(Json::object())}))}));
  QWidget host;
  host.show();
  // The task stays open while the dialog does. It is finished at the end of the test, after the
  // close button has been clicked.
  auto task = launch(servers::showServerLinks(&host, f.session.get(), f.room("!srv:kiv")));
  auto* d = dialogNamed<servers::ServerLinksDialog>("serverLinks");
  ASSERT_TRUE(d);
  // Waits for the four entries as well as for idleness, so a dialog that is merely not busy does
  // not pass for a loaded one.
  ASSERT_TRUE(spinUntil([&] { return !d->busy() && d->entries().size() == 4; }));
  // Used up, beyond the limit and expired links do not read as active.
  EXPECT_EQ(d->titles(),
            (QStringList{"Лимит исчерпан · 5 из 5", "Активна · использовано 0 из 25",
                         "Лимит исчерпан · 7 из 5", "Истекла · использовано 1 из 10"}));
  // Built from the same second as the end of l1, l2 and l3, in local time, so the expected date
  // follows the machine's time zone.
  const QString until = QDateTime::fromSecsSinceEpoch(kNow / 1000 + 3600).toString("MM/dd/yyyy");
  bool dated = false;
  for (auto* l : d->findChildren<QLabel*>())
    dated |= l->text() == QStringLiteral("Действует до ") + until;
  EXPECT_TRUE(dated);
  EXPECT_FALSE(d->findChild<QWidget*>("newLinkRow")->isVisible());

  auto* hours = d->findChild<QComboBox*>("linkHours");
  auto* uses = d->findChild<QComboBox*>("linkUses");
  EXPECT_EQ(hours->currentData().toInt(), 24);
  EXPECT_EQ(uses->currentData().toInt(), 5);
  // Picks the choices by their data, 168 hours and 25 uses, so the test does not depend on their
  // position in the boxes. Both differ from the defaults checked above, which shows that the
  // request carries the selection.
  hours->setCurrentIndex(hours->findData(168));
  uses->setCurrentIndex(uses->findData(25));
  d->findChild<QPushButton*>("createLink")->click();
  ASSERT_TRUE(spinUntil([&] { return !d->busy() && d->newLink().has_value(); }));
  Json line = f.fake.requests("createServerLink").at(0);
  // The id is dropped and the rest is compared as a whole, so a missing or an additional key fails
  // the test.
  line.erase("id");
  EXPECT_EQ(line,
            Json::parse(R"({"op":"createServerLink","room":"!srv:kiv","hours":168,"uses":25})"));
  // Reads the link back with the parser tested above: what the dialog offers for copying must be
  // accepted when pasted.
  EXPECT_EQ(serverInviteCode(*d->newLink()), std::optional<QString>(kCode));
  EXPECT_TRUE(d->findChild<QWidget*>("newLinkRow")->isVisible());
  d->findChild<QToolButton*>("copyLink")->click();
  EXPECT_EQ(QApplication::clipboard()->text(), *d->newLink());

  // A refused create keeps the list and the new link, and says why.
  const int listings = f.count("serverLinks");
  // This is the second creation, so it meets the rate limit rule.
  finish(launch(d->create()));
  EXPECT_EQ(d->errorText(), "Слишком много попыток. Повтори через минуту.");
  EXPECT_TRUE(d->newLink().has_value());
  EXPECT_EQ(d->entries().size(), 4);
  EXPECT_EQ(f.count("serverLinks"), listings);

  // Revoking any link clears the new link row and the error.
  finish(launch(d->revoke(QStringLiteral("l2"))));
  line = f.fake.requests("revokeServerLink").at(0);
  line.erase("id");
  EXPECT_EQ(line, Json::parse(R"({"op":"revokeServerLink","room":"!srv:kiv","link":"l2"})"));
  EXPECT_FALSE(d->newLink().has_value());
  EXPECT_TRUE(d->errorText().isEmpty());
  d->findChild<QPushButton*>("closeLinks")->click();
  // Waits for the task to end before the host and the fixture, which it was given by pointer, are
  // destroyed.
  finish(task);
}

TEST(ServerInvites, FailedFirstLoadShowsTheFallbackText) {
  // The request succeeds, but "links" is a number instead of an array. The dialog must treat that
  // as a failed load and show its general text.
  ServerFixture f(Json::array({rule("serverLinks", Json::array({answer(Json{{"links", 3}})}))}));
  servers::ServerLinksDialog d(f.session.get(), f.room("!srv:kiv"));
  finish(launch(d.run({})));
  EXPECT_EQ(d.errorText(), "Не удалось получить приглашения.");
  // A failed listing does not block creation.
  EXPECT_TRUE(d.findChild<QPushButton*>("createLink")->isEnabled());
}

TEST(ServerInvites, JoiningByLinkFromTheRailOpensTheJoinedServer) {
  const std::string rooms =
      R"([{"id":"!srv:kiv","name":"Гильдия","membership":"join","group":true,"server":true,"encrypted":true}])";
  // The first redemption is refused and the next one gives the room "!new:kiv", which is not in
  // the starting room list.
  ServerFixture f(
      Json::array({once("redeemServerLink", Json::array({J(R"({"error":"server link invalid"})")})),
                   rule("redeemServerLink", Json::array({answer(Json{{"room", "!new:kiv"}})})),
                   channelsRule(serverChannels()), rosterRule()}),
      nullptr, rooms);
  Chats chats(Chats::Inputs{f.session.get()});
  chats.resize(900, 600);
  chats.show();
  chats.switchWorkspace(true);
  servers::ServerWorkspace* w = chats.serverWorkspace();
  w->findChild<QToolButton*>("joinServer")->click();
  auto* d = dialogNamed<servers::JoinServerDialog>("joinServer");
  ASSERT_TRUE(d);
  // The code itself is good and only the host is foreign. The refusal therefore comes from reading
  // the link, and the count below confirms that no request was sent.
  d->field()->setText(QStringLiteral("https://example.org/invite#server=") + kCode);
  QTest::keyClick(d->field(), Qt::Key_Return);
  EXPECT_EQ(d->errorText(), "Вставь ссылку приглашения KIV.");
  EXPECT_EQ(f.count("redeemServerLink"), 0);
  d->field()->setText(QStringLiteral("kivchat://server/") + kCode);
  d->findChild<QPushButton*>("joinOpen")->click();
  ASSERT_TRUE(spinUntil([&] { return !d->busy(); }));
  // The worker's error is shown in the dialog's own words, and the dialog stays open with the link
  // in place, so the same button can be clicked again.
  EXPECT_EQ(d->errorText(), "Ссылка истекла, отозвана или исчерпала лимит.");
  // Taken after the refused attempt, so a sync counted later belongs to the successful one.
  const int syncs = f.count("sync");
  d->findChild<QPushButton*>("joinOpen")->click();
  ASSERT_TRUE(spinUntil([&] { return chats.state().selectedRoom == QStringLiteral("!new:kiv"); }));
  // The request carries the bare code, not the pasted link.
  EXPECT_EQ(f.fake.requests("redeemServerLink").back()["code"], kCode.toStdString());
  // The session polled once before handing over the room.
  EXPECT_GT(f.count("sync"), syncs);
  EXPECT_TRUE(chats.state().showServers);
  EXPECT_FALSE(w->joining());
}
