// What the chat view shows: the invitation screen, the waiting line, and the
// conversation with its header, bars, timeline, jump controls, queued texts,
// status line, reply and edit bars, the composer's place and the side
// contact panel's place.

#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "chat/orvo_chat.h"
#include "shell/contact_panel.h"
#include "shell/shell_dialogs.h"
#include "chat/timeline_view.h"
#include "composer/composer.h"
#include "media/chat_media_part.h"
#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/theme.h"

namespace kiv {

namespace {

// Forces plain text because QLabel otherwise guesses the format, and a room name or message
// holding markup would be rendered as rich text. The object name is optional; leave it out for
// labels that nothing has to look up or style by name.
QLabel* plainLabel(const QString& text, QWidget* parent, const char* name = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  if (name) label->setObjectName(QString::fromLatin1(name));
  return label;
}

// The tooltip doubles as the accessible name, since the button shows an icon and has no text a
// screen reader could use. The icon takes its colour from the scheme once, at creation.
QToolButton* iconButton(const char* icon, const QString& tip, const char* name, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setIcon(ui::Icons::icon(QString::fromLatin1(icon), ui::Theme::scheme().onSurfaceVariant));
  b->setToolTip(tip);
  b->setAccessibleName(tip);
  b->setAutoRaise(true);
  return b;
}

QPushButton* textButton(const QString& text, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

}  // namespace

// Builds the three screens once; refresh() afterwards switches between them and changes texts and
// visibility. The order of the column->addWidget() calls is the order from top to bottom on
// screen. The refresh methods use most of these members without null checks, so this has to run
// before them. Connections use this as context and so end with the state object.
void OrvoChatState::buildWidgets() {
  auto* view = view_;
  const auto& scheme = ui::Theme::scheme();

  auto* host = new QWidget();
  screens_ = new QStackedLayout(host);

  // The invitation screen.
  invitation_ = buildInvitation();
  // A stacked layout makes its first widget current, so the invitation is the page in front until
  // refresh() picks the screen that fits the room.
  screens_->addWidget(invitation_);

  // The waiting line of a room whose encryption is not confirmed yet.
  waiting_ = new QWidget();
  waiting_->setObjectName(QStringLiteral("chatWaiting"));
  auto* waitingColumn = new QVBoxLayout(waiting_);
  auto* waitingLine = plainLabel(QStringLiteral("Ожидается подтверждение шифрования комнаты."),
                                 waiting_, "waitingLine");
  waitingLine->setAlignment(Qt::AlignCenter);
  waitingColumn->addWidget(waitingLine);
  screens_->addWidget(waiting_);

  // The conversation.
  conversation_ = new QWidget();
  conversation_->setObjectName(QStringLiteral("chatConversation"));
  auto* column = new QVBoxLayout(conversation_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  header_ = buildHeader();
  column->addWidget(header_);
  pinnedBar_ = buildPinnedBar();
  column->addWidget(pinnedBar_);
  searchBar_ = buildSearchBar();
  column->addWidget(searchBar_);

  selectionBar_ = new QWidget(conversation_);
  selectionBar_->setObjectName(QStringLiteral("selectionBar"));
  auto* sel = new QHBoxLayout(selectionBar_);
  sel->setContentsMargins(12, 4, 12, 4);
  auto* clearSelection =
      iconButton("close", QStringLiteral("Снять выделение"), "clearSelection", selectionBar_);
  QObject::connect(clearSelection, &QToolButton::clicked, this, [this] {
    // The selection stays as it is while an operation runs. The dirty flag is set before
    // refresh(), because refresh() is what calls refreshTimeline().
    if (busy_) return;
    selected_.clear();
    timelineDirty_ = true;
    refresh();
  });
  sel->addWidget(clearSelection);
  selectionTitle_ = plainLabel(QString(), selectionBar_, "selectionTitle");
  sel->addWidget(selectionTitle_, 1);
  selectionActions_ = iconButton("more_horiz", QStringLiteral("Действия с выбранными"),
                                 "selectionActions", selectionBar_);
  QObject::connect(selectionActions_, &QToolButton::clicked, this, [this] { selectionMenu(); });
  sel->addWidget(selectionActions_);
  column->addWidget(selectionBar_);

  progress_ = new QProgressBar(conversation_);
  progress_->setObjectName(QStringLiteral("busyLine"));
  // A range of 0 to 0 turns the bar into an endless busy indicator; no progress value is ever set
  // on it here. refresh() shows it while busy_ is set.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(2);
  column->addWidget(progress_);

  timelineBox_ = new QWidget(conversation_);
  // The timeline, the load button and the jump controls share cell 0,0 and therefore overlap.
  // Siblings stack in the order of creation, so the timeline has to be created first or it would
  // cover the other two.
  auto* grid = new QGridLayout(timelineBox_);
  grid->setContentsMargins(0, 0, 0, 0);
  timeline_ = new TimelineView(timelineBox_);
  grid->addWidget(timeline_, 0, 0);
  loadButton_ = textButton(QStringLiteral("Загрузить переписку"), "loadHistory", timelineBox_);
  QObject::connect(loadButton_, &QPushButton::clicked, this, [this] { load(); });
  grid->addWidget(loadButton_, 0, 0, Qt::AlignCenter);
  auto* jumps = new QWidget(timelineBox_);
  jumps->setObjectName(QStringLiteral("jumpControls"));
  auto* jumpColumn = new QVBoxLayout(jumps);
  jumpColumn->setContentsMargins(0, 0, 14, 14);
  jumpColumn->setSpacing(6);
  mentionButton_ = iconButton("alternate_email", QStringLiteral("К непрочитанным упоминаниям"),
                              "jumpMention", jumps);
  QObject::connect(mentionButton_, &QToolButton::clicked, this, [this] { jumpToMention(); });
  unreadButton_ =
      iconButton("arrow_downward", QStringLiteral("К первому непрочитанному"), "jumpUnread", jumps);
  QObject::connect(unreadButton_, &QToolButton::clicked, this, [this] { jumpToUnread(); });
  latestButton_ = iconButton("keyboard_double_arrow_down", QStringLiteral("К последнему сообщению"),
                             "jumpLatest", jumps);
  // Without this policy a right click would not emit customContextMenuRequested, and the menu
  // connected below would not open.
  latestButton_->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(latestButton_, &QToolButton::clicked, this, [this] { jumpToLatest(); });
  QObject::connect(
      latestButton_, &QToolButton::customContextMenuRequested, this, [this](QPoint at) {
        QMenu menu;
        // Same condition that shows unreadButton_ in refresh(), so the menu offers the jump
        // exactly when there is an unread message to go to.
        if (pendingUnread_ || (session() && session()->firstUnread(room())))
          menu.addAction(QStringLiteral("К первому непрочитанному"), this,
                         [this] { jumpToUnread(); });
        menu.addAction(QStringLiteral("К последнему сообщению"), this, [this] { jumpToLatest(); });
        menu.exec(latestButton_->mapToGlobal(at));
      });
  // Undoes the flat look iconButton() gives, because these buttons float over messages and need a
  // visible frame.
  for (auto* b : {mentionButton_, unreadButton_, latestButton_}) {
    b->setAutoRaise(false);
    b->setIconSize(QSize(22, 22));
    b->setFixedSize(40, 40);
    jumpColumn->addWidget(b, 0, Qt::AlignRight);
  }
  // The badge is a child of the button and is placed by hand, not by a layout. At x = 22 in a
  // button 40 wide it sits in the upper right corner. It hides together with the button, and
  // refresh() has to call adjustSize() whenever its number changes.
  latestBadge_ = plainLabel(QString(), latestButton_, "latestBadge");
  latestBadge_->setAlignment(Qt::AlignCenter);
  latestBadge_->setFont(ui::Theme::font(10, QFont::DemiBold));
  latestBadge_->setStyleSheet(
      QStringLiteral("background:%1;color:%2;border-radius:8px;padding:0 4px;")
          .arg(scheme.primary.name(), scheme.onPrimary.name()));
  latestBadge_->move(22, 0);
  // The alignment keeps this widget at its own size in the corner. Without it the widget would
  // fill the cell and take the mouse from the timeline below.
  grid->addWidget(jumps, 0, 0, Qt::AlignRight | Qt::AlignBottom);
  // The one item in the column with a stretch factor, so the timeline takes the spare height and
  // the bars around it keep their own.
  column->addWidget(timelineBox_, 1);

  QObject::connect(timeline_, &TimelineView::offsetChanged, this,
                   [this] { loadNearHistoryStart(); });
  QObject::connect(timeline_, &TimelineView::scrollEnded, this,
                   [this] { rememberVisibleMessage(); });
  QObject::connect(timeline_, &TimelineView::activated, this,
                   [this](const TimelineView::Hit& hit, const QPoint& at) {
                     // The hit's part is an enum of the view; activate() takes it as an int, hence
                     // the cast.
                     activate(hit.key, static_cast<int>(hit.part), hit.value, at);
                   });
  QObject::connect(timeline_, &TimelineView::contextMenuRequested, this,
                   [this](const QString& key, const QPoint& at) { messageMenu(key, at); });
  // The shortcut works while the focus is in the view or in one of its descendants, so it also
  // opens the search from a text field inside the chat, but not from other parts of the window.
  auto* find =
      new QShortcut(QKeySequence::Find, view, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
  QObject::connect(find, &QShortcut::activated, this, [this] { openSearch(); });

  // Queued texts.
  queued_ = new QScrollArea(conversation_);
  queued_->setObjectName(QStringLiteral("queuedTexts"));
  auto* queuedArea = static_cast<QScrollArea*>(queued_);
  queuedArea->setWidgetResizable(true);
  queuedArea->setFrameShape(QFrame::NoFrame);
  // Caps the queue at 108 pixels; further rows scroll instead of pushing the timeline away.
  queuedArea->setMaximumHeight(108);
  auto* queuedInner = new QWidget();
  queuedRows_ = new QVBoxLayout(queuedInner);
  queuedRows_->setContentsMargins(12, 2, 12, 2);
  queuedRows_->setSpacing(2);
  // The scroll area takes ownership of the inner widget here. refreshQueued() fills its layout
  // through queuedRows_.
  queuedArea->setWidget(queuedInner);
  column->addWidget(queued_);

  statusRow_ = new QWidget(conversation_);
  auto* status = new QHBoxLayout(statusRow_);
  status->setContentsMargins(14, 2, 14, 2);
  statusLabel_ = plainLabel(QString(), statusRow_, "statusLine");
  statusLabel_->setWordWrap(true);
  statusLabel_->setStyleSheet(QStringLiteral("color:%1;").arg(scheme.onSurfaceVariant.name()));
  status->addWidget(statusLabel_, 1);
  statusButton_ = textButton(QString(), "statusAction", statusRow_);
  // The button gets its text, visibility and click handler from refresh(). Do not connect anything
  // to it here: refresh() drops all its connections on each pass over the conversation.
  statusButton_->setFlat(true);
  status->addWidget(statusButton_);
  column->addWidget(statusRow_);

  editBar_ = new QWidget(conversation_);
  editBar_->setObjectName(QStringLiteral("editBar"));
  auto* edit = new QHBoxLayout(editBar_);
  edit->setContentsMargins(14, 2, 8, 2);
  edit->addWidget(plainLabel(QStringLiteral("Редактирование сообщения"), editBar_), 1);
  editCancel_ = new QPushButton(editBar_);
  editCancel_->setObjectName(QStringLiteral("cancelEdit"));
  editCancel_->setFlat(true);
  editCancel_->setIcon(ui::Icons::icon(QStringLiteral("close"), scheme.onSurfaceVariant));
  editCancel_->setToolTip(QStringLiteral("Отменить редактирование"));
  editCancel_->setAccessibleName(QStringLiteral("Отменить редактирование"));
  QObject::connect(editCancel_, &QPushButton::clicked, this, [this] {
    // The busy check stands here because finishEdit() has none of its own; cancelReply() below
    // checks for itself.
    if (!busy_) finishEdit();
  });
  edit->addWidget(editCancel_);
  column->addWidget(editBar_);

  replyBar_ = new QWidget(conversation_);
  replyBar_->setObjectName(QStringLiteral("replyBar"));
  auto* reply = new QHBoxLayout(replyBar_);
  reply->setContentsMargins(14, 2, 8, 2);
  auto* replyTexts = new QVBoxLayout();
  replyTexts->setSpacing(0);
  auto* replyTitle = plainLabel(QStringLiteral("Ответ на сообщение"), replyBar_);
  replyTitle->setFont(ui::Theme::font(12, QFont::DemiBold));
  replyTexts->addWidget(replyTitle);
  replyQuote_ = plainLabel(QString(), replyBar_, "replyQuote");
  replyQuote_->setFont(ui::Theme::font(13));
  // A label that does not wrap asks for the full width of its text. The small explicit minimum
  // lets the column become narrower than the quote, which refresh() then shortens to fit.
  replyQuote_->setMinimumWidth(10);
  replyTexts->addWidget(replyQuote_);
  reply->addLayout(replyTexts, 1);
  replyCancel_ = new QPushButton(replyBar_);
  replyCancel_->setObjectName(QStringLiteral("cancelReply"));
  replyCancel_->setFlat(true);
  replyCancel_->setIcon(ui::Icons::icon(QStringLiteral("close"), scheme.onSurfaceVariant));
  replyCancel_->setToolTip(QStringLiteral("Отменить ответ"));
  replyCancel_->setAccessibleName(QStringLiteral("Отменить ответ"));
  QObject::connect(replyCancel_, &QPushButton::clicked, this, [this] { cancelReply(); });
  reply->addWidget(replyCancel_);
  column->addWidget(replyBar_);

  // The attachment strip, the mention strip and the composer row.
  attachmentStrip_ = new QWidget(conversation_);
  column->addWidget(attachmentStrip_);
  auto* downloads = new QWidget(conversation_);
  column->addWidget(downloads);
  // Created before the first refresh(), which calls it without a check, and handed to the timeline
  // on the next line.
  mediaPart_ = new ChatMediaPart(this, downloads);
  timeline_->setMedia(mediaPart_);
  mentionStrip_ = new QWidget(conversation_);
  column->addWidget(mentionStrip_);
  composer_ = new QWidget(conversation_);
  composer_->setObjectName(QStringLiteral("composerPlace"));
  composer_->setMinimumHeight(56);
  // The composer part receives its three places at once, so the strips and composer_ must exist
  // before it. edit(), finishEdit() and refresh() rely on it being set.
  composerPart_ = new Composer(this, attachmentStrip_, mentionStrip_, composer_);
  column->addWidget(composer_);
  // Takes the composer's place: refresh() shows exactly one of the two, depending on whether the
  // user may write.
  readOnly_ = plainLabel(QStringLiteral("В этом канале можно только читать."), conversation_,
                         "readOnlyLine");
  readOnly_->setAlignment(Qt::AlignCenter);
  readOnly_->setMinimumHeight(44);
  column->addWidget(readOnly_);
  screens_->addWidget(conversation_);

  // Neither this panel nor the contact panel is put in a layout of the view. placeContactPanel()
  // sets both geometries by hand, so it has to run after a change of size.
  column_ = new ui::GraphitePanel(host, scheme.surface, view);
  column_->setObjectName(QStringLiteral("chatColumn"));

  auto* panelPlace = new QWidget();
  panelPlace->setObjectName(QStringLiteral("contactPanelPlace"));
  // 246 is also the upper limit for the width in placeContactPanel(), which replaces this starting
  // value on its first run.
  contactPanel_ = new ui::SlidingSidePanel(
      new ui::GraphitePanel(panelPlace, scheme.surfaceContainer), 246, false, view);
  contactPanel_->setObjectName(QStringLiteral("contactPanel"));
  auto* panelLayout = new QVBoxLayout(panelPlace);
  panelLayout->setContentsMargins(0, 0, 0, 0);
  // Starts with empty inputs; refreshContactContent() supplies the session, the room and the
  // callbacks later.
  contactContent_ = new ContactPanel(ContactPanel::Inputs{}, panelPlace);
  panelLayout->addWidget(contactContent_);

  // A direct child of the view outside any layout, so that it can float over the conversation.
  // showNotice() places it.
  notice_ = plainLabel(QString(), view, "chatNotice");
  notice_->setAlignment(Qt::AlignCenter);
  notice_->setStyleSheet(
      QStringLiteral("background:%1;color:%2;border-radius:10px;padding:8px 14px;")
          .arg(scheme.surfaceContainerHigh.name(), scheme.onSurface.name()));
  notice_->hide();
  noticeTimer_ = new QTimer(this);
  // Single shot with 4000 ms: a notice disappears four seconds after the last start. Starting a
  // running timer restarts it, so a second notice gets its full time.
  noticeTimer_->setSingleShot(true);
  noticeTimer_->setInterval(4000);
  QObject::connect(noticeTimer_, &QTimer::timeout, notice_, &QLabel::hide);

  // From here on eventFilter() receives the header's resizes and clicks. A resize leads to
  // refreshHeader(), which uses the buttons buildHeader() made, so the filter goes in after they
  // exist.
  header_->installEventFilter(this);
}

// Reads the room once, while building: the name and introduction on this page do not follow later
// changes. refresh() updates just the buttons' enabled state and the status text. The returned
// page has no parent until buildWidgets() adds it to the stacked layout.
QWidget* OrvoChatState::buildInvitation() {
  auto* page = new QWidget();
  page->setObjectName(QStringLiteral("chatInvitation"));
  auto* outer = new QVBoxLayout(page);
  // This stretch and the equal one at the end keep the content centred vertically.
  outer->addStretch(1);
  auto* column = new QVBoxLayout();
  column->setSpacing(10);
  const Room& r = room();
  auto center = [&](QWidget* w) { column->addWidget(w, 0, Qt::AlignHCenter); };
  if (r.group) {
    auto* icon = plainLabel(QString(), page);
    icon->setPixmap(
        ui::Icons::icon(QStringLiteral("groups"), ui::Theme::scheme().onSurfaceVariant, 44)
            .pixmap(44, 44));
    center(icon);
    auto* name = plainLabel(QString(), page, "invitationTitle");
    name->setFont(ui::Theme::font(18, QFont::DemiBold));
    name->setMaximumWidth(430);
    // Measured after the font is set, because the metrics must be those of the larger bold font. A
    // name wider than 430 pixels ends in an ellipsis at the label's maximum width.
    name->setText(name->fontMetrics().elidedText(r.name, Qt::ElideRight, 430));
    center(name);
  } else {
    // The person's title opens their profile.
    auto* person = new QPushButton(page);
    person->setObjectName(QStringLiteral("invitationTitle"));
    person->setFlat(true);
    person->setIcon(ui::Icons::icon(QStringLiteral("person"), ui::Theme::scheme().onSurface, 24));
    // The session's title for the room is preferred; without a session the room's own name stands
    // in.
    person->setText(session() ? session()->roomTitle(r) : r.name);
    person->setFont(ui::Theme::font(18, QFont::DemiBold));
    QObject::connect(person, &QPushButton::clicked, this, [this] { openProfile(); });
    center(person);
  }
  // The card appears only if the room carries an introduction. Its text wraps, can be selected
  // with the mouse and is shown as plain text, so markup in it stays literal.
  if (r.introduction) {
    auto* card = new QWidget(page);
    card->setObjectName(QStringLiteral("introductionCard"));
    card->setMaximumWidth(430);
    // The id selector limits the background and rounding to the card. A rule without a selector
    // would also apply to the labels inside it.
    card->setStyleSheet(QStringLiteral("#introductionCard{background:%1;border-radius:12px;}")
                            .arg(ui::Theme::scheme().surfaceContainerHigh.name()));
    auto* c = new QVBoxLayout(card);
    c->setContentsMargins(14, 10, 14, 10);
    auto* heading = plainLabel(QStringLiteral("Сообщение к запросу"), card);
    heading->setFont(ui::Theme::font(12, QFont::DemiBold));
    c->addWidget(heading);
    auto* text = plainLabel(*r.introduction, card, "introductionText");
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    c->addWidget(text);
    auto* note =
        plainLabel(QStringLiteral("Сверка устройства для приветствия не требуется."), card);
    note->setFont(ui::Theme::font(12));
    note->setWordWrap(true);
    c->addWidget(note);
    center(card);
  }
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* accept = textButton(QStringLiteral("Принять приглашение"), "acceptInvitation", page);
  QObject::connect(accept, &QPushButton::clicked, this, [this] {
    // The lambda is itself a coroutine and reads this from its closure, so the std::function
    // holding it must stay alive for as long as the task may still use that capture.
    runInvitation([this]() -> QCoro::Task<> { co_await session()->join(room()); });
  });
  auto* decline = textButton(QStringLiteral("Отклонить"), "declineInvitation", page);
  QObject::connect(decline, &QPushButton::clicked, this, [this] {
    runInvitation([this]() -> QCoro::Task<> { co_await session()->leave(room()); });
  });
  buttons->addWidget(accept);
  buttons->addWidget(decline);
  // Collected so that refresh() can disable them together while busy_ is set. A button added to
  // this page for another action belongs in this list too.
  invitationButtons_ = {accept, decline};
  // Blocking is offered for a single sender, not for a group.
  if (!r.group) {
    auto* block = textButton(QStringLiteral("Заблокировать отправителя"), "blockInvitation", page);
    QObject::connect(block, &QPushButton::clicked, this, [this] {
      runInvitation([this]() -> QCoro::Task<> {
        // The session pointer and the room are copied into the coroutine's frame, so after the
        // first wait nothing is read through this. The QPointer turns null if the session is
        // destroyed meanwhile, and leaving is then skipped. Blocking comes first: if it throws,
        // the invitation is not left and the user can try again.
        QPointer<OrvoSession> s = session();
        const Room r = room();
        co_await s->blockContact(r, true);
        if (s) co_await s->leave(r);
      });
    });
    buttons->addWidget(block);
    invitationButtons_.append(block);
  }
  buttons->addStretch(1);
  column->addLayout(buttons);
  invitationStatus_ = plainLabel(QString(), page, "invitationStatus");
  invitationStatus_->setAlignment(Qt::AlignCenter);
  invitationStatus_->setWordWrap(true);
  column->addWidget(invitationStatus_);
  outer->addLayout(column);
  outer->addStretch(1);
  return page;
}

// Stops without a session because the actions passed in dereference session() unchecked. The rest
// is left to run().
void OrvoChatState::runInvitation(std::function<QCoro::Task<>()> action) {
  if (!session()) return;
  run(std::move(action));
}

// Builds two forms of the same actions, a row of buttons and a menu; refreshHeader() shows one of
// them according to the width. Title, subtitle and avatar start empty and are filled by refresh().
QWidget* OrvoChatState::buildHeader() {
  auto* header = new QWidget();
  header->setObjectName(QStringLiteral("chatHeader"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(14, 8, 8, 8);
  row->setSpacing(10);
  avatar_ = new ui::ProfileAvatar(QString(), std::nullopt, 20, header);
  row->addWidget(avatar_);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(0);
  title_ = plainLabel(QString(), header, "chatTitle");
  title_->setFont(ui::Theme::font(15, QFont::DemiBold));
  // As with the reply quote, a small minimum lets a long title be cut off instead of widening the
  // whole column.
  title_->setMinimumWidth(20);
  subtitle_ = plainLabel(QString(), header, "chatSubtitle");
  subtitle_->setFont(ui::Theme::font(12));
  subtitle_->setMinimumWidth(20);
  subtitle_->setStyleSheet(
      QStringLiteral("color:%1;").arg(ui::Theme::scheme().onSurfaceVariant.name()));
  texts->addWidget(title_);
  texts->addWidget(subtitle_);
  row->addLayout(texts, 1);

  // The buttons share one container, so the narrow layout can hide them with a single call while
  // each keeps its own visibility.
  wideActions_ = new QWidget(header);
  auto* actions = new QHBoxLayout(wideActions_);
  actions->setContentsMargins(0, 0, 0, 0);
  actions->setSpacing(2);
  bellButton_ = iconButton("notifications", QStringLiteral("Уведомления канала"), "channelBell",
                           wideActions_);
  QObject::connect(bellButton_, &QToolButton::clicked, this, [this] { channelNotifications(); });
  actions->addWidget(bellButton_);
  searchButton_ =
      iconButton("search", QStringLiteral("Поиск по чату (Ctrl+F)"), "chatSearch", wideActions_);
  QObject::connect(searchButton_, &QToolButton::clicked, this, [this] { openSearch(); });
  actions->addWidget(searchButton_);
  callButton_ = iconButton("call", QStringLiteral("Позвонить"), "callButton", wideActions_);
  // InstantPopup opens the menu on a plain press, so the button needs no clicked handler.
  callButton_->setPopupMode(QToolButton::InstantPopup);
  auto* callMenu = new QMenu(callButton_);
  callMenu->addAction(QStringLiteral("Аудиозвонок"), this, [this] {
    // The callback is optional and is checked again at the moment of the click. Its argument tells
    // whether video is wanted: false for audio, true for video.
    if (view_->in_.onCall) view_->in_.onCall(false);
  });
  callMenu->addAction(QStringLiteral("Видеозвонок"), this, [this] {
    if (view_->in_.onCall) view_->in_.onCall(true);
  });
  callButton_->setMenu(callMenu);
  actions->addWidget(callButton_);
  panelToggle_ = iconButton("person_search", QStringLiteral("Панель собеседника"),
                            "contactPanelToggle", wideActions_);
  // A click already flips the checked state by itself; refreshHeader() then sets it from
  // contactPanelOpen(), which is the value that counts.
  panelToggle_->setCheckable(true);
  QObject::connect(panelToggle_, &QToolButton::clicked, this, [this] { toggleContactPanel(); });
  actions->addWidget(panelToggle_);
  attachmentsButton_ =
      iconButton("perm_media", QStringLiteral("Вложения чата"), "chatAttachments", wideActions_);
  QObject::connect(attachmentsButton_, &QToolButton::clicked, this, [this] {
    if (!busy_) mediaPart_->openAttachments();
  });
  actions->addWidget(attachmentsButton_);
  membersButton_ = iconButton("group", QStringLiteral("Участники"), "groupMembers", wideActions_);
  QObject::connect(membersButton_, &QToolButton::clicked, this, [this] { openProfile(); });
  actions->addWidget(membersButton_);
  settingsButton_ =
      iconButton("tune", QStringLiteral("Настройки чата"), "chatSettings", wideActions_);
  settingsButton_->setPopupMode(QToolButton::InstantPopup);
  auto* settingsMenu = new QMenu(settingsButton_);
  settingsMenu->addAction(QStringLiteral("Очистить историю…"), this, [this] {
    if (view_->in_.onManageHistory) view_->in_.onManageHistory();
  });
  settingsMenu->addAction(QStringLiteral("Предпросмотр уведомлений…"), this,
                          [this] { notificationPreviewSettings(); });
  settingsButton_->setMenu(settingsMenu);
  actions->addWidget(settingsButton_);
  row->addWidget(wideActions_);

  narrowMenu_ = iconButton("more_vert", QStringLiteral("Действия чата"), "chatActions", header);
  narrowMenu_->setPopupMode(QToolButton::InstantPopup);
  auto* narrow = new QMenu(narrowMenu_);
  // The menu is rebuilt each time it opens, so its entries follow the inputs, room and busy state
  // of that moment. clear() deletes the actions of the previous opening; without it they would
  // pile up.
  QObject::connect(narrow, &QMenu::aboutToShow, this, [this, narrow] {
    narrow->clear();
    if (view_->in_.onCall) {
      narrow->addAction(QStringLiteral("Позвонить"), this, [this] {
        if (view_->in_.onCall) view_->in_.onCall(false);
      });
      narrow->addAction(QStringLiteral("Видеозвонок"), this, [this] {
        if (view_->in_.onCall) view_->in_.onCall(true);
      });
      narrow->addAction(QStringLiteral("Панель собеседника"), this,
                        [this] { toggleContactPanel(); });
    }
    narrow->addAction(QStringLiteral("Поиск по чату (Ctrl+F)"), this, [this] { openSearch(); });
    narrow->addAction(QStringLiteral("Вложения чата"), this, [this] {
      if (!busy_) mediaPart_->openAttachments();
    });
    if (room().group)
      narrow->addAction(QStringLiteral("Участники"), this, [this] { openProfile(); })
          ->setEnabled(!busy_);
    if (notificationChannel())
      narrow->addAction(QStringLiteral("Уведомления канала"), this,
                        [this] { channelNotifications(); });
    if (view_->in_.onManageHistory)
      narrow->addAction(QStringLiteral("Очистить историю…"), this, [this] {
        if (view_->in_.onManageHistory) view_->in_.onManageHistory();
      });
  });
  narrowMenu_->setMenu(narrow);
  row->addWidget(narrowMenu_);
  // An empty gap of 52 pixels at the right end of the header. refreshHeader() shows it when the
  // view has a channel name, which moves the actions to the left.
  channelGap_ = new QWidget(header);
  channelGap_->setFixedWidth(52);
  row->addWidget(channelGap_);
  return header;
}

// Watches the header without consuming anything: the base class returns false, so the header still
// handles the event. Clicks on the title and subtitle arrive here too, since a plain label passes
// mouse events on to its parent, while an enabled button keeps its own.
bool OrvoChatState::eventFilter(QObject* watched, QEvent* event) {
  if (watched == header_) {
    // The widget already has its new size when the resize event is delivered, so refreshHeader()
    // can read width() directly.
    if (event->type() == QEvent::Resize) refreshHeader();
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      // A one-to-one chat toggles its contact panel; any other chat opens its details.
      if (hasContactPanel()) {
        // Toggling the panel is allowed while busy; opening the details is not.
        toggleContactPanel();
      } else if (!busy_) {
        openProfile();
      }
    }
  }
  return QObject::eventFilter(watched, event);
}

// Chooses the header's form from its current width. At 439 the menu is shown, at 440 the row of
// buttons, and from 540 the call button also has a caption. At 500, for example, the row is
// visible but the call button is just an icon. Runs from refresh(), layoutWidth() and the header's
// resize.
void OrvoChatState::refreshHeader() {
  if (!header_) return;
  const Room& r = room();
  const OrvoChat::Inputs& in = view_->in_;
  const int w = header_->width();
  const bool wide = w >= 440;
  wideActions_->setVisible(wide);
  narrowMenu_->setVisible(!wide);
  // Without a call callback there is nothing to start, so the button disappears instead of being
  // disabled.
  callButton_->setVisible(bool(in.onCall));
  panelToggle_->setVisible(hasContactPanel());
  callButton_->setToolButtonStyle(w >= 540 ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
  callButton_->setText(w >= 540 ? QStringLiteral("Звонок") : QString());
  // setChecked() does not emit clicked, so this correction cannot toggle the panel again.
  panelToggle_->setChecked(contactPanelOpen());
  // Member details are offered for groups, but not when the view shows a named channel.
  membersButton_->setVisible(r.group && !in.channelName);
  membersButton_->setEnabled(!busy_);
  settingsButton_->setVisible(bool(in.onManageHistory));
  channelGap_->setVisible(in.channelName.has_value());
  const auto channel = notificationChannel();
  bellButton_->setVisible(channel.has_value());
  if (channel && session()) {
    // The pair from notificationChannel() identifies the channel to the session. Only the mode
    // "off" changes the icon; other modes share the ordinary bell.
    const bool off = session()->channelNotificationMode(channel->first, channel->second) ==
                     QStringLiteral("off");
    bellButton_->setIcon(
        ui::Icons::icon(off ? QStringLiteral("notifications_off") : QStringLiteral("notifications"),
                        ui::Theme::scheme().onSurfaceVariant));
    // Stored as a dynamic property so that the muted state can be read from the widget without
    // comparing icons.
    bellButton_->setProperty("off", off);
  }
}

// The size is adjusted before the move because the position depends on it. In a view 800 wide, a
// notice 200 wide lands at x = 300, with its lower edge 16 pixels above the bottom. raise() puts
// it over the contact panel, and start() gives it a fresh four seconds even if another notice was
// still showing.
void OrvoChatState::showNotice(const QString& text) {
  notice_->setText(text);
  notice_->adjustSize();
  notice_->move((view_->width() - notice_->width()) / 2, view_->height() - notice_->height() - 16);
  notice_->show();
  notice_->raise();
  noticeTimer_->start();
}

// A hidden label keeps its old text, so visibility decides: once the timer has hidden the notice,
// the result is an empty string.
QString OrvoChatState::notice() const { return notice_->isVisible() ? notice_->text() : QString(); }

// The panel is placed first because that fixes the column's width, on which the header's width and
// therefore its form depend. The argument is just remembered; placement reads the size of the
// view.
void OrvoChatState::layoutWidth(int width) {
  lastWidth_ = width;
  placeContactPanel();
  refreshHeader();
}

// Sets the geometry of the chat column and the contact panel by hand. From 600 pixels the two
// stand side by side; below that the panel lies over a column of full width. Called on size
// changes, on toggling and at the end of refresh(), so repeated calls must be harmless.
void OrvoChatState::placeContactPanel() {
  const int w = view_->width(), h = view_->height();
  const bool has = hasContactPanel();
  contactPanel_->setVisible(has);
  const bool open = has && contactPanelOpen();
  // Called on a real change only, because this method runs far more often than the panel is opened
  // or closed.
  if (contactPanel_->isOpen() != open) contactPanel_->setOpen(open);
  if (w >= 600) {
    // Takes 38 percent of the width, at most 246. A view of 620 gives 235: with the panel open the
    // column gets 620 - 242 = 378 and the panel starts at 385, leaving a gap of 7. At 1000 the
    // limit applies and the column gets 747.
    const int panelW = static_cast<int>(std::min(246.0, 0.38 * w));
    contactPanel_->setPanelWidth(panelW);
    // Besides an open panel, one that still reports reserved() keeps its space, so the column does
    // not widen under it too early.
    const int reserved = has && (open || contactPanel_->reserved()) ? panelW + 7 : 0;
    column_->setGeometry(0, 0, w - reserved, h);
    contactPanel_->setGeometry(w - panelW, 0, panelW, h);
  } else {
    // As an overlay the panel may take 72 percent, again at most 246. A view of 310 gives 223, so
    // 87 pixels of the chat stay uncovered on the left.
    const int panelW = static_cast<int>(std::min(246.0, 0.72 * w));
    contactPanel_->setPanelWidth(panelW);
    column_->setGeometry(0, 0, w, h);
    // Leaves the lowest 82 pixels of the chat uncovered by the panel. The lower bound of 0
    // prevents a negative height in a very low view.
    contactPanel_->setGeometry(w - panelW, 0, panelW, std::max(0, h - 82));
  }
  // Raising the panel would cover a visible notice, so the notice is raised after it.
  contactPanel_->raise();
  if (notice_->isVisible()) notice_->raise();
}

// The panel needs a single conversation partner and a room already joined, so an invitation has
// none. This one condition also decides the toggle button and what a click on the header does.
bool OrvoChatState::hasContactPanel() const {
  return oneToOne() && !room().server && room().membership == Membership::join;
}

// The panel's rows act through the chat view: its gallery, links, saved
// messages and common groups; calls only once the shell gives a call entry.
void OrvoChatState::refreshContactContent() {
  if (!contactContent_) return;
  ContactPanel::Inputs in;
  in.session = session();
  in.room = room();
  // onClose may only close: the check keeps a late call from opening the panel again, since the
  // method used is a toggle.
  in.onClose = [this] {
    if (contactPanelOpen()) toggleContactPanel();
  };
  // Copied as it is; an empty function means that no calls are available.
  in.call = view_->in_.onCall;
  in.onFullProfile = [this] { openProfile(); };
  in.onAttachments = [this](const QString& kind) {
    if (!busy_) mediaPart_->openAttachments(kind);
  };
  in.onLinks = [this] { openSharedLinks(); };
  in.onSaved = [this] { openSavedMessages(); };
  in.onCommonGroups = [this] { openCommonGroups(); };
  contactContent_->setInputs(std::move(in));
}

// The new state is computed first, then kept both here and in the session. The panel is placed at
// once, refresh() brings the rest of the view in line, and loadOpenContact() runs last so that it
// sees the new state.
void OrvoChatState::toggleContactPanel() {
  const bool open = !contactPanelOpen();
  contactPanelOpen_ = open;
  if (session()) session()->setContactPanelOpen(open);
  placeContactPanel();
  refresh();
  loadOpenContact();
}

void OrvoChatState::edit(const ChatMessage& message) { composerPart_->edit(message); }

void OrvoChatState::finishEdit() { composerPart_->finishEdit(); }

// The reply target stays fixed while an operation runs. Otherwise it is dropped, and refresh()
// hides the bar.
void OrvoChatState::cancelReply() {
  if (busy_) return;
  replyTo_.reset();
  refresh();
}

// The strings are taken by value because a coroutine can outlive its caller's arguments. The view
// and the session may both vanish during the wait, so they are held in QPointers. Without a
// session it ends silently; a failure is not passed on but shown as a notice, provided the view
// still exists and is alive.
QCoro::Task<> OrvoChatState::toggleReaction(QString eventId, QString emoji, bool active) {
  QPointer<OrvoChatState> self(this);
  QPointer<OrvoSession> s = session();
  if (!s) co_return;
  try {
    co_await s->react(room(), eventId, emoji, active);
  } catch (...) {
    if (self && self->alive()) self->showNotice(QStringLiteral("Не удалось изменить реакцию."));
  }
}

// Brings the widgets in line with the current state and can be called after any change. An
// invitation takes precedence over missing encryption, so an invitation to an unencrypted room
// shows the invitation, not the waiting line. Once detached it does nothing.
void OrvoChatState::refresh() {
  if (detached_) return;
  const Room& r = room();
  const OrvoChat::Inputs& in = view_->in_;
  OrvoSession* s = session();
  QWidget* screen = r.membership == Membership::invite ? invitation_
                    : !r.encrypted                     ? waiting_
                                                       : conversation_;
  if (screens_->currentWidget() != screen) screens_->setCurrentWidget(screen);
  if (screen == invitation_) {
    for (auto* b : invitationButtons_) b->setEnabled(!busy_);
    invitationStatus_->setText(status_.value_or(QString()));
    invitationStatus_->setVisible(status_.has_value());
    // The conversation's widgets are not visible on this screen, so their update is skipped. They
    // catch up on the first refresh() after joining.
    return;
  }
  if (screen != conversation_) return;

  // Header.
  const QString chatTitle = s ? s->roomTitle(r) : r.name;
  // In a channel the header shows "# " and the channel's name, while the avatar below keeps the
  // name of the room.
  title_->setText(in.channelName ? QStringLiteral("# ") + *in.channelName : chatTitle);
  avatar_->setShownName(chatTitle);
  // The room's own picture wins; the contact's photo is a fallback. If neither exists the avatar
  // receives an empty optional.
  std::optional<QByteArray> photo = r.avatar;
  if (!photo && s)
    if (const auto contact = s->contact(r)) photo = contact->photo;
  avatar_->setPhoto(photo);
  subtitle_->setText(r.group ? QString::number(r.members) + QStringLiteral(" · Участники")
                             : chatStatus());
  subtitle_->setVisible(!subtitle_->text().isEmpty());
  refreshHeader();

  refreshPinnedBar();
  refreshSearch();
  selectionBar_->setVisible(!selected_.isEmpty());
  selectionActions_->setEnabled(!busy_);
  selectionTitle_->setText(QStringLiteral("Выбрано сообщений: ") +
                           QString::number(selected_.size()));
  progress_->setVisible(busy_);

  // A loaded history counts even if it has no messages. The load button therefore appears only
  // when nothing has been loaded and nothing is running.
  const bool showTimeline = history_.has_value() || busy_;
  timeline_->setVisible(showTimeline);
  loadButton_->setVisible(!showTimeline);
  refreshTimeline();

  // Jump controls.
  const int unread = s ? s->unread(r) : 0;
  latestButton_->setVisible(showLatest_);
  latestBadge_->setVisible(unread > 0);
  // 99 is shown as it is, 100 and more as "99+". The size is adjusted afterwards because no layout
  // manages the badge.
  latestBadge_->setText(unread > 99 ? QStringLiteral("99+") : QString::number(unread));
  latestBadge_->adjustSize();
  // The pending flag keeps the button visible even when the session no longer reports an unread
  // mention; the unread button works the same way.
  mentionButton_->setVisible(pendingMention_ || (s && s->firstMention(r)));
  unreadButton_->setVisible(pendingUnread_ || (s && s->firstUnread(r)));

  refreshQueued();

  // Status line.
  QString statusText;
  // One line for three sources, the most immediate first: a delivery in progress, then a waiting
  // retry, then the stored status. status_ is not lost when another text covers it.
  if (composerPart_->delivering()) {
    statusText = QStringLiteral("Отправка…");
  } else if (s && s->retryPending(r)) {
    statusText = QStringLiteral("В очереди · повторим отправку после восстановления связи");
  } else if (status_) {
    statusText = *status_;
  }
  statusRow_->setVisible(!statusText.isEmpty());
  statusLabel_->setText(statusText);
  // Removes the handler from the previous refresh(). Without this the connections would add up,
  // and one click would run the action several times or run an outdated one.
  statusButton_->disconnect();
  statusButton_->setVisible(false);
  // At most one action is offered, in this order: changed trust, confirming one's own device,
  // sending again. The button lies inside statusRow_, so it can be seen only when there is a
  // status text.
  if (!busy_) {
    if (trustChanged_) {
      statusButton_->setText(r.group ? QStringLiteral("Участники")
                                     : QStringLiteral("Сверить ключ"));
      statusButton_->setVisible(true);
      statusButton_->setEnabled(true);
      if (r.group) {
        QObject::connect(statusButton_, &QPushButton::clicked, this, [this] { openProfile(); });
      } else {
        QObject::connect(statusButton_, &QPushButton::clicked, this, [this] { verify(); });
      }
    } else if (confirmOwnDevice_) {
      statusButton_->setText(QStringLiteral("Мои устройства"));
      statusButton_->setVisible(true);
      const auto& open = ShellDialogs::instance().accountSecurity;
      statusButton_->setEnabled(bool(open));
      if (open)
        QObject::connect(statusButton_, &QPushButton::clicked, this, [this] {
          // Looked up again on the click, because the opener may have been replaced or removed
          // since this refresh().
          if (const auto& opener = ShellDialogs::instance().accountSecurity)
            opener(view_, session());
        });
    } else if (s && s->hasPendingText(r) && !composerPart_->text().trimmed().isEmpty() &&
               !statusText.isEmpty()) {
      statusButton_->setText(QStringLiteral("Повторить"));
      statusButton_->setVisible(true);
      statusButton_->setEnabled(true);
      QObject::connect(statusButton_, &QPushButton::clicked, this,
                       [this] { composerPart_->send(); });
    }
  }

  editBar_->setVisible(editing_.has_value());
  editCancel_->setEnabled(!busy_);
  // Editing hides the reply bar but leaves replyTo_ untouched here, so the bar can return once
  // editing has ended.
  replyBar_->setVisible(!editing_ && replyTo_.has_value());
  replyCancel_->setEnabled(!busy_);
  if (replyTo_) {
    const QString q = quote(replyTo_);
    // simplified() turns line breaks and runs of spaces into single spaces, so the quote fits on
    // one line. At a width of 600 it may use 520 pixels; at 100 the lower bound of 40 applies.
    replyQuote_->setText(replyQuote_->fontMetrics().elidedText(
        q.simplified(), Qt::ElideRight, std::max(40, conversation_->width() - 80)));
  }

  // Writing needs the room's permission and a contact that is not blocked. Without a session the
  // contact counts as not blocked.
  const bool mayWrite = r.canPost && !(s && s->contactBlocked(r));
  composer_->setVisible(mayWrite);
  readOnly_->setVisible(!mayWrite);
  composerPart_->refresh();
  mediaPart_->refresh();
  // Comes last because a change of membership or room can make the contact panel appear or
  // disappear.
  placeContactPanel();
}

// Rebuilds the rows only if something visible has changed, judged by a signature of transaction,
// state letter and busy flag. A text "a" being sent and a text "b" waiting give "as|bq|-" when
// nothing is busy. The text itself is not part of it, so anything new that a row displays or
// depends on has to be added to the signature.
void OrvoChatState::refreshQueued() {
  OrvoSession* s = session();
  const QList<PendingText> texts =
      s && s->hasPendingText(room()) ? s->pendingDeliveries(room()) : QList<PendingText>();
  QString signature;
  for (const auto& t : texts)
    signature += t.transaction +
                 QLatin1Char(t.sending  ? 's'
                             : t.failed ? 'f'
                             : t.retry  ? 'r'
                                        : 'q') +
                 QLatin1Char('|');
  signature += busy_ ? QLatin1Char('b') : QLatin1Char('-');
  // Set before the early return, so the visibility is right even when the rows are kept.
  queued_->setVisible(!texts.isEmpty());
  if (signature == queuedShown_) return;
  queuedShown_ = signature;
  // takeAt() hands over the layout item, which must be deleted here. The row's widget is deleted
  // later instead, because refresh() may have been called from a click on a button in that very
  // row.
  while (auto* item = queuedRows_->takeAt(0)) {
    if (auto* w = item->widget()) w->deleteLater();
    delete item;
  }
  const auto& scheme = ui::Theme::scheme();
  for (qsizetype i = 0; i < texts.size(); ++i) {
    const PendingText& t = texts[i];
    // Has no parent yet; adding it to queuedRows_ at the end of the loop gives it one.
    auto* row = new QWidget();
    row->setObjectName(QStringLiteral("queuedText"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* icon = plainLabel(QString(), row);
    icon->setPixmap(
        ui::Icons::icon(t.sending ? QStringLiteral("upload") : QStringLiteral("schedule"),
                        scheme.onSurfaceVariant, 16)
            .pixmap(16, 16));
    h->addWidget(icon);
    auto* text = plainLabel(QString(), row, "queuedBody");
    text->setMinimumWidth(10);
    text->setText(text->fontMetrics().elidedText(t.text.simplified(), Qt::ElideRight, 260));
    h->addWidget(text, 1);
    // Tests the states in the same order as the signature, so a change of the wording shown also
    // changes the signature.
    const QString state = t.sending ? QStringLiteral("Отправка…")
                          : t.failed ? QStringLiteral("Требуется повтор отправки")
                          : t.retry ? QStringLiteral("Ожидает повторной отправки")
                                    : QStringLiteral("В очереди");
    auto* stateLabel = plainLabel(state, row, "queuedState");
    stateLabel->setStyleSheet(QStringLiteral("color:%1;").arg(scheme.onSurfaceVariant.name()));
    h->addWidget(stateLabel);
    auto* again = iconButton("send", QStringLiteral("Отправить повторно"), "sendAgain", row);
    // Only the first text can be sent again by hand, which keeps the queue in order.
    again->setEnabled(i == 0 && !busy_ && !t.sending);
    QObject::connect(again, &QToolButton::clicked, this,
                     [this, txn = t.transaction] { composerPart_->deliverText(txn); });
    h->addWidget(again);
    auto* remove = iconButton("close", QStringLiteral("Убрать из очереди"), "removeQueued", row);
    // A text already on its way can no longer be withdrawn. Unlike sending again, removal is open
    // to any other row and does not depend on busy_.
    remove->setEnabled(!t.sending);
    const QString txn = t.transaction;
    QObject::connect(remove, &QToolButton::clicked, this, [this, txn] {
      // The session is looked up at the time of the click. The refresh() that follows finds a
      // different signature if the text is gone and rebuilds the rows.
      if (session()) session()->cancelPendingText(room(), txn);
      refresh();
    });
    h->addWidget(remove);
    queuedRows_->addWidget(row);
  }
}

}  // namespace kiv
