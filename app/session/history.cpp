// History pages: the worker's events of one chat, without what was deleted
// or cleared on this account.

#include <map>

#include <QPointer>

#include "session/orvo_session.h"

namespace kiv {

bool OrvoSession::showsMessage(const Room& room, const ChatMessage& message) const {
  if (message.id && isDeleted(room.id, *message.id)) return false;
  if (message.editOf && isDeleted(room.id, *message.editOf)) return false;
  const Json& cleared = storedMap("cleared");
  auto c = cleared.find(room.id.toStdString());
  if (c != cleared.end() && c->is_number_integer() && c->get<qint64>() >= message.timestamp)
    return false;
  return true;
}

std::optional<QString> OrvoSession::readThrough(const Room& room) const {
  auto it = readThroughs_.constFind(room.draftId());
  if (it == readThroughs_.constEnd()) return std::nullopt;
  return it.value();
}

QCoro::Task<HistoryPage> OrvoSession::history(Room room, std::optional<QString> before) {
  QPointer<OrvoSession> self(this);
  if (!before && !room.group && room.peer && !clearStateAsked_.contains(room.id)) {
    clearStateAsked_.insert(room.id);
    try {
      Json params = Json::object();
      params["room"] = room.id.toStdString();
      Json answer = co_await request(QStringLiteral("clearOrvoState"), params);
      if (!self) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
      if (answer.is_object() && answer.contains("through") &&
          answer["through"].is_number_integer()) {
        recordClear(room.id, answer["through"].get<qint64>(), false);
      }
    } catch (...) {
      if (!self) throw;
      // Asked again at the next newest page.
      clearStateAsked_.remove(room.id);
    }
  }
  Json params = Json::object();
  params["room"] = room.id.toStdString();
  if (room.channel) params["channel"] = room.channel->toStdString();
  if (before) params["before"] = before->toStdString();
  Json answer = co_await request(QStringLiteral("history"), params);
  if (!self) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
  if (!answer.is_object()) throw AnswerShapeError("history answer is not an object");
  if (!before) {
    auto rt = answer.find("readThrough");
    if (rt != answer.end() && rt->is_string()) {
      readThroughs_.insert(room.draftId(), jsonText(*rt));
    } else {
      readThroughs_.remove(room.draftId());
    }
  }
  auto deleted = answer.find("deleted");
  if (deleted != answer.end() && deleted->is_array()) {
    for (const auto& d : *deleted) {
      if (d.is_string()) recordDeleted(room.id, jsonText(d));
    }
  }
  auto cleared = answer.find("cleared");
  if (cleared != answer.end() && cleared->is_array()) {
    for (const auto& c : *cleared) {
      if (c.is_object() && c.contains("through") && c["through"].is_number_integer()) {
        recordClear(room.id, c["through"].get<qint64>(), false);
      }
    }
  }
  auto events = answer.find("events");
  if (events == answer.end() || !events->is_array())
    throw AnswerShapeError("history events is not a list");
  HistoryPage page;
  for (const auto& e : *events) {
    if (!e.is_object()) throw AnswerShapeError("history event is not an object");
    ChatMessage message(e);
    if (showsMessage(room, message)) page.messages.append(std::move(message));
  }
  auto next = answer.find("next");
  if (next != answer.end() && next->is_string()) page.next = jsonText(*next);
  co_return page;
}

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
  if (hide) rooms_.removeIf([&](const Room& r) { return r.id == room.id; });
  markRead(room);
  saveSoon();
  announce();
}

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

QCoro::Task<> OrvoSession::reportDirectRead(Room room, QString eventId) {
  if (room.group || !room.peer || room.membership != Membership::join || closed_) co_return;
  const bool shared = shareDirectReadReceipts();
  const QString mark = (shared ? QStringLiteral("true:") : QStringLiteral("false:")) + eventId;
  const QString key = room.draftId();
  if (sentReadMarks_.value(key) == mark || readMarksInFlight_.contains(key)) co_return;
  readMarksInFlight_.insert(key);
  QPointer<OrvoSession> self(this);
  bool ok = false;
  try {
    Json params = Json::object();
    params["room"] = room.id.toStdString();
    params["event"] = eventId.toStdString();
    params["public"] = shared;
    co_await request(QStringLiteral("directRead"), params);
    ok = true;
  } catch (...) {
  }
  if (!self) co_return;
  if (ok) sentReadMarks_.insert(key, mark);
  readMarksInFlight_.remove(key);
}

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
        if ((!chosen.callDuration && m.callDuration) ||
            (chosen.callDuration == m.callDuration && m.timestamp > chosen.timestamp)) {
          it->second = i;
        }
      }
    }
    if (m.editOf) {
      const auto key = std::make_pair(*m.editOf, m.sender);
      auto it = edits.find(key);
      if (it == edits.end()) {
        edits.emplace(key, i);
      } else {
        const ChatMessage& chosen = messages[it->second];
        const bool idAfter =
            m.id.value_or(QString()).compare(chosen.id.value_or(QString()), Qt::CaseSensitive) > 0;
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
