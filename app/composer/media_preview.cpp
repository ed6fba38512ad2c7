#include "composer/media_preview.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QRegularExpression>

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
  QFile f(file);
  if (f.size() > kMaxPreviewFile || !f.open(QIODevice::ReadOnly)) co_return std::nullopt;
  QByteArray bytes = f.readAll();
  f.close();
  // Images decode here; a video's first frame comes from the host.
  QCoro::Task<std::optional<AttachmentPreview>> making =
      kiv::makeChatPreview(std::move(bytes), video);
  co_return co_await std::move(making);
}

}  // namespace kiv::composer
