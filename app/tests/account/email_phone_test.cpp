// "Почта для входа", the phone and the invitation dialogs on the scripted
// fake worker: the request lines, the checks and the failure texts.

#include "account/account_email.h"
#include "account/account_phone.h"
#include "account_test_support.h"

namespace kiv::test {
namespace {

// Collects the visible address labels with their check marks; hidden ones are left out, so a
// comparison covers what the user sees.
QStringList addressRows(QWidget* dialog) {
  QStringList out;
  for (auto* l : dialog->findChildren<QLabel*>("address")) {
    if (l->isVisibleTo(dialog)) out << l->text();
  }
  return out;
}

// Walks through both stages of linking: asking for the letter, then confirming with password and
// factor. The first confirmation is scripted to fail once, so the retry with the same verification
// is covered too.
TEST(AccountEmailDialog, LinksAnAddressWithThePasswordAndFactor) {
  AccountFixture f(J(R"([
    {"op":"accountEmail","actions":[{"answer":["anna@kiv.test"]}]},
    {"op":"mfaStatus","actions":[{"answer":{"enabled":true}}]},
    {"op":"invitationAvailable","actions":[{"answer":true}]},
    {"op":"phoneStatus","actions":[{"answer":{"available":true,"phoneSuffix":"42"}}]},
    {"op":"requestAccountEmail","actions":[{"answer":{"sid":"S","secret":"X"}}]},
    {"op":"confirmAccountEmail","times":1,"actions":[{"error":"invalid email verification"}]},
    {"op":"confirmAccountEmail","actions":[{"answer":["anna@kiv.test","work@kiv.test"]}]}])"));
  auto dialog = show(std::make_unique<AccountEmailDialog>(*f.session));
  EXPECT_EQ(dialog->windowTitle(), "Почта для входа");
  ASSERT_TRUE(settles(*dialog));
  // The invitation and phone rows are waited for separately, as an idle dialog does not yet prove
  // that their answers are in.
  ASSERT_TRUE(spinUntil([&] { return dialog->inviteButton()->isVisibleTo(dialog.get()); }));
  ASSERT_TRUE(spinUntil([&] { return dialog->phoneButton()->isVisibleTo(dialog.get()); }));
  EXPECT_EQ(dialog->phoneButton()->text(), "Номер телефона\n•••• 42");
  EXPECT_EQ(addressRows(dialog.get()), QStringList({"✓ anna@kiv.test"}));
  EXPECT_EQ(dialog->submitButton()->text(), "Отправить письмо");

  dialog->emailField()->setText("  work@kiv.test ");
  dialog->submitButton()->click();
  ASSERT_TRUE(settles(*dialog));
  EXPECT_EQ(f.requests("requestAccountEmail")[0]["email"], "work@kiv.test");
  EXPECT_EQ(dialog->submitButton()->text(), "Привязать");
  // The address is locked while a verification is pending, so what is confirmed stays the address
  // the letter went to.
  EXPECT_FALSE(dialog->emailField()->isEnabled());
  ASSERT_TRUE(dialog->factorField()->isVisibleTo(dialog.get()));
  // An empty password: nothing, and no message.
  dialog->submitButton()->click();
  EXPECT_FALSE(dialog->message().has_value());
  EXPECT_TRUE(f.requests("confirmAccountEmail").empty());

  // The factor is on and left empty: it goes as an empty text.
  dialog->passwordField()->setText(" pw ");
  dialog->submitButton()->click();
  ASSERT_TRUE(settles(*dialog));
  EXPECT_EQ(dialog->message(), userTextForCode("invalid email verification"));
  // A refused confirmation keeps the verification, so no new letter is needed, but clears the
  // password, which is why it is typed again below.
  EXPECT_TRUE(dialog->verification().has_value());
  EXPECT_TRUE(dialog->passwordField()->text().isEmpty());
  dialog->passwordField()->setText(" pw ");
  dialog->factorField()->setText(" 123456 ");
  dialog->submitButton()->click();
  ASSERT_TRUE(settles(*dialog));
  const auto confirms = f.requests("confirmAccountEmail");
  // Two, not three: the click with the empty password sent nothing. Both attempts carry the same
  // sid and secret.
  ASSERT_EQ(confirms.size(), 2u);
  for (const auto& c : confirms) {
    EXPECT_EQ(c["sid"], "S");
    EXPECT_EQ(c["secret"], "X");
    EXPECT_EQ(c["password"], " pw ");
  }
  EXPECT_EQ(confirms[0]["factor"], "");
  EXPECT_EQ(confirms[1]["factor"], "123456");
  EXPECT_EQ(dialog->message(), QString::fromUtf8(AccountEmailDialog::kLinkedText));
  EXPECT_EQ(addressRows(dialog.get()), QStringList({"✓ anna@kiv.test", "✓ work@kiv.test"}));
  // After success the form is back at its first stage, empty and open for another address.
  EXPECT_TRUE(dialog->emailField()->text().isEmpty());
  EXPECT_TRUE(dialog->emailField()->isEnabled());
}

// A failed factor status counts as no factor: the field stays hidden and the confirmation goes out
// without a "factor" key, whereas a factor left empty is sent as an empty text. The invitation and
// phone requests have no rule of their own here, and their rows must not appear.
TEST(AccountEmailDialog, WithoutAFactorNoneIsSentAndOptionalRowsStayHidden) {
  AccountFixture f(J(R"([
    {"op":"accountEmail","actions":[{"answer":[]}]},
    {"op":"mfaStatus","actions":[{"error":"factor unavailable"}]},
    {"op":"requestAccountEmail","actions":[{"answer":{"sid":"S"}}]},
    {"op":"confirmAccountEmail","actions":[{"answer":["a@kiv.test"]}]}])"));
  auto dialog = show(std::make_unique<AccountEmailDialog>(*f.session));
  ASSERT_TRUE(settles(*dialog));
  // That something stays hidden cannot be waited for, so late answers get 50 ms to arrive before
  // the check.
  spinFor(50);
  EXPECT_FALSE(dialog->phoneButton()->isVisibleTo(dialog.get()));
  EXPECT_FALSE(dialog->inviteButton()->isVisibleTo(dialog.get()));
  dialog->emailField()->setText("a@kiv.test");
  dialog->submitButton()->click();
  ASSERT_TRUE(settles(*dialog));
  EXPECT_FALSE(dialog->factorField()->isVisibleTo(dialog.get()));
  dialog->passwordField()->setText("pw");
  dialog->submitButton()->click();
  ASSERT_TRUE(settles(*dialog));
  ASSERT_EQ(f.requests("confirmAccountEmail").size(), 1u);
  EXPECT_FALSE(f.requests("confirmAccountEmail")[0].contains("factor"));
}

// The address list is loaded first; when it fails, the factor status is not asked for at all.
TEST(AccountEmailDialog, AFailedListShowsItsText) {
  AccountFixture f(J(R"([{"op":"accountEmail","actions":[{"error":"unavailable"}]}])"));
  auto dialog = show(std::make_unique<AccountEmailDialog>(*f.session));
  ASSERT_TRUE(settles(*dialog));
  EXPECT_EQ(dialog->message(), QString::fromUtf8(AccountEmailDialog::kLoadFailedText));
  EXPECT_TRUE(f.requests("mfaStatus").empty());
}

// Each rule matches the exact fields of one step, and the later ones also need the challenge of
// the step before. Reaching step 2 therefore shows that number, code and challenge "c1" were sent
// correctly, and closing shows the same for "c2".
TEST(AccountPhoneDialog, ThreeStepsWithTheirChecks) {
  AccountFixture f(J(R"([
    {"op":"phoneAction","match":{"fields":{"action":"requestEmail","number":"+4915112345678"}},"actions":[{"answer":{"challenge":"c1"}}]},
    {"op":"phoneAction","match":{"fields":{"action":"requestSms","number":"+4915112345678","challenge":"c1","code":"1234"}},"actions":[{"answer":{"challenge":"c2"}}]},
    {"op":"phoneAction","match":{"fields":{"action":"confirm","challenge":"c2","code":"9876543210"}},"actions":[{"answer":{"phoneSuffix":"78"}}]}])"));
  auto dialog = show(std::make_unique<AccountPhoneDialog>(*f.session));
  EXPECT_EQ(dialog->windowTitle(), "Подтвердить номер телефона");
  // In order: no plus, a zero after the plus, 7 digits, and 16 digits. The number used below has
  // 13.
  for (const char* bad : {"4915112345678", "+0123456789", "+1234567", "+1234567890123456"}) {
    dialog->numberField()->setText(bad);
    dialog->submitButton()->click();
    EXPECT_EQ(dialog->message(), QString("Введи номер с плюсом и кодом страны.")) << bad;
  }
  // The rule holds the number without spaces, so this step succeeds only if they are trimmed.
  dialog->numberField()->setText(" +4915112345678 ");
  EXPECT_EQ(dialog->submitButton()->text(), "Получить код на почту");
  dialog->submitButton()->click();
  ASSERT_TRUE(settles(*dialog));
  ASSERT_EQ(dialog->step(), 1) << dialog->message().value_or("").toStdString();
  EXPECT_FALSE(dialog->numberField()->isEnabled());
  EXPECT_EQ(dialog->codeField()->placeholderText(), "Код с подтверждённой почты");
  EXPECT_EQ(dialog->submitButton()->text(), "Отправить SMS");
  // 3 and 11 digits are refused here, while the codes accepted below have 4 and 10.
  for (const char* bad : {"123", "12345678901"}) {
    dialog->codeField()->setText(bad);
    dialog->submitButton()->click();
    EXPECT_EQ(dialog->message(), QString("Введи код подтверждения.")) << bad;
  }
  dialog->codeField()->setText("1234");
  dialog->submitButton()->click();
  ASSERT_TRUE(settles(*dialog));
  ASSERT_EQ(dialog->step(), 2);
  EXPECT_EQ(dialog->codeField()->placeholderText(), "Код из SMS");
  // The field is emptied between the steps, so the code from the mail cannot be sent as the one
  // from the SMS.
  EXPECT_TRUE(dialog->codeField()->text().isEmpty());
  dialog->codeField()->setText("9876543210");
  dialog->submitButton()->click();
  // The last step closes the dialog, so the test waits for it to hide. The test still owns it,
  // which keeps suffix() and result() readable.
  ASSERT_TRUE(spinUntil([&] { return !dialog->isVisible(); }));
  EXPECT_EQ(dialog->suffix(), QString("78"));
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

// The code goes to the inviting user's own confirmed mail, not to the recipient; only after it is
// entered does the invitation go out.
TEST(AccountInvitationDialog, CodeThenInvitation) {
  AccountFixture f(J(R"([
    {"op":"requestInvitationCode","actions":[{"answer":{"challenge":"ic"}}]},
    {"op":"sendAccountInvitation","actions":[{"answer":null}]}])"));
  auto dialog = show(std::make_unique<AccountInvitationDialog>(*f.session));
  EXPECT_EQ(dialog->windowTitle(), "Пригласить в KIV");
  // With no recipient the click must send nothing.
  dialog->submitButton()->click();
  EXPECT_TRUE(f.requests("requestInvitationCode").empty());
  dialog->recipientField()->setText(" bob@kiv.test ");
  dialog->submitButton()->click();
  ASSERT_TRUE(settles(*dialog));
  EXPECT_EQ(f.requests("requestInvitationCode")[0]["email"], "bob@kiv.test");
  EXPECT_EQ(dialog->submitButton()->text(), "Отправить приглашение");
  EXPECT_TRUE(shows(dialog.get(), "Введи код из письма на твою подтверждённую почту."));
  // Five digits are stopped by the dialog itself; the single request counted below confirms that
  // this try never reached the worker.
  dialog->codeField()->setText("12345");
  dialog->submitButton()->click();
  EXPECT_EQ(dialog->message(), QString("Введи шесть цифр из письма."));
  dialog->codeField()->setText(" 123456 ");
  dialog->submitButton()->click();
  ASSERT_TRUE(settles(*dialog));
  ASSERT_TRUE(dialog->sent());
  const auto sends = f.requests("sendAccountInvitation");
  ASSERT_EQ(sends.size(), 1u);
  // The recipient is sent again with the code, trimmed as in the first request.
  EXPECT_EQ(sends[0]["email"], "bob@kiv.test");
  EXPECT_EQ(sends[0]["challenge"], "ic");
  EXPECT_EQ(sends[0]["code"], "123456");
  EXPECT_TRUE(shows(dialog.get(), "Приглашение отправлено."));
  // Once the invitation is sent the button is gone, so it cannot be sent a second time from this
  // dialog.
  EXPECT_FALSE(dialog->submitButton()->isVisibleTo(dialog.get()));
}

}  // namespace
}  // namespace kiv::test
