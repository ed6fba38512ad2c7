/*
 * Keeps the files waiting to be sent from a chat and draws them as a strip with a shared caption,
 * batch progress and a row per file. Picked, dropped and pasted files meet in queueFiles, which
 * drops duplicates and applies the limits. Sending runs from sendAttachments through the chat's
 * run() into runBatch, which first hands the files to the session and then uploads them one after
 * another. The queue can change during any co_await, so entries are found again by transaction,
 * and the queue and chat are checked before they are touched. refresh() turns the shared state
 * (queue_, current_, batch_, progress_, failed_) into widgets, and rebuild() recreates the rows
 * when something they show has changed.
 */
#include "composer/attachments.h"

#include <QBuffer>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include "chat/orvo_chat.h"
#include "composer/composer.h"
#include "composer/graphemes.h"
#include "composer/host_calls.h"
#include "composer/image_markup.h"
#include "composer/media_preview.h"
#include "composer/temp_files.h"
#include "kiv/embedding/method_channel.h"
#include "session/orvo_session.h"
#include "session/session_errors.h"
#include "settings/windows_desktop.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv {

namespace {

// File names that may join an album. Unlike thumbPattern this includes mp4; letter case is
// ignored, so "A.JPG" matches.
const QRegularExpression& albumPattern() {
  static const QRegularExpression p(QStringLiteral(R"(\.(jpe?g|png|webp|gif|mp4)$)"),
                                    QRegularExpression::CaseInsensitiveOption);
  return p;
}

// Images whose thumbnail rowPicture decodes itself; mp4 is missing because its picture comes from
// makeVideoPicture.
const QRegularExpression& thumbPattern() {
  static const QRegularExpression p(QStringLiteral(R"(\.(png|jpg|jpeg|webp|gif)$)"),
                                    QRegularExpression::CaseInsensitiveOption);
  return p;
}

// The same file under any of its names: links and "." resolved, letter case
// kept as the file system keeps it.
QString fileKey(const QString& path) {
  const QFileInfo info(path);
  // Empty for a file that does not exist, hence the fallback to the cleaned absolute path.
  const QString canonical = info.canonicalFilePath();
  return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// The random tail keeps apart files queued in the same millisecond: at 5 ms both begin "kiv-5000-"
// and differ in the number after it, which is below 2^30.
QString newEntryTransaction() {
  return QStringLiteral("kiv-") + QString::number(QDateTime::currentMSecsSinceEpoch() * 1000) +
         QLatin1Char('-') + QString::number(QRandomGenerator::system()->bounded(1 << 30));
}

// Plain text format makes a file named "<b>a</b>.png" appear literally; QLabel would otherwise
// detect and render the markup.
QLabel* plain(const QString& text, QWidget* parent, const char* name = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  if (name) l->setObjectName(QString::fromLatin1(name));
  return l;
}

// The button shows only an icon, so the tooltip also serves as its accessible name.
QToolButton* tool(const char* icon, const QString& tip, const char* name, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setIcon(ui::Icons::icon(QString::fromLatin1(icon), ui::Theme::scheme().onSurfaceVariant, 18));
  b->setToolTip(tip);
  b->setAccessibleName(tip);
  b->setAutoRaise(true);
  return b;
}

// Side of the thumbnail square, shared by the decoders and the label that shows the picture.
constexpr int kThumb = 36;

bool isVideo(const QString& path) { return path.toLower().endsWith(QStringLiteral(".mp4")); }

// A preview PNG as the strip's picture: scaled to cover the square, centred.
// Blocking: called off the interface thread.
QImage coverThumb(const QByteArray& png) {
  QImage image;
  // A null image leaves the slot's picture empty, and the row then shows the movie icon.
  if (!image.loadFromData(png, "PNG")) return {};
  // Expanding makes the shorter side exactly kThumb: 1920x1080 becomes 64x36, and the crop then
  // starts at x = (64 - 36) / 2 = 14.
  const QImage scaled =
      image.scaled(kThumb, kThumb, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  return scaled.copy((scaled.width() - kThumb) / 2, (scaled.height() - kThumb) / 2, kThumb, kThumb);
}

// Formats offered for markup; gif is not among them although it gets a thumbnail.
const QRegularExpression& markPattern() {
  static const QRegularExpression p(QStringLiteral(R"(\.(png|jpg|jpeg|webp)$)"),
                                    QRegularExpression::CaseInsensitiveOption);
  return p;
}

// An integer argument of the host, in either width.
std::optional<qint64> integerOf(const embedding::Value& v) {
  if (const auto* i = v.getIf<std::int32_t>()) return *i;
  if (const auto* l = v.getIf<std::int64_t>()) return *l;
  // A double, a bool or any other type ends here, and handleDrop then ignores the whole drop.
  return std::nullopt;
}

// The pointer leads into the map and is valid only while that map lives; a missing key gives null.
const embedding::Value* memberOf(const embedding::ValueMap& map, const char* key) {
  const auto it = map.find(embedding::Value(key));
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// The queue is a QObject child of the chat and is destroyed with it, while the widgets built here
// belong to the strip. The strip starts hidden and refresh() shows it once there is something to
// send.
AttachmentQueue::AttachmentQueue(OrvoChatState* chat, QWidget* strip)
    : QObject(chat), chat_(chat), strip_(strip) {
  const auto& scheme = ui::Theme::scheme();
  strip_->setObjectName(QStringLiteral("attachmentStrip"));
  auto* v = new QVBoxLayout(strip_);
  v->setContentsMargins(12, 4, 12, 2);
  v->setSpacing(4);
  caption_ = new QLineEdit(strip_);
  caption_->setObjectName(QStringLiteral("attachmentCaption"));
  caption_->setPlaceholderText(QStringLiteral("Общая подпись к вложениям"));
  caption_->setAccessibleName(QStringLiteral("Общая подпись к вложениям"));
  // textEdited fires for the user's typing only, so the setText below does not re-enter. A text
  // never has more graphemes than UTF-16 units, so the cheap size() test spares the grapheme count
  // for texts within the limit.
  connect(caption_, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (t.size() > kMaxCaption && composer::graphemeCount(t) > kMaxCaption)
      caption_->setText(composer::firstGraphemes(t, kMaxCaption));
  });
  v->addWidget(caption_);

  progressRow_ = new QWidget(strip_);
  auto* p = new QHBoxLayout(progressRow_);
  p->setContentsMargins(0, 0, 0, 0);
  progressBar_ = new QProgressBar(progressRow_);
  progressBar_->setObjectName(QStringLiteral("batchProgress"));
  progressBar_->setAccessibleName(QStringLiteral("Загрузка текущего вложения"));
  progressBar_->setTextVisible(false);
  progressBar_->setFixedHeight(6);
  p->addWidget(progressBar_, 1);
  percent_ = plain(QString(), progressRow_, "batchPercent");
  p->addWidget(percent_);
  cancel_ = new QPushButton(QStringLiteral("Отменить"), progressRow_);
  cancel_->setObjectName(QStringLiteral("cancelBatch"));
  connect(cancel_, &QPushButton::clicked, this, [this] { cancelBatch(); });
  p->addWidget(cancel_);
  v->addWidget(progressRow_);

  auto* body = new QHBoxLayout();
  auto* area = new QScrollArea(strip_);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setMaximumHeight(116);
  auto* inner = new QWidget();
  rows_ = new QVBoxLayout(inner);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(2);
  // This stretch stays the last item for good: rebuild() clears the layout down to it and inserts
  // rows above it.
  rows_->addStretch(1);
  area->setWidget(inner);
  body->addWidget(area, 1);
  auto* side = new QVBoxLayout();
  albumChip_ = new QPushButton(QStringLiteral("Одним альбомом"), strip_);
  albumChip_->setObjectName(QStringLiteral("albumToggle"));
  albumChip_->setCheckable(true);
  albumChip_->setChecked(true);
  // Connected after setChecked(true), so that call does not write album_; the field's own initial
  // value has to agree with the button.
  connect(albumChip_, &QPushButton::toggled, this, [this](bool on) { album_ = on; });
  side->addWidget(albumChip_);
  sendAll_ = new QPushButton(strip_);
  sendAll_->setObjectName(QStringLiteral("sendAttachments"));
  sendAll_->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;border-radius:14px;"
                                         "padding:4px 12px;}")
                              .arg(scheme.primary.name(), scheme.onPrimary.name()));
  connect(sendAll_, &QPushButton::clicked, this, [this] { sendAttachments(); });
  side->addWidget(sendAll_);
  side->addStretch(1);
  body->addLayout(side);
  v->addLayout(body);
  strip_->setVisible(false);
}

// What is still in temporary_ are pasted or marked-up images that no session copy has replaced, so
// they go with the queue.
AttachmentQueue::~AttachmentQueue() {
  for (const QString& f : std::as_const(temporary_)) composer::removePrivateFile(f);
}

// Takes over the uploads the session still holds for this room, replacing queue_. Without a
// session the queue stays as it is.
void AttachmentQueue::attach() {
  if (OrvoSession* s = chat_->session()) queue_ = s->pendingUploads(chat_->room());
  installDropHandler();
  refresh();
}

// Stops only the upload under way. Unlike cancelBatch it leaves cancelled_ alone, and the entries
// stay in queue_.
void AttachmentQueue::detach() {
  if (current_ && chat_->session()) chat_->session()->cancelUpload(*current_);
}

// Removes entries the session reports as completed. It stands back while the chat is busy, and
// redraws only if the size changed.
void AttachmentQueue::dropCompleted() {
  OrvoSession* s = chat_->session();
  if (!s || chat_->busy_) return;
  const auto before = queue_.size();
  queue_.removeIf([&](const PendingUpload& u) { return s->uploadCompleted(u.transaction); });
  if (queue_.size() != before) refresh();
}

// Returns ascending positions in queue_, valid only until the queue changes; runBatch uses them
// before it first suspends. Entries that already have an album are left out, so a repeated send
// keeps their grouping.
QList<int> AttachmentQueue::albumCandidates() const {
  QList<int> out;
  for (int i = 0; i < queue_.size(); ++i)
    if (!queue_[i].album && albumPattern().match(queue_[i].file).hasMatch()) out.push_back(i);
  return out;
}

// A duplicate of a queued file, or of an earlier path in the same call, is passed over silently; a
// path that is no file, is too large or exceeds the limit counts as skipped and appears in the
// status.
void AttachmentQueue::queueFiles(const QStringList& paths) {
  if (!chat_->alive()) return;
  QSet<QString> keys;
  for (const auto& u : queue_) keys.insert(fileKey(u.file));
  QList<PendingUpload> accepted;
  int skipped = 0;
  for (const QString& path : paths) {
    const QString key = fileKey(path);
    if (keys.contains(key)) continue;
    keys.insert(key);
    const QFileInfo info(path);
    // Files accepted in this call count towards the limit too. With the 20 of the message below
    // and 18 queued, three new files are tested at 18, 19 and 20, so the third is skipped. A file
    // of exactly kMaxFileSize passes.
    if (queue_.size() + accepted.size() < kMaxFiles && info.isFile() &&
        info.size() <= kMaxFileSize) {
      // No album yet; runBatch assigns one when the whole queue is sent.
      accepted.push_back({std::nullopt, info.absoluteFilePath(), newEntryTransaction()});
    } else {
      ++skipped;
      composer::removePrivateFile(path);
    }
  }
  queue_ += accepted;
  if (skipped > 0)
    chat_->status_ = QStringLiteral("Пропущено: ") + QString::number(skipped) +
                     QStringLiteral(". Можно добавить до 20 файлов по 10 МБ.");
  chat_->refresh();
}

QCoro::Task<> AttachmentQueue::pickAttachment() {
  // Made outside the co_await: the compiler mishandles temporaries there.
  QCoro::Task<> task = chat_->run([this] { return pickFiles(); });
  co_await std::move(task);
}

// The dialog blocks until closed and gives an empty list when cancelled, which leaves queue and
// status untouched. It is a coroutine only because chat_->run takes a function returning a task.
QCoro::Task<> AttachmentQueue::pickFiles() {
  const QStringList files =
      QFileDialog::getOpenFileNames(strip_->window(), QStringLiteral("Прикрепить фото или файлы"));
  if (!files.isEmpty()) queueFiles(files);
  co_return;
}

// Takes the host's clipboard bitmap through a check and the markup editor into a private PNG,
// which is queued like any other file. Failures collect in one message set at the end; an empty
// clipboard or a cancelled edit ends without one.
QCoro::Task<> AttachmentQueue::pasteImage() {
  QPointer<AttachmentQueue> self(this);
  auto call = composer::callHost("kiv/voice", "clipboardBitmap");
  const QByteArray bitmap = composer::bytesOf(co_await std::move(call));
  if (!self || !chat_->alive() || bitmap.isEmpty()) co_return;
  // Tested after the host has answered: if the focus left the input field meanwhile, the image is
  // dropped without a message.
  if (!chat_->composerPart_->field()->hasFocus()) co_return;
  QBuffer buffer;
  // The data has to be set before open(), since QBuffer refuses setData while it is open.
  buffer.setData(bitmap);
  buffer.open(QIODevice::ReadOnly);
  const composer::ImageCheck check = composer::checkImage(&buffer);
  const QString unreadable = QStringLiteral("Не удалось прочитать изображение из буфера.");
  QString failure;
  if (check == composer::ImageCheck::tooLarge) {
    failure = QStringLiteral("Изображение из буфера слишком большое: больше 40 мегапикселей.");
  } else if (check == composer::ImageCheck::undecodable) {
    failure = unreadable;
  } else {
    std::optional<QByteArray> png;
    // The exception is only noted here, because the check that queue and chat still exist must
    // come before either is touched.
    try {
      auto markup = composer::editKivImage(strip_, bitmap);
      png = co_await std::move(markup);
    } catch (...) {
      failure = unreadable;
    }
    if (!self || !chat_->alive()) co_return;
    if (failure.isEmpty()) {
      if (!png) co_return;  // the user cancelled
      const QString path =
          composer::writePrivateFile(QStringLiteral("kiv-paste-"), QStringLiteral(".png"), *png);
      if (!path.isEmpty()) {
        // Recorded first, so the queue owns the file from the moment it exists. If the queue does
        // not grow, queueFiles has refused the file and already passed it to removePrivateFile,
        // and only the record is left to undo.
        temporary_.insert(path);
        const auto before = queue_.size();
        queueFiles({path});
        if (queue_.size() == before) temporary_.remove(path);
        co_return;
      }
      failure = unreadable;
    }
  }
  chat_->status_ = failure;
  chat_->refresh();
}

// Swaps an entry's file for its marked-up PNG, keeping position and transaction and clearing the
// album. The lookup is repeated after the editor closes, because an iterator from before may no
// longer be valid.
QCoro::Task<> AttachmentQueue::markAttachment(QString transaction) {
  const auto find = [this](const QString& txn) {
    return std::find_if(queue_.begin(), queue_.end(),
                        [&](const PendingUpload& u) { return u.transaction == txn; });
  };
  if (chat_->busy_ || find(transaction) == queue_.end()) co_return;
  QPointer<AttachmentQueue> self(this);
  const QString file = find(transaction)->file;
  const QString failed = QStringLiteral("Не удалось открыть изображение для разметки.");
  std::optional<QByteArray> png;
  bool ok = true;
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly) || in.size() > kMaxFileSize) {
    ok = false;
  } else {
    // The read is capped as well, so a file that grows after the size test cannot fill memory.
    const QByteArray bytes = in.read(kMaxFileSize + 1);
    in.close();
    try {
      auto markup = composer::editKivImage(strip_, bytes);
      png = co_await std::move(markup);
    } catch (...) {
      ok = false;
    }
  }
  if (!self || !chat_->alive()) co_return;
  if (ok && !png) co_return;  // the user cancelled
  // Past the previous line, ok implies that png holds a value; testing ok first keeps a failed
  // edit from dereferencing an empty optional.
  if (ok && png->size() > kMaxFileSize) {
    chat_->status_ = QStringLiteral("После разметки фото больше 10 МБ.");
    chat_->refresh();
    co_return;
  }
  // An empty path stands for both a failed edit and a failed write, so the two share one message.
  const QString path =
      ok ? composer::writePrivateFile(QStringLiteral("kiv-markup-"), QStringLiteral(".png"), *png)
         : QString();
  if (path.isEmpty()) {
    chat_->status_ = failed;
    chat_->refresh();
    co_return;
  }
  const auto it = find(transaction);
  // The entry was removed while the editor was open; nobody else knows the new file, so it is
  // deleted here.
  if (it == queue_.end()) {
    composer::removePrivateFile(path);
    co_return;
  }
  // The old path is copied before the assignment overwrites it. forgetTemporary then deletes that
  // file only if this queue made it, so a picture the user picked stays on disk.
  const QString old = it->file;
  *it = PendingUpload{std::nullopt, path, transaction};
  forgetTemporary(old);
  temporary_.insert(path);
  chat_->refresh();
}

// The handler captures nothing and asks for the drop target at the time of each drop, so it does
// not depend on this queue staying alive.
void AttachmentQueue::installDropHandler() {
  embedding::Messenger* messenger = WindowsDesktop::messenger();
  if (!messenger) return;
  embedding::MethodChannel(*messenger, "kiv/attachments")
      .setMethodCallHandler([](const embedding::MethodCall& call, embedding::MethodResult result) {
        // Answered before the drop is examined: the host gets success even when the drop is then
        // ignored.
        result.success();
        if (OrvoChatState* target = OrvoChatState::dropTarget())
          target->composer()->attachments()->handleDrop(call.method, call.argument);
      });
}

void AttachmentQueue::handleDrop(const std::string& method, const embedding::Value& argument) {
  if (method != "drop" || !chat_->alive() || chat_->busy_ || chat_->editing_ || !chat_->history_ ||
      !chat_->active() || !chat_->view_->isVisible())
    return;
  // Expects a map with "paths" (list), "x" and "y" (integers) and "tooMany" (bool). If one is
  // missing or of another type, the drop is ignored without a message.
  const auto* map = argument.getIf<embedding::ValueMap>();
  if (!map) return;
  const embedding::Value* paths = memberOf(*map, "paths");
  const embedding::Value* x = memberOf(*map, "x");
  const embedding::Value* y = memberOf(*map, "y");
  const embedding::Value* tooMany = memberOf(*map, "tooMany");
  if (!paths || !x || !y || !tooMany) return;
  const auto* list = paths->getIf<embedding::ValueList>();
  const auto px = integerOf(*x);
  const auto py = integerOf(*y);
  const bool* many = tooMany->getIf<bool>();
  if (!list || !px || !py || !many) return;
  // Physical pixels of the main window, into the chat view's own box.
  QWidget* view = chat_->view_;
  // Qt places widgets in logical pixels: at a ratio of 1.5, a physical x of 300 is 200 in the
  // window. mapFrom then subtracts the view's position, and a point outside the view is ignored.
  const qreal ratio = view->devicePixelRatioF();
  const QPointF inWindow(double(*px) / ratio, double(*py) / ratio);
  const QPointF local = view->mapFrom(view->window(), inWindow);
  if (!QRectF(view->rect()).contains(local)) return;
  QStringList files;
  for (const embedding::Value& item : *list) {
    const auto* text = item.getIf<std::string>();
    if (!text) continue;
    // Only absolute local paths name a file; anything else is skipped.
    const QString path = QString::fromStdString(*text);
    // A relative path becomes an empty string instead of vanishing, so queueFiles counts it as
    // skipped. Empty strings share one key, so several of them count once.
    files << (QDir::isAbsolutePath(path) ? path : QString());
  }
  // Copied out because many points into the host's argument, which the coroutine may outlive.
  const bool refused = *many;
  chat_->run([this, refused, files] { return dropFiles(refused, files); });
}

// With tooMany set, none of the files is queued; the message travels as an exception through the
// chat's run().
QCoro::Task<> AttachmentQueue::dropFiles(bool tooMany, QStringList files) {
  if (tooMany)
    throw UserMessageError(QStringLiteral("Можно добавить до 20 файлов за раз."), QString());
  queueFiles(files);
  co_return;
}

// Empty while the picture is unknown or still being made; a null pixmap means it was tried and
// failed. value() adds no entry, unlike the lookup in rowPicture.
std::optional<QPixmap> AttachmentQueue::videoPicture(const QString& transaction) const {
  const auto slot = videoPictures_.value(transaction);
  if (!slot || !slot->ready) return std::nullopt;
  return slot->picture;
}

QPixmap AttachmentQueue::rowPicture(const PendingUpload& u) {
  if (isVideo(u.file)) {
    // The reference points into the hash, so nothing may add or erase entries before the return.
    // makeVideoPicture starts running inside the call below, which is why its refresh is posted to
    // the event loop.
    std::shared_ptr<StripPicture>& slot = videoPictures_[u.transaction];
    if (!slot) {
      // Stored before the work starts, so a rebuild in the meantime finds the slot and does not
      // request the frame again.
      slot = std::make_shared<StripPicture>();
      makeVideoPicture(u.file, slot);
    }
    return slot->picture;
  }
  if (!thumbPattern().match(u.file).hasMatch()) return {};
  QImageReader reader(u.file);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  // The size is asked for before any pixels are decoded, so an oversized image is turned away
  // early. The product is 64-bit: 50000 x 50000 is 2.5 billion and would overflow an int.
  if (!size.isValid() || qint64(size.width()) * size.height() > composer::kMaxPixels) return {};
  reader.setScaledSize(size.scaled(kThumb, kThumb, Qt::KeepAspectRatioByExpanding));
  const QImage img = reader.read();
  // The crop keeps the top left corner, unlike coverThumb: 4000x3000 is read as 48x36 and the
  // right 12 columns are cut.
  return img.isNull() ? QPixmap() : QPixmap::fromImage(img.copy(0, 0, kThumb, kThumb));
}

// Holds its own share of the slot, so the result can be written even if rebuild() has since erased
// the row's entry.
QCoro::Task<> AttachmentQueue::makeVideoPicture(QString file, std::shared_ptr<StripPicture> slot) {
  QPointer<AttachmentQueue> self(this);
  // The host makes the first frame, as for the upload.
  QCoro::Task<std::optional<AttachmentPreview>> making = composer::prepareAttachmentPreview(file);
  const std::optional<AttachmentPreview> preview = co_await std::move(making);
  QImage picture;
  if (preview && self) {
    const QByteArray png = preview->png;
    // Decoding runs on a worker thread with a QImage; the QPixmap is made after the co_await, as
    // pixmaps belong to the interface thread.
    QFuture<QImage> decoding = QtConcurrent::run([png] { return coverThumb(png); });
    picture = co_await decoding;
  }
  if (!self) co_return;
  if (!picture.isNull()) slot->picture = QPixmap::fromImage(picture);
  // Set on failure too, so the frame is not tried again while the row exists. The flag changes the
  // signature in rebuild(), which makes the refresh below redraw the rows.
  slot->ready = true;
  // From the event loop: this may end inside the strip's own rebuild.
  QMetaObject::invokeMethod(
      this, [this] { refresh(); }, Qt::QueuedConnection);
}

// Acts only on files this queue created. remove() is true just once per path, so a second call
// does nothing.
void AttachmentQueue::forgetTemporary(const QString& file) {
  if (temporary_.remove(file)) composer::removePrivateFile(file);
}

// Takes the entry out of the strip at once; the session's side depends on how far the upload has
// come.
void AttachmentQueue::remove(const QString& transaction) {
  OrvoSession* s = chat_->session();
  const auto it = std::find_if(queue_.begin(), queue_.end(), [&](const PendingUpload& u) {
    return u.transaction == transaction;
  });
  if (it == queue_.end()) return;
  const QString file = it->file;
  queue_.erase(it);
  failed_.remove(transaction);
  forgetTemporary(file);
  if (s) {
    // For the current file the request is noted before cancelling, and runBatch removes the
    // session's entry when it regains control. A file not in progress is removed directly; one in
    // progress outside this batch is left to the session.
    if (current_ == transaction) {
      removalRequested_.insert(transaction);
      s->cancelUpload(transaction);
    } else if (!s->uploadInProgress(transaction)) {
      s->removeQueuedUpload(transaction);
    }
  }
  chat_->refresh();
}

// Exchanges an entry with the one step places away. Album entries do not move, as their place is
// fixed in the AlbumRef, and a target outside the queue, such as -1 for the first row, does
// nothing.
void AttachmentQueue::move(const QString& transaction, int step) {
  for (int i = 0; i < queue_.size(); ++i) {
    if (queue_[i].transaction != transaction || queue_[i].album) continue;
    const int j = i + step;
    if (j < 0 || j >= queue_.size()) return;
    queue_.swapItemsAt(i, j);
    chat_->refresh();
    return;
  }
}

void AttachmentQueue::cancelBatch() {
  // Set before the upload is cancelled, so runBatch sees a cancellation and not a failure however
  // soon it resumes.
  cancelled_ = true;
  if (current_ && chat_->session()) chat_->session()->cancelUpload(*current_);
  refresh();
}

// Sends one entry, or the whole queue without a transaction. The batch state is cleared again
// after the run because runBatch can return early, for instance when the session is gone, with
// batch_ still set.
QCoro::Task<> AttachmentQueue::sendAttachments(std::optional<QString> transaction) {
  if (queue_.isEmpty() || chat_->busy_) co_return;
  QPointer<AttachmentQueue> self(this);
  // The lambda is no coroutine itself: runBatch takes the transaction by value into its own frame,
  // so the capture need not outlive the call.
  QCoro::Task<> task = chat_->run([this, transaction] { return runBatch(transaction); });
  co_await std::move(task);
  if (self) {
    current_.reset();
    batch_.reset();
    progress_.reset();
    if (chat_->alive()) chat_->refresh();
  }
}

// Works in two passes: the first hands every file to the session, the second makes previews and
// uploads one at a time. A failed file does not stop the others.
QCoro::Task<> AttachmentQueue::runBatch(std::optional<QString> transaction) {
  QPointer<AttachmentQueue> self(this);
  // q is this object under another name, so after each co_await self has to be tested before q is
  // used.
  AttachmentQueue& q = *this;
  QPointer<OrvoSession> s = q.chat_->session();
  if (!s) co_return;
  const Room room = q.chat_->room();
  const bool whole = !transaction.has_value();
  const QList<int> candidates = q.albumCandidates();
  // For a.jpg, b.pdf and c.mp4 the candidates are 0 and 2, which become album places 0 and 1; the
  // pdf goes alone. This precedes the copying into batch, so the copies carry the album.
  if (whole && q.album_ && candidates.size() > 1) {
    const QString albumId = OrvoSession::newTransaction();
    for (int k = 0; k < candidates.size(); ++k)
      q.queue_[candidates[k]].album = AlbumRef{albumId, k};
  }
  // A copy, because remove() may shrink queue_ while an upload is awaited; queued() below tells
  // whether an entry is still wanted.
  QList<PendingUpload> batch;
  for (const auto& u : q.queue_)
    if (whole || u.transaction == *transaction) batch.push_back(u);
  if (batch.isEmpty()) co_return;
  // One upload already in progress calls off the whole run before anything is changed in the
  // session.
  for (const auto& u : batch)
    if (s->uploadInProgress(u.transaction)) co_return;
  for (const auto& u : batch) s->retryUploadNow(u.transaction);
  // Sending a single file leaves the shared caption in its field.
  const QString caption = whole ? q.caption_->text().trimmed() : QString();
  int failures = 0;
  q.cancelled_ = false;
  // A set batch_ is what refresh() takes for a running batch: it shows the progress row and hides
  // the caption.
  q.batch_ = std::make_pair(0, int(batch.size()));
  auto queued = [&q](const QString& txn) {
    return std::any_of(q.queue_.begin(), q.queue_.end(),
                       [&](const PendingUpload& u) { return u.transaction == txn; });
  };
  QHash<QString, QString> copies;
  for (int i = 0; i < batch.size(); ++i) {
    if (!self || !q.chat_->alive() || q.cancelled_ || !s) break;
    const PendingUpload& u = batch[i];
    if (!queued(u.transaction)) continue;
    q.current_ = u.transaction;
    // Clears a request left from an earlier run, which would otherwise withdraw this file again.
    q.removalRequested_.remove(u.transaction);
    q.refresh();
    try {
      // Returns the path of the session's copy, which the second pass uploads in place of u.file.
      const QString copy = s->queueUpload(room, u.file, u.transaction, u.album);
      // The session holds its own copy now.
      q.forgetTemporary(u.file);
      // The caption goes with the batch's first file only. If that file cannot be queued, the text
      // stays in the field.
      if (i == 0 && !caption.isEmpty()) {
        s->setUploadCaption(u.transaction, caption);
        q.caption_->clear();
      }
      if (q.removalRequested_.remove(u.transaction)) {
        s->removeQueuedUpload(u.transaction);
      } else {
        copies.insert(u.transaction, copy);
      }
    } catch (...) {
      // The file stays in queue_ marked as failed; having no entry in copies, it is skipped by the
      // second pass.
      if (!q.removalRequested_.contains(u.transaction)) {
        q.failed_.insert(u.transaction);
        ++failures;
      }
    }
  }
  for (int p = 0; p < batch.size(); ++p) {
    if (!self || !q.chat_->alive() || q.cancelled_ || !s) break;
    const PendingUpload& u = batch[p];
    if (!queued(u.transaction) || !copies.contains(u.transaction)) continue;
    const QString copy = copies.value(u.transaction);
    q.current_ = u.transaction;
    // No value yet means an indeterminate bar until the listener reports for this file.
    q.progress_.reset();
    q.refresh();
    QCoro::Task<std::optional<AttachmentPreview>> making = composer::prepareAttachmentPreview(copy);
    const std::optional<AttachmentPreview> preview = co_await std::move(making);
    if (!self || !s || !q.chat_->alive()) co_return;
    // A removal asked for while the preview was being made is honoured here, before the upload
    // starts.
    if (q.removalRequested_.remove(u.transaction)) {
      s->removeQueuedUpload(u.transaction);
      continue;
    }
    const QString txn = u.transaction;
    // Reports can arrive late: those for a file that is no longer current, or after the queue is
    // gone, are ignored.
    s->setUploadListener(txn, [self, txn](double f) {
      if (self && self->chat_->alive() && self->current_ == txn) {
        self->progress_ = f;
        self->refresh();
      }
    });
    // Kept instead of handled in the catch, since the listener must come off in both outcomes and
    // failQueuedUpload needs the exception.
    std::exception_ptr failure;
    try {
      QCoro::Task<> upload = s->sendAttachment(room, copy, txn, u.album, preview);
      co_await std::move(upload);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!s) co_return;
    s->removeUploadListener(txn);
    if (!failure) {
      // Done before the check on self, so a delivered file leaves the session's queue even if the
      // chat was closed meanwhile.
      s->removeQueuedUpload(txn, true, false);
      if (!self || !q.chat_->alive()) co_return;
      q.removalRequested_.remove(txn);
      q.queue_.removeIf([&](const PendingUpload& e) { return e.transaction == txn; });
      q.batch_ = std::make_pair(p + 1, int(batch.size()));
    } else {
      if (!self) co_return;
      const bool removed = q.removalRequested_.remove(txn);
      // A cancelled or removed upload also ends in an exception but is not a failure. After a
      // cancelled batch the entry stays unmarked and can be sent again; after a removal only the
      // session's entry is left to delete.
      if (!q.cancelled_ && !removed) {
        s->failQueuedUpload(txn, failure);
        q.failed_.insert(txn);
        ++failures;
      }
      if (removed) s->removeQueuedUpload(txn);
    }
    q.refresh();
  }
  if (!self) co_return;
  q.current_.reset();
  if (q.chat_->alive()) {
    if (failures > 0)
      q.chat_->status_ = QStringLiteral("Не отправлено вложений: ") + QString::number(failures) +
                         QStringLiteral(". Повтори отправку рядом с файлом.");
    q.batch_.reset();
    q.progress_.reset();
    q.chat_->load();
  }
}

// Safe to repeat at any time, as it derives the widgets from the current state. The strip stays up
// during a batch even when the queue has emptied.
void AttachmentQueue::refresh() {
  const bool busy = chat_->busy_;
  const bool running = batch_.has_value();
  strip_->setVisible(!queue_.isEmpty() || running);
  caption_->setVisible(!running && !queue_.isEmpty());
  progressRow_->setVisible(running);
  if (running) {
    if (progress_) {
      // Thousandths move the bar more finely than the label: 0.375 sets 375 and reads 38%.
      progressBar_->setRange(0, 1000);
      progressBar_->setValue(int(*progress_ * 1000));
      percent_->setText(QString::number(qRound(*progress_ * 100)) + QLatin1Char('%'));
    } else {
      // A range of 0 to 0 makes QProgressBar show a busy animation without a value.
      progressBar_->setRange(0, 0);
      percent_->clear();
    }
    cancel_->setEnabled(!cancelled_);
  }
  // Offered from two free candidates up, the same threshold at which runBatch forms an album.
  albumChip_->setVisible(!busy && albumCandidates().size() >= 2);
  if (running)
    sendAll_->setText(QStringLiteral("Отправлено ") + QString::number(batch_->first) +
                      QStringLiteral(" из ") + QString::number(batch_->second));
  else
    sendAll_->setText(queue_.size() == 1 ? QStringLiteral("Отправить файл")
                                         : QStringLiteral("Отправить файлы (") +
                                               QString::number(queue_.size()) + QLatin1Char(')'));
  sendAll_->setEnabled(!busy);
  rebuild();
}

void AttachmentQueue::rebuild() {
  OrvoSession* s = chat_->session();
  const bool busy = chat_->busy_;
  // Pictures of rows that left the strip go with them.
  for (auto it = videoPictures_.begin(); it != videoPictures_.end();) {
    const QString& txn = it.key();
    const bool queued = std::any_of(queue_.begin(), queue_.end(),
                                    [&](const PendingUpload& u) { return u.transaction == txn; });
    it = queued ? std::next(it) : videoPictures_.erase(it);
  }
  // Entries already copied into the session's upload queue keep their file.
  QSet<QString> sessionQueued;
  if (s)
    for (const auto& p : s->pendingUploads(chat_->room())) sessionQueued.insert(p.transaction);
  // Everything a row shows has to be in this text, or a change of it would not be drawn. With an
  // empty delivery status, a busy chat and a.png halfway through its upload as t1 give
  // "b|t1/a.png/sc-0.5-|".
  QString signature = busy ? QStringLiteral("b|") : QStringLiteral("-|");
  for (const auto& u : queue_)
    signature +=
        u.transaction + QLatin1Char('/') + u.file + QLatin1Char('/') +
        QLatin1Char(sessionQueued.contains(u.transaction) ? 's' : '-') +
        QLatin1Char(current_ == u.transaction ? 'c' : '-') +
        QLatin1Char(failed_.contains(u.transaction) ? 'f' : '-') +
        (s ? s->uploadDeliveryStatus(u.transaction) : QString()) +
        (current_ == u.transaction && progress_ ? QString::number(*progress_) : QString()) +
        QLatin1Char(videoPicture(u.transaction) ? 'v' : '-') + QLatin1Char('|');
  // Leaving the widgets alone when nothing changed keeps an open menu or a pressed button intact.
  if (signature == shown_) return;
  shown_ = signature;
  // Stops at the stretch. The row may hold the very button whose click led here, so it is hidden
  // now and deleted later; takeAt hands over the layout item but not its widget, so the item is
  // deleted separately.
  while (rows_->count() > 1) {
    QLayoutItem* item = rows_->takeAt(0);
    if (auto* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  const auto& scheme = ui::Theme::scheme();
  for (int i = 0; i < queue_.size(); ++i) {
    const PendingUpload u = queue_[i];
    auto* row = new QWidget(rows_->parentWidget());
    row->setObjectName(QStringLiteral("attachmentRow"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* thumb = plain(QString(), row, "attachmentThumb");
    thumb->setFixedSize(kThumb, kThumb);
    QPixmap picture = rowPicture(u);
    if (picture.isNull())
      picture =
          ui::Icons::icon(isVideo(u.file) ? QStringLiteral("movie") : QStringLiteral("attach_file"),
                          scheme.onSurfaceVariant, 28)
              .pixmap(28, 28);
    thumb->setPixmap(picture);
    thumb->setAlignment(Qt::AlignCenter);
    h->addWidget(thumb);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    const QString name = QFileInfo(u.file).fileName();
    // Created empty because the label's own font metrics are needed to shorten the name. Eliding
    // in the middle keeps the extension visible.
    auto* title = plain(QString(), row, "attachmentName");
    title->setMinimumWidth(10);
    title->setText(title->fontMetrics().elidedText(name, Qt::ElideMiddle, 260));
    texts->addWidget(title);
    if (current_ == u.transaction) {
      auto* bar = new QProgressBar(row);
      bar->setObjectName(QStringLiteral("attachmentProgress"));
      bar->setAccessibleName(QStringLiteral("Загрузка ") + name);
      bar->setTextVisible(false);
      bar->setFixedHeight(4);
      if (progress_) {
        bar->setRange(0, 1000);
        bar->setValue(int(*progress_ * 1000));
      } else {
        bar->setRange(0, 0);
      }
      texts->addWidget(bar);
    } else {
      // A failure noted in this strip takes precedence over the session's own status.
      const QString status = failed_.contains(u.transaction)
                                 ? QStringLiteral("Не удалось отправить")
                             : s ? s->uploadDeliveryStatus(u.transaction)
                                 : QStringLiteral("В очереди");
      auto* sub = plain(status, row, "attachmentStatus");
      sub->setStyleSheet(QStringLiteral("color:%1;").arg(scheme.onSurfaceVariant.name()));
      texts->addWidget(sub);
    }
    h->addLayout(texts, 1);
    // Offered only until the session has its copy, since markup replaces the file in queue_ and
    // would not reach that copy.
    if (markPattern().match(u.file).hasMatch() && !sessionQueued.contains(u.transaction)) {
      auto* mark = tool("brush", QStringLiteral("Разметить фото"), "markAttachment", row);
      mark->setEnabled(!busy);
      // The transaction is captured by value: u ends with this pass of the loop, and the row's
      // index may change before the click.
      connect(mark, &QToolButton::clicked, this, [this, t = u.transaction] { markAttachment(t); });
      h->addWidget(mark);
    }
    auto* order = tool("swap_vert", QStringLiteral("Порядок вложения"), "attachmentOrder", row);
    order->setPopupMode(QToolButton::InstantPopup);
    order->setEnabled(!busy && queue_.size() >= 2 && !u.album);
    auto* menu = new QMenu(order);
    // Only moves that stay inside the queue are listed, so the first row has no upward entry and
    // the last no downward one.
    if (i > 0)
      connect(menu->addAction(QStringLiteral("Выше")), &QAction::triggered, this,
              [this, t = u.transaction] { move(t, -1); });
    if (i + 1 < queue_.size())
      connect(menu->addAction(QStringLiteral("Ниже")), &QAction::triggered, this,
              [this, t = u.transaction] { move(t, 1); });
    order->setMenu(menu);
    h->addWidget(order);
    auto* one = tool("send", QStringLiteral("Отправить этот файл"), "sendAttachment", row);
    one->setEnabled(!busy);
    connect(one, &QToolButton::clicked, this, [this, t = u.transaction] { sendAttachments(t); });
    h->addWidget(one);
    // Stays enabled while the chat is busy, so a file can be taken out during a batch; remove()
    // and runBatch settle that through removalRequested_.
    auto* drop = tool("close", QStringLiteral("Убрать вложение"), "removeAttachment", row);
    connect(drop, &QToolButton::clicked, this, [this, t = u.transaction] { remove(t); });
    h->addWidget(drop);
    rows_->insertWidget(i, row);
  }
}

}  // namespace kiv
