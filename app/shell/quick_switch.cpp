/*
 * Shows a modal jump dialog whose rows come from two source lists: joined top-level rooms and the
 * channels of joined servers. refresh() filters both by the typed text into shown_ and rebuilds
 * the list widget in the same order, so a row number is also an index into shown_. Rooms are
 * reread when the session reports changes, while channels are appended server by server from a
 * coroutine that may outlive the dialog. Mouse and keyboard both finish by copying one entry into
 * result_ and accepting. The veil behind the dialog is a child of the parent window, so the dialog
 * has to hide and delete it itself.
 */
#include "shell/quick_switch.h"

#include <algorithm>

#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "session/orvo_session.h"
#include "shell/chat_list_model.h"
#include "ui/icons.h"
#include "ui/text_runs.h"
#include "ui/theme.h"

namespace kiv {
namespace {

// Set on channel rows only; an empty value makes paint() use the one-line layout.
constexpr int kServerLineRole = Qt::UserRole + 1;

// One dense row: the icon, the name on one line and, for a channel, its
// server below; names are outside text, drawn plainly with colour emoji.
class QuickSwitchRow : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const ui::ColorScheme& s = ui::Theme::scheme();
    const QRectF box = QRectF(option.rect).adjusted(2, 1, -2, -1);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // Selection takes precedence over hover when a row has both states.
    if (option.state & (QStyle::State_Selected | QStyle::State_MouseOver)) {
      p->setPen(Qt::NoPen);
      p->setBrush(option.state & QStyle::State_Selected ? s.primaryContainer
                                                        : s.surfaceContainerHigh);
      p->drawRoundedRect(box, 10, 10);
    }
    const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
    icon.paint(p, QRect(static_cast<int>(box.left()) + 10, static_cast<int>(box.center().y()) - 10,
                        20, 20));
    // The text starts 42 px in: 10 of margin, 20 of icon and a gap of 12. The right side keeps the
    // same 10 px margin.
    const double left = box.left() + 42;
    const QRectF text(left, box.top(), box.right() - 10 - left, box.height());
    const QString server = index.data(kServerLineRole).toString();
    const QFont nameFont = ui::Theme::font(14);
    p->setPen(s.onSurface);
    if (server.isEmpty()) {
      ui::text::drawLine(*p, text, index.data(Qt::DisplayRole).toString(), nameFont);
    } else {
      // In a 50 px row the box is 48 high, so half is 24 and each line gets 21: the name runs from
      // 3 to 24, the server from 24 to 45, leaving 3 px free at top and bottom.
      const double half = text.height() / 2;
      ui::text::drawLine(*p, QRectF(text.left(), text.top() + 3, text.width(), half - 3),
                         index.data(Qt::DisplayRole).toString(), nameFont);
      p->setPen(s.onSurfaceVariant);
      ui::text::drawLine(*p, QRectF(text.left(), text.top() + half, text.width(), half - 3), server,
                         ui::Theme::font(12));
    }
    p->restore();
  }

  // The height must stay kRowHeight for each row, because move() computes scroll positions from
  // it.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return {option.rect.width(), QuickSwitch::kRowHeight};
  }
};

}  // namespace

// The widgets and connections come first, then the rooms are listed at once, and the channel load
// starts last because it touches list_ and progress_ and can run a long way before it first
// suspends.
QuickSwitch::QuickSwitch(OrvoSession* session, std::optional<Room> server, QWidget* parent)
    : QDialog(parent), session_(session), server_(std::move(server)) {
  setWindowTitle(QStringLiteral("Быстрый переход"));
  setObjectName(QStringLiteral("quickSwitch"));
  setModal(true);
  // A card over the main window, not a window of its own: no frame, no
  // window buttons; the window behind it is dimmed while it is open.
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_StyledBackground);
  ui::Theme::apply(this);
  // The rules are appended so that the sheet already set stays in force, and the id selector keeps
  // the border off the child widgets. The radius needs its own arg() call because the
  // multi-argument form takes only strings.
  setStyleSheet(styleSheet() + QStringLiteral("#quickSwitch { background: %1; border: 1px solid %2;"
                                              " border-radius: %3px; }")
                                   .arg(ui::Theme::scheme().surfaceContainer.name(),
                                        ui::Theme::scheme().outlineVariant.name())
                                   .arg(ui::metrics::kControlRadius));
  // Without a parent there is no veil and no window to follow, so dim_ stays null and its users
  // test it.
  if (QWidget* window = parent ? parent->window() : nullptr) {
    dim_ = new QWidget(window);
    dim_->setObjectName(QStringLiteral("quickSwitchDim"));
    dim_->setAttribute(Qt::WA_StyledBackground);
    dim_->setStyleSheet(QStringLiteral("background: rgba(0, 0, 0, 140);"));
    dim_->setGeometry(window->rect());
    dim_->show();
    dim_->raise();
    // Lets eventFilter() keep the veil and the dialog in place when the window is resized or
    // moved.
    window->installEventFilter(this);
  }
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 14, 16, 12);
  auto* heading = new QLabel(windowTitle(), this);
  heading->setTextFormat(Qt::PlainText);
  heading->setFont(ui::Theme::font(18, QFont::DemiBold));
  column->addWidget(heading);
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("quickSwitchField"));
  field_->setPlaceholderText(server_ ? QStringLiteral("Канал на сервере")
                                     : QStringLiteral("Чат, сервер или канал"));
  field_->addAction(ui::Icons::icon(QStringLiteral("search"), ui::Theme::scheme().onSurfaceVariant),
                    QLineEdit::LeadingPosition);
  // Focus stays in the field while typing; the filter diverts the arrow keys to the list and Enter
  // to submit().
  field_->installEventFilter(this);
  column->addWidget(field_);
  progress_ = new QProgressBar(this);
  // An empty range shows a busy bar, since the number of servers still to answer isn't reported.
  // loadChannels() hides it at the end.
  progress_->setRange(0, 0);
  progress_->setMaximumHeight(3);
  progress_->setTextVisible(false);
  column->addWidget(progress_);
  list_ = new QListWidget(this);
  list_->setUniformItemSizes(true);
  list_->setItemDelegate(new QuickSwitchRow(list_));
  list_->setMouseTracking(true);
  // Makes the scroll bar's value a pixel offset, which move() relies on when it compares it with
  // row positions.
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setTextElideMode(Qt::ElideRight);
  list_->setWordWrap(false);
  list_->setMinimumSize(470, 300);
  column->addWidget(list_, 1);
  auto* buttons = new QDialogButtonBox(this);
  auto* close = buttons->addButton(QStringLiteral("Закрыть"), QDialogButtonBox::RejectRole);
  close->setAutoDefault(false);
  ui::setButtonKind(close, ui::ButtonKind::text);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  column->addWidget(buttons);
  resize(502, 470);

  // The query is lower-cased to match matchText(), and the selection returns to the top because
  // the old index would point at an unrelated entry.
  connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
    query_ = text.trimmed().toLower();
    selected_ = 0;
    refresh();
  });
  connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    const int row = list_->row(item);
    if (row < 0 || row >= shown_.size()) return;
    result_ = shown_[row];
    accept();
  });
  // The entries follow the session's model while the dialog is open.
  if (session_) {
    // Only the rooms are reread here; channels already gathered stay as they were loaded.
    connect(session_, &OrvoSession::changes, this, [this] {
      loadRooms();
      refresh();
    });
  }
  loadRooms();
  refresh();
  field_->setFocus();
  loadChannels(QPointer<QuickSwitch>(this));
}

// Static and given a QPointer, because the dialog can be destroyed while a request is awaited; a
// member coroutine would resume on a dead object. After each await self is tested before it is
// used.
QCoro::Task<> QuickSwitch::loadChannels(QPointer<QuickSwitch> self) {
  // The servers are copied up front, so a change to the session's rooms during an await can't
  // disturb the loop.
  QList<Room> servers;
  if (self->session_) {
    for (const Room& room : self->session_->rooms()) {
      if (!room.server || room.membership != Membership::join) continue;
      if (self->server_ && room.id != self->server_->id) continue;
      servers.append(room);
    }
  }
  // One server after the other; the list grows after each.
  for (const Room& server : servers) {
    if (!self || !self->session_) co_return;
    // A cached answer is used without suspending, so those channels appear immediately.
    std::optional<Json> answer = self->session_->cachedVoiceChannels(server);
    if (!answer) {
      QPointer<OrvoSession> session = self->session_;
      try {
        Json fetched = co_await session->voiceChannels(server);
        answer = std::move(fetched);
      } catch (...) {
        // A server whose channels cannot be read offers none.
      }
      if (!self) co_return;
      if (!answer) continue;
    }
    self->addChannels(server, *answer);
    self->refresh();
  }
  if (!self) co_return;
  self->loading_ = false;
  self->progress_->hide();
}

// Parts of the answer with an unexpected shape are skipped one by one, so a channel without a
// string id or name doesn't cost the others.
void QuickSwitch::addChannels(const Room& server, const Json& answer) {
  if (!answer.is_object()) return;
  const std::pair<const char*, bool> lists[] = {{"textChannels", false}, {"channels", true}};
  for (const auto& [key, voice] : lists) {
    auto list = answer.find(key);
    if (list == answer.end() || !list->is_array()) continue;
    for (const Json& channel : *list) {
      if (!channel.is_object()) continue;
      auto id = channel.find("id");
      auto name = channel.find("name");
      if (id == channel.end() || !id->is_string() || name == channel.end() || !name->is_string())
        continue;
      const QString channelId = jsonText(*id);
      // A private channel is offered only when its room is joined.
      auto child = channel.find("childRoom");
      // Without a session the lookup yields nothing, and the private channel is left out.
      if (child != channel.end() && !child->is_null()) {
        const std::optional<Room> room =
            session_ ? session_->serverChild(server, channelId) : std::nullopt;
        if (!room || room->membership != Membership::join) continue;
      }
      // The entry's room is the server itself, which lets a channel be found by its server's name
      // and gives refresh() the second line.
      channels_.append({channelId, jsonText(*name), server, voice});
    }
  }
}

// With a server given, the list stays empty and only that server's channels are offered. Clearing
// first keeps repeated calls from adding duplicates.
void QuickSwitch::loadRooms() {
  rooms_.clear();
  if (server_ || !session_) return;
  for (const auto& chat : chatlist::topLevelFacts(*session_)) {
    if (chat.room.membership != Membership::join) continue;
    // The title is the local contact name, else the peer's profile name, else the room's.
    rooms_.append({std::nullopt, chat.title, chat.room, false});
  }
}

// Joins title, name and peer with spaces, so a query may span them: channel "General" in a server
// titled "Team" gives "team general", which "team gen" matches.
QString QuickSwitch::matchText(const QuickSwitchEntry& entry) const {
  const QString title = session_ ? session_->roomTitle(entry.room) : entry.room.name;
  QString text = title + QLatin1Char(' ') + entry.name;
  if (entry.room.peer) text += QLatin1Char(' ') + *entry.room.peer;
  return text.toLower();
}

// selected_ may point past a list that has shrunk: 5 with three entries gives 2. An empty list
// also gives 0, so callers check for emptiness before indexing.
int QuickSwitch::selected() const {
  if (shown_.isEmpty()) return 0;
  return std::clamp(selected_, 0, static_cast<int>(shown_.size()) - 1);
}

void QuickSwitch::refresh() {
  shown_.clear();
  for (const auto* source : {&rooms_, &channels_})
    for (const auto& e : *source)
      if (matchText(e).contains(query_)) shown_.append(e);
  // In a server, with nothing typed: the recently opened channels first.
  if (query_.isEmpty() && server_ && session_) {
    const QStringList recent = session_->recentServerChannels(server_->id);
    // Channels missing from the recent list all rank after it. With recent b, a: b gets 0, a gets
    // 1 and the rest get 2, then go by name.
    auto rank = [&](const QuickSwitchEntry& e) {
      const qsizetype at = e.channel ? recent.indexOf(*e.channel) : -1;
      return at < 0 ? recent.size() : at;
    };
    std::stable_sort(shown_.begin(), shown_.end(),
                     [&](const QuickSwitchEntry& a, const QuickSwitchEntry& b) {
                       const auto ra = rank(a), rb = rank(b);
                       if (ra != rb) return ra < rb;
                       return a.name < b.name;
                     });
  }
  list_->clear();
  const ui::ColorScheme& s = ui::Theme::scheme();
  for (const auto& e : shown_) {
    // The channel test comes first because a channel's room is a server and would otherwise get
    // the server icon.
    const char* icon =
        e.channel ? (e.voice ? "volume_up" : "tag") : (e.room.server ? "dns" : "chat_bubble");
    auto* item =
        new QListWidgetItem(ui::Icons::icon(QString::fromLatin1(icon), s.onSurfaceVariant), e.name);
    // A channel's second line names its server.
    if (e.channel) item->setData(kServerLineRole, e.room.name);
    item->setSizeHint(QSize(0, kRowHeight));
    list_->addItem(item);
  }
  if (!shown_.isEmpty()) list_->setCurrentRow(selected());
}

void QuickSwitch::move(int step) {
  if (shown_.isEmpty()) return;
  // Stops at either end instead of wrapping: with three entries, a step down from index 2 stays at
  // 2.
  selected_ = std::clamp(selected() + step, 0, static_cast<int>(shown_.size()) - 1);
  list_->setCurrentRow(selected_);
  // Jump only when the entry is out of view, putting its top at the top.
  QScrollBar* bar = list_->verticalScrollBar();
  // Row 7 spans 350 to 400, so a 300 px view at offset 0 doesn't contain it and the target offset
  // is 350, limited to the bar's maximum.
  const int top = selected_ * kRowHeight;
  const int viewTop = bar->value();
  const int viewBottom = viewTop + list_->viewport()->height();
  if (bar->maximum() > 0 && (top < viewTop || top + kRowHeight > viewBottom))
    bar->setValue(std::clamp(top, bar->minimum(), bar->maximum()));
}

// With no matches Enter does nothing and the dialog stays open.
void QuickSwitch::submit() {
  if (shown_.isEmpty()) return;
  result_ = shown_[selected()];
  accept();
}

// The veil is the window's child, not the dialog's. If the window destroyed it first, the QPointer
// is null and the delete does nothing.
QuickSwitch::~QuickSwitch() { delete dim_.data(); }

// Accepting and rejecting both pass through here, so the veil disappears whichever way the dialog
// ends.
void QuickSwitch::done(int result) {
  if (dim_) dim_->hide();
  QDialog::done(result);
}

void QuickSwitch::centre() {
  QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
  if (!window) return;
  const QPoint middle = window->mapToGlobal(window->rect().center());
  // Qualified because this class's own move(int) hides the inherited one. The dialog is top-level,
  // hence the global coordinates.
  QDialog::move(middle - QPoint(width() / 2, height() / 2));
}

void QuickSwitch::showEvent(QShowEvent* event) {
  centre();
  // done() hides the veil, so showing the dialog again has to bring it back, above its siblings in
  // the window.
  if (dim_) {
    dim_->show();
    dim_->raise();
  }
  QDialog::showEvent(event);
}

bool QuickSwitch::eventFilter(QObject* watched, QEvent* event) {
  if (dim_ && watched == dim_->parentWidget() &&
      (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
    // A resize changes the veil's rectangle, while a plain move matters only for the dialog, which
    // has screen coordinates of its own.
    dim_->setGeometry(dim_->parentWidget()->rect());
    if (isVisible()) centre();
  }
  if (watched == field_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Down || key->key() == Qt::Key_Up) {
      move(key->key() == Qt::Key_Down ? 1 : -1);
      return true;
    }
    // Enter chooses the entry; it never falls through to the close button.
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      submit();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace kiv
