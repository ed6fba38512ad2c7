#pragma once

// What the voice pane shows: the header with the channel and the connection
// status, the notices, the stage with the participant tiles, and the call
// control bar; the participant volume dialog and the choice dialogs of the
// moderation menu.

#include <functional>
#include <optional>

#include <QDialog>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSlider;
class QStackedWidget;
class QToolButton;

namespace kiv {
class OrvoSession;
namespace ui {
class ElidedLabel;
class RevealedAction;
}  // namespace ui
}  // namespace kiv

namespace kiv::voice {

class VoiceCallPane;

// One participant: a rounded box with a green border while they speak.
class ParticipantTile : public QWidget {
  Q_OBJECT
 public:
  ParticipantTile(VoiceCallPane* pane, QString identity, bool local, QWidget* parent = nullptr);
  void setFacts(const QString& name, bool speaking, bool microphone, bool moderator);
  QString identity() const { return identity_; }
  bool speaking() const { return speaking_; }
  bool local() const { return local_; }
  bool microphone() const { return microphone_; }
  QString shownName() const;
  QToolButton* menuButton() const { return menuButton_; }
  // The participant menu's entries as (text, value).
  QList<std::pair<QString, QString>> menuEntries() const;
  void choose(const QString& value);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QPointer<VoiceCallPane> pane_;
  QString identity_;
  QString name_;
  bool local_ = false;
  bool speaking_ = false;
  bool microphone_ = false;
  bool moderator_ = false;
  QLabel* nameLabel_ = nullptr;
  QLabel* micIcon_ = nullptr;
  QToolButton* menuButton_ = nullptr;
  ui::RevealedAction* menuReveal_ = nullptr;
};

class VoicePaneView : public QWidget {
  Q_OBJECT
 public:
  explicit VoicePaneView(VoiceCallPane* pane);
  void refresh();

  QList<ParticipantTile*> tiles() const { return tiles_; }
  ParticipantTile* tile(const QString& identity) const;
  // Columns of the video grid for a stage width, with or without a featured video.
  static int gridColumns(int stageWidth, bool featured);
  // A participant tile's width for a stage width, with or without videos.
  static int tileWidth(int stageWidth, bool videos);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void placeTiles();

  VoiceCallPane* pane_;
  ui::ElidedLabel* title_ = nullptr;
  QLabel* status_ = nullptr;
  QProgressBar* busy_ = nullptr;
  QLabel* deviceNotice_ = nullptr;
  QLabel* message_ = nullptr;
  QLabel* notice_ = nullptr;
  QPushButton* retry_ = nullptr;
  QStackedWidget* stage_ = nullptr;
  QPushButton* connect_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* tileBox_ = nullptr;
  QList<ParticipantTile*> tiles_;
  QToolButton* mic_ = nullptr;
  QToolButton* camera_ = nullptr;
  QToolButton* share_ = nullptr;
  QToolButton* output_ = nullptr;
  QToolButton* devices_ = nullptr;
  QToolButton* leave_ = nullptr;
};

// The volume of one participant's microphone audio, stored by identity.
class ParticipantVolumeDialog : public QDialog {
  Q_OBJECT
 public:
  ParticipantVolumeDialog(OrvoSession* session, QString identity, const QString& name,
                          std::function<bool(double)> apply, QWidget* parent);
  QString errorText() const;
  QSlider* slider() const { return slider_; }
  QString percentText() const;

 private:
  QPointer<OrvoSession> session_;
  QString identity_;
  std::function<bool(double)> apply_;
  QLabel* percent_ = nullptr;
  QLabel* error_ = nullptr;
  QSlider* slider_ = nullptr;
};

void showParticipantVolume(VoiceCallPane* pane, OrvoSession* session, const QString& identity,
                           const QString& name, std::function<bool(double)> apply);
void showVoiceSettings(VoiceCallPane* pane);

// A modal list of options (value, text); none when closed without a choice.
QCoro::Task<std::optional<QString>> chooseOption(QPointer<VoiceCallPane> pane, QString title,
                                                 QList<std::pair<QString, QString>> options);

}  // namespace kiv::voice
