/*
 * Exercises the home page from the sign-in form to the closing of the session, using real widgets
 * and a scripted worker program. A test loads the JSON rules, builds the page through home(),
 * spins the event loop until the page is no longer busy, then clicks and types as a user would.
 * Results are read from the visible texts, the page's message and notifiers, and the requests the
 * worker got. The link parsing functions are also checked directly with a table. The fake is
 * declared before the page, so it outlives the page that uses its paths and its worker.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QClipboard>
#include <QImage>
#include <QLayout>

#include "session_test_support.h"
#include "shell/home_screen.h"
#include "shell/sign_in_links.h"
#include "ui/theme.h"
#include "update/release_updates.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// The same account answers both login and sync, and some tests pass it as the restore answer as
// well, so the page sees one identity throughout.
const char* kAccount = R"({"user":"@anna:kiv","code":"ABCD EFGH"})";

// Builds the worker's script. With the default "null" the restore finds no account and the page
// stays on the form; with kAccount the page comes up signed in. The login rules are picked by
// password: "wrong" gives an error, "odd" gives a string where an account object belongs, and any
// other password succeeds.
std::string signInRules(const std::string& restoreAnswer = "null") {
  return R"([{"op":"restore","actions":[{"answer":)" + restoreAnswer + R"(}]},
             {"op":"login","match":{"password":"wrong"},"actions":[{"error":"invalid username"}]},
             {"op":"login","match":{"password":"odd"},"actions":[{"answer":"not an account"}]},
             {"op":"login","actions":[{"answer":)" +
         std::string(kAccount) + R"(}]},
             {"op":"chatState","actions":[{"store":1}]},
             {"op":"sync","actions":[{"answer":{"account":)" +
         std::string(kAccount) + R"(,"rooms":[]}}]}])";
}

// Creates and shows the page at a fixed 900 by 700, with its data under the fake's own directory.
// The page has no parent, so the returned pointer owns it. Passing another program lets a test
// make the worker fail to start.
std::unique_ptr<OrvoHome> home(FakeWorker& fake, std::optional<QString> startLink = std::nullopt,
                               QString program = QStringLiteral(KIV_FAKE_WORKER)) {
  OrvoHome::Options options;
  options.dataDirectory = fake.path(QStringLiteral("kiv-worker-v1"));
  options.workerProgram = program;
  auto page = std::make_unique<OrvoHome>(startLink, nullptr, options);
  page->resize(900, 700);
  page->show();
  return page;
}

// Looks a widget up by object name and type, so the names set in the page are part of what these
// tests depend on. The result is null when either does not match.
template <typename T>
T* child(QWidget* page, const char* name) {
  return page->findChild<T*>(QString::fromLatin1(name));
}

// Collects what a user could read: labels that are not empty, push buttons, and the placeholders
// of the line edits, not what was typed into them. Tool buttons are not included. The list is
// sorted, so the order in which the page creates its widgets does not matter.
QStringList visibleTexts(QWidget* page) {
  QStringList out;
  for (auto* label : page->findChildren<QLabel*>()) {
    if (label->isVisibleTo(page) && !label->text().isEmpty()) out << label->text();
  }
  for (auto* button : page->findChildren<QPushButton*>()) {
    if (button->isVisibleTo(page)) out << button->text();
  }
  for (auto* edit : page->findChildren<QLineEdit*>()) {
    if (edit->isVisibleTo(page)) out << edit->placeholderText();
  }
  out.sort();
  return out;
}

// Takes a copy so that a const list can be passed. Expected texts go through the same sort as
// visibleTexts and can be written in reading order.
QStringList sorted(QStringList list) {
  list.sort();
  return list;
}

// Replaces the whole text at once and sends no key events. Submitting is a separate step, by
// returnPressed or a click.
void type(QLineEdit* edit, const QString& text) { edit->setText(text); }

}  // namespace

TEST(HomeScreen, SignInFormShowsItsRussianTexts) {
  FakeWorker fake;
  ui::Theme::applyApplicationWide();
  fake.rules(J(signInRules()));
  auto page = home(fake);
  // The page is busy from its construction until the restore is answered, and the sign-in button
  // stays hidden for that time so that the form does not flash up for a user who is already signed
  // in.
  EXPECT_TRUE(page->busy());
  EXPECT_FALSE(child<QPushButton>(page.get(), "signIn")->isVisibleTo(page.get()));
  ASSERT_TRUE(spinUntil([&] { return !page->busy(); }));
  EXPECT_FALSE(page->signedIn());
  const QStringList expected = {"KIV",
                                "Личная переписка",
                                "Логин или почта",
                                "Пароль",
                                "Войти",
                                "Регистрация по почте",
                                "Ввести код двухфакторной защиты",
                                "Войти по коду из письма",
                                "У меня есть код приглашения"};
  EXPECT_EQ(visibleTexts(page.get()).join(" | ").toStdString(),
            sorted(expected).join(" | ").toStdString());

  child<QPushButton>(page.get(), "mode")->click();
  // click() also works on a button that is not visible. The expected list below has neither the
  // two-factor field nor its button, so pressing it in registration mode must not bring the field
  // up.
  child<QPushButton>(page.get(), "showFactor")->click();
  const QStringList registering = {
      "KIV",   "Личная переписка", "Логин или почта",     "Пароль", "Одноразовый код регистрации",
      "Войти", "Создать аккаунт",  "Регистрация по почте"};
  EXPECT_EQ(visibleTexts(page.get()).join(" | ").toStdString(),
            sorted(registering).join(" | ").toStdString());
  // The paste button is a tool button and so is missing from visibleTexts; its tooltip is checked
  // on its own.
  EXPECT_EQ(child<QToolButton>(page.get(), "paste")->toolTip(), "Вставить код или ссылку");
  child<QPushButton>(page.get(), "mode")->click();

  // Lets the pending layout and style changes take effect before the picture is taken.
  QCoreApplication::processEvents();
  const QImage shot = page->grab().toImage();
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  ASSERT_TRUE(shot.save(QStringLiteral(KIV_SCREENSHOT_DIR "/sign_in_form.png")));
  // Something was drawn besides the background.
  QSet<QRgb> colours;
  // Every fourth pixel in both directions is enough: at 900 by 700 that is 225 by 175, or 39375
  // samples. More than 8 different colours means that text and controls were painted, not just a
  // flat background.
  for (int y = 0; y < shot.height(); y += 4) {
    for (int x = 0; x < shot.width(); x += 4) colours.insert(shot.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 8);
}

TEST(HomeScreen, SignInFailuresKeepThePasswordAndSuccessShowsTheAccount) {
  FakeWorker fake;
  fake.rules(J(signInRules()));
  auto page = home(fake);
  ASSERT_TRUE(spinUntil([&] { return !page->busy(); }));
  auto* login = child<QLineEdit>(page.get(), "login");
  auto* password = child<QLineEdit>(page.get(), "password");
  // The spaces are there on purpose: the request must carry "anna", while the field keeps what the
  // user typed.
  type(login, "  anna ");
  type(password, "wrong");
  emit password->returnPressed();
  EXPECT_TRUE(page->busy());
  page->authenticate();  // dropped while busy
  ASSERT_TRUE(spinUntil([&] { return !page->busy(); }));
  // The worker's "invalid username" is not shown as it stands but turned into a Russian sentence
  // that states the rule for logins.
  EXPECT_EQ(page->message().value_or("").toStdString(),
            "Логин должен содержать 3–30 строчных латинских букв, цифр или знаков . _ = -.");
  EXPECT_EQ(password->text(), "wrong");
  // A count of one proves that the second authenticate() call, made while the first was in flight,
  // sent nothing.
  EXPECT_EQ(fake.requests("login").size(), 1u);
  EXPECT_EQ(fake.requests("login")[0]["username"], "anna");

  // A successful answer that is not an account object must end like a failure, with the general
  // text and the page ready for another try.
  type(password, "odd");
  child<QPushButton>(page.get(), "signIn")->click();
  ASSERT_TRUE(spinUntil([&] { return !page->busy(); }));
  EXPECT_EQ(page->message().value_or("").toStdString(), OrvoHome::kSignInFailedText);

  type(password, "right");
  child<QPushButton>(page.get(), "showFactor")->click();
  auto* factor = child<QLineEdit>(page.get(), "factor");
  EXPECT_TRUE(factor->isVisibleTo(page.get()));
  // The two-factor code is trimmed like the login: " 123456 " goes out as "123456".
  type(factor, " 123456 ");
  emit factor->returnPressed();
  ASSERT_TRUE(spinUntil([&] { return page->signedIn(); }));
  // The password is wiped once sign-in has succeeded; after the failures above it was left in
  // place for another attempt. The login stays as typed.
  EXPECT_TRUE(password->text().isEmpty());
  EXPECT_EQ(login->text(), "  anna ");
  EXPECT_EQ(fake.requests("login").back()["factor"], "123456");
  EXPECT_EQ(child<QLabel>(page.get(), "account")->text(), "@anna:kiv");
  EXPECT_EQ(child<QLabel>(page.get(), "deviceCode")->text(), "ABCD EFGH");
  // Plain text keeps QLabel from reading an account name as markup, which its automatic format
  // would do for text that looks like HTML.
  EXPECT_EQ(child<QLabel>(page.get(), "account")->textFormat(), Qt::PlainText);
}

TEST(HomeScreen, ALoginNameGivenToTheRunIsFilledInAndNothingElse) {
  FakeWorker fake;
  fake.rules(J(signInRules()));
  // The variable is set just for the construction of the page and removed right after it. The name
  // must therefore be read by then, and the second page below starts without it.
  qputenv("KIV_SIGN_IN_LOGIN", " anna ");
  auto page = home(fake);
  qunsetenv("KIV_SIGN_IN_LOGIN");
  ASSERT_TRUE(spinUntil([&] { return !page->busy(); }));
  EXPECT_EQ(child<QLineEdit>(page.get(), "login")->text(), "anna");
  EXPECT_TRUE(child<QLineEdit>(page.get(), "password")->text().isEmpty());
  // Filling in the name must not start a sign-in by itself.
  EXPECT_TRUE(fake.requests("login").empty());
  // Without the setting the field starts empty.
  auto plain = home(fake);
  EXPECT_TRUE(child<QLineEdit>(plain.get(), "login")->text().isEmpty());
}

TEST(HomeScreen, RegistrationNeedsACodeAndSendsNoFactor) {
  FakeWorker fake;
  fake.rules(J(signInRules()));
  auto page = home(fake);
  ASSERT_TRUE(spinUntil([&] { return !page->busy(); }));
  child<QPushButton>(page.get(), "showFactor")->click();
  // A two-factor code is typed before the switch to registration, so that the last check can show
  // it is not carried over into the request.
  type(child<QLineEdit>(page.get(), "factor"), "999999");
  child<QPushButton>(page.get(), "mode")->click();
  ASSERT_TRUE(page->registerMode());
  type(child<QLineEdit>(page.get(), "login"), "newuser");
  type(child<QLineEdit>(page.get(), "password"), "long password 1");
  // With no invitation code the attempt stops in the page: the message appears and the worker gets
  // no request.
  child<QPushButton>(page.get(), "second")->click();
  EXPECT_EQ(page->message().value_or("").toStdString(), OrvoHome::kMissingCodeText);
  EXPECT_TRUE(fake.requests("login").empty());

  // The field accepts a whole invitation link as well as a bare code. The part after "#" is what
  // must reach the worker, here "Abc_123".
  type(child<QLineEdit>(page.get(), "inviteCode"), "https://kiv.chat/invite#Abc_123");
  emit child<QLineEdit>(page.get(), "inviteCode")->returnPressed();
  ASSERT_TRUE(spinUntil([&] { return page->signedIn(); }));
  auto logins = fake.requests("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["code"], "Abc_123");
  EXPECT_FALSE(logins[0].contains("factor"));
}

TEST(HomeScreen, LinksAreRouted) {
  FakeWorker fake;
  fake.rules(J(signInRules()));
  // The start link is applied during construction, so the mode, the code and the message are
  // already there while the restore is still running.
  auto page = home(fake, QStringLiteral("kivchat://register/#CODE-1"));
  EXPECT_TRUE(page->registerMode());
  EXPECT_EQ(child<QLineEdit>(page.get(), "inviteCode")->text(), "CODE-1");
  EXPECT_EQ(page->message().value_or("").toStdString(), OrvoHome::kCodeFilledText);
  ASSERT_TRUE(spinUntil([&] { return !page->busy(); }));

  // A call link counts as an action only in the exact form id/accept. One without the action and
  // one with a further segment both leave the notifier empty.
  page->applyInvite("kivchat://call/toast1");
  page->applyInvite("kivchat://call/toast1/accept/x");
  EXPECT_FALSE(page->callActionNotifier()->value());
  page->applyInvite("kivchat://call/toast1/accept");
  EXPECT_EQ(page->callActionNotifier()->value(), "kivchat://call/toast1/accept");
  page->applyInvite("kivchat://server/abc");
  EXPECT_EQ(page->serverInviteNotifier()->value(), "kivchat://server/abc");
  // Logins are lower-cased on the way in, so "Anna.K" is handed on as "anna.k".
  page->applyInvite("kivchat://profile/Anna.K");
  EXPECT_EQ(page->profileLinkNotifier()->value(), "anna.k");

  // A profile link is a valid link but holds no registration code, so pasting it gives the same
  // message as text without any code.
  QApplication::clipboard()->setText("kivchat://profile/anna");
  page->pasteCode();
  EXPECT_EQ(page->message().value_or("").toStdString(), OrvoHome::kNoCodeInClipboardText);
}

TEST(HomeScreen, StartFailureLeavesTheFormUsable) {
  FakeWorker fake;
  // No rules are loaded because no worker ever runs. The failed start has to end the busy state,
  // or the form would stay locked with no answer to wait for.
  auto page = home(fake, std::nullopt, fake.path("no-such-worker"));
  ASSERT_TRUE(spinUntil([&] { return !page->busy(); }));
  EXPECT_EQ(page->message().value_or("").toStdString(), OrvoHome::kStartFailedText);
  EXPECT_TRUE(child<QPushButton>(page.get(), "signIn")->isEnabled());
}

TEST(SignInLinks, ProfileAndRegistrationLinks) {
  const auto a = [](int n) { return QString(n, QChar('a')); };
  // 102400 characters, far above both limits, for the rows that test length under every link
  // shape.
  const QString huge = a(100 * 1024);
  const std::nullopt_t none = std::nullopt;
  // Both parsers run on each row, so a row also checks that a profile link is not taken for a code
  // and a code is not taken for a login.
  struct Case {
    QString text;
    std::optional<QString> login;
    std::optional<QString> code;
  };
  const Case cases[] = {
      {" https://kiv.chat/invite/#profile=Ann_a ", "ann_a", none},
      {"https://kiv.chat/invite?x=1#profile=anna", none, none},
      {"https://evil.example/invite#profile=anna", none, none},
      {"kivchat://profile/an", none, none},
      {"kivchat://profile/anna/more", none, none},
      {"kivchat://profile/anna#x", none, none},
      {" abc-DEF_1 ", none, "abc-DEF_1"},
      {"kivchat://register/#xyz", none, "xyz"},
      {"kivchat://register/#bad code", none, none},
      {"https://kiv.chat:8443/invite#abc", none, none},
      // The default port of https counts as no port.
      {"https://kiv.chat:443/invite#abc", none, "abc"},
      {"https://kiv.chat:443/invite#profile=anna", "anna", none},
      {"kivchat://register:443/#abc", none, none},
      // Logins of 3 to 30 characters, codes of 1 to 64: one more is refused.
      {"kivchat://profile/" + a(3), a(3), none},
      {"kivchat://profile/" + a(30), a(30), none},
      {"kivchat://profile/" + a(31), none, none},
      {"https://kiv.chat/invite#profile=" + a(30).toUpper(), a(30), none},
      {"https://kiv.chat/invite#profile=" + a(31), none, none},
      {a(64), none, a(64)},
      {a(65), none, none},
      {"https://kiv.chat/invite#" + a(64), none, a(64)},
      {"https://kiv.chat/invite#" + a(65), none, none},
      {"kivchat://register/#" + a(65), none, none},
      // A very long text is no link and no code, whatever its shape.
      {huge, none, none},
      {" " + huge + " ", none, none},
      {"kivchat://profile/" + huge, none, none},
      {"https://kiv.chat/invite#profile=" + huge, none, none},
      {"https://kiv.chat/invite#" + huge, none, none},
      {"https://kiv.chat/" + huge + "#abc", none, none},
  };
  for (const Case& c : cases) {
    // The text is cut to 60 characters in the failure output because some rows are over 100 KB
    // long.
    EXPECT_EQ(profileLogin(c.text), c.login) << c.text.left(60).toStdString();
    EXPECT_EQ(registrationCode(c.text), c.code) << c.text.left(60).toStdString();
  }
  // Typed text that is no login goes on as typed, however long.
  EXPECT_EQ(kivRecipient("@" + a(30)), a(30));
  // With 31 characters after the "@" this is one over the limit for a login, so the sign is not
  // stripped and the text comes back unchanged.
  EXPECT_EQ(kivRecipient("@" + a(31)), "@" + a(31));
  EXPECT_EQ(kivRecipient(huge), huge);
}

TEST(HomeScreen, HostExitClosesTheSessionFirst) {
  FakeWorker fake;
  // Restoring straight into an account skips the form. The wait below also covers stateLoaded(),
  // because the closing write checked at the end is about that state.
  fake.rules(J(signInRules(kAccount)));
  auto page = home(fake);
  ASSERT_TRUE(spinUntil([&] { return page->signedIn() && page->session()->stateLoaded(); }));
  bool done = false;
  // The continuation must run after the session has closed, which takes turns of the event loop.
  // The flag is captured by reference and the test waits for it before leaving the scope.
  page->hostExit([&] { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_TRUE(page->session()->isClosed());
  EXPECT_FALSE(page->session()->hasWorker());
  // The closing write went out before the worker's input was closed.
  EXPECT_TRUE(fake.requests("chatState").back().contains("state"));
}

TEST(HomeScreen, TheToolbarsUpdateIconClosesTheSessionBeforeTheRestart) {
  FakeWorker fake;
  fake.rules(J(signInRules(kAccount)));
  auto page = home(fake);
  ASSERT_TRUE(spinUntil([&] { return page->signedIn() && page->session()->stateLoaded(); }));
  // Between the profile and the settings, and no space while no update is known.
  auto* update = page->findChild<WindowsUpdateButton*>();
  ASSERT_NE(update, nullptr);
  auto* toolbar = page->findChild<QWidget*>(QStringLiteral("toolbar"));
  ASSERT_NE(toolbar, nullptr);
  QStringList order;
  // Direct children come in the toolbar's child order, not by their position on screen. The update
  // button is noted under a name of its own, and tool buttons by their tooltips.
  for (auto* item : toolbar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (item == update) order << QStringLiteral("update");
    if (auto* b = qobject_cast<QToolButton*>(item)) order << b->toolTip();
  }
  const qsizetype at = order.indexOf(QStringLiteral("update"));
  // indexOf gives -1 when the button is missing. Requiring more than 0 rules that out and also
  // makes sure there is a neighbour on the left to look at.
  ASSERT_GT(at, 0);
  EXPECT_EQ(order.value(at - 1), QStringLiteral("Мой профиль"));
  EXPECT_EQ(order.value(at + 1), QStringLiteral("Настройки"));
  // Zero width keeps the neighbours together as if the button were not there.
  EXPECT_EQ(update->width(), 0);

  bool done = false;
  // The helper returns a function that takes the restart step as its argument. It is called at
  // once here, and the step may run only when the session has closed.
  closeSessionBeforeExit(page->session())([&] { done = true; });
  ASSERT_TRUE(spinUntil([&] { return done; }));
  EXPECT_TRUE(page->session()->isClosed());
  // Without a session the restart goes ahead at once.
  done = false;
  closeSessionBeforeExit(nullptr)([&] { done = true; });
  // No spinning here: with a null session the step must have run before the call returned.
  EXPECT_TRUE(done);
}

// The form at a large, a middle and a small window: fields and buttons of
// one height in the theme's styles, the paste button drawn from the icon
// font, and nothing moving when a message or the progress bar shows.
TEST(HomeScreen, SignInFormLooksTheSameAtEverySizeAndHoldsStill) {
  FakeWorker fake;
  ui::Theme::applyApplicationWide();
  fake.rules(J(signInRules()));
  auto page = home(fake);
  ASSERT_TRUE(spinUntil([&] { return !page->busy(); }));
  auto* login = child<QLineEdit>(page.get(), "login");
  auto* signIn = child<QPushButton>(page.get(), "signIn");
  auto* second = child<QPushButton>(page.get(), "second");
  // The "kind" property is what tells the theme's styles the buttons apart, so checking it pins
  // the look without comparing colours.
  EXPECT_EQ(signIn->property("kind").toString(), "filled");
  EXPECT_EQ(second->property("kind").toString(), "outline");
  EXPECT_EQ(child<QPushButton>(page.get(), "mode")->property("kind").toString(), "text");
  auto* paste = child<QToolButton>(page.get(), "paste");
  EXPECT_TRUE(paste->text().isEmpty());
  EXPECT_FALSE(paste->icon().isNull());

  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  const QList<QPair<QSize, const char*>> sizes = {{{1600, 1000}, "sign_in_1600x1000.png"},
                                                  {{700, 560}, "sign_in_700x560.png"},
                                                  {{420, 380}, "sign_in_420x380.png"}};
  for (const auto& [size, file] : sizes) {
    // A resize reaches the inner layouts through events, so the geometry is read after they have
    // been processed.
    page->resize(size);
    QCoreApplication::processEvents();
    EXPECT_EQ(login->height(), ui::metrics::kControlHeight) << file;
    EXPECT_EQ(signIn->height(), login->height()) << file;
    EXPECT_EQ(second->height(), login->height()) << file;
    // The column is centred and the fields span it.
    const QWidget* form = child<QWidget>(page.get(), "signInForm");
    EXPECT_EQ(login->width(), form->layout()->contentsRect().width()) << file;
    // The form is 425 wide at most and shrinks with its parent: a content area of 900 gives 425,
    // one of 400 gives 400.
    EXPECT_EQ(form->width(), std::min(425, form->parentWidget()->layout()->contentsRect().width()))
        << file;
    // One pixel of tolerance, because the centre of a rectangle is rounded to whole pixels and an
    // odd and an even width cannot match exactly.
    EXPECT_NEAR(form->geometry().center().x(), form->parentWidget()->rect().center().x(), 1)
        << file;
    const QImage shot = page->grab().toImage();
    EXPECT_EQ(shot.size(), size);
    EXPECT_TRUE(shot.save(QStringLiteral(KIV_SCREENSHOT_DIR "/") + QString::fromLatin1(file)));
  }

  page->resize(900, 700);
  QCoreApplication::processEvents();
  const QWidget* form = child<QWidget>(page.get(), "signInForm");
  // Measured relative to the form, so this catches a shift of the fields within it, such as a
  // message pushing them down.
  const auto where = [&] { return login->mapTo(form, QPoint()); };
  const QPoint before = where();
  const QPoint modeBefore = child<QPushButton>(page.get(), "mode")->mapTo(form, QPoint());
  // A message under the form, and then the sign-in in flight, move nothing.
  QApplication::clipboard()->setText(QStringLiteral("no code here"));
  // Registration mode is entered for the paste and left again below, so that the position is
  // compared in the same mode in which it was first taken. The clipboard text has spaces in it and
  // so is no code, which makes the message appear.
  child<QPushButton>(page.get(), "mode")->click();
  child<QToolButton>(page.get(), "paste")->click();
  ASSERT_TRUE(page->message().has_value());
  QCoreApplication::processEvents();
  child<QPushButton>(page.get(), "mode")->click();
  QCoreApplication::processEvents();
  EXPECT_EQ(where(), before);
  // The password "wrong" selects the failing login rule, so one attempt gives both states to
  // check: the progress bar while it runs and the message after it.
  type(child<QLineEdit>(page.get(), "password"), "wrong");
  page->authenticate();
  ASSERT_TRUE(page->busy());
  QCoreApplication::processEvents();
  EXPECT_EQ(where(), before);
  EXPECT_TRUE(page->grab().toImage().save(QStringLiteral(KIV_SCREENSHOT_DIR "/sign_in_busy.png")));
  ASSERT_TRUE(spinUntil([&] { return !page->busy(); }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(page->message().has_value());
  EXPECT_EQ(where(), before);
  // For the mode button only the height is compared; its horizontal place is left free.
  EXPECT_EQ(child<QPushButton>(page.get(), "mode")->mapTo(form, QPoint()).y(), modeBefore.y());
  EXPECT_TRUE(
      page->grab().toImage().save(QStringLiteral(KIV_SCREENSHOT_DIR "/sign_in_message.png")));
}
