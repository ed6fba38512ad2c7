#pragma once

// One chip of the chat list's filter row. The five chips share the column's
// width equally, so a label that does not fit is drawn a step smaller, never
// below the theme's smallest size; where even that does not fit, the chat
// list shows its filter menu instead of the chips.

#include <QAbstractButton>
#include <QFont>

namespace kiv {

class FilterChip : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int kHeight = 28;
  static constexpr int kPadding = 3;

  FilterChip(const QString& label, QWidget* parent = nullptr);

  // The face the label is drawn in at the current width.
  QFont fittedFont() const;
  bool labelFits() const;
  // Whether `label` fits a chip `width` wide at the smallest size.
  static bool fits(const QString& label, double width);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool hovered_ = false;
};

}  // namespace kiv
