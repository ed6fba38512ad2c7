/*
 * Shows who belongs to a room and lets the user act on the members and on the room's settings.
 * Most state sits in info_, query_, changedOnly_, message_ and busy_; methods change these and
 * call rebuild(), which brings the widgets in line with them. A user's action first asks what it
 * needs in a dialog of its own, then goes as a closure to run(), which allows one at a time,
 * reloads through refresh() and sets the message. The user can close the dialog during any wait,
 * so coroutines test a QPointer to it and closed_ before they touch it again.
 */
#include "servers/group_details.h"
#include "servers/dialog_parts.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

#include "servers/community_photo.h"
#include "servers/group_input.h"
#include "servers/moderation_log.h"
#include "session/session_errors.h"
#include "shell/dialog_kit.h"
#include "shell/filter_chip.h"
#include "shell/sign_in_links.h"
#include "ui/icons.h"
#include "ui/text_runs.h"
#include "ui/theme.h"

namespace kiv::servers {
namespace {

// The text run() offers userFailureText() as a fallback. It is UTF-8 in a plain char pointer, so
// it must be decoded with fromUtf8.
const char* kActionFailed = "Действие не удалось. Повтори позже.";
// The restriction choices, in the order offered.
constexpr qint64 kMuteMinutes[] = {10, 60, 1440, 0};

// Gives the sort position of a role in listed(); a smaller number comes earlier.
int roleRank(GroupRole role) {
  switch (role) {
    case GroupRole::owner:
      return 0;
    case GroupRole::admin:
      return 1;
    case GroupRole::member:
      return 2;
  }
  // Reached only by a value outside the enum, which then sorts with the ordinary members.
  return 2;
}

QString roleLabel(GroupRole role) {
  switch (role) {
    case GroupRole::owner:
      return QStringLiteral("Владелец");
    case GroupRole::admin:
      return QStringLiteral("Администратор");
    case GroupRole::member:
      return QStringLiteral("Участник");
  }
  return {};
}

// Turns the trust state of a member's key into the tooltip of the icon in memberRow(). A string
// that matches none of the three gets the last text, so a new state must be added here to be told
// apart.
QString trustTip(const QString& trust) {
  if (trust == QLatin1String("manual")) return QStringLiteral("Ключ подтверждён вручную");
  if (trust == QLatin1String("automatic"))
    return QStringLiteral("Ключ запомнен при первом контакте");
  if (trust == QLatin1String("changed")) return QStringLiteral("Устройство требует сверки");
  return QStringLiteral("Ключ будет проверен при отправке");
}

// Compares lower-cased names code unit by code unit.
bool nameBefore(const GroupMember& a, const GroupMember& b) {
  // The lower-cased copies need names, since both iterators of each range must come from the same
  // string. The order is by code and not by alphabet: "ё" (U+0451) sorts after "я" (U+044F).
  const QString x = a.name.toLower();
  const QString y = b.name.toLower();
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                      [](QChar l, QChar r) { return l.unicode() < r.unicode(); });
}

// A modal dialog of fixed texts and buttons; each button answers its index.
class ChoiceDialog : public QDialog {
 public:
  ChoiceDialog(const char* name, const QString& title, const QString& text,
               const QStringList& buttons, bool column, QWidget* parent)
      : QDialog(parent) {
    setObjectName(QString::fromLatin1(name));
    setWindowTitle(title);
    setModal(true);
    setMinimumWidth(320);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(10);
    auto* heading = plainLabel(title, this);
    heading->setFont(ui::Theme::font(17, QFont::DemiBold));
    heading->setWordWrap(true);
    layout->addWidget(heading);
    if (!text.isEmpty()) {
      auto* body = plainLabel(text, this);
      body->setWordWrap(true);
      layout->addWidget(body);
    }
    // A column stacks its buttons as equal choices, all of the text kind. A row is pushed to the
    // right by the stretch, and its last button is filled as the main answer, so callers put the
    // confirming button last.
    QBoxLayout* row = column ? static_cast<QBoxLayout*>(new QVBoxLayout())
                             : static_cast<QBoxLayout*>(new QHBoxLayout());
    if (!column) row->addStretch(1);
    for (int i = 0; i < buttons.size(); ++i) {
      auto* b = new QPushButton(buttons[i], this);
      // Keeps Enter from pressing a button that merely happens to be the dialog's automatic
      // default.
      b->setAutoDefault(false);
      ui::setButtonKind(
          b, !column && i == buttons.size() - 1 ? ui::ButtonKind::filled : ui::ButtonKind::text);
      connect(b, &QPushButton::clicked, this, [this, i] {
        // Stored before accept(), because accepting ends the wait and the answer is read after
        // that.
        choice_ = i;
        accept();
      });
      row->addWidget(b);
    }
    layout->addLayout(row);
    ui::Theme::apply(this);
  }
  // Stays empty unless a button was clicked, so closing the dialog in another way differs from
  // choosing index 0.
  std::optional<int> choice_;
};

// Opens a ChoiceDialog and waits for its answer. The strings are taken by value because a
// coroutine must not depend on a caller's temporaries once it is suspended.
QCoro::Task<std::optional<int>> choose(QWidget* parent, const char* name, QString title,
                                       QString text, QStringList buttons, bool column) {
  QPointer<ChoiceDialog> d = new ChoiceDialog(name, title, text, buttons, column, parent);
  co_return co_await dialogOutcome(d, [](ChoiceDialog& c) { return c.choice_; });
}

}  // namespace

// Builds the fixed widgets once and connects them; nothing is loaded here. Until info_ arrives the
// dialog shows little more than its title, the search field and the close button, and
// showGroupDetails() starts the first load.
GroupDetailsDialog::GroupDetailsDialog(OrvoSession* session, Room room, QWidget* parent)
    : QDialog(parent), session_(session), room_(std::move(room)) {
  setObjectName(QStringLiteral("groupDetails"));
  setWindowTitle(room_.name);
  setModal(true);
  resize(460, 620);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 16, 20, 14);
  column->setSpacing(8);
  auto* titleRow = new QHBoxLayout();
  auto* title = plainLabel(room_.name, this);
  title->setObjectName(QStringLiteral("detailsTitle"));
  title->setFont(ui::Theme::font(18, QFont::DemiBold));
  titleRow->addWidget(title, 1);
  logButton_ = new QToolButton(this);
  logButton_->setObjectName(QStringLiteral("moderationLog"));
  logButton_->setIcon(ui::Icons::icon(QStringLiteral("history"), ui::Theme::scheme().onSurface));
  logButton_->setToolTip(QStringLiteral("Журнал модерации"));
  logButton_->setAccessibleName(QStringLiteral("Журнал модерации"));
  logButton_->setAutoRaise(true);
  // The lambda drops the task that comes back. The coroutine still runs to its end and watches by
  // itself whether the dialog is there. The other buttons below work the same way.
  connect(logButton_, &QToolButton::clicked, this, [this] { openModerationLog(); });
  titleRow->addWidget(logButton_);
  column->addLayout(titleRow);
  progress_ = busyBar(this);
  column->addWidget(progress_);
  auto* heading = plainLabel(room_.server ? QStringLiteral("Участники закрытого сервера")
                                          : QStringLiteral("Участники закрытой группы"),
                             this);
  heading->setFont(ui::Theme::font(14, QFont::DemiBold));
  column->addWidget(heading);
  // Holds the place of the history switch in the column, since rebuild() deletes the switch and
  // makes a new one each time.
  historyHost_ = new QVBoxLayout();
  column->addLayout(historyHost_);
  search_ = new QLineEdit(this);
  search_->setObjectName(QStringLiteral("memberSearch"));
  search_->setPlaceholderText(QStringLiteral("Поиск участников"));
  search_->setAccessibleName(QStringLiteral("Поиск участников"));
  search_->addAction(
      ui::Icons::icon(QStringLiteral("search"), ui::Theme::scheme().onSurfaceVariant),
      QLineEdit::LeadingPosition);
  connect(search_, &QLineEdit::textChanged, this, &GroupDetailsDialog::setQuery);
  column->addWidget(search_);
  changedChip_ = new FilterChip(QStringLiteral("Требуют сверки"), this);
  changedChip_->setObjectName(QStringLiteral("changedOnly"));
  changedChip_->setCheckable(true);
  // Listens to clicked and not to toggled: rebuild() calls setChecked(), which can emit toggled
  // but never clicked, so the update does not come back here as a user's choice.
  connect(changedChip_, &QAbstractButton::clicked, this, [this] { setChangedOnly(!changedOnly_); });
  column->addWidget(changedChip_, 0, Qt::AlignLeft);
  messageLabel_ = plainLabel(QString(), this);
  messageLabel_->setObjectName(QStringLiteral("detailsMessage"));
  messageLabel_->setWordWrap(true);
  column->addWidget(messageLabel_);
  list_ = addScrollingList(column, this);
  empty_ = plainLabel(QStringLiteral("Участники не найдены"), this);
  empty_->setObjectName(QStringLiteral("noMembers"));
  empty_->setAlignment(Qt::AlignCenter);
  column->addWidget(empty_);
  auto* buttons = new QHBoxLayout();
  rights_ = new QPushButton(QStringLiteral("Права"), this);
  rights_->setObjectName(QStringLiteral("adminRights"));
  ui::setButtonKind(rights_, ui::ButtonKind::text);
  connect(rights_, &QPushButton::clicked, this, [this] { permissions(); });
  buttons->addWidget(rights_);
  leave_ = new QPushButton(
      room_.server ? QStringLiteral("Выйти с сервера") : QStringLiteral("Выйти из группы"), this);
  leave_->setObjectName(QStringLiteral("leaveGroup"));
  ui::setButtonKind(leave_, ui::ButtonKind::text);
  connect(leave_, &QPushButton::clicked, this, [this] { leave(); });
  buttons->addWidget(leave_);
  buttons->addStretch(1);
  auto* close = new QPushButton(QStringLiteral("Закрыть"), this);
  close->setObjectName(QStringLiteral("detailsClose"));
  ui::setButtonKind(close, ui::ButtonKind::text);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(close);
  invite_ = new QPushButton(QStringLiteral("Пригласить"), this);
  invite_->setObjectName(QStringLiteral("inviteMember"));
  invite_->setIcon(ui::Icons::icon(QStringLiteral("person_add"), ui::Theme::scheme().onPrimary));
  ui::setButtonKind(invite_, ui::ButtonKind::filled);
  connect(invite_, &QPushButton::clicked, this, [this] { invite(); });
  buttons->addWidget(invite_);
  column->addLayout(buttons);
  // Nothing sets closed_ back to false, so a dialog that has finished cannot be shown again for
  // use; showGroupDetails() makes a new one each time.
  connect(this, &QDialog::finished, this, [this] { closed_ = true; });
  if (session_)
    connect(session_, &OrvoSession::changes, this, [this] {
      // While an action is out its own run() does the reload, so a change reported in between
      // needs no second one.
      if (!busy_ && !closed_) refresh();
    });
  ui::Theme::apply(this);
  // Must come last, because rebuild() uses the widget pointers set above without testing them.
  rebuild();
}

// QPointers to the dialog are cleared only by the base class destructors, so closed_ covers the
// time before that.
GroupDetailsDialog::~GroupDetailsDialog() { closed_ = true; }

// Decides the menu from the member's own flags and from whether the user is the owner. For an
// owner looking at a joined, verified administrator with canRemove set and canMute not set, it
// gives verify, demote and remove, in that order. An empty result means memberRow() adds no menu
// button.
QList<MemberEntry> GroupDetailsDialog::memberEntries(const GroupMember& m, const GroupInfo& info,
                                                     const QString& userId) {
  QList<MemberEntry> out;
  const bool self = m.id == userId;
  if (m.joined && !self)
    out.append({MemberAction::verify, m.verified ? QStringLiteral("Сверить ещё одно устройство")
                                                 : QStringLiteral("Сверить устройство")});
  // Only the owner changes roles, and the owner's own role is not offered. Someone who is invited
  // but has not joined has no role to change yet.
  if (info.owner && m.joined && m.role != GroupRole::owner) {
    if (m.role == GroupRole::admin)
      out.append({MemberAction::demote, QStringLiteral("Сделать участником")});
    else
      out.append({MemberAction::promote, QStringLiteral("Назначить администратором")});
  }
  if (m.canMute) out.append({MemberAction::mute, QStringLiteral("Ограничить сообщения…")});
  // The same action serves both cases; memberAction() looks at joined again to choose the words of
  // its question.
  if (m.canRemove)
    out.append({MemberAction::remove, m.joined ? QStringLiteral("Удалить из группы")
                                               : QStringLiteral("Отозвать приглашение")});
  return out;
}

QList<GroupMember> GroupDetailsDialog::listed(const QList<GroupMember>& members,
                                              const QString& query, bool changedOnly) {
  // Spaces around the query do not count, and a query of spaces alone filters nothing. For example
  // " AN " becomes "an", which finds "Ivan" by name and would also find any id that contains it.
  const QString q = query.trimmed().toLower();
  QList<GroupMember> out;
  for (const auto& m : members) {
    // Both filters must pass when both are set, so a search with the chip on looks only among
    // members whose trust is "changed".
    if (changedOnly && m.trust != QLatin1String("changed")) continue;
    if (!q.isEmpty() && !m.name.toLower().contains(q) && !m.id.toLower().contains(q)) continue;
    out.append(m);
  }
  // Those who joined come before those only invited, then the order is by role and then by name.
  // The sort is stable, so members equal in all three keep the order they arrived in and do not
  // jump about between rebuilds.
  std::stable_sort(out.begin(), out.end(), [](const GroupMember& a, const GroupMember& b) {
    if (a.joined != b.joined) return a.joined;
    if (roleRank(a.role) != roleRank(b.role)) return roleRank(a.role) < roleRank(b.role);
    return nameBefore(a, b);
  });
  return out;
}

QList<GroupMember> GroupDetailsDialog::shownMembers() const {
  if (!info_) return {};
  return listed(info_->members, query_, changedOnly_);
}

void GroupDetailsDialog::setQuery(const QString& query) {
  query_ = query;
  // Typing arrives here with the field already equal to the query, so nothing is set. A call from
  // code changes the field, whose textChanged calls this method once more; the texts are equal by
  // then and the chain ends.
  if (search_->text() != query) search_->setText(query);
  rebuild();
}

void GroupDetailsDialog::setChangedOnly(bool on) {
  changedOnly_ = on;
  rebuild();
}

// Loads the member list again. It returns at once if a load is already out or there is no session.
// It handles its own failures, so a caller that awaits it cannot tell from an exception whether
// the list is fresh.
QCoro::Task<> GroupDetailsDialog::refresh() {
  if (refreshing_ || !session_) co_return;
  QPointer<GroupDetailsDialog> self(this);
  refreshing_ = true;
  try {
    GroupInfo info = co_await session_->groupInfo(room_);
    // Leaves refreshing_ set, which does no harm because a closed dialog loads nothing more.
    if (!self || closed_) co_return;
    info_ = std::move(info);
    refreshing_ = false;
    rebuild();
    co_return;
  } catch (const UserMessageError& e) {
    if (!self || closed_) co_return;
    // A failed reload keeps the list already on screen and says nothing; only a first load that
    // fails has a message to show, as there is no list to fall back on.
    if (!info_) message_ = e.message();
  } catch (...) {
    if (!self || closed_) co_return;
    if (!info_) message_ = QStringLiteral("Не удалось загрузить участников.");
  }
  refreshing_ = false;
  rebuild();
}

// The one path by which actions reach the session. A call that comes while another is running is
// dropped and not queued. An empty action is allowed and makes this a plain reload under the
// progress bar.
QCoro::Task<> GroupDetailsDialog::run(Action action, std::optional<QString> done) {
  if (busy_) co_return;
  QPointer<GroupDetailsDialog> self(this);
  busy_ = true;
  message_.reset();
  // Shows the progress bar and disables the controls before the first wait, and takes away the
  // message of the action before.
  rebuild();
  try {
    // The action is a parameter by value, so the closure lives in this coroutine's frame. That
    // matters because the lambda's own coroutine reads its captures from the closure after each
    // suspension.
    if (action) co_await action();
    if (!self || closed_) co_return;
    co_await refresh();
    if (!self || closed_) co_return;
    // Set after the reload so that the success text wins over a message left by a failed load. The
    // text tells of the action, which has succeeded by this point whatever the reload did.
    if (done) message_ = *done;
  } catch (...) {
    if (!self || closed_) co_return;
    // An exception from the action lands here and skips the reload. current_exception() has a
    // value only inside the handler, so the text is made before leaving it.
    message_ = userFailureText(std::current_exception(), QString::fromUtf8(kActionFailed));
  }
  // Both success and failure come through here. The dialog stays locked if busy_ is not cleared,
  // and the rebuild has to follow to enable the controls.
  busy_ = false;
  rebuild();
}

QCoro::Task<bool> GroupDetailsDialog::confirm(QString title, QString action, QString text) {
  QStringList buttons;
  buttons << QStringLiteral("Отмена") << action;
  const std::optional<int> c = co_await choose(this, "confirm", title, text, buttons, false);
  // Index 1 is the action button. Cancel gives 0 and a dismissed dialog gives an empty optional,
  // and neither equals 1, so both count as no.
  co_return c == 1;
}

QCoro::Task<> GroupDetailsDialog::invite() {
  // The button is hidden without canInvite, but the method is public and checks the right for
  // itself.
  if (busy_ || !info_ || !info_->canInvite) co_return;
  QPointer<GroupDetailsDialog> self(this);
  const std::optional<QString> typed =
      co_await groupInput(this, QStringLiteral("Пригласить"), QStringLiteral("Ник или ссылка KIV"),
                          room_.server ? QStringLiteral("Пригласить на сервер")
                                       : QStringLiteral("Пригласить в группу"));
  if (!typed || !self || closed_) co_return;
  // The closure takes copies of the session pointer, the room and the recipient and leaves the
  // dialog out, so the request can finish after the dialog is gone. The other actions capture
  // theirs in the same way.
  QPointer<OrvoSession> session = session_;
  const Room room = room_;
  const QString peer = kivRecipient(*typed);
  const Action action = [session, room, peer]() -> QCoro::Task<> {
    // The session may be destroyed while a question is open. Throwing sends this case to run()'s
    // handler like any other failure.
    if (!session) throw std::runtime_error("no session");
    co_await session->inviteGroupMember(room, peer);
  };
  const std::optional<QString> done = QStringLiteral("Приглашение отправлено.");
  co_await run(action, done);
}

QCoro::Task<> GroupDetailsDialog::leave() {
  // The owner cannot leave from here; rebuild() hides the button for the owner as well.
  if (busy_ || !info_ || info_->owner) co_return;
  QPointer<GroupDetailsDialog> self(this);
  const bool yes = co_await confirm(
      room_.server ? QStringLiteral("Выйти с сервера?") : QStringLiteral("Выйти из группы?"),
      QStringLiteral("Выйти"));
  if (!yes || !self || closed_) co_return;
  QPointer<OrvoSession> session = session_;
  const Room room = room_;
  // run() swallows exceptions, so this flag is how the outcome gets back. Capturing it by
  // reference works because this coroutine's frame stays alive until run() has returned.
  bool left = false;
  const Action action = [session, room, &left]() -> QCoro::Task<> {
    if (!session) throw std::runtime_error("no session");
    co_await session->leave(room);
    left = true;
  };
  co_await run(action);
  // Closes the dialog only after a successful leave. After a failure it stays open with the
  // message that run() set.
  if (self && left && !closed_) reject();
}

QCoro::Task<> GroupDetailsDialog::permissions() {
  if (busy_ || !info_ || !info_->owner) co_return;
  QPointer<GroupDetailsDialog> self(this);
  // Pairs a right with its label and the value it had when the dialog opened. A row's index in the
  // list is what the switch handler hands back.
  struct Right {
    GroupRight right;
    const char* label;
    bool value;
  };
  QList<Right> rights{{GroupRight::invite, "Приглашать участников", info_->adminInvite},
                      {GroupRight::remove, "Удалять участников", info_->adminRemove},
                      {GroupRight::pin, "Закреплять сообщения", info_->adminPin}};
  if (room_.server)
    rights.append({GroupRight::mentionRoles, "Упоминать роли", info_->adminMentionRoles});
  QPointer<QDialog> d = new QDialog(this);
  d->setObjectName(QStringLiteral("groupRights"));
  d->setWindowTitle(QStringLiteral("Права администраторов"));
  d->setModal(true);
  d->setMinimumWidth(340);
  auto* column = new QVBoxLayout(d);
  auto* heading = plainLabel(d->windowTitle(), d);
  heading->setFont(ui::Theme::font(17, QFont::DemiBold));
  column->addWidget(heading);
  // Shared between the switch handlers and this coroutine. It stays empty when the dialog is
  // closed without touching a switch.
  auto chosen = std::make_shared<std::optional<int>>();
  for (int i = 0; i < rights.size(); ++i) {
    auto* row = new SwitchRow(QString::fromUtf8(rights[i].label), QString(), rights[i].value, d);
    row->setObjectName(QStringLiteral("right/") + QString::number(i));
    QDialog* dialog = d;
    // Flipping one switch closes the dialog at once, so each opening changes at most one right.
    // The dialog is the context object, so the handler cannot run after the dialog is gone.
    connect(row, &SwitchRow::toggled, d, [dialog, chosen, i](bool) {
      *chosen = i;
      dialog->accept();
    });
    column->addWidget(row);
  }
  auto* close = new QPushButton(QStringLiteral("Закрыть"), d);
  close->setObjectName(QStringLiteral("rightsClose"));
  ui::setButtonKind(close, ui::ButtonKind::text);
  connect(close, &QPushButton::clicked, d, &QDialog::reject);
  column->addWidget(close, 0, Qt::AlignRight);
  ui::Theme::apply(d);
  co_await waitForDialog(d);
  // The dialog is a child of this one and may have been destroyed with it during the wait.
  // deleteLater() leaves it alive until control is back in the event loop, in case the wait ended
  // inside one of its own signals.
  if (d) {
    d->hide();
    d->deleteLater();
  }
  if (!self || closed_ || !*chosen) co_return;
  const Right right = rights[**chosen];
  QPointer<OrvoSession> session = session_;
  const Room room = room_;
  const Action action = [session, room, right]() -> QCoro::Task<> {
    if (!session) throw std::runtime_error("no session");
    // Sends the opposite of the value shown when the dialog opened: a right that was on goes out
    // as false.
    co_await session->setGroupRight(room, right.right, !right.value);
  };
  const std::optional<QString> done = QStringLiteral("Права администраторов обновлены.");
  co_await run(action, done);
}

QCoro::Task<> GroupDetailsDialog::setHistory(bool enabled) {
  if (busy_ || !info_ || !info_->owner) {
    // The switch has already moved under the user's finger, so a refused change needs a rebuild to
    // put the stored value back. The same goes for answering no below.
    rebuild();
    co_return;
  }
  QPointer<GroupDetailsDialog> self(this);
  // Only opening the history asks first, since new members will then be able to read earlier
  // messages. Turning it off goes straight to run().
  if (enabled) {
    const bool yes = co_await confirm(
        QStringLiteral("Открыть историю новым участникам?"), QStringLiteral("Открыть историю"),
        QStringLiteral("Новые участники смогут прочитать доступные сообщения, отправленные при "
                       "включённой истории. Для передачи истории нужны подтверждённые устройства. "
                       "При выключении уже переданные ключи сохранятся."));
    if (!self || closed_) co_return;
    if (!yes) {
      rebuild();
      co_return;
    }
  }
  QPointer<OrvoSession> session = session_;
  const Room room = room_;
  const Action action = [session, room, enabled]() -> QCoro::Task<> {
    if (!session) throw std::runtime_error("no session");
    co_await session->setGroupHistory(room, enabled);
  };
  co_await run(action);
}

// Each case asks its question first and returns without changes if the answer is missing or no.
// The member comes by value, because info_ may be replaced by a reload while the question is open.
QCoro::Task<> GroupDetailsDialog::memberAction(GroupMember m, MemberAction action) {
  if (busy_ || !info_) co_return;
  QPointer<GroupDetailsDialog> self(this);
  QPointer<OrvoSession> session = session_;
  const Room room = room_;
  const QString peer = m.id;
  switch (action) {
    case MemberAction::verify: {
      const std::optional<QString> code = co_await groupInput(
          this, QStringLiteral("Сверить"), QStringLiteral("Код устройства"),
          QStringLiteral("Сверить устройство"),
          QStringLiteral("Попроси ") + m.name +
              QStringLiteral(" открыть «Код моего устройства» и сверь код по звонку или при "
                             "личной встрече."));
      if (!code || !self || closed_) co_return;
      const Action action = [session, room, peer, code = *code]() -> QCoro::Task<> {
        if (!session) throw std::runtime_error("no session");
        co_await session->verifyGroupMember(room, peer, code);
      };
      const std::optional<QString> done = QStringLiteral("Устройство подтверждено.");
      co_await run(action, done);
      co_return;
    }
    case MemberAction::promote:
    case MemberAction::demote: {
      const bool yes =
          co_await confirm(QStringLiteral("Изменить роль для ") + m.name + QStringLiteral("?"),
                           QStringLiteral("Изменить"));
      if (!yes || !self || closed_) co_return;
      // Worked out before the local action below, which hides the parameter of the same name.
      const GroupRole role = action == MemberAction::promote ? GroupRole::admin : GroupRole::member;
      const Action action = [session, room, peer, role]() -> QCoro::Task<> {
        if (!session) throw std::runtime_error("no session");
        co_await session->setGroupRole(room, peer, role);
      };
      co_await run(action);
      co_return;
    }
    case MemberAction::remove: {
      // An invitation is checked first and gets the same words for a server and a group; only for
      // joined members does the kind of room change the question.
      const QString title =
          !m.joined ? QStringLiteral("Отозвать приглашение для ") + m.name + QStringLiteral("?")
          : room_.server ? QStringLiteral("Удалить ") + m.name + QStringLiteral(" с сервера?")
                         : QStringLiteral("Удалить ") + m.name + QStringLiteral(" из группы?");
      const bool yes = co_await confirm(
          title, m.joined ? QStringLiteral("Удалить") : QStringLiteral("Отозвать"));
      if (!yes || !self || closed_) co_return;
      const Action action = [session, room, peer]() -> QCoro::Task<> {
        if (!session) throw std::runtime_error("no session");
        co_await session->removeGroupMember(room, peer);
      };
      co_await run(action);
      co_return;
    }
    case MemberAction::mute: {
      QStringList options;
      // The order must match kMuteMinutes, as the answer's index is used to look up the minutes.
      options << QStringLiteral("На 10 минут") << QStringLiteral("На час")
              << QStringLiteral("На сутки") << QStringLiteral("Снять ограничение");
      const std::optional<int> c =
          co_await choose(this, "muteChoice", QStringLiteral("Ограничить сообщения · ") + m.name,
                          QString(), options, true);
      if (!c || !self || closed_) co_return;
      // Index 2, "На сутки", gives 1440 minutes, which is 24 times 60. Index 3 gives 0, which
      // lifts the restriction and also selects the other success text below.
      const qint64 minutes = kMuteMinutes[*c];
      const Action action = [session, room, peer, minutes]() -> QCoro::Task<> {
        if (!session) throw std::runtime_error("no session");
        co_await session->muteServerMember(room, peer, minutes);
      };
      const std::optional<QString> done = minutes == 0 ? QStringLiteral("Ограничение снято.")
                                                       : QStringLiteral("Ограничение включено.");
      co_await run(action, done);
      co_return;
    }
  }
}

QCoro::Task<> GroupDetailsDialog::openModerationLog() {
  if (busy_ || !info_ || !info_->canViewAudit) co_return;
  QPointer<GroupDetailsDialog> self(this);
  QPointer<OrvoSession> session = session_;
  const Room room = room_;
  // Waiting for the log is part of the action, so this dialog stays busy with its controls
  // disabled until the log closes, and run() then reloads the list. This closure does need the
  // dialog, as the log's parent, and so carries a QPointer to it.
  const Action action = [self, session, room]() -> QCoro::Task<> {
    if (!session) throw std::runtime_error("no session");
    const Json entries = co_await session->moderationLog(room);
    if (!self || self->closed_) co_return;
    QPointer<ModerationLogDialog> log = new ModerationLogDialog(session, entries, self);
    co_await waitForDialog(log);
    if (log) {
      log->hide();
      log->deleteLater();
    }
  };
  co_await run(action);
}

QCoro::Task<> GroupDetailsDialog::loadAvatars() {
  if (avatarsRequested_ || !session_) co_return;
  // Set before the wait, because rebuild() calls this method whenever the flag is still clear. It
  // is never reset, so the photos are asked for once per dialog.
  avatarsRequested_ = true;
  QPointer<GroupDetailsDialog> self(this);
  QHash<QString, QByteArray> photos;
  try {
    // A failure is dropped on purpose: photos stays empty, and the rows are drawn without
    // pictures.
    photos = co_await session_->communityAvatars(room_);
  } catch (...) {
  }
  if (!self || closed_) co_return;
  avatars_ = std::move(photos);
  rebuild();
}

// Makes one row without a parent; the list layout adopts it when rebuild() adds it. The row is a
// snapshot of the member and is thrown away at the next rebuild, so nothing should keep a pointer
// to it.
QWidget* GroupDetailsDialog::memberRow(const GroupMember& m) {
  auto* row = new QWidget();
  row->setObjectName(QStringLiteral("member/") + m.id);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(4, 4, 4, 4);
  std::optional<QByteArray> photo;
  if (avatars_ && avatars_->contains(m.id)) photo = avatars_->value(m.id);
  line->addWidget(new CommunityAvatar(m.name, photo, 20, row));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(0);
  const bool self = session_ && m.id == session_->userId();
  auto* name = plainLabel(m.name + (self ? QStringLiteral(" (вы)") : QString()), row);
  name->setObjectName(QStringLiteral("memberName"));
  name->setFont(ui::Theme::font(14, QFont::Medium));
  texts->addWidget(name);
  auto* sub = plainLabel(m.joined ? roleLabel(m.role) + QStringLiteral(" · ") + m.id
                                  : QStringLiteral("Приглашён · ") + m.id,
                         row);
  sub->setObjectName(QStringLiteral("memberSubtitle"));
  sub->setStyleSheet(QStringLiteral("color: %1;").arg(ui::Theme::scheme().onSurfaceVariant.name()));
  texts->addWidget(sub);
  line->addLayout(texts, 1);
  // The user's own row and invitations have no device to compare, so they get no trust icon. The
  // picture follows verified while the tooltip follows the trust string.
  if (m.joined && !self) {
    auto* trust = new QLabel(row);
    trust->setTextFormat(Qt::PlainText);
    trust->setObjectName(m.verified ? QStringLiteral("verified") : QStringLiteral("unverified"));
    trust->setPixmap(
        ui::Icons::icon(m.verified ? QStringLiteral("verified_user") : QStringLiteral("gpp_maybe"),
                        m.verified ? ui::Theme::scheme().primary : ui::Theme::scheme().error, 18)
            .pixmap(18, 18));
    trust->setToolTip(trustTip(m.trust));
    line->addWidget(trust);
  }
  const QList<MemberEntry> entries =
      info_ ? memberEntries(m, *info_, session_ ? session_->userId() : QString())
            : QList<MemberEntry>{};
  if (!entries.isEmpty()) {
    auto* menuButton = new QToolButton(row);
    menuButton->setObjectName(QStringLiteral("memberActions"));
    menuButton->setIcon(
        ui::Icons::icon(QStringLiteral("more_vert"), ui::Theme::scheme().onSurfaceVariant));
    const QString actions = QStringLiteral("Действия для ") + m.name;
    // Qt draws tooltips that look like rich text as such, and the name is whatever the member
    // chose. The accessible name takes the string unchanged.
    menuButton->setToolTip(ui::text::plainToolTip(actions));
    menuButton->setAccessibleName(actions);
    menuButton->setAutoRaise(true);
    menuButton->setEnabled(!busy_);
    // The member and the entries are captured by value, since the list they came from is gone by
    // the time of a click. The menu is a child of the button and deletes itself on closing.
    connect(menuButton, &QToolButton::clicked, this, [this, menuButton, m, entries] {
      auto* menu = new QMenu(menuButton);
      menu->setObjectName(QStringLiteral("memberMenu"));
      menu->setAttribute(Qt::WA_DeleteOnClose);
      for (const auto& e : entries) {
        QAction* a = menu->addAction(e.text);
        const MemberAction action = e.action;
        // Queued because the action may lead to a rebuild, which deletes this row with its button
        // and menu. This way the menu's own signal is finished first.
        connect(
            a, &QAction::triggered, this, [this, m, action] { memberAction(m, action); },
            Qt::QueuedConnection);
      }
      menu->popup(menuButton->mapToGlobal(QPoint(0, menuButton->height())));
    });
    line->addWidget(menuButton);
  }
  return row;
}

// Brings the whole dialog in line with the state, and must be called after any change to it. It
// may run often: the history switch and the rows are deleted and made anew, the other widgets only
// updated.
void GroupDetailsDialog::rebuild() {
  const bool loaded = info_.has_value();
  logButton_->setVisible(loaded && info_->canViewAudit);
  logButton_->setEnabled(!busy_);
  progress_->setVisible(busy_);
  while (QLayoutItem* item = historyHost_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  if (loaded) {
    auto* history = new SwitchRow(
        QStringLiteral("История для новых участников"),
        info_->shareHistory ? QStringLiteral("Открыта") : QStringLiteral("С момента вступления"),
        info_->shareHistory, this);
    history->setObjectName(QStringLiteral("historySwitch"));
    history->setEnabled(info_->owner && !busy_);
    // Turning the history off reaches run() and its rebuild without any wait between, and that
    // deletes this switch. Queuing the call lets the switch finish emitting its signal first.
    connect(history, &SwitchRow::toggled, this, [this](bool on) {
      // The row is rebuilt by what follows; the switch shows the stored value again.
      QMetaObject::invokeMethod(
          this, [this, on] { setHistory(on); }, Qt::QueuedConnection);
    });
    historyHost_->addWidget(history);
  }
  // Looks at all members and not only those shown, so typing a query does not make the chip
  // vanish.
  bool anyChanged = false;
  if (info_)
    for (const auto& m : info_->members) anyChanged |= m.trust == QLatin1String("changed");
  changedChip_->setVisible(anyChanged);
  changedChip_->setChecked(changedOnly_);
  messageLabel_->setVisible(message_.has_value());
  messageLabel_->setText(message());
  // takeAt() hands over the item but not its widget, so both are deleted. For the stretch at the
  // end widget() is null, and deleting null does nothing.
  while (QLayoutItem* item = list_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const QList<GroupMember> shown = shownMembers();
  // Photos wait until there is a row to put them in; loadAvatars() rebuilds once more when they
  // arrive.
  if (!shown.isEmpty() && !avatarsRequested_) loadAvatars();
  for (const auto& m : shown) list_->addWidget(memberRow(m));
  // Takes up the spare height so that a short list stays at the top.
  list_->addStretch(1);
  // Shown only when a filter is on, so the dialog does not claim that nobody was found while the
  // first load is still out.
  empty_->setVisible(shown.isEmpty() && (!query_.trimmed().isEmpty() || changedOnly_));
  rights_->setVisible(loaded && info_->owner);
  rights_->setEnabled(!busy_);
  leave_->setVisible(loaded && !info_->owner);
  leave_->setEnabled(!busy_);
  invite_->setVisible(loaded && info_->canInvite);
  invite_->setEnabled(!busy_);
  keepEnterInFields(this);
}

// Runs the dialog from opening to cleanup. A null context shows nothing.
QCoro::Task<> showGroupDetails(QWidget* context, OrvoSession* session, Room room) {
  if (!context) co_return;
  QPointer<GroupDetailsDialog> dialog = new GroupDetailsDialog(session, room, context->window());
  dialog->open();
  // Starts the first load without waiting for it, so the user can close the dialog before the
  // answer comes. The empty action makes run() only reload.
  dialog->run(nullptr);
  co_await waitForDialog(dialog);
  // The parent window owns the dialog and may have destroyed it during the wait, which the
  // QPointer shows.
  if (dialog) {
    dialog->hide();
    dialog->deleteLater();
  }
}

}  // namespace kiv::servers
