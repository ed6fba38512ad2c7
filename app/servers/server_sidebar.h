#pragma once

// The channel column of one server: categories with their text, private and
// voice channels, unread and mention counts, notification marks and the
// people in each voice channel. It polls the channel list and the voice
// roster, and holds the channel, category and creation menus.

#include <functional>
#include <map>
#include <optional>

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "session/orvo_session.h"

class QLabel;
class QMenu;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace kiv::servers {

// One participant of a voice channel.
struct VoiceRosterEntry {
  QString id;
  QString name;
  bool local = false;
  bool sharing = false;
  bool speaking = false;
  bool operator==(const VoiceRosterEntry&) const = default;
};

// The payload of a dragged channel row.
struct DraggedChannel {
  QString id;
  bool voice = false;
};

// One menu item: its value, its text and, for check items, whether checked.
struct MenuItem {
  MenuItem(QString v, QString t, std::optional<bool> c = std::nullopt, bool separator = false)
      : value(std::move(v)), text(std::move(t)), checked(c), separatorBefore(separator) {}
  QString value;
  QString text;
  std::optional<bool> checked;
  bool separatorBefore = false;
  bool operator==(const MenuItem&) const = default;
};

// One section of the sidebar as shown: its id ("" for uncategorised), its
// title and its entries with their voice flag.
struct SidebarSection {
  QString id;
  QString title;
  QList<std::pair<Json, bool>> entries;
};

class ServerSidebar : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    OrvoSession* session = nullptr;
    Room serverRoom;
    ChannelRef activeChannel;
    std::function<void(const ChannelRef&)> onChannel;
    std::function<void(const ChannelRef&)> onVoice;
    // The server's unread badge and chat menu; the sidebar takes it over.
    QWidget* roomActions = nullptr;
    std::function<void(const QString&)> onParticipantVolume;
    std::function<void()> onMessages;
    std::optional<QString> voiceChannelId;
    bool voiceShown = false;
    QList<VoiceRosterEntry> liveRoster;
  };

  static constexpr int kPollMs = 8000;
  static constexpr int kNoticeMs = 4000;
  static constexpr int kNameLimit = 40;

  explicit ServerSidebar(Inputs inputs, QWidget* parent = nullptr);
  ~ServerSidebar() override;

  // New parameters from the shell: redraws; never reloads.
  void setInputs(Inputs inputs);
  const Inputs& inputs() const { return in_; }

  QCoro::Task<> load();
  // Runs a change, reloads on success, shows a notice on failure.
  // The caller keeps the action alive until the returned task ends.
  using Action = std::function<QCoro::Task<>()>;
  QCoro::Task<> perform(const Action& action);
  QCoro::Task<> move(DraggedChannel channel, QString category);

  // The sections as the list shows them.
  QList<SidebarSection> sections() const;
  const std::optional<Json>& channels() const { return channels_; }
  bool loading() const { return loading_; }
  bool failed() const { return failed_; }
  bool owner() const;
  QString activeId() const;
  bool activeVoice() const;
  bool revealPending() const { return reveal_; }
  QList<VoiceRosterEntry> rosterOf(const QString& channelId) const;
  QString noticeText() const;
  void showNotice(const QString& text);

  // The menus, built from the current values each time.
  QList<MenuItem> createMenuItems() const;
  QList<MenuItem> categoryMenuItems(const Json& category) const;
  QList<MenuItem> channelMenuItems(const Json& entry, bool voice) const;
  QCoro::Task<> chooseCreate(QString value);
  QCoro::Task<> chooseCategory(QString value, Json category);
  QCoro::Task<> chooseChannel(QString value, Json entry, bool voice);
  // Opens a menu of items at a global position; the choice runs `onChoice`.
  QMenu* popupMenu(const QList<MenuItem>& items, const QPoint& at,
                   std::function<void(const QString&)> onChoice);

  // Toggles a section between collapsed and open.
  void toggleSection(const QString& sectionId);
  bool collapsed(const QString& sectionId) const;

  // Local midnight at the start of the day after `nowMs`.
  static qint64 nextMidnight(qint64 nowMs);
  // Whether a voice policy lets a level in: "all", or equal, or "staff" for the owner.
  static bool allowsVoice(const QString& policy, const QString& level);

  // The server's details, roles and invitation dialogs, set by the workspace.
  std::function<void()> onDetails;
  std::function<void()> onRoles;
  std::function<void()> onInvites;

 signals:
  void refreshed();

 private:
  void refresh();
  QCoro::Task<> loadOnce();
  QWidget* buildHeader();
  QWidget* buildToolbar();
  QWidget* buildSection(const SidebarSection& section);
  QWidget* buildChannel(const Json& entry, bool voice);
  QWidget* buildParticipant(const VoiceRosterEntry& entry, bool ownChannel);
  QList<Json> items(const char* key) const;
  bool canManage(bool voice) const;
  QString collapsedKey(const QString& sectionId) const;
  void scheduleReveal();
  void openChannelMenu(const Json& entry, bool voice, const QPoint& at);
  QCoro::Task<> create(bool isPrivate, bool voice);
  QCoro::Task<> category(std::optional<Json> category);
  QCoro::Task<> renameChannel(Json entry, bool voice);

  Inputs in_;
  QPointer<OrvoSession> session_;
  std::optional<Json> channels_;
  QTimer* pollTimer_ = nullptr;
  bool loading_ = false;
  bool again_ = false;
  bool failed_ = false;
  std::map<QString, QList<Json>> polledRoster_;
  QPointer<QWidget> revealRow_;
  bool reveal_ = true;
  QPointer<QWidget> roomActions_;

  QVBoxLayout* column_ = nullptr;
  QWidget* content_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QLabel* notice_ = nullptr;
  QTimer* noticeTimer_ = nullptr;
};

}  // namespace kiv::servers
