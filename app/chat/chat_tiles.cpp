// The timeline's tiles built from the chat view's state, and what a click
// on a tile's part does.

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <QUrl>

#include "chat/orvo_chat.h"
#include "chat/timeline_view.h"
#include "composer/gif_links.h"
#include "media/chat_media_part.h"
#include "media/gif_player.h"
#include "ui/theme.h"

namespace kiv {

namespace {

// Turns the loaded history into the entries the timeline widget draws, and turns clicks on those
// entries back into actions. refreshTimeline pushes the view's state into the widget and rebuilds
// the entries only when timelineDirty_ is set, so code that changes what a tile shows must set
// that flag first. entries folds albums into single tiles and entryOf fills each one. Clicks
// arrive in activate with the entry's key, and the message is looked up afresh by it, so an entry
// need not carry the message itself.
QString localPart(const QString& userId) {
  QString s = userId;
  if (s.startsWith(QLatin1Char('@'))) s.remove(0, 1);
  const int colon = s.indexOf(QLatin1Char(':'));
  return colon >= 0 ? s.left(colon) : s;
}

// Kilobytes are rounded up: 1023 stays in bytes, 1024 gives 1 and 1025 gives 2.
QString sizeText(qint64 size) {
  if (size > 1023) return QString::number((size + 1023) / 1024) + QStringLiteral(" КБ");
  return QString::number(size) + QStringLiteral(" Б");
}

}  // namespace

// Outside group rooms, anyone but the user gets the room's title, whatever the id. In groups the
// member list is asked first; an unlisted or unnamed member falls back to the id's local part,
// "@user:host" becoming "user".
QString OrvoChatState::author(const QString& userId) const {
  OrvoSession* s = session();
  if (s && userId == s->userId()) return QStringLiteral("Вы");
  const Room& r = room();
  const bool groupRoom = r.group || r.server || r.parent.has_value();
  if (!groupRoom) return s ? s->roomTitle(r) : r.name;
  if (group_)
    for (const auto& m : group_->members)
      if (m.id == userId && !m.name.isEmpty()) return m.name;
  return localPart(userId);
}

// An explicit `eventId` wins over the message's own id, so a reply can be described even when its
// original is not loaded.
QString OrvoChatState::quote(const std::optional<ChatMessage>& message,
                             std::optional<QString> eventId) const {
  const std::optional<QString> id = eventId ? eventId : (message ? message->id : std::nullopt);
  // Checked before the message itself, so a deleted original is reported as deleted whether or not
  // it is still in the history.
  if (id && session() && session()->messageDeleted(room(), *id))
    return QStringLiteral("Сообщение удалено");
  if (!message) return QStringLiteral("Перейти к исходному сообщению");
  if (message->unreadable)
    return author(message->sender) + QStringLiteral(" · Не удалось расшифровать сообщение");
  return author(message->sender) + QStringLiteral(" · ") + message->body;
}

// `album` holds all members of the album when `m` is its first one, and is null for a message
// outside albums.
TimelineEntry OrvoChatState::entryOf(const ChatMessage& m, const QList<ChatMessage>* album) const {
  TimelineEntry e;
  OrvoSession* s = session();
  const Room& r = room();
  const QString me = s ? s->userId() : QString();
  e.id = m.id;
  // A message without an id yet gets a key made from its time and body, which stays the same
  // across rebuilds while those two do.
  e.key = m.id ? *m.id
               : QStringLiteral("local:") + QString::number(m.timestamp) + QLatin1Char(':') +
                     QString::number(qHash(m.body));
  e.own = m.sender == me;
  // The id is tested first because two empty optionals compare equal: with no divider set, each
  // unsent message would otherwise get one.
  e.divider = m.id && m.id == unreadDivider_;
  if (m.missedCall) {
    e.kind = TimelineEntry::Kind::call;
    e.callTitle = m.body;
    QString sub = QLocale::system().toString(QDateTime::fromMSecsSinceEpoch(m.timestamp).time(),
                                             QLocale::ShortFormat);
    // Whole minutes and the remaining seconds: 125 gives 2 and 5.
    if (m.callDuration)
      sub += QStringLiteral(" · Длительность: ") + QString::number(*m.callDuration / 60) +
             QStringLiteral(" мин ") + QString::number(*m.callDuration % 60) + QStringLiteral(" с");
    e.callSubtitle = sub;
    e.callEnded = m.callAction == QStringLiteral("end");
    // Calling back is offered for a missed call or one with no recorded action, and only when the
    // view has a call handler.
    e.recall =
        (!m.callAction || m.callAction == QStringLiteral("missed")) && bool(view_->in_.onCall);
    e.recallVideo = m.missedCall == QStringLiteral("video");
    // Call tiles stop here and keep the defaults for everything below, including actions, delivery
    // and reactions.
    return e;
  }
  // An unreadable message has nothing to reply to, react to or copy.
  e.actions = m.id && !m.introduction && !m.unreadable;
  e.introduction = m.introduction;
  e.unreadable = m.unreadable.has_value();
  e.mention = m.mentionsYou;
  const bool groupRoom = r.group || r.server || r.parent.has_value();
  // In a plain group own messages carry no author line; in rooms with `server` or `parent` set
  // they do, and it reads "Вы".
  if (groupRoom && (!e.own || r.server || r.parent)) e.author = author(m.sender);
  // An entry may exist with an empty name, left by a lookup that found nothing, so both the entry
  // and its value are tested.
  if (m.forwardedAuthor) {
    auto it = forwardAuthors_.constFind(*m.forwardedAuthor);
    if (it != forwardAuthors_.constEnd() && *it) e.forwardAuthor = **it;
  }
  // The jump to the origin is offered only in the saved room and only if the origin is still a
  // joined, encrypted room; activate repeats the room test on the click.
  if (r.saved && m.forwardedOrigin && s) {
    for (const auto& candidate : s->rooms())
      if (candidate.id == m.forwardedOrigin->room && candidate.membership == Membership::join &&
          candidate.encrypted) {
        e.forwardOrigin = true;
        break;
      }
  }
  if (m.caption) e.caption = *m.caption;
  if (m.replyTo) {
    e.replyTo = m.replyTo;
    // The id goes along even when messageById finds nothing, so the quote can still say that the
    // original was deleted.
    e.quote = quote(messageById(*m.replyTo), *m.replyTo);
  }
  const bool visual = m.attachment && m.attachment->visual();
  if (visual) {
    // An album with a single loaded member is titled like an ordinary attachment.
    const qsizetype n = album ? album->size() : 1;
    e.media = n > 1 ? QStringLiteral("Альбом · ") + QString::number(n) : m.body;
    mediaPart_->describe(e, m, album);
  } else if (const std::optional<QUrl> gif = chatGifAddress(m)) {
    e.media = QStringLiteral("GIF");
    mediaPart_->describeGif(e, m, *gif);
  } else if (m.unreadable) {
    e.body = unreadableReason(m);
  } else {
    e.body = m.body;
    // A share link sent without its file's address: the catalogue plays it.
    if (!m.attachment)
      if (const std::optional<QString> slug = klipySlug(m.body)) e.klipySlug = *slug;
  }
  // Any attachment that is not visual gets a file row; saving needs a sent message and a peer
  // without protection.
  if (m.attachment && !visual) {
    e.attachmentRow = true;
    e.attachmentSize = sizeText(m.attachment->size);
    e.audio = m.attachment->audio;
    e.saveButton = m.id && !peerProtected_;
  }
  e.selectable = !peerProtected_ && !m.unreadable;
  e.edited = m.edited;
  // Only own messages with an id get a delivery mark; the others keep the entry's default.
  if (e.own && m.id)
    e.delivery =
        peerRead_.contains(*m.id) ? TimelineEntry::Delivery::read : TimelineEntry::Delivery::sent;
  if (m.id && e.actions) {
    auto it = reactions_.constFind(*m.id);
    if (it != reactions_.constEnd()) {
      // Chips follow the order of reactionEmoji, not the order of arrival, and an emoji outside
      // that list gets none. Inactive reactions are skipped: three entries with one inactive count
      // as 2.
      for (const QString& emoji : reactionEmoji()) {
        int count = 0;
        bool mine = false;
        for (const Reaction& r2 : *it) {
          if (r2.emoji != emoji || !r2.active) continue;
          ++count;
          if (r2.sender == me) mine = true;
        }
        if (count > 0) e.chips.append(TimelineChip{emoji, count, mine});
      }
    }
    // Boxes appear on tiles as soon as one message is selected; visual tiles are left out here.
    e.selectBox = !selected_.isEmpty() && !visual;
    e.selected = selected_.contains(*m.id);
  }
  return e;
}

// Two passes, because an album's tile needs all its members while its place is that of the first
// one. With history A1, B, A2 the result is a tile for A1 and A2, then B.
QList<TimelineEntry> OrvoChatState::entries() const {
  QList<TimelineEntry> out;
  if (!history_) return out;
  out.reserve(history_->size());
  QHash<std::pair<QString, QString>, QList<ChatMessage>> albums;
  for (const auto& m : *history_)
    if (const auto key = m.albumKey()) albums[*key].append(m);
  QSet<std::pair<QString, QString>> placed;
  for (const auto& m : *history_) {
    const auto key = m.albumKey();
    if (key) {
      if (placed.contains(*key)) continue;
      placed.insert(*key);
      // The map gains no keys in this pass, so the reference holds while entryOf reads through it.
      const QList<ChatMessage>& members = albums[*key];
      out.append(entryOf(m, &members));
    } else {
      out.append(entryOf(m, nullptr));
    }
  }
  return out;
}

void OrvoChatState::refreshTimeline() {
  // Forwarded authors are asked once per view.
  if (history_ && session()) {
    for (const auto& m : *history_) {
      if (!m.forwardedAuthor || forwardLookups_.contains(*m.forwardedAuthor)) continue;
      const QString who = *m.forwardedAuthor;
      // Marked before the request starts, so refreshes during the wait do not ask again; a failed
      // lookup is not repeated either.
      forwardLookups_.insert(who);
      // The lambda captures nothing: it is a temporary that dies at the end of the statement,
      // while its parameters are copied into the coroutine and survive the wait.
      [](QPointer<OrvoChatState> self, QPointer<OrvoSession> s, QString who) -> QCoro::Task<> {
        std::optional<QString> name;
        try {
          name = co_await s->publicForwardAuthor(who);
        } catch (...) {
        }
        // The view may have gone or been shut down during the wait.
        if (!self || !self->alive()) co_return;
        self->forwardAuthors_.insert(who, name);
        if (name) {
          // Without the flag the refresh would keep the old entries and the name would not show.
          // An empty result changes no tile, so it triggers nothing.
          self->timelineDirty_ = true;
          self->refresh();
        }
      }(QPointer<OrvoChatState>(this), session(), who);
    }
  }
  timeline_->setHighlighted(mediaPart_->outlined(highlighted_));
  timeline_->setInert(busy_ || !room().canPost);
  timeline_->setEditing(editing_.has_value());
  if (timelineDirty_) {
    timelineDirty_ = false;
    timeline_->setEntries(entries());
  }
  timeline_->setCenter(center_);
  // The control exists only while there is a token for older history. Its text is the loading
  // notice during a read, else the last error, else the plain offer.
  if (olderToken_) {
    timeline_->setOlderControl(
        olderRead_ ? QStringLiteral("Загрузка истории…")
                   : olderError_.value_or(QStringLiteral("Загрузить старые сообщения")),
        olderRead_ != nullptr);
  } else {
    timeline_->setOlderControl(std::nullopt, false);
  }
}

void OrvoChatState::openKlipyPlayback(const QString& slug) {
  auto* dialog = new KlipyPlayback(session(), slug, view_);
  // open() returns at once, so the dialog has to delete itself when closed.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

void OrvoChatState::activate(const QString& key, int partValue, const QString& value,
                             const QPoint& globalPos) {
  using Part = TimelineView::Part;
  const Part part = static_cast<Part>(partValue);
  // Handled before the lookup, since this control belongs to no message; a read already under way
  // is not started twice.
  if (part == Part::loadOlder) {
    if (!olderRead_) loadOlder();
    return;
  }
  const auto message = messageById(key);
  // Needed for what changes the room, such as reactions and replies. Opening, saving and selecting
  // test only busy_, so they work where posting is not allowed.
  const bool mayAct = !busy_ && room().canPost;
  switch (part) {
    case Part::link: {
      // openUrl hands the address to the system, so other schemes, such as file:, are ignored.
      // QUrl lower-cases the scheme, so "HTTPS" passes too.
      const QUrl url(value);
      if (url.isValid() &&
          (url.scheme() == QStringLiteral("https") || url.scheme() == QStringLiteral("http")))
        QDesktopServices::openUrl(url);
      break;
    }
    case Part::quote:
      if (message && message->replyTo) jumpToOriginal(*message->replyTo);
      break;
    case Part::chip:
      if (message && message->id && mayAct && session()) {
        // A click flips the user's own reaction: the new state is the opposite of what is recorded
        // now.
        const bool counts = reacted(reactions_.value(*message->id), value, session()->userId());
        toggleReaction(*message->id, value, !counts);
      }
      break;
    case Part::reply:
      if (message && mayAct && !editing_) reply(*message);
      break;
    case Part::react:
      if (message && message->id && mayAct && session()) {
        QMenu menu;
        menu.setObjectName(QStringLiteral("reactionMenu"));
        for (const QString& emoji : reactionEmoji()) {
          // The id is copied and the current state is read when an emoji is picked, because exec()
          // runs an event loop and reactions may change while the menu is open.
          menu.addAction(emoji, this, [this, id = *message->id, emoji] {
            toggleReaction(id, emoji, !reacted(reactions_.value(id), emoji, session()->userId()));
          });
        }
        menu.setFont(ui::Theme::emojiFont(ui::Theme::font(18)));
        menu.exec(globalPos);
      }
      break;
    case Part::more:
      openMenu(key, globalPos);
      break;
    case Part::forwardOrigin:
      if (message && message->forwardedOrigin && session() && view_->in_.onOpenForwardOrigin) {
        for (const auto& candidate : session()->rooms()) {
          if (candidate.id != message->forwardedOrigin->room ||
              candidate.membership != Membership::join || !candidate.encrypted)
            continue;
          // A copy, so that the channel recorded in the forward can replace the room's own without
          // touching the session's list.
          Room target = candidate;
          if (message->forwardedOrigin->channel) target.channel = message->forwardedOrigin->channel;
          view_->in_.onOpenForwardOrigin(target, message->forwardedOrigin->event);
          break;
        }
      }
      break;
    case Part::recall:
      if (message && view_->in_.onCall)
        view_->in_.onCall(message->missedCall == QStringLiteral("video"));
      break;
    case Part::media:
    case Part::mediaMenu:
      mediaPart_->activate(key, value, part == Part::mediaMenu, globalPos);
      break;
    case Part::openAudio:
      if (message && !busy_) mediaPart_->openMedia(*message);
      break;
    case Part::save:
      if (message && !busy_) mediaPart_->downloadFile(*message);
      break;
    case Part::selectBox:
      if (message && !busy_) selectForForward(*message);
      break;
    case Part::klipy:
      // The slug is the message's own, not what the hit carried.
      if (message && !message->attachment && session())
        if (const std::optional<QString> slug = klipySlug(message->body)) openKlipyPlayback(*slug);
      break;
    default:
      break;
  }
}

}  // namespace kiv
