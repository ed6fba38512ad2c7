/*
 * Shows what a role or a member may do in a channel and lets access be edited. Both entry points
 * build a PermissionDialog, add pickers whose callbacks recompute the result lines, and draw the
 * first lines themselves, since a picker does not report its initial choice. showPermissions opens
 * a read-only preview and returns at once. editAccess is a coroutine: it keeps the choices in
 * shared state, waits for the dialog, and sends them through the session after a save. Session and
 * window are checked again after waits, because either may be gone by then.
 */
#include "servers/permissions.h"
#include "servers/dialog_parts.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

#include <array>

#include "servers/group_input.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv::servers {
namespace {

// A missing key and a value that is not a string both read as an empty text, so callers need one
// check for either.
QString text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? jsonText(*it) : QString();
}

// The row count is deduced from the table, so tables of three and four rows share this code. Each
// pair keeps the stored value first and the shown text second, the order picker expects.
template <std::size_t N>
QList<std::pair<QString, QString>> options(const char* const (&table)[N][2]) {
  QList<std::pair<QString, QString>> out;
  for (const auto& row : table)
    out.append({QString::fromLatin1(row[0]), QString::fromUtf8(row[1])});
  return out;
}

// An entry without a policy counts as open to everyone, both in the preview and as the starting
// choice of the editor.
QString policyOf(const Json& entry, const char* key) {
  const QString v = text(entry, key);
  return v.isEmpty() ? QStringLiteral("all") : v;
}

// Sharing needs joining as well. With join "staff" and share "all", a "member" gets neither line,
// although the share policy alone would let them in.
QList<std::pair<QString, bool>> voiceLines(const QString& join, const QString& share,
                                           const QString& level) {
  const bool joins = allowsVoice(join, level);
  return {{QStringLiteral("Подключаться"), joins},
          {QStringLiteral("Показывать экран"), joins && allowsVoice(share, level)}};
}

QList<std::pair<QString, bool>> privateLines(const QString& access) {
  // Anything but "none" allows reading, while writing needs exactly "write"; "read" therefore
  // gives allowed and denied.
  return {{QStringLiteral("Читать"), access != QLatin1String("none")},
          {QStringLiteral("Писать"), access == QLatin1String("write")}};
}

}  // namespace

// The levels are not fully ranked: the only step upward is the owner passing a "staff" policy.
// With "owner", the level "staff" is refused. "none" equals no level in kPermissionLevels, so it
// refuses all three.
bool allowsVoice(const QString& policy, const QString& level) {
  return policy == QLatin1String("all") || policy == level ||
         (policy == QLatin1String("staff") && level == QLatin1String("owner"));
}

QString permissionLine(const QString& label, bool allowed) {
  return label + QStringLiteral(" · ") +
         (allowed ? QStringLiteral("разрешено") : QStringLiteral("нет доступа"));
}

PermissionDialog::PermissionDialog(const QString& title, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("permissionDialog"));
  setWindowTitle(title);
  setModal(true);
  setMinimumWidth(360);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 18, 20, 16);
  addHeading(column, title, this);
  // Added to the column ahead of the result lines, so pickers put into it later still appear above
  // them.
  body_ = new QVBoxLayout();
  body_->setSpacing(8);
  column->addLayout(body_);
  lines_ = new QWidget(this);
  lines_->setObjectName(QStringLiteral("permissionLines"));
  // Constructing the layout with lines_ as parent installs it there; setLines gets it back through
  // lines_->layout().
  new QVBoxLayout(lines_);
  column->addWidget(lines_);
  ui::Theme::apply(this);
}

QComboBox* PermissionDialog::picker(const QString& label, const QString& name,
                                    const QList<std::pair<QString, QString>>& choices,
                                    const QString& current,
                                    std::function<void(const QString&)> onChange) {
  auto* caption = plainLabel(label, this);
  body_->addWidget(caption);
  auto* box = new QComboBox(this);
  box->setObjectName(name);
  box->setAccessibleName(label);
  for (const auto& [value, shown] : choices) box->addItem(shown, value);
  // findData gives -1 for a value that is not among the choices, and the box then shows the first
  // one.
  box->setCurrentIndex(std::max(0, box->findData(current)));
  // Connected after filling and preselecting, so neither reaches onChange; callers have to draw
  // the initial state themselves. An index of -1, which means no selection, is not reported
  // either.
  connect(box, &QComboBox::currentIndexChanged, this, [box, onChange](int i) {
    if (i >= 0 && onChange) onChange(box->itemData(i).toString());
  });
  body_->addWidget(box);
  return box;
}

void PermissionDialog::setLines(const QList<std::pair<QString, bool>>& lines) {
  auto* layout = lines_->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Deleted at once and not with deleteLater, so lineTexts, which searches the children by name,
    // cannot find old lines beside the new ones.
    delete item->widget();
    delete item;
  }
  const ui::ColorScheme& scheme = ui::Theme::scheme();
  for (const auto& [label, allowed] : lines) {
    auto* row = new QWidget(lines_);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 2, 0, 2);
    auto* icon = new QLabel(row);
    icon->setPixmap(
        ui::Icons::icon(allowed ? QStringLiteral("check_circle") : QStringLiteral("block"),
                        allowed ? scheme.primary : scheme.error, 18)
            .pixmap(18, 18));
    line->addWidget(icon);
    auto* t = new QLabel(permissionLine(label, allowed), row);
    t->setObjectName(QStringLiteral("permissionLine"));
    t->setTextFormat(Qt::PlainText);
    line->addWidget(t, 1);
    layout->addWidget(row);
  }
}

QStringList PermissionDialog::lineTexts() const {
  QStringList out;
  // Rows are created in display order and the search follows the order of children, so the texts
  // come out from top to bottom.
  for (auto* l : lines_->findChildren<QLabel*>(QStringLiteral("permissionLine"))) out << l->text();
  return out;
}

// The button decides the dialog's result: save accepts, while cancel and close reject. editAccess
// relies on this, as dialogOutcome gives true for an accepted dialog alone.
void PermissionDialog::addButtons(bool withSave) {
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  if (withSave) {
    auto* cancel = new QPushButton(QStringLiteral("Отмена"), this);
    cancel->setObjectName(QStringLiteral("permissionCancel"));
    ui::setButtonKind(cancel, ui::ButtonKind::text);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(cancel);
    auto* save = new QPushButton(QStringLiteral("Сохранить"), this);
    save->setObjectName(QStringLiteral("permissionSave"));
    ui::setButtonKind(save, ui::ButtonKind::filled);
    connect(save, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(save);
  } else {
    auto* close = new QPushButton(QStringLiteral("Закрыть"), this);
    close->setObjectName(QStringLiteral("permissionClose"));
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(close);
  }
  // The cast holds because the constructor installs a QVBoxLayout on the dialog; replacing that
  // layout with another type would break it.
  static_cast<QVBoxLayout*>(layout())->addLayout(row);
}

// Opens the dialog without waiting and returns it. It deletes itself on close, so a caller that
// keeps the pointer longer should guard it.
PermissionDialog* showPermissions(QWidget* parent, OrvoSession* session, const Room& server,
                                  const Json& channels, const Json& entry, bool voice) {
  auto* dialog = new PermissionDialog(text(entry, "name"), parent ? parent->window() : nullptr);
  dialog->setObjectName(QStringLiteral("permissionPreview"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  const QString id = text(entry, "id");
  // A channel with its own child room has no rights by role to preview, so this branch shows the
  // signed-in user's own access and adds no picker.
  if (!voice && hasText(entry, "childRoom")) {
    auto* note = new QLabel(
        QStringLiteral("Доступ к закрытому каналу выдают каждому участнику отдельно. Твой доступ:"),
        dialog);
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    dialog->body()->addWidget(note);
    // Without a session or a known child room, joined is false and both lines read as denied.
    // Posting also requires membership, whatever canPost says.
    std::optional<Room> child = session ? session->serverChild(server, id) : std::nullopt;
    const bool joined = child && child->membership == Membership::join;
    dialog->setLines(
        {{QStringLiteral("Читать"), joined}, {QStringLiteral("Писать"), joined && child->canPost}});
  } else {
    // The write policy belongs to the whole channel list, not to this entry. It is looked up by
    // level name, as in "member" or "staff", and a policy that is not an object denies writing.
    const Json writePolicy = channels.is_object() && channels.contains("writePolicy")
                                 ? channels["writePolicy"]
                                 : Json::object();
    const QString join = policyOf(entry, "join"), share = policyOf(entry, "share");
    // Captures copies, since the picker calls it long after this function has returned and its
    // reference parameters may be gone.
    auto linesFor = [voice, join, share, writePolicy](const QString& level) {
      if (voice) return voiceLines(join, share, level);
      const bool writes =
          writePolicy.is_object() && jsonTrue(writePolicy, level.toStdString().c_str());
      return QList<std::pair<QString, bool>>{{QStringLiteral("Читать"), true},
                                             {QStringLiteral("Писать"), writes}};
    };
    QPointer<PermissionDialog> guard(dialog);
    dialog->picker(QStringLiteral("Проверить права роли"), QStringLiteral("levelPicker"),
                   options(kPermissionLevels), QStringLiteral("member"),
                   [guard, linesFor](const QString& level) {
                     if (guard) guard->setLines(linesFor(level));
                   });
    dialog->setLines(linesFor(QStringLiteral("member")));
  }
  dialog->addButtons(false);
  dialog->open();
  return dialog;
}

// The session, server and entry are taken by value because the coroutine outlives the call that
// started it. The raw context is wrapped in a guarded pointer before the first wait, and that
// pointer is what later checks use.
QCoro::Task<> editAccess(QWidget* context, QPointer<OrvoSession> session, Room server, Json entry,
                         bool voice, std::function<void(const QString&)> notice) {
  QPointer<QWidget> screen(context);
  const QString id = text(entry, "id");
  if (voice) {
    // The slots are the previewed level, the join policy and the share policy, in that order. The
    // pickers and this coroutine share them, so the choices can still be read after the dialog is
    // gone. The level affects the preview lines and is not sent.
    auto state = std::make_shared<std::array<QString, 3>>(std::array<QString, 3>{
        QStringLiteral("member"), policyOf(entry, "join"), policyOf(entry, "share")});
    QPointer<PermissionDialog> dialog =
        new PermissionDialog(text(entry, "name"), screen ? screen->window() : nullptr);
    dialog->setObjectName(QStringLiteral("voiceAccess"));
    auto update = [dialog, state] {
      if (dialog) dialog->setLines(voiceLines((*state)[1], (*state)[2], (*state)[0]));
    };
    dialog->picker(QStringLiteral("Кто может подключаться"), QStringLiteral("joinPicker"),
                   options(kVoicePolicies), (*state)[1], [state, update](const QString& v) {
                     (*state)[1] = v;
                     update();
                   });
    dialog->picker(QStringLiteral("Кто может показывать экран"), QStringLiteral("sharePicker"),
                   options(kVoicePolicies), (*state)[2], [state, update](const QString& v) {
                     (*state)[2] = v;
                     update();
                   });
    dialog->picker(QStringLiteral("Проверить права роли"), QStringLiteral("levelPicker"),
                   options(kPermissionLevels), (*state)[0], [state, update](const QString& v) {
                     (*state)[0] = v;
                     update();
                   });
    update();
    dialog->addButtons(true);
    // The reader just returns true; cancelling or destroying the dialog leaves the default, false.
    // The choices themselves come from the shared state.
    const bool save = co_await dialogOutcome(dialog, [](PermissionDialog&) { return true; });
    if (!save || !screen || !session) co_return;
    co_await session->editServerChannel(server, id, true, std::nullopt, std::nullopt, (*state)[1],
                                        (*state)[2]);
    co_return;
  }
  if (!session) co_return;
  const GroupInfo info = co_await session->groupInfo(server);
  // The session can be destroyed during any wait, so it is checked after each one before the next
  // call uses it.
  if (!session) co_return;
  const Json access = co_await session->privateChannelAccess(server, id);
  if (!screen || !session) co_return;
  QList<GroupMember> candidates;
  for (const auto& m : info.members)
    if (m.joined && m.id != session->userId()) candidates.append(m);
  if (candidates.isEmpty()) {
    if (notice) notice(QStringLiteral("На сервере пока нет других участников."));
    co_return;
  }
  // Maps anything other than "read" or "write" to "none", including a member who is not listed.
  // The result is thus one of the values in kPrivateAccess.
  auto accessOf = [access](const QString& member) {
    const QString v = access.is_object() ? text(access, member.toStdString().c_str()) : QString();
    return v == QLatin1String("read") || v == QLatin1String("write") ? v : QStringLiteral("none");
  };
  auto state = std::make_shared<std::pair<QString, QString>>(candidates.first().id,
                                                             accessOf(candidates.first().id));
  QPointer<PermissionDialog> dialog =
      new PermissionDialog(QStringLiteral("Доступ к закрытому каналу"), screen->window());
  dialog->setObjectName(QStringLiteral("privateAccess"));
  QList<std::pair<QString, QString>> people;
  for (const auto& m : candidates) people.append({m.id, m.name});
  auto update = [dialog, state] {
    if (dialog) dialog->setLines(privateLines(state->second));
  };
  // The member picker's callback has to reach the access picker, which is created after it. The
  // callback holds this shared cell, and the cell is filled once the second picker exists.
  auto accessGuard = std::make_shared<QPointer<QComboBox>>();
  dialog->picker(QStringLiteral("Участник"), QStringLiteral("memberPicker"), people, state->first,
                 [state, update, accessOf, accessGuard](const QString& member) {
                   state->first = member;
                   // Takes the access loaded before the dialog opened. A choice made for the
                   // previous member is dropped on switching, as the state holds one member at a
                   // time.
                   state->second = accessOf(member);
                   if (QComboBox* box = *accessGuard) {
                     // Keeps the box from reporting a change made by code. Its callback would
                     // store the same value again and redraw the lines a second time.
                     const QSignalBlocker quiet(box);
                     box->setCurrentIndex(box->findData(state->second));
                   }
                   update();
                 });
  *accessGuard =
      dialog->picker(QStringLiteral("Права"), QStringLiteral("accessPicker"),
                     options(kPrivateAccess), state->second, [state, update](const QString& v) {
                       state->second = v;
                       update();
                     });
  update();
  dialog->addButtons(true);
  const bool save = co_await dialogOutcome(dialog, [](PermissionDialog&) { return true; });
  if (!save || !screen || !session) co_return;
  // Sends one pair, the member and access selected when save was pressed. To change several
  // members, the dialog has to be opened again for each.
  co_await session->privateChannelMember(server, id, state->first, state->second);
}

}  // namespace kiv::servers
