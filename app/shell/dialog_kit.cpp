/*
 * Provides the dialog frame, list rows and text helpers for the shell, and lets a coroutine wait
 * for a dialog. runDialog() waits on a separate helper object that outlives the dialog and passes
 * on only its first end, be it a normal finish or destruction. ShellDialog stacks a heading, a
 * body of fixed width, a notice that hides itself and a row of buttons. setScrolling() moves the
 * body into a scroll area, which fitContent() later finds by its object name. DialogEnd is a
 * Q_OBJECT class defined in a source file, so the moc include at the end is required.
 */
#include "shell/dialog_kit.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv {
namespace {

// Carries a dialog's end to the waiting coroutine, also when the dialog is
// destroyed first.
class DialogEnd : public QObject {
  Q_OBJECT
 public:
  // Only the first end counts: a finished dialog is destroyed later.
  void finish(int result) {
    if (done_) return;
    // Set before the signal, since the waiting coroutine may resume inside the emit and cause
    // another end.
    done_ = true;
    emit ended(result);
  }
 signals:
  void ended(int result);

 private:
  bool done_ = false;
};

// A scroll area as tall as its content, up to most of the window it opens over.
class FittingScroll : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  // The dialog is the parent and the window it opens over is the grandparent's. For a window 900
  // high the limit is 700: content of 650 gives 652, content of 1000 gives 700. A window 300 high
  // still allows 200, and without a grandparent the limit is 560.
  QSize sizeHint() const override {
    QSize content = widget() ? widget()->sizeHint() : QSize(0, 0);
    const QWidget* over = parentWidget() ? parentWidget()->parentWidget() : nullptr;
    const int limit = over ? std::max(200, over->window()->height() - 200) : 560;
    return {width(), std::min(content.height() + 2, limit)};
  }
};

}  // namespace

// Returns the dialog's result, or Rejected if it was destroyed while open. The dialog is not
// deleted here, so the caller must check that it still exists and then release it.
QCoro::Task<int> runDialog(QDialog* dialog) {
  auto* end = new DialogEnd();
  QObject::connect(dialog, &QDialog::finished, end, &DialogEnd::finish);
  // Without this connection, a dialog destroyed together with its parent would leave the coroutine
  // waiting forever.
  QObject::connect(dialog, &QObject::destroyed, end, [end] { end->finish(QDialog::Rejected); });
  dialog->setWindowModality(Qt::WindowModal);
  dialog->open();
  const int result = co_await qCoro(end, &DialogEnd::ended);
  // The coroutine may be resuming from a signal of `end`, so the object must not be deleted on the
  // spot.
  end->deleteLater();
  co_return result;
}

ShellDialog::ShellDialog(const QString& heading, int contentWidth, QWidget* parent)
    : QDialog(parent), heading_(heading) {
  setWindowTitle(heading);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 20, 24, 16);
  outer->setSpacing(14);
  auto* title = plainText(heading, this);
  title->setObjectName(QStringLiteral("dialogHeading"));
  title->setFont(ui::Theme::font(20, QFont::DemiBold));
  title->setWordWrap(true);
  outer->addWidget(title);
  auto* body = new QWidget(this);
  body->setObjectName(QStringLiteral("dialogContent"));
  // The fixed width gives word-wrapped labels a definite width from which to work out their
  // height.
  body->setFixedWidth(contentWidth);
  content_ = new QVBoxLayout(body);
  content_->setContentsMargins(0, 0, 0, 0);
  content_->setSpacing(8);
  outer->addWidget(body, 1);
  notice_ = plainText(QString(), this);
  notice_->setObjectName(QStringLiteral("dialogNotice"));
  notice_->setWordWrap(true);
  notice_->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 8px;"
                                        " padding: 8px 12px;")
                             .arg(ui::Theme::scheme().surfaceContainerHigh.name(),
                                  ui::Theme::scheme().onSurface.name()));
  notice_->hide();
  outer->addWidget(notice_);
  noticeTimer_ = new QTimer(this);
  noticeTimer_->setSingleShot(true);
  connect(noticeTimer_, &QTimer::timeout, notice_, &QWidget::hide);
  connect(this, &QDialog::finished, this, [this] { finished_ = true; });
  buttons_ = new QWidget(this);
  auto* row = new QHBoxLayout(buttons_);
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  outer->addWidget(buttons_);
}

// Only `true` has an effect; `false` does not undo an earlier call.
void ShellDialog::setScrolling(bool scrolling) {
  if (!scrolling) return;
  auto* outer = static_cast<QVBoxLayout*>(layout());
  QWidget* body = content_->parentWidget();
  // Taken before the body is removed, so that the scroll area gets the same place between heading
  // and notice.
  const int index = outer->indexOf(body);
  auto* scroll = new FittingScroll(this);
  scroll->setObjectName(QStringLiteral("dialogScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  // Leaves 14 pixels beside the body for the vertical scroll bar: a body of 400 gives 414.
  scroll->setFixedWidth(body->width() + 14);
  outer->removeWidget(body);
  scroll->setWidget(body);
  outer->insertWidget(index, scroll, 1);
}

// Buttons follow the stretch, so they sit at the right in the order they are added. Auto-default
// is off so that Enter in a text field does not press one of them.
QPushButton* ShellDialog::addButton(const QString& text, bool filled) {
  auto* b = new QPushButton(text, buttons_);
  b->setAutoDefault(false);
  ui::setButtonKind(b, filled ? ui::ButtonKind::filled : ui::ButtonKind::text);
  buttons_->layout()->addWidget(b);
  return b;
}

// Works from the inside out: the content layout first, then the scrolled body, then the scroll
// area's new size hint, and last the dialog. Without a scroll area only the last two calls are
// needed.
void ShellDialog::fitContent() {
  if (auto* scroll = findChild<QScrollArea*>(QStringLiteral("dialogScroll"))) {
    content_->activate();
    scroll->widget()->adjustSize();
    scroll->updateGeometry();
  }
  layout()->activate();
  adjustSize();
}

void ShellDialog::showNotice(const QString& text) {
  notice_->setText(text);
  notice_->show();
  // A new notice restarts the four seconds.
  noticeTimer_->start(4000);
}

QString ShellDialog::noticeText() const {
  return notice_->isHidden() ? QString() : notice_->text();
}

// Compares the exact button text and returns null if none matches.
QPushButton* ShellDialog::button(const QString& text) const {
  for (auto* b : buttons_->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

ListRow::ListRow(const QString& icon, const QString& title, const QString& subtitle,
                 QWidget* parent)
    : QAbstractButton(parent), icon_(icon), subtitle_(subtitle) {
  setText(title);
  setAccessibleName(title);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The row is taller with a subtitle than without, so the layout must ask for the size again. A new
// icon needs only a repaint.
void ListRow::setSubtitle(const QString& subtitle) {
  subtitle_ = subtitle;
  updateGeometry();
  update();
}

void ListRow::setIconName(const QString& icon) {
  icon_ = icon;
  update();
}

// The height follows the text scale: at 1.5 a row is 66 high without a subtitle and 84 with one.
QSize ListRow::sizeHint() const {
  const int h = subtitle_.isEmpty() ? 44 : 56;
  return {240, static_cast<int>(h * ui::Theme::textScale())};
}

void ListRow::enterEvent(QEnterEvent*) {
  hover_ = true;
  update();
}

void ListRow::leaveEvent(QEvent*) {
  hover_ = false;
  update();
}

void ListRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ui::ColorScheme& s = ui::Theme::scheme();
  // Keyboard focus gets the same highlight as the pointer; a disabled row gets none.
  if ((hover_ || hasFocus()) && isEnabled()) {
    p.setPen(Qt::NoPen);
    p.setBrush(s.surfaceContainerHigh);
    p.drawRoundedRect(rect(), 10, 10);
  }
  const QColor fg = isEnabled() ? s.onSurface : s.onSurfaceVariant;
  double left = 12;
  if (!icon_.isEmpty()) {
    ui::Icons::paint(p, QRectF(left, height() / 2.0 - 11, 22, 22), icon_,
                     isEnabled() ? s.onSurfaceVariant : s.outline);
    // The 22 pixel icon plus a gap of 14: the text starts at 48 with an icon and at 12 without.
    left += 36;
  }
  const QRectF box(left, 0, width() - left - 12, height());
  const QFont titleFont = ui::Theme::font(14, QFont::Medium);
  const QFont subFont = ui::Theme::font(12);
  const QFontMetricsF tm(titleFont), sm(subFont);
  p.setPen(fg);
  p.setFont(titleFont);
  if (subtitle_.isEmpty()) {
    p.drawText(box, Qt::AlignVCenter | Qt::AlignLeft,
               tm.elidedText(text(), Qt::ElideRight, box.width()));
    return;
  }
  // Centres both lines and the gap of 2 as one block. With a height of 56 and lines of 18 and 15,
  // the title starts at 10.5.
  const double top = (height() - tm.height() - sm.height() - 2) / 2;
  p.drawText(QRectF(box.left(), top, box.width(), tm.height()), Qt::AlignLeft,
             tm.elidedText(text(), Qt::ElideRight, box.width()));
  p.setPen(s.onSurfaceVariant);
  p.setFont(subFont);
  p.drawText(QRectF(box.left(), top + tm.height() + 2, box.width(), sm.height()), Qt::AlignLeft,
             sm.elidedText(subtitle_, Qt::ElideRight, box.width()));
}

SwitchRow::SwitchRow(const QString& title, const QString& subtitle, bool value, QWidget* parent)
    : QWidget(parent), title_(title) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 6, 12, 6);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* t = plainText(title, this);
  t->setFont(ui::Theme::font(14, QFont::Medium));
  t->setWordWrap(true);
  texts->addWidget(t);
  if (!subtitle.isEmpty()) {
    auto* sub = plainText(subtitle, this);
    sub->setFont(ui::Theme::font(12));
    sub->setWordWrap(true);
    sub->setStyleSheet(
        QStringLiteral("color: %1;").arg(ui::Theme::scheme().onSurfaceVariant.name()));
    texts->addWidget(sub);
  }
  row->addLayout(texts, 1);
  toggle_ = new QCheckBox(this);
  toggle_->setAccessibleName(title);
  toggle_->setChecked(value);
  row->addWidget(toggle_);
  // Connected after setChecked(), so the initial value is not reported as a change.
  connect(toggle_, &QCheckBox::toggled, this, &SwitchRow::toggled);
}

// QLabel would otherwise detect rich text by itself, and a name containing tags would be rendered
// as markup.
QLabel* plainText(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}

// Limits the text to `maxCharacters` UTF-16 units without splitting a grapheme. Four letters and a
// two-unit emoji with a limit of 5 give the four letters, as position 5 lies inside the emoji. If
// the first grapheme alone is too long, the result is empty.
QString cutText(const QString& text, int maxCharacters) {
  if (text.size() <= maxCharacters) return text;
  // The last grapheme boundary at or before the limit.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  finder.setPosition(maxCharacters);
  if (!finder.isAtBoundary()) finder.toPreviousBoundary();
  return text.left(std::max<qsizetype>(0, finder.position()));
}

void limitField(QLineEdit* field, int maxCharacters) {
  field->setProperty("textLimit", maxCharacters);
  QObject::connect(field, &QLineEdit::textChanged, field, [field, maxCharacters](const QString& t) {
    if (t.size() <= maxCharacters) return;
    // Read before setText(), which moves the cursor to the end; it is then put back as far as the
    // shorter text allows.
    const int cursor = field->cursorPosition();
    // Keeps setText() from calling this handler again. It also silences the change for other
    // listeners, which is why the signal is sent again below.
    const QSignalBlocker block(field);
    const QString cut = cutText(t, maxCharacters);
    field->setText(cut);
    field->setCursorPosition(std::min<int>(cursor, cut.size()));
    // The shortened text is announced once.
    QMetaObject::invokeMethod(
        field, [field] { emit field->textChanged(field->text()); }, Qt::QueuedConnection);
  });
}

}  // namespace kiv

#include "dialog_kit.moc"
