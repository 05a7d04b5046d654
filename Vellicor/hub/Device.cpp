#include "Device.h"

#include <cstring>
#include <memory>

#include "CommLib.h"
#include "EventHandler.h"
#include "Logging.h"
#include "command_blocks.h"
#include "host_types.h"
#include "opcodes.h"
#include "platform/kernel.h"

namespace {

// A default string_view has no data; the copy helper needs a pointer even for none.
std::string_view NonNull(std::string_view text) {
    return text.data() != nullptr ? text : "";
}

template <std::size_t N>
void SetField(char (&field)[N], std::string& copy, std::string_view text) {
    CopyFixedString(field, NonNull(text));
    copy.assign(field);
}

}  // namespace

Device::Device() : m_strBTAddress(11, '0'), m_strIPAddress(48, '0') {}

Device::~Device() {
    delete[] m_ppCascadedDevices;
}

// ---- Flags -----------------------------------------------------------------------

void Device::SetFWUpdateInProgress(uint8_t value) {
    m_bIsFWUpdateInProgress = value;
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i) {
        if (Device* child = GetCascadedDevice(i)) child->SetFWUpdateInProgress(value);
    }
}

void Device::SetLocked(uint8_t value) {
    m_bIsLocked = value;
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i) {
        if (Device* child = GetCascadedDevice(i)) child->SetLocked(value);
    }
}

void Device::SetFWUpdateLocked(uint8_t value) {
    m_bIsFWUpdateLocked = value;
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i) {
        if (Device* child = GetCascadedDevice(i)) child->SetFWUpdateLocked(value);
    }
}

void Device::SetLockOwner(CVellicor* owner) {
    m_pLockOwner = owner;
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i) {
        if (Device* child = GetCascadedDevice(i)) child->SetLockOwner(owner);
    }
}

// ---- Commands --------------------------------------------------------------------

CommLib* Device::GetCommLib() const {
    return g_pEventHandler != nullptr ? g_pEventHandler->FindCommLib(m_szHostType) : nullptr;
}

CommLib* Device::CommandPlugIn() const {
    CommLib* lib = GetCommLib();
    return lib != nullptr && lib->m_pfnSendCommand != nullptr ? lib : nullptr;
}

namespace {

void SendCommand(CommLib& lib, uint64_t hDevice, const char* serial, int32_t opcode,
                 bool silentSwitch) {
    auto request = std::make_unique<CommandRequest>();
    request->nOpcode = opcode;
    request->byMode = CMD_MODE_SYNC;
    CopyFixedString(request->SerialNumber, serial);

    AttributeEntry* item = nullptr;
    if (silentSwitch) {
        item = static_cast<AttributeEntry*>(GlobalAlloc(GPTR, sizeof(AttributeEntry)));
        if (item == nullptr) return;
        item->wAttribNum = ATTR_SILENT_SWITCH;
        item->cType = 'X';
        item->vValue.vt = VT_UI1;
        item->vValue.bVal = 1;
        request->nScannerID = 0;
        request->nItemCount = 1;
        request->wArgListCount = 1;
        request->pArgList = item;
    }
    auto response = std::make_unique<CommandResponse>();
    lib.m_pfnSendCommand(hDevice, request.get(), response.get());
    if (item != nullptr) GlobalFree(item);
}

}  // namespace

void DeviceCommands::Add(const Device& device, CommLib& lib, int32_t opcode, bool silentSwitch) {
    m_commands.push_back({&lib, device.m_hDevice, device.m_szSerialNumber, opcode, silentSwitch});
}

void DeviceCommands::Send() {
    for (const Command& c : m_commands)
        SendCommand(*c.lib, c.hDevice, c.serial.c_str(), c.opcode, c.silentSwitch);
    m_commands.clear();
}

void Device::SendDeviceCommand(CommLib& lib, int32_t opcode, bool silentSwitch) {
    SendCommand(lib, m_hDevice, m_szSerialNumber, opcode, silentSwitch);
}

// The command lines name the function that sends, not the helper that does it.
void Device::SelfReboot(DeviceCommands* later) {
    CommLib* lib = CommandPlugIn();
    if (lib == nullptr) return;
    VX_LOG_DEBUG("SelfReboot Call REBOOT_SCANNER for Scanner ID = {} through {} Com Lib",
                 m_wScannerID, lib->m_strFriendlyName);
    if (later != nullptr)
        later->Add(*this, *lib, REBOOT_SCANNER, false);
    else
        SendDeviceCommand(*lib, REBOOT_SCANNER, false);
}

void Device::SetSilentSwitchOption(DeviceCommands* later) {
    CommLib* lib = CommandPlugIn();
    if (lib == nullptr) return;
    VX_LOG_DEBUG("SetSilentSwitchOption Call RSM_ATTR_SET for Scanner ID = {} through {} Com Lib",
                 m_wScannerID, lib->m_strFriendlyName);
    if (later != nullptr)
        later->Add(*this, *lib, RSM_ATTR_SET, true);
    else
        SendDeviceCommand(*lib, RSM_ATTR_SET, true);
}

void Device::RebootBottomToTop(DeviceCommands* later) {
    if (m_bRSMDataUnavailable != 0) {
        VX_LOG_DEBUG(
            "RebootBottomToTop Scanner is a Non RSM Scanner. Skip without sending command");
        return;
    }
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i) {
        if (Device* child = GetCascadedDevice(i)) child->RebootBottomToTop(later);
    }
    SelfReboot(later);
}

void Device::SetSilentSwitchOptionBottomToTop(DeviceCommands* later) {
    if (m_bRSMDataUnavailable != 0) {
        VX_LOG_DEBUG(
            "SetSilentSwitchOptionBottomToTop Scanner is a Non RSM Scanner. Skip without sending "
            "command");
        return;
    }
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i) {
        if (Device* child = GetCascadedDevice(i)) child->SetSilentSwitchOptionBottomToTop(later);
    }
    SetSilentSwitchOption(later);
}

// ---- Fields ----------------------------------------------------------------------

void Device::SetHostType(std::string_view name) {
    SetField(m_szHostType, m_strHostType, name);
}
void Device::SetSerialNumber(std::string_view text) {
    SetField(m_szSerialNumber, m_strSerialNumber, text);
}
void Device::SetModelNumber(std::string_view text) {
    SetField(m_szModelNumber, m_strModelNumber, text);
}
void Device::SetGUID(std::string_view text) {
    SetField(m_szGUID, m_strGUID, text);
}
void Device::SetPrevGUID(std::string_view text) {
    SetField(m_szPrevGUID, m_strPrevGUID, text);
}
void Device::SetDoM(std::string_view text) {
    CopyFixedString(m_szDoM, NonNull(text));
}
void Device::SetFirmware(std::string_view text) {
    CopyFixedString(m_szFirmware, NonNull(text));
}
void Device::SetBTAddress(std::string_view text) {
    SetField(m_szBTAddress, m_strBTAddress, text);
}
void Device::SetIPAddress(std::string_view text) {
    SetField(m_szIPAddress, m_strIPAddress, text);
}

// ---- Children --------------------------------------------------------------------

void Device::AllocateCascadeArray() {
    if (m_ppCascadedDevices == nullptr) m_ppCascadedDevices = new Device* [MAX_CASCADED_DEVICES] {};
}

Device* Device::GetCascadedDevice(int32_t index) const {
    if (m_ppCascadedDevices == nullptr || index < 0 || index >= MAX_CASCADED_DEVICES)
        return nullptr;
    return m_ppCascadedDevices[index];
}

bool Device::AddCascadedDevice(Device* child) {
    AllocateCascadeArray();
    for (int32_t i = 0; i < MAX_CASCADED_DEVICES; ++i) {
        if (m_ppCascadedDevices[i] == nullptr) {
            m_ppCascadedDevices[i] = child;
            m_nCascadedCount = 0;
            for (int32_t j = 0; j < MAX_CASCADED_DEVICES; ++j) {
                if (m_ppCascadedDevices[j] != nullptr) ++m_nCascadedCount;
            }
            return true;
        }
    }
    return false;
}
