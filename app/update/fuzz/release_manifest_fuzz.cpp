// libFuzzer target for the release manifest: whatever the bytes, the
// verification gives a release or a failure, and a payload it accepts
// keeps every rule of a release.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QDateTime>
#include <QRegularExpression>

#include "update/release_manifest.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const QString key = QString::fromLatin1(kBuiltInUpdateKey);
  static const QDateTime now =
      QDateTime::fromString(QStringLiteral("2027-01-01T00:00:00Z"), Qt::ISODate);
  static const QRegularExpression version(QStringLiteral(R"(^\d+\.\d+\.\d+$)"));
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  UpdateFailure failure;
  // Nothing here carries the release key's signature.
  if (WindowsRelease::verified(bytes, failure, key, now)) std::abort();
  if (failure.message.isEmpty()) std::abort();
  if (auto release = WindowsRelease::fromPayload(bytes, failure, now)) {
    if (release->build < 1 || release->size < 1 || release->size > kMaxInstallerSize ||
        release->sha256.size() != 64 || !(release->expires > now) ||
        !version.match(release->version).hasMatch() || release->displayVersion.isEmpty() ||
        !release->filename().startsWith(QStringLiteral("KIV-Setup-"))) {
      std::abort();
    }
  }
  return 0;
}
