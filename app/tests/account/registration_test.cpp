// "Регистрация по почте" on the scripted fake worker: the checks before
// anything is sent, the kept verification and the registering sign-in.

#include <QTest>

#include "account/registration_email.h"
#include "account_test_support.h"

namespace kiv::test {
namespace {

// These tests follow registration by email from the typed form to a signed-in session. The dialog
// checks login and password, then the address, and only then asks the worker to send a letter; the
// answer is kept as the verification. The next press sends login, password and that verification
// in a login request, which can be refused until the link in the letter has been opened. Going
// back and sending again replaces the verification, so both tries in the second test must carry
// the second one. This constant is the expected text for a bad login or password alike.
const char* kCheckText = "Проверь логин и введи пароль длиной не меньше 12 символов.";

TEST(EmailRegistration, ChecksLoginPasswordAndAddressBeforeSending) {
  FakeWorker fake;
  auto session = fake.session();
  QWidget host;
  host.show();
  showEmailRegistration(&host, session.get(), [](bool) {});
  auto* dialog = prompt<EmailRegistrationDialog>(&host);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Регистрация по почте");
  EXPECT_EQ(dialog->submitButton()->text(), "Отправить письмо");
  EXPECT_TRUE(shows(dialog, "Минимум 12 символов"));
  // Twelve characters by count but 18 bytes in UTF-8, as Cyrillic letters take two each.
  const QString twelve = "пароль-12345";
  // Six emoji make 12 UTF-16 units yet only six characters, so counting with QString::size() would
  // let this password through.
  const QString astral = QString::fromUcs4(U"😀😀😀😀😀😀");
  struct Case {
    QString email, login, password;
    const char* message;
  };
  // The logins fail for a leading underscore, for two letters and for 31; пароль-1234 has 11
  // characters, one short of the limit, though 17 bytes.
  const std::vector<Case> cases = {
      {"anna@kiv.chat", "_anna", twelve, kCheckText},
      {"anna@kiv.chat", "an", twelve, kCheckText},
      {"anna@kiv.chat", QString(31, u'a'), twelve, kCheckText},
      {"anna@kiv.chat", "anna", "пароль-1234", kCheckText},
      {"anna@kiv.chat", "anna", astral, kCheckText},
      // The login check comes first.
      {"not an address", "_anna", twelve, kCheckText},
      {"anna@kivchat", "anna", twelve, "Введи адрес электронной почты."},
      {"an na@kiv.chat", "anna", twelve, "Введи адрес электронной почты."},
  };
  for (const auto& c : cases) {
    dialog->emailField()->setText(c.email);
    dialog->loginField()->setText(c.login);
    dialog->passwordField()->setText(c.password);
    dialog->submitButton()->click();
    EXPECT_EQ(dialog->message(), QString::fromUtf8(c.message)) << c.login.toStdString();
  }
  // Enter in the address or login field does nothing.
  dialog->emailField()->setText("anna@kiv.chat");
  dialog->loginField()->setText("anna");
  dialog->passwordField()->setText(twelve);
  QTest::keyClick(dialog->emailField(), Qt::Key_Return);
  QTest::keyClick(dialog->loginField(), Qt::Key_Return);
  spinFor(30);
  EXPECT_EQ(fake.starts(), 0);
  dialog->cancelButton()->click();
}

TEST(EmailRegistration, KeepsTheVerificationWholeAndRegistersWithIt) {
  FakeWorker fake;
  // Each request has a first answer that serves once and a later one that stays: s1 then s2,
  // unverified then accepted.
  fake.rules(J(R"([
    {"op":"requestRegistrationEmail","times":1,"actions":[{"answer":{"sid":"s1","secret":"x1"}}]},
    {"op":"requestRegistrationEmail","actions":[{"answer":{"sid":"s2","secret":"x2","extra":[1]}}]},
    {"op":"login","times":1,"actions":[{"error":"registration email unverified"}]},
    {"op":"login","actions":[{"answer":{"user":"@anna.k:kiv","code":"ABCD"}}]},
    {"op":"chatState","actions":[{"answer":null}]},
    {"op":"sync","actions":[{"answer":{"account":{"user":"@anna.k:kiv","code":"ABCD"},"rooms":[]}}]}])"));
  auto session = fake.session();
  session->setSyncPeriod(std::chrono::milliseconds(600'000));
  QWidget host;
  host.show();
  std::optional<bool> result;
  showEmailRegistration(&host, session.get(), [&](bool ok) { result = ok; });
  auto* dialog = prompt<EmailRegistrationDialog>(&host);
  ASSERT_NE(dialog, nullptr);
  dialog->emailField()->setText(" anna@kiv.chat ");
  dialog->loginField()->setText("  Anna.K ");
  // The leading space belongs to the password and must reach the worker untouched.
  dialog->passwordField()->setText(" twelve chars");
  QTest::keyClick(dialog->passwordField(), Qt::Key_Return);
  ASSERT_TRUE(settles(*dialog));
  ASSERT_EQ(fake.requests("requestRegistrationEmail").size(), 1u);
  EXPECT_EQ(fake.requests("requestRegistrationEmail")[0]["email"], "anna@kiv.chat");
  EXPECT_EQ(dialog->windowTitle(), "Подтверди почту");
  EXPECT_TRUE(shows(dialog,
                    "Письмо отправлено на anna@kiv.chat. Открой ссылку в письме, вернись в KIV и "
                    "нажми «Создать аккаунт»."));
  EXPECT_EQ(dialog->submitButton()->text(), "Создать аккаунт");

  // Sending again replaces the kept verification.
  dialog->changeButton()->click();
  EXPECT_EQ(dialog->windowTitle(), "Регистрация по почте");
  // The field keeps the text as typed; trimming and lower case apply only to what is sent, anna.k.
  EXPECT_EQ(dialog->loginField()->text(), "  Anna.K ");
  dialog->submitButton()->click();
  ASSERT_TRUE(settles(*dialog));
  EXPECT_EQ(fake.requests("requestRegistrationEmail").size(), 2u);

  // Not confirmed yet: the message, and the verification stays.
  dialog->submitButton()->click();
  ASSERT_TRUE(settles(*dialog));
  EXPECT_EQ(dialog->message(), userTextForCode("registration email unverified"));
  // Dropping it here would force a new letter after an early press.
  EXPECT_TRUE(dialog->verification().has_value());
  dialog->submitButton()->click();
  ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(*result);
  const auto logins = fake.requests("login");
  ASSERT_EQ(logins.size(), 2u);
  for (const auto& l : logins) {
    EXPECT_EQ(l["username"], "anna.k");
    EXPECT_EQ(l["password"], " twelve chars");
    // The second answer, whole.
    const Json& v = l["emailVerification"];
    // The unknown extra field must go back as well, so the verification is passed on as received
    // instead of being rebuilt from sid and secret.
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v["sid"], "s2");
    EXPECT_EQ(v["secret"], "x2");
    EXPECT_EQ(v["extra"].dump(), "[1]");
  }
  finish(launch(session->close()));
}

}  // namespace
}  // namespace kiv::test
