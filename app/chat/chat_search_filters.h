#pragma once

// The search filters: by author, by a range of days and by kind, edited in
// a small dialog that hands back a new filter or nothing.

#include <optional>
#include <utility>

#include <QDate>
#include <QDialog>
#include <QString>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

class QCalendarWidget;
class QComboBox;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace kiv {

struct ChatSearchFilter {
  QString author;                                // "" is any author
  std::optional<std::pair<QDate, QDate>> dates;  // both days included
  QString type = QStringLiteral("all");
  bool operator==(const ChatSearchFilter&) const = default;
};

// "Jan 5, 2026": the interface's default English short date.
QString shortEnglishDate(const QDate& date);

class ChatSearchFiltersDialog : public QDialog {
  Q_OBJECT
 public:
  ChatSearchFiltersDialog(const ChatSearchFilter& filter, QWidget* parent = nullptr);
  // What the dialog closed with: a filter after "Применить" or "Сбросить".
  const std::optional<ChatSearchFilter>& chosen() const { return chosen_; }
  const std::optional<std::pair<QDate, QDate>>& dates() const { return dates_; }
  void setDates(std::optional<std::pair<QDate, QDate>> dates);
  QCoro::Task<> pickDates();

 private:
  void refreshPeriod();
  QString author_;
  QString type_;
  std::optional<std::pair<QDate, QDate>> dates_;
  std::optional<ChatSearchFilter> chosen_;
  QLineEdit* authorField_ = nullptr;
  QComboBox* typeBox_ = nullptr;
  QPushButton* period_ = nullptr;
  QToolButton* clearDates_ = nullptr;
};

// The day-range picker: from 1 January 2010 to today.
class DateRangeDialog : public QDialog {
  Q_OBJECT
 public:
  DateRangeDialog(std::optional<std::pair<QDate, QDate>> initial, QWidget* parent = nullptr);
  std::pair<QDate, QDate> range() const;
  void setRange(QDate first, QDate last);

 private:
  QCalendarWidget* first_ = nullptr;
  QCalendarWidget* last_ = nullptr;
};

QCoro::Task<std::optional<ChatSearchFilter>> editChatSearchFilters(QWidget* parent,
                                                                   ChatSearchFilter filter);

}  // namespace kiv
