// The command entry: SendCommand turns the service's opcodes into management
// requests, report actions or scanner operations, for the scanner a handle names or,
// through a tunnel, for a cordless scanner behind it; it answers at once or queues the
// request for the asynchronous worker. SendCommand_Device is one management exchange
// with one retry after a packet-size refresh; DeviceEnable switches scanning.
//
// A command owns a cradle's tunnel event exactly when it took it, and frees it again
// on every way out, after any tunnel it opened has been broken down. A scanner's
// refusal (a management status other than success) is a failure of the command.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Attribute.h"
#include "CascadeTree.h"
#include "CommandHandler.h"
#include "HostMode.h"
#include "ManagementOps.h"
#include "RMDProtocol.h"
#include "Transport.h"
#include "notification.h"
#include "opcodes.h"
#include "platform/kernel.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

// ReadScale demands at least this many bytes in the scale's answer and copies exactly this many
// into the reply, so the check and the copy must keep using the same constant.
constexpr std::size_t kScaleBytes = 6;
// SendBuilt sleeps this long after a successful synchronous exchange. The caller still holds
// m_crsCommandLock then, so a larger value delays the plug-in's next command as well.
constexpr DWORD kSettleMs = 10;

// TakeTarget treats these opcodes as meant for the scanner on the cable even when the request
// names a cascaded serial: DEVICE_SCAN_DISABLE with a cordless scanner's serial opens no tunnel
// and acts on the cradle. UPDATE_FIRMWARE_TUNNELED is left out because it does need the tunnel.
bool IsDirectOnlyOpcode(int32_t opcode) {
    switch (opcode) {
        case DEVICE_ABORT_UPDATE_FIRMWARE:
        case DEVICE_SCAN_DISABLE:
        case DEVICE_SCAN_ENABLE:
        case START_NEW_FIRMWARE:
        case DEVICE_UPDATE_FIRMWARE:
        case DEVICE_SWITCH_HOST_MODE:
            return true;
        default:
            return false;
    }
}

// Opcodes that build a management request and go to the send step; only they can be
// queued.
bool IsQueueableOpcode(int32_t opcode) {
    // This list and the cases of BuildRequest must match. CarryOut sends an opcode missing here to
    // RunAtOnce, which refuses it, and an opcode listed here without a case there ends in
    // BuildRequest's default branch.
    switch (opcode) {
        case DEVICE_LED_OFF:
        case DEVICE_LED_ON:
        case DEVICE_PULL_TRIGGER:
        case DEVICE_RELEASE_TRIGGER:
        case DEVICE_BEEP_CONTROL:
        case SET_ACTION:
        case RSM_ATTR_GETALL:
        case RSM_ATTR_GET:
        case RSM_ATTR_GETNEXT:
        case RSM_ATTR_SET:
        case RSM_ATTR_STORE:
        case ERASE_DECODE_TONE:
        case ERASE_ELECTRIC_FENCE_TONE:
            return true;
        default:
            return false;
    }
}

bool ContainsCableConfigAttribute(const AttributeEntry* items, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (items[i].wAttribNum == ATTR_CABLE_CONFIG) return true;
    }
    return false;
}

// The action character of an LED opcode (the profile's rule, TransportProfile.h).
uint8_t LedAction(int32_t argument, bool on, bool ownSet) {
    static constexpr uint8_t kOff[] = {'*', '.', '0'};
    static constexpr uint8_t kOn[] = {'+', '-', '/'};
    const uint8_t(&set)[3] = on ? kOn : kOff;
    // With ownSet the caller passes the character itself in the low byte, and a character of the
    // other set falls back to the first of the right one: '-' with on gives '-', but '.' with on
    // gives '+'.
    if (ownSet) {
        const auto low = static_cast<uint8_t>(argument & 0xFF);
        return std::find(std::begin(set), std::end(set), low) != std::end(set) ? low : set[0];
    }
    // Without ownSet the argument selects a position, and the opcode alone decides on or off.
    // Argument 2 gives '-' for on and '.' for off; even '.' with on becomes '-'. Values not listed
    // select the first LED, so 1 gives '+' or '*'.
    int led = 0;
    switch (argument) {
        case 2:
        case '.':
        case '-':
            led = 1;
            break;
        case 4:
        case '0':
        case '/':
            led = 2;
            break;
        default:
            led = 0;
            break;
    }
    return set[led];
}

// A one-item ATTR_SET of an action attribute ('X').
void BuildActionSet(RMDRequest* request, AttributeEntry* item, int16_t attribute, uint8_t value) {
    // The request borrows the entry through pData, so the entry must outlive every use of the
    // request. Whoever owns it clears its variant after the send.
    CAttribute(attribute, 'X', 0, value).ToEntry(item);
    request->nCommand = ATTR_SET;
    request->wLength = 4;
    request->wCount = 1;
    request->pData = item;
}

// A management status other than success makes a succeeded exchange a failure.
int Judged(int rc, const CommandResponse& reply) {
    // A transport error keeps its own code and the status is not consulted. With rc 0 and a
    // refusing status the result becomes TL_ERR_CMD_FAILED, which is what makes the callers take
    // their failure path.
    return rc == 0 && reply.nStatus != MGMT_SUCCESSFUL ? TL_ERR_CMD_FAILED : rc;
}

const char* CommandName(int32_t command) {
    switch (command) {
        case ATTR_GETALL:
            return "ATTR_GETALL";
        case ATTR_GET:
            return "ATTR_GET";
        case ATTR_GETNEXT:
            return "ATTR_GETNEXT";
        case ATTR_SET:
            return "ATTR_SET";
        case ATTR_STORE:
            return "ATTR_STORE";
        default:
            return "UNKNOWN";
    }
}

}  // namespace

// ---- Tunnels -------------------------------------------------------------------------------

int CTransport::OpenTunnel(uint64_t deviceHandle, uint8_t rsmVersion, const char* target,
                           CommandResponse* reply) {
    // The caller must already own the tunnel event where the scanner has one. This method neither
    // takes nor frees it, so on failure the caller still has to give it back.
    if (rsmVersion == RSM_VERSION_3) {
        VX_LOG_INFO("Started tunneling to the RSM 3.0 device S/N {}", target);
        if (FindAndTunnelDeviceRSM3(deviceHandle, target, reply) == 0) {
            VX_LOG_INFO("RSM 3.0 Tunneling SUCCESS to S/N {}", target);
            return 0;
        }
        VX_LOG_ERROR("RSM3.0 Tunneling FAILED to S/N {}", target);
        return TL_ERR_CMD_FAILED;
    }
    VX_LOG_INFO("Started tunneling to the device S/N {}", target);
    const int rc = FindAndSuperTunnelDevice(deviceHandle, target, reply);
    // A return code of 0 does not yet mean that the tunnel stands: the reply code and the status
    // must agree. After that, either a serial or a model number is enough to accept the scanner at
    // the far end; a reply with both empty counts as failure.
    if (rc != 0 || reply->nReplyCode == MGMT_ERROR || reply->nStatus != 0) {
        VX_LOG_ERROR("Tunneling FAILED to S/N {}", target);
    } else if (reply->Identity.SerialNumber[0] == '\0' && reply->Identity.ModelNumber[0] == '\0') {
        VX_LOG_ERROR("Device info not found in tunnel response");
    } else {
        VX_LOG_INFO("Tunneling SUCCESS to S/N {}", target);
        return 0;
    }
    // Whatever part of the tunnel was set up goes before the tunnel event is freed.
    SuperTunnelBreakDown(deviceHandle);
    return TL_ERR_CMD_FAILED;
}

// ---- The asynchronous worker's side ------------------------------------------------------

int CTransport::MakeTunnel(CHIDScanner& scanner, const RMDRequest& request,
                           CommandResponse* reply) {
    uint8_t version;
    {
        // The version is copied out under the cascade lock and the lock is released before the
        // tunnel is opened, so it is not held across that exchange.
        std::lock_guard lock(scanner.m_crsCascadedDevices);
        version = scanner.m_DevInfo.byRSMVersion;
    }
    const std::string target(FieldText(request.TargetSerial));
    return OpenTunnel(scanner.DeviceHandleValue(), version, target.c_str(), reply);
}

int CTransport::ExecuteQueued(uint64_t deviceHandle, RMDRequest& request, CommandResponse* reply) {
    // The request may have waited in the queue while the scanner went away, so the handle is
    // looked up again here instead of relying on the check made when it was queued.
    const ScannerPtr scanner = FindScanner(deviceHandle);
    if (!scanner) return TL_FAILURE;
    std::string root;
    DeviceIdentity rootIdentity{};
    {
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        root = FieldText(scanner->m_DevInfo.SerialNumber);
        rootIdentity = CHIDScanner::IdentityOf(scanner->m_DevInfo).identity;
    }
    VX_LOG_INFO("Async command executing opcode = {} device S/N = {}",
                CommandName(request.nCommand), root);
    const std::string target(FieldText(request.TargetSerial));
    // SendCommandLocked skips TakeTarget for queued requests, so the choice between direct and
    // cascaded is acted on here, from the serial that SendBuilt stored in the record. Case is
    // ignored, as it is there.
    const bool cascaded = !EqualsIgnoreCase(target, root);
    const HANDLE tunnel = scanner->m_bIsTunneledForCommand;
    if (cascaded) {
        VX_LOG_INFO("Async command is for a cascaded device. Making tunnel for {} via {} ", target,
                    root);
        // Without a tunnel event there is no way to reserve a path to a cascaded scanner, so the
        // command is refused before any lock is taken.
        if (tunnel == nullptr) {
            VX_LOG_WARN("Making tunnel FAILED for {} via {} ", target, root);
            VX_LOG_ERROR("Async command not sent. Scanner is busy with a tunnel.");
            return TL_ERR_BAD_ARG;
        }
    } else {
        VX_LOG_INFO("Async command is for a directly connected device.");
    }
    // A busy cradle (a download holds it) is waited for without the command lock, so that
    // commands to the plug-in's other scanners go on meanwhile.
    std::unique_lock<std::recursive_mutex> lock;
    // On success both the tunnel event and the command lock are held. The lock object was declared
    // outside the call, so it stays locked until the method returns, which is after FreeTunnel
    // below.
    if (LockCommandAndTunnel(tunnel, nullptr, &lock) != TunnelTake::Taken) {
        VX_LOG_ERROR("Timeout waiting m_bIsTunneledForCommand");
        if (cascaded) VX_LOG_WARN("Making tunnel FAILED for {} via {} ", target, root);
        VX_LOG_ERROR("Async command not sent. Scanner is busy with a tunnel.");
        return TL_ERR_TIMEOUT;
    }
    // This value stands when the tunnel cannot be opened; both branches that send overwrite it.
    int result = TL_FAILURE;
    if (cascaded) {
        if (MakeTunnel(*scanner, request, reply) != 0) {
            VX_LOG_WARN("Making tunnel FAILED for {} via {} ", target, root);
            VX_LOG_ERROR("Async command not sent. Scanner is busy with a tunnel.");
        } else {
            VX_LOG_INFO("Making tunnel SUCCESS for {} via {} ", target, root);
            VX_LOG_INFO("Sending async command to the scanner started");
            // The queued request goes straight to the scanner object, so the single retry in
            // SendCommand_Device does not apply on this path.
            result = scanner->SendCommand(request, reply);
            VX_LOG_INFO("Breaking down the tunnel after async command execution");
            // The tunnel is torn down whatever the send returned, and before FreeTunnel below. In
            // the other order the next owner of the event could start while this tunnel still
            // stood.
            SuperTunnelBreakDown(deviceHandle);
        }
    } else {
        if (tunnel != nullptr) VX_LOG_ERROR("Async command can be send. Scanner is not busy.");
        // For a direct command no tunnel reply fills in the identity, so the scanner's own is set
        // before the send.
        reply->Identity = rootIdentity;
        VX_LOG_INFO("Sending async command to the scanner started");
        result = scanner->SendCommand(request, reply);
    }
    FreeTunnel(tunnel);
    return result;
}

void CTransport::PostQueuedReply(uint64_t deviceHandle, CommandResponse* reply) {
    PostBlock(WM_RSM, reply, deviceHandle);
}

// ---- SendCommand_Device and DeviceEnable ---------------------------------------------------

int CTransport::SendCommand_Device(uint64_t deviceHandle, const RMDRequest* request,
                                   CommandResponse* response) {
    if (response == nullptr || request == nullptr) return TL_FAILURE;
    const bool steps = m_Profile.bLogCommandSteps;
    if (steps) VX_LOG_INFO("SendCommand_Device: Waiting for m_crsCommandLock");
    // The mutex is recursive: SendCommand already holds it when SendBuilt, RunAtOnce or ReadScale
    // arrive here, while a direct call takes it for the first time.
    std::lock_guard lock(m_crsCommandLock);
    // Declared after the lock guard, so it is destroyed first and its line is written while the
    // lock is still held.
    const CLeavingLine leaving(steps, "SendCommand_Device: Leaving m_crsCommandLock. ");
    if (steps)
        VX_LOG_INFO(
            "SendCommand_Device: Entered m_crsCommandLock and enumerating listScannerObj. ");
    const ScannerPtr scanner = FindScanner(deviceHandle);
    if (!scanner) {
        if (steps) VX_LOG_ERROR("SendCommand_Device: Device NOT found in listScannerObj. ");
        return TL_ERR_BAD_ARG;
    }
    if (steps) {
        VX_LOG_INFO("SendCommand_Device: Device found in listScannerObj. ");
        VX_LOG_INFO("SendCommand_Device: Sending command. ");
    }
    // The caller's request is const, so a local copy is what gets sent, and the same copy serves
    // the second attempt.
    RMDRequest copy = *request;
    try {
        int rc = scanner->SendCommand(copy, response);
        if (steps)
            VX_LOG_INFO("SendCommand_Device: Sending command completed. Status ={} . Opcode = {} ",
                        response->nStatus, response->nReplyCode);
        // The decision to retry rests on the reply and not on rc. There is one retry: if the
        // second attempt reports the same condition, its rc and reply go back to the caller as
        // they are.
        if (response->nStatus == MGMT_NO_PACKETSIZE || response->nReplyCode == MGMT_ERROR) {
            VX_LOG_INFO("Retry send command on MGMT_NO_PACKETSIZE or MGMT_ERROR");
            scanner->RefreshPacketSize();
            // The first attempt has already written into the response, so it must be prepared
            // again before the resend; otherwise the second exchange would start from leftovers of
            // the first.
            ResetResponseForResend(copy, response);
            rc = scanner->SendCommand(copy, response);
        }
        return rc;
    } catch (const std::exception& e) {
        // Turning the exception into a return code lets callers such as SendBuilt and ReadScale go
        // on to free their item copies and variants, and lets SendCommandLocked release the
        // tunnel.
        VX_LOG_ERROR("SendCommand_Device failed: {}", e.what());
        return TL_ERR_CMD_FAILED;
    }
}

int CTransport::DeviceEnable(uint64_t deviceHandle, bool enable) {
    const ScannerPtr scanner = FindScanner(deviceHandle);
    if (!scanner) return TL_ERR_BAD_ARG;
    const int rc = scanner->EnableScanning(enable);
    if (rc != 0) return rc;
    // GPTR gives zeroed memory, so fields not set below are zero. If the allocation fails, the
    // notification is dropped but the result is still success, because scanning has already been
    // switched.
    auto* record = static_cast<NotificationRecord*>(GlobalAlloc(GPTR, sizeof(NotificationRecord)));
    if (record != nullptr) {
        record->wEventCode = enable ? SCANNER_EVT_SCAN_ENABLED : SCANNER_EVT_SCAN_DISABLED;
        record->nStatus = NOTIFICATION_STATUS_VALID;
        {
            // The identity is copied in a scope of its own, so the cascade lock is released before
            // the event is posted.
            std::lock_guard lock(scanner->m_crsCascadedDevices);
            record->Identity = CHIDScanner::IdentityOf(scanner->m_DevInfo).identity;
        }
        // The block is handed over here; this method does not touch or free it afterwards.
        PostBlock(WM_EVENT, record, deviceHandle);
    }
    return TL_SUCCESS;
}

// Ends a command in the same order as SendCommandLocked: first the tunnel, then the event. It
// works out whether there was a tunnel from the serial in the request, while the caller must state
// through owned whether it took the event.
int CTransport::AfterSendCommand(const ScannerPtr& scanner, const CommandRequest* request,
                                 bool owned) {
    std::string own;
    {
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        own = FieldText(scanner->m_DevInfo.SerialNumber);
    }
    if (!EqualsIgnoreCase(FieldText(request->SerialNumber), own))
        SuperTunnelBreakDown(scanner->DeviceHandleValue());
    if (owned) FreeTunnel(scanner->m_bIsTunneledForCommand);
    return 0;
}

// ---- SendCommand -------------------------------------------------------------------------------

int CTransport::SendCommand(uint64_t deviceHandle, const CommandRequest* request,
                            CommandResponse* response) {
    // A null request is logged as opcode 0 and refused once the lock is held, so the field is not
    // read through a null pointer.
    const int32_t opcode = request != nullptr ? request->nOpcode : 0;
    const bool steps = m_Profile.bLogCommandSteps;
    if (steps)
        VX_LOG_INFO(
            "SendCommand: Received a SendCommand call OPCODE = {}. Waiting for m_crsCommandLock",
            opcode);
    else
        VX_LOG_INFO("SendCommand: Received a SendCommand call OPCODE = {}", opcode);
    // The lock covers the whole command, including the wait for a cradle's tunnel event, the
    // tunnel itself and the pause after a send. Synchronous commands to different scanners of this
    // plug-in therefore run one after another.
    std::lock_guard lock(m_crsCommandLock);
    if (steps) VX_LOG_INFO("SendCommand: Entered m_crsCommandLock");
    if (request == nullptr) return TL_ERR_BAD_ARG;
    // Handled ahead of the scanner lookup: the detach counts as success even when the handle is no
    // longer known or the response carries no serial, and then nothing is removed from the tree.
    if (opcode == DETACHE_DEVICE_RESPONSE) {
        if (response != nullptr && response->Identity.SerialNumber[0] != '\0') {
            const std::string serial(FieldText(response->Identity.SerialNumber));
            VX_LOG_INFO(
                "Emulated detach event sent to client applications for S/N = {}. Starting removing "
                "device from COM lib layer",
                serial);
            if (const ScannerPtr scanner = FindScanner(deviceHandle)) {
                // The cascade tree hangs from m_DevInfo, so its lock is held while the named
                // scanner is marked as gone.
                std::lock_guard tree(scanner->m_crsCascadedDevices);
                MakeCascadedDeviceNotAvailable(&scanner->m_DevInfo, serial.c_str());
            }
        }
        return TL_SUCCESS;
    }
    if (steps) VX_LOG_DEBUG("SendCommand: Check whether device is available starting");
    const ScannerPtr scanner = FindScanner(deviceHandle);
    if (steps)
        VX_LOG_DEBUG("SendCommand: Check whether device is available completed. Dev Found = {}",
                     scanner ? 1 : 0);
    if (!scanner) {
        VX_LOG(steps ? spdlog::level::debug : spdlog::level::info,
               "SendCommand: Returning Device not found");
        return TL_FAILURE;
    }
    if (scanner->m_bDeviceRemovalInProgress.load()) {
        // The scanner is leaving the bus for another host mode: nothing reaches it.
        VX_LOG_INFO("Device Removal is in Progress. Skip calling other commands");
        return TL_FAILURE;
    }
    // Placed before the null check on the response because a topology refresh needs none. The
    // commands that follow all require one.
    if (opcode == REFRESH_TOPOLOGY) return InformTopologyChange(scanner);
    if (response == nullptr) return TL_FAILURE;
    return SendCommandLocked(scanner, deviceHandle, request, response);
}

// ---- SendCommand's steps -------------------------------------------------------------------

int CTransport::SendCommandLocked(const ScannerPtr& scanner, uint64_t deviceHandle,
                                  const CommandRequest* request, CommandResponse* response) {
    // The run carries the state that the steps share. Most steps fill run.local and copy it to the
    // caller's response on success, so their failures leave that response uncopied; run.hold
    // records what has to be undone at the end.
    CommandRun run;
    run.scanner = scanner;
    run.handle = deviceHandle;
    run.request = request;
    run.response = response;
    // Both conditions are needed: an asynchronous DEVICE_SCAN_ENABLE, for example, is not
    // queueable, so it takes its target here and runs at once.
    run.queued = request->byMode == CMD_MODE_ASYNC && IsQueueableOpcode(request->nOpcode);
    run.hold.tunnel = scanner->m_bIsTunneledForCommand;
    std::string own;
    {
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        own = FieldText(scanner->m_DevInfo.SerialNumber);
        run.ownIdentity = CHIDScanner::IdentityOf(scanner->m_DevInfo).identity;
        run.version = scanner->m_DevInfo.byRSMVersion;
    }
    run.target = FieldText(request->SerialNumber);
    run.forCascaded = !EqualsIgnoreCase(run.target, own);

    // A queued request tunnels in the worker; everything else takes its target here.
    if (!run.queued) {
        // Returning without any cleanup is correct because TakeTarget leaves nothing held when it
        // fails: it either did not get the event or has already freed it.
        if (const int rc = TakeTarget(run); rc != 0) return rc;
    }
    const int result = CarryOut(run);
    // The flags are read after CarryOut and not remembered from before, since a firmware download
    // may have cleared them to keep the tunnel.
    if (run.hold.cascaded) SuperTunnelBreakDown(deviceHandle);
    if (run.hold.owned) FreeTunnel(run.hold.tunnel);
    return result;
}

int CTransport::TakeTarget(CommandRun& run) {
    const int32_t opcode = run.request->nOpcode;
    CHIDScanner& scanner = *run.scanner;
    // The plug-in's family can add direct-only opcodes of its own; without a family the list above
    // decides alone.
    const bool directOnly = IsDirectOnlyOpcode(opcode) ||
                            (m_Seams.family != nullptr && m_Seams.family->IsDirectOnly(opcode));
    if (!directOnly && run.forCascaded) {
        VX_LOG_INFO("Command is for a cascaded device. Tunneling procedure starting..");
        // Checked before the event is waited for, so a command that would disturb a running image
        // transfer is refused at once and does not sit out the timeout.
        if (scanner.IsImageTransferInProgress()) {
            VX_LOG_INFO(
                "Image transmission is in progress for {} . So block the command sent for {}",
                FieldText(run.ownIdentity.SerialNumber), run.target);
            return TL_FAILURE;
        }
        if (run.hold.tunnel == nullptr) {
            run.local.Identity = run.ownIdentity;  // no cascade: the scanner itself
            return 0;
        }
        // This wait happens with the command lock held, unlike the one in ExecuteQueued, which
        // waits without it.
        const DWORD wait = TakeFreeTunnel(run.hold.tunnel);
        if (wait == WAIT_TIMEOUT) {
            VX_LOG_ERROR("Timeout waiting m_bIsTunneledForCommand");
            return TL_ERR_TIMEOUT;
        }
        if (wait != WAIT_OBJECT_0) {
            VX_LOG_ERROR("Something went wrong while waiting for m_bIsTunneledForCommand");
            return TL_FAILURE;
        }
        // The RSM 2 path names the tunnel itself; the RSM 3.0 line follows this one.
        if (run.version == RSM_VERSION_3)
            VX_LOG_INFO("Started tunneling to the device S/N {}", run.target);
        // The hold flags are not set yet at this point, so SendCommandLocked would not free the
        // event; a failed open has to free it here.
        if (OpenTunnel(run.handle, run.version, run.target.c_str(), &run.local) != 0) {
            FreeTunnel(run.hold.tunnel);
            return TL_FAILURE;
        }
        // Set together once the tunnel stands. From here on SendCommandLocked both breaks the
        // tunnel down and frees the event, whatever the command returns.
        run.hold.owned = run.hold.cascaded = true;
        // Whichever tunnel reached it, the scanner at its end is the current target: a
        // download started through it names that scanner and stops when it leaves.
        scanner.m_FWTarget = run.local.Identity;
        return 0;
    }
    VX_LOG_INFO("Command is for a directly connected device.");
    run.local.Identity = run.ownIdentity;
    // An abort must not wait for the event, because the download it is meant to stop may be
    // holding it. Returning here also leaves m_FWTarget naming the scanner of that download.
    if (opcode == DEVICE_ABORT_UPDATE_FIRMWARE) return 0;
    scanner.m_FWTarget = run.ownIdentity;
    if (run.hold.tunnel == nullptr) return 0;
    const DWORD wait = TakeFreeTunnel(run.hold.tunnel);
    if (wait == WAIT_TIMEOUT) {
        VX_LOG_ERROR("Timeout waiting m_bIsTunneledForCommand");
        return TL_ERR_TIMEOUT;
    }
    if (wait != WAIT_OBJECT_0) return TL_FAILURE;
    VX_LOG_INFO("m_bIsTunneledForCommand signeled command will send now.");
    // Only the event is held and cascaded stays false, so the end of the command frees the event
    // without breaking down a tunnel.
    run.hold.owned = true;
    return 0;
}

int CTransport::CarryOut(CommandRun& run) {
    // The family gets the first chance at each command that is not queued. An empty result means
    // that it did not serve the opcode and the common path goes on; a result of 0 copies run.local
    // out, and another value is returned without the copy.
    if (m_Seams.family != nullptr && !run.queued) {
        if (const auto served = m_Seams.family->Command(*this, run.scanner, run.forCascaded,
                                                        run.request, &run.local)) {
            if (*served == 0) *run.response = run.local;
            return *served;
        }
    }
    if (!IsQueueableOpcode(run.request->nOpcode)) return RunAtOnce(run);
    BuiltRequest built;
    // A value from BuildRequest ends the command before any send, and it may be a success, as in
    // the cable-configuration case. An empty optional means that the request is ready.
    if (const auto done = BuildRequest(run, &built)) return *done;
    return SendBuilt(run, built);
}

std::optional<int> CTransport::BuildRequest(CommandRun& run, BuiltRequest* built) {
    const int32_t opcode = run.request->nOpcode;
    const CommandRequest* request = run.request;
    RMDRequest& rmd = built->rmd;
    switch (opcode) {
        case DEVICE_LED_OFF:
        case DEVICE_LED_ON:
            // The entry lives in built next to the request that points to it, so the pointer holds
            // until SendBuilt is done with both.
            BuildActionSet(&rmd, &built->action, ATTR_ACTION,
                           LedAction(request->nArgInt, opcode == DEVICE_LED_ON,
                                     m_Profile.bLedCharacterOfOwnSet));
            break;
        case DEVICE_PULL_TRIGGER:
        case DEVICE_RELEASE_TRIGGER:
            BuildActionSet(&rmd, &built->action, ATTR_TRIGGER,
                           opcode == DEVICE_PULL_TRIGGER ? 1 : 0);
            break;
        case DEVICE_BEEP_CONTROL:
        case SET_ACTION:
            // Just the low byte is used as the action: 0x105 is sent as 5.
            BuildActionSet(&rmd, &built->action, ATTR_ACTION,
                           static_cast<uint8_t>(request->nArgInt & 0xFF));
            break;
        case ERASE_DECODE_TONE:
            BuildActionSet(&rmd, &built->action, ATTR_ERASE_DECODE_TONE, 1);
            break;
        case ERASE_ELECTRIC_FENCE_TONE:
            BuildActionSet(&rmd, &built->action, ATTR_ERASE_FENCE_TONE, 1);
            break;
        case RSM_ATTR_GETALL:
            rmd.nCommand = ATTR_GETALL;
            rmd.wLength = 4;
            rmd.wCount = 0;
            // The reply starts with the largest permitted item count and no list. A list that
            // arrives with a failed exchange is freed in SendBuilt.
            run.local.SetListCount(static_cast<uint16_t>(MAX_ATTRIBUTE_ITEMS));
            run.local.SetListPointer(nullptr);
            break;
        case RSM_ATTR_GET: {
            const uint16_t n = request->wArgListCount;
            if (n == 0 || request->pArgList == nullptr) return TL_ERR_BAD_ARG;
            rmd.nCommand = ATTR_GET;
            rmd.wCount = n;
            // Four bytes plus two for each attribute number: three numbers give 2 * 3 + 4 = 10,
            // and a single one gives 6, the length ReadScale uses.
            rmd.wLength = static_cast<uint16_t>(2 * n + 4);
            rmd.pData = request->pArgList;
            if (!run.queued) {
                // For a synchronous get the caller supplies the result list through the response,
                // and it must have room for n entries because all of them are cleared below. A
                // queued get skips this block, since the worker uses a reply of its own.
                auto* list = run.response->ListPointer<AttributeEntry>();
                if (list == nullptr) return TL_FAILURE;
                for (std::size_t i = 0; i < n; ++i) {
                    // VariantClear has to come before the memset: it releases a string or array
                    // left from earlier use, which zeroing alone would leak.
                    VariantClear(&list[i].vValue);
                    std::memset(&list[i], 0, sizeof list[i]);
                }
                // The same list is put into run.local, so the later copy to the caller's response
                // hands back the caller's own pointer.
                run.local.SetListPointer(list);
                run.local.SetListCount(n);
            }
            break;
        }
        case RSM_ATTR_GETNEXT: {
            rmd.nCommand = ATTR_GETNEXT;
            rmd.wLength = 6;
            // The caller's wArgListCount is passed on as it is and no pData is set. The single
            // answer is received in the entry inside the response, not in a list.
            rmd.wCount = request->wArgListCount;
            run.local.SetListCount(1);
            AttributeEntry cleared{};
            run.local.SetInlineEntry(cleared);
            break;
        }
        case RSM_ATTR_SET:
        case RSM_ATTR_STORE: {
            const uint16_t n = request->wArgListCount;
            const auto* items = request->ArgEntries();
            // If a cascaded scanner has a Bluetooth friendly name available, a cable-configuration
            // item makes the whole request report success with nothing sent or queued, including
            // any other items in it. A direct scanner skips this test.
            if (run.forCascaded && ContainsCableConfigAttribute(items, n)) {
                VX_LOG_INFO("RSM_ATTR_STORE or RSM_ATTR_SET. Attribute number is 135.");
                if (run.scanner->IsBluetoothFriendlyNameAvailable()) {
                    VX_LOG_INFO(
                        "RSM_ATTR_STORE or RSM_ATTR_SET. Bluetooth Friendly name is available. "
                        "Returning TL_SUCCESS.");
                    return TL_SUCCESS;
                }
                VX_LOG_INFO(
                    "RSM_ATTR_STORE or RSM_ATTR_SET. Bluetooth Friendly name is NOT available. "
                    "Continue as usual.");
            }
            // The items are copied so that a queued request does not depend on the service's
            // memory after the call returns. The copy belongs to this run until the queue accepts
            // it or SendBuilt frees it.
            built->setItems = CopyRequestItems(items, n);
            if (built->setItems == nullptr) return TL_ERR_BAD_ARG;
            rmd.nCommand = opcode == RSM_ATTR_SET ? ATTR_SET : ATTR_STORE;
            rmd.wLength = 4;
            rmd.wCount = n;
            rmd.pData = built->setItems;
            break;
        }
        default:
            VX_LOG_DEBUG("Invalid Op-Code received");
            return TL_FAILURE;
    }
    return std::nullopt;
}

int CTransport::SendBuilt(CommandRun& run, BuiltRequest& built) {
    RMDRequest& rmd = built.rmd;
    if (run.queued) {
        CopyFixedString(rmd.TargetSerial, run.target);
        // The queued record takes the item copy (freed by the worker) and, for
        // ATTR_GET, the service's list of attribute numbers.
        if (rmd.pData == &built.action) {
            built.setItems = CopyRequestItems(&built.action, 1);
            VariantClear(&built.action.vValue);
            rmd.pData = built.setItems;
            if (built.setItems == nullptr) return TL_FAILURE;
        }
        // Ownership changes hands only when StoreData succeeds. After that nothing here may free
        // the data, because the worker does.
        if (m_pCommandHandler == nullptr || !m_pCommandHandler->StoreData(run.handle, rmd)) {
            VX_LOG_ERROR("Command could not be queued");
            // Only a queued command takes the service's list; the item copy is ours.
            if (built.setItems != nullptr) FreeQueuedRequestData(rmd);
            return TL_FAILURE;
        }
        return TL_SUCCESS;
    }
    // Reached with a mode that is neither synchronous nor asynchronous: the request is released
    // unsent and the call reports success.
    if (run.request->byMode != CMD_MODE_SYNC) {
        if (built.setItems != nullptr) {
            rmd.pData = built.setItems;
            FreeQueuedRequestData(rmd);
        }
        VariantClear(&built.action.vValue);
        return TL_SUCCESS;
    }
    const int rc = Judged(SendCommand_Device(run.handle, &rmd, &run.local), run.local);
    // setItems tells whether pData is our copy. For ATTR_GET it is null and pData is the service's
    // own list, which must not be freed here.
    if (built.setItems != nullptr) FreeQueuedRequestData(rmd);
    VariantClear(&built.action.vValue);
    if (rc != 0) {
        VX_LOG_DEBUG("Command failed in device");
        const int32_t opcode = run.request->nOpcode;
        // On failure run.local is not copied out, so whatever the exchange put into it would be
        // lost unless freed here. A failed ATTR_GET needs no such step because its list belongs to
        // the caller.
        if (opcode == RSM_ATTR_GETALL) FreeResponseList(&run.local, ATTR_GETALL);
        if (opcode == RSM_ATTR_GETNEXT) FreeResponseList(&run.local, ATTR_GETNEXT);
        return rc;
    }
    *run.response = run.local;
    Sleep(kSettleMs);
    return TL_SUCCESS;
}

int CTransport::RunAtOnce(CommandRun& run) {
    const int32_t opcode = run.request->nOpcode;
    const CommandRequest* request = run.request;
    CHIDScanner& scanner = *run.scanner;
    switch (opcode) {
        case DEVICE_SCAN_DISABLE:
        case DEVICE_SCAN_ENABLE:
            return DeviceEnable(run.handle, opcode == DEVICE_SCAN_ENABLE);
        case REBOOT_SCANNER:
        case SCALE_COMMAND_7002:
        case SCALE_COMMAND_7015: {
            // These three opcodes differ only in the attribute they set to 1. They build their own
            // request here because they are not queueable and so do not pass through BuildRequest.
            const int16_t attribute = opcode == REBOOT_SCANNER       ? ATTR_REBOOT
                                      : opcode == SCALE_COMMAND_7002 ? ATTR_SCALE_ZERO
                                                                     : ATTR_SCALE_RESET;
            RMDRequest rmd{};
            AttributeEntry action{};
            BuildActionSet(&rmd, &action, attribute, 1);
            CommandResponse reply{};
            const int rc = Judged(SendCommand_Device(run.handle, &rmd, &reply), reply);
            VariantClear(&action.vValue);
            return rc;
        }
        case START_NEW_FIRMWARE: {
            const int rc = scanner.StartNewFirmware(&run.local);
            SuperTunnelBreakDown(run.handle);  // a tunnelled download's tunnel goes with it
            return rc;
        }
        case GET_EX_ASSET_INFO: {
            VX_LOG_INFO("GET_EX_ASSET_INFO Op-Code received");
            // The asset strings are those of the scanner on the cable, whichever scanner of
            // its cascade the command names.
            ExAssetInfo block{};
            // The block is filled first and copied into the reply only when that worked, so a
            // scanner without the data gives TL_ERR_NOT_SUPPORTED and leaves the caller's response
            // alone.
            if (PopulateExAssetInfo(run.handle, &block) != 0) return TL_ERR_NOT_SUPPORTED;
            run.local.nStatus = 0;
            run.local.nLength = sizeof(ExAssetInfo);
            run.local.SetAssetInfo(block);
            *run.response = run.local;
            return TL_SUCCESS;
        }
        case UPDATE_DECODE_TONE:
        case UPDATE_ELECTRIC_FENCE_TONE:
            return LoadTone(scanner.Direct(), request, opcode == UPDATE_DECODE_TONE,
                            m_Profile.szToneCheckStartLog);
        case SET_ACTION_SEQUENCE: {
            RMDRequest sequence{};
            sequence.nCommand = ATTR_SET;
            sequence.wCount = request->wArgListCount;
            // Two bytes for each entry and, unlike ATTR_GET, no fixed part: five entries give 10.
            sequence.wLength = static_cast<uint16_t>(2 * sequence.wCount);
            sequence.pData = request->pArgList;
            // The low 16 bits of the integer argument go along as a separate value, so 0x10003
            // arrives as 3.
            const int rc = scanner.SetActionSequence(
                sequence, static_cast<uint16_t>(request->nArgInt & 0xFFFF));
            if (rc == 0) VX_LOG_INFO("SET_ACTION_SEQUENCE command retuning TL_SUCCESS");
            return rc;
        }
        case SCALE_READ_WEIGHT:
        case SCALE_COMMAND_7001:
            return ReadScale(run);
        case DEVICE_ABORT_UPDATE_FIRMWARE:
        case DEVICE_UPDATE_FIRMWARE:
        case UPDATE_FIRMWARE_TUNNELED:
            if (m_Seams.firmware != nullptr) {
                const auto outcome =
                    m_Seams.firmware->Command(*this, run.scanner, request, run.response);
                // A download that keeps the tunnel frees it when its thread ends.
                if (outcome.keepsTunnel) run.hold.owned = run.hold.cascaded = false;
                return outcome.result;
            }
            break;
        case DEVICE_SWITCH_HOST_MODE:
            if (m_Seams.hostModes != nullptr)
                return m_Seams.hostModes->Switch(*this, run.scanner, request, run.response);
            break;
        default:
            break;
    }
    // Unknown opcodes end here, and so do firmware and host-mode opcodes when the plug-in has no
    // seam set for them.
    VX_LOG_DEBUG("Invalid Op-Code received");
    return TL_FAILURE;
}

int CTransport::ReadScale(CommandRun& run) {
    AttributeEntry item{};
    CommandResponse reply{};
    // The reply points at the local item, so the value lands there; item and number must both stay
    // in scope until the exchange is over.
    reply.SetListPointer(&item);
    reply.SetListCount(1);
    int16_t number = ATTR_SCALE;
    RMDRequest get{};
    get.nCommand = ATTR_GET;
    get.wLength = 6;
    get.wCount = 1;
    get.pData = &number;
    const int rc = Judged(SendCommand_Device(run.handle, &get, &reply), reply);
    int result = TL_ERR_SCALE_READ;
    // The value must be a byte array with enough elements before its memory is read. Four bytes
    // give TL_ERR_SCALE_READ; of eight, the first six are copied.
    if (rc == 0 && reply.ListCount() > 0 && item.vValue.vt == (VT_ARRAY | VT_UI1) &&
        item.vValue.parray != nullptr &&
        item.vValue.parray->rgsabound[0].cElements >= kScaleBytes) {
        void* data = nullptr;
        if (SUCCEEDED(SafeArrayAccessData(item.vValue.parray, &data))) {
            run.local.SetScaleForm(1);
            std::memcpy(run.local.ScaleBytes(), data, kScaleBytes);
            // The array must be unlocked before the VariantClear below, which cannot destroy an
            // array that is still being accessed.
            SafeArrayUnaccessData(item.vValue.parray);
            run.local.nLength = kScaleBytes;
            *run.response = run.local;
            result = TL_SUCCESS;
        }
    }
    // Runs on success and on failure, since a refused or malformed answer may still have left an
    // array in the item.
    VariantClear(&item.vValue);
    return result;
}
