// History pages: the worker's events of one chat, without what was deleted
// or cleared on this account.

#include <QPointer>

#include "session/orvo_session.h"

namespace kiv {

bool OrvoSession::showsMessage(const Room& room, const ChatMessage& message) const {
  if (message.id && isDeleted(room.id, *message.id)) return false;
  if (message.editOf && isDeleted(room.id, *message.editOf)) return false;
  const Json& cleared = storedMap("cleared");
  auto c = cleared.find(room.id.toStdString());
  if (c != cleared.end() && c->is_number_integer() && c->get<qint64>() >= message.timestamp) return false;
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
      if (answer.is_object() && answer.contains("through") && answer["through"].is_number_integer()) {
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
  if (events == answer.end() || !events->is_array()) throw AnswerShapeError("history events is not a list");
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

}  // namespace kiv
