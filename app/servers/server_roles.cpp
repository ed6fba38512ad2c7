/*
 * Edits the roles of a server in a local copy and sends them back as one list. load() fills
 * members_, invited_ and roles_; after that edit(), removeRole() and moveRole() change only
 * roles_, and refresh() redraws the rows from it, so a row's index is also its index in roles_.
 * Nothing reaches the server until save(), which means that closing the dialog drops the changes.
 * roles_ has no value until a load succeeds, and the editing methods change nothing before that or
 * while busy_ is set.
 */
#include "servers/server_roles.h"
#include "servers/dialog_parts.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

#include "servers/group_input.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv::servers {
namespace {

QString text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? jsonText(*it) : QString();
}

// The settings of one role: its name, whether it is listed apart, who holds it.
class RoleDialog : public QDialog {
 public:
  // chosen_ starts with all the ids given, while only the members passed in get a box. Ids without
  // a box, such as those of invited people, therefore stay in the role whatever is ticked: with a
  // and z chosen and a box for a alone, unticking a leaves z.
  RoleDialog(bool isNew, const QString& name, bool separate, const QList<GroupMember>& members,
             QStringList chosen, QWidget* parent)
      : QDialog(parent), chosen_(std::move(chosen)) {
    setObjectName(QStringLiteral("roleDialog"));
    setWindowTitle(isNew ? QStringLiteral("Новая роль") : QStringLiteral("Настройки роли"));
    setModal(true);
    setMinimumWidth(340);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 16);
    addHeading(column, windowTitle(), this);
    column->addWidget(plainLabel(QStringLiteral("Название"), this));
    name_ = new QLineEdit(name, this);
    name_->setObjectName(QStringLiteral("roleName"));
    name_->setMaxLength(40);
    column->addWidget(name_);
    separate_ = new QCheckBox(QStringLiteral("Показывать отдельно"), this);
    separate_->setObjectName(QStringLiteral("roleSeparate"));
    separate_->setChecked(separate);
    column->addWidget(separate_);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget();
    auto* boxes = new QVBoxLayout(inner);
    for (const auto& m : members) {
      auto* box = new QCheckBox(m.name, inner);
      box->setObjectName(QStringLiteral("roleMember/") + m.id);
      box->setChecked(chosen_.contains(m.id));
      const QString id = m.id;
      connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
        chosen_.removeAll(id);
        if (on) chosen_.append(id);
      });
      boxes->addWidget(box);
    }
    boxes->addStretch(1);
    scroll->setWidget(inner);
    column->addWidget(scroll, 1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
    cancel->setObjectName(QStringLiteral("roleCancel"));
    ui::setButtonKind(cancel, ui::ButtonKind::text);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    done_ = new QPushButton(QStringLiteral("Готово"), this);
    done_->setObjectName(QStringLiteral("roleDone"));
    ui::setButtonKind(done_, ui::ButtonKind::filled);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(done_);
    column->addLayout(buttons);
    // Also called once by hand, because textChanged has not fired for the starting name and a new
    // role begins with an empty one. A name of spaces counts as empty, in line with name().
    auto enable = [this] { done_->setEnabled(!name_->text().trimmed().isEmpty()); };
    connect(name_, &QLineEdit::textChanged, this, enable);
    enable();
    ui::Theme::apply(this);
  }
  QString name() const { return name_->text().trimmed(); }
  bool separate() const { return separate_->isChecked(); }
  const QStringList& chosen() const { return chosen_; }

 private:
  QLineEdit* name_ = nullptr;
  QCheckBox* separate_ = nullptr;
  QPushButton* done_ = nullptr;
  QStringList chosen_;
};

}  // namespace

ServerRolesDialog::ServerRolesDialog(OrvoSession* session, Room server, QWidget* parent)
    : QDialog(parent), session_(session), server_(std::move(server)) {
  setObjectName(QStringLiteral("serverRoles"));
  setWindowTitle(QStringLiteral("Роли сервера"));
  setModal(true);
  resize(420, 520);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 18, 20, 16);
  addHeading(column, windowTitle(), this);
  messageLabel_ = plainLabel(QString(), this);
  messageLabel_->setObjectName(QStringLiteral("rolesMessage"));
  messageLabel_->setWordWrap(true);
  messageLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(ui::Theme::scheme().error.name()));
  column->addWidget(messageLabel_);
  progress_ = busyBar(this);
  column->addWidget(progress_);
  list_ = new QListWidget(this);
  list_->setObjectName(QStringLiteral("rolesList"));
  list_->setDragDropMode(QAbstractItemView::InternalMove);
  list_->setFrameShape(QFrame::NoFrame);
  // gap is the row before which the dragged row lands, counted with that row still in its old
  // place; moveRole() converts it.
  connect(list_->model(), &QAbstractItemModel::rowsMoved, this,
          [this](const QModelIndex&, int from, int, const QModelIndex&, int gap) {
            // Applied after the view has finished its own move.
            QMetaObject::invokeMethod(
                this, [this, from, gap] { moveRole(from, gap); }, Qt::QueuedConnection);
          });
  column->addWidget(list_, 1);
  create_ = new QPushButton(QStringLiteral("Создать роль"), this);
  create_->setObjectName(QStringLiteral("createRole"));
  connect(create_, &QPushButton::clicked, this, [this] { edit(std::nullopt); });
  column->addWidget(create_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* close = new QPushButton(QStringLiteral("Закрыть"), this);
  close->setObjectName(QStringLiteral("rolesClose"));
  ui::setButtonKind(close, ui::ButtonKind::text);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(close);
  save_ = new QPushButton(QStringLiteral("Сохранить"), this);
  save_->setObjectName(QStringLiteral("rolesSave"));
  ui::setButtonKind(save_, ui::ButtonKind::filled);
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  buttons->addWidget(save_);
  column->addLayout(buttons);
  ui::Theme::apply(this);
  refresh();
}

// Members are fetched along with the roles because the role ids are checked against them. People
// who have joined go to members_ and get a box in the role dialog; of the others only the id is
// kept, in invited_. roles_ is assigned last, so a failed request leaves it as it was; after a
// failed first load the list stays hidden.
QCoro::Task<> ServerRolesDialog::load() {
  QPointer<ServerRolesDialog> self(this);
  busy_ = true;
  refresh();
  try {
    if (!session_) throw std::runtime_error("no session");
    const GroupInfo info = co_await session_->groupInfo(server_);
    if (!self || !session_) co_return;
    const Json answer = co_await session_->serverRoles(server_);
    if (!self) co_return;
    members_.clear();
    invited_.clear();
    for (const auto& m : info.members) {
      if (m.joined)
        members_.append(m);
      else
        invited_.insert(m.id);
    }
    QList<Json> roles;
    for (const auto& r : answer) {
      if (!r.is_object()) continue;
      Json copy = r;
      // With the stored ids a, b and c, where a has joined, b is invited and c is neither, kept
      // becomes a and b. The role's other keys come along in the copy.
      Json kept = Json::array();
      for (const auto& id : roleMemberIds(r)) {
        bool joined = false;
        for (const auto& m : members_) joined |= m.id == id;
        // Members who left are dropped; invited ones keep the role for when they join.
        if (joined || invited_.contains(id)) kept.push_back(textJson(id));
      }
      copy["members"] = kept;
      roles.append(copy);
    }
    roles_ = roles;
  } catch (...) {
    if (!self) co_return;
    message_ = QStringLiteral("Не удалось загрузить роли.");
  }
  busy_ = false;
  refresh();
}

// Without an index it creates a role, with one it edits that row. The bounds are tested before the
// dialog opens and again afterwards, because roles_ may differ once the wait is over.
QCoro::Task<> ServerRolesDialog::edit(std::optional<int> index) {
  if (busy_ || !roles_) co_return;
  if (!index && roles_->size() >= kMaxRoles) co_return;
  if (index && (*index < 0 || *index >= roles_->size())) co_return;
  QPointer<ServerRolesDialog> self(this);
  // An empty object stands for a new role: no name, not separate, no members.
  const Json start = index ? (*roles_)[*index] : Json::object();
  QPointer<RoleDialog> dialog =
      new RoleDialog(!index, text(start, "name"), jsonTrue(start, "separate"), members_,
                     roleMemberIds(start), this);
  co_await waitForDialog(dialog);
  if (!self || !dialog) co_return;
  const bool accepted = dialog->result() == QDialog::Accepted;
  const QString name = dialog->name();
  const bool separate = dialog->separate();
  const QStringList chosen = dialog->chosen();
  dialog->deleteLater();
  if (!accepted || name.isEmpty() || !roles_) co_return;
  // The role is built from these four keys alone, so a further setting would have to be written
  // here too.
  Json role = Json::object();
  const QString id = text(start, "id");
  // An edited role keeps its id. A new one has none and gets a random id, provided the session
  // still exists.
  role["id"] = textJson(id.isEmpty() && session_ ? OrvoSession::randomHex(10) : id);
  role["name"] = textJson(name);
  role["separate"] = separate;
  Json ids = Json::array();
  for (const auto& m : chosen) ids.push_back(textJson(m));
  role["members"] = ids;
  if (index && *index < roles_->size())
    (*roles_)[*index] = role;
  else if (!index)
    roles_->append(role);
  refresh();
}

void ServerRolesDialog::removeRole(int index) {
  if (busy_ || !roles_ || index < 0 || index >= roles_->size()) return;
  roles_->removeAt(index);
  refresh();
}

// gap counts positions in the list before the move. Taking the role out shifts the later ones down
// by one, so a move towards the end inserts at gap - 1: with A B C D, from 1 and gap 3 give A C B
// D. Towards the start gap is used as it is: from 2 and gap 0 give C A B D.
void ServerRolesDialog::moveRole(int from, int gap) {
  if (busy_ || !roles_ || from < 0 || from >= roles_->size()) {
    // The view has already moved its row, so a refused move must be redrawn from roles_.
    refresh();
    return;
  }
  gap = std::clamp(gap, 0, static_cast<int>(roles_->size()));
  const Json role = roles_->takeAt(from);
  roles_->insert(from < gap ? gap - 1 : gap, role);
  refresh();
}

// Sends the whole list in its displayed order and closes the dialog on success. After a failure
// the dialog stays open with a message and the edits still in roles_, so saving can be tried
// again.
QCoro::Task<> ServerRolesDialog::save() {
  if (!roles_ || busy_) co_return;
  QPointer<ServerRolesDialog> self(this);
  busy_ = true;
  message_.reset();
  refresh();
  Json list = Json::array();
  for (const auto& r : *roles_) list.push_back(r);
  try {
    if (!session_) throw std::runtime_error("no session");
    co_await session_->setServerRoles(server_, list);
    if (!self) co_return;
    busy_ = false;
    accept();
    co_return;
  } catch (const UserMessageError& e) {
    if (!self) co_return;
    message_ = e.message();
  } catch (...) {
    if (!self) co_return;
    message_ = QStringLiteral("Не удалось сохранить роли.");
  }
  busy_ = false;
  refresh();
}

void ServerRolesDialog::refresh() {
  messageLabel_->setVisible(message_.has_value());
  messageLabel_->setText(message());
  progress_->setVisible(busy_);
  list_->setVisible(roles_.has_value());
  list_->setEnabled(!busy_);
  const QSignalBlocker quiet(list_->model());
  list_->clear();
  if (roles_) {
    for (int i = 0; i < roles_->size(); ++i) {
      const Json& role = (*roles_)[i];
      auto* item = new QListWidgetItem(list_);
      auto* row = new QWidget();
      row->setObjectName(QStringLiteral("roleRow"));
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(6, 4, 6, 4);
      auto* handle = new QLabel(row);
      handle->setPixmap(ui::Icons::icon(QStringLiteral("drag_indicator"),
                                        ui::Theme::scheme().onSurfaceVariant, 18)
                            .pixmap(18, 18));
      line->addWidget(handle);
      auto* texts = new QVBoxLayout();
      texts->setSpacing(0);
      auto* title = new QPushButton(text(role, "name"), row);
      title->setObjectName(QStringLiteral("roleTitle"));
      title->setFlat(true);
      title->setStyleSheet(QStringLiteral("text-align: left; border: none; padding: 0;"));
      title->setFont(ui::Theme::font(14, QFont::DemiBold));
      title->setMinimumHeight(22);
      // The captured index stays right because the methods that change roles_ go on to call
      // refresh(), which makes new rows with new indexes.
      connect(title, &QPushButton::clicked, this, [this, i] { edit(i); });
      texts->addWidget(title);
      texts->addWidget(plainLabel(jsonTrue(role, "separate")
                                      ? QStringLiteral("Отдельно в списке участников")
                                      : QStringLiteral("Общий список участников"),
                                  row));
      line->addLayout(texts, 1);
      auto* remove = new QToolButton(row);
      remove->setObjectName(QStringLiteral("removeRole"));
      remove->setIcon(
          ui::Icons::icon(QStringLiteral("delete"), ui::Theme::scheme().onSurfaceVariant));
      remove->setToolTip(QStringLiteral("Удалить роль"));
      remove->setAutoRaise(true);
      connect(remove, &QToolButton::clicked, this, [this, i] { removeRole(i); });
      line->addWidget(remove);
      row->adjustSize();
      // A list item does not take its size from its widget, so it is set here, with a height of at
      // least 52: a row of 44 gets 52, one of 60 keeps 60.
      item->setSizeHint(QSize(row->sizeHint().width(), std::max(row->sizeHint().height(), 52)));
      list_->setItemWidget(item, row);
    }
  }
  create_->setVisible(roles_ && roles_->size() < kMaxRoles);
  create_->setEnabled(!busy_);
  save_->setEnabled(roles_.has_value() && !busy_);
}

QCoro::Task<> openServerRoles(QWidget* context, OrvoSession* session, Room server) {
  if (!context) co_return;
  QPointer<ServerRolesDialog> dialog = new ServerRolesDialog(session, server, context->window());
  dialog->open();
  // Started after opening and not awaited, so the progress bar is visible while the roles load.
  dialog->load();
  co_await waitForDialog(dialog);
  if (dialog) dialog->deleteLater();
}

// Gives the ids in stored order and skips entries that are not strings. A missing members key, or
// one that is no array, gives an empty list, which is what edit() relies on for a new role. The
// grouping in the member list uses it as well.
QStringList roleMemberIds(const Json& role) {
  QStringList out;
  auto it = role.find("members");
  if (it == role.end() || !it->is_array()) return out;
  for (const auto& m : *it)
    if (m.is_string()) out << jsonText(m);
  return out;
}

}  // namespace kiv::servers
