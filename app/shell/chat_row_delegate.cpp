#include "shell/chat_row_delegate.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPixmap>
#include <QTimer>

#include "shell/chat_list_model.h"
#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/text_runs.h"
#include "ui/theme.h"

namespace kiv {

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
  clock_.start();
  if (!tick_->isActive()) tick_->start();
  step();
}

void ChatRowDelegate::step() {
  const double delta =
      std::max<qint64>(clock_.restart(), 1) / static_cast<double>(ui::metrics::kFadeMs);
  bool moving = false;
  for (auto it = opacity_.begin(); it != opacity_.end();) {
    const bool shown = it.key() == hovered_ || it.key() == focused_;
    it.value() = shown ? std::min(1.0, it.value() + delta) : std::max(0.0, it.value() - delta);
    moving |= shown ? it.value() < 1.0 : it.value() > 0.0;
    if (!shown && it.value() <= 0.0) {
      it = opacity_.erase(it);
    } else {
      ++it;
    }
  }
  if (!moving) tick_->stop();
  emit repaintNeeded();
}

int ChatRowDelegate::rowHeight() const {
  const int base = compact_ ? kCompactHeight : kRowHeight;
  return static_cast<int>(std::lround(base * std::max(1.0, ui::Theme::textScale())));
}

QSize ChatRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return {option.rect.width(), rowHeight()};
}

void ChatRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  const ui::ColorScheme& s = ui::Theme::scheme();
  const QRectF box = QRectF(option.rect).adjusted(4, 1, -4, -1);
  const bool selected = index.data(ChatListModel::SelectedRole).toBool();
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

  double right = box.right() - 10;
  const QString badge = index.data(ChatListModel::BadgeRole).toString();
  const bool joined = index.data(ChatListModel::JoinedRole).toBool();
  // The menu button keeps its place while hidden, so nothing shifts when it fades in.
  if (joined) {
    const double opacity = actionOpacity(index.data(ChatListModel::RoomIdRole).toString());
    if (opacity > 0) {
      p->save();
      p->setOpacity(opacity);
      ui::Icons::paint(*p, QRectF(right - 20, box.center().y() - 10, 20, 20),
                       QStringLiteral("more_vert"), s.onSurfaceVariant);
      p->restore();
    }
    right -= 24;
  }
  if (!badge.isEmpty()) {
    const QFont badgeFont = ui::Theme::font(11, QFont::DemiBold);
    const double w = std::max(20.0, QFontMetricsF(badgeFont).horizontalAdvance(badge) + 12);
    const QRectF pill(right - w, box.center().y() - 10, w, 20);
    p->setPen(Qt::NoPen);
    p->setBrush(s.primary);
    p->drawRoundedRect(pill, 10, 10);
    p->setFont(badgeFont);
    p->setPen(s.onPrimary);
    p->drawText(pill, Qt::AlignCenter, badge);
    right = pill.left() - 8;
  }

  const double left = circle.right() + 10;
  const QString subtitle = index.data(ChatListModel::SubtitleRole).toString();
  const QFont titleFont = ui::Theme::font(14, QFont::DemiBold);
  const QFont subFont = ui::Theme::font(12);
  const double lineH = QFontMetricsF(titleFont).height();
  const double subH = subtitle.isEmpty() ? 0 : QFontMetricsF(subFont).height() + 2;
  const double top = box.center().y() - (lineH + subH) / 2;

  const bool pinned = index.data(ChatListModel::PinnedRole).toBool();
  const double pinW = pinned ? 18 : 0;
  const double titleW = std::max(0.0, right - left - pinW);
  const QString shownTitle = ui::text::elided(title, titleFont, titleW);
  p->setPen(s.onSurface);
  // Titles and previews come from peers: drawn as plain text, never as
  // markup, with emoji from the colour face.
  ui::text::drawLine(*p, QRectF(left, top, titleW, lineH), shownTitle, titleFont);
  if (pinned) {
    const double tw = ui::text::width(shownTitle, titleFont);
    ui::Icons::paint(*p, QRectF(left + tw + 4, top + (lineH - 14) / 2, 14, 14),
                     QStringLiteral("push_pin"), s.onSurfaceVariant);
  }
  if (!subtitle.isEmpty()) {
    const bool draft = !index.data(ChatListModel::DraftRole).toString().isEmpty() &&
                       subtitle.startsWith(QStringLiteral("Черновик · "));
    const bool invite = index.data(ChatListModel::InviteRole).toBool();
    p->setPen(draft || invite ? s.primary : s.onSurfaceVariant);
    ui::text::drawLine(*p, QRectF(left, top + lineH + 2, std::max(0.0, right - left), subH - 2),
                       subtitle, subFont);
  }
  p->restore();
}

}  // namespace kiv
