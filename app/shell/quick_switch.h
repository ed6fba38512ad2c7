#pragma once

// Ctrl+K: type a few letters and jump to a chat, a server or a channel.

#include <optional>

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>

#include "session/json.h"
#include "session/models.h"

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

class QLineEdit;
class QListWidget;
class QProgressBar;

namespace kiv {

class OrvoSession;
struct ChatFacts;

struct QuickSwitchEntry {
  std::optional<QString> channel;
  QString name;
  Room room;
  bool voice = false;
};

class QuickSwitch : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 50;

  // `server`: the open server of the servers workspace, if any.
  QuickSwitch(OrvoSession* session, std::optional<Room> server, QWidget* parent = nullptr);
  ~QuickSwitch() override;
  // The veil over the main window while the dialog is open, if it has one.
  QWidget* dimmer() const { return dim_; }
  void done(int result) override;

  const std::optional<QuickSwitchEntry>& result() const { return result_; }
  QList<QuickSwitchEntry> shown() const { return shown_; }
  int selected() const;
  bool loading() const { return loading_; }
  QLineEdit* field() const { return field_; }
  void move(int step);
  void submit();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void centre();
  void loadRooms();
  static QCoro::Task<> loadChannels(QPointer<QuickSwitch> self);
  void addChannels(const Room& server, const Json& answer);
  void refresh();
  QString matchText(const QuickSwitchEntry& entry) const;

  QPointer<OrvoSession> session_;
  QList<QuickSwitchEntry> rooms_;
  QList<QuickSwitchEntry> channels_;
  QList<QuickSwitchEntry> shown_;
  std::optional<Room> server_;
  QString query_;
  int selected_ = 0;
  bool loading_ = true;
  std::optional<QuickSwitchEntry> result_;
  QLineEdit* field_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QListWidget* list_ = nullptr;
  QPointer<QWidget> dim_;
};

}  // namespace kiv
