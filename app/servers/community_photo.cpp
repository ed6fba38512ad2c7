/*
 * Turns a picked picture file into a small square PNG, decodes photo bytes received from others,
 * and lets a user change a room's photo. Received bytes go from an avatar widget to one shared
 * cache, which decodes them on the thread pool and signals the widgets waiting for that key. A
 * pick runs in the dialog, which only collects the new bytes. The closing coroutine checks the
 * right first, then shows the dialog, and sends the bytes to the session only after an accepted
 * change.
 */
#include "servers/community_photo.h"
#include "servers/dialog_parts.h"

#include <QBoxLayout>
#include <QBuffer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "servers/group_input.h"
#include "session/session_errors.h"
#include "ui/panels.h"
#include "ui/theme.h"

namespace kiv::servers {

// Keeps the aspect ratio and also enlarges small pictures: 1000 × 500 gives 800 × 400, and 300 ×
// 1200 gives 400 × 1600. A side of zero or less gives an invalid size.
QSize pickDecodeSize(QSize original) {
  if (original.width() <= 0 || original.height() <= 0) return {};
  const double w = original.width();
  const double h = original.height();
  // Narrower than high: the width becomes 400; wider or square: the height.
  if (w < h) return {400, static_cast<int>(std::lround(h * 400.0 / w))};
  return {static_cast<int>(std::lround(w * 400.0 / h)), 400};
}

std::optional<QByteArray> photoFromFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // The size is checked before anything is read.
  if (file.size() > kMaxPhotoFileBytes) return std::nullopt;
  // Asking for one byte past the limit reveals a file that is larger than its reported size, for
  // example one still growing.
  const QByteArray data = file.read(kMaxPhotoFileBytes + 1);
  if (data.size() > kMaxPhotoFileBytes || data.isEmpty()) return std::nullopt;
  QBuffer buffer;
  buffer.setData(data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return std::nullopt;
  // Widened before multiplying: 50000 × 50000 is 2.5 billion, more than an int holds.
  if (static_cast<qint64>(size.width()) * size.height() > kMaxPhotoPixels) return std::nullopt;
  // Must be set before read(), so the frame already arrives at the reduced size.
  reader.setScaledSize(pickDecodeSize(size));
  const QImage frame = reader.read();
  if (frame.isNull()) return std::nullopt;
  const int side = std::min(frame.width(), frame.height());
  // An 800 × 400 frame gives side 400 at x 200, y 0, so 200 columns are dropped on each side.
  const QRect square((frame.width() - side) / 2, (frame.height() - side) / 2, side, side);
  QImage out(kPhotoSide, kPhotoSide, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, which would show through the transparent parts of the
  // picture.
  out.fill(Qt::transparent);
  {
    // The block ends the painter before the image is saved.
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect(0, 0, kPhotoSide, kPhotoSide), frame, square);
  }
  QByteArray png;
  QBuffer sink(&png);
  sink.open(QIODevice::WriteOnly);
  if (!out.save(&sink, "PNG") || png.isEmpty()) return std::nullopt;
  return png;
}

QImage decodeReceivedPhoto(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return {};
  // Checked before read(), so a small file declaring huge dimensions is refused without allocating
  // its pixels.
  if (static_cast<qint64>(size.width()) * size.height() > kMaxReceivedPixels) return {};
  return reader.read();
}

ReceivedPhotos& ReceivedPhotos::instance() {
  static ReceivedPhotos photos;
  return photos;
}

std::optional<QImage> ReceivedPhotos::find(const QByteArray& bytes) const {
  auto it = done_.constFind(bytes);
  if (it == done_.constEnd()) return std::nullopt;
  return *it;
}

// For a cached picture `ready` runs before this call returns, so the caller must have its own
// state in place first. Otherwise it waits for the decoded signal.
void ReceivedPhotos::request(const QByteArray& bytes, QObject* receiver,
                             std::function<void()> ready) {
  if (done_.contains(bytes)) {
    if (ready) ready();
    return;
  }
  if (ready && receiver) {
    // The slot needs its own connection to drop it, but that exists only once connect() returns,
    // hence the shared holder. The signal reaches every waiter, so each compares the key, and
    // disconnecting makes the callback run once.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection =
        connect(this, &ReceivedPhotos::decoded, receiver, [bytes, ready, connection](QByteArray k) {
          if (k != bytes) return;
          QObject::disconnect(*connection);
          ready();
        });
  }
  // Checked after connecting, so a second request for the same bytes shares the running decode and
  // is still told.
  if (running_.contains(bytes)) return;
  running_.insert(bytes);
  auto* watcher = new QFutureWatcher<QImage>(this);
  connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, bytes] {
    running_.remove(bytes);
    // A handful of small photos per server: the cache stays small.
    if (done_.size() > 512) done_.clear();
    // Stored before the signal, because the callbacks look the picture up at once. A refused photo
    // is stored as a null image and so is not decoded again.
    done_.insert(bytes, watcher->result());
    watcher->deleteLater();
    emit decoded(bytes);
  });
  // Set after connecting to finished, so that a quick decode is not missed. The worker touches
  // only its copy of the bytes; both containers are changed in the watcher's slot, on this
  // object's thread, so they need no lock.
  watcher->setFuture(QtConcurrent::run([bytes] { return decodeReceivedPhoto(bytes); }));
}

CommunityAvatar::CommunityAvatar(QString name, std::optional<QByteArray> photo, double radius,
                                 QWidget* parent)
    : QWidget(parent), name_(std::move(name)), radius_(radius) {
  setFixedSize(sizeHint());
  setPhoto(std::move(photo));
}

QSize CommunityAvatar::sizeHint() const {
  // Rounded up so a fractional radius is not clipped: 10.25 gives 21.
  const int d = static_cast<int>(std::ceil(radius_ * 2));
  return {d, d};
}

void CommunityAvatar::setPhoto(std::optional<QByteArray> photo) {
  if (photo && photo->isEmpty()) photo.reset();
  photo_ = std::move(photo);
  pixmap_ = QPixmap();
  update();
  if (!photo_) return;
  QPointer<CommunityAvatar> self(this);
  const QByteArray bytes = *photo_;
  ReceivedPhotos::instance().request(bytes, this, [self, bytes] {
    // The photo may have been replaced while this one was decoding; a late result for the old
    // bytes is ignored.
    if (self && self->photo_ == bytes) self->take();
  });
}

void CommunityAvatar::take() {
  if (!photo_) return;
  const std::optional<QImage> image = ReceivedPhotos::instance().find(*photo_);
  if (image && !image->isNull()) pixmap_ = QPixmap::fromImage(*image);
  update();
}

void CommunityAvatar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  ui::ProfileAvatar::paint(p, QRectF(rect()), name_, pixmap_);
}

CommunityAvatarDialog::CommunityAvatarDialog(const Room& room, QWidget* parent)
    : QDialog(parent), image_(room.avatar) {
  if (image_ && image_->isEmpty()) image_.reset();
  setObjectName(QStringLiteral("communityAvatar"));
  setWindowTitle(room.server ? QStringLiteral("Фото сервера") : QStringLiteral("Фото группы"));
  setModal(true);
  setMinimumWidth(320);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 18, 20, 16);
  column->setSpacing(12);
  addHeading(column, windowTitle(), this);
  preview_ = new CommunityAvatar(room.name, image_, 56, this);
  preview_->setObjectName(QStringLiteral("avatarPreview"));
  column->addWidget(preview_, 0, Qt::AlignHCenter);
  errorLabel_ = new QLabel(this);
  errorLabel_->setObjectName(QStringLiteral("avatarError"));
  errorLabel_->setTextFormat(Qt::PlainText);
  errorLabel_->setWordWrap(true);
  errorLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(ui::Theme::scheme().error.name()));
  column->addWidget(errorLabel_);
  auto* choices = new QHBoxLayout();
  pick_ = new QPushButton(QStringLiteral("Выбрать фото"), this);
  pick_->setObjectName(QStringLiteral("pickPhoto"));
  connect(pick_, &QPushButton::clicked, this, [this] { pick(); });
  choices->addWidget(pick_);
  remove_ = new QPushButton(QStringLiteral("Убрать фото"), this);
  remove_->setObjectName(QStringLiteral("removePhoto"));
  connect(remove_, &QPushButton::clicked, this, &CommunityAvatarDialog::removePhoto);
  choices->addWidget(remove_);
  column->addLayout(choices);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
  cancel->setObjectName(QStringLiteral("avatarCancel"));
  ui::setButtonKind(cancel, ui::ButtonKind::text);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel);
  save_ = new QPushButton(QStringLiteral("Сохранить"), this);
  save_->setObjectName(QStringLiteral("avatarSave"));
  ui::setButtonKind(save_, ui::ButtonKind::filled);
  // Accepting only closes the dialog; showCommunityAvatar stores the result.
  connect(save_, &QPushButton::clicked, this, [this] {
    if (changed_ && !busy_) accept();
  });
  buttons->addWidget(save_);
  column->addLayout(buttons);
  ui::Theme::apply(this);
  refresh();
}

void CommunityAvatarDialog::removePhoto() {
  if (busy_ || !image_) return;
  image_.reset();
  // No image together with this flag means "remove the photo"; without the flag it means nothing
  // was changed.
  changed_ = true;
  refresh();
}

// busy_ stays set across both waits, which blocks a second pick, removal and saving. The dialog
// can be destroyed during either wait, so `self` is tested before any member is touched again.
QCoro::Task<> CommunityAvatarDialog::pick() {
  if (busy_) co_return;
  QPointer<CommunityAvatarDialog> self(this);
  busy_ = true;
  error_.reset();
  refresh();
  auto* files = new QFileDialog(this, QStringLiteral("Выбрать фото"));
  files->setObjectName(QStringLiteral("photoFiles"));
  files->setFileMode(QFileDialog::ExistingFile);
  files->setNameFilter(QStringLiteral("Изображения (*.png *.jpg *.jpeg *.gif *.bmp *.webp)"));
  files->setOption(QFileDialog::DontUseNativeDialog);
  files_ = files;
  co_await waitForDialog(files);
  if (!self) co_return;
  QString path;
  if (files_ && files_->result() == QDialog::Accepted && !files_->selectedFiles().isEmpty())
    path = files_->selectedFiles().first();
  if (files_) files_->deleteLater();
  files_ = nullptr;
  // A cancelled choice leaves the path empty and the current image as it was.
  if (!path.isEmpty()) {
    // Reading, decoding and scaling run on the thread pool.
    QFuture<std::optional<QByteArray>> work =
        QtConcurrent::run([path] { return photoFromFile(path); });
    const std::optional<QByteArray> png = co_await work;
    if (!self) co_return;
    if (png) {
      image_ = *png;
      changed_ = true;
      preview_->setPhoto(image_);
    } else {
      // photoFromFile gives the same empty result for each failure, so one text covers them all.
      // The earlier image and changed_ stay.
      error_ = QStringLiteral("Выбери читаемое фото до 10 МБ и 40 Мп.");
    }
  }
  busy_ = false;
  refresh();
}

void CommunityAvatarDialog::refresh() {
  // An already decoded photo is set again within this call, before the repaint, so the letter does
  // not flash.
  preview_->setPhoto(image_);
  errorLabel_->setVisible(error_.has_value());
  errorLabel_->setText(errorText());
  pick_->setEnabled(!busy_);
  remove_->setVisible(image_.has_value());
  remove_->setEnabled(!busy_);
  save_->setEnabled(changed_ && !busy_);
  keepEnterInFields(this);
}

// The room is taken by value because the coroutine uses it after suspending. The widget and
// session may vanish meanwhile, so the guards are tested again after the waits.
QCoro::Task<> showCommunityAvatar(QWidget* context, OrvoSession* session, Room room) {
  QPointer<QWidget> screen(context);
  QPointer<OrvoSession> guard(session);
  if (!screen || !guard) co_return;
  const GroupInfo info = co_await guard->groupInfo(room);
  if (!screen || !guard) co_return;
  if (!info.canEditAvatar)
    throw UserMessageError(QStringLiteral("Менять фото могут участники с правом редактирования."),
                           QStringLiteral("avatar"));
  QPointer<CommunityAvatarDialog> dialog = new CommunityAvatarDialog(room, screen->window());
  co_await waitForDialog(dialog);
  if (!dialog) co_return;
  const bool saved = dialog->result() == QDialog::Accepted && dialog->changed();
  // Copied, since image() returns a reference into the dialog, which is about to be deleted.
  const std::optional<QByteArray> bytes = dialog->image();
  dialog->hide();
  dialog->deleteLater();
  if (!saved || !guard) co_return;
  co_await guard->setCommunityAvatar(room, bytes);
}

}  // namespace kiv::servers
