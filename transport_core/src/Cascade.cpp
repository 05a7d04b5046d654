// Cascaded scanners: the tree of cradles and cordless scanners behind a root, the
// context requests that open and break down tunnels to them, the re-reading of the
// tree on request with its differences posted as topology messages.
//
// A tunnel exists only between a set-up and its break-down, and only while its owner
// holds the root's tunnel event (signalled = free): discovery at start, a command, the
// asynchronous worker or a topology refresh. Every management packet sent through the
// root while a tunnel is open reaches the scanner at its end. The tunnel is always
// broken down before the event is freed.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "Attribute.h"
#include "CascadeTree.h"
#include "TopologyChange.h"
#include "Transport.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "vx_log.h"
#include "window_messages.h"

using cascade::RecordForm;

namespace {

constexpr int16_t ATTR_FIRMWARE_VERSION = 20004;
// Attributes of a scanner's identity, in the order they are asked for.
constexpr int16_t kIdentityAttributes[] = {533, 534, 535, ATTR_FIRMWARE_VERSION, 20007, 20011};
// Rounds of a sequential break-down: one per level a context can hold.
constexpr int kMaxBreakDownRounds = MAX_CASCADE_LEVELS + 1;

std::string Trim(std::string text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

PnPDeviceInfo* AllocateSlots(bool global) {
    const std::size_t bytes = CASCADE_SLOTS * sizeof(PnPDeviceInfo);
    return static_cast<PnPDeviceInfo*>(global ? GlobalAlloc(GPTR, bytes) : std::calloc(1, bytes));
}

using topology::HasCascade;

int SearchPath(const PnPDeviceInfo& node, const char* serial, TunnelPath* result, int level) {
    if (!HasCascade(node)) return -1;
    for (std::size_t i = 0; i < CASCADE_SLOTS; ++i) {
        const PnPDeviceInfo& slot = node.pCascadedDevices[i];
        if (slot.bPresent == 1 && EqualsIgnoreCase(FieldText(slot.SerialNumber), serial)) {
            result->hop = static_cast<uint8_t>(i + 1);
            CopyFixedString(result->found.SerialNumber, FieldText(slot.SerialNumber));
            CopyFixedString(result->found.ModelNumber, FieldText(slot.ModelNumber));
            result->found.GUID[0] = '\0';
            result->found.byDevType = slot.byDevType;
            return 0;
        }
    }
    // A context holds the root, the cradles on the way and the hop: no deeper.
    if (level + 1 >= MAX_CASCADE_LEVELS) return -1;
    for (std::size_t j = 0; j < CASCADE_SLOTS; ++j) {
        const PnPDeviceInfo& slot = node.pCascadedDevices[j];
        if (slot.bPresent != 1) continue;
        if (SearchPath(slot, serial, result, level + 1) == 0) {
            result->path[result->depth++] = static_cast<uint8_t>(j + 1);
            return 0;
        }
    }
    return -1;
}

void CopyDeviceAt(PnPDeviceInfo* dst, const PnPDeviceInfo* src, bool global, RecordForm form,
                  int level, bool* ok) {
    const bool bluetooth = form == RecordForm::Bluetooth;
    if (!bluetooth) {
        dst->pCascadedDevices = nullptr;
        dst->bHasCascadedDevices = 0;
    }
    if (src->bPresent != 1) {
        dst->bPresent = src->bPresent;
        dst->byDevType = src->byDevType;
        if (bluetooth) dst->bHasCascadedDevices = src->bHasCascadedDevices;
        return;
    }
    CopyFixedString(dst->SerialNumber, FieldText(src->SerialNumber));
    CopyFixedString(dst->ModelNumber, FieldText(src->ModelNumber));
    CopyFixedString(dst->DoM, FieldText(src->DoM));
    CopyFixedString(dst->Firmware, FieldText(src->Firmware));
    if (bluetooth) {
        dst->GUID[0] = '\0';
        CopyFixedString(dst->BTAddress, FieldText(src->BTAddress));
        dst->nComPort = src->nComPort;
        dst->nBaudRate = src->nBaudRate;
        dst->bHasCascadedDevices = src->bHasCascadedDevices;
    } else {
        CopyFixedString(dst->GUID, FieldText(src->GUID));
        dst->AssetInfo = src->AssetInfo;
    }
    dst->byDevType = src->byDevType;
    dst->hDevice = src->hDevice;
    dst->nScannerType = src->nScannerType;
    dst->nDeviceCount = src->nDeviceCount;
    dst->bRSMDataUnavailable = src->bRSMDataUnavailable;
    dst->byRSMVersion = src->byRSMVersion;
    dst->bPresent = src->bPresent;
    if (!HasCascade(*src) || level >= MAX_CASCADE_LEVELS + 1) {
        if (bluetooth) {
            VX_LOG_DEBUG("++++++++++++++Next depth level not avaialable....");
            // A flag without an array to go with it is not copied.
            dst->bHasCascadedDevices = 0;
        }
        return;
    }
    if (bluetooth) {
        if (global)
            VX_LOG_DEBUG(
                "++++++++++++++Next depth level avaialable and allocating Global memory...");
        else
            VX_LOG_DEBUG(
                "++++++++++++++Next depth level avaialable and allocating local memory...");
    }
    PnPDeviceInfo* slots = AllocateSlots(global);
    if (slots == nullptr) {
        dst->pCascadedDevices = nullptr;
        dst->bHasCascadedDevices = 0;
        *ok = false;
        return;
    }
    dst->pCascadedDevices = slots;
    if (!bluetooth) dst->bHasCascadedDevices = 1;
    for (std::size_t i = 0; i < CASCADE_SLOTS; ++i) {
        slots[i].bPresent = src->pCascadedDevices[i].bPresent;
        if (bluetooth) slots[i].bHasCascadedDevices = src->pCascadedDevices[i].bHasCascadedDevices;
        if (slots[i].bPresent == 1)
            CopyDeviceAt(&slots[i], &src->pCascadedDevices[i], global, form, level + 1, ok);
    }
}

}  // namespace

// ---- Tree helpers ------------------------------------------------------------------------------

bool CopyDevice(PnPDeviceInfo* dst, const PnPDeviceInfo* src, bool global, RecordForm form) {
    bool ok = true;
    CopyDeviceAt(dst, src, global, form, 0, &ok);
    return ok;
}

void ClearCascadedDevices(PnPDeviceInfo* record) {
    if (HasCascade(*record)) {
        for (std::size_t i = 0; i < CASCADE_SLOTS; ++i)
            ClearCascadedDevices(&record->pCascadedDevices[i]);
        std::free(record->pCascadedDevices);
    }
    record->pCascadedDevices = nullptr;
    record->bHasCascadedDevices = 0;
}

bool MakeCascadedDeviceNotAvailable(PnPDeviceInfo* record, const char* serial) {
    VX_LOG_INFO("MakeCascadedDeviceNotAvailable:: Started");
    if (HasCascade(*record)) {
        for (std::size_t i = 0; i < CASCADE_SLOTS; ++i) {
            PnPDeviceInfo& slot = record->pCascadedDevices[i];
            if (slot.bPresent == 1 && EqualsIgnoreCase(FieldText(slot.SerialNumber), serial)) {
                VX_LOG_INFO(
                    "Matching device found S/N = {}. Made the device not available in COM lib "
                    "layer",
                    serial);
                slot.bPresent = 0;
                break;
            }
            MakeCascadedDeviceNotAvailable(&slot, serial);
        }
    }
    VX_LOG_INFO("MakeCascadedDeviceNotAvailable:: Completed");
    return true;
}

void RecountCascade(PnPDeviceInfo& node) {
    if (!HasCascade(node)) return;
    node.nDeviceCount = 0;
    for (std::size_t i = 0; i < CASCADE_SLOTS; ++i) {
        PnPDeviceInfo& slot = node.pCascadedDevices[i];
        if (slot.bPresent != 1) continue;
        ++node.nDeviceCount;
        RecountCascade(slot);
    }
}

int GetTunnelPath(const PnPDeviceInfo& tree, const char* serial, TunnelPath* result) {
    *result = TunnelPath{};
    return SearchPath(tree, serial, result, 0);
}

// ---- Context requests
// -----------------------------------------------------------------------------

namespace cascade {

int ReportNextHop(const ManagementExchange& exchange, CommandResponse* reply, uint8_t* hops) {
    if (reply == nullptr || hops == nullptr) return TL_FAILURE;
    std::memset(hops, 0, HOP_BUFFER_SIZE);
    SetResponseField<uint16_t>(reply, HOPS_COUNT_OFFSET, HOP_BUFFER_SIZE);
    SetResponseField<uint8_t*>(reply, HOPS_BUFFER_OFFSET, hops);
    RMDRequest request{};
    request.nCommand = RMD_REPORT_NEXT_HOP;
    request.wLength = 4;
    if (exchange(&request, reply) != 0) return TL_ERR_NEXT_HOP;
    return reply->nStatus;
}

int ReportCurrentContext(const ManagementExchange& exchange, CommandResponse* reply,
                         uint8_t* levels) {
    if (reply == nullptr || levels == nullptr) return TL_FAILURE;
    std::memset(levels, 0, CONTEXT_LEVELS_SIZE);
    SetResponseField<uint8_t>(reply, CONTEXT_DEPTH_OFFSET, CONTEXT_MAX_DEPTH);
    SetResponseField<uint8_t*>(reply, CONTEXT_BUFFER_OFFSET, levels);
    RMDRequest request{};
    request.nCommand = RMD_REPORT_CURRENT_CONTEXT;
    request.wLength = 4;
    const int rc = exchange(&request, reply);
    return rc != 0 ? rc : reply->nStatus;
}

namespace {

// One set-up (hop given) or break-down of a tunnel; the new context on success.
int MoveTunnel(const ManagementExchange& exchange, int32_t command, uint8_t hop, uint8_t* depth,
               uint8_t* levels, CommandResponse* reply) {
    uint8_t current[CONTEXT_LEVELS_SIZE] = {}, next[CONTEXT_LEVELS_SIZE] = {};
    std::memcpy(current, levels, CONTEXT_LEVELS_SIZE);
    SetResponseField<uint8_t>(reply, CONTEXT_DEPTH_OFFSET, CONTEXT_MAX_DEPTH);
    SetResponseField<uint8_t*>(reply, CONTEXT_BUFFER_OFFSET, next);
    RMDRequest request{};
    request.nCommand = command;
    request.wLength = 4;
    request.byHop = hop;
    request.byDepth = *depth;
    request.pData = current;
    const int rc = exchange(&request, reply);
    SetResponseField<uint8_t*>(reply, CONTEXT_BUFFER_OFFSET, nullptr);
    if (rc != 0) return rc;
    if (reply->nStatus == 0) {
        *depth = ResponseField<uint8_t>(reply, CONTEXT_DEPTH_OFFSET);
        std::memcpy(levels, next, CONTEXT_LEVELS_SIZE);
    }
    return reply->nStatus;
}

}  // namespace

int SetupTunnel(const ManagementExchange& exchange, uint8_t hop, uint8_t* depth, uint8_t* levels,
                CommandResponse* reply) {
    if (reply == nullptr) return TL_ERR_NO_MEM_SETUP;
    return MoveTunnel(exchange, RMD_SETUP_TUNNEL, hop, depth, levels, reply);
}

int BreakDownTunnel(const ManagementExchange& exchange, uint8_t* depth, uint8_t* levels,
                    CommandResponse* reply) {
    if (reply == nullptr) return TL_ERR_NO_MEM_BREAKDOWN;
    return MoveTunnel(exchange, RMD_BREAKDOWN_TUNNEL, 0, depth, levels, reply);
}

namespace {

// One break-down of the whole open context, announced by banner: 0 with *open cleared when
// the scanner is at its root already, else the break-down's result with *open set.
int BreakDownContext(const ManagementExchange& exchange, const char* banner, bool* open) {
    *open = false;
    CommandResponse reply{};
    uint8_t levels[CONTEXT_LEVELS_SIZE] = {};
    const int rc = ReportCurrentContext(exchange, &reply, levels);
    if (rc != 0) {
        VX_LOG_ERROR("Cannot breakdown tunnel. Report Current context failed status= {}", rc);
        return rc;
    }
    uint8_t depth = ResponseField<uint8_t>(&reply, CONTEXT_DEPTH_OFFSET);
    if (depth == 0) {
        VX_LOG_DEBUG("Context depth is 0. No need to Call BreakDownTunnel.");
        return 0;
    }
    *open = true;
    VX_LOG_INFO("{} CurrentContextDepth = {} ContextLevels = [{}],[{}],[{}]", banner, depth,
                levels[0], levels[1], levels[2]);
    CommandResponse breakDown{};
    return BreakDownTunnel(exchange, &depth, levels, &breakDown);
}

}  // namespace

int SuperTunnelBreakDown(const ManagementExchange& exchange) {
    bool open = false;
    return BreakDownContext(exchange, "*** SUPER TUNNEL BREAKDOWN ****", &open);
}

int SequentialTunnelBreakDown(const ManagementExchange& exchange) {
    for (int round = 0; round < kMaxBreakDownRounds; ++round) {
        bool open = false;
        const int rc = BreakDownContext(exchange, "*** SEQUENTIAL TUNNEL BREAKDOWN ****", &open);
        if (rc != 0 || !open) return rc;
    }
    VX_LOG_ERROR("Tunnel not broken down after {} rounds; the scanner keeps its context",
                 kMaxBreakDownRounds);
    return TL_ERR_CMD_FAILED;
}

int FindAndSuperTunnelDevice(const ManagementExchange& exchange, const PathSearch& search,
                             const char* targetSerial, CommandResponse* reply) {
    CommandResponse contextReply{};
    uint8_t current[CONTEXT_LEVELS_SIZE] = {};
    if (ReportCurrentContext(exchange, &contextReply, current) != 0) return TL_ERR_CMD_FAILED;
    TunnelPath path;
    if (search(targetSerial, &path) != 0) return TL_ERR_CMD_FAILED;
    // [1, the cradles from the outermost inwards]: the path from the root, whatever
    // context is open now.
    uint8_t levels[CONTEXT_LEVELS_SIZE] = {1};
    for (uint8_t i = 0; i < path.depth; ++i) levels[1 + i] = path.path[path.depth - 1 - i];
    VX_LOG_INFO(
        "*** SUPER TUNNEL SETUP **** NextHop = {} DesiredDepth = {} ContextLevels = [{}],[{}],[{}]",
        path.hop, path.depth, levels[0], levels[1], levels[2]);
    uint8_t depth = path.depth;
    CommandResponse setup{};
    const int rc = SetupTunnel(exchange, path.hop, &depth, levels, &setup);
    // The caller's block keeps its payload: it takes the outcome and the identity.
    reply->nReplyCode = setup.nReplyCode;
    reply->nStatus = setup.nStatus;
    if (rc != 0) return TL_ERR_CMD_FAILED;
    reply->Identity = path.found;
    return 0;
}

}  // namespace cascade

int CTransport::ReportNextHop(uint64_t handle, CommandResponse* reply, uint8_t* hops) {
    return cascade::ReportNextHop(ExchangeOf(handle), reply, hops);
}

int CTransport::ReportCurrentContext(uint64_t handle, CommandResponse* reply, uint8_t* levels) {
    return cascade::ReportCurrentContext(ExchangeOf(handle), reply, levels);
}

int CTransport::SetupTunnel(uint64_t handle, uint8_t hop, uint8_t* depth, uint8_t* levels,
                            CommandResponse* reply) {
    return cascade::SetupTunnel(ExchangeOf(handle), hop, depth, levels, reply);
}

int CTransport::BreakDownTunnel(uint64_t handle, uint8_t* depth, uint8_t* levels,
                                CommandResponse* reply) {
    return cascade::BreakDownTunnel(ExchangeOf(handle), depth, levels, reply);
}

int CTransport::SuperTunnelBreakDown(uint64_t handle) {
    return cascade::SuperTunnelBreakDown(ExchangeOf(handle));
}

int CTransport::SequentialTunnelBreakDown(uint64_t handle) {
    return cascade::SequentialTunnelBreakDown(ExchangeOf(handle));
}

// ---- Reading the tree
// -------------------------------------------------------------------------------

int ReadScannerIdentity(const ManagementExchange& exchange, PnPDeviceInfo* record) {
    AttributeEntry items[std::size(kIdentityAttributes)] = {};
    CommandResponse reply{};
    reply.SetListPointer(items);
    reply.SetListCount(std::size(kIdentityAttributes));
    RMDRequest request{};
    request.nCommand = ATTR_GET;
    request.wCount = std::size(kIdentityAttributes);
    request.wLength = static_cast<uint16_t>(2 * request.wCount + 4);
    int16_t numbers[std::size(kIdentityAttributes)];
    std::copy(std::begin(kIdentityAttributes), std::end(kIdentityAttributes), numbers);
    request.pData = numbers;
    const int rc = exchange(&request, &reply);
    const std::size_t answered = std::min<std::size_t>(reply.ListCount(), std::size(items));
    int result = rc == 0 && reply.nStatus == 0 && answered > 0 ? 0 : -1;
    if (result == 0) {
        bool classRead = false, versionRead = false;
        for (std::size_t i = 0; i < answered; ++i) {
            const AttributeEntry& item = items[i];
            const std::string text = item.cType == 'S' && item.vValue.vt == VT_BSTR
                                         ? BytesFromBstr(item.vValue.bstrVal)
                                         : std::string();
            switch (item.wAttribNum) {
                case 533:
                    CopyFixedString(record->ModelNumber, text);
                    break;
                case 534:
                    CopyFixedString(record->SerialNumber, text);
                    break;
                case 535:
                    CopyFixedString(record->DoM, text);
                    break;
                case 20004:
                    CopyFixedString(record->Firmware, text);
                    break;
                case 20007: {
                    const std::string deviceClass = Trim(text);
                    record->byDevType =
                        deviceClass == "Cordless 1D Laser" || deviceClass == "Cordless Imager"
                            ? DEVTYPE_CORDLESS
                            : DEVTYPE_CRADLE;
                    classRead = true;
                    break;
                }
                case 20011: {
                    std::string version = text;
                    version.erase(std::remove(version.begin(), version.end(), ' '), version.end());
                    record->byRSMVersion = version == "3.0"   ? RSM_VERSION_3
                                           : version == "2.0" ? RSM_VERSION_2
                                                              : RSM_VERSION_NONE;
                    versionRead = true;
                    break;
                }
                default:
                    break;
            }
        }
        // Management data was read: a scanner that names no class is no cordless one.
        if (!classRead) record->byDevType = DEVTYPE_CRADLE;
        if (!versionRead) record->byRSMVersion = RSM_VERSION_NONE;
    }
    for (AttributeEntry& item : items) VariantClear(&item.vValue);
    return result;
}

int CTransport::PopulateScannerInfo(PnPDeviceInfo* record) {
    if (!m_Profile.unmanagedCradleFirmware.empty()) return PopulateScannerInfoExceptCradles(record);
    return ReadIdentity(record);
}

int CTransport::ReadIdentity(PnPDeviceInfo* record) {
    const uint64_t handle = record->hDevice;
    return ReadScannerIdentity(
        [this, handle](const RMDRequest* request, CommandResponse* reply) {
            return SendCommand_Device(handle, request, reply);
        },
        record);
}

int ReadScannerIdentityExcept(const ManagementExchange& exchange, PnPDeviceInfo* record,
                              std::span<const char* const> refusedFirmware) {
    AttributeEntry item{};
    CommandResponse reply{};
    reply.SetListPointer(&item);
    reply.SetListCount(1);
    RMDRequest request{};
    request.nCommand = ATTR_GET;
    request.wCount = 1;
    request.wLength = 6;
    int16_t number = ATTR_FIRMWARE_VERSION;
    request.pData = &number;
    const int rc = exchange(&request, &reply);
    const bool answered = rc == 0 && reply.nStatus == 0 && reply.ListCount() > 0 &&
                          item.wAttribNum == ATTR_FIRMWARE_VERSION;
    const std::string firmware = answered && item.cType == 'S' && item.vValue.vt == VT_BSTR
                                     ? BytesFromBstr(item.vValue.bstrVal)
                                     : std::string();
    VariantClear(&item.vValue);
    if (!answered) return -1;
    CopyFixedString(record->Firmware, firmware);
    if (std::any_of(refusedFirmware.begin(), refusedFirmware.end(),
                    [&](const char* code) { return firmware == code; }))
        return -1;
    return ReadScannerIdentity(exchange, record);
}

int CTransport::PopulateScannerInfoExceptCradles(PnPDeviceInfo* record) {
    return ReadScannerIdentityExcept(ExchangeOf(record->hDevice), record,
                                     m_Profile.unmanagedCradleFirmware);
}

int CTransport::FindAndPopulateData(PnPDeviceInfo* record, bool, int level) {
    return DiscoverThrough(ExchangeOf(record->hDevice), record, level);
}

int CTransport::RereadCascade(PnPDeviceInfo* record) {
    const ManagementExchange device = ExchangeOf(record->hDevice);
    bool unanswered = false;
    const int read = DiscoverThrough(
        [&](const RMDRequest* request, CommandResponse* reply) {
            const int rc = device(request, reply);
            // An error reply is an answer; any other failure left the request unanswered.
            if (rc != 0 && reply->nReplyCode != MGMT_ERROR) unanswered = true;
            return rc;
        },
        record, 0);
    if (read != 0 || !unanswered) return read;
    VX_LOG_WARN("A request of the refresh got no answer. What it did not read stays as it is");
    return topology::kReadCutShort;
}

int CTransport::DiscoverThrough(const ManagementExchange& exchange, PnPDeviceInfo* record,
                                int level) {
    static constexpr vxlog::FunctionName kFunction("FindAndPopulateData");
    const char* const function = kFunction.text;
    const uint64_t handle = record->hDevice;
    const cascade::Discovery discovery{
        .function = function,
        .level = spdlog::level::info,
        .exchange = exchange,
        .readIdentity =
            [this, exchange](PnPDeviceInfo* r) {
                if (!m_Profile.unmanagedCradleFirmware.empty())
                    return ReadScannerIdentityExcept(exchange, r,
                                                     m_Profile.unmanagedCradleFirmware);
                return ReadScannerIdentity(exchange, r);
            },
        .scannerCommand = [this, handle](int code) { SendHIDScannerCommand(handle, code); },
        // The asset strings are the root's USB strings: a cordless scanner has none of its own.
        .readRootAssets = [this](PnPDeviceInfo* r) { PopulateExAssetInfo(r); },
        .childScannerType = m_Profile.nScannerType,
        .connectedIsRoot = false,
        .emptyUnreadRecord = true,
        .refreshAfterSetup = true,
        .refuseExtraHops = false,
    };
    return cascade::FindAndPopulateData(discovery, record, level);
}

namespace cascade {

namespace {

void EmptyIdentity(PnPDeviceInfo* record) {
    record->SerialNumber[0] = record->ModelNumber[0] = record->DoM[0] = record->Firmware[0] = '\0';
}

}  // namespace

int FindAndPopulateData(const Discovery& d, PnPDeviceInfo* record, int level) {
    const uint64_t handle = record->hDevice;
    const bool connected = level == 0;
    const uint8_t ownType = record->byDevType;
    if (connected && d.readRootAssets) d.readRootAssets(record);
    const int read = d.readIdentity(record);
    if (connected && d.connectedIsRoot) record->byDevType = ownType;
    if (read != 0) {
        VX_LOG_NAMED(d.function, spdlog::level::debug, "RSM GET Failed");
        record->bRSMDataUnavailable = 1;
        record->bHasCascadedDevices = 0;
        record->pCascadedDevices = nullptr;
        record->nDeviceCount = 0;
        if (d.emptyUnreadRecord) {
            record->bPresent = 1;
            EmptyIdentity(record);
        }
        return TL_FAILURE;
    }
    VX_LOG_NAMED(d.function, d.level, "RSM data populated: S/N = {} Model = {}",
                 FieldText(record->SerialNumber), FieldText(record->ModelNumber));
    record->bPresent = 1;
    record->bHasCascadedDevices = 0;
    record->pCascadedDevices = nullptr;
    record->bRSMDataUnavailable = 0;
    d.scannerCommand(5000);
    const bool root = connected && d.connectedIsRoot;
    if (!root && record->byDevType != DEVTYPE_CRADLE) return 0;
    // A context reaches MAX_CASCADE_LEVELS tiers below the root: no hops are asked for
    // deeper than that.
    if (level >= MAX_CASCADE_LEVELS) return 0;

    CommandResponse hopReply{};
    uint8_t hops[HOP_BUFFER_SIZE] = {};
    if (ReportNextHop(d.exchange, &hopReply, hops) != 0) return 0;
    const uint16_t reported = ResponseField<uint16_t>(&hopReply, HOPS_COUNT_OFFSET);
    const std::size_t count =
        d.refuseExtraHops ? reported : std::min<std::size_t>(reported, HOP_BUFFER_SIZE);
    VX_LOG_NAMED(d.function, d.level,
                 "ReportNextHop return MGMT_SUCCESSFUL for  S/N = {} Model = {}",
                 FieldText(record->SerialNumber), FieldText(record->ModelNumber));
    VX_LOG_NAMED(d.function, d.level, "Number of hop entries = {}", count);
    if (count > HOP_BUFFER_SIZE) {
        VX_LOG_NAMED(d.function, spdlog::level::err,
                     "Scanner S/N = {} reports {} hops; a cradle has {} at most. Hops ignored",
                     FieldText(record->SerialNumber), count, HOP_BUFFER_SIZE);
        return 0;
    }
    for (std::size_t n = 0; n < count; ++n)
        VX_LOG_NAMED(d.function, d.level, "Hop # {} status = {}", n + 1, hops[n]);
    if (count == 0) return 0;

    PnPDeviceInfo* slots = AllocateSlots(false);
    if (slots == nullptr) return 0;
    record->pCascadedDevices = slots;
    record->bHasCascadedDevices = 1;
    record->nDeviceCount = 0;
    for (std::size_t n = 0; n < count; ++n) {
        if ((hops[n] & 1) == 0) continue;
        PnPDeviceInfo& slot = slots[n];
        slot.hDevice = handle;
        slot.nScannerType = d.childScannerType;
        slot.nDeviceCount = 0;
        std::memset(slot.GUID, 0, sizeof slot.GUID);
        std::memset(slot.BTAddress, 0, sizeof slot.BTAddress);
        CommandResponse contextReply{};
        uint8_t levels[CONTEXT_LEVELS_SIZE] = {};
        if (ReportCurrentContext(d.exchange, &contextReply, levels) != 0) continue;
        uint8_t depth = ResponseField<uint8_t>(&contextReply, CONTEXT_DEPTH_OFFSET);
        VX_LOG_NAMED(d.function, d.level, "ReportCurrentContext returns MGMT_SUCCESSFUL");
        VX_LOG_NAMED(d.function, d.level,
                     "Current context depth = {} context levels [{}],[{}],[{}]", depth, levels[0],
                     levels[1], levels[2]);
        // One level deeper must still fit the context.
        if (depth >= CONTEXT_MAX_DEPTH) {
            VX_LOG_NAMED(d.function, spdlog::level::err,
                         "Context depth {} leaves no room for hop # {}. Hop skipped", depth, n + 1);
            continue;
        }
        VX_LOG_NAMED(d.function, d.level, "Calling setup tunnel for hop # {}", n + 1);
        CommandResponse setupReply{};
        if (SetupTunnel(d.exchange, static_cast<uint8_t>(n + 1), &depth, levels, &setupReply) != 0)
            continue;
        VX_LOG_NAMED(d.function, d.level, "Setup tunnel returns MGMT_SUCCESSFUL");
        VX_LOG_NAMED(d.function, d.level,
                     "New context depth = {} new context levels [{}],[{}],[{}]", depth, levels[0],
                     levels[1], levels[2]);
        // The scanner at the end of the tunnel may use other packet sizes.
        if (d.refreshAfterSetup) d.scannerCommand(5003);
        if (d.readIdentity(&slot) != 0) {
            VX_LOG_NAMED(d.function, spdlog::level::debug, "RSM GET Failed");
            slot.bRSMDataUnavailable = 1;
            EmptyIdentity(&slot);
            slot.GUID[0] = '\0';
            slot.byDevType = DEVTYPE_CORDLESS;
            slot.hDevice = handle;
            slot.nScannerType = record->nScannerType;
            slot.nDeviceCount = 0;
            slot.bHasCascadedDevices = 0;
            slot.pCascadedDevices = nullptr;
        } else {
            VX_LOG_NAMED(d.function, d.level, "RSM data populated: S/N = {} Model = {}",
                         FieldText(slot.SerialNumber), FieldText(slot.ModelNumber));
            slot.bPresent = 1;
            ++record->nDeviceCount;
            d.scannerCommand(5000);
            // Its own hops need one level more than the tunnel to it.
            if (slot.byDevType == DEVTYPE_CRADLE && depth < CONTEXT_MAX_DEPTH) {
                VX_LOG_NAMED(d.function, d.level,
                             "Device is a cradle. So Populating cascaded devices");
                FindAndPopulateData(d, &slot, level + 1);
            }
            slot.bRSMDataUnavailable = 0;
        }
        CommandResponse again{};
        uint8_t now[CONTEXT_LEVELS_SIZE] = {};
        if (ReportCurrentContext(d.exchange, &again, now) == 0) {
            uint8_t nowDepth = ResponseField<uint8_t>(&again, CONTEXT_DEPTH_OFFSET);
            VX_LOG_NAMED(
                d.function, d.level,
                "Breaking down the tunnel Current context depth = {} context levels [{}],[{}],[{}]",
                nowDepth, now[0], now[1], now[2]);
            CommandResponse breakDown{};
            BreakDownTunnel(d.exchange, &nowDepth, now, &breakDown);
        }
    }
    return 0;
}

}  // namespace cascade

// ---- Tunnels to a target ------------------------------------------------------------------------

int CTransport::FindAndSuperTunnelDevice(uint64_t handle, const char* targetSerial,
                                         CommandResponse* reply) {
    const ScannerPtr scanner = FindScanner(handle);
    if (!scanner) return TL_ERR_CMD_FAILED;
    return cascade::FindAndSuperTunnelDevice(
        ExchangeOf(handle),
        [&scanner](const char* serial, TunnelPath* path) {
            std::lock_guard lock(scanner->m_crsCascadedDevices);
            return GetTunnelPath(scanner->m_DevInfo, serial, path);
        },
        targetSerial, reply);
}

int CTransport::FindAndTunnelDeviceRSM3(uint64_t handle, const char* targetSerial,
                                        CommandResponse* reply) {
    const ScannerPtr scanner = FindScanner(handle);
    if (!scanner) return TL_FAILURE;
    PnPDeviceInfo slots[CASCADE_SLOTS] = {};
    {
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        if (!cascade::CopyRootSlots(scanner->m_DevInfo, slots)) return TL_FAILURE;
    }
    return cascade::FindAndTunnelDeviceRSM3(ExchangeOf(handle), slots, targetSerial, reply);
}

namespace cascade {

bool CopyRootSlots(const PnPDeviceInfo& root, PnPDeviceInfo (&slots)[CASCADE_SLOTS]) {
    VX_LOG_INFO("Device Found: Total Cascaded devices = {}", root.nDeviceCount);
    if (!HasCascade(root)) return false;
    for (std::size_t i = 0; i < CASCADE_SLOTS; ++i) {
        slots[i] = root.pCascadedDevices[i];
        slots[i].pCascadedDevices = nullptr;
        slots[i].bHasCascadedDevices = 0;
    }
    return true;
}

int FindAndTunnelDeviceRSM3(const ManagementExchange& exchange,
                            const PnPDeviceInfo (&slots)[CASCADE_SLOTS], const char* targetSerial,
                            CommandResponse* reply) {
    for (std::size_t i = 0; i < CASCADE_SLOTS; ++i) {
        const PnPDeviceInfo& slot = slots[i];
        VX_LOG_INFO("Iterating index = {} command serial = {} device serial = {}", i, targetSerial,
                    FieldText(slot.SerialNumber));
        if (slot.bPresent != 1 || !EqualsIgnoreCase(FieldText(slot.SerialNumber), targetSerial)) {
            VX_LOG_INFO("Matching serial not found");
            continue;
        }
        VX_LOG_INFO("Matching serial number found = {}", targetSerial);
        CommandResponse contextReply{};
        uint8_t levels[CONTEXT_LEVELS_SIZE] = {};
        const int status = ReportCurrentContext(exchange, &contextReply, levels);
        if (status != 0) {
            VX_LOG_INFO("ReportCurrentContext returns {}", status);
            continue;
        }
        uint8_t depth = ResponseField<uint8_t>(&contextReply, CONTEXT_DEPTH_OFFSET);
        VX_LOG_INFO("ReportCurrentContext MGMT_SUCCESSFUL");
        VX_LOG_INFO("SETUP TUNNEL command serial number={} device index={} ", targetSerial, i + 1);
        CommandResponse setup{};
        if (SetupTunnel(exchange, static_cast<uint8_t>(i + 1), &depth, levels, &setup) == 0) {
            DeviceIdentity found{};
            CopyFixedString(found.SerialNumber, FieldText(slot.SerialNumber));
            CopyFixedString(found.ModelNumber, FieldText(slot.ModelNumber));
            found.byDevType = slot.byDevType;
            reply->Identity = found;
            return 0;
        }
    }
    return TL_FAILURE;
}

}  // namespace cascade

// ---- Refresh and topology messages
// ---------------------------------------------------------------

int CTransport::InformTopologyChange(const ScannerPtr& scanner) {
    VX_LOG_INFO("InformTopologyChange: Starting");
    if (!scanner) return TL_FAILURE;
    VX_LOG_INFO("InformTopologyChange: Waiting for m_bIsTunneledForCommand");
    const DWORD wait = scanner->m_bIsTunneledForCommand != nullptr
                           ? TakeFreeTunnel(scanner->m_bIsTunneledForCommand)
                           : WAIT_FAILED;
    VX_LOG_INFO("InformTopologyChange: Waiting completed.dwRet= {} ", wait);
    if (wait != WAIT_OBJECT_0) {
        VX_LOG_INFO("Cannot inform topology. Scanner has a tunnel.");
        return TL_ERR_CMD_FAILED;
    }
    // The refresh is a change in hand: a decode of a scanner it may bring in waits for it.
    struct InHand {
        std::atomic<int>& count;
        explicit InHand(std::atomic<int>& c) : count(c) { ++count; }
        ~InHand() { --count; }
        InHand(const InHand&) = delete;
        InHand& operator=(const InHand&) = delete;
    };
    std::optional<InHand> inHand(std::in_place, scanner->m_nTopologyHandling);
    PnPDeviceInfo fresh{};
    bool cradle;
    {
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        cradle = scanner->m_DevInfo.byDevType == DEVTYPE_CRADLE;
        fresh.hDevice = scanner->DeviceHandleValue();
        fresh.nScannerType = scanner->m_DevInfo.nScannerType;
        CopyFixedString(fresh.GUID, FieldText(scanner->m_DevInfo.GUID));
    }
    static constexpr vxlog::FunctionName kFunction(__PRETTY_FUNCTION__);
    const char* const function = kFunction.text;
    const topology::Refresh refresh{
        .function = function,
        .lockLevel = spdlog::level::info,
        .reenumerate = [this](PnPDeviceInfo* record) { return RereadCascade(record); },
        .post = TopologyPoster(),
    };
    const int result = topology::RefreshTree(refresh, cradle, fresh, scanner->m_DevInfo,
                                             scanner->m_crsCascadedDevices);
    FreeTunnel(scanner->m_bIsTunneledForCommand);
    inHand.reset();
    // What the refresh brought into the tree can have its decodes now.
    scanner->ReleaseHeldDecodes();
    VX_LOG_INFO("InformTopologyChange: Completed");
    return result;
}

namespace cascade {

namespace {

// The differences of two trees, posted through post.
struct TreeDiff {
    const TopologyPost& post;
    RecordForm form;

    void Detached(PnPDeviceInfo& oldNode, PnPDeviceInfo* newNode, int level) {
        if (!HasCascade(oldNode) || level > MAX_CASCADE_LEVELS) return;
        const bool both = newNode != nullptr && HasCascade(*newNode);
        for (std::size_t i = 0; i < CASCADE_SLOTS; ++i) {
            PnPDeviceInfo& o = oldNode.pCascadedDevices[i];
            if (o.bPresent != 1) continue;
            PnPDeviceInfo* n = both ? &newNode->pCascadedDevices[i] : nullptr;
            if (n == nullptr || n->bPresent != 1) {
                Detached(o, nullptr, level + 1);
                PostTopologyChangeMessages(post, true, &o, &oldNode, form);
            } else {
                Detached(o, n, level + 1);
                if (!EqualsIgnoreCase(FieldText(o.SerialNumber), FieldText(n->SerialNumber)))
                    PostTopologyChangeMessages(post, true, &o, &oldNode, form);
            }
        }
    }

    void Attached(PnPDeviceInfo* oldNode, PnPDeviceInfo& newNode, int level) {
        if (!HasCascade(newNode) || level > MAX_CASCADE_LEVELS) return;
        const bool both = oldNode != nullptr && HasCascade(*oldNode);
        for (std::size_t i = 0; i < CASCADE_SLOTS; ++i) {
            PnPDeviceInfo& n = newNode.pCascadedDevices[i];
            PnPDeviceInfo* o = both ? &oldNode->pCascadedDevices[i] : nullptr;
            if (n.bPresent != 1 || o == nullptr || o->bPresent != 1) continue;
            if (!EqualsIgnoreCase(FieldText(o->SerialNumber), FieldText(n.SerialNumber)))
                PostTopologyChangeMessages(post, false, &n, &newNode, form);
            Attached(o, n, level + 1);
        }
        for (std::size_t i = 0; i < CASCADE_SLOTS; ++i) {
            PnPDeviceInfo& n = newNode.pCascadedDevices[i];
            PnPDeviceInfo* o = both ? &oldNode->pCascadedDevices[i] : nullptr;
            if (n.bPresent != 1 || (o != nullptr && o->bPresent == 1)) continue;
            PostTopologyChangeMessages(post, false, &n, &newNode, form);
            Attached(nullptr, n, level + 1);
        }
    }
};

}  // namespace

void CompareDevices(const TopologyPost& post, PnPDeviceInfo& oldTree, PnPDeviceInfo& newTree,
                    RecordForm form) {
    // Detaches first, then attaches; each message marks its slot present or not.
    TreeDiff diff{post, form};
    diff.Detached(oldTree, &newTree, 0);
    diff.Attached(&oldTree, newTree, 0);
    // The attaches counted the new tree's scanners once more than it holds.
    RecountCascade(newTree);
}

int PostTopologyChangeMessages(const TopologyPost& post, bool detach, PnPDeviceInfo* child,
                               PnPDeviceInfo* parent, RecordForm form) {
    const bool bluetooth = form == RecordForm::Bluetooth;
    auto* block = static_cast<PnPDeviceInfo*>(GlobalAlloc(GPTR, sizeof(PnPDeviceInfo)));
    auto* record = static_cast<PnPDeviceInfo*>(GlobalAlloc(GPTR, sizeof(PnPDeviceInfo)));
    if (block == nullptr || record == nullptr) {
        if (block != nullptr) GlobalFree(block);
        if (record != nullptr) GlobalFree(record);
        return 0;
    }
    CopyFixedString(block->SerialNumber, FieldText(parent->SerialNumber));
    CopyFixedString(block->ModelNumber, FieldText(parent->ModelNumber));
    CopyFixedString(block->DoM, FieldText(parent->DoM));
    CopyFixedString(block->Firmware, FieldText(parent->Firmware));
    block->byDevType = parent->byDevType;
    block->hDevice = parent->hDevice;
    block->nScannerType = parent->nScannerType;
    block->nDeviceCount = 1;
    CopyFixedString(record->SerialNumber, FieldText(child->SerialNumber));
    CopyFixedString(record->ModelNumber, FieldText(child->ModelNumber));
    CopyFixedString(record->DoM, FieldText(child->DoM));
    CopyFixedString(record->Firmware, FieldText(child->Firmware));
    record->bRSMDataUnavailable = child->bRSMDataUnavailable;
    record->byDevType = child->byDevType;
    record->hDevice = child->hDevice;
    record->nScannerType = child->nScannerType;
    record->bFWUpdateInterrupted = child->bFWUpdateInterrupted;
    if (bluetooth) {
        block->nComPort = parent->nComPort;
    } else {
        CopyFixedString(block->GUID, FieldText(parent->GUID));
        block->bPresent = 1;
        block->bHasCascadedDevices = 1;
        record->byRSMVersion = child->byRSMVersion;
        record->bPresent = 1;
    }
    block->pCascadedDevices = record;
    block->bIsTopologyChange = 1;
    block->nEventType = detach ? SCANNER_DETTACHED : SCANNER_ATTACHED;
    const auto level = bluetooth ? spdlog::level::debug : spdlog::level::info;
    if (detach) {
        child->bPresent = 0;
        if (parent->nDeviceCount > 0) --parent->nDeviceCount;
        VX_LOG(level, "Posting topology change event to Vellicor layer: Scanner Detached");
    } else {
        child->bPresent = 1;
        ++parent->nDeviceCount;
        VX_LOG(level, "Posting topology change event to Vellicor layer: Scanner Attached");
    }
    post(block, parent->hDevice);
    return 0;
}

int PostTopologyChangeForTree(const TopologyPost& post, bool detach, PnPDeviceInfo* node,
                              PnPDeviceInfo* parent, RecordForm form) {
    auto children = [&] {
        if (!HasCascade(*node) || node->nDeviceCount <= 0) return;
        for (std::size_t i = 0; i < CASCADE_SLOTS; ++i) {
            if (node->pCascadedDevices[i].bPresent == 1)
                PostTopologyChangeForTree(post, detach, &node->pCascadedDevices[i], node, form);
        }
    };
    if (detach) {
        children();
        PostTopologyChangeMessages(post, true, node, parent, form);
    } else {
        PostTopologyChangeMessages(post, false, node, parent, form);
        children();
    }
    return 0;
}

}  // namespace cascade

cascade::TopologyPost CTransport::TopologyPoster() const {
    return [this](PnPDeviceInfo* block, uint64_t deviceHandle) {
        PostBlock(WM_DEVICE_NOTIFICATION, block, deviceHandle);
    };
}

ManagementExchange CTransport::ExchangeOf(uint64_t handle) {
    return [this, handle](const RMDRequest* request, CommandResponse* reply) {
        return SendCommand_Device(handle, request, reply);
    };
}

void CTransport::CompareDevices(PnPDeviceInfo& oldTree, PnPDeviceInfo& newTree) {
    cascade::CompareDevices(TopologyPoster(), oldTree, newTree);
}

int CTransport::PostTopologyChangeMessages(bool detach, PnPDeviceInfo* child,
                                           PnPDeviceInfo* parent) {
    return cascade::PostTopologyChangeMessages(TopologyPoster(), detach, child, parent);
}

int CTransport::PostTopologyChangeForTree(bool detach, PnPDeviceInfo* node, PnPDeviceInfo* parent) {
    return cascade::PostTopologyChangeForTree(TopologyPoster(), detach, node, parent);
}

int CTransport::SendHIDScannerCommand(uint64_t handle, int code) {
    const bool steps = m_Profile.bLogCommandSteps;
    if (steps) VX_LOG_INFO("SendHIDScannerCommand: Waiting for m_crsCommandLock");
    std::lock_guard lock(m_crsCommandLock);
    if (steps) VX_LOG_INFO("SendHIDScannerCommand: got access to m_crsCommandLock");
    const CLeavingLine leaving(steps, "SendHIDScannerCommand: leaving m_crsCommandLock");
    const ScannerPtr scanner = FindScanner(handle);
    if (!scanner) return TL_ERR_BAD_ARG;
    try {
        switch (code) {
            case 5000:
                return scanner->EnableTopologyChangeEvents(true);
            case 5001:
                if (!m_Profile.bSupervisorModeCommands) return TL_ERR_CMD_FAILED;
                return scanner->SetSupervisorMode(true);
            case 5002:
                if (!m_Profile.bSupervisorModeCommands) return TL_ERR_CMD_FAILED;
                return scanner->SetSupervisorMode(false);
            case 5003:
                return scanner->RefreshPacketSize() ? 1 : 0;
            default:
                return TL_ERR_CMD_FAILED;
        }
    } catch (const std::exception&) {
        return TL_ERR_CMD_FAILED;
    }
}
