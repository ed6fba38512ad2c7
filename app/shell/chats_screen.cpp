/*
 * Builds the chats screen's widgets once and afterwards derives what they show from state_ and the
 * session. User actions, session signals and resizes lead to rebuild(), which refreshes topLevel_,
 * fills the list model, decides which columns are visible and places the chat view. Handlers
 * therefore change state_ first and call rebuild() last. The selected room counts as open only if
 * it is in topLevel_ and its server flag matches state_.showServers. The chat view is kept while
 * conversationKey() stays the same and replaced when it changes.
 */
#include "shell/chats_screen.h"

#include "settings/windows_desktop.h"
#include "voice/voice_rooms.h"

#include <algorithm>

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QMouseEvent>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include "servers/server_workspace.h"
#include "settings/windows_desktop.h"
#include "shell/chat_row_delegate.h"
#include "shell/filter_chip.h"
#include "shell/home_screen.h"
#include "shell/quick_switch.h"
#include "ui/controls.h"
#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/theme.h"
#include "voice/voice_rooms.h"

namespace kiv {
namespace {

QToolButton* iconButton(const char* icon, const QString& tooltip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setIcon(ui::Icons::icon(QString::fromLatin1(icon), ui::Theme::scheme().onSurface));
  b->setToolTip(tooltip);
  // The button shows no text, so screen readers need the name set here.
  b->setAccessibleName(tooltip);
  b->setAutoRaise(true);
  b->setIconSize(QSize(20, 20));
  // Menus open from the icon itself; no extra arrow beside it.
  b->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
  return b;
}

// The notice of a control whose screen has not arrived yet.
QString notAvailable(const QString& what) {
  return QStringLiteral("«%1» пока недоступно.").arg(what);
}

// QLabel by default guesses whether its text is markup. Plain format shows a text with tags in it
// letter for letter.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}

}  // namespace

// build() has to come before the connections and the first rebuild, because the slots use its
// widgets without null checks. The screen also works without a session, which is why those
// connections are conditional.
Chats::Chats(Inputs inputs, QWidget* parent)
    : QWidget(parent), in_(inputs), session_(inputs.session) {
  setObjectName(QStringLiteral("chats"));
  setFocusPolicy(Qt::StrongFocus);
  build();
  if (session_) connect(session_, &OrvoSession::changes, this, &Chats::rebuild);
  connect(this, &Chats::rowMenuRequested, this, &Chats::openRoomMenu);
  connect(&WindowsDesktop::streams(), &WindowsDesktopStreams::voiceAction, this,
          &Chats::voiceAction);
  if (session_) connect(session_, &OrvoSession::calls, this, &Chats::handleCall);
  if (in_.callActionNotifier)
    connect(in_.callActionNotifier, &LinkNotifier::changed, this, &Chats::handleCallAction);
  // Links and notification clicks wait in the home screen's notifiers; one
  // that came before the screen existed is taken at once.
  if (in_.serverInviteNotifier)
    connect(in_.serverInviteNotifier, &LinkNotifier::changed, this, &Chats::openServerInvite);
  if (in_.profileLinkNotifier)
    connect(in_.profileLinkNotifier, &LinkNotifier::changed, this, &Chats::openProfileLink);
  if (in_.openRoomNotifier)
    connect(in_.openRoomNotifier, &LinkNotifier::changed, this, &Chats::openNotificationChat);
  // Queued, so it runs from the event loop after the constructor has returned. A direct call could
  // open a dialog before the shortcuts and the first rebuild below are in place.
  QMetaObject::invokeMethod(
      this,
      [this] {
        openServerInvite();
        openProfileLink();
        openNotificationChat();
        handleCallAction();
      },
      Qt::QueuedConnection);
  auto key = [this](const QKeySequence& seq, auto action) {
    auto* s = new QShortcut(seq, this);
    // The shortcuts work while the focus is on this screen or inside it, not in the whole window.
    // showEvent() takes the focus for that reason.
    s->setContext(Qt::WidgetWithChildrenShortcut);
    connect(s, &QShortcut::activated, this, action);
  };
  key(QKeySequence(QStringLiteral("Ctrl+K")), [this] { quickSwitch(); });
  key(QKeySequence(QStringLiteral("Ctrl+Shift+U")), [this] { unreadChat(); });
  key(QKeySequence(QStringLiteral("Ctrl+Shift+B")), [this] { returnFromUnread(); });
  key(QKeySequence(QStringLiteral("Ctrl+Shift+J")), [this] { openCallHistory(); });
  key(QKeySequence(QStringLiteral("Ctrl+Shift+F")), [this] { workspaceMessages(false); });
  rebuild();
}

Chats::~Chats() {
  // A call that still rings stops ringing with the screen.
  dismissCallToast();
  // The list is a child and is destroyed after this body, by the base class. Without its filters
  // it can no longer send events into a half-destroyed screen.
  list_->viewport()->removeEventFilter(this);
  list_->removeEventFilter(this);
}

// The side column may take 42 % of the screen, held between the two constants. A width of 1000
// gives 420 before the clamp.
double Chats::sideLimit(int width) { return std::clamp(0.42 * width, kMinSide, kMaxSide); }

// std::clamp needs a lower bound that is not above the upper one; sideLimit() does not go below
// kMinSide, so the pair is valid in a small window too.
double Chats::sideWidth(double stored, int width) {
  return std::clamp(stored, kMinSide, sideLimit(width));
}

// The width needed grows with the text. At scale 1.5 the bound is 360, so a column of 300 is
// compact there but not at scale 1, if the height suffices.
bool Chats::compactHeader(double sideWidth, int height, double textScale) {
  return height < kShortHeight || sideWidth < 240 * textScale;
}

// Measured on 14 px text: a scaled size of 21 gives 1.5.
double Chats::textScale() const { return ui::Theme::scaledSize(14) / 14.0; }

// The two workspaces keep separate widths, so dragging in one leaves the other as it was.
QString Chats::widthKey() const {
  return state_.showServers ? QStringLiteral("server-sidebar-width")
                            : QStringLiteral("chat-sidebar-width");
}

QString Chats::searchText() const { return search_->text(); }

// textChanged is connected to rebuild(). Blocking it lets a handler change the text along with
// other state and then rebuild once, so callers have to call rebuild() themselves.
void Chats::setSearchText(const QString& text) {
  const QSignalBlocker block(search_);
  search_->setText(text);
}

// A wide window shows the column whatever sidebarOpen says; the flag matters in the narrow layout.
bool Chats::sideColumnShown() const { return !narrow(width()) || state_.sidebarOpen; }

void Chats::build() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 6, 8, 8);
  column->setSpacing(6);
  toolbar_ = buildToolbar();
  column->addWidget(toolbar_);
  auto* row = new QHBoxLayout();
  row->setSpacing(0);
  row->setContentsMargins(0, 0, 0, 0);
  // The workspace changes the screen's state through this callback, so each of its changes is
  // followed by a rebuild.
  servers_ = new servers::ServerWorkspace(
      session_,
      [this](const std::function<void(ChatsState&)>& change) {
        change(state_);
        rebuild();
      },
      [this](const QString& text) { showNotice(text); }, this);
  servers_->setRailActions([this] { newGroup(true); }, [this] { joinServer(); });
  servers_->setSearchAction([this](const Room& server) { workspaceMessages(false, server); });
  // The voice pane is looked up when the volume is asked for, because it may not exist at that
  // moment.
  servers_->setVoiceActions([this](const Room& room, const ChannelRef& c) { openVoice(room, c); },
                            [this](const QString& identity) {
                              if (voicePane_) voicePane_->openParticipantVolume(identity);
                            });
  row->addWidget(servers_);
  sideColumn_ = buildSideColumn();
  row->addWidget(sideColumn_);
  handle_ = new ui::PanelResizeHandle([this](double dx) { dragSideHandle(dx); }, this);
  row->addWidget(handle_);
  sideGap_ = new QWidget(this);
  sideGap_->setFixedWidth(ui::metrics::kGap);
  row->addWidget(sideGap_);
  // The stretch gives the conversation the width that its neighbours leave over.
  row->addWidget(buildConversation(), 1);
  row->addWidget(servers_->membersColumn());
  column->addLayout(row, 1);
  // The message bar floats over the bottom of the screen, so nothing moves when it shows.
  notice_ = plainLabel(QString(), this);
  notice_->setObjectName(QStringLiteral("notice"));
  notice_->setAttribute(Qt::WA_StyledBackground);
  notice_->setStyleSheet(
      QStringLiteral("#notice { background: %1; color: %2; border-radius: 8px;"
                     " padding: 10px 16px; }")
          .arg(ui::Theme::scheme().onSurface.name(), ui::Theme::scheme().surface.name()));
  notice_->hide();
  noticeTimer_ = new QTimer(this);
  noticeTimer_->setSingleShot(true);
  connect(noticeTimer_, &QTimer::timeout, notice_, &QWidget::hide);
}

QWidget* Chats::buildToolbar() {
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("toolbar"));
  auto* line = new QHBoxLayout(bar);
  line->setContentsMargins(8, 0, 4, 0);
  // In the narrow layout, with the side column hidden, the way back to it.
  backButton_ = iconButton("arrow_back", QStringLiteral("Показать список"), bar);
  backButton_->setObjectName(QStringLiteral("showList"));
  connect(backButton_, &QToolButton::clicked, this, [this] {
    state_.sidebarOpen = true;
    rebuild();
  });
  line->addWidget(backButton_);
  auto* title = plainLabel(QStringLiteral("KIV"), bar);
  title->setFont(ui::Theme::font(18, QFont::Bold));
  line->addWidget(title);
  line->addStretch(1);
  auto* pill = new QWidget(bar);
  pill->setObjectName(QStringLiteral("sections"));
  pill->setAttribute(Qt::WA_StyledBackground);
  const ui::ColorScheme& scheme = ui::Theme::scheme();
  // The selected section is filled and bright, the others transparent and muted.
  pill->setStyleSheet(
      QStringLiteral("#sections { background: %1; border-radius: 19px; }"
                     "#sections QToolButton { border: none; border-radius: 16px; padding: 4px 12px;"
                     " color: %2; background: transparent; }"
                     "#sections QToolButton:hover:!checked { background: %3; }"
                     "#sections QToolButton:checked { background: %4; color: %5; }")
          .arg(scheme.surfaceContainer.name(), scheme.onSurfaceVariant.name(),
               scheme.surfaceContainerHigh.name(), scheme.primaryContainer.name(),
               scheme.onPrimaryContainer.name()));
  auto* pillRow = new QHBoxLayout(pill);
  pillRow->setContentsMargins(3, 3, 3, 3);
  pillRow->setSpacing(2);
  const char* labels[3] = {"Чаты", "Серверы", "Поиск людей"};
  const char* icons[3] = {"chat_bubble", "layers", "people"};
  for (int i = 0; i < 3; ++i) {
    auto* b = new QToolButton(pill);
    const QString label = QString::fromUtf8(labels[i]);
    b->setObjectName(QStringLiteral("section%1").arg(i));
    b->setText(label);
    b->setToolTip(label);
    b->setAccessibleName(label);
    QIcon icon = ui::Icons::icon(QString::fromLatin1(icons[i]), scheme.onSurfaceVariant);
    // The second pixmap belongs to the checked state, so the icon changes colour together with the
    // text and needs no code when the section changes.
    icon.addPixmap(
        ui::Icons::icon(QString::fromLatin1(icons[i]), scheme.onPrimaryContainer).pixmap(20, 20),
        QIcon::Normal, QIcon::On);
    b->setIcon(icon);
    b->setMinimumSize(34, 32);
    // The third button opens a dialog and is not a section one stays in, so it cannot be checked.
    b->setCheckable(i < 2);
    b->setAutoRaise(true);
    pillRow->addWidget(b);
    sections_[i] = b;
  }
  connect(sections_[0], &QToolButton::clicked, this, [this] { switchWorkspace(false); });
  connect(sections_[1], &QToolButton::clicked, this, [this] { switchWorkspace(true); });
  connect(sections_[2], &QToolButton::clicked, this, [this] { people(); });
  line->addWidget(pill);
  line->addStretch(1);
  auto* profile = iconButton("account_circle", QStringLiteral("Мой профиль"), bar);
  profile->setObjectName(QStringLiteral("myProfile"));
  connect(profile, &QToolButton::clicked, this, [this] { myProfile(); });
  line->addWidget(profile);
  // The button is optional and comes from outside; adding it to the layout makes the toolbar its
  // parent.
  if (in_.updateButton) line->addWidget(in_.updateButton);
  auto* settingsButton = iconButton("settings", QStringLiteral("Настройки"), bar);
  settingsButton->setObjectName(QStringLiteral("settings"));
  connect(settingsButton, &QToolButton::clicked, this, [this] { settings(); });
  line->addWidget(settingsButton);
  return bar;
}

QWidget* Chats::buildSideColumn() {
  // The header is the first item of the scrolling list, so it scrolls away
  // with the rows; the rows themselves are one painted list.
  sideScroll_ = new QScrollArea();
  sideScroll_->setObjectName(QStringLiteral("chatSidebarList"));
  sideScroll_->setWidgetResizable(true);
  sideScroll_->setFrameShape(QFrame::NoFrame);
  sideScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  sideScroll_->viewport()->setAutoFillBackground(false);
  auto* inner = new QWidget();
  sideScroll_->setWidget(inner);
  // The panel's own surface shows through; setWidget turned filling on.
  inner->setAutoFillBackground(false);
  // Movements during a rebuild come from the changing height and not from the user. Recording them
  // would overwrite the position that rebuild() restores at its end.
  connect(sideScroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    if (sideScroll_->isVisible() && !rebuilding_)
      scrollPositions_[QString::fromLatin1(kListScrollKey)] = value;
  });
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(kChipRowMargin, 10, kChipRowMargin, 6);
  column->setSpacing(6);

  auto* titleRow = new QHBoxLayout();
  listTitle_ = new ui::ElidedLabel(QStringLiteral("Чаты"), inner);
  listTitle_->setObjectName(QStringLiteral("listTitle"));
  listTitle_->setFont(ui::Theme::font(18, QFont::DemiBold));
  // The title's own width is ignored, so a long folder name is cut and does not push the buttons
  // out.
  listTitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  titleRow->addWidget(listTitle_, 1);
  folderButton_ = iconButton("expand_more", QStringLiteral("Папки и архив"), inner);
  folderButton_->setObjectName(QStringLiteral("folderMenu"));
  folderButton_->setPopupMode(QToolButton::InstantPopup);
  auto* folderMenu = new QMenu(folderButton_);
  // Filled anew on each opening, because the folders and the selected folder change while the
  // button lives on.
  connect(folderMenu, &QMenu::aboutToShow, this, [this, folderMenu] {
    folderMenu->clear();
    auto item = [&](const QString& text, const QString& value) {
      folderMenu->addAction(text, this, [this, value] { chooseFolderMenu(value); });
    };
    item(QStringLiteral("Все диалоги"), QStringLiteral("all"));
    item(QStringLiteral("Архив"), QStringLiteral("archive"));
    const auto folders = session_ ? session_->chatFolders() : QList<ChatFolder>();
    // The prefix keeps folder ids apart from fixed values such as "all"; chooseFolderMenu() cuts
    // it off again.
    for (const auto& f : folders) item(f.name, QStringLiteral("folder/") + f.id);
    folderMenu->addSeparator();
    // Twenty folders are the limit, so with 20 the entry for a new one is left out.
    if (folders.size() < 20) item(QStringLiteral("Новая папка…"), QStringLiteral("new"));
    if (state_.folderId) item(QStringLiteral("Настройки папки…"), QStringLiteral("edit"));
  });
  folderMenu->setToolTipsVisible(true);
  folderButton_->setMenu(folderMenu);
  titleRow->addWidget(folderButton_);
  newGroupButton_ = iconButton("group_add", QStringLiteral("Новая группа"), inner);
  newChatButton_ = iconButton("edit", QStringLiteral("Новый чат"), inner);
  newGroupButton_->setObjectName(QStringLiteral("newGroup"));
  newChatButton_->setObjectName(QStringLiteral("newChat"));
  connect(newGroupButton_, &QToolButton::clicked, this, [this] { newGroup(); });
  connect(newChatButton_, &QToolButton::clicked, this, [this] { newChat(); });
  titleRow->addWidget(newGroupButton_);
  titleRow->addWidget(newChatButton_);
  column->addLayout(titleRow);

  search_ = new QLineEdit(inner);
  search_->setObjectName(QStringLiteral("chatSearch"));
  search_->setPlaceholderText(QStringLiteral("Поиск по чатам"));
  search_->setClearButtonEnabled(true);
  connect(search_, &QLineEdit::textChanged, this, &Chats::rebuild);
  auto* searchRow = new QHBoxLayout();
  filterMenuButton_ = iconButton("filter_list", QStringLiteral("Фильтр чатов"), inner);
  filterMenuButton_->setObjectName(QStringLiteral("filterMenu"));
  filterMenuButton_->setPopupMode(QToolButton::InstantPopup);
  auto* filterMenu = new QMenu(filterMenuButton_);
  // Rebuilt on opening, so the tick follows state_.chatFilter even if a chip or another action set
  // it.
  connect(filterMenu, &QMenu::aboutToShow, this, [this, filterMenu] {
    filterMenu->clear();
    for (const auto& f : kChatFilters) {
      const QString value = QString::fromLatin1(f.value);
      auto* a = filterMenu->addAction(QString::fromUtf8(f.label), this,
                                      [this, value] { setFilter(value); });
      a->setCheckable(true);
      a->setChecked(state_.chatFilter == value);
    }
  });
  filterMenuButton_->setMenu(filterMenu);
  searchRow->addWidget(filterMenuButton_);
  searchRow->addWidget(search_, 1);
  auto* searchMenuButton = iconButton("manage_search", QStringLiteral("Поиск и упоминания"), inner);
  searchMenuButton->setObjectName(QStringLiteral("searchMenu"));
  searchMenuButton->setPopupMode(QToolButton::InstantPopup);
  auto* searchMenu = new QMenu(searchMenuButton);
  searchMenu->addAction(QStringLiteral("Быстрый переход (Ctrl+K)"), this,
                        [this] { quickSwitch(); });
  searchMenu->addAction(QStringLiteral("Поиск по всем чатам (Ctrl+Shift+F)"), this,
                        [this] { workspaceMessages(false); });
  searchMenu->addAction(QStringLiteral("Непрочитанные упоминания"), this,
                        [this] { workspaceMessages(true); });
  searchMenuButton->setMenu(searchMenu);
  searchRow->addWidget(searchMenuButton);
  column->addLayout(searchRow);

  chips_ = new QWidget(inner);
  auto* chipRow = new QHBoxLayout(chips_);
  chipRow->setContentsMargins(0, 0, 0, 0);
  chipRow->setSpacing(kChipSpacing);
  chipGroup_ = new QButtonGroup(chips_);
  chipGroup_->setExclusive(true);
  for (const auto& f : kChatFilters) {
    auto* chip = new FilterChip(QString::fromUtf8(f.label), chips_);
    // refreshHeader() finds the chip of the current filter by this name, so both places have to
    // build it alike.
    chip->setObjectName(QStringLiteral("chip-") + QString::fromLatin1(f.value));
    const QString value = QString::fromLatin1(f.value);
    connect(chip, &QAbstractButton::clicked, this, [this, value] { setFilter(value); });
    chipGroup_->addButton(chip);
    chipRow->addWidget(chip, 1);
  }
  column->addWidget(chips_);

  model_ = new ChatListModel(this);
  model_->setSession(session_);
  delegate_ = new ChatRowDelegate(this);
  // A large account's first snapshot can take a while: the list says it loads.
  loading_ = new QProgressBar(inner);
  loading_->setObjectName(QStringLiteral("chatListLoading"));
  loading_->setAccessibleName(QStringLiteral("Загрузка чатов"));
  // An empty range makes the bar run without a percentage, as the amount to load is not known
  // here.
  loading_->setRange(0, 0);
  loading_->setTextVisible(false);
  loading_->setFixedHeight(4);
  column->addWidget(loading_);
  list_ = new QListView(inner);
  list_->setObjectName(QStringLiteral("chatList"));
  list_->setModel(model_);
  list_->setItemDelegate(delegate_);
  // The view then measures one row and takes it for the others. rebuild() also counts on equal
  // heights when it multiplies the rows by the row height.
  list_->setUniformItemSizes(true);
  // QListView reports the row under a pointer with no button pressed only when tracking is on, and
  // the hover below depends on it.
  list_->setMouseTracking(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  list_->viewport()->setAutoFillBackground(false);
  list_->setAutoFillBackground(false);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  // Only joined chat rows have a menu; the saved tile, invitations and empty space are passed
  // over.
  connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex index = list_->indexAt(at);
    if (index.isValid() && index.data(ChatListModel::JoinedRole).toBool() &&
        index.data(ChatListModel::KindRole).toInt() == ChatListModel::ChatRow)
      emit rowMenuRequested(index.data(ChatListModel::RoomIdRole).toString());
  });
  // The row under the pointer and the row with the keyboard focus show their actions.
  connect(delegate_, &ChatRowDelegate::repaintNeeded, list_->viewport(),
          qOverload<>(&QWidget::update));
  connect(list_, &QListView::entered, this, [this](const QModelIndex& index) {
    delegate_->setHovered(index.data(ChatListModel::RoomIdRole).toString());
  });
  // Two filters are needed: mouse and tooltip events arrive at the viewport, focus changes at the
  // list itself.
  list_->viewport()->installEventFilter(this);
  list_->installEventFilter(this);
  // Keyboard moves in the list keep the current row in view.
  connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) {
            // Runs before the validity check, so that losing the current row also clears the
            // focused one.
            refreshFocusedRow();
            if (!current.isValid()) return;
            // The rectangle is relative to the list, and adding list_->y() turns it into the
            // scrolled widget's coordinates. The margin covers half a row and 2 px: a row of 62
            // gives 33 on both sides of its centre, so the whole row comes into view.
            const QRect r = list_->visualRect(current);
            sideScroll_->ensureVisible(r.center().x(), list_->y() + r.center().y(), 0,
                                       r.height() / 2 + 2);
          });
  // The saved tile may stand for a chat that does not exist yet, so it goes through
  // openSavedRoom() and not through a room id.
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
    if (index.data(ChatListModel::KindRole).toInt() == ChatListModel::SavedTile) {
      openSavedRoom();
      return;
    }
    selectRoom(index.data(ChatListModel::RoomIdRole).toString());
  });
  // Activating a row from the keyboard, as with Enter, is passed on as a click and runs the
  // handler above.
  connect(list_, &QListView::activated, list_, &QListView::clicked);
  column->addWidget(list_);
  emptyList_ = plainLabel(QStringLiteral("Диалогов пока нет"), inner);
  emptyList_->setObjectName(QStringLiteral("emptyList"));
  emptyList_->setAlignment(Qt::AlignCenter);
  column->addWidget(emptyList_);
  // Takes up the space below a short list, so the header and rows stay at the top.
  column->addStretch(1);
  return new ui::GraphitePanel(sideScroll_, ui::Theme::scheme().surfaceContainer, this);
}

// The pages are used by index: 0 is the empty page, 1 the selected room and 2 the voice page.
// rebuild() sets 0 or 1, so the order in which they are added has to stay.
QWidget* Chats::buildConversation() {
  auto* inner = new QWidget();
  inner->setObjectName(QStringLiteral("conversation-workspace"));
  conversationPages_ = new QStackedLayout(inner);
  auto* empty = new QWidget(inner);
  empty->setObjectName(QStringLiteral("emptyConversation"));
  auto* column = new QVBoxLayout(empty);
  column->addStretch(1);
  auto* icon = plainLabel(QString(), inner);
  icon->setPixmap(ui::Icons::icon(QStringLiteral("forum"), ui::Theme::scheme().onSurfaceVariant, 48)
                      .pixmap(48, 48));
  icon->setAlignment(Qt::AlignCenter);
  column->addWidget(icon);
  conversationTitle_ = plainLabel(QStringLiteral("Открой чат"), inner);
  conversationTitle_->setObjectName(QStringLiteral("emptyTitle"));
  conversationTitle_->setFont(ui::Theme::font(20, QFont::DemiBold));
  conversationTitle_->setAlignment(Qt::AlignCenter);
  column->addWidget(conversationTitle_);
  conversationButton_ = new QPushButton(QStringLiteral("Новый чат"), inner);
  conversationButton_->setObjectName(QStringLiteral("emptyAction"));
  ui::setButtonKind(conversationButton_, ui::ButtonKind::filled);
  // One button serves both workspaces and reads the state at the click; rebuild() changes its
  // label to match.
  connect(conversationButton_, &QPushButton::clicked, this, [this] {
    if (state_.showServers) {
      newGroup(true);
    } else {
      newChat();
    }
  });
  auto* buttonRow = new QHBoxLayout();
  buttonRow->addStretch(1);
  buttonRow->addWidget(conversationButton_);
  buttonRow->addStretch(1);
  column->addLayout(buttonRow);
  column->addStretch(1);
  conversationPages_->addWidget(empty);

  // The selected room's page: the group's voice rooms row, then the place of
  // the chat view.
  auto* chat = new QWidget(inner);
  chat->setObjectName(QStringLiteral("selectedConversation"));
  auto* chatColumn = new QVBoxLayout(chat);
  chatColumn->setContentsMargins(0, 0, 0, 0);
  voiceRoomsRow_ = new QWidget(chat);
  auto* voiceRow = new QHBoxLayout(voiceRoomsRow_);
  voiceRow->setContentsMargins(8, 4, 8, 0);
  voiceRow->addStretch(1);
  auto* voiceRooms = new QPushButton(QStringLiteral("Голосовые комнаты группы"), voiceRoomsRow_);
  voiceRooms->setObjectName(QStringLiteral("voiceRooms"));
  ui::setButtonKind(voiceRooms, ui::ButtonKind::text);
  // The room is looked up at the click, because this row is built once while the selection
  // changes.
  connect(voiceRooms, &QPushButton::clicked, this, [this] {
    const std::optional<Room> selected = conversationRoom();
    if (selected && selected->legacyVoice && selected->membership == Membership::join)
      voiceChannels(*selected);
  });
  voiceRow->addWidget(voiceRooms);
  chatColumn->addWidget(voiceRoomsRow_);
  chatSlot_ = new QWidget(chat);
  chatSlot_->setObjectName(QStringLiteral("chatView"));
  auto* slotLayout = new QVBoxLayout(chatSlot_);
  slotLayout->setContentsMargins(0, 0, 0, 0);
  chatColumn->addWidget(chatSlot_, 1);
  conversationPages_->addWidget(chat);
  // Voice: the pane's page above the conversation, and the mini call bar under it.
  voicePage_ = new QWidget(inner);
  voicePage_->setObjectName(QStringLiteral("voicePage"));
  auto* voiceColumn = new QVBoxLayout(voicePage_);
  voiceColumn->setContentsMargins(0, 0, 0, 0);
  conversationPages_->addWidget(voicePage_);
  auto* area = new QWidget();
  auto* areaColumn = new QVBoxLayout(area);
  areaColumn->setContentsMargins(0, 0, 0, 0);
  areaColumn->setSpacing(0);
  areaColumn->addWidget(inner, 1);
  // The ring banner and the call bar sit outside the stacked pages, so changing the page does not
  // hide them.
  ringBanner_ = buildRingBanner(area);
  areaColumn->addWidget(ringBanner_);
  miniCall_ = buildMiniCall(area);
  areaColumn->addWidget(miniCall_);
  return new ui::GraphitePanel(area, ui::Theme::scheme().surface, this);
}

void Chats::refreshHeader(bool compact) {
  QString title = QStringLiteral("Чаты");
  // The archive goes before a folder, and a folder id that is no longer in the session leaves the
  // general title.
  if (state_.showArchive) {
    title = QStringLiteral("Архив");
  } else if (state_.folderId && session_) {
    for (const auto& f : session_->chatFolders())
      if (f.id == *state_.folderId) title = f.name;
  }
  listTitle_->setText(title);
  chips_->setVisible(!compact);
  // In the full layout the chips do the filtering, so the button is disabled and serves as the
  // search field's icon. In the compact one it opens the filter menu.
  filterMenuButton_->setIcon(
      ui::Icons::icon(compact ? QStringLiteral("filter_list") : QStringLiteral("search"),
                      ui::Theme::scheme().onSurfaceVariant));
  filterMenuButton_->setEnabled(compact);
  filterMenuButton_->setToolTip(compact ? QStringLiteral("Фильтр чатов") : QString());
  filterMenuButton_->setAccessibleName(compact ? QStringLiteral("Фильтр чатов")
                                               : QStringLiteral("Поиск по чатам"));
  // setChecked() does not emit clicked, so this does not run setFilter() again. In an exclusive
  // group the checked button refuses to be unchecked; the mark moves when the matching chip is
  // set.
  for (auto* b : chipGroup_->buttons())
    b->setChecked(b->objectName() == QStringLiteral("chip-") + state_.chatFilter);
  // Needed when no chip matches the filter and none was checked before: the first one is then
  // marked.
  if (!chipGroup_->checkedButton()) chipGroup_->buttons().first()->setChecked(true);
  newGroupButton_->setEnabled(!state_.creating);
  newChatButton_->setEnabled(!state_.creating);
}

// Brings the whole screen in line with state_, the session and the window size. The order matters:
// facts and widths come first, then the model, then the parts that read its rows.
void Chats::rebuild() {
  // Changes to the widgets below can send events that lead back here. Such a nested call is
  // dropped, since this run is already applying the state.
  if (rebuilding_) return;
  rebuilding_ = true;
  const int w = width(), h = height();
  // Refreshed first, because the model and conversationRoom() both work from this list.
  topLevel_ = session_ ? chatlist::topLevelFacts(*session_, topLevel_) : QList<ChatFacts>();
  const double fallback = state_.showServers ? 232 : 254;
  // The stored width is limited for this window but not overwritten. A stored 400 in a window of
  // 800 is held to 336, if the constants allow that, and comes back when the window grows.
  sideWidth_ = sideWidth(session_ ? session_->layoutNumber(widthKey(), fallback) : fallback, w);
  const bool isNarrow = narrow(w);
  const bool sideShown = sideColumnShown();
  // Where the chips' labels would not fit at the smallest text size, the filter menu stands in.
  const bool compact = compactHeader(sideWidth_, h, textScale()) || !chipsFit(sideWidth_);

  ChatListQuery query;
  query.filter = state_.chatFilter;
  query.folderId = state_.folderId;
  query.showArchive = state_.showArchive;
  query.showServers = state_.showServers;
  query.search = search_->text();
  query.selectedRoom = state_.selectedRoom;
  query.compact = session_ ? session_->compactChats() : true;
  // The delegate and the model's query get the same value, so row heights and row contents agree.
  delegate_->setCompact(query.compact);
  model_->rebuild(topLevel_, session_ ? session_->chatFolders() : QList<ChatFolder>(), query);
  // An empty main list gets no such text; it is meant for the archive and for folders.
  emptyList_->setVisible(!state_.showServers && model_->chats().isEmpty() &&
                         (state_.showArchive || state_.folderId));
  list_->setVisible(!emptyList_->isVisible());
  loading_->setVisible(session_ && !session_->chatListLoaded());
  // The list is as tall as its rows; the column's scroll area scrolls it with the header.
  list_->setFixedHeight(model_->rowCount() * delegate_->rowHeight());

  // The servers workspace's side column is the server sidebar, built with the workspace.
  sideColumn_->setVisible(sideShown && !state_.showServers);
  sideColumn_->setFixedWidth(static_cast<int>(sideWidth_));
  servers_->setVisible(state_.showServers);
  // The members column stands in the screen's own row and not inside the workspace. Hiding the
  // workspace does not hide it, so the other branch does that.
  if (state_.showServers)
    servers_->update(servers::ServerWorkspace::viewOf(state_, model_->chats(), conversationRoom(),
                                                      isNarrow, sideShown, sideWidth_, w));
  else
    servers_->membersColumn()->hide();
  // Asked after the update above, so the answer belongs to the view just passed in.
  const bool serverSide = state_.showServers && servers_->hasSidebar();
  // While a side column is shown, exactly one of the handle and the plain gap is visible: the
  // handle where the width can be dragged, the gap in the narrow layout or beside a workspace
  // without a sidebar.
  handle_->setVisible(sideShown && !isNarrow && (!state_.showServers || serverSide));
  backButton_->setVisible(isNarrow && !sideShown);
  sideGap_->setVisible(sideShown && (isNarrow || (state_.showServers && !serverSide)));
  refreshHeader(compact);

  const bool showLabels = sectionLabelsShown(isNarrow, ui::Theme::scaledSize(14));
  for (int i = 0; i < 3; ++i) {
    sections_[i]->setToolButtonStyle(showLabels ? Qt::ToolButtonTextBesideIcon
                                                : Qt::ToolButtonIconOnly);
  }
  // A click toggles a checkable button by itself. Setting both here puts the mark back when the
  // section already open is clicked.
  sections_[0]->setChecked(!state_.showServers);
  sections_[1]->setChecked(state_.showServers);

  conversationTitle_->setText(state_.showServers ? QStringLiteral("Выбери сервер")
                                                 : QStringLiteral("Открой чат"));
  conversationButton_->setText(state_.showServers ? QStringLiteral("Создать сервер")
                                                  : QStringLiteral("Новый чат"));
  conversationButton_->setEnabled(!state_.creating);
  const std::optional<Room> selected = conversationRoom();
  conversationPages_->setCurrentIndex(selected ? 1 : 0);
  // The same condition is tested again at the click on the button in this row.
  voiceRoomsRow_->setVisible(selected && selected->legacyVoice &&
                             selected->membership == Membership::join);
  placeChatView(selected);
  placeVoice();

  // The list keeps its scroll position across rebuilds and while hidden.
  if (sideScroll_->isVisibleTo(this)) {
    if (auto it = scrollPositions_.find(QString::fromLatin1(kListScrollKey));
        it != scrollPositions_.end()) {
      // The new height has to be applied now. Otherwise the scroll bar would still have the range
      // of the old rows and would cut the saved position down to it.
      sideScroll_->widget()->adjustSize();
      layout()->activate();
      sideScroll_->verticalScrollBar()->setValue(*it);
    }
  }
  // Cleared before the signal, so that a listener may call rebuild() itself.
  rebuilding_ = false;
  emit rebuilt();
}

// The label keeps its last text when it hides, so a hidden notice has to be reported as empty.
QString Chats::noticeText() const { return notice_->isVisible() ? notice_->text() : QString(); }

int Chats::listScrollPosition() const { return sideScroll_->verticalScrollBar()->value(); }

// The bar limits the value to its range, so what it took is saved and not what was asked: 500 with
// a maximum of 300 saves 300. Saving here also covers a hidden column, whose movements are not
// recorded.
void Chats::setListScrollPosition(int value) {
  sideScroll_->verticalScrollBar()->setValue(value);
  scrollPositions_[QString::fromLatin1(kListScrollKey)] = sideScroll_->verticalScrollBar()->value();
}

// Labels need the wide layout and moderate text: at scale 1.25 the size is 17.5 and they show, at
// 1.5 it is 21 and the icons stand alone.
bool Chats::sectionLabelsShown(bool narrowLayout, double scaledSizeOf14px) {
  return !narrowLayout && scaledSizeOf14px <= 19;
}

// Joins the facts that a chat view is built for. If canPost changes from 1 to 0, for instance, the
// text differs and placeChatView() makes a new view. An empty key means that no room is open.
QString Chats::conversationKey() const {
  const std::optional<Room> selected = conversationRoom();
  if (!selected) return {};
  // A fresh chat view replaces the old one whenever one of these changes.
  const Room conversation = *selected;
  QStringList parts{selected->id,
                    QString::number(static_cast<int>(selected->membership)),
                    QString::number(selected->encrypted),
                    QString::number(selected->group),
                    QString::number(selected->server),
                    conversation.id,
                    QString::number(conversation.canPost)};
  // Changing the channel inside a server keeps the room id, so the channel has to be part of the
  // key.
  if (selected->server) parts << state_.serverChannel.id;
  return parts.join(QLatin1Char('|'));
}

// Gathers what the chat view needs for the selected room. It runs on each rebuild with an open
// room, for a new view and for one that is kept.
OrvoChat::Inputs Chats::chatInputs(const Room& selected) const {
  OrvoChat::Inputs in;
  in.session = session_;
  Room conversation = selected;
  if (selected.server) {
    const auto child =
        session_ ? session_->serverChild(selected, state_.serverChannel.id) : std::optional<Room>();
    // A channel may have a room of its own, which is then the conversation; otherwise it is the
    // server's room with the channel applied.
    conversation = child ? *child : selected.withChannel(state_.serverChannel.id);
    if (selected.membership == Membership::join) in.channelName = state_.serverChannel.name;
  }
  in.room = conversation;
  // The view stays in place behind the voice page but is told that it is not active.
  in.active = !state_.voiceInFront;
  // A jump waits in the state until the chat it was meant for is shown; the key stops another chat
  // from taking it.
  if (state_.pendingJump && state_.pendingJump->chatKey == conversation.draftId())
    in.jump = state_.pendingJump;
  // The callbacks may run after the screen is gone, so they hold a guarded pointer. The cast is
  // needed because this method is const while they change the screen.
  QPointer<Chats> self(const_cast<Chats*>(this));
  in.onJumpConsumed = [self](int serial) {
    // Comparing serials keeps a late report from dropping a newer jump: when 4 is pending, a
    // report for 3 does nothing.
    if (self && self->state_.pendingJump && self->state_.pendingJump->serial == serial)
      self->state_.pendingJump.reset();
  };
  in.onOpenRoom = [self](const Room& room) {
    if (self) self->selectRoom(room.id);
  };
  in.onOpenForwardOrigin = [self](const Room& room, const QString& eventId) {
    if (self) self->openForwardOrigin(room, eventId);
  };
  // The chat view's clear action always asks to clear the chat shown.
  in.onManageHistory = [self, selected] {
    if (self) self->manageHistory(selected, false);
  };
  // Calls between the two members of a one-to-one chat.
  if (!selected.group && !selected.saved && !selected.server && selected.peer)
    in.onCall = [self, selected](bool video) {
      if (self) self->startCall(selected, video);
    };
  return in;
}

// With an unchanged key the view stays and gets fresh inputs, so an ordinary session change does
// not build it anew. With another key, or with no room, the old view is deleted first.
void Chats::placeChatView(const std::optional<Room>& selected) {
  const QString key = selected ? conversationKey() : QString();
  if (chatView_ && (!selected || key != chatViewKey_)) {
    delete chatView_;
    chatView_ = nullptr;
  }
  chatViewKey_ = key;
  if (!selected) return;
  if (!chatView_) {
    chatView_ = new OrvoChat(chatInputs(*selected), chatSlot_);
    chatSlot_->layout()->addWidget(chatView_);
  } else {
    chatView_->setInputs(chatInputs(*selected));
  }
}

// Opens the chat a message came from and jumps to that message. Call history uses it as well.
void Chats::openForwardOrigin(const Room& room, const QString& eventId) {
  // A private channel room opens its server.
  std::optional<Room> target;
  if (room.parent) {
    target = joinedRoom(*room.parent);
  } else if (room.membership == Membership::join) {
    target = room;
  }
  // An origin that is not joined cannot be shown, and the state stays untouched.
  if (!target) return;
  state_.selectedRoom = target->id;
  state_.showServers = target->server;
  state_.chatFilter = QStringLiteral("all");
  state_.sidebarOpen = false;
  state_.voiceInFront = false;
  // A channel with its own room names itself in serverChannel, a channel within the server's room
  // in channel; the first is preferred.
  const std::optional<QString> channel = room.serverChannel ? room.serverChannel : room.channel;
  if (!channel) {
    state_.serverChannel = session_ ? session_->lastServerChannel(target->id) : ChannelRef{};
  } else {
    state_.serverChannel = ChannelRef{
        *channel, *channel == QLatin1String("general") ? QStringLiteral("общий") : room.name};
  }
  ++state_.jumpSerial;
  // The key comes from the room passed in and not from the target. In a server the target is the
  // whole server, while the message is in one channel's conversation.
  state_.pendingJump = ChatJump{eventId, room.draftId(), std::nullopt, state_.jumpSerial};
  rebuild();
}

// The server flag has to match the workspace. A group that is selected while servers are shown
// counts as no conversation, but the selection is kept and the group appears again on switching
// back.
std::optional<Room> Chats::conversationRoom() const {
  if (!state_.selectedRoom) return std::nullopt;
  for (const auto& chat : topLevel_)
    if (chat.room.id == *state_.selectedRoom && chat.room.server == state_.showServers)
      return chat.room;
  return std::nullopt;
}

// The id is not checked: one that topLevel_ does not hold leaves the empty page until a later
// rebuild finds it.
void Chats::selectRoom(const QString& roomId) {
  state_.selectedRoom = roomId;
  state_.voiceInFront = false;
  state_.sidebarOpen = false;
  rebuild();
}

void Chats::openSavedRoom() {
  // The session makes the saved-messages chat when the account has none yet.
  auto run = [](QPointer<Chats> self, QPointer<OrvoSession> session) -> QCoro::Task<> {
    std::optional<Room> saved;
    if (session) {
      // A failure leaves saved empty, and the check below turns that into a notice.
      try {
        Room room = co_await session->savedRoom();
        saved = std::move(room);
      } catch (...) {
      }
    }
    // The screen may have been closed while the session was answering.
    if (!self) co_return;
    if (!saved) {
      self->showNotice(QStringLiteral("Не удалось открыть избранное."));
      co_return;
    }
    self->selectRoom(saved->id);
  };
  // The pointers go in as parameters, which are copied into the coroutine's frame. Captures would
  // live in the lambda, which is gone when this method returns while the task still waits.
  run(QPointer<Chats>(this), session_);
}

void Chats::showNotice(const QString& text) {
  notice_->setText(text);
  placeNotice();
  notice_->show();
  notice_->raise();
  // Starting the timer again restarts it, so a second notice gets its full four seconds.
  noticeTimer_->start(4000);
}

// The size has to be settled before the move, which centres by it. On a screen of 800 by 600 a
// label of 300 by 40 goes to x 250 and y 544.
void Chats::placeNotice() {
  notice_->setMaximumWidth(std::max(120, width() - 32));
  notice_->adjustSize();
  notice_->move((width() - notice_->width()) / 2, height() - notice_->height() - 16);
}

void Chats::notYet(QAbstractButton* button, const QString& what) {
  connect(button, &QAbstractButton::clicked, this,
          [this, what] { showNotice(notAvailable(what)); });
}

// One label that is too wide is enough for the filter menu to take over. The numbers 5 and 4 are
// written out, so they have to change if kChatFilters gets longer or shorter.
bool Chats::chipsFit(double sideWidth) {
  // The chip row spans the column less its border and margins; five chips, four gaps.
  const double chip = (sideWidth - 2 - 2 * kChipRowMargin - 4 * kChipSpacing) / 5;
  for (const auto& f : kChatFilters)
    if (!FilterChip::fits(QString::fromUtf8(f.label), chip)) return false;
  return true;
}

// Scrolls the side column to the selected room's row and does nothing if the list does not hold
// that row.
void Chats::revealSelectedRow() {
  if (!state_.selectedRoom) return;
  for (int r = 0; r < model_->rowCount(); ++r) {
    const QModelIndex index = model_->index(r);
    if (index.data(ChatListModel::RoomIdRole).toString() != *state_.selectedRoom) continue;
    // The rebuild just before may have changed the list's height, so the geometry is brought up to
    // date before the row is measured.
    sideScroll_->widget()->adjustSize();
    layout()->activate();
    const QRect row = list_->visualRect(index);
    sideScroll_->ensureVisible(row.center().x(), list_->y() + row.center().y(), 0,
                               row.height() / 2 + 2);
    // Saved, so that the next rebuild restores this position and not the one before the jump.
    scrollPositions_[QString::fromLatin1(kListScrollKey)] =
        sideScroll_->verticalScrollBar()->value();
    return;
  }
}

void Chats::setFilter(const QString& filter) {
  state_.chatFilter = filter;
  rebuild();
}

void Chats::chooseFolderMenu(const QString& value) {
  if (value == QLatin1String("new")) {
    editFolder(std::nullopt);
    return;
  }
  if (value == QLatin1String("edit")) {
    if (!state_.folderId || !session_) return;
    // If the folder is no longer in the session, no editor opens.
    for (const auto& f : session_->chatFolders())
      if (f.id == *state_.folderId) editFolder(f);
    return;
  }
  // The archive and a folder exclude each other here: "archive" leaves the folder empty, and
  // "folder/abc" gives the folder "abc" with the archive off.
  state_.showArchive = value == QLatin1String("archive");
  state_.folderId = value.startsWith(QLatin1String("folder/"))
                        ? std::optional<QString>(value.mid(7))
                        : std::nullopt;
  state_.chatFilter = QStringLiteral("all");
  setSearchText(QString());
  rebuild();
}

// Switches between chats and servers. The selected room is left alone, so going back can show it
// again.
void Chats::switchWorkspace(bool servers) {
  // Compared before showServers is assigned below; a click on the section already open keeps the
  // search.
  if (servers != state_.showServers) setSearchText(QString());
  // In the narrow layout a click on the open section shows or hides its column, and a click on the
  // other one shows it.
  if (narrow(width()))
    state_.sidebarOpen = servers == state_.showServers ? !state_.sidebarOpen : true;
  state_.showServers = servers;
  state_.voiceInFront = false;
  rebuild();
}

// The movement is added to the width now shown, which the rebuild then updates for the next one:
// 254 and a movement of 10 store 264, if the limit allows it. Without a session there is nowhere
// to store it.
void Chats::dragSideHandle(double dx) {
  if (!session_) return;
  session_->setLayoutNumber(widthKey(), std::clamp(sideWidth_ + dx, kMinSide, sideLimit(width())));
  rebuild();
}

// Goes to the next joined chat with unread messages, leaving out servers and the saved chat, and
// starts again from the first after the last.
void Chats::unreadChat() {
  // The pointers lead into topLevel_, which rebuild() replaces, so they may be used only up to
  // that call.
  QList<const ChatFacts*> candidates;
  for (const auto& chat : topLevel_)
    if (chat.room.membership == Membership::join && !chat.room.saved && !chat.room.server &&
        chat.unread > 0)
      candidates.append(&chat);
  if (candidates.isEmpty()) return;
  // With -1, when the open chat is not among the candidates, the next index is 0. From index 2 of
  // three it is 3 % 3, again 0.
  int i = -1;
  for (int k = 0; k < candidates.size(); ++k)
    if (state_.selectedRoom && candidates[k]->room.id == *state_.selectedRoom) i = k;
  // Stored on the first step only, so after several steps returnFromUnread() still leads back to
  // where the user began.
  if (!state_.unreadReturn) {
    state_.unreadReturn =
        UnreadReturn{state_.showArchive, state_.serverChannel, state_.chatFilter,
                     state_.folderId,    search_->text(),      state_.selectedRoom,
                     state_.showServers, state_.sidebarOpen,   state_.voiceInFront};
  }
  state_.selectedRoom = candidates[(i + 1) % candidates.size()]->room.id;
  // The flags, the folder, the filter and the search are all reset, so that none of them hides the
  // chosen chat or covers it.
  state_.showServers = state_.voiceInFront = state_.showArchive = state_.sidebarOpen = false;
  state_.folderId.reset();
  state_.chatFilter = QStringLiteral("all");
  setSearchText(QString());
  rebuild();
}

// Puts back what unreadChat() stored and does nothing if no such step came before.
void Chats::returnFromUnread() {
  if (!state_.unreadReturn) return;
  // Copied, because the reset on the next line destroys the stored value. After that reset the
  // next unread step stores a new starting point.
  const UnreadReturn saved = *state_.unreadReturn;
  state_.unreadReturn.reset();
  state_.selectedRoom = saved.room;
  state_.showServers = saved.servers;
  state_.serverChannel = saved.channel;
  state_.showArchive = saved.archive;
  state_.folderId = saved.folder;
  state_.chatFilter = saved.filter;
  state_.sidebarOpen = saved.sidebar;
  // The voice pane comes back in front only while the voice session still runs.
  state_.voiceInFront = saved.voice && state_.voiceTarget.has_value();
  setSearchText(saved.query);
  rebuild();
}

// The open server, if there is one, is passed to the dialog; in the chats workspace it gets none.
void Chats::quickSwitch() {
  std::optional<Room> server;
  if (state_.showServers && state_.selectedRoom)
    for (const auto& chat : topLevel_)
      if (chat.room.server && chat.room.id == *state_.selectedRoom) server = chat.room;
  auto* dialog = new QuickSwitch(session_, server, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<Chats> self(this);
  // The signal comes while the dialog still exists, because its deletion on closing waits for the
  // event loop; so the result can be read here.
  connect(dialog, &QDialog::accepted, this, [self, dialog] {
    if (self && dialog->result()) self->applyQuickSwitch(*dialog->result());
  });
  dialog->open();
}

void Chats::applyQuickSwitch(const QuickSwitchEntry& entry) {
  state_.selectedRoom = entry.room.id;
  state_.showServers = entry.room.server;
  state_.chatFilter = QStringLiteral("all");
  state_.voiceInFront = state_.sidebarOpen = false;
  setSearchText(QString());
  if (session_) {
    // A text channel opens directly. For a voice channel, or with no channel given, the last one
    // used in that room is taken.
    state_.serverChannel = entry.channel && !entry.voice
                               ? ChannelRef{*entry.channel, entry.name}
                               : session_->lastServerChannel(entry.room.id);
    session_->rememberServerChannel(entry.room, state_.serverChannel);
  }
  // Has to come before the row is revealed, because the reset filter and search may only now bring
  // that row into the model.
  rebuild();
  // The list shows the chosen chat's row.
  revealSelectedRow();
}

// Reports an empty id when the list has no focus, so a row that is merely current does not show
// its button.
void Chats::refreshFocusedRow() {
  const QModelIndex current = list_->currentIndex();
  delegate_->setFocused(list_->hasFocus() && current.isValid()
                            ? current.data(ChatListModel::RoomIdRole).toString()
                            : QString());
}

// Watches the list and its viewport for what their signals do not cover: the menu button, its
// tooltip, the pointer leaving and focus changes. Events not handled here go on as usual.
bool Chats::eventFilter(QObject* watched, QEvent* event) {
  // A click on a row's menu button opens the row's menu instead of the chat.
  if (watched == list_->viewport() && event->type() == QEvent::MouseButtonRelease) {
    // The event position and the row's rectangle are both in viewport coordinates, so they can be
    // compared directly.
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QModelIndex index = list_->indexAt(mouse->position().toPoint());
    if (mouse->button() == Qt::LeftButton && index.isValid() &&
        delegate_->menuHit(list_->visualRect(index), index, mouse->position().toPoint())) {
      emit rowMenuRequested(index.data(ChatListModel::RoomIdRole).toString());
      // Swallowing the release keeps the list from emitting clicked, which would open the chat as
      // well.
      return true;
    }
  }
  if (watched == list_->viewport() && event->type() == QEvent::ToolTip) {
    const auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = list_->indexAt(help->pos());
    if (index.isValid() && delegate_->menuHit(list_->visualRect(index), index, help->pos())) {
      QToolTip::showText(help->globalPos(),
                         index.data(ChatListModel::MutedRole).toBool()
                             ? QStringLiteral("Уведомления выключены")
                             : QStringLiteral("Уведомления чата"),
                         list_->viewport());
      return true;
    }
  }
  // The list reports the row being entered but not the pointer leaving, so the hovered row has to
  // be cleared here.
  if (watched == list_->viewport() && event->type() == QEvent::Leave)
    delegate_->setHovered(QString());
  // Put off to the event loop, so the focus is read after the change is complete. With this as its
  // context the call is dropped if the screen is gone by then.
  if (watched == list_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
    QTimer::singleShot(0, this, [this] { refreshFocusedRow(); });
  return QWidget::eventFilter(watched, event);
}

// Column limits, the narrow layout and the compact header depend on the size. The notice is placed
// by hand and not by a layout, so it has to be moved as well.
void Chats::resizeEvent(QResizeEvent*) {
  rebuild();
  if (notice_->isVisible()) placeNotice();
}

void Chats::showEvent(QShowEvent*) {
  // Without the focus the shortcuts would not react. A child that last had it keeps it, so showing
  // the screen again does not pull the user out of a text field.
  if (!hasFocus() && !isAncestorOf(focusWidget())) setFocus();
  rebuild();
}

}  // namespace kiv
