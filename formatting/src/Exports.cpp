// The four exported entry points. None lets an exception out to its caller.
#include <algorithm>
#include <memory>

#include "Fenwick.h"
#include "Registry.h"
#include "platform/io.h"

using namespace fenwick;

extern "C" {

FENWICK_API bool Vosk_AssignScript(const GUID* id, WCHAR* text) {
    if (!id || !text) return false;
    try {
        if (text[0] == 0) return Programs().UnregisterProgram(*id);
        bool ok = false;
        bool named = false;
        std::unique_ptr<WCHAR[]> script;
        {
            // A file the caller names is looked up and read as the caller could itself.
            const plat::CallerFileRights rights;
            named = rights.held() && PathFileExistsW(text);
            if (named) script = LoadScriptFile(text);
        }
        if (named) {
            if (!script) return false;  // the GUID keeps what it had
            ok = Programs().RegisterProgram(*id, script.get());
        } else {
            DecodeXmlEntities(text);
            ok = Programs().RegisterProgram(*id, text);
        }
        if (!ok) Programs().UnregisterProgram(*id);
        return ok;
    } catch (...) {
        Programs().UnregisterProgram(*id);
        return false;
    }
}

FENWICK_API FormatResult Vosk_Execute(const GUID* id, BYTE* data, LONG length, LONG codeType,
                                      LONG protocol) {
    const FormatResult untouched{data, length, FORMAT_STATUS_NO_PROGRAM, 0};
    if (!id) return untouched;
    try {
        const auto program = Programs().Find(*id);
        if (!program) return untouched;
        if (length < 0 || (!data && length > 0)) {
            return {data, length, FORMAT_STATUS_NOT_FORMATTED, 0};
        }
        const LONG capacity = data ? std::max(VOSK_FORMAT_CAPACITY, length) : 0;
        return ExecuteProgram(*program, data, length, codeType, protocol, capacity);
    } catch (...) {
        return {data, length, FORMAT_STATUS_NOT_FORMATTED, 0};
    }
}

FENWICK_API bool Vosk_IsRegistered(const GUID* id) {
    return id && Programs().Find(*id) != nullptr;
}

FENWICK_API void Vosk_SetTransmitObject(TransmitObject* object) {
    StoreTransmitObject(object);
}

}  // extern "C"
