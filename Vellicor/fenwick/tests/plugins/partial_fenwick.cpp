// A formatting engine with three of the four entry points (no Vosk_SetTransmitObject),
// for the binding's tests: one program slot, whose "program" turns the data to upper
// case.
#include <cctype>

#include "Fenwick.h"

namespace {

GUID g_registered{};
bool g_has = false;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool Vosk_AssignScript(const GUID* id, WCHAR* text) {
    if (id == nullptr || text == nullptr) return false;
    if (text[0] == 0) {
        const bool had = g_has && g_registered == *id;
        if (had) g_has = false;
        return had;
    }
    g_registered = *id;
    g_has = true;
    return true;
}

__attribute__((visibility("default"))) bool Vosk_IsRegistered(const GUID* id) {
    return id != nullptr && g_has && g_registered == *id;
}

__attribute__((visibility("default"))) FormatResult Vosk_Execute(const GUID* id, BYTE* data,
                                                                 LONG length, LONG, LONG) {
    if (!Vosk_IsRegistered(id)) return {data, length, FORMAT_STATUS_NO_PROGRAM, 0};
    for (LONG i = 0; i < length; ++i) data[i] = static_cast<BYTE>(std::toupper(data[i]));
    return {data, length, FORMAT_STATUS_DONE, 0};
}
}
