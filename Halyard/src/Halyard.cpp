// The plug-in's exports: its name, the service's settings and the shared logger.
#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "Attribute.h"
#include "CommandHandler.h"
#include "HalyardGlobals.h"
#include "HalyardSeams.h"
#include "ManagementOps.h"
#include "PairedScanners.h"
#include "RMDProtocol.h"
#include "SSICommands.h"
#include "SSIScanner.h"
#include "Text.h"
#include "crypto/CryptoHelper.h"
#include "host_types.h"
#include "opcodes.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"
#include "platform/user.h"
#include "platform/winsock.h"
#include "plugin_exports.h"
#include "status_codes.h"
#include "transport_results.h"
#include "vx_log.h"
#include "window_messages.h"

// Serves the calls the host makes into the plug-in, above all the command path. SendCommand finds
// the scanner, SelectTarget settles which device is meant and opens a tunnel where one is needed,
// and Dispatch turns the opcode into a simple SSI command, a management request or a call of a
// seam. Execute either sends a management request through SendCommand_Device or queues it, and a
// queued one comes back through CHalyardAsyncHost, which chooses its target only then. All of
// these share m_crsCommandLock and the scanner's m_bIsTunneledForCommand event, and
// StartCommandHandler must have run before anything can be queued.
void GetPlugInName(char* name) {
    // The length comes from the constant, so name must have room for sizeof HOST_TYPE_SSI_BT
    // bytes.
    std::memcpy(name, HOST_TYPE_SSI_BT, sizeof HOST_TYPE_SSI_BT);
}

void GetPlugInIDName() {}

// The parsed block is spread over globals, which the rest of the plug-in reads; the delay argument
// is accepted and ignored.
void SetGlobalConfigs(int unsolicitedEvents, int /*deviceInitDelayMs*/, const uint8_t* config) {
    const CVXConfigurator cfg = CVXConfigurator::FromBlock(config);
    gnUnsolicitedEvents = unsolicitedEvents;
    gbSSDevDisable = cfg.bSSDevDisable;
    gbDSDevDisable = cfg.bDSDevDisable;
    gDWRegSSIWriteTimeout = static_cast<uint32_t>(cfg.nSSIWriteTimeout);
}

void SetLoggingConfiguration(const LoggingConfiguration* cfg) {
    OutputDebugStringA("HALYARD_TRANS >> ENGDBG >>  Set the logging configuration of the COM Lib");
    // Without a configuration or a logger in it, both the spdlog default and the crypto logging
    // stay as they were.
    if (cfg == nullptr || !cfg->pLogger) return;
    // The logger replaces an earlier entry of its name and becomes the default. The
    // service's logger is the default already (and registered as such) when the plug-in
    // runs in the service: it is left alone, as dropping it would leave the process with
    // no default logger for a moment, and the other threads' lines of that moment lost.
    if (spdlog::default_logger_raw() != cfg->pLogger.get()) {
        // register_logger throws when the name is already registered, so an earlier holder of it
        // has to go first.
        spdlog::drop(cfg->pLogger->name());
        spdlog::register_logger(cfg->pLogger);
        spdlog::set_default_logger(cfg->pLogger);
    }
    // Outside the condition, because the crypto code needs the configuration even when the logger
    // is already the default one.
    crypto::LogUtils::SetLoggingConfiguration(cfg);
}

// ---- The command path --------------------------------------------------------------------
//
// SendCommand serialises every command of the transport under m_crsCommandLock (held
// through a unique_lock, so that every way out leaves it exactly once; the simple SSI
// commands leave it before their tunnel is broken down), finds the scanner, decides
// the target, and dispatches on the opcode. A command holds the scanner's
// m_bIsTunneledForCommand exactly when it took it (CommandCall::eventHeld) and only
// then sets it again, after breaking down a tunnel it opened itself.

namespace {

constexpr std::size_t kScaleBytes = 6;
constexpr DWORD kSettleMs = 10;
constexpr DWORD kCloseConnectionPauseMs = 500;

// Made by Init, stopped and freed by the unload (no destructor of its own runs at exit).
CCommandHandler* gCommandHandler = nullptr;

// Returns a copy taken under m_crsCascadedDevices, so callers can use the identity, even through a
// long wait, without holding that lock.
DeviceIdentity OwnIdentity(CSSIScanner& scanner) {
    DeviceIdentity id{};
    std::lock_guard lock(scanner.m_crsCascadedDevices);
    CopyFixedString(id.SerialNumber, FieldText(scanner.m_DevInfo.SerialNumber));
    CopyFixedString(id.ModelNumber, FieldText(scanner.m_DevInfo.ModelNumber));
    CopyFixedString(id.GUID, FieldText(scanner.m_DevInfo.GUID));
    id.byDevType = scanner.m_DevInfo.byDevType;
    return id;
}

bool IsOwnSerial(CSSIScanner& scanner, const CommandRequest& request) {
    std::lock_guard lock(scanner.m_crsCascadedDevices);
    return EqualsIgnoreCase(FieldText(request.SerialNumber),
                            FieldText(scanner.m_DevInfo.SerialNumber));
}

// A one-item ATTR_SET of an action attribute ('X').
void BuildActionSet(RMDRequest* request, AttributeEntry* item, int16_t attribute, uint8_t value) {
    // The request only points at item: the caller keeps item alive until the request has been sent
    // or copied, and clears its vValue afterwards.
    CAttribute(attribute, 'X', 0, value).ToEntry(item);
    request->nCommand = ATTR_SET;
    request->wLength = 4;
    request->wCount = 1;
    request->pData = item;
}

// One call of SendCommand after the lookup.
struct CommandCall {
    CSSIScanner& scanner;
    uint64_t handle;
    const CommandRequest& request;
    CommandResponse* response;
    // This is SendCommand's own lock by reference, so an unlock made here is known to its
    // destructor there and the mutex is not left twice.
    std::unique_lock<std::recursive_mutex>& lock;
    bool eventHeld = false;  // this command took m_bIsTunneledForCommand
    bool tunnelled = false;  // this command opened a tunnel to a cascaded target
    // The answer is gathered here and copied to response only on success, so a failed command
    // leaves the caller's record as it was.
    CommandResponse local{};

    // Clearing the flag makes a second call do nothing. Execute relies on this: it gives the event
    // back early and After calls this again, which must not signal an event that another user has
    // taken since.
    void GiveBackEvent() {
        if (eventHeld) SetEvent(scanner.m_bIsTunneledForCommand);
        eventHeld = false;
    }
    // Goes out as ordinary device requests through SendCommand_Device, which takes the command
    // lock again. That works with the lock held because the mutex is recursive, and also after
    // SimpleCommand has left it.
    void BreakDownTunnel() {
        if (tunnelled) gHalyardSeams.cascades->SuperTunnelBreakDown(handle);
        tunnelled = false;
    }
    // The end of a command that sent at once: the tunnel it opened broken down, the
    // event it took given back, the lock left.
    int After(int result) {
        BreakDownTunnel();
        GiveBackEvent();
        // Last, so that no other command starts while the tunnel still stands. Unlocking a
        // unique_lock that owns nothing throws, so a path calls After once, and not after
        // unlocking by itself.
        lock.unlock();
        return result;
    }
};

// The target step: 0 to go on to the opcode, or the command's result (-1) with
// nothing held.
int SelectTarget(CommandCall& call) {
    const CommandRequest& request = call.request;
    // A queued command takes neither event nor tunnel now. ExecuteQueued picks the target from
    // TargetSerial when the record is run.
    if (request.byMode == CMD_MODE_ASYNC) return TL_SUCCESS;
    CSSIScanner& scanner = call.scanner;
    // A direct-only opcode goes to the connected scanner whatever serial number the request
    // carries; for the others the serial decides.
    if (IsDirectOnlyOpcode(request.nOpcode) || IsOwnSerial(scanner, request)) {
        VX_LOG_INFO("Command is for a directly connected device.");
        const DeviceIdentity own = OwnIdentity(scanner);
        call.local.Identity = own;
        // An abort leaves m_CurrentTarget alone and does not wait for the event. A running
        // download may hold that event, and the wait would then block the command that is to end
        // it.
        if (request.nOpcode == DEVICE_ABORT_UPDATE_FIRMWARE) return TL_SUCCESS;
        {
            // The scope ends before the wait below, so the device data is not locked while this
            // command waits its turn.
            std::lock_guard lock(scanner.m_crsCascadedDevices);
            scanner.m_CurrentTarget = own;
        }
        // Of the directly connected devices only those of type DEVTYPE_RS232 take the event here;
        // for the rest eventHeld stays false and After has nothing to give back.
        if (own.byDevType != DEVTYPE_RS232) return TL_SUCCESS;
        const DWORD wait = TakeTunnel(scanner.m_bIsTunneledForCommand);
        if (wait == WAIT_OBJECT_0) {
            VX_LOG_INFO("m_bIsTunneledForCommand signeled command will send now.");
            call.eventHeld = true;
            return TL_SUCCESS;
        }
        if (wait == WAIT_TIMEOUT) VX_LOG_ERROR("Timeout waiting m_bIsTunneledForCommand");
        // Nothing was taken, so there is nothing to undo; the command lock is left when
        // SendCommand returns.
        return TL_FAILURE;
    }
    const std::string target(FieldText(request.SerialNumber));
    VX_LOG_INFO("Command is for a cascaded device. Tunneling procedure starting..");
    const DWORD wait = TakeTunnel(scanner.m_bIsTunneledForCommand);
    if (wait != WAIT_OBJECT_0) {
        VX_LOG_ERROR(wait == WAIT_TIMEOUT
                         ? "Timeout waiting m_bIsTunneledForCommand"
                         : "Something went wrong while waiting for m_bIsTunneledForCommand");
        return TL_FAILURE;
    }
    call.eventHeld = true;
    VX_LOG_INFO("Started tunneling to the device S/N {}", target);
    CommandResponse tunnel{};
    const int rc = gHalyardSeams.cascades->TunnelToTarget(scanner, request, &tunnel);
    // The tunnel counts as open only if the call succeeded, the reply is not an error reply and
    // its status is successful. Otherwise tunnelled stays false and only the event goes back.
    if (rc != 0 || tunnel.nReplyCode == MGMT_ERROR || tunnel.nStatus != MGMT_SUCCESSFUL) {
        VX_LOG_ERROR("Tunneling FAILED to S/N {}", target);
        call.GiveBackEvent();
        return TL_FAILURE;
    }
    // Set before the identity is checked, as BreakDownTunnel does nothing while the flag is false
    // and the failure below has to close this tunnel.
    call.tunnelled = true;
    // Either a serial number or a model number is enough to go on; only when both are empty is the
    // tunnel given up.
    if (tunnel.Identity.SerialNumber[0] == '\0' && tunnel.Identity.ModelNumber[0] == '\0') {
        VX_LOG_ERROR("Device info not found in tunnel response");
        call.BreakDownTunnel();
        call.GiveBackEvent();
        return TL_FAILURE;
    }
    // GUID stays empty for a cascaded target, since only the serial number, the model number and
    // the device type are taken from the reply.
    DeviceIdentity found{};
    CopyFixedString(found.SerialNumber, FieldText(tunnel.Identity.SerialNumber));
    CopyFixedString(found.ModelNumber, FieldText(tunnel.Identity.ModelNumber));
    found.byDevType = tunnel.Identity.byDevType;
    call.local.Identity = found;
    {
        std::lock_guard lock(scanner.m_crsCascadedDevices);
        scanner.m_CurrentTarget = found;
    }
    VX_LOG_INFO("Tunneling SUCCESS to S/N {}", FieldText(found.SerialNumber));
    return TL_SUCCESS;
}

// The simple SSI commands: sent at once, the lock left before the tunnel goes down.
int SimpleCommand(CommandCall& call) {
    CommandRequest copy;
    // The caller's request is const, so SendSimpleSSICommand, which takes a plain pointer, is
    // given a copy to work on.
    std::memcpy(&copy, &call.request, sizeof copy);
    const int result = SendSimpleSSICommand(call.handle, &copy);
    // After is not used here because it would unlock a second time. The event is still held until
    // the tunnel is down, which keeps out others that wait for it.
    call.lock.unlock();
    call.BreakDownTunnel();
    call.GiveBackEvent();
    return result;
}

// A fixed attribute SET sent at once whatever the mode.
int SetAtOnce(CommandCall& call, int16_t attribute) {
    RMDRequest rmd{};
    AttributeEntry item{};
    BuildActionSet(&rmd, &item, attribute, 1);
    CommandResponse reply{};
    int rc = SendCommand_Device(call.handle, &rmd, &reply);
    // The exchange can succeed while the scanner refuses the attribute. The caller sees only the
    // return value, so a refusal has to become an error code.
    if (rc == 0 && reply.nStatus != MGMT_SUCCESSFUL) rc = TL_ERR_CMD_FAILED;
    VariantClear(&item.vValue);
    return call.After(rc);
}

// The weight reading (7000): packet size, then attribute 6017's six bytes.
int ReadWeight(CommandCall& call) {
    RMDRequest size{};
    size.nCommand = RMD_GET_PCKTSIZE;
    CommandResponse reply{};
    // Nothing has been put into a variant yet, so this way out has nothing to clear.
    if (SendCommand_Device(call.handle, &size, &reply) != 0) return call.After(TL_ERR_SCALE_READ);
    AttributeEntry item{};
    VariantInit(&item.vValue);
    // Starts the reply afresh, so that nothing of the packet size answer remains, and points its
    // list at the one local entry.
    reply = CommandResponse{};
    reply.SetListPointer(&item);
    reply.SetListCount(1);
    int16_t number = ATTR_SCALE;
    RMDRequest get{};
    get.nCommand = ATTR_GET;
    // The length Dispatch works out for one attribute: 2 * 1 + 4 = 6.
    get.wLength = 6;
    get.wCount = 1;
    get.pData = &number;
    int result = TL_ERR_SCALE_READ;
    // Only a byte array counts as a weight. Any other variant type, or a null array, leaves result
    // at TL_ERR_SCALE_READ.
    if (SendCommand_Device(call.handle, &get, &reply) == 0 &&
        item.vValue.vt == (VT_ARRAY | VT_UI1) && item.vValue.parray != nullptr) {
        uint8_t bytes[kScaleBytes] = {};  // missing elements read as 0
        for (LONG i = 0; i < static_cast<LONG>(kScaleBytes); ++i) {
            // An array of four elements fills bytes 0 to 3; indexes 4 and 5 fail and are set to 0,
            // and the reading still succeeds.
            if (FAILED(SafeArrayGetElement(item.vValue.parray, &i, &bytes[i]))) bytes[i] = 0;
        }
        call.local.nLength = kScaleBytes;
        call.local.nStatus = 0;
        call.local.SetScaleForm(1);
        std::memcpy(call.local.ScaleBytes(), bytes, kScaleBytes);
        // The response is optional here: without one the scanner is still read and success
        // returned, but the weight goes nowhere.
        if (call.response != nullptr) *call.response = call.local;
        result = TL_SUCCESS;
    }
    VariantClear(&item.vValue);
    return call.After(result);
}

// The execution step of the management commands: queued (asynchronous) or run now.
// rmd.pData is the command's attribute copy (owned), the service's number list (GET),
// or a local item (owned by the caller's frame; copied before it is queued).
int Execute(CommandCall& call, RMDRequest& rmd, AttributeEntry* localItem) {
    const CommandRequest& request = call.request;
    // Frees what this command owns and no more. A pointer to the service's number list or to the
    // local item is set to null first, so that FreeQueuedRequestData cannot release it; the item's
    // value is then cleared separately.
    auto dropData = [&] {
        // The service's number list of ATTR_GET stays the service's.
        if (rmd.nCommand == ATTR_GET || rmd.pData == localItem) rmd.pData = nullptr;
        FreeQueuedRequestData(rmd);
        if (localItem != nullptr) VariantClear(&localItem->vValue);
    };
    if (request.byMode == CMD_MODE_ASYNC) {
        // The worker has only the queued record, so the serial number must travel in it for
        // ExecuteQueued to find the target.
        CopyFixedString(rmd.TargetSerial, FieldText(request.SerialNumber));
        // The local item lives in Dispatch's frame, which is gone by the time the worker runs.
        if (localItem != nullptr && rmd.pData == localItem) {
            // The queued record owns its item: a deep copy.
            rmd.pData = CopyRequestItems(localItem, 1);
            VariantClear(&localItem->vValue);
            if (rmd.pData == nullptr) return call.After(TL_FAILURE);
        }
        // A record that was not stored is still owned here and is freed below, except for the
        // number list of ATTR_GET, which is detached first. Once it is stored it must not be freed
        // here.
        if (gCommandHandler == nullptr || !gCommandHandler->StoreData(call.handle, rmd)) {
            VX_LOG_ERROR("Command could not be queued");
            if (rmd.nCommand == ATTR_GET) rmd.pData = nullptr;
            FreeQueuedRequestData(rmd);
            return call.After(TL_FAILURE);
        }
        // Success means queued, not carried out; the outcome reaches the service later through
        // PostQueuedReply.
        return call.After(TL_SUCCESS);
    }
    // Any mode other than the two known ones is refused only here, after SelectTarget may have
    // opened a tunnel and Dispatch may have copied attributes, so both have to be undone.
    if (request.byMode != CMD_MODE_SYNC) {
        dropData();
        return call.After(TL_ERR_BAD_ARG);
    }
    int rc = SendCommand_Device(call.handle, &rmd, &call.local);
    if (rc == 0 && call.local.nStatus != MGMT_SUCCESSFUL) rc = TL_ERR_CMD_FAILED;
    // The event goes back as soon as the exchange is over, while the command lock is kept through
    // the pause below. After then finds eventHeld false and does not signal again.
    call.GiveBackEvent();
    dropData();
    if (rc != 0) {
        VX_LOG_DEBUG("Command failed in device");
        // These two commands can leave a list in local that nobody will receive once the command
        // has failed. The list of ATTR_GET is the caller's own and must not be freed.
        if (rmd.nCommand == ATTR_GETALL || rmd.nCommand == ATTR_GETNEXT)
            FreeResponseList(&call.local, rmd.nCommand);
        return call.After(rc);
    }
    *call.response = call.local;
    // The command lock is still held, so the next command cannot start before the pause is over.
    Sleep(kSettleMs);
    return call.After(TL_SUCCESS);
}

int NotServed(CommandCall& call) {
    VX_LOG_DEBUG("Invalid Op-Code received");
    return call.After(TL_FAILURE);
}

int Dispatch(CommandCall& call) {
    const CommandRequest& request = call.request;
    const int32_t opcode = request.nOpcode;
    // rmd may point at item, so both stay in this frame until Execute has sent or copied them.
    RMDRequest rmd{};
    AttributeEntry item{};
    const bool needsResponse = request.byMode != CMD_MODE_ASYNC;
    switch (opcode) {
        case DEVICE_PULL_TRIGGER:
        case DEVICE_RELEASE_TRIGGER:
            // The connected scanner takes the trigger as a simple SSI command. A cascaded one gets
            // it as a set of ATTR_TRIGGER, 1 to pull and 0 to release.
            if (IsOwnSerial(call.scanner, request)) return SimpleCommand(call);
            BuildActionSet(&rmd, &item, ATTR_TRIGGER, opcode == DEVICE_PULL_TRIGGER ? 1 : 0);
            break;
        case DEVICE_ABORT_MACROPDF:
        case DEVICE_AIM_OFF:
        case DEVICE_AIM_ON:
        case DEVICE_FLUSH_MACROPDF:
        case DEVICE_GET_PARAMETERS:
        case DEVICE_LED_OFF:
        case DEVICE_LED_ON:
        case DEVICE_SCAN_DISABLE:
        case DEVICE_SCAN_ENABLE:
        case DEVICE_SET_PARAMETER_DEFAULTS:
        case DEVICE_SET_PARAMETERS:
        case DEVICE_SET_PARAMETER_PERSISTANCE:
        case DEVICE_BEEP_CONTROL:
        case DEVICE_CAPTURE_IMAGE:
        case DEVICE_CAPTURE_BARCODE:
            return SimpleCommand(call);
        case DEVICE_CLOSE_CONNECTION: {
            // The reader sees the connection end and the removal closes the socket once.
            const int rc = shutdown(call.scanner.Socket(), SD_BOTH);
            // Spent with the command lock held, as After leaves it only afterwards; other commands
            // wait for this half second too.
            Sleep(kCloseConnectionPauseMs);
            return call.After(rc == SOCKET_ERROR ? TL_ERR_MUTEX_RELEASE : TL_SUCCESS);
        }
        case DEVICE_CAPTURE_VIDEO:
            return call.After(TL_ERR_NOT_SUPPORTED);
        case REBOOT_SCANNER:
            return SetAtOnce(call, ATTR_REBOOT);
        case SCALE_COMMAND_7002:
            return SetAtOnce(call, ATTR_SCALE_ZERO);
        case SCALE_COMMAND_7015:
            return SetAtOnce(call, ATTR_SCALE_RESET);
        case SCALE_READ_WEIGHT:
            return ReadWeight(call);
        case RSM_ATTR_GETALL:
            rmd.nCommand = ATTR_GETALL;
            rmd.wLength = 4;
            call.local.SetListCount(static_cast<uint16_t>(MAX_ATTRIBUTE_ITEMS));
            // No list of the caller's is used here. A list that comes with the answer passes to
            // the caller with the response on success, and Execute frees it on failure.
            call.local.SetListPointer(nullptr);
            break;
        case RSM_ATTR_GET: {
            const uint16_t n = request.wArgListCount;
            if (n == 0 || request.pArgList == nullptr) return call.After(TL_ERR_BAD_ARG);
            rmd.nCommand = ATTR_GET;
            rmd.wCount = n;
            // The length grows by two for each attribute number: three attributes give 2 * 3 + 4 =
            // 10.
            rmd.wLength = static_cast<uint16_t>(2 * n + 4);
            // Borrowed, not copied: the array stays the service's, which is why Execute detaches
            // it before freeing anything.
            rmd.pData = request.pArgList;
            if (needsResponse) {
                if (call.response == nullptr) return call.After(TL_ERR_BAD_ARG);
                auto* list = call.response->ListPointer<AttributeEntry>();
                // The caller supplies the entries for this command and must provide room for
                // wArgListCount of them.
                if (list == nullptr) return call.After(TL_ERR_BAD_ARG);
                // Execute overwrites the whole response with local, so the caller's list pointer
                // has to be carried in local or it would be lost.
                call.local.SetListPointer(list);
                call.local.SetListCount(n);
            }
            break;
        }
        case RSM_ATTR_GETNEXT: {
            rmd.nCommand = ATTR_GETNEXT;
            rmd.wLength = 6;
            rmd.wCount = request.wArgListCount;
            // One entry is expected and it sits inside the response itself, so the caller supplies
            // no list; it starts cleared.
            call.local.SetListCount(1);
            AttributeEntry cleared{};
            call.local.SetInlineEntry(cleared);
            break;
        }
        case RSM_ATTR_SET:
        case RSM_ATTR_STORE: {
            const uint16_t n = request.wArgListCount;
            // The command's own deep copy: the service clears its values on return.
            rmd.pData = CopyRequestItems(request.ArgEntries(), n);
            // The copy is made before the other fields are set, so on failure there is nothing to
            // free.
            if (rmd.pData == nullptr) return call.After(TL_ERR_BAD_ARG);
            rmd.nCommand = opcode == RSM_ATTR_SET ? ATTR_SET : ATTR_STORE;
            rmd.wLength = 4;
            rmd.wCount = n;
            break;
        }
        case ERASE_DECODE_TONE:
            BuildActionSet(&rmd, &item, ATTR_ERASE_DECODE_TONE, 1);
            break;
        case ERASE_ELECTRIC_FENCE_TONE:
            BuildActionSet(&rmd, &item, ATTR_ERASE_FENCE_TONE, 1);
            break;
        case SET_ACTION:
            // Only the low byte is sent: an argument of 257 (0x101) sets the action to 1.
            BuildActionSet(&rmd, &item, ATTR_ACTION, static_cast<uint8_t>(request.nArgInt & 0xFF));
            break;
        case DEVICE_ABORT_UPDATE_FIRMWARE:
        case START_NEW_FIRMWARE:
        case DEVICE_UPDATE_FIRMWARE:
        case UPDATE_FIRMWARE_TUNNELED: {
            bool keepsEvent = false;
            const int rc =
                gHalyardSeams.firmware->Command(call.scanner, request, &call.local, &keepsEvent);
            // With both flags false, After only leaves the lock. The event and any tunnel outlive
            // this command, and the firmware side has to give them back.
            if (keepsEvent) call.eventHeld = call.tunnelled = false;  // the download's now
            return call.After(rc);
        }
        case UPDATE_DECODE_TONE:
        case UPDATE_ELECTRIC_FENCE_TONE:
        case SET_ACTION_SEQUENCE:
        case DEVICE_SWITCH_HOST_MODE:
            return call.After(gHalyardSeams.features->Command(call.scanner, request, &call.local));
        default:
            return NotServed(call);
    }
    // Execute writes through call.response without a check, so a synchronous command without a
    // response must end here.
    if (needsResponse && request.byMode == CMD_MODE_SYNC && call.response == nullptr) {
        if (rmd.nCommand == ATTR_SET || rmd.nCommand == ATTR_STORE) {
            // pData is either the deep copy made above or the address of item, which is no heap
            // block and must not be freed.
            if (rmd.pData != &item) FreeQueuedRequestData(rmd);
        }
        // Harmless for opcodes that never filled item: a zeroed variant is VT_EMPTY, and clearing
        // that does nothing.
        VariantClear(&item.vValue);
        return call.After(TL_ERR_BAD_ARG);
    }
    // The last argument tells Execute whether pData is the local item, to be copied when queued
    // and cleared but not freed, or something else.
    return Execute(call, rmd, rmd.pData == &item ? &item : nullptr);
}

// What the shared worker needs of Halyard.
class CHalyardAsyncHost final : public IAsyncCommandHost {
public:
    int ExecuteQueued(uint64_t deviceHandle, RMDRequest& request, CommandResponse* reply) override {
        std::lock_guard commandLock(m_crsCommandLock);
        // Looked up again by handle, because the scanner may have gone while the record waited in
        // the queue.
        CSSIScanner* scanner = gScannerList.Find(deviceHandle);
        if (scanner == nullptr) return TL_FAILURE;
        if (scanner->m_bRemovalInProgress.load()) return TL_ERR_DEVICE_REMOVED;
        CommandRequest target;
        // This request exists only to carry the serial number into IsOwnSerial and TunnelToTarget;
        // all its other fields but the mode stay zero.
        std::memset(&target, 0, sizeof target);
        CopyFixedString(target.SerialNumber, FieldText(request.TargetSerial));
        target.byMode = CMD_MODE_SYNC;
        bool tunnelled = false;
        if (!IsOwnSerial(*scanner, target)) {
            VX_LOG_INFO("Async command is for a cascaded device. Making tunnel for {}",
                        FieldText(request.TargetSerial));
            if (TakeTunnel(scanner->m_bIsTunneledForCommand) != WAIT_OBJECT_0) {
                VX_LOG_ERROR("Async command not sent. Scanner is busy with a tunnel.");
                return TL_ERR_TIMEOUT;
            }
            const int rc = gHalyardSeams.cascades->TunnelToTarget(*scanner, target, reply);
            if (rc != 0) {
                VX_LOG_WARN("Making tunnel FAILED for {}", FieldText(request.TargetSerial));
                // There is no CommandCall here to give the event back, so each way out after
                // TakeTunnel has succeeded must free it by hand.
                FreeTunnel(scanner->m_bIsTunneledForCommand);
                return TL_ERR_CMD_FAILED;
            }
            tunnelled = true;
        } else {
            VX_LOG_INFO("Async command is for a directly connected device.");
            // Unlike SelectTarget, this takes the event for a connected device of any type.
            if (TakeTunnel(scanner->m_bIsTunneledForCommand) != WAIT_OBJECT_0) {
                VX_LOG_ERROR("Timeout waiting m_bIsTunneledForCommand");
                VX_LOG_ERROR("Async command not sent. Scanner is busy with a tunnel.");
                return TL_ERR_TIMEOUT;
            }
            reply->Identity = OwnIdentity(*scanner);
        }
        VX_LOG_INFO("Sending async command to the scanner started");
        // Sent straight to the scanner and not through SendCommand_Device, so a queued command
        // does not get the retry made there.
        const int result = scanner->SendCommand(request, reply);
        if (tunnelled) {
            VX_LOG_INFO("Breaking down the tunnel after async command execution");
            // Before the event is freed, so that whoever takes it next does not find this tunnel
            // still open.
            gHalyardSeams.cascades->SuperTunnelBreakDown(deviceHandle);
        }
        FreeTunnel(scanner->m_bIsTunneledForCommand);
        return result;
    }

    void PostQueuedReply(uint64_t deviceHandle, CommandResponse* reply) override {
        // A posted reply belongs to the window that receives it and must not be touched again. If
        // the post fails nobody will free it, so its list and then the block itself are released
        // here.
        if (!PostMessageA(ghServiceWnd, WM_RSM, reinterpret_cast<WPARAM>(reply),
                          static_cast<LPARAM>(deviceHandle))) {
            FreeResponseList(reply, reply->nReplyCode);
            GlobalFree(reply);
        }
    }
};

// Has static storage because the command handler is built on it and calls it from its worker.
CHalyardAsyncHost gAsyncHost;

}  // namespace

// Tells SelectTarget which opcodes ignore the request's serial number and run on the connected
// scanner.
bool IsDirectOnlyOpcode(int32_t opcode) {
    constexpr uint32_t kDirectMask = 0x3E0AF;  // bit n: opcode 2000 + n
    // The range check comes first because a negative shift is undefined. For opcode 2005 the mask
    // shifted by 5 is 0x1F05, whose low bit is 1, so it is direct only; for 2004 it is 0x3E0A, so
    // the serial decides.
    if (opcode >= DEVICE_ABORT_MACROPDF && opcode <= DEVICE_SET_PARAMETER_PERSISTANCE)
        return ((kDirectMask >> (opcode - DEVICE_ABORT_MACROPDF)) & 1) != 0;
    switch (opcode) {
        case DEVICE_CAPTURE_IMAGE:
        case DEVICE_CAPTURE_BARCODE:
        case DEVICE_CAPTURE_VIDEO:
        case START_NEW_FIRMWARE:
        case DEVICE_UPDATE_FIRMWARE:
        case DEVICE_SWITCH_HOST_MODE:
            return true;
        default:
            return false;
    }
}

void StartCommandHandler() {
    std::lock_guard lock(m_crsCommandLock);
    // A second start keeps the running handler and its queue.
    if (gCommandHandler == nullptr) gCommandHandler = new CCommandHandler(gAsyncHost);
}

// Must not be called by a thread that already holds m_crsCommandLock. The mutex is recursive, so
// it would stay owned during the join, and a worker waiting for it would never end. Stopping twice
// is harmless.
void StopCommandHandler() {
    std::unique_ptr<CCommandHandler> handler;
    {
        std::lock_guard lock(m_crsCommandLock);
        handler.reset(gCommandHandler);
        // From here on Execute finds no handler and fails asynchronous commands instead of
        // queueing them.
        gCommandHandler = nullptr;
    }
    // Joined without the command lock, which the worker takes for each record.
    handler.reset();
}

int SendCommand(uint64_t deviceHandle, const CommandRequest* request, CommandResponse* response) {
    // Read before the null check only so that the call can be logged; a null request is logged as
    // 0.
    const int32_t opcode = request != nullptr ? request->nOpcode : 0;
    VX_LOG_INFO("Received a SendCommand call OPCODE = {}", opcode);
    std::unique_lock lock(m_crsCommandLock);
    if (request == nullptr) return TL_ERR_BAD_ARG;
    // These opcodes concern no particular scanner, so they are served before the lookup and work
    // with any device handle.
    switch (opcode) {
        case GET_PAIRING_BARCODE: {
            VX_LOG_INFO("GET_PAIRING_BARCODE calling ProcessGetPairingBarcode");
            // Starts as a failure, so the caller is not told of success if the pairing call leaves
            // the status unset.
            int32_t status = ERROR_REQUEST_FAILED;
            CommandRequest copy;
            std::memcpy(&copy, request, sizeof copy);
            gHalyardSeams.pairing->ProcessGetPairingBarcode(copy, &status);
            lock.unlock();
            VX_LOG_INFO("GET_PAIRING_BARCODE returning");
            return status;
        }
        case DETACHE_DEVICE_RESPONSE:
            return TL_SUCCESS;
        case GET_PAIRED_BT_SCANNER_LIST:
            // The search touches no scanner: the other commands need not wait for it.
            lock.unlock();
            return ListPairedScanners(response);
        default:
            break;
    }
    CSSIScanner* scanner = gScannerList.Find(deviceHandle);
    if (scanner == nullptr) return TL_FAILURE;  // the client learns it is gone
    if (scanner->m_bRemovalInProgress.load()) {
        VX_LOG_INFO("Device Removal is in Progress. Skip calling other commands");
        return TL_ERR_DEVICE_REMOVED;
    }
    // Handled before SelectTarget because the refresh itself waits for m_bIsTunneledForCommand. If
    // this command had taken the event first, the refresh would be waiting for its own caller.
    if (opcode == REFRESH_TOPOLOGY) return gHalyardSeams.cascades->InformTopologyChange(*scanner);
    CommandCall call{*scanner, deviceHandle, *request, response, lock};
    const int selected = SelectTarget(call);
    if (selected != TL_SUCCESS) return selected;
    return Dispatch(call);
}

int SendCommand_Device(uint64_t deviceHandle, const RMDRequest* request,
                       CommandResponse* response) {
    if (response == nullptr || request == nullptr) return TL_FAILURE;
    // Often entered with the lock already held by SendCommand, and sometimes without it, as when a
    // simple command breaks its tunnel down; the recursive mutex allows both.
    std::lock_guard lock(m_crsCommandLock);
    CSSIScanner* scanner = gScannerList.Find(deviceHandle);
    if (scanner == nullptr) return TL_ERR_BAD_ARG;
    int rc = TL_ERR_CMD_FAILED;
    try {
        // scanner->SendCommand gets a copy it may change, so the retry can start again from the
        // untouched request.
        RMDRequest copy = *request;
        rc = scanner->SendCommand(copy, response);
        // The answer alone asks for the one retry, whatever the exchange returned.
        if (response->nStatus == MGMT_NO_PACKETSIZE || response->nReplyCode == MGMT_ERROR) {
            VX_LOG_DEBUG("Retry send command on MGMT_NO_PACKETSIZE or MGMT_ERROR");
            scanner->RefreshPacketSize();
            copy = *request;
            // Puts the response back into a state fit for a second exchange; what the first one
            // left there must not mix with the new answer.
            ResetResponseForResend(copy, response);
            rc = scanner->SendCommand(copy, response);
        }
    } catch (...) {
        // rc is the result of the last exchange that returned (-4 when none did).
        VX_LOG_DEBUG("EXCEPTION!!! EXCEPTION!!!  SendCommand_Device....");
    }
    return rc;
}

int DeviceEnable(uint64_t deviceHandle, bool enable) {
    std::lock_guard lock(m_crsCommandLock);
    CSSIScanner* scanner = gScannerList.Find(deviceHandle);
    if (scanner == nullptr) return TL_ERR_BAD_ARG;
    return scanner->EnableScanning(enable);
}

// The code is ignored: whatever it is, the call sets ATTR_TOPOLOGY_EVENTS to 1.
int SendHIDScannerCommand(uint64_t deviceHandle, uint16_t /*code*/) {
    std::lock_guard lock(m_crsCommandLock);
    CSSIScanner* scanner = gScannerList.Find(deviceHandle);
    if (scanner == nullptr) return TL_ERR_BAD_ARG;
    try {
        AttributeEntry item{};
        CAttribute(ATTR_TOPOLOGY_EVENTS, 'F', 0, uint8_t{1}).ToEntry(&item);
        RMDRequest set{};
        set.nCommand = ATTR_SET;
        set.wLength = 4;
        set.wCount = 1;
        set.pData = &item;
        CommandResponse reply{};
        const int rc = scanner->SendCommand(set, &reply);
        VariantClear(&item.vValue);
        // A failed exchange returns its own code; otherwise the scanner's status is returned as it
        // came, not turned into TL_ERR_CMD_FAILED as in SetAtOnce.
        return rc != 0 ? rc : reply.nStatus;
    } catch (...) {
        return TL_ERR_CMD_FAILED;
    }
}
