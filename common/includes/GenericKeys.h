// The key senders of keyboard emulation. A key sender types one character at a time as
// key events of its keyboard layout. The service and the formatting engine share this
// one definition: the engine writes into m_Inputs and calls TypeCharacter of an object
// that the service created, so members and virtual functions keep this order.
#pragma once

#include <cstddef>

#include "platform/input.h"
#include "platform/types.h"

class CGenericKeys {
public:
    CGenericKeys() = default;
    CGenericKeys(const CGenericKeys&) = delete;
    CGenericKeys& operator=(const CGenericKeys&) = delete;
    virtual ~CGenericKeys() = default;

    // Types one UTF-16 code unit. functionKeyMapping 1 types the characters 8, 9 and 13
    // as the Backspace, Tab and Enter keys (in the layouts that honour it).
    virtual void TypeCharacter(WCHAR character, LONG functionKeyMapping) = 0;

    static constexpr int kInputCount = 20;

    // Scratch records of every key press, zeroed and refilled before each SendInput.
    INPUT m_Inputs[kInputCount]{};
    // Milliseconds slept after each SendInput; 0 or less: none.
    LONG m_nInterKeyDelay = 0;

protected:
    // Types ch with the keys of layout. Control characters 1 to 26 go as Ctrl with their
    // letter, except 8, 9 and 13 when mapped to their keys; a character the layout has no
    // key for goes as a Unicode key event; NUL and other keyless control characters are
    // not typed.
    void TypeWithLayout(WCHAR ch, bool mapControlKeys, HKL layout) {
        if (mapControlKeys && (ch == 8 || ch == 9 || ch == 13)) {
            PressKeys(ch, 0);
            return;
        }
        if (ch >= 1 && ch <= 26) {
            PressKeys(static_cast<WORD>('A' + ch - 1), 0x02);
            return;
        }
        const SHORT scan = VkKeyScanExW(ch, layout);
        if (scan != -1) {
            PressKeys(static_cast<WORD>(scan & 0xFF), static_cast<BYTE>((scan >> 8) & 0xFF));
        } else if (ch >= 0x20 && ch != 0x7F) {
            PressUnicode(ch);
        }
    }

    // Zeroes every scratch record.
    void ClearInputs() {
        for (INPUT& in : m_Inputs) in = INPUT{};
    }

    // One keyboard record into m_Inputs[index].
    void SetKey(int index, WORD vk, DWORD flags, WORD scan = 0) {
        INPUT& in = m_Inputs[index];
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = vk;
        in.ki.wScan = scan;
        in.ki.dwFlags = flags;
    }

    // Sends the first count scratch records in one SendInput, then the delay.
    void Send(int count) {
        SendInput(static_cast<UINT>(count), m_Inputs, sizeof(INPUT));
        if (m_nInterKeyDelay > 0) plat::input_sleep(static_cast<DWORD>(m_nInterKeyDelay));
    }

private:
    // vk with its modifiers (1 Shift, 2 Ctrl, 4 Alt) held: modifiers down, key down, key
    // up, modifiers up in reverse, in one send. Enter carries its scan code.
    void PressKeys(WORD vk, BYTE modifiers) {
        static constexpr struct {
            BYTE bit;
            WORD vk;
        } kModifiers[] = {{1, VK_SHIFT}, {2, VK_CONTROL}, {4, VK_MENU}};
        ClearInputs();
        int n = 0;
        for (const auto& m : kModifiers) {
            if (modifiers & m.bit) SetKey(n++, m.vk, 0);
        }
        const WORD scan = vk == VK_RETURN && modifiers == 0 ? 0x1C : 0;
        SetKey(n++, vk, 0, scan);
        SetKey(n++, vk, KEYEVENTF_KEYUP, scan);
        for (int i = 2; i >= 0; --i) {
            if (modifiers & kModifiers[i].bit) SetKey(n++, kModifiers[i].vk, KEYEVENTF_KEYUP);
        }
        Send(n);
    }

    void PressUnicode(WCHAR ch) {
        ClearInputs();
        SetKey(0, 0, KEYEVENTF_UNICODE, ch);
        SetKey(1, 0, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP, ch);
        Send(2);
    }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(CGenericKeys, m_Inputs) == 8);
static_assert(offsetof(CGenericKeys, m_nInterKeyDelay) == 8 + 20 * sizeof(INPUT));
#pragma GCC diagnostic pop

// Types in the layout active for the calling thread; honours the mapping.
class CDefaultKeys : public CGenericKeys {
public:
    void TypeCharacter(WCHAR character, LONG functionKeyMapping) override {
        TypeWithLayout(character, functionKeyMapping == 1, GetKeyboardLayout(0));
    }
};

// Types in the US English layout; honours the mapping.
class CEnglishKeys : public CGenericKeys {
public:
    void TypeCharacter(WCHAR character, LONG functionKeyMapping) override {
        TypeWithLayout(character, functionKeyMapping == 1, HKL_ENGLISH_US);
    }
};

// Types in the French layout. The mapping plays no part: 8, 9 and 13 are always the
// Backspace, Tab and Enter keys.
class CFrenchKeys : public CGenericKeys {
public:
    void TypeCharacter(WCHAR character, LONG) override {
        TypeWithLayout(character, true, HKL_FRENCH);
    }
};
