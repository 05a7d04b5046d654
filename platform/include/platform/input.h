// Keyboard input: the INPUT records of SendInput, key state, keyboard layouts and the
// character-to-key lookup. There is no desktop to type into here, so SendInput records
// what it is given; tests read the records back through the plat:: accessors below.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/types.h"

// ---- Records ---------------------------------------------------------------
// Layouts of 64-bit Windows: INPUT is 40 bytes, its union at offset 8.
struct MOUSEINPUT {
    LONG dx;
    LONG dy;
    DWORD mouseData;
    DWORD dwFlags;
    DWORD time;
    ULONG_PTR dwExtraInfo;
};

struct KEYBDINPUT {
    WORD wVk;
    WORD wScan;
    DWORD dwFlags;
    DWORD time;
    ULONG_PTR dwExtraInfo;
};

struct HARDWAREINPUT {
    DWORD uMsg;
    WORD wParamL;
    WORD wParamH;
};

struct INPUT {
    DWORD type;
    union {
        MOUSEINPUT mi;
        KEYBDINPUT ki;
        HARDWAREINPUT hi;
    };
};
using PINPUT = INPUT*;
using LPINPUT = INPUT*;

static_assert(sizeof(MOUSEINPUT) == 32);
static_assert(sizeof(KEYBDINPUT) == 24);
static_assert(offsetof(KEYBDINPUT, wVk) == 0 && offsetof(KEYBDINPUT, wScan) == 2);
static_assert(offsetof(KEYBDINPUT, dwFlags) == 4 && offsetof(KEYBDINPUT, time) == 8);
static_assert(offsetof(KEYBDINPUT, dwExtraInfo) == 16);
static_assert(sizeof(HARDWAREINPUT) == 8);
static_assert(sizeof(INPUT) == 40 && offsetof(INPUT, ki) == 8);

inline constexpr DWORD INPUT_MOUSE = 0;
inline constexpr DWORD INPUT_KEYBOARD = 1;
inline constexpr DWORD INPUT_HARDWARE = 2;

inline constexpr DWORD KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr DWORD KEYEVENTF_KEYUP = 0x0002;
inline constexpr DWORD KEYEVENTF_UNICODE = 0x0004;
inline constexpr DWORD KEYEVENTF_SCANCODE = 0x0008;

// ---- Virtual-key codes -----------------------------------------------------
inline constexpr int VK_BACK = 0x08;
inline constexpr int VK_TAB = 0x09;
inline constexpr int VK_CLEAR = 0x0C;
inline constexpr int VK_RETURN = 0x0D;
inline constexpr int VK_SHIFT = 0x10;
inline constexpr int VK_CONTROL = 0x11;
inline constexpr int VK_MENU = 0x12;
inline constexpr int VK_PAUSE = 0x13;
inline constexpr int VK_CAPITAL = 0x14;
inline constexpr int VK_ESCAPE = 0x1B;
inline constexpr int VK_SPACE = 0x20;
inline constexpr int VK_PRIOR = 0x21;
inline constexpr int VK_NEXT = 0x22;
inline constexpr int VK_END = 0x23;
inline constexpr int VK_HOME = 0x24;
inline constexpr int VK_LEFT = 0x25;
inline constexpr int VK_UP = 0x26;
inline constexpr int VK_RIGHT = 0x27;
inline constexpr int VK_DOWN = 0x28;
inline constexpr int VK_SNAPSHOT = 0x2C;
inline constexpr int VK_INSERT = 0x2D;
inline constexpr int VK_DELETE = 0x2E;
inline constexpr int VK_LWIN = 0x5B;
inline constexpr int VK_RWIN = 0x5C;
inline constexpr int VK_NUMPAD0 = 0x60;
inline constexpr int VK_NUMPAD1 = 0x61;
inline constexpr int VK_NUMPAD2 = 0x62;
inline constexpr int VK_NUMPAD3 = 0x63;
inline constexpr int VK_NUMPAD4 = 0x64;
inline constexpr int VK_NUMPAD5 = 0x65;
inline constexpr int VK_NUMPAD6 = 0x66;
inline constexpr int VK_NUMPAD7 = 0x67;
inline constexpr int VK_NUMPAD8 = 0x68;
inline constexpr int VK_NUMPAD9 = 0x69;
inline constexpr int VK_MULTIPLY = 0x6A;
inline constexpr int VK_ADD = 0x6B;
inline constexpr int VK_SUBTRACT = 0x6D;
inline constexpr int VK_DECIMAL = 0x6E;
inline constexpr int VK_DIVIDE = 0x6F;
inline constexpr int VK_F1 = 0x70;
inline constexpr int VK_F12 = 0x7B;
inline constexpr int VK_F24 = 0x87;
inline constexpr int VK_NUMLOCK = 0x90;
inline constexpr int VK_SCROLL = 0x91;
inline constexpr int VK_LSHIFT = 0xA0;
inline constexpr int VK_RSHIFT = 0xA1;
inline constexpr int VK_LCONTROL = 0xA2;
inline constexpr int VK_RCONTROL = 0xA3;
inline constexpr int VK_LMENU = 0xA4;
inline constexpr int VK_RMENU = 0xA5;
inline constexpr int VK_OEM_1 = 0xBA;
inline constexpr int VK_OEM_PLUS = 0xBB;
inline constexpr int VK_OEM_COMMA = 0xBC;
inline constexpr int VK_OEM_MINUS = 0xBD;
inline constexpr int VK_OEM_PERIOD = 0xBE;
inline constexpr int VK_OEM_2 = 0xBF;
inline constexpr int VK_OEM_3 = 0xC0;
inline constexpr int VK_OEM_4 = 0xDB;
inline constexpr int VK_OEM_5 = 0xDC;
inline constexpr int VK_OEM_6 = 0xDD;
inline constexpr int VK_OEM_7 = 0xDE;
inline constexpr int VK_OEM_8 = 0xDF;
inline constexpr int VK_OEM_102 = 0xE2;

// ---- Keyboard layouts ------------------------------------------------------
// A layout handle carries the language identifier in both halves, as on the platform.
struct HKL__ {
    int unused;
};
using HKL = HKL__*;

inline const HKL HKL_ENGLISH_US = reinterpret_cast<HKL>(static_cast<ULONG_PTR>(0x04090409));
inline const HKL HKL_FRENCH = reinterpret_cast<HKL>(static_cast<ULONG_PTR>(0x040C040C));

// The layout active for the calling thread (idThread 0 or the caller's own id); US
// English until the thread activates another.
HKL GetKeyboardLayout(DWORD idThread);
// Makes hkl the calling thread's layout and returns the previous one; null (and
// ERROR_INVALID_PARAMETER) for a layout this platform does not have. flags are ignored.
HKL ActivateKeyboardLayout(HKL hkl, UINT flags);

// The key that types ch: virtual-key code in the low byte, shift state in the high byte
// (1 Shift, 2 Ctrl, 4 Alt; AltGr is Ctrl + Alt). -1 when the layout has no key for ch.
SHORT VkKeyScanExW(WCHAR ch, HKL hkl);
SHORT VkKeyScanW(WCHAR ch);
// The byte is read in the ANSI code page, which is UTF-8 on this platform: a byte above
// 0x7F is no character by itself and gives -1.
SHORT VkKeyScanA(CHAR ch);
inline SHORT VkKeyScan(WCHAR ch) {
    return VkKeyScanW(ch);
}

// ---- Injection and key state -----------------------------------------------
// Takes cInputs records of cbSize bytes each. Keyboard records change the key state
// (a key down of Caps Lock, Num Lock or Scroll Lock flips its toggle) and are
// recorded. Returns the number of records taken; 0 with ERROR_INVALID_PARAMETER when
// cbSize is not sizeof(INPUT) or pInputs is null with cInputs above 0.
UINT SendInput(UINT cInputs, LPINPUT pInputs, int cbSize);
// High bit: the key is down; low bit: the key is toggled (Caps Lock on).
SHORT GetKeyState(int nVirtKey);

namespace plat {

// Every SendInput call, in order, with its records. The record keeps the most recent
// calls only (the oldest are dropped beyond a generous bound).
std::vector<std::vector<INPUT>> recorded_input_calls();
// The records of all calls, flattened.
std::vector<INPUT> recorded_inputs();
void clear_recorded_inputs();

// Sets a key's toggle state (Caps Lock on or off) and releases every key held down.
void set_key_toggle(int vk, bool on);
void reset_key_state();

// Sleeps of keystroke output (pauses and inter-key delays) go through input_sleep. It
// sleeps the scaled time, unless a sleeper is installed: then the sleeper is called
// with the unscaled milliseconds instead (tests record the delays without waiting).
// An empty function removes the sleeper.
void input_sleep(DWORD ms);
void set_input_sleeper(std::function<void(DWORD)> sleeper);

}  // namespace plat
