#pragma once

// The signed release manifest: where it comes from, the key it must be
// signed with, and the checks that turn it into a release to install.

#include <functional>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkRequest;
class QObject;

namespace kiv {

// This build's number; only releases above it are offered.
inline constexpr int kOwnBuild = 49;
inline constexpr qint64 kManifestLimit = 16384;
inline constexpr qint64 kMaxInstallerSize = 209715200;
inline constexpr const char* kReleasePlatform = "windows-x64";
inline constexpr const char* kManifestPath = "/windows/latest.json";

inline constexpr const char* kBadSignatureText = "Некорректная подпись обновления.";
inline constexpr const char* kBadReleaseText = "Данные релиза недействительны.";
inline constexpr const char* kBadDisplayVersionText = "Недопустимая версия обновления.";

// A failure of the update path; the message is for logs and tests, the
// screens show their own fixed texts.
struct UpdateFailure {
  QString message;
  // A failure of the data itself that no retry can mend.
  bool format = false;
};

// Settings of the updater: the built-in values unless the environment
// variable of the same name gives another.
struct UpdateSettings {
  // KIV_UPDATE_ORIGIN, an https origin; by default the service's web host.
  static QUrl origin();
  // KIV_UPDATE_PUBLIC_KEY, the RSA modulus as 768 hexadecimal digits
  // (exponent 65537).
  static QString publicKeyModulus();
  // Requests that trust the system's CAs and KIV_EXTRA_CA_FILE.
  static void prepare(QNetworkRequest& request);
};

inline constexpr const char* kBuiltInUpdateKey =
    "938bbe66d7339d7c33aa6cc4892b6bc391200a422f514654c50640b957b2e03b68006f7aa2f4398fca9a118179a979"
    "ab"
    "c0eb498d5352eb8bc4c072bb2c905f239dfe6c684cf4e89ea5b4dd3717821746720f73cda87880bc43627c4f487eb6"
    "2e"
    "4802cf640eebde29a4fde3ee585c31f2084747cf8c0d4e445a931fac84d07ceebfdd59696c31c57079e3ea413e8ea0"
    "58"
    "e8113b5afdf949cea172458df57a5a245b682788625d99f9c611632d1c2a136c4047d52ef1832fec74322dc93bdcec"
    "a4"
    "0ffbdeff5654f7f4df516e5967189d2677b19efc8b3c39f451938fc2caf7768b1651f3a484d2ed8d5364edd0f97806"
    "73"
    "c355bda27bf85f214242dd63504b1b5c93fadf91b9931e1b5e82e5d0941f3334e1a1f46413827d85bcdd173acfc3e2"
    "62"
    "546c5f615c35a0a54d4d1eb9dea2891504b034a623a28859cf716f86f76170272f8b900c7203ee1122235ca7e21c05"
    "3c"
    "b0cc340dfc516b75697d63a71ec369e30f51dacc05a7b7f0b71868ce219c7db09749ff232500f2b01c26190b97e05e"
    "f3";

struct WindowsRelease {
  QString version;
  QDateTime expires;
  QString displayVersion;
  int build = 0;
  qint64 size = 0;
  QString sha256;

  bool expired(const QDateTime& now = QDateTime::currentDateTimeUtc()) const {
    return expires <= now;
  }
  QString filename() const {
    return QStringLiteral("KIV-Setup-") + version + QStringLiteral(".exe");
  }

  // The release a manifest describes once its signature and every field of
  // the signed payload hold; otherwise the failure.
  static std::optional<WindowsRelease> verified(
      const QByteArray& manifest, UpdateFailure& failure,
      const QString& keyModulus = UpdateSettings::publicKeyModulus(),
      const QDateTime& now = QDateTime::currentDateTimeUtc());
  // The checks of the signed payload alone, once its signature holds.
  static std::optional<WindowsRelease> fromPayload(const QByteArray& payload,
                                                   UpdateFailure& failure, const QDateTime& now);
};

// Verifies an RSASSA-PKCS1-v1_5 SHA-256 signature with the 3072-bit key of
// the modulus (hexadecimal) and exponent 65537.
bool verifyReleaseSignature(const QByteArray& data, const QByteArray& signature,
                            const QString& modulusHex);

using ReleaseCheckDone =
    std::function<void(std::optional<WindowsRelease>, std::optional<UpdateFailure>)>;
using ReleaseCheck = std::function<void(QObject* context, ReleaseCheckDone done)>;

// Fetches and verifies the manifest; done gets a release newer than this
// build, none, or the failure. Nothing arrives once context is gone.
void checkWindowsUpdate(QObject* context, ReleaseCheckDone done);

}  // namespace kiv
