/*
 * Measures, shortens and draws single lines of text in which emoji need another font than the
 * rest. Text is cut into grapheme clusters, each is classed as emoji or not, and neighbours of one
 * class are joined into runs. Measuring and drawing both go run by run with the same two fonts, so
 * the width used for alignment matches what is drawn. A quick scan lets text without candidate
 * characters skip the splitting. Tooltip text is prepared separately.
 */
#include "ui/text_runs.h"

#include <algorithm>

#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextDocument>

#include "ui/theme.h"

namespace kiv::ui::text {
namespace {

// Code points shown as emoji without a variation selector.
bool emojiPresentation(char32_t c) {
  if (c >= 0x1F300 && c <= 0x1FAFF) return true;
  if (c >= 0x1F1E6 && c <= 0x1F1FF) return true;  // regional indicators
  static constexpr char32_t ranges[][2] = {
      {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},   {0x23F3, 0x23F3},
      {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
      {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},
      {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},
      {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},   {0x26FD, 0x26FD},
      {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},
      {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
      {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},
      {0x2B55, 0x2B55},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
      {0x1F191, 0x1F19A}, {0x1F201, 0x1F201}, {0x1F21A, 0x1F21A}, {0x1F22F, 0x1F22F},
      {0x1F232, 0x1F236}, {0x1F238, 0x1F23A}, {0x1F250, 0x1F251}};
  for (const auto& r : ranges)
    if (c >= r[0] && c <= r[1]) return true;
  return false;
}

// Text without anything that could start an emoji needs no splitting.
bool mayHoldEmoji(const QString& text) {
  // Works on UTF-16 units: code points above U+FFFF are stored as surrogates, 0xD800 and up, so
  // they pass this test without being decoded.
  for (const QChar ch : text)
    if (ch.unicode() >= 0x2300) return true;
  return false;
}

template <typename F>
void forEachCluster(const QString& text, F&& f) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  while (start < text.size()) {
    qsizetype end = finder.toNextBoundary();
    // The finder returns -1 when it has no further boundary. Taking the rest of the text then
    // keeps the loop moving forward, so it ends.
    if (end <= start) end = text.size();
    f(QStringView(text).mid(start, end - start));
    start = end;
  }
}

}  // namespace

bool isEmojiCluster(QStringView cluster) {
  if (cluster.isEmpty()) return false;
  const auto codes = cluster.toUcs4();
  // A variation selector or keycap mark anywhere decides for the whole cluster: U+2764 alone is
  // text, U+2764 U+FE0F is emoji. Otherwise the first code point decides, as with flags.
  for (const char32_t c : codes)
    if (c == 0xFE0F || c == 0x20E3) return true;
  return emojiPresentation(codes.front());
}

QList<Run> runs(const QString& text) {
  if (!mayHoldEmoji(text)) return {Run{text, false}};
  QList<Run> out;
  forEachCluster(text, [&](QStringView cluster) {
    const bool emoji = isEmojiCluster(cluster);
    // A new run starts only when the class changes, so "Hi 😀😀!" gives "Hi ", "😀😀" and "!".
    if (out.isEmpty() || out.back().emoji != emoji) out.append(Run{QString(), emoji});
    out.back().text += cluster;
  });
  return out;
}

double width(const QString& text, const QFont& font) {
  double w = 0;
  const QFont emojiFace = Theme::emojiFont(font);
  for (const Run& run : runs(text))
    w += QFontMetricsF(run.emoji ? emojiFace : font).horizontalAdvance(run.text);
  return w;
}

QString elided(const QString& text, const QFont& font, double maxWidth) {
  const QFontMetricsF metrics(font);
  if (!mayHoldEmoji(text)) return metrics.elidedText(text, Qt::ElideRight, maxWidth);
  if (width(text, font) <= maxWidth) return text;
  const QString ellipsis = QStringLiteral("…");
  // Room for the ellipsis is set aside first. With 100 to fill and an ellipsis of 10, clusters of
  // 40, 40 and 20 stop after the second, since 80 + 20 exceeds 90.
  const double room = maxWidth - metrics.horizontalAdvance(ellipsis);
  const QFontMetricsF emojiMetrics(Theme::emojiFont(font));
  QString out;
  double used = 0;
  bool full = false;
  forEachCluster(text, [&](QStringView cluster) {
    // The walk cannot be stopped early, so later clusters are skipped here; otherwise a narrow one
    // could still slip in after the cut.
    if (full) return;
    const QString piece = cluster.toString();
    const double w = (isEmojiCluster(cluster) ? emojiMetrics : metrics).horizontalAdvance(piece);
    if (used + w > room) {
      full = true;
      return;
    }
    used += w;
    out += piece;
  });
  return out + ellipsis;
}

void drawLine(QPainter& p, const QRectF& box, const QString& text, const QFont& font,
              Qt::Alignment align) {
  QString line = text;
  line.replace(QLatin1Char('\n'), QLatin1Char(' '));
  const QString shown = elided(line, font, box.width());
  const QFontMetricsF metrics(font);
  const double total = width(shown, font);
  double x = box.left();
  if (align & Qt::AlignHCenter) x = box.center().x() - total / 2;
  if (align & Qt::AlignRight) x = box.right() - total;
  // Centres the text face's ascent plus descent: with centre 20, ascent 12 and descent 4 the
  // baseline is 24 and the text spans 12 to 28. Emoji runs share this baseline.
  double baseline = box.center().y() + (metrics.ascent() - metrics.descent()) / 2;
  if (align & Qt::AlignTop) baseline = box.top() + metrics.ascent();
  const QFont emojiFace = Theme::emojiFont(font);
  p.save();
  for (const Run& run : runs(shown)) {
    const QFont& f = run.emoji ? emojiFace : font;
    p.setFont(f);
    p.drawText(QPointF(x, baseline), run.text);
    x += QFontMetricsF(f).horizontalAdvance(run.text);
  }
  p.restore();
}

QString plainToolTip(const QString& text) {
  // The same test the tooltip label applies to decide on markup.
  if (!Qt::mightBeRichText(text)) return text;
  // Escaping comes before wrapping, so only the paragraph tag added here acts as markup.
  return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() +
         QStringLiteral("</p>");
}

}  // namespace kiv::ui::text
