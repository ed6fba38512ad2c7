/*
 * Sends the app's requests to the host over one method channel and passes host events back into
 * the app as Qt signals. Requests end in invoke(), which uses the messenger set by install();
 * before that call and after uninstall() they report "no value" at once instead of reaching the
 * host. Requests with a yes-or-no answer go through invokeBool() and then replace a missing answer
 * with their own default. The settings switch is built on the same call: it reads its value when
 * shown, writes on a click, and redraws from its stored state after each step.
 */
#include "kiv/embedding/desktop_events.h"
#include "settings/windows_desktop.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <memory>

namespace kiv {
namespace {

constexpr const char* kChannel = "kiv/windows-desktop";

// Borrowed: it is set and cleared here but never deleted, so uninstall() has to run before its
// owner lets it go.
embedding::Messenger* gMessenger = nullptr;

embedding::Value text(const QString& value) { return embedding::Value(value.toStdString()); }

}  // namespace

const char* desktopEventName(DesktopEvent event) {
  // The enum value is the index into the name table, so both must keep the same order. A value
  // outside the table gives an empty name instead of a read past its end.
  const int index = static_cast<int>(event);
  return index >= 0 && index < kDesktopEventCount
             ? embedding::kDesktopEventNames[static_cast<std::size_t>(index)]
             : "";
}

void WindowsDesktop::install(embedding::Messenger* messenger) { gMessenger = messenger; }
void WindowsDesktop::uninstall() { gMessenger = nullptr; }
embedding::Messenger* WindowsDesktop::messenger() { return gMessenger; }

void WindowsDesktop::invoke(const std::string& method, const Value& argument,
                            std::function<void(std::optional<Value>)> done) {
  // In this case done runs before invoke() returns, so callers must have their state ready before
  // they call.
  if (gMessenger == nullptr) {
    if (done) done(std::nullopt);
    return;
  }
  embedding::MethodChannel channel(*gMessenger, kChannel);
  if (!done) {
    channel.invokeMethod(method, argument);
    return;
  }
  channel.invokeMethod(method, argument,
                       [done = std::move(done)](const embedding::MethodResponse& response) {
                         if (response.isSuccess()) {
                           done(response.value);
                         } else {
                           done(std::nullopt);
                         }
                       });
}

void WindowsDesktop::invokeBool(const std::string& method, const Value& argument,
                                Callback<std::optional<bool>> done) {
  invoke(method, argument, [done = std::move(done)](std::optional<Value> value) {
    if (!done) return;
    if (value) {
      // A value of another type counts as a failure, the same as no answer.
      if (const bool* b = value->getIf<bool>()) {
        done(*b);
        return;
      }
    }
    done(std::nullopt);
  });
}

void WindowsDesktop::record(DesktopEvent event) {
  invoke("diagnosticEvent", Value(desktopEventName(event)), {});
}

void WindowsDesktop::notify(const QString& payload) { invoke("notify", text(payload), {}); }

void WindowsDesktop::notifyPreview(const QString& payload, const QString& preview) {
  invoke("notifyPreview", Value(embedding::ValueList{text(payload), text(preview)}), {});
}

void WindowsDesktop::notifyCall(const QString& toastId, const QString& roomId) {
  invoke("notifyCall", Value(embedding::ValueList{text(toastId), text(roomId)}), {});
}

void WindowsDesktop::dismissCall() { invoke("dismissCall", Value(), {}); }

void WindowsDesktop::setUnread(int total) {
  invoke("unread", Value(static_cast<std::int32_t>(total)), {});
}

void WindowsDesktop::isActive(Callback<bool> done) {
  invokeBool("active", Value(), [done = std::move(done)](std::optional<bool> v) {
    // With no answer the app counts as active, unlike the other yes-or-no requests, which fall
    // back to false.
    if (done) done(v.value_or(true));
  });
}

void WindowsDesktop::setCaptureProtection(bool on, Callback<bool> done) {
  invokeBool("captureProtection", Value(on), [done = std::move(done)](std::optional<bool> v) {
    if (done) done(v.value_or(false));
  });
}

void WindowsDesktop::openKlipy(Callback<bool> done, const QString& gifId) {
  invokeBool("openKlipy", text(gifId), [done = std::move(done)](std::optional<bool> v) {
    if (done) done(v.value_or(false));
  });
}

void WindowsDesktop::openDiagnostics(Callback<bool> done) {
  invokeBool("openDiagnostics", Value(), [done = std::move(done)](std::optional<bool> v) {
    if (done) done(v.value_or(false));
  });
}

void WindowsDesktop::markUpdateExit(std::function<void()> done) {
  invoke("updateExit", Value(), [done = std::move(done)](std::optional<Value>) {
    if (done) done();
  });
}

void WindowsDesktop::showVoiceControls(bool active, bool mic, bool outputMuted, bool connected) {
  // The host gets a plain list without names, so the order active, mic, outputMuted, connected is
  // part of the protocol.
  invoke(
      "voiceControls",
      Value(embedding::ValueList{Value(active), Value(mic), Value(outputMuted), Value(connected)}),
      {});
}

WindowsDesktopStreams& WindowsDesktop::streams() {
  // Made on first use and never deleted, so no static destructor can take it away from code that
  // still runs at exit.
  static WindowsDesktopStreams* streams = new WindowsDesktopStreams();
  return *streams;
}

void WindowsDesktop::receiveVoiceAction(const QString& action) {
  emit streams().voiceAction(action);
}

void WindowsDesktop::reportPowerResumed() { emit streams().powerResumed(); }

WindowsDesktopSwitch::WindowsDesktopSwitch(QString readMethod, QString writeMethod, QString title,
                                           QString subtitle, QString icon, QWidget* parent)
    : QWidget(parent),
      readMethod_(std::move(readMethod)),
      writeMethod_(std::move(writeMethod)),
      subtitle_(std::move(subtitle)) {
  auto* row = new QHBoxLayout(this);
  auto* iconLabel = new QLabel(this);
  iconLabel->setObjectName(QStringLiteral("icon"));
  iconLabel->setTextFormat(Qt::PlainText);
  iconLabel->setText(icon);
  row->addWidget(iconLabel);
  auto* texts = new QVBoxLayout();
  auto* titleLabel = new QLabel(title, this);
  titleLabel->setTextFormat(Qt::PlainText);
  // Reads the member, because the parameter was already moved from in the initializer list.
  subtitleLabel_ = new QLabel(subtitle_, this);
  subtitleLabel_->setTextFormat(Qt::PlainText);
  subtitleLabel_->setWordWrap(true);
  texts->addWidget(titleLabel);
  texts->addWidget(subtitleLabel_);
  row->addLayout(texts, 1);
  toggle_ = new QCheckBox(this);
  toggle_->setAccessibleName(title);
  row->addWidget(toggle_);
  // clicked comes from user action only. setChecked() in refresh() does not emit it, so showing a
  // host value never starts a save.
  connect(toggle_, &QCheckBox::clicked, this, [this](bool checked) { save(checked); });
  // Needs the label and the toggle created above. With no value yet, the switch starts unchecked
  // and disabled until load() gets an answer.
  refresh();
}

QString WindowsDesktopSwitch::shownSubtitle() const { return subtitleLabel_->text(); }

void WindowsDesktopSwitch::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  load();
}

void WindowsDesktopSwitch::load() {
  const int generation = ++generation_;
  // Forgetting the value disables the toggle until the host answers, so nobody can click on a
  // stale state.
  value_.reset();
  refresh();
  // The answer may come after the row is deleted; the guarded pointer is then null and the
  // callback does nothing.
  QPointer<WindowsDesktopSwitch> self(this);
  WindowsDesktop::invokeBool(readMethod_.toStdString(), embedding::Value(),
                             [self, generation](std::optional<bool> answer) {
                               if (!self || self->generation_ != generation) return;
                               self->value_ = answer;
                               self->failed_ = !answer.has_value();
                               self->refresh();
                             });
}

void WindowsDesktopSwitch::save(bool wanted) {
  // The click has already flipped the box, so even a refused save must call refresh() to put it
  // back.
  if (busy_ || !value_) {
    refresh();
    return;
  }
  busy_ = true;
  failed_ = false;
  // The box returns to the old value while the write runs. If value_ is false and the user
  // switches on, it shows off and disabled until the host answers true.
  refresh();
  QPointer<WindowsDesktopSwitch> self(this);
  const int generation = generation_;
  WindowsDesktop::invokeBool(writeMethod_.toStdString(), embedding::Value(wanted),
                             [self, generation](std::optional<bool> answer) {
                               if (!self || self->generation_ != generation) return;
                               self->busy_ = false;
                               self->failed_ = !answer.has_value();
                               // The host's answer is shown, not the wanted value. Without an
                               // answer the old value stays and the subtitle turns into the
                               // failure text.
                               if (answer) self->value_ = answer;
                               self->refresh();
                             });
}

void WindowsDesktopSwitch::refresh() {
  // The switch shows only what the host confirmed.
  toggle_->setChecked(value_.value_or(false));
  toggle_->setEnabled(value_.has_value() && !busy_);
  subtitleLabel_->setText(failed_ ? QString::fromUtf8(kFailureText) : subtitle_);
}

}  // namespace kiv
