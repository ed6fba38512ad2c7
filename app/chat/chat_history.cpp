/*
 * Turns loaded messages, newest first, into what a conversation shows. mergeHistory drops what the
 * session hides, gathers the latest reactions, removes repeated ids, lets resolveChatHistory build
 * the timeline and finally marks what the peer has read. That order matters: the read mark is
 * looked up in the finished timeline, and the position of a message stands for its age. The other
 * functions answer questions about single messages, such as whether one has changed or why it
 * cannot be read.
 */
#include "chat/chat_history.h"

#include <algorithm>

#include <QHash>
#include <QHashFunctions>

#include "session/orvo_session.h"

namespace kiv {

namespace {

// The seed feeds into each step, so the order of calls is part of the result: swapping two fields
// gives a different hash.
quint64 mix(quint64 seed, quint64 value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
quint64 mix(quint64 seed, const QString& text) { return mix(seed, qHash(text)); }
// The 1 or 0 mixed in first keeps an absent text apart from one that is present but empty.
quint64 mix(quint64 seed, const std::optional<QString>& text) {
  return text ? mix(mix(seed, 1), *text) : mix(seed, 0);
}
template <typename T>
quint64 mixValue(quint64 seed, const std::optional<T>& v) {
  return v ? mix(mix(seed, 1), static_cast<quint64>(*v)) : mix(seed, 0);
}

}  // namespace

// Relies on mergeHistory keeping one entry per sender and emoji, so the first match decides. A
// withdrawn reaction stays in the list as inactive and gives false.
bool reacted(const ReactionMap& reactions, const QString& emoji, const QString& sender) {
  for (const Reaction& r : reactions)
    if (r.emoji == emoji && r.sender == sender) return r.active;
  return false;
}

const QStringList& reactionEmoji() {
  static const QStringList six{QStringLiteral("👍"), QStringLiteral("❤️"), QStringLiteral("😂"),
                               QStringLiteral("🔥"), QStringLiteral("😮"),      QStringLiteral("😢")};
  return six;
}

// A field left out here can change without the revision changing, so a new field of a message that
// affects the view has to be mixed in too.
quint64 messageRevision(const ChatMessage& m) {
  quint64 h = 0;
  h = mix(h, m.sender);
  h = mix(h, m.body);
  h = mix(h, m.id);
  h = mix(h, m.replyTo);
  h = mix(h, m.forwardedAuthor);
  if (m.forwardedOrigin) {
    h = mix(h, m.forwardedOrigin->room);
    h = mix(h, m.forwardedOrigin->event);
    h = mix(h, m.forwardedOrigin->channel);
  }
  h = mix(h, m.caption);
  h = mix(h, m.editOf);
  h = mix(h, m.reactionTo);
  h = mix(h, static_cast<quint64>(m.timestamp));
  // Each flag has its own bit, so combinations stay distinct: edited and mentioning you gives 2 |
  // 4 = 6.
  h = mix(h, (m.reactionActive ? 1u : 0u) | (m.edited ? 2u : 0u) | (m.mentionsYou ? 4u : 0u) |
                 (m.introduction ? 8u : 0u));
  if (m.gif) h = mix(h, QString::fromStdString(m.gif->dump()));
  if (const auto& a = m.attachment) {
    h = mix(h, static_cast<quint64>(a->size));
    h = mix(h, (a->image ? 1u : 0u) | (a->video ? 2u : 0u) | (a->audio ? 4u : 0u) |
                   (a->hasPreview ? 8u : 0u));
    h = mix(h, a->mime);
    h = mixValue(h, a->width);
    h = mixValue(h, a->height);
    h = mixValue(h, a->durationMs);
    if (a->album) h = mix(mix(h, a->album->id), static_cast<quint64>(a->album->index));
  }
  h = mix(h, m.missedCall);
  h = mix(h, m.unreadable);
  h = mix(h, m.withheldCode);
  h = mix(h, m.callKey);
  h = mix(h, m.callAction);
  h = mix(h, m.callInitiator);
  h = mixValue(h, m.callDuration);
  return h;
}

// Anything but "withheld" is reported as a key that has not arrived yet. A withheld key is
// explained by its code, and a code outside the table gets the general sentence at the end.
QString unreadableReason(const ChatMessage& m) {
  if (m.unreadable != QLatin1String("withheld"))
    return QStringLiteral(
        "Ключ к нему ещё не пришёл на это устройство. Сообщение откроется, когда "
        "ключ придёт.");
  // The reason codes of the Matrix m.room_key.withheld event.
  static const std::pair<const char*, const char*> kWithheld[] = {
      {"m.unverified", "Отправитель не передаёт ключи устройствам, которые он не проверил."},
      {"m.blacklisted", "Отправитель заблокировал это устройство."},
      {"m.unauthorised", "У этого устройства нет права читать это сообщение."},
      {"m.unavailable",
       "Ключа к этому сообщению нет ни на одном из устройств, что могли бы его "
       "передать."},
      {"m.no_olm", "С устройством отправителя не удалось установить защищённый канал."}};
  for (const auto& [code, text] : kWithheld)
    if (m.withheldCode == QLatin1String(code)) return QString::fromUtf8(text);
  return QStringLiteral("Отправитель не передал ключ к нему этому устройству.");
}

MergedHistory mergeHistory(const OrvoSession& session, const Room& room,
                           const QList<ChatMessage>& messages) {
  MergedHistory out;
  // Pointers into messages, which avoids copying; they hold because the caller's list is not
  // changed here.
  QList<const ChatMessage*> shown;
  shown.reserve(messages.size());
  for (const ChatMessage& m : messages)
    if (session.showsMessage(room, m)) shown.append(&m);

  // The newest reaction of each sender and emoji counts; on equal times the
  // one met first (nearer the newest end) stays.
  for (const ChatMessage* m : shown) {
    if (!m->reactionTo) continue;
    ReactionMap& target = out.reactions[*m->reactionTo];
    auto it = std::find_if(target.begin(), target.end(), [&](const Reaction& r) {
      return r.emoji == m->body && r.sender == m->sender;
    });
    // A withdrawal is kept like any other reaction. With one set at time 100 and withdrawn at 200,
    // the inactive entry stays, whichever is met first.
    const Reaction reaction{m->body, m->sender, m->timestamp, m->reactionActive};
    if (it == target.end()) {
      target.append(reaction);
    } else if (it->timestamp < m->timestamp) {
      *it = reaction;
    }
  }

  QSet<QString> seen;
  seen.reserve(shown.size());
  bool sawNoId = false;
  // Index in out.loaded of each kept copy that could not be decrypted. The indexes stay valid
  // because the list only grows at its end in this loop.
  QHash<QString, qsizetype> unreadableAt;
  const ChatMessage* introduction = nullptr;
  out.loaded.reserve(shown.size());
  for (const ChatMessage* m : shown) {
    if (m->introduction) {
      // The first one met is the newest. Introductions are held back and that one is appended
      // after the loop, at the oldest end.
      if (!introduction) introduction = m;
      continue;
    }
    if (m->id) {
      if (seen.contains(*m->id)) {
        // A copy that could be decrypted wins over one that could not.
        if (!m->unreadable) {
          auto kept = unreadableAt.find(*m->id);
          if (kept != unreadableAt.end()) {
            // The readable copy takes the old one's place, so the order is kept; erasing the entry
            // stops a third copy from replacing it again.
            out.loaded[*kept] = *m;
            unreadableAt.erase(kept);
          }
        }
        continue;
      }
      seen.insert(*m->id);
      if (m->unreadable) unreadableAt.insert(*m->id, out.loaded.size());
    } else {
      // Messages without an id cannot be told apart, so just the newest of them is kept.
      if (sawNoId) continue;
      sawNoId = true;
    }
    out.loaded.append(*m);
  }
  if (introduction) {
    out.loaded.append(*introduction);
    if (introduction->id) seen.insert(*introduction->id);
  }
  out.loadedIds = std::move(seen);

  out.history = resolveChatHistory(out.loaded);

  // The list runs from new to old, so everything from the marked message to the end is read. For
  // ids e5, e4, e3, e2 and a mark at e3, at is 2 and e3 and e2 are inserted. A mark that is not in
  // the timeline leaves peerRead empty.
  if (const auto through = session.readThrough(room)) {
    qsizetype at = -1;
    for (qsizetype i = 0; i < out.history.size(); ++i) {
      if (out.history[i].id == through) {
        at = i;
        break;
      }
    }
    if (at >= 0) {
      for (qsizetype i = at; i < out.history.size(); ++i)
        if (out.history[i].id) out.peerRead.insert(*out.history[i].id);
    }
  }
  return out;
}

}  // namespace kiv
