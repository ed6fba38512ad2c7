#pragma once

// What the shell's dialogs share: waiting for a dialog's end inside
// a coroutine, a titled dialog with a button row, list rows with a title and
// a second line, switch rows, and cuts and field limits that keep graphemes whole.

#include <functional>
#include <optional>

#include <QAbstractButton>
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

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace kiv {

// Opens the dialog (window-modal, not blocking) and waits for it to finish;
// a dialog destroyed before it finished counts as rejected.
QCoro::Task<int> runDialog(QDialog* dialog);

// A dialog with a heading, a content column and a row of buttons at the
// bottom, right-aligned in the order they are added.
class ShellDialog : public QDialog {
  Q_OBJECT
 public:
  ShellDialog(const QString& heading, int contentWidth, QWidget* parent);
  QVBoxLayout* content() const { return content_; }
  // A text button; `filled` marks the prominent one.
  QPushButton* addButton(const QString& text, bool filled = false);
  // Makes the content scroll when it is taller than the window.
  void setScrolling(bool scrolling);
  // Grows or shrinks the dialog to its content after a change.
  void fitContent();
  QString heading() const { return heading_; }
  // The button with this text, or null.
  QPushButton* button(const QString& text) const;
  // A short outcome under the content for 4 seconds.
  void showNotice(const QString& text);
  QString noticeText() const;
  // False once the dialog has finished: late answers change nothing then.
  bool stillShown() const { return !finished_; }

 private:
  QString heading_;
  bool finished_ = false;
  QLabel* notice_ = nullptr;
  QTimer* noticeTimer_ = nullptr;
  QVBoxLayout* content_ = nullptr;
  QWidget* buttons_ = nullptr;
};

// A clickable row: icon, title and an optional second line.
class ListRow : public QAbstractButton {
  Q_OBJECT
 public:
  ListRow(const QString& icon, const QString& title, const QString& subtitle = QString(),
          QWidget* parent = nullptr);
  QString title() const { return text(); }
  QString subtitle() const { return subtitle_; }
  void setSubtitle(const QString& subtitle);
  void setIconName(const QString& icon);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QString icon_;
  QString subtitle_;
  bool hover_ = false;
};

// A row with a title, an optional second line and a switch at its end.
class SwitchRow : public QWidget {
  Q_OBJECT
 public:
  SwitchRow(const QString& title, const QString& subtitle, bool value, QWidget* parent = nullptr);
  QCheckBox* toggle() const { return toggle_; }
  QString title() const { return title_; }

 signals:
  void toggled(bool value);

 private:
  QString title_;
  QCheckBox* toggle_ = nullptr;
};

// A label that never reads markup.
QLabel* plainText(const QString& text, QWidget* parent = nullptr);

// A one-line cut of a text that never splits a grapheme.
QString cutText(const QString& text, int maxCharacters);

// Stops a field's input at `maxCharacters` (UTF-16 units, as the limits
// count) without splitting an emoji or a surrogate pair; typed or pasted
// text beyond the limit is dropped. The limit is kept in the property
// "textLimit".
void limitField(QLineEdit* field, int maxCharacters);

}  // namespace kiv
