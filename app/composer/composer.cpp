/*
 * Runs the message input row of one chat: the text field, its buttons, the strip of mention
 * suggestions and the sending of text. A change in the field is first cut to the length limit,
 * then stored as the room's draft and searched for a mention before the caret, which decides what
 * the strip offers. Sending first places the text in the session's queue and then delivers it from
 * there, while an edit replaces the field's content and puts the earlier text back when it ends.
 * The chat's busy, editing and reply state steers nearly every step, and attach() must follow
 * construction to load the draft and start saving it.
 */
#include "composer/composer.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>

#include "chat/orvo_chat.h"
#include "composer/attachments.h"
#include "composer/graphemes.h"
#include "composer/host_calls.h"
#include "session/orvo_session.h"
#include "session/session_errors.h"
#include "ui/icons.h"
#include "ui/text_runs.h"
#include "ui/theme.h"

namespace kiv {

namespace {

// The button shows an icon without text, so the tip also serves as its accessible name. The filled
// style's 18 px radius is half of the fixed 36 px side, which makes a circle.
QToolButton* roundButton(const char* icon, const QString& tip, const char* name, QWidget* parent,
                         bool filled = false) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  const auto& scheme = ui::Theme::scheme();
  b->setIcon(ui::Icons::icon(QString::fromLatin1(icon),
                             filled ? scheme.onPrimary : scheme.onSurfaceVariant));
  b->setToolTip(tip);
  b->setAccessibleName(tip);
  b->setAutoRaise(!filled);
  b->setFixedSize(36, 36);
  if (filled)
    b->setStyleSheet(QStringLiteral("QToolButton{background:%1;border-radius:18px;}"
                                    "QToolButton:disabled{background:%2;}")
                         .arg(scheme.primary.name(), scheme.surfaceContainerHigh.name()));
  return b;
}

void setTip(QToolButton* b, const QString& tip) {
  b->setToolTip(tip);
  b->setAccessibleName(tip);
}

}  // namespace

// Builds the widgets and connects their actions, but leaves draft saving to attach(), so nothing
// typed or set before that call is stored by a signal. The chat is the QObject parent and
// therefore destroys the composer.
Composer::Composer(OrvoChatState* chat, QWidget* attachments, QWidget* strip, QWidget* row)
    : QObject(chat), chat_(chat), strip_(strip), row_(row) {
  const auto& scheme = ui::Theme::scheme();
  attachments_ = new AttachmentQueue(chat, attachments);

  strip_->setObjectName(QStringLiteral("mentionStrip"));
  strip_->setFixedHeight(44);
  chips_ = new QHBoxLayout(strip_);
  chips_->setContentsMargins(12, 4, 12, 4);
  chips_->setSpacing(6);
  // The stretch goes in first and the chips are inserted at 0, 1, 2 and so on, ahead of it, which
  // keeps them packed to the left in list order.
  chips_->addStretch(1);
  for (int i = 0; i < kMaxSuggestions; ++i) {
    auto* chip = new QPushButton(strip_);
    chip->setObjectName(QStringLiteral("mentionChip"));
    chip->setIcon(ui::Icons::icon(QStringLiteral("alternate_email"), scheme.primary, 16));
    // Clicking a chip must not take keyboard focus from the text field.
    chip->setFocusPolicy(Qt::NoFocus);
    chip->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;border:1px solid %3;"
                                       "border-radius:14px;padding:4px 12px;}")
                            .arg(scheme.surfaceContainerHigh.name(), scheme.onSurface.name(),
                                 scheme.outlineVariant.name()));
    connect(chip, &QPushButton::clicked, this, [this, i] {
      // The chip looks its candidate up by position at click time, because rebuildStrip() reuses
      // the same buttons for changing lists. The bounds check covers a chip with no current
      // candidate.
      if (i < shownCandidates_.size()) chooseSuggestion(shownCandidates_[i]);
    });
    chip->hide();
    chips_->insertWidget(i, chip);
    chipButtons_.push_back(chip);
  }
  strip_->setVisible(false);

  auto* h = new QHBoxLayout(row_);
  h->setContentsMargins(12, 6, 12, 10);
  h->setSpacing(4);
  attach_ =
      roundButton("attach_file", QStringLiteral("Прикрепить фото или файл"), "attachButton", row_);
  h->addWidget(attach_, 0, Qt::AlignBottom);

  field_ = new QPlainTextEdit(row_);
  field_->setObjectName(QStringLiteral("composerText"));
  field_->setPlaceholderText(QStringLiteral("Сообщение"));
  field_->setAccessibleName(QStringLiteral("Сообщение"));
  field_->setTabChangesFocus(true);
  field_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  field_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  field_->setFont(ui::Theme::font(14));
  field_->setStyleSheet(QStringLiteral("QPlainTextEdit{background:%1;border-radius:18px;"
                                       "padding:4px 10px;border:none;}")
                            .arg(scheme.surfaceContainerHigh.name()));
  // The filter sees key presses before the editor does, which lets composerKey() replace Enter,
  // Ctrl+V and others.
  field_->installEventFilter(this);
  h->addWidget(field_, 1);

  menu_ = roundButton("more_vert", QStringLiteral("Вложения и эмодзи"), "composerMenu", row_);
  menu_->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(menu_);
  QAction* pick = menu->addAction(QStringLiteral("Прикрепить фото или файл"));
  pick->setObjectName("menuAttach");
  connect(pick, &QAction::triggered, this, [this] { attachments_->pickAttachment(); });
  connect(attach_, &QToolButton::clicked, this, [this] { attachments_->pickAttachment(); });
  menuPicker_ = menu->addAction(QStringLiteral("Эмодзи и GIF"));
  menuPicker_->setObjectName("menuPicker");
  connect(menuPicker_, &QAction::triggered, this, [this] { openComposerPicker(); });
  menuVoice_ = menu->addAction(QStringLiteral("Записать голосовое"));
  menuVoice_->setObjectName("menuVoice");
  connect(menuVoice_, &QAction::triggered, this, [this] { toggleVoiceNote(); });
  menu_->setMenu(menu);
  h->addWidget(menu_, 0, Qt::AlignBottom);
  picker_ = roundButton("mood", QStringLiteral("Эмодзи и GIF"), "pickerButton", row_);
  connect(picker_, &QToolButton::clicked, this, [this] { openComposerPicker(); });
  h->addWidget(picker_, 0, Qt::AlignBottom);

  cancelVoice_ = roundButton("close", QStringLiteral("Отменить запись"), "cancelVoiceNote", row_);
  connect(cancelVoice_, &QToolButton::clicked, this, [this] { cancelVoiceNote(); });
  h->addWidget(cancelVoice_, 0, Qt::AlignBottom);
  voice_ = roundButton("mic", QStringLiteral("Записать голосовое"), "voiceButton", row_);
  connect(voice_, &QToolButton::clicked, this, [this] { toggleVoiceNote(); });
  h->addWidget(voice_, 0, Qt::AlignBottom);
  voiceTimer_ = new QTimer(this);
  voiceTimer_->setSingleShot(true);
  voiceTimer_->setInterval(std::chrono::seconds(60));
  // Reaching 60 seconds brings up a notice and nothing more here; recording_ keeps its value until
  // the user sends or cancels.
  connect(voiceTimer_, &QTimer::timeout, this, [this] {
    if (chat_->alive())
      chat_->showNotice(QStringLiteral("Записано 60 секунд. Можно отправить или отменить."));
  });

  send_ = roundButton("arrow_upward", QStringLiteral("Отправить"), "sendButton", row_, true);
  h->addWidget(send_, 0, Qt::AlignBottom);

  connect(send_, &QToolButton::clicked, this, [this] { send(); });
  // Connected before the draft handler in attach(), and Qt calls slots in connection order, so
  // overlong input is trimmed before it is stored. Changes made under settingText_ are skipped
  // because the code that sets the flag calls fitHeight() itself.
  connect(field_, &QPlainTextEdit::textChanged, this, [this] {
    if (settingText_) return;
    keepWithinLimit();
    fitHeight();
  });
  fitHeight();
}

// The @ must stand at the start or after a character that is not a letter, digit, underscore or
// another @. So "hi @an" captures "an", while "mail@an" does not match. A bare @ captures an empty
// string, which still counts as a query.
const QRegularExpression& Composer::mentionPattern() {
  static const QRegularExpression pattern(
      QStringLiteral(R"((?:^|[^\p{L}\p{N}_@])@([\p{L}\p{N}._=:\-]{0,48})$)"),
      QRegularExpression::UseUnicodePropertiesOption);
  return pattern;
}

// Looks at the text left of the caret and returns nothing if the caret lies outside the text. For
// "hi @An" with the caret at 6, the capture is "An", the query "an", and the @ sits at 6 - 2 - 1 =
// 3.
std::optional<Composer::MentionQuery> Composer::mentionQueryOf(const QString& text, int caret) {
  if (caret < 0 || caret > text.size()) return std::nullopt;
  const auto match = mentionPattern().match(QStringView(text).left(caret));
  if (!match.hasMatch()) return std::nullopt;
  const QString group = match.captured(1);
  // The position uses the size of the captured text, not of the lowercased one, since changing
  // case can change a string's length.
  return MentionQuery{caret, group.toLower(), caret - int(group.size()) - 1};
}

// Turns each run of characters other than letters, digits and underscores into one hyphen, then
// strips hyphens at the ends: "Night Shift!" becomes "Night-Shift-" and finally "night-shift". A
// name with none of the kept characters gives an empty slug.
QString Composer::roleSlug(const QString& name) {
  static const QRegularExpression others(QStringLiteral(R"([^\p{L}\p{N}_]+)"),
                                         QRegularExpression::UseUnicodePropertiesOption);
  static const QRegularExpression edges(QStringLiteral("^-+|-+$"));
  QString slug = name.trimmed();
  slug.replace(others, QStringLiteral("-"));
  slug.replace(edges, QString());
  return slug.toLower();
}

QString Composer::text() const { return field_->toPlainText(); }

// Replaces the whole text with the signal handlers muted, because setPlainText() reports a change
// before the caret is in place. Height, draft and mention query are then updated once, from the
// final text and caret. A caret outside the text is clamped.
void Composer::setText(const QString& text, int caret) {
  settingText_ = true;
  field_->setPlainText(text);
  QTextCursor c = field_->textCursor();
  c.setPosition(std::clamp(caret, 0, int(text.size())));
  field_->setTextCursor(c);
  settingText_ = false;
  fitHeight();
  rememberDraft();
}

// The stored draft is loaded before the saving handlers are connected, so loading does not write
// it back. Call this once: a second call would connect the handlers again and run them twice per
// change.
void Composer::attach() {
  if (OrvoSession* s = chat_->session()) {
    const QString draft = s->draft(chat_->room());
    settingText_ = true;
    field_->setPlainText(draft);
    field_->moveCursor(QTextCursor::End);
    settingText_ = false;
    fitHeight();
  }
  connect(field_, &QPlainTextEdit::textChanged, this, [this] {
    if (!settingText_) rememberDraft();
  });
  // The mention query depends on the caret as well as the text, so moving the caret out of a
  // mention must also update the strip.
  connect(field_, &QPlainTextEdit::cursorPositionChanged, this, [this] {
    if (!settingText_) rememberDraft();
  });
  attachments_->attach();
  if (OrvoSession* s = chat_->session())
    connect(s, &OrvoSession::changes, this, [this] {
      if (chat_->alive()) attachments_->dropCompleted();
    });
  refresh();
}

// Does not consider busy_, so send() tests that separately.
bool Composer::mayWrite() const {
  OrvoSession* s = chat_->session();
  return s && chat_->room().canPost && !s->contactBlocked(chat_->room());
}

// Derives the state of the controls from the chat's state and its own recording_ flag, so call it
// after either changes.
void Composer::refresh() {
  const bool busy = chat_->busy_;
  const bool loaded = chat_->history_.has_value();
  const bool editing = chat_->editing_.has_value();
  // A row that has no width yet counts as wide. Below 380 px the attach and picker buttons give
  // way to the menu that holds the same actions.
  const bool narrow = row_->width() > 0 && row_->width() < 380;
  attach_->setVisible(!narrow);
  attach_->setEnabled(!busy && loaded && !editing);
  menu_->setVisible(narrow);
  menu_->setEnabled(!busy && loaded);
  // The loop sets all menu entries by the editing state, and later lines override two of them, so
  // the order matters: the picker stays usable during an edit, and voice also depends on
  // recording_.
  for (QAction* a : menu_->menu()->actions()) a->setEnabled(!editing);
  menuPicker_->setEnabled(true);
  picker_->setVisible(!narrow);
  picker_->setEnabled(!busy && loaded);
  menuVoice_->setEnabled(!editing && !recording_);
  cancelVoice_->setVisible(recording_);
  cancelVoice_->setEnabled(true);
  // While recording, this button is what sends the voice note, so it stays visible even in a
  // narrow row.
  voice_->setVisible(!narrow || recording_);
  voice_->setEnabled(!busy && loaded && !editing);
  // Red while the microphone records.
  voice_->setIcon(ui::Icons::icon(
      recording_ ? QStringLiteral("stop") : QStringLiteral("mic"),
      recording_ ? ui::Theme::scheme().error : ui::Theme::scheme().onSurfaceVariant));
  setTip(voice_,
         recording_ ? QStringLiteral("Отправить голосовое") : QStringLiteral("Записать голосовое"));
  field_->setEnabled(loaded);
  // Busy makes the field read-only instead of disabling it, so its text can still be selected.
  field_->setReadOnly(busy);
  const QString label = editing ? QStringLiteral("Новый текст") : QStringLiteral("Сообщение");
  field_->setPlaceholderText(label);
  field_->setAccessibleName(label);
  send_->setEnabled(!busy && loaded);
  send_->setIcon(ui::Icons::icon(editing ? QStringLiteral("check") : QStringLiteral("arrow_upward"),
                                 ui::Theme::scheme().onPrimary));
  setTip(send_, editing ? QStringLiteral("Сохранить") : QStringLiteral("Отправить"));
  rebuildStrip();
  attachments_->refresh();
}

void Composer::detach() {
  attachments_->detach();
  voiceTimer_->stop();
  // The host is told to release the microphone only if a recording was under way, and the flag
  // falls first.
  if (recording_) {
    recording_ = false;
    composer::tellHost("kiv/voice", "clearMicrophoneCheck");
  }
}

// Sums the wrapped lines of all blocks, counting a block that has no lines laid out yet as one.
// With a line spacing of 17 and a document margin of 4, two lines give 34 + 8 + 10 = 52 px.
void Composer::fitHeight() {
  // One to four visible lines.
  const QFontMetrics fm(field_->font());
  int lines = 0;
  for (QTextBlock b = field_->document()->begin(); b.isValid(); b = b.next())
    lines += std::max(1, b.layout() ? b.layout()->lineCount() : 1);
  lines = std::clamp(lines, 1, 4);
  const int h = lines * fm.lineSpacing() + 2 * int(field_->document()->documentMargin()) + 10;
  if (field_->height() != h) field_->setFixedHeight(h);
}

void Composer::keepWithinLimit() {
  const QString t = field_->toPlainText();
  // The limit counts graphemes, and each takes at least one UTF-16 unit, so a string of at most
  // kMaxText units fits without the costlier count.
  if (t.size() <= kMaxText || composer::graphemeCount(t) <= kMaxText) return;
  // Typed or dropped input beyond the limit: keep what fits before the caret.
  const int caret = field_->textCursor().position();
  const QString after = t.mid(caret);
  // Text after the caret takes its share first. If the limit were 10, with 8 graphemes before the
  // caret and 4 after, room would be 6 and the last 2 before the caret would go.
  const int room = std::max(0, kMaxText - composer::graphemeCount(after));
  const QString before = composer::firstGraphemes(QStringView(t).left(caret), room);
  setText(before + after, int(before.size()));
}

void Composer::rememberDraft() {
  OrvoSession* s = chat_->session();
  if (!s || !chat_->alive()) return;
  const QString t = text();
  // During an edit the field holds the body of a sent message, which must not overwrite the room's
  // draft.
  if (!chat_->editing_) s->setDraft(chat_->room(), t);
  const QTextCursor c = field_->textCursor();
  std::optional<MentionQuery> next;
  if (!c.hasSelection()) next = mentionQueryOf(t, c.position());
  // Most keystrokes leave the query as it was, so the strip is rebuilt just when the query
  // differs. A selection counts as no query.
  if (next != query_) {
    query_ = next;
    rebuildStrip();
  }
}

// Collects joined members other than the user, then the peer of a direct chat, then server roles,
// and returns the first kMaxSuggestions matches in that order. The match is a case-insensitive
// substring search in id or label, and an empty query matches everything.
QList<Composer::Candidate> Composer::suggestions() const {
  QList<Candidate> out;
  if (!query_ || chat_->busy_) return out;
  OrvoSession* s = chat_->session();
  if (!s) return out;
  QList<Candidate> all;
  if (chat_->group_)
    for (const auto& m : chat_->group_->members)
      if (m.joined && m.id != s->userId()) all.push_back({m.id, m.name});
  const Room& r = chat_->room();
  if (r.peer && !r.group) all.push_back({*r.peer, s->roomTitle(r)});
  for (const auto& role : chat_->serverRoles_) {
    // The role entries are untyped JSON, and reading a name that is not a string would throw, so
    // malformed entries are skipped.
    if (!role.is_object() || !role.contains("name") || !role["name"].is_string()) continue;
    const QString name = QString::fromStdString(role["name"].get<std::string>());
    if (name.trimmed().isEmpty()) continue;
    all.push_back({QStringLiteral("@роль:") + roleSlug(name), QStringLiteral("Роль · ") + name});
  }
  for (const auto& c : all) {
    if (query_->query.isEmpty() || c.id.toLower().contains(query_->query) ||
        c.label.toLower().contains(query_->query))
      out.push_back(c);
    if (out.size() == kMaxSuggestions) break;
  }
  return out;
}

void Composer::rebuildStrip() {
  const QList<Candidate> list = mayWrite() ? suggestions() : QList<Candidate>();
  QString signature;
  for (const auto& c : list) signature += c.id + QLatin1Char('\n') + c.label + QLatin1Char('\n');
  strip_->setVisible(!list.isEmpty());
  // The signature joins ids and labels, so an equal one means the chips already show this list.
  // Past this point shownCandidates_ and the chips change together, which the click handler relies
  // on.
  if (stripShown_ == signature) return;
  stripShown_ = signature;
  shownCandidates_ = list;
  // The three chips are made once; typing only changes what they say.
  for (int i = 0; i < chipButtons_.size(); ++i) {
    QPushButton* chip = chipButtons_[i];
    if (i >= list.size()) {
      chip->hide();
      continue;
    }
    const Candidate& c = list[i];
    chip->setText(chip->fontMetrics().elidedText(c.label, Qt::ElideRight, 180));
    chip->setToolTip(ui::text::plainToolTip(c.id));
    chip->setAccessibleName(c.label);
    chip->show();
  }
}

// Replaces the text from the @ to the caret. A user id is cut at its colon, while a role keeps its
// colon as part of the mention: for "hi @an" and the id "@anna:host", the result is "hi @anna "
// with the caret at 3 + 6 = 9.
void Composer::chooseSuggestion(const Candidate& candidate) {
  if (!query_) return;
  // Copy the id now: candidate refers into shownCandidates_, which setText() can replace through
  // rememberDraft() and rebuildStrip().
  QString insertion = candidate.id;
  if (!insertion.startsWith(QStringLiteral("@роль:"))) {
    const qsizetype colon = insertion.indexOf(QLatin1Char(':'));
    if (colon >= 0) insertion = insertion.left(colon);
  }
  insertion += QLatin1Char(' ');
  const QString t = text();
  const QString next = t.left(query_->at) + insertion + t.mid(query_->caret);
  // A mention that would exceed the limit is refused whole, leaving the text unchanged, since a
  // shortened one would name someone else or nobody.
  if (composer::graphemeCount(next) > kMaxText) return;
  setText(next, query_->at + int(insertion.size()));
  field_->setFocus();
}

bool Composer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && event->type() == QEvent::KeyPress)
    return composerKey(static_cast<QKeyEvent*>(event));
  return QObject::eventFilter(watched, event);
}

// Returning true swallows the key, and false passes it on to the editor. Auto-repeated presses are
// passed on, so holding Enter calls send() once.
bool Composer::composerKey(QKeyEvent* event) {
  if (event->isAutoRepeat() || !chat_->active()) return false;
  const auto mods = event->modifiers();
  const bool busy = chat_->busy_;
  switch (event->key()) {
    case Qt::Key_V:
      // Windows reports AltGr as Ctrl+Alt, so the Alt test leaves characters typed with AltGr+V to
      // the editor.
      if ((mods & Qt::ControlModifier) && !(mods & Qt::AltModifier)) {
        pasteToComposer();
        return true;
      }
      return false;
    case Qt::Key_Return:
    case Qt::Key_Enter: {
      // Enter sends, and so does any combination with Ctrl; Shift+Enter without Ctrl goes on to
      // insert a line break.
      if ((mods & Qt::ControlModifier) || !(mods & Qt::ShiftModifier)) {
        send();
        return true;
      }
      if (busy) return true;
      QTextCursor c = field_->textCursor();
      // At the limit a line break is refused unless it replaces a selection, which makes room for
      // it.
      if (!c.hasSelection() && composer::graphemeCount(text()) >= kMaxText) return true;
      c.insertText(QStringLiteral("\n"));
      field_->setTextCursor(c);
      return true;
    }
    case Qt::Key_Escape:
      if (busy) return false;
      // One press undoes one state, the edit before the reply. With neither active the key is left
      // unhandled.
      if (chat_->editing_) {
        finishEdit();
        return true;
      }
      if (chat_->replyTo_) {
        chat_->replyTo_.reset();
        chat_->refresh();
        return true;
      }
      return false;
    case Qt::Key_Up: {
      if (!text().isEmpty() || busy || chat_->editing_ || !chat_->room().canPost) return false;
      OrvoSession* s = chat_->session();
      if (!s || !chat_->history_) return false;
      // Picks the first message in history order that is the user's own, has an id and consists of
      // plain readable text.
      for (const ChatMessage& m : *chat_->history_) {
        if (m.sender == s->userId() && m.id && !m.attachment && !m.gif && !m.introduction &&
            !m.unreadable) {
          edit(m);
          return true;
        }
      }
      return false;
    }
    default:
      return false;
  }
}

void Composer::edit(const ChatMessage& message) {
  if (chat_->busy_) return;
  // When the user moves from one edit straight to another, saved_ already holds the unsent text
  // and must not be replaced by the first message's body.
  if (!saved_) saved_ = std::make_pair(text(), field_->textCursor().position());
  // Set before setText(), whose rememberDraft() call would otherwise store the message body as the
  // draft.
  chat_->editing_ = message;
  setText(message.body, int(message.body.size()));
  chat_->refresh();
  field_->setFocus();
}

void Composer::finishEdit() {
  const auto value = saved_.value_or(std::make_pair(QString(), 0));
  saved_.reset();
  // Cleared before setText(), the reverse of edit(), so that the restored text is stored as the
  // draft again.
  chat_->editing_.reset();
  setText(value.first, value.second);
  chat_->refresh();
  field_->setFocus();
}

// Takes one of two paths: an edit goes through saveEdit() under the chat's run(), and new text is
// queued and possibly delivered. An unchanged edit just closes, and an edit is refused while texts
// are still pending in the room.
QCoro::Task<> Composer::send() {
  QPointer<Composer> self(this);
  OrvoSession* s = chat_->session();
  if (chat_->busy_ || !mayWrite()) co_return;
  const QString body = text().trimmed();
  if (body.isEmpty()) co_return;
  const Room room = chat_->room();
  if (chat_->editing_ && chat_->editing_->id) {
    // A copy, because finishEdit() resets editing_ and the save outlives this point across
    // suspensions.
    const ChatMessage target = *chat_->editing_;
    if (body == target.body) {
      finishEdit();
      co_return;
    }
    if (s->hasPendingText(room)) {
      chat_->status_ = QStringLiteral("Сначала отправь или убери сообщения из очереди.");
      chat_->refresh();
      co_return;
    }
    // Made outside the co_await: the compiler mishandles temporaries there.
    QCoro::Task<> task =
        chat_->run([this, room, body, target] { return saveEdit(room, body, target); });
    co_await std::move(task);
    co_return;
  }
  if (s->pendingDeliveries(room).size() >= kMaxQueuedTexts) {
    chat_->status_ = QStringLiteral("В очереди уже 30 сообщений.");
    chat_->refresh();
    co_return;
  }
  std::optional<QString> replyTo;
  if (chat_->replyTo_) replyTo = chat_->replyTo_->id;
  // The text enters the queue before the field is emptied, so it is held in one place or the other
  // throughout. Emptying the field also clears the stored draft.
  const QString txn = s->prepareText(room, body, std::nullopt, replyTo, true);
  setText(QString(), 0);
  chat_->replyTo_.reset();
  chat_->status_.reset();
  chat_->refresh();
  const auto first = s->pendingDelivery(room);
  // Delivery starts here only if none is running and this message is first in the queue. With an
  // older message ahead, the transactions differ and the new text stays queued behind it, which
  // preserves the order.
  if (!delivering_ && first && first->transaction == txn) co_await deliverText(txn);
}

// The parameters are taken by value so that the coroutine owns them while suspended. Without a
// returned id the edit stays open with its text, and an exception passes to the caller.
QCoro::Task<> Composer::saveEdit(Room room, QString body, ChatMessage target) {
  QPointer<Composer> self(this);
  QPointer<OrvoSession> s = chat_->session();
  if (!s) co_return;
  const QString txn = s->prepareText(room, body, target.id, std::nullopt, false);
  const auto id = co_await s->sendPrepared(room, txn);
  if (id && self && chat_->alive()) {
    finishEdit();
    chat_->load();
  }
}

// delivering_ admits one delivery at a time. A failure ends up as a notice or status text instead
// of an exception, and finishing resets the flag and refreshes the chat.
QCoro::Task<> Composer::deliverText(QString transaction) {
  if (delivering_) co_return;
  QPointer<Composer> self(this);
  QPointer<OrvoSession> s = chat_->session();
  if (!s) co_return;
  const Room room = chat_->room();
  delivering_ = true;
  chat_->refresh();
  try {
    // The composer may be destroyed during this wait. The guarded pointer lives in the coroutine's
    // own frame, so it must be tested before any member is touched, in the catch branches too.
    const auto id = co_await s->sendPrepared(room, transaction);
    if (!self || !self->chat_->alive()) co_return;
    if (id) {
      lastSent_ = id;
      if (chat_->editing_) finishEdit();
      chat_->load();
    }
  } catch (const UserMessageError& e) {
    if (self && self->chat_->alive()) chat_->noteFailure(e);
  } catch (...) {
    if (self && self->chat_->alive())
      chat_->status_ = QStringLiteral("Сообщение осталось в очереди.");
  }
  if (!self || !self->chat_->alive()) co_return;
  delivering_ = false;
  chat_->refresh();
}

// Text on the clipboard wins, and an image is tried only when there is none. Nothing is pasted
// unless the field has focus.
QCoro::Task<> Composer::pasteToComposer() {
  if (chat_->busy_ || !chat_->room().canPost || !chat_->active()) co_return;
  const QString clip = QApplication::clipboard()->text();
  if (!chat_->alive() || !field_->hasFocus()) co_return;
  if (clip.isEmpty()) {
    co_await attachments_->pasteImage();
    co_return;
  }
  const QTextCursor c = field_->textCursor();
  const QString t = text();
  const QString before = t.left(c.selectionStart());
  const QString after = t.mid(c.selectionEnd());
  // The selection is about to be replaced, so it does not count against the limit. If the limit
  // were 10, with 4 graphemes before and 3 after, the first 3 of the clipboard would go in.
  const int room = std::clamp(
      kMaxText - composer::graphemeCount(before) - composer::graphemeCount(after), 0, kMaxText);
  const QString inserted = composer::firstGraphemes(clip, room);
  setText(before + inserted + after, int(before.size() + inserted.size()));
}

}  // namespace kiv
