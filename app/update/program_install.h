#pragma once

// Where this program lives and how a verified release archive replaces it.
// A per-user install keeps each version in a folder of its own beside a
// "current" link that names the one that starts; the switch is one atomic
// rename of that link. A program the user cannot replace (installed by the
// system's package manager) is only told about new releases.

#include <optional>

#include <QString>
#include <QStringList>

#include "update/release_manifest.h"

namespace kiv {

inline constexpr const char* kProgramName = "kiv_orvo";
inline constexpr const char* kCurrentLink = "current";

struct InstallPlace {
  // The running program's folder and the folder that holds it beside "current".
  QString programFolder;
  QString root;
  // Only then can an update be installed here.
  bool perUser = false;
};

// The place of the program in programFolder (canonical path taken here).
InstallPlace installPlace(const QString& programFolder);

// Checks every member of the archive, then unpacks it into a new versioned
// folder under place.root and points "current" at it. The archive holds the
// program folder's contents; it is refused whole when a member has an
// absolute path or "..", is a link that could leave the folder (a hard link,
// or a symbolic link with an absolute target or ".."), or is anything but a
// file, a folder or a symbolic link, and when it holds no program. On any
// failure nothing is left behind and "current" is unchanged. Blocking: run
// it off the event loop.
std::optional<QString> installArchive(const QString& archivePath, const InstallPlace& place,
                                      const QString& version, UpdateFailure& failure);

// What earlier updates left beside the running version: version folders
// that neither "current" nor the running program is, and unfinished
// unpackings. Only in a per-user install whose "current" names the running
// program, so a version the user went back to by hand is left alone, and
// only version folders that hold the program.
// Blocking; answers how many entries were removed.
int removeEarlierVersions(const InstallPlace& place);

// The SHA-256 of a file read as a stream, as 64 lower-case hexadecimal
// digits; empty when it cannot be read. Blocking.
QString fileSha256(const QString& path);

// The detached command that waits for this process to end and then starts
// the program of "current": program and arguments.
QStringList restartCommand(const InstallPlace& place, qint64 pid);

}  // namespace kiv
