#pragma once

#include <QString>

namespace kiv {

// A file name for saving an attachment, safe on every desktop file system:
// no reserved or control characters, no direction overrides that could
// disguise the extension, no trailing dots or spaces; "Вложение" when
// nothing is left.
QString attachmentName(const QString& body);

}  // namespace kiv
