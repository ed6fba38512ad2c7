/*
 * Installs a release archive beside the running version and switches to it through a symbolic
 * link. installPlace() works out the folders and whether this copy may be updated.
 * installArchive() then checks the whole archive, unpacks it into a hidden staging folder, renames
 * that to a version name and last of all replaces the link, so a failure before that step leaves
 * the current version in use. The state lives on disk: the cleanup recognises folders and links by
 * the names the install gives them. Hashing a file and building the restart command stand on their
 * own.
 */
#include "update/program_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <openssl/evp.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace kiv {
namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// Returns null when the reader cannot be made or the file cannot be opened. Tar is the one format
// enabled, so other archive types fail on opening or at the first header.
ArchivePtr openArchive(const QString& path) {
  ArchivePtr a(archive_read_new());
  if (!a) return a;
  // Only filters libarchive runs itself: no outside program ever starts.
  archive_read_support_filter_none(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_filter_zstd(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), QFile::encodeName(path).constData(), 64 * 1024) !=
      ARCHIVE_OK) {
    a.reset();
  }
  return a;
}

// The member's path as components, without "." parts; none when it is
// absolute or has "..".
std::optional<std::vector<std::string>> memberParts(const char* name) {
  if (name == nullptr || name[0] == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::string part;
  const std::string text(name);
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The loop runs one step past the text so that the last component is stored too. "./bin//kiv"
    // gives "bin" and "kiv", "." gives an empty list, and "a/../b" is refused although it would
    // stay inside.
    if (i == text.size() || text[i] == '/') {
      if (part == "..") return std::nullopt;
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part += text[i];
    }
  }
  return parts;
}

// A link target that resolves below the link itself, whatever other links
// it passes: relative and without "..".
bool safeLinkTarget(const char* target) {
  if (target == nullptr || target[0] == '\0' || target[0] == '/') return false;
  auto parts = memberParts(target);
  // A target such as "." has no components left and is refused, while "lib/x.so.1" passes.
  return parts.has_value() && !parts->empty();
}

// Why a member is refused, or nothing.
const char* refusal(archive_entry* entry) {
  // The type switch below has no case for hard links, so they must be caught first.
  if (archive_entry_hardlink(entry) != nullptr) return "link member";
  auto parts = memberParts(archive_entry_pathname(entry));
  if (!parts) return "member path leaves the folder";
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
      return nullptr;
    case AE_IFREG:
      // An empty path means the target folder itself, as in "./". That is fine for a folder
      // member, but a file or link needs a name.
      return parts->empty() ? "member path leaves the folder" : nullptr;
    case AE_IFLNK:
      if (parts->empty()) return "member path leaves the folder";
      return safeLinkTarget(archive_entry_symlink(entry)) ? nullptr : "link leaves the folder";
    default:
      return "special member";
  }
}

// Opens the folder of a member below root, making missing folders; never
// follows a link on the way.
int memberFolder(int root, const std::vector<std::string>& parts, std::size_t count) {
  // Works on a duplicate, so the caller's root stays open. The caller owns the returned descriptor
  // and must close it; -1 means a folder could not be made or opened.
  int fd = ::dup(root);
  for (std::size_t i = 0; i < count && fd >= 0; ++i) {
    const char* name = parts[i].c_str();
    // A name that already exists is accepted here; if it is a file or a link, the openat below
    // fails on it and the walk ends with -1.
    if (mkdirat(fd, name, 0755) != 0 && errno != EEXIST) {
      ::close(fd);
      return -1;
    }
    const int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

// Call this only after refusal() has passed the entry, because the parts are used without checking
// that there are any.
bool writeMember(archive* a, archive_entry* entry, int root) {
  const auto parts = *memberParts(archive_entry_pathname(entry));
  const auto type = archive_entry_filetype(entry);
  if (parts.empty()) return type == AE_IFDIR;
  // For a folder member every part is created here and nothing more is needed. For "bin/kiv" as a
  // file only "bin" is opened, and "kiv" is created inside it below.
  const int folder = memberFolder(root, parts, type == AE_IFDIR ? parts.size() : parts.size() - 1);
  if (folder < 0) return false;
  bool ok = true;
  const char* name = parts.back().c_str();
  if (type == AE_IFLNK) {
    ok = symlinkat(archive_entry_symlink(entry), folder, name) == 0;
  } else if (type == AE_IFREG) {
    // Only plain permissions; no set-id bits from the archive.
    const mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
    // O_EXCL makes a second member with the same path fail instead of overwriting the first. The
    // mode for archive bits 04777 is 0755, and for 0444 it is 0644.
    const int out =
        openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    ok = out >= 0;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (ok) {
      const int r = archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      // Warnings from libarchive count as failures as well, so a partly readable member is not
      // kept.
      if (r != ARCHIVE_OK) {
        ok = false;
        break;
      }
      const char* bytes = static_cast<const char*>(block);
      // Each block is written at its own offset, so gaps in a sparse member read back as zeros. A
      // short write fails the member.
      ok = pwrite(out, bytes, size, offset) == static_cast<ssize_t>(size);
    }
    if (out >= 0) {
      // The umask may have taken bits away when the file was created, so the mode is set again.
      // Both calls stand before "&& ok" so that they run even after an error, and close can itself
      // report a failed write.
      ok = fchmod(out, mode) == 0 && ok;
      ok = ::close(out) == 0 && ok;
    }
  }
  ::close(folder);
  return ok;
}

// Walks all the headers and writes nothing to disk, so an archive with one refused member is
// turned down before any folder is made.
bool checkArchive(const QString& path, UpdateFailure& failure) {
  ArchivePtr a = openArchive(path);
  if (!a) {
    failure = {QStringLiteral("Invalid release archive"), true};
    return false;
  }
  archive_entry* entry = nullptr;
  int members = 0;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      failure = {QStringLiteral("Invalid release archive"), true};
      return false;
    }
    if (const char* why = refusal(entry)) {
      failure = {QStringLiteral("Refused release archive: ") + QLatin1String(why), true};
      return false;
    }
    ++members;
  }
  if (members == 0) {
    failure = {QStringLiteral("Empty release archive"), true};
    return false;
  }
  return true;
}

// The target must exist already. Members are created relative to its open descriptor, and on
// failure whatever was written stays for the caller to remove.
bool unpack(const QString& path, const QString& target) {
  ArchivePtr a = openArchive(path);
  if (!a) return false;
  const int root = ::open(QFile::encodeName(target).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return false;
  bool ok = true;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // The members were checked already; a change since is refused as well.
    if (r != ARCHIVE_OK || refusal(entry) != nullptr || !writeMember(a.get(), entry, root)) {
      ok = false;
      break;
    }
  }
  ::close(root);
  return ok;
}

QString randomSuffix() { return QString::number(QRandomGenerator::system()->generate64(), 36); }

}  // namespace

InstallPlace installPlace(const QString& programFolder) {
  InstallPlace place;
  // Resolves links, so a path given through the current link becomes the real version folder. A
  // folder that does not exist gives an empty path, and the function returns early.
  place.programFolder = QFileInfo(programFolder).canonicalFilePath();
  if (place.programFolder.isEmpty()) return place;
  place.root = QFileInfo(place.programFolder).absolutePath();
  const QFileInfo current(place.root + QLatin1Char('/') + QLatin1String(kCurrentLink));
  // True only when the link beside the program folder leads to this very folder and the user may
  // write to the parent. Once the link has been switched, the old program no longer meets this.
  place.perUser = current.isSymLink() && current.canonicalFilePath() == place.programFolder &&
                  ::access(QFile::encodeName(place.root).constData(), W_OK) == 0;
  return place;
}

std::optional<QString> installArchive(const QString& archivePath, const InstallPlace& place,
                                      const QString& version, UpdateFailure& failure) {
  if (!place.perUser) {
    failure = {QStringLiteral("Program folder not writable"), true};
    return std::nullopt;
  }
  if (!checkArchive(archivePath, failure)) return std::nullopt;
  // Staging lies in the same root as the final folder, so placing it is a plain rename. The
  // ".unpack-" prefix lets removeEarlierVersions() find a folder left by an interrupted install.
  const QString staging =
      place.root + QStringLiteral("/.unpack-") + version + QLatin1Char('-') + randomSuffix();
  if (::mkdir(QFile::encodeName(staging).constData(), 0700) != 0) {
    failure = {QStringLiteral("Cannot make the version folder")};
    return std::nullopt;
  }
  auto discard = [&staging]() { QDir(staging).removeRecursively(); };
  const QFileInfo program(staging + QLatin1Char('/') + QLatin1String(kProgramName));
  // isFile() and isExecutable() follow links, so a link in place of the program has to be ruled
  // out separately.
  if (!unpack(archivePath, staging) || !program.isFile() || program.isSymLink() ||
      !program.isExecutable()) {
    discard();
    failure = {QStringLiteral("Release archive holds no program"), true};
    return std::nullopt;
  }
  (void)::chmod(QFile::encodeName(staging).constData(), 0755);
  // A name of its own; an older unpacking of the same version stays as it is.
  QString name;
  // Tries "1.4.0", then "1.4.0-2" and so on up to "1.4.0-99". Only a name already taken leads to
  // the next try; other errors end the loop at once.
  for (int n = 1; n < 100 && name.isEmpty(); ++n) {
    const QString candidate = n == 1 ? version : version + QLatin1Char('-') + QString::number(n);
    if (::renameat2(AT_FDCWD, QFile::encodeName(staging).constData(), AT_FDCWD,
                    QFile::encodeName(place.root + QLatin1Char('/') + candidate).constData(),
                    RENAME_NOREPLACE) == 0) {
      name = candidate;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (name.isEmpty()) {
    discard();
    failure = {QStringLiteral("Cannot place the version folder")};
    return std::nullopt;
  }
  const QString folder = place.root + QLatin1Char('/') + name;
  const QString link = place.root + QStringLiteral("/.current-") + randomSuffix();
  const QString current = place.root + QLatin1Char('/') + QLatin1String(kCurrentLink);
  // The link holds the bare folder name, so it still works if the root is moved. It is made under
  // a temporary name and renamed over the current one, so there is no moment without a current
  // link.
  if (::symlink(QFile::encodeName(name).constData(), QFile::encodeName(link).constData()) != 0 ||
      ::rename(QFile::encodeName(link).constData(), QFile::encodeName(current).constData()) != 0) {
    (void)::unlink(QFile::encodeName(link).constData());
    // The current link still points to the earlier version here, so the new folder is not in use
    // and can go.
    QDir(folder).removeRecursively();
    failure = {QStringLiteral("Cannot switch the current version")};
    return std::nullopt;
  }
  return folder;
}

// Take the place after the current link was last switched. One taken before an install names the
// old folder as running, and the newly installed one would then count as removable. Returns how
// many entries were really removed.
int removeEarlierVersions(const InstallPlace& place) {
  if (!place.perUser) return 0;
  static const QRegularExpression version(QStringLiteral(R"(^\d+\.\d+\.\d+(?:-\d+)?$)"));
  static const QRegularExpression leftover(QStringLiteral(R"(^\.(?:unpack|current)-)"));
  const QString running = QFileInfo(place.programFolder).fileName();
  int removed = 0;
  const QDir root(place.root);
  for (const QFileInfo& entry :
       root.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System)) {
    const QString name = entry.fileName();
    if (name == running || name == QLatin1String(kCurrentLink)) continue;
    // Links are handled before folders because isDir() follows them. Only leftover temporary links
    // are deleted; other links stay.
    if (entry.isSymLink()) {
      if (leftover.match(name).hasMatch() && QFile::remove(entry.filePath())) ++removed;
    } else if (entry.isDir()) {
      // A version folder only when it holds the program; a folder of the
      // user's that happens to have such a name stays.
      const QFileInfo program(entry.filePath() + QLatin1Char('/') + QLatin1String(kProgramName));
      // Leftovers need no program inside, since unpacking may have stopped early. "1.4.0-2"
      // matches the version pattern, while "1.4" does not.
      const bool ours =
          leftover.match(name).hasMatch() ||
          (version.match(name).hasMatch() && program.isFile() && !program.isSymLink());
      if (ours && QDir(entry.filePath()).removeRecursively()) ++removed;
    }
  }
  return removed;
}

// Gives 64 lower-case hex digits, or an empty string on failure, which callers must not take for a
// digest. An empty file still has a normal digest.
QString fileSha256(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return {};
  }
  QByteArray buffer(1 << 16, Qt::Uninitialized);
  bool ok = true;
  for (;;) {
    const qint64 n = file.read(buffer.data(), buffer.size());
    // A negative count is a read error and spoils the result; zero is the normal end of the file.
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx, buffer.constData(), static_cast<std::size_t>(n)) == 1;
    if (!ok) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest is finished even after an error, but "&& ok" keeps the earlier failure, and the
  // context is freed either way.
  ok = EVP_DigestFinal_ex(ctx, digest, &length) == 1 && ok;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex());
}

// Builds the command without running it. The path goes through the current link, so the version
// started is the one the link names at that moment.
QStringList restartCommand(const InstallPlace& place, qint64 pid) {
  const QString program = place.root + QLatin1Char('/') + QLatin1String(kCurrentLink) +
                          QLatin1Char('/') + QLatin1String(kProgramName);
  // The values travel as arguments, never inside the script text. The new
  // program starts once this one has gone (at most about a minute later).
  const QString script = QStringLiteral(
      "i=0; while kill -0 \"$1\" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.2; i=$((i+1)); done;"
      " exec \"$2\"");
  // After "-c" and the script, the shell takes "kiv-update" as $0, the process id as $1 and the
  // program as $2. The wait is at most 300 rounds of 0.2 seconds, 60 in all, and then the program
  // starts even if the old one is still there.
  return {QStringLiteral("/bin/sh"),    QStringLiteral("-c"), script,
          QStringLiteral("kiv-update"), QString::number(pid), program};
}

}  // namespace kiv
