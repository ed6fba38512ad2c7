// The search filters dialog and its day-range picker.

#include "chat/chat_search_filters.h"

#include <QCalendarWidget>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "chat/chat_dialogs.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace kiv {

namespace {

// Lets the user edit a copy of a search filter in one dialog and its day range in a second one,
// both awaited as coroutines. editChatSearchFilters opens the first dialog with the caller's
// filter, and the controls then change the dialog's own author, type and dates. pickDates opens
// the calendars on top and, once accepted, hands the range to setDates, which also redraws the
// period row. Nothing leaves the dialog until a button fills chosen_, so closing it any other way
// yields no filter.
const std::pair<const char*, const char*> kTypes[] = {
    {"all", "Все сообщения"}, {"text", "Текст"}, {"links", "Ссылки"}, {"photo", "Фото"},
    {"video", "Видео"},       {"gif", "GIF"},    {"audio", "Аудио"},  {"file", "Файлы"},
};

}  // namespace

// The locale is pinned, so month names stay English whatever language the system uses.
QString shortEnglishDate(const QDate& date) {
  return QLocale(QLocale::English, QLocale::UnitedStates)
      .toString(date, QStringLiteral("MMM d, yyyy"));
}

ChatSearchFiltersDialog::ChatSearchFiltersDialog(const ChatSearchFilter& filter, QWidget* parent)
    : QDialog(parent), author_(filter.author.trimmed()), type_(filter.type), dates_(filter.dates) {
  setObjectName(QStringLiteral("searchFiltersDialog"));
  setWindowTitle(QStringLiteral("Фильтры поиска"));
  setFixedWidth(360);
  auto* outer = new QVBoxLayout(this);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Created without a parent: setWidget below takes ownership, and it has to come after the layout
  // is in place.
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  auto* heading = plainText(QStringLiteral("Фильтры поиска"), body);
  heading->setFont(ui::Theme::font(16, QFont::DemiBold));
  column->addWidget(heading);

  column->addWidget(plainText(QStringLiteral("Имя или логин автора"), body));
  authorField_ = new QLineEdit(author_, body);
  authorField_->setObjectName(QStringLiteral("filterAuthor"));
  authorField_->setPlaceholderText(QStringLiteral("Имя или логин автора"));
  authorField_->setAccessibleName(QStringLiteral("Имя или логин автора"));
  connect(authorField_, &QLineEdit::textEdited, this,
          [this](const QString& text) { author_ = text.trimmed(); });
  column->addWidget(authorField_);

  column->addWidget(plainText(QStringLiteral("Тип сообщения"), body));
  typeBox_ = new QComboBox(body);
  typeBox_->setObjectName(QStringLiteral("filterType"));
  typeBox_->setAccessibleName(QStringLiteral("Тип сообщения"));
  for (const auto& [value, text] : kTypes)
    typeBox_->addItem(QString::fromUtf8(text), QString::fromLatin1(value));
  // findData gives -1 for a value missing from kTypes; max turns that into row 0, "all".
  typeBox_->setCurrentIndex(std::max(0, typeBox_->findData(type_)));
  // Connected only after the box is filled: the first addItem moves the index from -1 to 0, and a
  // handler already attached would overwrite type_ with "all" before findData could look it up.
  connect(typeBox_, &QComboBox::currentIndexChanged, this, [this](int i) {
    const QString v = typeBox_->itemData(i).toString();
    type_ = v.isEmpty() ? QStringLiteral("all") : v;
  });
  column->addWidget(typeBox_);

  auto* periodRow = new QHBoxLayout();
  period_ = new QPushButton(body);
  period_->setObjectName(QStringLiteral("filterPeriod"));
  period_->setFlat(true);
  period_->setIcon(
      ui::Icons::icon(QStringLiteral("calendar_month"), ui::Theme::scheme().onSurfaceVariant));
  // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
  // handle, so pickDates has to guard its own lifetime.
  connect(period_, &QPushButton::clicked, this, [this] { pickDates(); });
  periodRow->addWidget(period_, 1);
  clearDates_ = new QToolButton(body);
  clearDates_->setObjectName(QStringLiteral("clearDates"));
  clearDates_->setAutoRaise(true);
  clearDates_->setIcon(
      ui::Icons::icon(QStringLiteral("close"), ui::Theme::scheme().onSurfaceVariant));
  clearDates_->setToolTip(QStringLiteral("Убрать даты"));
  clearDates_->setAccessibleName(QStringLiteral("Убрать даты"));
  connect(clearDates_, &QToolButton::clicked, this, [this] { setDates(std::nullopt); });
  periodRow->addWidget(clearDates_);
  column->addLayout(periodRow);
  column->addStretch(1);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);

  // The buttons sit outside the scroll area, so they stay in view when the window is too low for
  // the fields.
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* reset = new QPushButton(QStringLiteral("Сбросить"), this);
  reset->setObjectName(QStringLiteral("resetFilters"));
  reset->setAutoDefault(false);
  connect(reset, &QPushButton::clicked, this, [this] {
    // Resetting counts as a choice: it hands back a default filter, while cancelling leaves
    // chosen_ empty and the caller's filter stands.
    chosen_ = ChatSearchFilter{};
    accept();
  });
  auto* apply = new QPushButton(QStringLiteral("Применить"), this);
  apply->setObjectName(QStringLiteral("applyFilters"));
  apply->setAutoDefault(false);
  connect(apply, &QPushButton::clicked, this, [this] {
    // Positional initialisation: the order must follow the fields of ChatSearchFilter, which is
    // not the order of this dialog's members.
    chosen_ = ChatSearchFilter{author_, dates_, type_};
    accept();
  });
  buttons->addWidget(reset);
  buttons->addWidget(apply);
  outer->addLayout(buttons);
  // Needs both period_ and clearDates_, so it runs once they exist.
  refreshPeriod();
}

// Change dates_ through here once the dialog is built, or the period label and the clear button no
// longer match it.
void ChatSearchFiltersDialog::setDates(std::optional<std::pair<QDate, QDate>> dates) {
  dates_ = std::move(dates);
  refreshPeriod();
}

void ChatSearchFiltersDialog::refreshPeriod() {
  period_->setText(dates_ ? shortEnglishDate(dates_->first) + QStringLiteral(" – ") +
                                shortEnglishDate(dates_->second)
                          : QStringLiteral("Выбрать период"));
  clearDates_->setVisible(dates_.has_value());
}

// The dialog may be destroyed while this waits for the picker, so members are touched only after
// the checks below.
QCoro::Task<> ChatSearchFiltersDialog::pickDates() {
  QPointer<ChatSearchFiltersDialog> self(this);
  QPointer<DateRangeDialog> picker = new DateRangeDialog(dates_, this);
  const int code = co_await awaitDialog(picker);
  // The picker is a child of this dialog and dies with it; a null pointer on either side means
  // there is no range to read.
  if (!self || !picker) co_return;
  const auto range = picker->range();
  picker->deleteLater();
  // The filters dialog may have been closed while the picker was open; a late range is then
  // dropped.
  if (code == QDialog::Accepted && isVisible()) setDates(range);
}

DateRangeDialog::DateRangeDialog(std::optional<std::pair<QDate, QDate>> initial, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("dateRangeDialog"));
  setWindowTitle(QStringLiteral("Выбрать период"));
  auto* column = new QVBoxLayout(this);
  auto* row = new QHBoxLayout();
  const QDate earliest(2010, 1, 1), today = QDate::currentDate();
  // Goes over the addresses of the two members, so each calendar is created and stored with the
  // same limits.
  for (auto** cal : {&first_, &last_}) {
    *cal = new QCalendarWidget(this);
    (*cal)->setDateRange(earliest, today);
    (*cal)->setGridVisible(false);
    row->addWidget(*cal);
  }
  first_->setObjectName(QStringLiteral("firstDay"));
  last_->setObjectName(QStringLiteral("lastDay"));
  // Set before the handlers below are connected, so nothing reorders the pair here: `initial` must
  // come with its first day not after its last.
  if (initial)
    setRange(initial->first, initial->second);
  else
    setRange(today, today);
  // The two handlers keep first <= last by dragging the other calendar along. With 1–5 March
  // selected, picking the 10th as first day moves the last day to the 10th too. That fires the
  // other handler, which finds the days equal and stops the exchange.
  connect(first_, &QCalendarWidget::selectionChanged, this, [this] {
    if (last_->selectedDate() < first_->selectedDate())
      last_->setSelectedDate(first_->selectedDate());
  });
  connect(last_, &QCalendarWidget::selectionChanged, this, [this] {
    if (last_->selectedDate() < first_->selectedDate())
      first_->setSelectedDate(last_->selectedDate());
  });
  column->addLayout(row);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
  buttons->addButton(QStringLiteral("Выбрать"), QDialogButtonBox::AcceptRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  column->addWidget(buttons);
}

void DateRangeDialog::setRange(QDate first, QDate last) {
  // The calendars clamp to their range: days outside it cannot be picked.
  first_->setSelectedDate(first);
  last_->setSelectedDate(last);
}

std::pair<QDate, QDate> DateRangeDialog::range() const {
  return {first_->selectedDate(), last_->selectedDate()};
}

// The exit code is ignored because chosen() already tells the cases apart: empty after a cancel, a
// filter after apply or reset. A dialog destroyed while waiting counts as a cancel.
QCoro::Task<std::optional<ChatSearchFilter>> editChatSearchFilters(QWidget* parent,
                                                                   ChatSearchFilter filter) {
  QPointer<ChatSearchFiltersDialog> dialog = new ChatSearchFiltersDialog(filter, parent);
  co_await awaitDialog(dialog);
  if (!dialog) co_return std::nullopt;
  // A copy, since the dialog that holds the original is about to be deleted.
  std::optional<ChatSearchFilter> chosen = dialog->chosen();
  dialog->deleteLater();
  co_return chosen;
}

}  // namespace kiv
