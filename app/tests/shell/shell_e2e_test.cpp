// The chats screen against the real worker and the homeserver test double:
// a group made from the screen with a peer in it, deleted for everyone by
// its owner, and a peer's group that the user joins and leaves.

#include <QLineEdit>
#include <QPushButton>

#include "kiv_testserver/homeserver.hpp"
#include "session_test_support.h"
#include "shell/chat_menu.h"
#include "shell/chats_screen.h"
#include "shell/new_chat.h"
#include "ui/theme.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// Hands the address of its homeserver double to the worker through process-wide environment
// variables, so two live instances would overwrite each other's values. A session needs both the
// server and the temporary directory and must end before this object does.
class RealWorker {
 public:
  RealWorker() {
    app();
    server_.start();
    for (const char* user : {"anna", "bob"})
      server_.control("POST", "users",
                      nlohmann::json{{"username", user}, {"password", std::string("pw-") + user}});
    qputenv("KIV_HOMESERVER_URL", QByteArray::fromStdString(server_.base_url() + "/"));
    qputenv("KIV_EXTRA_CA_FILE", QByteArray::fromStdString(server_.ca_file()));
    qputenv("KIV_SECRET_KEY_FILE", dir_.filePath(QStringLiteral("secret.key")).toLocal8Bit());
  }
  // Unsets the three names so that later tests in this process don't see them. After this body the
  // members go in reverse order of declaration, server_ before dir_.
  ~RealWorker() {
    qunsetenv("KIV_HOMESERVER_URL");
    qunsetenv("KIV_EXTRA_CA_FILE");
    qunsetenv("KIV_SECRET_KEY_FILE");
    server_.stop();
  }
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body) {
    return server_.control(method, path, body);
  }
  // The caller owns the result. Each call uses the same storage path under dir_, so a second
  // session would share the data of the first rather than start empty.
  std::unique_ptr<OrvoSession> session() const {
    auto s = std::make_unique<OrvoSession>(dir_.filePath(QStringLiteral("kiv-worker-v1")));
    s->setWorkerProgram(QStringLiteral(KIV_REAL_WORKER));
    return s;
  }
  // The last membership of a user in a room as the double stored it, and
  // whether the room carries the deletion mark.
  std::string membership(const std::string& room, const std::string& user) {
    std::string out;
    // The answer is kept: the events are read out of it.
    const nlohmann::json stored = control("GET", "rooms/" + room, {});
    // Each later match overwrites out, so an invite followed by a join yields join, and a user
    // without an event yields an empty string. The value() default covers events that carry no
    // state_key.
    for (const auto& e : stored["events"])
      if (e["type"] == "m.room.member" && e.value("state_key", "") == user)
        out = e["content"]["membership"];
    return out;
  }
  bool deletedMark(const std::string& room) {
    // Named, as in membership(): a range-for over an element of a temporary would walk an answer
    // already destroyed.
    const nlohmann::json stored = control("GET", "rooms/" + room, {});
    for (const auto& e : stored["events"])
      if (e["type"] == "app.kiv.community_deleted") return true;
    return false;
  }

 private:
  QTemporaryDir dir_;
  testserver::Homeserver server_;
};

// Polls the children of root for up to 20 seconds and returns a visible T, or null on timeout.
// Hidden ones are skipped, which matters because CommunityConfirm is opened twice from the same
// screen and the earlier one may still exist.
template <typename T>
T* shownDialog(QWidget* root) {
  T* found = nullptr;
  spinUntil(
      [&] {
        for (auto* d : root->findChildren<T*>())
          if (d->isVisible()) found = d;
        return found != nullptr;
      },
      20000);
  return found;
}

}  // namespace

TEST(ShellEndToEnd, AGroupWithAPeerIsDeletedByItsOwnerAndAPeersGroupIsLeft) {
  RealWorker real;
  auto session = real.session();
  // Ten minutes is longer than any single wait below, so the test relies on its explicit sync()
  // calls and not on the timer.
  session->setSyncPeriod(std::chrono::milliseconds(600'000));
  session->setDesktopHooks(quietDesktop());
  ASSERT_FALSE(run(session->restore(), 20000)->error);
  auto signedIn = run(session->signIn("anna", "pw-anna"), 40000);
  ASSERT_FALSE(signedIn->error) << failureOf(signedIn);
  ui::Theme::setAnimationsOverride(false);
  auto chats = std::make_unique<Chats>(Chats::Inputs{session.get()});
  chats->resize(1000, 700);
  chats->show();
  // Returns a copy, which stays valid whatever the next sync does to the list. Empty means the
  // session doesn't know the room yet, so the waits below test that before reading a field.
  auto find = [&](const QString& id) -> std::optional<Room> {
    for (const auto& r : session->rooms())
      if (r.id == id) return r;
    return std::nullopt;
  };

  // A new group from the screen's button, named in its dialog.
  chats->newGroup();
  auto* input = shownDialog<GroupInputDialog>(chats.get());
  ASSERT_NE(input, nullptr);
  input->field()->setText("Дача");
  input->button("Создать")->click();
  ASSERT_TRUE(spinUntil([&] { return chats->state().selectedRoom.has_value(); }, 40000));
  const QString groupId = *chats->state().selectedRoom;
  // The selection can be set before the session has synced the room as a group, so each poll runs
  // a sync and looks again.
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        return find(groupId) && find(groupId)->group;
      },
      30000));
  const Room group = *find(groupId);
  EXPECT_EQ(session->roomTitle(group), "Дача");
  // Bob is invited and joins.
  auto invited = run(session->inviteGroupMember(group, QStringLiteral("@bob:localhost")), 40000);
  ASSERT_FALSE(invited->error) << failureOf(invited);
  const auto joinedBob = real.control("POST", "rooms/" + groupId.toStdString() + "/membership",
                                      {{"user_id", "@bob:localhost"}, {"membership", "join"}});
  ASSERT_TRUE(joinedBob.contains("event_id")) << joinedBob.dump();
  EXPECT_EQ(real.membership(groupId.toStdString(), "@bob:localhost"), "join");

  // The owner deletes it for everyone: a wrong name deletes nothing.
  chats->roomAction(group, "delete");
  auto* confirm = shownDialog<CommunityConfirm>(chats.get());
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->heading(), "Удалить группу для всех?");
  // Differs from the title only in the case of its first letter, so the match has to be
  // case-sensitive to keep the button disabled.
  confirm->nameField()->setText("дача");
  EXPECT_FALSE(confirm->confirmButton()->isEnabled());
  confirm->nameField()->setText("Дача");
  confirm->confirmButton()->click();
  ASSERT_TRUE(spinUntil([&] { return real.deletedMark(groupId.toStdString()); }, 40000))
      << chats->noticeText().toStdString();
  // Read once without waiting: by the time the mark is stored, Bob must already be out of the
  // room.
  EXPECT_EQ(real.membership(groupId.toStdString(), "@bob:localhost"), "leave");
  ASSERT_TRUE(spinUntil([&] { return !chats->state().selectedRoom; }, 20000));

  // Bob's group: Anna joins, then leaves it from the menu; nothing is deleted.
  nlohmann::json body = {
      {"creator", "@bob:localhost"},
      {"name", "Книжный клуб"},
      {"preset", "private_chat"},
      {"invite", {"@anna:localhost"}},
      {"creation_content", {{"type", "app.kiv.group"}}},
      {"initial_state",
       nlohmann::json::array(
           {{{"type", "m.room.encryption"},
             {"state_key", ""},
             {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}},
            {{"type", "app.kiv.chat_only"}, {"state_key", ""}, {"content", {}}}})}};
  const std::string clubId = real.control("POST", "rooms", body)["room_id"].get<std::string>();
  const QString club = QString::fromStdString(clubId);
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        return find(club) && find(club)->membership == Membership::invite;
      },
      30000));
  auto joined = run(session->join(*find(club)), 40000);
  ASSERT_FALSE(joined->error) << failureOf(joined);
  ASSERT_TRUE(spinUntil(
      [&] {
        run(session->sync(), 20000);
        return find(club) && find(club)->membership == Membership::join && find(club)->group;
      },
      30000));
  chats->selectRoom(club);
  chats->roomAction(*find(club), "delete");
  confirm = shownDialog<CommunityConfirm>(chats.get());
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->heading(), "Покинуть группу?");
  EXPECT_EQ(confirm->nameField(), nullptr);
  confirm->confirmButton()->click();
  ASSERT_TRUE(
      spinUntil([&] { return real.membership(clubId, "@anna:localhost") == "leave"; }, 40000));
  EXPECT_EQ(real.membership(clubId, "@bob:localhost"), "join");
  EXPECT_FALSE(real.deletedMark(clubId));
  ASSERT_TRUE(spinUntil([&] { return !chats->state().selectedRoom; }, 20000));
  EXPECT_TRUE(chats->noticeText().isEmpty()) << chats->noticeText().toStdString();

  // The screen holds a raw pointer to the session, so it goes first. The session is then closed
  // while real, declared before it, still runs the server.
  chats.reset();
  ui::Theme::setAnimationsOverride(std::nullopt);
  finish(launch(session->close()), 10000);
}
