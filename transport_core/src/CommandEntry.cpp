// The command entry: SendCommand turns the service's opcodes into management
// requests, report actions or scanner operations, for the scanner a handle names or,
// through a tunnel, for a cordless scanner behind it; it answers at once or queues the
// request for the asynchronous worker. SendCommand_Device is one management exchange
// with one retry after a packet-size refresh; DeviceEnable switches scanning.
//
// A command owns a cradle's tunnel event exactly when it took it, and frees it again
// on every way out, after any tunnel it opened has been broken down. A scanner's
// refusal (a management status other than success) is a failure of the command.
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

constexpr std::size_t kScaleBytes = 6;
constexpr DWORD kSettleMs = 10;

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

// The action character of an LED opcode. The argument picks the LED (1, 2 or 4) or is
// the action character itself; anything else means the first LED.
uint8_t LedAction(int32_t argument, bool on) {
    static constexpr uint8_t kOff[] = {'*', '.', '0'};
    static constexpr uint8_t kOn[] = {'+', '-', '/'};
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
    return on ? kOn[led] : kOff[led];
}

// A one-item ATTR_SET of an action attribute ('X').
void BuildActionSet(RMDRequest* request, AttributeEntry* item, int16_t attribute, uint8_t value) {
    CAttribute(attribute, 'X', 0, value).ToEntry(item);
    request->nCommand = ATTR_SET;
    request->wLength = 4;
    request->wCount = 1;
    request->pData = item;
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

// ---- The asynchronous worker's side ------------------------------------------------------

int CTransport::MakeTunnel(CHIDScanner& scanner, const RMDRequest& request,
                           CommandResponse* reply) {
    if (scanner.m_bIsTunneledForCommand == nullptr) return TL_ERR_BAD_ARG;
    const DWORD wait = TakeTunnel(scanner.m_bIsTunneledForCommand);
    if (wait != WAIT_OBJECT_0) {
        VX_LOG_ERROR(wait == WAIT_TIMEOUT
                         ? "Timeout waiting m_bIsTunneledForCommand"
                         : "Something went wrong while waiting for m_bIsTunneledForCommand");
        return TL_ERR_TIMEOUT;
    }
    const uint64_t handle = scanner.DeviceHandleValue();
    uint8_t version;
    {
        std::lock_guard lock(scanner.m_crsCascadedDevices);
        version = scanner.m_DevInfo.byRSMVersion;
    }
    int rc;
    if (version == RSM_VERSION_3) {
        VX_LOG_INFO("Started tunneling to the RSM 3.0 device S/N {}", request.TargetSerial);
        rc = FindAndTunnelDeviceRSM3(handle, request.TargetSerial, reply);
        if (rc == 0) {
            VX_LOG_INFO("RSM 3.0 Tunneling SUCCESS to S/N {}", request.TargetSerial);
            return 0;
        }
        VX_LOG_ERROR("RSM3.0 Tunneling FAILED to S/N {}", request.TargetSerial);
    } else {
        VX_LOG_INFO("Started tunneling to the device S/N {}", request.TargetSerial);
        rc = FindAndSuperTunnelDevice(handle, request.TargetSerial, reply);
        const bool named =
            reply->Identity.SerialNumber[0] != '\0' || reply->Identity.ModelNumber[0] != '\0';
        if (rc == 0 && reply->nReplyCode != MGMT_ERROR && reply->nStatus == 0 && named) {
            VX_LOG_INFO("Tunneling SUCCESS to S/N {}", request.TargetSerial);
            return 0;
        }
        if (rc == 0 && !named) {
            FreeTunnel(scanner.m_bIsTunneledForCommand);
            VX_LOG_ERROR("Device info not found in tunnel response");
            return TL_ERR_CMD_FAILED;
        }
        VX_LOG_ERROR("Tunneling FAILED to S/N {}", request.TargetSerial);
    }
    FreeTunnel(scanner.m_bIsTunneledForCommand);
    return TL_ERR_CMD_FAILED;
}

int CTransport::ExecuteQueued(uint64_t deviceHandle, RMDRequest& request, CommandResponse* reply) {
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

    int result = TL_FAILURE;
    bool tunnelled = false, owned = false;
    const std::string target(FieldText(request.TargetSerial));
    if (!EqualsIgnoreCase(target, root)) {
        VX_LOG_INFO("Async command is for a cascaded device. Making tunnel for {} via {} ", target,
                    root);
        if (MakeTunnel(*scanner, request, reply) != 0) {
            VX_LOG_WARN("Making tunnel FAILED for {} via {} ", target, root);
            VX_LOG_ERROR("Async command not sent. Scanner is busy with a tunnel.");
        } else {
            VX_LOG_INFO("Making tunnel SUCCESS for {} via {} ", target, root);
            tunnelled = owned = true;
        }
    } else {
        VX_LOG_INFO("Async command is for a directly connected device.");
        bool free = true;
        if (scanner->m_bIsTunneledForCommand != nullptr) {
            if (TakeTunnel(scanner->m_bIsTunneledForCommand) == WAIT_OBJECT_0) {
                VX_LOG_ERROR("Async command can be send. Scanner is not busy.");
                owned = true;
            } else {
                VX_LOG_ERROR("Timeout waiting m_bIsTunneledForCommand");
                VX_LOG_ERROR("Async command not sent. Scanner is busy with a tunnel.");
                free = false;
            }
        }
        if (free) {
            reply->Identity = rootIdentity;
            VX_LOG_INFO("Sending async command to the scanner started");
            result = scanner->SendCommand(request, reply);
        }
    }
    if (tunnelled) {
        VX_LOG_INFO("Sending async command to the scanner started");
        result = scanner->SendCommand(request, reply);
        VX_LOG_INFO("Breaking down the tunnel after async command execution");
        SuperTunnelBreakDown(deviceHandle);
    }
    if (owned) FreeTunnel(scanner->m_bIsTunneledForCommand);
    return result;
}

void CTransport::PostQueuedReply(uint64_t deviceHandle, CommandResponse* reply) {
    PostBlock(WM_RSM, reply, deviceHandle);
}

// ---- SendCommand_Device and DeviceEnable ---------------------------------------------------

int CTransport::SendCommand_Device(uint64_t deviceHandle, const RMDRequest* request,
                                   CommandResponse* response) {
    if (response == nullptr || request == nullptr) return TL_FAILURE;
    std::lock_guard lock(m_crsCommandLock);
    const ScannerPtr scanner = FindScanner(deviceHandle);
    if (!scanner) return TL_ERR_BAD_ARG;
    RMDRequest copy = *request;
    try {
        int rc = scanner->SendCommand(copy, response);
        if (response->nStatus == MGMT_NO_PACKETSIZE || response->nReplyCode == MGMT_ERROR) {
            VX_LOG_INFO("Retry send command on MGMT_NO_PACKETSIZE or MGMT_ERROR");
            scanner->RefreshPacketSize();
            ResetResponseForResend(copy, response);
            rc = scanner->SendCommand(copy, response);
        }
        return rc;
    } catch (const std::exception& e) {
        VX_LOG_ERROR("SendCommand_Device failed: {}", e.what());
        return TL_ERR_CMD_FAILED;
    }
}

int CTransport::DeviceEnable(uint64_t deviceHandle, bool enable) {
    const ScannerPtr scanner = FindScanner(deviceHandle);
    if (!scanner) return TL_ERR_BAD_ARG;
    const int rc = scanner->EnableScanning(enable);
    if (rc != 0) return rc;
    auto* record = static_cast<NotificationRecord*>(GlobalAlloc(GPTR, sizeof(NotificationRecord)));
    if (record != nullptr) {
        record->wEventCode = enable ? SCANNER_EVT_SCAN_ENABLED : SCANNER_EVT_SCAN_DISABLED;
        record->nStatus = NOTIFICATION_STATUS_VALID;
        {
            std::lock_guard lock(scanner->m_crsCascadedDevices);
            record->Identity = CHIDScanner::IdentityOf(scanner->m_DevInfo).identity;
        }
        PostBlock(WM_EVENT, record, deviceHandle);
    }
    return TL_SUCCESS;
}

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
    const int32_t opcode = request != nullptr ? request->nOpcode : 0;
    VX_LOG_INFO("SendCommand: Received a SendCommand call OPCODE = {}", opcode);
    std::lock_guard lock(m_crsCommandLock);
    if (request == nullptr) return TL_ERR_BAD_ARG;
    const ScannerPtr scanner = FindScanner(deviceHandle);
    if (opcode == DETACHE_DEVICE_RESPONSE) {
        if (response != nullptr && response->Identity.SerialNumber[0] != '\0') {
            const std::string serial(FieldText(response->Identity.SerialNumber));
            VX_LOG_INFO(
                "Emulated detach event sent to client applications for S/N = {}. Starting removing "
                "device from COM lib layer",
                serial);
            if (scanner) {
                std::lock_guard tree(scanner->m_crsCascadedDevices);
                MakeCascadedDeviceNotAvailable(&scanner->m_DevInfo, serial.c_str());
            }
        }
        return TL_SUCCESS;
    }
    if (!scanner) {
        VX_LOG_INFO("SendCommand: Returning Device not found");
        return TL_FAILURE;
    }
    if (scanner->m_bDeviceRemovalInProgress.load()) {
        // The scanner is leaving the bus for another host mode: nothing reaches it.
        VX_LOG_INFO("Device Removal is in Progress. Skip calling other commands");
        return TL_FAILURE;
    }
    if (opcode == REFRESH_TOPOLOGY) return InformTopologyChange(scanner);
    if (response == nullptr) return TL_FAILURE;
    return SendCommandLocked(scanner, deviceHandle, request, response);
}

int CTransport::SendCommandLocked(const ScannerPtr& scanner, uint64_t deviceHandle,
                                  const CommandRequest* request, CommandResponse* response) {
    const int32_t opcode = request->nOpcode;
    const bool queued = request->byMode == CMD_MODE_ASYNC && IsQueueableOpcode(opcode);
    CommandResponse local{};
    bool owned = false, cascaded = false;
    HANDLE tunnel = scanner->m_bIsTunneledForCommand;
    std::string own;
    DeviceIdentity ownIdentity{};
    uint8_t version = 0;
    {
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        own = FieldText(scanner->m_DevInfo.SerialNumber);
        ownIdentity = CHIDScanner::IdentityOf(scanner->m_DevInfo).identity;
        version = scanner->m_DevInfo.byRSMVersion;
    }
    const std::string target(FieldText(request->SerialNumber));
    const bool forCascaded = !EqualsIgnoreCase(target, own);

    // The target: a queued request tunnels in the worker; everything else here.
    if (!queued) {
        const bool directOnly = IsDirectOnlyOpcode(opcode) ||
                                (m_Seams.family != nullptr && m_Seams.family->IsDirectOnly(opcode));
        if (!directOnly && forCascaded) {
            VX_LOG_INFO("Command is for a cascaded device. Tunneling procedure starting..");
            if (tunnel != nullptr) {
                const DWORD wait = TakeTunnel(tunnel);
                if (wait == WAIT_TIMEOUT) {
                    VX_LOG_ERROR("Timeout waiting m_bIsTunneledForCommand");
                    return TL_ERR_TIMEOUT;
                }
                if (wait != WAIT_OBJECT_0) {
                    VX_LOG_ERROR("Something went wrong while waiting for m_bIsTunneledForCommand");
                    return TL_FAILURE;
                }
                owned = true;
                VX_LOG_INFO("Started tunneling to the device S/N {}", target);
                if (version == RSM_VERSION_3) {
                    VX_LOG_INFO("Started tunneling to the RSM 3.0 device S/N {}", target);
                    if (FindAndTunnelDeviceRSM3(deviceHandle, target.c_str(), &local) != 0) {
                        VX_LOG_ERROR("RSM3.0 Tunneling FAILED to S/N {}", target);
                        FreeTunnel(tunnel);
                        return TL_FAILURE;
                    }
                    VX_LOG_INFO("RSM 3.0 Tunneling SUCCESS to S/N {}", target);
                } else {
                    const int rc = FindAndSuperTunnelDevice(deviceHandle, target.c_str(), &local);
                    if (rc != 0 || local.nReplyCode == MGMT_ERROR || local.nStatus != 0) {
                        VX_LOG_ERROR("Tunneling FAILED to S/N {}", target);
                        SuperTunnelBreakDown(deviceHandle);
                        FreeTunnel(tunnel);
                        return TL_FAILURE;
                    }
                    if (local.Identity.SerialNumber[0] == '\0' &&
                        local.Identity.ModelNumber[0] == '\0') {
                        VX_LOG_ERROR("Device info not found in tunnel response");
                        SuperTunnelBreakDown(deviceHandle);
                        FreeTunnel(tunnel);
                        return TL_FAILURE;
                    }
                    VX_LOG_INFO("Tunneling SUCCESS to S/N {}", target);
                }
                scanner->m_FWTarget = local.Identity;
                cascaded = true;
            } else {
                local.Identity = ownIdentity;  // no cascade: the scanner itself
            }
        } else {
            VX_LOG_INFO("Command is for a directly connected device.");
            local.Identity = ownIdentity;
            if (opcode != DEVICE_ABORT_UPDATE_FIRMWARE) {
                scanner->m_FWTarget = ownIdentity;
                if (tunnel != nullptr) {
                    const DWORD wait = TakeTunnel(tunnel);
                    if (wait == WAIT_TIMEOUT) {
                        VX_LOG_ERROR("Timeout waiting m_bIsTunneledForCommand");
                        return TL_ERR_TIMEOUT;
                    }
                    if (wait != WAIT_OBJECT_0) return TL_FAILURE;
                    VX_LOG_INFO("m_bIsTunneledForCommand signeled command will send now.");
                    owned = true;
                }
            }
        }
    }
    // Every return below frees the tunnel this command opened and owns.
    auto finish = [&](int result) {
        if (cascaded) SuperTunnelBreakDown(deviceHandle);
        if (owned) FreeTunnel(tunnel);
        return result;
    };
    // A management status other than success makes a succeeded exchange a failure.
    auto judged = [](int rc, const CommandResponse& reply) {
        return rc == 0 && reply.nStatus != MGMT_SUCCESSFUL ? TL_ERR_CMD_FAILED : rc;
    };

    if (m_Seams.family != nullptr && !queued) {
        if (const auto served =
                m_Seams.family->Command(*this, scanner, forCascaded, request, &local)) {
            if (*served == 0) *response = local;
            return finish(*served);
        }
    }

    RMDRequest rmd{};
    AttributeEntry action{};
    AttributeEntry* setItems = nullptr;  // the plug-in's copy for 5004 and 5005
    switch (opcode) {
        case DEVICE_LED_OFF:
        case DEVICE_LED_ON:
            BuildActionSet(&rmd, &action, ATTR_ACTION,
                           LedAction(request->nArgInt, opcode == DEVICE_LED_ON));
            break;
        case DEVICE_PULL_TRIGGER:
        case DEVICE_RELEASE_TRIGGER:
            BuildActionSet(&rmd, &action, ATTR_TRIGGER, opcode == DEVICE_PULL_TRIGGER ? 1 : 0);
            break;
        case DEVICE_SCAN_DISABLE:
        case DEVICE_SCAN_ENABLE:
            return finish(DeviceEnable(deviceHandle, opcode == DEVICE_SCAN_ENABLE));
        case DEVICE_BEEP_CONTROL:
        case SET_ACTION:
            BuildActionSet(&rmd, &action, ATTR_ACTION,
                           static_cast<uint8_t>(request->nArgInt & 0xFF));
            break;
        case REBOOT_SCANNER:
        case SCALE_COMMAND_7002:
        case SCALE_COMMAND_7015: {
            const int16_t attribute = opcode == REBOOT_SCANNER       ? ATTR_REBOOT
                                      : opcode == SCALE_COMMAND_7002 ? ATTR_SCALE_ZERO
                                                                     : ATTR_SCALE_RESET;
            BuildActionSet(&rmd, &action, attribute, 1);
            CommandResponse reply{};
            const int rc = judged(SendCommand_Device(deviceHandle, &rmd, &reply), reply);
            VariantClear(&action.vValue);
            return finish(rc);
        }
        case RSM_ATTR_GETALL:
            rmd.nCommand = ATTR_GETALL;
            rmd.wLength = 4;
            rmd.wCount = 0;
            local.SetListCount(static_cast<uint16_t>(MAX_ATTRIBUTE_ITEMS));
            local.SetListPointer(nullptr);
            break;
        case RSM_ATTR_GET: {
            const uint16_t n = request->wArgListCount;
            if (n == 0 || request->pArgList == nullptr) return finish(TL_ERR_BAD_ARG);
            rmd.nCommand = ATTR_GET;
            rmd.wCount = n;
            rmd.wLength = static_cast<uint16_t>(2 * n + 4);
            rmd.pData = request->pArgList;
            if (!queued) {
                auto* list = response->ListPointer<AttributeEntry>();
                if (list == nullptr) return finish(TL_FAILURE);
                for (std::size_t i = 0; i < n; ++i) {
                    VariantClear(&list[i].vValue);
                    std::memset(&list[i], 0, sizeof list[i]);
                }
                local.SetListPointer(list);
                local.SetListCount(n);
            }
            break;
        }
        case RSM_ATTR_GETNEXT: {
            rmd.nCommand = ATTR_GETNEXT;
            rmd.wLength = 6;
            rmd.wCount = request->wArgListCount;
            local.SetListCount(1);
            AttributeEntry cleared{};
            local.SetInlineEntry(cleared);
            break;
        }
        case RSM_ATTR_SET:
        case RSM_ATTR_STORE: {
            const uint16_t n = request->wArgListCount;
            const auto* items = request->ArgEntries();
            if (forCascaded && ContainsCableConfigAttribute(items, n)) {
                VX_LOG_INFO("RSM_ATTR_STORE or RSM_ATTR_SET. Attribute number is 135.");
                if (scanner->IsBluetoothFriendlyNameAvailable()) {
                    VX_LOG_INFO(
                        "RSM_ATTR_STORE or RSM_ATTR_SET. Bluetooth Friendly name is available. "
                        "Returning TL_SUCCESS.");
                    return finish(TL_SUCCESS);
                }
                VX_LOG_INFO(
                    "RSM_ATTR_STORE or RSM_ATTR_SET. Bluetooth Friendly name is NOT available. "
                    "Continue as usual.");
            }
            setItems = CopyRequestItems(items, n);
            if (setItems == nullptr) return finish(TL_ERR_BAD_ARG);
            rmd.nCommand = opcode == RSM_ATTR_SET ? ATTR_SET : ATTR_STORE;
            rmd.wLength = 4;
            rmd.wCount = n;
            rmd.pData = setItems;
            break;
        }
        case START_NEW_FIRMWARE:
            return finish(scanner->StartNewFirmware(&local));
        case GET_EX_ASSET_INFO: {
            VX_LOG_INFO("GET_EX_ASSET_INFO Op-Code received");
            // The asset strings belong to the scanner on the cable.
            if (cascaded || (forCascaded && tunnel != nullptr)) return finish(TL_ERR_NOT_SUPPORTED);
            ExAssetInfo block{};
            if (PopulateExAssetInfo(deviceHandle, &block) != 0) return finish(TL_ERR_NOT_SUPPORTED);
            local.nStatus = 0;
            local.nLength = sizeof(ExAssetInfo);
            local.SetAssetInfo(block);
            *response = local;
            return finish(TL_SUCCESS);
        }
        case UPDATE_DECODE_TONE:
        case UPDATE_ELECTRIC_FENCE_TONE: {
            return finish(LoadTone(scanner->Direct(), request, opcode == UPDATE_DECODE_TONE));
        }
        case ERASE_DECODE_TONE:
            BuildActionSet(&rmd, &action, ATTR_ERASE_DECODE_TONE, 1);
            break;
        case ERASE_ELECTRIC_FENCE_TONE:
            BuildActionSet(&rmd, &action, ATTR_ERASE_FENCE_TONE, 1);
            break;
        case SET_ACTION_SEQUENCE: {
            RMDRequest sequence{};
            sequence.nCommand = ATTR_SET;
            sequence.wCount = request->wArgListCount;
            sequence.wLength = static_cast<uint16_t>(2 * sequence.wCount);
            sequence.pData = request->pArgList;
            const int rc = scanner->SetActionSequence(
                sequence, static_cast<uint16_t>(request->nArgInt & 0xFFFF));
            if (rc == 0) VX_LOG_INFO("SET_ACTION_SEQUENCE command retuning TL_SUCCESS");
            return finish(rc);
        }
        case SCALE_READ_WEIGHT:
        case SCALE_COMMAND_7001: {
            AttributeEntry item{};
            CommandResponse reply{};
            reply.SetListPointer(&item);
            reply.SetListCount(1);
            int16_t number = ATTR_SCALE;
            RMDRequest get{};
            get.nCommand = ATTR_GET;
            get.wLength = 6;
            get.wCount = 1;
            get.pData = &number;
            const int rc = judged(SendCommand_Device(deviceHandle, &get, &reply), reply);
            int result = TL_ERR_SCALE_READ;
            if (rc == 0 && reply.ListCount() > 0 && item.vValue.vt == (VT_ARRAY | VT_UI1) &&
                item.vValue.parray != nullptr &&
                item.vValue.parray->rgsabound[0].cElements >= kScaleBytes) {
                void* data = nullptr;
                if (SUCCEEDED(SafeArrayAccessData(item.vValue.parray, &data))) {
                    local.SetScaleForm(1);
                    std::memcpy(local.ScaleBytes(), data, kScaleBytes);
                    SafeArrayUnaccessData(item.vValue.parray);
                    local.nLength = kScaleBytes;
                    *response = local;
                    result = TL_SUCCESS;
                }
            }
            VariantClear(&item.vValue);
            return finish(result);
        }
        case DEVICE_ABORT_UPDATE_FIRMWARE:
        case DEVICE_UPDATE_FIRMWARE:
        case UPDATE_FIRMWARE_TUNNELED:
            if (m_Seams.firmware != nullptr) {
                const auto outcome = m_Seams.firmware->Command(*this, scanner, request, response);
                if (outcome.keepsTunnel) owned = cascaded = false;
                return finish(outcome.result);
            }
            VX_LOG_DEBUG("Invalid Op-Code received");
            return finish(TL_FAILURE);
        case DEVICE_SWITCH_HOST_MODE:
            if (m_Seams.hostModes != nullptr)
                return finish(m_Seams.hostModes->Switch(*this, scanner, request, response));
            VX_LOG_DEBUG("Invalid Op-Code received");
            return finish(TL_FAILURE);
        default:
            VX_LOG_DEBUG("Invalid Op-Code received");
            return finish(TL_FAILURE);
    }

    // ---- Send step ----
    if (queued) {
        CopyFixedString(rmd.TargetSerial, target);
        // The queued record takes the item copy (freed by the worker) and, for
        // ATTR_GET, the service's list of attribute numbers.
        if (rmd.pData == &action) {
            setItems = CopyRequestItems(&action, 1);
            VariantClear(&action.vValue);
            rmd.pData = setItems;
            if (setItems == nullptr) return TL_FAILURE;
        }
        if (m_pCommandHandler == nullptr || !m_pCommandHandler->StoreData(deviceHandle, rmd)) {
            VX_LOG_ERROR("Command could not be queued");
            FreeQueuedRequestData(rmd);
            return TL_FAILURE;
        }
        return TL_SUCCESS;
    }
    if (request->byMode != CMD_MODE_SYNC) {
        if (setItems != nullptr) {
            rmd.pData = setItems;
            FreeQueuedRequestData(rmd);
        }
        VariantClear(&action.vValue);
        return finish(TL_SUCCESS);
    }
    int rc = judged(SendCommand_Device(deviceHandle, &rmd, &local), local);
    if (setItems != nullptr) FreeQueuedRequestData(rmd);
    VariantClear(&action.vValue);
    if (rc != 0) {
        VX_LOG_DEBUG("Command failed in device");
        if (opcode == RSM_ATTR_GETALL) FreeResponseList(&local, ATTR_GETALL);
        if (opcode == RSM_ATTR_GETNEXT) FreeResponseList(&local, ATTR_GETNEXT);
        return finish(rc);
    }
    *response = local;
    Sleep(kSettleMs);
    return finish(TL_SUCCESS);
}
