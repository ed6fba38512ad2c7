/*
 * Replaces forbidden characters one for one with underscores, then strips the end, so "a/b?.txt. "
 * becomes "a_b_.txt"; an empty remainder gets a fixed name.
 */
#include "media/attachment_name.h"

#include <QRegularExpression>

namespace kiv {

QString attachmentName(const QString& body) {
  QString name = body;
  for (QChar& c : name) {
    const char16_t u = c.unicode();
    if (u <= 0x1f || QStringView(u"<>:\"/\\|?*").contains(c) || (u >= 0x202a && u <= 0x202e) ||
        (u >= 0x2066 && u <= 0x2069))
      c = QLatin1Char('_');
  }
  static const QRegularExpression trailing(QStringLiteral("[. ]+$"));
  name.remove(trailing);
  name = name.trimmed();
  return name.isEmpty() ? QStringLiteral("Вложение") : name;
}

}  // namespace kiv
