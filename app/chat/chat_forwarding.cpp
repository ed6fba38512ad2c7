// Forwarding messages of the open chat to another chat, a server channel
// or the saved messages, with an optional comment after them.

#include <QPointer>

#include "chat/chat_dialogs.h"
#include "chat/forward_destination.h"
#include "chat/orvo_chat.h"

namespace kiv {

QCoro::Task<> OrvoChatState::forward(ChatMessage message, bool toSaved) {
  QList<ChatMessage> one;
  one.append(std::move(message));
  QCoro::Task<> flow = forwardMessages(std::move(one), toSaved);
  co_await std::move(flow);
}

// Works in three stages: ask for the destination, send inside run(), then word a notice from how
// many messages got through. The view can go away during each wait, so self is checked again after
// each one.
QCoro::Task<> OrvoChatState::forwardMessages(QList<ChatMessage> messages, bool toSaved) {
  if (messages.isEmpty() || busy_ || !session()) co_return;
  QPointer<OrvoChatState> self(this);
  const Room source = room();
  if (peerProtected_) co_return;
  // A single introduction among the messages stops the whole batch, before any dialog opens.
  for (const auto& m : messages)
    if (m.introduction) co_return;

  std::optional<ForwardTarget> target;
  std::optional<bool> named;
  if (toSaved) {
    // Empty means the question was dismissed; otherwise the value says whether the author is
    // named.
    named = co_await confirmSavedForward(view_);
    if (!named || !self || !self->alive()) co_return;
  } else {
    QPointer<ForwardDestinationDialog> dialog =
        new ForwardDestinationDialog(messages, session(), view_);
    co_await awaitDialog(dialog);
    if (dialog) {
      target = dialog->target();
      dialog->deleteLater();
    }
    if (!target || !self || !self->alive()) co_return;
  }

  QPointer<OrvoSession> s = self->session();
  int forwarded = 0;
  bool failed = false;
  std::optional<QString> failureText;
  bool toSavedRoom = toSaved;
  // The target, the counter and the saved flag are captured by reference. They live in this
  // coroutine's frame, which waits for the work below, so the notice can read them afterwards.
  QCoro::Task<> work = self->run(
      [self, s, source, messages, toSaved, named, &target, &forwarded,
       &toSavedRoom]() -> QCoro::Task<> {
        if (!s) throw SessionStateError(QString());
        if (toSaved) {
          Room saved = co_await s->savedRoom();
          ForwardTarget chosen;
          chosen.includeAuthor = *named;
          chosen.room = std::move(saved);
          target = std::move(chosen);
        }
        toSavedRoom = target->room.saved || toSaved;
        // Messages go one after another and are counted once sent. If the third of five throws,
        // forwarded is 2 and the notice says 2 of 5.
        for (const auto& m : messages) {
          co_await s->forward(source, m, target->room, target->includeAuthor);
          ++forwarded;
          if (self && m.id) {
            // Each sent message leaves the selection, so after a failure the unsent ones remain
            // selected for another try.
            self->selected_.remove(*m.id);
            self->timelineDirty_ = true;
          }
        }
        // The comment follows the last message, so a failure here leaves forwarded equal to n.
        if (!target->comment.isEmpty() && s)
          co_await s->send(target->room, target->comment, OrvoSession::newTransaction());
      },
      false);
  try {
    co_await std::move(work);
  } catch (const UserMessageError& e) {
    failed = true;
    failureText = e.message();
  } catch (...) {
    failed = true;
  }
  if (!self || !self->alive()) co_return;
  const qsizetype n = messages.size();
  if (!failed) {
    self->showNotice(toSavedRoom ? QStringLiteral("Добавлено в избранное")
                     : n == 1    ? QStringLiteral("Сообщение переслано")
                              : QStringLiteral("Переслано сообщений: ") + QString::number(n));
  } else if (forwarded == n) {
    // The list is not empty, so a full count together with a failure means the messages arrived
    // and the step after them did not.
    self->showNotice(QStringLiteral("Сообщения пересланы. Не удалось отправить комментарий."));
  } else if (forwarded > 0) {
    self->showNotice(QStringLiteral("Переслано ") + QString::number(forwarded) +
                     QStringLiteral(" из ") + QString::number(n) +
                     QStringLiteral(". Остальные сообщения можно отправить повторно."));
  } else {
    self->showNotice(failureText.value_or(QStringLiteral("Не удалось переслать сообщение.")));
  }
  self->refresh();
}

}  // namespace kiv
