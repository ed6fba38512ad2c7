#pragma once

// One image, video or GIF of a message in the message list: its preview (or
// the animation itself), badges, the play symbol, the selection box and the
// action menu. The tile is painted by its owner's view into the box the
// owner lays out; it decides nothing about what an action does and reports
// the chosen action instead.

#include <functional>
#include <memory>
#include <optional>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QRectF>
#include <QString>

#include <qcoro/qcorotask.h>

#include "media/chat_media.h"
#include "session/models.h"

class QPainter;

namespace kiv {

class GifAnimation;

enum class ChatMediaAction { open, reply, save, forward, pin, select, deleteMessage };

struct ChatMediaTileConfig {
  ChatMessage message{Json{{"sender", ""}, {"body", ""}}};
  QString name;
  std::function<std::shared_ptr<PreviewLoad>()> loadPreview;
  std::function<void(ChatMediaAction)> onAction;
  bool compact = false;
  bool protectedChat = false;
  int extra = 0;
  std::optional<QString> pinLabel;
  std::optional<bool> selected;
  // Only for a GIF: the whole file.
  std::function<QCoro::Task<QByteArray>()> loadAnimation;
};

class ChatMediaTile : public QObject {
  Q_OBJECT

 public:
  static constexpr double kMaxWide = 428;
  static constexpr double kMaxTall = 286;
  static constexpr int kAnimationWidth = 480;
  static constexpr double kRadius = 10;

  explicit ChatMediaTile(ChatMediaTileConfig config, QObject* parent = nullptr);
  ~ChatMediaTile() override;

  // A message with another event id loads anew; the rest is kept.
  void setConfig(ChatMediaTileConfig config);
  const ChatMediaTileConfig& config() const { return config_; }

  // Starts the loads once per message; painting and sizing call it.
  void ensureLoaded();
  // Width over height of the picture.
  double ratio() const;
  // The size a tile outside an album keeps within the available width.
  QSizeF naturalSize(double available) const;
  void paint(QPainter& p, const QRectF& box, bool hover, bool actionsHot) const;
  // The actions button shown while the pointer is over the tile.
  static QRectF actionsButton(const QRectF& box);
  static QRectF selectBox(const QRectF& box);
  QString toolTip() const { return QStringLiteral("Открыть ") + config_.name; }

  // A press on the tile: open, or select while the chat selects.
  void press();
  // The action menu's items in their order.
  QList<std::pair<QString, ChatMediaAction>> menuItems() const;
  // Shows the menu at a global position; a chosen item is reported.
  void menu(const QPoint& globalPos);

  // What the picture layer shows now; tests read it.
  enum class Layer { none, spinner, videoIcon, pictureIcon, preview, animation };
  Layer layer() const;
  bool hasAnimation() const { return animation_.has_value(); }
  // The playing GIF, decoded off the interface thread; none before its file
  // arrived.
  GifAnimation* animation() const { return gif_; }
  std::optional<ChatPreview> preview() const;

  static QString duration(qint64 ms);
  QString timeLabel() const;

 signals:
  // The picture changed; `resized` when the tile's ratio changed with it.
  void changed(bool resized);

 private:
  QCoro::Task<> loadAnimation(int generation);
  void previewArrived(int generation);
  void decodePreview(int generation, QByteArray png);
  const QPixmap& scaled(const QImage& image, const QSizeF& size, bool cover) const;

  ChatMediaTileConfig config_;
  QString loadedFor_;
  bool started_ = false;
  int generation_ = 0;
  std::shared_ptr<PreviewLoad> preview_;
  bool previewDecoding_ = false;
  QImage previewImage_;
  bool animationLoading_ = false;
  std::optional<QByteArray> animation_;
  GifAnimation* gif_ = nullptr;
  mutable QPixmap scaled_;
  mutable qint64 scaledKey_ = 0;
  mutable QSizeF scaledSize_;
  mutable bool scaledCover_ = false;
};

}  // namespace kiv
