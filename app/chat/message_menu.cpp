// What a user does with single messages: the message menu and the text's
// context menu, reply, selection, deleting, pinning, the selection bar's
// menu and the check of a partner's device code.

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "chat/chat_dialogs.h"
#include "chat/device_code_dialog.h"
#include "chat/orvo_chat.h"
#include "chat/timeline_view.h"
#include "composer/composer.h"
#include "ui/theme.h"

namespace kiv {

namespace {

// Minutes for each entry of pinChoices(), matched by index: 60 is an hour, 1440 is 24 × 60 and
// 10080 is 7 × 1440. Zero means no time limit. Both lists must keep the same order and length.
const qint64 kPinMinutes[] = {0, 60, 1440, 10080};

QStringList pinChoices() {
  return {QStringLiteral("Без срока"), QStringLiteral("На час"), QStringLiteral("На сутки"),
          QStringLiteral("На неделю")};
}

// popup() returns while the menu is still open, so the menu has to live on the heap. The attribute
// frees it once it closes, whether or not an entry was chosen.
QMenu* popupMenu(QWidget* parent, const char* name) {
  auto* menu = new QMenu(parent);
  menu->setObjectName(QString::fromLatin1(name));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // Entries 48 high.
  menu->setStyleSheet(QStringLiteral("QMenu::item{min-height:20px;padding:14px 24px 14px 16px;}"));
  return menu;
}

}  // namespace

// Returns pairs of a value and a label; the value is what runMenuChoice() acts on. While busy_ is
// set, only the tag, bookmark and delete entries can remain. A protected peer removes both forms
// of forwarding, and the saved room trades "В избранное" for the tag entry.
QList<std::pair<QString, QString>> OrvoChatState::menuEntries(const ChatMessage& m) const {
  QList<std::pair<QString, QString>> out;
  OrvoSession* s = session();
  const Room& r = room();
  const bool mayAct = !busy_ && r.canPost;
  const bool own = s && m.sender == s->userId();
  const bool pinned = m.id && r.pinned.contains(*m.id);
  if (mayAct && !editing_) out.append({QStringLiteral("reply"), QStringLiteral("Ответить")});
  // Editing is offered for the user's own messages without an attachment, in a room that still
  // allows posting.
  if (mayAct && own && !m.attachment)
    out.append({QStringLiteral("edit"), QStringLiteral("Редактировать")});
  if (!busy_ && group_ && group_->canPin)
    out.append({QStringLiteral("pin"),
                pinned ? QStringLiteral("Открепить") : QStringLiteral("Закрепить")});
  if (!busy_)
    out.append({QStringLiteral("select"), m.id && selected_.contains(*m.id)
                                              ? QStringLiteral("Снять выделение")
                                              : QStringLiteral("Выбрать сообщение")});
  if (!busy_ && !peerProtected_)
    out.append({QStringLiteral("forward"), QStringLiteral("Переслать…")});
  if (!busy_ && !peerProtected_ && !r.saved)
    out.append({QStringLiteral("saved"), QStringLiteral("В избранное")});
  if (r.saved) out.append({QStringLiteral("tag"), QStringLiteral("Метка…")});
  out.append({QStringLiteral("bookmark"), s && m.id && s->hasBookmark(r, *m.id)
                                              ? QStringLiteral("Убрать закладку")
                                              : QStringLiteral("Добавить закладку")});
  out.append({QStringLiteral("delete"), QStringLiteral("Удалить…")});
  return out;
}

// The shorter list for plain text messages. It doesn't look at peerProtected_, because
// messageMenu() sends protected chats to openMenu() instead. Every entry depends on busy_ being
// false, so during an operation the list is empty.
QList<std::pair<QString, QString>> OrvoChatState::textMenuEntries(const ChatMessage& m) const {
  QList<std::pair<QString, QString>> out;
  if (!m.id) return out;
  OrvoSession* s = session();
  const bool own = s && m.sender == s->userId();
  const bool pinned = room().pinned.contains(*m.id);
  if (!busy_ && room().canPost && !editing_)
    out.append({QStringLiteral("reply"), QStringLiteral("Ответить")});
  if (!busy_ && group_ && group_->canPin)
    out.append({QStringLiteral("pin"),
                pinned ? QStringLiteral("Открепить") : QStringLiteral("Закрепить")});
  if (!busy_ && !m.introduction)
    out.append({QStringLiteral("select"), selected_.contains(*m.id)
                                              ? QStringLiteral("Снять выделение")
                                              : QStringLiteral("Выбрать сообщение")});
  if (!busy_ && !m.introduction)
    out.append({QStringLiteral("forward"), QStringLiteral("Переслать…")});
  if (!busy_) out.append({QStringLiteral("delete"), QStringLiteral("Удалить…")});
  if (own && !busy_ && !m.attachment)
    out.append({QStringLiteral("edit"), QStringLiteral("Редактировать")});
  return out;
}

// Carries out the value chosen in either menu. A value it doesn't know is ignored. "copy" and
// "selectAll" don't come here, as textMenu() connects them directly.
void OrvoChatState::runMenuChoice(const QString& value, const ChatMessage& m) {
  OrvoSession* s = session();
  if (value == QStringLiteral("bookmark")) {
    if (s) s->toggleBookmark(room(), m);
  } else if (value == QStringLiteral("select")) {
    selectForForward(m);
  } else if (value == QStringLiteral("forward")) {
    forward(m);
  } else if (value == QStringLiteral("saved")) {
    forward(m, true);
  } else if (value == QStringLiteral("tag")) {
    editSavedTag(m);
  } else if (value == QStringLiteral("reply")) {
    reply(m);
  } else if (value == QStringLiteral("edit")) {
    edit(m);
  } else if (value == QStringLiteral("pin")) {
    // pin() decides by the room's pinned list at the time of the call, not by the label the menu
    // showed.
    if (m.id) pin(*m.id);
  } else if (value == QStringLiteral("delete")) {
    deleteMessage(m);
  }
}

void OrvoChatState::messageMenu(const QString& key, const QPoint& globalPos) {
  // A right click: text messages have the text's own menu, the rest and
  // every message of a protected chat the message menu.
  const auto message = messageById(key);
  if (!message || !message->id || message->introduction || message->unreadable) return;
  if (peerProtected_ || message->attachment || isGif(*message)) {
    openMenu(key, globalPos);
    return;
  }
  textMenu(*message, globalPos);
}

void OrvoChatState::openMenu(const QString& key, const QPoint& globalPos) {
  const auto message = messageById(key);
  if (!message || !message->id || message->introduction || message->unreadable) return;
  // popup() doesn't block, so the user may move to another chat before choosing. The draft id
  // remembered here is compared on the click, and a choice made for the previous room is dropped.
  const QString draft = room().draftId();
  QMenu* menu = popupMenu(view_, "messageMenu");
  QPointer<OrvoChatState> self(this);
  for (const auto& [value, text] : menuEntries(*message)) {
    auto* action = menu->addAction(text);
    action->setData(value);
    // The message is copied into the handler, so the action still has it if the history changes
    // while the menu is open.
    QObject::connect(action, &QAction::triggered, this, [self, value, draft, m = *message] {
      if (!self || !self->alive() || self->room().draftId() != draft) return;
      self->runMenuChoice(value, m);
    });
  }
  menu->popup(globalPos);
}

// Adds copying and selecting to the entries of textMenuEntries(). These two act on text alone, so
// they stay in the menu while an operation is running.
void OrvoChatState::textMenu(const ChatMessage& message, const QPoint& globalPos) {
  QMenu* menu = popupMenu(view_, "textMenu");
  QPointer<OrvoChatState> self(this);
  const QString draft = room().draftId();
  for (const auto& [value, text] : textMenuEntries(message)) {
    auto* action = menu->addAction(text);
    action->setData(value);
    QObject::connect(action, &QAction::triggered, this, [self, value, draft, m = message] {
      if (!self || !self->alive() || self->room().draftId() != draft) return;
      self->runMenuChoice(value, m);
    });
  }
  // The list above can be empty, for instance while busy, and then no separator is put at the top
  // of the menu.
  if (!menu->isEmpty()) menu->addSeparator();
  // Copying gives the selected part of the body, or all of it, as plain text.
  const QString selectedText = message.id ? timeline_->selectedText(*message.id) : QString();
  auto* copy = menu->addAction(QStringLiteral("Копировать"));
  copy->setData(QStringLiteral("copy"));
  copy->setEnabled(!message.body.isEmpty());
  QObject::connect(copy, &QAction::triggered, this,
                   [text = selectedText.isEmpty() ? message.body : selectedText] {
                     QApplication::clipboard()->setText(text);
                   });
  auto* all = menu->addAction(QStringLiteral("Выделить всё"));
  all->setData(QStringLiteral("selectAll"));
  all->setEnabled(!message.body.isEmpty() && message.id);
  QObject::connect(all, &QAction::triggered, this, [self, id = message.id] {
    if (self && self->alive() && id) self->timeline_->selectAll(*id);
  });
  menu->popup(globalPos);
}

void OrvoChatState::reply(const ChatMessage& message) {
  // The entry is left out while busy, but work may have started after the menu opened, so this is
  // checked again.
  if (busy_) return;
  replyTo_ = message;
  refresh();
  composerPart_->field()->setFocus();
}

// Toggles a message in the selection. Introductions and messages without an id can't be selected,
// as the selection is kept by id.
void OrvoChatState::selectForForward(const ChatMessage& message) {
  if (!message.id || message.introduction) return;
  // remove() reports whether the id was present, so one call both deselects and tells if an insert
  // is needed.
  if (!selected_.remove(*message.id)) selected_.insert(*message.id);
  timelineDirty_ = true;
  refresh();
}

// Collects the selected messages in the reverse of history_ order: with a, b, c stored and a and c
// selected, the result is c, a. An id that is no longer in history_ is left out.
QList<ChatMessage> OrvoChatState::selectedMessages() const {
  QList<ChatMessage> out;
  if (!history_) return out;
  for (auto it = history_->crbegin(); it != history_->crend(); ++it)
    if (it->id && selected_.contains(*it->id)) out.append(*it);
  return out;
}

void OrvoChatState::selectionMenu() {
  if (busy_) return;
  QMenu* menu = popupMenu(view_, "selectionMenu");
  QPointer<OrvoChatState> self(this);
  auto add = [&](const QString& text, const char* value) {
    auto* a = menu->addAction(text);
    a->setData(QString::fromLatin1(value));
    // The messages are gathered on the click, not when the menu opens, so the action covers the
    // selection as it is then. busy_ is tested again for the same reason.
    QObject::connect(a, &QAction::triggered, this, [self, v = QString::fromLatin1(value)] {
      if (!self || !self->alive() || self->busy_) return;
      const QList<ChatMessage> messages = self->selectedMessages();
      if (v == QStringLiteral("delete"))
        self->deleteMessages(messages);
      else
        self->forwardMessages(messages, v == QStringLiteral("saved"));
    });
  };
  if (!peerProtected_) add(QStringLiteral("Переслать…"), "forward");
  if (!peerProtected_ && !room().saved) add(QStringLiteral("В избранное…"), "saved");
  add(QStringLiteral("Удалить…"), "delete");
  // The point (0, height) is the lower left corner of the selectionActions_ widget, so the menu
  // opens right below it.
  menu->popup(selectionActions_->mapToGlobal(QPoint(0, selectionActions_->height())));
}

void OrvoChatState::deleteMessage(const ChatMessage& message) {
  QList<ChatMessage> one;
  one.append(message);
  deleteMessages(std::move(one));
}

// Asks how to delete, deletes the messages one after another and reports a partial failure. The
// list is taken by value because the coroutine goes on after the caller has returned. Messages
// without an id are dropped first, and the wording depends on how many are left.
QCoro::Task<> OrvoChatState::deleteMessages(QList<ChatMessage> messages) {
  QList<ChatMessage> list;
  for (const auto& m : messages)
    if (m.id) list.append(m);
  if (list.isEmpty() || busy_ || !session()) co_return;
  QPointer<OrvoChatState> self(this);
  const bool several = list.size() > 1;
  const Room r = room();
  const QString me = session()->userId();
  bool allOwn = true;
  for (const auto& m : list) allOwn = allOwn && m.sender == me;
  // Deleting for everyone needs the saved room, the right to redact in the group, or a list made
  // up of the user's own messages. One message by someone else among five removes the button when
  // the user can't redact.
  const bool everyone = r.saved || (group_ && group_->canRedact) || allOwn;

  QPointer<QDialog> dialog = new QDialog(view_);
  dialog->setObjectName(QStringLiteral("deleteDialog"));
  const QString title = r.saved ? (several ? QStringLiteral("Убрать сообщения из избранного?")
                                           : QStringLiteral("Убрать из избранного?"))
                                : (several ? QStringLiteral("Удалить выбранные сообщения?")
                                           : QStringLiteral("Удалить сообщение?"));
  dialog->setWindowTitle(title);
  auto* column = new QVBoxLayout(dialog.data());
  auto* heading = plainText(title, dialog, "deleteTitle");
  heading->setFont(ui::Theme::font(16, QFont::DemiBold));
  column->addWidget(heading);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  // Holds three outcomes: none for a cancel or a closed dialog, false for "Только у меня" and true
  // for everyone. It is shared between the button handlers and this coroutine, so it stays valid
  // whichever ends first.
  auto answer = std::make_shared<std::optional<bool>>();
  auto button = [&](const QString& text, const char* name, std::optional<bool> value) {
    auto* b = new QPushButton(text, dialog);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    QObject::connect(b, &QPushButton::clicked, dialog, [answer, value, d = dialog.data()] {
      *answer = value;
      // Tests whether a value is present, not the value itself, so "Только у меня" with its false
      // also accepts. The answer is stored first because accept() may resume the waiting
      // coroutine.
      if (value)
        d->accept();
      else
        d->reject();
    });
    buttons->addWidget(b);
  };
  button(QStringLiteral("Отмена"), "cancelDelete", std::nullopt);
  // In the saved room there is no choice between the two scopes: one "Удалить" button remains, and
  // it passes true.
  if (!r.saved) button(QStringLiteral("Только у меня"), "deleteForMe", false);
  if (everyone)
    button(r.saved ? QStringLiteral("Удалить") : QStringLiteral("У всех"), "deleteForAll", true);
  column->addLayout(buttons);
  co_await awaitDialog(dialog);
  if (dialog) dialog->deleteLater();
  // The single star reaches the optional, so this catches a missing answer. The double star below
  // reads the chosen scope.
  if (!*answer || !self || !self->alive()) co_return;
  const bool forEveryone = **answer;

  int failures = 0;
  bool gone = false;
  // failures and gone are captured by reference. That holds because this coroutine awaits the work
  // below and keeps both variables in its frame until then.
  QCoro::Task<> work = self->run([self, list, r, forEveryone, &failures, &gone]() -> QCoro::Task<> {
    for (const auto& m : list) {
      // Without the chat or its session the loop can't go on. gone tells the outer part to leave
      // without touching the state.
      if (!self || !self->session()) {
        gone = true;
        co_return;
      }
      try {
        co_await self->session()->deleteMessage(r, *m.id, forEveryone);
      } catch (...) {
        // One failed message doesn't stop the rest. It skips the clean-up below and so stays
        // selected, ready for another try.
        ++failures;
        continue;
      }
      if (!self || !self->alive()) {
        gone = true;
        co_return;
      }
      self->selected_.remove(*m.id);
      // A deleted message can't remain the target of a reply or an edit, so both are dropped along
      // with its place in the selection.
      if (self->replyTo_ && self->replyTo_->id == m.id) self->replyTo_.reset();
      if (self->editing_ && self->editing_->id == m.id) self->composerPart_->finishEdit();
    }
  });
  co_await std::move(work);
  if (gone || !self || !self->alive()) co_return;
  // Runs even after failures, since other messages of the list may have been deleted.
  self->mergeHistory(self->loaded_);
  if (failures > 0) {
    // With five messages and two failures this reads "Удалено 3 из 5" before the advice to repeat.
    self->status_ = several ? QStringLiteral("Удалено ") + QString::number(list.size() - failures) +
                                  QStringLiteral(" из ") + QString::number(list.size()) +
                                  QStringLiteral(". Остальные можно удалить повторно.")
                            : QStringLiteral("Не удалось удалить сообщение.");
    self->refresh();
  }
}

// Unpins a pinned message straight away, and asks for a duration before pinning another. The room
// is copied at the start, so the action stays with that room even if the chat changes while the
// choice is open.
QCoro::Task<> OrvoChatState::pin(QString eventId) {
  QPointer<OrvoChatState> self(this);
  QPointer<OrvoSession> s = session();
  if (!s) co_return;
  const Room r = room();
  if (r.pinned.contains(eventId)) {
    QCoro::Task<> unpin = run([s, r, eventId]() -> QCoro::Task<> {
      if (s) co_await s->pinGroupMessage(r, eventId, false);
    });
    co_await std::move(unpin);
    co_return;
  }
  const QStringList choices = pinChoices();
  QCoro::Task<int> choice =
      chooseOne(view_, QStringLiteral("На сколько закрепить?"), choices, "pinDurationDialog");
  const int i = co_await std::move(choice);
  // A negative index means nothing was chosen. The test also has to come before the index is used
  // on kPinMinutes.
  if (i < 0 || !self || !self->alive()) co_return;
  const qint64 m = kPinMinutes[i];
  QCoro::Task<> pinning = self->run([s, r, eventId, m]() -> QCoro::Task<> {
    // The session may have gone while the duration dialog was open, so the pointer is tested once
    // more inside the work.
    if (!s) co_return;
    // "Без срока" takes the plain pin call. The other choices pass their minutes, so "На сутки"
    // sends 1440.
    if (m == 0)
      co_await s->pinGroupMessage(r, eventId, true);
    else
      co_await s->pinTemporaryGroupMessage(r, eventId, m);
  });
  co_await std::move(pinning);
}

// Asks for the partner's code and lets the session compare it with the current room's. The success
// line is shown only when that call has returned normally.
QCoro::Task<> OrvoChatState::verify() {
  QPointer<OrvoChatState> self(this);
  QPointer<PeerCodeDialog> dialog = new PeerCodeDialog(view_);
  const int code = co_await awaitDialog(dialog);
  if (!dialog) co_return;
  // The text is taken out before the dialog is scheduled for deletion, and after the check that it
  // outlived the wait.
  const QString typed = dialog->code();
  dialog->deleteLater();
  if (code != QDialog::Accepted || !self || !self->alive() || !self->session()) co_return;
  QPointer<OrvoSession> s = self->session();
  const Room r = self->room();
  bool confirmed = false;
  QCoro::Task<> check = self->run([s, r, typed, &confirmed]() -> QCoro::Task<> {
    if (!s) co_return;
    co_await s->verify(r, typed);
    // Reached only if verify() didn't throw. After an exception or a lost session the flag stays
    // false, and no confirmation is shown.
    confirmed = true;
  });
  co_await std::move(check);
  if (confirmed && self && self->alive()) {
    self->status_ = QStringLiteral("Устройство собеседника подтверждено.");
    self->refresh();
  }
}

}  // namespace kiv
