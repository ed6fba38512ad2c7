#pragma once

// What the timeline's tiles share: sizes, colours and type, and one entry
// laid out at one width. Only the timeline's own files include this.

#include <QColor>
#include <QFont>
#include <QGlyphRun>
#include <QHash>
#include <QList>
#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <QTextLayout>

#include "chat/timeline_view.h"
#include "ui/theme.h"

class QPainter;

namespace kiv {

namespace tile {

inline constexpr int kPadX = 12;
inline constexpr int kPadY = 8;
inline constexpr int kBelow = 7;
inline constexpr int kStripButton = 17;
inline constexpr int kStripWidth = 3 * (kStripButton + 10) + 6;
inline constexpr int kStripHeight = kStripButton + 12;
inline constexpr int kBox = 26;  // the selection box's column
inline constexpr int kChipHeight = 24;
inline constexpr int kDividerHeight = 6 + 18 + 6;
inline constexpr int kCallHeight = 56;

inline QFont bodyFont() { return ui::Theme::font(14); }
inline QFont smallFont() { return ui::Theme::font(11); }
inline QFont labelFont() { return ui::Theme::font(12, QFont::DemiBold); }
inline QFont quoteFont() { return ui::Theme::font(13); }

inline const QColor kOwn(0x34, 0x47, 0x72);
inline const QColor kOther(0x28, 0x2E, 0x3C);
inline const QColor kMention(0x34, 0x30, 0x24);
inline const QColor kAmber(0x97, 0x72, 0x39);
inline const QColor kRead(0xA7, 0xCF, 0xFF);
inline const QColor kLink(0x9C, 0xC8, 0xFF);

struct Link {
  int start = 0;
  int length = 0;
  QString url;
};

// Addresses in plain text; the click opens them, nothing else does.
QList<Link> findLinks(const QString& text);
// The rounded bubble; the lower corner on the author's side is sharper.
QPainterPath bubblePath(const QRectF& r, bool own);
// A colour emoji run from a pixmap made once per text, size and scale.
void drawEmoji(QPainter& p, const QPointF& baseline, const QString& text, const QFont& font);

}  // namespace tile

struct TimelineView::Layout {
  struct Piece {
    QPointF at;
    QString text;
    bool emoji = false;
  };
  struct Placed {
    QFont font;
    QFont emoji;
    QList<Piece> pieces;
  };
  // One-line texts placed once per layout: cutting and emoji runs are not
  // measured again at every paint.
  mutable QHash<QString, Placed> placed;
  QPainterPath path;
  int height = 0;
  QRectF bubble;
  QRectF divider;
  struct Text {
    QRectF box;
    QString text;
    QFont font;
    QColor color;
  };
  QList<Text> lines;
  QTextLayout body;
  QPointF bodyAt;
  // The emoji of the body and caption: left out of the layout's own drawing
  // and drawn from pixmaps at these baselines, relative to the text.
  QList<Piece> bodyEmoji;
  QList<Piece> captionEmoji;
  // The rest of the text as glyph runs with their colours.
  struct Ink {
    QGlyphRun run;
    bool link = false;
  };
  QList<Ink> bodyInk;
  QList<Ink> captionInk;
  QList<tile::Link> links;
  QTextLayout caption;
  QPointF captionAt;
  bool hasBody = false;
  bool hasCaption = false;
  QRectF author;
  QRectF quote;
  QRectF origin;
  QRectF media;
  QRectF klipy;
  QRectF openAudio;
  QRectF save;
  QRectF tick;
  QList<std::pair<QRectF, QString>> chips;
  QRectF strip;
  QRectF reply;
  QRectF react;
  QRectF more;
  QRectF box;
  QRectF recall;
  QRectF callIcon;
};

}  // namespace kiv
