/*
 * Serves the voice channel: handleVoiceCall picks a branch by method name, passes audio work to
 * the Kiv functions and handles keys and window placement itself. Each call gets one answer,
 * either in its branch or in the helper that receives the result. The floating share and
 * fullscreen modes each save the window's geometry on entry and restore it on leaving, with
 * floating_ and fullscreen_ recording which saved value is in use.
 */
#include "voice_channel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "clipboard_bitmap.h"
#include "key_state.h"
#include "kivmedia.h"

namespace kiv::host {

using embedding::Bytes;
using embedding::Int32List;
using embedding::MethodCall;
using embedding::MethodResult;
using embedding::Value;
using embedding::ValueList;

namespace {

// The text of a string argument; anything else selects the default device.
std::string deviceArgument(const Value& argument) {
  const auto* text = argument.getIf<std::string>();
  return text != nullptr ? *text : std::string();
}

// Width, height and margin shape the default placement; the two minimums apply to bounds the
// caller asks for.
constexpr int kFloatingWidth = 480;
constexpr int kFloatingHeight = 330;
constexpr int kFloatingMinWidth = 340;
constexpr int kFloatingMinHeight = 250;
constexpr int kFloatingMargin = 20;
// Keeps the arithmetic on bounds far from int overflow: a width is at most 200000.
constexpr std::int32_t kMaxBound = 100000;

int clampTo(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Under Wayland the keys held in other programs are out of reach: push-to-talk,
// the voice shortcuts and the binding picker say so instead of never firing.
bool refuseWithoutGlobalKeys(MethodResult& result) {
  // True means the error has already been answered, so the caller must return without answering
  // again.
  if (!platform::waylandSession()) return false;
  result.error("unavailable", "Global keys are not available under Wayland");
  return true;
}

}  // namespace

VoiceChannel::VoiceChannel(QWidget* window, embedding::Messenger& messenger)
    : window_(window), channel_(messenger, kVoiceChannel) {
  channel_.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
    handleVoiceCall(call, std::move(result));
  });
}

// The handler captures this, so it is removed before the members go away.
VoiceChannel::~VoiceChannel() { channel_.setMethodCallHandler({}); }

// Climbs from the active window through its owners until it meets the main window. The first loop
// follows widget parents, the second the transient parents of the native windows, for a window
// tied to the main one only there. No active window in this application means another program is
// in front, or none.
bool VoiceChannel::mainWindowInFront() const {
  if (!window_) return false;
  QWidget* active = QApplication::activeWindow();
  if (active == nullptr) return false;
  // Dialogs and tool windows of the main window count as the main window.
  for (QWidget* w = active->window(); w != nullptr;
       w = w->parentWidget() != nullptr ? w->parentWidget()->window() : nullptr) {
    if (w == window_) return true;
  }
  QWindow* handle = active->windowHandle();
  for (QWindow* w = handle; w != nullptr; w = w->transientParent()) {
    if (window_->windowHandle() == w) return true;
  }
  return false;
}

void VoiceChannel::handleVoiceCall(const MethodCall& call, MethodResult result) {
  const std::string& m = call.method;
  const Value& argument = call.argument;
  if (m == "clipboardBitmap") {
    const std::vector<std::uint8_t> bmp = platform::readClipboardBitmap();
    // An empty bitmap is answered as null, so the app can tell it from image data.
    result.success(bmp.empty() ? Value() : Value(Bytes(bmp)));
  } else if (m == "playRingtone") {
    const auto* list = argument.getIf<ValueList>();
    // The list must hold a string and then a 32-bit integer; other shapes answer false and not an
    // error.
    if (list == nullptr || list->size() != 2 || !(*list)[0].is<std::string>() ||
        !(*list)[1].is<std::int32_t>()) {
      result.success(Value(false));
      return;
    }
    result.success(Value(KivPlayRingtone((*list)[0].getIf<std::string>()->c_str(),
                                         *(*list)[1].getIf<std::int32_t>())));
  } else if (m == "stopRingtone") {
    KivStopRingtone();
    result.success();
  } else if (m == "noiseSuppression") {
    const auto* on = argument.getIf<bool>();
    if (on == nullptr) {
      result.error("audio", "Expected noise suppression state");
      return;
    }
    KivSetNoiseSuppression(*on);
    result.success();
  } else if (m == "noiseFrames") {
    result.success(Value(std::int32_t{KivProcessedMicrophoneFrames()}));
  } else if (m == "pushToTalk") {
    const auto* v = argument.getIf<std::int32_t>();
    // The unsigned cast lets one upper bound refuse negatives too: -1 becomes 4294967295. A
    // missing integer becomes 0, which is why v is tested again below.
    const auto u = v != nullptr ? static_cast<std::uint32_t>(*v) : 0u;
    if (v == nullptr || u > static_cast<std::uint32_t>(platform::kMaxVoiceBinding) ||
        (u & 255) == 255) {
      result.error("argument", "Invalid push-to-talk key");
      return;
    }
    // Zero skips the Wayland refusal, so it reaches KivSetPushToTalk in every session.
    if (*v != 0 && refuseWithoutGlobalKeys(result)) return;
    KivSetPushToTalk(*v);
    result.success();
  } else if (m == "voiceShortcutState") {
    voiceShortcutState(argument, result);
  } else if (m == "captureVoiceBinding") {
    captureVoiceBinding(result);
  } else if (m == "pushToTalkPressed") {
    result.success(Value(KivPushToTalkPressed()));
  } else if (m == "startVoiceNote") {
    result.success(Value(KivStartVoiceNote(deviceArgument(argument).c_str())));
  } else if (m == "finishVoiceNote") {
    finishVoiceNote(result);
  } else if (m == "startMicrophoneCheck") {
    result.success(Value(KivStartMicrophoneCheck(deviceArgument(argument).c_str())));
  } else if (m == "playMicrophoneCheck") {
    result.success(Value(KivPlayMicrophoneCheck(deviceArgument(argument).c_str())));
  } else if (m == "finishMicrophoneCheck") {
    result.success(Value(std::int32_t{KivFinishMicrophoneCheck()}));
  } else if (m == "stopMicrophoneCheckPlayback") {
    KivStopMicrophoneCheckPlayback();
    result.success();
  } else if (m == "microphoneCheckPlayedFrames") {
    result.success(Value(std::int32_t{KivMicrophoneCheckPlayedFrames()}));
  } else if (m == "clearMicrophoneCheck") {
    KivClearMicrophoneCheck();
    result.success();
  } else if (m == "microphonePeak") {
    microphonePeak(argument, result);
  } else if (m == "floatingShare") {
    // The argument's type picks the direction: a list of bounds enters the floating mode, anything
    // else leaves it.
    if (argument.is<ValueList>()) {
      enterFloating(argument, result);
    } else {
      leaveFloating(result);
    }
  } else if (m == "fullscreen") {
    setFullscreen(argument, result);
  } else {
    result.notImplemented();
  }
}

// Answers a bit mask: bit 0 for the first shortcut and bit 1 for the second, so both held gives 3.
// The optional third element limits the check to times when the main window is in front.
void VoiceChannel::voiceShortcutState(const Value& argument, MethodResult& result) {
  const auto* list = argument.getIf<ValueList>();
  if (list == nullptr || list->size() < 2 || list->size() > 3) {
    result.error("argument", "Expected two voice shortcuts");
    return;
  }
  if (refuseWithoutGlobalKeys(result)) return;
  if (list->size() == 3) {
    const auto* foregroundOnly = (*list)[2].getIf<bool>();
    if (foregroundOnly != nullptr && *foregroundOnly && !mainWindowInFront()) {
      // -1 cannot be mistaken for a mask, which lies between 0 and 3; it says the keys were not
      // looked at.
      result.success(Value(std::int32_t{-1}));
      return;
    }
  }
  // Both shortcuts are tested against one snapshot, so they describe the same moment.
  const platform::KeyboardSnapshot keys = platform::readKeyboard();
  std::int32_t bits = 0;
  for (int k = 0; k < 2; ++k) {
    const auto* binding = (*list)[static_cast<std::size_t>(k)].getIf<std::int32_t>();
    // An element that is not a 32-bit integer leaves its bit clear and causes no error.
    if (binding != nullptr && platform::bindingHeld(keys, *binding)) bits |= 1 << k;
  }
  result.success(Value(bits));
}

// Lists the codes of the keys held now, in ascending order. With the main window not in front the
// list is empty, so keys pressed for another program are not reported.
void VoiceChannel::captureVoiceBinding(MethodResult& result) {
  if (refuseWithoutGlobalKeys(result)) return;
  ValueList held;
  if (mainWindowInFront()) {
    const platform::KeyboardSnapshot keys = platform::readKeyboard();
    for (int vk = 1; vk <= 254; ++vk) {
      // The undefined code and the side-neutral Shift, Ctrl and Alt.
      if (vk == 7 || vk == 16 || vk == 17 || vk == 18) continue;
      if (keys.down(vk)) held.emplace_back(std::int32_t{vk});
    }
  }
  result.success(Value(std::move(held)));
}

// The size is asked first to allocate the buffer, then the copy fills it. A size below 1 or a
// failed copy answers null.
void VoiceChannel::finishVoiceNote(MethodResult& result) {
  const std::int32_t n = KivVoiceNoteWavSize();
  Bytes buffer;
  bool ok = false;
  if (n >= 1) {
    buffer.assign(static_cast<std::size_t>(n), 0);
    ok = KivCopyVoiceNoteWav(buffer.data(), n);
  }
  // Runs on success and failure alike, and only after the copy has been taken.
  KivClearMicrophoneCheck();
  result.success(ok ? Value(std::move(buffer)) : Value());
}

void VoiceChannel::microphonePeak(const Value& argument, MethodResult& result) {
  // "default" and "communications" both mean the default source here.
  std::string device = deviceArgument(argument);
  if (device == "default" || device == "communications") device.clear();
  // No reading is answered as null, which differs from a peak of 0.
  const std::optional<double> peak = meter_.peak(device);
  result.success(peak ? Value(*peak) : Value());
}

// Puts the window on top at the requested bounds, or in the bottom right corner when they are
// empty. All checks come before the window is changed, so a refused call leaves it where it was.
void VoiceChannel::enterFloating(const Value& argument, MethodResult& result) {
  // handleVoiceCall has already checked that the argument is a list, so the pointer is not null.
  const auto& list = *argument.getIf<ValueList>();
  // Entering twice would save the floating geometry over the normal one, and a fullscreen window
  // would save its fullscreen state.
  if (list.size() != 4 || floating_ || fullscreen_ || !window_) {
    result.error("floating", "Cannot open the floating share");
    return;
  }
  // Taken before the window moves; leaveFloating restores it. If a later check refuses the call,
  // floating_ stays false and the value is not used.
  floatingPlacement_ = window_->saveGeometry();
  int bounds[4];
  for (int i = 0; i < 4; ++i) {
    const auto* v = list[static_cast<std::size_t>(i)].getIf<std::int32_t>();
    if (v == nullptr || *v < -kMaxBound || *v > kMaxBound) {
      result.error("floating", "Invalid window bounds");
      return;
    }
    bounds[i] = *v;
  }
  const int left = bounds[0], top = bounds[1], right = bounds[2], bottom = bounds[3];
  // Bounds such as 0, 0, 0, 0 ask for the default placement on the window's current screen.
  const bool empty = right <= left || bottom <= top;
  QScreen* screen = nullptr;
  if (empty) {
    screen = window_->screen();
  } else {
    // QRect takes inclusive corners, hence the minus one: left 100 and right 580 give a width of
    // 480.
    const QRect wanted(QPoint(left, top), QPoint(right - 1, bottom - 1));
    // The screen the rectangle overlaps most, else the nearest one.
    std::int64_t best = -1;
    for (QScreen* s : QGuiApplication::screens()) {
      const QRect overlap = s->geometry().intersected(wanted);
      const std::int64_t area = std::int64_t{overlap.width()} * overlap.height();
      // Screens without overlap are skipped, so screen stays null when the rectangle lies off all
      // of them. On a tie the earlier screen stays chosen.
      if (!overlap.isEmpty() && area > best) {
        best = area;
        screen = s;
      }
    }
    if (screen == nullptr) {
      std::int64_t nearest = INT64_MAX;
      for (QScreen* s : QGuiApplication::screens()) {
        const QPoint d = s->geometry().center() - wanted.center();
        // Squared distances order the screens as real ones would, without a root; 64 bits hold the
        // squares.
        const std::int64_t dist = std::int64_t{d.x()} * d.x() + std::int64_t{d.y()} * d.y();
        if (dist < nearest) {
          nearest = dist;
          screen = s;
        }
      }
    }
  }
  if (screen == nullptr) {
    result.error("floating", "No monitor for the share");
    return;
  }
  const QRect work = screen->availableGeometry();
  // Computed from the width because QRect::right() and bottom() are one less than these exclusive
  // edges.
  const int workRight = work.x() + work.width(), workBottom = work.y() + work.height();
  int width, height, x, y;
  if (empty) {
    width = std::min(kFloatingWidth, work.width());
    height = std::min(kFloatingHeight, work.height());
    // In a work area of 1920 by 1040 at 0, 0 this gives x = 1920 - 480 - 20 = 1420 and, below, y =
    // 690. If the area is only 490 wide, x would be -10 and is raised to 0, giving up the margin.
    x = clampTo(workRight - width - kFloatingMargin, work.x(), workRight - width);
    y = clampTo(workBottom - height - kFloatingMargin, work.y(), workBottom - height);
  } else {
    // The minimum is applied first and the work area last, so a narrow screen wins over the
    // minimum. A request of 200 becomes 340, or 300 where only 300 is available. As the size never
    // exceeds the work area, the position limits below cannot cross.
    width = std::min(std::max(right - left, kFloatingMinWidth), work.width());
    height = std::min(std::max(bottom - top, kFloatingMinHeight), work.height());
    x = clampTo(left, work.x(), workRight - width);
    y = clampTo(top, work.y(), workBottom - height);
  }
  // Remembered before the flag is forced on, so leaving does not take it from a window that
  // already had it.
  wasTopmost_ = window_->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
  // A maximized or minimized window returns to the normal state first, so that the geometry set
  // below applies to it.
  if (window_->isMaximized() || window_->isMinimized()) window_->showNormal();
  // Changing the flag hides the window; it is shown again in its new place.
  window_->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  window_->setGeometry(x, y, width, height);
  window_->show();
  floating_ = true;
  result.success();
}

// Restores the saved placement and answers where the floating window last stood, as left, top,
// right, bottom. enterFloating takes the same order with exclusive right and bottom edges, so the
// app can pass the list back to reopen the window there.
void VoiceChannel::leaveFloating(MethodResult& result) {
  // Leaving when not floating is no error; the answer just carries no bounds.
  if (!floating_ || !window_) {
    result.success();
    return;
  }
  // The user may have moved or resized the floating window.
  const QRect now = window_->geometry();
  window_->setWindowFlag(Qt::WindowStaysOnTopHint, wasTopmost_);
  window_->restoreGeometry(floatingPlacement_);
  // The flag change hid the window, so it is shown again once its old geometry is back.
  window_->show();
  floating_ = false;
  result.success(Value(ValueList{Value(std::int32_t{now.x()}), Value(std::int32_t{now.y()}),
                                 Value(std::int32_t{now.x() + now.width()}),
                                 Value(std::int32_t{now.y() + now.height()})}));
}

// Switches only when the requested state differs from fullscreen_. A repeated request changes
// nothing but still succeeds.
void VoiceChannel::setFullscreen(const Value& argument, MethodResult& result) {
  const auto* on = argument.getIf<bool>();
  if (on == nullptr) {
    result.error("argument", "Expected fullscreen state");
    return;
  }
  if (window_ && *on && !fullscreen_) {
    // Without a screen nothing changes.
    if (window_->screen() != nullptr) {
      // Saved only on the way in; saving on a repeated request would replace the normal placement
      // with the fullscreen one.
      fullscreenPlacement_ = window_->saveGeometry();
      window_->showFullScreen();
      fullscreen_ = true;
    }
  } else if (window_ && !*on && fullscreen_) {
    // The fullscreen state is left first, then the saved geometry brings back the old place,
    // including a maximized state.
    window_->showNormal();
    window_->restoreGeometry(fullscreenPlacement_);
    fullscreen_ = false;
  }
  result.success();
}

}  // namespace kiv::host
