#pragma once

// The voice rooms of a group: pick one to join; a member with the right
// creates and removes them.

#include <optional>

#include <QDialog>
#include <QPointer>

#include "session/orvo_session.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace kiv::servers {

class VoiceChannelsDialog : public QDialog {
  Q_OBJECT
 public:
  VoiceChannelsDialog(OrvoSession* session, Room room, QWidget* parent = nullptr);

  // Sends the list request; the previous list stays until it answers.
  QCoro::Task<> load();
  QCoro::Task<> create();
  QCoro::Task<> remove(ChannelRef channel);

  bool busy() const { return busy_; }
  bool loading() const { return loading_; }
  QString errorText() const { return error_.value_or(QString()); }
  // The listed channels, in the answer's order.
  QList<ChannelRef> listed() const;
  bool canManage() const;
  const std::optional<ChannelRef>& chosen() const { return chosen_; }

 private:
  using Change = std::function<QCoro::Task<>()>;
  QCoro::Task<> update(Change change);
  void rebuild();

  QPointer<OrvoSession> session_;
  Room room_;
  std::optional<Json> answer_;
  bool loading_ = false;
  bool listFailed_ = false;
  bool busy_ = false;
  bool closed_ = false;
  int loads_ = 0;
  std::optional<QString> error_;
  std::optional<ChannelRef> chosen_;
  QProgressBar* progress_ = nullptr;
  QPushButton* retry_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  QVBoxLayout* list_ = nullptr;
  QPushButton* create_ = nullptr;
};

// The chosen channel, or none when the dialog was closed.
QCoro::Task<std::optional<ChannelRef>> chooseVoiceChannel(QWidget* context, OrvoSession* session,
                                                          Room room);

}  // namespace kiv::servers
