/*
 * Samples the keys and mouse buttons held on the X server and answers questions about them by
 * Windows virtual-key code. X11Keys owns the one connection and a table from virtual key to X key
 * codes, filled when the connection is made. readKeyboard locks it, connects if needed and copies
 * the state into a KeyboardSnapshot. down, modifiers and bindingHeld then work from that copy
 * without asking the server again, so several questions about one snapshot agree with each other.
 */
#include "key_state.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xinput.h>

namespace kiv::host::platform {
namespace {

// Windows virtual-key code -> the X key symbols that stand for it. Codes not
// listed have no key here and are never held.
struct KeyName {
  std::uint8_t vk;
  // Unused places are zero, and keySymbols leaves them out.
  xcb_keysym_t syms[2];
};

// The plain Shift, Control and Alt codes list both sides, while 0xA0 to 0xA5 tell left from right.
// AltGr as ISO_Level3_Shift is listed under 0xA5 only, so that symbol does not make the plain Alt
// code count as held.
constexpr KeyName kKeyNames[] = {
    {0x08, {XK_BackSpace}},
    {0x09, {XK_Tab, XK_ISO_Left_Tab}},
    {0x0C, {XK_Clear}},
    {0x0D, {XK_Return, XK_KP_Enter}},
    {0x10, {XK_Shift_L, XK_Shift_R}},
    {0x11, {XK_Control_L, XK_Control_R}},
    {0x12, {XK_Alt_L, XK_Alt_R}},
    {0x13, {XK_Pause}},
    {0x14, {XK_Caps_Lock}},
    {0x1B, {XK_Escape}},
    {0x20, {XK_space}},
    {0x21, {XK_Prior}},
    {0x22, {XK_Next}},
    {0x23, {XK_End}},
    {0x24, {XK_Home}},
    {0x25, {XK_Left}},
    {0x26, {XK_Up}},
    {0x27, {XK_Right}},
    {0x28, {XK_Down}},
    {0x29, {XK_Select}},
    {0x2B, {XK_Execute}},
    {0x2C, {XK_Print}},
    {0x2D, {XK_Insert}},
    {0x2E, {XK_Delete}},
    {0x2F, {XK_Help}},
    {0x5B, {XK_Super_L}},
    {0x5C, {XK_Super_R}},
    {0x5D, {XK_Menu}},
    {0x5F, {XF86XK_Sleep}},
    {0x6A, {XK_KP_Multiply}},
    {0x6B, {XK_KP_Add}},
    {0x6C, {XK_KP_Separator}},
    {0x6D, {XK_KP_Subtract}},
    {0x6E, {XK_KP_Decimal, XK_KP_Delete}},
    {0x6F, {XK_KP_Divide}},
    {0x90, {XK_Num_Lock}},
    {0x91, {XK_Scroll_Lock}},
    {0xA0, {XK_Shift_L}},
    {0xA1, {XK_Shift_R}},
    {0xA2, {XK_Control_L}},
    {0xA3, {XK_Control_R}},
    {0xA4, {XK_Alt_L}},
    {0xA5, {XK_Alt_R, XK_ISO_Level3_Shift}},
    {0xA6, {XF86XK_Back}},
    {0xA7, {XF86XK_Forward}},
    {0xA8, {XF86XK_Refresh}},
    {0xA9, {XF86XK_Stop}},
    {0xAA, {XF86XK_Search}},
    {0xAB, {XF86XK_Favorites}},
    {0xAC, {XF86XK_HomePage}},
    {0xAD, {XF86XK_AudioMute}},
    {0xAE, {XF86XK_AudioLowerVolume}},
    {0xAF, {XF86XK_AudioRaiseVolume}},
    {0xB0, {XF86XK_AudioNext}},
    {0xB1, {XF86XK_AudioPrev}},
    {0xB2, {XF86XK_AudioStop}},
    {0xB3, {XF86XK_AudioPlay}},
    {0xB4, {XF86XK_Mail}},
    {0xBA, {XK_semicolon}},
    {0xBB, {XK_equal}},
    {0xBC, {XK_comma}},
    {0xBD, {XK_minus}},
    {0xBE, {XK_period}},
    {0xBF, {XK_slash}},
    {0xC0, {XK_grave}},
    {0xDB, {XK_bracketleft}},
    {0xDC, {XK_backslash}},
    {0xDD, {XK_bracketright}},
    {0xDE, {XK_apostrophe}},
    {0xE2, {XK_less}},
};

// Mouse buttons by virtual-key code: left, right, middle, back, forward.
int pointerButton(int vk) {
  // X counts left, middle, right as 1, 2, 3 and uses 4 to 7 for scrolling, so back and forward are
  // 8 and 9. 0 means the code is no mouse button.
  switch (vk) {
    case 0x01:
      return 1;
    case 0x02:
      return 3;
    case 0x04:
      return 2;
    case 0x05:
      return 8;
    case 0x06:
      return 9;
    default:
      return 0;
  }
}

std::vector<xcb_keysym_t> keySymbols(int vk) {
  // X symbols for digits equal their ASCII codes, as the virtual keys do.
  if (vk >= '0' && vk <= '9') return {static_cast<xcb_keysym_t>(vk)};
  // Letters are looked up by their lower-case symbol, the one a key gives without Shift: 0x43
  // ('C') becomes XK_c.
  if (vk >= 'A' && vk <= 'Z') return {static_cast<xcb_keysym_t>(vk - 'A' + XK_a)};
  if (vk >= 0x60 && vk <= 0x69) return {static_cast<xcb_keysym_t>(XK_KP_0 + (vk - 0x60))};
  // Covers F1 to F24, whose symbols are consecutive: 0x73 gives XK_F4.
  if (vk >= 0x70 && vk <= 0x87) return {static_cast<xcb_keysym_t>(XK_F1 + (vk - 0x70))};
  for (const KeyName& name : kKeyNames) {
    if (name.vk != vk) continue;
    std::vector<xcb_keysym_t> out;
    for (xcb_keysym_t sym : name.syms)
      if (sym != 0) out.push_back(sym);
    return out;
  }
  return {};
}

bool inWaylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  // Either variable is enough to count as Wayland, even if DISPLAY is set as well for X programs.
  if (type != nullptr && std::strcmp(type, "wayland") == 0) return true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland != nullptr && *wayland != '\0';
}

// One connection for the process, opened on first use. Key codes of every
// virtual key are looked up once per connection.
class X11Keys {
 public:
  static X11Keys& instance() {
    // Created on first use and never deleted, so no destructor runs at exit while another thread
    // may still use the mutex or the connection.
    static X11Keys* keys = new X11Keys();
    return *keys;
  }

  // The caller must hold the mutex. A working connection is reused; a broken one is dropped and
  // everything, the key code table included, is set up again.
  bool connect() {
    if (connection_ != nullptr && xcb_connection_has_error(connection_) == 0) return true;
    reset();
    if (inWaylandSession()) return false;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return false;
    int screenIndex = 0;
    connection_ = xcb_connect(display, &screenIndex);
    // xcb_connect does not return null on failure but a connection in an error state, which still
    // has to be released through reset().
    if (xcb_connection_has_error(connection_) != 0) {
      reset();
      return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // Screens form a list, so the one named by DISPLAY is reached by stepping; rem falls to 0 if
    // the list is shorter.
    for (int i = 0; i < screenIndex && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
      reset();
      return false;
    }
    root_ = it.data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection_);
    for (int vk = 1; vk < 256; ++vk) {
      codes_[vk].clear();
      if (symbols == nullptr) continue;
      for (xcb_keysym_t sym : keySymbols(vk)) {
        xcb_keycode_t* found = xcb_key_symbols_get_keycode(symbols, sym);
        // One symbol can sit on several keys, so all codes are kept. The array ends with
        // XCB_NO_SYMBOL and belongs to the caller, hence the free below.
        for (xcb_keycode_t* c = found; c != nullptr && *c != XCB_NO_SYMBOL; ++c)
          codes_[vk].push_back(*c);
        std::free(found);
      }
    }
    if (symbols != nullptr) xcb_key_symbols_free(symbols);
    // XInput 2 reports every pointer button, the back and forward ones too.
    auto version = xcb_input_xi_query_version_reply(
        connection_, xcb_input_xi_query_version(connection_, 2, 0), nullptr);
    if (version != nullptr) {
      xinput_ = version->major_version >= 2;
      std::free(version);
    }
    return true;
  }

  // Needs a successful connect() under the same lock. Each request waits for its reply.
  void sample(std::array<std::uint8_t, 32>& keys, std::uint32_t& buttons) {
    auto keymap = xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr);
    if (keymap != nullptr) {
      // The server sends 32 bytes, one bit for each of the 256 possible key codes, which is the
      // layout keys_ keeps.
      std::memcpy(keys.data(), keymap->keys, keys.size());
      std::free(keymap);
    }
    buttons = 0;
    if (xinput_) {
      auto client = xcb_input_xi_get_client_pointer_reply(
          connection_, xcb_input_xi_get_client_pointer(connection_, XCB_NONE), nullptr);
      const xcb_input_device_id_t device = client != nullptr && client->set ? client->deviceid : 2;
      std::free(client);
      auto pointer = xcb_input_xi_query_pointer_reply(
          connection_, xcb_input_xi_query_pointer(connection_, root_, device), nullptr);
      if (pointer != nullptr) {
        const std::uint32_t* mask = xcb_input_xi_query_pointer_buttons(pointer);
        // XInput 2 already puts button n at bit n, so the first word is taken as it is; the core
        // request below is used only if this reply fails or XInput 2 is missing.
        if (xcb_input_xi_query_pointer_buttons_length(pointer) > 0) buttons = mask[0];
        std::free(pointer);
        return;
      }
    }
    auto pointer =
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
    if (pointer != nullptr) {
      // The core mask starts with button 1 at bit 8 and has five buttons. Button 3 is 0x400 there
      // and becomes bit 3, so back and forward (8 and 9) cannot be seen this way.
      for (int b = 1; b <= 5; ++b)
        if (pointer->mask & (XCB_BUTTON_MASK_1 << (b - 1))) buttons |= 1u << b;
      std::free(pointer);
    }
  }

  const std::vector<xcb_keycode_t>& codes(int vk) const { return codes_[vk & 255]; }
  std::mutex mutex;

 private:
  void reset() {
    // xcb_disconnect frees the connection, so the pointer is cleared at once; xinput_ is cleared
    // too, as the next server may lack the extension.
    if (connection_ != nullptr) xcb_disconnect(connection_);
    connection_ = nullptr;
    xinput_ = false;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  bool xinput_ = false;
  std::vector<xcb_keycode_t> codes_[256];
};

}  // namespace

bool waylandSession() { return inWaylandSession(); }

bool keyStateAvailable() {
  X11Keys& x = X11Keys::instance();
  std::lock_guard<std::mutex> lock(x.mutex);
  return x.connect();
}

KeyboardSnapshot readKeyboard() {
  KeyboardSnapshot snapshot;
  X11Keys& x = X11Keys::instance();
  // Held over both connecting and sampling, since connect() may replace the connection that
  // sample() uses.
  std::lock_guard<std::mutex> lock(x.mutex);
  if (!x.connect()) return snapshot;
  x.sample(snapshot.keys_, snapshot.buttons_);
  snapshot.valid_ = true;
  return snapshot;
}

bool KeyboardSnapshot::down(int virtualKey) const {
  if (!valid_ || virtualKey < 1 || virtualKey > 254) return false;
  // Mouse codes are answered from the button bits and never reach the key code table.
  if (const int button = pointerButton(virtualKey); button != 0)
    return (buttons_ & (1u << button)) != 0;
  // The code table is filled once on connection and only read here.
  for (xcb_keycode_t code : X11Keys::instance().codes(virtualKey)) {
    // Key code 38, for example, is bit 6 of byte 4.
    if (keys_[code / 8] & (1u << (code % 8))) return true;
  }
  return false;
}

int KeyboardSnapshot::modifiers() const {
  // Asks for the plain codes, so either side of a modifier counts: Ctrl and Shift together give 1
  // | 4 = 5.
  int set = 0;
  if (down(0x11)) set |= kModifierCtrl;
  if (down(0x12)) set |= kModifierAlt;
  if (down(0x10)) set |= kModifierShift;
  if (down(0x5B) || down(0x5C)) set |= kModifierWin;
  return set;
}

bool bindingHeld(const KeyboardSnapshot& keys, std::int32_t binding) {
  // The largest binding, 4094, is key 254 with all four modifiers (15 * 256 + 254).
  if (binding < 1 || binding > kMaxVoiceBinding) return false;
  const int key = binding & 255;
  const int modifiers = binding >> 8;
  if (key == 0 || !keys.down(key)) return false;
  // Binding 1345 is 5 * 256 + 65: A with exactly Ctrl and Shift, so holding Alt as well breaks it.
  // Binding 65 has no modifiers and holds whichever of them are down.
  return modifiers == 0 || modifiers == keys.modifiers();
}

}  // namespace kiv::host::platform
