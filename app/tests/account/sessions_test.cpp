// "Активные сессии" on the scripted fake worker: the rows, ending one and
// all other sessions with the password and factor, and the failure texts.

#include <ctime>

#include "account/active_sessions.h"
#include "account_test_support.h"

namespace kiv::test {
namespace {

// Six entries give four rows. The entry with the number 7 as its id and the plain string are
// dropped, and CUR moves to the front although it comes fourth here. The rest keep their order:
// OLD, BLANK, NONAME. The "soon" of NONAME is not a time, so its line stays empty.
const char* kList = R"({"current":"CUR","devices":[
  {"device_id":"OLD","display_name":"Ноутбук","last_seen_ts":1700000000000,"last_seen_ip":"10.0.0.7"},
  {"device_id":7,"display_name":"not a text id"},
  "not an object",
  {"device_id":"CUR","display_name":"Этот ПК","last_seen_ip":"10.0.0.1"},
  {"device_id":"BLANK","display_name":"   "},
  {"device_id":"NONAME","last_seen_ts":"soon"}]})";

// Only labels visible within root count, so rows that a reload has replaced but not yet deleted do
// not appear in the result.
QStringList texts(QWidget* root, const char* name) {
  QStringList out;
  for (auto* l : root->findChildren<QLabel*>(QString::fromLatin1(name))) {
    if (l->isVisibleTo(root)) out << l->text();
  }
  return out;
}

// The current session has no such button, so the index here is one less than the row's: 0 is
// "Ноутбук", 1 the session with the blank name, 2 the one without a name.
std::vector<QAbstractButton*> endButtons(QWidget* root) {
  std::vector<QAbstractButton*> out;
  for (auto* b : root->findChildren<QPushButton*>()) {
    if (b->toolTip() == "Завершить сессию" && b->isVisibleTo(root)) out.push_back(b);
  }
  return out;
}

// The rows print the last activity in local time. The fixture sets the process to UTC so that the
// expected text holds on every machine, and puts the old zone back for the tests that follow.
// tzset is needed after each change to make the C library read the variable again.
class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = qgetenv("TZ");
    qputenv("TZ", "UTC");
    tzset();
  }
  void TearDown() override {
    // qgetenv gives an empty array for a variable that was not set. Removing it restores that
    // state, while setting it to an empty text would mean UTC on many systems.
    if (previous_.isEmpty()) {
      qunsetenv("TZ");
    } else {
      qputenv("TZ", previous_);
    }
    tzset();
  }
  QByteArray previous_;
};

TEST_F(SessionsTest, RowsPutTheCurrentSessionFirstAndSkipEntriesWithoutATextId) {
  const auto rows = sessionRows(J(kList));
  ASSERT_EQ(rows.size(), 4);
  EXPECT_EQ(rows[0].device, "CUR");
  EXPECT_TRUE(rows[0].current);
  EXPECT_EQ(rows[0].line, "Текущая сессия · 10.0.0.1");
  EXPECT_EQ(rows[1].title, "Ноутбук");
  // 1700000000000 ms is 22:13:20 on 14 November 2023 in UTC, printed here as 10:13 PM without the
  // seconds.
  EXPECT_EQ(rows[1].line, "Последняя активность · Nov 14, 2023 · 10:13 PM · 10.0.0.7");
  // Blanks show the fallback title; the question uses the name as given.
  EXPECT_EQ(rows[2].title, "Устройство KIV");
  EXPECT_EQ(rows[2].name, "   ");
  EXPECT_EQ(rows[3].title, "Устройство KIV");
  EXPECT_EQ(rows[3].line, "");
  EXPECT_TRUE(sessionRows(J(R"({"current":"A","devices":null})")).isEmpty());
  EXPECT_TRUE(sessionRows(J(R"({"current":"A"})")).isEmpty());
}

TEST_F(SessionsTest, EndingOneSessionNeedsPasswordAndFactorThenReloads) {
  // kList is spliced in as the answer of the first read only, and later reads get a list with just
  // the current session. The factor status has no limit because both the cancelled and the
  // completed attempt ask for it.
  AccountFixture f(J(std::string(R"([
    {"op":"activeSessions","times":1,"actions":[{"answer":)") +
                     kList + R"(}]},
    {"op":"activeSessions","actions":[{"answer":{"current":"CUR","devices":[{"device_id":"CUR"}]}}]},
    {"op":"mfaStatus","actions":[{"answer":{"enabled":true}}]},
    {"op":"endSession","actions":[{"answer":null}]}])"));
  auto dialog = show(std::make_unique<ActiveSessionsDialog>(*f.session));
  EXPECT_EQ(dialog->windowTitle(), "Активные сессии");
  ASSERT_TRUE(settles(*dialog));
  EXPECT_EQ(texts(dialog.get(), "sessionTitle"),
            QStringList({"Этот ПК", "Ноутбук", "Устройство KIV", "Устройство KIV"}));
  EXPECT_EQ(endButtons(dialog.get()).size(), 3u);
  EXPECT_NE(button(dialog.get(), "Завершить остальные"), nullptr);
  screenshot(dialog.get(), "active_sessions");

  // The blank-named session: the question keeps the name as given.
  endButtons(dialog.get())[1]->click();
  auto* ask = prompt<EndSessionPrompt>(dialog.get());
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->windowTitle(), "Завершить сессию «   »?");
  ask->cancelButton()->click();
  ASSERT_TRUE(settles(*dialog));
  EXPECT_FALSE(dialog->message().has_value());
  EXPECT_TRUE(f.requests("endSession").empty());

  endButtons(dialog.get())[0]->click();
  ask = prompt<EndSessionPrompt>(dialog.get());
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->windowTitle(), "Завершить сессию «Ноутбук»?");
  EXPECT_EQ(ask->password()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(ask->password()->placeholderText(), "Пароль KIV");
  ASSERT_NE(ask->factor(), nullptr);
  EXPECT_EQ(ask->factor()->placeholderText(), "Код 2FA или резервный код");
  EXPECT_EQ(ask->factor()->echoMode(), QLineEdit::Normal);
  // Without effect until both are filled; spaces alone are no factor.
  struct Step {
    const char* password;
    const char* factor;
  };
  // The steps leave out both values, then the factor, then give a factor of blanks, and last leave
  // out the password. The prompt has to stay open after each press, so the same pointer serves the
  // whole loop.
  for (const Step& s : {Step{"", ""}, Step{" pw ", ""}, Step{" pw ", "   "}, Step{"", "123456"}}) {
    ask->password()->setText(s.password);
    ask->factor()->setText(s.factor);
    ask->endButton()->click();
    EXPECT_TRUE(ask->isVisible()) << s.password << "|" << s.factor;
  }
  ask->password()->setText(" pw ");
  ask->factor()->setText(" 123456 ");
  ask->endButton()->click();
  ASSERT_TRUE(settles(*dialog));
  const auto ends = f.requests("endSession");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["device"], "OLD");
  EXPECT_EQ(ends[0]["password"], " pw ");
  EXPECT_EQ(ends[0]["factor"], "123456");
  EXPECT_EQ(f.requests("activeSessions").size(), 2u);
  // Only the current session is left: no end buttons and no "end others".
  EXPECT_EQ(texts(dialog.get(), "sessionTitle"), QStringList({"Устройство KIV"}));
  EXPECT_TRUE(endButtons(dialog.get()).empty());
  EXPECT_EQ(button(dialog.get(), "Завершить остальные"), nullptr);
  EXPECT_FALSE(dialog->message().has_value());
}

TEST_F(SessionsTest, EndingAllOthersWithAWrongPasswordShowsTheFailureAndKeepsTheList) {
  // With the factor switched off the prompt has no factor field at all, so factor() is null, and
  // the request carries neither a factor nor a device.
  AccountFixture f(J(std::string(R"([
    {"op":"activeSessions","actions":[{"answer":)") +
                     kList + R"(}]},
    {"op":"mfaStatus","actions":[{"answer":{"enabled":false}}]},
    {"op":"endOtherSessions","actions":[{"error":"security password"}]}])"));
  auto dialog = show(std::make_unique<ActiveSessionsDialog>(*f.session));
  ASSERT_TRUE(settles(*dialog));
  button(dialog.get(), "Завершить остальные")->click();
  auto* ask = prompt<EndSessionPrompt>(dialog.get());
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->windowTitle(), "Завершить все остальные сессии?");
  EXPECT_TRUE(shows(ask, "Текущая сессия останется открыта."));
  EXPECT_EQ(ask->factor(), nullptr);
  ask->password()->setText("wrong");
  ask->endButton()->click();
  ASSERT_TRUE(settles(*dialog));
  const auto ends = f.requests("endOtherSessions");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["password"], "wrong");
  EXPECT_FALSE(ends[0].contains("factor"));
  EXPECT_FALSE(ends[0].contains("device"));
  // The worker's own text is not shown, and the list is not read again.
  EXPECT_EQ(dialog->message(), QString::fromUtf8(ActiveSessionsDialog::kEndFailedText));
  // One read means that the list still on screen is the one from the opening. A reload after the
  // failure would have raised the count to two.
  EXPECT_EQ(f.requests("activeSessions").size(), 1u);
  EXPECT_EQ(texts(dialog.get(), "sessionTitle").size(), 4);
}

TEST_F(SessionsTest, LoadAndFactorStatusFailuresHaveTheirTexts) {
  AccountFixture f(J(R"([
    {"op":"activeSessions","times":1,"actions":[{"answer":{"current":"CUR","devices":[{"device_id":"CUR"},{"device_id":"X"}]}}]},
    {"op":"activeSessions","actions":[{"error":"unavailable"}]},
    {"op":"mfaStatus","actions":[{"error":"unavailable"}]}])"));
  auto dialog = show(std::make_unique<ActiveSessionsDialog>(*f.session));
  ASSERT_TRUE(settles(*dialog));
  button(dialog.get(), "Обновить")->click();
  ASSERT_TRUE(settles(*dialog));
  EXPECT_EQ(dialog->message(), QString::fromUtf8(ActiveSessionsDialog::kLoadFailedText));
  // The previous list stays.
  EXPECT_EQ(dialog->rows().size(), 2);
  EXPECT_EQ(endButtons(dialog.get()).size(), 1u);

  // A failed factor status read says so, never that the password was wrong,
  // and ends the attempt before any question: nothing is ended.
  for (QAbstractButton* start :
       {endButtons(dialog.get())[0], static_cast<QAbstractButton*>(dialog->endOthersButton())}) {
    start->click();
    ASSERT_TRUE(settles(*dialog));
    EXPECT_EQ(dialog->message(), QString::fromUtf8(ActiveSessionsDialog::kFactorStatusFailedText));
    EXPECT_NE(dialog->message(), QString::fromUtf8(ActiveSessionsDialog::kEndFailedText));
    for (auto* p : dialog->findChildren<EndSessionPrompt*>()) EXPECT_FALSE(p->isVisible());
  }
  // One factor status read per attempt: the failed answer of the first is not kept for the second.
  EXPECT_EQ(f.requests("mfaStatus").size(), 2u);
  EXPECT_TRUE(f.requests("endSession").empty());
  EXPECT_TRUE(f.requests("endOtherSessions").empty());
  EXPECT_EQ(dialog->rows().size(), 2);
}

}  // namespace
}  // namespace kiv::test
