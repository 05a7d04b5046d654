#include "HostMode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "Attribute.h"
#include "CascadeTree.h"
#include "Transport.h"
#include "platform/oleauto.h"
#include "vx_log.h"

namespace {

// The entry a switch creates: "XUA", 0x00, 0x0D, the mode, then zeros.
std::array<uint8_t, TRAMMEL_ENTRY_SIZE> NewEntry(uint8_t mode) {
    return {'X', 'U', 'A', 0x00, 0x0D, mode, 0, 0, 0, 0, 0, 0};
}

uint8_t Upper(uint8_t c) {
    return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

}  // namespace

bool ReadCableConfiguration(const CableExchange& exchange, std::vector<uint8_t>* bytes) {
    AttributeEntry item{};
    VariantInit(&item.vValue);
    CommandResponse reply{};
    reply.SetListPointer(&item);
    reply.SetListCount(1);
    int16_t number = ATTR_CABLE_CONFIG;
    RMDRequest get{};
    get.nCommand = ATTR_GET;
    get.wLength = 6;
    get.wCount = 1;
    get.pData = &number;
    bool ok = exchange(get, reply) == 0 && reply.nStatus == MGMT_SUCCESSFUL &&
              reply.ListCount() > 0 && item.wAttribNum == ATTR_CABLE_CONFIG &&
              (item.vValue.vt & VT_ARRAY) != 0 && item.vValue.parray != nullptr &&
              SafeArrayGetElemsize(item.vValue.parray) == 1;
    if (ok) {
        void* data = nullptr;
        ok = SUCCEEDED(SafeArrayAccessData(item.vValue.parray, &data));
        if (ok) {
            const auto* p = static_cast<const uint8_t*>(data);
            bytes->assign(p, p + item.vValue.parray->rgsabound[0].cElements);
            SafeArrayUnaccessData(item.vValue.parray);
        }
    }
    VariantClear(&item.vValue);
    return ok;
}

std::optional<std::size_t> FindXuaEntry(std::span<const uint8_t> buffer) {
    const std::size_t view = std::min(buffer.size(), TRAMMEL_BUFFER_SIZE);
    for (std::size_t i = 0; i + 2 + XUA_MODE_OFFSET < view; ++i) {
        if (Upper(buffer[i]) == 'X' && Upper(buffer[i + 1]) == 'U' && Upper(buffer[i + 2]) == 'A')
            return i + 2;
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> EditTrammelBuffer(std::span<const uint8_t> buffer,
                                                      uint8_t mode) {
    const auto entry = NewEntry(mode);
    std::vector<uint8_t> out(buffer.begin(), buffer.end());
    if (buffer.empty()) return std::nullopt;
    if (buffer[0] == 0) {
        // No entries: the new one alone, written where the scanner's buffer has room.
        if (buffer.size() < 2 + XUA_MODE_OFFSET + 3) return std::nullopt;
        const std::size_t view = std::min(buffer.size(), TRAMMEL_BUFFER_SIZE);
        std::fill(out.begin(), out.begin() + static_cast<long>(view), 0);
        out[0] = 1;
        for (std::size_t i = 0; i < entry.size() && 2 + i < view; ++i) out[2 + i] = entry[i];
        return out;
    }
    if (const auto a = FindXuaEntry(buffer)) {
        out[*a + XUA_MODE_OFFSET] = mode;
        return out;
    }
    // The new entry goes first; what follows moves back by its size and must not fall off
    // the end of the 80 bytes.
    const std::size_t kept = TRAMMEL_BUFFER_SIZE - 2 - TRAMMEL_ENTRY_SIZE - 1;  // 65 bytes
    if (buffer[0] == 0xFF) return std::nullopt;
    for (std::size_t i = 2 + kept; i < buffer.size(); ++i)
        if (buffer[i] != 0) return std::nullopt;
    std::vector<uint8_t> inserted(TRAMMEL_BUFFER_SIZE, 0);
    inserted[0] = static_cast<uint8_t>(buffer[0] + 1);
    inserted[1] = buffer.size() > 1 ? buffer[1] : 0;
    std::copy(entry.begin(), entry.end(), inserted.begin() + 2);
    for (std::size_t i = 0; i < kept && 2 + i < buffer.size(); ++i)
        inserted[2 + TRAMMEL_ENTRY_SIZE + i] = buffer[2 + i];
    return inserted;
}

void ChangeScannerType(PnPDeviceInfo* record, int32_t type) {
    if (record == nullptr || record->bPresent != 1) return;
    record->nScannerType = type;
    if (record->bHasCascadedDevices == 0 || record->pCascadedDevices == nullptr) return;
    for (std::size_t i = 0; i < CASCADE_SLOTS; ++i)
        ChangeScannerType(&record->pCascadedDevices[i], type);
}

int CHIDScanner::SetSilentSwitching() {
    AttributeEntry item{};
    CAttribute(ATTR_SILENT_SWITCH, 'X', 0, static_cast<uint8_t>(1)).ToEntry(&item);
    RMDRequest set{};
    set.nCommand = ATTR_SET;
    set.wLength = 4;
    set.wCount = 1;
    set.pData = &item;
    CommandResponse reply{};
    int rc = m_Transport.SendCommand_Device(DeviceHandleValue(), &set, &reply);
    if (rc == 0 && reply.nStatus != MGMT_SUCCESSFUL) rc = TL_ERR_CMD_FAILED;
    VariantClear(&item.vValue);
    return rc;
}

int CHIDScanner::SwitchScannerHostMode(const CommandRequest* request, CommandResponse*) {
    VX_LOG_INFO("SwitchScannerHostMode: Starting");
    const CableExchange direct = [this](RMDRequest& r, CommandResponse& reply) {
        return SendCommand(r, &reply);
    };
    {
        RMDRequest sizes{};
        sizes.nCommand = RMD_GET_PCKTSIZE;
        sizes.wLength = 6;
        CommandResponse reply{};
        if (SendCommand(sizes, &reply) != 0) {
            VX_LOG_ERROR(
                "SwitchScannerHostMode: RMD_GET_PCKTSIZE failed. SwitchScannerHostMode returning "
                "TL_ERR_CMD_FAILED");
            return TL_ERR_CMD_FAILED;
        }
    }
    uint8_t version;
    {
        std::lock_guard lock(m_crsCascadedDevices);
        version = m_DevInfo.byRSMVersion;
    }
    if (version < RSM_VERSION_2) {
        VX_LOG_ERROR(
            "SwitchScannerHostMode: RSM Version is not 2 or 3. SwitchScannerHostMode returning "
            "TL_ERR_CMD_FAILED");
        return TL_ERR_CMD_FAILED;
    }
    if (SetSupervisorMode(true) != 0) {
        VX_LOG_ERROR(
            "SwitchScannerHostMode: Cannot go to supervisor mode 1. SwitchScannerHostMode "
            "returning TL_ERR_CMD_FAILED");
        return TL_ERR_CMD_FAILED;
    }
    // From here on supervisor mode is switched off again whatever happens.
    auto leave = [this](int result) {
        if (SetSupervisorMode(false) != 0)
            VX_LOG_WARN("SwitchScannerHostMode: Revoking supervisor mode failed");
        return result;
    };
    if (request->nArgIntList[HOST_MODE_ARG_SILENT] == 1) {
        VX_LOG_INFO("SwitchScannerHostMode: Setting silent switching flag");
        if (SetSilentSwitching() != 0) {
            VX_LOG_ERROR(
                "SwitchScannerHostMode: Unable to set the silent switching flag. "
                "SwitchScannerHostMode returning TL_ERR_CMD_FAILED");
            return leave(TL_ERR_CMD_FAILED);
        }
    }
    VX_LOG_INFO("SwitchScannerHostMode: Getting Existing Trammel Buffer");
    std::vector<uint8_t> buffer;
    if (!ReadCableConfiguration(direct, &buffer)) {
        VX_LOG_ERROR(
            "SwitchScannerHostMode: Unable to get the exsisting trammel buffer. "
            "SwitchScannerHostMode returning TL_ERR_CMD_FAILED");
        return leave(TL_ERR_CMD_FAILED);
    }
    const auto mode = static_cast<uint8_t>(request->nArgIntList[HOST_MODE_ARG_CODE] & 0xFF);
    const TransportProfile& profile = m_Transport.Profile();
    if (!buffer.empty() && buffer[0] == 0) {
        if (profile.bLogCableEntries) VX_LOG_INFO("SwitchScannerHostMode: No cable entries found");
    } else {
        if (profile.bLogCableEntries) VX_LOG_INFO("SwitchScannerHostMode: Cable entries found");
        VX_LOG_INFO(FindXuaEntry(buffer) ? "SwitchScannerHostMode: XUA entry found"
                                         : "SwitchScannerHostMode: XUA entry NOT found");
    }
    const auto edited = EditTrammelBuffer(buffer, mode);
    if (!edited) {
        VX_LOG_ERROR(
            "SwitchScannerHostMode: Cannot create new trammel. SwitchScannerHostMode returning "
            "TL_ERR_CMD_FAILED");
        return leave(TL_ERR_CMD_FAILED);
    }

    VARIANT value;
    VariantInit(&value);
    value.vt = VT_ARRAY | VT_UI1;
    value.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(edited->size()));
    if (value.parray == nullptr) {
        VX_LOG_ERROR(
            "SwitchScannerHostMode: Cannot create new trammel. SwitchScannerHostMode returning "
            "TL_ERR_CMD_FAILED");
        return leave(TL_ERR_CMD_FAILED);
    }
    void* data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(value.parray, &data))) {
        std::memcpy(data, edited->data(), edited->size());
        SafeArrayUnaccessData(value.parray);
    }
    AttributeEntry item{};
    CAttribute(ATTR_CABLE_CONFIG, 'A', 0, &value).ToEntry(&item);
    item.cElemType = 'B';  // unsigned bytes
    VariantClear(&value);
    RMDRequest write{};
    write.nCommand = ATTR_SET;
    if (request->nArgIntList[HOST_MODE_ARG_PERMANENT] == 1) {
        VX_LOG_INFO("SwitchScannerHostMode: Permanant option selected. Use ATTR_STORE. ");
        write.nCommand = ATTR_STORE;
    }
    write.wLength = 4;
    write.wCount = 1;
    write.pData = &item;
    CommandResponse reply{};
    const int rc = SendCommand(write, &reply);
    VariantClear(&item.vValue);
    if (rc != 0 || reply.nStatus != MGMT_SUCCESSFUL) {
        VX_LOG_ERROR("SwitchScannerHostMode: Returning TL_ERR_CMD_FAILED");
        return leave(TL_ERR_CMD_FAILED);
    }
    VX_LOG_INFO("SwitchScannerHostMode: Returning TL_SUCCESS");
    leave(TL_SUCCESS);
    if (profile.byHostModeKept != HOST_MODE_ANY_KEPT && mode != profile.byHostModeKept)
        m_bDeviceRemovalInProgress.store(true);
    return TL_SUCCESS;
}

int CHostModeSwitch::Switch(CTransport&, const std::shared_ptr<CHIDScanner>& scanner,
                            const CommandRequest* request, CommandResponse* response) {
    return scanner->SwitchScannerHostMode(request, response);
}

void CHostModeSwitch::DetectScannerType(CTransport& transport, PnPDeviceInfo* record) {
    if (m_detector != nullptr) m_detector(transport, record);
}
