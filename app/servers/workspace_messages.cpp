/*
 * Searches the joined encrypted chats for messages, or gathers unread mentions, and lists the hits
 * in a dialog whose chosen row can be opened in the chats screen. A run picks the rooms, turns
 * each into readable targets with targetsOf, pages through their messages with readHistory and
 * adds rows target by target. Starting a run raises a shared counter, and an older run ends when
 * it next finds itself out of date. A chat that can't be read only sets a flag, and the run goes
 * on with the rest. openSearchResult then turns a row into navigation state.
 */
#include "servers/workspace_messages.h"
#include "servers/dialog_parts.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QToolButton>

#include "servers/group_input.h"
#include "shell/chats_screen.h"
#include "shell/sign_in_links.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv::servers {
namespace {

// Gives an empty string both for a missing key and for a value that isn't a string; hasText tells
// those cases from a real empty string.
QString textAt(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? jsonText(*it) : QString();
}

bool hasText(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

}  // namespace

// The mode decides which inputs exist: the text field for searches, the channel, author and type
// filters only for a search in one server, the scope box only for mentions. The others stay null,
// and run() tests each pointer before reading it.
WorkspaceMessagesDialog::WorkspaceMessagesDialog(OrvoSession* session, bool mentions,
                                                 std::optional<Room> server, QWidget* parent)
    : QDialog(parent), session_(session), mentions_(mentions), server_(std::move(server)) {
  setObjectName(QStringLiteral("workspaceMessages"));
  setWindowTitle(mentions_ ? QStringLiteral("Непрочитанные упоминания")
                 : server_ ? QStringLiteral("Поиск · ") + server_->name
                           : QStringLiteral("Поиск по всем чатам"));
  setModal(true);
  resize(560, 620);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 16, 20, 14);
  column->setSpacing(8);
  addHeading(column, windowTitle(), this);
  if (!mentions_) {
    auto* row = new QHBoxLayout();
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("searchText"));
    search_->setPlaceholderText(QStringLiteral("Сообщение или имя файла"));
    search_->setAccessibleName(QStringLiteral("Сообщение или имя файла"));
    connect(search_, &QLineEdit::returnPressed, this, [this] { run(); });
    row->addWidget(search_, 1);
    auto* go = new QToolButton(this);
    go->setObjectName(QStringLiteral("searchGo"));
    go->setIcon(ui::Icons::icon(QStringLiteral("search"), ui::Theme::scheme().onSurfaceVariant));
    go->setToolTip(QStringLiteral("Найти"));
    go->setAccessibleName(QStringLiteral("Найти"));
    go->setAutoRaise(true);
    connect(go, &QToolButton::clicked, this, [this] { run(); });
    row->addWidget(go);
    column->addLayout(row);
    if (server_) {
      auto* filters = new QHBoxLayout();
      channelFilter_ = new QLineEdit(this);
      channelFilter_->setObjectName(QStringLiteral("searchChannel"));
      channelFilter_->setPlaceholderText(QStringLiteral("Канал"));
      channelFilter_->setAccessibleName(QStringLiteral("Канал"));
      connect(channelFilter_, &QLineEdit::returnPressed, this, [this] { run(); });
      filters->addWidget(channelFilter_, 1);
      author_ = new QLineEdit(this);
      author_->setObjectName(QStringLiteral("searchAuthor"));
      author_->setPlaceholderText(QStringLiteral("Ник автора"));
      author_->setAccessibleName(QStringLiteral("Ник автора"));
      connect(author_, &QLineEdit::returnPressed, this, [this] { run(); });
      filters->addWidget(author_, 1);
      kind_ = new QComboBox(this);
      kind_->setObjectName(QStringLiteral("searchKind"));
      kind_->setAccessibleName(QStringLiteral("Тип"));
      // The label is for the user, the second value is the item's data. run() and matches()
      // compare that data as text, so a value changed here must be changed there too.
      for (const auto& [label, value] :
           {std::pair{"Все", "all"}, std::pair{"Текст", "text"}, std::pair{"Фото", "photo"},
            std::pair{"Видео", "video"}, std::pair{"Файлы", "file"}})
        kind_->addItem(QString::fromUtf8(label), QString::fromLatin1(value));
      filters->addWidget(kind_);
      column->addLayout(filters);
    }
  } else {
    scope_ = new QComboBox(this);
    scope_->setObjectName(QStringLiteral("mentionScope"));
    scope_->setAccessibleName(QStringLiteral("Сервер"));
    scope_->addItem(QStringLiteral("Все чаты и серверы"), QString());
    if (session_)
      for (const Room& r : session_->rooms())
        if (r.server && r.membership == Membership::join && !r.parent)
          scope_->addItem(fontMetrics().elidedText(r.name, Qt::ElideRight, 260), r.id);
    // Connected after the items are added, because the first item moves the index from -1 to 0 and
    // would otherwise start a run while the widgets below don't exist yet.
    connect(scope_, &QComboBox::currentIndexChanged, this, [this](int) {
      const QString id = scope_->currentData().toString();
      scopeRoom_ = id.isEmpty() ? std::nullopt : std::optional<QString>(id);
      run();
    });
    column->addWidget(scope_);
  }
  progress_ = busyBar(this);
  column->addWidget(progress_);
  limitedLabel_ = plainLabel(QStringLiteral("Первые 100 совпадений. Уточни запрос."), this);
  limitedLabel_->setObjectName(QStringLiteral("searchLimited"));
  column->addWidget(limitedLabel_);
  failedLabel_ = plainLabel(QStringLiteral("Часть чатов временно недоступна."), this);
  failedLabel_->setObjectName(QStringLiteral("searchFailed"));
  column->addWidget(failedLabel_);
  emptyLabel_ = plainLabel(
      mentions_ ? QStringLiteral("Нет непрочитанных упоминаний") : QStringLiteral("Совпадений нет"),
      this);
  emptyLabel_->setObjectName(QStringLiteral("searchEmpty"));
  emptyLabel_->setAlignment(Qt::AlignCenter);
  column->addWidget(emptyLabel_);
  list_ = addScrollingList(column, this);
  auto* close = new QPushButton(QStringLiteral("Закрыть"), this);
  close->setObjectName(QStringLiteral("searchClose"));
  ui::setButtonKind(close, ui::ButtonKind::text);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  column->addWidget(close, 0, Qt::AlignRight);
  // Closing doesn't destroy the object at once, so the flag marks a dialog that is finished but
  // still alive.
  connect(this, &QDialog::finished, this, [this] { closed_ = true; });
  ui::Theme::apply(this);
  keepEnterInFields(this);
  if (search_) search_->setFocus();
  // Needs all the widgets above. Nothing has been searched yet, so it hides the progress bar and
  // the three notes.
  rebuild();
}

WorkspaceMessagesDialog::~WorkspaceMessagesDialog() { closed_ = true; }

// Formats in local time with a fixed US English locale, so the user's own locale doesn't change
// the text: five past three in the afternoon reads as 3:05 PM.
QString WorkspaceMessagesDialog::when(qint64 ms) {
  static const QLocale english(QLocale::English, QLocale::UnitedStates);
  return english.toString(QDateTime::fromMSecsSinceEpoch(ms),
                          QStringLiteral("MMM d, yyyy h:mm AP"));
}

// The text and author must already be in lower case, as run() passes them, since only the message
// side is lowered here. An empty text is contained in any body, which lets a search work by author
// or type alone. Messages without an id never match.
bool WorkspaceMessagesDialog::matches(const ChatMessage& m, const QString& text,
                                      const QString& author, const QString& kind) {
  if (!m.id) return false;
  if (!m.body.toLower().contains(text)) return false;
  if (!author.isEmpty()) {
    QString handle = kivHandle(m.sender);
    // The first @ is dropped before comparing, so a handle such as @Anna is compared as anna and
    // matches the filter ann.
    const qsizetype at = handle.indexOf(QLatin1Char('@'));
    if (at >= 0) handle.remove(at, 1);
    if (!handle.toLower().contains(author)) return false;
  }
  // A GIF can come as its own field or as an attachment. Either way it is kept out of the file
  // type, and a message with the gif field isn't text either.
  const bool gif = m.gif.has_value() || (m.attachment && m.attachment->gif());
  if (kind == QLatin1String("text")) return !m.attachment && !m.gif;
  if (kind == QLatin1String("photo")) return m.attachment && m.attachment->image;
  if (kind == QLatin1String("video")) return m.attachment && m.attachment->video;
  if (kind == QLatin1String("file"))
    return m.attachment && !m.attachment->image && !m.attachment->video && !gif;
  // Reached for "all", and for any other value that isn't listed above.
  return true;
}

// Turns a top-level room into the conversations to read. A plain chat gives one target, or none
// when mentions are wanted and it isn't a group. A server gives one target for each text channel
// that can be read.
QCoro::Task<QList<WorkspaceSearchTarget>> WorkspaceMessagesDialog::targetsOf(Room room, int run) {
  QList<WorkspaceSearchTarget> out;
  if (!session_) co_return out;
  if (!room.server) {
    if (!mentions_ || room.group)
      out.append({std::nullopt, session_->roomTitle(room), std::nullopt, room});
    co_return out;
  }
  // The cached answer is used when there is one, so the request is sent only for servers without
  // it.
  std::optional<Json> channels = session_->cachedVoiceChannels(room);
  if (!channels) {
    try {
      channels = co_await session_->voiceChannels(room);
    } catch (...) {
    }
    if (!current(run) || !session_) co_return out;
  }
  const Json* list = nullptr;
  if (channels && channels->is_object()) {
    auto it = channels->find("textChannels");
    if (it != channels->end() && it->is_array()) list = &*it;
  }
  if (!list) {
    // No usable channel list means the server can't be read: the run notes the failure and goes on
    // with the other rooms.
    failed_ = true;
    co_return out;
  }
  const QString title = session_->roomTitle(room);
  for (const auto& item : *list) {
    if (!item.is_object() || !hasText(item, "id") || !hasText(item, "name")) continue;
    const QString id = textAt(item, "id");
    const QString name = textAt(item, "name");
    const std::optional<Room> own = session_->serverChild(room, id);
    const bool privateChannel = item.contains("childRoom") && !item["childRoom"].is_null();
    // A private channel is read only through its own room, once the user is in it.
    if (privateChannel && !(own && own->membership == Membership::join && own->encrypted)) continue;
    // A channel with its own room is read there; any other is read in the server's room narrowed
    // to the channel id.
    out.append({id, title + QStringLiteral(" · ") + name, name, own ? *own : room.withChannel(id)});
  }
  co_return out;
}

// Reads page after page until enough() says stop, there is no further page, or a cursor repeats.
// Gives true for a finished read, false when the session is gone or a request failed, and none
// when the run is out of date and the caller must stop. Pages already passed to enough() stay with
// the caller, even if a later one fails.
QCoro::Task<std::optional<bool>> WorkspaceMessagesDialog::readHistory(
    int run, Room room, std::function<bool(const QList<ChatMessage>&)> enough) {
  QPointer<WorkspaceMessagesDialog> self(this);
  QSet<QString> usedCursors;
  std::optional<QString> cursor;
  for (;;) {
    if (!session_) co_return false;
    HistoryPage page;
    bool failed = false;
    try {
      page = co_await session_->history(room, cursor);
    } catch (...) {
      failed = true;
    }
    if (!self || !current(run)) co_return std::nullopt;
    if (failed) co_return false;
    // A cursor seen before would read the same pages again.
    if (enough(page.messages) || !page.next || usedCursors.contains(*page.next)) co_return true;
    usedCursors.insert(*page.next);
    cursor = page.next;
  }
}

// Performs one complete search or mention scan. The inputs are read once at the start, so typing
// during a run doesn't change it.
QCoro::Task<> WorkspaceMessagesDialog::run() {
  if (!session_ || closed_) co_return;
  QPointer<WorkspaceMessagesDialog> self(this);
  const QString text = search_ ? search_->text().trimmed().toLower() : QString();
  const QString channelFilter =
      channelFilter_ ? channelFilter_->text().trimmed().toLower() : QString();
  const QString author = author_ ? kivRecipient(author_->text()).toLower() : QString();
  const QString kind = kind_ ? kind_->currentData().toString() : QStringLiteral("all");
  // A search needs a text, an author or a type; a channel filter alone starts nothing. The check
  // stands before the counter is raised, so an empty request neither clears the rows nor stops a
  // run in progress.
  if (!mentions_ && text.isEmpty() && author.isEmpty() && kind == QLatin1String("all")) co_return;
  // This run's number, handed to current() after the waits to learn whether the run still counts.
  const int mine = ++runs_;
  rows_.clear();
  loading_ = true;
  searched_ = true;
  failed_ = false;
  limited_ = false;
  rebuild();

  // The rooms are gathered into a separate list before the first wait. Child rooms are left out
  // here because targetsOf() reaches them through their server and would otherwise list them
  // twice.
  QList<Room> scope;
  for (const Room& r : session_->rooms()) {
    if (r.parent || !r.encrypted || r.membership != Membership::join) continue;
    if (server_ && r.id != server_->id) continue;
    if (!server_ && mentions_ && scopeRoom_ && r.id != *scopeRoom_) continue;
    scope.append(r);
  }
  bool stop = false;
  for (const Room& top : scope) {
    const QList<WorkspaceSearchTarget> targets = co_await targetsOf(top, mine);
    if (!self || !current(mine)) co_return;
    for (const WorkspaceSearchTarget& target : targets) {
      // Compares part of the channel name without regard to case, so "new" also finds "News". The
      // filter field exists only in a one-server search.
      if (!channelFilter.isEmpty() &&
          !target.name.value_or(QString()).toLower().contains(channelFilter))
        continue;
      QList<WorkspaceSearchResult> found;
      if (mentions_) {
        const std::optional<qint64> first = session_->firstMention(target.room);
        const Json& counts = session_->storedMap("mentions");
        const auto it = counts.is_object()
                            ? counts.find(OrvoSession::unreadKey(target.room).toStdString())
                            : counts.end();
        const int count = it != counts.end() && it->is_number_integer() ? it->get<int>() : 0;
        // Both a first mention time and a positive count are needed: the time says how far back to
        // read, the count how many to look for.
        if (!first || count <= 0) continue;
        QList<ChatMessage> collected;
        const std::optional<bool> read =
            co_await readHistory(mine, target.room, [&](const QList<ChatMessage>& messages) {
              // A message older than the first mention ends the reading, but the rest of the page
              // is still examined, so the order within a page doesn't matter.
              bool older = false;
              for (const ChatMessage& m : messages) {
                if (m.timestamp < *first) {
                  older = true;
                  continue;
                }
                if (!m.mentionsYou || !m.id || session_->isMentionRead(target.room, *m.id))
                  continue;
                // A message met again replaces the earlier copy in its place, so it isn't counted
                // twice.
                auto same = std::find_if(collected.begin(), collected.end(),
                                         [&](const ChatMessage& c) { return c.id == m.id; });
                if (same != collected.end())
                  *same = m;
                else
                  collected.append(m);
              }
              // With a count of 2, reading stops after the page that brings the second unread
              // mention, or earlier at a page that reaches past the first mention's time.
              return older || collected.size() >= count;
            });
        if (!read || !self) co_return;
        // Unlike in a text search, mentions collected before the failure are still listed.
        if (!*read) failed_ = true;
        // The last page can bring more than were counted: with a count of 2 and 3 collected, the
        // first 2 become rows.
        for (int i = 0; i < collected.size() && i < count; ++i) {
          const ChatMessage& m = collected[i];
          found.append({target.channel, target.name, m.id,
                        target.label + QStringLiteral(" · ") + kivHandle(m.sender), m.timestamp,
                        top});
        }
        // The count says there are mentions but none was found, so one row without an event stands
        // for the whole chat. It shows the count and carries the first mention's time.
        if (collected.isEmpty())
          found.append({target.channel, target.name, std::nullopt,
                        target.label + QStringLiteral(" · ") + QString::number(count), *first,
                        top});
      } else {
        QList<ChatMessage> all;
        const std::optional<bool> read =
            co_await readHistory(mine, target.room, [&](const QList<ChatMessage>& messages) {
              all.append(messages);
              // Never enough: the whole history is read first, because resolveChatHistory() takes
              // all the messages together and matching works on its result. When a page fails,
              // what was read is dropped and the chat counts as failed.
              return false;
            });
        if (!read || !self) co_return;
        if (!*read) {
          failed_ = true;
        } else {
          for (const ChatMessage& m : resolveChatHistory(all)) {
            if (!matches(m, text, author, kind)) continue;
            // Checked only when a further match turns up, so exactly kMaxRows matches don't set
            // the limit note; one more does. Rows from earlier targets count too.
            if (rows_.size() + found.size() >= kMaxRows) {
              limited_ = true;
              break;
            }
            found.append({target.channel, target.name, m.id,
                          target.label + QStringLiteral(" · ") + when(m.timestamp), std::nullopt,
                          top});
          }
        }
      }
      rows_.append(found);
      // Rebuilt after each target, so hits appear while later chats are still being read.
      rebuild();
      if (limited_) {
        stop = true;
        break;
      }
    }
    if (stop) break;
  }
  // Only the run that still counts may end the loading state; an older one would hide the progress
  // bar of its successor.
  if (!self || !current(mine)) co_return;
  loading_ = false;
  rebuild();
}

// Marks the single mention when the row has an event, or the whole conversation when it stands for
// a count. The row holds the top-level room, so a channel is first resolved to its own room or to
// the server's room narrowed to it, as in targetsOf().
void WorkspaceMessagesDialog::markRead(int index) {
  if (!mentions_ || !session_ || index < 0 || index >= rows_.size()) return;
  const WorkspaceSearchResult row = rows_[index];
  Room room = row.room;
  if (row.channel) {
    const std::optional<Room> own = session_->serverChild(row.room, *row.channel);
    room = own ? *own : row.room.withChannel(*row.channel);
  }
  if (row.event)
    session_->markMentionRead(room, *row.event);
  else
    session_->markMentionsRead(room);
  rows_.removeAt(index);
  rebuild();
}

// The row is copied before the dialog is accepted, so the caller can still read it through
// chosen().
void WorkspaceMessagesDialog::choose(int index) {
  if (index < 0 || index >= rows_.size()) return;
  chosen_ = rows_[index];
  accept();
}

// Draws the notes and rows from the fields. The failure and empty notes wait for the end of
// loading, and the empty one also needs a started search, so a fresh dialog doesn't claim there
// are no matches.
void WorkspaceMessagesDialog::rebuild() {
  progress_->setVisible(loading_);
  limitedLabel_->setVisible(limited_);
  failedLabel_->setVisible(!loading_ && failed_);
  emptyLabel_->setVisible(!loading_ && searched_ && rows_.isEmpty());
  while (QLayoutItem* item = list_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // The buttons remember a row by its index, so each change to rows_ must be followed by a rebuild
  // before the user can click again.
  for (int i = 0; i < rows_.size(); ++i) {
    const WorkspaceSearchResult& r = rows_[i];
    auto* row = new QWidget();
    row->setObjectName(QStringLiteral("searchRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* open = new QPushButton(r.label, row);
    open->setObjectName(QStringLiteral("searchOpen"));
    open->setFlat(true);
    open->setStyleSheet(QStringLiteral("text-align: left; padding: 6px;"));
    connect(open, &QPushButton::clicked, this, [this, i] { choose(i); });
    line->addWidget(open, 1);
    if (mentions_) {
      auto* read = new QToolButton(row);
      read->setObjectName(QStringLiteral("mentionRead"));
      read->setIcon(ui::Icons::icon(QStringLiteral("done"), ui::Theme::scheme().onSurfaceVariant));
      read->setToolTip(r.event ? QStringLiteral("Отметить упоминание прочитанным")
                               : QStringLiteral("Отметить упоминания чата прочитанными"));
      read->setAccessibleName(read->toolTip());
      read->setAutoRaise(true);
      connect(read, &QToolButton::clicked, this, [this, i] { markRead(i); });
      line->addWidget(read);
    }
    list_->addWidget(row);
  }
  list_->addStretch(1);
  keepEnterInFields(this);
}

// A mention scan needs no input and starts at once; a search waits for the user to enter
// something. Without a context widget the result is none.
QCoro::Task<std::optional<WorkspaceSearchResult>> workspaceMessages(QWidget* context,
                                                                    OrvoSession* session,
                                                                    bool mentions,
                                                                    std::optional<Room> server) {
  if (!context) co_return std::nullopt;
  QPointer<WorkspaceMessagesDialog> dialog =
      new WorkspaceMessagesDialog(session, mentions, std::move(server), context->window());
  dialog->open();
  if (mentions) dialog->run();
  co_return co_await dialogOutcome(dialog, [](WorkspaceMessagesDialog& d) { return d.chosen(); });
}

// Changes only the passed state, apart from the session remembering the server channel, so the
// caller has to apply the state to the screen. It clears the chat filter to "all" and sends the
// voice pane back, then sets the channel, which the conversation is worked out from.
void openSearchResult(ChatsState& s, OrvoSession* session, const WorkspaceSearchResult& row) {
  s.selectedRoom = row.room.id;
  s.showServers = row.room.server;
  s.voiceInFront = false;
  s.sidebarOpen = false;
  s.chatFilter = QStringLiteral("all");
  s.serverChannel = row.channel
                        ? ChannelRef{*row.channel, row.channelName.value_or(ChannelRef{}.name)}
                        : ChannelRef{};
  // Finds the same conversation that was searched: the channel's own room, or the server's room
  // narrowed to the channel when there is none or no session to ask.
  Room conversation = row.room;
  if (row.room.server) {
    if (session) {
      session->rememberServerChannel(row.room, s.serverChannel);
      const std::optional<Room> own = session->serverChild(row.room, s.serverChannel.id);
      conversation = own ? *own : row.room.withChannel(s.serverChannel.id);
    } else {
      conversation = row.room.withChannel(s.serverChannel.id);
    }
  }
  // The serial goes into the jump, so opening the same row twice gives two jumps that differ.
  ++s.jumpSerial;
  s.pendingJump = ChatJump{row.event, conversation.draftId(), row.mention, s.jumpSerial};
}

}  // namespace kiv::servers
