// History loading: the newest page on every change, older pages on demand,
// each merged into the one timeline by event id.

#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>

#include "chat/orvo_chat.h"
#include "chat/timeline_view.h"

namespace kiv {

namespace {

// What decides which loaded messages show and which carry the read mark.
QString visibilityOf(const OrvoSession& session, const Room& room) {
  // The result only serves as an equality key. With 3 deleted entries, no clear mark and no read
  // mark it is "3|-1|". Deletions enter by count alone, and a missing or wrongly typed entry
  // counts as 0 or -1 instead of throwing.
  const std::string id = room.id.toStdString();
  const Json& deleted = session.storedMap("deleted");
  auto d = deleted.find(id);
  const size_t count = d != deleted.end() && d->is_object() ? d->size() : 0;
  const Json& cleared = session.storedMap("cleared");
  auto c = cleared.find(id);
  const qint64 through = c != cleared.end() && c->is_number_integer() ? c->get<qint64>() : -1;
  return QString::number(count) + QLatin1Char('|') + QString::number(through) + QLatin1Char('|') +
         session.readThrough(room).value_or(QString());
}

}  // namespace

// Runs one load at a time: loading_ is set before the first suspension, so a second call during
// the request returns at once.
QCoro::Task<> OrvoChatState::load() {
  if (loading_ || !alive() || !session()) co_return;
  loading_ = true;
  // The chat or the session can be destroyed while the request is suspended, so both are held
  // weakly and tested before members are touched again.
  QPointer<OrvoChatState> self(this);
  QPointer<OrvoSession> session = this->session();
  const Room room = this->room();
  try {
    HistoryPage page = co_await session->history(room);
    if (self && self->alive() && session) {
      QElapsedTimer applying;
      applying.start();
      const bool first = !history_;
      bool overlaps = false;
      bool hasId = false;
      if (!first) {
        for (const auto& m : page.messages) {
          if (!m.id) continue;
          hasId = true;
          if (loadedIds_.contains(*m.id)) {
            overlaps = true;
            break;
          }
        }
      }
      // A page sharing no id with the loaded messages leaves a gap of unknown size, so it replaces
      // them. With a and b loaded, page {c, b} merges and page {x, y} replaces. A page without any
      // ids proves no gap and merges.
      const bool replace = first || (hasId && !overlaps);
      if (replace) {
        // The token moves only on replacement. After an overlapping page it must keep pointing
        // past the oldest loaded page, or pages already read would be fetched again.
        usedOlderTokens_.clear();
        olderToken_ = page.next;
      }
      if (first) {
        // The stored reply is only an id. If its message is not on this first page, a placeholder
        // with that id stands in, so the reply is not lost.
        if (const auto reply = session->pendingReply(room)) {
          std::optional<ChatMessage> target;
          for (const auto& m : page.messages)
            if (m.id == *reply) target = m;
          if (!target) {
            Json placeholder = Json::object();
            placeholder["id"] = reply->toStdString();
            placeholder["sender"] = "";
            placeholder["body"] = "Исходное сообщение";
            target = ChatMessage(placeholder);
          }
          replyTo_ = target;
        }
      }
      QList<quint64> revisions;
      revisions.reserve(page.messages.size());
      for (const auto& m : page.messages) revisions.append(messageRevision(m));
      const QString visibility = visibilityOf(*session, room);
      // The same page with the same deletions, clear mark and read mark
      // merges into what is shown already.
      const bool unchanged =
          !replace && revisions == newestRevisions_ && visibility == newestVisibility_;
      if (!unchanged) {
        QList<ChatMessage> combined = page.messages;
        if (!replace) combined += loaded_;
        mergeHistory(combined);
        // Set after mergeHistory(), which refreshes newestVisibility_ but leaves the revisions
        // alone.
        newestRevisions_ = revisions;
        newestVisibility_ = visibility;
      }
      if (first) {
        restoreScrollPosition();
      } else {
        markSeen();
      }
      // A fresh page that shares nothing with what was shown: the search
      // starts over on the new history.
      if (replace && !first && searchOpen_ && searchActive()) searchChanged(searchField_->text());
      // Measures only the work after the page arrived, not the wait for it.
      lastApplyNs_ = applying.nsecsElapsed();
      ++newestLoads_;
    }
  } catch (...) {
    // Silent: the next change tries again.
  }
  // Reached after failures too, so loading_ cannot stay set. A waiting jump is taken up here
  // because it needs history_.
  if (!self) co_return;
  loading_ = false;
  if (alive()) consumeWorkspaceJump();
}

void OrvoChatState::mergeHistory(const QList<ChatMessage>& messages) {
  if (!session()) return;
  // The kiv:: prefix is required: the unqualified name would find this member function instead of
  // the free one.
  MergedHistory merged = kiv::mergeHistory(*session(), room(), messages);
  loaded_ = std::move(merged.loaded);
  loadedIds_ = std::move(merged.loadedIds);
  reactions_ = std::move(merged.reactions);
  peerRead_ = std::move(merged.peerRead);
  history_ = std::move(merged.history);
  // The index stores positions in history_, which shift with every merge, so it is rebuilt whole.
  historyIndex_.clear();
  historyIndex_.reserve(history_->size());
  for (qsizetype i = 0; i < history_->size(); ++i)
    if (const auto& id = (*history_)[i].id) historyIndex_.insert(*id, i);
  // The newest page of a later merge compares against the loaded copies.
  newestVisibility_.clear();
  // readOlder() merges without passing through load(), so the key is recorded here for both.
  if (session()) newestVisibility_ = visibilityOf(*session(), room());
  timelineDirty_ = true;
  refresh();
}

QCoro::Task<bool> OrvoChatState::loadOlder() {
  if (!alive() || !olderToken_) co_return false;
  // readOlder() sets olderRead_ before it first suspends. The local copy then keeps the result
  // alive after readOlder() resets the member.
  if (!olderRead_) readOlder(*olderToken_);
  auto read = olderRead_;
  if (!read) co_return false;
  co_return co_await read->wait();
}

QCoro::Task<bool> OrvoChatState::nextOlder() { co_return co_await loadOlder(); }

// The token is taken by value because olderToken_ may change while the request is suspended.
QCoro::Task<bool> OrvoChatState::readOlder(QString token) {
  auto read = std::make_shared<SharedResult<bool>>();
  olderRead_ = read;
  QPointer<OrvoChatState> self(this);
  QPointer<OrvoSession> session = this->session();
  const Room room = this->room();
  olderError_.reset();
  refresh();
  bool result = false;
  try {
    HistoryPage page = co_await session->history(room, token);
    if (!self || !self->alive()) {
      if (self) self->olderRead_.reset();
      // Callers sharing this read are waiting on it, so it is completed even when the chat is
      // gone.
      read->complete(false);
      co_return false;
    }
    // load() replaced the history meanwhile, so this page belongs to an abandoned chain and is
    // dropped. True tells callers that another token is there to try.
    if (olderToken_ != token) {
      olderRead_.reset();
      refresh();
      result = olderToken_.has_value();
      read->complete(result);
      co_return result;
    }
    usedOlderTokens_.insert(token);
    // A token seen before ends the history instead of looping. If t1 leads to t2 and t2 back to
    // t1, olderToken_ becomes empty after the second read.
    olderToken_ = page.next && !usedOlderTokens_.contains(*page.next) ? page.next : std::nullopt;
    QList<ChatMessage> combined = loaded_;
    combined += page.messages;
    olderRead_.reset();
    mergeHistory(combined);
    result = true;
  } catch (...) {
    if (self && self->alive()) {
      olderError_ = QString::fromUtf8(kOlderFailed);
      olderRead_.reset();
      refresh();
    }
    result = false;
  }
  // Completed last, so waiters resume with the merged history and the new token in place.
  read->complete(result);
  co_return result;
}

void OrvoChatState::loadNearHistoryStart() {
  if (restoring_ || !timeline_->hasPosition()) return;
  const double offset = timeline_->offset();
  lastOffset_ = offset;
  // Distance from the newest end. At 160 the latest button shows, at 100 new messages may be
  // marked seen, and between 120 and 150 neither happens unless center_ is set, which shows the
  // button at any distance.
  const double d = offset - timeline_->minExtent();
  const bool latest = d > 150 || center_.has_value();
  if (latest != showLatest_) {
    showLatest_ = latest;
    refresh();
  }
  if (d < 120 && session() && session()->unread(room()) > 0) markSeen();
  // After a failed read scrolling does not retry by itself; a direct loadOlder() call does, and
  // clears the error.
  if (timeline_->extentAfter() < 240 && !olderError_) loadOlder();
}

}  // namespace kiv
