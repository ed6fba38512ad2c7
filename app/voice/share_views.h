#pragma once

// Watching one video of a call larger: the floating share window (the main
// window shrunk to a small window above the others, showing one screen
// share) and the full-screen view (the main window over its whole monitor,
// showing one video with a reduced control bar). The host changes the window;
// the views are dialogs that cover it.

#include <functional>
#include <optional>

#include <QDialog>
#include <QPointer>
#include <QSize>
#include <QString>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

class QButtonGroup;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace kiv {

class OrvoSession;

// What a view shows; the call pane makes the widgets.
struct ShareViewContent {
  QString name;  // the participant's name
  // The video; the view scales it to fit, or sizes it in source-size mode.
  std::function<QWidget*(QWidget* parent)> video;
  // The share-audio volume row of the participant, when it has one.
  std::function<QWidget*(QWidget* parent)> shareVolume;
  bool screenShare = false;
  // The publication's published size, when known.
  std::optional<QSize> dimensions;
  // The call control bar in its full-screen form; `closeView` closes the
  // view (its leave button calls it before leaving).
  std::function<QWidget*(QWidget* parent, std::function<void()> closeView)> controls;
};

// The dialog that covers the window it belongs to and follows its size.
class ShareView : public QDialog {
  Q_OBJECT

 public:
  enum class Kind { floating, fullscreen };
  static constexpr double kMinZoom = 0.25;
  static constexpr double kMaxZoom = 4.0;
  // The full-screen control bar hides after this long without the pointer
  // moving or a key pressed, and comes back with either.
  static constexpr int kBarHideMs = 3000;

  ShareView(Kind kind, ShareViewContent content, QWidget* window);

  Kind kind() const { return kind_; }
  QPushButton* closeButton() const { return close_; }
  QRadioButton* fitChoice() const { return fit_; }
  QRadioButton* sourceChoice() const { return source_; }
  QWidget* videoWidget() const { return video_; }
  QWidget* volumeRow() const { return volume_; }
  QWidget* controls() const { return controls_; }
  QScrollArea* sourceView() const { return sourceView_; }
  // The full-screen control bar is shown (not hidden for inactivity).
  bool barShown() const { return controls_ && !controls_->isHidden(); }
  // Shows the full-screen bar and starts its hiding wait again.
  void revealBar();
  bool sourceSize() const { return sourceSize_; }
  double zoom() const { return zoom_; }
  void setZoom(double zoom);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void hideBar();
  void cover();
  void showSourceSize(bool on);

  Kind kind_;
  ShareViewContent content_;
  QPointer<QWidget> window_;
  QVBoxLayout* body_ = nullptr;
  QPushButton* close_ = nullptr;
  QRadioButton* fit_ = nullptr;
  QRadioButton* source_ = nullptr;
  QWidget* video_ = nullptr;
  QWidget* fitHolder_ = nullptr;
  QScrollArea* sourceView_ = nullptr;
  QWidget* volume_ = nullptr;
  QWidget* controls_ = nullptr;
  QTimer* barTimer_ = nullptr;
  bool sourceSize_ = false;
  double zoom_ = 1.0;
};

// Floats the main window with one screen share; returns when the view has
// closed and the window is back. `paneOpen` tells whether the pane is still
// there, `setMessage` sets its message line.
QCoro::Task<> floatShare(QWidget* context, OrvoSession& session, ShareViewContent content,
                         std::function<bool()> paneOpen, std::function<void(QString)> setMessage);

// The main window over its monitor with one video; the window always gets
// its frame back, and a failure passes on after that.
QCoro::Task<> showFullscreen(QWidget* context, ShareViewContent content,
                             std::function<bool()> paneOpen);

}  // namespace kiv
