#include "KeyboardEmulation.h"

#include "Logging.h"
#include "decode_data.h"
#include "host_types.h"
#include "opcodes.h"
#include "platform/text.h"
#include "status_codes.h"

namespace {

std::u16string ProgramFolder() {
    return plat::to_utf16(GetProgramFolder()) + u"/";
}

}  // namespace

CKeyboardEmulation::CKeyboardEmulation() : CKeyboardEmulation(ProgramFolder()) {}

CKeyboardEmulation::CKeyboardEmulation(std::u16string folder)
    : m_pEmulator(std::make_unique<CKeyboardEmulator>(folder)), m_dataFormat(folder) {}

CKeyboardEmulation::~CKeyboardEmulation() {
    if (!m_pEmulator->StopThreads()) static_cast<void>(m_pEmulator.release());
}

LRESULT CKeyboardEmulation::SessionWndProc(HWND window, UINT message, WPARAM wParam,
                                           LPARAM lParam) {
    return m_pEmulator->SessionWndProc(window, message, wParam, lParam);
}

bool CKeyboardEmulation::RegisterSessionNotification(HWND window) {
    return m_pEmulator->RegisterSessionNotification(window);
}

void CKeyboardEmulation::ReportEmulatorEvent(const char* text) {
    ::ReportEmulatorEvent("%s", text);
}

void CKeyboardEmulation::StartEmulatorThreads() {
    m_pEmulator->StartEmulatorThreads();
}

void CKeyboardEmulation::LoadDataFormatSettings() {
    m_dataFormat.Load();
}

HRESULT CKeyboardEmulation::ExecCommand(LONG opcode, BSTR inXML, LONG* status, BSTR* outXML) {
    HRESULT hr = E_INVALIDARG;
    switch (opcode) {
        case KEYBOARD_EMULATOR_ENABLE:
            hr = m_pEmulator->OnEnable(inXML, status);
            break;
        case KEYBOARD_EMULATOR_SET_LOCALE:
            hr = m_pEmulator->OnSetLocale(inXML, status);
            break;
        case KEYBOARD_EMULATOR_GET_CONFIG:
            hr = m_pEmulator->OnGetConfig(inXML, status, outXML);
            break;
        default:
            *status = ERROR_INVALID_OPCODE;
            return S_FALSE;
    }
    // A client reads the status only from a call that succeeded: the emulator that does
    // not run is a refusal like the others.
    return hr == E_FAIL ? S_FALSE : hr;
}

bool CKeyboardEmulation::ApplyDataFormat(DecodeDataRecord* record, int32_t hostType) {
    if (record == nullptr) return false;
    bool applied = m_dataFormat.ApplyToData(record->Data, &record->nDataLength);
    if (hostType == SCANNER_TYPES_SSI_BT || hostType == SCANNER_TYPES_SSI_IP)
        applied =
            m_dataFormat.ApplyToPackedData(record->PackedData, &record->wPackedLength) && applied;
    return applied;
}

bool CKeyboardEmulation::IsEmulationEnabled() {
    return m_pEmulator->IsEnabled();
}

void CKeyboardEmulation::PostDecodeData(const uint8_t* data, uint32_t length, uint32_t codeType,
                                        int32_t hostType) {
    m_pEmulator->PostDecodeData(data, length, codeType, hostType);
}

void CKeyboardEmulation::QuitEmulator() {
    m_pEmulator->QuitOnStop();
}
