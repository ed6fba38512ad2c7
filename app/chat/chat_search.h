#pragma once

// What the search in a chat finds: one message against the query and the
// filters. Only the body is searched; the timeline itself is never filtered.

#include <optional>

#include <QString>

#include "chat/chat_search_filters.h"
#include "session/models.h"

namespace kiv {

bool isGifMessage(const ChatMessage& message);

// `query` is trimmed and lower-cased already; `authorLabel` is the author
// line the tiles show for the sender.
bool matchesSearch(const ChatMessage& message, const QString& query, const ChatSearchFilter& filter,
                   const QString& authorLabel);

}  // namespace kiv
