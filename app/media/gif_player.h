#pragma once

// Playing catalogue GIFs: the frames are decoded off the window thread, one
// ahead of the one shown, so a large or slow animation never stalls the
// window. KlipyChatGif is the animation of one message in the chat (a
// painted tile draws it with paint(); KlipyChatGifView is the same as a
// widget); KlipyPlayback is the dialog that asks the worker for a GIF by its
// slug and plays it.

#include <memory>
#include <optional>

#include <QByteArray>
#include <QDialog>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QWidget>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

class QLabel;
class QPainter;
class QPushButton;
class QRect;
class QStackedWidget;
class QTimer;

namespace kiv {

class OrvoSession;

// An animation from GIF bytes, decoded at `width` pixels wide (never
// enlarged; 0 keeps the full size). Frames follow their own delays and
// loop; it fails when not even the first frame decodes. Only the shown
// frame and the one decoded ahead of it are held, however long the file.
class GifAnimation : public QObject {
  Q_OBJECT
 public:
  GifAnimation(QByteArray bytes, int width, QObject* parent = nullptr);
  ~GifAnimation() override;

  const QImage& frame() const { return frame_; }
  bool failed() const { return failed_; }
  // Frames shown so far, the first included.
  int framesShown() const { return shown_; }
  // Decoded frames held now: the shown one and the one ahead (also while
  // it is being decoded).
  int framesHeld() const { return int(!frame_.isNull()) + int(ahead_.has_value() || decoding_); }
  // Frames decoded on this object's own thread; the decoder never runs there.
  int framesDecodedHere() const { return decodedHere_; }
  QSize size() const { return size_; }
  void setPlaying(bool playing);

 signals:
  void frameChanged();
  void failedToShow();

 private:
  struct Decoder;
  struct Ahead {
    QImage image;
    int delayMs = 0;
  };
  void requestFrame();
  void showDue();

  std::shared_ptr<Decoder> decoder_;
  QTimer* timer_ = nullptr;
  QImage frame_;
  std::optional<Ahead> ahead_;
  QSize size_;
  bool failed_ = false;
  bool decoding_ = false;
  bool playing_ = true;
  bool due_ = false;
  int shown_ = 0;
  int decodedHere_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The GIF of one message: downloads the file once, then plays it.
class KlipyChatGif : public QObject {
  Q_OBJECT
 public:
  enum class State { loading, failed, ready };
  static constexpr int kDecodeWidth = 480;

  KlipyChatGif(QUrl uri, std::optional<QString> source, QObject* parent = nullptr);

  const QUrl& uri() const { return uri_; }
  // Another address: the old animation goes and the new one loads.
  void setUri(QUrl uri);
  State state() const { return state_; }
  // Width / height from the file's header, once ready.
  double ratio() const { return ratio_; }
  // The animation's box: at most clamp(ratio x 300, 0, 320) wide and 300
  // high, at its aspect ratio.
  QSize displaySize() const;
  // "KLIPY · <source>" or "GIF · KLIPY".
  QString caption() const;
  // The frame to draw now; null while loading or failed.
  QImage frame() const;
  GifAnimation* animation() const { return animation_; }
  // After a failure: loads the same address again.
  void retry();
  // Draws the frame with rounded corners fitted into `box`.
  void paint(QPainter& painter, const QRect& box) const;

 signals:
  // State or frame changed: repaint.
  void changed();

 private:
  QCoro::Task<> load(QUrl address, int generation);

  QUrl uri_;
  std::optional<QString> source_;
  State state_ = State::loading;
  double ratio_ = 1;
  int generation_ = 0;
  GifAnimation* animation_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~KlipyChatGif() override;
};

// KlipyChatGif as a widget: progress ring, retry button or animation, and
// the caption line below.
class KlipyChatGifView : public QWidget {
  Q_OBJECT
 public:
  KlipyChatGifView(QUrl uri, std::optional<QString> source, QWidget* parent = nullptr);
  KlipyChatGif* gif() const { return gif_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();
  KlipyChatGif* gif_;
  QWidget* box_ = nullptr;
  QPushButton* retry_ = nullptr;
  QLabel* failedText_ = nullptr;
  QLabel* caption_ = nullptr;
};

// The dialog "GIF от KLIPY" for a share link without a usable GIF address.
class KlipyPlayback : public QDialog {
  Q_OBJECT
 public:
  KlipyPlayback(OrvoSession* session, QString slug, QWidget* parent = nullptr);

  enum class State { loading, failed, ready };
  State state() const { return state_; }
  GifAnimation* animation() const { return animation_; }
  std::optional<QString> source() const { return source_; }

 private:
  QCoro::Task<> load();
  QPointer<OrvoSession> session_;
  QString slug_;
  State state_ = State::loading;
  std::optional<QString> source_;
  GifAnimation* animation_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QLabel* picture_ = nullptr;
  QLabel* sourceLabel_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kiv
