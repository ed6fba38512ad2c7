#pragma once

// The keyboard and mouse buttons held now, by Windows virtual-key code, read
// from the X server without needing the focus. Under Wayland (or without an
// X server) nothing is ever reported as held.

#include <array>
#include <cstdint>

namespace kiv::host::platform {

// Modifier bits of a voice binding (bits 8 to 11 of the binding).
inline constexpr int kModifierCtrl = 1;
inline constexpr int kModifierAlt = 2;
inline constexpr int kModifierShift = 4;
inline constexpr int kModifierWin = 8;
inline constexpr std::int32_t kMaxVoiceBinding = 4094;

// One sample of the keyboard and the pointer buttons.
class KeyboardSnapshot {
 public:
  bool down(int virtualKey) const;
  // The modifier set held now (kModifierCtrl | ...).
  int modifiers() const;
  bool valid() const { return valid_; }

 private:
  friend KeyboardSnapshot readKeyboard();
  bool valid_ = false;
  std::array<std::uint8_t, 32> keys_{};  // X key codes, one bit each
  std::uint32_t buttons_ = 0;            // bit n: pointer button n
};

// A Wayland session: other programs' keys cannot be read there without the
// desktop's global shortcuts portal.
bool waylandSession();
// False under Wayland or when no X server can be reached.
bool keyStateAvailable();
// Samples once; an invalid snapshot (nothing held) when unavailable.
KeyboardSnapshot readKeyboard();

// A binding (key code in bits 0..7, modifier set in bits 8..11) is held when
// its key is down and its modifier set is empty or exactly the one held now.
bool bindingHeld(const KeyboardSnapshot& keys, std::int32_t binding);

}  // namespace kiv::host::platform
