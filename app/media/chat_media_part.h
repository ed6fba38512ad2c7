#pragma once

// The chat view's media: the media bubbles of the message list (one tile,
// or an album grid of up to four), what the tiles' actions do, the preview
// cache, the download queue, and opening the media viewer and the
// attachments gallery. It draws into the timeline's media boxes.

#include <functional>
#include <optional>

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "chat/timeline_view.h"
#include "media/chat_media_tile.h"
#include "session/models.h"

class QWidget;

namespace kiv {

class ChatDownloads;
class ChatPreviewCache;
class KlipyChatGif;
class OrvoChatState;

class ChatMediaPart : public QObject, public TimelineMedia {
  Q_OBJECT

 public:
  static constexpr double kGap = 3;

  ChatMediaPart(OrvoChatState* chat, QWidget* downloadPlace);
  ~ChatMediaPart() override;

  // Fills in a visual entry's media: its items, caption and revision.
  void describe(TimelineEntry& entry, const ChatMessage& message, const QList<ChatMessage>* album);
  // A message that is a GIF address (or a catalogue share with its media
  // address): the GIF is fetched once per bubble and plays in its box.
  void describeGif(TimelineEntry& entry, const ChatMessage& message, const QUrl& address);
  KlipyChatGif* gif(const QString& bubbleKey) const { return gifs_.value(bubbleKey); }
  // A press or a secondary click on a media box.
  void activate(const QString& key, const QString& value, bool menu, const QPoint& globalPos);
  void action(const QString& bubbleKey, const QString& itemKey, ChatMediaAction action);

  QCoro::Task<> openMedia(ChatMessage message,
                          std::optional<QList<ChatMessage>> album = std::nullopt);
  QCoro::Task<> openAttachments(QString kind = QStringLiteral("all"));
  QCoro::Task<> downloadFile(ChatMessage message);
  QCoro::Task<> saveAttachment(QString name, QByteArray bytes);

  // The entry to outline for a highlighted message: a media bubble's key
  // for any of its items, none for a GIF; other messages as they are.
  std::optional<QString> outlined(const std::optional<QString>& id) const;

  void refresh();
  void detach();

  ChatDownloads* downloads() const { return downloads_; }
  ChatPreviewCache* previews() const { return previews_; }
  ChatMediaTile* tile(const QString& itemKey) const { return tiles_.value(itemKey); }
  // The album grid's cells within a box of width W.
  static QList<QRectF> cells(int count, const QRectF& box);
  static double albumHeight(int count, double width);
  // Where a bubble's media box was last painted, in the timeline
  // viewport's coordinates; tests aim their clicks with it.
  std::optional<QRectF> paintedBox(const QString& bubbleKey) const {
    const auto it = painted_.constFind(bubbleKey);
    return it == painted_.constEnd() ? std::nullopt : std::optional(*it);
  }
  // The items of a bubble in the order shown; empty when unknown.
  QList<ChatMessage> items(const QString& bubbleKey) const;

  // TimelineMedia.
  QSizeF mediaSize(const QString& key, double available) override;
  void paintMedia(QPainter& p, const QString& key, const QRectF& box,
                  const QString& hovered) override;
  QString mediaHit(const QString& key, const QRectF& box, const QPointF& point) override;
  QString mediaToolTip(const QString& key, const QString& hit) override;

 private:
  struct Bubble {
    QList<ChatMessage> items;  // sorted by album index
    bool album = false;
  };
  static QString itemKey(const ChatMessage& m);
  QList<std::pair<QRectF, ChatMediaTile*>> placed(const QString& key, const QRectF& box);
  ChatMediaTileConfig configFor(const QString& bubbleKey, const ChatMessage& m, bool album,
                                int extra) const;
  QList<ChatMessage> chronological() const;

  OrvoChatState* chat_;
  ChatPreviewCache* previews_ = nullptr;
  ChatDownloads* downloads_ = nullptr;
  QHash<QString, Bubble> bubbles_;
  QHash<QString, ChatMediaTile*> tiles_;
  QHash<QString, KlipyChatGif*> gifs_;  // bubble key → its GIF
  QHash<QString, QString> bubbleOf_;    // item key → bubble key
  QHash<QString, QRectF> painted_;
  bool detached_ = false;
};

}  // namespace kiv
