/*
 * Stands in for the Win32 keyboard calls in memory: characters become key codes through two fixed
 * layout tables, and sent key events are recorded, not passed to a device. The active layout
 * belongs to each thread, while key state, the record and the sleep hook sit in one process-wide
 * object behind one mutex. SendInput feeds that object, and GetKeyState and the plat functions
 * read or reset it. Clearing the record and resetting the keys are separate steps; neither does
 * the other.
 */
#include "platform/input.h"

#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/base.h"

namespace {

// ---- Layout tables ---------------------------------------------------------
// One entry per character U+0000 to U+00FF: virtual-key code in the low byte, shift
// state in the high byte, -1 when the layout has no key. Built once.
using LayoutTable = std::array<SHORT, 256>;

constexpr SHORT kNone = -1;
constexpr int kShift = 0x100;
constexpr int kCtrl = 0x200;
constexpr int kAltGr = 0x600;  // Ctrl + Alt

// The first entry for a character wins, so the order of the calls decides its key. ch must be
// below 256, as the index is not checked.
void add(LayoutTable& t, unsigned ch, int vk, int state = 0) {
    if (t[ch] == kNone) t[ch] = static_cast<SHORT>(vk | state);
}

// What both layouts share: letters by their key, control characters, space.
void add_common(LayoutTable& t) {
    // Must come first: the array starts uninitialised, and add writes only where it finds kNone.
    t.fill(kNone);
    add(t, 0x08, VK_BACK);
    add(t, 0x09, VK_TAB);
    add(t, 0x0D, VK_RETURN);
    add(t, 0x1B, VK_ESCAPE);
    // Line feed is Ctrl+Enter, 0x0D | 0x200 = 0x20D. Set after the loop below, it would lose to
    // Ctrl+J.
    add(t, 0x0A, VK_RETURN, kCtrl);
    add(t, 0x7F, VK_BACK, kCtrl);
    // c = 3 gives 'A' + 3 - 1 = 'C' with Ctrl, 0x243. Codes 8, 9, 10 and 13 already have their
    // keys and keep them.
    for (unsigned c = 1; c <= 26; ++c) add(t, c, 'A' + static_cast<int>(c) - 1, kCtrl);
    add(t, ' ', VK_SPACE);
    for (int c = 'a'; c <= 'z'; ++c) add(t, static_cast<unsigned>(c), c - 'a' + 'A');
    for (int c = 'A'; c <= 'Z'; ++c) add(t, static_cast<unsigned>(c), c, kShift);
}

LayoutTable make_english_us() {
    LayoutTable t;
    add_common(t);
    static constexpr char kShiftedDigits[] = ")!@#$%^&*(";
    for (int d = 0; d <= 9; ++d) {
        add(t, static_cast<unsigned>('0' + d), '0' + d);
        // The index is the digit of the key: '%' stands at 5, so it becomes 0x35 | 0x100 = 0x135.
        add(t, static_cast<unsigned char>(kShiftedDigits[d]), '0' + d, kShift);
    }
    struct Key {
        int vk;
        char plain;
        char shifted;
    };
    static constexpr Key kKeys[] = {
        {VK_OEM_1, ';', ':'},     {VK_OEM_PLUS, '=', '+'},   {VK_OEM_COMMA, ',', '<'},
        {VK_OEM_MINUS, '-', '_'}, {VK_OEM_PERIOD, '.', '>'}, {VK_OEM_2, '/', '?'},
        {VK_OEM_3, '`', '~'},     {VK_OEM_4, '[', '{'},      {VK_OEM_5, '\\', '|'},
        {VK_OEM_6, ']', '}'},     {VK_OEM_7, '\'', '"'},
    };
    for (const Key& k : kKeys) {
        add(t, static_cast<unsigned char>(k.plain), k.vk);
        add(t, static_cast<unsigned char>(k.shifted), k.vk, kShift);
    }
    add(t, 0x1C, VK_OEM_5, kCtrl);
    add(t, 0x1D, VK_OEM_6, kCtrl);
    return t;
}

// French (AZERTY). Characters that only dead keys give (tilde, grave accent, diaeresis)
// have no entry.
LayoutTable make_french() {
    LayoutTable t;
    add_common(t);
    struct Key {
        int vk;
        unsigned plain;
        unsigned shifted;
        unsigned altgr;  // 0: none
    };
    static constexpr Key kKeys[] = {
        {'1', '&', '1', 0},           {'2', 0xE9, '2', 0},  // e acute
        {'3', '"', '3', '#'},         {'4', '\'', '4', '{'},        {'5', '(', '5', '['},
        {'6', '-', '6', '|'},         {'7', 0xE8, '7', 0},    // e grave
        {'8', '_', '8', '\\'},        {'9', 0xE7, '9', '^'},  // c cedilla
        {'0', 0xE0, '0', '@'},                                // a grave
        {VK_OEM_4, ')', 0xB0, ']'},   {VK_OEM_PLUS, '=', '+', '}'}, {VK_OEM_1, '$', 0xA3, 0xA4},
        {VK_OEM_3, 0xF9, '%', 0},  // u grave
        {VK_OEM_5, '*', 0xB5, 0},     {VK_OEM_102, '<', '>', 0},    {VK_OEM_COMMA, ',', '?', 0},
        {VK_OEM_PERIOD, ';', '.', 0}, {VK_OEM_2, ':', '/', 0},      {VK_OEM_8, '!', 0xA7, 0},
        {VK_OEM_7, 0xB2, 0, 0},  // superscript two
    };
    for (const Key& k : kKeys) {
        add(t, k.plain, k.vk);
        // Zero marks a level without a character; unchecked, the VK_OEM_7 row would give U+0000 a
        // key. The row of '3' yields 0x033 for the double quote, 0x133 for '3' and 0x633 for '#'.
        if (k.shifted) add(t, k.shifted, k.vk, kShift);
        if (k.altgr) add(t, k.altgr, k.vk, kAltGr);
    }
    return t;
}

const LayoutTable& english_us() {
    // Built by the first caller, once even when threads race, and constant afterwards, so reads
    // need no lock.
    static const LayoutTable t = make_english_us();
    return t;
}
const LayoutTable& french() {
    static const LayoutTable t = make_french();
    return t;
}

// The calling thread's layout, kept as its number so that it is constant-initialised.
constinit thread_local ULONG_PTR t_layout = 0x04090409;

HKL current_layout() {
    return reinterpret_cast<HKL>(t_layout);
}

// ---- Key state and the record ----------------------------------------------
constexpr std::size_t kMaxRecordedCalls = 100000;

// The mutex guards all the other members. Both arrays are indexed by virtual-key code masked to
// 0xFF.
struct InputState {
    std::mutex mutex;
    std::array<bool, 256> down{};
    std::array<bool, 256> toggled{};
    std::deque<std::vector<INPUT>> calls;
    std::function<void(DWORD)> sleeper;
};

InputState& state() {
    static auto* s = new InputState;  // never destroyed: typing may run at exit
    return *s;
}

bool is_toggle_key(int vk) {
    return vk == VK_CAPITAL || vk == VK_NUMLOCK || vk == VK_SCROLL;
}

}  // namespace

// The thread id is ignored: the answer is the calling thread's own layout.
HKL GetKeyboardLayout(DWORD) {
    return current_layout();
}

HKL ActivateKeyboardLayout(HKL hkl, UINT) {
    // An unknown handle leaves the active layout as it was.
    if (hkl != HKL_ENGLISH_US && hkl != HKL_FRENCH) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HKL previous = current_layout();
    t_layout = reinterpret_cast<ULONG_PTR>(hkl);
    return previous;
}

SHORT VkKeyScanExW(WCHAR ch, HKL hkl) {
    if (hkl == HKL_FRENCH) {
        // The euro sign lies beyond the table's 256 entries, so it is answered before the range
        // test: 0x45 | 0x600 = 0x645.
        if (ch == u'\u20AC') return static_cast<SHORT>('E' | kAltGr);  // euro sign
        return ch < 256 ? french()[ch] : kNone;
    }
    if (hkl == HKL_ENGLISH_US) return ch < 256 ? english_us()[ch] : kNone;
    return kNone;
}

SHORT VkKeyScanW(WCHAR ch) {
    return VkKeyScanExW(ch, current_layout());
}

SHORT VkKeyScanA(CHAR ch) {
    // Where CHAR is signed, 0xE9 would be negative and pass the test below; as an unsigned byte it
    // is refused.
    auto byte = static_cast<unsigned char>(ch);
    return byte < 0x80 ? VkKeyScanW(static_cast<WCHAR>(byte)) : kNone;
}

UINT SendInput(UINT cInputs, LPINPUT pInputs, int cbSize) {
    // A bad call is refused whole, before anything is recorded. A null pointer passes with a count
    // of zero, and that call is recorded as an empty one.
    if (cbSize != static_cast<int>(sizeof(INPUT)) || (cInputs > 0 && !pInputs)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (UINT i = 0; i < cInputs; ++i) {
        const INPUT& in = pInputs[i];
        // Such records change no key state, but the copy below still records them.
        if (in.type != INPUT_KEYBOARD || (in.ki.dwFlags & KEYEVENTF_UNICODE)) continue;
        const int vk = in.ki.wVk & 0xFF;
        if (in.ki.dwFlags & KEYEVENTF_KEYUP) {
            s.down[vk] = false;
        } else {
            // The toggle flips on the press, not the release: from off, pressing and releasing
            // Caps Lock leaves 0x0001.
            if (is_toggle_key(vk)) s.toggled[vk] = !s.toggled[vk];
            s.down[vk] = true;
        }
    }
    // Drops the oldest call to make room. The limit counts calls, however many records each holds.
    if (s.calls.size() == kMaxRecordedCalls) s.calls.pop_front();
    s.calls.emplace_back(pInputs, pInputs + cInputs);
    return cInputs;
}

SHORT GetKeyState(int nVirtKey) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const int vk = nVirtKey & 0xFF;
    // Bit 15 is "held down" and bit 0 is the toggle, so a held Caps Lock that is on reads 0x8001,
    // negative as a SHORT.
    unsigned value = (s.down[vk] ? 0x8000u : 0u) | (s.toggled[vk] ? 1u : 0u);
    return static_cast<SHORT>(value);
}

namespace plat {

std::vector<std::vector<INPUT>> recorded_input_calls() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return {s.calls.begin(), s.calls.end()};
}

std::vector<INPUT> recorded_inputs() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<INPUT> all;
    // Oldest call first; the borders between calls are lost here, unlike in recorded_input_calls.
    for (const auto& call : s.calls) all.insert(all.end(), call.begin(), call.end());
    return all;
}

void clear_recorded_inputs() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.calls.clear();
}

void set_key_toggle(int vk, bool on) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Also releases every held key, while the other toggles stay as they are.
    s.down.fill(false);
    s.toggled[vk & 0xFF] = on;
}

void reset_key_state() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.down.fill(false);
    s.toggled.fill(false);
}

void input_sleep(DWORD ms) {
    std::function<void(DWORD)> sleeper;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        // Copied so that it runs with the mutex released: a sleeper may then call SendInput or
        // GetKeyState, which take the same non-recursive mutex.
        sleeper = s.sleeper;
    }
    if (sleeper) {
        sleeper(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(ms)));
}

// An empty function brings the real sleep back.
void set_input_sleeper(std::function<void(DWORD)> sleeper) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.sleeper = std::move(sleeper);
}

}  // namespace plat
