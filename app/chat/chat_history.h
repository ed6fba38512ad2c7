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

// The reaction of one sender with one emoji that counts: the newest.
struct Reaction {
  QString emoji;
  QString sender;
  qint64 timestamp = 0;
  bool active = false;
};
// A message's reactions; few per message, so a list.
using ReactionMap = QList<Reaction>;
// The user's reaction with that emoji counts.
bool reacted(const ReactionMap& reactions, const QString& emoji, const QString& sender);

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

// Why a message this device could not decrypt is not shown, for its tile.
QString unreadableReason(const ChatMessage& message);

// The six reaction emoji, in the order chips show them.
const QStringList& reactionEmoji();

}  // namespace kiv
