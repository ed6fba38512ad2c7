#pragma once

// The composer's own temporary files (pasted and marked-up images, voice
// notes): a per-user folder only the user may enter, under the runtime
// folder or else the cache folder, and files only the user may read, each
// created exclusively under a name nobody can guess.

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace kiv::composer {

// The folder, made (mode 0700) and checked on first use; empty when it is
// unusable (not a folder of ours, or open to others).
QString privateFolder();

// Removes the composer's files and voice-note folders in `folder` last
// changed before `before`; the first use of the folder in a process sweeps
// what is older than a day.
void sweepPrivateFolder(const QString& folder, const QDateTime& before);

// Writes `bytes` to a new file (mode 0600) `prefix` + random + `suffix` in the
// private folder and flushes it; the path, or empty on failure.
QString writePrivateFile(const QString& prefix, const QString& suffix, const QByteArray& bytes);

// Writes `bytes` to the file `name` (mode 0600) in a new folder (mode 0700)
// `folderPrefix` + random in the private folder; the path, or empty.
QString writePrivateFileIn(const QString& folderPrefix, const QString& name,
                           const QByteArray& bytes);

// Deletes a file written by writePrivateFileIn, then its folder.
void removePrivateFileIn(const QString& path);

// Whether `path` is one of the files written here.
bool isPrivateFile(const QString& path);

// Deletes a file written here; other paths are left alone.
void removePrivateFile(const QString& path);

}  // namespace kiv::composer
