// "Мои устройства" on the scripted fake worker: what each status shows, the
// request lines of each operation, its failure texts and the recovery key.

#include <QApplication>
#include <QClipboard>

#include "account/account_security.h"
#include "account/dialog_parts.h"
#include "account_test_support.h"

namespace kiv::test {
namespace {

using account::ChoiceDialog;
using account::DeviceInput;

// The expected texts are UTF-8 literals, so the tests turn them into QString with fromUtf8 before
// comparing. Through fromLatin1, which is fine for the ASCII object names, each Cyrillic letter
// would become two wrong characters.
const char* kNewDevice =
    "Включи ключ аккаунта на компьютере, которым уже пользуешься. Собеседники смогут "
    "автоматически доверять новым устройствам, которые ты подтвердишь.";
const char* kConfirmHere = "Подтверди этот компьютер со старого ПК или ключом восстановления.";
const char* kConfirmed = "Этот компьютер подтверждён.";

// A missing label and a hidden one both give "<hidden>", which keeps them apart from a shown label
// with empty text: the status with an empty code must give "" here. isVisibleTo(root) asks about
// visibility within root, so the answer does not depend on root itself being on screen.
QString label(QWidget* root, const char* name) {
  auto* l = root->findChild<QLabel*>(QString::fromLatin1(name));
  return l && l->isVisibleTo(root) ? l->text() : QStringLiteral("<hidden>");
}

// setText replaces what the field holds, so submitting twice to the same prompt does not join the
// two texts. The ASSERT leaves this helper and not the calling test: with a null prompt the
// failure is recorded, nothing is typed, and the test goes on with its next line.
void submit(DeviceInput* input, const QString& text) {
  ASSERT_NE(input, nullptr);
  input->field()->setText(text);
  input->submitButton()->click();
}

// A single dialog is taken through all the statuses instead of a new one for each. That also
// proves that the line, the code and the buttons of the previous status go away when the next
// answer comes in.
TEST(AccountSecurityDialog, EachStatusShowsItsLineCodeAndControls) {
  struct Case {
    const char* status;
    const char* line;
    const char* code;
    // The copy button is off only for a code that is present and empty. With the code absent or
    // null the dialog falls back to the session's own "ABCD" and can copy that, while an empty
    // string is taken as it stands and leaves nothing to copy.
    bool copyEnabled;
    QStringList shown;
    // The two lists need not cover every button. The fifth and sixth statuses name neither the
    // create nor the replace button, so the test makes no claim about those two there.
    QStringList hidden;
  };
  const QString enable = "Включить ключ аккаунта", approve = "Подтвердить новый компьютер",
                create = "Создать ключ восстановления", replace = "Заменить ключ восстановления",
                recover = "Ввести ключ восстановления", lost = "Старое устройство и ключ потеряны";
  // The order matters at the end: the clipboard check after the loop expects "Q1", the code of the
  // last status. A case added behind it has to change that expectation too.
  const std::vector<Case> cases = {
      // No code in the answer: the session's own device code.
      {R"({})", kNewDevice, "ABCD", true, {enable}, {approve, create, replace, recover, lost}},
      {R"({"configured":true,"confirmed":true,"canApprove":true,"hasRecovery":true,"code":"K7Q2"})",
       kConfirmed,
       "K7Q2",
       true,
       {approve, replace},
       {enable, create, recover, lost}},
      {R"({"configured":true,"confirmed":true,"canApprove":true,"code":null})",
       kConfirmed,
       "ABCD",
       true,
       {approve, create},
       {enable, replace, recover, lost}},
      // Approval is honoured only on a confirmed computer.
      {R"({"configured":true,"confirmed":false,"canApprove":true,"code":""})",
       kConfirmHere,
       "",
       false,
       {recover, lost},
       {enable, approve, create, replace}},
      // Only an exact true counts.
      {R"({"configured":true,"confirmed":"true","canApprove":1,"code":"Z9"})",
       kConfirmHere,
       "Z9",
       true,
       {recover, lost},
       {enable, approve}},
      {R"({"configured":true,"confirmed":true,"code":"Q1"})",
       kConfirmed,
       "Q1",
       true,
       {recover},
       {enable, approve, lost}},
  };
  Json statuses = Json::array();
  for (const auto& c : cases) statuses.push_back(answer(J(c.status)));
  Json rules = Json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // One single-use rule per status, in table order, makes the i-th read receive the i-th answer.
    // The request count after the loop confirms that each status cost exactly one read.
    rules.push_back(once("accountSecurity", Json::array({statuses[i]})));
  }
  AccountFixture f(rules);
  auto dialog = show(std::make_unique<AccountSecurityDialog>(*f.session));
  EXPECT_EQ(dialog->windowTitle(), "Мои устройства");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].status);
    // Showing the dialog already reads the first status, so the button is pressed from the second
    // case on. A press at i = 0 would use up the second answer and shift every later expectation
    // by one.
    if (i > 0) button(dialog.get(), "Обновить статус")->click();
    ASSERT_TRUE(settles(*dialog));
    EXPECT_EQ(label(dialog.get(), "statusLine"), QString::fromUtf8(cases[i].line));
    EXPECT_EQ(label(dialog.get(), "deviceCode"), QString::fromUtf8(cases[i].code));
    auto* copy = dialog->findChild<QPushButton*>();
    for (auto* b : dialog->findChildren<QPushButton*>()) {
      if (b->toolTip() == "Скопировать код") copy = b;
    }
    EXPECT_EQ(copy->isEnabled(), cases[i].copyEnabled);
    EXPECT_TRUE(shows(dialog.get(), "Код этого компьютера"));
    for (const auto& s : cases[i].shown)
      EXPECT_NE(button(dialog.get(), s), nullptr) << s.toStdString();
    for (const auto& h : cases[i].hidden)
      EXPECT_EQ(button(dialog.get(), h), nullptr) << h.toStdString();
    // An odd value, such as "true" as text or 1 as a number, is treated as not true and not as a
    // failed read, so no error text may appear.
    EXPECT_FALSE(dialog->message().has_value());
  }
  EXPECT_EQ(f.requests("accountSecurity").size(), cases.size());
  // The copy button puts the shown code on the clipboard.
  for (auto* b : dialog->findChildren<QPushButton*>()) {
    if (b->toolTip() == "Скопировать код") b->click();
  }
  EXPECT_EQ(QApplication::clipboard()->text(), "Q1");
}

TEST(AccountSecurityDialog, EnablingAsksPasswordThenFactorAndPassesThemOn) {
  // The empty status is served twice: on showing the dialog and after the cancelled attempt. The
  // third read follows the attempt that goes through and gets the confirmed status, on which the
  // enable button has to disappear. The factor status has no limit, since both attempts ask for
  // it.
  AccountFixture f(J(R"([
    {"op":"accountSecurity","times":2,"actions":[{"answer":{}}]},
    {"op":"accountSecurity","actions":[{"answer":{"configured":true,"confirmed":true}}]},
    {"op":"mfaStatus","actions":[{"answer":{"enabled":true}}]},
    {"op":"enableAccountSecurity","actions":[{"answer":null}]}])"));
  auto dialog = show(std::make_unique<AccountSecurityDialog>(*f.session));
  ASSERT_TRUE(settles(*dialog));

  // The first try: the factor prompt is cancelled, so nothing is enabled,
  // yet the status is read again and the dialog is idle.
  button(dialog.get(), "Включить ключ аккаунта")->click();
  auto* password = prompt<DeviceInput>(dialog.get());
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(password->windowTitle(), "Включить ключ аккаунта");
  EXPECT_EQ(password->field()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(password->field()->placeholderText(), "Пароль KIV");
  // White space alone does not close it.
  submit(password, "   ");
  EXPECT_TRUE(password->isVisible());
  submit(password, "  secret pw  ");
  auto* factor = prompt<DeviceInput>(dialog.get());
  ASSERT_NE(factor, nullptr);
  EXPECT_EQ(factor->windowTitle(), "Подтверди действие");
  EXPECT_EQ(factor->field()->placeholderText(), "Код приложения или резервный код");
  EXPECT_EQ(factor->field()->echoMode(), QLineEdit::Password);
  // The password has been taken and the factor status answered, but the operation is still running
  // while it waits for this second prompt. The dialog becomes idle only after the prompt is
  // answered or cancelled.
  EXPECT_TRUE(dialog->busy());
  factor->cancelButton()->click();
  ASSERT_TRUE(settles(*dialog));
  EXPECT_TRUE(f.requests("enableAccountSecurity").empty());
  EXPECT_EQ(f.requests("accountSecurity").size(), 2u);
  EXPECT_FALSE(dialog->message().has_value());

  ASSERT_NE(button(dialog.get(), "Включить ключ аккаунта"), nullptr);

  button(dialog.get(), "Включить ключ аккаунта")->click();
  submit(prompt<DeviceInput>(dialog.get()), "  secret pw  ");
  submit(prompt<DeviceInput>(dialog.get()), " 654321 ");
  ASSERT_TRUE(settles(*dialog));
  const auto enables = f.requests("enableAccountSecurity");
  ASSERT_EQ(enables.size(), 1u);
  // Spaces may be part of a password, so it goes out with them, and trimming it would send a
  // different secret. The factor loses its outer blanks: " 654321 " becomes "654321". Blanks alone
  // are refused as a password all the same, as the first try showed.
  EXPECT_EQ(enables[0]["password"], "  secret pw  ");
  EXPECT_EQ(enables[0]["factor"], "654321");
  EXPECT_EQ(f.requests("accountSecurity").size(), 3u);
  EXPECT_EQ(button(dialog.get(), "Включить ключ аккаунта"), nullptr);
  EXPECT_EQ(label(dialog.get(), "statusLine"), QString::fromUtf8(kConfirmed));
}

TEST(AccountSecurityDialog, PasswordOperationsSendPasswordAsTypedAndFactorTrimmed) {
  // The first factor status says a factor is needed and is served once; every later read of it
  // fails. The first reset therefore asks for two inputs and the second for the password alone.
  AccountFixture f(J(R"([
    {"op":"accountSecurity","actions":[{"answer":{"configured":true}}]},
    {"op":"mfaStatus","times":1,"actions":[{"answer":{"enabled":true}}]},
    {"op":"mfaStatus","actions":[{"error":"unavailable"}]},
    {"op":"resetAccountSecurity","actions":[{"answer":null}]}])"));
  auto dialog = show(std::make_unique<AccountSecurityDialog>(*f.session));
  ASSERT_TRUE(settles(*dialog));

  button(dialog.get(), "Старое устройство и ключ потеряны")->click();
  auto* password = prompt<DeviceInput>(dialog.get());
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(password->windowTitle(), "Заменить ключ аккаунта?");
  EXPECT_EQ(password->submitButton()->text(), "Заменить ключ");
  EXPECT_TRUE(shows(password,
                    "Используй только если старое устройство и ключ восстановления потеряны. "
                    "Собеседникам понадобится подтвердить новый ключ. Старые сообщения могут "
                    "остаться недоступны на этом ПК."));
  submit(password, " pw with spaces ");
  submit(prompt<DeviceInput>(dialog.get()), "  123 456 ");
  ASSERT_TRUE(settles(*dialog));
  auto resets = f.requests("resetAccountSecurity");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0]["password"], " pw with spaces ");
  // Only the outer blanks are cut: "  123 456 " is sent as "123 456", with the space inside kept.
  EXPECT_EQ(resets[0]["factor"], "123 456");

  // A failed factor status read does not stop the operation: it runs
  // without a factor.
  button(dialog.get(), "Старое устройство и ключ потеряны")->click();
  submit(prompt<DeviceInput>(dialog.get()), "pw");
  ASSERT_TRUE(settles(*dialog));
  resets = f.requests("resetAccountSecurity");
  ASSERT_EQ(resets.size(), 2u);
  // The field is left out of the request altogether. An empty string in its place would also fail
  // this check.
  EXPECT_FALSE(resets[1].contains("factor"));
  EXPECT_FALSE(dialog->message().has_value());
}

TEST(AccountSecurityDialog, FailuresShowTheirTextAndKeepTheStatus) {
  // The good status is served once, for showing the dialog, and every later read fails. A read
  // after the refused code would therefore replace the expected message with the text of the
  // failed read.
  AccountFixture f(J(R"([
    {"op":"accountSecurity","times":1,"actions":[{"answer":{"configured":true,"confirmed":true,"canApprove":true,"code":"C1"}}]},
    {"op":"accountSecurity","actions":[{"error":"account security unavailable"}]},
    {"op":"confirmOwnDevice","times":1,"actions":[{"error":"code mismatch"}]},
    {"op":"recoverAccount","actions":[{"error":"recovery key rejected"}]}])"));
  auto dialog = show(std::make_unique<AccountSecurityDialog>(*f.session));
  ASSERT_TRUE(settles(*dialog));

  button(dialog.get(), "Подтвердить новый компьютер")->click();
  auto* code = prompt<DeviceInput>(dialog.get());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->field()->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(code->field()->placeholderText(), "Код с нового компьютера");
  EXPECT_TRUE(shows(code, "Введи код, который видишь в «Мои устройства» на своём новом ПК."));
  submit(code, " AB12 CD34 ");
  ASSERT_TRUE(settles(*dialog));
  ASSERT_EQ(f.requests("confirmOwnDevice").size(), 1u);
  EXPECT_EQ(f.requests("confirmOwnDevice")[0]["code"], " AB12 CD34 ");
  // message() is an optional, and comparing it with a plain QString is false when it is empty. One
  // line thus checks both that a message is there and what it says.
  EXPECT_EQ(dialog->message(), QString("Код устройства не совпал."));
  // After a failed action the status is not read again and stays on screen.
  EXPECT_EQ(f.requests("accountSecurity").size(), 1u);
  EXPECT_EQ(label(dialog.get(), "deviceCode"), "C1");
  EXPECT_EQ(label(dialog.get(), "message"), "Код устройства не совпал.");

  // A failed status read shows its own text, never a password error.
  button(dialog.get(), "Обновить статус")->click();
  ASSERT_TRUE(settles(*dialog));
  EXPECT_EQ(dialog->message(), userTextForCode("account security unavailable"));
  EXPECT_EQ(label(dialog.get(), "statusLine"), QString::fromUtf8(kConfirmed));

  // Cancelling an input sends nothing and shows nothing.
  button(dialog.get(), "Подтвердить новый компьютер")->click();
  prompt<DeviceInput>(dialog.get())->cancelButton()->click();
  // The event loop needs some turns here. A request sent by mistake after the cancel would
  // otherwise show up after the count below had been taken, and the test would pass wrongly.
  spinFor(50);
  EXPECT_EQ(f.requests("confirmOwnDevice").size(), 1u);
  EXPECT_FALSE(dialog->busy());
}

TEST(AccountSecurityDialog, RecoveryKeyIsShownOnceCopyableAndWipedOnClose) {
  // The first status has no "hasRecovery", so the dialog offers to create a key. The status read
  // after the creation has it, and from then on the dialog offers to replace the key.
  AccountFixture f(J(R"([
    {"op":"accountSecurity","times":1,"actions":[{"answer":{"configured":true,"confirmed":true,"canApprove":true,"code":"C1"}}]},
    {"op":"accountSecurity","actions":[{"answer":{"configured":true,"confirmed":true,"canApprove":true,"hasRecovery":true,"code":"C1"}}]},
    {"op":"createRecoveryKey","actions":[{"answer":"EsTb 9kQz Lm2P"}]},
    {"op":"replaceRecoveryKey","actions":[{"answer":"Nw4x Hh7R Ty0U"}]}])"));
  auto dialog = show(std::make_unique<AccountSecurityDialog>(*f.session));
  ASSERT_TRUE(settles(*dialog));
  EXPECT_FALSE(shows(dialog.get(), "Сохрани ключ восстановления в надёжном месте."));

  button(dialog.get(), "Создать ключ восстановления")->click();
  ASSERT_TRUE(settles(*dialog));
  EXPECT_EQ(dialog->recoveryKey(), QString("EsTb 9kQz Lm2P"));
  EXPECT_TRUE(shows(dialog.get(), "Сохрани ключ восстановления в надёжном месте."));
  // This pointer is used to the end of the test: after the refresh, the replacement and the
  // closing. The dialog therefore has to keep one label and change its text, as a rebuilt label
  // would leave the pointer dangling.
  auto* key = dialog->findChild<QLabel*>("recoveryKey");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->text(), "EsTb 9kQz Lm2P");
  // With QLabel's automatic format a text that looks like markup would be drawn as rich text and
  // not character by character. Plain text shows the key exactly.
  EXPECT_EQ(key->textFormat(), Qt::PlainText);
  EXPECT_TRUE(key->textInteractionFlags() & Qt::TextSelectableByMouse);
  QAbstractButton* copy = nullptr;
  for (auto* b : dialog->findChildren<QPushButton*>()) {
    if (b->toolTip() == "Скопировать ключ") copy = b;
  }
  ASSERT_NE(copy, nullptr);
  copy->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "EsTb 9kQz Lm2P");
  // It stays through a status refresh; the entry now replaces.
  button(dialog.get(), "Обновить статус")->click();
  ASSERT_TRUE(settles(*dialog));
  EXPECT_EQ(key->text(), "EsTb 9kQz Lm2P");
  // The key is passed along so that it stays out of the picture. The check after it makes sure
  // that taking the picture left the label with the full key.
  screenshotWithoutSecrets(dialog.get(), "account_security", {"EsTb 9kQz Lm2P"});
  EXPECT_EQ(key->text(), "EsTb 9kQz Lm2P");

  // Replacing asks first; cancelling sends nothing.
  button(dialog.get(), "Заменить ключ восстановления")->click();
  auto* question = prompt<ChoiceDialog>(dialog.get());
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->windowTitle(), "Заменить ключ восстановления?");
  EXPECT_TRUE(shows(question, "Старый ключ перестанет открывать хранилище ключей KIV."));
  question->cancelButton()->click();
  spinFor(50);
  EXPECT_TRUE(f.requests("replaceRecoveryKey").empty());
  button(dialog.get(), "Заменить ключ восстановления")->click();
  question = prompt<ChoiceDialog>(dialog.get());
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->confirmButton()->text(), "Заменить");
  question->confirmButton()->click();
  ASSERT_TRUE(settles(*dialog));
  EXPECT_EQ(f.requests("replaceRecoveryKey").size(), 1u);
  EXPECT_EQ(key->text(), "Nw4x Hh7R Ty0U");

  // Closing takes the key out of the dialog.
  button(dialog.get(), "Закрыть")->click();
  // The key lives in two places, the dialog's own value and the label's text, and both have to be
  // emptied. The closed dialog object still exists here, which is why the test can look into it.
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_FALSE(dialog->recoveryKey().has_value());
  EXPECT_TRUE(key->text().isEmpty());
}

TEST(AccountSecurityDialog, RecoveryKeyTypedWithSpacesIsPassedAsTypedAndClosingCancelsPrompts) {
  AccountFixture f(J(R"([
    {"op":"accountSecurity","actions":[{"answer":{"configured":true}}]},
    {"op":"recoverAccount","actions":[{"answer":null}]}])"));
  auto dialog = show(std::make_unique<AccountSecurityDialog>(*f.session));
  ASSERT_TRUE(settles(*dialog));
  button(dialog.get(), "Ввести ключ восстановления")->click();
  auto* input = prompt<DeviceInput>(dialog.get());
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->windowTitle(), "Восстановить доступ");
  EXPECT_EQ(input->field()->echoMode(), QLineEdit::Password);
  submit(input, " key words ");
  ASSERT_TRUE(settles(*dialog));
  ASSERT_EQ(f.requests("recoverAccount").size(), 1u);
  EXPECT_EQ(f.requests("recoverAccount")[0]["key"], " key words ");

  // A prompt still open when the dialog closes is closed with it and runs nothing.
  button(dialog.get(), "Ввести ключ восстановления")->click();
  input = prompt<DeviceInput>(dialog.get());
  ASSERT_NE(input, nullptr);
  // The field is filled first so that closing the dialog is what stops the request. With an empty
  // field the prompt would have had nothing to send anyway.
  input->field()->setText("typed");
  dialog->reject();
  spinFor(50);
  EXPECT_EQ(f.requests("recoverAccount").size(), 1u);
  // Closed prompts may still exist as children until they are deleted, so the test asks whether
  // they are visible and not whether they are gone.
  for (auto* p : dialog->findChildren<DeviceInput*>()) EXPECT_FALSE(p->isVisible());
}

}  // namespace
}  // namespace kiv::test
