// The device registry of the hub: scanner ids with the backup list, the searches in
// the cascade trees, the root lists and the plug-in of a host type.
#include <cstring>

#include "EventHandler.h"
#include "Logging.h"
#include "host_types.h"

namespace {

// The searches recurse through helpers; their lines name the search itself.
constexpr const char* kFindCascadedDevice = "CEventHandler::FindCascadedDevice";
constexpr const char* kFindCascadedDuplicates = "CEventHandler::FindCascadedDuplicates";

bool SameText(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}

std::string_view TrimTrailingSpace(std::string_view text) {
    const auto end = text.find_last_not_of(" \t\n\v\f\r");
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

}  // namespace

// ---- Scanner ids -------------------------------------------------------------------

bool CEventHandler::AssignDeviceId(Device** ppDevice) {
    if (ppDevice == nullptr || *ppDevice == nullptr) return false;
    Device* device = *ppDevice;

    for (auto it = m_lstBackup.begin(); it != m_lstBackup.end(); ++it) {
        Device* backup = *it;
        if (backup == nullptr) continue;
        bool match = false;
        if (device->m_szGUID[0] != '\0' && device->m_szGUID == backup->m_strGUID) {
            VX_LOG_INFO("Assigning device id = {} Match Found by GUID...", backup->m_wScannerID);
            match = true;
        } else if (device->m_bRSMDataUnavailable == 0) {
            match = SameText(device->m_szModelNumber, backup->m_szModelNumber) &&
                    SameText(device->m_szSerialNumber, backup->m_szSerialNumber);
            if (match) {
                VX_LOG_INFO("Assigning device id = {} Match Found from S/N and Model No...",
                            backup->m_wScannerID);
            }
        } else if (device->m_szGUID[0] != '\0') {
            // Without management data the GUID comes from the USB serial string.
            match = device->m_szGUID == TrimTrailingSpace(backup->m_szSerialNumber) ||
                    device->m_szGUID == backup->m_strPrevGUID;
        }
        if (!match) continue;

        device->m_wScannerID = backup->m_wScannerID;
        device->SetPrevGUID(backup->m_strGUID.size() == 32 ? backup->m_strGUID
                                                           : backup->m_strPrevGUID);
        m_lstBackup.erase(it);
        DeleteDeviceTree(backup);
        return true;
    }

    if (m_nNextDeviceId + 1 <= MAX_NUM_DEVICES) {
        device->m_wScannerID = static_cast<uint16_t>(++m_nNextDeviceId);
        VX_LOG_INFO("Assigning Device ID: GUID or S/N not found in the backup. New ID = {}",
                    device->m_wScannerID);
        return true;
    }

    VX_LOG_ERROR("Assigning Device ID: ID exceeding MAX_NUM_DEVICES");
    if (m_lstDevices.size() >= static_cast<std::size_t>(MAX_NUM_DEVICES)) return false;
    // The oldest parked scanner gives up its id; with none parked there is no id
    // left, and a scanner without one is refused.
    for (auto it = m_lstBackup.begin(); it != m_lstBackup.end(); ++it) {
        if (*it == nullptr) continue;
        device->m_wScannerID = (*it)->m_wScannerID;
        DeleteDeviceTree(*it);
        m_lstBackup.erase(it);
        return true;
    }
    return false;
}

bool CEventHandler::TakeNewDeviceId(Device* device) {
    if (m_nNextDeviceId + 1 > MAX_NUM_DEVICES) {
        VX_LOG_ERROR("Assigning Device ID: ID exceeding MAX_NUM_DEVICES");
        return false;
    }
    device->m_wScannerID = static_cast<uint16_t>(++m_nNextDeviceId);
    return true;
}

// ---- Cascade searches --------------------------------------------------------------

bool CEventHandler::FindCascadedDevice(Device* device, const DeviceIdentity* identity) {
    if (device == nullptr || identity == nullptr) return false;
    return FindCascadedDeviceAt(device, identity, 0);
}

bool CEventHandler::FindCascadedDeviceAt(Device* device, const DeviceIdentity* identity,
                                         std::size_t depth) {
    if (device->m_ppCascadedDevices == nullptr) return false;
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i) {
        Device* child = device->GetCascadedDevice(i);
        if (child == nullptr) continue;
        VX_LOG_AT(kFindCascadedDevice, spdlog::level::debug,
                  "Event: S/N = {} Model = {}. Cascaded Device: S/N = {} Model = {}. ",
                  identity->SerialNumber, identity->ModelNumber, child->m_szSerialNumber,
                  child->m_szModelNumber);
        if (SameText(identity->SerialNumber, child->m_szSerialNumber) &&
            SameText(identity->ModelNumber, child->m_szModelNumber)) {
            m_pFoundDevice = child;
            VX_LOG_AT(kFindCascadedDevice, spdlog::level::debug, "Matching Cascaded device found");
            return true;
        }
    }
    if (depth + 1 >= MAX_SEARCH_DEPTH) return false;
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i) {
        Device* child = device->GetCascadedDevice(i);
        if (child != nullptr && FindCascadedDeviceAt(child, identity, depth + 1)) return true;
    }
    return false;
}

int CEventHandler::FindCascadedDuplicates(Device* listed, Device* newDevice) {
    if (listed == nullptr || newDevice == nullptr) return -1;
    return FindCascadedDuplicatesAt(listed, newDevice, 0) ? 0 : -1;
}

bool CEventHandler::FindCascadedDuplicatesAt(Device* parent, Device* newDevice, std::size_t depth) {
    if (parent->m_ppCascadedDevices == nullptr) return false;
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i) {
        Device* child = parent->GetCascadedDevice(i);
        if (child == nullptr) continue;
        if (SameText(child->m_szSerialNumber, newDevice->m_szSerialNumber) &&
            SameText(child->m_szModelNumber, newDevice->m_szModelNumber)) {
            newDevice->m_wScannerID = child->m_wScannerID;
            m_pDuplicateParent = parent;
            m_nDuplicateIndex = i;
            VX_LOG_AT(kFindCascadedDuplicates, spdlog::level::info,
                      "FindCascadedDuplicates: Matching Cascaded device found. List Device ID = {}",
                      child->m_wScannerID);
            return true;
        }
    }
    if (depth + 1 >= MAX_SEARCH_DEPTH) return false;
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i) {
        Device* child = parent->GetCascadedDevice(i);
        if (child == nullptr || !FindCascadedDuplicatesAt(child, newDevice, depth + 1)) continue;
        if (m_nDuplicatePathDepth < static_cast<int32_t>(MAX_SEARCH_DEPTH)) {
            m_apDuplicatePath[m_nDuplicatePathDepth++] = child;
        }
        return true;
    }
    return false;
}

int CEventHandler::FindCascadedParent(Device* device, const PnPDeviceInfo* block) {
    if (device == nullptr || block == nullptr) return -1;
    // The block's strings may fill their arrays; compare them as they would be kept.
    char serial[SERIAL_NUMBER_SIZE];
    char model[MODEL_NUMBER_SIZE];
    CopyFixedString(serial, std::string_view(block->SerialNumber,
                                             strnlen(block->SerialNumber, SERIAL_NUMBER_SIZE)));
    CopyFixedString(model, std::string_view(block->ModelNumber,
                                            strnlen(block->ModelNumber, MODEL_NUMBER_SIZE)));
    return FindCascadedParentAt(device, serial, model, 0) ? 0 : -1;
}

bool CEventHandler::FindCascadedParentAt(Device* device, const char* serial, const char* model,
                                         std::size_t depth) {
    if (device->m_ppCascadedDevices == nullptr) return false;
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i) {
        Device* child = device->GetCascadedDevice(i);
        if (child == nullptr) continue;
        if (SameText(child->m_szSerialNumber, serial) && SameText(child->m_szModelNumber, model)) {
            m_pParentDevice = child;
            return true;
        }
    }
    if (depth + 1 >= MAX_SEARCH_DEPTH) return false;
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i) {
        Device* child = device->GetCascadedDevice(i);
        if (child == nullptr || !FindCascadedParentAt(child, serial, model, depth + 1)) continue;
        if (m_nDevicePathDepth < static_cast<int32_t>(MAX_SEARCH_DEPTH)) {
            m_apDevicePath[m_nDevicePathDepth++] = child;
        }
        return true;
    }
    return false;
}

// ---- Lists -------------------------------------------------------------------------

void CEventHandler::AppendRootDevice(Device* device) {
    if (device == nullptr) return;
    g_DeviceList.Append(device);
    m_lstDevices.push_back(device);
}

CommLib* CEventHandler::FindCommLib(std::string_view name, bool oposFallback) const {
    for (CommLib* lib : m_lstCommLibs) {
        if (lib != nullptr && name == lib->m_szPlugInName) return lib;
    }
    if (oposFallback && name == HOST_TYPE_OPOS) return FindCommLib(HOST_TYPE_IBMHID, false);
    return nullptr;
}
