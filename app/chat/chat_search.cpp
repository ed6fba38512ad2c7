// Search in a chat: the bar under the header, matching, stepping through the
// matches, the results dialog and the background read of older pages.

#include "chat/chat_search.h"

#include <QButtonGroup>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "chat/chat_dialogs.h"
#include "chat/orvo_chat.h"
#include "chat/timeline_view.h"
#include "composer/composer.h"
#include "composer/gif_links.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv {

namespace {

const QRegularExpression& urlPattern() {
  // Compiled once and shared. A match runs up to whitespace or an angle bracket, so it may take in
  // a trailing comma; that is enough here, where only the presence of a link is asked.
  static const QRegularExpression pattern(QStringLiteral("https?://[^\\s<>]+"),
                                          QRegularExpression::CaseInsensitiveOption);
  return pattern;
}

QToolButton* barButton(const char* icon, const QString& tip, const char* name, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setIcon(ui::Icons::icon(QString::fromLatin1(icon), ui::Theme::scheme().onSurfaceVariant));
  b->setToolTip(tip);
  b->setAccessibleName(tip);
  b->setAutoRaise(true);
  return b;
}

// The first strings are the type values matchesSearch() compares with. "all" has no branch there
// and so lets everything through.
const std::pair<const char*, const char*> kSavedTypes[] = {
    {"all", "Все"},    {"text", "Текст"},  {"links", "Ссылки"},
    {"photo", "Фото"}, {"video", "Видео"}, {"file", "Файлы"},
};

}  // namespace

// A GIF can come as an attachment, as the gif field or as a link in the body, so a message without
// an attachment may still be one.
bool isGifMessage(const ChatMessage& m) {
  return (m.attachment && m.attachment->gif()) || m.gif.has_value() ||
         klipySlug(m.body).has_value();
}

// The query must already be trimmed and in lower case, as searchMatches() passes it: only the
// message side is lowered here.
bool matchesSearch(const ChatMessage& m, const QString& query, const ChatSearchFilter& filter,
                   const QString& authorLabel) {
  // Stepping and selecting work by id, so a message without one could not be reached as a match.
  if (!m.id || m.unreadable) return false;
  if (!query.isEmpty() && !m.body.toLower().contains(query)) return false;
  if (!filter.author.isEmpty()) {
    const QString a = filter.author.toLower();
    if (!m.sender.toLower().contains(a) && !authorLabel.toLower().contains(a)) return false;
  }
  if (filter.dates) {
    // The timestamp is turned into a local calendar day and both ends of the range count, so a
    // range with equal ends covers that whole day.
    const QDate day = QDateTime::fromMSecsSinceEpoch(m.timestamp).date();
    if (day < filter.dates->first || day > filter.dates->second) return false;
  }
  const QString& type = filter.type;
  const bool gif = isGifMessage(m);
  const auto& a = m.attachment;
  // The types are not all exclusive: a picture with a link in its caption matches both "links" and
  // "photo". A GIF is kept out of "text" and "photo".
  if (type == QStringLiteral("text")) return !a && !gif;
  if (type == QStringLiteral("links")) return urlPattern().match(m.body).hasMatch();
  if (type == QStringLiteral("photo")) return a && a->image && !gif;
  if (type == QStringLiteral("video")) return a && a->video;
  if (type == QStringLiteral("gif")) return gif;
  if (type == QStringLiteral("audio")) return a && a->audio;
  if (type == QStringLiteral("file")) return a && !a->visual() && !a->audio;
  // Reached for "all", an empty type and any value not listed above.
  return true;
}

bool OrvoChatState::isGif(const ChatMessage& message) const { return isGifMessage(message); }

bool OrvoChatState::searchActive() const {
  // A filter alone makes a search active, even with an empty field.
  return !searchField_->text().trimmed().isEmpty() || searchFilter_ != ChatSearchFilter{};
}

// Computed afresh from the loaded history on each call, in its newest first order. Older messages
// appear among the matches only after their page was merged.
QList<ChatMessage> OrvoChatState::searchMatches() const {
  QList<ChatMessage> out;
  if (!history_ || !searchActive()) return out;
  const QString query = searchField_->text().trimmed().toLower();
  // Each sender's name is looked up once per call, and only when the author filter needs it.
  QHash<QString, QString> labels;
  for (const auto& m : *history_) {
    QString label;
    if (!searchFilter_.author.isEmpty()) {
      auto it = labels.constFind(m.sender);
      if (it == labels.constEnd()) it = labels.insert(m.sender, author(m.sender));
      label = *it;
    }
    if (matchesSearch(m, query, searchFilter_, label)) out.append(m);
  }
  return out;
}

QWidget* OrvoChatState::buildSearchBar() {
  auto* bar = new QWidget();
  bar->setObjectName(QStringLiteral("searchBar"));
  auto* column = new QVBoxLayout(bar);
  column->setContentsMargins(12, 4, 8, 4);
  column->setSpacing(4);
  auto* row = new QHBoxLayout();
  row->setSpacing(4);
  searchField_ = new QLineEdit(bar);
  searchField_->setObjectName(QStringLiteral("searchField"));
  searchField_->setPlaceholderText(QStringLiteral("Поиск по чату"));
  searchField_->setAccessibleName(QStringLiteral("Поиск по чату"));
  searchField_->setClearButtonEnabled(false);
  // textEdited fires for typing only, not for changes made by code, so the clear() in
  // closeSearch() does not start another search.
  QObject::connect(searchField_, &QLineEdit::textEdited, this,
                   [this](const QString& text) { searchChanged(text); });
  QObject::connect(searchField_, &QLineEdit::returnPressed, this,
                   [this] { stepSearch(searchMatches(), 1); });
  row->addWidget(searchField_, 1);
  searchFilters_ = barButton("tune", QStringLiteral("Фильтры поиска"), "searchFilters", bar);
  searchFilters_->setCheckable(true);
  QObject::connect(searchFilters_, &QToolButton::clicked, this, [this] {
    // The click has already toggled the checkable button. Its state is put back to whether a
    // filter is set, as the dialog may be cancelled.
    searchFilters_->setChecked(searchFilter_ != ChatSearchFilter{});
    openSearchFilters();
  });
  row->addWidget(searchFilters_);
  searchStatusText_ = plainText(QString(), bar, "searchStatus");
  searchStatusText_->setStyleSheet(
      QStringLiteral("color:%1;").arg(ui::Theme::scheme().onSurfaceVariant.name()));
  row->addWidget(searchStatusText_);
  // Carries the same status as the label before it; refreshSearch() shows this one when there are
  // matches to list and the label when there are none.
  searchStatusButton_ = new QPushButton(bar);
  searchStatusButton_->setObjectName(QStringLiteral("searchResults"));
  searchStatusButton_->setFlat(true);
  QObject::connect(searchStatusButton_, &QPushButton::clicked, this,
                   [this] { showSearchResults(searchMatches()); });
  row->addWidget(searchStatusButton_);
  searchProgress_ = new QProgressBar(bar);
  searchProgress_->setObjectName(QStringLiteral("searchProgress"));
  // An equal minimum and maximum gives Qt's busy animation, since the number of older pages is
  // unknown.
  searchProgress_->setRange(0, 0);
  searchProgress_->setTextVisible(false);
  searchProgress_->setFixedSize(28, 4);
  row->addWidget(searchProgress_);
  searchContinue_ = barButton("refresh", QStringLiteral("Продолжить поиск"), "searchContinue", bar);
  // Sending the unchanged text through searchChanged() starts a new pass, which goes on from the
  // current older token after a failed read.
  QObject::connect(searchContinue_, &QToolButton::clicked, this,
                   [this] { searchChanged(searchField_->text()); });
  row->addWidget(searchContinue_);
  searchOlderButton_ = barButton("keyboard_arrow_up", QStringLiteral("К более старому совпадению"),
                                 "searchOlder", bar);
  QObject::connect(searchOlderButton_, &QToolButton::clicked, this,
                   [this] { stepSearch(searchMatches(), 1); });
  row->addWidget(searchOlderButton_);
  searchNewerButton_ = barButton("keyboard_arrow_down", QStringLiteral("К более новому совпадению"),
                                 "searchNewer", bar);
  QObject::connect(searchNewerButton_, &QToolButton::clicked, this,
                   [this] { stepSearch(searchMatches(), -1); });
  row->addWidget(searchNewerButton_);
  auto* close = barButton("close", QStringLiteral("Закрыть поиск"), "closeSearch", bar);
  QObject::connect(close, &QToolButton::clicked, this, [this] { closeSearch(); });
  row->addWidget(close);
  column->addLayout(row);

  savedSearch_ = new QWidget(bar);
  savedSearch_->setObjectName(QStringLiteral("savedSearchActions"));
  auto* chips = new QHBoxLayout(savedSearch_);
  chips->setContentsMargins(0, 0, 0, 0);
  chips->setSpacing(6);
  savedTypes_ = new QButtonGroup(savedSearch_);
  savedTypes_->setExclusive(true);
  for (const auto& [value, text] : kSavedTypes) {
    auto* chip = new QPushButton(QString::fromUtf8(text), savedSearch_);
    chip->setObjectName(QStringLiteral("savedType-") + QString::fromLatin1(value));
    chip->setCheckable(true);
    // refreshSearch() reads this property back to check the chip that fits the current filter.
    chip->setProperty("searchType", QString::fromLatin1(value));
    savedTypes_->addButton(chip);
    chips->addWidget(chip);
    QObject::connect(chip, &QPushButton::clicked, this, [this, type = QString::fromLatin1(value)] {
      // Only the type changes; an author or date range chosen in the dialog stays in force.
      ChatSearchFilter f = searchFilter_;
      f.type = type;
      searchFilter_ = f;
      searchChanged(searchField_->text());
    });
  }
  selectFound_ = new QPushButton(savedSearch_);
  selectFound_->setObjectName(QStringLiteral("selectFound"));
  QObject::connect(selectFound_, &QPushButton::clicked, this, [this] {
    if (busy_) return;
    // Adds to the current selection instead of replacing it.
    for (const auto& m : searchMatches())
      if (m.id) selected_.insert(*m.id);
    timelineDirty_ = true;
    refresh();
  });
  chips->addWidget(selectFound_);
  chips->addStretch(1);
  column->addWidget(savedSearch_);

  searchTimer_ = new QTimer(this);
  searchTimer_->setSingleShot(true);
  // Waits for a pause of 240 ms, so quick typing does not start a history read for every letter.
  // The matches in loaded messages update at once.
  searchTimer_->setInterval(240);
  QObject::connect(searchTimer_, &QTimer::timeout, this,
                   [this] { searchOlder(searchTimer_->property("generation").toInt()); });
  // Stays hidden until refreshSearch() shows it according to searchOpen_.
  bar->hide();
  return bar;
}

void OrvoChatState::openSearch() {
  // When the bar is already open, the call only brings the focus back to the field.
  if (!searchOpen_) {
    searchOpen_ = true;
    refresh();
  }
  searchField_->setFocus();
}

void OrvoChatState::closeSearch() {
  searchTimer_->stop();
  // Stopping the timer prevents a read that has not begun; the new generation ends a searchOlder()
  // loop already running after its current page.
  ++searchGeneration_;
  searchField_->clear();
  searchOpen_ = false;
  searchFilter_ = ChatSearchFilter{};
  highlighted_.reset();
  searchingHistory_ = false;
  refresh();
  composerPart_->field()->setFocus();
}

void OrvoChatState::searchChanged(const QString& text) {
  // Every change takes a new number, which makes earlier background reads outdated. If a loop
  // started as 4 and the text changes to 5, the loop ends once its page has arrived.
  const int generation = ++searchGeneration_;
  searchTimer_->stop();
  // The old highlight may not be among the new matches, so stepping starts over from an end of the
  // list.
  highlighted_.reset();
  if (text.trimmed().isEmpty() && searchFilter_ == ChatSearchFilter{}) {
    searchingHistory_ = false;
  } else {
    // With an older token there is more to read. Without one the search counts as running only
    // while load() is still busy.
    searchingHistory_ = olderToken_ ? true : loading_;
  }
  refresh();
  if (searchingHistory_) {
    searchTimer_->setProperty("generation", generation);
    searchTimer_->start();
  }
}

// Reads older pages until none is left, a read fails or the search changes. Nothing is matched
// here: each page is merged into history_, where searchMatches() finds it.
QCoro::Task<> OrvoChatState::searchOlder(int generation) {
  QPointer<OrvoChatState> self(this);
  while (self && self->alive() && generation == self->searchGeneration_) {
    if (!self->olderToken_) break;
    // A read already running (the user scrolled up) is shared, not doubled.
    const bool read = co_await self->loadOlder();
    if (!read) break;
  }
  // An outdated loop leaves the flag alone, as it now belongs to the newer search.
  if (self && self->alive() && generation == self->searchGeneration_) {
    self->searchingHistory_ = false;
    self->refresh();
  }
}

// The highlighted message is the current position, so no separate index has to be kept in step
// while older pages add matches.
void OrvoChatState::stepSearch(const QList<ChatMessage>& matches, int direction) {
  if (matches.isEmpty()) return;
  qsizetype i = -1;
  if (highlighted_)
    for (qsizetype k = 0; k < matches.size(); ++k)
      if (matches[k].id == highlighted_) i = k;
  qsizetype next;
  const qsizetype n = matches.size();
  // With nothing highlighted, 1 starts at the newest match and -1 at the oldest.
  if (i < 0)
    next = direction > 0 ? 0 : n - 1;
  else
    next = ((i + direction) % n + n) % n;
  jumpTo(matches[next]);
}

// Owns its list of matches, so a row number keeps meaning the same message even if the history
// grows while the dialog is open.
QCoro::Task<> OrvoChatState::showSearchResults(QList<ChatMessage> matches) {
  QPointer<OrvoChatState> self(this);
  // The dialog is a child of view_ and is deleted with it, hence the guarded pointer and the test
  // before deleteLater().
  QPointer<QDialog> dialog = new QDialog(view_);
  dialog->setObjectName(QStringLiteral("searchResultsDialog"));
  dialog->setWindowTitle(QStringLiteral("Результаты поиска"));
  dialog->resize(500, 320);
  auto* column = new QVBoxLayout(dialog);
  auto* heading = plainText(QStringLiteral("Результаты поиска"), dialog);
  heading->setFont(ui::Theme::font(16, QFont::DemiBold));
  column->addWidget(heading);
  auto* list = new QListWidget(dialog);
  list->setObjectName(QStringLiteral("searchResultsList"));
  list->setWordWrap(true);
  list->setTextElideMode(Qt::ElideRight);
  // Lines are cut to 880 pixels, twice 440, so they must be measured in the list's own font.
  const QFontMetrics metrics(list->font());
  for (const auto& m : matches) {
    // At most two lines, cut with an ellipsis.
    const QString line = metrics.elidedText(quote(m).simplified(), Qt::ElideRight, 2 * 440);
    auto* item = new QListWidgetItem(line, list);
    item->setToolTip(QString());
  }
  // The handlers write to this by reference. It lives in the coroutine frame, which is kept while
  // the dialog is awaited.
  std::optional<qsizetype> chosen;
  // Activation covers the keyboard and the click handler below a single mouse click; both choose
  // the row in the same way.
  QObject::connect(list, &QListWidget::itemActivated, dialog,
                   [&chosen, list, dialog = dialog.data()](QListWidgetItem* item) {
                     chosen = list->row(item);
                     dialog->accept();
                   });
  QObject::connect(list, &QListWidget::itemClicked, dialog,
                   [&chosen, list, dialog = dialog.data()](QListWidgetItem* item) {
                     chosen = list->row(item);
                     dialog->accept();
                   });
  column->addWidget(list, 1);
  auto* buttons = new QDialogButtonBox(dialog);
  buttons->addButton(QStringLiteral("Закрыть"), QDialogButtonBox::RejectRole);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  column->addWidget(buttons);
  co_await awaitDialog(dialog);
  if (dialog) dialog->deleteLater();
  // Closing the dialog without a choice leaves chosen empty, and the view stays where it is.
  if (!self || !self->alive() || !chosen || *chosen < 0 || *chosen >= matches.size()) co_return;
  self->jumpTo(matches[*chosen]);
}

QCoro::Task<> OrvoChatState::openSearchFilters() {
  QPointer<OrvoChatState> self(this);
  const std::optional<ChatSearchFilter> chosen =
      co_await editChatSearchFilters(view_, searchFilter_);
  if (!self || !self->alive()) co_return;
  // No value means the dialog was cancelled: the filter stays, and the refresh brings the bar back
  // in line with it.
  if (!chosen) {
    self->refresh();
    co_return;
  }
  self->setSearchFilter(*chosen);
}

void OrvoChatState::setSearchFilter(const ChatSearchFilter& filter) {
  searchFilter_ = filter;
  // Going through searchChanged() also ends the read for the old filter and starts one for the
  // new.
  searchChanged(searchField_->text());
}

// Derives the whole bar from the current state, so callers change fields and refresh instead of
// setting widgets.
void OrvoChatState::refreshSearch() {
  searchBar_->setVisible(searchOpen_);
  if (!searchOpen_) return;
  const QList<ChatMessage> matches = searchMatches();
  const bool active = searchActive();
  qsizetype position = -1;
  if (highlighted_)
    for (qsizetype k = 0; k < matches.size(); ++k)
      if (matches[k].id == highlighted_) position = k;
  // The order decides: searching and failure are named only while nothing was found, since found
  // matches are worth more than either. With 12 matches the text is the total, or "3 / 12" once
  // the third is highlighted.
  QString status;
  if (!active)
    status = QStringLiteral("По всей переписке");
  else if (searchingHistory_ && matches.isEmpty())
    status = QStringLiteral("Ищу в истории…");
  else if (olderError_ && matches.isEmpty())
    status = QStringLiteral("Поиск прерван");
  else if (matches.isEmpty())
    status = QStringLiteral("Совпадений нет");
  else if (position < 0)
    status = QStringLiteral("Найдено: ") + QString::number(matches.size());
  else
    status =
        QString::number(position + 1) + QStringLiteral(" / ") + QString::number(matches.size());
  const bool button = !matches.isEmpty();
  searchStatusText_->setText(status);
  searchStatusText_->setVisible(!button);
  searchStatusButton_->setText(status);
  searchStatusButton_->setVisible(button);
  searchFilters_->setChecked(searchFilter_ != ChatSearchFilter{});
  // Shown only beside matches; without them the status text already says that the search is
  // running.
  searchProgress_->setVisible(searchingHistory_ && !matches.isEmpty());
  // Offered when an active search was stopped by a failed read, so it can be taken up again.
  searchContinue_->setVisible(!searchingHistory_ && olderError_ && active);
  searchOlderButton_->setEnabled(!matches.isEmpty());
  searchNewerButton_->setEnabled(!matches.isEmpty());
  savedSearch_->setVisible(room().saved);
  // The type chips and the select button belong to the saved messages chat and are left untouched
  // in other rooms.
  if (room().saved) {
    for (auto* chip : savedTypes_->buttons())
      chip->setChecked(chip->property("searchType").toString() == searchFilter_.type);
    selectFound_->setVisible(!matches.isEmpty());
    selectFound_->setText(QStringLiteral("Выбрать найденные (") + QString::number(matches.size()) +
                          QStringLiteral(")"));
    // Matches the handler, which also ignores clicks while busy_ is set.
    selectFound_->setEnabled(!busy_);
  }
}

}  // namespace kiv
