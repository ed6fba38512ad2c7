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

QImage decodeBounded(const QByteArray& bytes, int longerSide) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > kMaxPixels)
    return {};
  QSize target = size;
  if (std::max(size.width(), size.height()) > longerSide)
    target = size.scaled(longerSide, longerSide, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
  if (target != size) reader.setScaledSize(target);
  QImage image = reader.read();
  if (!image.isNull() && image.size() != target)
    image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return image;
}

std::optional<AttachmentPreview> makeChatPreview(const QByteArray& bytes) {
  const QImage image = decodeBounded(bytes, kPreviewSide);
  if (image.isNull()) return std::nullopt;
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  if (!image.save(&out, "PNG") || png.isEmpty()) return std::nullopt;
  AttachmentPreview p;
  p.width = image.width();
  p.height = image.height();
  p.png = png;
  return p;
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
