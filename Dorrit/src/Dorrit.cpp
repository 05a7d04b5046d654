// Dorrit's exports, Init and SendCommand, the records it hands to the service, and its
// unload. See Dorrit.h for identity, locks and lifetime.
#include "Dorrit.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "AssetInfo.h"
#include "DeviceDiscovery.h"
#include "PnPHandler.h"
#include "Text.h"
#include "host_types.h"
#include "opcodes.h"
#include "platform/hid.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "plugin_exports.h"
#include "transport_results.h"
#include "vx_log.h"

// ---- Plug-in state, built at load in this order and torn down in reverse ------------------

std::mutex g_crsScannerList;
std::list<ScannerPtr> listScannerObj;
std::atomic<HWND> g_hServiceWnd{nullptr};
HWND g_hPnPWnd = nullptr;
HINSTANCE g_hInstance = nullptr;

namespace {

constexpr char kPlugInName[] = "USBHIDKB";
constexpr char kModuleName[] = "Dorrit.dll";
constexpr char kDebuggerLine[] =
    "DORRIT_TRANS >> ENGDBG >>  Set the logging configuration of the COM Lib";

constexpr AssetReadStyle kAssetStyle{
    .bLogProductString = false,
    .szInfo1Text =
        "Get USB_STRING_INDEX_ASSET_INFO1 return TRUE.\nUSB_STRING_INDEX_ASSET_INFO1 = {}",
};

}  // namespace

void ReleaseScanners() {
    StopAttachThreads();
    std::list<ScannerPtr> scanners;
    {
        std::lock_guard lock(g_crsScannerList);
        scanners.swap(listScannerObj);
    }
    for (const ScannerPtr& scanner : scanners) {
        scanner->Close();
        std::lock_guard lock(scanner->m_mtxDevice);
        const HANDLE handle = scanner->GetDevHandle();
        if (scanner->m_DevInfo.byInterface == 0 && handle != nullptr &&
            handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        scanner->SetDevHandle(nullptr);
    }
}

namespace {

struct ProcessAttachment {
    // The logger registry and the attach threads' list are made first, so that they
    // outlive the unload, which logs and joins the threads.
    ProcessAttachment() {
        spdlog::default_logger_raw();
        MakeAttachThreads();
    }
    // Process detach, when the library goes with its process.
    ~ProcessAttachment() { ReleaseScanners(); }
} g_ProcessAttachment;

ScannerPtr FindScanner(uint64_t deviceHandle) {
    if (deviceHandle == 0) return nullptr;
    std::lock_guard lock(g_crsScannerList);
    for (const ScannerPtr& scanner : listScannerObj)
        if (scanner->CommandHandle() == deviceHandle) return scanner;
    return nullptr;
}

// Init's record of one listed scanner, with the scanner's record completed from it.
void InitScanner(CHIDScanner& scanner, PnPDeviceInfo* record) {
    std::memset(record, 0, sizeof *record);
    DeviceUse use(scanner);
    PnPDeviceInfo& info = scanner.m_DevInfo;
    record->byInterface = info.byInterface;
    record->wVID = info.wVID;
    record->wPID = info.wPID;
    CopyFixedString(record->SerialNumber, FieldText(info.SerialNumber));
    CopyFixedString(record->GUID, GuidFromSerial(FieldText(record->SerialNumber)));
    CopyFixedString(info.GUID, FieldText(record->GUID));
    const int opened = use.Open(false);
    record->hDevice = scanner.CommandHandle();
    VX_LOG_AT("Init", spdlog::level::info, "Init Device Handle = {} ",
              fmt::ptr(reinterpret_cast<void*>(record->hDevice)));
    record->nScannerType = SCANNER_TYPES_HIDKB;
    if (opened != 0) return;
    VX_LOG_AT("Init", spdlog::level::info, "Populating RSM data");
    if (PopulateRSMData(record, scanner.GetDevHandle()) != 0) {
        MarkWithoutIdentity(record);
        record->nScannerType = SCANNER_TYPES_HIDKB;
    }
    CopyDevice(&info, record);
}

}  // namespace

std::vector<ScannerPtr> ListedScanners() {
    std::lock_guard lock(g_crsScannerList);
    return {listScannerObj.begin(), listScannerObj.end()};
}

// ---- Records -------------------------------------------------------------------------------

int PopulateExAssetInfo(HANDLE device, ExAssetInfo* block) {
    return ReadExAssetInfo(device, block, kAssetStyle);
}

int PopulateRSMData(PnPDeviceInfo* record, HANDLE device) {
    record->bRSMDataUnavailable = 1;
    record->pCascadedDevices = nullptr;
    record->nDeviceCount = 0;
    record->bIdentityValid = 0;
    record->bPresent = 1;
    record->bHasCascadedDevices = 0;
    record->byDevType = DEVTYPE_DIRECT;
    record->byRSMVersion = RSM_VERSION_NONE;
    // Fields no line names are empty rather than what the block held before.
    ExAssetInfo asset{};
    const int result = PopulateExAssetInfo(device, &asset);
    if (result != 0) return result;
    record->AssetInfo = asset;
    CopyFixedString(record->ModelNumber, FieldText(asset.modelnumber));
    CopyFixedString(record->Firmware, FieldText(asset.product_rel_name));
    CopyFixedString(record->DoM, FieldText(asset.DoM));
    CopyFixedString(record->SerialNumber, FieldText(asset.serialnumber));
    record->bIdentityValid = 1;
    return 0;
}

void MarkWithoutIdentity(PnPDeviceInfo* record) {
    record->bRSMDataUnavailable = 1;
    record->DoM[0] = record->Firmware[0] = record->ModelNumber[0] = record->SerialNumber[0] = '\0';
    record->byDevType = DEVTYPE_DIRECT;
    record->pCascadedDevices = nullptr;
    record->nDeviceCount = 0;
    record->byRSMVersion = RSM_VERSION_NONE;
}

int CopyDevice(PnPDeviceInfo* dst, const PnPDeviceInfo* src) {
    if (src->bPresent != 1) {
        dst->bPresent = src->bPresent;
        dst->byDevType = src->byDevType;
        dst->bHasCascadedDevices = 0;
        return 0;
    }
    CopyFixedString(dst->SerialNumber, FieldText(src->SerialNumber));
    CopyFixedString(dst->ModelNumber, FieldText(src->ModelNumber));
    CopyFixedString(dst->GUID, FieldText(src->GUID));
    CopyFixedString(dst->DoM, FieldText(src->DoM));
    CopyFixedString(dst->Firmware, FieldText(src->Firmware));
    dst->byDevType = src->byDevType;
    dst->hDevice = src->hDevice;
    dst->nScannerType = src->nScannerType;
    dst->nDeviceCount = src->nDeviceCount;
    dst->bRSMDataUnavailable = src->bRSMDataUnavailable;
    dst->byRSMVersion = src->byRSMVersion;
    dst->bPresent = src->bPresent;
    dst->bHasCascadedDevices = 0;
    dst->bIdentityValid = src->bIdentityValid;
    std::memcpy(&dst->AssetInfo, &src->AssetInfo, sizeof dst->AssetInfo);
    return 0;
}

// ---- Exports ---------------------------------------------------------------------------------

void GetPlugInName(char* name) {
    if (name != nullptr) std::memcpy(name, kPlugInName, sizeof kPlugInName);
}

void GetPlugInIDName() {}

void SetGlobalConfigs(int, int, const uint8_t*) {}

void SetLoggingConfiguration(const LoggingConfiguration* cfg) {
    OutputDebugStringA(kDebuggerLine);
    if (cfg == nullptr || cfg->pLogger == nullptr) return;
    const std::shared_ptr<spdlog::logger> logger = cfg->pLogger;
    try {
        // Registered under its own name (replacing what was), then the default; nothing
        // changes when it is both already, as on every call after the first.
        if (spdlog::get(logger->name()) != logger) {
            spdlog::drop(logger->name());
            spdlog::register_logger(logger);
        }
        if (spdlog::default_logger_raw() != logger.get()) spdlog::set_default_logger(logger);
    } catch (const std::exception&) {
        // The service reads no result: its logger is used as far as it could be set.
    }
}

int Init(HWND serviceWindow, PnPDeviceInfo* devices, uint64_t* count, const SerialPortSetting*,
         int32_t, int32_t) {
    VX_LOG_INFO("Received a Init call for DORRIT TRANS");
    if (count != nullptr) *count = 0;
    g_hServiceWnd.store(nullptr);
    GUID hidGuid{};
    HidD_GetHidGuid(&hidGuid);
    if (serviceWindow == nullptr) return TL_ERR_BAD_ARG;
    g_hServiceWnd.store(serviceWindow);
    g_hInstance = PnPHandlerInstance(kModuleName, &g_hInstance);
    g_hPnPWnd = InitPnPHandler(serviceWindow);
    EnumerateUSBDevices(g_hPnPWnd, &hidGuid, DORRIT_VENDOR_ID, DORRIT_PRODUCT_ID);

    const std::vector<ScannerPtr> scanners = ListedScanners();
    const std::size_t reported = std::min(scanners.size(), MAX_INIT_DEVICES);
    if (scanners.size() > reported)
        VX_LOG_WARN("{} scanners found; only the first {} can be reported", scanners.size(),
                    reported);
    if (count != nullptr) *count = reported;
    VX_LOG_INFO("Number of scanners detected = {}", reported);
    for (std::size_t i = 0; i < reported && devices != nullptr; ++i)
        InitScanner(*scanners[i], &devices[i]);
    return TL_SUCCESS;
}

int SendCommand(uint64_t deviceHandle, const CommandRequest* request, CommandResponse* response) {
    if (request == nullptr) return TL_ERR_CMD_FAILED;
    VX_LOG_INFO("Received a SendCommand call OPCODE = {} Handle = {}", request->nOpcode,
                fmt::ptr(reinterpret_cast<void*>(deviceHandle)));
    const ScannerPtr scanner = FindScanner(deviceHandle);
    if (!scanner) {
        VX_LOG_WARN("Received a SendCommand call Device not found in the list");
        return TL_ERR_CMD_FAILED;
    }
    VX_LOG_INFO("Command is for a directly connected device.");
    switch (request->nOpcode) {
        case GET_EX_ASSET_INFO: {
            DeviceUse use(*scanner);
            use.Open(false);
            VX_LOG_DEBUG("GET_EX_ASSET_INFO Op-Code received");
            ExAssetInfo asset{};
            if (PopulateExAssetInfo(scanner->GetDevHandle(), &asset) != 0)
                return TL_ERR_NOT_SUPPORTED;
            if (response != nullptr) {
                std::memset(static_cast<void*>(response), 0, sizeof *response);
                response->nLength = sizeof(ExAssetInfo);
                response->nStatus = MGMT_SUCCESSFUL;
                response->SetAssetInfo(asset);
                const PnPDeviceInfo& info = scanner->m_DevInfo;
                CopyFixedString(response->Identity.SerialNumber, FieldText(info.SerialNumber));
                CopyFixedString(response->Identity.ModelNumber, FieldText(info.ModelNumber));
                CopyFixedString(response->Identity.GUID, FieldText(info.GUID));
                response->Identity.byDevType = info.byDevType;
            }
            return TL_SUCCESS;
        }
        case DEVICE_SWITCH_HOST_MODE: {
            DeviceUse use(*scanner);
            use.Open(false);
            return scanner->SwitchScannerHostMode(*request, scanner->GetDevHandle());
        }
        default:
            VX_LOG_DEBUG("Invalid Op-Code received");
            return TL_ERR_CMD_FAILED;
    }
}
