#pragma once

// Small shared controls that every screen builds its text lines from.

#include <QString>
#include <QWidget>

namespace kiv::ui {

// One line of plain text cut with "…" at the end when it does not fit; emoji
// are drawn from the colour face and never split.
class ElidedLabel : public QWidget {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  // The text as drawn at the current width.
  QString shownText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString text_;
};

}  // namespace kiv::ui
