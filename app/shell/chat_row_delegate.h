#pragma once

// Paints the chat list's rows: avatar, title with pin, one-line subtitle,
// unread badge and, under the pointer, the menu button.

#include <QStyledItemDelegate>

namespace kiv {

class ChatRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  static constexpr int kCompactHeight = 46;
  static constexpr int kRowHeight = 62;

  void setCompact(bool compact) { compact_ = compact; }
  bool compact() const { return compact_; }
  // The row height at the current text scale.
  int rowHeight() const;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  bool compact_ = true;
};

}  // namespace kiv
