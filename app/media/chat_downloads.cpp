/*
 * Keeps a chat's queue of attachment downloads and runs them one at a time. downloadFile adds an
 * entry, nextDownload picks the first queued one, and runOne fetches it, hands the bytes to
 * saveAttachment and calls nextDownload again. An id is in both order_ and entries_ or in neither;
 * active_ names the entry whose fetch has not yet returned, even when that entry has been paused
 * meanwhile. refresh redraws the panel from this state, and coroutines check it again after a
 * wait, since detach or destruction may have come in between.
 */
#include "media/chat_downloads.h"

#include <stdexcept>

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QSaveFile>
#include <QScrollArea>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include "chat/orvo_chat.h"
#include "media/attachment_name.h"
#include "ui/icons.h"
#include "ui/text_runs.h"
#include "ui/theme.h"

namespace kiv {

namespace {

// One hook shared by all download queues in the process. While it is empty, saveAttachment uses
// the native dialog.
ChatDownloads::SaveDialog& saveDialogOverride() {
  static ChatDownloads::SaveDialog dialog;
  return dialog;
}

// Opens the dialog without blocking and waits for its finished signal. None means that the user
// cancelled or that the dialog was destroyed during the wait.
QCoro::Task<std::optional<QString>> nativeSaveDialog(QWidget* parent, QString proposed) {
  QPointer<QFileDialog> dialog = new QFileDialog(parent, QStringLiteral("Сохранить вложение"));
  // The dialog has to outlive its closing, because selectedFiles is read after finished;
  // deleteLater below frees it.
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setNameFilter(QStringLiteral("Все файлы (*)"));
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (folder.isEmpty()) folder = QDir::homePath();
  dialog->setDirectory(folder);
  dialog->selectFile(proposed);
  dialog->open();
  const int result = co_await qCoro(dialog.data(), &QDialog::finished);
  // The dialog is a child of parent and can be deleted with it while this coroutine is suspended.
  if (!dialog) co_return std::nullopt;
  std::optional<QString> path;
  if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
    path = dialog->selectedFiles().front();
  dialog->deleteLater();
  co_return path;
}

}  // namespace

void ChatDownloads::setSaveDialog(SaveDialog dialog) { saveDialogOverride() = std::move(dialog); }

ChatDownloads::ChatDownloads(OrvoChatState* chat, QWidget* place) : QObject(chat), chat_(chat) {
  auto* outer = new QVBoxLayout(place);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* area = new QScrollArea(place);
  area->setObjectName(QStringLiteral("downloadQueue"));
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setMaximumHeight(112);
  auto* inner = new QWidget();
  rows_ = new QVBoxLayout(inner);
  rows_->setContentsMargins(12, 2, 12, 2);
  rows_->setSpacing(2);
  // The stretch stays the last item of the layout: refresh removes rows until one item is left and
  // inserts the new ones before it.
  rows_->addStretch(1);
  area->setWidget(inner);
  outer->addWidget(area);
  panel_ = place;
  panel_->setVisible(false);
}

ChatDownloads::~ChatDownloads() = default;

// Asked again at each start and save, because the chat can lose its session or become protected
// while entries wait.
bool ChatDownloads::usable() const {
  return !detached_ && chat_->alive() && !chat_->peerProtected_ && chat_->session();
}

std::optional<ChatDownloads::State> ChatDownloads::state(const QString& eventId) const {
  const auto it = entries_.constFind(eventId);
  if (it == entries_.constEnd()) return std::nullopt;
  return it->state;
}

// A message without an id is ignored, and so is one already in the queue, whatever its state; a
// paused or failed entry is started again through toggle.
QCoro::Task<> ChatDownloads::downloadFile(ChatMessage message) {
  if (!usable() || !message.id) co_return;
  const QString id = *message.id;
  if (entries_.contains(id)) co_return;
  order_.append(id);
  entries_.insert(id, Entry{std::move(message), State::queued});
  refresh();
  co_await nextDownload();
}

// Returns at once while active_ is set, which keeps fetches from overlapping. The scan follows
// order_, so a retried entry keeps its old place and goes before those added after it.
QCoro::Task<> ChatDownloads::nextDownload() {
  if (!usable() || active_) co_return;
  QString next;
  for (const QString& id : order_)
    if (entries_.value(id).state == State::queued) {
      next = id;
      break;
    }
  if (next.isEmpty()) co_return;
  co_await runOne(next);
}

QCoro::Task<> ChatDownloads::runOne(QString id) {
  QPointer<ChatDownloads> self(this);
  entries_[id].state = State::active;
  active_ = id;
  activeRequest_.reset();
  refresh();
  // Copied, because the entry can be removed while the download is awaited.
  const ChatMessage message = entries_[id].message;
  // self is tested first, as the other members may be read only while the object exists. contains
  // comes before operator[], which would insert an empty entry for a missing id.
  const auto stillActive = [&] {
    return self && !detached_ && entries_.contains(id) && entries_[id].state == State::active;
  };
  try {
    QPointer<OrvoSession> session = chat_->session();
    // Made apart from the wait: g++ 12 destroys a lambda made inside a
    // co_await expression twice.
    std::function<void(int)> onRequest = [self, id](int request) {
      if (!self || self->active_ != id) return;
      self->activeRequest_ = request;
      // Paused before the id arrived: cancelled now.
      if (self->entries_.value(id).state != State::active && self->chat_->session())
        self->chat_->session()->cancelAttachmentRequest(request);
    };
    QByteArray bytes =
        co_await session->downloadQueuedAttachment(chat_->room(), id, std::move(onRequest));
    // A download that completes although its entry was paused ends here: the bytes are dropped and
    // the entry stays in the queue.
    if (stillActive()) {
      // Disables the row's button while the dialog is open, as there is no longer a request to
      // cancel.
      saving_ = true;
      refresh();
      co_await saveAttachment(attachmentName(message.body), std::move(bytes));
      // A cancelled dialog returns normally too, so the entry leaves the queue in that case as
      // well.
      if (self && !detached_) {
        order_.removeOne(id);
        entries_.remove(id);
      }
    }
  } catch (...) {
    // Reached for a failed fetch and for a failed write. After a pause the state is no longer
    // active, so the error of a cancelled request does not turn paused into failed.
    if (stillActive()) entries_[id].state = State::failed;
  }
  if (!self) co_return;
  if (!detached_) {
    // Cleared before nextDownload, which would otherwise return without starting the next entry.
    active_.reset();
    activeRequest_.reset();
    saving_ = false;
    refresh();
  }
  co_await nextDownload();
}

// Returns quietly when the chat is not usable or no path was chosen, and throws when writing
// fails.
QCoro::Task<> ChatDownloads::saveAttachment(QString name, QByteArray bytes) {
  if (!usable()) co_return;
  QPointer<ChatDownloads> self(this);
  const SaveDialog& hook = saveDialogOverride();
  // No co_await inside a conditional expression: g++ 12 mishandles its
  // temporaries.
  std::optional<QString> path;
  if (hook) {
    path = co_await hook(chat_->view_, name);
  } else {
    path = co_await nativeSaveDialog(chat_->view_, name);
  }
  if (!path || path->isEmpty()) co_return;
  // QSaveFile writes to a temporary file and replaces the target on commit, so a failed write
  // leaves an existing file as it was.
  QSaveFile file(*path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
    throw std::runtime_error("the attachment could not be written");
  if (self && !detached_ && chat_->alive()) {
    chat_->status_ = QString::fromUtf8(kSaved);
    chat_->refresh();
  }
}

// Active and queued entries become paused; paused and failed ones become queued. Resuming an entry
// whose cancelled fetch has not returned yet is fine: active_ still blocks a second start, and
// runOne picks the entry up when it ends.
void ChatDownloads::toggle(const QString& id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || detached_) return;
  const bool wasActive = it->state == State::active;
  if (it->state == State::active || it->state == State::queued) {
    it->state = State::paused;
  } else {
    it->state = State::queued;
  }
  // The request id may not have arrived yet; the callback in runOne then cancels it on arrival.
  if (wasActive && activeRequest_ && chat_->session())
    chat_->session()->cancelAttachmentRequest(*activeRequest_);
  refresh();
  nextDownload();
}

// Emptying entries_ makes stillActive false in a suspended runOne, which then leaves the state
// alone.
void ChatDownloads::detach() {
  detached_ = true;
  order_.clear();
  entries_.clear();
  active_.reset();
  activeRequest_.reset();
}

void ChatDownloads::refresh() {
  if (detached_) return;
  panel_->setVisible(!order_.isEmpty());
  // Describes what the rows show, so that an unchanged queue is not rebuilt. A queued entry "abc"
  // with no save going on gives "abc0|-"; active and saving it gives "abc1|s".
  QString signature;
  for (const QString& id : order_)
    signature += id + QLatin1Char(char('0' + int(entries_.value(id).state))) + QLatin1Char('|');
  signature += saving_ ? QLatin1Char('s') : QLatin1Char('-');
  if (signature == shown_) return;
  shown_ = signature;
  while (rows_->count() > 1) {
    QLayoutItem* item = rows_->takeAt(0);
    if (auto* w = item->widget()) {
      // The old row lives until the event loop runs, so it gives up its name to keep lookups from
      // finding it. It cannot be deleted directly, because refresh may be running inside a click
      // on its own button.
      w->setObjectName(QStringLiteral("downloadRowGone"));
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  const auto& scheme = ui::Theme::scheme();
  int at = 0;
  for (const QString& id : order_) {
    const Entry& entry = entries_[id];
    auto* row = new QWidget();
    row->setObjectName(QStringLiteral("downloadRow"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(row);
    icon->setPixmap(
        ui::Icons::icon(QStringLiteral("download"), scheme.onSurfaceVariant, 16).pixmap(16, 16));
    h->addWidget(icon);
    auto* name = new QLabel(row);
    name->setObjectName(QStringLiteral("downloadName"));
    name->setTextFormat(Qt::PlainText);
    name->setMinimumWidth(10);
    const QString shownName = attachmentName(entry.message.body);
    name->setText(name->fontMetrics().elidedText(shownName, Qt::ElideMiddle, 260));
    name->setToolTip(ui::text::plainToolTip(shownName));
    h->addWidget(name, 1);
    if (entry.state == State::active) {
      auto* bar = new QProgressBar(row);
      bar->setObjectName(QStringLiteral("downloadProgress"));
      // An empty range makes the bar a busy indicator, as no byte counts are received here.
      bar->setRange(0, 0);
      bar->setTextVisible(false);
      bar->setFixedWidth(90);
      bar->setAccessibleName(QStringLiteral("Загрузка файла"));
      h->addWidget(bar);
    } else {
      const QString text = entry.state == State::paused ? QStringLiteral("Приостановлено")
                           : entry.state == State::failed ? QStringLiteral("Загрузка прервана")
                                                          : QStringLiteral("В очереди");
      auto* label = new QLabel(text, row);
      label->setObjectName(QStringLiteral("downloadState"));
      label->setStyleSheet(QStringLiteral("color:%1;").arg(scheme.onSurfaceVariant.name()));
      h->addWidget(label);
    }
    // Has to match the states that toggle pauses, or the button would show the opposite of what it
    // does.
    const bool pause = entry.state == State::active || entry.state == State::queued;
    auto* button = new QToolButton(row);
    button->setObjectName(QStringLiteral("downloadToggle"));
    button->setAutoRaise(true);
    const QString tip =
        pause ? QStringLiteral("Приостановить загрузку") : QStringLiteral("Повторить загрузку");
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setIcon(ui::Icons::icon(pause ? QStringLiteral("pause") : QStringLiteral("refresh"),
                                    scheme.onSurfaceVariant));
    button->setEnabled(!(entry.state == State::active && saving_));
    connect(button, &QToolButton::clicked, this, [this, id] { toggle(id); });
    h->addWidget(button);
    rows_->insertWidget(at++, row);
  }
}

}  // namespace kiv
