/*
 * Resolves the updater's settings, taking environment values over built-in ones, and runs one
 * check for a newer release. The check gathers the manifest in a bounded buffer, verifies it only
 * after the transfer has ended, and answers with a failure, a release, or neither when this build
 * is up to date.
 */
#include "update/release_manifest.h"

#include <memory>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "shell/sign_in_links.h"
#include "update/update_fetch.h"

namespace kiv {

// Callers set their own path on the result, so a path given in the variable has no effect.
QUrl UpdateSettings::origin() {
  const QByteArray v = qgetenv("KIV_UPDATE_ORIGIN");
  if (!v.isEmpty()) return QUrl(QString::fromUtf8(v));
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setHost(serviceWebHost());
  return url;
}

QString UpdateSettings::publicKeyModulus() {
  const QByteArray v = qgetenv("KIV_UPDATE_PUBLIC_KEY");
  return v.isEmpty() ? QString::fromLatin1(kBuiltInUpdateKey) : QString::fromLatin1(v).trimmed();
}

void UpdateSettings::prepare(QNetworkRequest& request) {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  const QString extra = qEnvironmentVariable("KIV_EXTRA_CA_FILE");
  if (!extra.isEmpty()) {
    QList<QSslCertificate> cas = config.caCertificates();
    // Added to the default list, not put in its place; a file without readable certificates adds
    // nothing.
    cas += QSslCertificate::fromPath(extra, QSsl::Pem);
    config.setCaCertificates(cas);
  }
  request.setSslConfiguration(config);
}

void checkWindowsUpdate(QObject* context, ReleaseCheckDone done) {
  // A client of this check's own, closed with it.
  auto* client = new QNetworkAccessManager(context);
  auto* fetch = new UpdateFetch(client, client);
  auto bytes = std::make_shared<QByteArray>();
  QUrl url = UpdateSettings::origin();
  url.setPath(QString::fromLatin1(kManifestPath));
  fetch->onHead = [](const UpdateFetch::Head& head) -> std::optional<UpdateFailure> {
    if (head.status != 200) return UpdateFailure{QStringLiteral("Update unavailable")};
    return std::nullopt;
  };
  fetch->onChunk = [bytes](const QByteArray& chunk) -> std::optional<UpdateFailure> {
    // Tested before appending, so the buffer stays within the limit: with 16000 bytes held, a
    // chunk of 400 is refused because 16400 exceeds 16384.
    if (bytes->size() + chunk.size() > kManifestLimit)
      return UpdateFailure{QStringLiteral("Invalid manifest size"), true};
    bytes->append(chunk);
    return std::nullopt;
  };
  QPointer<QObject> alive(context);
  fetch->onDone = [client, bytes, alive,
                   done = std::move(done)](std::optional<UpdateFailure> failure) {
    client->deleteLater();
    if (!alive) return;
    if (failure) {
      done(std::nullopt, std::move(failure));
      return;
    }
    UpdateFailure invalid;
    auto release = WindowsRelease::verified(*bytes, invalid);
    if (!release) {
      done(std::nullopt, std::move(invalid));
      return;
    }
    // An equal or lower build is no failure: with kOwnBuild at 49, a manifest for 49 gives neither
    // release nor failure.
    done(release->build > kOwnBuild ? release : std::nullopt, std::nullopt);
  };
  fetch->start(url, {{"Cache-Control", "no-cache"}}, updateTimings().manifestGap);
}

}  // namespace kiv
