// Keystroke output through the stored transmit object, and the SEND_ actions.
#include <atomic>
#include <climits>
#include <cstdint>
#include <optional>

#include "GenericKeys.h"
#include "Program.h"
#include "platform/text.h"

namespace fenwick {

namespace {

std::atomic<TransmitObject*> g_transmitObject{nullptr};

constexpr WORD kEnterScanCode = 0x1C;

void Delay(const CGenericKeys& keys) {
    if (keys.m_nInterKeyDelay > 0) plat::input_sleep(static_cast<DWORD>(keys.m_nInterKeyDelay));
}

void SetRecord(INPUT& in, int vk, DWORD flags, WORD scan) {
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = static_cast<WORD>(vk);
    in.ki.wScan = scan;
    in.ki.dwFlags = flags;
}

void ClearRecords(CGenericKeys& keys) {
    for (INPUT& in : keys.m_Inputs) in = INPUT{};
}

// Presses and releases one key.
void SendKey(CGenericKeys& keys, int vk) {
    ClearRecords(keys);
    const WORD scan = vk == VK_RETURN ? kEnterScanCode : 0;
    SetRecord(keys.m_Inputs[0], vk, 0, scan);
    SetRecord(keys.m_Inputs[1], vk, KEYEVENTF_KEYUP, scan);
    SendInput(2, keys.m_Inputs, sizeof(INPUT));
    Delay(keys);
}

// Presses a key while a modifier is held.
void SendKeyCombination(CGenericKeys& keys, int modifier, int vk) {
    ClearRecords(keys);
    SetRecord(keys.m_Inputs[0], modifier, 0, 0);
    SetRecord(keys.m_Inputs[1], vk, 0, 0);
    SetRecord(keys.m_Inputs[2], vk, KEYEVENTF_KEYUP, 0);
    SetRecord(keys.m_Inputs[3], modifier, KEYEVENTF_KEYUP, 0);
    SendInput(4, keys.m_Inputs, sizeof(INPUT));
    Delay(keys);
}

// Units of converted text up to this many are kept on the stack; longer texts take a
// heap block.
constexpr int kStackUnits = 256;

// Converts count bytes to UTF-16, into local when they fit it, else into heap. The ANSI
// code page is tried first when asked for; bytes that are no text in it are read as
// code page 1252, so every byte gives a character. Returns the units, or null when
// nothing converted; n is their number.
const WCHAR* Convert(UINT codePage, const BYTE* bytes, int count, WCHAR (&local)[kStackUnits],
                     WideTextBuffer& heap, int& n) {
    const auto* chars = reinterpret_cast<const char*>(bytes);
    auto convert = [&](UINT cp, DWORD flags) -> const WCHAR* {
        n = MultiByteToWideChar(cp, flags, chars, count, nullptr, 0);
        if (n <= 0) return nullptr;
        WCHAR* units = local;
        if (n > kStackUnits) {
            heap.Allocate(n);
            units = heap.data;
        }
        n = MultiByteToWideChar(cp, flags, chars, count, units, n);
        return n > 0 ? units : nullptr;
    };
    if (codePage == CP_ACP) {
        if (const WCHAR* units = convert(CP_ACP, MB_ERR_INVALID_CHARS)) return units;
    }
    return convert(1252, 0);
}

// Types converted text through the key sender with Caps Lock off, and puts Caps Lock
// back as it was found.
void TypeUnits(const TransmitObject& transmit, const WCHAR* units, int count) {
    CGenericKeys& keys = *transmit.m_pKeys;
    const bool capsOn = (GetKeyState(VK_CAPITAL) & 1) != 0;
    if (capsOn) SendKey(keys, VK_CAPITAL);
    for (int i = 0; i < count; ++i) keys.TypeCharacter(units[i], transmit.m_nFunctionKeyMapping);
    if (capsOn) SendKey(keys, VK_CAPITAL);
}

// Types count bytes as text: code page 1252 with locale 1, else the ANSI code page.
bool SendText(const TransmitObject& transmit, const BYTE* bytes, LONG count) {
    if (!bytes || count <= 0) return false;
    WCHAR local[kStackUnits];
    WideTextBuffer heap;
    int n = 0;
    const WCHAR* units =
        Convert(transmit.m_nLocale == 1 ? 1252 : CP_ACP, bytes, count, local, heap, n);
    if (!units) return false;
    TypeUnits(transmit, units, n);
    return true;
}

// Types one byte as one character of the ANSI code page.
bool SendByte(const TransmitObject& transmit, BYTE b) {
    WCHAR local[kStackUnits];
    WideTextBuffer heap;
    int n = 0;
    const WCHAR* units = Convert(CP_ACP, &b, 1, local, heap, n);
    if (!units) return false;
    TypeUnits(transmit, units, n);
    return true;
}

bool SendExtendedKey(const TransmitObject& transmit, WORD vk) {
    switch (vk) {
        case VK_BACK:
        case VK_TAB:
        case VK_CLEAR:
        case VK_RETURN:
        case VK_CAPITAL:
        case VK_ESCAPE:
        case VK_SPACE:
        case VK_PRIOR:
        case VK_NEXT:
        case VK_END:
        case VK_HOME:
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN:
        case VK_SNAPSHOT:
        case VK_DELETE:
        case VK_NUMLOCK:
            SendKey(*transmit.m_pKeys, vk);
            return true;
        default:
            return false;
    }
}

bool SendFunctionKey(const TransmitObject& transmit, WORD n) {
    if (n < 1 || n > 24) return false;
    SendKey(*transmit.m_pKeys, VK_F1 - 1 + n);
    return true;
}

// The transmit object when one is stored with a key sender.
const TransmitObject* Transmit() {
    const TransmitObject* t = g_transmitObject.load(std::memory_order_acquire);
    return t && t->m_pKeys ? t : nullptr;
}

// The number of a numeric operand: its decimal digits, which like every number of a
// script must fit a signed 32-bit value. None for an empty operand, one that holds
// anything but digits, or a larger number: such an operand selects nothing.
std::optional<LONG> NumberOf(const Operand& op) {
    if (op.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (BYTE b : op.bytes) {
        if (b < '0' || b > '9') return std::nullopt;
        value = value * 10 + (b - '0');
        if (value > INT32_MAX) return std::nullopt;
    }
    return static_cast<LONG>(value);
}

// The key of a SEND_ALT, SEND_WIN or SEND_CTRL operand: a number whose low 16 bits are
// at most 255, or the key of its first character. -1 when it selects no key.
int KeyOf(const Operand& op, bool alt) {
    if (op.isNumeric) {
        const auto n = NumberOf(op);
        return n && (*n & 0xFFFF) <= 255 ? (*n & 0xFFFF) : -1;
    }
    if (op.empty()) return -1;
    BYTE b = op.bytes[0];
    if (alt) {
        if (b >= 'A' && b <= 'Z') b = static_cast<BYTE>(b - 'A' + 'a');
        if (!((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'))) return -1;
    }
    const SHORT scan = VkKeyScanW(b);
    return scan == -1 ? -1 : scan & 0xFF;
}

void SendModified(const Operand& op, int modifier) {
    const TransmitObject* t = Transmit();
    if (!t) return;
    const int vk = KeyOf(op, modifier == VK_MENU);
    if (vk >= 0) SendKeyCombination(*t->m_pKeys, modifier, vk);
}

}  // namespace

TransmitObject* StoredTransmitObject() {
    return g_transmitObject.load(std::memory_order_acquire);
}

void StoreTransmitObject(TransmitObject* object) {
    g_transmitObject.store(object, std::memory_order_release);
}

namespace CAction {

void SendAll::Execute(Buffer& buffer) const {
    const TransmitObject* t = Transmit();
    if (!t) return;
    buffer.cursor = 0;
    SendText(*t, buffer.bytes, buffer.length);
}

void SendRem::Execute(Buffer& buffer) const {
    const TransmitObject* t = Transmit();
    if (!t || buffer.cursor < 0 || buffer.cursor >= buffer.length) return;
    SendText(*t, buffer.bytes + buffer.cursor, buffer.length - buffer.cursor);
}

void SendUntil::Execute(Buffer& buffer) const {
    const TransmitObject* t = Transmit();
    if (!t || operand1.empty() || buffer.cursor < 0 || buffer.cursor >= buffer.length) return;
    const BYTE stop = operand1.bytes[0];
    for (LONG p = buffer.cursor; p < buffer.length; ++p) {
        if (buffer.bytes[p] == stop) {
            SendText(*t, buffer.bytes + buffer.cursor, p - buffer.cursor);
            return;
        }
    }
}

void SendPause::Execute(Buffer&) const {
    if (number <= 0) return;
    const std::uint64_t ms = std::uint64_t(number) * 1000;
    plat::input_sleep(ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms));
}

void SendAscii::Execute(Buffer&) const {
    const TransmitObject* t = Transmit();
    if (!t) return;
    if (!operand1.isNumeric) {
        for (BYTE b : operand1.bytes) SendByte(*t, b);
        return;
    }
    const auto n = NumberOf(operand1);
    SendByte(*t, n ? static_cast<BYTE>(*n & 0xFF) : BYTE{0xFF});
}

void SendAlt::Execute(Buffer&) const {
    SendModified(operand1, VK_MENU);
}
void SendWin::Execute(Buffer&) const {
    SendModified(operand1, VK_LWIN);
}
void SendCtrl::Execute(Buffer&) const {
    SendModified(operand1, VK_CONTROL);
}

void SendFunc::Execute(Buffer&) const {
    const TransmitObject* t = Transmit();
    if (t) SendFunctionKey(*t, static_cast<WORD>(number & 0xFFFF));
}

void SendExtn::Execute(Buffer&) const {
    const TransmitObject* t = Transmit();
    if (!t || operand1.length() < 3) return;
    static constexpr struct {
        char name[4];
        WORD vk;
    } kNames[] = {
        {"BSP", VK_BACK},    {"TAB", VK_TAB},     {"FFD", VK_CLEAR}, {"RET", VK_RETURN},
        {"CAP", VK_CAPITAL}, {"ESC", VK_ESCAPE},  {"SPA", VK_SPACE}, {"PGU", VK_PRIOR},
        {"PGD", VK_NEXT},    {"END", VK_END},     {"HOM", VK_HOME},  {"ARL", VK_LEFT},
        {"ARU", VK_UP},      {"ARR", VK_RIGHT},   {"ARD", VK_DOWN},  {"PRT", VK_SNAPSHOT},
        {"DEL", VK_DELETE},  {"NUM", VK_NUMLOCK},
    };
    for (const auto& k : kNames) {
        if (operand1.bytes[0] == k.name[0] && operand1.bytes[1] == k.name[1] &&
            operand1.bytes[2] == k.name[2]) {
            SendExtendedKey(*t, k.vk);
            return;
        }
    }
}

void SendNumpad::Execute(Buffer&) const {
    const TransmitObject* t = Transmit();
    if (!t || operand1.empty()) return;
    const BYTE b = operand1.bytes[0];
    if (b >= '0' && b <= '9') {
        SendKey(*t->m_pKeys, VK_NUMPAD0 + (b - '0'));
    } else if (b == '.') {
        SendKey(*t->m_pKeys, VK_DECIMAL);
    }
}

}  // namespace CAction

}  // namespace fenwick
