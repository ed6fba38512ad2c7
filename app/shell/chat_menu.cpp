/*
 * Turns a room's state in the session into menu entries and supplies the dialogs that ask before
 * archiving, clearing, deleting or leaving. Nothing here changes the session: an entry carries a
 * value string, muteEnd turns the timed mute values into an end time, and the dialogs only report
 * an answer. ArchiveDialog keeps its answer beside the dialog result, HistoryConfirm puts it into
 * the result code, and CommunityConfirm just accepts or rejects.
 */
#include "shell/chat_menu.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "session/orvo_session.h"
#include "ui/theme.h"

namespace kiv {

// Rows are appended in the order they are shown. A server gets no archive rows but one that marks
// its channels read; pinning needs a peer and a room that is not a group.
QList<ChatMenuEntry> chatMenuEntries(const OrvoSession& session, const Room& room) {
  QList<ChatMenuEntry> out;
  const bool community = room.group || room.server;
  if (!room.group && room.peer) {
    out.append({QStringLiteral("pinChat"), session.isChatPinned(room)
                                               ? QStringLiteral("Открепить чат")
                                               : QStringLiteral("Закрепить чат")});
  }
  const bool archived = session.isArchived(room);
  if (!room.server && !room.saved) {
    out.append(archived ? ChatMenuEntry{QStringLiteral("restoreArchive"),
                                        QStringLiteral("Вернуть из архива")}
                        : ChatMenuEntry{QStringLiteral("archive"), QStringLiteral("В архив…")});
  }
  if (!room.server && archived)
    out.append({QStringLiteral("archivePolicy"), QStringLiteral("Возврат из архива…")});
  if (room.server) out.append({QStringLiteral("markAll"), QStringLiteral("Прочитать все каналы")});
  // Only the row that lifts a mute depends on the state. The three durations are offered to a
  // muted chat too, so its end can be changed without unmuting first.
  if (session.muted(room))
    out.append({QStringLiteral("off"), QStringLiteral("Включить уведомления")});
  out.append({QStringLiteral("hour"), QStringLiteral("Без звука на час")});
  out.append({QStringLiteral("tomorrow"), QStringLiteral("Без звука до завтра")});
  out.append({QStringLiteral("forever"), QStringLiteral("Без звука бессрочно")});
  out.append({QString(), QString()});
  if (community) out.append({QStringLiteral("avatar"), QStringLiteral("Фото…")});
  out.append({QStringLiteral("clear"), QStringLiteral("Очистить историю…")});
  out.append({QStringLiteral("delete"), room.server ? QStringLiteral("Покинуть или удалить сервер…")
                                        : community ? QStringLiteral("Покинуть или удалить группу…")
                                                    : QStringLiteral("Удалить чат…")});
  return out;
}

QString unreadBadgeText(int count) {
  if (count <= 0) return {};
  return count >= 100 ? QStringLiteral("99+") : QString::number(count);
}

// The result is in milliseconds since the epoch. "tomorrow" ends at local midnight, not a day
// later: chosen at 23:50 it lasts ten minutes.
std::optional<qint64> muteEnd(const QString& value, const QDateTime& now) {
  if (value == QLatin1String("hour")) return now.toMSecsSinceEpoch() + 3'600'000;
  if (value == QLatin1String("tomorrow")) {
    const QDateTime local = now.toLocalTime();
    return QDateTime(local.date().addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
  }
  // "forever" and "off" both land here, so the caller has to tell them apart by the value itself.
  return std::nullopt;
}

// Rethrowing is the way to learn the type behind an exception_ptr. A null pointer, an empty
// message and any other exception type all reach the fallback, and nothing is thrown on to the
// caller.
QString failureText(std::exception_ptr error, const QString& fallback) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const UserMessageError& e) {
    if (!e.message().isEmpty()) return e.message();
  } catch (const SessionStateError& e) {
    if (!e.message().isEmpty()) return e.message();
  } catch (...) {
  }
  return fallback;
}

ArchiveDialog::ArchiveDialog(bool initial, QWidget* parent)
    : ShellDialog(QStringLiteral("Переместить в архив"), 320, parent) {
  setObjectName(QStringLiteral("archiveDialog"));
  const std::pair<bool, const char*> choices[] = {{true, "Вернуть при новом сообщении"},
                                                  {false, "Оставлять в архиве"}};
  for (const auto& [value, text] : choices) {
    auto* radio = new QRadioButton(QString::fromUtf8(text), this);
    radio->setObjectName(value ? QStringLiteral("returnOnMessage") : QStringLiteral("keep"));
    // setChecked does not emit clicked, so marking the initial choice does not answer the dialog.
    radio->setChecked(value == initial);
    content()->addWidget(radio);
    // Choosing a radio is the answer, also the one already selected.
    connect(radio, &QRadioButton::clicked, this, [this, value] { choose(value); });
  }
  connect(addButton(QStringLiteral("Отмена")), &QPushButton::clicked, this, &QDialog::reject);
}

// The choice is stored before accept(), because accepting finishes the dialog and whoever waits
// for it then reads choice().
void ArchiveDialog::choose(bool returnOnMessage) {
  choice_ = returnOnMessage;
  accept();
}

// Shows the dialog and suspends until it finishes. The result is empty on cancel and also when the
// dialog was destroyed meanwhile.
QCoro::Task<std::optional<bool>> archiveChat(QWidget* parent, bool initial) {
  QPointer<ArchiveDialog> dialog = new ArchiveDialog(initial, parent);
  const int result = co_await runDialog(dialog);
  // The parent owns the dialog and may be deleted during the wait; the QPointer is null then, and
  // touching the dialog would be a use after free.
  if (!dialog) co_return std::nullopt;
  const std::optional<bool> choice = dialog->choice();
  dialog->deleteLater();
  if (result != QDialog::Accepted) co_return std::nullopt;
  co_return choice;
}

// The owner's form has a name field and a confirm button that stays disabled until the name
// matches. Anyone else sees the title and an enabled button, and name_ stays null, so users of
// nameField() must check it.
CommunityConfirm::CommunityConfirm(const QString& title, bool server, bool owner, QWidget* parent)
    : ShellDialog(QStringLiteral("%1 %2%3").arg(
                      owner ? QStringLiteral("Удалить") : QStringLiteral("Покинуть"),
                      server ? QStringLiteral("сервер") : QStringLiteral("группу"),
                      owner ? QStringLiteral(" для всех?") : QStringLiteral("?")),
                  340, parent) {
  setObjectName(QStringLiteral("communityConfirm"));
  connect(addButton(QStringLiteral("Отмена")), &QPushButton::clicked, this, &QDialog::reject);
  if (owner) {
    auto* label = plainText(QStringLiteral("Введите название"), this);
    content()->addWidget(label);
    name_ = new QLineEdit(this);
    name_->setObjectName(QStringLiteral("communityName"));
    name_->setAccessibleName(QStringLiteral("Введите название"));
    label->setBuddy(name_);
    content()->addWidget(name_);
    auto* hint = plainText(title, this);
    hint->setObjectName(QStringLiteral("communityTitleHint"));
    hint->setStyleSheet(
        QStringLiteral("color: %1;").arg(ui::Theme::scheme().onSurfaceVariant.name()));
    content()->addWidget(hint);
    confirm_ = addButton(QStringLiteral("Удалить"), true);
    confirm_->setEnabled(false);
    // The typed name must be the title exactly: case and spaces count.
    connect(name_, &QLineEdit::textChanged, this,
            [this, title](const QString& text) { confirm_->setEnabled(text == title); });
    // Return in the name field confirms only under the same condition as the button, so it cannot
    // bypass the typed name.
    connect(name_, &QLineEdit::returnPressed, this, [this] {
      if (confirm_->isEnabled()) accept();
    });
  } else {
    auto* label = plainText(title, this);
    label->setWordWrap(true);
    content()->addWidget(label);
    confirm_ = addButton(QStringLiteral("Покинуть"), true);
  }
  connect(confirm_, &QPushButton::clicked, this, [this] {
    if (confirm_->isEnabled()) accept();
  });
}

// `deleting` changes only the heading; the buttons and result codes are the same for clearing. The
// codes 2 and 3 stay clear of QDialog's Rejected (0) and Accepted (1), so a caller must compare
// with them and not with Accepted.
HistoryConfirm::HistoryConfirm(const QString& title, bool deleting, bool group, QWidget* parent)
    : ShellDialog(
          deleting ? QStringLiteral("Удалить чат?") : QStringLiteral("Очистить историю чата?"), 340,
          parent) {
  setObjectName(QStringLiteral("historyConfirm"));
  auto* label = plainText(title, this);
  label->setWordWrap(true);
  content()->addWidget(label);
  connect(addButton(QStringLiteral("Отмена")), &QPushButton::clicked, this, &QDialog::reject);
  connect(addButton(QStringLiteral("Только у меня")), &QPushButton::clicked, this,
          [this] { done(kOnlyMe); });
  // In a group the history can be removed only for oneself, so kBoth is never returned there.
  if (!group) {
    connect(addButton(QStringLiteral("У обоих"), true), &QPushButton::clicked, this,
            [this] { done(kBoth); });
  }
}

}  // namespace kiv
