/*
 * Handles the voice shortcuts and the ringtone on the application's side of the host channel. A
 * binding is one integer with the key code in the low 8 bits and modifier bits above it; 0 means
 * off. Settings are read as text from the session's voice devices, with a fallback when they do
 * not parse, and host requests go through callVoice where the answer is needed or tellVoice where
 * it is not. The picker dialog polls the host for held keys until a combination is complete, and
 * the directory dialog lists the shortcuts and can reset those that have a setting.
 */
#include "voice/voice_bindings.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include "account/dialog_parts.h"
#include "kiv/embedding/method_channel.h"
#include "session/orvo_session.h"
#include "settings/windows_desktop.h"
#include "ui/theme.h"

namespace kiv {

using embedding::Value;
using embedding::ValueList;

namespace voice {

namespace {

const std::map<int, QString>& bindingNames() {
  static const std::map<int, QString> names = [] {
    std::map<int, QString> n;
    for (int c = 48; c <= 57; ++c) n[c] = QString(QChar(c));
    for (int c = 65; c <= 90; ++c) n[c] = QString(QChar(c));
    for (int d = 0; d <= 9; ++d) n[96 + d] = QStringLiteral("Num %1").arg(d);
    for (int f = 1; f <= 24; ++f) n[111 + f] = QStringLiteral("F%1").arg(f);
    const std::pair<int, const char*> named[] = {
        {1, "Левая кнопка мыши"},
        {2, "Правая кнопка мыши"},
        {4, "Средняя кнопка мыши"},
        {5, "Боковая кнопка мыши 1"},
        {6, "Боковая кнопка мыши 2"},
        {8, "Backspace"},
        {9, "Tab"},
        {13, "Enter"},
        {27, "Esc"},
        {32, "Пробел"},
        {33, "Page Up"},
        {34, "Page Down"},
        {35, "End"},
        {36, "Home"},
        {37, "←"},
        {38, "↑"},
        {39, "→"},
        {40, "↓"},
        {45, "Insert"},
        {46, "Delete"},
        {91, "Левая Win"},
        {92, "Правая Win"},
        {160, "Левый Shift"},
        {161, "Правый Shift"},
        {162, "Левый Ctrl"},
        {163, "Правый Ctrl"},
        {164, "Левый Alt"},
        {165, "Правый Alt"},
        {186, ";"},
        {187, "="},
        {188, ","},
        {189, "-"},
        {190, "."},
        {191, "/"},
        {192, "`"},
        {219, "["},
        {220, "Обратная косая черта"},
        {221, "]"},
        {222, "'"},
    };
    for (const auto& [code, name] : named) n[code] = QString::fromUtf8(name);
    return n;
  }();
  return names;
}

QString setting(const OrvoSession& session, const char* key) {
  return session.voiceDevices().value(QString::fromLatin1(key));
}

}  // namespace

// Reads a wide integer first, so that validBinding judges the full value before it is narrowed to
// a binding. Empty or non-numeric text gives no value, and the callers choose their own fallback.
std::optional<VoiceBinding> parseBinding(const QString& text) {
  bool ok = false;
  const long long value = text.toLongLong(&ok);
  if (!ok || !validBinding(value)) return std::nullopt;
  return static_cast<VoiceBinding>(value);
}

std::optional<QString> keyName(int code) {
  const auto& names = bindingNames();
  const auto it = names.find(code);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// Left and right variants share one bit: 162 and 163 both give kCtrlBit, so a combination does not
// record the side. The 0 for other codes is how the picker tells an ordinary key from a modifier.
VoiceBinding modifierBit(int code) {
  switch (code) {
    case 162:
    case 163:
      return kCtrlBit;
    case 164:
    case 165:
      return kAltBit;
    case 160:
    case 161:
      return kShiftBit;
    case 91:
    case 92:
      return kWinBit;
    default:
      return 0;
  }
}

// Sends one request to the host and suspends until it answers, for ten seconds at most. No
// messenger, no answer in time and a response that is neither success nor error all give a default
// HostReply, so callers must check the kind of the reply.
QCoro::Task<HostReply> callVoice(std::string method, Value argument) {
  embedding::Messenger* messenger = WindowsDesktop::messenger();
  if (!messenger) co_return HostReply{};
  // Shared with the callback, which may run after this coroutine has timed out and finished; a
  // late answer then still has a live object to write to.
  auto wait = std::make_shared<HostWait>();
  embedding::MethodChannel(*messenger, kVoiceChannel)
      .invokeMethod(method, argument, [wait](const embedding::MethodResponse& response) {
        if (wait->done) return;
        wait->done = true;
        if (response.isSuccess()) {
          wait->reply.kind = HostReply::Kind::value;
          wait->reply.value = response.value;
        } else if (response.isError()) {
          wait->reply.kind = HostReply::Kind::error;
          wait->reply.code = response.errorCode;
          wait->reply.message = response.errorMessage;
        }
        emit wait->answered();
      });
  // The callback may have run already, inside invokeMethod. Its signal would then have been
  // emitted before anyone listened, and waiting here would last the full ten seconds.
  if (!wait->done) co_await qCoro(wait.get(), &HostWait::answered, std::chrono::seconds(10));
  co_return wait->done ? wait->reply : HostReply{};
}

void tellVoice(const std::string& method, const Value& argument) {
  if (embedding::Messenger* messenger = WindowsDesktop::messenger())
    embedding::MethodChannel(*messenger, kVoiceChannel).invokeMethod(method, argument);
}

}  // namespace voice

bool pushToTalkEnabled(const OrvoSession& session) {
  return voice::setting(session, voice::kPttEnabled) == QStringLiteral("on");
}

VoiceBinding pushToTalkKey(const OrvoSession& session) {
  return voice::parseBinding(voice::setting(session, voice::kPttKey))
      .value_or(voice::kDefaultPushToTalkKey);
}

// Here an unset or unreadable setting means off, while pushToTalkKey falls back to a default key.
VoiceBinding voiceShortcut(const OrvoSession& session, const QString& settingsKey) {
  return voice::parseBinding(session.voiceDevices().value(settingsKey)).value_or(0);
}

// Tells the host the effective push-to-talk key and saves nothing itself. An omitted argument is
// taken from the settings, and off is sent as 0 whatever the key: enabled false with key 65 sends
// 0. An error and a missing reply both throw.
QCoro::Task<> configurePushToTalk(OrvoSession& session, std::optional<bool> enabled,
                                  std::optional<VoiceBinding> key) {
  const bool on = enabled.value_or(pushToTalkEnabled(session));
  const VoiceBinding binding = on ? key.value_or(pushToTalkKey(session)) : 0;
  // Made outside the co_await: the compiler mishandles temporaries there.
  QCoro::Task<voice::HostReply> call = voice::callVoice("pushToTalk", Value(binding));
  const voice::HostReply reply = co_await std::move(call);
  if (reply.kind == voice::HostReply::Kind::error)
    throw voice::HostCallError("push-to-talk refused: " + reply.code);
  if (reply.kind == voice::HostReply::Kind::missing)
    throw voice::HostCallError("push-to-talk not available");
}

// Modifiers are named in a fixed order, then the key from the low 8 bits: 65 with kCtrlBit reads
// Ctrl + A. A code without a name is shown in hexadecimal, so 173 ends in AD.
QString voiceBindingLabel(VoiceBinding binding) {
  if (binding == 0) return QStringLiteral("Выключено");
  QStringList parts;
  if (binding & voice::kCtrlBit) parts << QStringLiteral("Ctrl");
  if (binding & voice::kAltBit) parts << QStringLiteral("Alt");
  if (binding & voice::kShiftBit) parts << QStringLiteral("Shift");
  if (binding & voice::kWinBit) parts << QStringLiteral("Win");
  const int code = binding & 0xFF;
  parts << voice::keyName(code).value_or(QStringLiteral("Клавиша ") +
                                         QString::number(code, 16).toUpper());
  return parts.join(QStringLiteral(" + "));
}

// Two bindings clash when they share the key and are either equal or one has no modifiers, since a
// plain key is also down during its combinations. 65 clashes with 65 plus Ctrl, but 65 plus Ctrl
// does not clash with 65 plus Alt. Off clashes with nothing, not even with another 0.
bool voiceBindingsClash(VoiceBinding a, VoiceBinding b) {
  if (a == 0 || b == 0) return false;
  if ((a & 0xFF) != (b & 0xFF)) return false;
  return a == b || a < 256 || b < 256;
}

// A stored 150 becomes 100 and -5 becomes 0; text that is no integer gives the default.
int ringtoneVolume(const OrvoSession& session) {
  bool ok = false;
  const int value = voice::setting(session, voice::kRingVolume).toInt(&ok);
  return std::clamp(ok ? value : voice::kDefaultRingVolume, 0, 100);
}

QCoro::Task<bool> playRingtone(OrvoSession& session) {
  const int volume = ringtoneVolume(session);
  // Silence counts as success without calling the host, so a caller does not take a muted ringtone
  // for a failed one.
  if (volume == 0) co_return true;
  const QString output = voice::setting(session, voice::kRingOutput);
  QCoro::Task<voice::HostReply> call = voice::callVoice(
      "playRingtone", Value(ValueList{Value(output.toStdString()), Value(volume)}));
  const voice::HostReply reply = co_await std::move(call);
  const bool* played = reply.ok() ? reply.value.getIf<bool>() : nullptr;
  co_return played != nullptr&&* played;
}

void stopRingtone() { voice::tellVoice("stopRingtone"); }

// ---- the binding picker ----

namespace {

constexpr char kPickerTitle[] = "Назначить клавишу или кнопку мыши";
constexpr char kPickerHint[] = "Нажми клавишу или кнопку. Для сочетания удерживай модификаторы.";
constexpr char kPickerFailed[] = "Не удалось прочитать ввод Linux.";

}  // namespace

VoiceBindingPicker::VoiceBindingPicker(bool allowReset, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(kPickerTitle));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(QString::fromUtf8(kPickerTitle), this);
  title->setFont(ui::Theme::font(18, QFont::DemiBold));
  layout->addWidget(title);
  body_ = new QLabel(this);
  body_->setTextFormat(Qt::PlainText);
  body_->setWordWrap(true);
  body_->setMinimumWidth(360);
  layout->addWidget(body_);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  if (allowReset) {
    reset_ = new QPushButton(QStringLiteral("Сбросить"), this);
    ui::setButtonKind(reset_, ui::ButtonKind::text);
    row->addWidget(reset_);
    connect(reset_, &QPushButton::clicked, this, [this] { done(kReset); });
  }
  again_ = new QPushButton(QStringLiteral("Заново"), this);
  ui::setButtonKind(again_, ui::ButtonKind::text);
  row->addWidget(again_);
  cancel_ = new QPushButton(QStringLiteral("Отмена"), this);
  ui::setButtonKind(cancel_, ui::ButtonKind::text);
  row->addWidget(cancel_);
  assign_ = new QPushButton(QStringLiteral("Назначить"), this);
  ui::setButtonKind(assign_, ui::ButtonKind::filled);
  row->addWidget(assign_);
  // reset_ is null unless resetting is allowed. Enter is itself a key that can be captured, so it
  // must not trigger a button as the dialog's default.
  for (QPushButton* b : {reset_, again_, cancel_, assign_})
    if (b) b->setAutoDefault(false);
  layout->addLayout(row);
  // Clearing previous_ makes the next read a fresh baseline, so keys still held from the last
  // attempt are not taken as new. Clearing captured_ lets read() poll again; after a host failure
  // the timer stays off.
  connect(again_, &QPushButton::clicked, this, [this] {
    binding_.reset();
    captured_ = false;
    previous_.reset();
    update();
    if (!failed_) timer_->start();
  });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(assign_, &QPushButton::clicked, this, [this] {
    if (binding_) done(QDialog::Accepted);
  });

  timer_ = new QTimer(this);
  timer_->setInterval(kPollMs);
  QPointer<VoiceBindingPicker> self(this);
  connect(timer_, &QTimer::timeout, this, [self] {
    if (self) self->read();
  });
  timer_->start();
  update();
}

VoiceBindingPicker::~VoiceBindingPicker() { closed_ = true; }

// QDialog's accept and reject end here too, so this is where the outcome is fixed. The first call
// decides: reset gives 0, accepting gives the captured binding, and cancelling leaves result_
// untouched. result_ is set before QDialog::done, because that emits finished and wakes whoever
// waits for the choice.
void VoiceBindingPicker::done(int code) {
  if (!closed_) {
    closed_ = true;
    timer_->stop();
    if (code == kReset)
      result_ = 0;
    else if (code == QDialog::Accepted && binding_)
      result_ = binding_;
  }
  QDialog::done(code);
}

// Started by the timer and not awaited. reading_ skips ticks while a reply is outstanding, so
// polls do not overlap and take() sees them in order.
QCoro::Task<> VoiceBindingPicker::read() {
  if (reading_ || captured_ || failed_ || closed_) co_return;
  reading_ = true;
  QPointer<VoiceBindingPicker> self(this);
  QCoro::Task<voice::HostReply> call = voice::callVoice("captureVoiceBinding");
  const voice::HostReply reply = co_await std::move(call);
  // The dialog may be deleted during the wait, so no member may be touched before this test.
  if (!self) co_return;
  reading_ = false;
  ++reads_;
  if (closed_) co_return;
  if (!reply.ok()) {
    failed_ = true;
    timer_->stop();
    update();
    co_return;
  }
  std::vector<int> down;
  if (const auto* list = reply.value.getIf<ValueList>()) {
    for (const Value& v : *list)
      if (const auto* code = v.getIf<std::int32_t>()) down.push_back(*code);
  } else if (const auto* ints = reply.value.getIf<embedding::Int32List>()) {
    down.assign(ints->begin(), ints->end());
  }
  take(down);
}

// Compares the held codes with those of the previous read to find fresh presses. A fresh ordinary
// key completes the binding and stops polling; fresh modifiers alone give a provisional one that a
// later key replaces. With 162 held before and 162 and 65 held now, 65 is fresh and the result is
// 65 with kCtrlBit.
void VoiceBindingPicker::take(const std::vector<int>& down) {
  const std::set<int> current(down.begin(), down.end());
  const std::optional<std::set<int>> before = previous_;
  previous_ = current;
  // Whatever was held when the picker opened never counts.
  if (!before) return;
  std::vector<int> pressed;
  for (int code : down)
    if (!before->count(code) && std::find(pressed.begin(), pressed.end(), code) == pressed.end())
      pressed.push_back(code);
  if (pressed.empty()) return;
  for (int code : pressed) {
    if (voice::modifierBit(code) != 0) continue;
    VoiceBinding binding = code;
    // Goes through current rather than pressed, so a modifier taken down in an earlier read is
    // included.
    for (int held : current) binding |= voice::modifierBit(held);
    binding_ = binding;
    captured_ = true;
    timer_->stop();
    update();
    return;
  }
  // Only modifiers are newly down. captured_ stays false, so polling continues, yet the lone
  // modifier can already be assigned.
  binding_ = pressed.front();
  update();
}

void VoiceBindingPicker::update() {
  if (failed_)
    body_->setText(QString::fromUtf8(kPickerFailed));
  else if (binding_)
    body_->setText(voiceBindingLabel(*binding_));
  else
    body_->setText(QString::fromUtf8(kPickerHint));
  again_->setVisible(captured_);
  assign_->setEnabled(binding_.has_value());
}

QCoro::Task<std::optional<VoiceBinding>> chooseVoiceBinding(QWidget* context, bool allowReset) {
  QPointer<VoiceBindingPicker> picker = new VoiceBindingPicker(allowReset, context);
  picker->setAttribute(Qt::WA_DeleteOnClose);
  ui::Theme::apply(picker);
  picker->open();
  account::DialogFinished finished(picker);
  co_await finished;
  // Reset comes back as 0, and a cancelled or already deleted dialog as no value, so callers must
  // tell 0 from none.
  co_return picker ? picker->result() : std::nullopt;
}

// ---- the shortcut directory ----

std::vector<VoiceShortcutDirectory::Row> VoiceShortcutDirectory::rows(const OrvoSession& session) {
  const VoiceBinding ptt = pushToTalkEnabled(session) ? pushToTalkKey(session) : 0;
  // Rows with an empty settings key are fixed shortcuts, and rebuild gives them no reset button.
  return {
      {QStringLiteral("Быстрый переход"), QStringLiteral("Ctrl + K"), QString()},
      {QStringLiteral("Поиск по чату"), QStringLiteral("Ctrl + F"), QString()},
      {QStringLiteral("Поиск по всем чатам"), QStringLiteral("Ctrl + Shift + F"), QString()},
      {QStringLiteral("Следующий непрочитанный чат"), QStringLiteral("Ctrl + Shift + U"),
       QString()},
      {QStringLiteral("Вернуться из непрочитанных"), QStringLiteral("Ctrl + Shift + B"), QString()},
      {QStringLiteral("Журнал звонков"), QStringLiteral("Ctrl + Shift + J"), QString()},
      {QStringLiteral("Отправить сообщение"), QStringLiteral("Enter / Ctrl + Enter"), QString()},
      {QStringLiteral("Новая строка"), QStringLiteral("Shift + Enter"), QString()},
      {QStringLiteral("Push-to-Talk"), voiceBindingLabel(ptt), QString::fromLatin1(voice::kPttKey)},
      {QStringLiteral("Переключить микрофон"),
       voiceBindingLabel(voiceShortcut(session, QString::fromLatin1(voice::kMuteKey))),
       QString::fromLatin1(voice::kMuteKey)},
      {QStringLiteral("Переключить тишину"),
       voiceBindingLabel(voiceShortcut(session, QString::fromLatin1(voice::kDeafenKey))),
       QString::fromLatin1(voice::kDeafenKey)},
  };
}

VoiceShortcutDirectory::VoiceShortcutDirectory(OrvoSession& session, QWidget* parent)
    : QDialog(parent), session_(&session) {
  setWindowTitle(QStringLiteral("Горячие клавиши"));
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(QStringLiteral("Горячие клавиши"), this);
  title->setFont(ui::Theme::font(18, QFont::DemiBold));
  layout->addWidget(title);
  search_ = new QLineEdit(this);
  search_->setPlaceholderText(QStringLiteral("Найти действие"));
  search_->setClearButtonEnabled(true);
  layout->addWidget(search_);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  list_ = new QWidget(scroll);
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(0, 0, 0, 0);
  listLayout_->setSpacing(ui::metrics::kGap);
  scroll->setWidget(list_);
  layout->addWidget(scroll, 1);
  auto* close = new QPushButton(QStringLiteral("Закрыть"), this);
  close->setAutoDefault(false);
  ui::setButtonKind(close, ui::ButtonKind::text);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(close);
  layout->addLayout(buttons);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  connect(search_, &QLineEdit::textChanged, this, [this] { rebuild(); });
  resize(460, 560);
  rebuild();
}

QPushButton* VoiceShortcutDirectory::resetButton(const QString& action) const {
  for (auto* b : list_->findChildren<QPushButton*>())
    if (b->property("action").toString() == action) return b;
  return nullptr;
}

void VoiceShortcutDirectory::rebuild() {
  // Taken layout items belong to the caller and are deleted here. deleteLater waits for the event
  // loop, so an old row is hidden at once to keep it from showing among the new ones. The closing
  // stretch has no widget.
  while (QLayoutItem* item = listLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  shown_.clear();
  if (!session_) return;
  const QString query = search_->text().trimmed().toLower();
  for (const Row& row : rows(*session_)) {
    // Action and keys are searched together, ignoring case, so typing "shift + u" finds a row
    // through its key text.
    const QString haystack = (row.action + QLatin1Char(' ') + row.keys).toLower();
    if (!query.isEmpty() && !haystack.contains(query)) continue;
    shown_.push_back(row);
    auto* line = new QWidget(list_);
    auto* lineLayout = new QHBoxLayout(line);
    lineLayout->setContentsMargins(0, 4, 0, 4);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    auto* action = new QLabel(row.action, line);
    action->setTextFormat(Qt::PlainText);
    action->setFont(ui::Theme::font(14, QFont::Medium));
    auto* keys = new QLabel(row.keys, line);
    keys->setTextFormat(Qt::PlainText);
    keys->setFont(ui::Theme::font(12));
    QPalette muted = keys->palette();
    muted.setColor(QPalette::WindowText, ui::Theme::scheme().onSurfaceVariant);
    keys->setPalette(muted);
    texts->addWidget(action);
    texts->addWidget(keys);
    lineLayout->addLayout(texts, 1);
    if (!row.settingsKey.isEmpty()) {
      auto* reset = account::iconButton(QStringLiteral("restart_alt"),
                                        QStringLiteral("Сбросить ") + row.action, line);
      reset->setProperty("action", row.action);
      lineLayout->addWidget(reset);
      // Copies row, because the vector it comes from is gone once the loop ends. The local button
      // named reset makes this-> necessary.
      connect(reset, &QPushButton::clicked, this, [this, row] { this->reset(row); });
    }
    listLayout_->addWidget(line);
    line->show();
  }
  listLayout_->addStretch(1);
}

// Push-to-talk has its own on switch and is known to the host, so it is turned off in both places
// before its key is cleared. For the other shortcuts only the setting changes here.
void VoiceShortcutDirectory::reset(const Row& row) {
  if (!session_) return;
  if (row.settingsKey == QLatin1String(voice::kPttKey)) {
    session_->setVoiceDevice(QString::fromLatin1(voice::kPttEnabled), QStringLiteral("off"));
    voice::tellVoice("pushToTalk", Value(std::int32_t{0}));
  }
  session_->setVoiceDevice(row.settingsKey, QStringLiteral("0"));
  // Rebuilt after this click has been handled: the button is part of the list.
  QPointer<VoiceShortcutDirectory> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self) self->rebuild();
  });
}

QCoro::Task<> showVoiceShortcutDirectory(QWidget* context, OrvoSession& session) {
  QPointer<VoiceShortcutDirectory> dialog = new VoiceShortcutDirectory(session, context);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  ui::Theme::apply(dialog);
  dialog->open();
  account::DialogFinished finished(dialog);
  co_await finished;
}

}  // namespace kiv
