/*
 * Declares a dialog that edits a copy of the account's privacy profile and writes it back on
 * request. Its state is separate from its widgets: the accessors report the edited values, which
 * may not be saved yet. Loading and saving are static coroutines taking a weak pointer, so neither
 * depends on the dialog staying alive.
 */
#pragma once

// "Приватность": protection of personal chats, the online status and the
// people for whom its visibility is reversed, kept by the service.

#include <optional>

#include <QDialog>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace kiv {

class OrvoSession;

class ChatPrivacyDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* kLoadFailedText = "Настройки приватности недоступны.";
  static constexpr const char* kSaveFailedText = "Не удалось сохранить настройки.";
  // Limits additions made in the dialog; a longer list received from the service is kept as it
  // came.
  static constexpr int kMaxExceptions = 200;

  ChatPrivacyDialog(OrvoSession& session, QWidget* parent = nullptr);
  ~ChatPrivacyDialog() override;

  bool busy() const { return busy_; }
  bool loaded() const { return loaded_; }
  bool capture() const { return capture_; }
  bool visible() const { return visible_; }
  const QStringList& exceptions() const { return exceptions_; }
  const std::optional<QString>& message() const { return message_; }
  // Id and name of every listed person, in the list's order.
  QList<QPair<QString, QString>> people() const;

  QCheckBox* captureSwitch() const { return captureSwitch_; }
  QCheckBox* visibleSwitch() const { return visibleSwitch_; }
  QToolButton* sectionButton() const { return section_; }
  QCheckBox* personBox(const QString& userId) const;
  QPushButton* saveButton() const { return save_; }

  void done(int code) override;

 private:
  static QCoro::Task<> load(QPointer<ChatPrivacyDialog> self);
  static QCoro::Task<> save(QPointer<ChatPrivacyDialog> self);

  bool shown() const { return !closed_; }
  void build();
  // Hides QWidget::update(): a call on this class refreshes the controls from the state instead of
  // scheduling a repaint.
  void update();
  void rebuildPeople();
  void toggle(const QString& userId, bool checked);

  QPointer<OrvoSession> session_;
  bool capture_ = false;
  bool visible_ = false;
  QStringList exceptions_;
  // Turns true once an answer was read and never goes back. Editing needs it together with a false
  // busy_.
  bool loaded_ = false;
  // Starts true because the constructor begins loading at once.
  bool busy_ = true;
  bool closed_ = false;
  std::optional<QString> message_;

  QCheckBox* captureSwitch_ = nullptr;
  QCheckBox* visibleSwitch_ = nullptr;
  QWidget* peopleBox_ = nullptr;
  QToolButton* section_ = nullptr;
  QWidget* peopleList_ = nullptr;
  QVBoxLayout* peopleLayout_ = nullptr;
  QList<QPair<QString, QCheckBox*>> personBoxes_;
  QProgressBar* progress_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* close_ = nullptr;
};

// The dialog deletes itself when closed, so a caller that keeps the pointer should hold it in a
// QPointer.
ChatPrivacyDialog* openChatPrivacyDialog(QWidget* parent, OrvoSession& session);

}  // namespace kiv
