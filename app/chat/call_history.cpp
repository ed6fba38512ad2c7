/*
 * Collects the call messages of the user's encrypted one-to-one chats and shows them newest first,
 * with a filter. The constructor builds the widgets and starts load(), which reads one history
 * page per room, fills log_ and calls rebuild(). Until log_ has a value rebuild() shows only the
 * progress bar; later filter changes rerun it on the same log without new requests. Clicking a row
 * stores the call in chosen_ and accepts the dialog.
 */
#include "chat/call_history.h"

#include <algorithm>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include "chat/chat_dialogs.h"
#include "session/orvo_session.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv {

namespace {

const std::pair<const char*, const char*> kFilters[] = {
    {"all", "Все звонки"},
    {"incoming", "Входящие"},
    {"outgoing", "Исходящие"},
    {"missed", "Пропущенные"},
};

}  // namespace

CallHistory::CallHistory(OrvoSession* session, QWidget* parent)
    : QDialog(parent), session_(session) {
  setObjectName(QStringLiteral("callHistory"));
  setWindowTitle(QStringLiteral("Журнал звонков"));
  resize(440, 380);
  auto* column = new QVBoxLayout(this);
  auto* heading = plainText(QStringLiteral("Журнал звонков"), this);
  heading->setFont(ui::Theme::font(16, QFont::DemiBold));
  column->addWidget(heading);
  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("callsLoading"));
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  column->addWidget(progress_);

  content_ = new QWidget(this);
  auto* c = new QVBoxLayout(content_);
  c->setContentsMargins(0, 0, 0, 0);
  filterBox_ = new QComboBox(content_);
  filterBox_->setObjectName(QStringLiteral("callFilter"));
  for (const auto& [value, text] : kFilters)
    filterBox_->addItem(QString::fromUtf8(text), QString::fromLatin1(value));
  // Connected after the items are added, because adding the first item changes the current index
  // and would already call this handler.
  connect(filterBox_, &QComboBox::currentIndexChanged, this, [this](int i) {
    const QString v = filterBox_->itemData(i).toString();
    filter_ = v.isEmpty() ? QStringLiteral("all") : v;
    rebuild();
  });
  c->addWidget(filterBox_);
  incomplete_ = plainText(QStringLiteral("Показаны звонки из последних загруженных сообщений."),
                          content_, "callsIncomplete");
  incomplete_->setWordWrap(true);
  c->addWidget(incomplete_);
  auto* scroll = new QScrollArea(content_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget();
  rows_ = new QVBoxLayout(inner);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(0);
  scroll->setWidget(inner);
  c->addWidget(scroll, 1);
  content_->hide();
  column->addWidget(content_, 1);

  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(QStringLiteral("Закрыть"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  column->addWidget(buttons);
  connect(this, &QDialog::finished, this, [this] { closed_ = true; });
  // Without a session load() reaches rebuild() before it returns, so all widgets must exist by
  // now.
  load();
}

CallHistory::~CallHistory() { closed_ = true; }

std::optional<QString> CallHistory::initiator(const ChatMessage& m) {
  if (m.callInitiator) return m.callInitiator;
  if (m.callAction == QStringLiteral("missed")) return m.sender;
  return std::nullopt;
}

QCoro::Task<> CallHistory::load() {
  QPointer<CallHistory> self(this);
  QPointer<OrvoSession> s = session_;
  CallLog log;
  if (s) {
    // The matching rooms are copied first, so the loop does not depend on the session's room list
    // staying unchanged while requests are awaited.
    QList<Room> candidates;
    for (const auto& r : s->rooms())
      if (r.encrypted && !r.group && !r.saved && r.membership == Membership::join)
        candidates.append(r);
    for (const auto& room : candidates) {
      // Dialog and session can both disappear during a wait, so they are checked before each
      // request and again after it.
      if (!self || self->closed_ || !s) co_return;
      try {
        const HistoryPage page = co_await s->history(room);
        if (!self || self->closed_ || !s) co_return;
        for (const auto& m : resolveChatHistory(page.messages))
          if (m.missedCall && m.id && s->showsMessage(room, m)) log.calls.append({m, room});
        if (page.next) log.incomplete = true;
      } catch (...) {
        // A room that fails only marks the log incomplete, and the loop goes on with the next one.
        // A further page, which is not fetched, sets the same flag.
        log.incomplete = true;
      }
    }
  }
  if (!self || self->closed_) co_return;
  std::stable_sort(log.calls.begin(), log.calls.end(),
                   [](const RoomMessage& a, const RoomMessage& b) {
                     return a.message.timestamp > b.message.timestamp;
                   });
  log_ = std::move(log);
  rebuild();
}

void CallHistory::setFilter(const QString& filter) {
  // An unknown filter gives -1, which becomes index 0, the entry for all calls. The list is
  // rebuilt through the combo box's signal, so picking the current filter again does nothing.
  const int i = filterBox_->findData(filter);
  filterBox_->setCurrentIndex(std::max(0, i));
}

QList<RoomMessage> CallHistory::shown() const {
  QList<RoomMessage> out;
  if (!log_) return out;
  const QString me = session_ ? session_->userId() : QString();
  for (const auto& call : log_->calls) {
    // A call with no known initiator fits neither the incoming nor the outgoing filter, but is
    // still listed under all.
    const auto who = initiator(call.message);
    bool show = true;
    if (filter_ == QStringLiteral("incoming"))
      show = who && *who != me;
    else if (filter_ == QStringLiteral("outgoing"))
      show = who && *who == me;
    else if (filter_ == QStringLiteral("missed"))
      show = call.message.callAction == QStringLiteral("missed");
    if (show) out.append(call);
  }
  return out;
}

void CallHistory::rebuild() {
  progress_->setVisible(!log_);
  content_->setVisible(log_.has_value());
  if (!log_) return;
  incomplete_->setVisible(log_->incomplete);
  while (auto* item = rows_->takeAt(0)) {
    if (auto* w = item->widget()) {
      // deleteLater() leaves the widget alive until control returns to the event loop, so it is
      // hidden at once. The layout no longer owns the item after takeAt(), so that is deleted
      // separately.
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  QWidget* parent = rows_->parentWidget();
  const QList<RoomMessage> calls = shown();
  for (const auto& call : calls) {
    auto* r = new ClickableRow(parent);
    r->setObjectName(QStringLiteral("callRow"));
    auto* h = new QHBoxLayout(r);
    h->setContentsMargins(8, 6, 8, 6);
    auto* icon = plainText(QString(), r);
    const bool video = call.message.missedCall == QStringLiteral("video");
    icon->setPixmap(ui::Icons::icon(video ? QStringLiteral("videocam") : QStringLiteral("call"),
                                    ui::Theme::scheme().onSurfaceVariant, 20)
                        .pixmap(20, 20));
    h->addWidget(icon);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    texts->addWidget(
        plainText(session_ ? session_->roomTitle(call.room) : call.room.name, r, "callTitle"));
    QString sub = call.message.body;
    // A duration of 125 becomes 125 / 60 = 2 minutes and 125 % 60 = 5 seconds.
    if (const auto d = call.message.callDuration)
      sub += QStringLiteral(" · ") + QString::number(*d / 60) + QStringLiteral(" мин ") +
             QString::number(*d % 60) + QStringLiteral(" с");
    auto* subtitle = plainText(sub, r, "callSubtitle");
    subtitle->setStyleSheet(
        QStringLiteral("color:%1;").arg(ui::Theme::scheme().onSurfaceVariant.name()));
    texts->addWidget(subtitle);
    h->addLayout(texts, 1);
    // call is captured by value because the local list is gone when the click comes. chosen_ is
    // set before accept() so that it is ready when the dialog reports its result.
    connect(r, &ClickableRow::clicked, this, [this, call] {
      chosen_ = call;
      accept();
    });
    rows_->addWidget(r);
  }
  if (calls.isEmpty())
    rows_->addWidget(plainText(QStringLiteral("Звонков пока нет."), parent, "noCalls"));
  rows_->addStretch(1);
}

}  // namespace kiv
