/*
 * Lets the user edit a privacy profile of two switches and a list of excepted people, and stores
 * it through the session's directory requests. The members capture_, visible_ and exceptions_ hold
 * the state: handlers change them, then update() copies them back into the widgets. The
 * constructor builds the widgets and starts load(), and editing stays locked until that has read
 * an answer. Both requests are coroutines that may outlive the dialog, so they hold it weakly and
 * check shown() before touching it again.
 */
#include "account/chat_privacy.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "account/dialog_parts.h"
#include "session/orvo_session.h"
#include "ui/theme.h"

namespace kiv {

using account::plainLabel;

namespace {

// X11 and Wayland cannot keep a window out of screen captures, so the text
// says what the switch does here; the wish still reaches the partner.
constexpr const char* kCaptureLine =
    "Отключает пересылку в KIV у обоих участников. Собеседник, чей компьютер умеет скрывать "
    "окно от захвата экрана, увидит чат скрытым; в Linux окно от захвата не скрывается.";

// The note is a label of its own because a checkbox does not wrap its text. The returned box and
// the note both belong to parent.
QCheckBox* switchRow(const QString& title, const QString& line, QWidget* parent,
                     QVBoxLayout* layout) {
  auto* box = new QCheckBox(title, parent);
  box->setFont(ui::Theme::font(15, QFont::DemiBold));
  layout->addWidget(box);
  auto* note = plainLabel(line, parent);
  note->setFont(ui::Theme::font(12));
  layout->addWidget(note);
  return box;
}

}  // namespace

ChatPrivacyDialog::ChatPrivacyDialog(OrvoSession& session, QWidget* parent)
    : QDialog(parent), session_(&session) {
  // build() takes the heading from windowTitle(), so the title has to be set first.
  setWindowTitle(QStringLiteral("Приватность"));
  build();
  rebuildPeople();
  update();
  // A session change can alter rooms and names, so the rows are made anew. Unsaved edits survive
  // because they live in exceptions_, not in the boxes.
  connect(&session, &OrvoSession::changes, this, [this] {
    if (shown()) {
      rebuildPeople();
      update();
    }
  });
  // The task runs at once up to its first suspension and is not awaited here, so the widgets must
  // already exist.
  load(QPointer<ChatPrivacyDialog>(this));
}

ChatPrivacyDialog::~ChatPrivacyDialog() { closed_ = true; }

// The mark is set before the base call, which emits finished, so code run from that signal or
// later already sees the dialog as closed.
void ChatPrivacyDialog::done(int code) {
  closed_ = true;
  QDialog::done(code);
}

// Lists the peers of joined one-to-one rooms first, then exceptions that have no such room. If
// several rooms share a peer, the first one gives the name. With a room for A and the exceptions A
// and C, the result is A under its name and C under its id, so C can still be unchecked. Once the
// session is gone, just the exceptions remain.
QList<QPair<QString, QString>> ChatPrivacyDialog::people() const {
  QList<QPair<QString, QString>> out;
  QSet<QString> seen;
  if (session_) {
    for (const Room& room : session_->rooms()) {
      if (room.membership != Membership::join || room.saved || room.group || !room.peer) continue;
      if (seen.contains(*room.peer)) continue;
      QString name = session_->contactField(room, QStringLiteral("name"));
      // The contact's own name wins, then the profile's shown name, and the room name is the last
      // resort.
      if (name.isEmpty()) {
        const auto profile = session_->contact(room);
        if (profile && !profile->shownName.isEmpty()) name = profile->shownName;
      }
      if (name.isEmpty()) name = room.name;
      seen.insert(*room.peer);
      out.push_back({*room.peer, name});
    }
  }
  for (const QString& id : exceptions_) {
    if (seen.contains(id)) continue;
    seen.insert(id);
    out.push_back({id, id});
  }
  return out;
}

// Gives null for someone not listed. The pointer is good until the next rebuildPeople(), which
// replaces the boxes.
QCheckBox* ChatPrivacyDialog::personBox(const QString& userId) const {
  for (const auto& [id, box] : personBoxes_) {
    if (id == userId) return box;
  }
  return nullptr;
}

void ChatPrivacyDialog::build() {
  setMinimumWidth(460);
  auto* outer = new QVBoxLayout(this);
  auto* title = plainLabel(windowTitle(), this);
  title->setFont(ui::Theme::font(20, QFont::DemiBold));
  outer->addWidget(title);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* layout = new QVBoxLayout(body);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);

  captureSwitch_ = switchRow(QStringLiteral("Защитить личные чаты"),
                             QString::fromUtf8(kCaptureLine), body, layout);
  auto* line = new QFrame(body);
  line->setFrameShape(QFrame::HLine);
  layout->addWidget(line);
  visibleSwitch_ =
      switchRow(QStringLiteral("Показывать, когда я в сети"),
                QStringLiteral("Также показывает время последнего визита."), body, layout);
  peopleBox_ = new QWidget(body);
  auto* people = new QVBoxLayout(peopleBox_);
  people->setContentsMargins(0, 0, 0, 0);
  section_ = new QToolButton(peopleBox_);
  section_->setCheckable(true);
  section_->setChecked(false);
  section_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  section_->setArrowType(Qt::RightArrow);
  section_->setAutoRaise(true);
  people->addWidget(section_);
  peopleList_ = new QWidget(peopleBox_);
  peopleLayout_ = new QVBoxLayout(peopleList_);
  peopleLayout_->setContentsMargins(16, 0, 0, 0);
  peopleList_->setVisible(false);
  people->addWidget(peopleList_);
  layout->addWidget(peopleBox_);
  layout->addStretch(1);

  progress_ = account::busyBar(this);
  outer->addWidget(progress_);
  messageLabel_ = plainLabel(QString(), this);
  messageLabel_->setObjectName(QStringLiteral("message"));
  outer->addWidget(messageLabel_);
  auto* buttons = new QHBoxLayout;
  close_ = new QPushButton(QStringLiteral("Закрыть"), this);
  save_ = new QPushButton(QStringLiteral("Сохранить"), this);
  // Without this, Enter pressed elsewhere in the dialog could trigger one of the buttons.
  close_->setAutoDefault(false);
  save_->setAutoDefault(false);
  ui::setButtonKind(close_, ui::ButtonKind::text);
  ui::setButtonKind(save_, ui::ButtonKind::filled);
  buttons->addStretch(1);
  buttons->addWidget(close_);
  buttons->addWidget(save_);
  outer->addLayout(buttons);

  connect(section_, &QToolButton::toggled, this, [this](bool open) {
    section_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    peopleList_->setVisible(open);
  });
  connect(captureSwitch_, &QCheckBox::toggled, this, [this](bool on) {
    // A switch changes the state only while editing is allowed. Otherwise update() puts the stored
    // value back.
    if (loaded_ && !busy_) capture_ = on;
    update();
  });
  connect(visibleSwitch_, &QCheckBox::toggled, this, [this](bool on) {
    if (loaded_ && !busy_) visible_ = on;
    update();
  });
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);
  QPointer<ChatPrivacyDialog> self(this);
  // The connection's context is the dialog itself, so self is not null here, which save() relies
  // on.
  connect(save_, &QPushButton::clicked, this, [self] {
    if (self->loaded_ && !self->busy_) save(self);
  });
}

// Replaces the rows to match people(). New boxes start unchecked and enabled, so update() has to
// follow, as it does after the calls here.
void ChatPrivacyDialog::rebuildPeople() {
  // Old boxes live on until the event loop deletes them, so they are cut off from toggle() first,
  // and clearing the list drops the pointers to them.
  for (const auto& entry : std::as_const(personBoxes_)) entry.second->disconnect(this);
  personBoxes_.clear();
  while (QLayoutItem* item = peopleLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    // takeAt() hands over the layout item but not its widget, hence the separate deletion of both.
    delete item;
  }
  for (const auto& [id, name] : people()) {
    auto* row = new QWidget(peopleList_);
    auto* rowLayout = new QVBoxLayout(row);
    rowLayout->setContentsMargins(0, 2, 0, 2);
    rowLayout->setSpacing(0);
    auto* box = new QCheckBox(name, row);
    box->setObjectName(QStringLiteral("person"));
    box->setAccessibleName(name);
    rowLayout->addWidget(box);
    if (id != name) {
      auto* sub = plainLabel(id, row);
      sub->setFont(ui::Theme::font(12));
      sub->setContentsMargins(24, 0, 0, 0);
      rowLayout->addWidget(sub);
    }
    peopleLayout_->addWidget(row);
    row->show();
    // The handler needs its own copy, since id refers into the temporary list being looped over.
    const QString userId = id;
    connect(box, &QCheckBox::toggled, this,
            [this, userId](bool checked) { toggle(userId, checked); });
    personBoxes_.push_back({id, box});
  }
}

// Beyond the limit a new check is not stored, and update() unchecks the box again. With 200
// exceptions, checking another person changes nothing; unchecking one leaves 199 and makes room
// for one more.
void ChatPrivacyDialog::toggle(const QString& userId, bool checked) {
  if (loaded_ && !busy_) {
    if (!checked) {
      exceptions_.removeAll(userId);
    } else if (!exceptions_.contains(userId) && exceptions_.size() < kMaxExceptions) {
      exceptions_.push_back(userId);
    }
  }
  update();
}

void ChatPrivacyDialog::update() {
  const bool editable = loaded_ && !busy_;
  {
    // setChecked() emits toggled, whose handler calls update() again, so signals are blocked while
    // the state is copied into the boxes.
    const QSignalBlocker a(captureSwitch_);
    const QSignalBlocker b(visibleSwitch_);
    captureSwitch_->setChecked(capture_);
    visibleSwitch_->setChecked(visible_);
  }
  captureSwitch_->setEnabled(editable);
  visibleSwitch_->setEnabled(editable);
  peopleBox_->setVisible(!personBoxes_.isEmpty());
  // The same list means opposite things: exceptions are hidden from while the status is visible,
  // and shown to while it is not. The heading follows the switch before anything is saved.
  section_->setText(visible_ ? QStringLiteral("Скрыть от отдельных людей")
                             : QStringLiteral("Показывать отдельным людям"));
  for (const auto& [id, box] : std::as_const(personBoxes_)) {
    const QSignalBlocker quiet(box);
    box->setChecked(exceptions_.contains(id));
    box->setEnabled(editable);
  }
  progress_->setVisible(busy_);
  messageLabel_->setVisible(message_.has_value());
  messageLabel_->setText(message_.value_or(QString()));
  save_->setEnabled(editable);
}

// Called once, from the constructor. A closed session is thrown as an error so that it ends in the
// same message as a failed request.
QCoro::Task<> ChatPrivacyDialog::load(QPointer<ChatPrivacyDialog> self) {
  QPointer<OrvoSession> session = self ? self->session_ : nullptr;
  try {
    if (!session) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
    DirectoryQuery query;
    query.privacy = true;
    std::optional<Json> answer =
        co_await session->directoryRequest(QStringLiteral("profile"), query);
    // The dialog may have been closed or deleted during the await. An answer that is not an object
    // leaves loaded_ false, so default values can be neither edited nor saved over the stored
    // ones.
    if (self && self->shown() && answer && answer->is_object()) {
      self->capture_ = jsonTrue(*answer, "capture");
      self->visible_ = jsonTrue(*answer, "visible");
      auto list = answer->find("exceptions");
      if (list != answer->end() && list->is_array()) {
        for (const Json& item : *list) {
          if (!item.is_string()) continue;
          const QString id = jsonText(item);
          // Repeated ids are kept once, so that the count checked against the limit is of distinct
          // people.
          if (!self->exceptions_.contains(id)) self->exceptions_.push_back(id);
        }
      }
      self->loaded_ = true;
      // Exceptions without a chat are known only now and need rows; the update() below then checks
      // them.
      self->rebuildPeople();
    }
  } catch (...) {
    if (self && self->shown()) self->message_ = QString::fromUtf8(kLoadFailedText);
  }
  if (self && self->shown()) {
    self->busy_ = false;
    self->update();
  }
}

// Needs a live dialog that is loaded and not busy, which the click handler checks. Setting busy_
// first locks the controls and keeps a second save from starting.
QCoro::Task<> ChatPrivacyDialog::save(QPointer<ChatPrivacyDialog> self) {
  self->busy_ = true;
  self->message_.reset();
  self->update();
  QPointer<OrvoSession> session = self->session_;
  // Sends the full profile, not the differences, copied before the await: for example capture
  // true, visible false and exceptions holding A.
  Json profile = Json::object();
  profile["capture"] = self->capture_;
  profile["visible"] = self->visible_;
  Json ids = Json::array();
  for (const QString& id : std::as_const(self->exceptions_)) ids.push_back(id.toStdString());
  profile["exceptions"] = std::move(ids);
  bool saved = false;
  try {
    if (!session) throw SessionStateError(QString::fromUtf8(kSessionClosedText));
    DirectoryQuery query;
    query.privacy = true;
    query.profile = std::move(profile);
    co_await session->directoryRequest(QStringLiteral("profile"), query);
    // Reaching this line without an exception counts as success; the answer itself is not read.
    saved = true;
  } catch (...) {
    saved = false;
  }
  if (!self || !self->shown()) co_return;
  if (saved) {
    self->accept();
    co_return;
  }
  // After a failure the edits are kept and the controls unlocked, so the user can try again.
  self->busy_ = false;
  self->message_ = QString::fromUtf8(kSaveFailedText);
  self->update();
}

ChatPrivacyDialog* openChatPrivacyDialog(QWidget* parent, OrvoSession& session) {
  return account::openAccountDialog<ChatPrivacyDialog>(parent, session);
}

}  // namespace kiv
