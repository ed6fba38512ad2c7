#pragma once

// Small PNG pictures that stand for images and videos in a chat: made just
// before an upload so the worker stores them with the attachment. Every failure is no
// preview. Images are measured before any pixel is decoded.

#include <optional>

#include <QByteArray>
#include <QImage>
#include <QString>

#include "media/chat_media.h"
#include "session/outbox.h"

class QIODevice;

namespace kiv::composer {

inline constexpr qint64 kMaxPreviewFile = 10'485'760;
// The chat's own preview limits hold for what is sent too.
inline constexpr qint64 kMaxPixels = kMaxPreviewPixels;

enum class ImageCheck { ok, undecodable, tooLarge };

// Reads only the image's header.
ImageCheck checkImage(QIODevice* device);

// The preview of an image held in memory.
std::optional<AttachmentPreview> makeChatPreview(const QByteArray& bytes);

// The preview of a local file about to be uploaded: an image decoded here, a
// video's first frame from the host.
QCoro::Task<std::optional<AttachmentPreview>> prepareAttachmentPreview(QString file);

}  // namespace kiv::composer
