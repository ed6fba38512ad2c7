#include "composer/media_preview.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace kiv::composer {

ImageCheck checkImage(QIODevice* device) {
  QImageReader reader(device);
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return ImageCheck::undecodable;
  if (qint64(size.width()) * size.height() > kMaxPixels) return ImageCheck::tooLarge;
  return ImageCheck::ok;
}

std::optional<AttachmentPreview> makeChatPreview(const QByteArray& bytes) {
  return decodeImagePreview(bytes);
}

QCoro::Task<std::optional<AttachmentPreview>> prepareAttachmentPreview(QString file) {
  static const QRegularExpression images(QStringLiteral(R"(\.(jpe?g|png|webp|gif)$)"));
  const QString lower = file.toLower();
  const bool video = lower.endsWith(QStringLiteral(".mp4"));
  if (!video && !images.match(lower).hasMatch()) co_return std::nullopt;
  // Up to 10 MiB from disk: read off the interface thread.
  QFuture<std::optional<QByteArray>> reading =
      QtConcurrent::run([file]() -> std::optional<QByteArray> {
        QFile f(file);
        if (f.size() > kMaxPreviewFile || !f.open(QIODevice::ReadOnly)) return std::nullopt;
        QByteArray read = f.read(kMaxPreviewFile + 1);
        // A file that grew past the limit since it was measured.
        if (read.size() > kMaxPreviewFile) return std::nullopt;
        return read;
      });
  std::optional<QByteArray> content = co_await reading;
  if (!content) co_return std::nullopt;
  QByteArray bytes = std::move(*content);
  // Images decode here; a video's first frame comes from the host.
  QCoro::Task<std::optional<AttachmentPreview>> making =
      kiv::makeChatPreview(std::move(bytes), video);
  co_return co_await std::move(making);
}

}  // namespace kiv::composer
