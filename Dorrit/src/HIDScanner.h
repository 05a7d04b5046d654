// The scanner object of the HID keyboard transport, one per scanner in keyboard mode:
// its HID interface and identity, the removal event that stops a waiting attach thread,
// the handle by which the service knows it, and the host-mode switch by feature report.
// Locks and lifetime are described in Dorrit.h.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "Scanner.h"
#include "command_blocks.h"
#include "platform/types.h"

inline constexpr std::size_t SCANNER_SERIAL_SIZE = 256;

class CHIDScanner final : public CScanner {
public:
    // device: the handle the registration has open, or null; the scanner does not take
    // it over (the registration closes it). A path or serial number longer than its
    // field is cut; the registration refuses such devices before.
    CHIDScanner(const char* devicePath, uint16_t pid, uint16_t vid, const char* serialNumber,
                HANDLE device);
    ~CHIDScanner() override;

    int Open(bool afterAttach) override;
    int Close() override;
    int WriteFeatureReport(const void* report, uint32_t length, HANDLE device) override;

    // DEVICE_SWITCH_HOST_MODE on the device open in m_hDevHandle: reads the host modes
    // the scanner announces and writes the switch report. 0 when it was sent, -3 when it
    // was not, -4 for a mode not known or not announced, -14 when no query was answered;
    // device appears only in the log.
    int SwitchScannerHostMode(CommandRequest request, HANDLE device);

    uint16_t GetPID() const { return m_DevInfo.wPID; }
    uint16_t GetVID() const { return m_DevInfo.wVID; }
    HANDLE GetDevRemovedEvent() const { return m_hDevRemoved; }
    // Sets the removal event; SetEvent's result.
    BOOL SignalDeviceRemoved();
    // The value by which the service knows the scanner.
    uint64_t CommandHandle() const { return reinterpret_cast<uint64_t>(m_hCommandHandle); }

    HANDLE m_hDevRemoved =
        nullptr;                   // auto-reset: set by the removal, waited on by the attach thread
    DWORD m_dwAttachThreadId = 0;  // under m_mtxAnnounce
    HANDLE m_hAttachThread = nullptr;  // under m_mtxAnnounce; the plug-in joins and closes it
    char m_szSerialNumber[SCANNER_SERIAL_SIZE] = {};  // the USB serial number, never changed
    // A handle the scanner holds for its whole life, only for its value: the service's
    // name for the scanner. Handle values are never reused while it is held (on this
    // platform never at all), so no other scanner can ever answer to it.
    HANDLE m_hCommandHandle = nullptr;

    std::mutex m_mtxDevice;    // one use of the device: m_hDevHandle and m_DevInfo
    std::mutex m_mtxAnnounce;  // m_bRemoved, the attach thread, posting attach and detach
    bool m_bRemoved = false;   // the removal has posted the detach
};

using ScannerPtr = std::shared_ptr<CHIDScanner>;

// One use of a scanner's device: holds m_mtxDevice from construction; Open opens the
// device; at its end the handle Open left (if any) is closed and m_hDevHandle is null.
class DeviceUse {
public:
    explicit DeviceUse(CHIDScanner& scanner);
    ~DeviceUse();
    DeviceUse(const DeviceUse&) = delete;
    DeviceUse& operator=(const DeviceUse&) = delete;

    // The scanner's Open: 0 with the open handle in m_hDevHandle, or -1.
    int Open(bool afterAttach);

private:
    std::lock_guard<std::mutex> m_lock;
    CHIDScanner& m_scanner;
};
