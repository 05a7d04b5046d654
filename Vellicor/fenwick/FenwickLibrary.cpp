#include "FenwickLibrary.h"

#include <algorithm>
#include <vector>

#include "Logging.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"

namespace {

std::u16string ProgramFolder() {
    return plat::to_utf16(GetProgramFolder()) + u"/";
}

template <class F>
F Bind(HMODULE module, const char* name) {
    return reinterpret_cast<F>(GetProcAddress(module, name));
}

}  // namespace

CFenwickLibrary::CFenwickLibrary() : CFenwickLibrary(ProgramFolder()) {}

CFenwickLibrary::CFenwickLibrary(std::u16string folder) : m_folder(std::move(folder)) {}

bool CFenwickLibrary::LoadLibraryAndBind() {
    std::call_once(m_loaded, [this] {
        const std::u16string path = m_folder + u"Fenwick.dll";
        m_hModule = LoadLibraryW(path.c_str());
        if (m_hModule == nullptr) return;
        m_pfnExecute = Bind<PFN_Vosk_Execute>(m_hModule, "Vosk_Execute");
        m_pfnAssignScript = Bind<PFN_Vosk_AssignScript>(m_hModule, "Vosk_AssignScript");
        m_pfnIsRegistered = Bind<PFN_Vosk_IsRegistered>(m_hModule, "Vosk_IsRegistered");
        m_pfnSetTransmitObject =
            Bind<PFN_Vosk_SetTransmitObject>(m_hModule, "Vosk_SetTransmitObject");
        m_bAllBound = m_pfnExecute != nullptr && m_pfnAssignScript != nullptr &&
                      m_pfnIsRegistered != nullptr && m_pfnSetTransmitObject != nullptr;
    });
    return m_bAllBound;
}

void CFenwickLibrary::Load() {
    LoadLibraryAndBind();
}

bool CFenwickLibrary::IsRegistered(const GUID* id) {
    return m_pfnIsRegistered != nullptr && id != nullptr && m_pfnIsRegistered(id);
}

bool CFenwickLibrary::AssignScript(const GUID* id, std::u16string_view script) {
    if (m_pfnAssignScript == nullptr || id == nullptr) return false;
    // The engine decodes the text in place.
    std::vector<WCHAR> text(script.begin(), script.end());
    text.push_back(u'\0');
    return m_pfnAssignScript(id, text.data());
}

FormatResult CFenwickLibrary::Execute(const GUID* id, uint8_t* data, int32_t length,
                                      int32_t capacity, int32_t codeType, int32_t protocol) {
    // The engine writes up to VOSK_FORMAT_CAPACITY bytes (or length, when larger): a
    // smaller buffer is not handed to it.
    if (m_pfnExecute == nullptr || id == nullptr || capacity < VOSK_FORMAT_CAPACITY ||
        length > capacity)
        return {data, length, FORMAT_STATUS_NOT_FORMATTED, 0};
    return m_pfnExecute(id, data, length, codeType, protocol);
}

bool CScriptAssignLimit::Allow() {
    return Allow(GetTickCount64());
}

bool CScriptAssignLimit::Allow(uint64_t nowMs) {
    std::lock_guard lock(m_lock);
    if (!m_bStarted) {
        m_bStarted = true;
        m_lastRefill = nowMs;
    }
    if (nowMs > m_lastRefill) {
        const uint64_t earned = (nowMs - m_lastRefill) / kRefillMs;
        if (earned > 0) {
            m_nTokens = static_cast<int>(std::min<uint64_t>(kBurst, m_nTokens + earned));
            m_lastRefill += earned * kRefillMs;
        }
    }
    if (m_nTokens == 0) return false;
    --m_nTokens;
    return true;
}
