/*
 * Connects a chat's attachments with its timeline: it describes, measures, paints and hit-tests
 * the media of bubbles and carries out the user's actions on them. describe and describeGif
 * register a bubble under its entry key and create or update its tiles or GIF player; the size,
 * paint and hit methods look these up by key, so describing comes first. A click goes through
 * activate to the tile, whose onAction callback leads to action and from there to the viewer, the
 * download queue or the chat. Tiles are kept by message across descriptions until refresh drops
 * them. After detach, actions and new dialogs are refused.
 */
#include "media/chat_media_part.h"

#include <algorithm>

#include <QPainter>

#include "chat/orvo_chat.h"
#include "media/attachment_name.h"
#include "media/chat_attachments.h"
#include "media/gif_player.h"
#include "media/chat_downloads.h"
#include "media/chat_media.h"
#include "media/media_viewer.h"
#include "ui/text_runs.h"
#include "ui/theme.h"

namespace kiv {

namespace {

// Marks a hit on a tile's menu button. A hit string is the item key, optionally followed by this
// suffix, so the part before the first newline is the key.
constexpr const char* kMenuSuffix = "\nmenu";

// Folds a value into a running hash that depends on order, so the same items in another sequence
// normally give another revision.
quint64 mix(quint64 seed, quint64 value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

// Both helpers are freed by Qt's parent chain: the cache is a child of this object, the download
// queue a child of the chat.
ChatMediaPart::ChatMediaPart(OrvoChatState* chat, QWidget* downloadPlace)
    : QObject(chat), chat_(chat) {
  previews_ = new ChatPreviewCache(this);
  downloads_ = new ChatDownloads(chat, downloadPlace);
}

ChatMediaPart::~ChatMediaPart() = default;

// A message without an id is known by its time and a hash of its body. Once it has an id its key
// changes, and it gets a new tile.
QString ChatMediaPart::itemKey(const ChatMessage& m) {
  return m.id ? *m.id
              : QStringLiteral("local:") + QString::number(m.timestamp) + QLatin1Char(':') +
                    QString::number(qHash(m.body));
}

// The callbacks are stored in tiles and may run late, so they hold guarded pointers and copies of
// the message and keys instead of references.
ChatMediaTileConfig ChatMediaPart::configFor(const QString& bubbleKey, const ChatMessage& m,
                                             bool album, int extra) const {
  ChatMediaTileConfig c;
  c.message = m;
  c.name = attachmentName(m.body);
  QPointer<ChatMediaPart> self(const_cast<ChatMediaPart*>(this));
  c.loadPreview = [self, m]() -> std::shared_ptr<PreviewLoad> {
    // The preview cache is keyed by message id, so a message without one gets no load.
    if (!self || !m.id || !self->chat_->session()) return nullptr;
    return self->previews_->get(*self->chat_->session(), self->chat_->room(), m);
  };
  const QString item = itemKey(m);
  c.onAction = [self, bubbleKey, item](ChatMediaAction a) {
    if (self) self->action(bubbleKey, item, a);
  };
  c.compact = album;
  c.protectedChat = chat_->peerProtected_;
  c.extra = extra;
  if (chat_->group_ && chat_->group_->canPin && m.id)
    c.pinLabel = chat_->room().pinned.contains(*m.id) ? QStringLiteral("Открепить")
                                                      : QStringLiteral("Закрепить");
  if (m.attachment && m.attachment->gif() && m.id) {
    QPointer<OrvoSession> session = chat_->session();
    const Room room = chat_->room();
    const QString id = *m.id;
    c.loadAnimation = [session, room, id]() -> QCoro::Task<QByteArray> {
      if (!session) throw std::runtime_error("no session");
      co_return co_await session->downloadAttachment(room, id);
    };
  }
  // Three states: unset while nothing is being selected, otherwise true or false for a message
  // that has an id.
  if (!chat_->selected_.isEmpty() && m.id) c.selected = chat_->selected_.contains(*m.id);
  return c;
}

// Also serves as an update: calling it again for the same entry replaces the bubble and
// reconfigures the existing tiles. mediaRevision is a hash of what the configuration shows; later
// changes inside a tile are reported through mediaChanged instead.
void ChatMediaPart::describe(TimelineEntry& e, const ChatMessage& message,
                             const QList<ChatMessage>* album) {
  Bubble b;
  b.items = album && album->size() > 1 ? *album : QList<ChatMessage>{message};
  b.album = b.items.size() > 1;
  // Items without an album index count as 0, and the stable sort keeps equal ones in the order
  // given.
  std::stable_sort(b.items.begin(), b.items.end(), [](const ChatMessage& x, const ChatMessage& y) {
    const auto ix = x.attachment && x.attachment->album ? x.attachment->album->index : 0;
    const auto iy = y.attachment && y.attachment->album ? y.attachment->album->index : 0;
    return ix < iy;
  });
  // An album's caption is its first item's.
  const auto& captioned = b.items.front();
  e.caption = captioned.caption.value_or(QString());
  quint64 h = mix(0, quint64(b.items.size()));
  const int shownCount = std::min<int>(int(b.items.size()), 4);
  for (int i = 0; i < shownCount; ++i) {
    const ChatMessage& m = b.items[i];
    const QString item = itemKey(m);
    // The fourth tile carries the number of items that have no tile: an album of 7 gives 7 - 4 =
    // 3, one of 4 gives 0.
    const int extra = b.album && i == 3 ? int(b.items.size()) - 4 : 0;
    ChatMediaTileConfig c = configFor(e.key, m, b.album, extra);
    h = mix(h, qHash(item));
    // Multiplying by 4 leaves the two low bits for the flags: extra 3 in a protected album gives
    // 12 + 1 + 2 = 15.
    h = mix(h, quint64(extra) * 4 + (c.protectedChat ? 1 : 0) + (b.album ? 2 : 0));
    // Unset, false and true become 0, 1 and 2, so starting a selection changes the revision even
    // for tiles that are not selected.
    h = mix(h, c.selected ? (*c.selected ? 2 : 1) : 0);
    h = mix(h, c.pinLabel ? qHash(*c.pinLabel) : 0);
    ChatMediaTile* t = tiles_.value(item);
    if (!t) {
      t = new ChatMediaTile(std::move(c), this);
      tiles_.insert(item, t);
      connect(t, &ChatMediaTile::changed, this, [this, item](bool resized) {
        if (detached_ || !chat_->timeline_) return;
        // Looked up when the signal comes rather than captured, because a later describe may have
        // put the item into another bubble.
        const QString bubble = bubbleOf_.value(item);
        if (bubble.isEmpty()) return;
        // Album cells keep their size whatever their pictures are.
        const bool grows = resized && !bubbles_.value(bubble).album;
        chat_->timeline_->mediaChanged(bubble, grows);
      });
    } else {
      t->setConfig(std::move(c));
    }
    // Set for reused tiles as well, so that the changed handler finds the current bubble.
    bubbleOf_.insert(item, e.key);
  }
  bubbles_.insert(e.key, std::move(b));
  e.mediaRevision = h;
}

// The player is kept by bubble key and reused; if the entry comes back with another address, that
// address is set on the same player.
void ChatMediaPart::describeGif(TimelineEntry& e, const ChatMessage& m, const QUrl& address) {
  KlipyChatGif* g = gifs_.value(e.key);
  if (!g) {
    std::optional<QString> source;
    // The source is optional data from the message, so it is taken only if gif is an object and
    // the field is a string.
    if (m.gif && m.gif->is_object()) {
      const Json& s = m.gif->value("source", Json());
      if (s.is_string()) source = QString::fromStdString(s.get<std::string>());
    }
    g = new KlipyChatGif(address, source, this);
    gifs_.insert(e.key, g);
    // The signal handler outlives this call, so it captures a copy of the key and not the entry.
    const QString key = e.key;
    connect(g, &KlipyChatGif::changed, this, [this, key] {
      if (detached_ || !chat_->timeline_) return;
      chat_->timeline_->mediaChanged(key, true);
    });
  } else if (g->uri() != address) {
    g->setUri(address);
  }
  e.caption = g->caption();
  // The state is part of the revision, so the entry also changes when loading ends or fails.
  e.mediaRevision = mix(qHash(address.toString()), quint64(g->state()) + 7);
}

QList<ChatMessage> ChatMediaPart::items(const QString& bubbleKey) const {
  return bubbles_.value(bubbleKey).items;
}

// Must agree with the layout in cells: one row for up to two items, two rows with a gap for more.
// A cell 100 wide is 72 high.
double ChatMediaPart::albumHeight(int count, double width) {
  const double h = 0.72 * (width - kGap) / 2;
  return count <= 2 ? h : 2 * h + kGap;
}

// Fills a grid of two columns by index: item 3 lands in row 1, column 1. Items past the fourth get
// no cell.
QList<QRectF> ChatMediaPart::cells(int count, const QRectF& box) {
  QList<QRectF> out;
  const double W = box.width();
  const double w = (W - kGap) / 2;
  const double h = 0.72 * w;
  const int n = std::min(count, 4);
  for (int i = 0; i < n; ++i) {
    const int row = i / 2, col = i % 2;
    QRectF r(box.left() + col * (w + kGap), box.top() + row * (h + kGap), w, h);
    // With three items the last one has no neighbour and takes the whole second row.
    if (n == 3 && i == 2) r.setWidth(W);
    out.append(r);
  }
  return out;
}

// Used for painting and for hit-testing, so both see the same rectangles. A bubble that was not
// described gives an empty list, and items whose tile is gone are skipped.
QList<std::pair<QRectF, ChatMediaTile*>> ChatMediaPart::placed(const QString& key,
                                                               const QRectF& box) {
  QList<std::pair<QRectF, ChatMediaTile*>> out;
  const auto it = bubbles_.constFind(key);
  if (it == bubbles_.constEnd()) return out;
  if (!it->album) {
    if (auto* t = tiles_.value(itemKey(it->items.front()))) out.append({box, t});
    return out;
  }
  const QList<QRectF> rects = cells(int(it->items.size()), box);
  for (int i = 0; i < rects.size(); ++i)
    if (auto* t = tiles_.value(itemKey(it->items[i]))) out.append({rects[i], t});
  return out;
}

// Measuring also starts the loading of previews through ensureLoaded. When a picture arrives, the
// tile's changed signal asks the timeline to measure again if needed.
QSizeF ChatMediaPart::mediaSize(const QString& key, double available) {
  if (KlipyChatGif* g = gifs_.value(key)) {
    const QSizeF shown =
        g->state() == KlipyChatGif::State::ready ? QSizeF(g->displaySize()) : QSizeF(240, 160);
    // Wide GIFs shrink in proportion: the 240 x 160 placeholder in a space of 120 becomes 120 x
    // 80.
    return shown.width() > available ? shown.scaled(available, shown.height(), Qt::KeepAspectRatio)
                                     : shown;
  }
  const auto it = bubbles_.constFind(key);
  if (it == bubbles_.constEnd()) return QSizeF(std::min(available, 220.0), 120);
  const double W = std::min(available, double(TimelineView::kMaxMedia));
  if (it->album) {
    for (int i = 0; i < std::min<int>(int(it->items.size()), 4); ++i)
      if (auto* t = tiles_.value(itemKey(it->items[i]))) t->ensureLoaded();
    // The height depends on the item count and width alone, so the bubble does not jump as its
    // pictures load.
    return QSizeF(W, albumHeight(int(it->items.size()), W));
  }
  ChatMediaTile* t = tiles_.value(itemKey(it->items.front()));
  if (!t) return QSizeF(std::min(available, 220.0), 120);
  t->ensureLoaded();
  return t->naturalSize(W);
}

void ChatMediaPart::paintMedia(QPainter& p, const QString& key, const QRectF& box,
                               const QString& hovered) {
  const QString hoverItem = hovered.section(QLatin1Char('\n'), 0, 0);
  const bool hot = hovered.endsWith(QLatin1String(kMenuSuffix));
  // Stored after the painter's transform, so the rectangle is not in the coordinates of box.
  painted_.insert(key, p.worldTransform().mapRect(box));
  if (KlipyChatGif* g = gifs_.value(key)) {
    if (g->state() == KlipyChatGif::State::ready) {
      g->paint(p, box.toRect());
      return;
    }
    // Loading or failed: a quiet box; a failed one offers the retry.
    const ui::ColorScheme& s = ui::Theme::scheme();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(s.surfaceContainerHigh);
    p.drawRoundedRect(box, 12, 12);
    p.setPen(s.onSurfaceVariant);
    p.setFont(ui::Theme::font(12));
    p.drawText(box.adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap,
               g->state() == KlipyChatGif::State::failed
                   ? QStringLiteral("Не удалось показать GIF\nПовторить загрузку GIF")
                   : QStringLiteral("GIF"));
    p.restore();
    return;
  }
  for (const auto& [r, t] : placed(key, box)) {
    // hovered can name an item of another bubble, so each tile compares its own key; the menu
    // button is lit only on the tile under the pointer.
    const bool over = !hoverItem.isEmpty() && itemKey(t->config().message) == hoverItem;
    t->paint(p, r, over, over && hot);
  }
}

// Returns the string that paintMedia, mediaToolTip and activate take back: the bubble key for a
// GIF, otherwise the item key with the menu suffix over the actions button. Empty means nothing
// was hit, as in the gaps between cells.
QString ChatMediaPart::mediaHit(const QString& key, const QRectF& box, const QPointF& point) {
  if (gifs_.contains(key)) return box.contains(point) ? key : QString();
  for (const auto& [r, t] : placed(key, box)) {
    if (!r.contains(point)) continue;
    const QString item = itemKey(t->config().message);
    if (ChatMediaTile::actionsButton(r).contains(point)) return item + QLatin1String(kMenuSuffix);
    return item;
  }
  return {};
}

QString ChatMediaPart::mediaToolTip(const QString&, const QString& hit) {
  const QString item = hit.section(QLatin1Char('\n'), 0, 0);
  if (auto* t = tiles_.value(item)) return ui::text::plainToolTip(t->toolTip());
  return {};
}

// For a GIF a click has one use, retrying a failed load; value is not looked at.
void ChatMediaPart::activate(const QString& key, const QString& value, bool menu,
                             const QPoint& globalPos) {
  if (KlipyChatGif* g = gifs_.value(key)) {
    if (!menu && !detached_ && g->state() == KlipyChatGif::State::failed) g->retry();
    return;
  }
  const QString item = value.section(QLatin1Char('\n'), 0, 0);
  ChatMediaTile* t = tiles_.value(item);
  if (!t || detached_) return;
  if (menu || value.endsWith(QLatin1String(kMenuSuffix)))
    t->menu(globalPos);
  else
    t->press();
}

// Finds the message again by its keys instead of trusting the tile's copy, so an action on a
// bubble or item that is gone does nothing.
void ChatMediaPart::action(const QString& bubbleKey, const QString& item, ChatMediaAction a) {
  if (detached_ || !chat_->alive() || chat_->busy_) return;
  const auto it = bubbles_.constFind(bubbleKey);
  if (it == bubbles_.constEnd()) return;
  std::optional<ChatMessage> message;
  for (const auto& m : it->items)
    if (itemKey(m) == item) message = m;
  if (!message) return;
  // The tasks from openMedia and downloadFile are not awaited: they start at once and go on after
  // this method has returned.
  switch (a) {
    case ChatMediaAction::open:
      // From an album the viewer gets that album's items; from a single message openMedia collects
      // the list from the history.
      openMedia(*message, it->album ? std::optional(it->items) : std::nullopt);
      break;
    case ChatMediaAction::reply:
      if (!chat_->editing_) chat_->reply(*message);
      break;
    case ChatMediaAction::save:
      downloadFile(*message);
      break;
    case ChatMediaAction::forward:
      chat_->forward(*message);
      break;
    case ChatMediaAction::pin:
      if (message->id) chat_->pin(*message->id);
      break;
    case ChatMediaAction::select:
      chat_->selectForForward(*message);
      break;
    case ChatMediaAction::deleteMessage:
      chat_->deleteMessage(*message);
      break;
  }
}

// Copies the history from back to front, giving the viewer the reverse of the stored order.
QList<ChatMessage> ChatMediaPart::chronological() const {
  QList<ChatMessage> out;
  if (!chat_->history_) return out;
  out.reserve(chat_->history_->size());
  for (auto it = chat_->history_->crbegin(); it != chat_->history_->crend(); ++it) out.append(*it);
  return out;
}

// Parameters are taken by value because the coroutine outlives the caller's arguments.
QCoro::Task<> ChatMediaPart::openMedia(ChatMessage message,
                                       std::optional<QList<ChatMessage>> album) {
  if (detached_ || !chat_->session()) co_return;
  QList<ChatMessage> list;
  if (album) {
    list = *album;
  } else {
    const bool audio = message.attachment && message.attachment->audio;
    for (const auto& m : chronological()) {
      if (!m.attachment) continue;
      // An audio message is opened among the audio ones, anything else among the visual ones, so
      // the viewer does not mix the two.
      if (audio ? m.attachment->audio : m.attachment->visual()) list.append(m);
    }
  }
  int index = -1;
  for (int i = 0; i < list.size(); ++i)
    if (message.id && list[i].id == message.id) index = i;
  // Nothing opens for a message without an id or one that is missing from the collected list.
  if (index < 0) co_return;
  QPointer<ChatMediaPart> self(this);
  QPointer<OrvoSession> session = chat_->session();
  const Room room = chat_->room();
  MediaViewerConfig config;
  config.album = list;
  config.index = index;
  // The captures of a lambda coroutine live in the lambda object and not in the coroutine's frame,
  // so the object must be kept while a load is running.
  config.load = [session, room](ChatMessage m) -> QCoro::Task<QByteArray> {
    if (!session || !m.id) throw std::runtime_error("not available");
    co_return co_await session->downloadAttachment(room, *m.id);
  };
  // Nothing is saved from a protected chat: the viewer offers no save.
  if (!chat_->peerProtected_)
    config.save = [self](QString name, QByteArray bytes) -> QCoro::Task<> {
      if (self) co_await self->saveAttachment(std::move(name), std::move(bytes));
    };
  config.name = [](QString body) { return attachmentName(body); };
  const std::optional<ChatMessage> target = co_await MediaViewer::show(config, chat_->view_);
  // The viewer may stay open for long, so this object and the chat are checked again before
  // jumping.
  if (target && self && !self->detached_ && self->chat_->alive()) self->chat_->jumpTo(*target);
}

// Shows the gallery with a copy of the loaded history and then acts on the message chosen. No
// choice ends it without effect.
QCoro::Task<> ChatMediaPart::openAttachments(QString kind) {
  if (detached_ || !chat_->session()) co_return;
  QPointer<ChatMediaPart> self(this);
  QPointer<OrvoSession> session = chat_->session();
  const Room room = chat_->room();
  ChatAttachmentsConfig config;
  config.page =
      GalleryPage{chat_->history_.value_or(QList<ChatMessage>()), chat_->olderToken_.has_value()};
  config.name = [](QString body) { return attachmentName(body); };
  config.initialKind = kind;
  config.savedMode = room.saved;
  if (room.saved)
    config.tagOf = [session, room](const ChatMessage& m) {
      // Tags are kept as contact fields named by message id, for example "saved-tag/abc" for the
      // message "abc".
      if (!session || !m.id) return QString();
      return session->contactField(room, QStringLiteral("saved-tag/") + *m.id);
    };
  config.loadOlder = [self]() -> QCoro::Task<GalleryPage> {
    if (!self || self->detached_) throw std::runtime_error("History unavailable");
    const bool loaded = co_await self->chat_->loadOlder();
    // Checked a second time because the chat view can be closed while older messages are loading.
    if (!self || self->detached_) throw std::runtime_error("History unavailable");
    // Loading nothing is an error only while a token says that more exists; without one, the
    // history has simply reached its start.
    if (!loaded && self->chat_->olderToken_) throw std::runtime_error("History unavailable");
    // Returns the whole history loaded so far, not just the added messages.
    co_return GalleryPage{self->chat_->history_.value_or(QList<ChatMessage>()),
                          self->chat_->olderToken_.has_value()};
  };
  const std::optional<ChatMessage> chosen = co_await ChatAttachments::show(config, chat_->view_);
  if (!chosen || !self || self->detached_ || !self->chat_->alive()) co_return;
  // A message without an attachment is shown in its place in the chat, a playable one opens in the
  // viewer, and other files go to the download queue.
  if (!chosen->attachment) {
    self->chat_->jumpTo(*chosen);
  } else if (chosen->attachment->playable()) {
    co_await self->openMedia(*chosen);
  } else {
    co_await self->downloadFile(*chosen);
  }
}

QCoro::Task<> ChatMediaPart::downloadFile(ChatMessage message) {
  co_await downloads_->downloadFile(std::move(message));
}

QCoro::Task<> ChatMediaPart::saveAttachment(QString name, QByteArray bytes) {
  co_await downloads_->saveAttachment(std::move(name), std::move(bytes));
}

// Translates a message id into the key of the bubble to outline. An id that belongs to no media
// bubble comes back unchanged, while no id or a single GIF attachment gives none.
std::optional<QString> ChatMediaPart::outlined(const std::optional<QString>& id) const {
  if (!id) return id;
  QString bubble = bubbleOf_.value(*id);
  if (bubble.isEmpty()) {
    // Album items past the fourth have no tile of their own.
    for (auto b = bubbles_.constBegin(); b != bubbles_.constEnd() && bubble.isEmpty(); ++b)
      for (const auto& m : b->items)
        if (m.id == id) bubble = b.key();
  }
  if (bubble.isEmpty()) return id;
  const Bubble b = bubbles_.value(bubble);
  const bool gif = !b.album && !b.items.isEmpty() && b.items.front().attachment &&
                   b.items.front().attachment->gif();
  if (gif) return std::nullopt;
  return bubble;
}

void ChatMediaPart::refresh() {
  if (detached_) return;
  downloads_->refresh();
  // Tiles of messages that left the history go with them.
  if (!chat_->history_) return;
  // A cheap test that spares building the set on most calls: with 50 messages the sweep runs from
  // the 51st tile on, so a few tiles of removed messages may stay until then.
  if (tiles_.size() <= chat_->history_->size()) return;
  QSet<QString> present;
  for (const auto& m : *chat_->history_) present.insert(itemKey(m));
  for (auto it = tiles_.begin(); it != tiles_.end();) {
    if (present.contains(it.key())) {
      ++it;
      continue;
    }
    // With this entry gone, a late changed signal from the tile finds no bubble and is ignored.
    bubbleOf_.remove(it.key());
    // Deletion is deferred because refresh may be reached from a call made by the tile itself.
    it.value()->deleteLater();
    it = tiles_.erase(it);
  }
}

void ChatMediaPart::detach() {
  if (detached_) return;
  // Set before the cache is closed: closing resolves waiting loads, and changes that tiles report
  // because of it must no longer reach the timeline.
  detached_ = true;
  previews_->close();
  downloads_->detach();
}

}  // namespace kiv
