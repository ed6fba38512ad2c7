// The details of a group or server and the moderation log, on real widgets
// with the scripted fake worker: the member list, each action's request
// line, failures, and the log's titles, filters and taps.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QTimeZone>
#include <QToolButton>

#include "servers/group_details.h"
#include "servers/moderation_log.h"
#include "qt/tool_tip.h"
#include "servers_test_support.h"
#include "shell/contact_profile.h"
#include "shell/dialog_kit.h"

using namespace kiv;
using namespace kiv::test;
using servers::GroupDetailsDialog;
using servers::MemberAction;
using servers::ModerationLogDialog;

namespace {

// The reply for a group of five, listed out of display order so that sorting shows. Each member
// has another mix of role, joined, trust and permission flags; only the top-level owner flag
// varies, and Анна's role stays owner either way.
Json info(bool owner) {
  Json i = Json::parse(R"({"members":[
    {"id":"@zed:kiv","name":"зед","joined":false,"role":"member","canRemove":true},
    {"id":"@bob:kiv","name":"Боб","joined":true,"role":"member","verified":true,"trust":"manual",
     "canRemove":true,"canMute":true},
    {"id":"@anna:kiv","name":"Анна","joined":true,"role":"owner"},
    {"id":"@carl:kiv","name":"карл","joined":true,"role":"admin","trust":"changed"},
    {"id":"@dina:kiv","name":"Дина","joined":true,"role":"member","trust":"automatic"}],
    "canInvite":true,"canViewAudit":true,"adminInvite":true,"adminMentionRoles":false})");
  i["owner"] = owner;
  return i;
}

// A details dialog after its first load. The fixture is declared first, so it is built before the
// dialog and destroyed after it.
struct Details {
  ServerFixture f;
  std::unique_ptr<GroupDetailsDialog> dialog;
  explicit Details(Json rules, const char* roomId = "!srv:kiv") : f(std::move(rules)) {
    dialog = std::make_unique<GroupDetailsDialog>(f.session.get(), f.room(roomId));
    dialog->show();
    // Waits for run() to end, so a test finds the first answer, or its failure message, already in
    // place.
    finish(launch(dialog->run(nullptr)));
  }
};

QStringList ids(const QList<GroupMember>& members) {
  QStringList out;
  for (const auto& m : members) out << m.id;
  return out;
}

QStringList texts(const QList<servers::MemberEntry>& entries) {
  QStringList out;
  for (const auto& e : entries) out << e.text;
  return out;
}

// Returns a copy, so it stays usable when the dialog loads its info again. The info must be
// loaded; an unknown id gives a member with an empty id.
GroupMember member(const GroupDetailsDialog& d, const QString& id) {
  for (const auto& m : d.info()->members)
    if (m.id == id) return m;
  return GroupMember(Json{{"id", ""}, {"name", ""}, {"role", "member"}});
}

// Presses the button with this text in the visible dialog of that name.
void press(const char* dialog, const QString& text) {
  // An assertion that fails in this helper ends the helper, not the calling test.
  QDialog* d = dialogNamed<QDialog>(dialog);
  ASSERT_TRUE(d) << dialog;
  for (auto* b : d->findChildren<QPushButton*>())
    if (b->text() == text) {
      // Leaves at once after the click, which may close the dialog and with it the buttons still
      // in the list.
      b->click();
      return;
    }
  FAIL() << "no button " << text.toStdString();
}

// Drops the id so that the rest of the request can be compared as a whole. The argument is a copy,
// so the recorded request keeps its id.
Json withoutId(Json request) {
  request.erase("id");
  return request;
}

}  // namespace

TEST(GroupDetails, ListsMembersSortedWithTheirTextsAndEntries) {
  Details t(
      Json::array({rule("groupInfo", Json::array({answer(info(true))})),
                   rule("directory", Json::array({answer(Json::parse(R"({"avatars":{}})"))}))}));
  GroupDetailsDialog& d = *t.dialog;
  ASSERT_TRUE(d.info());
  EXPECT_FALSE(d.busy());
  // Joined before invited, then owner, admin, member, then by name.
  EXPECT_EQ(ids(d.shownMembers()),
            (QStringList{"@anna:kiv", "@carl:kiv", "@bob:kiv", "@dina:kiv", "@zed:kiv"}));
  // Each row is found by the object name "member/" plus the full user id.
  QWidget* own = d.findChild<QWidget*>("member/@anna:kiv");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->findChild<QLabel*>("memberName")->text(), "Анна (вы)");
  EXPECT_EQ(own->findChild<QLabel*>("memberSubtitle")->text(), "Владелец · @anna:kiv");
  // The user's own row has neither trust mark nor an action menu.
  EXPECT_FALSE(own->findChild<QLabel*>("verified") || own->findChild<QLabel*>("unverified"));
  EXPECT_FALSE(own->findChild<QToolButton*>("memberActions"));
  QWidget* invited = d.findChild<QWidget*>("member/@zed:kiv");
  EXPECT_EQ(invited->findChild<QLabel*>("memberSubtitle")->text(), "Приглашён · @zed:kiv");
  // An invited member has no trust mark either, unlike carl, who has joined and whose trust is
  // "changed".
  EXPECT_FALSE(invited->findChild<QLabel*>("unverified"));
  QWidget* carl = d.findChild<QWidget*>("member/@carl:kiv");
  EXPECT_EQ(carl->findChild<QLabel*>("unverified")->toolTip(), "Устройство требует сверки");
  EXPECT_EQ(d.findChild<QWidget*>("member/@bob:kiv")->findChild<QLabel*>("verified")->toolTip(),
            "Ключ подтверждён вручную");
  EXPECT_EQ(carl->findChild<QToolButton*>("memberActions")->toolTip(), "Действия для карл");

  // The owner's menus; a non-owner's of the same members.
  struct Case {
    const char* id;
    bool owner;
    QStringList entries;
  };
  // The entries follow the flags in info(). Bob is verified, so he is offered one more device, and
  // canMute and canRemove add the last two. Carl has neither flag, which leaves verifying and the
  // role change, and without ownership just verifying. Zed has not joined, so his removal reads as
  // a revoked invitation; the user's own entry has no actions.
  const Case cases[] = {
      {"@bob:kiv",
       true,
       {"Сверить ещё одно устройство", "Назначить администратором", "Ограничить сообщения…",
        "Удалить из группы"}},
      {"@carl:kiv", true, {"Сверить устройство", "Сделать участником"}},
      {"@zed:kiv", true, {"Отозвать приглашение"}},
      {"@anna:kiv", true, {}},
      {"@carl:kiv", false, {"Сверить устройство"}},
  };
  for (const Case& c : cases) {
    // The entries are computed from a separate GroupInfo, so the non-owner case needs no second
    // dialog.
    GroupInfo i(info(c.owner));
    EXPECT_EQ(texts(GroupDetailsDialog::memberEntries(member(d, c.id), i, "@anna:kiv")), c.entries)
        << c.id << " owner " << c.owner;
  }

  // The owner sees the rights, no leave; invite and the log are offered.
  EXPECT_TRUE(d.findChild<QPushButton*>("adminRights")->isVisible());
  EXPECT_FALSE(d.findChild<QPushButton*>("leaveGroup")->isVisible());
  EXPECT_TRUE(d.findChild<QPushButton*>("inviteMember")->isVisible());
  EXPECT_TRUE(d.findChild<QToolButton*>("moderationLog")->isVisible());

  d.resize(460, 620);
  // Lets the new size be laid out and painted before the picture is taken.
  spinFor(50);
  // Saving an image does not create missing folders. The directory is a string literal macro,
  // which is why it can be joined to the file name below.
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  EXPECT_TRUE(d.grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/group_details.png")));

  // The search matches ids and names regardless of case; nobody matches: the empty text.
  d.setQuery(QStringLiteral("  КАРЛ "));
  EXPECT_EQ(ids(d.shownMembers()), QStringList{"@carl:kiv"});
  // Matches part of the id "@dina:kiv", colon included; the name Дина is Cyrillic and would not
  // match.
  d.setQuery(QStringLiteral("DINA:"));
  EXPECT_EQ(ids(d.shownMembers()), QStringList{"@dina:kiv"});
  d.setQuery(QStringLiteral("никто"));
  EXPECT_TRUE(d.shownMembers().isEmpty());
  EXPECT_TRUE(d.findChild<QLabel*>("noMembers")->isVisible());
  // The empty query brings the whole list back, so the chip below filters all five and not an
  // empty result.
  d.setQuery(QString());
  EXPECT_FALSE(d.findChild<QLabel*>("noMembers")->isVisible());
  // Only carl's device changed: the chip filters to him.
  auto* chip = d.findChild<QAbstractButton*>("changedOnly");
  ASSERT_TRUE(chip->isVisible());
  chip->click();
  EXPECT_TRUE(d.changedOnly());
  EXPECT_EQ(ids(d.shownMembers()), QStringList{"@carl:kiv"});
}

TEST(GroupDetails, MemberActionsNamePeerChosenNamesAsTheyStand) {
  const QStringList names = kiv::testing::markupLikeNames();
  Json i = info(true);
  // These members are added to the five from info(), with ids @m0:kiv, @m1:kiv and so on, so that
  // each row can be found by number.
  for (int n = 0; n < names.size(); ++n)
    i["members"].push_back({{"id", QStringLiteral("@m%1:kiv").arg(n).toStdString()},
                            {"name", names[n].toStdString()},
                            {"joined", true},
                            {"role", "member"},
                            {"canRemove", true}});
  Details t(
      Json::array({rule("groupInfo", Json::array({answer(i)})),
                   rule("directory", Json::array({answer(Json::parse(R"({"avatars":{}})"))}))}));
  ASSERT_TRUE(t.dialog->info());
  for (int n = 0; n < names.size(); ++n) {
    QWidget* row = t.dialog->findChild<QWidget*>(QStringLiteral("member/@m%1:kiv").arg(n));
    ASSERT_TRUE(row) << n;
    auto* actions = row->findChild<QToolButton*>("memberActions");
    ASSERT_TRUE(actions) << n;
    const QString expected = QStringLiteral("Действия для ") + names[n];
    // The tool tip is compared as shown, since Qt may read it as rich text; the accessible name is
    // compared as it stands.
    EXPECT_EQ(kiv::testing::shownToolTip(actions->toolTip()), expected) << n;
    EXPECT_EQ(actions->accessibleName(), expected) << n;
  }
}

TEST(GroupDetails, NonOwnerOfAGroupSeesLeaveAndNoRights) {
  Json group = info(false);
  group["canViewAudit"] = false;
  group["canInvite"] = false;
  // A room of its own that is a plain group, so the button speaks of leaving a group. The Details
  // helper takes no room list, hence the dialog is set up by hand here.
  const std::string rooms =
      R"([{"id":"!grp:kiv","name":"Друзья","membership":"join","group":true,"encrypted":true}])";
  ServerFixture f(Json::array({rule("groupInfo", Json::array({answer(group)}))}), nullptr, rooms);
  GroupDetailsDialog d(f.session.get(), f.room("!grp:kiv"));
  // isVisible() is false for every child of a hidden dialog, so without this the checks for hidden
  // buttons would prove nothing.
  d.show();
  finish(launch(d.run(nullptr)));
  ASSERT_TRUE(d.info());
  EXPECT_FALSE(d.findChild<QPushButton*>("adminRights")->isVisible());
  EXPECT_EQ(d.findChild<QPushButton*>("leaveGroup")->text(), "Выйти из группы");
  EXPECT_TRUE(d.findChild<QPushButton*>("leaveGroup")->isVisible());
  EXPECT_FALSE(d.findChild<QPushButton*>("inviteMember")->isVisible());
  EXPECT_FALSE(d.findChild<QToolButton*>("moderationLog")->isVisible());
  // Only the owner changes the history.
  auto* history = d.findChild<SwitchRow*>("historySwitch");
  ASSERT_TRUE(history);
  EXPECT_FALSE(history->isEnabled());
}

TEST(GroupDetails, EachActionSendsItsRequestAndReportsIt) {
  const Json ok = Json::array({answer(nullptr)});
  // One rule for each operation that the cases below send, next to the one for loading.
  Details t(Json::array({rule("groupInfo", Json::array({answer(info(true))})),
                         rule("groupInvite", ok), rule("verify", ok), rule("groupRole", ok),
                         rule("serverMute", ok), rule("groupRemove", ok),
                         rule("groupPermissions", ok), rule("groupHistory", ok)}));
  GroupDetailsDialog& d = *t.dialog;
  ASSERT_TRUE(d.info());
  // Taken before the actions start, so the cases do not depend on what the dialog loads in
  // between.
  const GroupMember bob = member(d, "@bob:kiv");
  const GroupMember carl = member(d, "@carl:kiv");
  const GroupMember zed = member(d, "@zed:kiv");
  // One action: start launches it and returns while it waits, answerDialogs plays the user, and
  // the rest is the expected request and message.
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Outcome<bool>>()> start;
    std::function<void()> answerDialogs;
    std::string op;
    Json request;
    // Empty where the action reports nothing. As promote follows verify, an empty text there also
    // shows that the previous message was cleared.
    QString message;
  };
  // Inputs are tidied before sending: "  @Bob_2 " becomes "bob_2", trimmed, without the @ and in
  // lower case, while " 12 34 " loses just its outer spaces. Promote and demote share one
  // operation and differ in the role. A mute is sent in minutes, 24 x 60 = 1440 for a day and 0 to
  // lift it. Revoking an invitation uses the same request as removing a member.
  const std::vector<Case> cases = {
      {"invite", [&] { return launch(d.invite()); },
       [] { answerName(QStringLiteral("  @Bob_2 ")); }, "groupInvite",
       J(R"({"op":"groupInvite","room":"!srv:kiv","peer":"bob_2"})"), "Приглашение отправлено."},
      {"verify", [&] { return launch(d.memberAction(bob, MemberAction::verify)); },
       [] { answerName(QStringLiteral(" 12 34 ")); }, "verify",
       J(R"({"op":"verify","room":"!srv:kiv","peer":"@bob:kiv","code":"12 34"})"),
       "Устройство подтверждено."},
      {"promote", [&] { return launch(d.memberAction(bob, MemberAction::promote)); },
       [] { press("confirm", QStringLiteral("Изменить")); }, "groupRole",
       J(R"({"op":"groupRole","room":"!srv:kiv","peer":"@bob:kiv","role":"admin"})"), QString()},
      {"demote", [&] { return launch(d.memberAction(carl, MemberAction::demote)); },
       [] { press("confirm", QStringLiteral("Изменить")); }, "groupRole",
       J(R"({"op":"groupRole","room":"!srv:kiv","peer":"@carl:kiv","role":"member"})"), QString()},
      {"unmute", [&] { return launch(d.memberAction(bob, MemberAction::mute)); },
       [] { press("muteChoice", QStringLiteral("Снять ограничение")); }, "serverMute",
       J(R"({"op":"serverMute","room":"!srv:kiv","peer":"@bob:kiv","minutes":0})"),
       "Ограничение снято."},
      {"mute a day", [&] { return launch(d.memberAction(bob, MemberAction::mute)); },
       [] { press("muteChoice", QStringLiteral("На сутки")); }, "serverMute",
       J(R"({"op":"serverMute","room":"!srv:kiv","peer":"@bob:kiv","minutes":1440})"),
       "Ограничение включено."},
      {"revoke", [&] { return launch(d.memberAction(zed, MemberAction::remove)); },
       [] { press("confirm", QStringLiteral("Отозвать")); }, "groupRemove",
       J(R"({"op":"groupRemove","room":"!srv:kiv","peer":"@zed:kiv"})"), QString()},
      {"mention roles", [&] { return launch(d.permissions()); },
       [] {
         auto* rights = dialogNamed<QDialog>("groupRights");
         ASSERT_TRUE(rights);
         // The row is found by its number, so the title is checked below to make sure it is the
         // right one.
         auto* row = rights->findChild<SwitchRow*>("right/3");
         ASSERT_TRUE(row);
         EXPECT_EQ(row->title(), "Упоминать роли");
         // info() has adminMentionRoles false, so one click turns it on and the request must say
         // allowed true.
         row->toggle()->click();
       },
       "groupPermissions",
       J(R"({"op":"groupPermissions","room":"!srv:kiv","action":"mentionRoles","allowed":true})"),
       "Права администраторов обновлены."},
      {"history", [&] { return launch(d.setHistory(true)); },
       [] { press("confirm", QStringLiteral("Открыть историю")); }, "groupHistory",
       J(R"({"op":"groupHistory","room":"!srv:kiv","enabled":true})"), QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some operations occur in two cases, such as groupRole and serverMute, so the growth is
    // compared and not the total.
    const int before = t.f.count(c.op);
    // The order matters: the action must have opened its dialog before it can be answered, and
    // finish() would wait in vain for an action whose dialog is still open.
    auto running = c.start();
    c.answerDialogs();
    finish(running);
    // Stops the test when no request was sent, as taking the last one below needs a list that is
    // not empty.
    ASSERT_EQ(t.f.count(c.op), before + 1);
    EXPECT_EQ(withoutId(t.f.fake.requests(c.op).back()), c.request);
    EXPECT_EQ(d.message(), c.message);
    EXPECT_FALSE(d.busy());
  }

  // Cancelled and blank inputs send nothing.
  const int invites = t.f.count("groupInvite");
  auto cancelled = launch(d.invite());
  auto* input = dialogNamed<servers::GroupInputDialog>("groupInput");
  ASSERT_TRUE(input);
  // Text made of spaces counts as empty: the button neither sends nor closes, so the dialog has to
  // be rejected for the action to end.
  input->field()->setText(QStringLiteral("   "));
  input->actionButton()->click();
  EXPECT_TRUE(input->isVisible());
  input->reject();
  finish(cancelled);
  auto refused = launch(d.memberAction(bob, MemberAction::remove));
  press("confirm", QStringLiteral("Отмена"));
  finish(refused);
  EXPECT_EQ(t.f.count("groupInvite"), invites);
  // The one request is the revoked invitation from the cases above; the cancelled removal of Bob
  // adds none.
  EXPECT_EQ(t.f.count("groupRemove"), 1);
}

TEST(GroupDetails, FailuresShowTheirTexts) {
  // The first load fails without a user text; a change event then loads.
  Details t(Json::array({once("groupInfo", Json::array({J(R"({"error":"timeout"})")})),
                         rule("groupInfo", Json::array({answer(info(true))})),
                         rule("groupRemove", Json::array({J(R"({"error":"group permission"})")})),
                         rule("groupRole", Json::array({J(R"({"error":"mystery"})")}))}));
  GroupDetailsDialog& d = *t.dialog;
  EXPECT_FALSE(d.info());
  // A timeout has no wording of its own and gives the general text, as the unknown error "mystery"
  // does further down.
  EXPECT_EQ(d.message(), "Действие недоступно. Проверь соединение и повтори.");
  // Stands in for a change reported by the session, which makes the dialog load again. The
  // one-time failure is used up, so the lasting rule answers now.
  emit t.f.session->changes();
  ASSERT_TRUE(spinUntil([&] { return d.info().has_value(); }));
  // Bob has joined, so the button says remove; for the invited zed the same action says revoke.
  auto removing = launch(d.memberAction(member(d, "@bob:kiv"), MemberAction::remove));
  press("confirm", QStringLiteral("Удалить"));
  finish(removing);
  EXPECT_EQ(d.message(), "У твоей роли нет прав на это действие.");
  // A failed action leaves the loaded members in place.
  EXPECT_TRUE(d.info());
  auto role = launch(d.memberAction(member(d, "@bob:kiv"), MemberAction::promote));
  press("confirm", QStringLiteral("Изменить"));
  finish(role);
  EXPECT_EQ(d.message(), "Действие недоступно. Проверь соединение и повтори.");
}

TEST(ModerationLog, TitlesFollowTheKind) {
  // A level may be a number or a text: 0 and "50" both appear as they are. Markup in a role name
  // is kept literally, and an unknown kind falls back to the title for changed server rights.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"kind":"unmute"})", "Ограничение снято"},
      {R"({"kind":"mute"})", "Сообщения ограничены"},
      {R"({"kind":"ban"})", "Участник заблокирован"},
      {R"({"kind":"remove"})", "Участник удалён"},
      {R"({"kind":"roleLevel","before":0,"after":"50"})", "Уровень прав изменён с 0 на 50"},
      {R"({"kind":"roleAdded","role":"<b>Рейд</b>"})", "Выдана роль «<b>Рейд</b>»"},
      {R"({"kind":"roleRemoved","role":"Рейд"})", "Снята роль «Рейд»"},
      {R"({"kind":"messageDeleted","channel":"флуд"})", "Удалено сообщение · флуд"},
      {R"({"kind":"voiceMute","source":"Рейд"})", "Микрофон отключён · Рейд"},
      {R"({"kind":"voiceBlock","source":"Рейд"})", "Вход в голосовой ограничен · Рейд"},
      {R"({"kind":"voiceMove","source":"А","destination":"Б"})", "Назначен перенос · А → Б"},
      {R"({"kind":"permissions"})", "Права сервера изменены"},
      {R"({"kind":"somethingNew"})", "Права сервера изменены"},
  };
  for (const auto& [entry, title] : cases)
    EXPECT_EQ(servers::moderationTitle(J(entry)), QString::fromUtf8(title)) << entry;
}

TEST(ModerationLog, FiltersRowsAndOpensTheSubjectsProfile) {
  ServerFixture f(Json::array({rule(
      "directory", Json::array({answer(J(R"({"matrix_id":"@bob:kiv","display_name":"Боб"})"))}))}));
  // Built in local time, so the expected 3:07 PM holds in whatever time zone the test runs.
  const qint64 at = QDateTime(QDate(2027, 1, 5), QTime(15, 7)).toMSecsSinceEpoch();
  Json entries = Json::array();
  entries.push_back(
      {{"kind", "mute"}, {"actor", "@anna:kiv"}, {"target", "@bob:kiv"}, {"time", at}});
  entries.push_back(
      {{"kind", "unmute"}, {"actor", "@anna:kiv"}, {"target", "@bob:kiv"}, {"time", at}});
  entries.push_back({{"kind", "messageDeleted"},
                     {"actor", "@carl:kiv"},
                     {"target", nullptr},
                     {"channel", "Флуд"},
                     {"time", at}});
  entries.push_back({{"kind", "voiceMove"},
                     {"actor", "@anna:kiv"},
                     {"target", ""},
                     {"source", "Рейд"},
                     {"destination", "Лобби"},
                     {"time", at}});
  entries.push_back({{"kind", "roleAdded"},
                     {"actor", "@anna:kiv"},
                     {"target", "@dina:kiv"},
                     {"role", "Рейд"},
                     {"time", at}});
  // Without a text actor or an integer time an entry cannot be shown.
  entries.push_back({{"kind", "mute"}, {"target", "@bob:kiv"}, {"time", at}});
  entries.push_back({{"kind", "mute"}, {"actor", "@anna:kiv"}, {"time", "soon"}});
  ModerationLogDialog log(f.session.get(), entries);
  log.show();
  // Seven entries go in; the two incomplete ones at the end are left out and the order of the rest
  // is kept, so rows can be addressed by index.
  ASSERT_EQ(log.shown().size(), 5);
  auto rows = log.findChildren<QPushButton*>("logEntry");
  ASSERT_EQ(rows.size(), 5);
  // Only the part before the colon is shown: @anna:kiv becomes @anna.
  EXPECT_EQ(rows[0]->findChild<QLabel*>("logWho")->text(), "@anna → @bob");
  EXPECT_EQ(rows[0]->findChild<QLabel*>("logTime")->text(), "Jan 5, 2027 3:07 PM");
  // A target that is null, as here, and one that is empty, as in the next row, both leave just the
  // actor.
  EXPECT_EQ(rows[2]->findChild<QLabel*>("logWho")->text(), "@carl");
  EXPECT_EQ(rows[3]->findChild<QLabel*>("logWho")->text(), "@anna");

  spinFor(50);
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  EXPECT_TRUE(log.grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/moderation_log.png")));

  struct Case {
    const char* query;
    const char* kind;
    int count;
  };
  // The search ignores outer spaces and case and finds the channel, the destination and the
  // target. The kind must match exactly, as "mute" does not bring in "unmute". The role is not
  // searched: "рейд" finds nothing among the roleAdded entries although that is the role given.
  const Case cases[] = {{"  ФЛУД ", "", 1}, {"лобби", "", 1},     {"@BOB", "", 2},
                        {"", "mute", 1},    {"", "roleAdded", 1}, {"рейд", "roleAdded", 0}};
  for (const Case& c : cases) {
    log.searchField()->setText(QString::fromUtf8(c.query));
    // The box is set through its stored value and not its caption. An empty value stands for no
    // filter by kind.
    log.kindBox()->setCurrentIndex(log.kindBox()->findData(QString::fromLatin1(c.kind)));
    EXPECT_EQ(log.shown().size(), c.count) << c.query << " / " << c.kind;
    EXPECT_EQ(log.findChild<QLabel*>("logEmpty")->isVisible(), c.count == 0);
  }
  // Both filters are cleared so that the indexes below count all five rows again; the rows are
  // also looked up anew and not taken from the earlier list.
  log.searchField()->clear();
  log.kindBox()->setCurrentIndex(0);

  // A tap opens the target's profile; the actor's without a target; nothing for an empty target.
  log.findChildren<QPushButton*>("logEntry")[3]->click();
  // Clicked after row 3, whose target is empty. Had that row opened its actor, the user id and the
  // lookup count below would give it away.
  log.findChildren<QPushButton*>("logEntry")[0]->click();
  auto* profile = dialogNamed<ContactProfileDialog>("logProfile");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->userId(), "@bob:kiv");
  ASSERT_TRUE(spinUntil([&] { return !profile->loading(); }));
  int lookups = 0;
  // The profile asks the directory by name without the server part. Requests without a username
  // are other lookups and are not counted.
  for (const auto& r : f.fake.requests("directory"))
    if (r.contains("username")) {
      ++lookups;
      EXPECT_EQ(r["endpoint"], "people");
      EXPECT_EQ(r["username"], "bob");
    }
  EXPECT_EQ(lookups, 1);
  profile->reject();
  // The next profile has the same object name, so this one has to be closed before dialogNamed()
  // is asked again.
  spinUntil([&] { return !profile || !profile->isVisible(); });
  // This entry's target is null, so the tap falls back to the actor, unlike the empty text in row
  // 3, which opens nothing.
  log.findChildren<QPushButton*>("logEntry")[2]->click();
  auto* actor = dialogNamed<ContactProfileDialog>("logProfile");
  ASSERT_TRUE(actor);
  EXPECT_EQ(actor->userId(), "@carl:kiv");
  actor->reject();
}

TEST(ModerationLog, OpensFromTheDetailsAndResetsOnReopening) {
  // The log is answered with an empty list, so the empty text has to be visible in both rounds.
  Details t(Json::array({rule("groupInfo", Json::array({answer(info(true))})),
                         rule("serverModerationLog", Json::array({answer(J(R"([])"))}))}));
  GroupDetailsDialog& d = *t.dialog;
  // The first round leaves a query and a kind behind; the second must find the field empty and the
  // first kind chosen.
  for (int round = 0; round < 2; ++round) {
    // This call stays unfinished while the log is open, so the dialog can be examined before
    // finish() waits for its end.
    auto opening = launch(d.openModerationLog());
    auto* log = dialogNamed<ModerationLogDialog>("moderationLog");
    ASSERT_TRUE(log);
    // The details stay busy while the log is open.
    EXPECT_TRUE(d.busy());
    EXPECT_TRUE(log->searchField()->text().isEmpty());
    EXPECT_EQ(log->kindBox()->currentIndex(), 0);
    EXPECT_TRUE(log->findChild<QLabel*>("logEmpty")->isVisible());
    log->searchField()->setText(QStringLiteral("x"));
    log->kindBox()->setCurrentIndex(2);
    // Closed through its own button, which has to end the waiting openModerationLog() as well.
    log->findChild<QPushButton*>("logClose")->click();
    finish(opening);
    EXPECT_FALSE(d.busy());
  }
  // Each opening asks for the log again instead of reusing the earlier answer.
  EXPECT_EQ(t.f.count("serverModerationLog"), 2);
}
