/*
 * Builds a fixed screen of a large title above a status line, both centred, and keeps the start
 * link and display callback it was given.
 */
#include "shell/start_placeholder.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/theme.h"

namespace kiv {

StartPlaceholder::StartPlaceholder(std::optional<QString> startLink,
                                   std::function<void(const DisplaySettings&)> onDisplay,
                                   QWidget* parent)
    : QWidget(parent), startLink_(std::move(startLink)), onDisplay_(std::move(onDisplay)) {
  setObjectName(QStringLiteral("StartPlaceholder"));
  auto* layout = new QVBoxLayout(this);
  layout->addStretch(1);
  auto* title = new QLabel(QStringLiteral("KIV"), this);
  title->setObjectName(QStringLiteral("title"));
  title->setTextFormat(Qt::PlainText);
  title->setAlignment(Qt::AlignCenter);
  // A copy of the base font, so the size and weight set here stay with this label.
  QFont titleFont = ui::Theme::baseFont();
  titleFont.setPixelSize(48);
  titleFont.setBold(true);
  title->setFont(titleFont);
  QPalette titlePalette = title->palette();
  // The colour is read once, while the label is built.
  titlePalette.setColor(QPalette::WindowText, ui::Theme::scheme().primary);
  title->setPalette(titlePalette);
  layout->addWidget(title);
  auto* line = new QLabel(QStringLiteral("Запуск…"), this);
  line->setObjectName(QStringLiteral("status"));
  line->setTextFormat(Qt::PlainText);
  line->setAlignment(Qt::AlignCenter);
  layout->addWidget(line);
  // Equal to the stretch above the title, so spare height is split evenly and the text stays in
  // the middle.
  layout->addStretch(1);
}

}  // namespace kiv
