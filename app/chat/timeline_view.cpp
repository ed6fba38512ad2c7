/*
 * Draws a chat timeline that is laid out from the bottom up and builds text layouts just for
 * entries near the viewport. The scroll position p_ is the distance from the bottom end of the
 * entries to the viewport's bottom edge, so it grows towards older entries. Each slot holds an
 * estimated height until ensure() measures it, and sums_ turns those heights into positions.
 * Scrolling, resizing, new entries and painting all go through layoutAround(), which measures,
 * holds the bottom entry still and clamps p_. Hit testing and painting then read the same slots
 * and sums, so sums_ must be rebuilt after a height changes.
 */
#include "chat/timeline_view.h"
#include "chat/timeline_tile.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScrollBar>
#include <QGlyphRun>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTimer>
#include <QHelpEvent>
#include <QToolTip>
#include <QWheelEvent>

#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/text_runs.h"
#include "ui/theme.h"

namespace kiv {

namespace {

// The running seed is shifted into each step, so the same values mixed in another order give
// another hash.
quint64 mix(quint64 seed, quint64 value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
quint64 mix(quint64 seed, const QString& text) { return mix(seed, qHash(text)); }

}  // namespace

using namespace tile;

// Fingerprint that setEntries() uses to decide whether an existing layout may be kept. A field
// that changes the layout has to be mixed in here, or the entry keeps its old look after that
// field changes. The selected flag is left out and compared separately, so selecting an entry
// repaints it without building its layout again.
quint64 TimelineEntry::revision() const {
  quint64 h = static_cast<quint64>(kind);
  h = mix(h, key);
  // Each flag has its own bit, so two different combinations cannot give the same number: own with
  // actions is 5, divider alone is 2.
  h = mix(h, (own ? 1u : 0u) | (divider ? 2u : 0u) | (actions ? 4u : 0u) |
                 (introduction ? 8u : 0u) | (mention ? 16u : 0u) | (authorTappable ? 32u : 0u) |
                 (forwardOrigin ? 64u : 0u) | (selectable ? 128u : 0u) |
                 (attachmentRow ? 256u : 0u) | (audio ? 512u : 0u) | (edited ? 1024u : 0u) |
                 (selectBox ? 2048u : 0u) | (callEnded ? 4096u : 0u) | (recall ? 8192u : 0u) |
                 (replyTo ? 16384u : 0u) | (unreadable ? 32768u : 0u));
  h = mix(h, static_cast<quint64>(delivery));
  for (const QString* s : {&author, &forwardAuthor, &caption, &quote, &body, &media,
                           &attachmentSize, &callTitle, &callSubtitle, &klipySlug})
    h = mix(h, *s);
  for (const auto& c : chips) h = mix(mix(mix(h, c.emoji), c.count), c.mine ? 1 : 0);
  return mix(mix(h, mediaRevision), saveButton ? 1 : 0);
}

// One entry laid out at one width; rectangles are relative to the tile.
TimelineView::TimelineView(QWidget* parent) : QAbstractScrollArea(parent) {
  setObjectName(QStringLiteral("timeline"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFocusPolicy(Qt::StrongFocus);
  // Hover needs move events while no button is held, which Qt does not send without tracking.
  viewport()->setMouseTracking(true);
  viewport()->setAutoFillBackground(false);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  scrollEnd_ = new QTimer(this);
  scrollEnd_->setSingleShot(true);
  // Every start() pushes the deadline back, so scrollEnded comes once, 160 ms after the last
  // wheel, key or bar step.
  scrollEnd_->setInterval(160);
  connect(scrollEnd_, &QTimer::timeout, this, &TimelineView::scrollEnded);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    // syncBar() sets the bar from p_. Without this check its rounded value would come back here
    // and overwrite the fractional p_.
    if (syncingBar_) return;
    // The bar counts from the top and p_ from the bottom, so the one is the other's distance from
    // pMax().
    p_ = pMax() - value;
    layoutAround();
    viewport()->update();
    emit offsetChanged();
  });
  connect(verticalScrollBar(), &QScrollBar::sliderReleased, this, [this] { emit scrollEnded(); });
  connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this](int) {
    // During a drag the end is reported by sliderReleased instead, so a pause with the slider held
    // does not count as the end.
    if (!verticalScrollBar()->isSliderDown()) scrollEnd_->start();
  });
}

TimelineView::~TimelineView() = default;

// The floor of 120 keeps the text widths derived from this usable while the viewport is still tiny
// or has no size.
int TimelineView::contentWidth() const { return std::max(120, viewport()->width()); }

int TimelineView::indexOf(const QString& key) const { return index_.value(key, -1); }

// A cheap guess at the height, used for the sums until the entry is laid out. It need not be
// exact, because layoutAround() corrects p_ when the measured height differs. A one-line body with
// nothing else gives 16 + 7 + 19 = 42.
int TimelineView::estimate(const TimelineEntry& e) const {
  if (e.kind == TimelineEntry::Kind::call) return kCallHeight + (e.divider ? kDividerHeight : 0);
  const int inner =
      std::max(60, std::min(kMaxBubble, contentWidth() - 2 * kInset - kStripWidth) - 2 * kPadX);
  // Takes 7.6 pixels as the average character: an inner width of 304 gives 40 characters a line,
  // so a paragraph of 100 counts as 3 lines. An empty paragraph still counts as one.
  const double perLine = inner / 7.6;
  int lines = 0;
  if (!e.body.isEmpty()) {
    for (const auto& part : QStringView(e.body).split(QLatin1Char('\n')))
      lines += std::max<qsizetype>(1, static_cast<qsizetype>(std::ceil(part.size() / perLine)));
  }
  int h = 2 * kPadY + kBelow + lines * 19;
  if (!e.author.isEmpty()) h += 24;
  if (e.replyTo) h += 26;
  if (!e.forwardAuthor.isEmpty()) h += 18;
  if (e.forwardOrigin) h += 24;
  if (!e.caption.isEmpty()) h += 19;
  if (!e.media.isEmpty()) h += 130;
  if (e.attachmentRow) h += 30;
  if (e.edited || e.delivery != TimelineEntry::Delivery::none) h += 16;
  if (!e.chips.isEmpty()) h += kChipHeight + 4;
  if (e.divider) h += kDividerHeight;
  if (e.introduction) h += 21;
  if (e.unreadable) h += 21;
  return h;
}

// Replaces the whole list while keeping unchanged layouts and the reader's place. Entries are
// matched by key, so they may move, appear or vanish between calls.
void TimelineView::setEntries(const QList<TimelineEntry>& entries) {
  // Nothing to do when the same entries come again.
  if (entries.size() == entries_.size()) {
    bool same = true;
    for (qsizetype i = 0; i < entries.size() && same; ++i)
      same = entries[i].key == entries_[i].key && entries[i].revision() == entries_[i].revision() &&
             entries[i].selected == entries_[i].selected;
    if (same) return;
  }
  // The reader's place: the entry at the viewport's bottom and its distance.
  const bool atNewest = !center_ && p_ <= pMin() + 0.5;
  std::optional<QString> anchorKey;
  double within = 0;
  if (!entries_.isEmpty() && !atNewest) {
    const int a = indexAtDistance(std::max(0.0, p_));
    anchorKey = entries_[a].key;
    // How far the viewport's bottom edge lies above the anchor's bottom. With p_ at 130 and the
    // anchor at 120 this is 10; if a 42 pixel entry arrives below, the anchor moves to 162 and p_
    // becomes 172, so the picture stays still.
    within = p_ - bottomOf(a);
  }

  std::vector<Slot> fresh;
  fresh.reserve(entries.size());
  QHash<QString, int> index;
  index.reserve(entries.size());
  for (qsizetype i = 0; i < entries.size(); ++i) {
    const TimelineEntry& e = entries[i];
    index.insert(e.key, static_cast<int>(i));
    Slot slot;
    auto old = index_.constFind(e.key);
    // An unchanged entry takes over its slot with layout and measured height. A changed one starts
    // from an estimate and is measured when it comes near the viewport.
    if (old != index_.constEnd() && entries_[*old].revision() == e.revision()) {
      slot = std::move(slots_[*old]);
    } else {
      slot.height = estimate(e);
    }
    fresh.push_back(std::move(slot));
  }
  entries_ = entries;
  index_ = std::move(index);
  slots_ = std::move(fresh);
  if (selKey_.size() && !index_.contains(selKey_)) selKey_.clear();
  // bottomOf() and indexAtDistance() depend on the sums, so these must match the new slots before
  // p_ is worked out below.
  rebuildSums();
  if (atNewest) {
    p_ = pMin();
  } else if (anchorKey) {
    const int a = indexOf(*anchorKey);
    // If the anchor itself was removed, p_ keeps its old value and layoutAround() clamps it into
    // the new range.
    if (a >= 0) p_ = bottomOf(a) + within;
  }
  layoutAround();
  viewport()->update();
}

void TimelineView::setOlderControl(std::optional<QString> text, bool busy) {
  if (olderText_ == text && olderBusy_ == busy) return;
  olderText_ = std::move(text);
  olderBusy_ = busy;
  // The control adds 48 pixels to the content, so showing or hiding it moves pMax(), and p_ may
  // have to follow.
  clampAndSync();
  viewport()->update();
}

void TimelineView::setHighlighted(std::optional<QString> key) {
  if (highlighted_ == key) return;
  // Both the old and the new entry are repainted, the old one while its key is still known.
  if (highlighted_) updateEntry(*highlighted_);
  highlighted_ = std::move(key);
  if (highlighted_) updateEntry(*highlighted_);
}

void TimelineView::setInert(bool inert) {
  if (inert_ == inert) return;
  inert_ = inert;
  viewport()->update();
}

void TimelineView::setEditing(bool editing) {
  if (editing_ == editing) return;
  editing_ = editing;
  viewport()->update();
}

// Without a size change a repaint is enough. With one, the layout is dropped and measured again at
// once.
void TimelineView::mediaChanged(const QString& key, bool resized) {
  const int i = indexOf(key);
  if (i < 0) return;
  if (!resized) {
    updateEntry(key);
    return;
  }
  // An entry that has no layout yet has nothing stale to drop; it will be built with the current
  // media when it comes near.
  if (!slots_[i].layout) return;
  const double within = p_;
  slots_[i].layout.reset();
  slots_[i].width = -1;
  ensure(i);
  rebuildSums();
  // p_ counts from the bottom, so keeping it leaves everything below the resized entry in place
  // and lets the entry grow or shrink upwards.
  p_ = within;
  clampAndSync();
  viewport()->update();
}

// Moves the origin that offset() is measured from, not the view itself: p_ stays unless the new
// limits exclude it.
void TimelineView::setCenter(std::optional<QString> key) {
  if (center_ == key) return;
  center_ = std::move(key);
  clampAndSync();
  viewport()->update();
}

// sums_[i] is the total height of the entries before i, and one extra element at the end holds the
// full height. Heights of 50, 70 and 40 give 0, 50, 120, 160.
void TimelineView::rebuildSums() {
  sums_.resize(slots_.size() + 1);
  double s = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    sums_[i] = s;
    s += slots_[i].height;
  }
  sums_[slots_.size()] = s;
}

// The 48 makes room for the older control above the last entry, and the 8 is a margin that is
// there either way.
double TimelineView::contentHeight() const {
  return (sums_.empty() ? 0 : sums_.back()) + (olderText_ ? 48 : 0) + 8;
}

// The value of p_ at which the centred entry's bottom edge sits kCenterLine of the viewport's
// height above the viewport's bottom. It is 0 without a centre or when its key is not in the list,
// and it is negative when the entry lies close to the newest end.
double TimelineView::base() const {
  if (!center_) return 0;
  const int c = indexOf(*center_);
  if (c < 0) return 0;
  return bottomOf(c) - kCenterLine * viewport()->height();
}

// May fall below 0 so that a centred entry near the newest end can still reach its line, with
// empty space under it.
double TimelineView::pMin() const {
  return center_ && indexOf(*center_) >= 0 ? std::min(0.0, base()) : 0;
}

double TimelineView::pMax() const {
  const double top = std::max(0.0, contentHeight() - viewport()->height());
  // Taking pMin() into the maximum guarantees that pMax() is not below it, which std::clamp
  // requires of its bounds.
  return std::max({top, pMin(), center_ ? base() : 0.0});
}

// The public offset is relative to the centre line, or to the newest end without a centre, so 0
// means resting there. Everything inside works with p_ instead.
double TimelineView::offset() const { return p_ - base(); }
double TimelineView::minExtent() const { return pMin() - base(); }
double TimelineView::maxExtent() const { return pMax() - base(); }
double TimelineView::extentAfter() const { return std::max(0.0, pMax() - p_); }

// Scrolls to an offset from base(). Measuring entries below the centred one changes base(), so the
// target is worked out again until base() moves by less than half a pixel, at most four times.
void TimelineView::setOffset(double offset) {
  // The base moves while the entries near the target are laid out: settle.
  for (int i = 0; i < 4; ++i) {
    const double before = base();
    p_ = base() + offset;
    layoutAround();
    if (std::abs(base() - before) < 0.5) break;
  }
  p_ = std::clamp(base() + offset, pMin(), pMax());
  syncBar();
  viewport()->update();
  emit offsetChanged();
}

// Finds the entry covering a distance from the bottom. With sums 0, 50, 120, 160 a distance of 50
// gives index 1, since an entry owns its lower edge, and 500 gives the last index, 2. The total is
// kept out of the search, and an empty list gives -1.
int TimelineView::indexAtDistance(double distance) const {
  if (entries_.isEmpty()) return -1;
  auto it = std::upper_bound(sums_.begin(), sums_.end() - 1, distance);
  const int i = static_cast<int>(it - sums_.begin()) - 1;
  return std::clamp(i, 0, static_cast<int>(entries_.size()) - 1);
}

// Builds the layout if it is missing or was made for another width. It updates the slot's height
// but not sums_, so a caller has to run rebuildSums() when the height changed.
const TimelineView::Layout& TimelineView::ensure(int index) {
  Slot& slot = slots_[index];
  const int w = contentWidth();
  if (!slot.layout || slot.width != w) {
    slot.layout = build(entries_[index], w);
    slot.width = w;
    slot.height = slot.layout->height;
    ++layoutsMade_;
  }
  return *slot.layout;
}

// Measures the entries in view plus one viewport height on either side, so a short scroll finds
// them ready.
void TimelineView::layoutAround() {
  if (entries_.isEmpty()) {
    p_ = 0;
    syncBar();
    return;
  }
  const double vh = viewport()->height();
  // Measured heights can bring other entries into the range, so the pass repeats until nothing
  // changes. Four rounds bound the work.
  for (int round = 0; round < 4; ++round) {
    const int a = indexAtDistance(std::max(0.0, p_));
    // p_ is remembered relative to the entry at the bottom edge and put back after the sums
    // change; otherwise a wrong estimate below that entry would make the view jump.
    const double within = p_ - bottomOf(a);
    const int lo = indexAtDistance(std::max(0.0, p_ - vh));
    const int hi = indexAtDistance(std::max(0.0, p_ + 2 * vh));
    bool changed = false;
    const int w = contentWidth();
    for (int i = lo; i <= hi; ++i) {
      Slot& s = slots_[i];
      if (s.layout && s.width == w) continue;
      const int before = s.height;
      ensure(i);
      changed |= s.height != before;
    }
    if (!changed) break;
    rebuildSums();
    p_ = bottomOf(a) + within;
  }
  clampAndSync();
}

// Expects sums_ to be current, because both limits are computed from it.
void TimelineView::clampAndSync() {
  p_ = std::clamp(p_, pMin(), pMax());
  syncBar();
}

// Shows p_ on the scroll bar. With pMin() 0, pMax() 1000 and p_ 250 the range is 0 to 1000 and the
// value 750; the bar's maximum is the newest end. The flag has to span setRange() too, which can
// change the value by itself.
void TimelineView::syncBar() {
  syncingBar_ = true;
  QScrollBar* bar = verticalScrollBar();
  const double range = pMax() - pMin();
  bar->setRange(0, static_cast<int>(std::lround(range)));
  bar->setPageStep(viewport()->height());
  bar->setSingleStep(40);
  bar->setValue(static_cast<int>(std::lround(pMax() - p_)));
  syncingBar_ = false;
}

// Does the layout pass of a paint without painting, after which tileRect() can answer for entries
// near the viewport.
void TimelineView::prepare() { layoutAround(); }

QRect TimelineView::tileOf(int index) const {
  const double vh = viewport()->height();
  // Turns a distance from the bottom into a y from the top. In a viewport 600 high with p_ at 100,
  // an entry of height 80 whose bottom is at 150 starts at 600 - (150 + 80 - 100) = 470.
  const double top = vh - (bottomOf(index) + slots_[index].height - p_);
  return QRect(0, static_cast<int>(std::floor(top)), viewport()->width(), slots_[index].height);
}

std::optional<QRect> TimelineView::tileRect(const QString& key) const {
  const int i = indexOf(key);
  // An estimated or outdated height would give a wrong rectangle, so there is an answer only for
  // an entry laid out at the current width.
  if (i < 0 || !slots_[i].layout || slots_[i].width != contentWidth()) return std::nullopt;
  return tileOf(i);
}

// Lists entries from the bottom up, including those that are only partly in view.
QStringList TimelineView::visibleKeys() const {
  QStringList out;
  if (entries_.isEmpty()) return out;
  const double vh = viewport()->height();
  for (int i = indexAtDistance(std::max(0.0, p_)); i < entries_.size(); ++i) {
    if (bottomOf(i) >= p_ + vh) break;
    if (bottomOf(i) + slots_[i].height > p_) out.append(entries_[i].key);
  }
  return out;
}

void TimelineView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  layoutAround();
}

void TimelineView::scrollContentsBy(int, int) {
  // Painted from the offset; the bar's changes arrive through valueChanged.
}

void TimelineView::paintEvent(QPaintEvent* event) {
  ++paints_;
  // Heights must be settled before anything is drawn, since a correction halfway through would
  // shift the tiles still to come.
  layoutAround();
  QPainter p(viewport());
  p.setRenderHint(QPainter::Antialiasing);
  p.setClipRect(event->rect());
  const QRect clip = event->rect();
  if (!entries_.isEmpty()) {
    const double vh = viewport()->height();
    // The clip is turned into distances from the bottom so that only its entries are visited.
    // QRect::bottom() is the last row inside, hence the extra 1: a full repaint starts exactly at
    // p_.
    const double from = p_ + (vh - clip.bottom() - 1);
    const double to = p_ + (vh - clip.top());
    for (int i = indexAtDistance(std::max(0.0, from)); i < entries_.size(); ++i) {
      if (bottomOf(i) > to) break;
      const QRect tile = tileOf(i);
      if (!tile.intersects(clip)) continue;
      paintEntry(p, i, tile);
    }
  }
  if (olderText_) {
    // The y of the content's upper end. The button takes 8 to 40 of the 56 pixels above the last
    // entry.
    const double top = viewport()->height() - (contentHeight() - p_);
    const QFont f = ui::Theme::font(13);
    const double w = ui::text::width(*olderText_, f) + 28;
    const QRectF button(viewport()->width() / 2.0 - w / 2, top + 8, w, 32);
    if (button.intersects(clip)) {
      p.setPen(Qt::NoPen);
      p.setBrush(ui::Theme::scheme().surfaceContainerHigh);
      p.drawRoundedRect(button, 16, 16);
      p.setPen(olderBusy_ ? ui::Theme::scheme().onSurfaceVariant : ui::Theme::scheme().primary);
      ui::text::drawLine(p, button, *olderText_, f, Qt::AlignCenter);
    }
  }
}

// Tests the older control first, then finds the entry by distance and leaves its inner parts to
// hitEntry().
TimelineView::Hit TimelineView::hitAt(const QPoint& point) const {
  if (olderText_) {
    const double top = viewport()->height() - (contentHeight() - p_);
    // These measures must stay equal to those in paintEvent(), or clicks would miss the button as
    // drawn.
    const double w = ui::text::width(*olderText_, ui::Theme::font(13)) + 28;
    const QRectF button(viewport()->width() / 2.0 - w / 2, top + 8, w, 32);
    if (button.contains(point)) return Hit{QString(), Part::loadOlder, {}};
  }
  if (entries_.isEmpty()) return {};
  const double distance = p_ + (viewport()->height() - point.y());
  // indexAtDistance() clamps, so without this check a point above or below the entries would count
  // as a hit on the nearest one.
  if (distance < 0 || distance >= sums_.back()) return {};
  return hitEntry(indexAtDistance(distance), point);
}

void TimelineView::updateEntry(const QString& key) {
  const int i = indexOf(key);
  if (i < 0) return;
  viewport()->update(tileOf(i));
}

void TimelineView::setHover(std::optional<QString> key, Hit hit) {
  if (key == hovered_ && hit == hoverHit_) return;
  const auto old = hovered_;
  hovered_ = std::move(key);
  hoverHit_ = std::move(hit);
  if (old) updateEntry(*old);
  if (hovered_ && hovered_ != old)
    updateEntry(*hovered_);
  else if (hovered_)
    updateEntry(*hovered_);
}

// Text position under a point relative to the layout. Points above the text use the first line and
// points below it the last, so a drag can leave the body; a layout without lines gives 0.
int bodyCursor(const QTextLayout& layout, const QPointF& local) {
  for (int i = 0; i < layout.lineCount(); ++i) {
    const QTextLine line = layout.lineAt(i);
    if (local.y() < line.y() + line.height() || i == layout.lineCount() - 1)
      return line.xToCursor(local.x());
  }
  return 0;
}

void TimelineView::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  // During a drag only the selection's end moves. Hover and cursor stay as they were until the
  // button is released.
  if (selecting_) {
    const int i = indexOf(selKey_);
    if (i >= 0 && slots_[i].layout) {
      const Layout& L = *slots_[i].layout;
      selTo_ = bodyCursor(L.body, QPointF(pos) - QPointF(tileOf(i).topLeft()) - L.bodyAt);
      updateEntry(selKey_);
    }
    return;
  }
  Hit hit = hitAt(pos);
  // Hovering the strip keeps its entry hovered.
  std::optional<QString> key;
  if (!hit.key.isEmpty()) {
    const int i = indexOf(hit.key);
    // An entry becomes hovered only if it offers actions or the pointer is on its media.
    if (i >= 0 && (entries_[i].actions || hit.part == Part::media)) key = hit.key;
  }
  if (!key && hovered_) {
    const int i = indexOf(*hovered_);
    if (i >= 0 && slots_[i].layout) {
      const QPointF at = QPointF(pos) - QPointF(tileOf(i).topLeft());
      if (slots_[i].layout->strip.contains(at)) {
        key = hovered_;
        hit = hitEntry(i, pos);
      }
    }
  }
  setHover(key, hit);
  // These are the parts that a click activates, the same split that mouseReleaseEvent() makes.
  const bool hand = hit.part != Part::none && hit.part != Part::bubble;
  viewport()->setCursor(hand ? Qt::PointingHandCursor
                             : (hit.part == Part::bubble ? Qt::IBeamCursor : Qt::ArrowCursor));
}

void TimelineView::leaveEvent(QEvent* event) {
  QAbstractScrollArea::leaveEvent(event);
  setHover(std::nullopt, {});
}

void TimelineView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
  setFocus(Qt::MouseFocusReason);
  const QPoint pos = event->position().toPoint();
  const Hit hit = hitAt(pos);
  // Any left press ends the previous selection, wherever it lands.
  if (!selKey_.isEmpty()) {
    updateEntry(selKey_);
    selKey_.clear();
  }
  if (hit.part == Part::bubble || hit.part == Part::link) {
    const int i = indexOf(hit.key);
    if (i >= 0 && entries_[i].selectable && slots_[i].layout && slots_[i].layout->hasBody) {
      const Layout& L = *slots_[i].layout;
      selKey_ = hit.key;
      // Both ends start at the same position, so a press without movement selects nothing. A link
      // may start a selection too; the release decides between a drag and a click.
      selFrom_ = selTo_ =
          bodyCursor(L.body, QPointF(pos) - QPointF(tileOf(i).topLeft()) - L.bodyAt);
      selecting_ = true;
    }
  }
}

void TimelineView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mouseReleaseEvent(event);
  const bool dragged = selecting_ && selFrom_ != selTo_;
  selecting_ = false;
  // After a drag the selection stays for copying and nothing is activated, even when the pointer
  // ends on a link or button.
  if (dragged) return;
  if (!selKey_.isEmpty()) selKey_.clear();
  const Hit hit = hitAt(event->position().toPoint());
  if (hit.part == Part::none || hit.part == Part::bubble) return;
  emit activated(hit, event->globalPosition().toPoint());
}

void TimelineView::contextMenuEvent(QContextMenuEvent* event) {
  const Hit hit = hitAt(event->pos());
  // Empty space and the older control carry no entry key and get no menu.
  if (hit.key.isEmpty()) return;
  if (hit.part == Part::media) {
    emit activated(Hit{hit.key, Part::mediaMenu, hit.value}, event->globalPos());
    return;
  }
  emit contextMenuRequested(hit.key, event->globalPos());
}

QString TimelineView::selectedText(const QString& key) const {
  const int i = indexOf(key);
  // Only one entry holds a selection at a time, so asking for another key gives an empty string.
  if (i < 0 || key != selKey_ || selFrom_ == selTo_) return QString();
  const QString& body = entries_[i].body;
  // A drag may run backwards, so the ends are put in order before they are used as offsets into
  // the body.
  const int from = std::min(selFrom_, selTo_), to = std::max(selFrom_, selTo_);
  return body.mid(from, to - from);
}

void TimelineView::selectAll(const QString& key) {
  const int i = indexOf(key);
  if (i < 0 || !entries_[i].selectable) return;
  if (!selKey_.isEmpty() && selKey_ != key) updateEntry(selKey_);
  selKey_ = key;
  selFrom_ = 0;
  selTo_ = int(entries_[i].body.size());
  updateEntry(key);
}

void TimelineView::copySelection() {
  const int i = indexOf(selKey_);
  if (i < 0 || selFrom_ == selTo_) return;
  const QString& body = entries_[i].body;
  const int from = std::min(selFrom_, selTo_), to = std::max(selFrom_, selTo_);
  QApplication::clipboard()->setText(body.mid(from, to - from));
}

void TimelineView::wheelEvent(QWheelEvent* event) {
  double dy = event->pixelDelta().y();
  // Touchpads report pixels, while a plain wheel reports angles: a usual notch of 120 becomes 72
  // pixels. A positive delta raises p_ and so moves towards older entries.
  if (dy == 0) dy = event->angleDelta().y() * 0.6;
  if (dy == 0) return;
  p_ = std::clamp(p_ + dy, pMin(), pMax());
  layoutAround();
  viewport()->update();
  emit offsetChanged();
  scrollEnd_->start();
  event->accept();
}

void TimelineView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    copySelection();
    return;
  }
  double dy = 0;
  const double page = viewport()->height() * 0.9;
  switch (event->key()) {
    case Qt::Key_Up:
      dy = 40;
      break;
    case Qt::Key_Down:
      dy = -40;
      break;
    case Qt::Key_PageUp:
      dy = page;
      break;
    case Qt::Key_PageDown:
      dy = -page;
      break;
    case Qt::Key_End:
      // End and Home are expressed as distances to the limits, so they share the path below. End
      // leads to the newest entries and Home to the oldest.
      dy = pMin() - p_;
      break;
    case Qt::Key_Home:
      dy = pMax() - p_;
      break;
    default:
      return QAbstractScrollArea::keyPressEvent(event);
  }
  // Clamped before layoutAround(), which picks the entries to measure from p_; measuring may then
  // move the limits, and it clamps again.
  p_ = std::clamp(p_ + dy, pMin(), pMax());
  layoutAround();
  viewport()->update();
  emit offsetChanged();
  scrollEnd_->start();
}

bool TimelineView::viewportEvent(QEvent* event) {
  // Media tooltips are fetched when Qt asks for them, so hovering alone costs no lookup. Other
  // parts fall through to the default handling.
  if (event->type() == QEvent::ToolTip && media_) {
    auto* help = static_cast<QHelpEvent*>(event);
    const Hit hit = hitAt(help->pos());
    if (hit.part == Part::media) {
      QToolTip::showText(help->globalPos(), media_->mediaToolTip(hit.key, hit.value), viewport());
      return true;
    }
  }
  return QAbstractScrollArea::viewportEvent(event);
}

}  // namespace kiv
