/*
 * Reads a login or a registration code out of pasted or typed text, and builds the profile link
 * that profileLogin can read back. Addresses pass through plainUrl first, which drops those with
 * extras; what is left must be a kivchat address or the https invite page on serviceWebHost. On
 * the invite page the payload sits in the fragment, so the two readers tell profile links and
 * codes apart by its form. Failure is an empty optional, except in kivRecipient, which falls back
 * to the typed text.
 */
#include "shell/sign_in_links.h"

#include <QRegularExpression>
#include <QUrl>

namespace kiv {

namespace {

// Any single word of 1 to 64 of these characters passes, so "hello" counts as a code too.
const QRegularExpression& codePattern() {
  static const QRegularExpression p(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
  return p;
}

const QRegularExpression& loginPattern() {
  static const QRegularExpression p(QStringLiteral("^[a-z0-9._=\\-]{3,30}$"));
  return p;
}

// A web address without query, user information or port; 443 on https is
// the scheme's own port, the same address as none.
std::optional<QUrl> plainUrl(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  const bool defaultPort = url.scheme() == QLatin1String("https") && url.port() == 443;
  if (!url.isValid() || url.scheme().isEmpty() || url.hasQuery() || !url.userInfo().isEmpty() ||
      (url.port() != -1 && !defaultPort)) {
    return std::nullopt;
  }
  return url;
}

bool isInvitePage(const QUrl& url) {
  const QString path = url.path();
  return url.scheme() == QLatin1String("https") && url.host() == serviceWebHost() &&
         (path == QLatin1String("/invite") || path == QLatin1String("/invite/"));
}

}  // namespace

QString serviceWebHost() {
  const QByteArray v = qgetenv("KIV_WEB_HOST");
  return v.isEmpty() ? QStringLiteral("kiv.chat") : QString::fromUtf8(v);
}

std::optional<QString> profileLogin(const QString& text) {
  auto url = plainUrl(text.trimmed());
  if (!url) return std::nullopt;
  QString login;
  if (url->scheme() == QLatin1String("kivchat") && url->host() == QLatin1String("profile")) {
    if (url->hasFragment()) return std::nullopt;
    // "/anna" splits into one segment; "/anna/" gives "anna" and an empty one, so it is refused by
    // the count.
    const QStringList segments = url->path().mid(1).split(QLatin1Char('/'));
    if (!url->path().startsWith(QLatin1Char('/')) || segments.size() != 1 ||
        segments[0].isEmpty()) {
      return std::nullopt;
    }
    login = segments[0];
  } else if (isInvitePage(*url) && url->fragment().startsWith(QLatin1String("profile="))) {
    // 8 is the length of "profile=".
    login = url->fragment().mid(8);
  } else {
    return std::nullopt;
  }
  // Lowered before the check, because the pattern admits no capitals.
  login = login.toLower();
  if (!loginPattern().match(login).hasMatch()) return std::nullopt;
  return login;
}

QString kivHandle(const QString& userId) {
  QString local = userId.startsWith(QLatin1Char('@')) ? userId.mid(1) : userId;
  // "@anna:kiv" becomes "anna"; "@:kiv" leaves nothing and yields an empty handle.
  local = local.section(QLatin1Char(':'), 0, 0);
  return local.isEmpty() ? QString() : QStringLiteral("@") + local;
}

QString kivProfileLink(const QString& userId) {
  return QStringLiteral("https://%1/invite#profile=%2")
      .arg(serviceWebHost(), kivHandle(userId).mid(1).toLower());
}

QString kivRecipient(const QString& typed) {
  const QString trimmed = typed.trimmed();
  if (auto login = profileLogin(trimmed)) return *login;
  // "@Anna" becomes "anna", but "@Anna:kiv" fails the pattern on its colon and is returned with
  // its "@" and capitals.
  const QString rest = (trimmed.startsWith(QLatin1Char('@')) ? trimmed.mid(1) : trimmed).toLower();
  if (loginPattern().match(rest).hasMatch()) return rest;
  return trimmed;
}

std::optional<QString> registrationCode(const QString& text) {
  const QString trimmed = text.trimmed();
  if (codePattern().match(trimmed).hasMatch()) return trimmed;
  auto url = plainUrl(trimmed);
  if (!url) return std::nullopt;
  const bool registerLink = url->scheme() == QLatin1String("kivchat") &&
                            url->host() == QLatin1String("register") &&
                            url->path() == QLatin1String("/");
  if (!isInvitePage(*url) && !registerLink) return std::nullopt;
  const QString fragment = url->fragment();
  // A profile link on the same page stops here: the "=" in "profile=anna" is not a code character.
  if (!codePattern().match(fragment).hasMatch()) return std::nullopt;
  return fragment;
}

}  // namespace kiv
