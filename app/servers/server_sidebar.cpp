/*
 * Draws the channel list of one server as a column with a header, a toolbar, collapsible sections
 * and voice participants, and turns menu choices and drops into session calls. Data flows one way:
 * load() fetches the channel list and the voice roster, refresh() throws the old widgets away and
 * builds new ones from that state. Edits go through perform(), which runs the request, shows a
 * notice if it fails and otherwise loads again, so rows change by what the server answers. Muting,
 * snoozing and collapsing go straight to the session and just redraw. Since a refresh can replace
 * a row while a menu or a request is still open, callbacks hold copies of entries and guarded
 * pointers.
 */
#include "servers/server_sidebar.h"
#include "servers/dialog_parts.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDateTime>
#include <QDrag>
#include <QDragEnterEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>

#include "servers/group_input.h"
#include "servers/community_photo.h"
#include "servers/permissions.h"
#include "ui/controls.h"
#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/theme.h"

namespace kiv::servers {
namespace {

// Ties ChannelRow to SectionBox: the row puts its channel under this type, and a section ignores
// drags that lack it.
constexpr const char* kDragMime = "application/x-kiv-channel";

// A flat button with just an icon, so the tooltip also serves as the name that screen readers
// announce.
QToolButton* iconButton(const char* icon, const QString& tooltip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setIcon(ui::Icons::icon(QString::fromLatin1(icon), ui::Theme::scheme().onSurfaceVariant));
  b->setToolTip(tooltip);
  b->setAccessibleName(tooltip);
  b->setAutoRaise(true);
  b->setIconSize(QSize(18, 18));
  b->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
  return b;
}

// The icon name is kept twice: as the object name, which a caller may replace with its own, and as
// the "icon" property, which stays. The label is two pixels larger than the pixmap, so a size of
// 16 gives an 18 by 18 label.
QLabel* iconLabel(const char* icon, const QColor& color, QWidget* parent, int size = 16) {
  auto* l = new QLabel(parent);
  l->setPixmap(ui::Icons::icon(QString::fromLatin1(icon), color, size).pixmap(size, size));
  l->setFixedSize(size + 2, size + 2);
  l->setObjectName(QString::fromLatin1(icon));
  l->setProperty("icon", QString::fromLatin1(icon));
  return l;
}

// The minimum width of 18 is twice the corner radius of 9, so a single digit still sits in a
// rounded shape; longer numbers widen it through the side padding.
QLabel* badge(const QString& text, const QColor& background, const QColor& color, QWidget* parent) {
  auto* l = plainLabel(text, parent);
  l->setAlignment(Qt::AlignCenter);
  l->setMinimumWidth(18);
  l->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 9px;"
                                  " padding: 0px 5px; font-size: 11px; font-weight: 600;")
                       .arg(background.name(), color.name()));
  return l;
}

// Gives a null string for a missing key or a value that is not a string, so callers can compare
// ids without checking the shape of the entry first.
QString text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? jsonText(*it) : QString();
}

// Rethrows the stored exception to learn its type. A UserMessageError supplies its own text;
// whatever else was thrown becomes one general sentence, so technical details stay out of the
// notice.
QString failureText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const UserMessageError& e) {
    return e.message();
  } catch (...) {
  }
  return QStringLiteral("Не удалось изменить сервер.");
}

// Each pair holds the mode value exchanged with the session, then its menu text.
// channelMenuItems() lists them in this order and builds the menu value from the first, so "off"
// becomes "notifications/off".
const char* const kModes[4][2] = {{"default", "Как в категории или на сервере"},
                                  {"all", "Все сообщения"},
                                  {"mentions", "Только упоминания"},
                                  {"off", "Без звука"}};

// A channel row: a tap opens it, a secondary click opens its menu, and
// after a long press it can be dragged to another section.
class ChannelRow : public QWidget {
 public:
  // onTap may be empty, but onMenu is called without a check and must be set. Without a drag value
  // the long press timer is not started and the row stays put.
  ChannelRow(QWidget* parent, std::function<void()> onTap, std::function<void(QPoint)> onMenu,
             std::optional<DraggedChannel> drag, QString dragLabel)
      : QWidget(parent),
        onTap_(std::move(onTap)),
        onMenu_(std::move(onMenu)),
        drag_(std::move(drag)),
        dragLabel_(std::move(dragLabel)) {
    setAttribute(Qt::WA_StyledBackground);
    setCursor(Qt::PointingHandCursor);
    longPress_.setSingleShot(true);
    // Holding the left button for 260 ms starts a drag; letting go sooner stops the timer and the
    // press counts as a tap.
    longPress_.setInterval(260);
    QObject::connect(&longPress_, &QTimer::timeout, this, [this] { startDrag(); });
  }
  // Told true on entry and false on leaving; the builders use it to reveal the button at the end
  // of the row.
  std::function<void(bool)> onHover;
  bool selected = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    // A selected row gets the full fill, a hovered one the same colour at half opacity, and other
    // rows paint nothing.
    if (!selected && !hovered_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor fill = ui::Theme::scheme().surfaceContainerHigh;
    if (!selected) fill.setAlphaF(0.5);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
  }
  void mousePressEvent(QMouseEvent* e) override {
    // The menu opens on the press, not on the release, and leaves pressed_ alone, so a right click
    // cannot become a tap.
    if (e->button() == Qt::RightButton) {
      onMenu_(e->globalPosition().toPoint());
      return;
    }
    if (e->button() == Qt::LeftButton) {
      pressed_ = true;
      if (drag_) longPress_.start();
    }
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    longPress_.stop();
    // A tap needs a left press on this row and a release inside its bounds; sliding off before
    // letting go cancels it.
    const bool tap = pressed_ && e->button() == Qt::LeftButton && rect().contains(e->pos());
    // Cleared before the callback, which may rebuild the sidebar and put another row in place of
    // this one.
    pressed_ = false;
    if (tap && onTap_) onTap_();
  }
  void enterEvent(QEnterEvent*) override {
    hovered_ = true;
    update();
    if (onHover) onHover(true);
  }
  void leaveEvent(QEvent*) override {
    hovered_ = false;
    update();
    if (onHover) onHover(false);
  }

 private:
  // Runs when the long press timer fires. The actual button state is checked as well, because a
  // release may have gone elsewhere and left pressed_ set.
  void startDrag() {
    if (!pressed_ || !drag_ || !(QApplication::mouseButtons() & Qt::LeftButton)) return;
    // The press now belongs to the drag, so a later release on this row does not open the channel
    // as well.
    pressed_ = false;
    auto* mime = new QMimeData();
    // The payload is a two byte kind followed by the id in UTF-8: a voice channel with id "abc"
    // travels as "v:abc", a text channel as "t:abc". SectionBox::dropEvent() takes it apart again
    // and must agree on the format.
    mime->setData(QString::fromLatin1(kDragMime),
                  (drag_->voice ? QByteArray("v:") : QByteArray("t:")) + drag_->id.toUtf8());
    QPointer<QDrag> drag = new QDrag(this);
    drag->setMimeData(mime);
    // The dragged card shows the channel's name.
    QLabel card(dragLabel_);
    card.setTextFormat(Qt::PlainText);
    card.setStyleSheet(QStringLiteral("background: %1; color: %2; padding: 6px 10px;"
                                      " border-radius: 8px;")
                           .arg(ui::Theme::scheme().surfaceContainerHigh.name(),
                                ui::Theme::scheme().onSurface.name()));
    // The card has no parent or layout to size it, so it takes the size of its text before being
    // grabbed as a picture.
    card.adjustSize();
    drag->setPixmap(card.grab());
    drag->exec(Qt::MoveAction);
  }

  std::function<void()> onTap_;
  std::function<void(QPoint)> onMenu_;
  // Empty when the channel may not be moved, and for participant rows.
  std::optional<DraggedChannel> drag_;
  QString dragLabel_;
  QTimer longPress_;
  // True from a left press until the release or the start of a drag, whichever comes first.
  bool pressed_ = false;
  bool hovered_ = false;
};

// A section: its header and rows; a drop of a dragged channel moves it here.
class SectionBox : public QWidget {
 public:
  SectionBox(QWidget* parent, std::function<void(DraggedChannel)> onDrop)
      : QWidget(parent), onDrop_(std::move(onDrop)) {
    setAcceptDrops(true);
  }
  // Set by buildSection() once the header exists; until then highlight() does nothing.
  QWidget* header = nullptr;

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override {
    // Leaving the event unaccepted refuses the drag, so other content gets neither a highlight nor
    // a drop here.
    if (!e->mimeData()->hasFormat(QString::fromLatin1(kDragMime))) return;
    e->acceptProposedAction();
    highlight(true);
  }
  void dragLeaveEvent(QDragLeaveEvent*) override { highlight(false); }
  void dropEvent(QDropEvent* e) override {
    highlight(false);
    const QByteArray data = e->mimeData()->data(QString::fromLatin1(kDragMime));
    // Anything shorter than the two byte kind prefix cannot name a channel.
    if (data.size() < 2) return;
    e->acceptProposedAction();
    // Cuts off the prefix: "v:abc" gives id "abc" with voice true, "t:general" gives "general"
    // with voice false.
    DraggedChannel channel{QString::fromUtf8(data.mid(2)), data.startsWith("v:")};
    // Run once the drag's own loop has ended.
    QTimer::singleShot(0, this, [this, channel] { onDrop_(channel); });
  }

 private:
  // An empty style sheet removes the highlight and brings back the header's normal look.
  void highlight(bool on) {
    if (!header) return;
    header->setStyleSheet(on ? QStringLiteral("background: %1; border-radius: 6px;")
                                   .arg(ui::Theme::scheme().primaryContainer.name())
                             : QString());
  }
  std::function<void(DraggedChannel)> onDrop_;
};

}  // namespace

// The scroll area and the notice are made once and survive each redraw, so they must exist before
// the first refresh(). That first draw happens before load() is started, which lets the sidebar
// show something while the request is under way.
ServerSidebar::ServerSidebar(Inputs inputs, QWidget* parent)
    : QWidget(parent), in_(std::move(inputs)), session_(in_.session) {
  setObjectName(QStringLiteral("serverSidebar"));
  // Starts from the session's cached list, if it has one, so the channels can appear before the
  // first answer arrives.
  if (session_) channels_ = session_->cachedVoiceChannels(in_.serverRoom);
  // Must be set before refresh(), since buildHeader() places this widget.
  roomActions_ = in_.roomActions;
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("serverSidebarList"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  notice_ = plainLabel(QString(), this);
  notice_->setObjectName(QStringLiteral("sidebarNotice"));
  notice_->setWordWrap(true);
  notice_->setStyleSheet(
      QStringLiteral("background: %1; color: %2; border-radius: 8px;"
                     " padding: 8px 12px;")
          .arg(ui::Theme::scheme().onSurface.name(), ui::Theme::scheme().surface.name()));
  notice_->hide();
  noticeTimer_ = new QTimer(this);
  // Single shot: showNotice() starts it again for each message.
  noticeTimer_->setSingleShot(true);
  connect(noticeTimer_, &QTimer::timeout, notice_, &QWidget::hide);
  refresh();
  pollTimer_ = new QTimer(this);
  pollTimer_->setInterval(kPollMs);
  // The task is started and not awaited; a tick that lands during a running load just asks for one
  // more round.
  connect(pollTimer_, &QTimer::timeout, this, [this] { load(); });
  pollTimer_->start();
  load();
}

ServerSidebar::~ServerSidebar() = default;

// Takes new inputs and redraws from the data already held; it sends no request itself. A change of
// the active text channel, the voice channel or the voice view asks for the active row to be
// scrolled into view, and other changes leave the scroll position alone.
void ServerSidebar::setInputs(Inputs inputs) {
  if (inputs.activeChannel.id != in_.activeChannel.id ||
      inputs.voiceChannelId != in_.voiceChannelId || inputs.voiceShown != in_.voiceShown)
    reveal_ = true;
  // The sidebar owns the actions widget, so a replaced one is deleted here. Passing the same
  // pointer again keeps it, which is why the comparison comes before the assignment.
  if (roomActions_ && roomActions_ != inputs.roomActions) roomActions_->deleteLater();
  roomActions_ = inputs.roomActions;
  in_ = std::move(inputs);
  refresh();
}

// Reads one array of the channel answer. No answer yet, a missing key or a wrong type gives an
// empty list, and elements that are not objects are dropped, so callers can read fields directly.
QList<Json> ServerSidebar::items(const char* key) const {
  QList<Json> out;
  if (!channels_ || !channels_->is_object()) return out;
  auto it = channels_->find(key);
  if (it == channels_->end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_object()) out.append(e);
  return out;
}

// False until a channel list is held, so owner controls stay hidden while nothing is known.
bool ServerSidebar::owner() const { return channels_ && jsonTrue(*channels_, "owner"); }

// The answer grants voice and text rights separately: "canManage" covers voice channels,
// "canManageText" text channels.
bool ServerSidebar::canManage(bool voice) const {
  return channels_ && jsonTrue(*channels_, voice ? "canManage" : "canManageText");
}

// The voice channel counts as active only while its view is shown; connected in the background, it
// gives way to the open text channel.
QString ServerSidebar::activeId() const {
  if (in_.voiceShown && in_.voiceChannelId) return *in_.voiceChannelId;
  return in_.activeChannel.id;
}

bool ServerSidebar::activeVoice() const { return in_.voiceShown && in_.voiceChannelId; }

// Keeps one load running at a time. Callers that arrive meanwhile set again_ and return at once,
// so three of them lead to one extra round, not three. Their await therefore can end before the
// newer list is in.
QCoro::Task<> ServerSidebar::load() {
  if (loading_) {
    // The answer on its way may predate what asks now: read once more after it.
    again_ = true;
    co_return;
  }
  loading_ = true;
  // The sidebar can be destroyed while the request is pending, so members are touched after an
  // await only through this pointer.
  QPointer<ServerSidebar> self(this);
  do {
    // Cleared before the read, so a request that comes in during it is still seen by the loop
    // condition.
    again_ = false;
    co_await loadOnce();
  } while (self && self->again_);
  if (self) self->loading_ = false;
}

// Reads in two steps, drawing after each: first the channel list, then who sits in its voice
// channels. A failed roster request is caught on its own and does not spoil the list just shown.
QCoro::Task<> ServerSidebar::loadOnce() {
  QPointer<ServerSidebar> self(this);
  const Room server = in_.serverRoom;
  try {
    if (!session_) throw std::runtime_error("no session");
    Json answer = co_await session_->voiceChannels(server);
    if (!self) co_return;
    channels_ = std::move(answer);
    failed_ = false;
    refresh();
    // If the open text channel is no longer in the list, for instance after it was deleted, the
    // owner of the sidebar is told to go to the default ChannelRef. "general" is exempt from this
    // check.
    if (in_.activeChannel.id != QLatin1String("general")) {
      bool found = false;
      for (const auto& e : items("textChannels")) found |= text(e, "id") == in_.activeChannel.id;
      if (!found && in_.onChannel) in_.onChannel(ChannelRef{});
    }
    // The onChannel callback runs outside code that may close the sidebar, so it is checked again
    // before going on.
    if (!self) co_return;
    Json ids = Json::array();
    for (const auto& e : items("channels"))
      if (hasText(e, "id")) ids.push_back(e["id"]);
    // With no voice channels there is nothing to ask. The old roster then stays in memory but is
    // not drawn, as participants appear only beneath a voice row.
    if (!ids.empty() && session_) {
      try {
        Json params = Json::object();
        params["room"] = textJson(server.id);
        params["channels"] = ids;
        Json roster = co_await session_->communityRequest(QStringLiteral("voiceRoster"), params);
        if (!self) co_return;
        auto it = roster.find("channels");
        if (it != roster.end() && it->is_object()) {
          // Built aside and swapped in whole, so channels missing from the new answer lose their
          // old participants. A value that is not an array counts as an empty channel.
          std::map<QString, QList<Json>> next;
          for (auto& [key, list] : it->items()) {
            QList<Json> people;
            if (list.is_array())
              for (const auto& p : list)
                if (p.is_object()) people.append(p);
            next[QString::fromStdString(key)] = people;
          }
          polledRoster_ = std::move(next);
          refresh();
        }
      } catch (...) {
        // The last polled roster stays.
      }
    }
  } catch (...) {
    // The retry state appears only when there is no list at all. If a poll fails while a list is
    // held, cached or loaded, the rows stay as they are.
    if (self && !channels_) {
      failed_ = true;
      refresh();
    }
  }
}

// The common path of every server edit. The action is taken by reference and a coroutine lambda
// reads its captures from the closure, so the caller must keep the action in a named variable
// until this task ends, as the callers here do.
QCoro::Task<> ServerSidebar::perform(const Action& action) {
  QPointer<ServerSidebar> self(this);
  std::exception_ptr error;
  try {
    co_await action();
  } catch (...) {
    // Stored rather than handled here, so that the check of self comes before the notice touches
    // any widget.
    error = std::current_exception();
  }
  if (!self) co_return;
  if (error) {
    showNotice(failureText(error));
    co_return;
  }
  // The edit is not applied locally; the new state shows once the list has been read again.
  co_await load();
}

// Used by both a drop and the "move/" menu items. An empty category takes the channel out of its
// category, and the name is passed as nullopt because only the place changes.
QCoro::Task<> ServerSidebar::move(DraggedChannel channel, QString category) {
  QPointer<OrvoSession> session = session_;
  const Room server = in_.serverRoom;
  // Captures the session and plain copies but not the sidebar, so the request does not depend on
  // the widget staying alive.
  const Action action = [session, server, channel, category]() -> QCoro::Task<> {
    if (!session) throw std::runtime_error("no session");
    co_await session->editServerChannel(server, channel.id, channel.voice, std::nullopt, category);
  };
  co_await perform(action);
}

// Sorts the channels into sections: the loose ones first, then one section per category in the
// order of the answer. Within a section text channels come before voice channels, because they are
// appended first.
QList<SidebarSection> ServerSidebar::sections() const {
  // The bool of each pair is true for a voice channel.
  QList<std::pair<Json, bool>> entries;
  if (!channels_) {
    // Before any list is held, one placeholder row for the general channel keeps the sidebar from
    // being empty.
    entries.append({Json{{"id", "general"}, {"name", "общий"}}, false});
  } else {
    for (const auto& e : items("textChannels")) entries.append({e, false});
    for (const auto& e : items("channels")) entries.append({e, true});
  }
  const QList<Json> categories = items("categories");
  QSet<QString> known;
  for (const auto& c : categories) known.insert(text(c, "id"));
  QList<SidebarSection> out;
  SidebarSection loose{QString(), QStringLiteral("Каналы"), {}};
  // A category id that is not in the list counts as none, so the channel still shows. With one
  // category "a", channels marked "a", "b" and nothing go to "a", loose and loose.
  for (const auto& e : entries)
    if (!known.contains(text(e.first, "category"))) loose.entries.append(e);
  // Added even when empty: its section is also the drop target for taking a channel out of a
  // category.
  out.append(loose);
  for (const auto& c : categories) {
    SidebarSection s{text(c, "id"), text(c, "name"), {}};
    for (const auto& e : entries)
      if (hasText(e.first, "category") && text(e.first, "category") == s.id) s.entries.append(e);
    out.append(s);
  }
  return out;
}

// For the voice channel the user is in, the live roster from the inputs is used; for others, the
// last polled one. Polled people carry only an id, a name and the sharing flag, so their rows do
// not show who is speaking.
QList<VoiceRosterEntry> ServerSidebar::rosterOf(const QString& channelId) const {
  if (in_.voiceChannelId && *in_.voiceChannelId == channelId) return in_.liveRoster;
  QList<VoiceRosterEntry> out;
  auto it = polledRoster_.find(channelId);
  if (it == polledRoster_.end()) return out;
  for (const auto& p : it->second)
    out.append(
        VoiceRosterEntry{text(p, "id"), text(p, "name"), false, jsonTrue(p, "sharing"), false});
  return out;
}

// One key per server and section: room "r1" and category "c2" give "category/r1/c2", and the loose
// section, whose id is empty, gives "category/r1/".
QString ServerSidebar::collapsedKey(const QString& sectionId) const {
  return QStringLiteral("category/") + in_.serverRoom.id + QLatin1Char('/') + sectionId;
}

// Stored as a number, where 1 means collapsed. The fallback of 0 leaves a section open until it is
// toggled, and without a session it is open too.
bool ServerSidebar::collapsed(const QString& sectionId) const {
  return session_ && session_->layoutNumber(collapsedKey(sectionId), 0) == 1;
}

void ServerSidebar::toggleSection(const QString& sectionId) {
  if (!session_) return;
  session_->setLayoutNumber(collapsedKey(sectionId), collapsed(sectionId) ? 0 : 1);
  refresh();
}

// Empty once the notice has timed out, and also while the sidebar itself is not on screen, since
// isVisible() depends on the parents.
QString ServerSidebar::noticeText() const {
  return notice_->isVisible() ? notice_->text() : QString();
}

void ServerSidebar::showNotice(const QString& text) {
  notice_->setText(text);
  notice_->show();
  // Starting a running timer restarts it, so a second message gets its full time.
  noticeTimer_->start(kNoticeMs);
}

// Steps the local calendar date instead of adding 24 hours, so days made longer or shorter by a
// clock change still end at midnight. At 23:30 the result is normally half an hour away; at
// exactly 00:00 it is the following midnight.
qint64 ServerSidebar::nextMidnight(qint64 nowMs) {
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(nowMs);
  return QDateTime(now.date().addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
}

bool ServerSidebar::allowsVoice(const QString& policy, const QString& level) {
  // The namespace is needed: a bare allowsVoice would find this member first and call itself.
  return servers::allowsVoice(policy, level);
}

// Menus.

QList<MenuItem> ServerSidebar::createMenuItems() const {
  // The values are those chooseCreate() understands. Rights are checked item by item, so the menu
  // can hold any subset; a private channel is offered to the owner only.
  QList<MenuItem> out;
  if (canManage(false)) out.append({QStringLiteral("text"), QStringLiteral("Текстовый канал")});
  if (owner()) out.append({QStringLiteral("private"), QStringLiteral("Закрытый канал")});
  if (canManage(true)) out.append({QStringLiteral("voice"), QStringLiteral("Голосовой канал")});
  if (channels_ && jsonTrue(*channels_, "canManageCategories"))
    out.append({QStringLiteral("category"), QStringLiteral("Категория")});
  return out;
}

QList<MenuItem> ServerSidebar::categoryMenuItems(const Json& category) const {
  QList<MenuItem> out;
  const bool off = session_ && session_->categoryNotificationMode(
                                   in_.serverRoom.id, text(category, "id")) == QLatin1String("off");
  // Both texts share the value "mute"; chooseCategory() reads the mode again to decide which way
  // to switch.
  out.append({QStringLiteral("mute"), off ? QStringLiteral("Включить уведомления категории")
                                          : QStringLiteral("Заглушить категорию")});
  if (channels_ && jsonTrue(*channels_, "canManageCategories"))
    out.append({QStringLiteral("rename"), QStringLiteral("Переименовать категорию")});
  return out;
}

// Builds the menu whose values chooseChannel() takes apart. Values with an argument have the form
// "prefix/argument", so a new prefix must be added in both places.
QList<MenuItem> ServerSidebar::channelMenuItems(const Json& entry, bool voice) const {
  QList<MenuItem> out;
  const QString id = text(entry, "id");
  out.append({QStringLiteral("permission-preview"), QStringLiteral("Проверить права")});
  if (!voice && session_) {
    const QString mode = session_->channelNotificationMode(in_.serverRoom, id);
    // Each mode item carries a checked state, true for the current mode, which makes popupMenu()
    // draw it as checkable.
    for (const auto& m : kModes)
      out.append({QStringLiteral("notifications/") + QString::fromLatin1(m[0]),
                  QString::fromUtf8(m[1]), mode == QLatin1String(m[0])});
    out.append({QStringLiteral("snooze/hour"), QStringLiteral("Без звука на час")});
    out.append({QStringLiteral("snooze/tomorrow"), QStringLiteral("Без звука до завтра")});
    if (session_->channelTemporarilyMuted(in_.serverRoom.id, id))
      out.append({QStringLiteral("snooze/clear"), QStringLiteral("Отменить временное отключение")});
  }
  const bool manage = canManage(voice);
  // True just for a text channel the user can manage, where notification items stand above; the
  // rename item then takes the separator.
  bool separator = manage && !voice;
  if (manage) {
    out.append(
        {QStringLiteral("rename"), QStringLiteral("Переименовать"), std::nullopt, separator});
    separator = false;
  }
  // The owner can edit access for any voice channel, but for a text channel only if it has a child
  // room, the mark of a private one.
  if (owner() && (voice || hasText(entry, "childRoom")))
    out.append(
        {QStringLiteral("access"), QStringLiteral("Права доступа"), std::nullopt, separator});
  if (manage) {
    // Nothing follows the slash, so the category read back from it is empty and the channel leaves
    // its category.
    out.append({QStringLiteral("move/"), QStringLiteral("Убрать из категории")});
    for (const auto& c : items("categories"))
      out.append({QStringLiteral("move/") + text(c, "id"),
                  QStringLiteral("В категорию «") + text(c, "name") + QStringLiteral("»")});
  }
  return out;
}

// Does not block: popup() returns at once and the choice arrives later through onChoice, possibly
// after the row that opened the menu has been replaced. The menu deletes itself on closing, so the
// returned pointer must not be kept beyond that.
QMenu* ServerSidebar::popupMenu(const QList<MenuItem>& items, const QPoint& at,
                                std::function<void(const QString&)> onChoice) {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("sidebarMenu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (const auto& item : items) {
    if (item.separatorBefore) menu->addSeparator();
    QAction* a = menu->addAction(item.text);
    a->setData(item.value);
    // Items without a checked value stay plain; false still makes an item checkable, just not
    // ticked.
    if (item.checked) {
      a->setCheckable(true);
      a->setChecked(*item.checked);
    }
  }
  connect(menu, &QMenu::triggered, this,
          [onChoice](QAction* a) { onChoice(a->data().toString()); });
  menu->popup(at);
  return menu;
}

// Takes its value by copy because the menu callback starts this task without awaiting it, and the
// string there is gone before the task ends. Unknown values do nothing.
QCoro::Task<> ServerSidebar::chooseCreate(QString value) {
  if (value == QLatin1String("category")) {
    co_await category(std::nullopt);
  } else if (value == QLatin1String("text") || value == QLatin1String("private") ||
             value == QLatin1String("voice")) {
    co_await create(value == QLatin1String("private"), value == QLatin1String("voice"));
  }
}

// Asks for a name, then sends the matching request through perform(). If both flags were set,
// private would win in the title and in the request alike.
QCoro::Task<> ServerSidebar::create(bool isPrivate, bool voice) {
  QPointer<ServerSidebar> self(this);
  const QString title = isPrivate ? QStringLiteral("Закрытый текстовый канал")
                        : voice   ? QStringLiteral("Новый голосовой канал")
                                  : QStringLiteral("Новый текстовый канал");
  const std::optional<QString> name = co_await groupInput(
      this, QStringLiteral("Создать"), QStringLiteral("Название"), title, std::nullopt, kNameLimit);
  // No name means the prompt was given up; the sidebar may also have gone while it was open.
  if (!name || !self) co_return;
  QPointer<OrvoSession> session = session_;
  const Room server = in_.serverRoom;
  const Action action = [session, server, isPrivate, voice, n = *name]() -> QCoro::Task<> {
    if (!session) throw std::runtime_error("no session");
    if (isPrivate)
      co_await session->createPrivateTextChannel(server, n);
    else if (voice)
      co_await session->createVoiceChannel(server, n);
    else
      co_await session->createTextChannel(server, n);
  };
  co_await perform(action);
}

// Without an existing entry the id stays nullopt and saveCategory() makes a new category; with
// one, its id is passed and the category is renamed.
QCoro::Task<> ServerSidebar::category(std::optional<Json> existing) {
  QPointer<ServerSidebar> self(this);
  const std::optional<QString> name = co_await groupInput(
      this, QStringLiteral("Сохранить"), QStringLiteral("Название"),
      existing ? QStringLiteral("Переименовать категорию") : QStringLiteral("Новая категория"),
      std::nullopt, kNameLimit);
  if (!name || !self) co_return;
  QPointer<OrvoSession> session = session_;
  const Room server = in_.serverRoom;
  std::optional<QString> id;
  if (existing) id = text(*existing, "id");
  const Action action = [session, server, id, n = *name]() -> QCoro::Task<> {
    if (!session) throw std::runtime_error("no session");
    co_await session->saveCategory(server, n, id);
  };
  co_await perform(action);
}

// Muting changes a setting held by the session, so it needs just a redraw, while renaming goes
// through a prompt and the server.
QCoro::Task<> ServerSidebar::chooseCategory(QString value, Json categoryEntry) {
  const QString id = text(categoryEntry, "id");
  if (value == QLatin1String("mute")) {
    if (!session_) co_return;
    const bool off =
        session_->categoryNotificationMode(in_.serverRoom.id, id) == QLatin1String("off");
    // Switches between two states: "off" returns to "default", and any other mode becomes "off".
    session_->setCategoryNotificationMode(in_.serverRoom, id,
                                          off ? QStringLiteral("default") : QStringLiteral("off"));
    refresh();
  } else if (value == QLatin1String("rename")) {
    co_await category(categoryEntry);
  }
}

QCoro::Task<> ServerSidebar::renameChannel(Json entry, bool voice) {
  QPointer<ServerSidebar> self(this);
  const std::optional<QString> name =
      co_await groupInput(this, QStringLiteral("Сохранить"), QStringLiteral("Название"),
                          QStringLiteral("Переименовать канал"), std::nullopt, kNameLimit);
  if (!name || !self) co_return;
  QPointer<OrvoSession> session = session_;
  const Room server = in_.serverRoom;
  const QString id = text(entry, "id");
  const Action action = [session, server, id, voice, n = *name]() -> QCoro::Task<> {
    if (!session) throw std::runtime_error("no session");
    // Passes the new name and no category, the reverse of move(), which passes a category and no
    // name.
    co_await session->editServerChannel(server, id, voice, n);
  };
  co_await perform(action);
}

// Carries out a value from channelMenuItems(). The entry is a copy taken when the row was built,
// so it stays usable even if the list is redrawn meanwhile.
QCoro::Task<> ServerSidebar::chooseChannel(QString value, Json entry, bool voice) {
  const QString id = text(entry, "id");
  if (value == QLatin1String("permission-preview")) {
    showPermissions(this, session_, in_.serverRoom, channels_.value_or(Json::object()), entry,
                    voice);
  } else if (value.startsWith(QLatin1String("notifications/"))) {
    // 14 is the length of "notifications/", so "notifications/mentions" yields "mentions".
    if (session_) session_->setChannelNotificationMode(in_.serverRoom, id, value.mid(14));
    refresh();
  } else if (value.startsWith(QLatin1String("snooze/"))) {
    if (!session_) co_return;
    // Stays empty for "snooze/clear", which lifts the snooze. An hour adds 3,600,000 ms to the
    // session's clock; tomorrow ends at the next local midnight.
    std::optional<qint64> end;
    if (value == QLatin1String("snooze/hour")) end = session_->nowMs() + 3600 * 1000;
    if (value == QLatin1String("snooze/tomorrow")) end = nextMidnight(session_->nowMs());
    session_->snoozeChannel(in_.serverRoom, id, end);
    refresh();
  } else if (value == QLatin1String("rename")) {
    co_await renameChannel(entry, voice);
  } else if (value == QLatin1String("access")) {
    QPointer<ServerSidebar> self(this);
    QPointer<OrvoSession> session = session_;
    const Room server = in_.serverRoom;
    // Running the access editor as an action gives it the usual treatment: a thrown error becomes
    // a notice and a normal end reloads the list.
    const Action action = [self, session, server, entry, voice]() -> QCoro::Task<> {
      if (!self || !session) co_return;
      // Named: a closure made inside the awaited call would be destroyed twice.
      const std::function<void(const QString&)> notice = [self](const QString& text) {
        if (self) self->showNotice(text);
      };
      co_await editAccess(self, session, server, entry, voice, notice);
    };
    co_await perform(action);
  } else if (value.startsWith(QLatin1String("move/"))) {
    // Named: a braced temporary inside the awaited call would be destroyed twice.
    const DraggedChannel channel{id, voice};
    // 5 is the length of "move/": "move/c2" gives "c2", and "move/" alone gives an empty category.
    const QString category = value.mid(5);
    co_await move(channel, category);
  }
}

void ServerSidebar::openChannelMenu(const Json& entry, bool voice, const QPoint& at) {
  // The menu outlives this call, so its callback keeps its own copy of the entry and checks that
  // the sidebar is still there.
  QPointer<ServerSidebar> self(this);
  popupMenu(channelMenuItems(entry, voice), at, [self, entry, voice](const QString& value) {
    if (self) self->chooseChannel(value, entry, voice);
  });
}

// Drawing.

void ServerSidebar::refresh() {
  // Rebuilding replaces the content of the scroll area, so the position is noted now and restored
  // at the end; without that each poll would jump the list.
  const int scrollValue = scroll_->verticalScrollBar()->value();
  // Detached from the old header first, or it would be deleted along with it. buildHeader() puts
  // it into the new one.
  if (roomActions_) roomActions_->setParent(nullptr);
  // takeAt() hands over the layout item but not its widget: the item is deleted here, the old
  // header and toolbar later, and the scroll area and notice are kept to be added again.
  while (QLayoutItem* item = column_->takeAt(0)) {
    if (QWidget* w = item->widget(); w && w != scroll_ && w != notice_) {
      // Hidden at once; deleted once the event that caused this refresh is over.
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  column_->addWidget(buildHeader());
  column_->addWidget(buildToolbar());
  content_ = new QWidget();
  content_->setAutoFillBackground(false);
  auto* list = new QVBoxLayout(content_);
  list->setContentsMargins(6, 4, 6, 8);
  list->setSpacing(2);
  // The old row is about to go; buildChannel() sets this again if it draws the active channel.
  revealRow_ = nullptr;
  for (const auto& s : sections()) list->addWidget(buildSection(s));
  if (failed_) {
    auto* retry = new QPushButton(QStringLiteral("Повторить загрузку каналов"), content_);
    retry->setObjectName(QStringLiteral("retryChannels"));
    ui::setButtonKind(retry, ui::ButtonKind::text);
    connect(retry, &QPushButton::clicked, this, [this] { load(); });
    list->addWidget(retry);
  }
  list->addStretch(1);
  // The old rows may be handling the click that caused this refresh.
  if (QWidget* old = scroll_->takeWidget()) {
    old->hide();
    old->deleteLater();
  }
  scroll_->setWidget(content_);
  // setWidget() switches the background fill on, so it has to be turned off again after the call.
  content_->setAutoFillBackground(false);
  column_->addWidget(scroll_, 1);
  column_->addWidget(notice_);
  scroll_->verticalScrollBar()->setValue(scrollValue);
  // If the active row was not drawn, for example in a collapsed section, reveal_ stays set and a
  // later refresh that draws it does the scrolling.
  if (channels_ && reveal_ && revealRow_) scheduleReveal();
  emit refreshed();
}

// Waits for the next turn of the event loop, when the new rows can be laid out. By then the active
// channel may have changed or the row been replaced, so everything is checked again.
void ServerSidebar::scheduleReveal() {
  const QString id = activeId();
  QPointer<ServerSidebar> self(this);
  QTimer::singleShot(0, this, [self, id] {
    if (!self || self->activeId() != id || !self->reveal_ || !self->revealRow_) return;
    // Cleared after one use, so that later polls do not pull the list back while the user scrolls.
    self->reveal_ = false;
    self->content_->adjustSize();
    // A vertical margin of half the visible height brings the row near the middle rather than to
    // the edge.
    self->scroll_->ensureWidgetVisible(self->revealRow_, 0, self->scroll_->height() / 2);
  });
}

QWidget* ServerSidebar::buildHeader() {
  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("sidebarHeader"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(10, 8, 6, 4);
  auto* open = new QToolButton(header);
  open->setObjectName(QStringLiteral("serverDetails"));
  open->setAutoRaise(true);
  open->setAccessibleName(in_.serverRoom.name);
  // The avatar and name are laid out inside the button, whose own size hint does not count them;
  // hence the minimum height and the expanding width below.
  auto* inner = new QHBoxLayout(open);
  inner->setContentsMargins(2, 2, 2, 2);
  inner->addWidget(new CommunityAvatar(in_.serverRoom.name, in_.serverRoom.avatar, 14, open));
  auto* name = new ui::ElidedLabel(in_.serverRoom.name, open);
  name->setObjectName(QStringLiteral("serverName"));
  name->setFont(ui::Theme::font(15, QFont::DemiBold));
  inner->addWidget(name, 1);
  open->setMinimumHeight(36);
  open->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(open, &QToolButton::clicked, this, [this] {
    // Read at the click, so a callback set after this header was built still works.
    if (onDetails) onDetails();
  });
  row->addWidget(open, 1);
  if (roomActions_) {
    roomActions_->setParent(header);
    // Changing the parent hides a widget, so it must be shown again after each rebuild.
    roomActions_->show();
    row->addWidget(roomActions_);
  }
  return header;
}

QWidget* ServerSidebar::buildToolbar() {
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("sidebarToolbar"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(6, 0, 6, 2);
  row->setSpacing(2);
  row->addStretch(1);
  auto* search = iconButton("search", QStringLiteral("Поиск по серверу"), bar);
  search->setObjectName(QStringLiteral("serverSearch"));
  connect(search, &QToolButton::clicked, this, [this] {
    if (in_.onMessages) in_.onMessages();
  });
  row->addWidget(search);
  if (owner()) {
    // Each tuple holds the address of a callback member, not a copy. A button is left out while
    // its callback is unset, so one set after the constructor's first draw shows up at the next
    // refresh.
    for (const auto& [icon, tip, name, action] :
         {std::tuple{"admin_panel_settings", "Роли сервера", "serverRoles", &onRoles},
          std::tuple{"link", "Приглашения", "serverInvites", &onInvites}}) {
      if (!*action) continue;
      auto* b = iconButton(icon, QString::fromUtf8(tip), bar);
      b->setObjectName(QString::fromLatin1(name));
      auto* callback = action;
      connect(b, &QToolButton::clicked, this, [callback] {
        // Checked again at the click, as the callback may have been cleared since the button was
        // drawn.
        if (*callback) (*callback)();
      });
      row->addWidget(b);
    }
  }
  // The button depends on the right to manage text or voice channels; the menu itself then narrows
  // the choices.
  if (canManage(false) || canManage(true)) {
    auto* create = iconButton("add", QStringLiteral("Создать"), bar);
    create->setObjectName(QStringLiteral("createMenu"));
    connect(create, &QToolButton::clicked, this, [this, create] {
      QPointer<ServerSidebar> self(this);
      popupMenu(createMenuItems(), create->mapToGlobal(QPoint(0, create->height())),
                [self](const QString& value) {
                  if (self) self->chooseCreate(value);
                });
    });
    row->addWidget(create);
  }
  return bar;
}

// Builds one section with its header and, unless collapsed, its channels and their participants.
// It relies on content_ being the new container, so refresh() must create that first.
QWidget* ServerSidebar::buildSection(const SidebarSection& section) {
  const ui::ColorScheme& scheme = ui::Theme::scheme();
  const QString sectionId = section.id;
  // A drop passes this section's id as the target category, which is empty for the loose section.
  auto* box = new SectionBox(content_, [this, sectionId](DraggedChannel c) { move(c, sectionId); });
  box->setObjectName(QStringLiteral("section/") + section.id);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 4, 0, 0);
  column->setSpacing(1);
  const bool isCollapsed = collapsed(section.id);

  auto* header = new QWidget(box);
  header->setObjectName(QStringLiteral("sectionHeader"));
  header->setAttribute(Qt::WA_StyledBackground);
  // Gives the box the part to highlight while a channel is dragged over it.
  box->header = header;
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(2, 2, 2, 2);
  headerRow->setSpacing(4);
  auto* toggle = new QPushButton(header);
  toggle->setObjectName(QStringLiteral("sectionToggle"));
  toggle->setFlat(true);
  toggle->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none;"
                                       " padding: 2px 2px; color: %1; }")
                            .arg(scheme.onSurfaceVariant.name()));
  toggle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  toggle->setIcon(
      ui::Icons::icon(isCollapsed ? QStringLiteral("chevron_right") : QStringLiteral("expand_more"),
                      scheme.onSurfaceVariant, 16));
  toggle->setText(section.title.toUpper());
  toggle->setAccessibleName(section.title);
  toggle->setFont(ui::Theme::font(12, QFont::DemiBold));
  connect(toggle, &QToolButton::clicked, this, [this, sectionId] { toggleSection(sectionId); });
  auto* titles = new QVBoxLayout();
  titles->setSpacing(0);
  titles->addWidget(toggle);
  const bool muted = session_ && session_->categoryNotificationMode(
                                     in_.serverRoom.id, section.id) == QLatin1String("off");
  if (muted) {
    auto* line = plainLabel(QStringLiteral("Без звука · каналы могут иметь исключения"), header);
    line->setObjectName(QStringLiteral("sectionMuted"));
    line->setFont(ui::Theme::font(11));
    titles->addWidget(line);
  }
  headerRow->addLayout(titles, 1);
  // A collapsed section hides its rows, so their counts are summed in the header: text channels
  // with 2 and 3 unread give a badge of 5. Voice channels are skipped.
  if (isCollapsed && session_) {
    int unread = 0, mentions = 0;
    for (const auto& [entry, voice] : section.entries) {
      if (voice) continue;
      unread += session_->channelUnread(in_.serverRoom, text(entry, "id"));
      mentions += session_->channelMentions(in_.serverRoom, text(entry, "id"));
    }
    if (unread > 0) {
      auto* b =
          badge(QString::number(unread), scheme.surfaceContainerHigh, scheme.onSurface, header);
      b->setObjectName(QStringLiteral("sectionUnread"));
      headerRow->addWidget(b);
    }
    if (mentions > 0) {
      auto* b = badge(QStringLiteral("@") + QString::number(mentions), scheme.primary,
                      scheme.onPrimary, header);
      b->setObjectName(QStringLiteral("sectionMentions"));
      headerRow->addWidget(b);
    }
  }
  // The loose section is not a category and has nothing to rename, so it gets no settings button.
  if (!section.id.isEmpty()) {
    auto* settings = iconButton(muted ? "notifications_off" : "more_horiz",
                                QStringLiteral("Настройки категории"), header);
    settings->setObjectName(QStringLiteral("categoryMenu"));
    // The section holds just an id and a title, so the full entry is looked up for the menu, and
    // the callbacks keep a copy.
    Json categoryEntry = Json::object();
    for (const auto& c : items("categories"))
      if (text(c, "id") == section.id) categoryEntry = c;
    connect(settings, &QToolButton::clicked, this, [this, settings, categoryEntry] {
      QPointer<ServerSidebar> self(this);
      popupMenu(categoryMenuItems(categoryEntry),
                settings->mapToGlobal(QPoint(0, settings->height())),
                [self, categoryEntry](const QString& value) {
                  if (self) self->chooseCategory(value, categoryEntry);
                });
    });
    headerRow->addWidget(settings);
  }
  column->addWidget(header);
  // The box is returned with its header alone, and it still accepts drops.
  if (isCollapsed) return box;
  for (const auto& [entry, voice] : section.entries) {
    column->addWidget(buildChannel(entry, voice));
    if (voice) {
      const QString id = text(entry, "id");
      // Volume can be set only in the channel the user is connected to.
      const bool own = in_.voiceChannelId && *in_.voiceChannelId == id;
      for (const auto& p : rosterOf(id)) column->addWidget(buildParticipant(p, own));
    }
  }
  return box;
}

// Builds the row of one channel. The click handlers read in_ when they fire rather than when the
// row is made, so they use the callbacks given last.
QWidget* ServerSidebar::buildChannel(const Json& entry, bool voice) {
  const ui::ColorScheme& scheme = ui::Theme::scheme();
  const QString id = text(entry, "id");
  const QString name = text(entry, "name");
  const bool isPrivate = hasText(entry, "childRoom");
  std::optional<DraggedChannel> drag;
  // Only a user who may manage this kind of channel gets a row that can be dragged.
  if (canManage(voice)) drag = DraggedChannel{id, voice};
  QPointer<ServerSidebar> self(this);
  auto* row = new ChannelRow(
      content_,
      [self, id, name, voice] {
        if (!self) return;
        const ChannelRef ref{id, name};
        if (voice) {
          if (self->in_.onVoice) self->in_.onVoice(ref);
        } else if (self->in_.onChannel) {
          self->in_.onChannel(ref);
        }
      },
      [self, entry, voice](QPoint at) {
        if (self) self->openChannelMenu(entry, voice, at);
      },
      drag, name);
  row->setObjectName((voice ? QStringLiteral("voice/") : QStringLiteral("text/")) + id);
  // A voice row is selected while connected, even if its view is not shown, so a text row and a
  // voice row can be marked at the same time. Scrolling follows activeId() instead, which picks
  // one.
  const bool selected =
      voice ? (in_.voiceChannelId && *in_.voiceChannelId == id) : in_.activeChannel.id == id;
  row->setProperty("selected", selected);
  row->selected = selected;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(8, 3, 4, 3);
  line->setSpacing(6);
  line->addWidget(iconLabel(voice       ? "volume_up"
                            : isPrivate ? "lock"
                                        : "tag",
                            scheme.onSurfaceVariant, row));
  auto* title = new ui::ElidedLabel(name, row);
  title->setObjectName(QStringLiteral("channelName"));
  int unread = 0, mentions = 0;
  if (!voice && session_) {
    unread = session_->channelUnread(in_.serverRoom, id);
    mentions = session_->channelMentions(in_.serverRoom, id);
  }
  title->setFont(ui::Theme::font(14, unread >= 1 ? QFont::Bold : QFont::Normal));
  line->addWidget(title, 1);
  if (!voice && session_) {
    const QString mode = session_->channelNotificationMode(in_.serverRoom, id);
    const bool snoozed = session_->channelTemporarilyMuted(in_.serverRoom.id, id);
    // The mark appears for anything that departs from "default". A snooze outranks the mode: a
    // snoozed channel set to "all" shows the muted icon, and without the snooze the active one.
    if (snoozed || mode != QLatin1String("default")) {
      const bool off = snoozed || mode == QLatin1String("off");
      auto* mark = iconLabel(off ? "notifications_off" : "notifications_active",
                             scheme.onSurfaceVariant, row);
      mark->setObjectName(QStringLiteral("notificationMark"));
      mark->setToolTip(snoozed ? QStringLiteral("Канал временно заглушён")
                               : QStringLiteral("Исключение для уведомлений канала"));
      line->addWidget(mark);
    }
    if (unread > 0) {
      auto* b = badge(QString::number(unread), scheme.surfaceContainerHigh, scheme.onSurface, row);
      b->setObjectName(QStringLiteral("channelUnread"));
      line->addWidget(b);
    }
    if (mentions > 0) {
      auto* b = badge(QStringLiteral("@") + QString::number(mentions), scheme.primary,
                      scheme.onPrimary, row);
      b->setObjectName(QStringLiteral("channelMentions"));
      line->addWidget(b);
    }
  }
  auto* actions = iconButton("more_horiz", QStringLiteral("Действия канала"), row);
  actions->setObjectName(QStringLiteral("channelActions"));
  connect(actions, &QToolButton::clicked, this, [self, entry, voice, actions] {
    if (self)
      self->openChannelMenu(entry, voice, actions->mapToGlobal(QPoint(0, actions->height())));
  });
  auto* reveal = new ui::RevealedAction(actions, false, row);
  reveal->setObjectName(QStringLiteral("channelActionsReveal"));
  // The actions button is revealed by hovering over the row.
  row->onHover = [reveal](bool on) { reveal->setRevealed(on); };
  line->addWidget(reveal);
  // The kind is compared too, so a voice channel and a text channel with the same id are not
  // confused.
  if (id == activeId() && voice == activeVoice()) revealRow_ = row;
  return row;
}

// Reuses ChannelRow for its hover and menu handling, with no tap action and nothing to drag.
// Volume control is offered for other people in the user's own channel, by secondary click or by
// the button shown on hover.
QWidget* ServerSidebar::buildParticipant(const VoiceRosterEntry& entry, bool ownChannel) {
  const ui::ColorScheme& scheme = ui::Theme::scheme();
  const bool volume = ownChannel && !entry.local;
  QPointer<ServerSidebar> self(this);
  const QString id = entry.id;
  auto openVolume = [self, id] {
    if (self && self->in_.onParticipantVolume) self->in_.onParticipantVolume(id);
  };
  auto* line = new ChannelRow(
      content_, {},
      [openVolume, volume](QPoint) {
        if (volume) openVolume();
      },
      std::nullopt, entry.name);
  line->setObjectName(QStringLiteral("participant/") + entry.id);
  line->setCursor(Qt::ArrowCursor);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(30, 1, 4, 1);
  row->setSpacing(6);
  row->addWidget(entry.speaking ? iconLabel("graphic_eq", QColor(0x3b, 0xa5, 0x5d), line, 14)
                                : iconLabel("person", scheme.onSurfaceVariant, line, 14));
  auto* name = new ui::ElidedLabel(entry.name, line);
  name->setFont(ui::Theme::font(13));
  row->addWidget(name, 1);
  if (entry.sharing) row->addWidget(iconLabel("screen_share", scheme.onSurfaceVariant, line, 14));
  if (volume) {
    auto* b = iconButton("tune", QStringLiteral("Громкость участника"), line);
    b->setObjectName(QStringLiteral("participantVolume"));
    connect(b, &QToolButton::clicked, this, openVolume);
    auto* reveal = new ui::RevealedAction(b, false, line);
    line->onHover = [reveal](bool on) { reveal->setRevealed(on); };
    row->addWidget(reveal);
  }
  return line;
}

}  // namespace kiv::servers
