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

std::optional<AttachmentPreview> prepareAttachmentPreview(const QString& file) {
  static const QRegularExpression images(QStringLiteral(R"(\.(jpe?g|png|webp|gif)$)"));
  const QString lower = file.toLower();
  // Video frames come from the host's media-preview channel.
  if (lower.endsWith(QStringLiteral(".mp4"))) return std::nullopt;
  if (!images.match(lower).hasMatch()) return std::nullopt;
  QFile f(file);
  if (f.size() > kMaxPreviewFile || !f.open(QIODevice::ReadOnly)) return std::nullopt;
  return makeChatPreview(f.readAll());
}

}  // namespace kiv::composer
