// The servers workspace against the real worker and the homeserver test
// double: the owner makes a server, a category and a private channel, and a
// second account joins through an invitation link.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "e2e_support.h"
#include "servers/group_details.h"
#include "servers/moderation_log.h"
#include "servers/server_invites.h"
#include "servers/server_workspace.h"
#include "shell/chats_screen.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// Polls the visible top-level widgets until one has this object name and casts to W. A widget with
// the right name but another type is passed over and the polling goes on. Null comes back once ms
// runs out, so callers assert on the pointer before using it.
template <typename W = QWidget>
W* dialogNamed(const char* name, int ms = 20000) {
  W* found = nullptr;
  spinUntil(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (w->isVisible() && w->objectName() == QLatin1String(name))
            if ((found = qobject_cast<W*>(w))) return true;
        return false;
      },
      ms);
  return found;
}

// Any of the app's name dialogs: the field takes the text and Enter submits it.
void answerName(const QString& text) {
  // A failed ASSERT in this void helper leaves the helper alone, not the test that called it.
  auto* d = dialogNamed<QDialog>("groupInput");
  ASSERT_TRUE(d);
  auto* field = d->findChild<QLineEdit*>("groupInputField");
  ASSERT_TRUE(field);
  field->setText(text);
  QTest::keyClick(field, Qt::Key_Return);
}

// Restores the empty data directory first and signs in after that. The checks are EXPECTs, so a
// session is returned even when sign-in failed, with the failure text already in the log.
std::unique_ptr<OrvoSession> signedIn(RealWorker& real, const QString& dir, const QString& user,
                                      const QString& password) {
  auto s = std::make_unique<OrvoSession>(dir);
  s->setWorkerProgram(QStringLiteral(KIV_REAL_WORKER));
  // 600'000 ms is ten minutes, longer than the waits below, so the test calls sync() itself where
  // it needs fresh data.
  s->setSyncPeriod(std::chrono::milliseconds(600'000));
  s->setDesktopHooks(quietDesktop());
  EXPECT_FALSE(run(s->restore(), 20000)->error);
  auto in = run(s->signIn(user, password), 40000);
  EXPECT_FALSE(in->error) << failureOf(in);
  (void)real;
  return s;
}

// A private channel is a text entry that carries a childRoom key; voice entries are skipped
// whatever they carry.
bool hasPrivateChannel(const servers::ServerSidebar* s) {
  for (const auto& section : s->sections())
    for (const auto& [entry, voice] : section.entries)
      if (!voice && entry.contains("childRoom")) return true;
  return false;
}

}  // namespace

TEST(ServersEndToEnd, OwnerBuildsAServerAndASecondAccountJoinsByLink) {
  RealWorker real;
  // bob has to exist before signedIn() is called for him. anna is not created here, so her account
  // must already be known to the homeserver double.
  real.control("POST", "users", nlohmann::json{{"username", "bob"}, {"password", "pw-bob"}});
  auto anna = signedIn(real, real.dataDirectory(), "anna", "correct horse");
  // bob gets a data directory of his own, so the two sessions share no stored state. It is
  // declared before his session and therefore removed after it.
  QTemporaryDir bobDir;
  auto bob = signedIn(real, bobDir.filePath("kiv-worker-v1"), "bob", "pw-bob");
  ASSERT_TRUE(anna && bob);

  // The window takes a raw session pointer. Locals are destroyed in reverse order, so declaring
  // the sessions first lets them outlive both windows.
  Chats owner(Chats::Inputs{anna.get()});
  owner.resize(1200, 720);
  owner.show();
  owner.switchWorkspace(true);
  servers::ServerWorkspace* w = owner.serverWorkspace();
  w->findChild<QToolButton*>("newServer")->click();
  answerName(QStringLiteral("Гильдия"));
  // sidebar() is null until the new server is open and channels() is empty until its list has
  // loaded. The lines below dereference both the sidebar and selectedRoom, so they depend on this
  // wait.
  ASSERT_TRUE(spinUntil([&] { return w->sidebar() && w->sidebar()->channels(); }, 40000));
  const QString serverId = *owner.state().selectedRoom;
  servers::ServerSidebar* sidebar = w->sidebar();
  ASSERT_TRUE(sidebar->owner());

  // launch() starts the task without waiting for it, because it can complete only after the name
  // dialog it opens has been answered. finish() then waits for the result.
  auto category = launch(sidebar->chooseCreate(QStringLiteral("category")));
  answerName(QStringLiteral("Игры"));
  finish(category, 40000);
  // Section 0 holds the channels without a category, so the new category is found at index 1.
  ASSERT_TRUE(spinUntil([&] { return sidebar->sections().size() == 2; }, 20000));
  EXPECT_EQ(sidebar->sections()[1].title, "Игры");

  auto hidden = launch(sidebar->chooseCreate(QStringLiteral("private")));
  answerName(QStringLiteral("тайный"));
  finish(hidden, 40000);
  ASSERT_TRUE(spinUntil([&] { return hasPrivateChannel(sidebar); }, 20000));

  // The owner makes a link from the sidebar's invitations.
  auto* invites = sidebar->findChild<QToolButton*>("serverInvites");
  ASSERT_TRUE(invites);
  invites->click();
  auto* links = dialogNamed<servers::ServerLinksDialog>("serverLinks");
  ASSERT_TRUE(links);
  // busy() must clear before the button is clicked, and again below before the new link is read.
  ASSERT_TRUE(spinUntil([&] { return !links->busy(); }, 20000));
  links->findChild<QPushButton*>("createLink")->click();
  ASSERT_TRUE(spinUntil([&] { return !links->busy() && links->newLink(); }, 20000))
      << links->errorText().toStdString();
  // The link is copied out here because the dialog that holds it is closed two lines later.
  const QString link = *links->newLink();
  EXPECT_EQ(links->entries().size(), 1);
  links->findChild<QPushButton*>("closeLinks")->click();

  // The second account joins with the link and lands on the server.
  Chats guest(Chats::Inputs{bob.get()});
  guest.resize(900, 600);
  guest.show();
  guest.switchWorkspace(true);
  guest.serverWorkspace()->findChild<QToolButton*>("joinServer")->click();
  auto* join = dialogNamed<servers::JoinServerDialog>("joinServer");
  ASSERT_TRUE(join);
  join->field()->setText(link);
  join->findChild<QPushButton*>("joinOpen")->click();
  // selectedRoom is an optional, so while no room is selected the comparison is simply false and
  // the wait goes on.
  ASSERT_TRUE(spinUntil([&] { return guest.state().selectedRoom == serverId; }, 40000))
      << join->errorText().toStdString();
  EXPECT_TRUE(guest.serverWorkspace()->hasSidebar());

  // The owner's members list shows the join once a sync brings the new count.
  ASSERT_TRUE(spinUntil(
      [&] {
        if (!w->members()) return false;
        for (const auto& g : w->members()->groups())
          for (const auto& m : g.members)
            if (m.id == QStringLiteral("@bob:localhost") && m.joined) return true;
        // A miss forces a sync before the next try, since the session's own period is far longer
        // than this wait.
        run(anna->sync(), 20000);
        return false;
      },
      60000));

  // The owner's details from the sidebar's header list the new member; the
  // owner restricts his messages and sees it in the moderation log.
  sidebar->findChild<QToolButton*>("serverDetails")->click();
  auto* details = dialogNamed<servers::GroupDetailsDialog>("groupDetails");
  ASSERT_TRUE(details);
  ASSERT_TRUE(spinUntil(
      [&] {
        if (!details->info() || details->busy()) return false;
        for (const auto& m : details->info()->members)
          if (m.id == QStringLiteral("@bob:localhost") && m.joined) return true;
        // A miss emits the session's signal by hand, giving its listeners another cue to refresh
        // without a sync.
        emit anna->changes();
        return false;
      },
      40000));
  EXPECT_TRUE(details->info()->owner);
  EXPECT_TRUE(details->info()->canViewAudit);
  // An empty placeholder, overwritten with bob's row below. The row is copied so that it stays
  // valid if the dialog replaces its info while the action runs.
  GroupMember joined(nlohmann::json{{"id", ""}, {"name", ""}, {"role", "member"}});
  for (const auto& m : details->info()->members)
    if (m.id == QStringLiteral("@bob:localhost")) joined = m;
  ASSERT_TRUE(joined.canMute);
  auto muting = launch(details->memberAction(joined, servers::MemberAction::mute));
  auto* choice = dialogNamed<QDialog>("muteChoice");
  ASSERT_TRUE(choice);
  // The button is picked by its label, which means "for 10 minutes".
  for (auto* b : choice->findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("На 10 минут")) b->click();
  finish(muting, 40000);
  EXPECT_EQ(details->message(), "Ограничение включено.");

  auto logging = launch(details->openModerationLog());
  auto* log = dialogNamed<servers::ModerationLogDialog>("moderationLog", 40000);
  ASSERT_TRUE(log);
  bool listed = false;
  // One entry that matches in kind, target and actor is enough. A missing key reads as an empty
  // string and so does not match.
  for (const auto& e : log->shown())
    listed |= e.value("kind", "") == "mute" && e.value("target", "") == "@bob:localhost" &&
              e.value("actor", "") == "@anna:localhost";
  EXPECT_TRUE(listed) << nlohmann::json(log->shown()).dump();
  log->findChild<QPushButton*>("logClose")->click();
  finish(logging, 40000);
  // The log was opened from this dialog, so its task is finished before the dialog itself is
  // dismissed.
  details->reject();

  run(bob->close(), 10000);
  run(anna->close(), 10000);
}
