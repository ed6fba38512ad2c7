// "Двухфакторная защита" on the scripted fake worker: the three flows, the
// checks before anything is sent, the codes, and the authenticator URI.

#include <QApplication>
#include <QClipboard>
#include <QTest>

#include "account/account_mfa.h"
#include "account/dialog_parts.h"
#include "account_test_support.h"

namespace kiv::test {
namespace {

using account::ChoiceDialog;

// These tests check two-factor setup, removal and the checks before new recovery codes, along with
// the text and the module grid of the authenticator's QR code. The dialog first reads mfaStatus,
// and that answer decides which buttons and fields it offers. Changes then go out as mfaAction
// requests, and this helper gathers their fields objects in sending order, so a test can check
// both what was sent and that refused input sent nothing. Turning on takes two requests with the
// same password, start for the key and enable with the first code.
std::vector<Json> fieldsOf(const AccountFixture& f) {
  std::vector<Json> out;
  for (const auto& line : f.requests("mfaAction")) out.push_back(line["fields"]);
  return out;
}

TEST(AccountMfa, UriAndSymbolForTheAuthenticator) {
  // Only the part between @ and the colon becomes the account label: @alice:kiv gives alice.
  EXPECT_EQ(authenticatorUri("@alice:kiv", "JBFHX9CSUMMI2IFV"),
            "otpauth://totp/KIV:alice?secret=JBFHX9CSUMMI2IFV&issuer=KIV&algorithm=SHA1&digits=6"
            "&period=30");
  // The letter case of the name is kept, and a longer server name is dropped too.
  EXPECT_EQ(authenticatorUri("@AliCe:kiv.example", "K"),
            "otpauth://totp/KIV:AliCe?secret=K&issuer=KIV&algorithm=SHA1&digits=6&period=30");
  const auto modules = qrModules(authenticatorUri("@alice:kiv", "JBFHX9CSUMMI2IFV"));
  ASSERT_FALSE(modules.empty());
  const int n = static_cast<int>(modules.size());
  // A QR symbol of version v has 17 + 4v modules a side, 21 for version 1 and 25 for version 2, so
  // n - 17 must divide by four.
  EXPECT_EQ((n - 17) % 4, 0);
  for (const auto& row : modules) EXPECT_EQ(static_cast<int>(row.size()), n);
  // The finder pattern's corner is dark, the module inside its ring light.
  EXPECT_TRUE(modules[0][0]);
  EXPECT_FALSE(modules[1][1]);
}

TEST(AccountMfa, TurningOnStartsThenEnablesAndShowsTheCodesOnce) {
  // The password in the rules keeps its outer spaces, so a dialog that trimmed it would find no
  // matching rule.
  AccountFixture f(J(R"([
    {"op":"mfaStatus","actions":[{"answer":{"enabled":false}}]},
    {"op":"mfaAction","match":{"fields":{"action":"start","password":" pw "}},"actions":[{"answer":{"secret":"JBFHX9CSUMMI2IFV"}}]},
    {"op":"mfaAction","match":{"fields":{"action":"enable","password":" pw ","code":"123456"}},
     "actions":[{"answer":{"enabled":true,"recoveryCodes":["aaaa-1111","bbbb-2222",7,"cccc-3333"]}}]}])"));
  f.session->setDisplay(1.0, 0.0);
  auto dialog = show(std::make_unique<AccountMfaDialog>(*f.session));
  EXPECT_EQ(dialog->windowTitle(), "Двухфакторная защита");
  ASSERT_TRUE(settles(*dialog));
  EXPECT_TRUE(shows(dialog.get(), "Защита выключена"));
  EXPECT_EQ(dialog->mainButton()->text(), "Начать настройку");
  EXPECT_FALSE(dialog->rotateButton()->isVisibleTo(dialog.get()));
  EXPECT_FALSE(dialog->codeField()->isVisibleTo(dialog.get()));

  // An empty password: nothing is sent and nothing is said.
  dialog->mainButton()->click();
  QTest::keyClick(dialog->passwordField(), Qt::Key_Return);
  EXPECT_FALSE(dialog->message().has_value());
  EXPECT_TRUE(f.requests("mfaAction").empty());

  dialog->passwordField()->setText(" pw ");
  QTest::keyClick(dialog->passwordField(), Qt::Key_Return);
  ASSERT_TRUE(settles(*dialog));
  ASSERT_EQ(dialog->setupKey(), QString("JBFHX9CSUMMI2IFV"));
  EXPECT_TRUE(dialog->qrView()->isVisibleTo(dialog.get()));
  EXPECT_TRUE(shows(dialog.get(), "Добавь KIV в аутентификатор"));
  EXPECT_EQ(dialog->mainButton()->text(), "Включить 2FA");
  EXPECT_EQ(dialog->codeField()->placeholderText(), "Код из аутентификатора");
  // The key shows only on request.
  EXPECT_FALSE(shows(dialog.get(), "JBFHX9CSUMMI2IFV"));
  button(dialog.get(), "Показать ключ для ручного ввода")->click();
  EXPECT_TRUE(shows(dialog.get(), "JBFHX9CSUMMI2IFV"));
  EXPECT_NE(button(dialog.get(), "Скрыть ключ"), nullptr);
  screenshotWithoutSecrets(dialog.get(), "account_mfa_setup", {"JBFHX9CSUMMI2IFV"},
                           {dialog->qrView()});
  EXPECT_TRUE(shows(dialog.get(), "JBFHX9CSUMMI2IFV"));

  // Digits only, at most six; fewer than six are refused before sending.
  QTest::keyClicks(dialog->codeField(), "12a34b5");
  EXPECT_EQ(dialog->codeField()->text(), "12345");
  dialog->mainButton()->click();
  EXPECT_EQ(dialog->message(), QString("Введи шесть цифр из аутентификатора."));
  // Five digits are already in, so 6 completes the code and 7 is dropped.
  QTest::keyClicks(dialog->codeField(), "67");
  EXPECT_EQ(dialog->codeField()->text(), "123456");
  dialog->mainButton()->click();
  ASSERT_TRUE(settles(*dialog));
  // Start and enable make two; the press with five digits added none.
  const auto fields = fieldsOf(f);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_FALSE(fields[0].contains("code"));
  EXPECT_EQ(fields[1]["code"], "123456");

  // The answer also held the number 7, which is left out: only its strings are kept.
  EXPECT_EQ(dialog->recoveryCodes(), QStringList({"aaaa-1111", "bbbb-2222", "cccc-3333"}));
  EXPECT_TRUE(shows(dialog.get(), "Резервные коды"));
  EXPECT_TRUE(shows(dialog.get(), "bbbb-2222"));
  EXPECT_EQ(dialog->closeButton()->text(), "Готово");
  EXPECT_FALSE(dialog->mainButton()->isVisibleTo(dialog.get()));
  EXPECT_TRUE(dialog->passwordField()->text().isEmpty());
  screenshotWithoutSecrets(dialog.get(), "account_mfa_codes",
                           {"aaaa-1111", "bbbb-2222", "cccc-3333"});
  EXPECT_TRUE(shows(dialog.get(), "bbbb-2222"));
  button(dialog.get(), "Скопировать все коды")->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "aaaa-1111\nbbbb-2222\ncccc-3333");
  dialog->closeButton()->click();
  EXPECT_FALSE(dialog->isVisible());
  // The test still owns the closed dialog, so it can look inside: closing must wipe the codes and
  // the key, not just hide the window.
  EXPECT_TRUE(dialog->recoveryCodes().isEmpty());
  EXPECT_FALSE(dialog->setupKey().has_value());
  EXPECT_FALSE(shows(dialog.get(), "bbbb-2222"));
}

TEST(AccountMfa, TurningOffAndNewCodesCheckTheCodeFirst) {
  // The same disable request is refused once and then accepted, so the second press succeeds with
  // nothing retyped.
  AccountFixture f(J(R"([
    {"op":"mfaStatus","actions":[{"answer":{"enabled":true}}]},
    {"op":"mfaAction","match":{"fields":{"action":"disable","password":"pw","code":"abcd-efgh"}},"times":1,"actions":[{"error":"invalid factor"}]},
    {"op":"mfaAction","match":{"fields":{"action":"disable","password":"pw","code":"abcd-efgh"}},"actions":[{"answer":{"enabled":false}}]}])"));
  auto dialog = show(std::make_unique<AccountMfaDialog>(*f.session));
  ASSERT_TRUE(settles(*dialog));
  EXPECT_TRUE(shows(dialog.get(), "Защита включена"));
  EXPECT_EQ(dialog->mainButton()->text(), "Отключить 2FA");
  EXPECT_EQ(dialog->codeField()->placeholderText(), "Код приложения или резервный код");
  dialog->passwordField()->setText("pw");

  // One refused code: rotate picks which button is pressed, and message is the text expected for
  // it.
  struct Case {
    const char* code;
    bool rotate;
    const char* message;
  };
  // Turning off accepts a recovery code, so only an empty one is refused here; rotation wants six
  // digits, which rules out both abcd-efgh and 12345.
  for (const Case& c : {Case{"", false, "Введи код из приложения или резервный код."},
                        Case{"abcd-efgh", true, "Введи шесть цифр из аутентификатора."},
                        Case{"12345", true, "Введи шесть цифр из аутентификатора."}}) {
    dialog->codeField()->setText(c.code);
    (c.rotate ? dialog->rotateButton() : dialog->mainButton())->click();
    EXPECT_EQ(dialog->message(), QString(c.message)) << c.code;
    // A refused code must not get as far as the confirmation question.
    for (auto* q : dialog->findChildren<ChoiceDialog*>()) EXPECT_FALSE(q->isVisible());
  }
  EXPECT_TRUE(f.requests("mfaAction").empty());

  // The rotation asks first; "Отмена" sends nothing.
  dialog->codeField()->setText(" 654321 ");
  dialog->rotateButton()->click();
  auto* question = prompt<ChoiceDialog>(dialog.get());
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->windowTitle(), "Перевыпустить резервные коды?");
  question->cancelButton()->click();
  // A request sent by mistake would need a moment to show up, so the event loop runs briefly
  // before the check.
  spinFor(30);
  EXPECT_TRUE(f.requests("mfaAction").empty());

  // A refused turning off keeps the fields and says why.
  dialog->codeField()->setText(" abcd-efgh ");
  dialog->mainButton()->click();
  ASSERT_TRUE(settles(*dialog));
  EXPECT_EQ(dialog->message(), userTextForCode("invalid factor"));
  EXPECT_EQ(dialog->passwordField()->text(), "pw");
  // An unknown state reads as false here and as true after the success, so it fails both checks.
  EXPECT_TRUE(dialog->enabled().value_or(false));
  dialog->mainButton()->click();
  ASSERT_TRUE(settles(*dialog));
  // Turning off asks no question, so each press sent one request, with the code trimmed.
  auto fields = fieldsOf(f);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1]["code"], "abcd-efgh");
  EXPECT_FALSE(dialog->enabled().value_or(true));
  EXPECT_TRUE(shows(dialog.get(), "Защита выключена"));
  EXPECT_TRUE(dialog->passwordField()->text().isEmpty());
}

TEST(AccountMfa, AFailedStatusReadLeavesOnlyClose) {
  // Without a status the dialog cannot tell which flow applies, so it offers no action at all.
  AccountFixture f(J(R"([{"op":"mfaStatus","actions":[{"error":"factor unavailable"}]}])"));
  auto dialog = show(std::make_unique<AccountMfaDialog>(*f.session));
  ASSERT_TRUE(settles(*dialog));
  EXPECT_EQ(dialog->message(), QString::fromUtf8(AccountMfaDialog::kUnavailableText));
  EXPECT_FALSE(dialog->mainButton()->isVisibleTo(dialog.get()));
  EXPECT_FALSE(dialog->rotateButton()->isVisibleTo(dialog.get()));
  EXPECT_FALSE(dialog->passwordField()->isVisibleTo(dialog.get()));
  EXPECT_EQ(dialog->closeButton()->text(), "Закрыть");
  dialog->closeButton()->click();
  EXPECT_FALSE(dialog->isVisible());
}

}  // namespace
}  // namespace kiv::test
