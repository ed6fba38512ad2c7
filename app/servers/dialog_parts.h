#pragma once

// Pieces the dialogs of groups and servers build from: labels for what
// others wrote, the bar that runs while a request is out, and the
// scrolling list their rows go in.

class QBoxLayout;
class QLabel;
class QProgressBar;
class QString;
class QVBoxLayout;
class QWidget;

namespace kiv::servers {

// Shows its text as it is, never as markup.
QLabel* plainLabel(const QString& text, QWidget* parent);

// The dialog's title line at the top of its column.
QLabel* addHeading(QBoxLayout* column, const QString& text, QWidget* parent);

// An endless thin bar; the dialog shows it while it waits for the worker.
QProgressBar* busyBar(QWidget* parent);

// A frameless scrolling area that takes the rest of `column`; answers the
// layout the rows go in.
QVBoxLayout* addScrollingList(QBoxLayout* column, QWidget* parent);

}  // namespace kiv::servers
