/*
 * Paints the rows of the chat list and fades each row's menu button in and out. lines() computes
 * the geometry of a row once for everyone: paint draws by it, menuHit tests clicks against it, and
 * shownTitle and shownSubtitle elide to its widths, so a layout change belongs there. The fade
 * runs beside it: a new hovered or focused room id goes through retarget, which starts a timer,
 * and step moves the opacities kept by room id and asks for a repaint until all have settled.
 */
#include "shell/chat_row_delegate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QPainter>
#include <QPixmap>
#include <QTimer>

#include "shell/chat_list_model.h"
#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/text_runs.h"
#include "ui/theme.h"

namespace kiv {
namespace {

// For the start-up benchmark: one line on standard output the first time the
// list is painted holding at least $KIV_BENCH_PAINTED_ROWS rows.
void notePaintedRows(const QModelIndex& index) {
  // Read once per process. An unset or non-numeric variable gives 0, which turns the report off.
  static const int wanted = qEnvironmentVariableIntValue("KIV_BENCH_PAINTED_ROWS");
  static bool told = false;
  if (wanted <= 0 || told || !index.model()) return;
  const int rows = index.model()->rowCount();
  if (rows < wanted) return;
  told = true;
  std::fprintf(stdout, "chat list painted: %d rows\n", rows);
  // Output to a pipe is buffered, so without the flush a reader would not see the line when the
  // rows are painted.
  std::fflush(stdout);
}

}  // namespace

ChatRowDelegate::ChatRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {
  tick_ = new QTimer(this);
  tick_->setInterval(16);
  connect(tick_, &QTimer::timeout, this, &ChatRowDelegate::step);
}

void ChatRowDelegate::setHovered(const QString& roomId) {
  if (hovered_ == roomId) return;
  hovered_ = roomId;
  retarget();
}

void ChatRowDelegate::setFocused(const QString& roomId) {
  if (focused_ == roomId) return;
  focused_ = roomId;
  retarget();
}

// New ids enter at 0 because step only moves entries that already exist. An id still fading out
// keeps its present opacity, so returning to a row reverses the fade without a jump.
void ChatRowDelegate::retarget() {
  for (const QString& id : {hovered_, focused_})
    if (!id.isEmpty() && !opacity_.contains(id)) opacity_.insert(id, 0.0);
  if (!ui::Theme::animationsEnabled()) {
    // No fade: the actions show and hide at once.
    opacity_.clear();
    for (const QString& id : {hovered_, focused_})
      if (!id.isEmpty()) opacity_.insert(id, 1.0);
    emit repaintNeeded();
    return;
  }
  // Restarting the clock keeps the idle time since the last fade from counting as one huge step
  // that would finish the new fade at once.
  clock_.start();
  if (!tick_->isActive()) tick_->start();
  step();
}

// Progress follows elapsed time, not the number of ticks: 16 ms moves an opacity by 16 / kFadeMs,
// so late ticks do not lengthen the fade. At least 1 ms is counted, since retarget calls this
// right after starting the clock.
void ChatRowDelegate::step() {
  const double delta =
      std::max<qint64>(clock_.restart(), 1) / static_cast<double>(ui::metrics::kFadeMs);
  bool moving = false;
  for (auto it = opacity_.begin(); it != opacity_.end();) {
    const bool shown = it.key() == hovered_ || it.key() == focused_;
    it.value() = shown ? std::min(1.0, it.value() + delta) : std::max(0.0, it.value() - delta);
    moving |= shown ? it.value() < 1.0 : it.value() > 0.0;
    // Rows that have faded out leave the hash, so it does not grow with every row the pointer
    // crosses. erase() returns the next iterator, hence no increment in this branch.
    if (!shown && it.value() <= 0.0) {
      it = opacity_.erase(it);
    } else {
      ++it;
    }
  }
  if (!moving) tick_->stop();
  emit repaintNeeded();
}

// Text scales above 1 enlarge the row, smaller ones leave it at its base height.
int ChatRowDelegate::rowHeight() const {
  const int base = compact_ ? kCompactHeight : kRowHeight;
  return static_cast<int>(std::lround(base * std::max(1.0, ui::Theme::textScale())));
}

QSize ChatRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return {option.rect.width(), rowHeight()};
}

// Positions are in the coordinates of `box`, the row rectangle less its margins. For a joined chat
// in a box from 0 to 300 with a 20 wide badge and a subtitle, the title ends at 266 and the
// subtitle at 262. Without a subtitle the title ends at 262 beside the badge, or at 266 when there
// is no badge.
ChatRowDelegate::Lines ChatRowDelegate::lines(const QRectF& box, const QModelIndex& index) const {
  Lines l;
  const double radius = compact_ ? 16 : 20;
  // Margin, avatar and gap: text starts 50 from the box edge in compact mode and 58 otherwise. The
  // radius must agree with the one in paint.
  l.left = box.left() + 8 + radius * 2 + 10;
  const QString subtitle = index.data(ChatListModel::SubtitleRole).toString();
  l.lineH = QFontMetricsF(ui::Theme::font(14, QFont::DemiBold)).height();
  // The height includes the 2 pixel gap above the subtitle, which is why later steps take 2 off
  // again.
  l.subH = subtitle.isEmpty() ? 0 : QFontMetricsF(ui::Theme::font(12)).height() + 2;
  l.top = box.center().y() - (l.lineH + l.subH) / 2;
  // With a subtitle the badge sits on its line, so the title and the preview
  // each lose only the room of what shares their line.
  const double badgeY =
      subtitle.isEmpty() ? box.center().y() : l.top + l.lineH + 2 + (l.subH - 2) / 2;
  l.titleRight = l.subRight = box.right() - 10;
  // The menu button keeps its place on the title line while hidden, so
  // nothing shifts when it fades in; a one-line row has no room to spare, so
  // there it fades in over the badge instead.
  if (index.data(ChatListModel::JoinedRole).toBool()) {
    l.menu = {l.titleRight - 10, subtitle.isEmpty() ? box.center().y() : l.top + l.lineH / 2};
    if (!subtitle.isEmpty()) l.titleRight -= 24;
    l.menuOverBadge = subtitle.isEmpty();
  }
  const QString badge = index.data(ChatListModel::BadgeRole).toString();
  if (!badge.isEmpty()) {
    const QFont badgeFont = ui::Theme::font(11, QFont::DemiBold);
    // Six pixels of padding on each side, but never narrower than 20, so a single digit still gets
    // a round badge.
    const double w = std::max(20.0, QFontMetricsF(badgeFont).horizontalAdvance(badge) + 12);
    const double h = subtitle.isEmpty() ? 20.0 : std::clamp(l.subH, 16.0, 20.0);
    l.badge = QRectF(l.subRight - w, badgeY - h / 2, w, h);
    if (l.menuOverBadge) l.menu = {l.badge.right() - 10, badgeY};
    l.subRight = l.badge.left() - 8;
    if (subtitle.isEmpty()) l.titleRight = std::min(l.titleRight, l.subRight);
  } else if (l.menuOverBadge) {
    l.titleRight -= 24;
  }
  // The pin gives way before the title shrinks to a letter or two.
  l.pinW = index.data(ChatListModel::PinnedRole).toBool() && l.titleRight - l.left >= 66 ? 18 : 0;
  return l;
}

QString ChatRowDelegate::shownTitle(const QRect& rowRect, const QModelIndex& index) const {
  // The margins must equal those in paint, or the text would be elided to another width than the
  // row has.
  const Lines l = lines(QRectF(rowRect).adjusted(4, 1, -4, -1), index);
  const double pinW = l.pinW;
  return ui::text::elided(index.data(ChatListModel::TitleRole).toString(),
                          ui::Theme::font(14, QFont::DemiBold),
                          std::max(0.0, l.titleRight - l.left - pinW));
}

QString ChatRowDelegate::shownSubtitle(const QRect& rowRect, const QModelIndex& index) const {
  const Lines l = lines(QRectF(rowRect).adjusted(4, 1, -4, -1), index);
  QString text = index.data(ChatListModel::SubtitleRole).toString();
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return ui::text::elided(text, ui::Theme::font(12), std::max(0.0, l.subRight - l.left));
}

// Tests geometry alone, whatever the button's current opacity. The 28 pixel square is larger than
// the 20 pixel icon, giving a margin of 4 around it.
bool ChatRowDelegate::menuHit(const QRect& rowRect, const QModelIndex& index,
                              const QPoint& at) const {
  if (!index.data(ChatListModel::JoinedRole).toBool() ||
      index.data(ChatListModel::KindRole).toInt() != ChatListModel::ChatRow)
    return false;
  const Lines l = lines(QRectF(rowRect).adjusted(4, 1, -4, -1), index);
  return QRectF(l.menu - QPointF(14, 14), QSizeF(28, 28)).contains(at);
}

void ChatRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  notePaintedRows(index);
  const ui::ColorScheme& s = ui::Theme::scheme();
  const QRectF box = QRectF(option.rect).adjusted(4, 1, -4, -1);
  const bool selected = index.data(ChatListModel::SelectedRole).toBool();
  // The hover background follows the view's style state, while the button's fade follows the ids
  // given to setHovered and setFocused.
  const bool hovered = option.state & QStyle::State_MouseOver;
  const bool focused = option.state & QStyle::State_HasFocus;

  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  p->setPen(Qt::NoPen);
  if (selected || hovered) {
    p->setBrush(selected ? s.primaryContainer : s.surfaceContainerHigh);
    p->drawRoundedRect(box, 12, 12);
  }
  if (focused) {
    p->setPen(QPen(s.primary, 1));
    // Without clearing the brush the outline would be filled and cover the selection colour. The
    // half-pixel inset below centres the 1 pixel line on whole pixels inside the box.
    p->setBrush(Qt::NoBrush);
    p->drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), ui::metrics::kFocusRadius,
                       ui::metrics::kFocusRadius);
  }

  const double radius = compact_ ? 16 : 20;
  const QRectF circle(box.left() + 8, box.center().y() - radius, radius * 2, radius * 2);
  const QString title = index.data(ChatListModel::TitleRole).toString();
  const bool saved = index.data(ChatListModel::KindRole).toInt() == ChatListModel::SavedTile;
  if (saved) {
    p->setPen(Qt::NoPen);
    p->setBrush(s.primaryContainer);
    p->drawEllipse(circle);
    ui::Icons::paint(*p,
                     circle.adjusted(radius * 0.45, radius * 0.45, -radius * 0.45, -radius * 0.45),
                     QStringLiteral("bookmark"), s.onPrimaryContainer);
  } else {
    ui::ProfileAvatar::paint(*p, circle, title,
                             index.data(ChatListModel::AvatarRole).value<QPixmap>());
  }

  const Lines l = lines(box, index);
  const double left = l.left, top = l.top, lineH = l.lineH, subH = l.subH;
  const QString subtitle = index.data(ChatListModel::SubtitleRole).toString();
  const QFont titleFont = ui::Theme::font(14, QFont::DemiBold);
  const QFont subFont = ui::Theme::font(12);
  const double titleRight = l.titleRight, subRight = l.subRight;
  const QString badge = index.data(ChatListModel::BadgeRole).toString();
  const double opacity = index.data(ChatListModel::JoinedRole).toBool()
                             ? actionOpacity(index.data(ChatListModel::RoomIdRole).toString())
                             : 0.0;
  {
    if (opacity > 0) {
      p->save();
      p->setOpacity(opacity);
      ui::Icons::paint(*p, QRectF(l.menu - QPointF(10, 10), QSizeF(20, 20)),
                       index.data(ChatListModel::MutedRole).toBool()
                           ? QStringLiteral("notifications_off")
                           : QStringLiteral("more_vert"),
                       s.onSurfaceVariant);
      p->restore();
    }
  }
  // On a one-line row the badge and the button share a place and cross-fade: at button opacity 0.3
  // the badge is drawn at 0.7, and at 1 it is skipped. With a subtitle they do not overlap and the
  // badge stays opaque.
  if (!l.badge.isEmpty() && !(l.menuOverBadge && opacity >= 1.0)) {
    p->save();
    if (l.menuOverBadge) p->setOpacity(1.0 - opacity);
    p->setPen(Qt::NoPen);
    p->setBrush(s.primary);
    p->drawRoundedRect(l.badge, l.badge.height() / 2, l.badge.height() / 2);
    p->setFont(ui::Theme::font(11, QFont::DemiBold));
    p->setPen(s.onPrimary);
    p->drawText(l.badge, Qt::AlignCenter, badge);
    p->restore();
  }

  const double pinW = l.pinW;
  const bool pinned = pinW > 0;
  const double titleW = std::max(0.0, titleRight - left - pinW);
  const QString shownTitle = ui::text::elided(title, titleFont, titleW);
  p->setPen(s.onSurface);
  // Titles and previews come from peers: drawn as plain text, never as
  // markup, with emoji from the colour face.
  ui::text::drawLine(*p, QRectF(left, top, titleW, lineH), shownTitle, titleFont);
  if (pinned) {
    // The pin follows the end of the elided text, not the right edge. Its 14 pixels and the gap of
    // 4 make up the 18 reserved in pinW.
    const double tw = ui::text::width(shownTitle, titleFont);
    ui::Icons::paint(*p, QRectF(left + tw + 4, top + (lineH - 14) / 2, 14, 14),
                     QStringLiteral("push_pin"), s.onSurfaceVariant);
  }
  if (!subtitle.isEmpty()) {
    // Both tests are needed: a chat may hold a draft while its subtitle says something else, and a
    // peer's message may begin with the same words.
    const bool draft = !index.data(ChatListModel::DraftRole).toString().isEmpty() &&
                       subtitle.startsWith(QStringLiteral("Черновик · "));
    const bool invite = index.data(ChatListModel::InviteRole).toBool();
    p->setPen(draft || invite ? s.primary : s.onSurfaceVariant);
    ui::text::drawLine(*p, QRectF(left, top + lineH + 2, std::max(0.0, subRight - left), subH - 2),
                       subtitle, subFont);
  }
  p->restore();
}

}  // namespace kiv
