#pragma once

// Preview pictures of images and videos in a chat: made from a file's bytes
// (images decoded here, off the interface thread; a video's first frame from
// the desktop host), and cached per chat view.

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "kiv/embedding/value.h"
#include "session/models.h"
#include "session/outbox.h"

namespace kiv {

class OrvoSession;

// Longer side at most 360 pixels; the same record an upload carries.
using ChatPreview = AttachmentPreview;

inline constexpr int kPreviewSide = 360;
// Larger images are not decoded at all: the check is on the header.
inline constexpr qint64 kMaxPreviewPixels = 40'000'000;

// An image's preview, decoded at the target size (first frame only); none
// for what cannot be decoded or states absurd dimensions. Blocking: call it
// off the interface thread.
std::optional<ChatPreview> decodeImagePreview(const QByteArray& bytes);
// A video's preview from the host's answer to "frame" on kiv/media-preview.
std::optional<ChatPreview> previewFromFrame(const embedding::Value& answer);

// The bytes start like a GIF file (87a or 89a) whose logical screen is not
// empty and at most 4,000,000 pixels.
bool supportedGif(const QByteArray& bytes);
// Width over height as the header states them; only for supported GIFs.
double gifAspectRatio(const QByteArray& bytes);

// Never fails: none when no preview can be made.
QCoro::Task<std::optional<ChatPreview>> makeChatPreview(QByteArray bytes, bool video);

// One preview load, shared by everyone who asks for the same message.
class PreviewLoad : public QObject {
  Q_OBJECT

 public:
  bool isReady() const { return ready_; }
  const std::optional<ChatPreview>& value() const { return value_; }
  void resolve(std::optional<ChatPreview> value);

 signals:
  void ready();

 private:
  bool ready_ = false;
  std::optional<ChatPreview> value_;
};

// One chat view's previews: the 48 most recently used messages, loaded one
// at a time in the order they were first asked for.
class ChatPreviewCache : public QObject {
  Q_OBJECT

 public:
  static constexpr int kCapacity = 48;
  using Maker = std::function<QCoro::Task<std::optional<ChatPreview>>(QByteArray, bool)>;

  explicit ChatPreviewCache(QObject* parent = nullptr);
  ~ChatPreviewCache() override;

  // The message must have an event id.
  std::shared_ptr<PreviewLoad> get(OrvoSession& session, const Room& room,
                                   const ChatMessage& message);
  void close();
  bool contains(const QString& eventId) const { return index_.contains(eventId); }
  // Test hook: what makes a preview from a whole file.
  void setMaker(Maker maker) { maker_ = std::move(maker); }

 private:
  struct Job {
    QPointer<OrvoSession> session;
    Room room;
    QString key;
    std::optional<ChatAttachment> attachment;
    std::shared_ptr<PreviewLoad> load;
  };
  QCoro::Task<> pump();
  QCoro::Task<std::optional<ChatPreview>> run(Job job);
  void touch(const QString& key);

  QList<QString> order_;  // least recently used first
  QHash<QString, std::shared_ptr<PreviewLoad>> index_;
  QList<Job> queue_;
  bool running_ = false;
  bool closed_ = false;
  Maker maker_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kiv
