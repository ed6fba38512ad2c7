#pragma once

// Marking up a photo before it goes into a chat: red arrows, black boxes
// over what should not be seen, and a crop. The dialog shows the marks on
// a scaled preview; the saved PNG is drawn once at the image's full size.

#include <optional>

#include <QByteArray>
#include <QDialog>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QSizeF>
#include <QWidget>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

class QPainter;
class QPushButton;
class QToolButton;

namespace kiv::composer {

enum class MarkTool { arrow, redact, crop };

// One mark; points are fractions of the width and height, origin top left.
struct MarkStroke {
  QPointF start;
  QPointF end;
  MarkTool tool = MarkTool::arrow;
};

inline const QColor kArrowColour{255, 82, 82};

QPointF markPoint(QPointF normalised, QSizeF size);

// The image scaled into (0, 0)-(size) with the arrows and black boxes over
// it, later strokes over earlier ones. Crops draw nothing.
void paintImage(QPainter& painter, const QImage& image, QSizeF size,
                const QList<MarkStroke>& strokes);

// The last crop stroke's rectangle in image pixels, within the image; the
// whole image without one.
QRectF cropRect(QSize image, const QList<MarkStroke>& strokes);

// The marked-up picture at full resolution, cut to the crop; none for a
// crop smaller than 2 x 2 pixels.
std::optional<QImage> renderMarkup(const QImage& image, const QList<MarkStroke>& strokes);

class MarkupDialog;

// Wakes the task that waits for the dialog, whether it finished or was
// destroyed with its window.
class DialogWait : public QObject {
  Q_OBJECT
 public:
  bool done = false;
 signals:
  void ended();
};

// The canvas of the dialog: the image as large as fits, centred, taking
// the drag gestures.
class MarkupCanvas : public QWidget {
  Q_OBJECT
 public:
  MarkupCanvas(MarkupDialog* dialog, QWidget* parent);
  // Where the image is shown, in the canvas's coordinates.
  QRectF imageBox() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QPointF normalised(QPointF p) const;
  MarkupDialog* dialog_;
  QImage scaled_;
};

class MarkupDialog : public QDialog {
  Q_OBJECT
 public:
  MarkupDialog(QImage image, QWidget* parent);

  const QImage& image() const { return image_; }
  MarkTool tool() const { return tool_; }
  void setTool(MarkTool tool);
  const QList<MarkStroke>& strokes() const { return strokes_; }
  // The committed strokes and the one being dragged.
  QList<MarkStroke> shownStrokes() const;
  void beginStroke(QPointF at);
  void updateStroke(QPointF at);
  void endStroke();
  void undo();
  void save();
  bool saving() const { return saving_; }
  MarkupCanvas* canvas() const { return canvas_; }
  // The PNG once "Добавить в чат" succeeded.
  const std::optional<QByteArray>& png() const { return result_; }

 private:
  void refresh();

  QImage image_;
  MarkTool tool_ = MarkTool::arrow;
  QList<MarkStroke> strokes_;
  std::optional<MarkStroke> stroke_;
  bool saving_ = false;
  std::optional<QByteArray> result_;
  QList<QPushButton*> chips_;
  QToolButton* undo_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* add_ = nullptr;
  MarkupCanvas* canvas_ = nullptr;
};

// Opens the markup on an image file's bytes: the PNG, or none when the
// user cancels or `context` closed meanwhile. Throws when the image is
// unreadable or too large to decode.
QCoro::Task<std::optional<QByteArray>> editKivImage(QWidget* context, QByteArray bytes);

}  // namespace kiv::composer
