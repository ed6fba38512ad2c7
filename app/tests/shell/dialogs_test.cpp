// The chats screen's dialogs and menus on real widgets, driven against the
// scripted fake worker: the settings menu, the chat actions menu, clearing,
// deleting and leaving, new chats, groups and links, the people directory,
// profiles, the contact panel and the folder editor.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>

#include "chat/call_history.h"
#include "chat/chat_dialogs.h"
#include "session_test_support.h"
#include "shell/chat_list_model.h"
#include "shell/chat_menu.h"
#include "shell/chat_row_delegate.h"
#include "shell/chats_screen.h"
#include "shell/contact_panel.h"
#include "shell/contact_profile.h"
#include "shell/folder_editor.h"
#include "shell/home_screen.h"
#include "shell/new_chat.h"
#include "shell/people_directory.h"
#include "shell/settings_menu.h"
#include "shell/shell_dialogs.h"
#include "shell/sign_in_links.h"
#include "ui/panels.h"
#include "ui/theme.h"

using namespace kiv;
using namespace kiv::test;

// Drives the chat screen's dialogs and menus on live Qt widgets and checks what the user sees,
// what the session stores and which requests reach a scripted worker. Most tests build a Screen,
// which loads rulesText into the fake worker, starts the home window and waits for the room list.
// A test then triggers an action, fetches the dialog with Screen::dialog, acts on it and spins the
// event loop until the state, notice or request appears. The ShellDialogs hooks and the clipboard
// are shared by the whole process, so a replaced hook is put back or cleared afterwards. PrintTo
// makes failed QString comparisons readable.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Spliced into both the restore and the sync answers, so the two describe the same account. The
// own handle shown in the settings menu comes from this user id, which differs from the peer
// "@anna.k" of the room called "Анна".
const char* kAccount = R"({"user":"@anna:kiv","code":"ABCD EFGH"})";

// Twelve rooms, and Screen waits for exactly that number, so a room added or removed here needs
// the count there changed too. Six are joined one-to-one chats, which the pin test needs: five
// fill the limit and the sixth is refused. "!lena:kiv" is only an invitation and "!secret:kiv" has
// the server as its parent; tests rely on both.
const char* kRooms = R"([
  {"id":"!anna:kiv","name":"Анна","encrypted":true,"membership":"join","peer":"@anna.k:kiv"},
  {"id":"!mom:kiv","name":"Мама","encrypted":true,"membership":"join","peer":"@mama:kiv"},
  {"id":"!old:kiv","name":"Старый чат","encrypted":true,"membership":"join","peer":"@old:kiv"},
  {"id":"!work:kiv","name":"Работа","encrypted":true,"membership":"join","group":true},
  {"id":"!club:kiv","name":"Книжный клуб","encrypted":true,"membership":"join","group":true},
  {"id":"!srv:kiv","name":"Сервер","encrypted":true,"membership":"join","server":true,"group":true},
  {"id":"!secret:kiv","name":"тайный","encrypted":true,"membership":"join","parent":"!srv:kiv"},
  {"id":"!saved:kiv","name":"Избранное","encrypted":true,"membership":"join","saved":true},
  {"id":"!lena:kiv","name":"Лена","encrypted":true,"membership":"invite","peer":"@lena:kiv"},
  {"id":"!p1:kiv","name":"П1","encrypted":true,"membership":"join","peer":"@p1:kiv"},
  {"id":"!p2:kiv","name":"П2","encrypted":true,"membership":"join","peer":"@p2:kiv"},
  {"id":"!p3:kiv","name":"П3","encrypted":true,"membership":"join","peer":"@p3:kiv"}])";

// The false under chatArchive means archived without coming back on a new message; the menu test
// checks this before using "!old:kiv". The activity numbers put Анна before Мама before Работа.
// The folder names "!gone:kiv", which is not in kRooms, to test how the folder editor treats an
// unknown room.
const char* kState = R"({
  "chatArchive":{"!old:kiv":false},
  "chatActivity":{"!anna:kiv":300,"!mom:kiv":200,"!work:kiv":100},
  "chatFolders":[{"id":"fam","name":"Семья","rooms":["!mom:kiv","!gone:kiv","!anna:kiv"]}]})";

// Builds the worker's script as one JSON array. The extra rules are pasted in directly after the
// opening bracket, so a non-empty string must end with a comma. They stand before the defaults,
// and narrower matches stand before catch-alls, because tests count on the earlier rule winning:
// an extra failing "directory" rule hides the three default ones. The first chatState request gets
// kState and later ones get null, as that first rule is limited to one use.
std::string rulesText(const std::string& extra) {
  return std::string("[") + extra + R"({"op":"restore","actions":[{"answer":)" + kAccount +
         R"(}]},
    {"op":"chatState","times":1,"actions":[{"answer":)" +
         kState + R"(}]},
    {"op":"chatState","actions":[{"answer":null}]},
    {"op":"setPinnedChats","actions":[{"answer":null}]},
    {"op":"organizer","actions":[{"answer":null}]},
    {"op":"groupInfo","match":{"room":"!work:kiv"},"actions":[{"answer":{"members":[],"owner":true}}]},
    {"op":"groupInfo","actions":[{"answer":{"members":[],"owner":false}}]},
    {"op":"leave","actions":[{"answer":null}]},
    {"op":"deleteCommunity","actions":[{"answer":null}]},
    {"op":"clearOrvo","actions":[{"answer":{"through":1234}}]},
    {"op":"invite","actions":[{"answer":"!new:kiv"}]},
    {"op":"introduce","actions":[{"answer":{"delivered":false,"room":"!intro:kiv"}}]},
    {"op":"createGroup","actions":[{"answer":"!group:kiv"}]},
    {"op":"createServer","actions":[{"answer":"!srv2:kiv"}]},
    {"op":"directory","match":{"endpoint":"people","username":"boris"},
     "actions":[{"answer":{"matrix_id":"@boris:kiv","display_name":"Борис <b>","bio":""}}]},
    {"op":"directory","match":{"endpoint":"people"},"actions":[{"answer":null}]},
    {"op":"directory","match":{"endpoint":"profile"},
     "actions":[{"answer":{"matrix_id":"@anna:kiv","display_name":"Анна","bio":"Привет","discoverable":true}}]},
    {"op":"sync","actions":[{"answer":{"account":)" +
         kAccount + R"(,"rooms":)" + kRooms + R"(}}]}])";
}

// Holds one running home window together with the worker it talks to. The fake is declared first
// because it owns the directory and rules the window uses, so it must outlive the window. The
// chats pointer is borrowed from home and is valid only while home lives.
struct Screen {
  FakeWorker fake;
  std::unique_ptr<OrvoHome> home;
  Chats* chats = nullptr;

  // Starts the window and waits until it is usable. The rules are loaded before the window exists,
  // so even its first request finds an answer. A timeout is only recorded as a failure and leaves
  // chats possibly null, which is why tests assert on chats before going on.
  explicit Screen(const std::string& extraRules = "") {
    // This switch is static and would carry over into later tests, so the destructor takes it
    // back.
    ui::Theme::setAnimationsOverride(false);
    fake.rules(Json::parse(rulesText(extraRules)));
    OrvoHome::Options options;
    // The data directory lies under the fake's own path, which keeps the test's files apart from a
    // real profile.
    options.dataDirectory = fake.path(QStringLiteral("kiv-worker-v1"));
    options.workerProgram = QStringLiteral(KIV_FAKE_WORKER);
    home = std::make_unique<OrvoHome>(std::nullopt, nullptr, options);
    ui::Theme::applyApplicationWide();
    ui::Theme::apply(home.get());
    home->resize(1100, 720);
    home->show();
    // The order of the conditions matters: the session is dereferenced only after chats() has
    // returned something. Waiting for the stored state as well as the rooms keeps tests from
    // reading archive, folder or activity data too early.
    EXPECT_TRUE(spinUntil([&] {
      return home->chats() && home->session()->stateLoaded() &&
             home->session()->rooms().size() == 12;
    }));
    chats = home->chats();
  }
  ~Screen() {
    // The window goes first, while the fake worker is still there and the animation override still
    // holds. Left to the members' own destruction, the window would outlive the override.
    home.reset();
    ui::Theme::setAnimationsOverride(std::nullopt);
  }
  OrvoSession& session() { return *home->session(); }
  // Looks the room up afresh on each call and returns it by value. An unknown id records a failure
  // and yields an empty Room, so the test goes on instead of stopping here.
  Room room(const QString& id) {
    for (const auto& r : session().rooms())
      if (r.id == id) return r;
    ADD_FAILURE() << "no room " << id.toStdString();
    return {};
  }
  // Waits for a visible child of the window with that type and returns it, or null on timeout, so
  // callers should assert on the result. Hidden dialogs are skipped because a closed one may still
  // exist while its successor opens. If several are visible, the last one in findChildren order is
  // returned.
  template <typename T>
  T* dialog() {
    T* found = nullptr;
    spinUntil([&] {
      for (auto* d : home->findChildren<T*>())
        if (d->isVisible()) found = d;
      return found != nullptr;
    });
    return found;
  }
  // Waits until no dialog of that kind is shown.
  template <typename T>
  bool closed() {
    // Succeeds at once if there was no such dialog. A hidden dialog counts as closed even if its
    // object still exists, so success here does not mean it was destroyed.
    return spinUntil([&] {
      for (auto* d : home->findChildren<T*>())
        if (d->isVisible()) return false;
      return true;
    });
  }
  // The list grows over the life of the Screen and is not reset between steps. Tests therefore
  // compare its size with the count so far, or take back() for the newest request.
  std::vector<Json> sent(const std::string& op) { return fake.requests(op); }
};

// Stricter than calling click() directly, which Qt silently ignores on a disabled button. The
// ASSERTs leave only this helper, not the calling test, so a null or disabled button is reported
// and the test then carries on.
void click(QAbstractButton* button) {
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
  button->click();
}

// Turns menu entries into comparable text. An entry with an empty value is a separator and becomes
// a dash, so the position of separators is checked along with the wording.
QStringList texts(const QList<ChatMenuEntry>& entries) {
  QStringList out;
  for (const auto& e : entries) out << (e.value.isEmpty() ? QStringLiteral("—") : e.text);
  return out;
}

// Spins briefly so that pending layout and painting are done before the widget is grabbed. The
// picture is not compared with anything; the test fails only if it cannot be saved.
void saveShot(QWidget* w, const char* name) {
  spinFor(30);
  QDir().mkpath(QStringLiteral(KIV_SCREENSHOT_DIR));
  EXPECT_TRUE(w->grab().toImage().save(QStringLiteral(KIV_SCREENSHOT_DIR "/") + name));
}

}  // namespace

// Checks plain functions without a window. A handle drops the server part, and a user id with no
// name gives an empty handle. The profile link also lowers the case, so "@Anna.K:kiv" ends in
// "anna.k".
TEST(ShellLinks, HandlesRecipientsAndProfileLinks) {
  EXPECT_EQ(kivHandle("@anna.k:kiv"), "@anna.k");
  EXPECT_EQ(kivHandle("boris"), "@boris");
  EXPECT_EQ(kivHandle("@:kiv"), "");
  EXPECT_EQ(kivProfileLink("@Anna.K:kiv"), "https://kiv.chat/invite#profile=anna.k");
  // Each row pairs typed text with the recipient expected from it. Accepted forms are reduced to a
  // bare login: "  @Boris_1  " loses its spaces and at sign and becomes "boris_1". Text that is
  // not accepted comes back unchanged rather than empty, so the two-letter "bo" link stays a whole
  // link.
  struct Case {
    const char* typed;
    const char* peer;
  } cases[] = {
      {"  @Boris_1  ", "boris_1"},
      {"kivchat://profile/Boris", "boris"},
      {"https://kiv.chat/invite#profile=boris", "boris"},
      {"https://kiv.chat/invite/#profile=boris", "boris"},
      {"@boris:matrix.org", "@boris:matrix.org"},  // a full user id goes as typed
      // Look-alike hosts and shapes are not profile links: passed on as typed.
      {"https://kiv.chat.evil.example/invite#profile=boris",
       "https://kiv.chat.evil.example/invite#profile=boris"},
      {"https://evil.example/kiv.chat/invite#profile=boris",
       "https://evil.example/kiv.chat/invite#profile=boris"},
      {"http://kiv.chat/invite#profile=boris", "http://kiv.chat/invite#profile=boris"},
      {"https://user@kiv.chat/invite#profile=boris", "https://user@kiv.chat/invite#profile=boris"},
      {"https://kiv.chat:444/invite#profile=boris", "https://kiv.chat:444/invite#profile=boris"},
      {"kivchat://profile/bo", "kivchat://profile/bo"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kivRecipient(c.typed), c.peer) << c.typed;
}

TEST(ChatMenu, EntriesPerKindOfChat) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  OrvoSession& session = s.session();
  // These two lines check the fixture, not the menu. The expected entries for "!old:kiv" make
  // sense only while the chat is archived with the policy that keeps it there.
  ASSERT_TRUE(session.isArchived(s.room("!old:kiv")));
  ASSERT_FALSE(session.returnsFromArchive(s.room("!old:kiv")));
  // The three entries offered while a chat is not muted. Once it is muted, a single entry to turn
  // notifications on takes their place, as the check after "forever" shows.
  const QString mute3 = "Без звука на час|Без звука до завтра|Без звука бессрочно";
  // One row per kind of chat, with its entries joined by a bar. Only one-to-one chats can be
  // pinned, the server gets "read all" in place of archiving, and the saved chat has neither pin
  // nor archive. An archived chat swaps the archive entry for restoring and for its return policy.
  struct Case {
    const char* room;
    QString entries;
  } cases[] = {
      {"!anna:kiv", "Закрепить чат|В архив…|" + mute3 + "|—|Очистить историю…|Удалить чат…"},
      {"!work:kiv",
       "В архив…|" + mute3 + "|—|Фото…|Очистить историю…|Покинуть или удалить группу…"},
      {"!srv:kiv",
       "Прочитать все каналы|" + mute3 + "|—|Фото…|Очистить историю…|Покинуть или удалить сервер…"},
      {"!saved:kiv", mute3 + "|—|Очистить историю…|Удалить чат…"},
      {"!old:kiv", "Закрепить чат|Вернуть из архива|Возврат из архива…|" + mute3 +
                       "|—|Очистить историю…|Удалить чат…"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(texts(chatMenuEntries(session, s.room(c.room))).join('|'), c.entries) << c.room;

  // Pinned and muted: the entries follow; the menu widget shows the same.
  s.chats->roomAction(s.room("!anna:kiv"), "pinChat");
  s.chats->roomAction(s.room("!anna:kiv"), "forever");
  EXPECT_TRUE(session.isChatPinned(s.room("!anna:kiv")));
  EXPECT_TRUE(session.muted(s.room("!anna:kiv")));
  // The row's menu button shows the crossed-out bell while muted.
  auto* model = s.chats->listModel();
  // The session has the new state at once, but the list model may follow later through the event
  // loop, so the model is polled. The row is looked up again on every try because pinning can move
  // it. The next check makes sure that another chat's row did not change with it.
  ASSERT_TRUE(spinUntil([&] {
    return model->index(model->rowOfRoom("!anna:kiv")).data(ChatListModel::MutedRole).toBool();
  }));
  EXPECT_FALSE(model->index(model->rowOfRoom("!mom:kiv")).data(ChatListModel::MutedRole).toBool());
  EXPECT_EQ(texts(chatMenuEntries(session, s.room("!anna:kiv"))).mid(0, 3),
            (QStringList{"Открепить чат", "В архив…", "Включить уведомления"}));
  // Built without a parent, so the unique_ptr is its owner. The menu must offer the same entries
  // in the same order as chatMenuEntries, since the tests above check only that list.
  std::unique_ptr<QMenu> menu(s.chats->buildRoomMenu(s.room("!anna:kiv"), nullptr));
  QStringList shown;
  for (auto* a : menu->actions()) shown << (a->isSeparator() ? QStringLiteral("—") : a->text());
  EXPECT_EQ(shown, texts(chatMenuEntries(session, s.room("!anna:kiv"))));
  menu->popup(s.chats->mapToGlobal(QPoint(200, 100)));
  ASSERT_TRUE(spinUntil([&] { return menu->isVisible(); }));
  saveShot(menu.get(), "chat_menu.png");
  menu->close();
  EXPECT_TRUE(spinUntil([&] { return !s.sent("setPinnedChats").empty(); }));
  EXPECT_EQ(s.sent("setPinnedChats").back()["rooms"], Json::parse(R"(["!anna:kiv"])"));

  // A click on a row's menu button opens the row's menu, not the chat.
  s.chats->selectRoom("!mom:kiv");
  auto* list = s.chats->listView();
  const QModelIndex work = model->index(model->rowOfRoom("!work:kiv"));
  const QRect row = list->visualRect(work);
  QPoint button;
  // Finds the button by asking the delegate itself, walking left from the row's right edge at mid
  // height. At the first hit x the click point becomes x - 4, which lies a little inside the
  // button and not on its border. This keeps the test independent of the button's exact size and
  // margins.
  for (int x = row.right(); x > row.left() && button.isNull(); --x)
    if (s.chats->rowDelegate()->menuHit(row, work, QPoint(x, row.center().y())))
      button = QPoint(x - 4, row.center().y());
  ASSERT_FALSE(button.isNull());
  // The click goes to the viewport because visualRect gives coordinates relative to it and not to
  // the list widget.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, button);
  QMenu* opened = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (opened = s.chats->findChild<QMenu*>("roomMenu")); }));
  EXPECT_TRUE(opened->actions().last()->text() == "Покинуть или удалить группу…");
  opened->close();
  EXPECT_EQ(s.chats->state().selectedRoom, "!mom:kiv");

  // Zero gives no badge text, and the number is capped above 99, so both sides of that border are
  // checked.
  EXPECT_EQ(unreadBadgeText(0), "");
  EXPECT_EQ(unreadBadgeText(99), "99");
  EXPECT_EQ(unreadBadgeText(100), "99+");
}

TEST(ChatMenu, EntriesActOnTheChat) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  OrvoSession& session = s.session();
  // One copy serves the whole test. Mute, archive and pin state are asked of the session with this
  // room as the key, so the copy does not go stale when they change.
  const Room mom = s.room("!mom:kiv");

  // Mutes: an hour on, until tomorrow's midnight, without end, and off.
  const QDateTime late(QDate(2026, 12, 31), QTime(23, 30));
  EXPECT_EQ(*muteEnd("tomorrow", late),
            QDateTime(QDate(2027, 1, 1), QTime(0, 0)).toMSecsSinceEpoch());
  EXPECT_EQ(*muteEnd("hour", late), late.toMSecsSinceEpoch() + 3'600'000);
  // No value here means a mute without an end, not the absence of a mute.
  EXPECT_FALSE(muteEnd("forever", late));
  s.chats->roomAction(mom, "hour");
  EXPECT_TRUE(session.muted(mom));
  s.chats->roomAction(mom, "off");
  EXPECT_FALSE(session.muted(mom));

  // Archive through the dialog: it opens on the stored policy; a radio answers at once.
  s.chats->roomAction(mom, "archive");
  auto* archive = s.dialog<ArchiveDialog>();
  ASSERT_NE(archive, nullptr);
  // Nothing is stored for this chat yet, so the dialog opens on returning with a new message.
  // Choosing the other radio archives the chat without a further confirmation, and the policy is
  // then read back from the session.
  EXPECT_TRUE(archive->findChild<QRadioButton*>("returnOnMessage")->isChecked());
  archive->findChild<QRadioButton*>("keep")->click();
  ASSERT_TRUE(spinUntil([&] { return session.isArchived(mom); }));
  EXPECT_FALSE(session.returnsFromArchive(mom));
  // The same dialog serves an archived chat, now opening on the stored choice. Cancelling must
  // leave that choice alone, which is checked after the dialog has closed.
  s.chats->roomAction(mom, "archivePolicy");
  archive = s.dialog<ArchiveDialog>();
  ASSERT_NE(archive, nullptr);
  EXPECT_TRUE(archive->findChild<QRadioButton*>("keep")->isChecked());
  archive->button("Отмена")->click();
  ASSERT_TRUE(s.closed<ArchiveDialog>());
  EXPECT_FALSE(session.returnsFromArchive(mom));
  s.chats->roomAction(mom, "restoreArchive");
  EXPECT_FALSE(session.isArchived(mom));

  // Pins stop at five one-to-one chats; the sixth is refused and the pins stay.
  for (const QString id : {"!anna:kiv", "!old:kiv", "!p1:kiv", "!p2:kiv", "!p3:kiv"})
    s.chats->roomAction(s.room(id), "pinChat");
  EXPECT_EQ(session.pinnedChats().size(), 5);
  EXPECT_TRUE(s.chats->noticeText().isEmpty());
  // With five pins set the menu still offers pinning; the limit is enforced only when the entry is
  // used, with a notice. The list is compared in full afterwards, so a refusal that dropped or
  // reordered an older pin would fail as well.
  EXPECT_EQ(texts(chatMenuEntries(session, mom)).first(), "Закрепить чат");
  s.chats->roomAction(mom, "pinChat");
  EXPECT_EQ(s.chats->noticeText(), "Можно закрепить до пяти личных чатов.");
  EXPECT_EQ(session.pinnedChats(),
            (QStringList{"!anna:kiv", "!old:kiv", "!p1:kiv", "!p2:kiv", "!p3:kiv"}));
  s.chats->roomAction(s.room("!p3:kiv"), "pinChat");  // unpinning is always possible
  EXPECT_EQ(session.pinnedChats().size(), 4);

  // A server's "read all" and the photo entry while no dialog is registered.
  const auto registeredAvatar = ShellDialogs::instance().communityAvatar;
  ShellDialogs::instance().communityAvatar = nullptr;
  s.chats->roomAction(s.room("!srv:kiv"), "markAll");
  s.chats->roomAction(s.room("!work:kiv"), "avatar");
  EXPECT_EQ(s.chats->noticeText(), "«Фото» пока недоступно.");
  // This replacement reports its result within the call itself, so the notice can be checked
  // without spinning the event loop.
  ShellDialogs::instance().communityAvatar = [](QWidget*, OrvoSession*, const Room&,
                                                std::function<void(std::optional<QString>)> done) {
    done(QString());
  };
  s.chats->roomAction(s.room("!work:kiv"), "avatar");
  EXPECT_EQ(s.chats->noticeText(), "Не удалось обновить фото.");
  ShellDialogs::instance().communityAvatar = registeredAvatar;
}

TEST(ChatMenu, ClearDeleteAndLeave) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  OrvoSession& session = s.session();

  // Clearing a one-to-one chat offers both sides; "У обоих" asks the worker.
  s.chats->selectRoom("!anna:kiv");
  s.chats->roomAction(s.room("!anna:kiv"), "clear");
  auto* confirm = s.dialog<HistoryConfirm>();
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->heading(), "Очистить историю чата?");
  // Only one-to-one chats offer clearing for both sides. The group further down must lack this
  // button altogether rather than show it disabled.
  ASSERT_NE(confirm->button("У обоих"), nullptr);
  saveShot(confirm, "clear_history.png");
  click(confirm->button("У обоих"));
  ASSERT_TRUE(spinUntil([&] { return s.sent("clearOrvo").size() == 1; }));
  EXPECT_EQ(s.sent("clearOrvo")[0]["room"], "!anna:kiv");
  // Clearing and deleting for both sides use the same request and differ only in "hide": false
  // here, true for the deletion below. Mixing them up would make a cleared chat vanish from the
  // list.
  EXPECT_EQ(s.sent("clearOrvo")[0]["hide"], false);

  // "Только у меня" clears locally; no request.
  s.chats->roomAction(s.room("!mom:kiv"), "clear");
  confirm = s.dialog<HistoryConfirm>();
  ASSERT_NE(confirm, nullptr);
  click(confirm->button("Только у меня"));
  // The dialog must be closed before the requests are counted; otherwise the unchanged count could
  // just mean that the choice had not been handled yet.
  ASSERT_TRUE(s.closed<HistoryConfirm>());
  EXPECT_EQ(s.sent("clearOrvo").size(), 1u);

  // Groups clear only for the user.
  s.chats->roomAction(s.room("!club:kiv"), "clear");
  confirm = s.dialog<HistoryConfirm>();
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->button("У обоих"), nullptr);
  click(confirm->button("Отмена"));
  ASSERT_TRUE(s.closed<HistoryConfirm>());

  // Deleting a one-to-one chat clears it for both and hides it; it is not left.
  s.chats->roomAction(s.room("!anna:kiv"), "delete");
  confirm = s.dialog<HistoryConfirm>();
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->heading(), "Удалить чат?");
  click(confirm->button("У обоих"));
  ASSERT_TRUE(spinUntil([&] { return s.sent("clearOrvo").size() == 2; }));
  EXPECT_EQ(s.sent("clearOrvo")[1]["hide"], true);
  EXPECT_TRUE(s.sent("leave").empty());

  // A member leaves a group: nothing is deleted for the others.
  s.chats->selectRoom("!club:kiv");
  s.chats->roomAction(s.room("!club:kiv"), "delete");
  // Which version opens depends on the groupInfo answer. The script says this user does not own
  // the club, so the dialog offers leaving and has no field for the name. "!work:kiv" is answered
  // with owner true and gets the deletion with a typed title.
  auto* community = s.dialog<CommunityConfirm>();
  ASSERT_NE(community, nullptr);
  EXPECT_EQ(community->heading(), "Покинуть группу?");
  EXPECT_EQ(community->nameField(), nullptr);
  click(community->confirmButton());
  ASSERT_TRUE(spinUntil([&] { return s.sent("leave").size() == 1; }));
  EXPECT_EQ(s.sent("leave")[0]["room"], "!club:kiv");
  EXPECT_TRUE(s.sent("deleteCommunity").empty());
  // Leaving the open chat must also clear the selection, or the screen would go on showing a room
  // the user is no longer in.
  ASSERT_TRUE(spinUntil([&] { return !s.chats->state().selectedRoom; }));

  // The owner types the title exactly: another case or an extra space keeps "Удалить" off.
  s.chats->roomAction(s.room("!work:kiv"), "delete");
  community = s.dialog<CommunityConfirm>();
  ASSERT_NE(community, nullptr);
  EXPECT_EQ(community->heading(), "Удалить группу для всех?");
  // The cases are a lower-case first letter, a trailing space, a leading space and an unfinished
  // title. The field must not be trimmed for the comparison, unlike the name fields of new groups
  // and folders.
  for (const char* wrong : {"работа", "Работа ", " Работа", "Рабо"}) {
    community->nameField()->setText(QString::fromUtf8(wrong));
    EXPECT_FALSE(community->confirmButton()->isEnabled()) << wrong;
  }
  // Return in the field is a second way to confirm, so it has to respect the disabled button too.
  QTest::keyClick(community->nameField(), Qt::Key_Return);  // refused: stays open
  EXPECT_TRUE(community->isVisible());
  community->nameField()->setText("Работа");
  saveShot(community, "delete_group.png");
  click(community->confirmButton());
  ASSERT_TRUE(spinUntil([&] { return s.sent("deleteCommunity").size() == 1; }));
  EXPECT_EQ(s.sent("deleteCommunity")[0]["room"], "!work:kiv");
  // The request carries the title as well as the room id.
  EXPECT_EQ(s.sent("deleteCommunity")[0]["name"], "Работа");

  // The server's entry reads "сервер"; cancelling sends nothing.
  s.chats->roomAction(s.room("!srv:kiv"), "delete");
  community = s.dialog<CommunityConfirm>();
  ASSERT_NE(community, nullptr);
  EXPECT_EQ(community->heading(), "Покинуть сервер?");
  click(community->button("Отмена"));
  ASSERT_TRUE(s.closed<CommunityConfirm>());
  // The single request is still the one from leaving the club; the cancelled server dialog added
  // none.
  EXPECT_EQ(s.sent("leave").size(), 1u);
  (void)session;
}

TEST(ChatMenu, FailuresBecomeNotices) {
  // Both rules come before the defaults and so replace them: the first for one room only, the
  // second for every clear request.
  Screen s(R"({"op":"groupInfo","match":{"room":"!club:kiv"},"actions":[{"error":"forbidden"}]},
    {"op":"clearOrvo","actions":[{"error":"no such code"}]},)");
  ASSERT_NE(s.chats, nullptr);
  // A failed group read shows a notice and opens no dialog.
  s.chats->roomAction(s.room("!club:kiv"), "delete");
  ASSERT_TRUE(spinUntil([&] { return !s.chats->noticeText().isEmpty(); }));
  // Looks directly instead of using dialog(), which would wait out its whole timeout for something
  // that must not appear.
  EXPECT_FALSE(s.home->findChild<CommunityConfirm*>());
  s.chats->roomAction(s.room("!anna:kiv"), "clear");
  auto* confirm = s.dialog<HistoryConfirm>();
  ASSERT_NE(confirm, nullptr);
  click(confirm->button("У обоих"));
  ASSERT_TRUE(spinUntil([&] { return s.sent("clearOrvo").size() == 1; }));
  // The worker's own error text must not reach the user. The error used here is expected to fall
  // back to the general user text.
  ASSERT_TRUE(spinUntil([&] {
    return s.chats->noticeText() == QString::fromUtf8(kDefaultUserText);
  })) << s.chats->noticeText().toStdString();
}

TEST(SettingsMenu, TabsEntriesSwitchesAndHooks) {
  // The display dialog's own entry is set aside to see the notice.
  const auto registered = ShellDialogs::instance().displaySettings;
  ShellDialogs::instance().displaySettings = nullptr;
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  s.chats->findChild<QToolButton*>("settings")->click();
  auto* menu = s.dialog<SettingsMenu>();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->tab(), 0);
  EXPECT_EQ(menu->entryTitles(),
            (QStringList{"Мой профиль", "Почта для входа", "Двухфакторная защита",
                         "Устройства шифрования", "Активные сессии"}));
  // entry() returns a more general type, so the caller has to know whether a row is a ListRow or a
  // SwitchRow. If an entry changes its kind, these casts must change with it, because static_cast
  // does not check.
  EXPECT_EQ(static_cast<ListRow*>(menu->entry("Мой профиль"))->subtitle(), "@anna");
  saveShot(menu, "settings_menu.png");
  // Any other account than the named one has no screenshot switch.
  menu->findChild<QPushButton*>("tab1")->click();
  EXPECT_EQ(menu->entryTitles(),
            (QStringList{"Приватность", "Показывать прочтение в личных чатах"}));
  auto* receipts = static_cast<SwitchRow*>(menu->entry("Показывать прочтение в личных чатах"));
  // The value is read first and compared with its opposite, so the test does not depend on which
  // way the setting starts.
  const bool before = s.session().shareDirectReadReceipts();
  receipts->toggle()->click();
  EXPECT_EQ(s.session().shareDirectReadReceipts(), !before);
  menu->selectTab(2);
  EXPECT_EQ(menu->entryTitles(), (QStringList{"Журнал звонков", "Звук и видео"}));
  menu->selectTab(3);
  EXPECT_EQ(menu->entryTitles(), (QStringList{"Уведомления на рабочем столе"}));
  // Without the legacy database the tab ends with the update entry.
  menu->selectTab(4);
  const QStringList app{"Горячие клавиши",         "Отображение",
                        "Компактный список чатов", "Запускать KIV вместе с Linux",
                        "Открыть журнал сбоев",    "Скопировать отчёт о сбоях",
                        "Проверить обновления"};
  EXPECT_EQ(menu->entryTitles(), app);
  // The version is written out here, so this text and the app's version have to change together.
  EXPECT_EQ(static_cast<ListRow*>(menu->entry("Проверить обновления"))->subtitle(),
            "Версия 0.9.4.14");
  saveShot(menu, "settings_menu_app.png");
  const bool compact = s.session().compactChats();
  static_cast<SwitchRow*>(menu->entry("Компактный список чатов"))->toggle()->click();
  EXPECT_EQ(s.session().compactChats(), !compact);
  EXPECT_TRUE(menu->isVisible());  // switches act in place

  // The report goes to the clipboard; an empty one leaves it unchanged.
  QGuiApplication::clipboard()->setText("before");
  // The hook captures this variable by reference, so one function can answer first with no report
  // and then with a text. It has to be cleared before the test returns, or it would keep a
  // reference to a dead local.
  std::optional<QString> report;
  ShellDialogs::instance().diagnosticsSummary =
      [&report](std::function<void(std::optional<QString>)> done) { done(report); };
  static_cast<ListRow*>(menu->entry("Скопировать отчёт о сбоях"))->click();
  EXPECT_EQ(s.chats->noticeText(), "В журнале пока нет записей.");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
  report = "KIV 0.9.4.14 · Linux\nui.start";
  static_cast<ListRow*>(menu->entry("Скопировать отчёт о сбоях"))->click();
  EXPECT_EQ(s.chats->noticeText(), "Отчёт скопирован.");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), *report);
  ShellDialogs::instance().diagnosticsSummary = nullptr;
  // No host: the log folder cannot be opened.
  static_cast<ListRow*>(menu->entry("Открыть журнал сбоев"))->click();
  ASSERT_TRUE(
      spinUntil([&] { return s.chats->noticeText() == "Не удалось открыть папку с журналом."; }));

  // A dialog of another area closes the menu first; one not there yet says so.
  static_cast<ListRow*>(menu->entry("Отображение"))->click();
  ASSERT_TRUE(s.closed<SettingsMenu>());
  EXPECT_EQ(s.chats->noticeText(), "«Отображение» пока недоступно.");
  int opened = 0;
  // Also captures a local by reference. The registered function is put back below, before "opened"
  // goes out of scope.
  ShellDialogs::instance().displaySettings = [&opened](QWidget*, OrvoSession*) { ++opened; };
  s.chats->settings();
  menu = s.dialog<SettingsMenu>();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->tab(), 0);  // reopening starts on the first tab
  menu->selectTab(4);
  static_cast<ListRow*>(menu->entry("Отображение"))->click();
  EXPECT_EQ(opened, 1);
  ShellDialogs::instance().displaySettings = registered;
  ASSERT_TRUE(s.closed<SettingsMenu>());

  // Without the legacy database the import asks nothing of the worker.
  s.chats->migrateHistory();
  ASSERT_TRUE(spinUntil([&] { return s.chats->noticeText() == "Новых ключей для переноса нет."; }));
  EXPECT_TRUE(s.sent("migrate").empty());
  // With the legacy database the import entry shows, and reports what it moved.
  const QString legacy = s.session().legacyDatabase();
  QDir().mkpath(QFileInfo(legacy).path());
  QFile(legacy).open(QIODevice::WriteOnly);
  s.chats->settings();
  menu = s.dialog<SettingsMenu>();
  menu->selectTab(4);
  EXPECT_EQ(menu->entryTitles().last(), "Перенести историю KIV Orvo");
  static_cast<ListRow*>(menu->entry("Перенести историю KIV Orvo"))->click();
  ASSERT_TRUE(spinUntil([&] {
    return s.chats->noticeText() ==
           "Историю не удалось перенести. Проверь, что вошёл в тот же аккаунт.";
  }));
  EXPECT_EQ(s.sent("migrate").size(), 1u);
}

TEST(SettingsMenu, TheNamedAccountMayAllowScreenshots) {
  // The variable applies to the whole process, so it is set before the window is built and removed
  // once the window is gone. The inner braces exist for that order: they destroy the Screen before
  // the variable is unset.
  qputenv("KIV_SCREENSHOT_ACCOUNT", "@anna:kiv");
  {
    Screen s;
    ASSERT_NE(s.chats, nullptr);
    EXPECT_TRUE(s.session().canSetPersonalScreenshots());
    s.chats->settings();
    auto* menu = s.dialog<SettingsMenu>();
    ASSERT_NE(menu, nullptr);
    menu->selectTab(1);
    EXPECT_EQ(menu->entryTitles(), (QStringList{"Приватность", "Разрешить скриншоты на этом ПК",
                                                "Показывать прочтение в личных чатах"}));
    static_cast<SwitchRow*>(menu->entry("Разрешить скриншоты на этом ПК"))->toggle()->click();
    EXPECT_TRUE(s.session().personalScreenshots());
  }
  qunsetenv("KIV_SCREENSHOT_ACCOUNT");
  // Unset, no account at all may lift the protection.
  EXPECT_EQ(OrvoSession::screenshotAccount(), "");
}

TEST(NewChats, RequestsGroupsAndLinks) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  // An empty login sends nothing and shows nothing.
  s.chats->findChild<QToolButton*>("newChat")->click();
  auto* dialog = s.dialog<NewChatDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(spinUntil([&] { return dialog->loginField()->hasFocus(); }));
  saveShot(dialog, "new_chat.png");
  click(dialog->button("Отправить запрос"));
  ASSERT_TRUE(s.closed<NewChatDialog>());
  // Nothing can be waited for when no request is expected, so the loop runs a little longer to let
  // a stray one show up.
  spinFor(50);
  EXPECT_TRUE(s.sent("invite").empty());
  EXPECT_TRUE(s.chats->noticeText().isEmpty());

  // Spaces only as the text: a plain invitation, without the at sign, in lower case.
  s.chats->newChat();
  dialog = s.dialog<NewChatDialog>();
  ASSERT_NE(dialog, nullptr);
  dialog->loginField()->setText("  @Boris ");
  // A text made only of blanks counts as no text, so the worker gets "invite" and not "introduce".
  // The login field goes through the same clean-up as links: "  @Boris " is sent as "boris".
  dialog->textField()->setPlainText("   ");
  click(dialog->button("Отправить запрос"));
  ASSERT_TRUE(spinUntil([&] { return s.sent("invite").size() == 1; }));
  EXPECT_EQ(s.sent("invite")[0]["peer"], "boris");
  // The room id comes straight from the worker's answer and is not in kRooms, so the selection
  // must not depend on the room being listed already.
  ASSERT_TRUE(spinUntil([&] { return s.chats->state().selectedRoom == "!new:kiv"; }));
  EXPECT_FALSE(s.chats->state().creating);

  // With a text it is an introduction; one that did not reach every device says so.
  s.chats->newChat();
  dialog = s.dialog<NewChatDialog>();
  dialog->loginField()->setText("https://kiv.chat/invite#profile=Vera");
  dialog->textField()->setPlainText("  Привет, это Анна  ");
  click(dialog->button("Отправить запрос"));
  ASSERT_TRUE(spinUntil([&] { return s.sent("introduce").size() == 1; }));
  EXPECT_EQ(s.sent("introduce")[0]["peer"], "vera");
  EXPECT_EQ(s.sent("introduce")[0]["body"], "Привет, это Анна");
  // The script answers "introduce" with delivered false but still names a room. The chat therefore
  // opens all the same and the notice explains that the text is missing on some devices.
  ASSERT_TRUE(spinUntil([&] { return s.chats->state().selectedRoom == "!intro:kiv"; }));
  EXPECT_EQ(s.chats->noticeText(),
            "Запрос отправлен. Текст не дошёл до всех устройств. Его можно "
            "отправить в чате после сверки.");

  // A new group: a blank name is refused in place, the name goes trimmed.
  s.chats->findChild<QToolButton*>("newGroup")->click();
  auto* input = s.dialog<GroupInputDialog>();
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->heading(), "Новая группа");
  EXPECT_EQ(input->field()->property("textLimit").toInt(), 80);
  input->field()->setText("   ");
  // Uses the plain click, so the check holds whether the button is disabled for a blank name or
  // the dialog refuses it.
  input->button("Создать")->click();
  EXPECT_TRUE(input->isVisible());
  input->field()->setText("  Дача  ");
  QTest::keyClick(input->field(), Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return s.sent("createGroup").size() == 1; }));
  EXPECT_EQ(s.sent("createGroup")[0]["name"], "Дача");
  ASSERT_TRUE(spinUntil([&] { return s.chats->state().selectedRoom == "!group:kiv"; }));
  EXPECT_FALSE(s.chats->state().showServers);

  // A new server from the servers workspace's empty page.
  s.chats->switchWorkspace(true);
  click(s.chats->findChild<QPushButton*>("emptyAction"));
  input = s.dialog<GroupInputDialog>();
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->heading(), "Новый сервер");
  input->field()->setText("Клуб");
  click(input->button("Создать"));
  ASSERT_TRUE(spinUntil([&] { return s.chats->state().selectedRoom == "!srv2:kiv"; }));
  EXPECT_EQ(s.sent("createServer")[0]["name"], "Клуб");
  // Groups and servers share one input dialog, so this makes sure the server did not go out as a
  // second group.
  EXPECT_TRUE(s.sent("createGroup").size() == 1);
  EXPECT_TRUE(s.chats->state().showServers);
  EXPECT_EQ(s.chats->state().serverChannel, ChannelRef{});
  s.chats->switchWorkspace(false);

  // A server link waits while a join is open; the join dialog is another area's.
  std::function<void(std::optional<QString>)> finishJoin;
  QStringList joinLinks;
  ShellDialogs::instance().joinServerFromLink =
      [&](QWidget*, OrvoSession*, QString link, std::function<void(std::optional<QString>)> done) {
        joinLinks << link;
        finishJoin = std::move(done);
      };
  s.home->serverInviteNotifier()->setValue("https://kiv.chat/join#abc");
  EXPECT_EQ(joinLinks, QStringList{"https://kiv.chat/join#abc"});
  EXPECT_FALSE(s.home->serverInviteNotifier()->value());
  EXPECT_TRUE(s.chats->state().joiningServer);
  // While a join is open the second link must stay in the notifier, neither consumed nor passed
  // on. It is still there when the first join finishes, and finishing alone does not start it.
  s.home->serverInviteNotifier()->setValue("https://kiv.chat/join#second");
  EXPECT_EQ(joinLinks.size(), 1);
  EXPECT_EQ(s.home->serverInviteNotifier()->value(), "https://kiv.chat/join#second");
  finishJoin(QStringLiteral("!srv:kiv"));
  EXPECT_FALSE(s.chats->state().joiningServer);
  EXPECT_TRUE(s.chats->state().showServers);
  EXPECT_EQ(s.chats->state().selectedRoom, "!srv:kiv");
  EXPECT_EQ(joinLinks.size(), 1);  // handled only when the notifier changes again
  // The hook refers to joinLinks and finishJoin by reference and must not outlive them.
  ShellDialogs::instance().joinServerFromLink = nullptr;
  s.chats->switchWorkspace(false);

  // A profile link for a partner of a joined chat: "Написать" selects that chat.
  s.home->profileLinkNotifier()->setValue("mama");
  auto* profile = s.dialog<ContactProfileDialog>();
  ASSERT_NE(profile, nullptr);
  EXPECT_FALSE(s.home->profileLinkNotifier()->value());
  EXPECT_EQ(profile->shownName(), "Мама");
  EXPECT_EQ(profile->idRow()->handle(), "@mama");
  click(profile->button("Написать"));
  ASSERT_TRUE(spinUntil([&] { return s.chats->state().selectedRoom == "!mom:kiv"; }));

  // Anyone else: the directory loads the profile, and "Написать" opens the
  // new-chat dialog with the login filled in and the focus in the text.
  s.home->profileLinkNotifier()->setValue("boris");
  profile = s.dialog<ContactProfileDialog>();
  ASSERT_NE(profile, nullptr);
  ASSERT_TRUE(spinUntil([&] { return !profile->loading(); }));
  EXPECT_EQ(profile->shownName(), "Борис <b>");
  // The scripted name contains "<b>". Qt labels guess the format by default and could take such a
  // name for markup, so every label in the dialog has to be set to plain text.
  for (auto* label : profile->findChildren<QLabel*>())
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
  click(profile->button("Написать"));
  dialog = s.dialog<NewChatDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->loginField()->text(), "@boris");
  ASSERT_TRUE(spinUntil([&] { return dialog->textField()->hasFocus(); }));
  click(dialog->button("Отмена"));
  ASSERT_TRUE(s.closed<NewChatDialog>());
}

TEST(NewChats, NotificationClicksOpenTheirChat) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  // Without an event line the chat just opens.
  s.home->openRoomNotifier()->setValue("!mom:kiv\n\n3");
  EXPECT_FALSE(s.home->openRoomNotifier()->value());
  EXPECT_EQ(s.chats->state().selectedRoom, "!mom:kiv");
  EXPECT_FALSE(s.chats->state().pendingJump);
  // A private channel room opens its server on that channel, with a jump.
  s.home->openRoomNotifier()->setValue("!secret:kiv\n$ev1\n1");
  // The room named in the notification has a server as its parent. It is that server which becomes
  // selected, while the jump still carries the event from the channel.
  EXPECT_EQ(s.chats->state().selectedRoom, "!srv:kiv");
  EXPECT_TRUE(s.chats->state().showServers);
  ASSERT_TRUE(s.chats->state().pendingJump);
  EXPECT_EQ(s.chats->state().pendingJump->eventId, "$ev1");
  // A room no longer joined only empties the notifier.
  s.chats->switchWorkspace(false);
  s.chats->selectRoom("!anna:kiv");
  s.home->openRoomNotifier()->setValue("!lena:kiv\n$x\n1");
  EXPECT_FALSE(s.home->openRoomNotifier()->value());
  EXPECT_EQ(s.chats->state().selectedRoom, "!anna:kiv");
}

TEST(PeopleDirectory, SearchByExactLoginAndWrite) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  s.chats->findChild<QToolButton*>("section2")->click();
  auto* dialog = s.dialog<DirectoryDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->heading(), "Поиск людей");
  // Refused before any request.
  for (const char* bad : {"bo", "@bo", "boris:kiv", ""}) {
    dialog->loginField()->setText(QString::fromUtf8(bad));
    dialog->search();
    EXPECT_EQ(dialog->message(), "Введи точный логин собеседника.") << bad;
  }
  // Not every directory request carries a username, so the lookup supplies a default instead of
  // failing on a missing key.
  for (const auto& r : s.sent("directory")) EXPECT_NE(r.value("username", ""), "bo");
  dialog->loginField()->setText("nobody");
  QTest::keyClick(dialog->loginField(), Qt::Key_Return);
  // The refused searches above have just left a message, so a text alone does not prove that this
  // search is over; busy() has to be false as well. The script answers null for any login other
  // than "boris", which means nobody was found.
  ASSERT_TRUE(spinUntil([&] { return !dialog->busy() && !dialog->message().isEmpty(); }));
  EXPECT_EQ(dialog->message(), "Пользователь не найден.");
  EXPECT_FALSE(dialog->foundRow()->isVisible());
  dialog->loginField()->setText("  @Boris ");
  click(dialog->mainButton());
  ASSERT_TRUE(spinUntil([&] { return dialog->found().has_value(); }));
  const Json sent = s.sent("directory").back();
  EXPECT_EQ(sent["endpoint"], "people");
  EXPECT_EQ(sent["username"], "boris");
  EXPECT_TRUE(dialog->foundRow()->isVisible());
  // The description is empty: the handle stands in; the name stays plain text.
  EXPECT_EQ(dialog->findChild<QLabel*>("foundLine")->text(), "@boris");
  EXPECT_EQ(dialog->findChild<QLabel*>("foundName")->textFormat(), Qt::PlainText);
  saveShot(dialog, "people_directory.png");

  // The profile's "Написать" closes both dialogs and opens the new chat for that person.
  dialog->openFound();
  // The found profile is handed over as it is, and writing to that person goes on to the new-chat
  // dialog with the login filled in. Sending from there checks that the shown "@boris" becomes
  // "boris" again in the request.
  auto* profile = s.dialog<ContactProfileDialog>();
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->progress()->isVisible(), false);  // no loader: no progress
  click(profile->button("Написать"));
  auto* newChat = s.dialog<NewChatDialog>();
  ASSERT_NE(newChat, nullptr);
  EXPECT_FALSE(dialog && dialog->isVisible());
  EXPECT_EQ(newChat->loginField()->text(), "@boris");
  click(newChat->button("Отправить запрос"));
  ASSERT_TRUE(spinUntil([&] { return s.sent("invite").size() == 1; }));
  EXPECT_EQ(s.sent("invite")[0]["peer"], "boris");
}

TEST(PeopleDirectory, OwnProfileLoadsAndSaves) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  s.chats->findChild<QToolButton*>("myProfile")->click();
  auto* dialog = s.dialog<DirectoryDialog>();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(spinUntil([&] { return dialog->loaded(); }));
  EXPECT_EQ(dialog->mainButton()->text(), "Сохранить");
  EXPECT_EQ(dialog->nameField()->text(), "Анна");
  EXPECT_EQ(dialog->bioField()->text(), "Привет");
  EXPECT_TRUE(dialog->discoverable());
  EXPECT_EQ(dialog->nameField()->property("textLimit").toInt(), 60);
  EXPECT_EQ(dialog->bioField()->property("textLimit").toInt(), 160);
  EXPECT_EQ(dialog->photoButton()->text(), "Добавить фото");

  // Blanks only, or a line break or tab, are refused.
  for (const auto& [name, bio] :
       std::vector<std::pair<QString, QString>>{{"   ", "ok"},
                                                {"Анна", "a\tb"},
                                                {"Ан\nна", ""},
                                                {"Анна", QString("a") + QChar(0x85) + "b"}}) {
    dialog->nameField()->setText(name);
    dialog->bioField()->setText(bio);
    dialog->save();
    EXPECT_EQ(dialog->message(), "Введи имя и описание без переносов строки.");
  }
  const size_t loads = s.sent("directory").size();
  // Saves and returns the profile that was sent. Waiting for the request alone would be too early,
  // since the answer is still on its way, so busy() must have ended too. The count has to grow by
  // exactly one; a save that needed two requests would time out here.
  auto saveAndWait = [&] {
    const size_t before = s.sent("directory").size();
    click(dialog->mainButton());
    EXPECT_TRUE(
        spinUntil([&] { return s.sent("directory").size() == before + 1 && !dialog->busy(); }));
    return s.sent("directory").back()["profile"];
  };
  dialog->nameField()->setText("  Анна К  ");
  dialog->bioField()->setText(" Люблю книги ");
  Json profile = saveAndWait();
  // Comparing the whole dump checks trimming and key order, and also that no "avatar" key is sent
  // while the picture has not been touched.
  EXPECT_EQ(profile.dump(), R"({"display_name":"Анна К","bio":"Люблю книги","discoverable":true})");
  EXPECT_EQ(dialog->message(), "Профиль сохранён.");
  EXPECT_EQ(s.sent("directory").size(), loads + 1);

  // A picture is scaled to 144 on its longer side and sent once as PNG.
  QImage tall(300, 600, QImage::Format_RGB32);
  tall.fill(Qt::red);
  const QString file = s.fake.path("tall.png");
  ASSERT_TRUE(tall.save(file));
  dialog->useAvatarFile(file);
  ASSERT_TRUE(dialog->photo());
  EXPECT_EQ(QImage::fromData(*dialog->photo()).size(), QSize(72, 144));
  EXPECT_EQ(dialog->photoButton()->text(), "Сменить фото");
  profile = saveAndWait();
  ASSERT_TRUE(profile.contains("avatar"));
  EXPECT_EQ(QImage::fromData(QByteArray::fromBase64(
                                 QByteArray::fromStdString(profile["avatar"].get<std::string>())))
                .size(),
            QSize(72, 144));
  EXPECT_FALSE(saveAndWait().contains("avatar"));  // saved once: not sent again
  // The avatar key has three states: missing means unchanged, a base64 string means a new picture
  // and null means remove it. Removal must therefore send an explicit null, because leaving the
  // key out would keep the old picture.
  click(dialog->removePhotoButton());
  profile = saveAndWait();
  ASSERT_TRUE(profile.contains("avatar"));
  EXPECT_TRUE(profile["avatar"].is_null());

  // Small pictures are enlarged too: 100 by 50 grows by 1.44 to 144 by 72. A picture that already
  // fits keeps its size.
  struct Size {
    QSize in, out;
  } sizes[] = {{{300, 600}, {72, 144}}, {{100, 50}, {144, 72}}, {{144, 144}, {144, 144}}};
  for (const auto& c : sizes) EXPECT_EQ(DirectoryDialog::photoTarget(c.in), c.out);
  // The limit is on the pixel count: 8000 * 5000 is exactly 40,000,000 and passes, while one more
  // column makes 40,005,000 and is refused.
  EXPECT_TRUE(DirectoryDialog::photoPixelsAllowed({8000, 5000}));
  EXPECT_FALSE(DirectoryDialog::photoPixelsAllowed({8001, 5000}));

  // The file limit is 10 MiB exactly; a file that is no image cannot be opened.
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  QImage small(100, 50, QImage::Format_RGB32);
  small.fill(Qt::blue);
  small.save(&buffer, "PNG");
  for (const qint64 size : {DirectoryDialog::kMaxPhotoBytes, DirectoryDialog::kMaxPhotoBytes + 1}) {
    QFile f(s.fake.path("big.png"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(png);
    f.write(QByteArray(size - png.size(), '\0'));
    f.close();
    // Without this the picture accepted in the first run would still be set in the second, and the
    // check that nothing was taken would fail.
    dialog->removePhoto();
    dialog->useAvatarFile(f.fileName());
    if (size == DirectoryDialog::kMaxPhotoBytes) {
      ASSERT_TRUE(dialog->photo());
      EXPECT_EQ(QImage::fromData(*dialog->photo()).size(), QSize(144, 72));
    } else {
      EXPECT_FALSE(dialog->photo());
      EXPECT_EQ(dialog->message(), "Выбери фото до 10 МБ.");
    }
  }
  // The name ends in .png but the content is plain text, so the refusal has to come from decoding
  // and not from the file name.
  QFile text(s.fake.path("note.png"));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("not a picture");
  text.close();
  dialog->useAvatarFile(text.fileName());
  EXPECT_EQ(dialog->message(), "Не удалось открыть фото.");
  saveShot(dialog, "own_profile.png");
}

TEST(PeopleDirectory, FailuresShowOneText) {
  // The rule has no match part, so it catches both the profile load and the people search ahead of
  // the defaults.
  Screen s(R"({"op":"directory","actions":[{"error":"rate limited"}]},)");
  ASSERT_NE(s.chats, nullptr);
  s.chats->myProfile();
  auto* dialog = s.dialog<DirectoryDialog>();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(spinUntil([&] { return !dialog->busy() && !dialog->message().isEmpty(); }));
  EXPECT_EQ(dialog->message(), "Профили сейчас недоступны.");
  // After a failed load the fields stay locked, so the user cannot type into, or save over, a
  // profile that was not read. The main button turns into the retry.
  EXPECT_FALSE(dialog->loaded());
  EXPECT_FALSE(dialog->nameField()->isEnabled());
  EXPECT_EQ(dialog->mainButton()->text(), "Повторить");
  EXPECT_TRUE(dialog->mainButton()->isEnabled());
}

TEST(ContactProfile, LoaderFallbacksAndRetry) {
  // There is no Screen in this test, so the application has to be set up here before the first
  // widget is made.
  app();
  // Only a name and a user id: the initial, the handle, no description, never a progress bar.
  {
    ContactProfileDialog dialog({"вера", "@vera:kiv", std::nullopt, std::nullopt, {}, std::nullopt},
                                nullptr);
    dialog.show();
    EXPECT_EQ(dialog.avatar()->initial(), "В");
    EXPECT_EQ(dialog.idRow()->handle(), "@vera");
    EXPECT_TRUE(dialog.description().isEmpty());
    EXPECT_FALSE(dialog.progress()->isVisible());
    EXPECT_EQ(dialog.button("Написать"), nullptr);  // no action: only "Закрыть"
    // Copying the handle and the link give their own notices.
    dialog.idRow()->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "@vera");
    EXPECT_EQ(dialog.noticeText(), "Ник скопирован");
    dialog.idRow()->shareButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://kiv.chat/invite#profile=vera");
    EXPECT_EQ(dialog.noticeText(), "Ссылка KIV скопирована");
  }
  // A loader that fails, then succeeds on "Повторить загрузку"; one that
  // answers none falls back to the caller's name.
  int calls = 0;
  std::optional<KivProfile> next;
  auto loader = [&]() -> QCoro::Task<std::optional<KivProfile>> {
    ++calls;
    // Because the lambda is a coroutine, this exception is kept in the task and surfaces when the
    // dialog awaits it, not at the call itself.
    if (calls == 1) throw UserMessageError("нет", "unavailable");
    co_return next;
  };
  const KivProfile given(Json::parse(R"({"matrix_id":"@v:kiv","display_name":"Дано","bio":"б"})"));
  ContactProfileDialog dialog({"Вера", "@vera:kiv", std::nullopt, given, loader, "Написать"},
                              nullptr);
  dialog.show();
  ASSERT_TRUE(spinUntil([&] { return dialog.failed(); }));
  EXPECT_EQ(dialog.shownName(), "Дано");  // what was shown stays
  EXPECT_TRUE(dialog.retryButton()->isVisible());
  next = KivProfile(Json::parse(R"({"matrix_id":"@vera:kiv","display_name":"Вера Л","bio":"О"})"));
  dialog.retryButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !dialog.loading(); }));
  EXPECT_EQ(dialog.shownName(), "Вера Л");
  EXPECT_EQ(dialog.description(), "О");
  EXPECT_FALSE(dialog.retryButton()->isVisible());
  // An empty answer is not a failure: it replaces the profile with none. The name then falls back
  // to the caller's "Вера", neither the earlier "Дано" nor the "Вера Л" loaded last.
  next.reset();
  dialog.load();
  ASSERT_TRUE(spinUntil([&] { return !dialog.loading(); }));
  EXPECT_EQ(dialog.shownName(), "Вера");
  EXPECT_FALSE(dialog.profile());
}

TEST(ContactPanel, ActionsReadTheSession) {
  // The first block request fails and later ones succeed, so one test covers the refused block and
  // the retry.
  Screen s(R"({"op":"blockContact","times":1,"actions":[{"error":"unavailable"}]},
    {"op":"blockContact","actions":[{"answer":null}]},)");
  ASSERT_NE(s.chats, nullptr);
  OrvoSession& session = s.session();
  int calls = 0;
  QStringList kinds;
  // The fields are filled by position, so a new one in the middle would shift the callbacks. Here
  // only the call and attachment callbacks are given, with the status text last; the others stay
  // empty.
  ContactPanel panel({&session,
                      s.room("!anna:kiv"),
                      {},
                      {},
                      [&](bool) { ++calls; },
                      [&](const QString& kind) { kinds << kind; },
                      {},
                      {},
                      {},
                      QStringLiteral("Защищённый чат")});
  panel.resize(246, 900);
  panel.show();
  EXPECT_NE(panel.findChild<QToolButton*>("callContact"), nullptr);
  EXPECT_EQ(panel.findChild<QLabel*>("contactStatus")->text(), "Защищённый чат");
  EXPECT_EQ(panel.muteButton()->toolTip(), "Выключить уведомления");
  EXPECT_FALSE(panel.row("Сбросить имя и заметку"));
  // Clicks every attachment row through the panel's own table, so the order of the recorded kinds
  // follows that table. A kind added there needs the count and the list below extended.
  for (const auto& [kind, label] : ContactPanel::attachmentKinds()) panel.row(label)->click();
  ASSERT_TRUE(spinUntil([&] { return kinds.size() == 6; }));
  EXPECT_EQ(kinds, (QStringList{"image", "video", "file", "audio", "gif", "voice"}));
  saveShot(&panel, "contact_panel.png");

  // Mute: a chat muted until a time shows as muted; the button unmutes it completely.
  session.setMute(s.room("!anna:kiv"), session.nowMs() + 60'000);
  ASSERT_TRUE(spinUntil([&] { return panel.muteButton()->toolTip() == "Включить уведомления"; }));
  panel.muteButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !session.muted(s.room("!anna:kiv")); }));

  // The handle row and the share row give different notices.
  panel.row("@anna.k")->click();
  ASSERT_TRUE(spinUntil([&] { return panel.noticeText() == "Ник скопирован."; }));
  panel.row("Поделиться профилем")->click();
  ASSERT_TRUE(spinUntil([&] { return panel.noticeText() == "Ссылка KIV скопирована."; }));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://kiv.chat/invite#profile=anna.k");

  // The local name and note: stored trimmed, the name becomes the title; blank removes both.
  panel.edit();
  ShellDialog* edit = nullptr;
  spinUntil([&] { return (edit = panel.findChild<ShellDialog*>("contactEdit")) != nullptr; });
  ASSERT_NE(edit, nullptr);
  ASSERT_EQ(edit->objectName(), "contactEdit");
  edit->findChild<QLineEdit*>("contactLocalName")->setText("  Анюта  ");
  edit->findChild<QPlainTextEdit*>("contactNote")->setPlainText(" любит чай ");
  click(edit->button("Сохранить"));
  ASSERT_TRUE(spinUntil([&] { return session.roomTitle(s.room("!anna:kiv")) == "Анюта"; }));
  EXPECT_EQ(session.contactField(s.room("!anna:kiv"), "note"), "любит чай");
  // The row is fetched again on every try, because rows come and go when the contact data changes
  // and a stored pointer could become invalid.
  ASSERT_TRUE(spinUntil([&] { return panel.row("Сбросить имя и заметку") != nullptr; }));
  EXPECT_EQ(panel.findChild<QLabel*>("contactTitle")->text(), "Анюта");
  panel.row("Сбросить имя и заметку")->click();
  ASSERT_TRUE(spinUntil([&] { return session.roomTitle(s.room("!anna:kiv")) == "Анна"; }));
  ASSERT_TRUE(spinUntil([&] { return panel.row("Сбросить имя и заметку") == nullptr; }));

  // Blocking: a failure keeps the state; after a block the call is off and the row reads
  // "Разблокировать".
  panel.row("Заблокировать")->click();
  ASSERT_TRUE(spinUntil([&] { return panel.noticeText() == "Не удалось изменить блокировку."; }));
  EXPECT_FALSE(session.contactBlocked(s.room("!anna:kiv")));
  panel.row("Заблокировать")->click();
  ASSERT_TRUE(spinUntil([&] { return panel.row("Разблокировать") != nullptr; }));
  EXPECT_FALSE(panel.findChild<QToolButton*>("callContact")->isEnabled());
  EXPECT_EQ(s.sent("blockContact").back()["blocked"], true);

  // Without calls the call entry is hidden; without a peer there is no handle and no sharing.
  Room noPeer = s.room("!anna:kiv");
  noPeer.peer.reset();
  ContactPanel bare({&session, noPeer, {}, {}, {}, {}, {}, {}, {}, std::nullopt});
  EXPECT_EQ(bare.findChild<QToolButton*>("callContact"), nullptr);
  EXPECT_EQ(bare.findChild<ListRow*>("contactHandle"), nullptr);
  EXPECT_FALSE(bare.row("Поделиться профилем")->isEnabled());
  (void)calls;
}

TEST(FolderEditor, CreatesReordersRenamesAndRemoves) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  OrvoSession& session = s.session();
  // A new folder from the folder menu.
  s.chats->chooseFolderMenu("new");
  auto* editor = s.dialog<FolderEditor>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->heading(), "Новая папка чатов");
  EXPECT_EQ(editor->removeButton(), nullptr);
  // The name stops at 30 without splitting an emoji that straddles the limit.
  editor->nameField()->setText(QString(29, QChar(u'я')) + QStringLiteral("🎉 и ещё"));
  EXPECT_EQ(editor->nameField()->text(), QString(29, QChar(u'я')));
  editor->nameField()->setText(QString(28, QChar(u'я')) + QStringLiteral("🎉 и ещё"));
  EXPECT_EQ(editor->nameField()->text(), QString(28, QChar(u'я')) + QStringLiteral("🎉"));
  // Servers, the saved room and private channel rooms are never offered.
  const QStringList offered = editor->candidates();
  for (const char* never : {"!srv:kiv", "!saved:kiv", "!secret:kiv"})
    EXPECT_FALSE(offered.contains(never)) << never;
  EXPECT_EQ(offered.first(), "!anna:kiv");  // chat order: the newest activity first
  EXPECT_TRUE(offered.contains("!lena:kiv"));
  editor->nameField()->setText("   ");
  EXPECT_FALSE(editor->saveButton()->isEnabled());
  editor->nameField()->setText("  Близкие  ");
  EXPECT_TRUE(editor->saveButton()->isEnabled());
  for (const char* id : {"!anna:kiv", "!mom:kiv", "!work:kiv"}) editor->add(id);
  EXPECT_FALSE(editor->candidates().contains("!mom:kiv"));
  EXPECT_EQ(editor->selectedTitles(), (QStringList{"Анна", "Мама", "Работа"}));
  // The first of three dragged below the third: second, third, first.
  editor->move(0, 3);
  EXPECT_EQ(editor->selected(), (QStringList{"!mom:kiv", "!work:kiv", "!anna:kiv"}));
  editor->move(2, 0);
  EXPECT_EQ(editor->selected(), (QStringList{"!anna:kiv", "!mom:kiv", "!work:kiv"}));
  // A drag in the list moves the row the same way.
  auto* rows = editor->findChild<QListWidget*>("folderChats");
  // Moves the row in the list's own model, which is what a drag ends in. The editor's selection
  // and the row titles are each waited for, since both may catch up later through the event loop.
  ASSERT_TRUE(rows->model()->moveRow(QModelIndex(), 0, QModelIndex(), 3));
  ASSERT_TRUE(spinUntil([&] { return editor->selected().first() == "!mom:kiv"; }));
  EXPECT_EQ(editor->selected(), (QStringList{"!mom:kiv", "!work:kiv", "!anna:kiv"}));
  ASSERT_TRUE(spinUntil([&] { return editor->selectedTitles().first() == "Мама"; }));
  editor->move(2, 0);
  // Added, removed and added again: at the end.
  editor->remove("!anna:kiv");
  editor->add("!anna:kiv");
  EXPECT_EQ(editor->selected(), (QStringList{"!mom:kiv", "!work:kiv", "!anna:kiv"}));
  // A candidate row's tap and a remove button act too.
  auto* candidate = editor->findChild<ListRow*>("candidate");
  ASSERT_NE(candidate, nullptr);
  // Read before the click, because a tapped room leaves the candidates and the first one is then a
  // different room.
  const QString tapped = editor->candidates().first();
  candidate->click();
  ASSERT_TRUE(spinUntil([&] { return editor->selected().size() == 4; }));
  EXPECT_EQ(editor->selected().last(), tapped);
  editor->findChildren<QToolButton*>("removeFromFolder").last()->click();
  ASSERT_TRUE(spinUntil([&] { return editor->selected().size() == 3; }));
  saveShot(editor, "folder_editor.png");
  click(editor->saveButton());
  ASSERT_TRUE(spinUntil([&] { return session.chatFolders().size() == 2; }));
  EXPECT_EQ(session.chatFolders()[1].name, "Близкие");
  EXPECT_EQ(session.chatFolders()[1].rooms, (QStringList{"!mom:kiv", "!work:kiv", "!anna:kiv"}));

  // An existing folder: a room not offered stays under its bare id and is saved back.
  s.chats->chooseFolderMenu("folder/fam");
  // "edit" has no id of its own; it works on the folder chosen by the call before it, so the order
  // of these two calls matters.
  s.chats->chooseFolderMenu("edit");
  editor = s.dialog<FolderEditor>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->heading(), "Настройки папки");
  // "!gone:kiv" has no room to take a title from, so its id is shown. It must survive the save in
  // its old place; dropping unknown rooms would lose a chat that is merely not loaded.
  EXPECT_EQ(editor->selectedTitles(), (QStringList{"Мама", "!gone:kiv", "Анна"}));
  editor->nameField()->setText("Семья и друзья");
  click(editor->saveButton());
  ASSERT_TRUE(spinUntil([&] { return session.chatFolders()[0].name == "Семья и друзья"; }));
  EXPECT_EQ(session.chatFolders()[0].rooms, (QStringList{"!mom:kiv", "!gone:kiv", "!anna:kiv"}));

  // Removal asks first; "Отмена" keeps the folder and the editor.
  s.chats->chooseFolderMenu("edit");
  editor = s.dialog<FolderEditor>();
  ASSERT_NE(editor, nullptr);
  click(editor->removeButton());
  // Finds the visible confirmation by object name among the editor's children. It runs twice, and
  // the cancelled dialog may still exist the second time, so hidden ones are passed over.
  auto confirm = [&] {
    ShellDialog* found = nullptr;
    spinUntil([&] {
      for (auto* d : editor->findChildren<ShellDialog*>("removeFolderConfirm"))
        if (d->isVisible()) found = d;
      return found != nullptr;
    });
    return found;
  };
  ShellDialog* ask = confirm();
  ASSERT_NE(ask, nullptr);
  click(ask->button("Отмена"));
  spinUntil([&] { return !ask->isVisible(); });
  EXPECT_TRUE(editor->isVisible());
  EXPECT_EQ(session.chatFolders().size(), 2);
  click(editor->removeButton());
  ask = confirm();
  ASSERT_NE(ask, nullptr);
  click(ask->button("Удалить папку"));
  ASSERT_TRUE(s.closed<FolderEditor>());
  ASSERT_TRUE(spinUntil([&] { return session.chatFolders().size() == 1; }));
  // The first folder was the one removed, so the folder created above moves up to index 0.
  EXPECT_EQ(session.chatFolders()[0].name, "Близкие");
  EXPECT_EQ(s.room("!mom:kiv").id, "!mom:kiv");  // its chats stay
}

TEST(NewChats, AForwardedMessageOpensItsOrigin) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  // A filter other than "all" is set first, so the check below can show that opening the origin
  // resets it.
  s.chats->setFilter("group");
  // A private server channel opens its server, on that channel, with a jump.
  Room secret = s.room("!secret:kiv");
  // The fixture gives this room no channel id, so one is set on the local copy. The channel
  // reference is then made of this id and the room's name.
  secret.serverChannel = QStringLiteral("t-secret");
  s.chats->openForwardOrigin(secret, "$e1");
  EXPECT_EQ(s.chats->state().selectedRoom, "!srv:kiv");
  EXPECT_TRUE(s.chats->state().showServers);
  EXPECT_EQ(s.chats->state().chatFilter, "all");
  EXPECT_EQ(s.chats->state().serverChannel, (ChannelRef{"t-secret", "тайный"}));
  ASSERT_TRUE(s.chats->state().pendingJump);
  // The jump is tied to the channel's own draft key and not to the selected server, so it cannot
  // be taken by another channel of that server.
  EXPECT_EQ(s.chats->state().pendingJump->chatKey, secret.draftId());
  // A one-to-one chat opens in the chats workspace.
  s.chats->openForwardOrigin(s.room("!mom:kiv"), "$e2");
  EXPECT_EQ(s.chats->state().selectedRoom, "!mom:kiv");
  EXPECT_FALSE(s.chats->state().showServers);
  // The serial counts jumps: the channel took 1 and this chat takes 2. The invitation below must
  // leave it at 2, which shows that no jump was made.
  EXPECT_EQ(s.chats->state().pendingJump->serial, 2);
  // A room not joined does nothing.
  s.chats->openForwardOrigin(s.room("!lena:kiv"), "$e3");
  EXPECT_EQ(s.chats->state().selectedRoom, "!mom:kiv");
  EXPECT_EQ(s.chats->state().pendingJump->serial, 2);
}

TEST(NewChats, EachLinkKindReachesItsFlow) {
  Screen s;
  ASSERT_NE(s.chats, nullptr);
  QStringList joins;
  // This hook reports a cancelled join at once, so the flow has to return to its earlier state
  // without any server being opened.
  ShellDialogs::instance().joinServerFromLink =
      [&](QWidget*, OrvoSession*, QString link, std::function<void(std::optional<QString>)> done) {
        joins << link;
        done(std::nullopt);
      };
  // Looks once without waiting, because several checks below expect nothing to be shown. Where a
  // profile is expected, the caller does the waiting.
  auto profileShown = [&] {
    for (auto* d : s.home->findChildren<ContactProfileDialog*>())
      if (d->isVisible()) return d;
    return static_cast<ContactProfileDialog*>(nullptr);
  };
  // Look-alikes open nothing.
  for (const char* link :
       {"https://kiv.chat.evil.example/invite#profile=mama",
        "https://evil.example/invite#profile=mama", "http://kiv.chat/invite#profile=mama",
        "https://kiv.chat/invite?next=x#profile=mama", "kivchat://profile/mama#x",
        "kivchat://profile/mama/more"}) {
    s.home->applyInvite(QString::fromUtf8(link));
    spinFor(20);
    EXPECT_EQ(profileShown(), nullptr) << link;
    EXPECT_FALSE(s.home->profileLinkNotifier()->value()) << link;
  }
  // A registration link while signed in is ignored.
  s.home->applyInvite("kivchat://register/#CODE123");
  spinFor(20);
  for (auto* d : s.home->findChildren<QDialog*>()) EXPECT_FALSE(d->isVisible());
  // A server invitation goes to the join dialog; the dialog's cancel leaves the screen as it was.
  s.home->applyInvite("kivchat://server/abcdef");
  ASSERT_TRUE(spinUntil([&] { return joins.size() == 1; }));
  EXPECT_EQ(joins[0], "kivchat://server/abcdef");
  EXPECT_FALSE(s.chats->state().joiningServer);
  EXPECT_FALSE(s.chats->state().showServers);
  // A call link goes through its notifier to the chats screen's call flow,
  // which takes it at once (no call rings here, so nothing else happens).
  s.home->applyInvite("kivchat://call/t1/accept");
  EXPECT_TRUE(spinUntil([&] { return !s.home->callActionNotifier()->value().has_value(); }));
  // A profile link opens the profile.
  s.home->applyInvite("kivchat://profile/Mama");
  ASSERT_TRUE(spinUntil([&] { return profileShown() != nullptr; }));
  EXPECT_EQ(profileShown()->shownName(), "Мама");
  profileShown()->reject();
  ShellDialogs::instance().joinServerFromLink = nullptr;
}

// The call log opens from the settings menu and from Ctrl+Shift+J; a chosen
// call opens its chat at that call.
TEST(CallLog, OpensFromTheSettingsMenuAndTheKeysAndLeadsToTheCall) {
  // Only one room has history: a missed call and an ordinary message. The log must pick out the
  // call, so exactly one entry is shown. The other rooms answer with an empty page that has no
  // next one, which ends their loading.
  Screen s(R"({"op":"history","match":{"room":"!mom:kiv"},"actions":[{"answer":{"events":[
      {"id":"$call","sender":"@mama:kiv","body":"Пропущенный звонок","timestamp":5000,
       "missedCall":"audio","callKey":"c1","callAction":"missed"},
      {"id":"$t","sender":"@mama:kiv","body":"позвони","timestamp":4000}],
      "next":null,"deleted":[],"cleared":[],"readThrough":null}}]},
    {"op":"history","actions":[{"answer":{"events":[],"next":null,"deleted":[],"cleared":[],
      "readThrough":null}}]},)");
  ASSERT_NE(s.chats, nullptr);
  // The serial is compared with this starting value: closing the log must leave it alone and
  // choosing a call must raise it by exactly one.
  const int before = s.chats->state().jumpSerial;
  s.chats->setFocus();
  QTest::keyClick(s.chats, Qt::Key_J, Qt::ControlModifier | Qt::ShiftModifier);
  CallHistory* log = s.dialog<CallHistory>();
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(spinUntil([&] { return log->log().has_value(); }));
  ASSERT_EQ(log->shown().size(), 1);
  log->reject();
  ASSERT_TRUE(s.closed<CallHistory>());
  // Closing should choose nothing, so the loop gets a moment in which a wrongly queued jump would
  // show up.
  spinFor(20);
  EXPECT_EQ(s.chats->state().jumpSerial, before) << "closing chooses nothing";

  s.chats->findChild<QToolButton*>("settings")->click();
  auto* menu = s.dialog<SettingsMenu>();
  ASSERT_NE(menu, nullptr);
  menu->selectTab(2);
  auto* entry = static_cast<ListRow*>(menu->entry("Журнал звонков"));
  ASSERT_NE(entry, nullptr);
  entry->click();
  log = s.dialog<CallHistory>();
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(spinUntil([&] { return log->log().has_value(); }));
  // The log can be filled before its rows are laid out, so the row itself is waited for and must
  // be visible before the mouse event is sent to it.
  ClickableRow* row = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    for (auto* r : log->findChildren<ClickableRow*>(QStringLiteral("callRow")))
      if (r->isVisible()) row = r;
    return row != nullptr;
  }));
  QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  ASSERT_TRUE(
      spinUntil([&] { return s.chats->state().selectedRoom == QStringLiteral("!mom:kiv"); }));
  EXPECT_EQ(s.chats->state().jumpSerial, before + 1);
  EXPECT_FALSE(s.chats->state().showServers);
}
