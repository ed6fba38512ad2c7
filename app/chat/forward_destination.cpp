// The forward destination dialog and the saved-messages confirmation.

#include "chat/forward_destination.h"

#include <algorithm>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "chat/chat_dialogs.h"
#include "session/orvo_session.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv {

namespace {

// Compared with QString::size(), which counts UTF-16 units, so a character outside the basic plane
// uses two of the 500.
constexpr int kCommentLimit = 500;

// Builds one clickable line: an icon, a label that takes the spare width and, for rows that lead
// to a further list, a chevron. The caller connects clicked, sets the enabled state and adds the
// row to rows_. name is the object name, while the visible text doubles as the accessible name.
ClickableRow* destinationRow(QWidget* parent, const char* icon, const QString& text,
                             const char* name, bool chevron = false) {
  auto* r = new ClickableRow(parent);
  r->setObjectName(QString::fromLatin1(name));
  r->setAccessibleName(text);
  auto* h = new QHBoxLayout(r);
  h->setContentsMargins(8, 6, 8, 6);
  auto* i = plainText(QString(), r);
  i->setPixmap(ui::Icons::icon(QString::fromLatin1(icon), ui::Theme::scheme().onSurfaceVariant, 18)
                   .pixmap(18, 18));
  h->addWidget(i);
  auto* label = plainText(text, r, "rowLabel");
  // An explicit minimum replaces the one a label derives from its text, so a long name can't push
  // the row wider than the scroll area.
  label->setMinimumWidth(10);
  h->addWidget(label, 1);
  if (chevron) {
    auto* c = plainText(QString(), r);
    c->setPixmap(
        ui::Icons::icon(QStringLiteral("chevron_right"), ui::Theme::scheme().onSurfaceVariant, 18)
            .pixmap(18, 18));
    h->addWidget(c);
  }
  return r;
}

}  // namespace

// Creates every fixed widget once. Later changes go through rebuild(), which switches their
// visibility and texts and refills rows_. messages_ feeds the preview, and session_ is a QPointer,
// so each use has to allow for the session being gone.
ForwardDestinationDialog::ForwardDestinationDialog(QList<ChatMessage> messages,
                                                   OrvoSession* session, QWidget* parent)
    : QDialog(parent), messages_(std::move(messages)), session_(session) {
  setObjectName(QStringLiteral("forwardDialog"));
  setWindowTitle(QStringLiteral("Куда переслать?"));
  auto* column = new QVBoxLayout(this);
  title_ = plainText(QStringLiteral("Куда переслать?"), this, "forwardTitle");
  title_->setFont(ui::Theme::font(16, QFont::DemiBold));
  column->addWidget(title_);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFixedSize(440, 360);
  // Created without a parent because setWidget() below gives it to the scroll area, which then
  // owns it and the widgets inside.
  auto* inner = new QWidget();
  auto* content = new QVBoxLayout(inner);
  content->setContentsMargins(0, 0, 0, 0);

  preview_ = new QWidget(inner);
  preview_->setObjectName(QStringLiteral("forwardPreview"));
  auto* p = new QHBoxLayout(preview_);
  p->setContentsMargins(4, 4, 4, 4);
  auto* icon = plainText(QString(), preview_);
  icon->setPixmap(
      ui::Icons::icon(QStringLiteral("forward"), ui::Theme::scheme().primary, 20).pixmap(20, 20));
  p->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  auto* head = plainText(messages_.size() == 1
                             ? QStringLiteral("Предпросмотр")
                             : QStringLiteral("Сообщений: ") + QString::number(messages_.size()),
                         preview_, "previewTitle");
  head->setFont(ui::Theme::font(12, QFont::DemiBold));
  texts->addWidget(head);
  QStringList lines;
  // At most three messages are previewed, while the heading counts them all: five messages give
  // "Сообщений: 5" over three lines. simplified() folds line breaks into spaces, so each message
  // stays on one line.
  for (qsizetype i = 0; i < messages_.size() && i < 3; ++i)
    lines << (messages_[i].gif ? QStringLiteral("GIF") : messages_[i].body.simplified());
  auto* body = plainText(QString(), preview_, "previewLines");
  // Lines are cut by measured width in the label's own font. Of the 440 px of the scroll area, the
  // margins (8) and the icon (20) leave 412 before spacing, so 380 fits.
  const QFontMetrics m(body->font());
  QStringList cut;
  for (const auto& l : lines) cut << m.elidedText(l, Qt::ElideRight, 380);
  body->setText(cut.join(QLatin1Char('\n')));
  texts->addWidget(body);
  p->addLayout(texts, 1);
  content->addWidget(preview_);

  comment_ = new QPlainTextEdit(inner);
  comment_->setObjectName(QStringLiteral("forwardComment"));
  comment_->setPlaceholderText(QStringLiteral("Комментарий к пересылке"));
  comment_->setAccessibleName(QStringLiteral("Комментарий к пересылке"));
  comment_->setTabChangesFocus(true);
  comment_->setFixedHeight(comment_->fontMetrics().lineSpacing() * 2 + 14);
  // Keeps the first 500 units, so typing into the middle of a full comment drops its end. The
  // blocker stops setPlainText() from entering this handler again, and the cursor is moved because
  // setPlainText() puts it back at the start.
  connect(comment_, &QPlainTextEdit::textChanged, this, [this] {
    const QString text = comment_->toPlainText();
    if (text.size() <= kCommentLimit) return;
    QSignalBlocker block(comment_);
    comment_->setPlainText(text.left(kCommentLimit));
    comment_->moveCursor(QTextCursor::End);
  });
  content->addWidget(comment_);

  author_ = new QCheckBox(QStringLiteral("Указать автора, если профиль открыт"), inner);
  author_->setObjectName(QStringLiteral("includeAuthor"));
  author_->setChecked(true);
  // setChecked(true) runs before this connection and so doesn't reach the handler. The initial
  // value of includeAuthor_ has to match the box by itself.
  connect(author_, &QCheckBox::toggled, this, [this](bool on) { includeAuthor_ = on; });
  content->addWidget(author_);

  search_ = new QLineEdit(inner);
  search_->setObjectName(QStringLiteral("forwardSearch"));
  search_->addAction(
      ui::Icons::icon(QStringLiteral("search"), ui::Theme::scheme().onSurfaceVariant),
      QLineEdit::LeadingPosition);
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& t) { setQuery(t); });
  content->addWidget(search_);

  progress_ = new QProgressBar(inner);
  // An empty range makes the bar a busy indicator without a percentage.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(3);
  content->addWidget(progress_);
  errorLine_ = plainText(QString(), inner, "forwardError");
  errorLine_->setStyleSheet(QStringLiteral("color:%1;").arg(ui::Theme::scheme().error.name()));
  content->addWidget(errorLine_);

  // Only this nested layout is emptied and refilled by rebuild(). The stretch after it keeps a
  // short list at the top.
  rows_ = new QVBoxLayout();
  rows_->setSpacing(0);
  content->addLayout(rows_);
  content->addStretch(1);
  scroll->setWidget(inner);
  column->addWidget(scroll);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  back_ = new QPushButton(QStringLiteral("Назад"), this);
  back_->setObjectName(QStringLiteral("forwardBack"));
  back_->setAutoDefault(false);
  // Leaves the server's channel list. server_ is reset before the search is cleared, since
  // clearing a non-empty search calls setQuery() and rebuilds at once, and that pass should
  // already show the top level.
  connect(back_, &QPushButton::clicked, this, [this] {
    server_.reset();
    channels_.clear();
    search_->clear();
    query_.clear();
    rebuild();
  });
  auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
  cancel->setObjectName(QStringLiteral("forwardCancel"));
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(back_);
  buttons->addWidget(cancel);
  column->addLayout(buttons);

  // The list is filled from what the session already holds, then missing channel lists are fetched
  // in the background. The task isn't awaited, so the dialog can open before they arrive.
  rebuild();
  search_->setFocus();
  loadRecentChannels();
}

// Picks the first non-empty of the "name" contact field, the contact's shownName and the room's
// own name. Without a session only the last is available.
QString ForwardDestinationDialog::displayName(const Room& room) const {
  if (!session_) return room.name;
  const QString own = session_->contactField(room, QStringLiteral("name"));
  if (!own.isEmpty()) return own;
  if (const auto c = session_->contact(room); c && !c->shownName.isEmpty()) return c->shownName;
  return room.name;
}

// Stores the query trimmed and in lower case, the form rebuild() compares with. Input that
// normalizes to the same text, such as an added trailing space, doesn't rebuild the rows.
void ForwardDestinationDialog::setQuery(const QString& text) {
  const QString q = text.trimmed().toLower();
  if (q == query_) return;
  query_ = q;
  rebuild();
}

// Turns a stored draft id into a label and a room that can be posted to now. It returns none when
// the room is no longer joined, writable and encrypted, when it is the saved room, or when a
// server channel can't be found in the cached list. It doesn't fetch anything itself;
// loadRecentChannels() fills the cache for it.
std::optional<std::pair<QString, Room>> ForwardDestinationDialog::recent(
    const QString& draftId) const {
  if (!session_) return std::nullopt;
  // The id is either a room id or a room id and a channel split at the first slash: "abc/42" gives
  // room "abc" and channel "42", while "abc" gives no channel.
  const int slash = draftId.indexOf(QLatin1Char('/'));
  const QString roomId = slash < 0 ? draftId : draftId.left(slash);
  const std::optional<QString> channel =
      slash < 0 ? std::nullopt : std::optional<QString>(draftId.mid(slash + 1));
  std::optional<Room> room;
  for (const auto& r : session_->rooms())
    if (r.id == roomId && r.membership == Membership::join && r.canPost && r.encrypted) {
      room = r;
      break;
    }
  if (!room || room->saved) return std::nullopt;
  if (!room->parent) {
    if (!room->server) return std::make_pair(session_->roomTitle(*room), *room);
    // A server draft without a channel part stands for the channel with the id "general".
    const QString id = channel.value_or(QStringLiteral("general"));
    const auto cached = session_->cachedVoiceChannels(*room);
    if (!cached || !cached->is_object()) return std::nullopt;
    auto list = cached->find("textChannels");
    if (list == cached->end() || !list->is_array()) return std::nullopt;
    for (const auto& entry : *list) {
      if (!entry.is_object()) continue;
      auto eid = entry.find("id");
      auto name = entry.find("name");
      // Entries with "childRoom" are skipped because such a channel is a room of its own. Its
      // draft is resolved through the parent branch below, not as a channel of the server room.
      if (eid == entry.end() || !eid->is_string() || name == entry.end() || !name->is_string() ||
          entry.contains("childRoom"))
        continue;
      if (QString::fromStdString(eid->get<std::string>()) != id) continue;
      return std::make_pair(
          room->name + QStringLiteral(" · ") + QString::fromStdString(name->get<std::string>()),
          room->withChannel(id));
    }
    return std::nullopt;
  }
  // A child room is labelled with its server's name in front, as in "Server · channel", and is
  // offered only while the user is still joined to that server.
  for (const auto& parent : session_->rooms())
    if (parent.id == *room->parent) {
      if (parent.membership != Membership::join) return std::nullopt;
      return std::make_pair(parent.name + QStringLiteral(" · ") + room->name, *room);
    }
  return std::nullopt;
}

// Redraws the dialog from server_, channels_, query_, fetching_ and error_, so callers set those
// first. With server_ set it lists that server's channels, otherwise the saved row, the recent
// ones and the chats. Each row takes its enabled state from fetching_, so nothing can be chosen
// during a request.
void ForwardDestinationDialog::rebuild() {
  // takeAt() hands over the layout item but not its widget, so both are disposed of here. The
  // widget is hidden at once, as it stays a child of the scrolled widget until deleted.
  // deleteLater() is needed because a row's own clicked handler can lead here through
  // openServer().
  while (auto* item = rows_->takeAt(0)) {
    if (auto* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  progress_->setVisible(fetching_);
  errorLine_->setVisible(error_.has_value());
  errorLine_->setText(error_.value_or(QString()));
  author_->setEnabled(!fetching_);
  back_->setVisible(server_.has_value());
  // Inside a server the preview and the comment are only hidden. The comment's text is kept, and
  // choose() still reads it.
  preview_->setVisible(!server_);
  comment_->setVisible(!server_);
  // A nested layout reports the widget its outermost layout is installed on, so this is the
  // scrolled widget and needs rows_ to have been added to content.
  QWidget* parent = rows_->parentWidget();
  if (!session_) return;
  if (server_) {
    title_->setText(session_->roomTitle(*server_));
    search_->setPlaceholderText(QStringLiteral("Найти канал"));
    search_->setAccessibleName(QStringLiteral("Найти канал"));
    for (const auto& [name, room] : channels_) {
      // An empty query is contained in every name, so no separate case is needed to show the whole
      // list.
      if (!name.toLower().contains(query_)) continue;
      auto* r = destinationRow(parent, "tag", name, "channelRow");
      r->setEnabled(!fetching_);
      // The room is copied into the handler, so the row doesn't depend on channels_, which "Назад"
      // clears.
      connect(r, &ClickableRow::clicked, this, [this, room = room] { choose(room); });
      rows_->addWidget(r);
    }
    return;
  }
  title_->setText(QStringLiteral("Куда переслать?"));
  search_->setPlaceholderText(QStringLiteral("Найти чат или сервер"));
  search_->setAccessibleName(QStringLiteral("Найти чат или сервер"));
  // The row stays while the query is a part of the word: "избр" keeps it, "чат" hides it.
  if (QStringLiteral("избранное").contains(query_)) {
    auto* saved = destinationRow(parent, "bookmark", QStringLiteral("Избранное"), "savedRow");
    saved->setEnabled(!fetching_);
    connect(saved, &ClickableRow::clicked, this, [this] { chooseSaved(); });
    rows_->addWidget(saved);
  }
  // Filled only when the query is empty. During a search there is no recent section, so the chat
  // list below mustn't leave those rooms out.
  QSet<QString> recentDrafts;
  if (query_.isEmpty()) {
    bool heading = false;
    for (const auto& draft : session_->recentForwards()) {
      const auto row = recent(draft);
      if (!row) continue;
      // The heading waits for the first draft that resolves, so it doesn't stand over an empty
      // section.
      if (!heading) {
        auto* h = plainText(QStringLiteral("Недавние"), parent, "recentHeading");
        h->setFont(ui::Theme::font(12, QFont::DemiBold));
        rows_->addWidget(h);
        heading = true;
      }
      recentDrafts.insert(row->second.draftId());
      auto* r = destinationRow(parent, "history", row->first, "recentRow");
      r->setEnabled(!fetching_);
      connect(r, &ClickableRow::clicked, this, [this, room = row->second] { choose(room); });
      rows_->addWidget(r);
    }
  }
  QList<Room> chats;
  // Child rooms are left out as they are reached through their server, and the saved room because
  // it has its own row above.
  for (const auto& r : session_->rooms())
    if (r.membership == Membership::join && !r.parent && r.encrypted && r.canPost && !r.saved)
      chats.append(r);
  // The sort is stable, so rooms that compare equal keep the session's order and don't change
  // places between rebuilds.
  std::stable_sort(chats.begin(), chats.end(), [this](const Room& a, const Room& b) {
    return session_->compareChats(a, b) < 0;
  });
  for (const auto& room : chats) {
    // A chat already shown as recent isn't listed twice. Servers stay, since their row opens the
    // channel list while a recent row names one channel.
    if (!room.server && recentDrafts.contains(room.draftId())) continue;
    const QString name = displayName(room);
    // A chat with a peer is also found by the peer's id, even when the shown name doesn't match.
    if (!name.toLower().contains(query_) && !(room.peer && room.peer->toLower().contains(query_)))
      continue;
    const char* icon = room.server ? "dns" : room.group ? "groups" : "person";
    auto* r =
        destinationRow(parent, icon, name, room.server ? "serverRow" : "chatRow", room.server);
    r->setEnabled(!fetching_);
    if (room.server)
      connect(r, &ClickableRow::clicked, this, [this, room] { openServer(room); });
    else
      connect(r, &ClickableRow::clicked, this, [this, room] { choose(room); });
    rows_->addWidget(r);
  }
}

// Fetches the channel lists that recent() needs but doesn't find in the cache, then redraws so
// those rows can appear.
QCoro::Task<> ForwardDestinationDialog::loadRecentChannels() {
  QPointer<ForwardDestinationDialog> self(this);
  if (!session_) co_return;
  QSet<QString> ids;
  // The part before the first slash is the room id, and the set keeps several channels of one
  // server from asking for it repeatedly.
  for (const auto& draft : session_->recentForwards())
    ids.insert(draft.section(QLatin1Char('/'), 0, 0));
  QList<Room> servers;
  for (const auto& r : session_->rooms())
    if (r.server && ids.contains(r.id) && !session_->cachedVoiceChannels(r)) servers.append(r);
  for (const auto& server : servers) {
    // Each co_await may outlast the dialog or the session, so both are checked again before the
    // next request. The server list lives in the coroutine and stays valid.
    if (!self || !self->session_) co_return;
    try {
      co_await self->session_->voiceChannels(server);
    } catch (...) {
      // The recent row stays away until a later opening.
    }
  }
  // With no server to ask for, the constructor's rebuild() has already shown everything, and a
  // closed dialog needs no redraw.
  if (self && self->isVisible() && !servers.isEmpty()) self->rebuild();
}

// Loads a server's text channels and switches the dialog to them. On failure server_ stays as it
// was, so the previous list remains with an error above it. The server is taken by value because
// rebuild() disposes of the clicked row, whose handler held the room.
QCoro::Task<> ForwardDestinationDialog::openServer(Room server) {
  QPointer<ForwardDestinationDialog> self(this);
  QPointer<OrvoSession> s = session_;
  // One request at a time: fetching_ is shared with chooseSaved(), so a second call returns
  // without effect.
  if (!s || fetching_) co_return;
  fetching_ = true;
  error_.reset();
  rebuild();
  try {
    const Json answer = co_await s->voiceChannels(server);
    QList<std::pair<QString, Room>> channels;
    auto list = answer.find("textChannels");
    // The session may have gone during the wait, and serverChild() below needs it.
    if (s && list != answer.end() && list->is_array()) {
      for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        auto name = entry.find("name");
        if (id == entry.end() || !id->is_string() || name == entry.end() || !name->is_string())
          continue;
        const QString channelId = QString::fromStdString(id->get<std::string>());
        const std::optional<Room> child = s->serverChild(server, channelId);
        // A channel marked "childRoom" is offered only if the session knows its room and the user
        // has joined it. Other channels without a child room are addressed through the server room
        // with the channel id attached.
        if (entry.contains("childRoom") && (!child || child->membership != Membership::join))
          continue;
        const Room room = child ? *child : server.withChannel(channelId);
        if (room.canPost) channels.append({QString::fromStdString(name->get<std::string>()), room});
      }
    }
    // A dialog closed during the wait takes no result, so a late answer can't change it.
    if (self && self->isVisible()) {
      self->server_ = server;
      self->channels_ = channels;
      self->query_.clear();
      {
        // query_ is already cleared by hand, so the search field is emptied without its signal.
        // The single rebuild() comes below, once fetching_ is false and the rows can be enabled.
        QSignalBlocker block(self->search_);
        self->search_->clear();
      }
    }
  } catch (...) {
    if (self && self->isVisible()) self->error_ = QStringLiteral("Не удалось загрузить каналы.");
  }
  if (self && self->isVisible()) {
    self->fetching_ = false;
    self->rebuild();
  } else if (self) {
    self->fetching_ = false;
  }
}

// Asks the session for the saved room and finishes as if its row had been an ordinary destination.
// On failure the dialog stays open with the error line.
QCoro::Task<> ForwardDestinationDialog::chooseSaved() {
  QPointer<ForwardDestinationDialog> self(this);
  QPointer<OrvoSession> s = session_;
  if (!s || fetching_) co_return;
  fetching_ = true;
  error_.reset();
  rebuild();
  try {
    const Room saved = co_await s->savedRoom();
    // The user may have cancelled while the room was being fetched; accepting then would turn the
    // cancel into a forward.
    if (self && self->isVisible()) {
      self->fetching_ = false;
      self->choose(saved);
    }
  } catch (...) {
    if (self && self->isVisible()) {
      self->fetching_ = false;
      self->error_ = QStringLiteral("Не удалось открыть избранное.");
      self->rebuild();
    }
  }
}

// The comment is read at this moment, so text typed while chooseSaved() was waiting is included.
// target_ is set before accept(), because whoever waits for the result may read it as soon as the
// dialog finishes.
void ForwardDestinationDialog::choose(const Room& room) {
  target_ = ForwardTarget{comment_->toPlainText().trimmed(), includeAuthor_, room};
  accept();
}

// The result has three outcomes: true or false for the checkbox after "Добавить", and none for a
// cancel. An unchecked box is therefore not the same as a cancel.
QCoro::Task<std::optional<bool>> confirmSavedForward(QWidget* parent) {
  QPointer<QDialog> dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("savedForwardDialog"));
  dialog->setWindowTitle(QStringLiteral("Добавить в избранное"));
  auto* column = new QVBoxLayout(dialog.data());
  auto* heading = plainText(QStringLiteral("Добавить в избранное"), dialog);
  heading->setFont(ui::Theme::font(16, QFont::DemiBold));
  column->addWidget(heading);
  auto* box = new QCheckBox(QStringLiteral("Указать автора, если профиль открыт"), dialog);
  box->setObjectName(QStringLiteral("includeAuthor"));
  box->setChecked(true);
  column->addWidget(box);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("Отмена"), dialog);
  cancel->setObjectName(QStringLiteral("cancelSaved"));
  cancel->setAutoDefault(false);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  auto* add = new QPushButton(QStringLiteral("Добавить"), dialog);
  add->setObjectName(QStringLiteral("addSaved"));
  add->setAutoDefault(false);
  QObject::connect(add, &QPushButton::clicked, dialog, &QDialog::accept);
  buttons->addWidget(cancel);
  buttons->addWidget(add);
  column->addLayout(buttons);
  const int code = co_await awaitDialog(dialog);
  // The parent may have destroyed the dialog during the wait, and the checkbox with it, so this
  // test must come before box is read.
  if (!dialog) co_return std::nullopt;
  const bool named = box->isChecked();
  dialog->deleteLater();
  if (code != QDialog::Accepted) co_return std::nullopt;
  co_return named;
}

}  // namespace kiv
