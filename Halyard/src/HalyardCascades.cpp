#include "HalyardCascades.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CommandHandler.h"
#include "HalyardGlobals.h"
#include "RMDProtocol.h"
#include "SSIScanner.h"
#include "Text.h"
#include "TopologyChange.h"
#include "host_types.h"
#include "platform/kernel.h"
#include "platform/user.h"
#include "plugin_exports.h"
#include "posted_blocks.h"
#include "transport_results.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

void ClearIdentity(PnPDeviceInfo* record) {
    record->SerialNumber[0] = record->ModelNumber[0] = record->GUID[0] = record->DoM[0] =
        record->Firmware[0] = '\0';
}

// Breaks down the tunnel a hop's read opened: one level back from the context now open.
void BreakDownHop(const ManagementExchange& exchange) {
    CommandResponse again{};
    uint8_t now[CONTEXT_LEVELS_SIZE] = {};
    if (cascade::ReportCurrentContext(exchange, &again, now) != 0) return;
    uint8_t depth = ResponseField<uint8_t>(&again, CONTEXT_DEPTH_OFFSET);
    VX_LOG_DEBUG(
        "Breaking down the tunnel Current context depth = {} context levels [{}],[{}],[{}]", depth,
        now[0], now[1], now[2]);
    CommandResponse breakDown{};
    cascade::BreakDownTunnel(exchange, &depth, now, &breakDown);
}

}  // namespace

ManagementExchange DeviceExchange(uint64_t deviceHandle) {
    return [deviceHandle](const RMDRequest* request, CommandResponse* reply) {
        return SendCommand_Device(deviceHandle, request, reply);
    };
}

const cascade::TopologyPost& ServicePost() {
    static const cascade::TopologyPost post = [](PnPDeviceInfo* block, uint64_t deviceHandle) {
        if (!PostMessageA(ghServiceWnd, WM_DEVICE_NOTIFICATION, reinterpret_cast<WPARAM>(block),
                          static_cast<LPARAM>(deviceHandle)))
            ReleaseEventBlock(static_cast<int32_t>(WM_DEVICE_NOTIFICATION), block);
    };
    return post;
}

int PopulateScannerInfo(PnPDeviceInfo* record) {
    return ReadScannerIdentityExcept(DeviceExchange(record->hDevice), record, kRefusedFirmware);
}

int FindAndPopulateData(PnPDeviceInfo* record, bool recursive, int level) {
    const uint64_t handle = record->hDevice;
    const ManagementExchange exchange = DeviceExchange(handle);
    // The connected scanner stays a cascade root whatever its device class says.
    const uint8_t rootType = record->byDevType;
    if (PopulateScannerInfo(record) != 0) {
        VX_LOG_DEBUG("RSM GET Failed");
        if (level == 0) record->byDevType = rootType;
        record->bRSMDataUnavailable = 1;
        record->pCascadedDevices = nullptr;
        record->nDeviceCount = 0;
        record->bHasCascadedDevices = 0;
        return TL_FAILURE;
    }
    if (level == 0) record->byDevType = rootType;
    VX_LOG_DEBUG("RSM data populated: S/N = {} Model = {}", FieldText(record->SerialNumber),
                 FieldText(record->ModelNumber));
    record->bPresent = 1;
    record->bHasCascadedDevices = 0;
    record->pCascadedDevices = nullptr;
    record->bRSMDataUnavailable = 0;
    SendHIDScannerCommand(handle, 5000);
    const bool root = level == 0;
    if (!root && record->byDevType != DEVTYPE_CRADLE) return 0;
    // A context reaches MAX_CASCADE_LEVELS tiers below the root: no hops are asked for
    // deeper than that.
    if (level >= MAX_CASCADE_LEVELS) return 0;

    CommandResponse hopReply{};
    uint8_t hops[HOP_BUFFER_SIZE] = {};
    if (cascade::ReportNextHop(exchange, &hopReply, hops) != 0) return 0;
    const uint16_t count = ResponseField<uint16_t>(&hopReply, HOPS_COUNT_OFFSET);
    VX_LOG_DEBUG("ReportNextHop return MGMT_SUCCESSFUL for  S/N = {} Model = {}",
                 FieldText(record->SerialNumber), FieldText(record->ModelNumber));
    VX_LOG_DEBUG("Number of hop entries = {}", count);
    if (count > HOP_BUFFER_SIZE) {
        VX_LOG_ERROR("Scanner S/N = {} reports {} hops; a cradle has {} at most. Hops ignored",
                     FieldText(record->SerialNumber), count, HOP_BUFFER_SIZE);
        return 0;
    }
    for (uint16_t k = 0; k < count; ++k) VX_LOG_DEBUG("Hop # {} status = {}", k + 1, hops[k]);
    if (count == 0) return 0;

    auto* slots = static_cast<PnPDeviceInfo*>(std::calloc(CASCADE_SLOTS, sizeof(PnPDeviceInfo)));
    if (slots == nullptr) return 0;
    record->pCascadedDevices = slots;
    record->bHasCascadedDevices = 1;
    record->nDeviceCount = 0;
    for (uint16_t k = 0; k < count; ++k) {
        if ((hops[k] & 1) == 0) continue;
        PnPDeviceInfo& child = slots[k];
        child.hDevice = handle;
        child.nScannerType = SCANNER_TYPES_SSI_BT;
        child.nDeviceCount = 0;
        std::memset(child.GUID, 0, sizeof child.GUID);
        std::memset(child.BTAddress, 0, sizeof child.BTAddress);
        CommandResponse contextReply{};
        uint8_t levels[CONTEXT_LEVELS_SIZE] = {};
        if (cascade::ReportCurrentContext(exchange, &contextReply, levels) != 0) continue;
        uint8_t depth = ResponseField<uint8_t>(&contextReply, CONTEXT_DEPTH_OFFSET);
        VX_LOG_DEBUG("ReportCurrentContext returns MGMT_SUCCESSFUL");
        VX_LOG_DEBUG("Current context depth = {} context levels [{}],[{}],[{}]", depth, levels[0],
                     levels[1], levels[2]);
        // One level deeper must still fit the context.
        if (depth >= CONTEXT_MAX_DEPTH) {
            VX_LOG_ERROR("Context depth {} leaves no room for hop # {}. Hop skipped", depth, k + 1);
            continue;
        }
        VX_LOG_DEBUG("Calling setup tunnel for hop # {}", k + 1);
        CommandResponse setupReply{};
        if (cascade::SetupTunnel(exchange, static_cast<uint8_t>(k + 1), &depth, levels,
                                 &setupReply) != 0)
            continue;
        VX_LOG_DEBUG("Setup tunnel returns MGMT_SUCCESSFUL");
        VX_LOG_DEBUG("New context depth = {} new context levels [{}],[{}],[{}]", depth, levels[0],
                     levels[1], levels[2]);
        if (PopulateScannerInfo(&child) != 0) {
            VX_LOG_DEBUG("RSM GET Failed");
            child.bRSMDataUnavailable = 1;
            ClearIdentity(&child);
            child.byDevType = DEVTYPE_CORDLESS;
            child.hDevice = handle;
            child.nScannerType = record->nScannerType;
            child.nDeviceCount = 0;
            child.pCascadedDevices = nullptr;
        } else {
            VX_LOG_DEBUG("RSM data populated: S/N = {} Model = {}", FieldText(child.SerialNumber),
                         FieldText(child.ModelNumber));
            child.bPresent = 1;
            ++record->nDeviceCount;
            SendHIDScannerCommand(handle, 5000);
            if (child.byDevType == DEVTYPE_CRADLE) {
                VX_LOG_DEBUG("Device is a cradle. So Populating cascaded devices");
                FindAndPopulateData(&child, recursive, level + 1);
            }
            child.bRSMDataUnavailable = 0;
            child.bPresent = 1;
        }
        BreakDownHop(exchange);
    }
    return 0;
}

int FindAndSuperTunnelDevice(uint64_t deviceHandle, const CommandRequest& request,
                             CommandResponse* reply) {
    CSSIScanner* scanner = gScannerList.Find(deviceHandle);
    if (scanner == nullptr || reply == nullptr) return TL_ERR_CMD_FAILED;
    char target[sizeof request.SerialNumber + 1] = {};
    std::memcpy(target, request.SerialNumber, sizeof request.SerialNumber);
    // A target the tree does not hold costs the scanner no exchange.
    TunnelPath probe;
    {
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        if (GetTunnelPath(scanner->m_DevInfo, target, &probe) != 0) return TL_ERR_CMD_FAILED;
    }
    return cascade::FindAndSuperTunnelDevice(
        DeviceExchange(deviceHandle),
        [scanner](const char* serial, TunnelPath* path) {
            std::lock_guard lock(scanner->m_crsCascadedDevices);
            return GetTunnelPath(scanner->m_DevInfo, serial, path);
        },
        target, reply);
}

int InformTopologyChange(CSSIScanner* scanner) {
    if (scanner == nullptr) return TL_FAILURE;
    const HANDLE tunnel = scanner->m_bIsTunneledForCommand;
    const DWORD wait = tunnel != nullptr ? WaitForSingleObject(tunnel, kTunnelWaitMs) : WAIT_FAILED;
    if (wait != WAIT_OBJECT_0) {
        VX_LOG_DEBUG("Cannot inform topology. Scanner has a tunnel.");
        return TL_ERR_CMD_FAILED;
    }
    ResetEvent(tunnel);
    PnPDeviceInfo fresh{};
    bool root;
    {
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        const PnPDeviceInfo& own = scanner->m_DevInfo;
        root = own.byDevType == DEVTYPE_RS232;
        fresh.hDevice = own.hDevice;
        fresh.nScannerType = own.nScannerType;
        fresh.nComPort = own.nComPort;
        fresh.nBaudRate = own.nBaudRate;
        fresh.byDevType = own.byDevType;
        CopyFixedString(fresh.GUID, FieldText(own.GUID));
        CopyFixedString(fresh.BTAddress, FieldText(own.BTAddress));
    }
    static const char* const function = vxlog::function_name(__PRETTY_FUNCTION__);
    const topology::Refresh refresh{
        .function = function,
        .lockLevel = spdlog::level::debug,
        .reenumerate = [](PnPDeviceInfo* record) { return FindAndPopulateData(record, true); },
        .post = ServicePost(),
    };
    const int result = topology::RefreshTree(refresh, root, fresh, scanner->m_DevInfo,
                                             scanner->m_crsCascadedDevices);
    SetEvent(tunnel);
    return result;
}

int CHalyardCascades::TunnelToTarget(CSSIScanner& scanner, const CommandRequest& request,
                                     CommandResponse* reply) {
    // A root of management version 3 tunnels one level, to a scanner of its own slots.
    PnPDeviceInfo slots[CASCADE_SLOTS] = {};
    bool rsm3;
    {
        std::lock_guard lock(scanner.m_crsCascadedDevices);
        rsm3 = scanner.m_DevInfo.byRSMVersion == RSM_VERSION_3;
        if (rsm3 && !cascade::CopyRootSlots(scanner.m_DevInfo, slots)) return TL_FAILURE;
    }
    if (!rsm3) return FindAndSuperTunnelDevice(scanner.DeviceHandleValue(), request, reply);
    char target[sizeof request.SerialNumber + 1] = {};
    std::memcpy(target, request.SerialNumber, sizeof request.SerialNumber);
    return cascade::FindAndTunnelDeviceRSM3(DeviceExchange(scanner.DeviceHandleValue()), slots,
                                            target, reply);
}

int CHalyardCascades::SuperTunnelBreakDown(uint64_t deviceHandle) {
    return cascade::SuperTunnelBreakDown(DeviceExchange(deviceHandle));
}

int CHalyardCascades::InformTopologyChange(CSSIScanner& scanner) {
    return ::InformTopologyChange(&scanner);
}
