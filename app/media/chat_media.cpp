/*
 * Makes small preview pictures from attachment bytes and caches them for a chat view. Images are
 * decoded on a worker thread and video frames come from the host over a method channel; both are
 * stored as PNG by encodePreview. ChatPreviewCache::get returns a shared PreviewLoad at once and
 * queues a job, pump takes the jobs one after another, and run fetches a stored preview or else
 * the whole file. Errors end as a load without a value. order_ and index_ hold the same keys, and
 * alive_ lets suspended coroutines notice that the cache is gone.
 */
#include "media/chat_media.h"

#include <algorithm>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include "kiv/embedding/method_channel.h"
#include "session/orvo_session.h"
#include "settings/windows_desktop.h"

namespace kiv {

namespace {

// The result holds its own PNG bytes, so the picture may borrow its pixels from the caller. Note
// the field order of the record: height comes before width.
std::optional<ChatPreview> encodePreview(const QImage& picture, std::optional<qint64> durationMs) {
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  if (picture.isNull() || !picture.save(&out, "PNG") || png.isEmpty()) return std::nullopt;
  return ChatPreview{durationMs, picture.height(), png, picture.width()};
}

// The host may send a number in 32 or 64 bits; both are widened, and another type counts as
// missing.
std::optional<qint64> integer(const embedding::ValueMap& map, const char* key) {
  const auto it = map.find(embedding::Value(key));
  if (it == map.end()) return std::nullopt;
  if (const auto* v = it->second.getIf<std::int32_t>()) return *v;
  if (const auto* v = it->second.getIf<std::int64_t>()) return *v;
  return std::nullopt;
}

}  // namespace

namespace {

// Reads two little-endian 16-bit numbers at offsets 6 and 8: the bytes 64 and 1 give 64 + 256 * 1
// = 320. The caller must have checked that there are ten bytes.
std::pair<int, int> gifScreen(const QByteArray& bytes) {
  const auto at = [&](int i) { return int(quint8(bytes[i])); };
  return {at(6) + 256 * at(7), at(8) + 256 * at(9)};
}

}  // namespace

bool supportedGif(const QByteArray& bytes) {
  if (bytes.size() < 10) return false;
  if (!bytes.startsWith("GIF87a") && !bytes.startsWith("GIF89a")) return false;
  const auto [width, height] = gifScreen(bytes);
  // Multiplied in 64 bits, since 65535 * 65535 does not fit an int. 2000 x 2000 is just accepted,
  // 2001 x 2000 is not.
  return width > 0 && height > 0 && qint64(width) * height <= 4'000'000;
}

// Answers 1 for short input or a zero height, so there is no division by zero.
double gifAspectRatio(const QByteArray& bytes) {
  if (bytes.size() < 10) return 1;
  const auto [width, height] = gifScreen(bytes);
  return height > 0 ? double(width) / height : 1;
}

std::optional<ChatPreview> decodeImagePreview(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Phone photos are stored sideways with an orientation tag: the preview is
  // upright, so the target is worked out on the turned size and the decoder
  // scales the stored one.
  reader.setAutoTransform(true);
  // This bit is also set in the 270 degree turn and in the mirrored quarter turns, so it covers
  // every orientation that swaps the sides.
  const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
  // Dimensions from the header only: a peer's file stating absurd ones is
  // refused before a pixel is decoded.
  const QSize stored = reader.size();
  if (!stored.isValid() || stored.isEmpty()) return std::nullopt;
  const QSize size = turned ? stored.transposed() : stored;
  if (qint64(size.width()) * size.height() > kMaxPreviewPixels) return std::nullopt;
  // The longer side becomes at most 360 and smaller pictures are not enlarged. A photo stored as
  // 4000 x 3000 and turned counts as 3000 x 4000, which gives 270 x 360; the decoder is then asked
  // for 360 x 270. The shorter side is kept at 1 or more for very narrow pictures.
  QSize target;
  if (size.width() >= size.height()) {
    const int w = std::clamp(size.width(), 1, kPreviewSide);
    target = QSize(w, std::max(1, int(qint64(size.height()) * w / size.width())));
  } else {
    const int h = std::clamp(size.height(), 1, kPreviewSide);
    target = QSize(std::max(1, int(qint64(size.width()) * h / size.height())), h);
  }
  reader.setScaledSize(turned ? target.transposed() : target);
  const QImage frame = reader.read();  // the first frame of an animation
  return encodePreview(frame, std::nullopt);
}

std::optional<ChatPreview> previewFromFrame(const embedding::Value& answer) {
  const auto* map = answer.getIf<embedding::ValueMap>();
  if (!map) return std::nullopt;
  const auto width = integer(*map, "width");
  const auto height = integer(*map, "height");
  const auto duration = integer(*map, "durationMs");
  const auto rgba = map->find(embedding::Value("rgba"));
  if (!width || !height || !duration || rgba == map->end()) return std::nullopt;
  const auto* pixels = rgba->second.getIf<embedding::Bytes>();
  if (!pixels) return std::nullopt;
  // Checked before the multiplication below, which is thereby limited to 360 * 360 * 4 and cannot
  // overflow.
  if (*width <= 0 || *width > kPreviewSide || *height <= 0 || *height > kPreviewSide)
    return std::nullopt;
  // QImage reads width * height * 4 bytes from the buffer without knowing its length, so the
  // length must match exactly.
  if (qint64(pixels->size()) != *width * *height * 4) return std::nullopt;
  const QImage picture(pixels->data(), int(*width), int(*height), int(*width * 4),
                       QImage::Format_RGBA8888);
  return encodePreview(picture, duration);
}

namespace {

QCoro::Task<std::optional<ChatPreview>> videoPreview(QByteArray bytes) {
  embedding::Messenger* messenger = WindowsDesktop::messenger();
  if (!messenger) co_return std::nullopt;
  // Shared with the callback, so that a reply arriving after this coroutine has gone still has a
  // valid object to resolve.
  auto answer = std::make_shared<PreviewLoad>();
  embedding::MethodChannel channel(*messenger, "kiv/media-preview");
  channel.invokeMethod(
      "frame", embedding::Value(embedding::Bytes(bytes.begin(), bytes.end())),
      [answer](const embedding::MethodResponse& response) {
        answer->resolve(response.isSuccess() ? previewFromFrame(response.value) : std::nullopt);
      });
  // The reply may arrive during invokeMethod itself; waiting for a signal already emitted would
  // never end.
  if (!answer->isReady()) co_await qCoro(answer.get(), &PreviewLoad::ready);
  co_return answer->value();
}

}  // namespace

QCoro::Task<std::optional<ChatPreview>> makeChatPreview(QByteArray bytes, bool video) {
  if (video) co_return co_await videoPreview(std::move(bytes));
  // Started apart from the wait: g++ 12 destroys a capturing lambda inside
  // a co_await expression twice.
  QFuture<std::optional<ChatPreview>> decoding =
      QtConcurrent::run([bytes = std::move(bytes)] { return decodeImagePreview(bytes); });
  co_return co_await decoding;
}

// The first answer wins. Value and flag are set before the signal, so its receivers can read them.
void PreviewLoad::resolve(std::optional<ChatPreview> value) {
  if (ready_) return;
  value_ = std::move(value);
  ready_ = true;
  emit ready();
}

ChatPreviewCache::ChatPreviewCache(QObject* parent) : QObject(parent), maker_(makeChatPreview) {}

// Waiting loads are resolved first; then the flag, shared with suspended coroutines, tells them
// not to touch the members.
ChatPreviewCache::~ChatPreviewCache() {
  close();
  *alive_ = false;
}

void ChatPreviewCache::touch(const QString& key) {
  order_.removeOne(key);
  order_.append(key);
}

// Asking again for a cached message returns the same load, even one that ended without a value, so
// a failed preview is not tried again until its key has been evicted.
std::shared_ptr<PreviewLoad> ChatPreviewCache::get(OrvoSession& session, const Room& room,
                                                   const ChatMessage& message) {
  const QString key = message.id.value_or(QString());
  if (const auto it = index_.constFind(key); it != index_.constEnd()) {
    touch(key);
    return *it;
  }
  auto load = std::make_shared<PreviewLoad>();
  if (closed_) {
    load->resolve(std::nullopt);
    return load;
  }
  index_.insert(key, load);
  order_.append(key);
  // The 49th key pushes out the least recently used one. Holders keep their load, but if its job
  // is still queued, run answers none for it.
  if (order_.size() > kCapacity) index_.remove(order_.takeFirst());
  queue_.append(Job{&session, room, key, message.attachment, load});
  if (!running_) pump();
  return load;
}

void ChatPreviewCache::close() {
  closed_ = true;
  order_.clear();
  index_.clear();
  // Queued loads answer none without fetching; a running one finishes.
  const QList<Job> waiting = std::exchange(queue_, {});
  // The jobs were moved out of queue_ beforehand, because resolve emits a signal whose receivers
  // may call back into the cache.
  for (const Job& job : waiting) job.load->resolve(std::nullopt);
}

QCoro::Task<> ChatPreviewCache::pump() {
  running_ = true;
  const auto alive = alive_;
  while (*alive && !queue_.isEmpty()) {
    Job job = queue_.takeFirst();
    // Kept apart, as job is moved into run and the load must be resolved even if that throws.
    auto load = job.load;
    std::optional<ChatPreview> value;
    try {
      value = co_await run(std::move(job));
    } catch (...) {
      value = std::nullopt;
    }
    load->resolve(std::move(value));
  }
  if (*alive) running_ = false;
}

QCoro::Task<std::optional<ChatPreview>> ChatPreviewCache::run(Job job) {
  const auto alive = alive_;
  // False once the key was evicted or belongs to a newer load. *alive must be tested first, as the
  // rest reads members.
  const auto current = [&] {
    return *alive && !closed_ && index_.value(job.key) == job.load && job.session;
  };
  if (!current() || !job.attachment) co_return std::nullopt;
  const ChatAttachment attachment = *job.attachment;
  // A stored preview saves fetching the whole file. If it is empty or its download fails, the file
  // is used after all.
  if (attachment.hasPreview) {
    std::optional<QByteArray> stored;
    try {
      stored = co_await job.session->downloadPreview(job.room, job.key);
    } catch (...) {
      stored.reset();
    }
    if (stored && !stored->isEmpty()) {
      co_return ChatPreview{attachment.durationMs, int(attachment.height.value_or(0)), *stored,
                            int(attachment.width.value_or(0))};
    }
  }
  if (!current()) co_return std::nullopt;
  const QByteArray file = co_await job.session->downloadAttachment(job.room, job.key);
  // Eviction no longer matters here: the file has already been fetched, and those who hold the
  // load still get its picture.
  if (!*alive || closed_) co_return std::nullopt;
  co_return co_await maker_(file, attachment.video);
}

}  // namespace kiv
