// The outbox of texts: a persisted queue that a text leaves only when the
// worker answered "send" with the new event's id. Texts of one chat leave in
// the order they were queued; transient failures are retried with back-off.

#include <QPointer>

#include "session/orvo_session.h"

namespace kiv {

namespace {

constexpr int kMaxRetries = 5;
constexpr qint64 kRateLimitedDelayMs = 60'000;

QString textOf(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? jsonText(*it) : QString();
}

std::optional<QString> optionalTextOf(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return jsonText(*it);
}

bool hasInteger(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_number_integer();
}

QString codeOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const UserMessageError& e) {
    return e.code();
  } catch (...) {
  }
  return QString();
}

}  // namespace

QString OrvoSession::draft(const Room& room) const {
  if (!draftIndex_) {
    QHash<QString, QString> index;
    const Json& drafts = storedMap("drafts");
    index.reserve(static_cast<qsizetype>(drafts.size()));
    for (auto it = drafts.begin(); it != drafts.end(); ++it) {
      if (it.value().is_string())
        index.insert(QString::fromStdString(it.key()), jsonText(it.value()));
    }
    draftIndex_ = std::move(index);
  }
  return draftIndex_->value(room.draftId());
}

void OrvoSession::setDraft(const Room& room, const QString& text) {
  if (draft(room) == text) return;
  const std::string key = room.draftId().toStdString();
  if (text.isEmpty()) {
    storedMapForChange("drafts").erase(key);
  } else {
    storedMapForChange("drafts")[key] = text.toStdString();
  }
  saveSoon();
}

QString OrvoSession::prepareText(const Room& room, const QString& text,
                                 std::optional<QString> editOf, std::optional<QString> replyTo,
                                 bool independentDraft) {
  const QString txn = newTransaction();
  Json entry = Json::object();
  entry["destination"] = room.draftId().toStdString();
  if (!editOf) entry["retryAt"] = 0;
  entry["text"] = text.toStdString();
  entry["replyTo"] = replyTo ? Json(replyTo->toStdString()) : Json(nullptr);
  entry["editOf"] = editOf ? Json(editOf->toStdString()) : Json(nullptr);
  entry["independentDraft"] = independentDraft;
  entry["transaction"] = txn.toStdString();
  storedMapForChange("outbox")[txn.toStdString()] = entry;
  saveSoon();
  return txn;
}

QCoro::Task<std::optional<QString>> OrvoSession::sendPrepared(Room room, QString transaction) {
  const QString destination = room.draftId();
  const Json& outbox = storedMap("outbox");
  auto it = outbox.find(transaction.toStdString());
  if (it == outbox.end() || textOf(*it, "destination") != destination) co_return std::nullopt;
  for (const auto& e : outbox) {
    if (textOf(e, "destination") != destination) continue;
    if (textOf(e, "transaction") != transaction) co_return std::nullopt;
    break;
  }
  if (sendingTexts_.contains(transaction)) co_return std::nullopt;
  sendingTexts_.insert(transaction);
  const Json entry = *it;
  QPointer<OrvoSession> self(this);
  QString eventId;
  std::exception_ptr failure;
  try {
    if (auto editOf = optionalTextOf(entry, "editOf")) {
      eventId = co_await edit(room, *editOf, textOf(entry, "text"), transaction);
    } else {
      eventId =
          co_await send(room, textOf(entry, "text"), transaction, optionalTextOf(entry, "replyTo"));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return std::nullopt;
  if (failure) {
    auto stored = storedMap("outbox").find(transaction.toStdString());
    if (stored != storedMap("outbox").end()) {
      Json updated = *stored;
      retryDelivery(updated, failure);
      storedMapForChange("outbox")[transaction.toStdString()] = updated;
    }
    sendingTexts_.remove(transaction);
    announce();
    std::rethrow_exception(failure);
  }
  completeText(room, transaction);
  sendingTexts_.remove(transaction);
  announce();
  co_return eventId;
}

void OrvoSession::completeText(const Room& room, const QString& transaction) {
  const Json& outbox = storedMap("outbox");
  auto it = outbox.find(transaction.toStdString());
  if (it == outbox.end() || textOf(*it, "destination") != room.draftId()) return;
  const bool independent = it->contains("independentDraft") && (*it)["independentDraft"] == true;
  const bool isEdit = optionalTextOf(*it, "editOf").has_value();
  if (!independent && !isEdit && draft(room).trimmed() == textOf(*it, "text").trimmed()) {
    setDraft(room, QString());
  }
  storedMapForChange("outbox").erase(transaction.toStdString());
  saveSoon();
}

bool OrvoSession::cancelPendingText(const Room& room, const QString& transaction) {
  const Json& outbox = storedMap("outbox");
  auto it = outbox.find(transaction.toStdString());
  if (it == outbox.end() || textOf(*it, "destination") != room.draftId() ||
      sendingTexts_.contains(transaction)) {
    return false;
  }
  storedMapForChange("outbox").erase(transaction.toStdString());
  saveSoon();
  announce();
  return true;
}

QList<PendingText> OrvoSession::pendingDeliveries(const Room& room) const {
  QList<PendingText> out;
  const QString destination = room.draftId();
  for (const auto& e : storedMap("outbox")) {
    if (textOf(e, "destination") != destination) continue;
    PendingText p;
    const bool attempted = e.contains("attempts");
    p.failed = attempted && !e.contains("retryAt");
    p.retry = attempted && hasInteger(e, "retryAt");
    p.transaction = textOf(e, "transaction");
    p.sending = sendingTexts_.contains(p.transaction);
    p.text = textOf(e, "text");
    out.append(std::move(p));
  }
  return out;
}

std::optional<PendingText> OrvoSession::pendingDelivery(const Room& room) const {
  auto all = pendingDeliveries(room);
  if (all.isEmpty()) return std::nullopt;
  return all.first();
}

bool OrvoSession::hasPendingText(const Room& room) const {
  return !pendingDeliveries(room).isEmpty();
}

std::optional<QString> OrvoSession::pendingReply(const Room& room) const {
  const QString destination = room.draftId();
  for (const auto& e : storedMap("outbox")) {
    if (textOf(e, "destination") != destination) continue;
    if (optionalTextOf(e, "editOf")) return std::nullopt;
    if (textOf(e, "text") != draft(room).trimmed()) return std::nullopt;
    return optionalTextOf(e, "replyTo");
  }
  return std::nullopt;
}

bool OrvoSession::retryPending(const Room& room) const {
  const QString destination = room.draftId();
  for (const char* map : {"outbox", "uploadQueue"}) {
    for (const auto& e : storedMap(map)) {
      if (textOf(e, "destination") == destination && hasInteger(e, "retryAt")) return true;
    }
  }
  return false;
}

namespace {

Json sendParams(const Room& room, const QString& body, const QString& transaction) {
  Json params = Json::object();
  params["room"] = room.id.toStdString();
  if (room.channel) params["channel"] = room.channel->toStdString();
  params["body"] = body.toStdString();
  params["txn"] = transaction.toStdString();
  return params;
}

QString eventIdOf(const Json& answer) {
  if (!answer.is_string()) throw AnswerShapeError("send answer is not an event id");
  return jsonText(answer);
}

}  // namespace

QCoro::Task<QString> OrvoSession::send(Room room, QString body, QString transaction,
                                       std::optional<QString> replyTo) {
  Json params = sendParams(room, body, transaction);
  if (replyTo) params["replyTo"] = replyTo->toStdString();
  co_return eventIdOf(co_await request(QStringLiteral("send"), params));
}

QCoro::Task<QString> OrvoSession::edit(Room room, QString eventId, QString body,
                                       QString transaction) {
  Json params = sendParams(room, body, transaction);
  params["editOf"] = eventId.toStdString();
  co_return eventIdOf(co_await request(QStringLiteral("send"), params));
}

QCoro::Task<QString> OrvoSession::sendKlipy(Room room, QString body, QString transaction, Json gif,
                                            std::optional<QString> replyTo) {
  Json params = sendParams(room, body, transaction);
  params["gif"] = std::move(gif);
  if (replyTo) params["replyTo"] = replyTo->toStdString();
  co_return eventIdOf(co_await request(QStringLiteral("send"), params));
}

// The worker's "timeout" is as safe to retry as "unavailable": the
// transaction id makes a resend land once.
bool OrvoSession::mayRetry(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const RequestTimeout&) {
    return true;
  } catch (const UserMessageError& e) {
    return e.code() == QLatin1String("unavailable") || e.code() == QLatin1String("rate limited") ||
           e.code() == QLatin1String("timeout");
  } catch (const std::ios_base::failure&) {
    return true;
  } catch (...) {
  }
  return false;
}

void OrvoSession::retryDelivery(Json& entry, std::exception_ptr error) {
  // Not the message's fault: it is sent as it stands once signed in again.
  if (endsSession(codeOf(error))) return;
  const qint64 attempts = (hasInteger(entry, "attempts") ? entry["attempts"].get<qint64>() : 0) + 1;
  entry["attempts"] = attempts;
  if (!mayRetry(error) || attempts > kMaxRetries) {
    entry.erase("retryAt");
  } else {
    const qint64 delay = codeOf(error) == QLatin1String("rate limited") ? kRateLimitedDelayMs
                                                                        : (4'000LL << attempts);
    entry["retryAt"] = nowMs() + delay;
  }
  saveSoon();
}

std::optional<Room> OrvoSession::outboxDestination(const QString& draftId) const {
  const QStringList parts = draftId.split(QLatin1Char('/'));
  for (const auto& room : rooms_) {
    if (room.id != parts[0] || room.membership != Membership::join || !room.encrypted ||
        !room.canPost)
      continue;
    if (contactBlocked(room)) return std::nullopt;
    if (parts.size() == 2) return room.withChannel(parts[1]);
    return room;
  }
  return std::nullopt;
}

QCoro::Task<> OrvoSession::resumeOutbox() {
  // After the server ended the session the outbox waits, kept, for the new sign-in.
  if (resumingOutbox_ || closed_ || sessionEnded_) co_return;
  resumingOutbox_ = true;
  QPointer<OrvoSession> self(this);
  const qint64 now = nowMs();
  const Json snapshot = storedMap("outbox");
  QSet<QString> seen;
  bool sentText = false;
  try {
    for (const auto& e : snapshot) {
      const QString destination = textOf(e, "destination");
      if (seen.contains(destination)) continue;
      seen.insert(destination);
      auto room = outboxDestination(destination);
      auto txn = e.find("transaction");
      if (!room || txn == e.end() || !txn->is_string()) continue;
      if (!hasInteger(e, "retryAt") || e["retryAt"].get<qint64>() > now) continue;
      if (sendingTexts_.contains(jsonText(*txn))) continue;
      try {
        co_await sendPrepared(*room, jsonText(*txn));
      } catch (...) {
      }
      if (!self) co_return;
      announce();
      sentText = true;
      break;
    }
    if (!sentText) {
      co_await resumeUploads(now);
      if (!self) co_return;
    }
  } catch (...) {
  }
  if (self) resumingOutbox_ = false;
}

}  // namespace kiv
