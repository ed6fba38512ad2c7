// The members list: grouping by the roles listed apart and the fixed roles,
// the search, invitations, the voice mark and the throttled roles reload.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>

#include "servers/server_members.h"
#include "servers_test_support.h"

using namespace kiv;
using namespace kiv::test;
using servers::ServerMembers;

namespace {

// Карл is the only one who has not joined, which makes him the invited member in these tests.
const char* kMembers = R"({"members":[
  {"id":"@anna:kiv","name":"Анна","joined":true,"role":"owner"},
  {"id":"@adm:kiv","name":"Админ","joined":true,"role":"admin"},
  {"id":"@bob:kiv","name":"Боб","joined":true,"role":"member"},
  {"id":"@carl:kiv","name":"Карл","joined":false,"role":"member"},
  {"id":"@dina:kiv","name":"Дина","joined":true,"role":"member"}]})";

// Боб is in both roles listed apart, the owner is in the first, and Карл is only in the role that
// is not. The first role names Боб before Анна, while the expected group has Анна first: the order
// inside a group follows the members answer.
const char* kRoles = R"([
  {"id":"r1","name":"Рейдеры","members":["@bob:kiv","@anna:kiv"],"separate":true},
  {"id":"r2","name":"Барды","members":["@bob:kiv","@dina:kiv"],"separate":true},
  {"id":"r3","name":"Тихие","members":["@carl:kiv"],"separate":false}])";

// Turns groups into short texts that compare in one step, including their order. The id is cut at
// its first colon, so "@bob:kiv" under "Рейдеры" gives "Рейдеры: @bob".
QStringList shape(const QList<servers::MemberGroup>& groups) {
  QStringList out;
  for (const auto& g : groups) {
    QStringList ids;
    for (const auto& m : g.members) ids << m.id.section(QLatin1Char(':'), 0, 0);
    out << g.name + QStringLiteral(": ") + ids.join(QLatin1Char(','));
  }
  return out;
}

// Goes through GroupInfo, so the grouping is tested on members parsed from an answer and not on
// fields filled by hand.
QList<GroupMember> members() { return GroupInfo(Json::parse(kMembers)).members; }

}  // namespace

TEST(ServerMembers, GroupsByRolesListedApartThenByTheFixedRoles) {
  struct Case {
    // The search looks at the titles of fixed roles, the names of server roles, member names and
    // user ids. "администратор" finds a fixed role, "дин" a name and "bob:kiv" an id.
    const char* search;
    bool roles;
    // Groups left without members are absent, so a search that finds nobody expects an empty list.
    // With server roles the owner's group is missing too, since she is shown under "Рейдеры".
    QStringList groups;
  } cases[] = {
      // Боб is in two roles listed apart: only under the first; the owner under her role.
      {"",
       true,
       {"Рейдеры: @anna,@bob", "Барды: @dina", "Администраторы: @adm", "Участники: @carl"}},
      {"администратор", true, {"Администраторы: @adm"}},
      // A role that is not listed apart still finds its members.
      {"тихие", true, {"Участники: @carl"}},
      {"дин", true, {"Барды: @dina"}},
      {"bob:kiv", true, {"Рейдеры: @bob"}},
      {"никто", true, {}},
      {"", false, {"Владелец: @anna", "Администраторы: @adm", "Участники: @bob,@carl,@dina"}},
  };
  for (const auto& c : cases) {
    // Without roles the grouping gets an empty array, which leaves the fixed roles alone.
    const Json roles = c.roles ? Json::parse(kRoles) : Json::array();
    EXPECT_EQ(shape(ServerMembers::group(members(), roles, QString::fromUtf8(c.search))), c.groups)
        << c.search;
  }
}

TEST(ServerMembers, ListShowsInvitationsVoiceByUserIdAndSearches) {
  ServerFixture f(
      Json::array({rule("groupInfo", Json::array({answer(Json::parse(kMembers))})),
                   rule("serverRoles", Json::array({answer(Json::parse(kRoles))})),
                   rule("directory", Json::array({answer(Json::parse(R"({"avatars":{}})"))}))}));
  // Боб is matched by his user id; an entry whose name is Дина's local part marks nobody.
  QList<servers::VoiceRosterEntry> roster{{"@bob:kiv", "Боб", false, false, false},
                                          {"@eve:kiv", "dina", false, false, false}};
  ServerMembers list(f.session.get(), f.room("!srv:kiv"), roster);
  ui::Theme::apply(&list);
  list.resize(240, 500);
  list.show();
  ASSERT_TRUE(spinUntil([&] { return !list.loading(); }));
  EXPECT_EQ(shape(list.groups()), (QStringList{"Рейдеры: @anna,@bob", "Барды: @dina",
                                               "Администраторы: @adm", "Участники: @carl"}));
  // Rows are found by the object name "member/" followed by the full user id.
  auto* bob = list.findChild<QWidget*>("member/@bob:kiv");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->findChild<QLabel*>("memberInVoice")->toolTip(), "В голосовом канале");
  EXPECT_FALSE(list.findChild<QWidget*>("member/@dina:kiv")->findChild<QLabel*>("memberInVoice"));
  EXPECT_TRUE(list.findChild<QWidget*>("member/@carl:kiv")->findChild<QLabel*>("memberInvited"));
  EXPECT_FALSE(list.findChild<QWidget*>("member/@dina:kiv")->findChild<QLabel*>("memberInvited"));

  // Blanks around the text and its case do not count. Боб is found through "Барды" but still
  // stands under "Рейдеры", his first role listed apart, so the search changes who is shown and
  // not where.
  list.findChild<QLineEdit*>("membersSearch")->setText(QStringLiteral("  БАРДЫ "));
  EXPECT_EQ(shape(list.groups()), (QStringList{"Рейдеры: @bob", "Барды: @dina"}));
  list.findChild<QLineEdit*>("membersSearch")->setText(QStringLiteral("никто"));
  // The groups above are read right after the text changes, while the label is looked for after
  // the event loop has run.
  spinFor(10);
  EXPECT_TRUE(list.findChild<QLabel*>("membersNone"));
}

TEST(ServerMembers, RolesReloadAtMostEveryFourSecondsAndFailuresFallBack) {
  // The first roles request fails and later ones succeed. The directory request fails throughout,
  // and the list must still finish loading.
  ServerFixture f(Json::array({rule("groupInfo", Json::array({answer(Json::parse(kMembers))})),
                               once("serverRoles", Json::array({J(R"({"error":"unavailable"})")})),
                               rule("serverRoles", Json::array({answer(Json::parse(kRoles))})),
                               rule("directory", Json::array({J(R"({"error":"unavailable"})")}))}));
  ServerMembers list(f.session.get(), f.room("!srv:kiv"), {});
  ASSERT_TRUE(spinUntil([&] { return !list.loading(); }));
  // A failed roles load groups by the fixed roles only.
  EXPECT_EQ(shape(list.groups()).first(), "Владелец: @anna");
  // The failed load counts too, so a failure does not lead to an immediate second try when the
  // session changes.
  EXPECT_EQ(list.rolesLoads(), 1);
  emit f.session->changes();
  EXPECT_EQ(list.rolesLoads(), 1);
  // A value of 4'000'000 allows a reload and 3'000'000 below does not, so the threshold lies above
  // the second and no higher than the first. The elapsed time is set by hand to spare the test a
  // real wait.
  list.setElapsedForTest(4'000'000);
  emit f.session->changes();
  // Checked without waiting, so the counter goes up when a load starts and not when it ends.
  EXPECT_EQ(list.rolesLoads(), 2);
  list.setElapsedForTest(3'000'000);
  emit f.session->changes();
  EXPECT_EQ(list.rolesLoads(), 2);
  ASSERT_TRUE(spinUntil([&] { return !list.loading(); }));
  EXPECT_EQ(shape(list.groups()).first(), "Рейдеры: @anna,@bob");
  // Three change signals were sent, yet the members were requested once: this reload fetches the
  // roles alone.
  EXPECT_EQ(f.count("groupInfo"), 1);
}

TEST(ServerMembers, FailedMembersLoadOffersRetry) {
  ServerFixture f(Json::array({once("groupInfo", Json::array({J(R"({"error":"unavailable"})")})),
                               rule("groupInfo", Json::array({answer(Json::parse(kMembers))})),
                               rule("serverRoles", Json::array({answer(Json::array())}))}));
  ServerMembers list(f.session.get(), f.room("!srv:kiv"), {});
  list.show();
  ASSERT_TRUE(spinUntil([&] { return !list.loading(); }));
  auto* retry = list.findChild<QPushButton*>("retryMembers");
  // Stops here if the button is missing, because the pointer is used next.
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->text(), "Повторить");
  retry->click();
  // Loading also ended after the failure, with no groups to show. Asking for groups as well tells
  // the successful retry from that state.
  ASSERT_TRUE(spinUntil([&] { return !list.loading() && !list.groups().isEmpty(); }));
  EXPECT_TRUE(list.findChild<QWidget*>("member/@anna:kiv"));
}
