#pragma once

// Panels and shared controls of the desktop screens: a sliding side panel,
// two rounded surfaces, a sidebar entrance, the column resize handle, the
// round profile picture and the hover-revealed row actions.

#include <functional>
#include <optional>

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

class QVariantAnimation;
class QGraphicsOpacityEffect;

namespace kiv::ui {

// Slides its child in from the right over 240 ms. The width is taken at
// once when it opens and given back only after the slide-out ends.
class SlidingSidePanel : public QWidget {
  Q_OBJECT
 public:
  SlidingSidePanel(QWidget* child, double width, bool open, QWidget* parent = nullptr);
  ~SlidingSidePanel() override;

  bool isOpen() const { return open_; }
  bool reserved() const { return reserved_; }
  double controllerValue() const { return value_; }
  // Offset of the content in units of the panel's width (0: in place).
  double position() const;
  void setOpen(bool open);
  void setPanelWidth(double width);
  QWidget* child() const { return child_; }

  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  void settle();

  QWidget* child_;
  double width_;
  bool open_;
  bool reserved_;
  double value_;
  QVariantAnimation* controller_ = nullptr;
};

// The one Gaussian blur (sigma 8) that every glass panel shares; made on
// first use.
class GlassBlur {
 public:
  static constexpr double kSigma = 8;
  static const GlassBlur& shared();
  static int made();
  QImage apply(const QImage& image) const;

 private:
  GlassBlur();
  QList<float> kernel_;
};

// A flat rounded surface holding one child; with `blur`, what lies behind
// it (its ancestors' background and the siblings under it) is blurred first.
class GlassPanel : public QWidget {
  Q_OBJECT
 public:
  GlassPanel(QWidget* child, QColor color, double radius, bool blur = false,
             QWidget* parent = nullptr);
  QColor color() const { return color_; }
  double radius() const { return radius_; }
  bool blur() const { return blur_; }
  // What lies behind the panel, unblurred.
  QImage backdrop() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QColor color_;
  double radius_;
  bool blur_;
};

// A flat surface, corner radius 19, with a 1-px border in the outline colour.
class GraphitePanel : public QWidget {
  Q_OBJECT
 public:
  explicit GraphitePanel(QWidget* child, QColor color, QWidget* parent = nullptr);
  static constexpr double kRadius = 19;
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void childEvent(QChildEvent* event) override;

 private:
  QColor color_;
  // Drawn over the content: the corners outside the shape in the colour
  // behind the panel and the border, both anti-aliased.
  QWidget* rim_ = nullptr;
};

// Slides its child in from 10 px to the right the first time it is shown.
class PanelEntrance : public QWidget {
  Q_OBJECT
 public:
  explicit PanelEntrance(QWidget* child, QWidget* parent = nullptr);
  // The child's current horizontal offset.
  double offset() const { return offset_; }
  bool played() const { return played_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  QWidget* child_;
  double offset_ = 10;
  bool played_ = false;
};

// A 5-px strip with a divider; horizontal drags report their movement.
class PanelResizeHandle : public QWidget {
  Q_OBJECT
 public:
  explicit PanelResizeHandle(std::function<void(double)> onDrag, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::function<void(double)> onDrag_;
  std::optional<double> lastX_;
};

// The round profile picture: the photo, else the first character of the
// name, else a person outline.
class ProfileAvatar : public QWidget {
  Q_OBJECT
 public:
  ProfileAvatar(QString shownName, std::optional<QByteArray> photo, double radius,
                QWidget* parent = nullptr);

  void setShownName(const QString& name);
  void setPhoto(std::optional<QByteArray> photo);
  QString initial() const { return initialOf(name_); }
  bool hasPhoto() const { return !photo_.isNull(); }
  QSize sizeHint() const override;

  // The first grapheme cluster of the trimmed name in upper case; empty for a blank name.
  static QString initialOf(const QString& shownName);
  // Paints an avatar into a circle; used by painted rows too.
  static void paint(QPainter& painter, const QRectF& circle, const QString& shownName,
                    const QPixmap& photo);
  // The photo decoded at scale 1, or a null pixmap.
  static QPixmap decode(const std::optional<QByteArray>& photo);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  QPixmap photo_;
  double radius_;
};

// A row that reveals its actions while hovered or focused: the row's
// actions follow revealedChanged. Focusable only with a context-menu
// handler; the menu key and Shift+F10 call it.
class HoverActions : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    std::function<void()> onSecondaryTap;
    std::function<void()> onContextMenu;
  };
  HoverActions(QWidget* row, Options options, QWidget* parent = nullptr);

  bool hovered() const { return hovered_; }
  bool focused() const { return focused_; }
  bool revealed() const { return hovered_ || focused_; }
  QWidget* row() const { return row_; }

 signals:
  void revealedChanged(bool revealed);

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void update(bool wasRevealed);

  Options options_;
  QWidget* row_ = nullptr;
  bool hovered_ = false;
  bool focused_ = false;
};

// An action that fades in over 100 ms when revealed and keeps its place
// while hidden; hidden, it ignores the pointer.
class RevealedAction : public QWidget {
  Q_OBJECT
 public:
  RevealedAction(QWidget* child, bool revealed, QWidget* parent = nullptr);
  void setRevealed(bool revealed);
  bool revealed() const { return revealed_; }
  double opacity() const;

 private:
  QWidget* child_;
  bool revealed_;
  QGraphicsOpacityEffect* effect_;
  QVariantAnimation* fade_ = nullptr;
};

}  // namespace kiv::ui
