/*
 * Decides whether a text or a worker's answer names a GIF of the catalogue, and hands back a
 * parsed address only when each check passes. Share links are compared with the web host, file
 * addresses with the list of media hosts; both are read from the environment on each call, with
 * built-in values as fallback. The JSON overloads reduce to the string checks, so catalogue
 * answers and chat messages pass the same rules. A refusal is an empty optional or a skipped item,
 * not an error.
 */
#include "composer/gif_links.h"

#include <QRegularExpression>

namespace kiv {

namespace {

// The built-in values; the environment overrides them, as in the worker
// and the host.
constexpr char kWebHost[] = "klipy.com";
constexpr char kFileHosts[] = "static.klipy.com,media.klipy.com,cdn.klipy.com";
constexpr qsizetype kFileHostCount = 3;
constexpr qsizetype kMaxAddress = 1024;

QString authorityOf(const QUrl& url) {
  QString a = url.host();
  if (url.port() != -1) a += QLatin1Char(':') + QString::number(url.port());
  return a;
}

}  // namespace

QString klipyWebHost() {
  const QUrl configured(qEnvironmentVariable("KIV_GIF_SITE_URL"), QUrl::StrictMode);
  if (configured.isValid() && configured.scheme() == QLatin1String("https") &&
      !configured.host().isEmpty())
    return authorityOf(configured);
  return QString::fromLatin1(kWebHost);
}

namespace {

// Lower-casing comes before the duplicate test, so the size counts distinct hosts: "A.example,
// a.example,,b.example" gives two entries.
QStringList hostList(const QString& value) {
  QStringList out;
  for (const QString& part : value.split(QLatin1Char(','))) {
    const QString host = part.trimmed().toLower();
    if (!host.isEmpty() && !out.contains(host)) out << host;
  }
  return out;
}

}  // namespace

QStringList klipyFileHosts() {
  // The catalogue serves its files from exactly three hosts; a setting that
  // names another number is not taken, as an unusable site address is not.
  const QStringList configured = hostList(qEnvironmentVariable("KIV_GIF_FILE_HOSTS"));
  if (configured.size() == kFileHostCount) return configured;
  return hostList(QString::fromLatin1(kFileHosts));
}

bool isKlipySlug(const QString& text) {
  static const QRegularExpression slug(QStringLiteral("^[A-Za-z0-9_-]{1,120}$"));
  return slug.match(text).hasMatch();
}

// Outer whitespace is tolerated here, as a pasted link may carry it; klipyMediaUri does not trim.
std::optional<QString> klipySlug(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https")) return std::nullopt;
  const QString host = klipyWebHost().toLower();
  // The whole authority: a user part or a port makes it another address.
  const QString authority = url.authority(QUrl::FullyEncoded).toLower();
  if (authority != host && authority != QStringLiteral("www.") + host) return std::nullopt;
  // The path is split in its encoded form, so an escaped slash stays "%2F": it adds no segment,
  // and its percent sign then fails the slug pattern.
  const QStringList segments = url.path(QUrl::FullyEncoded).split(QLatin1Char('/'));
  // "/gifs/slug" splits into "", "gifs", "slug"; a trailing slash adds an empty one.
  if (segments.size() != 3 || !segments[0].isEmpty() || segments[1] != QLatin1String("gifs") ||
      !isKlipySlug(segments[2]))
    return std::nullopt;
  return segments[2];
}

QString klipyLink(const QString& slug) {
  return QStringLiteral("https://") + klipyWebHost() + QStringLiteral("/gifs/") + slug;
}

std::optional<QUrl> klipyMediaUri(const QString& value, const QString& extension) {
  // Length is tested before parsing and counts UTF-16 units.
  if (value.size() > kMaxAddress) return std::nullopt;
  const QUrl url(value, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.hasQuery() ||
      url.hasFragment())
    return std::nullopt;
  // The whole authority must equal a listed host, so a user part, or a port the list does not
  // name, is refused.
  if (!klipyFileHosts().contains(url.authority(QUrl::FullyEncoded).toLower())) return std::nullopt;
  if (!url.path(QUrl::FullyEncoded).endsWith(extension)) return std::nullopt;
  return url;
}

std::optional<QUrl> klipyMediaUri(const Json& value, const QString& extension) {
  if (!value.is_string()) return std::nullopt;
  return klipyMediaUri(QString::fromStdString(value.get<std::string>()), extension);
}

std::optional<QUrl> klipyGifUri(const QString& value) {
  return klipyMediaUri(value, QStringLiteral(".gif"));
}

std::optional<QUrl> klipyGifUri(const Json& value) {
  return klipyMediaUri(value, QStringLiteral(".gif"));
}

QList<KlipyGif> readKlipyGifs(const Json& answer) {
  QList<KlipyGif> out;
  if (!answer.is_object() || !answer.contains("items") || !answer["items"].is_array()) return out;
  for (const Json& entry : answer["items"]) {
    if (!entry.is_object()) continue;
    const auto slug = entry.find("slug");
    const auto title = entry.find("title");
    if (slug == entry.end() || !slug->is_string() || title == entry.end() || !title->is_string())
      continue;
    KlipyGif gif;
    gif.slug = QString::fromStdString(slug->get<std::string>());
    if (!isKlipySlug(gif.slug)) continue;
    // A missing key becomes a null value, which the string check refuses. Slug, title and media
    // are required; preview and source may be absent without dropping the item.
    const auto media = klipyGifUri(entry.value("media", Json()));
    if (!media) continue;
    gif.title = QString::fromStdString(title->get<std::string>());
    gif.media = *media;
    gif.preview = klipyMediaUri(entry.value("preview", Json()), QStringLiteral(".jpg"));
    const Json source = entry.value("source", Json());
    if (source.is_string()) gif.source = QString::fromStdString(source.get<std::string>());
    out.push_back(std::move(gif));
  }
  return out;
}

// An attachment takes precedence over any address in the body. A share link alone yields nothing:
// the file address comes from the message's gif record and is checked like a typed one.
std::optional<QUrl> chatGifAddress(const ChatMessage& message) {
  if (message.attachment) return std::nullopt;
  if (auto direct = klipyGifUri(message.body)) return direct;
  if (!klipySlug(message.body) || !message.gif || !message.gif->is_object()) return std::nullopt;
  return klipyGifUri(message.gif->value("media", Json()));
}

}  // namespace kiv
