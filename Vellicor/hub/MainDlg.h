// CMainDlg, the service's hidden message window: the window the plug-ins post their
// messages to and that receives the HID device-interface notices. It runs on the
// service's thread: it turns each plug-in message into a queued event of the hub,
// prepares decode data on the way (prefix and suffix, configuration barcodes, the hand-off
// to the keyboard emulator) and passes HID arrivals and removals on to the plug-ins'
// own windows, which are its child windows.
#pragma once

#include <cstdint>

#include "EmulatorBeeper.h"
#include "VellicorSeams.h"
#include "decode_data.h"
#include "platform/types.h"
#include "platform/user.h"

class CEventHandler;

class CMainDlg final : public IMessageWindow {
public:
    CMainDlg() = default;
    CMainDlg(const CMainDlg&) = delete;
    CMainDlg& operator=(const CMainDlg&) = delete;

    // Creates the window (hidden, without owner) on the calling thread for the hub.
    HWND Create(CEventHandler* hub) override;

    // The message map; true when the message was handled (its result in result).
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result);
    LRESULT OnDecode(DecodeDataRecord* record, uint64_t hDevice);
    LRESULT OnDeviceChange(WPARAM code, const DEV_BROADCAST_HDR* header);
    // Asks the scanner of a decode record to beep (the emulator does not run); the beep is
    // queued, never waited for.
    void BeepOnEmulatorFailure(uint64_t hDevice, const DecodeDataRecord* record);

    // Posts a copy of the template BasicUSBDevice (lParam) to one child window.
    static BOOL EnumChildProc(HWND child, LPARAM lParam);
    // The path without its keyboard reference suffix ("\KBD", else "\kbd"; the last one)
    // into output (260 bytes); true when a suffix was removed.
    static bool RemoveKeyboardSuffix(const char* path, char* output);

private:
    static LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    CEventHandler* m_pEventHandler = nullptr;
    HWND m_hWnd = nullptr;
    CEmulatorBeeper m_beeper;
};
