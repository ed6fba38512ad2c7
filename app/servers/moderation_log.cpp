/*
 * Lists moderation entries in a dialog and narrows them by a search text and a kind. The
 * constructor keeps the entries that have the fields a row needs, and each filter change goes
 * through rebuild, which throws the rows away and makes new ones from shown(). A row remembers its
 * position in that filtered list, and openEntry computes the list again to find the entry, so rows
 * and filters must change together. Clicking a row opens a profile for the entry's target, or for
 * its actor when there is no target.
 */
#include "servers/moderation_log.h"
#include "servers/dialog_parts.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>

#include "servers/group_input.h"
#include "shell/contact_profile.h"
#include "shell/dialog_kit.h"
#include "shell/sign_in_links.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv::servers {
namespace {

struct Kind {
  const char* label;
  const char* value;
};
// The values travel as item data of the combo box and come back through setKind, where they are
// compared with the entry's "kind"; the labels are for display alone.
constexpr Kind kKinds[] = {{"Все действия", ""},
                           {"Выдача роли", "roleAdded"},
                           {"Изменение прав", "roleLevel"},
                           {"Удаление сообщений", "messageDeleted"},
                           {"Перенос в голосовом", "voiceMove"},
                           {"Ограничение сообщений", "mute"}};

// A missing key and a value that is not a string both give none, which lets callers tell them from
// a text that is present but empty.
std::optional<QString> textOf(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return jsonText(*it);
}

// Any value as the text it reads as: a text as it is, anything else as JSON.
QString shownValue(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  if (it->is_string()) return jsonText(*it);
  return QString::fromStdString(it->dump());
}

// The entries the view can show: a text actor and an integer time.
bool usable(const Json& entry) {
  // The object check comes first because textOf looks up a key. rebuild later reads "time" as an
  // integer without checking again, so loosening this test would break it there.
  if (!entry.is_object() || !textOf(entry, "actor")) return false;
  auto it = entry.find("time");
  return it != entry.end() && it->is_number_integer();
}

// Formats in local time but with English month names whatever the system language is. In a UTC
// zone, 0 gives "Jan 1, 1970 12:00 AM".
QString when(qint64 ms) {
  static const QLocale english(QLocale::English, QLocale::UnitedStates);
  return english.toString(QDateTime::fromMSecsSinceEpoch(ms),
                          QStringLiteral("MMM d, yyyy h:mm AP"));
}

QLabel* plain(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  // The labels lie on top of the row's button; without this they would take the clicks meant for
  // it.
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  return l;
}

}  // namespace

// Builds the title from the fields that belong to the kind. Levels may be numbers, since
// shownValue dumps them: before 0 and after 50 give "Уровень прав изменён с 0 на 50". A missing
// field leaves a gap in the text, and a missing or unlisted kind gets the general title at the
// end.
QString moderationTitle(const Json& entry) {
  const QString kind = textOf(entry, "kind").value_or(QString());
  if (kind == QLatin1String("unmute")) return QStringLiteral("Ограничение снято");
  if (kind == QLatin1String("mute")) return QStringLiteral("Сообщения ограничены");
  if (kind == QLatin1String("ban")) return QStringLiteral("Участник заблокирован");
  if (kind == QLatin1String("remove")) return QStringLiteral("Участник удалён");
  if (kind == QLatin1String("roleLevel"))
    return QStringLiteral("Уровень прав изменён с ") + shownValue(entry, "before") +
           QStringLiteral(" на ") + shownValue(entry, "after");
  if (kind == QLatin1String("roleAdded"))
    return QStringLiteral("Выдана роль «") + shownValue(entry, "role") + QStringLiteral("»");
  if (kind == QLatin1String("roleRemoved"))
    return QStringLiteral("Снята роль «") + shownValue(entry, "role") + QStringLiteral("»");
  if (kind == QLatin1String("messageDeleted"))
    return QStringLiteral("Удалено сообщение · ") + shownValue(entry, "channel");
  if (kind == QLatin1String("voiceMute"))
    return QStringLiteral("Микрофон отключён · ") + shownValue(entry, "source");
  if (kind == QLatin1String("voiceBlock"))
    return QStringLiteral("Вход в голосовой ограничен · ") + shownValue(entry, "source");
  if (kind == QLatin1String("voiceMove"))
    return QStringLiteral("Назначен перенос · ") + shownValue(entry, "source") +
           QStringLiteral(" → ") + shownValue(entry, "destination");
  return QStringLiteral("Права сервера изменены");
}

// The kind must match exactly, and an entry without one fails any chosen kind. After that a single
// matching field is enough: the query "ann" finds the actor "@Anna". Field values are lower-cased
// here but the query is not, so a caller passing "Ann" would match nothing. Titles and times are
// not searched.
bool moderationPasses(const Json& entry, const QString& query, const QString& kind) {
  if (!kind.isEmpty() && textOf(entry, "kind") != kind) return false;
  bool any = false;
  for (const char* key : {"actor", "target", "channel", "source", "destination"}) {
    const std::optional<QString> value = textOf(entry, key);
    if (!value) continue;
    any = true;
    if (value->toLower().contains(query)) return true;
  }
  return query.isEmpty() && any;
}

ModerationLogDialog::ModerationLogDialog(OrvoSession* session, Json entries, QWidget* parent)
    : QDialog(parent), session_(session) {
  // An answer that is not an array leaves the list empty, and the dialog then shows the empty
  // note.
  if (entries.is_array())
    for (const auto& e : entries)
      if (usable(e)) entries_.append(e);
  setObjectName(QStringLiteral("moderationLog"));
  setWindowTitle(QStringLiteral("Журнал модерации"));
  setModal(true);
  resize(480, 600);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 16, 20, 14);
  column->setSpacing(8);
  addHeading(column, windowTitle(), this);
  search_ = new QLineEdit(this);
  search_->setObjectName(QStringLiteral("logSearch"));
  search_->setPlaceholderText(QStringLiteral("Автор, участник или канал"));
  search_->setAccessibleName(QStringLiteral("Автор, участник или канал"));
  search_->addAction(
      ui::Icons::icon(QStringLiteral("search"), ui::Theme::scheme().onSurfaceVariant),
      QLineEdit::LeadingPosition);
  connect(search_, &QLineEdit::textChanged, this, &ModerationLogDialog::setQuery);
  column->addWidget(search_);
  auto* kindRow = new QHBoxLayout();
  auto* kindLabel = plainLabel(QStringLiteral("Действие"), this);
  kindRow->addWidget(kindLabel);
  kinds_ = new QComboBox(this);
  kinds_->setObjectName(QStringLiteral("logKind"));
  kinds_->setAccessibleName(QStringLiteral("Действие"));
  for (const Kind& k : kKinds)
    kinds_->addItem(QString::fromUtf8(k.label), QString::fromLatin1(k.value));
  // Connected after the items are added, because the first item added to an empty combo box
  // changes its current index. An earlier connection would run rebuild while list_ is still null.
  connect(kinds_, &QComboBox::currentIndexChanged, this,
          [this](int) { setKind(kinds_->currentData().toString()); });
  kindRow->addWidget(kinds_, 1);
  column->addLayout(kindRow);
  list_ = addScrollingList(column, this);
  empty_ = new QLabel(QStringLiteral("Нет записей по этому фильтру."), this);
  empty_->setObjectName(QStringLiteral("logEmpty"));
  empty_->setTextFormat(Qt::PlainText);
  empty_->setAlignment(Qt::AlignCenter);
  column->addWidget(empty_);
  auto* close = new QPushButton(QStringLiteral("Закрыть"), this);
  close->setObjectName(QStringLiteral("logClose"));
  ui::setButtonKind(close, ui::ButtonKind::text);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  column->addWidget(close, 0, Qt::AlignRight);
  ui::Theme::apply(this);
  // Comes last because rebuild uses list_ and empty_, and its closing pass over the buttons should
  // reach the close button too.
  rebuild();
}

void ModerationLogDialog::setQuery(const QString& text) {
  // Puts the text in the form moderationPasses expects. Spaces inside the text stay, so "  Anna B
  // " becomes "anna b".
  query_ = text.trimmed().toLower();
  rebuild();
}

void ModerationLogDialog::setKind(const QString& kind) {
  kind_ = kind;
  rebuild();
}

// Filters afresh on each call and returns copies, so callers may keep the result while the filters
// change.
QList<Json> ModerationLogDialog::shown() const {
  QList<Json> out;
  for (const auto& e : entries_)
    if (moderationPasses(e, query_, kind_)) out.append(e);
  return out;
}

// The index counts the filtered rows, not entries_. If entries 0, 3 and 5 pass the filters, row 1
// is entry 3. An index outside the list is ignored.
void ModerationLogDialog::openEntry(int shownIndex) {
  const QList<Json> entries = shown();
  if (shownIndex < 0 || shownIndex >= entries.size()) return;
  const Json& entry = entries[shownIndex];
  auto target = entry.find("target");
  // A missing target and a null one both mean the actor is the subject. A target of another type
  // that is not text gives no subject, and nothing opens.
  const bool hasTarget = target != entry.end() && !target->is_null();
  const std::optional<QString> subject =
      hasTarget ? textOf(entry, "target") : textOf(entry, "actor");
  if (!subject || !subject->startsWith(QLatin1Char('@'))) return;
  ContactProfileDialog::Inputs in;
  in.shownName = kivHandle(*subject);
  in.userId = *subject;
  // The loader is a coroutine that may run or resume later, so it holds a guarded session pointer
  // and a copy of the login instead of reaching into this dialog.
  QPointer<OrvoSession> session = session_;
  // Drops the first character of the handle, because the directory is asked by the bare name.
  const QString login = in.shownName.mid(1);
  in.loader = [session, login]() -> QCoro::Task<std::optional<KivProfile>> {
    if (!session) co_return std::nullopt;
    DirectoryQuery query;
    query.username = login;
    const std::optional<Json> answer =
        co_await session->directoryRequest(QStringLiteral("people"), query);
    if (!answer) co_return std::nullopt;
    co_return KivProfile(*answer);
  };
  auto* dialog = new ContactProfileDialog(std::move(in), this);
  dialog->setObjectName(QStringLiteral("logProfile"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  runDialog(dialog);
}

void ModerationLogDialog::rebuild() {
  // takeAt passes the item to the caller, and deleting a layout item does not delete its widget,
  // so both are deleted here. The trailing stretch has no widget, and deleting null does nothing.
  while (QLayoutItem* item = list_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const QList<Json> entries = shown();
  for (int i = 0; i < entries.size(); ++i) {
    const Json& e = entries[i];
    auto* row = new QPushButton();
    row->setObjectName(QStringLiteral("logEntry"));
    row->setFlat(true);
    row->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none; }"
                                      "QPushButton:hover { background: %1; border-radius: 8px; }")
                           .arg(ui::Theme::scheme().surfaceContainerHigh.name()));
    auto* texts = new QVBoxLayout(row);
    texts->setContentsMargins(8, 6, 8, 6);
    texts->setSpacing(1);
    auto* title = plain(moderationTitle(e), row);
    title->setObjectName(QStringLiteral("logTitle"));
    title->setFont(ui::Theme::font(14, QFont::Medium));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(ui::Theme::scheme().onSurface.name()));
    texts->addWidget(title);
    const QString actor = kivHandle(textOf(e, "actor").value_or(QString()));
    // A missing or empty target leaves the actor alone on the line; otherwise it reads "actor →
    // target".
    const QString target = textOf(e, "target").value_or(QString());
    auto* who =
        plain(target.isEmpty() ? actor : actor + QStringLiteral(" → ") + kivHandle(target), row);
    who->setObjectName(QStringLiteral("logWho"));
    who->setStyleSheet(QStringLiteral("color: %1;").arg(ui::Theme::scheme().onSurface.name()));
    texts->addWidget(who);
    auto* time = plain(when(e["time"].get<qint64>()), row);
    time->setObjectName(QStringLiteral("logTime"));
    time->setStyleSheet(
        QStringLiteral("color: %1;").arg(ui::Theme::scheme().onSurfaceVariant.name()));
    texts->addWidget(time);
    // A push button takes its size hint from its own text and icon, not from a layout placed
    // inside it. Without this minimum the three lines would be squeezed into the height of an
    // empty button.
    row->setMinimumHeight(texts->sizeHint().height());
    // The index is captured by value and stays right until the next rebuild, which deletes this
    // row along with its connection.
    connect(row, &QPushButton::clicked, this, [this, i] { openEntry(i); });
    list_->addWidget(row);
  }
  // Takes up the spare height, so a short list stays at the top instead of spreading out.
  list_->addStretch(1);
  empty_->setVisible(entries.isEmpty());
  // Repeated on each rebuild because the rows are new push buttons, and Enter in the search field
  // could otherwise click one of them.
  keepEnterInFields(this);
}

}  // namespace kiv::servers
