// The server roles editor: loading, editing, ordering and saving the whole
// list, with invited members keeping their roles.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>

#include "servers/server_roles.h"
#include "servers_test_support.h"

using namespace kiv;
using namespace kiv::test;
using servers::ServerRolesDialog;

namespace {

// Two joined members and one invited. Any other id in a role, such as @gone:kiv below, belongs to
// nobody in the group.
const char* kInfo = R"({"members":[
  {"id":"@anna:kiv","name":"Анна","joined":true,"role":"owner"},
  {"id":"@bob:kiv","name":"Боб","joined":true,"role":"member"},
  {"id":"@carl:kiv","name":"Карл","joined":false,"role":"member"}]})";

// Numbers the roles from zero, so roles(2) gives "Роль 0" with the id r0 and "Роль 1" with r1. The
// tests of ordering rely on these names.
Json roles(int count) {
  Json out = Json::array();
  for (int i = 0; i < count; ++i)
    out.push_back({{"id", "r" + std::to_string(i)},
                   {"name", "Роль " + std::to_string(i)},
                   {"separate", false},
                   {"members", Json::array()}});
  return out;
}

// Reads the optional list without a check, so it may be called only after a successful load.
QStringList names(const ServerRolesDialog& d) {
  QStringList out;
  for (const auto& r : *d.roles()) out << jsonText(r["name"]);
  return out;
}

struct Editor {
  // Declared before the dialog, so it is built first and destroyed last. The dialog is given a
  // pointer to its session and must not outlive it.
  ServerFixture f;
  std::unique_ptr<ServerRolesDialog> dialog;
  // The rules are put together in a lambda because the fixture needs them in the initializer list.
  // Those passed as extra go after the two that loading needs.
  explicit Editor(Json rolesAnswer, Json extra = Json::array())
      : f([&] {
          Json r =
              Json::array({rule("groupInfo", Json::array({answer(Json::parse(kInfo))})),
                           rule("serverRoles", Json::array({answer(std::move(rolesAnswer))}))});
          for (auto& e : extra) r.push_back(e);
          return r;
        }()) {
    dialog = std::make_unique<ServerRolesDialog>(f.session.get(), f.room("!srv:kiv"));
    dialog->show();
    // Loading has ended, well or badly, when the constructor returns, so tests can check the list
    // or the message at once.
    finish(launch(dialog->load()));
  }
};

}  // namespace

TEST(ServerRoles, SavingKeepsInvitedMembersAndNewRolesGetFreshIds) {
  Editor e(Json::parse(R"([{"id":"r1","name":"Рейдеры","separate":true,"color":"red",
                            "members":["@bob:kiv","@carl:kiv","@gone:kiv"]}])"),
           Json::array({rule("setServerRoles", Json::array({answer(nullptr)}))}));
  ServerRolesDialog& d = *e.dialog;
  ASSERT_TRUE(d.roles());
  // Only joined members can be ticked; the invited one keeps the role, the departed one not.
  EXPECT_EQ(d.members().size(), 2);
  EXPECT_EQ((*d.roles())[0]["members"], Json::parse(R"(["@bob:kiv","@carl:kiv"])"));
  // A loaded role keeps the keys the editor does not know until it is edited.
  EXPECT_EQ((*d.roles())[0]["color"], "red");

  // Edit the existing role: its id stays; blanks around the name go.
  auto editing = launch(d.edit(0));
  auto* role = dialogNamed<QDialog>("roleDialog");
  ASSERT_TRUE(role);
  EXPECT_EQ(role->windowTitle(), "Настройки роли");
  auto* name = role->findChild<QLineEdit*>("roleName");
  auto* done = role->findChild<QPushButton*>("roleDone");
  name->setText(QStringLiteral("   "));
  // A name of blanks alone counts as empty.
  EXPECT_FALSE(done->isEnabled());
  name->setText(QStringLiteral("  Рейд  "));
  EXPECT_TRUE(done->isEnabled());
  // Карл has no box because he has not joined. His role must survive the edit without one.
  EXPECT_FALSE(role->findChild<QCheckBox*>("roleMember/@carl:kiv"));
  role->findChild<QCheckBox*>("roleMember/@anna:kiv")->setChecked(true);
  done->click();
  finish(editing);
  EXPECT_EQ((*d.roles())[0]["id"], "r1");
  EXPECT_EQ((*d.roles())[0]["name"], "Рейд");
  // Members already in the role keep their order and the newly ticked one goes last: Боб, Карл,
  // then Анна.
  EXPECT_EQ((*d.roles())[0]["members"], Json::parse(R"(["@bob:kiv","@carl:kiv","@anna:kiv"])"));

  // A new role.
  auto adding = launch(d.edit(std::nullopt));
  role = dialogNamed<QDialog>("roleDialog");
  ASSERT_TRUE(role);
  EXPECT_EQ(role->windowTitle(), "Новая роль");
  role->findChild<QLineEdit*>("roleName")->setText(QStringLiteral("Барды"));
  role->findChild<QCheckBox*>("roleSeparate")->setChecked(true);
  role->findChild<QPushButton*>("roleDone")->click();
  finish(adding);
  ASSERT_EQ(d.roles()->size(), 2);
  const Json fresh = (*d.roles())[1];
  // The id is made by the editor before anything is saved: 20 lowercase hexadecimal digits.
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{20}$").match(jsonText(fresh["id"])).hasMatch());
  EXPECT_EQ(fresh.size(), 4);

  // Lets the event loop run first, so the picture shows the updated list.
  spinFor(30);
  // Saving a picture does not create missing directories.
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  EXPECT_TRUE(d.grab().save(QStringLiteral(KIV_SCREENSHOT_DIR "/server_roles.png")));

  finish(launch(d.save()));
  ASSERT_EQ(e.f.count("setServerRoles"), 1);
  // One request carries the whole list, so a member or role left out of it would be missing from
  // what is saved.
  const Json sent = e.f.fake.requests("setServerRoles")[0]["roles"];
  EXPECT_EQ(sent[0]["members"], Json::parse(R"(["@bob:kiv","@carl:kiv","@anna:kiv"])"));
  EXPECT_EQ(sent[1]["name"], "Барды");
  EXPECT_EQ(sent[1]["separate"], true);
  // A successful save closes the dialog, unlike the refused one tested below.
  EXPECT_FALSE(d.isVisible());
}

TEST(ServerRoles, CreateButtonFollowsTheLimitAndRolesReorder) {
  // Fifteen roles are one short of the limit. Adding one makes 16 and hides the button, and
  // removing one brings it back.
  Editor e(roles(15));
  ServerRolesDialog& d = *e.dialog;
  EXPECT_TRUE(d.createButton()->isVisible());
  auto adding = launch(d.edit(std::nullopt));
  auto* role = dialogNamed<QDialog>("roleDialog");
  ASSERT_TRUE(role);
  role->findChild<QLineEdit*>("roleName")->setText(QStringLiteral("Шестнадцатая"));
  role->findChild<QPushButton*>("roleDone")->click();
  finish(adding);
  EXPECT_EQ(d.roles()->size(), 16);
  EXPECT_FALSE(d.createButton()->isVisible());
  d.removeRole(0);
  EXPECT_TRUE(d.createButton()->isVisible());

  // Cancelling the role dialog changes nothing.
  auto cancelled = launch(d.edit(0));
  role = dialogNamed<QDialog>("roleDialog");
  ASSERT_TRUE(role);
  role->findChild<QLineEdit*>("roleName")->setText(QStringLiteral("Другое"));
  role->findChild<QPushButton*>("roleCancel")->click();
  finish(cancelled);
  // "Роль 0" was removed above, so "Роль 1" is first, and the name typed before cancelling is not
  // there.
  EXPECT_EQ(names(d).first(), "Роль 1");

  while (d.roles()->size() > 3) d.removeRole(3);
  // The target is a place between roles in the list as it stands before the move: 3, its size,
  // means the end. "Роль 1" leaves the front and the order becomes 2, 3, 1.
  d.moveRole(0, 3);
  EXPECT_EQ(names(d), (QStringList{"Роль 2", "Роль 3", "Роль 1"}));
  // Takes the last role back to the front, which covers the other direction and restores the
  // order.
  d.moveRole(2, 0);
  EXPECT_EQ(names(d), (QStringList{"Роль 1", "Роль 2", "Роль 3"}));
  // Closing without saving sends nothing.
  d.findChild<QPushButton*>("rolesClose")->click();
  EXPECT_EQ(e.f.count("setServerRoles"), 0);
}

TEST(ServerRoles, FailuresKeepTheListAndSayWhy) {
  Editor e(
      roles(2),
      Json::array({rule("setServerRoles", Json::array({J(R"({"error":"group permission"})")}))}));
  finish(launch(e.dialog->save()));
  // The worker's short error is turned into a sentence for the user.
  EXPECT_EQ(e.dialog->message(), "У твоей роли нет прав на это действие.");
  EXPECT_EQ(e.dialog->roles()->size(), 2);
  EXPECT_TRUE(e.dialog->isVisible());
  // With the list kept, the dialog open and no longer busy, the user can save again without
  // repeating the edits.
  EXPECT_FALSE(e.dialog->busy());

  // The answer arrives but is an object instead of an array, which counts as a failed load.
  Editor broken(Json::object());
  EXPECT_EQ(broken.dialog->message(), "Не удалось загрузить роли.");
  // The list stays unset instead of becoming empty, so a failed load cannot be taken for a server
  // without roles.
  EXPECT_FALSE(broken.dialog->roles());
}
