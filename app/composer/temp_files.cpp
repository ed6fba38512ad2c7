/*
 * Keeps temporary files in one per-user folder. Every public function except the sweep itself
 * starts from privateFolder(), which makes or rechecks the folder on each call, so even a removal
 * can create it. Writers pick a random name and create it exclusively, trying again only when the
 * name is taken. A file sits either directly in the folder or alone in a random subfolder, and
 * each layout has its own removal function, which compares parent paths before deleting.
 */
#include "composer/temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>

namespace kiv::composer {

namespace {

// A folder we own, not a link, with no access for others.
bool ours(const QByteArray& path) {
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0) return false;
  // Mode 0700 masked with 077 gives 0 and passes; 0750 leaves 050 and fails. lstat describes a
  // link itself, not its target, so a link to a folder fails S_ISDIR.
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

QString makeFolder() {
  QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (base.isEmpty() || !QFileInfo(base).isDir())
    base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  if (base.isEmpty()) return {};
  QDir().mkpath(base);
  const QString folder = QDir(base).absoluteFilePath(QStringLiteral("kiv-composer"));
  const QByteArray native = QFile::encodeName(folder);
  // EEXIST is the normal result once an earlier call has made the folder. What exists under that
  // name may belong to someone else, hence the check that follows.
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return {};
  if (!ours(native)) {
    // Ours but too open: close it; anything else is refused.
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
      return {};
    if (::chmod(native.constData(), 0700) != 0 || !ours(native)) return {};
  }
  return folder;
}

}  // namespace

QString privateFolder() {
  const QString folder = makeFolder();
  // What a run that ended without cleaning up left here, once per process
  // and before this one has written anything.
  static bool swept = false;
  // The empty check comes first, so a call that found no usable folder does not use up the one
  // sweep.
  if (!folder.isEmpty() && !std::exchange(swept, true))
    sweepPrivateFolder(folder, QDateTime::currentDateTimeUtc().addDays(-1));
  return folder;
}

void sweepPrivateFolder(const QString& folder, const QDateTime& before) {
  static const QStringList ours = {QStringLiteral("kiv-paste-*"), QStringLiteral("kiv-markup-*"),
                                   QStringLiteral("kiv-voice-note-*")};
  const QDir dir(folder);
  const auto entries = dir.entryInfoList(
      ours, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  for (const QFileInfo& e : entries) {
    // Links are skipped, and an entry changed exactly at `before` is kept.
    if (e.isSymLink() || e.lastModified() >= before) continue;
    if (e.isDir()) {
      QDir sub(e.absoluteFilePath());
      for (const QFileInfo& f : sub.entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
        QFile::remove(f.absoluteFilePath());
      // Only one level of files is emptied, and rmdir refuses a folder that still holds anything,
      // so deeper content survives.
      dir.rmdir(e.fileName());
    } else {
      QFile::remove(e.absoluteFilePath());
    }
  }
}

namespace {

QString randomPart() {
  quint64 r[2];
  QRandomGenerator::system()->fillRange(r);
  return QString::number(r[0], 36) + QString::number(r[1], 36);
}

enum class Written { ok, exists, failed };

// Creates `path` exclusively (mode 0600), writes and flushes it.
Written writeExclusive(const QString& path, const QByteArray& bytes) {
  const QByteArray native = QFile::encodeName(path);
  const int fd =
      ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? Written::exists : Written::failed;
  qsizetype done = 0;
  bool ok = true;
  // write may take only part of the data, so `done` moves on by what was accepted; an interrupted
  // call is repeated from the same place.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += n;
  }
  ok = ok && ::fsync(fd) == 0;
  // close stands left of && so that the descriptor is released even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(native.constData());
    return Written::failed;
  }
  return Written::ok;
}

}  // namespace

QString writePrivateFile(const QString& prefix, const QString& suffix, const QByteArray& bytes) {
  const QString folder = privateFolder();
  if (folder.isEmpty()) return {};
  for (int attempt = 0; attempt < 8; ++attempt) {
    const QString path = folder + QLatin1Char('/') + prefix + randomPart() + suffix;
    switch (writeExclusive(path, bytes)) {
      case Written::ok:
        return path;
      case Written::exists:
        // Continues the for loop with a fresh random name; any other failure ends the attempts at
        // once.
        continue;
      case Written::failed:
        return {};
    }
  }
  return {};
}

QString writePrivateFileIn(const QString& folderPrefix, const QString& name,
                           const QByteArray& bytes) {
  const QString folder = privateFolder();
  // A slash in `name` would point outside the new subfolder. The name needs no random part, since
  // the subfolder carries it.
  if (folder.isEmpty() || name.contains(QLatin1Char('/'))) return {};
  for (int attempt = 0; attempt < 8; ++attempt) {
    const QString sub = folder + QLatin1Char('/') + folderPrefix + randomPart();
    const QByteArray native = QFile::encodeName(sub);
    if (::mkdir(native.constData(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    const QString path = sub + QLatin1Char('/') + name;
    if (writeExclusive(path, bytes) == Written::ok) return path;
    ::rmdir(native.constData());
    return {};
  }
  return {};
}

void removePrivateFileIn(const QString& path) {
  const QString folder = privateFolder();
  const QFileInfo info(path);
  const QString sub = info.absolutePath();
  // The path must lie exactly two levels down: folder/sub/name passes, folder/name does not.
  if (folder.isEmpty() || QFileInfo(sub).absolutePath() != folder) return;
  QFile::remove(path);
  ::rmdir(QFile::encodeName(sub).constData());
}

bool isPrivateFile(const QString& path) {
  const QString folder = privateFolder();
  // Compares only the direct parent, without asking whether the file exists; a file from
  // writePrivateFileIn gives false.
  return !folder.isEmpty() && QFileInfo(path).absolutePath() == folder;
}

void removePrivateFile(const QString& path) {
  if (isPrivateFile(path)) QFile::remove(path);
}

}  // namespace kiv::composer
