#pragma once

// One chip of the chat list's filter row. The five chips share the column's
// width equally, so a label that does not fit is drawn in a smaller size
// (never below 9 px) before it would be cut.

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
