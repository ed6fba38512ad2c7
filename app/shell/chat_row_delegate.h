#pragma once

// Paints the chat list's rows: avatar, title with pin, one-line subtitle,
// unread badge and, under the pointer or the keyboard focus, the menu
// button, which fades in and out over 100 ms.

#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QStyledItemDelegate>

class QTimer;

namespace kiv {

class ChatRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit ChatRowDelegate(QObject* parent = nullptr);
  static constexpr int kCompactHeight = 46;
  static constexpr int kRowHeight = 62;

  void setCompact(bool compact) { compact_ = compact; }
  bool compact() const { return compact_; }
  // The row height at the current text scale.
  int rowHeight() const;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // The title and subtitle of a row as drawn in `rowRect`, cut with "…" where they do not fit.
  QString shownTitle(const QRect& rowRect, const QModelIndex& index) const;
  QString shownSubtitle(const QRect& rowRect, const QModelIndex& index) const;

  // Whether `at` falls on the menu button of a joined row drawn in `rowRect`.
  bool menuHit(const QRect& rowRect, const QModelIndex& index, const QPoint& at) const;

  // The rows whose actions show: the one under the pointer and the one with
  // the keyboard focus (room ids; empty for none).
  void setHovered(const QString& roomId);
  void setFocused(const QString& roomId);
  // The menu button's opacity in a row, 0 when hidden.
  double actionOpacity(const QString& roomId) const { return opacity_.value(roomId, 0.0); }

 signals:
  void repaintNeeded();

 private:
  struct Lines {
    double left = 0, top = 0, lineH = 0, subH = 0;
    double titleRight = 0, subRight = 0;
    QRectF badge;  // empty without a badge
    QPointF menu;  // the menu button's centre
    bool menuOverBadge = false;
    double pinW = 0;
  };
  Lines lines(const QRectF& box, const QModelIndex& index) const;
  void retarget();
  void step();

  bool compact_ = true;
  QString hovered_;
  QString focused_;
  QHash<QString, double> opacity_;
  QTimer* tick_ = nullptr;
  QElapsedTimer clock_;
};

}  // namespace kiv
