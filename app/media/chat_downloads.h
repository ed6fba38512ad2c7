#pragma once

// A chat view's download queue: received attachments are fetched through
// the worker one at a time and each finished one is offered to the save
// dialog; a panel above the composer lists the queue with pause and retry.
// Nothing is downloaded or saved in a protected chat.

#include <functional>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "session/models.h"

class QVBoxLayout;
class QWidget;

namespace kiv {

class OrvoChatState;

class ChatDownloads : public QObject {
  Q_OBJECT

 public:
  enum class State { queued, active, paused, failed };
  struct Entry {
    ChatMessage message{Json{{"sender", ""}, {"body", ""}}};
    State state = State::queued;
  };
  // What stands for the save dialog: the chosen path, or none when
  // cancelled. Tests replace the real dialog with it.
  using SaveDialog =
      std::function<QCoro::Task<std::optional<QString>>(QWidget* parent, QString proposed)>;
  static void setSaveDialog(SaveDialog dialog);

  static constexpr const char* kSaved = "Файл сохранён.";

  ChatDownloads(OrvoChatState* chat, QWidget* place);
  ~ChatDownloads() override;

  QCoro::Task<> downloadFile(ChatMessage message);
  QCoro::Task<> nextDownload();
  // Fails when the chosen file cannot be written.
  QCoro::Task<> saveAttachment(QString name, QByteArray bytes);
  // The panel's button: pause, or queue again.
  void toggle(const QString& eventId);

  QList<QString> order() const { return order_; }
  std::optional<State> state(const QString& eventId) const;
  const std::optional<QString>& active() const { return active_; }
  std::optional<int> activeRequest() const { return activeRequest_; }
  bool saving() const { return saving_; }
  QWidget* panel() const { return panel_; }

  void refresh();
  void detach();

 private:
  bool usable() const;
  QCoro::Task<> runOne(QString id);

  OrvoChatState* chat_;
  QWidget* panel_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QString shown_;
  QList<QString> order_;
  QHash<QString, Entry> entries_;
  std::optional<QString> active_;
  std::optional<int> activeRequest_;
  bool saving_ = false;
  bool running_ = false;
  bool detached_ = false;
};

}  // namespace kiv
