#pragma once

// The conversation timeline: one painted, virtualised widget. Entries are
// keyed by event id and carry a revision of what they show; only the
// visible entries and a screen either way are laid out, and each layout is
// kept until its entry's revision or the width changes. Offsets count from
// the newest end: the list is drawn from the bottom up.

#include <memory>
#include <optional>
#include <vector>

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

class QPainter;

namespace kiv {

struct TimelineChip {
  QString emoji;
  int count = 0;
  bool mine = false;
};

// What one tile shows, prepared by the chat view.
struct TimelineEntry {
  enum class Kind { message, call };
  Kind kind = Kind::message;
  QString key;  // the event id, or a local key for a message without one
  std::optional<QString> id;
  bool own = false;
  bool divider = false;  // "Новые сообщения" above
  bool actions = false;  // hover actions, reactions, selection, menu
  bool introduction = false;
  bool unreadable = false;  // the body explains why it cannot be shown
  bool mention = false;
  QString author;  // author row; empty for none
  bool authorTappable = false;
  QString forwardAuthor;  // "Автор · " line; empty for none
  bool forwardOrigin = false;
  QString caption;
  std::optional<QString> replyTo;
  QString quote;
  QString body;
  bool selectable = true;
  QString media;  // a visual attachment's line; empty for none
  QString attachmentSize;
  bool attachmentRow = false;
  bool audio = false;
  bool edited = false;
  enum class Delivery { none, sent, read };
  Delivery delivery = Delivery::none;
  QList<TimelineChip> chips;
  bool selectBox = false;  // shown while a selection exists
  bool selected = false;
  // Call records.
  QString callTitle;
  QString callSubtitle;
  bool callEnded = false;
  bool recall = false;
  bool recallVideo = false;
  // Changes of what the media part draws in the media box.
  quint64 mediaRevision = 0;
  bool saveButton = false;  // "Сохранить" on a file's row
  // A catalogue share link without a GIF file to play here: the slug that
  // "GIF от KLIPY" opens; empty for none.
  QString klipySlug;

  // A hash of what the layout shows; paint-only state (highlight, hover,
  // busy) is left out.
  quint64 revision() const;
};

// Sizes, draws and hit-tests the media box of entries with media; the chat
// view's media part does it, so the tiles' state stays out of the view.
class TimelineMedia {
 public:
  virtual ~TimelineMedia() = default;
  virtual QSizeF mediaSize(const QString& key, double available) = 0;
  // `hovered` is the hit value under the pointer, empty for none.
  virtual void paintMedia(QPainter& p, const QString& key, const QRectF& box,
                          const QString& hovered) = 0;
  // The hit value of a point in the box; empty for none.
  virtual QString mediaHit(const QString& key, const QRectF& box, const QPointF& point) = 0;
  virtual QString mediaToolTip(const QString& key, const QString& hit) = 0;
};

class TimelineView : public QAbstractScrollArea {
  Q_OBJECT
 public:
  enum class Part {
    none,
    bubble,
    link,
    quote,
    chip,
    reply,
    react,
    more,
    forwardOrigin,
    author,
    recall,
    selectBox,
    openAudio,
    save,
    loadOlder,
    media,      // a press on the media box; value: the media part's hit
    mediaMenu,  // a secondary click on the media box
    klipy,      // "GIF от KLIPY"; value: the slug
  };
  struct Hit {
    QString key;
    Part part = Part::none;
    QString value;  // the link, the chip's emoji
    bool operator==(const Hit&) const = default;
  };

  // The centre line of a jump, as a share of the height above the bottom.
  static constexpr double kCenterLine = 0.42;
  static constexpr int kInset = 18;
  static constexpr int kMaxBubble = 560;
  static constexpr int kMaxMedia = 428;

  explicit TimelineView(QWidget* parent = nullptr);
  ~TimelineView() override;

  // Merges by key: an unchanged entry keeps its layout; a changed revision
  // is laid out again when next seen. Keeps the reader's place.
  void setEntries(const QList<TimelineEntry>& entries);
  const QList<TimelineEntry>& entries() const { return entries_; }
  int indexOf(const QString& key) const;

  // The older-pages control at the top: none, a button text, or busy.
  void setOlderControl(std::optional<QString> text, bool busy);
  void setHighlighted(std::optional<QString> key);
  void setInert(bool inert);  // while busy: chips, reply, react, boxes
  void setEditing(bool editing);
  void setMedia(TimelineMedia* media) { media_ = media; }
  // The media of an entry changed its size or look: laid out again.
  void mediaChanged(const QString& key, bool resized);

  // The entry the timeline is centred on after a jump, or none.
  void setCenter(std::optional<QString> key);
  std::optional<QString> center() const { return center_; }

  // Scroll offset, logical pixels; 0 is the newest end, or with a centre
  // the centre line. minExtent() is below 0 while a centre is set.
  double offset() const;
  double minExtent() const;
  double maxExtent() const;
  // The extent after the viewport: how far the oldest loaded entry is.
  double extentAfter() const;
  void setOffset(double offset);
  bool hasPosition() const { return viewport()->height() > 0 && !entries_.isEmpty(); }

  // Viewport rectangle of an entry's tile when it is laid out, in viewport
  // coordinates.
  std::optional<QRect> tileRect(const QString& key) const;
  // Keys of the entries that overlap the viewport, newest first.
  QStringList visibleKeys() const;
  Hit hitAt(const QPoint& viewportPoint) const;
  std::optional<QString> hovered() const { return hovered_; }
  // The part of an entry's body the user selected, or "".
  QString selectedText(const QString& key) const;
  // Selects an entry's whole body.
  void selectAll(const QString& key);

  // Tests and the benchmark: text layouts made so far, and paints.
  int layoutsMade() const { return layoutsMade_; }
  int paints() const { return paints_; }
  // Lays out what the viewport needs now instead of at the next paint.
  void prepare();

 signals:
  void activated(const kiv::TimelineView::Hit& hit, const QPoint& globalPos);
  void contextMenuRequested(const QString& key, const QPoint& globalPos);
  void offsetChanged();
  // The user stopped scrolling (wheel, bar or keys), not a programmatic move.
  void scrollEnded();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  struct Layout;
  struct Slot {
    std::unique_ptr<Layout> layout;
    int width = -1;
    int height = 0;  // laid out or estimated
  };

  int contentWidth() const;
  int estimate(const TimelineEntry& entry) const;
  const Layout& ensure(int index);
  std::unique_ptr<Layout> build(const TimelineEntry& entry, int width) const;
  void rebuildSums();
  // Distance of entry i's bottom edge from the newest end.
  double bottomOf(int index) const { return sums_[index]; }
  double contentHeight() const;
  double base() const;
  double pMin() const;
  double pMax() const;
  int indexAtDistance(double distance) const;
  void layoutAround();
  void clampAndSync();
  void syncBar();
  void paintEntry(QPainter& p, int index, const QRect& tile);
  static void drawText(QPainter& p, const Layout& L, const QRectF& box, const QString& text,
                       const QFont& font, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter);
  QRect tileOf(int index) const;
  Hit hitEntry(int index, const QPoint& point) const;
  void setHover(std::optional<QString> key, Hit hit);
  void updateEntry(const QString& key);
  void copySelection();

  QList<TimelineEntry> entries_;
  QHash<QString, int> index_;
  std::vector<Slot> slots_;
  std::vector<double> sums_;  // sums_[i] = heights of entries newer than i
  double p_ = 0;              // viewport bottom's distance from the newest end
  std::optional<QString> center_;
  std::optional<QString> highlighted_;
  std::optional<QString> hovered_;
  Hit hoverHit_;
  std::optional<QString> olderText_;
  bool olderBusy_ = false;
  bool inert_ = false;
  bool editing_ = false;
  TimelineMedia* media_ = nullptr;
  bool syncingBar_ = false;
  int layoutsMade_ = 0;
  int paints_ = 0;
  class QTimer* scrollEnd_ = nullptr;
  // Text selection inside one bubble's body.
  QString selKey_;
  int selFrom_ = -1;
  int selTo_ = -1;
  bool selecting_ = false;
};

}  // namespace kiv

Q_DECLARE_METATYPE(kiv::TimelineView::Hit)
