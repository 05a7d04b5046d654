#include "ManagementOps.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "HostMode.h"
#include "RMDProtocol.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "transport_results.h"
#include "vx_log.h"

OneItemRequest::OneItemRequest(int32_t command, const CAttribute& attribute) {
    attribute.ToEntry(&item);
    request.nCommand = command;
    request.wLength = 4;
    request.wCount = 1;
    request.pData = &item;
}

OneItemRequest::~OneItemRequest() {
    VariantClear(&item.vValue);
}

OneItemReply::OneItemReply(int16_t attribute) : number(attribute) {
    VariantInit(&item.vValue);
    response.SetListPointer(&item);
    response.SetListCount(1);
    request.nCommand = ATTR_GET;
    request.wLength = 6;
    request.wCount = 1;
    request.pData = &number;
}

OneItemReply::~OneItemReply() {
    VariantClear(&item.vValue);
}

bool OneItemReply::Carries(int rc) const {
    return rc == 0 && response.nStatus == 0 && response.ListCount() > 0 &&
           item.wAttribNum == number;
}

int SetSupervisorMode(const ManagementExchange& exchange, bool on) {
    OneItemRequest set(ATTR_SET,
                       CAttribute(ATTR_SUPERVISOR_MODE, 'B', 0, static_cast<uint8_t>(on ? 1 : 0)));
    CommandResponse reply{};
    return exchange(&set.request, &reply);
}

int EnableTopologyChangeEvents(const ManagementExchange& exchange, bool on) {
    OneItemRequest set(ATTR_SET,
                       CAttribute(ATTR_TOPOLOGY_EVENTS, 'F', 0, static_cast<uint8_t>(on ? 1 : 0)));
    CommandResponse reply{};
    const int rc = exchange(&set.request, &reply);
    return rc != 0 ? rc : reply.nStatus;
}

int SetupScannerForEvents(const ManagementExchange& supervisor, const ManagementExchange& direct) {
    if (SetSupervisorMode(supervisor, true) != 0) {
        VX_LOG_WARN("Setting supervisor mode FAILED");
        return TL_ERR_CMD_FAILED;
    }
    VX_LOG_INFO("Setting supervisor mode SUCCESS");
    int result = TL_ERR_CMD_FAILED;
    OneItemReply get(ATTR_CONTEXT_ADDRESS);
    const int rc = direct(&get.request, &get.response);
    // Only a scanner that answered without the attribute has no context address; no
    // answer, or an error reply, leaves the question open and the set-up goes on.
    if (rc == 0 && get.response.nReplyCode != RMD_OPCODE_ERROR && get.response.ListCount() == 0) {
        VX_LOG_WARN("Context address not available in the scanner");
    } else {
        VX_LOG_INFO("Context address is available in the scanner. So set the context address");
        OneItemRequest set(ATTR_SET, CAttribute(ATTR_CONTEXT_ADDRESS, 'S', 0, "1"));
        CommandResponse reply{};
        direct(&set.request, &reply);
        VX_LOG_INFO("Enabling topology changes");
        if (EnableTopologyChangeEvents(direct, true) == 0)
            VX_LOG_INFO("Enabling topology changes SUCCESS");
        else
            VX_LOG_WARN("Enabling topology changes FAILED");
        result = TL_SUCCESS;  // whatever the scanner made of the two settings
    }
    if (SetSupervisorMode(supervisor, false) == 0)
        VX_LOG_INFO("Revoking supervisor mode SUCCESS");
    else
        VX_LOG_WARN("Revoking supervisor mode Failed");
    return result;
}

int CheckToneStatus(const ManagementExchange& exchange, int16_t attribute, const char* startLog) {
    VX_LOG_DEBUG("{}", startLog != nullptr ? startLog : "CheckToneStatus: Starting");
    OneItemReply get(attribute);
    const int rc = exchange(&get.request, &get.response);
    if (rc != 0 || get.response.nStatus != MGMT_SUCCESSFUL) {
        VX_LOG_ERROR("CheckToneStatus: ATTR_GET command Failed");
        return TL_ERR_CMD_FAILED;
    }
    // A reply without the item leaves it as it was made: number 0, no type.
    if (get.response.ListCount() == 0 || get.item.wAttribNum != attribute ||
        get.item.cType != 'B' || get.item.vValue.vt != VT_UI1) {
        VX_LOG_ERROR(
            "CheckToneStatus: ATTR_GET command success.But received attribute not the one "
            "requested");
        return TL_ERR_CMD_FAILED;
    }
    const uint8_t value = get.item.vValue.bVal;
    VX_LOG_DEBUG("CheckToneStatus: ATTR_GET command success. Att Number = {} Value= {}",
                 static_cast<uint16_t>(attribute), value);
    VX_LOG_DEBUG((value & TONE_STATUS_STORED) != 0
                     ? "CheckToneStatus: Valid audio file currently stored"
                     : "CheckToneStatus: No audio file currently stored");
    if ((value & TONE_STATUS_LAST_FAILED) != 0) {
        VX_LOG_DEBUG(
            "CheckToneStatus: Previous audio file download failed. Returning TL_ERR_CMD_FAILED");
        return TL_ERR_CMD_FAILED;
    }
    VX_LOG_DEBUG("CheckToneStatus: Previous audio file download successful. Returning TL_SUCCESS");
    return TL_SUCCESS;
}

int UpdateTone(const ManagementExchange& exchange, const CommandRequest* request) {
    VX_LOG_DEBUG("UpdateTone: Starting");
    if (request->wArgListCount == 0 || request->pArgList == nullptr) {
        VX_LOG_ERROR("UpdateTone: ATTR_STORE command Failed");
        return TL_ERR_CMD_FAILED;
    }
    RMDRequest store{};
    store.nCommand = ATTR_STORE;
    store.wLength = 4;
    store.wCount = request->wArgListCount;
    store.pData = request->pArgList;
    CommandResponse reply{};
    const int rc = exchange(&store, &reply);
    if (rc != 0 || reply.nStatus != 0) {
        VX_LOG_ERROR("UpdateTone: ATTR_STORE command Failed");
        return TL_ERR_CMD_FAILED;
    }
    VX_LOG_DEBUG("UpdateTone: Completed. Returning TL_SUCCESS");
    return TL_SUCCESS;
}

int SetToneName(const ManagementExchange& exchange, const std::string& name, int16_t attribute) {
    VX_LOG_DEBUG("SetToneName: Starting Name = {}", name);
    OneItemRequest store(ATTR_STORE, CAttribute(attribute, 'S', 0, name.c_str()));
    CommandResponse reply{};
    const int rc = exchange(&store.request, &reply);
    VX_LOG_DEBUG("SetToneName: Completed");
    return rc != 0 ? rc : reply.nStatus;
}

std::string ToneNameFromPath(const CommandRequest* request) {
    const std::size_t n = plat::wcslen16(request->wszArgString);
    std::string path = plat::to_utf8(
        std::u16string_view(request->wszArgString, std::min<std::size_t>(n, MAX_PATH)));
    if (path.size() > 260) path.resize(260);
    if (const auto slash = path.find_last_of("\\/"); slash != std::string::npos)
        path.erase(0, slash + 1);
    if (const auto dot = path.find_last_of('.'); dot != std::string::npos) path.resize(dot);
    return path;
}

int LoadTone(const ManagementExchange& exchange, const CommandRequest* request, bool decodeTone,
             const char* toneCheckStartLog) {
    if (UpdateTone(exchange, request) != 0) {
        VX_LOG_ERROR("UpdateTone Failed");
        return TL_ERR_CMD_FAILED;
    }
    if (CheckToneStatus(exchange, decodeTone ? 5017 : 5027, toneCheckStartLog) != 0) {
        VX_LOG_ERROR("CheckToneStatus Failed");
        return TL_ERR_CMD_FAILED;
    }
    SetToneName(exchange, ToneNameFromPath(request), decodeTone ? 5018 : 5028);
    VX_LOG_INFO("UPDATE_DECODE_TONE / UPDATE_ELECTRIC_FENCE_TONE command retuning TL_SUCCESS");
    return TL_SUCCESS;
}

bool ActionSequenceFits(uint32_t count, uint16_t delayMs) {
    return uint64_t{count} * delayMs <= MAX_ACTION_SEQUENCE_MS;
}

int SetActionSequence(const ManagementExchange& exchange, HANDLE removed, const RMDRequest& request,
                      uint16_t delayMs) {
    VX_LOG_DEBUG("SetActionSequence: Starting. Number of Actions = {} Delay = {}", request.wCount,
                 delayMs);
    const auto* actions = static_cast<const uint16_t*>(request.pData);
    const std::size_t count = actions != nullptr ? request.wCount : 0;
    // The caller holds the transport's command lock throughout: a sequence that would
    // keep every other command waiting past the bound is refused unplayed.
    if (!ActionSequenceFits(request.wCount, delayMs)) {
        VX_LOG_ERROR(
            "SetActionSequence: {} actions of {} ms exceed {} ms. Returning TL_ERR_BAD_ARG",
            request.wCount, delayMs, MAX_ACTION_SEQUENCE_MS);
        return TL_ERR_BAD_ARG;
    }
    int result = TL_SUCCESS;
    // The first action goes out without a look at the removal event; each later one
    // follows the pause after the one before, unless that pause saw the scanner go.
    DWORD last = WAIT_TIMEOUT;
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t action = static_cast<uint8_t>(actions[i] & 0xFF);
        VX_LOG_DEBUG("SetActionSequence: Setting {} to 6000.", action);
        if (last == WAIT_OBJECT_0) {
            VX_LOG_DEBUG("SetActionSequence: Device removed. Quiting SetActionSequence.");
            result = TL_ERR_CMD_FAILED;  // the rest of the sequence is not played
            break;
        }
        if (last != WAIT_TIMEOUT) {
            result = TL_ERR_CMD_FAILED;  // the pause failed: nothing more is sent
            break;
        }
        VX_LOG_DEBUG("SetActionSequence: Device is available sending command.");
        OneItemRequest set(ATTR_SET, CAttribute(ATTR_ACTION, 'X', 0, action));
        CommandResponse reply{};
        int rc = exchange(&set.request, &reply);
        if (rc == 0 && reply.nStatus != MGMT_SUCCESSFUL) rc = TL_ERR_CMD_FAILED;
        if (rc != 0 && result == TL_SUCCESS) result = rc;
        last = WaitForSingleObject(removed, delayMs);
    }
    VX_LOG_DEBUG("SetActionSequence: Completed.");
    return result;
}

namespace {

int SetSilentSwitching(const ManagementExchange& exchange, bool ignoreStatus) {
    OneItemRequest set(ATTR_SET, CAttribute(ATTR_SILENT_SWITCH, 'X', 0, static_cast<uint8_t>(1)));
    CommandResponse reply{};
    int rc = exchange(&set.request, &reply);
    if (rc == 0 && reply.nStatus != MGMT_SUCCESSFUL && !ignoreStatus) rc = TL_ERR_CMD_FAILED;
    return rc;
}

}  // namespace

int WriteHostMode(const ManagementExchange& supervisor, const ManagementExchange& direct,
                  const CommandRequest* request, bool readExisting, bool logCableEntries,
                  uint8_t* mode, const HostModeEdit& edit) {
    // Supervisor mode, once on, stays on whatever follows.
    if (SetSupervisorMode(supervisor, true) != 0) {
        VX_LOG_ERROR(
            "SwitchScannerHostMode: Cannot go to supervisor mode 1. SwitchScannerHostMode "
            "returning TL_ERR_CMD_FAILED");
        return TL_ERR_CMD_FAILED;
    }
    if (request->nArgIntList[HOST_MODE_ARG_SILENT] == 1) {
        VX_LOG_INFO("SwitchScannerHostMode: Setting silent switching flag");
        if (SetSilentSwitching(supervisor, edit.bIgnoreSilentSwitchStatus) != 0) {
            VX_LOG_ERROR(
                "SwitchScannerHostMode: Unable to set the silent switching flag. "
                "SwitchScannerHostMode returning TL_ERR_CMD_FAILED");
            return TL_ERR_CMD_FAILED;
        }
    }
    *mode = static_cast<uint8_t>(request->nArgIntList[HOST_MODE_ARG_CODE] & 0xFF);
    // Unread, the buffer is taken for one without entries: the new entry alone.
    std::vector<uint8_t> buffer(TRAMMEL_BUFFER_SIZE, 0);
    if (readExisting) {
        VX_LOG_INFO("SwitchScannerHostMode: Getting Existing Trammel Buffer");
        const CableExchange read = [&direct](RMDRequest& r, CommandResponse& reply) {
            return direct(&r, &reply);
        };
        if (!ReadCableConfiguration(read, &buffer)) {
            VX_LOG_ERROR(
                "SwitchScannerHostMode: Unable to get the exsisting trammel buffer. "
                "SwitchScannerHostMode returning TL_ERR_CMD_FAILED");
            return TL_ERR_CMD_FAILED;
        }
        if (!buffer.empty() && buffer[0] == 0) {
            if (logCableEntries) VX_LOG_INFO("SwitchScannerHostMode: No cable entries found");
        } else {
            if (logCableEntries) VX_LOG_INFO("SwitchScannerHostMode: Cable entries found");
            VX_LOG_INFO(FindXuaEntry(buffer, edit.bResumeBehindMismatch)
                            ? "SwitchScannerHostMode: XUA entry found"
                            : "SwitchScannerHostMode: XUA entry NOT found");
        }
    }
    const auto edited = EditTrammelBuffer(buffer, *mode, edit.bResumeBehindMismatch);
    if (!edited) {
        VX_LOG_ERROR(
            "SwitchScannerHostMode: Cannot create new trammel. SwitchScannerHostMode returning "
            "TL_ERR_CMD_FAILED");
        return TL_ERR_CMD_FAILED;
    }

    VARIANT value;
    VariantInit(&value);
    value.vt = VT_ARRAY | VT_UI1;
    value.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(edited->size()));
    if (value.parray == nullptr) {
        VX_LOG_ERROR(
            "SwitchScannerHostMode: Cannot create new trammel. SwitchScannerHostMode returning "
            "TL_ERR_CMD_FAILED");
        return TL_ERR_CMD_FAILED;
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
    const int rc = direct(&write, &reply);
    VariantClear(&item.vValue);
    if (rc != 0 || reply.nStatus != MGMT_SUCCESSFUL) {
        VX_LOG_ERROR("SwitchScannerHostMode: Returning TL_ERR_CMD_FAILED");
        return TL_ERR_CMD_FAILED;
    }
    VX_LOG_INFO("SwitchScannerHostMode: Returning TL_SUCCESS");
    return TL_SUCCESS;
}
