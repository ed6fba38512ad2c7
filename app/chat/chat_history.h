#pragma once

// The chat view's timeline from the worker's history pages: one merge of
// every loaded message into what the conversation shows.

#include <utility>

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include "session/models.h"

namespace kiv {

class OrvoSession;

// A reaction's key on its message: (emoji, sender).
using ReactionKey = std::pair<QString, QString>;
using ReactionMap = QHash<ReactionKey, ChatMessage>;

struct MergedHistory {
  // Shown, deduplicated, the newest introduction last; reactions and edits kept.
  QList<ChatMessage> loaded;
  // Target id -> the newest reaction of each (emoji, sender).
  QHash<QString, ReactionMap> reactions;
  // What the timeline shows, newest first: edits folded, reactions dropped.
  QList<ChatMessage> history;
  // The ids of `loaded`.
  QSet<QString> loadedIds;
  // Messages the peer has read.
  QSet<QString> peerRead;
};

// `messages` newest first; a message met twice keeps its first copy.
MergedHistory mergeHistory(const OrvoSession& session, const Room& room,
                           const QList<ChatMessage>& messages);

// A hash of every field of a message, to tell an unchanged page cheaply.
quint64 messageRevision(const ChatMessage& message);

// The six reaction emoji, in the order chips show them.
const QStringList& reactionEmoji();

}  // namespace kiv
