#include "composer/graphemes.h"

#include <QTextBoundaryFinder>

namespace kiv::composer {

namespace {

bool isZwj(char32_t c) { return c == 0x200D; }

bool isExtendedPictographic(char32_t c) {
  // The emoji blocks that ZWJ sequences are built of.
  return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) ||
         (c >= 0x2300 && c <= 0x23FF) || (c >= 0x2B00 && c <= 0x2BFF) || c == 0x00A9 ||
         c == 0x00AE || c == 0x203C || c == 0x2049 || c == 0x2122 || c == 0x2139 ||
         (c >= 0x2194 && c <= 0x21AA) || c == 0x3030 || c == 0x303D || c == 0x3297 || c == 0x3299;
}

char32_t codePointAt(QStringView text, qsizetype i) {
  const QChar c = text[i];
  if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
    return QChar::surrogateToUcs4(c, text[i + 1]);
  return c.unicode();
}

char32_t codePointBefore(QStringView text, qsizetype end) {
  if (end >= 2 && text[end - 1].isLowSurrogate() && text[end - 2].isHighSurrogate())
    return QChar::surrogateToUcs4(text[end - 2], text[end - 1]);
  return text[end - 1].unicode();
}

// Cluster ends in order. The toolkit's segmenter follows UAX 29 except for
// emoji ZWJ sequences on older releases, which are joined here: a boundary
// right after a ZWJ that follows a pictograph (and before another) is none.
template <typename F>
void forEachBoundary(QStringView text, F&& f) {
  if (text.isEmpty()) return;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
  finder.toStart();
  qsizetype previous = 0;
  for (qsizetype pos = finder.toNextBoundary(); pos > 0; pos = finder.toNextBoundary()) {
    if (pos < text.size() && isZwj(codePointBefore(text, pos)) &&
        isExtendedPictographic(codePointAt(text, pos))) {
      bool pictograph = false;
      for (qsizetype k = previous; k < pos - 1;) {
        const char32_t c = codePointAt(text, k);
        pictograph = pictograph || isExtendedPictographic(c);
        k += c > 0xFFFF ? 2 : 1;
      }
      if (pictograph) continue;
    }
    previous = pos;
    if (!f(pos)) return;
  }
}

}  // namespace

int graphemeCount(QStringView text) {
  int n = 0;
  forEachBoundary(text, [&](qsizetype) {
    ++n;
    return true;
  });
  return n;
}

QString firstGraphemes(QStringView text, int count) {
  if (count <= 0) return {};
  qsizetype end = text.size();
  int n = 0;
  forEachBoundary(text, [&](qsizetype pos) {
    if (++n == count) {
      end = pos;
      return false;
    }
    return true;
  });
  return text.left(end).toString();
}

}  // namespace kiv::composer
