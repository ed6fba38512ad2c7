/*
 * Drives the updater's install step end to end, from a signed manifest to the switched "current"
 * link and the recorded restart command. A test builds an UpdateWorld first, because its
 * constructor sets the environment that verification and download depend on. It then gets a
 * WindowsRelease, through the real check or through releaseOf, hands it to runInstall and compares
 * the folder, the link, the recorded starts and the requests seen. The table tests reuse one world
 * for their rows, so the records are cleared before each install.
 */
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>

#include "settings/windows_desktop.h"
#include "update_test_support.h"

using namespace kiv;
using namespace kiv::test;

namespace {

// What one install reported. With finished set, an empty failure means success; finished still
// false means the wait ran out, so tests assert it first.
struct InstallOutcome {
  bool finished = false;
  std::optional<UpdateFailure> failure;
  std::vector<qint64> progress;
};

// Turns the callback interface into a return value: it starts the install, then spins the event
// loop until the completion callback sets finished or 10 seconds pass. The origin lives in the
// same thread, so this loop also serves the download.
InstallOutcome runInstall(const WindowsRelease& release) {
  InstallOutcome out;
  QObject context;
  installRelease(
      &context, release, [&out](qint64 p) { out.progress.push_back(p); },
      [&out](std::optional<UpdateFailure> f) {
        out.finished = true;
        out.failure = std::move(f);
      });
  kiv::testing::spinUntil([&] { return out.finished; }, 10000);
  return out;
}

// Gets a release through the real verification, with the key UpdateWorld put into the environment,
// but without the update check. So an older build, which the check would hold back, still reaches
// installRelease. If verification fails, the test is marked as failed and an empty release is
// returned.
WindowsRelease releaseOf(UpdateWorld& world, const QJsonObject& payload) {
  UpdateFailure failure;
  auto release = WindowsRelease::verified(manifestFor(payload, world.key), failure);
  EXPECT_TRUE(release) << failure.message.toStdString();
  return release.value_or(WindowsRelease{});
}

// Gives an empty array when the file cannot be opened, so a missing file shows up as a failed
// comparison.
QByteArray readFile(const QString& path) {
  QFile f(path);
  f.open(QIODevice::ReadOnly);
  return f.readAll();
}

}  // namespace

TEST(ReleaseInstall, NewerReleaseSwitchesCurrentAndRestarts) {
  UpdateWorld world;
  const QByteArray artifact = archiveOf(programMembers());
  const QJsonObject payload = payloadFor(50, artifact);
  world.serve(manifestFor(payload, world.key), artifact);

  const CheckOutcome check = runCheck();
  ASSERT_TRUE(check.release);
  const InstallOutcome out = runInstall(*check.release);
  ASSERT_TRUE(out.finished);
  ASSERT_FALSE(out.failure) << out.failure->message.toStdString();

  // The new version is what starts next; the running one stays as it is.
  EXPECT_EQ(world.currentTarget(), world.root + QStringLiteral("/0.9.5"));
  EXPECT_EQ(readFile(world.root + QStringLiteral("/0.9.4/kiv_orvo")),
            QByteArray("#!/bin/sh\necho 0.9.4\n"));
  // Hidden names are listed too, so an unpack folder or temporary link left behind would break
  // this comparison.
  EXPECT_EQ(world.rootEntries(), (QStringList{"0.9.4", "0.9.5", "current"}));
  const QString program = world.root + QStringLiteral("/current/kiv_orvo");
  EXPECT_EQ(readFile(program), QByteArray("#!/bin/sh\necho 0.9.5\n"));
  const QFileInfo info(program);
  EXPECT_TRUE(info.isExecutable());
  // No set-id bit survives the unpacking.
  EXPECT_EQ(QFile::permissions(program) & (QFileDevice::ExeGroup | QFileDevice::ExeOther),
            QFileDevice::ExeGroup | QFileDevice::ExeOther);
  // QFile::permissions has no flags for the set-id bits, hence the raw stat. The archive stores
  // the program with mode 04755; if the bit were kept, 04755 & 07000 would give 04000 instead of
  // 0.
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(program).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
  EXPECT_EQ(QFile::symLinkTarget(world.root + QStringLiteral("/0.9.5/lib/libapp.so")),
            world.root + QStringLiteral("/0.9.5/lib/libapp.so.1"));

  // One restart, waiting for this process, from the new version's folder.
  ASSERT_EQ(world.started.size(), 1u);
  // UpdateWorld records a start as the program, its arguments, then the working folder. So 4 and 5
  // are the fourth and fifth arguments and last() is the folder. value() yields an empty string
  // past the end, so a short list fails the comparison.
  const QStringList& cmd = world.started[0];
  EXPECT_EQ(cmd.value(0), QStringLiteral("/bin/sh"));
  EXPECT_EQ(cmd.value(4), QString::number(QCoreApplication::applicationPid()));
  EXPECT_EQ(cmd.value(5), program);
  EXPECT_EQ(cmd.last(), world.root + QStringLiteral("/0.9.5"));
  // Progress up to the size; the download folder is gone.
  ASSERT_FALSE(out.progress.empty());
  EXPECT_EQ(out.progress.back(), artifact.size());
  EXPECT_TRUE(world.downloads().isEmpty()) << world.downloads().join(' ').toStdString();
  EXPECT_EQ(world.origin->requestsFor("/windows/KIV-Setup-0.9.5.exe"), 1);

  // The next start, from the new version, removes the old one and leftovers only.
  QDir().mkpath(world.root + QStringLiteral("/.unpack-0.9.6-abc/lib"));
  QDir().mkpath(world.root + QStringLiteral("/notes"));
  QDir().mkpath(world.root + QStringLiteral("/1.0.0/photos"));
  QFile::link(QStringLiteral("0.9.4"), world.root + QStringLiteral("/.current-xyz"));
  // Not while the running program is not the one "current" names.
  EXPECT_EQ(removeEarlierVersions(installPlace(world.root + QStringLiteral("/0.9.4"))), 0);
  // The three removals are 0.9.4, the unpack folder and the .current-xyz link. "notes" is no
  // version, and 1.0.0 is named like one but holds just a photos folder; both must stay.
  EXPECT_EQ(removeEarlierVersions(installPlace(world.root + QStringLiteral("/0.9.5"))), 3);
  EXPECT_EQ(world.rootEntries(), (QStringList{"0.9.5", "1.0.0", "current", "notes"}));
}

TEST(ReleaseInstall, TheRestartCommandWaitsAndStartsCurrent) {
  UpdateWorld world;
  QProcess waiter;
  // The shell blocks in read until its input closes, so the test decides when this process,
  // playing the old program, ends.
  waiter.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("read x")});
  ASSERT_TRUE(waiter.waitForStarted());
  const QString marker = world.dir.filePath(QStringLiteral("started"));
  QFile program(world.root + QStringLiteral("/0.9.4/kiv_orvo"));
  // Truncating keeps the file's mode, so the new script stays executable. "current" still points
  // at 0.9.4, so the restart reaches this script through the link.
  program.open(QIODevice::WriteOnly | QIODevice::Truncate);
  program.write("#!/bin/sh\ntouch \"" + QFile::encodeName(marker) + "\"\n");
  program.close();
  const QStringList command =
      restartCommand(installPlace(world.root + QStringLiteral("/0.9.4")), waiter.processId());
  QProcess restart;
  restart.start(command.first(), command.mid(1));
  ASSERT_TRUE(restart.waitForStarted());
  // Nothing starts while the old process runs.
  EXPECT_FALSE(restart.waitForFinished(300));
  EXPECT_FALSE(QFile::exists(marker));
  waiter.closeWriteChannel();
  // Waiting also reaps the ended child; until then it would be a zombie whose process id still
  // exists.
  ASSERT_TRUE(waiter.waitForFinished());
  ASSERT_TRUE(restart.waitForFinished(5000));
  EXPECT_TRUE(QFile::exists(marker));
}

TEST(ReleaseInstall, FaultsInstallNothing) {
  UpdateWorld world;
  const QByteArray good = archiveOf(programMembers());
  std::vector<Member> withoutProgram = programMembers();
  withoutProgram.erase(withoutProgram.begin() + 1);
  // Appends one bad member to an otherwise complete release. The manifest is later made from the
  // resulting archive, so size and digest match and the fault is met in the archive itself.
  auto hostile = [](Member extra) {
    std::vector<Member> members = programMembers();
    members.push_back(std::move(extra));
    return archiveOf(members);
  };
  // "wrong checksum" replaces a single byte, which keeps the length right and leaves the digest to
  // tell. "one byte more" changes the length and is reported as a size fault. "link out by
  // dot-dot" points at the folder of the running version, which exists, and is refused all the
  // same.
  const struct Row {
    const char* name;
    QByteArray artifact = {};  // what the manifest describes
    QByteArray served = {};    // what the origin sends (the artifact when empty)
    const char* why = "";
    int build = 50;
    qsizetype sendBytes = -1;
  } rows[] = {
      {"wrong checksum", good, QByteArray(good).replace(100, 1, "#"), kChecksumFailedText},
      {"truncated download",
       good,
       {},
       "Update transfer failed: Connection closed",
       50,
       good.size() / 2},
      {"one byte more", good, good + "x", "Invalid installer size"},
      {"older build", good, {}, "Release not installable", 49},
      {"absolute path",
       hostile({"/tmp/kiv-escape", AE_IFREG, "x"}),
       {},
       "Refused release archive: member path leaves the folder"},
      {"dot-dot path",
       hostile({"lib/../../escape", AE_IFREG, "x"}),
       {},
       "Refused release archive: member path leaves the folder"},
      {"link out by absolute target",
       hostile({"lib/out", AE_IFLNK, {}, "/etc"}),
       {},
       "Refused release archive: link leaves the folder"},
      {"link out by dot-dot",
       hostile({"out", AE_IFLNK, {}, "../0.9.4"}),
       {},
       "Refused release archive: link leaves the folder"},
      {"file through a link",
       hostile({"lib/libapp.so/x", AE_IFREG, "x"}),
       {},
       "Release archive holds no program"},
      {"hard link",
       hostile({"lib/hard", AE_IFREG, {}, "kiv_orvo", true}),
       {},
       "Refused release archive: link member"},
      {"device", hostile({"tty", AE_IFCHR}), {}, "Refused release archive: special member"},
      {"fifo", hostile({"pipe", AE_IFIFO}), {}, "Refused release archive: special member"},
      {"no program", archiveOf(withoutProgram), {}, "Release archive holds no program"},
      {"not an archive", QByteArray(4096, 'z'), {}, "Invalid release archive"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QByteArray served = row.served.isEmpty() ? row.artifact : row.served;
    const qint64 sendBytes = row.sendBytes;
    world.origin->handler = [served, sendBytes](const SeenRequest&) {
      OriginAnswer a = answer(200, served);
      a.sendBytes = sendBytes;
      return a;
    };
    world.started.clear();
    world.origin->seen.clear();
    // The payload describes row.artifact, not the bytes served, which is how a size or checksum
    // mismatch arises.
    const InstallOutcome out = runInstall(releaseOf(world, payloadFor(row.build, row.artifact)));
    ASSERT_TRUE(out.finished);
    ASSERT_TRUE(out.failure);
    // Only a broken transfer is tried again; an older build is not even fetched.
    const std::size_t requests = row.sendBytes >= 0 ? 3 : row.build <= 49 ? 0 : 1;
    EXPECT_EQ(world.origin->seen.size(), requests);
    EXPECT_EQ(out.failure->message, QString::fromUtf8(row.why));
    EXPECT_EQ(world.currentTarget(), world.root + QStringLiteral("/0.9.4"));
    EXPECT_EQ(world.rootEntries(), (QStringList{"0.9.4", "current"}));
    EXPECT_TRUE(world.downloads().isEmpty()) << world.downloads().join(' ').toStdString();
    EXPECT_TRUE(world.started.empty());
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/kiv-escape")));
    EXPECT_FALSE(QFile::exists(world.dir.filePath(QStringLiteral("escape"))));
  }
}

TEST(ReleaseInstall, DownloadResumesAndRestarts) {
  UpdateWorld world;
  const QByteArray artifact = archiveOf(programMembers());
  const qint64 size = artifact.size();
  const qint64 half = size / 2;
  const QByteArray expectedRange = "bytes " + QByteArray::number(half) + "-" +
                                   QByteArray::number(size - 1) + "/" + QByteArray::number(size);
  // Except in startFails, the first answer is cut at half; the modes differ in how the resumed
  // request is met. dropTwice sends ten more bytes and cuts again, ignoresRange sends the whole
  // file with 200, and the wrongRange modes claim a range from 0 while sending the second half.
  enum class Mode { dropTwice, ignoresRange, wrongRange, wrongRangeAlways, startFails };
  const struct Row {
    const char* name;
    Mode mode;
    bool installs;
    int requests;
  } rows[] = {
      {"drops twice after half", Mode::dropTwice, true, 3},
      {"ignores Range", Mode::ignoresRange, true, 2},
      {"wrong content-range once", Mode::wrongRange, true, 3},
      {"wrong content-range always", Mode::wrongRangeAlways, false, 3},
      {"restart cannot start", Mode::startFails, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Back to 0.9.4 as the current version, since a row that installed leaves 0.9.5 and a moved
    // link behind. QFile::link does not replace an existing link, so the old one goes first.
    QDir(world.root + QStringLiteral("/0.9.5")).removeRecursively();
    QFile::remove(world.root + QStringLiteral("/current"));
    QFile::link(QStringLiteral("0.9.4"), world.root + QStringLiteral("/current"));
    world.origin->seen.clear();
    world.started.clear();
    world.startWorks = row.mode != Mode::startFails;
    // The handler is kept in a std::function and may be copied; behind a shared pointer, the
    // copies share one count.
    auto served = std::make_shared<int>(0);
    const Mode mode = row.mode;
    world.origin->handler = [=](const SeenRequest& r) {
      const int n = ++*served;
      const QByteArray range = r.headers.value("range");
      OriginAnswer a = answer(200, artifact);
      if (mode == Mode::startFails) return a;
      if (n == 1) {
        a.sendBytes = half;
        return a;
      }
      if (mode == Mode::dropTwice && n == 2) {
        a = answer(206, artifact.mid(half), {{"Content-Range", expectedRange}});
        a.sendBytes = 10;
        return a;
      }
      if (mode == Mode::ignoresRange) return a;
      if (mode == Mode::wrongRangeAlways || (mode == Mode::wrongRange && n == 2))
        return answer(206, artifact.mid(half),
                      {{"Content-Range", "bytes 0-" + QByteArray::number(size - 1) + "/" +
                                             QByteArray::number(size)}});
      // Skips the six characters of "bytes=" and reads up to the dash: in "bytes=512-" the dash is
      // at 9, so mid(6, 3) gives 512.
      const qint64 from = range.mid(6, range.indexOf('-') - 6).toLongLong();
      return answer(
          206, artifact.mid(from),
          {{"Content-Range", "bytes " + QByteArray::number(from) + "-" +
                                 QByteArray::number(size - 1) + "/" + QByteArray::number(size)}});
    };
    const InstallOutcome out = runInstall(releaseOf(world, payloadFor(50, artifact)));
    ASSERT_TRUE(out.finished);
    // The message is also evaluated when an expected failure did not come, so it must allow for an
    // empty failure.
    EXPECT_EQ(!out.failure, row.installs)
        << (out.failure ? out.failure->message.toStdString() : "");
    EXPECT_EQ(static_cast<int>(world.origin->seen.size()), row.requests);
    EXPECT_EQ(world.currentTarget(),
              world.root + (row.installs ? QStringLiteral("/0.9.5") : QStringLiteral("/0.9.4")));
    // The recorder notes a start before it returns startWorks, so a refused start counts as one
    // too.
    EXPECT_EQ(world.started.size(), row.mode == Mode::startFails ? 1u : row.installs ? 1u : 0u);
    EXPECT_TRUE(world.downloads().isEmpty());
    if (!row.installs) {
      EXPECT_EQ(world.rootEntries(), (QStringList{"0.9.4", "current"}));
    }
    // Every request after a partial one resumes from the bytes on disk.
    for (std::size_t i = 1; i < world.origin->seen.size(); ++i) {
      const QByteArray range = world.origin->seen[i].headers.value("range");
      EXPECT_TRUE(range.startsWith("bytes=")) << i;
      // Resume positions count bytes of the plain file, so a compressed transfer would not fit
      // them.
      EXPECT_EQ(world.origin->seen[i].headers.value("accept-encoding"), QByteArray("identity"));
    }
    if (row.mode == Mode::dropTwice) {
      EXPECT_EQ(world.origin->seen[1].headers.value("range"),
                "bytes=" + QByteArray::number(half) + "-");
      // The cut second answer still counts: its ten bytes move the next range from half to half +
      // 10.
      EXPECT_EQ(world.origin->seen[2].headers.value("range"),
                "bytes=" + QByteArray::number(half + 10) + "-");
    }
    if (row.mode == Mode::wrongRange) {
      // The refused answer added nothing to the file, so the same position is asked for again.
      EXPECT_EQ(world.origin->seen[1].headers.value("range"),
                world.origin->seen[2].headers.value("range"));
    }
  }
}

TEST(ReleaseInstall, ASystemInstallOnlyTellsOfUpdates) {
  UpdateWorld world;
  // No "current" link beside the program: not a per-user install.
  QFile::remove(world.root + QStringLiteral("/current"));
  EXPECT_FALSE(canInstallUpdates());
  const QByteArray artifact = archiveOf(programMembers());
  // The origin does offer the release, so zero requests below show a refusal to install and not a
  // failed download.
  world.serve(manifestFor(payloadFor(50, artifact), world.key), artifact);
  const InstallOutcome out = runInstall(releaseOf(world, payloadFor(50, artifact)));
  ASSERT_TRUE(out.finished);
  EXPECT_TRUE(out.failure);
  EXPECT_EQ(world.origin->requestsFor("/windows/KIV-Setup-0.9.5.exe"), 0);
  EXPECT_EQ(world.rootEntries(), QStringList{"0.9.4"});
}
