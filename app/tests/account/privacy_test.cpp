// "Приватность" on the scripted fake worker.

#include <QCheckBox>
#include <QToolButton>

#include "account/chat_privacy.h"
#include "account_test_support.h"

namespace kiv::test {
namespace {

// These tests cover the privacy dialog: how it reads capture, visible and the exceptions list from
// the directory, lets them be edited locally, and writes them back in one request on saving. The
// five rooms here feed its list of people, which joins the session's direct chats with exceptions
// that have no chat. Bob and Carol are the direct chats; the group, the saved room and the
// invitation are there to be left out. Reads and writes use the same endpoint, and a write differs
// by carrying a profile object.
const char* kRooms = R"([
  {"id":"!bob:kiv","name":"Боб","encrypted":true,"membership":"join","peer":"@bob:kiv"},
  {"id":"!carol:kiv","name":"Кэрол","encrypted":true,"membership":"join","peer":"@carol:kiv"},
  {"id":"!group:kiv","name":"Группа","encrypted":true,"membership":"join","group":true,"peer":"@dan:kiv"},
  {"id":"!saved:kiv","name":"Избранное","encrypted":true,"membership":"join","saved":true,"peer":"@anna:kiv"},
  {"id":"!eve:kiv","name":"Ева","encrypted":true,"membership":"invite","peer":"@eve:kiv"}])";

// Scripts a single answer to a privacy read. The value is pasted in as raw JSON text, so a caller
// can pass wrongly typed fields.
Json privacyRead(const std::string& value) {
  return J(R"({"op":"directory","match":{"endpoint":"profile","privacy":true},"times":1,
               "actions":[{"answer":)" +
           value + "}]}");
}

// The dialog's own lines; the session also asks the directory for profiles.
std::vector<Json> privacyLines(const AccountFixture& f) {
  std::vector<Json> out;
  for (const auto& line : f.requests("directory")) {
    if (line.value("endpoint", "") == "profile" && line.value("privacy", false))
      out.push_back(line);
  }
  return out;
}

// Flattens each pair to id=name, so one list comparison checks order, ids and names together.
QStringList ids(const QList<QPair<QString, QString>>& people) {
  QStringList out;
  for (const auto& p : people) out << p.first + "=" + p.second;
  return out;
}

TEST(ChatPrivacyDialog, LoadsOnlyExactValuesAndListsDirectChatsThenOtherExceptions) {
  AccountFixture f(
      Json::array({privacyRead(
          R"({"capture":true,"visible":"true","exceptions":["@zed:kiv",5,"@carol:kiv"]})")}),
      kRooms);
  // A local contact name for Bob, which must win over the room name in the list below.
  for (const Room& r : f.session->rooms()) {
    if (r.id == "!bob:kiv") f.session->setContactField(r, "name", "Бобби");
  }
  auto dialog = show(std::make_unique<ChatPrivacyDialog>(*f.session));
  EXPECT_EQ(dialog->windowTitle(), "Приватность");
  ASSERT_TRUE(settles(*dialog));
  EXPECT_TRUE(dialog->loaded());
  EXPECT_TRUE(dialog->capture());
  // The answer holds the string "true", not the boolean, so visibility stays off.
  EXPECT_FALSE(dialog->visible());
  // The number 5 is dropped and the order of the answer is kept.
  EXPECT_EQ(dialog->exceptions(), QStringList({"@zed:kiv", "@carol:kiv"}));
  // Direct chats come first in room order, then @zed:kiv, known only from the exceptions and so
  // shown by its id.
  EXPECT_EQ(ids(dialog->people()),
            QStringList({"@bob:kiv=Бобби", "@carol:kiv=Кэрол", "@zed:kiv=@zed:kiv"}));
  EXPECT_TRUE(dialog->captureSwitch()->isChecked());
  EXPECT_FALSE(dialog->visibleSwitch()->isChecked());
  // Closed at first, titled for visibility off.
  EXPECT_EQ(dialog->sectionButton()->text(), "Показывать отдельным людям");
  EXPECT_FALSE(dialog->personBox("@bob:kiv")->isVisibleTo(dialog.get()));
  dialog->sectionButton()->click();
  EXPECT_TRUE(dialog->personBox("@bob:kiv")->isVisibleTo(dialog.get()));
  EXPECT_TRUE(shows(dialog.get(), "@bob:kiv"));  // the id under the local name
  EXPECT_FALSE(dialog->personBox("@bob:kiv")->isChecked());
  EXPECT_TRUE(dialog->personBox("@carol:kiv")->isChecked());
  EXPECT_TRUE(dialog->personBox("@zed:kiv")->isChecked());

  // Turning visibility on renames the section and keeps the people checked.
  dialog->visibleSwitch()->click();
  EXPECT_EQ(dialog->sectionButton()->text(), "Скрыть от отдельных людей");
  EXPECT_TRUE(dialog->personBox("@carol:kiv")->isChecked());
  // A person without a chat any more can be unchecked.
  dialog->personBox("@zed:kiv")->click();
  dialog->personBox("@bob:kiv")->click();
  // Unchecking removes @zed:kiv and checking appends @bob:kiv, which is why Bob comes after Carol.
  EXPECT_EQ(dialog->exceptions(), QStringList({"@carol:kiv", "@bob:kiv"}));
  // Nothing is written before "Сохранить".
  EXPECT_EQ(privacyLines(f).size(), 1u);
}

TEST(ChatPrivacyDialog, AFailedSaveIsReportedAndKeepsTheEditsForAnotherTry) {
  // A save would fit the plain read rule as well, so the two rules that also match the profile
  // stand before it. The first fails once; the second accepts the same profile.
  AccountFixture f(J(R"([
    {"op":"directory","match":{"endpoint":"profile","privacy":true,"profile":{"capture":false,"visible":true,"exceptions":["@bob:kiv"]}},
     "times":1,"actions":[{"error":"unavailable"}]},
    {"op":"directory","match":{"endpoint":"profile","privacy":true,"profile":{"capture":false,"visible":true,"exceptions":["@bob:kiv"]}},
     "actions":[{"answer":{}}]},
    {"op":"directory","match":{"endpoint":"profile","privacy":true},"actions":[{"answer":{"capture":true}}]}])"),
                   kRooms);
  auto dialog = show(std::make_unique<ChatPrivacyDialog>(*f.session));
  ASSERT_TRUE(settles(*dialog));
  // The read gave only capture, so the switches begin at on and off; these clicks flip them to
  // false and true.
  dialog->captureSwitch()->click();
  dialog->visibleSwitch()->click();
  dialog->sectionButton()->click();
  dialog->personBox("@bob:kiv")->click();
  dialog->saveButton()->click();
  ASSERT_TRUE(settles(*dialog));
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->message(), QString::fromUtf8(ChatPrivacyDialog::kSaveFailedText));
  EXPECT_TRUE(shows(dialog.get(), QString::fromUtf8(ChatPrivacyDialog::kSaveFailedText)));
  EXPECT_FALSE(dialog->capture());
  EXPECT_TRUE(dialog->visible());
  EXPECT_TRUE(dialog->saveButton()->isEnabled());

  dialog->saveButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !dialog->isVisible(); }));
  const auto lines = privacyLines(f);
  // One read, the failed save and the repeated one.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2]["profile"].dump(),
            R"({"capture":false,"visible":true,"exceptions":["@bob:kiv"]})");
}

TEST(ChatPrivacyDialog, AtMostTwoHundredExceptions) {
  std::string many = "[";
  // Builds @p0:kiv to @p199:kiv, exactly the limit.
  for (int i = 0; i < 200; ++i) many += (i ? ",\"@p" : "\"@p") + std::to_string(i) + ":kiv\"";
  many += "]";
  AccountFixture f(Json::array({privacyRead(R"({"visible":true,"exceptions":)" + many + "}")}),
                   kRooms);
  auto dialog = show(std::make_unique<ChatPrivacyDialog>(*f.session));
  ASSERT_TRUE(settles(*dialog));
  ASSERT_EQ(dialog->exceptions().size(), 200);
  dialog->sectionButton()->click();
  dialog->personBox("@bob:kiv")->click();
  // Bob would be number 201, so the box springs back and the list is unchanged.
  EXPECT_FALSE(dialog->personBox("@bob:kiv")->isChecked());
  EXPECT_EQ(dialog->exceptions().size(), 200);
  // Dropping one leaves 199, which makes room for Bob as the 200th, at the end.
  dialog->personBox("@p7:kiv")->click();
  dialog->personBox("@bob:kiv")->click();
  EXPECT_TRUE(dialog->personBox("@bob:kiv")->isChecked());
  EXPECT_EQ(dialog->exceptions().size(), 200);
  EXPECT_EQ(dialog->exceptions().last(), "@bob:kiv");
}

TEST(ChatPrivacyDialog, AFailedReadLeavesEverythingDisabledButClose) {
  AccountFixture f(J(R"([{"op":"directory","actions":[{"error":"unavailable"}]}])"), kRooms);
  auto dialog = show(std::make_unique<ChatPrivacyDialog>(*f.session));
  ASSERT_TRUE(settles(*dialog));
  EXPECT_FALSE(dialog->loaded());
  EXPECT_EQ(dialog->message(), QString::fromUtf8(ChatPrivacyDialog::kLoadFailedText));
  EXPECT_FALSE(dialog->captureSwitch()->isEnabled());
  EXPECT_FALSE(dialog->visibleSwitch()->isEnabled());
  EXPECT_FALSE(dialog->saveButton()->isEnabled());
  // Bob's box exists even though the read failed, since the direct chats come from the session.
  EXPECT_FALSE(dialog->personBox("@bob:kiv")->isEnabled());
  // What the switch does here: no promise of hiding the window on Linux.
  bool linuxLine = false;
  for (auto* l : dialog->findChildren<QLabel*>()) {
    EXPECT_FALSE(l->text().contains("Windows")) << l->text().toStdString();
    linuxLine = linuxLine || l->text().contains("в Linux окно от захвата не скрывается");
  }
  EXPECT_TRUE(linuxLine);
  auto* close = button(dialog.get(), "Закрыть");
  ASSERT_NE(close, nullptr);
  EXPECT_TRUE(close->isEnabled());
  close->click();
  EXPECT_FALSE(dialog->isVisible());
  // The failed read was not repeated.
  EXPECT_EQ(privacyLines(f).size(), 1u);
}

}  // namespace
}  // namespace kiv::test
