/*
 * Builds the side panel of a chat from `in_` and the session, and keeps it current by replacing
 * the whole scrolled body. rebuild() runs from the constructor, from setInputs() and on the
 * session's changes signal, while the heading, the scroll area and the notice line stay in place.
 * Rows either call a callback in `in_` or write to the session. Those writes do not touch the
 * widgets, which catch up at the next rebuild. edit() and toggleBlock() are coroutines, so they
 * copy what they need and hold guarded pointers to objects that may be gone after a wait.
 */
#include "shell/contact_panel.h"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "session/orvo_session.h"
#include "shell/dialog_kit.h"
#include "shell/sign_in_links.h"
#include "ui/icons.h"
#include "ui/panels.h"
#include "ui/theme.h"

namespace kiv {
namespace {

// Both limits are compared with QString::size(), so they count UTF-16 units: an emoji outside the
// basic plane takes two.
constexpr int kMaxLocalName = 60;
constexpr int kMaxNote = 300;

// The button shows only an icon, so the tooltip also serves as its accessible name.
QToolButton* roundButton(const QString& icon, const QString& tooltip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setIcon(ui::Icons::icon(icon, ui::Theme::scheme().onSurface, 22));
  b->setIconSize(QSize(22, 22));
  b->setToolTip(tooltip);
  b->setAccessibleName(tooltip);
  b->setAutoRaise(true);
  b->setMinimumSize(40, 40);
  return b;
}

}  // namespace

// Each pair holds the key passed to onAttachments and the label shown on the row. The order is
// tied to kindIcons in rebuild().
const QList<std::pair<QString, QString>>& ContactPanel::attachmentKinds() {
  static const QList<std::pair<QString, QString>> kinds = {
      {QStringLiteral("image"), QStringLiteral("Фотографии")},
      {QStringLiteral("video"), QStringLiteral("Видео")},
      {QStringLiteral("file"), QStringLiteral("Файлы")},
      {QStringLiteral("audio"), QStringLiteral("Аудио")},
      {QStringLiteral("gif"), QStringLiteral("GIF")},
      {QStringLiteral("voice"), QStringLiteral("Голосовые")}};
  return kinds;
}

ContactPanel::ContactPanel(Inputs inputs, QWidget* parent)
    : QWidget(parent), in_(std::move(inputs)) {
  setObjectName(QStringLiteral("contactPanelContent"));
  const ui::ColorScheme& s = ui::Theme::scheme();
  auto* inner = new QWidget();
  auto* outer = new QVBoxLayout(inner);
  outer->setContentsMargins(10, 8, 6, 8);
  auto* top = new QHBoxLayout();
  auto* heading = plainText(QStringLiteral("О чате"), inner);
  heading->setStyleSheet(QStringLiteral("color: %1;").arg(s.onSurfaceVariant.name()));
  heading->setFont(ui::Theme::font(13, QFont::Medium));
  top->addWidget(heading, 1);
  auto* close = roundButton(QStringLiteral("close"), QStringLiteral("Закрыть профиль"), inner);
  close->setObjectName(QStringLiteral("closeContactPanel"));
  // The callback is looked up in `in_` at the click, so one replaced by setInputs() takes effect
  // without reconnecting.
  connect(close, &QToolButton::clicked, this, [this] {
    if (in_.onClose) in_.onClose();
  });
  top->addWidget(close);
  outer->addLayout(top);
  scroll_ = new QScrollArea(inner);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll_, 1);
  notice_ = plainText(QString(), inner);
  notice_->setObjectName(QStringLiteral("contactNotice"));
  notice_->setWordWrap(true);
  notice_->setStyleSheet(
      QStringLiteral("background:%1;color:%2;border-radius:8px;padding:6px 10px;")
          .arg(s.surfaceContainerHigh.name(), s.onSurface.name()));
  notice_->hide();
  outer->addWidget(notice_);
  noticeTimer_ = new QTimer(this);
  noticeTimer_->setSingleShot(true);
  connect(noticeTimer_, &QTimer::timeout, notice_, &QWidget::hide);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(new ui::GlassPanel(inner, s.surfaceContainer, 19, false, this));
  // The panel may be built without a session. It then shows the room's own name and has nothing to
  // listen to.
  if (in_.session) connect(in_.session, &OrvoSession::changes, this, &ContactPanel::rebuild);
  rebuild();
}

// The old session must be disconnected before `in_` is overwritten. Otherwise its later changes
// would still rebuild a panel that shows another session.
void ContactPanel::setInputs(Inputs inputs) {
  if (in_.session) disconnect(in_.session, nullptr, this, nullptr);
  in_ = std::move(inputs);
  if (in_.session) connect(in_.session, &OrvoSession::changes, this, &ContactPanel::rebuild);
  rebuild();
}

// Appends to the current `body_`, which must already have its layout. The action is queued so that
// it runs after the row has finished handling its click: an action may lead to rebuild(), which
// replaces the row. An empty action makes no connection.
ListRow* ContactPanel::addRow(const QString& icon, const QString& title, const QString& subtitle,
                              std::function<void()> action, bool enabled) {
  auto* row = new ListRow(icon, title, subtitle, body_);
  row->setEnabled(enabled);
  body_->layout()->addWidget(row);
  if (action) connect(row, &ListRow::clicked, this, std::move(action), Qt::QueuedConnection);
  return row;
}

// Builds a complete new body before the old one is taken out. addRow() and row() work on `body_`,
// so it is replaced first and the rows are added after it.
void ContactPanel::rebuild() {
  // On the first call there is no body yet, and the position starts at 0.
  const int scrolled = body_ ? scroll_->verticalScrollBar()->value() : 0;
  body_ = new QWidget();
  body_->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(0, 0, 4, 0);
  column->setSpacing(2);
  OrvoSession* session = in_.session;
  const Room& room = in_.room;
  // Without a session the profile is empty, both flags are false and the local name and note are
  // empty, so the code below needs no further session checks.
  const std::optional<KivProfile> profile = session ? session->contact(room) : std::nullopt;
  const QString title = session ? session->roomTitle(room) : room.name;
  const bool blocked = session && session->contactBlocked(room);
  const bool muted = session && session->muted(room);
  const QString localName =
      session ? session->contactField(room, QStringLiteral("name")) : QString();
  const QString note = session ? session->contactField(room, QStringLiteral("note")) : QString();
  const ui::ColorScheme& s = ui::Theme::scheme();

  auto* avatar = new ui::ProfileAvatar(title, profile ? profile->photo : std::nullopt, 40, body_);
  avatar->setObjectName(QStringLiteral("contactAvatar"));
  column->addWidget(avatar, 0, Qt::AlignHCenter);
  auto* name = plainText(title, body_);
  name->setObjectName(QStringLiteral("contactTitle"));
  name->setFont(ui::Theme::font(20, QFont::DemiBold));
  name->setAlignment(Qt::AlignCenter);
  name->setWordWrap(true);
  column->addWidget(name);
  if (in_.status) {
    auto* status = plainText(*in_.status, body_);
    status->setObjectName(QStringLiteral("contactStatus"));
    status->setAlignment(Qt::AlignCenter);
    status->setStyleSheet(QStringLiteral("color: %1;").arg(s.onSurfaceVariant.name()));
    column->addWidget(status);
  }
  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  auto* back =
      roundButton(QStringLiteral("chat_bubble"), QStringLiteral("Вернуться к чату"), body_);
  back->setObjectName(QStringLiteral("backToChat"));
  connect(back, &QToolButton::clicked, this, [this] {
    if (in_.onClose) in_.onClose();
  });
  actions->addWidget(back);
  // Calls show once voice exists.
  if (in_.call) {
    auto* call = roundButton(QStringLiteral("call"), QStringLiteral("Позвонить"), body_);
    call->setObjectName(QStringLiteral("callContact"));
    // A blocked contact keeps the call button in view but disabled.
    call->setEnabled(!blocked);
    connect(call, &QToolButton::clicked, this, [this] {
      // The argument is `video`, so this asks for a call without video.
      if (in_.call) in_.call(false);
    });
    actions->addWidget(call);
  }
  mute_ = roundButton(
      muted ? QStringLiteral("notifications_off") : QStringLiteral("notifications"),
      muted ? QStringLiteral("Включить уведомления") : QStringLiteral("Выключить уведомления"),
      body_);
  mute_->setObjectName(QStringLiteral("muteContact"));
  // The handlers that use this pointer run queued, when the session may already be gone, so they
  // test it first.
  QPointer<OrvoSession> guard = in_.session;
  // `room` and `muted` are copies from this rebuild, so a click asks for the opposite of the state
  // the icon shows. The call is queued because a change announced by the session would replace
  // this very button.
  connect(
      mute_, &QToolButton::clicked, this,
      [guard, room, muted] {
        if (!guard) return;
        if (muted) {
          guard->setMute(room, std::nullopt);
        } else {
          guard->setMute(room, std::nullopt, true);
        }
      },
      Qt::QueuedConnection);
  actions->addWidget(mute_);
  actions->addStretch(1);
  column->addLayout(actions);
  addRow(QStringLiteral("badge"), QStringLiteral("Полный профиль"), QString(), [this] {
    if (in_.onFullProfile) in_.onFullProfile();
  });
  // A room without a peer has no handle to show. For the same reason the share row further down is
  // added disabled.
  if (room.peer) {
    addRow(QString(), kivHandle(*room.peer), QStringLiteral("Ник KIV"), [this] {
      copy(false);
    })->setObjectName(QStringLiteral("contactHandle"));
  }
  // The bio and the note are text only: they get no action, and without a focus policy the Tab key
  // passes over them.
  if (profile && !profile->bio.isEmpty())
    addRow(QString(), profile->bio, QStringLiteral("О себе"), {})->setFocusPolicy(Qt::NoFocus);
  if (!note.isEmpty())
    addRow(QString(), note, QStringLiteral("Видно только тебе"), {})->setFocusPolicy(Qt::NoFocus);
  auto divider = [&] {
    auto* line = new QFrame(body_);
    line->setFrameShape(QFrame::HLine);
    column->addWidget(line);
  };
  divider();
  // Matched by position with attachmentKinds(): the third kind, "file", takes kindIcons[2],
  // "description". The index is not checked against the array, so a new kind needs its icon here
  // at the same place.
  static const char* kindIcons[] = {"image", "movie", "description", "audiotrack", "gif", "mic"};
  int i = 0;
  for (const auto& [kind, label] : attachmentKinds()) {
    addRow(QString::fromLatin1(kindIcons[i++]), label, QString(), [this, kind] {
      if (in_.onAttachments) in_.onAttachments(kind);
    });
  }
  addRow(QStringLiteral("link"), QStringLiteral("Ссылки"), QString(), [this] {
    if (in_.onLinks) in_.onLinks();
  });
  addRow(QStringLiteral("bookmark"), QStringLiteral("Сообщения в избранном"), QString(), [this] {
    if (in_.onSaved) in_.onSaved();
  });
  addRow(QStringLiteral("group"), QStringLiteral("Общие группы"), QString(), [this] {
    if (in_.onCommonGroups) in_.onCommonGroups();
  });
  divider();
  addRow(
      QStringLiteral("share"), QStringLiteral("Поделиться профилем"), QString(),
      [this] { copy(true); }, room.peer.has_value());
  addRow(QStringLiteral("edit"), QStringLiteral("Редактировать контакт"), QString(),
         [this] { edit(); });
  // The reset row appears when at least one of the two fields is set, and it clears both.
  if (!note.isEmpty() || !localName.isEmpty()) {
    addRow(QStringLiteral("person_remove"), QStringLiteral("Сбросить имя и заметку"), QString(),
           [guard, room] {
             if (!guard) return;
             guard->setContactField(room, QStringLiteral("name"), QString());
             guard->setContactField(room, QStringLiteral("note"), QString());
           });
  }
  // The label comes from the state at this rebuild, while toggleBlock() asks the session again at
  // the click.
  addRow(QStringLiteral("block"),
         blocked ? QStringLiteral("Разблокировать") : QStringLiteral("Заблокировать"), QString(),
         [this] { toggleBlock(); });
  // The scroll area stretches a short body to the full viewport. This stretch takes the spare
  // height and keeps the rows together at the top.
  column->addStretch(1);
  // setWidget() deletes the widget it replaces at once, so the old body is taken out first and
  // deleted later, when no handler of its children is still running.
  QWidget* old = scroll_->takeWidget();
  scroll_->setWidget(body_);
  // setWidget() turns background filling on, so it has to be switched off again after the call.
  body_->setAutoFillBackground(false);
  if (old) old->deleteLater();
  // The scroll bar clamps the value to its current range, so a position beyond the end of a
  // shorter body is harmless.
  scroll_->verticalScrollBar()->setValue(scrolled);
}

// Compares the exact title and returns the first match. Searching only `body_` leaves out the rows
// of a replaced body that still waits for deletion.
ListRow* ContactPanel::row(const QString& title) const {
  for (auto* r : body_->findChildren<ListRow*>())
    if (r->title() == title) return r;
  return nullptr;
}

QStringList ContactPanel::rowTitles() const {
  QStringList out;
  for (auto* r : body_->findChildren<ListRow*>()) out << r->title();
  return out;
}

// isHidden() reports only an explicit hide, so the text is also returned while the panel itself is
// not on screen.
QString ContactPanel::noticeText() const {
  return notice_->isHidden() ? QString() : notice_->text();
}

// Starting a running timer restarts it: a second notice after 3 seconds stays until second 7, not
// 4.
void ContactPanel::showNotice(const QString& text) {
  notice_->setText(text);
  notice_->show();
  noticeTimer_->start(4000);
}

// Copies the profile link or the bare handle. Without a peer it does nothing and shows no notice.
void ContactPanel::copy(bool link) {
  if (!in_.room.peer) return;
  QGuiApplication::clipboard()->setText(link ? kivProfileLink(*in_.room.peer)
                                             : kivHandle(*in_.room.peer));
  showNotice(link ? QStringLiteral("Ссылка KIV скопирована.") : QStringLiteral("Ник скопирован."));
}

// Keeps its own room and session, because setInputs() may switch the panel to another contact
// while the dialog is open. The values are then still saved for the contact the dialog was opened
// for.
QCoro::Task<> ContactPanel::edit() {
  QPointer<ContactPanel> self(this);
  QPointer<OrvoSession> session = in_.session;
  if (!session) co_return;
  const Room room = in_.room;
  // The dialog is a child of the panel and is destroyed with it, hence the guarded pointer.
  QPointer<ShellDialog> dialog = new ShellDialog(QStringLiteral("Настройки контакта"), 370, this);
  dialog->setObjectName(QStringLiteral("contactEdit"));
  dialog->content()->addWidget(plainText(QStringLiteral("Имя в твоём KIV"), dialog));
  auto* name = new QLineEdit(session->contactField(room, QStringLiteral("name")), dialog);
  name->setObjectName(QStringLiteral("contactLocalName"));
  name->setAccessibleName(QStringLiteral("Имя в твоём KIV"));
  limitField(name, kMaxLocalName);
  dialog->content()->addWidget(name);
  dialog->content()->addWidget(plainText(QStringLiteral("Личная заметка"), dialog));
  auto* note = new QPlainTextEdit(session->contactField(room, QStringLiteral("note")), dialog);
  note->setObjectName(QStringLiteral("contactNote"));
  note->setAccessibleName(QStringLiteral("Личная заметка"));
  note->setTabChangesFocus(true);
  note->setMaximumHeight(3 * note->fontMetrics().lineSpacing() + 14);
  // QPlainTextEdit has no length limit of its own, so overlong text is cut after each change.
  // Pasting 400 units leaves 300, or slightly fewer if a grapheme straddles the limit.
  connect(note, &QPlainTextEdit::textChanged, note, [note] {
    const QString t = note->toPlainText();
    if (t.size() <= kMaxNote) return;
    // Without the blocker, setPlainText() would call this handler again from inside itself.
    const QSignalBlocker block(note);
    note->setPlainText(cutText(t, kMaxNote));
    note->moveCursor(QTextCursor::End);
  });
  dialog->content()->addWidget(note);
  connect(dialog->addButton(QStringLiteral("Отмена")), &QPushButton::clicked, dialog,
          &QDialog::reject);
  connect(dialog->addButton(QStringLiteral("Сохранить"), true), &QPushButton::clicked, dialog,
          &QDialog::accept);
  const int result = co_await runDialog(dialog);
  // `name` and `note` are children of the dialog, so they may be read only after this check.
  if (!dialog) co_return;
  // Trimming turns a value of spaces alone into an empty one.
  const QString pendingName = name->text().trimmed();
  const QString pendingNote = note->toPlainText().trimmed();
  dialog->deleteLater();
  // The dialog is released first for either result. Nothing is written after a cancel, or if the
  // session ended while the dialog was open.
  if (result != QDialog::Accepted || !session) co_return;
  // An empty value removes the field.
  session->setContactField(room, QStringLiteral("name"), pendingName);
  session->setContactField(room, QStringLiteral("note"), pendingNote);
}

// Asks the session for the opposite of the current block state. An exception becomes a notice,
// shown only if the panel still exists after the wait; on success nothing is shown here.
QCoro::Task<> ContactPanel::toggleBlock() {
  QPointer<ContactPanel> self(this);
  QPointer<OrvoSession> session = in_.session;
  if (!session) co_return;
  const Room room = in_.room;
  bool failed = false;
  try {
    co_await session->blockContact(room, !session->contactBlocked(room));
  } catch (...) {
    failed = true;
  }
  if (failed && self) self->showNotice(QStringLiteral("Не удалось изменить блокировку."));
}

}  // namespace kiv
