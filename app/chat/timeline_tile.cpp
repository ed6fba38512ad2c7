/*
 * Lays out, paints and hit-tests one timeline entry, either a call row or a message bubble with
 * its parts. build() measures an entry for a given width and stores every rectangle relative to
 * the tile's top left corner; paintEntry() and hitEntry() both work from that stored layout, so
 * what is drawn and what is clicked agree. A null rectangle stands for a part the entry does not
 * have. Text is split into plain and emoji runs, and emoji are drawn from a shared pixmap cache.
 * Hover, selection and the inert state are not part of the layout and are read at paint or hit
 * time.
 */
#include "chat/timeline_tile.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScrollBar>
#include <QGlyphRun>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTimer>
#include <QWheelEvent>

#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/text_runs.h"
#include "ui/theme.h"

namespace kiv {

namespace tile {

// Finds web links and cuts trailing punctuation off each match, so a sentence's full stop or
// closing bracket is not part of the link. Offsets and lengths count UTF-16 units of the given
// text, which is how QTextLayout counts them as well.
QList<Link> findLinks(const QString& text) {
  static const QRegularExpression re(QStringLiteral(R"((?:https?://|www\.)[^\s<>"]+)"),
                                     QRegularExpression::CaseInsensitiveOption);
  QList<Link> out;
  auto it = re.globalMatch(text);
  while (it.hasNext()) {
    const auto m = it.next();
    QString url = m.captured();
    while (!url.isEmpty() && QStringLiteral(".,!?:;)]}'»").contains(url.back())) url.chop(1);
    if (url.isEmpty()) continue;
    const QString target =
        url.startsWith(QStringLiteral("www."), Qt::CaseInsensitive) ? "https://" + url : url;
    out.append(Link{static_cast<int>(m.capturedStart()), static_cast<int>(url.size()), target});
  }
  return out;
}

QPainterPath bubblePath(const QRectF& r, bool own) {
  // The radii shrink with the bubble so that opposite arcs cannot overlap: at a height of 20 the
  // big radius is 10 instead of 18. The small one marks the bottom corner on the sender's side,
  // right for own messages and left for others.
  const double big = std::min(18.0, std::min(r.width(), r.height()) / 2);
  const double small = std::min(6.0, big);
  const double tl = big, tr = big, br = own ? small : big, bl = own ? big : small;
  QPainterPath path;
  path.moveTo(r.left() + tl, r.top());
  path.lineTo(r.right() - tr, r.top());
  // Qt measures angles counter-clockwise from three o'clock, so each -90 sweep turns clockwise, in
  // the direction the outline is walked.
  path.arcTo(QRectF(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr), 90, -90);
  path.lineTo(r.right(), r.bottom() - br);
  path.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
  path.lineTo(r.left() + bl, r.bottom());
  path.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
  path.lineTo(r.left(), r.top() + tl);
  path.arcTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), 180, -90);
  path.closeSubpath();
  return path;
}

// Colour emoji drawn from pixmaps made once per text, size and scale: the
// colour glyphs are decoded bitmaps, too slow to rasterise at every frame.
void drawEmoji(QPainter& p, const QPointF& baseline, const QString& text, const QFont& font) {
  static QHash<QString, QPixmap> cache;
  const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  // The scale is part of the key, so moving to a screen with another pixel ratio makes a new
  // pixmap instead of stretching the old one. The separator keeps text and font from running
  // together.
  const QString key = text + QChar(0x1f) + font.key() + QChar(0x1f) + QString::number(dpr);
  auto it = cache.find(key);
  const QFontMetricsF metrics(font);
  if (it == cache.end()) {
    // The whole cache is dropped once it has grown past 4000 entries. That invalidates the
    // iterator, which the insert below sets again.
    if (cache.size() > 4000) cache.clear();
    const QSizeF size(metrics.horizontalAdvance(text) + 2, metrics.height() + 2);
    QPixmap pixmap((size * dpr).toSize());
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter q(&pixmap);
    q.setRenderHint(QPainter::Antialiasing);
    q.setRenderHint(QPainter::SmoothPixmapTransform);
    q.setFont(font);
    // One logical pixel is left free on each side for glyph edges. With an ascent of 15 the
    // baseline lies at y 16 in the pixmap, and the final draw starts 16 above the wanted baseline,
    // so the two meet.
    q.drawText(QPointF(1, 1 + metrics.ascent()), text);
    q.end();
    it = cache.insert(key, pixmap);
  }
  p.drawPixmap(QPointF(baseline.x() - 1, baseline.y() - metrics.ascent() - 1), *it);
}

}  // namespace tile

using namespace tile;

// Draws one line, elided to the box, with the painter's current pen. Splitting and placing the
// runs happens once per text, box, alignment and font and is kept in the layout, so repeated
// paints just draw the pieces. The colour is not in the key because it comes from the pen at draw
// time.
void TimelineView::drawText(QPainter& p, const Layout& L, const QRectF& box, const QString& text,
                            const QFont& font, Qt::Alignment align) {
  const QString key = text + QChar(0x1f) + QString::number(box.x()) + QLatin1Char(',') +
                      QString::number(box.y()) + QLatin1Char(',') + QString::number(box.width()) +
                      QLatin1Char(',') + QString::number(box.height()) + QLatin1Char(',') +
                      QString::number(int(align)) + QLatin1Char(',') + font.key();
  auto it = L.placed.find(key);
  if (it == L.placed.end()) {
    Layout::Placed placed;
    placed.font = font;
    placed.emoji = ui::Theme::emojiFont(font);
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString shown = ui::text::elided(line, font, box.width());
    const QFontMetricsF metrics(font);
    const QFontMetricsF emojiMetrics(placed.emoji);
    const double total = ui::text::width(shown, font);
    double x = box.left();
    if (align & Qt::AlignHCenter) x = box.center().x() - total / 2;
    if (align & Qt::AlignRight) x = box.right() - total;
    // Centres the ascent and descent around the middle of the box: with centre 10, ascent 12 and
    // descent 4 the baseline is 14, and the text spans 2 to 18.
    double baseline = box.center().y() + (metrics.ascent() - metrics.descent()) / 2;
    if (align & Qt::AlignTop) baseline = box.top() + metrics.ascent();
    for (const auto& run : ui::text::runs(shown)) {
      placed.pieces.append(Layout::Piece{QPointF(x, baseline), run.text, run.emoji});
      // Emoji runs advance by the emoji font's metrics, as that is the font they are drawn with;
      // using the text font would shift everything after them.
      x += (run.emoji ? emojiMetrics : metrics).horizontalAdvance(run.text);
    }
    it = L.placed.insert(key, placed);
  }
  for (const auto& piece : it->pieces) {
    if (piece.emoji) {
      drawEmoji(p, piece.at, piece.text, it->emoji);
    } else {
      p.setFont(it->font);
      p.drawText(piece.at, piece.text);
    }
  }
}

// Works in two passes. Parts are first stacked downwards in bubble coordinates, with cy as the
// next free line and natural as the widest content so far. Once the bubble's size is known,
// everything is moved to its place in the tile. Call rows have a fixed height and return early.
std::unique_ptr<TimelineView::Layout> TimelineView::build(const TimelineEntry& e, int width) const {
  auto L = std::make_unique<Layout>();
  const auto& scheme = ui::Theme::scheme();
  double y = 0;
  if (e.divider) {
    L->divider = QRectF(kInset, 6, width - 2 * kInset, 18);
    y = kDividerHeight;
  }
  if (e.kind == TimelineEntry::Kind::call) {
    const QRectF row(kInset, y, width - 2 * kInset, kCallHeight - 6);
    L->bubble = row;
    L->callIcon = QRectF(row.left() + 12, row.center().y() - 12, 24, 24);
    const QFont title = ui::Theme::font(14, QFont::DemiBold);
    // Leaves room for the call back button: it spans from 116 to 10 pixels before the right edge,
    // so the text stops 4 pixels ahead of it.
    const double right = e.recall ? row.right() - 120 : row.right() - 12;
    L->lines.append({QRectF(row.left() + 48, row.top() + 7, right - row.left() - 48, 20),
                     e.callTitle, title, scheme.onSurface});
    L->lines.append({QRectF(row.left() + 48, row.top() + 27, right - row.left() - 48, 18),
                     e.callSubtitle, ui::Theme::font(12), scheme.onSurfaceVariant});
    if (e.recall) L->recall = QRectF(row.right() - 116, row.center().y() - 14, 106, 28);
    L->height = kCallHeight + static_cast<int>(y);
    return L;
  }

  const int boxW = e.selectBox ? kBox : 0;
  // The width of the action strip, its 6 pixel gap and the select box are taken off first, so the
  // strip fits beside the widest bubble. On very narrow views the bubble still gets 80 pixels.
  const int maxBubble =
      std::max(80, std::min(kMaxBubble, width - 2 * kInset - kStripWidth - boxW - 6));
  const double inner = maxBubble - 2 * kPadX;
  double cy = kPadY;  // inside the bubble
  double natural = 0;
  auto addLine = [&](const QString& text, const QFont& font, const QColor& color, double gap) {
    const double h = QFontMetricsF(font).height();
    L->lines.append({QRectF(kPadX, cy, inner, h), text, font, color});
    // The box is given the full inner width, but only the text's own width counts towards the
    // bubble, so short lines leave the bubble narrow.
    natural = std::max(natural, std::min(inner, ui::text::width(text, font)));
    cy += h + gap;
  };
  if (e.introduction) addLine(QStringLiteral("Сообщение к запросу"), labelFont(), kAmber, 5);
  if (!e.author.isEmpty()) {
    // 26 is the 20 pixel avatar plus a 6 pixel gap; paintEntry() starts the name at the same
    // offset.
    const double w = 26 + ui::text::width(e.author, labelFont());
    L->author = QRectF(kPadX, cy, std::min(inner, w), 20);
    natural = std::max(natural, L->author.width());
    cy += 24;
  }
  if (!e.forwardAuthor.isEmpty())
    addLine(QStringLiteral("Автор · ") + e.forwardAuthor, ui::Theme::font(12),
            scheme.onSurfaceVariant, 4);
  if (e.forwardOrigin) {
    const double w = 20 + ui::text::width(QStringLiteral("К оригиналу"), ui::Theme::font(13));
    L->origin = QRectF(kPadX, cy, w + 8, 22);
    natural = std::max(natural, L->origin.width());
    cy += 24;
  }
  if (e.unreadable)
    addLine(QStringLiteral("Не удалось расшифровать сообщение"), labelFont(), kAmber, 5);
  // Wraps a text to the inner width and prepares it for painting as two lists: glyph runs for
  // plain and link text, and pieces for emoji. Both stay relative to the text's origin, which is
  // returned in at. Only the body is wrapped with links on, so L->links holds offsets into the
  // body.
  auto wrap = [&](QTextLayout& layout, const QString& text, QPointF& at, bool links,
                  QList<Layout::Piece>& emoji, QList<Layout::Ink>& ink) {
    layout.setText(text);
    layout.setFont(bodyFont());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QList<QTextLayout::FormatRange> formats;
    int pos = 0;
    for (const auto& run : ui::text::runs(text)) {
      if (run.emoji) {
        QTextLayout::FormatRange f;
        f.start = pos;
        f.length = static_cast<int>(run.text.size());
        f.format.setFont(ui::Theme::emojiFont(bodyFont()));
        // The emoji font reserves the right width in the line. The empty brush also serves as the
        // mark by which the loops below recognise emoji ranges.
        f.format.setForeground(QBrush(Qt::NoBrush));
        formats.append(f);
      }
      pos += static_cast<int>(run.text.size());
    }
    if (links) {
      L->links = findLinks(text);
      for (const Link& link : L->links) {
        QTextLayout::FormatRange f;
        f.start = link.start;
        f.length = link.length;
        f.format.setForeground(kLink);
        f.format.setFontUnderline(true);
        formats.append(f);
      }
    }
    layout.setFormats(formats);
    layout.beginLayout();
    double h = 0;
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(inner);
      line.setPosition(QPointF(0, h));
      h += line.height();
      // Clamped because a line's natural width may exceed the inner width, and the bubble must not
      // grow past its maximum.
      natural = std::max(natural, std::min(inner, line.naturalTextWidth()));
    }
    layout.endLayout();
    for (const auto& f : formats) {
      if (f.format.foreground().style() != Qt::NoBrush) continue;
      // One piece per line the run falls on.
      QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
      finder.setPosition(f.start);
      int from = f.start;
      const int end = f.start + f.length;
      while (from < end) {
        const QTextLine line = layout.lineForTextPosition(from);
        if (!line.isValid()) break;
        int to = std::min(end, line.textStart() + line.textLength());
        // Guarantees progress: if the line found does not reach past from, the rest of the run
        // becomes one piece instead of looping forever.
        if (to <= from) to = end;
        // The point is the baseline start of the piece, which is what drawEmoji() expects.
        emoji.append(Layout::Piece{QPointF(line.cursorToX(from), line.y() + line.ascent()),
                                   text.mid(from, to - from), true});
        from = to;
      }
    }
    // Plain and link ranges between the emoji runs, as glyph runs.
    {
      // One kind per UTF-16 unit, with emoji written last so that they win inside a link. For ten
      // units with a link at 2 to 5 and an emoji at 8 and 9, the ink is plain 0 to 1, link 2 to 5
      // and plain 6 to 7; the emoji is skipped because drawEmoji() paints it.
      QList<int> kind(text.size(), 0);  // 0 plain, 1 link, 2 emoji
      for (const Link& link : L->links)
        if (links)
          for (int i = link.start; i < link.start + link.length && i < text.size(); ++i)
            kind[i] = 1;
      for (const auto& f : formats)
        if (f.format.foreground().style() == Qt::NoBrush)
          for (int i = f.start; i < f.start + f.length && i < text.size(); ++i) kind[i] = 2;
      int from = 0;
      while (from < text.size()) {
        int to = from;
        while (to < text.size() && kind[to] == kind[from]) ++to;
        if (kind[from] != 2)
          for (const QGlyphRun& run : layout.glyphRuns(from, to - from))
            ink.append(Layout::Ink{run, kind[from] == 1});
        from = to;
      }
    }
    at = QPointF(kPadX, cy);
    cy += h + 2;
  };
  // A caption is wrapped either here or below the media, not both; a second call would append its
  // pieces and ink twice.
  if (!e.caption.isEmpty() && e.media.isEmpty()) {
    wrap(L->caption, e.caption, L->captionAt, false, L->captionEmoji, L->captionInk);
    L->hasCaption = true;
  }
  if (e.replyTo) {
    // 14 covers the insets of 9 and 4 pixels that paintEntry() uses for the quote text, with one
    // pixel to spare.
    const double w = 14 + ui::text::width(e.quote, quoteFont());
    L->quote = QRectF(kPadX, cy, std::min(inner, w), 22);
    natural = std::max(natural, L->quote.width());
    cy += 26;
  }
  if (!e.klipySlug.isEmpty()) {
    const double w = ui::text::width(QStringLiteral("GIF от KLIPY"), ui::Theme::font(12)) + 40;
    L->klipy = QRectF(kPadX, cy, std::min(inner, w), 26);
    natural = std::max(natural, L->klipy.width());
    cy += 30;
  }
  if (!e.media.isEmpty()) {
    // A media bubble's caption sits below its media.
    const QSizeF size = media_ ? media_->mediaSize(e.key, std::min(inner, double(kMaxMedia)))
                               : QSizeF(std::min(inner, 220.0), 120);
    // The bubble follows the size the media part reports, so the layout has to be built again when
    // that size changes.
    L->media = QRectF(kPadX, cy, size.width(), size.height());
    natural = std::max(natural, L->media.width());
    cy += size.height() + 4;
    if (!e.caption.isEmpty()) {
      wrap(L->caption, e.caption, L->captionAt, false, L->captionEmoji, L->captionInk);
      L->hasCaption = true;
    }
  }
  if (!e.body.isEmpty()) {
    wrap(L->body, e.body, L->bodyAt, true, L->bodyEmoji, L->bodyInk);
    L->hasBody = true;
  }
  if (e.attachmentRow) {
    const QFont f = ui::Theme::font(12);
    // x runs from left to right and skips absent buttons. A size text 50 wide takes a 52 pixel box
    // and an 8 pixel gap, so the next button starts 60 pixels in.
    double x = kPadX;
    L->lines.append({QRectF(x, cy + 4, ui::text::width(e.attachmentSize, f) + 2, 18),
                     e.attachmentSize, f, scheme.onSurfaceVariant});
    x += L->lines.back().box.width() + 8;
    const QFont bf = ui::Theme::font(12);
    if (e.audio) {
      L->openAudio = QRectF(x, cy, ui::text::width(QStringLiteral("Открыть аудио"), bf) + 24, 26);
      x += L->openAudio.width() + 6;
    }
    if (e.saveButton) {
      L->save = QRectF(x, cy, ui::text::width(QStringLiteral("Сохранить"), bf) + 40, 26);
      x += L->save.width() + 6;
    }
    natural = std::max(natural, x - kPadX);
    cy += 30;
  }
  // The footer comes last because it is aligned to the right edge, which depends on the widest
  // part above it.
  if (e.edited || e.delivery != TimelineEntry::Delivery::none) {
    double w = 0;
    if (e.edited) w += ui::text::width(QStringLiteral("изменено"), smallFont());
    if (e.delivery != TimelineEntry::Delivery::none) w += 4 + 13;
    natural = std::max(natural, w);
    const double right = kPadX + std::max(natural, w);
    if (e.delivery != TimelineEntry::Delivery::none) L->tick = QRectF(right - 13, cy + 1, 13, 13);
    if (e.edited) {
      const double ew = ui::text::width(QStringLiteral("изменено"), smallFont());
      // With a tick the word ends 17 pixels before the edge: 13 for the tick and 4 for the gap.
      const double ex = right - (L->tick.isNull() ? 0 : 17) - ew;
      L->lines.append({QRectF(ex, cy, ew + 1, 15), QStringLiteral("изменено"), smallFont(),
                       scheme.onSurfaceVariant});
    }
    cy += 16;
  }
  const double bubbleW = std::max(48.0, natural + 2 * kPadX);
  const double bubbleH = cy - 2 + kPadY;
  // Footer parts sit at the bubble's right edge.
  const double shift = bubbleW - 2 * kPadX - natural;
  if (!L->tick.isNull()) L->tick.translate(shift, 0);
  for (auto& line : L->lines)
    if (line.text == QStringLiteral("изменено")) line.box.translate(shift, 0);

  // Own bubbles are set against the right edge. Others start after the select box, if there is
  // one.
  const double x = e.own ? width - kInset - bubbleW : kInset + boxW;
  const QPointF offset(x, y);
  L->bubble = QRectF(offset, QSizeF(bubbleW, bubbleH));
  // The half pixel inset puts the thin border on pixel centres, and keeps it within the bubble's
  // rectangle.
  L->path = bubblePath(L->bubble.adjusted(0.5, 0.5, -0.5, -0.5), e.own);
  for (auto& line : L->lines) line.box.translate(offset);
  // A new part measured in bubble coordinates has to be added to this list, or it stays at the
  // tile's corner for both painting and clicks.
  for (QRectF* r :
       {&L->author, &L->quote, &L->origin, &L->klipy, &L->media, &L->openAudio, &L->save, &L->tick})
    if (!r->isNull()) r->translate(offset);
  // Moving the origins is enough for the wrapped texts, as their ink, emoji pieces and lines are
  // relative to them.
  L->bodyAt += offset;
  L->captionAt += offset;
  double bottom = y + bubbleH;

  if (!e.chips.isEmpty()) {
    const QFont f = ui::Theme::font(13);
    double cx = 0, row = 0, rowW = 0;
    QList<std::pair<QRectF, QString>> chips;
    const double avail = width - 2 * kInset - boxW;
    for (const auto& c : e.chips) {
      const QString label = c.emoji + QLatin1Char(' ') + QString::number(c.count);
      const double w = ui::text::width(label, f) + 18;
      // The first chip of a row is kept even if it is wider than the row, which avoids an empty
      // row. With 100 pixels and chips 40 wide, two fit at 0 and 44; the third would end at 128
      // and wraps, giving a row width of 84.
      if (cx > 0 && cx + w > avail) {
        cx = 0;
        row += kChipHeight + 4;
      }
      chips.append({QRectF(cx, row, w, kChipHeight), c.emoji});
      cx += w + 4;
      rowW = std::max(rowW, cx - 4);
    }
    // Rows are aligned as one block by the widest row, on the same side as the bubble.
    const double left = e.own ? width - kInset - rowW : kInset + boxW;
    for (auto& [r, emoji] : chips) r.translate(left, bottom + 4);
    L->chips = chips;
    bottom += 4 + row + kChipHeight;
  }
  if (e.actions) {
    // The strip lies outside the bubble, towards the middle of the view: left of own messages and
    // right of others.
    const double sx = e.own ? L->bubble.left() - 6 - kStripWidth : L->bubble.right() + 6;
    L->strip = QRectF(sx, L->bubble.top() + 2, kStripWidth, kStripHeight);
    const double bw = kStripButton + 10;
    L->reply = QRectF(sx + 3, L->strip.top(), bw, kStripHeight);
    L->react = L->reply.translated(bw, 0);
    L->more = L->react.translated(bw, 0);
  }
  if (e.selectBox) L->box = QRectF(kInset, L->bubble.top() + 6, 18, 18);
  // Rounded up so that a fractional bottom edge is not cut off by the next tile.
  L->height = static_cast<int>(std::ceil(bottom + kBelow));
  return L;
}

void TimelineView::paintEntry(QPainter& p, int index, const QRect& tile) {
  const TimelineEntry& e = entries_[index];
  const Layout& L = ensure(index);
  const auto& scheme = ui::Theme::scheme();
  p.save();
  // Layout rectangles are relative to the tile, so the painter is moved there. Each way out of the
  // method has to restore it.
  p.translate(tile.topLeft());
  if (!L.divider.isNull()) {
    const QFont f = ui::Theme::font(12, QFont::DemiBold);
    const QString text = QStringLiteral("Новые сообщения");
    // The extra 16 leaves 8 pixels between the text and each line. With a width of 116 around x
    // 200, the lines stop at 142 and resume at 258.
    const double tw = ui::text::width(text, f) + 16;
    p.setPen(QPen(scheme.primary, 1));
    const double cy = L.divider.center().y();
    p.drawLine(QPointF(L.divider.left(), cy), QPointF(L.divider.center().x() - tw / 2, cy));
    p.drawLine(QPointF(L.divider.center().x() + tw / 2, cy), QPointF(L.divider.right(), cy));
    drawText(p, L, L.divider, text, f, Qt::AlignCenter);
  }
  const bool highlighted = e.key == highlighted_;
  if (e.kind == TimelineEntry::Kind::call) {
    p.setPen(highlighted ? QPen(QColor(255, 255, 255, 153), 1.5) : Qt::NoPen);
    p.setBrush(scheme.surfaceContainerHigh);
    p.drawRoundedRect(L.bubble, 14, 14);
    ui::Icons::paint(p, L.callIcon,
                     e.callEnded ? QStringLiteral("call_end") : QStringLiteral("phone_missed"),
                     e.callEnded ? scheme.onSurfaceVariant : scheme.error);
    for (const auto& line : L.lines) {
      p.setPen(line.color);
      drawText(p, L, line.box, line.text, line.font);
    }
    if (!L.recall.isNull()) {
      const bool hot = hovered_ == e.key && hoverHit_.part == Part::recall;
      p.setPen(QPen(scheme.outline, 1));
      p.setBrush(hot ? scheme.surfaceContainer : Qt::transparent);
      p.drawRoundedRect(L.recall, 14, 14);
      p.setPen(scheme.primary);
      drawText(p, L, L.recall, QStringLiteral("Перезвонить"), ui::Theme::font(13), Qt::AlignCenter);
    }
    p.restore();
    return;
  }
  // The bubble.
  const QColor fill = e.mention ? kMention : (e.own ? kOwn : kOther);
  QPen border = Qt::NoPen;
  // The highlight takes precedence over the mention in the border, while the fill above still
  // shows the mention.
  if (highlighted) {
    border = QPen(QColor(255, 255, 255, 153), 1.5);
  } else if (e.mention) {
    border = QPen(kAmber, 1.2);
  }
  p.setPen(border);
  p.setBrush(fill);
  p.drawPath(L.path);
  for (const auto& line : L.lines) {
    p.setPen(line.color);
    drawText(p, L, line.box, line.text, line.font);
  }
  if (!L.author.isNull()) {
    ui::ProfileAvatar::paint(p, QRectF(L.author.left(), L.author.top(), 20, 20), e.author,
                             QPixmap());
    p.setPen(e.own ? QColor(0xC9, 0xD8, 0xFF) : scheme.primary);
    drawText(p, L, QRectF(L.author.left() + 26, L.author.top(), L.author.width() - 26, 20),
             e.author, labelFont());
  }
  if (!L.origin.isNull()) {
    ui::Icons::paint(p, QRectF(L.origin.left() + 2, L.origin.center().y() - 7, 14, 14),
                     QStringLiteral("open_in_new"), kLink);
    p.setPen(kLink);
    drawText(p, L, L.origin.adjusted(20, 0, 0, 0), QStringLiteral("К оригиналу"),
             ui::Theme::font(13));
  }
  // Has to be the font that wrap() gave the emoji ranges; otherwise the drawn emoji would not fit
  // the space reserved for them.
  const QFont emojiFace = ui::Theme::emojiFont(bodyFont());
  auto ink = [&](const QList<Layout::Ink>& runs, const QPointF& at) {
    for (const auto& r : runs) {
      p.setPen(r.link ? kLink : scheme.onSurface);
      p.drawGlyphRun(at, r.run);
      if (r.link && !r.run.positions().isEmpty()) {
        const QRectF box = r.run.boundingRect();
        // Glyph positions lie on the baseline, so the underline runs 2.5 pixels below it. The
        // check for positions comes first because front() needs a non-empty list.
        const double y = r.run.positions().front().y() + 2.5;
        p.drawLine(at + QPointF(box.left(), y), at + QPointF(box.right(), y));
      }
    }
  };
  if (L.hasCaption) {
    ink(L.captionInk, L.captionAt);
    for (const auto& piece : L.captionEmoji)
      drawEmoji(p, L.captionAt + piece.at, piece.text, emojiFace);
  }
  if (!L.quote.isNull()) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 20));
    p.drawRoundedRect(L.quote, 6, 6);
    p.setBrush(kLink);
    p.drawRoundedRect(QRectF(L.quote.left(), L.quote.top() + 3, 3, L.quote.height() - 6), 1.5, 1.5);
    p.setPen(QColor(255, 255, 255, 200));
    drawText(p, L, L.quote.adjusted(9, 0, -4, 0), e.quote, quoteFont());
  }
  if (!L.media.isNull() && media_) {
    media_->paintMedia(
        p, e.key, L.media,
        hovered_ == e.key && hoverHit_.part == Part::media ? hoverHit_.value : QString());
  } else if (!L.media.isNull()) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 60));
    p.drawRoundedRect(L.media, 10, 10);
    ui::Icons::paint(p, QRectF(L.media.center().x() - 16, L.media.center().y() - 26, 32, 32),
                     QStringLiteral("image"), scheme.onSurfaceVariant);
    p.setPen(scheme.onSurfaceVariant);
    ui::text::drawLine(p,
                       QRectF(L.media.left() + 8, L.media.bottom() - 30, L.media.width() - 16, 20),
                       e.media, ui::Theme::font(12), Qt::AlignCenter);
  }
  if (L.hasBody) {
    p.setPen(scheme.onSurface);
    if (selKey_ == e.key && selFrom_ >= 0 && selTo_ != selFrom_) {
      // Dragging backwards leaves selFrom_ above selTo_, so the ends are ordered first. The
      // marking is painted before the ink, which keeps the text on top of it.
      const int from = std::min(selFrom_, selTo_), to = std::max(selFrom_, selTo_);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0x5B, 0x8D, 0xEF, 150));
      for (int i = 0; i < L.body.lineCount(); ++i) {
        const QTextLine line = L.body.lineAt(i);
        // Cuts the selection to this line. For a selection from 5 to 12 and lines of ten
        // characters, the first line marks 5 to 10 and the second 10 to 12.
        const int a = std::max(from, line.textStart());
        const int b = std::min(to, line.textStart() + line.textLength());
        if (a >= b) continue;
        const double x1 = line.cursorToX(a), x2 = line.cursorToX(b);
        // The two x values can come in reverse order in right-to-left text, hence the minimum and
        // the absolute width.
        p.drawRect(QRectF(L.bodyAt.x() + std::min(x1, x2), L.bodyAt.y() + line.y(),
                          std::abs(x2 - x1), line.height()));
      }
    }
    ink(L.bodyInk, L.bodyAt);
    for (const auto& piece : L.bodyEmoji) drawEmoji(p, L.bodyAt + piece.at, piece.text, emojiFace);
  }
  auto textButton = [&](const QRectF& r, const QString& text, const QString& icon, Part part,
                        bool inert) {
    // An inert button shows no hover and is drawn dimmer, though hitEntry() still reports it.
    const bool hot = hovered_ == e.key && hoverHit_.part == part && !inert;
    p.setPen(QPen(QColor(255, 255, 255, inert ? 40 : 90), 1));
    p.setBrush(hot ? QColor(255, 255, 255, 25) : Qt::transparent);
    p.drawRoundedRect(r, 13, 13);
    QRectF t = r;
    if (!icon.isEmpty()) {
      ui::Icons::paint(p, QRectF(r.left() + 8, r.center().y() - 8, 16, 16), icon, kLink);
      t.setLeft(r.left() + 20);
    }
    p.setPen(inert ? scheme.onSurfaceVariant : kLink);
    drawText(p, L, t, text, ui::Theme::font(12), Qt::AlignCenter);
  };
  // Watching a GIF changes nothing in the chat: it stays usable while busy.
  if (!L.klipy.isNull())
    textButton(L.klipy, QStringLiteral("GIF от KLIPY"), QStringLiteral("gif"), Part::klipy, false);
  if (!L.openAudio.isNull())
    textButton(L.openAudio, QStringLiteral("Открыть аудио"), {}, Part::openAudio, inert_);
  if (!L.save.isNull())
    textButton(L.save, QStringLiteral("Сохранить"), QStringLiteral("download"), Part::save, inert_);
  if (!L.tick.isNull()) {
    const bool read = e.delivery == TimelineEntry::Delivery::read;
    ui::Icons::paint(p, L.tick, read ? QStringLiteral("done_all") : QStringLiteral("done"),
                     read ? kRead : QColor(255, 255, 255, 178));
  }
  const auto reactions = e.chips;
  // Rectangles come from the layout and the numbers from the entry, paired by index in the order
  // build() used. Checking both sizes keeps the index valid if the lists differ in length.
  for (qsizetype i = 0; i < L.chips.size() && i < reactions.size(); ++i) {
    const QRectF& r = L.chips[i].first;
    const bool mine = reactions[i].mine;
    p.setPen(QPen(mine ? kLink : QColor(255, 255, 255, 50), 1));
    p.setBrush(mine ? QColor(0x34, 0x47, 0x72) : QColor(255, 255, 255, 14));
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), kChipHeight / 2.0, kChipHeight / 2.0);
    p.setPen(scheme.onSurface);
    drawText(p, L, r, reactions[i].emoji + QLatin1Char(' ') + QString::number(reactions[i].count),
             ui::Theme::font(13), Qt::AlignCenter);
  }
  if (!L.box.isNull()) {
    p.setPen(QPen(inert_ ? scheme.outlineVariant : scheme.outline, 1.5));
    p.setBrush(e.selected ? scheme.primary : Qt::transparent);
    p.drawRoundedRect(L.box, 4, 4);
    if (e.selected) ui::Icons::paint(p, L.box, QStringLiteral("check"), scheme.onPrimary);
  }
  // Shown for the hovered entry alone; hitEntry() uses the same condition, so a hidden strip
  // cannot be clicked.
  if (!L.strip.isNull() && hovered_ == e.key) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x14, 0x17, 0x1E, 235));
    p.drawRoundedRect(L.strip, 9, 9);
    const bool mayAct = !inert_;
    const struct {
      QRectF r;
      const char* icon;
      bool enabled;
      Part part;
    } buttons[] = {{L.reply, "reply", mayAct && !editing_, Part::reply},
                   {L.react, "add_reaction", mayAct, Part::react},
                   {L.more, "more_horiz", true, Part::more}};
    for (const auto& b : buttons) {
      if (b.enabled && hoverHit_.part == b.part) {
        p.setBrush(QColor(255, 255, 255, 30));
        p.drawRoundedRect(b.r.adjusted(2, 3, -2, -3), 6, 6);
      }
      ui::Icons::paint(p,
                       QRectF(b.r.center().x() - kStripButton / 2.0,
                              b.r.center().y() - kStripButton / 2.0, kStripButton, kStripButton),
                       QString::fromLatin1(b.icon),
                       b.enabled ? QColor(255, 255, 255, 220) : QColor(255, 255, 255, 70));
    }
  }
  p.restore();
}

// Finds the part of an entry under a point given in the same coordinates as tileOf(). The order of
// the tests matters: parts outside the bubble come first, then the parts inside it, then links,
// and plain bubble last. The result ignores inert_ and editing_, so a disabled button is still
// reported as its part.
TimelineView::Hit TimelineView::hitEntry(int index, const QPoint& point) const {
  const TimelineEntry& e = entries_[index];
  const Slot& slot = slots_[index];
  Hit hit{e.key, Part::none, {}};
  // Without a built layout there are no rectangles to test, so the hit names the entry but no
  // part.
  if (!slot.layout) return hit;
  const Layout& L = *slot.layout;
  const QPointF at = QPointF(point) - QPointF(tileOf(index).topLeft());
  if (e.kind == TimelineEntry::Kind::call) {
    if (L.recall.contains(at)) hit.part = Part::recall;
    return hit;
  }
  // The strip's margins belong to no button; a point there returns no part instead of falling
  // through to the tests below.
  if (hovered_ == e.key && L.strip.contains(at)) {
    if (L.reply.contains(at))
      hit.part = Part::reply;
    else if (L.react.contains(at))
      hit.part = Part::react;
    else if (L.more.contains(at))
      hit.part = Part::more;
    return hit;
  }
  for (qsizetype i = 0; i < L.chips.size(); ++i) {
    if (L.chips[i].first.contains(at)) return Hit{e.key, Part::chip, L.chips[i].second};
  }
  // Grown by 4 pixels on each side, the 18 pixel box accepts clicks in a 26 pixel square.
  if (L.box.adjusted(-4, -4, 4, 4).contains(at)) return Hit{e.key, Part::selectBox, {}};
  if (!L.bubble.contains(at)) return hit;
  if (L.quote.contains(at)) return Hit{e.key, Part::quote, {}};
  if (L.origin.contains(at)) return Hit{e.key, Part::forwardOrigin, {}};
  // A name that cannot be tapped falls through and counts as part of the bubble.
  if (L.author.contains(at) && e.authorTappable) return Hit{e.key, Part::author, {}};
  if (L.media.contains(at) && media_) {
    const QString value = media_->mediaHit(e.key, L.media, at);
    // An empty value means the point hit nothing specific in the media, and the search goes on.
    if (!value.isEmpty()) return Hit{e.key, Part::media, value};
  }
  if (L.klipy.contains(at)) return Hit{e.key, Part::klipy, e.klipySlug};
  if (L.openAudio.contains(at)) return Hit{e.key, Part::openAudio, {}};
  if (L.save.contains(at)) return Hit{e.key, Part::save, {}};
  if (L.hasBody) {
    const QPointF local = at - L.bodyAt;
    for (int i = 0; i < L.body.lineCount(); ++i) {
      const QTextLine line = L.body.lineAt(i);
      if (local.y() < line.y() || local.y() >= line.y() + line.height()) continue;
      // Right of the line's text there is nothing to hit. Without this check the nearest character
      // would be used, and blank space after a link at the line's end would open it.
      if (local.x() > line.naturalTextWidth()) break;
      // Gives the character under the point rather than the nearest gap between two, so the right
      // half of a link's last character still belongs to the link.
      const int pos = line.xToCursor(local.x(), QTextLine::CursorOnCharacter);
      for (const Link& link : L.links)
        if (pos >= link.start && pos < link.start + link.length)
          return Hit{e.key, Part::link, link.url};
    }
  }
  hit.part = Part::bubble;
  return hit;
}

}  // namespace kiv
