/*
 * Lets the user edit a text scale and a density, shows the result on a sample chat row, and hands
 * both to the session only when the apply button is clicked. scale_ and density_ hold the edited
 * state: the slider, the density box and the reset button change them and then call update(),
 * which writes the state back to the labels, the controls and the preview. The dialog starts from
 * session.display(), so closing it without applying leaves the session as it was. The slider works
 * in whole positions, and kStep and positionOf() convert between those and scale values.
 */
#include "account/display_settings.h"

#include "account/dialog_parts.h"

#include <algorithm>
#include <cmath>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include "session/orvo_session.h"
#include "ui/theme.h"

namespace kiv {

namespace {

// One slider position is (1.5 - 0.85) / 13 = 0.05 of scale, so changing either limit or the step
// count moves the stops.
constexpr double kStep = (DisplaySettingsDialog::kMaxScale - DisplaySettingsDialog::kMinScale) /
                         DisplaySettingsDialog::kScaleSteps;

QString percent(double scale) { return QString::number(std::lround(scale * 100)) + u'%'; }

// Finds the slider position nearest to a scale: 1.0 gives (1.0 - 0.85) / 0.05 = 3. Rounding
// absorbs the binary error in that division, which plain truncation could turn into 2, and the
// clamp keeps the result within 0 to 13.
int positionOf(double scale) {
  const double clamped =
      std::clamp(scale, DisplaySettingsDialog::kMinScale, DisplaySettingsDialog::kMaxScale);
  return static_cast<int>(std::lround((clamped - DisplaySettingsDialog::kMinScale) / kStep));
}

// One chat row drawn at the edited scale and density, not the applied ones.
class ChatRowPreview : public QWidget {
 public:
  explicit ChatRowPreview(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("displayPreview"));
    setMinimumHeight(96);
  }
  void setValues(double scale, double density) {
    scale_ = scale;
    density_ = density;
    // sizeHint() depends on both values, so the layout has to be told to ask again; update() alone
    // would only repaint.
    updateGeometry();
    update();
  }
  // At scale 1.0 and density 0 the height is 64 + 0 + 16 + 24 = 104. At 0.85 and -2 it comes to
  // 94, and the minimum height of 96 takes over.
  QSize sizeHint() const override { return {360, rowHeight() + 24}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& scheme = ui::Theme::scheme();
    const QRectF card = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(scheme.outlineVariant);
    p.setBrush(scheme.surfaceContainer);
    p.drawRoundedRect(card, ui::metrics::kControlRadius, ui::metrics::kControlRadius);
    // Visual density: four pixels of height per step, the same both ways.
    const double pad = 12 + density_ * 2;
    const double avatar = 44 + density_ * 4;
    const double top = card.center().y() - avatar / 2;
    const QRectF circle(card.left() + pad, top, avatar, avatar);
    p.setPen(Qt::NoPen);
    p.setBrush(scheme.primaryContainer);
    p.drawEllipse(circle);
    p.setPen(scheme.onPrimaryContainer);
    QFont glyph = fontAt(18, QFont::Normal);
    p.setFont(glyph);
    p.drawText(circle, Qt::AlignCenter, QStringLiteral("👤"));
    const double textLeft = circle.right() + pad;
    const QFont titleFont = fontAt(15, QFont::DemiBold);
    const QFont subFont = fontAt(13, QFont::Normal);
    const QFontMetricsF tm(titleFont);
    const QFontMetricsF sm(subFont);
    const double block = tm.height() + sm.height() + 2;
    double y = card.center().y() - block / 2;
    p.setFont(titleFont);
    p.setPen(scheme.onSurface);
    p.drawText(QPointF(textLeft, y + tm.ascent()), QStringLiteral("Предпросмотр чата"));
    y += tm.height() + 2;
    p.setFont(subFont);
    p.setPen(scheme.onSurfaceVariant);
    p.drawText(QPointF(textLeft, y + sm.ascent()), QStringLiteral("Последнее сообщение"));
  }

 private:
  QFont fontAt(int px, QFont::Weight weight) const {
    QFont f = ui::Theme::baseFont();
    // The minimum text size is applied before scaling, so a scale below 1.0 can still go under it.
    // The outer max keeps the size positive, as setPixelSize() requires.
    f.setPixelSize(
        std::max(1, static_cast<int>(std::lround(std::max(px, ui::metrics::kMinTextPx) * scale_))));
    f.setWeight(weight);
    return f;
  }
  int rowHeight() const { return static_cast<int>(std::lround(64 + density_ * 4 + 16 * scale_)); }

  double scale_ = 1.0;
  double density_ = 0.0;
};

}  // namespace

DisplaySettingsDialog::DisplaySettingsDialog(OrvoSession& session, QWidget* parent)
    : QDialog(parent), session_(&session) {
  setWindowTitle(QStringLiteral("Отображение"));
  setMinimumWidth(420);
  const DisplaySettings current = session.display();
  scale_ = std::clamp(current.scale, kMinScale, kMaxScale);
  density_ = current.density;

  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(windowTitle(), this);
  title->setFont(ui::Theme::font(20, QFont::DemiBold));
  layout->addWidget(title);
  heading_ = new QLabel(this);
  heading_->setObjectName(QStringLiteral("scaleHeading"));
  layout->addWidget(heading_);
  auto* sliderRow = new QHBoxLayout;
  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setRange(0, kScaleSteps);
  slider_->setPageStep(1);
  slider_->setTickPosition(QSlider::TicksBelow);
  slider_->setTickInterval(1);
  slider_->setAccessibleName(QStringLiteral("Масштаб текста"));
  sliderValue_ = new QLabel(this);
  sliderRow->addWidget(slider_, 1);
  sliderRow->addWidget(sliderValue_);
  layout->addLayout(sliderRow);

  layout->addWidget(new QLabel(QStringLiteral("Плотность интерфейса"), this));
  densityBox_ = new QComboBox(this);
  densityBox_->setAccessibleName(QStringLiteral("Плотность интерфейса"));
  densityBox_->addItem(QStringLiteral("Компактная"), -2.0);
  densityBox_->addItem(QStringLiteral("Стандартная"), 0.0);
  densityBox_->addItem(QStringLiteral("Свободная"), 2.0);
  layout->addWidget(densityBox_);

  preview_ = new ChatRowPreview(this);
  layout->addWidget(preview_);
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout;
  auto* reset = new QPushButton(QStringLiteral("Сбросить"), this);
  auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
  auto* apply = new QPushButton(QStringLiteral("Применить"), this);
  for (QPushButton* b : {reset, cancel, apply}) b->setAutoDefault(false);
  ui::setButtonKind(reset, ui::ButtonKind::text);
  ui::setButtonKind(cancel, ui::ButtonKind::text);
  ui::setButtonKind(apply, ui::ButtonKind::filled);
  buttons->addWidget(reset);
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(apply);
  layout->addLayout(buttons);

  connect(slider_, &QSlider::valueChanged, this, [this](int position) {
    // Whole percents, so the middle step is exactly 1.0.
    scale_ = std::round((kMinScale + position * kStep) * 100.0) / 100.0;
    update();
  });
  connect(densityBox_, &QComboBox::activated, this, [this](int index) {
    density_ = index < 0 ? 0.0 : densityBox_->itemData(index).toDouble();
    update();
  });
  connect(reset, &QPushButton::clicked, this, [this] {
    scale_ = 1.0;
    density_ = 0.0;
    update();
  });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(apply, &QPushButton::clicked, this, [this] {
    if (session_) session_->setDisplay(scale_, density_);
    accept();
  });
  update();
}

void DisplaySettingsDialog::update() {
  heading_->setText(QStringLiteral("Масштаб текста · ") + percent(scale_));
  sliderValue_->setText(percent(scale_));
  {
    // setValue() would otherwise fire valueChanged and snap scale_ to the slider's grid: a stored
    // 0.92 shows at position 1 and would become 0.90 just by opening the dialog.
    const QSignalBlocker quiet(slider_);
    slider_->setValue(positionOf(scale_));
  }
  // A density other than -2, 0 or 2 is not found, and index -1 leaves the box with no selection
  // while density_ keeps its value.
  densityBox_->setCurrentIndex(densityBox_->findData(density_));
  // The header can only name QWidget because ChatRowPreview is local to this file; the cast holds
  // because the constructor stores nothing else in preview_.
  static_cast<ChatRowPreview*>(preview_)->setValues(scale_, density_);
}

DisplaySettingsDialog* openDisplaySettingsDialog(QWidget* parent, OrvoSession& session) {
  return account::openAccountDialog<DisplaySettingsDialog>(parent, session);
}

}  // namespace kiv
