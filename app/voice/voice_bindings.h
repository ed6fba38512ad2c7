#pragma once

// What every voice screen shares about hotkeys: the integer form of a voice
// binding, reading the push-to-talk, microphone and deafen bindings from the
// voice settings, handing push-to-talk to the host, the text of a binding,
// the picker that captures a new binding, the call ringtone, and the
// directory of all keyboard shortcuts.

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QString>

#ifdef Q_MOC_RUN
namespace QCoro {
template <typename T>
class Task;
}
#else
#include <qcoro/qcorotask.h>
#endif

#include "kiv/embedding/value.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace kiv {

class OrvoSession;

// Bits 0..7: the Windows virtual-key code of a key or mouse button; 0x100
// Ctrl, 0x200 Alt, 0x400 Shift, 0x800 Win. 0 is no binding.
using VoiceBinding = int;

namespace voice {

inline constexpr VoiceBinding kCtrlBit = 0x100;
inline constexpr VoiceBinding kAltBit = 0x200;
inline constexpr VoiceBinding kShiftBit = 0x400;
inline constexpr VoiceBinding kWinBit = 0x800;
inline constexpr VoiceBinding kMaxBinding = 4094;
inline constexpr VoiceBinding kDefaultPushToTalkKey = 119;  // F8
inline constexpr int kDefaultRingVolume = 60;

inline constexpr char kVoiceChannel[] = "kiv/voice";

// The settings keys of the voice settings map.
inline constexpr char kPttEnabled[] = "pttEnabled";
inline constexpr char kPttKey[] = "pttKey";
inline constexpr char kMuteKey[] = "muteKey";
inline constexpr char kDeafenKey[] = "deafenKey";
inline constexpr char kRingOutput[] = "ringOutput";
inline constexpr char kRingVolume[] = "ringVolume";

inline bool validBinding(long long b) { return b >= 1 && b <= kMaxBinding && (b & 0xFF) != 0; }

// A stored binding when it is an integer and valid.
std::optional<VoiceBinding> parseBinding(const QString& text);

// The name of one key code, or none.
std::optional<QString> keyName(int code);

// The modifier bit of a side-specific modifier key code, else 0.
VoiceBinding modifierBit(int code);

// The answer of a host call on "kiv/voice": a value, an error answer, or
// nothing at all (no host, no handler, the method missing).
struct HostReply {
  enum class Kind { value, error, missing };
  Kind kind = Kind::missing;
  embedding::Value value;
  std::string code;
  std::string message;
  bool ok() const { return kind == Kind::value; }
};

// The host guards every answer; the limit only covers a link that goes
// away without answering.
QCoro::Task<HostReply> callVoice(std::string method,
                                 embedding::Value argument = embedding::Value());
// A call whose answer nobody waits for.
void tellVoice(const std::string& method, const embedding::Value& argument = embedding::Value());

// Carries one answer from the channel's callback to the waiting task.
class HostWait : public QObject {
  Q_OBJECT
 public:
  HostReply reply;
  bool done = false;
 signals:
  void answered();
};

// A failed host call that the caller passes on.
class HostCallError : public std::runtime_error {
 public:
  explicit HostCallError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace voice

bool pushToTalkEnabled(const OrvoSession& session);
VoiceBinding pushToTalkKey(const OrvoSession& session);
// The binding under "muteKey" or "deafenKey" when valid, else 0.
VoiceBinding voiceShortcut(const OrvoSession& session, const QString& settingsKey);

// Hands the push-to-talk binding (0 when off) to the host; a failure of the
// call reaches the caller as voice::HostCallError. Stores nothing.
QCoro::Task<> configurePushToTalk(OrvoSession& session, std::optional<bool> enabled = std::nullopt,
                                  std::optional<VoiceBinding> key = std::nullopt);

QString voiceBindingLabel(VoiceBinding binding);

// Two bindings clash when both are set, share the key code, and are equal
// or one of them has no modifier.
bool voiceBindingsClash(VoiceBinding a, VoiceBinding b);

int ringtoneVolume(const OrvoSession& session);
// False when the host could not play it; true without a call at volume 0.
QCoro::Task<bool> playRingtone(OrvoSession& session);
void stopRingtone();

// The picker of a new binding from the keyboard or the mouse, polling the
// host's key state every 30 ms while it is open.
class VoiceBindingPicker : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kPollMs = 30;
  static constexpr int kReset = 2;  // the dialog code of "Сбросить"

  VoiceBindingPicker(bool allowReset, QWidget* parent = nullptr);
  ~VoiceBindingPicker() override;

  std::optional<VoiceBinding> binding() const { return binding_; }
  bool captured() const { return captured_; }
  bool failed() const { return failed_; }
  // Key readings answered so far.
  int reads() const { return reads_; }
  // What the dialog closed with: the binding, 0 for reset, none otherwise.
  std::optional<VoiceBinding> result() const { return result_; }

  QLabel* body() const { return body_; }
  QPushButton* resetButton() const { return reset_; }
  QPushButton* againButton() const { return again_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* assignButton() const { return assign_; }

  void done(int code) override;

 private:
  QCoro::Task<> read();
  void take(const std::vector<int>& down);
  void update();

  QTimer* timer_ = nullptr;
  QLabel* body_ = nullptr;
  QPushButton* reset_ = nullptr;
  QPushButton* again_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* assign_ = nullptr;
  std::optional<VoiceBinding> binding_;
  std::optional<std::set<int>> previous_;
  bool reading_ = false;
  int reads_ = 0;
  bool captured_ = false;
  bool failed_ = false;
  bool closed_ = false;
  std::optional<VoiceBinding> result_;
};

// Shows the picker over context and gives the captured binding, 0 after
// "Сбросить" (offered only with allowReset), none when cancelled.
QCoro::Task<std::optional<VoiceBinding>> chooseVoiceBinding(QWidget* context, bool allowReset);

// "Горячие клавиши": every keyboard shortcut, searchable, with a reset for
// the three voice bindings.
class VoiceShortcutDirectory : public QDialog {
  Q_OBJECT

 public:
  struct Row {
    QString action;
    QString keys;
    QString settingsKey;  // empty for the rows without a setting
  };

  VoiceShortcutDirectory(OrvoSession& session, QWidget* parent = nullptr);

  // The table as the settings are now, in its fixed order.
  static std::vector<Row> rows(const OrvoSession& session);
  QLineEdit* search() const { return search_; }
  // The rows shown now.
  std::vector<Row> shownRows() const { return shown_; }
  QPushButton* resetButton(const QString& action) const;

 private:
  void rebuild();
  void reset(const Row& row);

  QPointer<OrvoSession> session_;
  QLineEdit* search_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  std::vector<Row> shown_;
};

QCoro::Task<> showVoiceShortcutDirectory(QWidget* context, OrvoSession& session);

}  // namespace kiv
