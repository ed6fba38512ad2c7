// History pages: the worker's events of one chat, without what was deleted
// or cleared on this account.

#include <map>

#include <QPointer>

#include "session/orvo_session.h"

namespace kiv {

// Without bothSides the clear time is this device's clock; with it, the worker's "through"
// replaces that time. The request comes before any local record, so a failed or misshapen answer
// leaves the chat as it was.
QCoro::Task<> OrvoSession::clearHistory(Room room, bool bothSides, bool hide) {
  QPointer<OrvoSession> self(this);
  qint64 through = nowMs();
  if (bothSides) {
    Json params = Json::object();
    params["room"] = room.id.toStdString();
    params["hide"] = hide;
    Json answer = co_await request(QStringLiteral("clearOrvo"), params);
    if (!self) co_return;
    if (!answer.is_object() || !answer.contains("through") ||
        !answer["through"].is_number_integer()) {
      throw AnswerShapeError("clearOrvo answer has no clear time");
    }
    through = answer["through"].get<qint64>();
  }
  recordClear(room.id, through, hide);
  for (const auto& eventId : room.pinned) recordDeleted(room.id, eventId);
  // room is the coroutine's own copy, so markRead can still use it after the model has dropped the
  // row.
  if (hide) model_.removeRoom(room.id);
  markRead(room);
  saveSoon();
  announce();
}

// In ordinary chats a deletion for everyone must be accepted by the worker before it is recorded
// here; an error leaves the message in place. In the saved chat the local record and the organizer
// entry come first, and the worker's deletion runs in the background with its errors dropped.
QCoro::Task<> OrvoSession::deleteMessage(Room room, QString eventId, bool forEveryone) {
  QPointer<OrvoSession> self(this);
  auto params = [&] {
    Json p = Json::object();
    p["room"] = room.id.toStdString();
    p["event"] = eventId.toStdString();
    return p;
  };
  if (forEveryone && !room.saved) {
    Json p = params();
    if (room.channel) p["channel"] = room.channel->toStdString();
    co_await request(QStringLiteral("deleteMessage"), p);
    if (!self) co_return;
  }
  recordDeleted(room.id, eventId);
  if (room.saved) {
    queueOrganizer(QStringLiteral("saved-delete"), eventId, textJson(room.id));
    flushOrganizer();
    if (forEveryone) {
      [](QCoro::Task<Json> t) -> QCoro::Task<> {
        try {
          co_await std::move(t);
        } catch (...) {
        }
      }(request(QStringLiteral("deleteMessage"), params()));
    }
  }
  announce();
}

// The first pass picks one record per call and one edit per message by index; the second builds
// the list in the original order. An edit therefore applies wherever it stands in the list, and
// one whose target is absent simply disappears.
QList<ChatMessage> resolveChatHistory(const QList<ChatMessage>& messages) {
  std::map<QString, qsizetype> calls;                      // call key -> chosen record
  std::map<std::pair<QString, QString>, qsizetype> edits;  // (edited id, sender) -> chosen edit
  for (qsizetype i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    if (m.callKey) {
      auto it = calls.find(*m.callKey);
      if (it == calls.end()) {
        calls.emplace(*m.callKey, i);
      } else {
        const ChatMessage& chosen = messages[it->second];
        // A record with a duration beats one without, and between equal durations the later
        // timestamp wins. No duration at 100, then 42 at 90, chooses the second; no duration at
        // 200 does not displace it.
        if ((!chosen.callDuration && m.callDuration) ||
            (chosen.callDuration == m.callDuration && m.timestamp > chosen.timestamp)) {
          it->second = i;
        }
      }
    }
    if (m.editOf) {
      // The sender is part of the key, so an edit applies only to a message of the same sender.
      const auto key = std::make_pair(*m.editOf, m.sender);
      auto it = edits.find(key);
      if (it == edits.end()) {
        edits.emplace(key, i);
      } else {
        const ChatMessage& chosen = messages[it->second];
        const bool idAfter =
            m.id.value_or(QString()).compare(chosen.id.value_or(QString()), Qt::CaseSensitive) > 0;
        // Equal timestamps are settled by the greater id, so the choice does not depend on list
        // order: of "$a" and "$b" at the same time, "$b" wins.
        if (m.timestamp > chosen.timestamp || (m.timestamp == chosen.timestamp && idAfter))
          it->second = i;
      }
    }
  }
  QList<ChatMessage> out;
  out.reserve(messages.size());
  for (qsizetype i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    if (m.editOf || m.reactionTo) continue;
    if (m.callKey && calls[*m.callKey] != i) continue;
    // Messages with an attachment keep their original form, because withEdit builds a message
    // without one.
    if (m.id && !m.attachment) {
      auto edit = edits.find(std::make_pair(*m.id, m.sender));
      if (edit != edits.end()) {
        out.append(m.withEdit(messages[edit->second]));
        continue;
      }
    }
    out.append(m);
  }
  return out;
}

}  // namespace kiv
