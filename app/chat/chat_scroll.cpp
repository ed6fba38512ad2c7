// The reading position, jumps and seen marks of the chat view.

#include <algorithm>
#include <cmath>
#include <limits>

#include <QApplication>
#include <QPointer>

#include "chat/orvo_chat.h"
#include "chat/timeline_view.h"
#include "settings/windows_desktop.h"

namespace kiv {

// Tries the stored anchor, then the first unread message, then the stored offset; a pending
// workspace jump overrides all three. While restoring_ is set, positions are not stored, nothing
// is marked seen and scrolling loads no pages.
QCoro::Task<> OrvoChatState::restoreScrollPosition() {
  QPointer<OrvoChatState> self(this);
  auto shown = [&] { return self && self->alive(); };
  if (!view_->in_.jump && session()) {
    if (const auto anchor = session()->storedChatAnchor(room())) {
      // Reads at most 20 older pages in search of the anchor, then falls back to the next way of
      // restoring.
      for (int i = 0; i < 20 && shown(); ++i) {
        if (view_->in_.jump) break;
        if (const auto target = messageById(*anchor)) {
          restoring_ = false;
          // Kept before anything marks the room read, so a later jump to unread still knows where
          // to go although the view opens at the anchor.
          pendingUnread_ = session()->firstUnread(room());
          jumpTo(*target, false);
          co_return;
        }
        if (!co_await nextOlder()) break;
      }
    }
    if (!shown()) co_return;
    if (!view_->in_.jump && session()->firstUnread(room())) {
      pendingUnread_ = session()->firstUnread(room());
      co_await jumpToUnread();
      if (!shown()) co_return;
      // jumpToUnread() sets the divider only when it found a message to show. Without one, the
      // stored offset is tried.
      if (unreadDivider_) {
        restoring_ = false;
        refresh();
        co_return;
      }
    }
  }
  if (!shown()) co_return;
  const double position = session() ? session()->storedChatPosition(room()) : 0;
  if (position > 0 && !view_->in_.jump) {
    for (int i = 0; i < 20 && shown(); ++i) {
      co_await afterFrame();
      if (!shown() || !timeline_->hasPosition()) break;
      timeline_->prepare();
      // The offset lies beyond what is laid out, so another page is read and the next pass waits a
      // frame for its layout. With position 5000 and maxExtent 1800 it reads on; once maxExtent is
      // 5200 it scrolls to 5000. With no older pages left the offset is clamped.
      if (position > timeline_->maxExtent() && olderToken_) {
        if (co_await nextOlder()) continue;
        break;
      }
      jumping_ = true;
      timeline_->setOffset(std::clamp(position, 0.0, std::max(0.0, timeline_->maxExtent())));
      jumping_ = false;
      break;
    }
  }
  if (!shown()) co_return;
  // Cleared before the two calls below, since both return at once while it is set.
  restoring_ = false;
  loadNearHistoryStart();
  markSeen();
}

// Stores the offset and, away from the newest end, the message nearest the middle of the viewport.
// Scrolls made by code are skipped through jumping_.
void OrvoChatState::rememberVisibleMessage() {
  if (restoring_ || jumping_ || !timeline_->hasPosition() || !session()) return;
  const double offset = timeline_->offset();
  const double d = offset - timeline_->minExtent();
  if (d > 16) {
    const QRect viewport = timeline_->viewport()->rect();
    // A hidden or empty viewport has no meaningful middle, so the stored position is left as it
    // was.
    if (viewport.isEmpty() || !timeline_->isVisible()) return;
    std::optional<QString> best;
    double bestDistance = std::numeric_limits<double>::max();
    for (const QString& key : timeline_->visibleKeys()) {
      const int i = timeline_->indexOf(key);
      if (i < 0 || !timeline_->entries()[i].id) continue;
      const auto tile = timeline_->tileRect(key);
      if (!tile || !tile->intersects(viewport)) continue;
      // A viewport from 0 to 599 has its centre at 299, so tiles centred at 120 and 280 are 179
      // and 19 away and the second wins.
      const double distance = std::abs(tile->center().y() - viewport.center().y());
      if (distance < bestDistance) {
        bestDistance = distance;
        best = key;
      }
    }
    // With no suitable tile the previous anchor stays and is stored again below.
    if (best) anchor_ = best;
  } else {
    anchor_.reset();
  }
  lastOffset_ = offset;
  session()->storeChatPosition(room(), offset);
  session()->storeChatAnchor(room(), anchor_);
}

void OrvoChatState::jumpTo(const ChatMessage& message, bool highlight) {
  if (!history_) return;
  ChatMessage target = message;
  // An album is reached through its first member in history_, the newest one, while the highlight
  // stays on the message that was asked for.
  if (const auto album = message.albumKey()) {
    for (const auto& m : *history_)
      if (m.albumKey() == album) {
        target = m;
        break;
      }
  }
  highlighted_ = highlight ? message.id : std::nullopt;
  // The newest message needs no centre: the ordinary layout already begins with it.
  if (!history_->isEmpty() && history_->front().id == target.id) {
    anchor_.reset();
    center_.reset();
    showLatest_ = false;
  } else {
    anchor_ = target.id;
    // The timeline is laid out around this message, so offset 0 brings it into view.
    center_ = target.id;
    showLatest_ = true;
  }
  refresh();
  QPointer<OrvoChatState> self(this);
  // self is a parameter, not a capture: the temporary lambda dies at the end of this statement,
  // while parameters are copied into the coroutine frame.
  [](QPointer<OrvoChatState> self) -> QCoro::Task<> {
    co_await self->afterFrame();
    if (!self || !self->alive() || !self->timeline_->hasPosition()) co_return;
    self->jumping_ = true;
    self->timeline_->setOffset(0);
    self->jumping_ = false;
  }(self);
  // The programmatic scroll happens at once too, so a paint right after the
  // jump already shows the target.
  jumping_ = true;
  if (timeline_->hasPosition()) timeline_->setOffset(0);
  jumping_ = false;
}

void OrvoChatState::jumpToLatest() {
  // Makes a jumpToOriginal() still reading older pages give up instead of pulling the view away
  // later.
  ++jumpGeneration_;
  restoring_ = false;
  center_.reset();
  highlighted_.reset();
  anchor_.reset();
  showLatest_ = false;
  lastOffset_ = 0;
  if (session()) {
    // The stored anchor and offset are cleared as well, otherwise reopening the chat would return
    // to the old place.
    session()->storeChatAnchor(room(), std::nullopt);
    session()->storeChatPosition(room(), 0);
  }
  refresh();
  QPointer<OrvoChatState> self(this);
  // Runs now and again after the next frame, when the layout may have changed. A center_ set in
  // between means another jump has taken over, so it does nothing.
  auto settle = [](QPointer<OrvoChatState> self) {
    if (!self || !self->alive() || !self->timeline_->hasPosition() || self->center_) return;
    self->jumping_ = true;
    self->timeline_->setOffset(self->timeline_->minExtent());
    self->jumping_ = false;
  };
  settle(self);
  [](QPointer<OrvoChatState> self, decltype(settle) settle) -> QCoro::Task<> {
    co_await self->afterFrame();
    if (!self || !self->alive() || self->center_) co_return;
    settle(self);
    self->markSeen();
  }(self, settle);
}

QCoro::Task<> OrvoChatState::jumpToUnread() {
  if (!session()) co_return;
  // The kept mark goes first because the session's own may be gone once the room was marked read.
  const std::optional<qint64> t = pendingUnread_ ? pendingUnread_ : session()->firstUnread(room());
  if (!t) co_return;
  QPointer<OrvoChatState> self(this);
  while (self && self->alive() && history_) {
    std::optional<ChatMessage> candidate;
    bool reached = false;
    const QString me = session()->userId();
    // Walks from oldest to newest, so the candidate is the earliest message by someone else at or
    // after the mark. With mark 1000 and messages at 1200 (other), 1100 (own) and 900, it is 1200,
    // and 900 proves the history reaches back far enough.
    for (qsizetype i = history_->size() - 1; i >= 0; --i) {
      const ChatMessage& m = (*history_)[i];
      if (m.timestamp <= *t) reached = true;
      if (!candidate && m.timestamp >= *t && m.sender != me) candidate = m;
    }
    if (reached || !olderToken_) {
      unreadDivider_ = candidate ? candidate->id : std::nullopt;
      pendingUnread_.reset();
      timelineDirty_ = true;
      refresh();
      if (candidate) jumpTo(*candidate);
      session()->markRead(room());
      co_return;
    }
    // When reading fails, pendingUnread_ is kept, so the jump can be repeated.
    if (!co_await nextOlder()) co_return;
  }
}

QCoro::Task<> OrvoChatState::jumpToMention() {
  if (!session()) co_return;
  const std::optional<qint64> t =
      pendingMention_ ? pendingMention_ : session()->firstMention(room());
  if (!t) co_return;
  QPointer<OrvoChatState> self(this);
  while (self && self->alive() && history_) {
    std::optional<ChatMessage> candidate;
    bool reached = false;
    for (qsizetype i = history_->size() - 1; i >= 0; --i) {
      const ChatMessage& m = (*history_)[i];
      if (m.timestamp <= *t) reached = true;
      if (!candidate && m.mentionsYou && m.timestamp >= *t &&
          !(m.id && session()->isMentionRead(room(), *m.id)))
        candidate = m;
    }
    // A candidate later than the mark is accepted only when no earlier one can turn up: the
    // history reaches the mark or has no older pages. Otherwise another page is read first.
    if (candidate && (candidate->timestamp == *t || !olderToken_ || reached)) {
      pendingMention_.reset();
      jumpTo(*candidate);
      co_return;
    }
    if (!co_await nextOlder()) co_return;
  }
}

QCoro::Task<> OrvoChatState::jumpToOriginal(QString eventId) {
  // Each call takes a new number, and a later jump of this kind or jumpToLatest() changes it. The
  // outdated loop then ends without moving the view or setting a status.
  const int g = ++jumpGeneration_;
  QPointer<OrvoChatState> self(this);
  while (self && self->alive() && jumpGeneration_ == g) {
    if (const auto target = messageById(eventId)) {
      jumpTo(*target);
      co_return;
    }
    if (!co_await nextOlder()) break;
  }
  if (self && self->alive() && jumpGeneration_ == g) {
    // A failed read is reported as such; the missing text is for an original not found without a
    // read error.
    status_ = olderError_ ? *olderError_ : QString::fromUtf8(kOriginalMissing);
    refresh();
  }
}

void OrvoChatState::consumeWorkspaceJump() {
  const auto j = view_->in_.jump;
  if (!j) return;
  // Each serial is used once, although load() calls this after every load. Without history_ the
  // jump is left for a later call.
  if (consumedJump_ == j->serial || !history_) return;
  consumedJump_ = j->serial;
  QPointer<OrvoChatState> self(this);
  [](QPointer<OrvoChatState> self, ChatJump j) -> QCoro::Task<> {
    co_await self->afterFrame();
    // The jump may have been replaced during the frame; the newer one is then handled by its own
    // call.
    if (!self || !self->alive() || self->view_->in_.jump != j) co_return;
    if (self->view_->in_.onJumpConsumed) self->view_->in_.onJumpConsumed(j.serial);
    // The callback is outside code that may destroy the chat, so self is tested again.
    if (!self) co_return;
    if (j.eventId) {
      co_await self->jumpToOriginal(*j.eventId);
    } else if (j.mention) {
      self->pendingMention_ = j.mention;
      co_await self->jumpToMention();
    }
  }(self, *j);
}

// Marks the room read only if the window is active, the view visible and uncovered, and the newest
// end less than 120 away.
void OrvoChatState::markSeen() {
  if (!active() || !history_ || restoring_ || !session()) return;
  QPointer<OrvoChatState> self(this);
  // The answer comes through a callback, so the conditions tested above are tested again inside
  // it.
  WindowsDesktop::isActive([self](bool windowActive) {
    if (!self || !self->alive() || !self->active() || !windowActive) return;
    // The route is current: the view is on screen with nothing modal above it.
    if (!self->view_->isVisible() || QApplication::activeModalWidget() ||
        QApplication::activePopupWidget())
      return;
    if (self->timeline_->hasPosition() &&
        self->timeline_->offset() - self->timeline_->minExtent() >= 120)
      return;
    OrvoSession* s = self->session();
    const Room room = self->room();
    const auto unread = s->firstUnread(room);
    const auto mention = s->firstMention(room);
    if (unread || mention) {
      // Saved before markRead() below, and only when empty, so the oldest target not yet visited
      // survives repeated calls.
      if (!self->pendingUnread_) self->pendingUnread_ = unread;
      if (!self->pendingMention_) self->pendingMention_ = mention;
      self->refresh();
    }
    const QString me = s->userId();
    std::optional<QString> newest;
    // history_ runs newest first, so the first hit is the newest message by someone else. Own
    // messages and introductions are not reported as read.
    for (const auto& m : *self->history_) {
      if (m.sender != me && !m.introduction && m.id) {
        newest = m.id;
        break;
      }
    }
    s->markRead(room);
    if (newest) s->reportDirectRead(room, *newest);
  });
}

// Returns a copy, which stays valid when a later merge replaces history_. Messages without an id
// are not indexed and cannot be found.
std::optional<ChatMessage> OrvoChatState::messageById(const QString& id) const {
  if (!history_) return std::nullopt;
  auto it = historyIndex_.constFind(id);
  if (it == historyIndex_.constEnd()) return std::nullopt;
  return (*history_)[*it];
}

}  // namespace kiv
