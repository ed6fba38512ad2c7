/*
 * Shows one call video in a borderless dialog laid over the main window, either as a small
 * floating share or full screen. Two coroutines drive it in the same order: ask the host to change
 * the window, open the dialog if the pane is still there, wait until it finishes, ask the host to
 * change the window back, and only then pass on a failure. The dialog builds its contents from the
 * factories it is given and moves a single video widget between a fitting layout and a scroll
 * area. Its event filter handles the window's geometry, Ctrl-wheel zoom and the control bar.
 */
#include "voice/share_views.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>

#include <QApplication>
#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "account/dialog_parts.h"
#include "session/orvo_session.h"
#include "ui/controls.h"
#include "ui/theme.h"
#include "voice/voice_bindings.h"

namespace kiv {

using embedding::Value;
using embedding::ValueList;

namespace {

constexpr char kFloatFailed[] = "Не удалось открыть плавающее окно.";
// The order is a contract: the same four positions are sent when floating opens and read back by
// index when it closes, so reordering this array would mix up the stored edges.
const char* const kRectKeys[] = {"floating-share/left", "floating-share/top",
                                 "floating-share/right", "floating-share/bottom"};

// Rounds, then clamps while still a double, because casting a double outside the int32 range is
// undefined behaviour. 12.5 gives 13, 3e9 gives 2147483647, and NaN or infinity gives 0.
std::int32_t toInt32(double v) {
  if (!std::isfinite(v)) return 0;
  const double r = std::round(v);
  return static_cast<std::int32_t>(std::clamp(r, double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}

// Four numbers, or none.
std::optional<std::vector<double>> rectangleOf(const Value& v) {
  std::vector<double> out;
  if (const auto* list = v.getIf<ValueList>()) {
    for (const Value& e : *list) {
      if (const auto* i = e.getIf<std::int32_t>())
        out.push_back(*i);
      else if (const auto* l = e.getIf<std::int64_t>())
        out.push_back(double(*l));
      else if (const auto* d = e.getIf<double>())
        out.push_back(*d);
      else
        return std::nullopt;
    }
  } else if (const auto* ints = v.getIf<embedding::Int32List>()) {
    out.assign(ints->begin(), ints->end());
  } else {
    return std::nullopt;
  }
  if (out.size() != 4) return std::nullopt;
  return out;
}

}  // namespace

ShareView::ShareView(Kind kind, ShareViewContent content, QWidget* window)
    : QDialog(window, Qt::Dialog | Qt::FramelessWindowHint),
      kind_(kind),
      content_(std::move(content)),
      window_(window) {
  setWindowTitle(content_.name);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  setAutoFillBackground(true);
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(8, 6, 8, 8);
  body_->setSpacing(ui::metrics::kGap);

  auto* header = new QHBoxLayout();
  auto* name = new ui::ElidedLabel(content_.name, this);
  name->setFont(ui::Theme::font(kind == Kind::floating ? 13 : 15, QFont::Medium));
  header->addWidget(name, 1);
  // Source size needs real dimensions to scale from, so the choice appears only full screen, for a
  // screen share whose size is known and not empty. Otherwise fit_, source_ and sourceView_ stay
  // null.
  const bool choice = kind == Kind::fullscreen && content_.screenShare && content_.dimensions &&
                      !content_.dimensions->isEmpty();
  if (choice) {
    fit_ = new QRadioButton(QStringLiteral("Вписать"), this);
    source_ = new QRadioButton(QStringLiteral("Исходный размер"), this);
    auto* group = new QButtonGroup(this);
    group->addButton(fit_);
    group->addButton(source_);
    fit_->setChecked(true);
    header->addWidget(fit_);
    header->addWidget(source_);
    connect(source_, &QRadioButton::toggled, this, [this](bool on) { showSourceSize(on); });
  }
  close_ = new QPushButton(kind == Kind::floating
                               ? QStringLiteral("Вернуться к звонку")
                               : QStringLiteral("Выйти из полноэкранного режима (Esc)"),
                           this);
  close_->setAutoDefault(false);
  ui::setButtonKind(close_, ui::ButtonKind::text);
  header->addWidget(close_);
  body_->addLayout(header);
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);

  fitHolder_ = new QWidget(this);
  auto* fitLayout = new QVBoxLayout(fitHolder_);
  fitLayout->setContentsMargins(0, 0, 0, 0);
  video_ = content_.video ? content_.video(fitHolder_) : nullptr;
  // A missing factory or a null result leaves an empty placeholder, since the code below uses
  // video_ unchecked.
  if (video_ == nullptr) video_ = new QWidget(fitHolder_);
  video_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  fitLayout->addWidget(video_);
  body_->addWidget(fitHolder_, 1);

  if (choice) {
    sourceView_ = new QScrollArea(this);
    sourceView_->setWidgetResizable(false);
    sourceView_->setFrameShape(QFrame::NoFrame);
    sourceView_->setAlignment(Qt::AlignCenter);
    sourceView_->setPalette(black);
    sourceView_->viewport()->installEventFilter(this);
    sourceView_->hide();
    body_->addWidget(sourceView_, 1);
  }

  const bool volume = kind == Kind::floating || content_.screenShare;
  if (volume && content_.shareVolume) {
    volume_ = content_.shareVolume(this);
    if (volume_) body_->addWidget(volume_);
  }
  if (kind == Kind::fullscreen && content_.controls) {
    QPointer<ShareView> self(this);
    controls_ = content_.controls(this, [self] {
      if (self) self->reject();
    });
    if (controls_) {
      body_->addWidget(controls_, 0, Qt::AlignHCenter);
      // A pointer move or a key anywhere in the view shows the bar again;
      // moves without a button reach only the application's filters.
      qApp->installEventFilter(this);
      barTimer_ = new QTimer(this);
      barTimer_->setSingleShot(true);
      barTimer_->setInterval(kBarHideMs);
      connect(barTimer_, &QTimer::timeout, this, &ShareView::hideBar);
      barTimer_->start();
    }
  }

  if (window_) window_->installEventFilter(this);
  cover();
}

void ShareView::revealBar() {
  if (!controls_ || !barTimer_) return;
  controls_->show();
  barTimer_->start();
}

void ShareView::hideBar() {
  if (!controls_) return;
  // Not while the pointer rests on it or one of its buttons has the focus.
  const bool focused =
      QApplication::focusWidget() && controls_->isAncestorOf(QApplication::focusWidget());
  if (controls_->underMouse() || focused) {
    // The timer is single-shot: without a new start the bar would stay up until the next pointer
    // move or key press.
    barTimer_->start();
    return;
  }
  controls_->hide();
}

void ShareView::cover() {
  if (!window_) return;
  setGeometry(window_->geometry());
}

bool ShareView::eventFilter(QObject* watched, QEvent* event) {
  // The application-wide filter sees events of other windows too, so only widgets inside this view
  // count. The event is not consumed here and still reaches its target.
  if (barTimer_ && (event->type() == QEvent::MouseMove || event->type() == QEvent::KeyPress) &&
      watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == this)
    revealBar();
  if (watched == window_ &&
      (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
       event->type() == QEvent::Show || event->type() == QEvent::WindowStateChange)) {
    cover();
  } else if (sourceView_ && watched == sourceView_->viewport() && event->type() == QEvent::Wheel) {
    auto* wheel = static_cast<QWheelEvent*>(event);
    if (wheel->modifiers().testFlag(Qt::ControlModifier)) {
      // A wheel notch is 120 units: a delta of 240 gives 2 steps and multiplies the zoom by
      // 1.5625, while -120 divides it by 1.25.
      const int steps = wheel->angleDelta().y() / 120;
      if (steps != 0) setZoom(zoom_ * std::pow(1.25, steps));
      // Consumed so the scroll area does not scroll as well. It also keeps one turn from counting
      // twice when the application filter and the viewport filter are both installed.
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// The factor is kept even in fit mode and takes effect when source size is next switched on. At
// 1.25 a 1920x1080 share becomes 2400x1350, and neither side drops below 1 pixel.
void ShareView::setZoom(double zoom) {
  zoom_ = std::clamp(zoom, kMinZoom, kMaxZoom);
  if (sourceSize_ && content_.dimensions)
    video_->setFixedSize(std::max(1, int(std::lround(content_.dimensions->width() * zoom_))),
                         std::max(1, int(std::lround(content_.dimensions->height() * zoom_))));
}

void ShareView::showSourceSize(bool on) {
  if (!sourceView_ || on == sourceSize_) return;
  // Set before setZoom below, which resizes the video only while this flag is on.
  sourceSize_ = on;
  if (on) {
    fitHolder_->layout()->removeWidget(video_);
    sourceView_->setWidget(video_);
    setZoom(zoom_);
    sourceView_->show();
    fitHolder_->hide();
  } else {
    // takeWidget gives the video back undeleted, but still with the fixed size from setZoom. Both
    // limits must be lifted, or the layout could not scale it to fit.
    sourceView_->takeWidget();
    video_->setMinimumSize(0, 0);
    video_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    video_->setParent(fitHolder_);
    fitHolder_->layout()->addWidget(video_);
    // Reparenting hides a widget in Qt, so it has to be shown again.
    video_->show();
    sourceView_->hide();
    fitHolder_->show();
  }
}

// An error reply ends with a message in the pane, while a missing one throws. Neither sends the
// closing call, which is owed only after a successful opening.
QCoro::Task<> floatShare(QWidget* context, OrvoSession& session, ShareViewContent content,
                         std::function<bool()> paneOpen, std::function<void(QString)> setMessage) {
  QPointer<OrvoSession> s(&session);
  QPointer<QWidget> window(context ? context->window() : nullptr);
  ValueList rect;
  for (const char* key : kRectKeys)
    rect.push_back(Value(toInt32(session.layoutNumber(QString::fromLatin1(key), 0))));
  QCoro::Task<voice::HostReply> open = voice::callVoice("floatingShare", Value(rect));
  const voice::HostReply opened = co_await std::move(open);
  if (opened.kind == voice::HostReply::Kind::error) {
    if (paneOpen && paneOpen() && setMessage) setMessage(QString::fromUtf8(kFloatFailed));
    co_return;
  }
  if (!opened.ok()) throw voice::HostCallError("floating share not available");

  // Floating from here on: the close call always follows.
  std::exception_ptr failure;
  // co_await is not allowed inside a catch handler, so the exception is parked and the closing
  // call runs after the try block on both paths.
  try {
    if (window && paneOpen && paneOpen()) {
      QPointer<ShareView> view = new ShareView(ShareView::Kind::floating, content, window);
      view->setAttribute(Qt::WA_DeleteOnClose);
      ui::Theme::apply(view);
      QPalette black = view->palette();
      black.setColor(QPalette::Window, Qt::black);
      view->setPalette(black);
      view->open();
      account::DialogFinished finished(view);
      co_await finished;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  QCoro::Task<voice::HostReply> close = voice::callVoice("floatingShare");
  const voice::HostReply closed = co_await std::move(close);
  // Stored only if the host answered with four numbers and the session still exists; otherwise the
  // old rectangle stays.
  if (closed.ok() && s) {
    if (const auto last = rectangleOf(closed.value))
      for (int i = 0; i < 4; ++i) s->setLayoutNumber(QString::fromLatin1(kRectKeys[i]), (*last)[i]);
  }
  if (failure) std::rethrow_exception(failure);
}

// Unlike in floatShare, the entering call sits inside the try block, so even a refused or
// unanswered one is followed by the leaving call before the exception goes on.
QCoro::Task<> showFullscreen(QWidget* context, ShareViewContent content,
                             std::function<bool()> paneOpen) {
  QPointer<QWidget> window(context ? context->window() : nullptr);
  std::exception_ptr failure;
  try {
    QCoro::Task<voice::HostReply> enter = voice::callVoice("fullscreen", Value(true));
    const voice::HostReply entered = co_await std::move(enter);
    if (!entered.ok()) throw voice::HostCallError("full screen refused");
    if (window && paneOpen && paneOpen()) {
      QPointer<ShareView> view = new ShareView(ShareView::Kind::fullscreen, content, window);
      view->setAttribute(Qt::WA_DeleteOnClose);
      ui::Theme::apply(view);
      QPalette black = view->palette();
      black.setColor(QPalette::Window, Qt::black);
      view->setPalette(black);
      view->open();
      account::DialogFinished finished(view);
      co_await finished;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  QCoro::Task<voice::HostReply> leave = voice::callVoice("fullscreen", Value(false));
  co_await std::move(leave);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kiv
