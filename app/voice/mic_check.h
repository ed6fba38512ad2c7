#pragma once

// "Проверка микрофона": records up to five seconds from the chosen
// microphone through the host and plays the sample back on the chosen output.

#include <QDialog>
#include <QPointer>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace kiv {

class OrvoSession;

class MicrophoneCheck : public QDialog {
  Q_OBJECT

 public:
  enum class Phase { ready, recording, recorded, playing };
  static constexpr int kTickMs = 100;
  static constexpr int kMaxTicks = 50;
  static constexpr int kPlaybackTailMs = 250;

  MicrophoneCheck(OrvoSession& session, QWidget* parent = nullptr);
  ~MicrophoneCheck() override;

  Phase phase() const { return phase_; }
  bool busy() const { return busy_; }
  int ticks() const { return ticks_; }
  int recordedMs() const { return recordedMs_; }
  std::optional<QString> error() const { return error_; }

  QLabel* status() const { return status_; }
  QLabel* errorLine() const { return errorLine_; }
  QProgressBar* progress() const { return progress_; }
  QPushButton* closeButton() const { return close_; }
  QPushButton* againButton() const { return again_; }
  QPushButton* mainButton() const { return main_; }

  void done(int code) override;

 private:
  using Action = QCoro::Task<> (*)(QPointer<MicrophoneCheck>);
  static QCoro::Task<> change(QPointer<MicrophoneCheck> self, Action action);
  static QCoro::Task<> record(QPointer<MicrophoneCheck> self);
  static QCoro::Task<> finishRecording(QPointer<MicrophoneCheck> self);
  static QCoro::Task<> play(QPointer<MicrophoneCheck> self);
  static QCoro::Task<> stopPlayback(QPointer<MicrophoneCheck> self);
  void stopTimer();
  void tick();
  void update();

  QPointer<OrvoSession> session_;
  Phase phase_ = Phase::ready;
  bool busy_ = false;
  bool closed_ = false;
  std::optional<QString> error_;
  int recordedMs_ = 0;
  int ticks_ = 0;
  QTimer* ticker_ = nullptr;
  QTimer* playback_ = nullptr;

  QLabel* status_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* errorLine_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* again_ = nullptr;
  QPushButton* main_ = nullptr;
};

// Shows the check over context; completes once it has closed and the host
// has cleared the check. A failure of the dialog is passed on after that.
QCoro::Task<> showMicrophoneCheck(QWidget* context, OrvoSession& session);

}  // namespace kiv
