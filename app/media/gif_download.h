#pragma once

// GIF files and preview pictures of the outside catalogue, fetched by the
// app itself from the catalogue's static media hosts over https. Each
// download has its own client, does not follow redirects, and is limited in
// time and size before anything is decoded.

#include <chrono>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

#include "media/chat_media.h"

namespace kiv::gif {

inline constexpr qint64 kMaxGifBytes = 8 * 1024 * 1024;
inline constexpr qint64 kMaxGifPixels = 4'000'000;
inline constexpr qint64 kMaxPreviewBytes = 2 * 1024 * 1024;

// The header checks are the chat's own (media/chat_media.h).
using kiv::gifAspectRatio;
using kiv::supportedGif;

// "GIF недоступна", "GIF слишком большая" or "Некорректная GIF".
class GifLoadError : public std::runtime_error {
 public:
  explicit GifLoadError(const QString& text)
      : std::runtime_error(text.toStdString()), text_(text) {}
  const QString& text() const { return text_; }

 private:
  QString text_;
};

// A connection failure or a time limit, passed on as it is.
class GifNetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FetchLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(8);
  std::chrono::milliseconds response = std::chrono::seconds(10);
  std::chrono::milliseconds stall = std::chrono::seconds(10);
};

// One GET of `address` that must answer 200 with `mediaType` and at most
// `maxBytes`, declared and read. Fails with GifLoadError or GifNetworkError.
// When `owner` is destroyed first, the connection is dropped at once and the
// download fails with GifNetworkError.
QCoro::Task<QByteArray> fetchMedia(QUrl address, QByteArray mediaType, qint64 maxBytes,
                                   FetchLimits limits = {}, const QObject* owner = nullptr);

// The GIF file at a checked catalogue address; its bytes pass supportedGif.
QCoro::Task<QByteArray> readAnimation(QUrl address, FetchLimits limits = {},
                                      const QObject* owner = nullptr);

}  // namespace kiv::gif
