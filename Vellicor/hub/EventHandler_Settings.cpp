// Device classification and the transport settings of "Config.xml".
#include <cstring>
#include <memory>

#include "EventHandler.h"
#include "Logging.h"
#include "XMLProcessor.h"
#include "host_types.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/text.h"

namespace {

// "Config.xml" is refused by its reader above this many characters. A character
// takes at most three bytes per UTF-16 unit, so this many bytes tell a file that is
// too long without reading all of it.
constexpr std::size_t kConfigTextLimit = 1999;
// 3 * (1999 + 1) = 6000 bytes. The extra character matters: a file that fills the whole buffer
// still yields at least 2000 characters, one above the limit, so cutting the read here cannot make
// a text that is too long look acceptable.
constexpr std::size_t kConfigReadBytes = 3 * (kConfigTextLimit + 1);
constexpr std::size_t kConfigScratchSize = 819200;

bool SameText(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}

// The text in the ANSI code page, as the reader takes it.
int32_t ReadConfigText(CEventHandler* hub, HGLOBAL scratch, const std::string& text) {
    // The size is passed explicitly, so the count in units has no terminator; SysAllocStringLen
    // adds one itself. For an empty text the conversion yields 0 units and the reader gets an
    // empty string, not a null one.
    const int size = static_cast<int>(text.size());
    const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    BSTR wide = SysAllocStringLen(nullptr, static_cast<UINT>(units));
    // Not zero, so UpdatePortInfo reports it the same way as a text the reader refuses.
    if (wide == nullptr) return -1;
    MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide, units);
    const int32_t status = XMLProcessor::ReadConfig(hub, scratch, wide);
    SysFreeString(wide);
    return status;
}

}  // namespace

// ---- Host types --------------------------------------------------------------------

int32_t CEventHandler::GetScannerTypeFromName(const char* name) {
    return HostTypeCodeFromName(name);
}

void CEventHandler::SetHostTypeName(int32_t code, Device* device) {
    // A code without a name, like SCANNER_TYPES_NIXMODB, leaves the device's present host type as
    // it is; it is not cleared.
    if (device == nullptr || code == SCANNER_TYPES_NIXMODB) return;
    const char* name = HostTypeNameFromCode(code);
    if (name == nullptr) return;
    device->SetHostType(name);
}

// ---- Devices of an event -------------------------------------------------------------

Device* CEventHandler::GetDevice(uint64_t hDevice, const DeviceIdentity* identity) {
    // Finds the root by handle first, then uses the identity to choose between that root and the
    // scanners cascaded below it. The walk over m_lstDevices and the shared m_pFoundDevice need
    // the caller to hold m_crsDeviceList, as CMainDlg does, and to use the returned pointer under
    // the same lock.
    if (identity == nullptr) return nullptr;
    Device* candidate = nullptr;
    for (Device* device : m_lstDevices) {
        if (device != nullptr && device->m_hDevice == hDevice) {
            candidate = device;
            VX_LOG_DEBUG("Matching handle found");
            break;
        }
    }
    if (candidate == nullptr) return nullptr;

    // The identity's strings may fill their arrays: compare them cut as they are kept.
    char serial[SERIAL_NUMBER_SIZE];
    char model[MODEL_NUMBER_SIZE];
    char guid[GUID_STRING_SIZE];
    CopyFixedString(serial, std::string_view(identity->SerialNumber,
                                             strnlen(identity->SerialNumber, SERIAL_NUMBER_SIZE)));
    CopyFixedString(model, std::string_view(identity->ModelNumber,
                                            strnlen(identity->ModelNumber, MODEL_NUMBER_SIZE)));
    CopyFixedString(guid,
                    std::string_view(identity->GUID, strnlen(identity->GUID, GUID_STRING_SIZE)));
    // Zeroed first, so the fields not copied below are 0 for FindCascadedDevice and do not carry
    // over what the event held.
    DeviceIdentity cut{};
    std::memcpy(cut.SerialNumber, serial, sizeof serial);
    std::memcpy(cut.ModelNumber, model, sizeof model);
    std::memcpy(cut.GUID, guid, sizeof guid);
    cut.byDevType = identity->byDevType;

    // Serial and model must both match; two scanners of one model differ only in the serial
    // number.
    const bool sameIdentity = SameText(serial, candidate->m_szSerialNumber) &&
                              SameText(model, candidate->m_szModelNumber);
    switch (identity->byDevType) {
        case DEVTYPE_DIRECT:
        case DEVTYPE_CRADLE:
        case DEVTYPE_CORDLESS:
            VX_LOG_DEBUG("Event: S/N = {} Model = {}. Device: S/N = {} Model = {}. ", serial, model,
                         candidate->m_szSerialNumber, candidate->m_szModelNumber);
            // An empty GUID (a cascaded scanner's, a serial root's) names no device.
            if ((guid[0] != '\0' && SameText(guid, candidate->m_szGUID)) || sameIdentity) {
                VX_LOG_DEBUG("Matching device found in the root node");
                return candidate;
            }
            // FindCascadedDevice leaves its result in this member. Without the reset, a search
            // that finds nothing would return the device of an earlier event.
            m_pFoundDevice = nullptr;
            VX_LOG_DEBUG(
                "Root device didnt match with the event S/N and Model. Looking for cascaded "
                "devices");
            FindCascadedDevice(candidate, &cut);
            return m_pFoundDevice;
        // The GUID plays no part in the root's match here, and a failed search falls back to the
        // root itself. The kinds above return null in that case.
        case DEVTYPE_RS232:
            if (sameIdentity) return candidate;
            m_pFoundDevice = nullptr;
            if (FindCascadedDevice(candidate, &cut)) return m_pFoundDevice;
            return candidate;
        // An unlisted device type gives null even though the handle matched a root.
        default:
            return nullptr;
    }
}

// ---- "Config.xml" --------------------------------------------------------------------

void CEventHandler::ClearPortTable() {
    std::memset(m_aPorts, 0, sizeof m_aPorts);
    m_nPortCount = 0;
}

// Entries past MAX_PORT_ENTRIES are dropped silently. Baud rate and host type stay 0 until the
// setters below fill them in. A port added twice gets two entries, of which the setters reach only
// the first.
void CEventHandler::AddPort(int32_t port) {
    if (m_nPortCount >= static_cast<int32_t>(MAX_PORT_ENTRIES)) return;
    m_aPorts[m_nPortCount++] = PortEntry{port, 0, 0};
}

// Changes an existing entry only: a port that AddPort has not stored yet is ignored, so AddPort
// must come first.
void CEventHandler::SetPortBaud(int32_t port, int32_t baud) {
    for (int32_t i = 0; i < m_nPortCount; ++i) {
        if (m_aPorts[i].nPort == port) {
            m_aPorts[i].nBaud = baud;
            return;
        }
    }
}

void CEventHandler::SetPortHostType(int32_t port, const char* name) {
    for (int32_t i = 0; i < m_nPortCount; ++i) {
        if (m_aPorts[i].nPort == port) {
            m_aPorts[i].nHostType = GetScannerTypeFromName(name);
            return;
        }
    }
}

// The caller's array needs room for each matching entry, at most MAX_PORT_ENTRIES. Matches are
// packed in table order: if ports 3, 4 and 5 have host types A, B and A, asking for A writes 3 and
// 5 to ports[0] and ports[1] and returns 2.
int32_t CEventHandler::GetSerialPortSettings(int32_t hostTypeCode, SerialPortSetting* ports) const {
    if (ports == nullptr) return 0;
    int32_t written = 0;
    for (int32_t i = 0; i < m_nPortCount; ++i) {
        if (m_aPorts[i].nHostType != hostTypeCode) continue;
        ports[written++] = SerialPortSetting{m_aPorts[i].nPort, m_aPorts[i].nBaud};
    }
    return written;
}

// The result tells whether the file could be opened, not whether its content was accepted: a
// refused text is only logged, and a failed scratch allocation also returns true.
bool CEventHandler::UpdatePortInfo() {
    // In the platform's form, as every path the service logs.
    const std::string path = plat::to_win_path_utf8(m_strProgramFolder) + "\\Config.xml";
    VX_LOG_INFO("Config file path {}", path);

    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;

    // The text is what precedes the first NUL.
    std::string text(kConfigReadBytes, '\0');
    std::size_t filled = 0;
    DWORD got = 0;
    // ReadFile may deliver less than asked, so reading goes on until the buffer is full, the file
    // ends (success with 0 bytes) or a read fails. After a failure, the bytes read so far are
    // still used.
    while (filled < text.size() &&
           ReadFile(file, text.data() + filled, static_cast<DWORD>(text.size() - filled), &got,
                    nullptr) &&
           got > 0) {
        filled += got;
    }
    CloseHandle(file);
    // The bound is the count of bytes read, so a file without a NUL keeps its full length.
    text.resize(strnlen(text.c_str(), filled));

    // The block belongs to this function: the reader works in it, and it is freed below whatever
    // the reader's status is.
    HGLOBAL scratch = GlobalAlloc(GMEM_ZEROINIT, kConfigScratchSize);
    if (scratch == nullptr) return true;
    if (ReadConfigText(this, scratch, text) != 0) {
        VX_LOG_ERROR("Configuration file is invalid. {}", path);
    }
    GlobalFree(scratch);
    return true;
}
