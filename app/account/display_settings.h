#pragma once

// "Отображение": the text scale and the density of the whole interface,
// previewed on one chat row and applied only on "Применить".

#include <QDialog>
#include <QPointer>

class QComboBox;
class QLabel;
class QSlider;
class QWidget;

namespace kiv {

class OrvoSession;

class DisplaySettingsDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr double kMinScale = 0.85;
  static constexpr double kMaxScale = 1.5;
  static constexpr int kScaleSteps = 13;

  DisplaySettingsDialog(OrvoSession& session, QWidget* parent = nullptr);

  double scale() const { return scale_; }
  double density() const { return density_; }
  QSlider* slider() const { return slider_; }
  QComboBox* densityBox() const { return densityBox_; }
  QLabel* heading() const { return heading_; }
  QWidget* preview() const { return preview_; }

 private:
  void update();

  QPointer<OrvoSession> session_;
  double scale_ = 1.0;
  double density_ = 0.0;
  QLabel* heading_ = nullptr;
  QSlider* slider_ = nullptr;
  QLabel* sliderValue_ = nullptr;
  QComboBox* densityBox_ = nullptr;
  QWidget* preview_ = nullptr;
};

DisplaySettingsDialog* openDisplaySettingsDialog(QWidget* parent, OrvoSession& session);

}  // namespace kiv
