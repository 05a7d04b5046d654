// The scanner base of the HID keyboard transport: what the transport keeps for every
// scanner in keyboard mode (an open flag, the device interface path, the record it
// announces to the service and the device handle while a use of the device is under
// way) and the three operations a concrete scanner provides. The class owns nothing:
// the code that closes the device handle stores null in its place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"
#include "pnp_device_info.h"

inline constexpr std::size_t DEVICE_PATH_SIZE = 256;

class CScanner {
public:
    // Logs "Scanner constructor called" (debug).
    CScanner();
    CScanner(const CScanner&) = delete;
    CScanner& operator=(const CScanner&) = delete;
    virtual ~CScanner() = default;

    // Opens the device named by m_chDevicePath and leaves the handle in m_hDevHandle:
    // 0, or -1 with INVALID_HANDLE_VALUE there.
    virtual int Open(bool afterAttach) = 0;
    // Ends the scanner's use of its device; 0.
    virtual int Close() = 0;
    // Sends one feature report to the device handle: 1 when the device took it, 0 when
    // the handle is INVALID_HANDLE_VALUE or the device refused it.
    virtual int WriteFeatureReport(const void* report, uint32_t length, HANDLE device) = 0;

    bool IsOpen() const { return m_bIsOpen; }
    void SetOpen(bool open) { m_bIsOpen = open; }
    HANDLE GetDevHandle() const { return m_hDevHandle; }
    void SetDevHandle(HANDLE handle) { m_hDevHandle = handle; }
    // The member's own storage.
    char* GetDevicePath() { return m_chDevicePath; }
    const char* GetDevicePath() const { return m_chDevicePath; }
    // The SerialNumber field of m_DevInfo; never null.
    char* GetSerialNumber() { return m_DevInfo.SerialNumber; }

    bool m_bIsOpen = false;  // created for a device the transport had open; cleared at WM_DESTROY
    char m_chDevicePath[DEVICE_PATH_SIZE] = {};
    PnPDeviceInfo m_DevInfo{};      // the record announced to the service
    HANDLE m_hDevHandle = nullptr;  // open only during a use of the device
};
