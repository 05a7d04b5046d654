#include "HIDScanner.h"

#include <cstring>
#include <string_view>

#include "device_identity.h"
#include "platform/hid.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "transport_results.h"
#include "vx_log.h"

namespace {

// The host-mode feature report: a query whose answer carries the modes the scanner
// supports in byte 1, and the switch report.
constexpr uint8_t kHostModeReportId = 0x00;
constexpr uint8_t kHostModeMark = 0x80;
constexpr ULONG kQueryLength = 10;
constexpr uint32_t kSwitchLength = 5;
constexpr int kQueryAttempts = 3;
constexpr DWORD kQueryPauseMs = 1000;

// Capability bits of the answer, in the order they are logged.
struct Capability {
    uint8_t bit;
    const char* label;
};
constexpr Capability kCapabilities[] = {
    {0x20, "IBM Table Top"}, {0x10, "USB OPOS"},       {0x08, "RS232 over CDC"},
    {0x04, "SSI over CDC"},  {0x02, "RSM over MERAK"}, {0x01, "RSM over IBM Hand-held"},
};

// Host-mode codes of DEVICE_SWITCH_HOST_MODE: the capability bit each needs, which is
// also the code byte of its switch report.
struct HostMode {
    int32_t code;
    uint8_t bit;
    const char* name;
};
constexpr HostMode kHostModes[] = {
    {1, 0x01, "USB_TYPE_IBM_HANDHELD"},  {2, 0x20, "USB_TYPE_IBM_TABLE_TOP"},
    {8, 0x10, "USB_TYPE_OPOS"},          {9, 0x02, "USB_TYPE_MERAK"},
    {10, 0x02, "USB_TYPE_MERAK"},        {11, 0x08, "USB_TYPE_CDC"},
    {14, 0x04, "USB_TYPE_SSI_OVER_CDC"},
};

}  // namespace

CHIDScanner::CHIDScanner(const char* devicePath, uint16_t pid, uint16_t vid,
                         const char* serialNumber, HANDLE device) {
    const std::string_view serial = serialNumber != nullptr ? serialNumber : "";
    VX_LOG_INFO("CHIDScanner: Creating Scanner Object for Device {} Starting", serial);
    m_hDevHandle = device;
    m_bIsOpen = device != nullptr;
    m_DevInfo.byInterface = 0;
    m_DevInfo.wVID = vid;
    m_DevInfo.wPID = pid;
    if (devicePath != nullptr) CopyFixedString(m_chDevicePath, devicePath);
    if (serialNumber != nullptr) {
        CopyFixedString(m_DevInfo.SerialNumber, serial);
        CopyFixedString(m_szSerialNumber, serial);
    }
    VX_LOG_INFO("CHIDScanner: m_DevInfo.SerialNumber = {}", m_DevInfo.SerialNumber);
    m_hDevRemoved = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_hCommandHandle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (m_hCommandHandle == nullptr)
        VX_LOG_ERROR("CHIDScanner: no handle for the scanner's identity. GetLastError = {}",
                     GetLastError());
    VX_LOG_INFO("CHIDScanner: Creating Scanner Object for Device {} Completed", serial);
}

CHIDScanner::~CHIDScanner() {
    VX_LOG_DEBUG("Calling HID Scanner Destructor");
    if (!CloseHandle(m_hDevRemoved))
        VX_LOG_DEBUG("Unable to close m_hDevRemoved. GetLastError = {}", GetLastError());
    if (m_hCommandHandle != nullptr) CloseHandle(m_hCommandHandle);
}

int CHIDScanner::Open(bool) {
    VX_LOG_INFO("Open starting");
    m_hDevHandle = CreateFileA(m_chDevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (m_hDevHandle == INVALID_HANDLE_VALUE) return -1;
    VX_LOG_INFO("Open CreateFile success. Handle = {}", fmt::ptr(m_hDevHandle));
    return 0;
}

int CHIDScanner::Close() {
    return 0;
}

int CHIDScanner::WriteFeatureReport(const void* report, uint32_t length, HANDLE device) {
    if (device == INVALID_HANDLE_VALUE) return 0;
    return HidD_SetFeature(device, const_cast<void*>(report), length) ? 1 : 0;
}

BOOL CHIDScanner::SignalDeviceRemoved() {
    return SetEvent(m_hDevRemoved);
}

int CHIDScanner::SwitchScannerHostMode(CommandRequest request, HANDLE device) {
    VX_LOG_INFO("SwitchScannerHostMode:: HidD_GetFeature: SWITCH_HOST_TYPE starting");
    uint8_t query[kQueryLength] = {kHostModeReportId, kHostModeMark};
    bool answered = false;
    for (int attempt = 0; attempt < kQueryAttempts && !answered; ++attempt) {
        Sleep(kQueryPauseMs);
        answered = HidD_GetFeature(m_hDevHandle, query, kQueryLength) != FALSE;
        VX_LOG_INFO("SwitchScannerHostMode:: Handle = {} . HidD_GetFeature: Returns {}",
                    fmt::ptr(device), answered ? 1u : 0u);
    }
    if (!answered) {
        VX_LOG_ERROR("SwitchScannerHostMode:: HidD_GetFeature Failed.Returning TL_ERR_TIMEOUT.");
        return TL_ERR_TIMEOUT;
    }
    VX_LOG_INFO("SwitchScannerHostMode:: HidD_GetFeature: SWITCH_HOST_TYPE returns SUCCESS");
    const uint8_t supported = query[1];
    for (const Capability& c : kCapabilities) {
        if (supported & c.bit)
            VX_LOG_INFO("SwitchScannerHostMode:: HidD_GetFeature: {} is supported", c.label);
        else
            VX_LOG_INFO("SwitchScannerHostMode:: HidD_GetFeature: {} is not supported", c.label);
    }

    const int32_t code = request.nArgIntList[HOST_MODE_ARG_CODE];
    const HostMode* mode = nullptr;
    for (const HostMode& m : kHostModes)
        if (m.code == code) mode = &m;
    if (mode == nullptr) {
        VX_LOG_INFO(
            "SwitchScannerHostMode:: Requested protocol not supported. Returning "
            "TL_ERR_CMD_FAILED");
        return TL_ERR_CMD_FAILED;
    }
    if ((supported & mode->bit) == 0) {
        VX_LOG_INFO("SwitchScannerHostMode:: {} not supported. Returning TL_ERR_CMD_FAILED",
                    mode->name);
        return TL_ERR_CMD_FAILED;
    }

    int result = TL_ERR_BAD_ARG;
    try {
        const uint8_t report[kSwitchLength] = {
            kHostModeReportId, kHostModeMark, mode->bit,
            static_cast<uint8_t>(request.nArgIntList[HOST_MODE_ARG_SILENT] & 0xFF),
            static_cast<uint8_t>(request.nArgIntList[HOST_MODE_ARG_PERMANENT] & 0xFF)};
        const int written = WriteFeatureReport(report, kSwitchLength, m_hDevHandle);
        VX_LOG_INFO("SwitchScannerHostMode:: WriteFeatureReport returns {}", written);
        result = written == 1 ? TL_SUCCESS : TL_ERR_BAD_ARG;
    } catch (...) {
        result = TL_ERR_BAD_ARG;
    }
    VX_LOG_INFO("SwitchScannerHostMode:: Returns {}", result);
    return result;
}

DeviceUse::DeviceUse(CHIDScanner& scanner) : m_lock(scanner.m_mtxDevice), m_scanner(scanner) {}

DeviceUse::~DeviceUse() {
    const HANDLE handle = m_scanner.GetDevHandle();
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    m_scanner.SetDevHandle(nullptr);
}

int DeviceUse::Open(bool afterAttach) {
    return m_scanner.Open(afterAttach);
}
