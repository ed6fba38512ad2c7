#pragma once

// What the voice pane shows: the header with the channel and the connection
// status, the notices, the stage with the participant tiles, and the call
// control bar; the participant volume dialog and the choice dialogs of the
// moderation menu.

#include <functional>
#include <optional>

#include <QDialog>

#include <kivlivekit/media.h>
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

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSlider;
class QStackedWidget;
class QToolButton;

namespace kivlivekit {
class Room;
}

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

// The newest frame of one video track, scaled to fit on black.
class VideoFrameView : public QWidget {
  Q_OBJECT
 public:
  VideoFrameView(kivlivekit::Room* room, QString trackSid, QWidget* parent = nullptr);
  QString trackSid() const { return sid_; }
  const QImage& frame() const { return frame_; }
  // Frames taken from the layer since this view was made.
  int frames() const { return frames_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPointer<kivlivekit::Room> room_;
  QString sid_;
  QImage frame_;
  int frames_ = 0;
};

// The volume of a remote participant's screen-share sound: a mute button and
// a slider. Hidden while the participant has no such sound.
class StreamVolumeRow : public QWidget {
  Q_OBJECT
 public:
  StreamVolumeRow(VoiceCallPane* pane, QString identity, QWidget* parent = nullptr);
  void refresh();
  QToolButton* muteButton() const { return mute_; }
  QSlider* slider() const { return slider_; }

 private:
  QPointer<VoiceCallPane> pane_;
  QString identity_;
  QToolButton* mute_ = nullptr;
  QSlider* slider_ = nullptr;
};

// One video of the call: the frame in a 16:9 box, below it the name and the
// pin, full-screen and (for a screen share) floating-window buttons, and
// under a screen share its sound's volume row. A click on it pins.
class VideoTile : public QWidget {
  Q_OBJECT
 public:
  VideoTile(VoiceCallPane* pane, kivlivekit::Room* room, QString sid, QString identity,
            bool screenShare, QWidget* parent = nullptr);
  void setFacts(const QString& name, bool pinned);
  // A fixed width; the height follows from the video's height (at most, and
  // by default, that of a 16:9 box of that width) and the rows.
  void setTileWidth(int width, int videoHeight = 0);
  QString sid() const { return sid_; }
  QString identity() const { return identity_; }
  bool screenShare() const { return screenShare_; }
  bool pinned() const { return pinned_; }
  QString name() const { return name_; }
  VideoFrameView* video() const { return video_; }
  QToolButton* pinButton() const { return pin_; }
  QToolButton* fullscreenButton() const { return fullscreen_; }
  QToolButton* floatButton() const { return float_; }
  StreamVolumeRow* volumeRow() const { return volume_; }

 signals:
  void pinPressed();
  void fullscreenPressed();
  void floatPressed();

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QString sid_;
  QString identity_;
  bool screenShare_ = false;
  bool pinned_ = false;
  QString name_;
  VideoFrameView* video_ = nullptr;
  ui::ElidedLabel* nameLabel_ = nullptr;
  QToolButton* pin_ = nullptr;
  QToolButton* fullscreen_ = nullptr;
  QToolButton* float_ = nullptr;
  StreamVolumeRow* volume_ = nullptr;
};

// The call control bar. The full-screen form has only the microphone,
// camera and leave buttons; `onLeave` replaces the pane's own, and `repaint`
// runs when a microphone or camera action has finished.
class CallControls : public QWidget {
  Q_OBJECT
 public:
  CallControls(VoiceCallPane* pane, bool fullscreen, std::function<void()> onLeave = {},
               std::function<void()> repaint = {}, QWidget* parent = nullptr);
  void refresh();
  bool fullscreen() const { return fullscreen_; }
  QToolButton* microphone() const { return mic_; }
  QToolButton* camera() const { return camera_; }
  QToolButton* share() const { return share_; }
  QToolButton* changeSource() const { return source_; }
  QToolButton* output() const { return output_; }
  QToolButton* devices() const { return devices_; }
  QToolButton* leave() const { return leave_; }

 private:
  QPointer<VoiceCallPane> pane_;
  bool fullscreen_ = false;
  std::function<void()> onLeave_;
  std::function<void()> repaint_;
  QToolButton* mic_ = nullptr;
  QToolButton* camera_ = nullptr;
  QToolButton* share_ = nullptr;
  QToolButton* source_ = nullptr;
  QToolButton* output_ = nullptr;
  QToolButton* devices_ = nullptr;
  QToolButton* leave_ = nullptr;
};

class VoicePaneView : public QWidget {
  Q_OBJECT
 public:
  explicit VoicePaneView(VoiceCallPane* pane);
  void refresh();

  QList<ParticipantTile*> tiles() const { return tiles_; }
  // The featured video tile (the pinned video, else the first screen share).
  VideoTile* featuredTile() const { return featured_; }
  VideoFrameView* featuredVideo() const { return featured_ ? featured_->video() : nullptr; }
  // The other videos, in the grid's order.
  QList<VideoTile*> gridTiles() const { return grid_; }
  // The tile of a video publication, featured or in the grid.
  VideoTile* videoTile(const QString& sid) const { return videoTiles_.value(sid); }
  CallControls* controls() const { return controls_; }
  ParticipantTile* tile(const QString& identity) const;
  // Opens the full-screen view or the floating window of one video.
  void openView(const QString& sid, bool floating);
  // Columns of the video grid for a stage width, with or without a featured video.
  static int gridColumns(int stageWidth, bool featured);
  // A participant tile's width for a stage width, with or without videos.
  static int tileWidth(int stageWidth, bool videos);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void placeTiles();
  void resizeTile(ParticipantTile* tile, QSize size);
  void showVideos();

  VoiceCallPane* pane_;
  QHash<QString, VideoTile*> videoTiles_;
  VideoTile* featured_ = nullptr;
  QList<VideoTile*> grid_;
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
  QWidget* featuredBox_ = nullptr;
  QWidget* gridBox_ = nullptr;
  QWidget* tileBox_ = nullptr;
  QList<ParticipantTile*> tiles_;
  bool anyVideo_ = false;
  CallControls* controls_ = nullptr;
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

// The screen-share presets, in the picker's order.
struct SharePreset {
  const char* member;
  const char* label;
  int width;
  int height;
  int captureFrameRate;
  int maxFrameRate;
  int maxBitrate;
};
inline constexpr SharePreset kSharePresets[] = {
    {"economy", "Экономный · 15 кадр/с", 1280, 720, 15, 15, 1'500'000},
    {"detailed", "Чёткий · 15 кадр/с", 1920, 1080, 15, 15, 2'500'000},
    {"smooth", "Плавный · 30 кадр/с", 1920, 1080, 30, 30, 5'000'000},
};

// The share picker: a preset, the sound switch and one screen or window.
class SharePicker : public QDialog {
  Q_OBJECT
 public:
  // With `replace` it changes the source of the running share.
  SharePicker(QList<kivlivekit::DesktopSource> sources, int preset, bool audio,
              bool replace = false, QWidget* parent = nullptr);
  int preset() const { return preset_; }
  bool audio() const { return audio_; }
  const std::optional<kivlivekit::DesktopSource>& selected() const { return selected_; }
  void select(const std::optional<kivlivekit::DesktopSource>& source);
  QComboBox* presetBox() const { return presetBox_; }
  QCheckBox* audioSwitch() const { return audioSwitch_; }
  QPushButton* startButton() const { return start_; }
  QPushButton* cancelButton() const { return cancel_; }
  QList<QPushButton*> cards() const { return cards_; }

 private:
  void refresh();

  QList<kivlivekit::DesktopSource> sources_;
  int preset_ = 2;
  bool audio_ = false;
  std::optional<kivlivekit::DesktopSource> selected_;
  QComboBox* presetBox_ = nullptr;
  QCheckBox* audioSwitch_ = nullptr;
  QStackedWidget* area_ = nullptr;
  QLabel* chosenImage_ = nullptr;
  QLabel* chosenName_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QList<QPushButton*> cards_;
};

void showParticipantVolume(VoiceCallPane* pane, OrvoSession* session, const QString& identity,
                           const QString& name, std::function<bool(double)> apply);
void showVoiceSettings(VoiceCallPane* pane);

// A modal list of options (value, text); none when closed without a choice.
QCoro::Task<std::optional<QString>> chooseOption(QPointer<VoiceCallPane> pane, QString title,
                                                 QList<std::pair<QString, QString>> options);

}  // namespace kiv::voice
