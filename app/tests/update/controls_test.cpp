/*
 * Drives the update button and the release dialog from a first check to the restart, first with a
 * check and an install whose answers the test hands out, then with the real ones against a local
 * origin. A check ends in a release, in nothing (up to date) or in a failure; an install reports
 * progress and ends empty on success. Success then runs the before-exit step, tells the host and
 * requests an exit code, which UpdateWorld records while the test goes on. Dialogs work through
 * events, so the tests alternate between answering and waiting.
 */
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "kiv/embedding/method_channel.h"
#include "settings/windows_desktop.h"
#include "shell/shell_dialogs.h"
#include "update_test_support.h"

using namespace kiv;
using namespace kiv::test;
using embedding::MethodCall;
using embedding::MethodResult;

namespace {

// The host's end of the desktop channel: records what the app asked.
class DesktopHost {
 public:
  // link_ is declared before channel_ because the channel is built on its host end. The app's end
  // goes into static state, so there can be one DesktopHost at a time.
  DesktopHost() : channel_(link_.hostEnd(), "kiv/windows-desktop") {
    WindowsDesktop::install(&link_.appEnd());
    channel_.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
      calls.push_back(call.method);
      // A string argument is appended after a space, giving entries such as diagnosticEvent
      // update.install_requested; an argument of another type leaves the bare method name.
      if (const auto* text = call.argument.getIf<std::string>()) calls.back() += " " + *text;
      result.success();
    });
  }
  ~DesktopHost() { WindowsDesktop::uninstall(); }
  std::vector<std::string> calls;

 private:
  embedding::MessengerLink link_;
  embedding::MethodChannel channel_;
};

WindowsRelease release(int build, QString display = QStringLiteral("0.9.5"),
                       QDateTime expires = QDateTime::currentDateTimeUtc().addDays(1)) {
  WindowsRelease r;
  r.version = QStringLiteral("0.9.5");
  r.displayVersion = std::move(display);
  r.build = build;
  r.size = 1000;
  r.sha256 = QString(64, QLatin1Char('a'));
  r.expires = std::move(expires);
  return r;
}

// A check whose answers the test gives one by one.
struct ScriptedCheck {
  struct Pending {
    QPointer<QObject> context;
    ReleaseCheckDone done;
  };
  std::vector<Pending> pending;
  int calls = 0;
  // The returned function captures this, so a ScriptedCheck must outlive any use of it by the
  // widget or dialog it is given to.
  ReleaseCheck function() {
    return [this](QObject* context, ReleaseCheckDone done) {
      ++calls;
      pending.push_back({context, std::move(done)});
    };
  }
  // Answers the oldest open check. The entry leaves the queue before done runs, because done may
  // start another check and push into the same vector.
  void answer(std::optional<WindowsRelease> r, std::optional<UpdateFailure> f = std::nullopt) {
    ASSERT_FALSE(pending.empty());
    Pending p = std::move(pending.front());
    pending.erase(pending.begin());
    // The QPointer is null once the asker has been deleted, and then the answer is dropped. Both
    // values empty means up to date.
    if (p.context) p.done(std::move(r), std::move(f));
  }
};

// An installation whose progress and end the test drives.
struct ScriptedInstall {
  int calls = 0;
  InstallProgress progress;
  InstallDone done;
  ReleaseInstall function() {
    return [this](QObject*, const WindowsRelease&, InstallProgress p, InstallDone d) {
      ++calls;
      // A second installation overwrites the stored callbacks, so progress and done belong to the
      // latest call.
      progress = std::move(p);
      done = std::move(d);
    };
  }
};

}  // namespace

TEST(WindowsUpdateButton, ShownOnlyWhileANewerBuildIsKnown) {
  UpdateWorld world;
  QDateTime now = QDateTime::currentDateTimeUtc();
  updateEnvironment().now = [&now] { return now; };
  ScriptedCheck check;
  ScriptedInstall install;
  QWidget toolbar;
  // The application turns active before the button exists; activation checks too.
  toolbar.show();
  ASSERT_TRUE(kiv::testing::spinUntil(
      [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
  auto* row = new QHBoxLayout(&toolbar);
  auto* button = new WindowsUpdateButton([](std::function<void()> done) { done(); },
                                         check.function(), install.function());
  row->addWidget(button);
  button->show();
  // The first check runs as soon as the button is shown; one at a time.
  ASSERT_EQ(check.calls, 1);
  button->refresh();
  EXPECT_EQ(check.calls, 1);

  check.answer(std::nullopt);
  EXPECT_FALSE(button->button()->isVisible());
  EXPECT_EQ(button->sizeHint().width(), 0);
  EXPECT_EQ(button->redraws(), 0);

  button->refresh();
  check.answer(release(50, QStringLiteral("0.9.5.1"), now.addSecs(60)));
  EXPECT_TRUE(button->button()->isVisible());
  EXPECT_EQ(button->button()->toolTip(), QStringLiteral("Обновить KIV до 0.9.5.1"));
  EXPECT_EQ(button->redraws(), 1);

  // The same build and expiry change nothing; a failed check keeps a valid release.
  button->refresh();
  check.answer(release(50, QStringLiteral("0.9.5.1"), now.addSecs(60)));
  button->refresh();
  check.answer(std::nullopt, UpdateFailure{QStringLiteral("Update unavailable")});
  EXPECT_EQ(button->redraws(), 1);
  EXPECT_TRUE(button->button()->isVisible());

  // Another expiry replaces it.
  button->refresh();
  check.answer(release(50, QStringLiteral("0.9.5.1"), now.addSecs(120)));
  EXPECT_EQ(button->redraws(), 2);

  // Once expired it draws nothing, and a press checks instead of opening the dialog.
  now = now.addSecs(120);
  button->button()->repaint();
  kiv::testing::spinUntil([&] { return !button->button()->isVisible(); }, 1000);
  EXPECT_FALSE(button->button()->isVisible());
  const int before = check.calls;
  button->press();
  EXPECT_TRUE(button->isBusy());
  EXPECT_EQ(check.calls, before + 1);
  EXPECT_EQ(toolbar.findChild<ReleaseUpdateDialog*>(), nullptr);
  // That check fails as the manifest has expired too: the release is dropped.
  check.answer(std::nullopt, UpdateFailure{QString::fromUtf8(kBadReleaseText)});
  EXPECT_FALSE(button->release());

  // A newer release again: the press opens the dialog, which downloads at once.
  button->refresh();
  check.answer(release(51, QStringLiteral("0.9.6"), now.addDays(1)));
  EXPECT_EQ(button->button()->toolTip(), QStringLiteral("Обновить KIV до 0.9.6"));
  QTest::mouseClick(button->button(), Qt::LeftButton);
  auto* dialog = toolbar.findChild<ReleaseUpdateDialog*>();
  ASSERT_NE(dialog, nullptr);
  // The dialog gets its release from the button, so it needs no check of its own and starts the
  // installation without a click on its update button.
  EXPECT_TRUE(kiv::testing::spinUntil([&] { return install.calls == 1; }, 2000));
  EXPECT_EQ(dialog->message(), QString::fromUtf8(ReleaseUpdateDialog::kDownloadingText));
  EXPECT_TRUE(dialog->isBusy());
  install.done(UpdateFailure{QStringLiteral("x")});
  dialog->close();
}

TEST(ReleaseUpdateDialog, ProgressTextsAndExit) {
  UpdateWorld world;
  DesktopHost host;
  ScriptedCheck check;
  ScriptedInstall install;
  int beforeExit = 0;
  ReleaseUpdateDialog dialog(
      std::nullopt, install.function(),
      [&](std::function<void()> done) {
        ++beforeExit;
        done();
      },
      check.function());
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Обновления KIV"));
  EXPECT_EQ(dialog.message(), QStringLiteral("Проверяем наличие обновлений…"));
  dialog.show();
  ASSERT_TRUE(kiv::testing::spinUntil([&] { return check.calls == 1; }));
  // Checking: busy, a bar without a value, nothing closes the dialog.
  EXPECT_TRUE(dialog.isBusy());
  EXPECT_TRUE(dialog.progressBar()->isVisible());
  // In Qt a range from 0 to 0 makes the bar show activity without a value, as the length of a
  // check isn't known.
  EXPECT_EQ(dialog.progressBar()->maximum(), 0);
  EXPECT_FALSE(dialog.closeButton()->isEnabled());
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_TRUE(dialog.isVisible());

  check.answer(release(50, QStringLiteral("0.9.5.2")));
  EXPECT_EQ(dialog.message(),
            QStringLiteral("Доступна версия 0.9.5.2. После установки KIV откроется снова."));
  EXPECT_FALSE(dialog.isBusy());
  EXPECT_FALSE(dialog.progressBar()->isVisible());
  ASSERT_TRUE(dialog.updateButton()->isVisible());
  EXPECT_EQ(dialog.updateButton()->text(), QStringLiteral("Обновить"));

  QTest::mouseClick(dialog.updateButton(), Qt::LeftButton);
  ASSERT_EQ(install.calls, 1);
  EXPECT_EQ(dialog.message(), QStringLiteral("Скачиваем обновление…"));
  EXPECT_EQ(dialog.progress(), 0.0);
  // 250 becomes 0.25 in progress() and 250 on the bar. At 1000 the download is complete and the
  // text moves on to checking, although done hasn't been called yet.
  install.progress(250);
  EXPECT_EQ(dialog.progress(), 0.25);
  EXPECT_EQ(dialog.progressBar()->value(), 250);
  EXPECT_FALSE(dialog.updateButton()->isEnabled());
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_TRUE(dialog.isVisible());
  install.progress(1000);
  EXPECT_EQ(dialog.message(), QStringLiteral("Проверяем обновление…"));

  install.done(UpdateFailure{QString::fromUtf8(kChecksumFailedText), true});
  EXPECT_EQ(dialog.message(), QStringLiteral("Не удалось скачать или проверить установщик."));
  EXPECT_FALSE(dialog.isBusy());
  EXPECT_FALSE(dialog.progress());
  EXPECT_TRUE(dialog.updateButton()->isEnabled());
  EXPECT_TRUE(world.exits.empty());

  // Again, and this time it is in place: the session closes, the host is told, exit 0.
  QTest::mouseClick(dialog.updateButton(), Qt::LeftButton);
  ASSERT_EQ(install.calls, 2);
  // Empty stands for success. beforeExit is then 1 and not 2, since the failed attempt didn't
  // reach that step.
  install.done(std::nullopt);
  ASSERT_TRUE(kiv::testing::spinUntil([&] { return !world.exits.empty(); }));
  EXPECT_EQ(beforeExit, 1);
  EXPECT_EQ(world.exits, std::vector<int>{0});
  EXPECT_EQ(host.calls, std::vector<std::string>{"updateExit"});
}

TEST(ReleaseUpdateDialog, CheckResultsTable) {
  UpdateWorld world;
  const struct Row {
    const char* name;
    std::optional<WindowsRelease> release;
    std::optional<UpdateFailure> failure;
    bool perUser;
    const char* message;
    bool updateShown;
  } rows[] = {
      {"current", std::nullopt, std::nullopt, true, "Установлена актуальная версия.", false},
      {"check fails", std::nullopt, UpdateFailure{QStringLiteral("Update unavailable")}, true,
       "Не удалось проверить обновления.", false},
      {"installed by the system", release(50), std::nullopt, false,
       "Доступна версия 0.9.5. KIV установлен системой: обнови его через менеджер пакетов.", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without current under the root the program counts as installed by the system, and a newer
    // release is announced but not offered for install. The entry isn't put back, so such a row
    // must come last, and the told dialog after the loop depends on it too.
    if (!row.perUser) QFile::remove(world.root + QStringLiteral("/current"));
    ScriptedCheck check;
    ScriptedInstall install;
    ReleaseUpdateDialog dialog(std::nullopt, install.function(), {}, check.function());
    dialog.show();
    ASSERT_TRUE(kiv::testing::spinUntil([&] { return check.calls == 1; }));
    check.answer(row.release, row.failure);
    EXPECT_EQ(dialog.message(), QString::fromUtf8(row.message));
    EXPECT_EQ(dialog.updateButton()->isVisible(), row.updateShown);
    EXPECT_TRUE(dialog.closeButton()->isEnabled());
    QTest::mouseClick(dialog.closeButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(install.calls, 0);
  }
  // A release handed to a dialog of a system install downloads nothing either.
  ScriptedInstall install;
  ReleaseUpdateDialog told(release(50), install.function(), {});
  told.show();
  // There is no event to wait for when nothing should happen, so this leaves 50 ms in which a
  // wrong start would show up.
  kiv::testing::spinFor(50);
  EXPECT_EQ(install.calls, 0);
  EXPECT_FALSE(told.isBusy());
  EXPECT_FALSE(told.updateButton()->isVisible());
}

TEST(ReleaseUpdateDialog, FromTheSettingsMenuToTheRestart) {
  // The real check, download and install against the local origin.
  UpdateWorld world;
  DesktopHost host;
  // The manifest is signed with the key this world accepts and describes build 50. The running
  // build is 49, as the table in the next test shows, so this one counts as newer.
  const QByteArray artifact = archiveOf(programMembers());
  world.serve(manifestFor(payloadFor(50, artifact), world.key), artifact);
  ReleaseUpdateDialog* dialog = openReleaseUpdateDialog(nullptr, nullptr);
  // Tracks a dialog that may be deleted on the way to the exit, so the delete at the end acts on a
  // live object or on null, which does nothing.
  QPointer<ReleaseUpdateDialog> alive(dialog);
  ASSERT_TRUE(kiv::testing::spinUntil([&] { return !dialog->isBusy(); }, 8000));
  EXPECT_EQ(dialog->message(),
            QStringLiteral("Доступна версия 0.9.5. После установки KIV откроется снова."));
  QTest::mouseClick(dialog->updateButton(), Qt::LeftButton);
  ASSERT_TRUE(kiv::testing::spinUntil([&] { return !world.exits.empty(); }, 10000));
  EXPECT_EQ(world.exits, std::vector<int>{0});
  EXPECT_EQ(world.currentTarget(), world.root + QStringLiteral("/0.9.5"));
  EXPECT_EQ(world.started.size(), 1u);
  EXPECT_EQ(host.calls,
            (std::vector<std::string>{"diagnosticEvent update.install_requested", "updateExit"}));
  delete alive.data();
}

TEST(ReleaseUpdateDialog, FromTheSettingsMenuABadOrOldManifestInstallsNothing) {
  UpdateWorld world;
  DesktopHost host;
  const QByteArray artifact = archiveOf(programMembers());
  // A key the world doesn't accept. Its manifest names build 50, so it is the signature and not
  // the build number that makes that row fail.
  TestKey stranger;
  const struct Row {
    const char* name;
    QByteArray manifest;
    const char* message;
  } rows[] = {
      {"signed by another key", manifestFor(payloadFor(50, artifact), stranger),
       "Не удалось проверить обновления."},
      {"this build", manifestFor(payloadFor(49, artifact), world.key),
       "Установлена актуальная версия."},
      {"an older build", manifestFor(payloadFor(48, artifact, QStringLiteral("0.9.3")), world.key),
       "Установлена актуальная версия."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world.serve(row.manifest, artifact);
    // Cleared for each row, so the size of 1 checked below stands for one request: the manifest
    // was fetched and the artifact was not.
    world.origin->seen.clear();
    QPointer<ReleaseUpdateDialog> dialog = openReleaseUpdateDialog(nullptr, nullptr);
    ASSERT_TRUE(kiv::testing::spinUntil([&] { return !dialog->isBusy(); }, 8000));
    EXPECT_EQ(dialog->message(), QString::fromUtf8(row.message));
    EXPECT_FALSE(dialog->updateButton()->isVisible());
    EXPECT_EQ(world.origin->seen.size(), 1u);
    EXPECT_EQ(world.currentTarget(), world.root + QStringLiteral("/0.9.4"));
    EXPECT_TRUE(world.started.empty());
    EXPECT_TRUE(host.calls.empty());
    dialog->close();
    // The closed dialog is deleted later through the event loop; waiting for the pointer to turn
    // null keeps the rows from overlapping.
    ASSERT_TRUE(kiv::testing::spinUntil([&] { return dialog.isNull(); }));
  }
}

TEST(ReleaseUpdateDialog, TheSettingsMenuOpensItAndCopiesTheReport) {
  UpdateWorld world;
  const QByteArray artifact = archiveOf(programMembers());
  world.serve(manifestFor(payloadFor(50, artifact), world.key), artifact);
  const ShellDialogs& dialogs = ShellDialogs::instance();
  ASSERT_TRUE(dialogs.releaseUpdate);
  ASSERT_TRUE(dialogs.diagnosticsSummary);

  QWidget window;
  window.show();
  // The window is passed as parent, so the dialog can be found among its children and is deleted
  // with the window at the latest.
  dialogs.releaseUpdate(&window, nullptr, [] {});
  auto* dialog = window.findChild<ReleaseUpdateDialog*>();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(kiv::testing::spinUntil([&] { return !dialog->isBusy(); }, 8000));
  EXPECT_EQ(dialog->message(),
            QStringLiteral("Доступна версия 0.9.5. После установки KIV откроется снова."));
  EXPECT_TRUE(dialog->updateButton()->isVisible());
  dialog->close();

  // The report is the one read from the host's logs.
  qputenv("XDG_STATE_HOME", QFile::encodeName(world.dir.path()));
  QDir().mkpath(world.dir.filePath(QStringLiteral("KIV/Diagnostics")));
  QFile log(world.dir.filePath(QStringLiteral("KIV/Diagnostics/timeline.log")));
  ASSERT_TRUE(log.open(QIODevice::WriteOnly));
  // The report drops the pid field and the line ending, and puts a line with the version and
  // platform in front.
  log.write("2026-12-19T10:00:00.000Z pid=1 ui.start\r\n");
  log.close();
  std::optional<QString> report;
  // The result is compared right after the call with no wait, so the callback has to run before
  // diagnosticsSummary returns.
  dialogs.diagnosticsSummary([&report](std::optional<QString> text) { report = std::move(text); });
  EXPECT_EQ(report, QStringLiteral("KIV 0.9.4.14 · Linux\n2026-12-19T10:00:00.000Z ui.start"));
}
