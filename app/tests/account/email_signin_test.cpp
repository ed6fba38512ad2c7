// "Вход по коду из письма" on the scripted fake worker: the checks before
// anything is sent, the two steps and the sign-in line.

#include <QTest>

#include "account/email_code_signin.h"
#include "account/registration_email.h"
#include "shell/home_screen.h"
#include "account_test_support.h"

namespace kiv::test {
namespace {

// These tests drive the sign-in by emailed code through real widgets, while a fake worker answers
// from JSON rules and records what it was sent. The first goes the whole way: a valid address
// yields a challenge, and the challenge, the code and an optional second factor travel together in
// one login request. Bad input must be stopped in the dialog, so the recorded requests are checked
// to be empty after each batch of it. The other two cover cancelling and opening the dialogs from
// the home screen. Replies arrive through the event loop, so a test waits before reading the
// dialog's state.
TEST(EmailCodeSignIn, ChecksTheAddressAndCodeThenSignsIn) {
  FakeWorker fake;
  fake.rules(J(R"([
    {"op":"requestSignInEmail","times":1,"actions":[{"answer":{"challenge":"ch-1"}}]},
    {"op":"requestSignInEmail","actions":[{"answer":{"challenge":"ch-2"}}]},
    {"op":"login","match":{"emailSignIn":{"challenge":"ch-2","code":"123456","factor":""}},"times":1,
     "actions":[{"error":"invalid sign-in code"}]},
    {"op":"login","actions":[{"answer":{"user":"@anna:kiv","code":"ABCD"}}]},
    {"op":"chatState","actions":[{"answer":null}]},
    {"op":"sync","actions":[{"answer":{"account":{"user":"@anna:kiv","code":"ABCD"},"rooms":[]}}]}])"));
  auto session = fake.session();
  // Ten minutes between syncs, so no periodic one falls due while the test runs.
  session->setSyncPeriod(std::chrono::milliseconds(600'000));
  QWidget host;
  host.show();
  std::optional<bool> result;
  showEmailCodeSignIn(&host, session.get(), [&](bool signedIn) { result = signedIn; });
  auto* dialog = prompt<EmailCodeSignInDialog>(&host);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Вход по коду из письма");
  EXPECT_EQ(dialog->emailField()->placeholderText(), "Почта для входа");
  EXPECT_EQ(dialog->submitButton()->text(), "Получить код");
  EXPECT_FALSE(dialog->codeField()->isVisibleTo(dialog));

  // An inner space, a domain without a dot, a second @ and an empty field each count as no
  // address.
  for (const char* bad : {"an na@kiv.chat", "anna@kivchat", "an@na@kiv.chat", ""}) {
    dialog->emailField()->setText(bad);
    dialog->submitButton()->click();
    EXPECT_EQ(dialog->message(), QString("Введи адрес электронной почты.")) << bad;
  }
  EXPECT_TRUE(fake.requests("requestSignInEmail").empty());

  // Outer spaces are cut before the check and before sending, unlike the inner space refused
  // above.
  dialog->emailField()->setText("  anna@kiv.chat ");
  QTest::keyClick(dialog->emailField(), Qt::Key_Return);
  ASSERT_TRUE(settles(*dialog));
  ASSERT_EQ(fake.requests("requestSignInEmail").size(), 1u);
  EXPECT_EQ(fake.requests("requestSignInEmail")[0]["email"], "anna@kiv.chat");
  EXPECT_EQ(dialog->challenge(), QString("ch-1"));
  EXPECT_FALSE(dialog->emailField()->isEnabled());
  EXPECT_TRUE(shows(dialog, "Если адрес привязан к аккаунту KIV, на него придёт код."));
  EXPECT_EQ(dialog->submitButton()->text(), "Войти");

  // Five digits, seven digits, six digits split by a space, and a letter in last place.
  for (const char* bad : {"12345", "1234567", "123 456", "12345a"}) {
    dialog->codeField()->setText(bad);
    dialog->submitButton()->click();
    EXPECT_EQ(dialog->message(), QString("Введи шесть цифр из письма.")) << bad;
  }
  EXPECT_TRUE(fake.requests("login").empty());

  // A new code forgets the old challenge: the next press asks again.
  dialog->newCodeButton()->click();
  EXPECT_FALSE(dialog->challenge().has_value());
  EXPECT_TRUE(dialog->emailField()->isEnabled());
  EXPECT_TRUE(dialog->codeField()->text().isEmpty());
  dialog->submitButton()->click();
  ASSERT_TRUE(settles(*dialog));
  EXPECT_EQ(dialog->challenge(), QString("ch-2"));

  // A refused code keeps the dialog open with the worker's text.
  dialog->codeField()->setText(" 123456 ");
  // This login fits the first scripted rule, which wants ch-2 and an empty factor and answers only
  // once.
  QTest::keyClick(dialog->codeField(), Qt::Key_Return);
  ASSERT_TRUE(settles(*dialog));
  EXPECT_EQ(dialog->message(), userTextForCode("invalid sign-in code"));
  EXPECT_TRUE(dialog->isVisible());

  // With the second factor typed, Enter in its field signs in.
  dialog->factorButton()->click();
  ASSERT_TRUE(dialog->factorField()->isVisibleTo(dialog));
  EXPECT_EQ(dialog->factorField()->echoMode(), QLineEdit::Password);
  dialog->factorField()->setText(" 654321 ");
  QTest::keyClick(dialog->factorField(), Qt::Key_Return);
  // The callback, not the dialog, marks success, so the wait is for its value.
  ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(*result);
  const auto logins = fake.requests("login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0]["username"], "anna@kiv.chat");
  EXPECT_EQ(logins[0]["emailSignIn"].dump(), R"({"challenge":"ch-2","code":"123456","factor":""})");
  // The typed 654321 no longer fits the refusing rule, so the general login rule accepts;
  // challenge and code are reused from the refused attempt.
  EXPECT_EQ(logins[1]["emailSignIn"].dump(),
            R"({"challenge":"ch-2","code":"123456","factor":"654321"})");
  for (const auto& l : logins) EXPECT_NE(l["emailSignIn"]["challenge"], "ch-1");
  EXPECT_EQ(session->userId(), "@anna:kiv");
  finish(launch(session->close()));
}

TEST(EmailCodeSignIn, CancelGivesNoSignIn) {
  FakeWorker fake;
  auto session = fake.session();
  QWidget host;
  host.show();
  std::optional<bool> result;
  showEmailCodeSignIn(&host, session.get(), [&](bool signedIn) { result = signedIn; });
  auto* dialog = prompt<EmailCodeSignInDialog>(&host);
  ASSERT_NE(dialog, nullptr);
  dialog->cancelButton()->click();
  // No event loop turn lies between the click and this check, so cancelling must report at once.
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  // Opening and cancelling the dialog must not start a worker.
  EXPECT_EQ(fake.starts(), 0);
}

TEST(EmailCodeSignIn, TheSignInScreensButtonsOpenTheTwoDialogs) {
  FakeWorker fake;
  // A null answer to restore leaves the home screen signed out, with its sign-in buttons on show.
  fake.rules(J(R"([{"op":"restore","actions":[{"answer":null}]}])"));
  OrvoHome::Options options;
  options.dataDirectory = fake.path(QStringLiteral("kiv-worker-v1"));
  options.workerProgram = QStringLiteral(KIV_FAKE_WORKER);
  options.showEmailCodeSignIn = showEmailCodeSignIn;
  options.showEmailRegistration = showEmailRegistration;
  auto home = std::make_unique<OrvoHome>(std::nullopt, nullptr, options);
  home->show();
  // The screen is busy while it tries to restore an account; the buttons are looked up only after
  // that.
  ASSERT_TRUE(spinUntil([&] { return !home->busy(); }));
  auto* code = home->findChild<QPushButton*>(QStringLiteral("emailCode"));
  ASSERT_NE(code, nullptr);
  code->click();
  auto* signIn = prompt<EmailCodeSignInDialog>(home.get());
  ASSERT_NE(signIn, nullptr);
  signIn->cancelButton()->click();
  EXPECT_FALSE(signIn->isVisible());
  EXPECT_FALSE(home->signedIn());
  auto* registration = button(home.get(), "Регистрация по почте");
  ASSERT_NE(registration, nullptr);
  registration->click();
  auto* dialog = prompt<EmailRegistrationDialog>(home.get());
  ASSERT_NE(dialog, nullptr);
  dialog->cancelButton()->click();
  finish(launch(home->session()->close()));
}

}  // namespace
}  // namespace kiv::test
