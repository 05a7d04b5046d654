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

namespace {

// What the management layer returns for a request the scanner answered with its error
// reply; any other failure of an exchange is a request it did not answer (or not whole).
constexpr int kAnsweredWithError = -1;

// The scanner of record and the scanners cascaded behind it, every request through
// exchange.
int Discover(const ManagementExchange& exchange, PnPDeviceInfo* record, int level) {
    static constexpr vxlog::FunctionName kFunction("FindAndPopulateData");
    const char* const function = kFunction.text;
    const uint64_t handle = record->hDevice;
    const cascade::Discovery discovery{
        .function = function,
        .level = spdlog::level::debug,
        .exchange = exchange,
        .readIdentity =
            [exchange](PnPDeviceInfo* r) {
                return ReadScannerIdentityExcept(exchange, r, kRefusedFirmware);
            },
        // The code is not read: it always switches the topology events on.
        .scannerCommand =
            [handle](int code) { SendHIDScannerCommand(handle, static_cast<uint16_t>(code)); },
        .readRootAssets = {},
        .childScannerType = SCANNER_TYPES_SSI_BT,
        .connectedIsRoot = true,
        .emptyUnreadRecord = false,
        .refreshAfterSetup = false,
        .refuseExtraHops = true,
    };
    return cascade::FindAndPopulateData(discovery, record, level);
}

// The cascade read again for a refresh. A request the scanner did not answer (its link
// going) leaves slots unread that may hold scanners: such a read is refused, so that the
// tree is not taken from it.
int Reread(PnPDeviceInfo* record) {
    const ManagementExchange device = DeviceExchange(record->hDevice);
    bool unanswered = false;
    const int read = Discover(
        [&](const RMDRequest* request, CommandResponse* reply) {
            const int rc = device(request, reply);
            if (rc != 0 && rc != kAnsweredWithError) unanswered = true;
            return rc;
        },
        record, 0);
    if (read != 0 || !unanswered) return read;
    VX_LOG_WARN("A request of the refresh got no answer. The cascade stays as it is");
    return TL_ERR_CMD_FAILED;
}

}  // namespace

int FindAndPopulateData(PnPDeviceInfo* record, bool, int level) {
    return Discover(DeviceExchange(record->hDevice), record, level);
}

int SequentialTunnelBreakDown(uint64_t deviceHandle) {
    return cascade::SequentialTunnelBreakDown(DeviceExchange(deviceHandle));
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
    // What was read before the change the refresh may find is credited as read.
    scanner->m_Gate.ReleaseHeld();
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
    static constexpr vxlog::FunctionName kFunction(__PRETTY_FUNCTION__);
    const char* const function = kFunction.text;
    const topology::Refresh refresh{
        .function = function,
        .lockLevel = spdlog::level::debug,
        .reenumerate = [](PnPDeviceInfo* record) { return Reread(record); },
        .post = ServicePost(),
        .form = cascade::RecordForm::Bluetooth,
        // A leave does not wait for the tunnel the refresh holds.
        .changes = [scanner] { return scanner->m_nTreeLeaves; },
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
