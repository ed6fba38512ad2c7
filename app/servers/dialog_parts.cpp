/*
 * Makes the small widgets the dialogs share and returns each one for the caller to fill in or
 * keep. The heading and list helpers also place what they make in the given column.
 */
#include "servers/dialog_parts.h"

#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/theme.h"

namespace kiv::servers {

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}

QLabel* addHeading(QBoxLayout* column, const QString& text, QWidget* parent) {
  QLabel* heading = plainLabel(text, parent);
  heading->setFont(ui::Theme::font(18, QFont::DemiBold));
  column->addWidget(heading);
  return heading;
}

QProgressBar* busyBar(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  // Equal bounds of 0 put QProgressBar in its busy mode, which shows movement instead of a
  // percentage.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setMaximumHeight(4);
  return bar;
}

QVBoxLayout* addScrollingList(QBoxLayout* column, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Has no parent at first; setWidget() below takes ownership.
  auto* inner = new QWidget();
  auto* list = new QVBoxLayout(inner);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(2);
  scroll->setWidget(inner);
  column->addWidget(scroll, 1);
  return list;
}

}  // namespace kiv::servers
