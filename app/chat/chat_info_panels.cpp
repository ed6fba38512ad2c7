// Panels and dialogs about the open chat: its pinned messages, the groups
// shared with the partner, bookmarks, shared links, the presence line, the
// notification preview and channel mode, and the tag of a saved message.

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "chat/chat_dialogs.h"
#include "chat/orvo_chat.h"
#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/theme.h"

namespace kiv {

namespace {

// In the order of previewChoices(): the index of the pressed button picks the value to store, so
// both lists must change together. Button 1 stores "author".
const char* const kPreviewValues[] = {"", "author", "text"};
// Paired by index with channelModeChoices(), and channelNotifications() walks it with a fixed
// count of four; a new mode needs a change in all three places.
const char* const kChannelModes[] = {"default", "all", "mentions", "off"};

QStringList previewChoices() {
  return {QStringLiteral("Скрыть автора и текст"), QStringLiteral("Показывать автора"),
          QStringLiteral("Показывать автора и текст")};
}

QStringList channelModeChoices() {
  return {QStringLiteral("Как на сервере"), QStringLiteral("Все сообщения"),
          QStringLiteral("Только упоминания"), QStringLiteral("Без звука")};
}

// A dialog of a fixed size with a heading, a scrolling column and "Закрыть".
struct ListDialog {
  // Guarded because the parent can delete the dialog while it is awaited; users of this struct
  // test it before calling deleteLater.
  QPointer<QDialog> dialog;
  QVBoxLayout* rows = nullptr;

  // Builds everything but the rows. Callers add their rows to the rows layout, call finishRows,
  // then await the dialog.
  ListDialog(QWidget* parent, const QString& title, const char* name, QSize size) {
    dialog = new QDialog(parent);
    dialog->setObjectName(QString::fromLatin1(name));
    dialog->setWindowTitle(title);
    dialog->resize(size);
    auto* column = new QVBoxLayout(dialog.data());
    auto* heading = plainText(title, dialog);
    heading->setFont(ui::Theme::font(16, QFont::DemiBold));
    column->addWidget(heading);
    auto* scroll = new QScrollArea(dialog);
    // Lets the inner widget follow the width of the scroll area, so rows fill it.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget();
    rows = new QVBoxLayout(inner);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(2);
    // The scroll area takes ownership, which is why inner was created without a parent.
    scroll->setWidget(inner);
    column->addWidget(scroll, 1);
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton(QStringLiteral("Закрыть"), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(buttons);
  }
  // Must come after the last row: the stretch takes the spare height and keeps a short list at the
  // top.
  void finishRows() { rows->addStretch(1); }
  QLabel* empty(const QString& text) {
    auto* label = plainText(text, rows->parentWidget(), "emptyLine");
    label->setWordWrap(true);
    rows->addWidget(label);
    return label;
  }
};

// Line breaks are collapsed first, then the text is cut to the length of about two lines. A width
// of 360 allows 2 * 360 - 20 = 700 pixels in all, and word wrap spreads them over the lines.
QLabel* twoLines(const QString& text, QWidget* parent, const char* name, int width) {
  auto* label = plainText(QString(), parent, name);
  label->setWordWrap(true);
  const QFontMetrics m(label->font());
  label->setText(m.elidedText(text.simplified(), Qt::ElideRight, 2 * width - 20));
  return label;
}

// Callers cast this row's layout back to QHBoxLayout to add stretching parts, so the layout type
// has to stay as it is. A null icon leaves the space out.
ClickableRow* row(QWidget* parent, const char* icon, const char* name) {
  auto* r = new ClickableRow(parent);
  r->setObjectName(QString::fromLatin1(name));
  auto* h = new QHBoxLayout(r);
  h->setContentsMargins(6, 6, 6, 6);
  if (icon) {
    auto* i = plainText(QString(), r);
    i->setPixmap(
        ui::Icons::icon(QString::fromLatin1(icon), ui::Theme::scheme().onSurfaceVariant, 18)
            .pixmap(18, 18));
    h->addWidget(i, 0, Qt::AlignTop);
  }
  return r;
}

}  // namespace

// Keeps the room's order, which openPins and the bar rely on when they treat the last entry as the
// first to show. Without a session nothing can be known as deleted, so all pins stay.
QStringList OrvoChatState::visiblePins() const {
  QStringList out;
  for (const auto& id : room().pinned)
    if (!session() || !session()->messageDeleted(room(), id)) out.append(id);
  return out;
}

// The bar starts hidden and without texts; refreshPinnedBar fills it and shows it once there is a
// visible pin.
QWidget* OrvoChatState::buildPinnedBar() {
  auto* bar = new ClickableRow();
  bar->setObjectName(QStringLiteral("pinnedBar"));
  auto* h = new QHBoxLayout(bar);
  h->setContentsMargins(14, 4, 14, 4);
  auto* icon = plainText(QString(), bar);
  icon->setPixmap(
      ui::Icons::icon(QStringLiteral("push_pin"), ui::Theme::scheme().primary, 18).pixmap(18, 18));
  h->addWidget(icon);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(0);
  pinnedTitle_ = plainText(QString(), bar, "pinnedTitle");
  pinnedTitle_->setFont(ui::Theme::font(12, QFont::DemiBold));
  pinnedQuote_ = plainText(QString(), bar, "pinnedQuote");
  // A small explicit minimum overrides the one the label derives from its text; otherwise a long
  // quote would keep the view from getting narrower.
  pinnedQuote_->setMinimumWidth(10);
  texts->addWidget(pinnedTitle_);
  texts->addWidget(pinnedQuote_);
  h->addLayout(texts, 1);
  // The returned task is dropped, but a QCoro coroutine runs on without it.
  QObject::connect(bar, &ClickableRow::clicked, this, [this] { openPins(); });
  bar->hide();
  return bar;
}

// Depends on buildPinnedBar having created the bar and its labels.
void OrvoChatState::refreshPinnedBar() {
  const QStringList pins = visiblePins();
  pinnedBar_->setVisible(!pins.isEmpty());
  if (pins.isEmpty()) return;
  pinnedTitle_->setText(QStringLiteral("Закреплённые сообщения (") + QString::number(pins.size()) +
                        QStringLiteral(")"));
  const QString q = quote(messageById(pins.back()), pins.back());
  // The quote is cut for the present width, so a resize needs another call. A conversation 500
  // wide leaves 420 pixels for the text; at 100 the lower bound of 40 applies.
  pinnedQuote_->setText(pinnedQuote_->fontMetrics().elidedText(
      q.simplified(), Qt::ElideRight, std::max(40, conversation_->width() - 80)));
}

// Shows the pins and acts on the answer after the dialog closes: unpin one, jump to a loaded
// message, or fetch a message that is not loaded and show it in a second dialog. The handlers only
// record an id and close the dialog, so the real work runs here, after self has been checked.
QCoro::Task<> OrvoChatState::openPins() {
  QPointer<OrvoChatState> self(this);
  const QStringList pins = visiblePins();
  ListDialog d(view_, QStringLiteral("Закреплённые сообщения"), "pinsDialog", {460, 330});
  // The handlers write to these by reference. Both live in the coroutine's frame, which is kept
  // while the dialog is awaited.
  std::optional<QString> chosen;
  std::optional<QString> unpin;
  const bool canPin = group_ && group_->canPin;
  // Walks backwards so the last pin comes first. The fallback title keeps the position in the
  // room's list: with three pins the top row is number 3.
  for (qsizetype i = pins.size() - 1; i >= 0; --i) {
    const QString id = pins[i];
    // Empty for a pinned message outside the loaded history; the row then shows a numbered title
    // and no author.
    const auto m = messageById(id);
    auto* r = row(d.rows->parentWidget(), "push_pin", "pinRow");
    auto* texts = new QVBoxLayout();
    texts->addWidget(twoLines(m ? m->body : QStringLiteral("Закрепление ") + QString::number(i + 1),
                              r, "pinBody", 360));
    if (m) texts->addWidget(plainText(author(m->sender), r, "pinAuthor"));
    static_cast<QHBoxLayout*>(r->layout())->addLayout(texts, 1);
    if (canPin) {
      auto* b = new QPushButton(QStringLiteral("Открепить"), r);
      b->setObjectName(QStringLiteral("unpin"));
      b->setAutoDefault(false);
      // The button consumes its own mouse click, so the row's handler does not also record a
      // choice.
      QObject::connect(b, &QPushButton::clicked, d.dialog, [&unpin, id, dialog = d.dialog] {
        unpin = id;
        dialog->accept();
      });
      r->layout()->addWidget(b);
    }
    QObject::connect(r, &ClickableRow::clicked, d.dialog, [&chosen, id, dialog = d.dialog] {
      chosen = id;
      dialog->accept();
    });
    d.rows->addWidget(r);
  }
  d.finishRows();
  co_await awaitDialog(d.dialog);
  if (d.dialog) d.dialog->deleteLater();
  if (!self || !self->alive()) co_return;
  if (unpin) {
    co_await self->pin(*unpin);
    co_return;
  }
  if (!chosen) co_return;
  // A loaded message needs no request, so the jump happens at once.
  if (const auto m = self->messageById(*chosen)) {
    self->jumpTo(*m);
    co_return;
  }
  std::optional<ChatMessage> found;
  QPointer<OrvoSession> s = self->session();
  // The room and id are copied before the request, so the lookup keeps asking about the chat this
  // pin was picked in.
  const Room r = self->room();
  const QString id = *chosen;
  QCoro::Task<> lookup = self->run([&found, s, r, id]() -> QCoro::Task<> {
    if (!s) co_return;
    found = co_await s->pinnedGroupMessage(r, id);
  });
  co_await std::move(lookup);
  // Also ends here when the lookup brought back nothing, since there is no message to show.
  if (!self || !self->alive() || !found) co_return;
  ListDialog shown(self->view_, self->author(found->sender), "pinnedMessageDialog", {420, 260});
  auto* body = plainText(found->body, shown.rows->parentWidget(), "pinnedBody");
  body->setWordWrap(true);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  shown.rows->addWidget(body);
  shown.finishRows();
  // ListDialog does not keep its button box, so it is looked up by type. The box has just a
  // rejecting button there, which is why accepted is connected here.
  auto* boxes = shown.dialog->findChild<QDialogButtonBox*>();
  auto* reveal = boxes->addButton(QStringLiteral("Показать в чате"), QDialogButtonBox::AcceptRole);
  reveal->setObjectName(QStringLiteral("showInChat"));
  QObject::connect(boxes, &QDialogButtonBox::accepted, shown.dialog, &QDialog::accept);
  const int code = co_await awaitDialog(shown.dialog);
  if (shown.dialog) shown.dialog->deleteLater();
  // The id is used instead of the message, which was not among the loaded ones.
  if (code == QDialog::Accepted && self && self->alive()) co_await self->jumpToOriginal(id);
}

// Collects the joined groups and servers that the peer has joined too, then offers them in a list.
// Groups are queried one at a time before the dialog opens, so it appears after the last answer.
QCoro::Task<> OrvoChatState::openCommonGroups() {
  QPointer<OrvoChatState> self(this);
  QPointer<OrvoSession> s = session();
  if (!s || !room().peer) co_return;
  const QString peer = *room().peer;
  QList<Room> common;
  // An own copy of the list: the loop waits for requests in between, and the session's rooms may
  // change during them.
  const QList<Room> rooms = s->rooms();
  for (const auto& candidate : rooms) {
    // Rooms with a parent are skipped, so a server counts once and not again for each of its
    // channels.
    if (!candidate.group || candidate.parent || candidate.membership != Membership::join) continue;
    // Checked before every request, so the search ends soon after the chat or the session goes
    // away.
    if (!self || !self->alive() || !s) co_return;
    try {
      const GroupInfo info = co_await s->groupInfo(candidate);
      // Being listed is not enough: a member who has not joined, such as one merely invited, does
      // not make the group common.
      for (const auto& m : info.members)
        if (m.id == peer && m.joined) {
          common.append(candidate);
          break;
        }
    } catch (...) {
      // A group whose details cannot be read is left out.
    }
  }
  if (!self || !self->alive()) co_return;
  ListDialog d(self->view_, QStringLiteral("Общие группы и серверы"), "commonGroupsDialog",
               {370, 300});
  std::optional<Room> chosen;
  for (const auto& g : common) {
    auto* r = row(d.rows->parentWidget(), nullptr, "commonGroup");
    r->layout()->addWidget(new ui::ProfileAvatar(g.name, g.avatar, 16, r));
    r->layout()->addWidget(plainText(g.name, r, "groupName"));
    static_cast<QHBoxLayout*>(r->layout())->addStretch(1);
    // The room is captured by value, and the choice is handled after the dialog has closed.
    QObject::connect(r, &ClickableRow::clicked, d.dialog, [&chosen, g, dialog = d.dialog] {
      chosen = g;
      dialog->accept();
    });
    d.rows->addWidget(r);
  }
  if (common.isEmpty()) d.empty(QStringLiteral("Общих групп и серверов не найдено."));
  d.finishRows();
  co_await awaitDialog(d.dialog);
  if (d.dialog) d.dialog->deleteLater();
  // Opening a room is left to the view's owner through a callback, which may be unset.
  if (chosen && self && self->alive() && self->view_->in_.onOpenRoom)
    self->view_->in_.onOpenRoom(*chosen);
}

// Lists the bookmarks from the last to the first, using the text stored with each one, so a row
// needs no loaded message. Choosing a row jumps by id after the dialog closes.
QCoro::Task<> OrvoChatState::openSavedMessages() {
  QPointer<OrvoChatState> self(this);
  if (!session()) co_return;
  const auto marks = session()->bookmarks(room());
  ListDialog d(view_, QStringLiteral("Закладки чата"), "bookmarksDialog", {420, 330});
  std::optional<QString> chosen;
  for (qsizetype i = marks.size() - 1; i >= 0; --i) {
    const auto [id, text] = marks[i];
    auto* r = row(d.rows->parentWidget(), "bookmark", "bookmarkRow");
    r->layout()->addWidget(twoLines(text, r, "bookmarkText", 360));
    QObject::connect(r, &ClickableRow::clicked, d.dialog, [&chosen, id, dialog = d.dialog] {
      chosen = id;
      dialog->accept();
    });
    d.rows->addWidget(r);
  }
  if (marks.isEmpty()) d.empty(QStringLiteral("Сохрани сообщение через его меню."));
  d.finishRows();
  co_await awaitDialog(d.dialog);
  if (d.dialog) d.dialog->deleteLater();
  if (chosen && self && self->alive()) co_await self->jumpToOriginal(*chosen);
}

QCoro::Task<> OrvoChatState::openSharedLinks() {
  // Static, so the expression is compiled once. A link ends at white space, an angle bracket or a
  // double quote.
  static const QRegularExpression pattern(QStringLiteral("https?://[^\\s<>\"]+"));
  QStringList links;
  // Searches only what is loaded and makes no request. Without a history the list stays empty and
  // the dialog says so.
  if (history_)
    for (const auto& m : *history_) {
      auto it = pattern.globalMatch(m.body);
      while (it.hasNext()) {
        const QString link = it.next().captured(0);
        // Repeated links are listed once, at the place of their first occurrence.
        if (!links.contains(link)) links.append(link);
      }
    }
  ListDialog d(view_, QStringLiteral("Ссылки в чате"), "linksDialog", {430, 320});
  for (const auto& link : links) {
    // A plain widget, since the row itself does nothing; the copy button works while the dialog
    // stays open.
    auto* r = new QWidget(d.rows->parentWidget());
    r->setObjectName(QStringLiteral("linkRow"));
    auto* h = new QHBoxLayout(r);
    h->setContentsMargins(6, 4, 6, 4);
    h->addWidget(twoLines(link, r, "linkText", 330), 1);
    auto* copy = new QToolButton(r);
    copy->setObjectName(QStringLiteral("copyLink"));
    copy->setAutoRaise(true);
    copy->setIcon(
        ui::Icons::icon(QStringLiteral("content_copy"), ui::Theme::scheme().onSurfaceVariant));
    copy->setToolTip(QStringLiteral("Скопировать ссылку"));
    copy->setAccessibleName(QStringLiteral("Скопировать ссылку"));
    QObject::connect(copy, &QToolButton::clicked, r,
                     [link] { QApplication::clipboard()->setText(link); });
    h->addWidget(copy);
    d.rows->addWidget(r);
  }
  if (links.isEmpty()) d.empty(QStringLiteral("В загруженных сообщениях ссылок нет."));
  d.finishRows();
  // Nothing of the chat state is used after this wait, so this method needs no guard pointer to
  // it.
  co_await awaitDialog(d.dialog);
  if (d.dialog) d.dialog->deleteLater();
}

// Picks the first line that applies: online, then the time last seen, then the encryption line.
// Each value is checked for its type before it is read, so missing or oddly typed data falls
// through to the next case and does not throw.
QString OrvoChatState::chatStatus() const {
  if (peerPrivacy_ && peerPrivacy_->is_object()) {
    const Json& p = *peerPrivacy_;
    auto online = p.find("online");
    if (online != p.end() && online->is_boolean() && online->get<bool>())
      return QStringLiteral("В сети");
    auto seen = p.find("last_seen");
    if (seen != p.end() && seen->is_number_integer()) {
      // The value is in seconds and Qt wants milliseconds: 90 becomes 90000, a minute and a half
      // after the epoch. The result is in local time.
      const QDateTime at = QDateTime::fromMSecsSinceEpoch(seen->get<qint64>() * 1000);
      // A fixed locale keeps the AM/PM form whatever the system language is: 15:05 reads 3:05 PM.
      const QLocale english(QLocale::English, QLocale::UnitedStates);
      return shortEnglishDate(at.date()) + QStringLiteral(", ") +
             english.toString(at.time(), QStringLiteral("h:mm AP"));
    }
  }
  return QStringLiteral("Сквозное шифрование");
}

// No current choice is passed to chooseOne, so no button has a check mark. The index it returns
// selects from kPreviewValues.
QCoro::Task<> OrvoChatState::notificationPreviewSettings() {
  QPointer<OrvoChatState> self(this);
  const QStringList choices = previewChoices();
  QCoro::Task<int> choice =
      chooseOne(view_, QStringLiteral("Предпросмотр на рабочем столе"), choices, "previewDialog");
  const int i = co_await std::move(choice);
  // A negative index means the dialog was dismissed, and the stored setting stays untouched.
  if (i < 0 || !self || !self->alive() || !self->session()) co_return;
  self->session()->setContactField(self->room(), QStringLiteral("desktop-preview"),
                                   QString::fromLatin1(kPreviewValues[i]));
}

// Finds the server room and channel name under which the mode is kept. A server room gives itself
// with its channel, or "general" if none is set. A channel's own room gives its parent, looked up
// among the session's rooms, with the channel name. Other chats, and channels whose parent is not
// in that list, give nothing.
std::optional<std::pair<Room, QString>> OrvoChatState::notificationChannel() const {
  const Room& r = room();
  if (r.server) return std::make_pair(r, r.channel.value_or(QStringLiteral("general")));
  if (r.parent && r.serverChannel && session()) {
    for (const auto& candidate : session()->rooms())
      if (candidate.id == *r.parent) return std::make_pair(candidate, *r.serverChannel);
  }
  return std::nullopt;
}

QCoro::Task<> OrvoChatState::channelNotifications() {
  QPointer<OrvoChatState> self(this);
  // Taken before the dialog opens and used again after it, so the mode is stored for the channel
  // the question was about.
  const auto channel = notificationChannel();
  if (!channel || !session()) co_return;
  const QString current = session()->channelNotificationMode(channel->first, channel->second);
  // A mode that matches no entry leaves the first choice checked. With "mentions" at becomes 2,
  // and the third button gets the mark.
  int at = 0;
  for (int k = 0; k < 4; ++k)
    if (current == QLatin1String(kChannelModes[k])) at = k;
  const QStringList choices = channelModeChoices();
  QCoro::Task<int> choice =
      chooseOne(view_, QStringLiteral("Уведомления канала"), choices, "channelModeDialog", at);
  const int i = co_await std::move(choice);
  if (i < 0 || !self || !self->alive() || !self->session()) co_return;
  self->session()->setChannelNotificationMode(channel->first, channel->second,
                                              QString::fromLatin1(kChannelModes[i]));
  self->refresh();
}

// Edits the tag of one message in the saved messages. It does nothing in another chat or for a
// message without an id, because the tag is stored under that id.
QCoro::Task<> OrvoChatState::editSavedTag(ChatMessage message) {
  QPointer<OrvoChatState> self(this);
  if (!room().saved || !message.id || !session()) co_return;
  // Tags share the room's contact fields with other settings; the prefix and the message id keep
  // them apart.
  const QString key = QStringLiteral("saved-tag/") + *message.id;
  QPointer<QDialog> dialog = new QDialog(view_);
  dialog->setObjectName(QStringLiteral("savedTagDialog"));
  dialog->setWindowTitle(QStringLiteral("Метка в «Избранном»"));
  auto* column = new QVBoxLayout(dialog.data());
  auto* heading = plainText(QStringLiteral("Метка в «Избранном»"), dialog);
  heading->setFont(ui::Theme::font(16, QFont::DemiBold));
  column->addWidget(heading);
  auto* field = new QLineEdit(session()->contactField(room(), key), dialog);
  field->setObjectName(QStringLiteral("tagField"));
  field->setPlaceholderText(QStringLiteral("Название метки"));
  // The counter below spells out the same limit, so the two must change together.
  field->setMaxLength(40);
  column->addWidget(field);
  auto* counter = plainText(QString(), dialog, "tagCounter");
  counter->setAlignment(Qt::AlignRight);
  auto count = [field, counter] {
    counter->setText(QString::number(field->text().size()) + QStringLiteral("/40"));
  };
  count();
  QObject::connect(field, &QLineEdit::textChanged, counter, count);
  column->addWidget(counter);
  // Has three outcomes: unset when the dialog is dismissed, an empty text to remove the tag, or
  // the new tag. It is shared, so the handlers and this coroutine both hold it.
  auto value = std::make_shared<std::optional<QString>>();
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* remove = new QPushButton(QStringLiteral("Удалить метку"), dialog);
  remove->setObjectName(QStringLiteral("removeTag"));
  remove->setAutoDefault(false);
  QObject::connect(remove, &QPushButton::clicked, dialog, [value, d = dialog.data()] {
    *value = QString();
    d->accept();
  });
  auto* save = new QPushButton(QStringLiteral("Сохранить"), dialog);
  save->setObjectName(QStringLiteral("saveTag"));
  // Enter in the field saves; the remove button is kept from becoming the default above.
  save->setDefault(true);
  // Trimming turns a tag of nothing but spaces into an empty text, the same result as the remove
  // button gives.
  QObject::connect(save, &QPushButton::clicked, dialog, [value, field, d = dialog.data()] {
    *value = field->text().trimmed();
    d->accept();
  });
  buttons->addWidget(remove);
  buttons->addWidget(save);
  column->addLayout(buttons);
  field->setFocus();
  co_await awaitDialog(dialog);
  if (dialog) dialog->deleteLater();
  // One star reaches the optional: unset means dismissed, so nothing is written. An empty text
  // passes this test and is stored.
  if (!*value || !self || !self->alive() || !self->session()) co_return;
  self->session()->setContactField(self->room(), key, **value);
}

// Starts a reload of the contact for an open panel and returns without waiting for it.
void OrvoChatState::loadOpenContact() {
  if (!contactPanelOpen() || !hasContactPanel() || !session()) return;
  // The session and room are parameters, not captures: a coroutine copies its parameters into its
  // frame, while captures would vanish with this temporary lambda at the first wait. The dropped
  // task runs on by itself.
  [](QPointer<OrvoSession> s, Room r) -> QCoro::Task<> {
    // Nobody awaits this task, so a failure has to end here.
    try {
      if (s) co_await s->loadContact(r);
    } catch (...) {
      // The panel shows what the session has cached.
    }
  }(session(), room());
}

}  // namespace kiv
