#pragma once

// What a tooltip shows of its text: the tooltip label takes text that looks
// like markup as markup and shows any other text as it stands.

#include <QString>
#include <QStringList>
#include <QTextDocument>

namespace kiv::testing {

inline QString shownToolTip(const QString& tip) {
  if (!Qt::mightBeRichText(tip)) return tip;
  QTextDocument document;
  document.setHtml(tip);
  return document.toPlainText();
}

// Names a peer may choose that Qt would take for markup, and one it would not.
inline QStringList markupLikeNames() {
  return {QStringLiteral("<b>x</b>"), QStringLiteral("<img src=x>"), QStringLiteral("a & b"),
          QStringLiteral("a &lt; b"), QStringLiteral("<u>два  пробела</u>\nи строка")};
}

}  // namespace kiv::testing
