/*
 * Edits a folder's name and its ordered list of chats in a dialog, and stores the result once the
 * dialog is accepted. selected_ holds the truth about the chats: add, remove and move change it
 * and call rebuild, which recreates both lists from it. A drag goes the other way, from the list
 * widget through syncFromList back into selected_. editChatFolder opens the dialog, waits, reads
 * the result and saves it; a removal is stored by confirmRemoval, which then closes the editor as
 * rejected so that nothing is saved after it.
 */
#include "shell/folder_editor.h"

#include <algorithm>
#include <map>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "session/orvo_session.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv {
namespace {

// Rooms a folder may hold: no servers, no saved room, no private channel
// rooms; a later room with the same id replaces an earlier one.
QList<Room> candidateRooms(const OrvoSession& session) {
  // `at` maps a room id to its place in `out`, so a repeated id overwrites the earlier entry where
  // it stands. Rooms A, B and a second A give the second A, then B.
  QList<Room> out;
  QHash<QString, qsizetype> at;
  for (const Room& r : session.rooms()) {
    if (r.server || r.saved || r.parent) continue;
    if (auto it = at.find(r.id); it != at.end()) {
      out[*it] = r;
    } else {
      at.insert(r.id, out.size());
      out.append(r);
    }
  }
  return out;
}

}  // namespace

FolderEditor::FolderEditor(OrvoSession* session, std::optional<ChatFolder> folder, QWidget* parent)
    : ShellDialog(folder ? QStringLiteral("Настройки папки") : QStringLiteral("Новая папка чатов"),
                  414, parent),
      session_(session),
      folder_(std::move(folder)) {
  setObjectName(QStringLiteral("folderEditor"));
  if (folder_) selected_ = folder_->rooms;
  content()->addWidget(plainText(QStringLiteral("Название папки"), this));
  name_ = new QLineEdit(folder_ ? folder_->name : QString(), this);
  name_->setObjectName(QStringLiteral("folderName"));
  name_->setAccessibleName(QStringLiteral("Название папки"));
  limitField(name_, kMaxName);
  content()->addWidget(name_);
  auto* counter = plainText(QString(), this);
  counter->setAlignment(Qt::AlignRight);
  counter->setFont(ui::Theme::font(12));
  content()->addWidget(counter);
  // Counts UTF-16 units, as limitField does, so an emoji stored as a surrogate pair adds 2 to the
  // counter.
  auto count = [counter](const QString& t) {
    counter->setText(QStringLiteral("%1/%2").arg(t.size()).arg(kMaxName));
  };
  count(name_->text());
  // save_ is still null when this is connected. It is set below, before control returns to the
  // event loop, so the name must not be changed from code in between.
  connect(name_, &QLineEdit::textChanged, this, [this, count](const QString& t) {
    count(t);
    save_->setEnabled(!t.trimmed().isEmpty());
  });

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFixedSize(414, 352 - 80);
  auto* inner = new QWidget(scroll);
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  list_ = new QListWidget(inner);
  list_->setObjectName(QStringLiteral("folderChats"));
  list_->setDragDropMode(QAbstractItemView::InternalMove);
  list_->setDefaultDropAction(Qt::MoveAction);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setFrameShape(QFrame::NoFrame);
  // The list never scrolls by itself: rebuild makes it tall enough for its rows, and the outer
  // area scrolls it together with the candidates below.
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  connect(list_->model(), &QAbstractItemModel::rowsMoved, this, [this] { syncFromList(); });
  column->addWidget(list_);
  candidates_ = new QWidget(inner);
  candidates_->setObjectName(QStringLiteral("folderCandidates"));
  new QVBoxLayout(candidates_);
  candidates_->layout()->setContentsMargins(0, 0, 0, 0);
  candidates_->layout()->setSpacing(0);
  column->addWidget(candidates_);
  column->addStretch(1);
  scroll->setWidget(inner);
  content()->addWidget(scroll);

  if (folder_) {
    remove_ = addButton(QStringLiteral("Удалить папку"));
    remove_->setObjectName(QStringLiteral("removeFolder"));
    connect(remove_, &QPushButton::clicked, this, [this] { confirmRemoval(); });
  }
  connect(addButton(QStringLiteral("Отмена")), &QPushButton::clicked, this, &QDialog::reject);
  save_ = addButton(QStringLiteral("Сохранить"), true);
  save_->setObjectName(QStringLiteral("saveFolder"));
  save_->setEnabled(!name_->text().trimmed().isEmpty());
  connect(save_, &QPushButton::clicked, this, [this] {
    if (!name_->text().trimmed().isEmpty()) accept();
  });
  name_->setFocus();
  // Comes last because rebuild fills list_ and candidates_, which must exist by then.
  rebuild();
}

QStringList FolderEditor::candidates() const {
  QStringList out;
  if (!session_) return out;
  QList<Room> rooms = candidateRooms(*session_);
  // The sort is stable, so chats that compare as equal keep the session's order and don't swap
  // places between rebuilds.
  std::stable_sort(rooms.begin(), rooms.end(), [this](const Room& a, const Room& b) {
    return session_->compareChats(a, b) < 0;
  });
  for (const Room& r : rooms)
    if (!selected_.contains(r.id)) out << r.id;
  return out;
}

QStringList FolderEditor::selectedTitles() const {
  QStringList out;
  for (int i = 0; i < list_->count(); ++i) out << list_->item(i)->data(Qt::UserRole + 1).toString();
  return out;
}

void FolderEditor::add(const QString& roomId) {
  // An id may stand in the folder once; adding it again changes nothing.
  if (selected_.contains(roomId)) return;
  selected_.append(roomId);
  rebuild();
}

void FolderEditor::remove(const QString& roomId) {
  selected_.removeAll(roomId);
  rebuild();
}

// Taking the chat out shifts the later ones down by one, so a move towards the end inserts at to -
// 1. With A, B, C, D, move(0, 2) takes A, inserts it at 1 and gives B, A, C, D; move(3, 1) gives
// A, D, B, C. `to` may equal the size, which means the end; other positions out of range are
// ignored.
void FolderEditor::move(int from, int to) {
  if (from < 0 || from >= selected_.size() || to < 0 || to > selected_.size()) return;
  const QString id = selected_.takeAt(from);
  selected_.insert(from < to ? to - 1 : to, id);
  rebuild();
}

QString FolderEditor::savedName() const { return name_->text().trimmed(); }

// After a drag the widget's order is the newer one, so selected_ is read back from the ids kept in
// the items.
void FolderEditor::syncFromList() {
  if (rebuilding_) return;
  QStringList order;
  for (int i = 0; i < list_->count(); ++i) order << list_->item(i)->data(Qt::UserRole).toString();
  selected_ = order;
  // Queued because this runs inside the model's rowsMoved signal: clearing the list here would
  // delete its items while the move is still being finished.
  QMetaObject::invokeMethod(
      this, [this] { rebuild(); }, Qt::QueuedConnection);
}

// Recreates the rows of both lists from selected_ and the session's current rooms. It deletes the
// widgets that the user clicks, so handlers on those widgets must reach it through a queued call.
void FolderEditor::rebuild() {
  rebuilding_ = true;
  QHash<QString, QString> titles;
  if (session_)
    for (const Room& r : candidateRooms(*session_)) titles.insert(r.id, session_->roomTitle(r));
  list_->clear();
  const ui::ColorScheme& s = ui::Theme::scheme();
  for (const QString& id : selected_) {
    // A room that is not offered (left, hidden, not synced yet) shows its bare id.
    const QString title = titles.value(id, id);
    // The row widget draws the title; the item keeps it for reading.
    auto* item = new QListWidgetItem(list_);
    item->setData(Qt::UserRole, id);
    item->setData(Qt::UserRole + 1, title);
    item->setData(Qt::AccessibleTextRole, title);
    // Without the drop flag a dragged chat lands between rows and not on top of one.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
    auto* row = new QWidget(list_);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(4, 2, 4, 2);
    auto* handle = plainText(QString(), row);
    handle->setPixmap(
        ui::Icons::icon(QStringLiteral("drag_indicator"), s.onSurfaceVariant).pixmap(20, 20));
    handle->setCursor(Qt::OpenHandCursor);
    // The handle passes the press to the list, which starts the drag.
    handle->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(handle);
    auto* name = plainText(title, row);
    name->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(name, 1);
    auto* remove = new QToolButton(row);
    remove->setObjectName(QStringLiteral("removeFromFolder"));
    remove->setIcon(ui::Icons::icon(QStringLiteral("close"), s.onSurfaceVariant));
    remove->setToolTip(QStringLiteral("Убрать из папки"));
    remove->setAccessibleName(QStringLiteral("Убрать из папки"));
    remove->setAutoRaise(true);
    // Queued so that the button has finished handling its click before rebuild deletes it. The
    // explicit this-> is needed because the local button hides the method of the same name.
    connect(
        remove, &QToolButton::clicked, this, [this, id] { this->remove(id); },
        Qt::QueuedConnection);
    line->addWidget(remove);
    item->setSizeHint(QSize(0, 40));
    list_->setItemWidget(item, row);
  }
  // Uses the 40 px of each item's size hint, so the two numbers must change together: three chats
  // give 124, an empty folder gives 4.
  list_->setFixedHeight(std::max(0, 40 * list_->count() + 4));
  // Deleted at once and not later, so the old rows have left the layout before the new ones are
  // added.
  for (auto* w : candidates_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete w;
  for (const QString& id : candidates()) {
    auto* row = new ListRow(QStringLiteral("add"), titles.value(id, id), QString(), candidates_);
    row->setObjectName(QStringLiteral("candidate"));
    row->setFixedHeight(36);
    // Queued for the same reason as the remove button: add leads to a rebuild that deletes this
    // row.
    connect(
        row, &ListRow::clicked, this, [this, id] { add(id); }, Qt::QueuedConnection);
    candidates_->layout()->addWidget(row);
  }
  rebuilding_ = false;
}

// Asks first, in a second dialog on top of the editor, and does nothing for a folder that is still
// new. The confirmation deletes itself when it closes, so it must not be touched after the wait.
QCoro::Task<> FolderEditor::confirmRemoval() {
  if (!folder_) co_return;
  QPointer<FolderEditor> self(this);
  auto* confirm = new ShellDialog(QStringLiteral("Удалить папку?"), 300, this);
  confirm->setObjectName(QStringLiteral("removeFolderConfirm"));
  confirm->setAttribute(Qt::WA_DeleteOnClose);
  confirm->content()->addWidget(
      plainText(QStringLiteral("Диалоги останутся в списке чатов."), confirm));
  connect(confirm->addButton(QStringLiteral("Отмена")), &QPushButton::clicked, confirm,
          &QDialog::reject);
  connect(confirm->addButton(QStringLiteral("Удалить папку"), true), &QPushButton::clicked, confirm,
          &QDialog::accept);
  const int result = co_await runDialog(confirm);
  // During the wait the editor may have been destroyed or finished in another way; in both cases
  // its folder is left alone.
  if (result != QDialog::Accepted || !self || !self->stillShown()) co_return;
  if (self->session_) self->session_->removeChatFolder(self->folder_->id);
  // Ending as rejected keeps editChatFolder from saving the folder that was just removed.
  self->reject();
}

QCoro::Task<> editChatFolder(QWidget* parent, OrvoSession* session,
                             std::optional<ChatFolder> folder) {
  QPointer<OrvoSession> guard(session);
  // Taken before the folder is moved into the editor. An empty id stands for a new folder.
  const std::optional<QString> id = folder ? std::optional<QString>(folder->id) : std::nullopt;
  QPointer<FolderEditor> editor = new FolderEditor(session, std::move(folder), parent);
  const int result = co_await runDialog(editor);
  // The parent may have gone during the wait and taken the editor with it.
  if (!editor) co_return;
  const QString name = editor->savedName();
  const QStringList rooms = editor->selected();
  // Runs for a cancelled editor too, so it stands before the check of the result; name and chats
  // have been copied out by then.
  editor->deleteLater();
  if (result != QDialog::Accepted || !guard || name.isEmpty()) co_return;
  guard->saveChatFolder(id, name, rooms);
}

}  // namespace kiv
