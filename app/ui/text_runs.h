#pragma once

// Lines of outside text drawn by painted rows: the text is split into runs
// so that emoji are drawn from the colour emoji face even where the UI face
// has a monochrome glyph for them. Always plain text, never markup.

#include <QFont>
#include <QList>
#include <QString>
#include <QStringView>
#include <Qt>

class QPainter;
class QRectF;

namespace kiv::ui::text {

struct Run {
  QString text;
  bool emoji = false;
};

// Whether one user-perceived character is shown as an emoji.
bool isEmojiCluster(QStringView cluster);
// Runs of plain text and of emoji, in order; concatenated they give `text`.
QList<Run> runs(const QString& text);
double width(const QString& text, const QFont& font);
// Cut to `maxWidth` with "…" at the end; emoji are never split.
QString elided(const QString& text, const QFont& font, double maxWidth);
// One line in `box`, cut with "…" when too long.
void drawLine(QPainter& painter, const QRectF& box, const QString& text, const QFont& font,
              Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter);
// A tooltip that shows `text` character for character: Qt renders a tooltip
// that looks like markup as markup, so such text is escaped into a paragraph
// that keeps its spaces and line breaks. Other text is returned as it is.
QString plainToolTip(const QString& text);

}  // namespace kiv::ui::text
