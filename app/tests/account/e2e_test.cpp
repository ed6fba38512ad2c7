// The account dialogs against the real worker and the homeserver test
// double: the account key switched on from one computer, and a second
// computer of the same account confirmed from the first by its code.

#include <QTemporaryDir>

#include "account/account_security.h"
#include "account/dialog_parts.h"
#include "account/email_code_signin.h"
#include "account_test_support.h"
#include "e2e_support.h"

namespace kiv::test {
namespace {

using account::DeviceInput;

// Empty when the label is missing or hidden, so comparing it with a text also checks that the line
// is shown.
QString statusLine(QWidget* dialog) {
  auto* l = dialog->findChild<QLabel*>(QStringLiteral("statusLine"));
  return l && l->isVisibleTo(dialog) ? l->text() : QString();
}

// A missing prompt fails the test, but ASSERT_NE returns from this helper only; the caller carries
// on to its next check.
void submit(DeviceInput* input, const QString& text) {
  ASSERT_NE(input, nullptr);
  input->field()->setText(text);
  input->submitButton()->click();
}

// Two sessions of one account run side by side against the same homeserver. The first switches the
// key on, the second shows a code, and typing that code into the first confirms the second.
TEST(AccountSecurityEndToEnd, KeyOnOneComputerThenTheSecondConfirmedFromTheFirst) {
  RealWorker real;
  auto first = real.session();
  // Ten minutes, far longer than any single wait below, so the steps do not lean on the periodic
  // sync.
  first->setSyncPeriod(std::chrono::milliseconds(600'000));
  ASSERT_FALSE(run(first->restore(), 20000)->error);
  auto signedIn = run(first->signIn("anna", "correct horse"), 40000);
  ASSERT_FALSE(signedIn->error) << failureOf(signedIn);

  auto one = show(std::make_unique<AccountSecurityDialog>(*first));
  ASSERT_TRUE(settles(*one, 30000));
  ASSERT_FALSE(one->message().has_value()) << one->message()->toStdString();
  ASSERT_NE(button(one.get(), "Включить ключ аккаунта"), nullptr);
  // A wrong password is the worker's refusal, shown as such.
  button(one.get(), "Включить ключ аккаунта")->click();
  // prompt() spins until the password input is visible, as the click alone does not promise that
  // it is open yet.
  submit(prompt<DeviceInput>(one.get()), "wrong password");
  ASSERT_TRUE(settles(*one, 30000));
  ASSERT_TRUE(one->message().has_value());
  EXPECT_EQ(*one->message(), userTextForCode("security password"));
  // The refusal leaves the button in place, so the same step can be tried again with the right
  // password.
  button(one.get(), "Включить ключ аккаунта")->click();
  submit(prompt<DeviceInput>(one.get()), "correct horse");
  ASSERT_TRUE(settles(*one, 30000));
  ASSERT_FALSE(one->message().has_value()) << one->message()->toStdString();
  EXPECT_EQ(statusLine(one.get()), "Этот компьютер подтверждён.");
  // The offer to confirm another computer is checked once the key is on and this computer counts
  // as confirmed.
  ASSERT_NE(button(one.get(), "Подтвердить новый компьютер"), nullptr);

  // The second computer: its own data folder, the same account.
  QTemporaryDir secondDir;
  // The folder is declared before the session, so it is deleted only after the session is gone.
  auto second = std::make_unique<OrvoSession>(secondDir.filePath(QStringLiteral("kiv-worker-v1")));
  second->setWorkerProgram(QStringLiteral(KIV_REAL_WORKER));
  second->setSyncPeriod(std::chrono::milliseconds(600'000));
  ASSERT_FALSE(run(second->restore(), 20000)->error);
  auto secondIn = run(second->signIn("anna", "correct horse"), 40000);
  ASSERT_FALSE(secondIn->error) << failureOf(secondIn);
  auto two = show(std::make_unique<AccountSecurityDialog>(*second));
  ASSERT_TRUE(settles(*two, 30000));
  EXPECT_EQ(statusLine(two.get()),
            "Подтверди этот компьютер со старого ПК или ключом восстановления.");
  // The unconfirmed computer shows the code; the confirmed one takes it.
  const QString code = two->shownCode();
  ASSERT_FALSE(code.isEmpty());

  button(one.get(), "Подтвердить новый компьютер")->click();
  // Lower case and outer spaces are put in on purpose: a code typed this way must still be
  // accepted.
  submit(prompt<DeviceInput>(one.get()),
         QStringLiteral(" ") + code.toLower() + QStringLiteral(" "));
  ASSERT_TRUE(settles(*one, 30000));
  EXPECT_FALSE(one->message().has_value()) << one->message()->toStdString();

  // The second dialog is asked to refresh before its status is read, because the confirmation took
  // place in the other session.
  button(two.get(), "Обновить статус")->click();
  ASSERT_TRUE(settles(*two, 30000));
  EXPECT_FALSE(two->message().has_value()) << two->message()->toStdString();
  EXPECT_EQ(statusLine(two.get()), "Этот компьютер подтверждён.");

  // The dialogs were built on the sessions, so they go before the sessions are closed.
  one.reset();
  two.reset();
  finish(launch(second->close()), 10000);
  finish(launch(first->close()), 10000);
}

TEST(EmailCodeSignInEndToEnd, TheCodeFromTheLetterSignsIn) {
  RealWorker real;
  auto session = real.session();
  session->setSyncPeriod(std::chrono::milliseconds(600'000));
  ASSERT_FALSE(run(session->restore(), 20000)->error);
  QWidget host;
  host.show();
  // Stays empty until the dialog answers, which keeps "no answer yet" apart from an answer of
  // false.
  std::optional<bool> result;
  showEmailCodeSignIn(&host, session.get(), [&](bool ok) { result = ok; });
  auto* dialog = prompt<EmailCodeSignInDialog>(&host);
  ASSERT_NE(dialog, nullptr);
  dialog->emailField()->setText("anna@kiv.test");
  dialog->submitButton()->click();
  ASSERT_TRUE(settles(*dialog, 30000));
  // A challenge shows that the request for the letter went through; the code is entered against
  // it.
  ASSERT_TRUE(dialog->challenge().has_value())
      << dialog->message().value_or(QString()).toStdString();

  std::string code;
  const nlohmann::json mails = real.control("GET", "mails", nlohmann::json::object());
  // The loop does not stop at the first match, so the last sign-in letter in the list supplies the
  // code.
  for (const auto& mail : mails["mails"]) {
    if (mail.value("kind", "") == "sign-in") code = mail["code"].get<std::string>();
  }
  ASSERT_EQ(code.size(), 6u) << mails.dump();
  // A wrong code first: the worker's refusal, and the dialog stays.
  dialog->codeField()->setText(code == "000000" ? "111111" : "000000");
  dialog->submitButton()->click();
  ASSERT_TRUE(settles(*dialog, 30000));
  EXPECT_EQ(dialog->message(), userTextForCode("invalid sign-in code"));
  // The spaces around the code must be dropped before it is sent.
  dialog->codeField()->setText(QString::fromStdString(" " + code + " "));
  dialog->submitButton()->click();
  // Success is awaited through the callback rather than through settles(), and the dialog is not
  // touched again afterwards.
  ASSERT_TRUE(spinUntil([&] { return result.has_value(); }, 40000));
  EXPECT_TRUE(*result);
  // Only the mail address was typed, so the user id comes from the sign-in itself.
  EXPECT_EQ(session->userId(), "@anna:localhost");
  finish(launch(session->close()), 10000);
}

}  // namespace
}  // namespace kiv::test
