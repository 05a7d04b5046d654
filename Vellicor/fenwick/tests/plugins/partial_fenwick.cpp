// A formatting engine with three of the four entry points (no Vosk_SetTransmitObject),
// for the binding's tests: one program slot, whose "program" turns the data to upper
// case; data that begins with "wait" first waits (at most 60 s) for the named event
// "partial-fenwick-go", as a slow script would.
#include <cctype>
#include <cstring>
#include <mutex>

#include "Fenwick.h"
#include "platform/kernel.h"

namespace {

// Any number of ids hold the one program. The service calls the engine from several
// threads, as it may the real one, so the slots are under one lock.
constexpr int kSlots = 64;
std::mutex g_lock;
GUID g_registered[kSlots]{};
bool g_has[kSlots] = {};

int Slot(const GUID* id) {
    for (int i = 0; i < kSlots; ++i)
        if (g_has[i] && g_registered[i] == *id) return i;
    return -1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool Vosk_AssignScript(const GUID* id, WCHAR* text) {
    if (id == nullptr || text == nullptr) return false;
    std::lock_guard lock(g_lock);
    const int slot = Slot(id);
    if (text[0] == 0) {
        if (slot >= 0) g_has[slot] = false;
        return slot >= 0;
    }
    if (slot >= 0) return true;
    for (int i = 0; i < kSlots; ++i) {
        if (g_has[i]) continue;
        g_registered[i] = *id;
        g_has[i] = true;
        return true;
    }
    return false;
}

__attribute__((visibility("default"))) bool Vosk_IsRegistered(const GUID* id) {
    if (id == nullptr) return false;
    std::lock_guard lock(g_lock);
    return Slot(id) >= 0;
}

__attribute__((visibility("default"))) FormatResult Vosk_Execute(const GUID* id, BYTE* data,
                                                                 LONG length, LONG, LONG) {
    if (!Vosk_IsRegistered(id)) return {data, length, FORMAT_STATUS_NO_PROGRAM, 0};
    if (length >= 4 && std::memcmp(data, "wait", 4) == 0) {
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, u"partial-fenwick-go");
        WaitForSingleObject(go, 60000);
        CloseHandle(go);
    }
    for (LONG i = 0; i < length; ++i) data[i] = static_cast<BYTE>(std::toupper(data[i]));
    return {data, length, FORMAT_STATUS_DONE, 0};
}
}
