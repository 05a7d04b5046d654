// Keyboard emulation as the service binds it: the emulator control and the
// data-format settings behind the keyboard seam.
#pragma once

#include <memory>
#include <string>

#include "KeyboardEmulator.h"
#include "SdfSettings.h"
#include "VellicorSeams.h"

class CKeyboardEmulation final : public IKeyboardEmulation {
public:
    // folder: the program's folder with its trailing separator (default: the running
    // program's), where "Config.xml" and the emulator are.
    CKeyboardEmulation();
    explicit CKeyboardEmulation(std::u16string folder);

    LRESULT SessionWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    bool RegisterSessionNotification(HWND window) override;
    void ReportEmulatorEvent(const char* text) override;
    void StartEmulatorThreads() override;
    void LoadDataFormatSettings() override;
    HRESULT ExecCommand(LONG opcode, BSTR inXML, LONG* status, BSTR* outXML) override;
    bool ApplyDataFormat(DecodeDataRecord* record, int32_t hostType) override;
    bool IsEmulationEnabled() override;
    void PostDecodeData(const uint8_t* data, uint32_t length, uint32_t codeType,
                        int32_t hostType) override;
    void QuitEmulator() override;

    // An emulator control whose threads outlive their joins is left to them.
    ~CKeyboardEmulation();

    CKeyboardEmulator& Emulator() { return *m_pEmulator; }
    CSdfSettings& DataFormat() { return m_dataFormat; }

private:
    std::unique_ptr<CKeyboardEmulator> m_pEmulator;
    CSdfSettings m_dataFormat;
};
