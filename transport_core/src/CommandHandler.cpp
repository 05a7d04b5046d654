#include "CommandHandler.h"

#include <cstdlib>
#include <cstring>

#include "HIDScanner.h"
#include "Transport.h"
#include "command_blocks.h"
#include "platform/oleauto.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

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

constexpr DWORD kWorkerJoinMs = 30000;

}  // namespace

void FreeQueuedRequestData(RMDRequest& request) {
    if (request.pData == nullptr) return;
    if (request.nCommand == ATTR_SET || request.nCommand == ATTR_STORE) {
        auto* items = static_cast<AttributeEntry*>(request.pData);
        for (std::size_t i = 0; i < request.wCount; ++i) VariantClear(&items[i].vValue);
        std::free(items);
    } else if (request.nCommand == ATTR_GET) {
        GlobalFree(request.pData);
    }
    request.pData = nullptr;
}

bool AsyncExecutionList::Pop(AsyncCommandRecord* record) {
    if (m_records.empty()) return false;
    *record = m_records.front();
    m_records.pop_front();
    return true;
}

void AsyncExecutionList::Clear() {
    for (auto& record : m_records) FreeQueuedRequestData(record.request);
    m_records.clear();
}

CCommandHandler::CCommandHandler(CTransport& transport) : m_Transport(transport) {
    m_hWork = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_hWork != nullptr)
        m_bStarted = m_Worker.start([this](HANDLE stop) { return ThreadProcess(stop); });
}

CCommandHandler::~CCommandHandler() {
    if (m_bStarted && !m_Worker.stop(kWorkerJoinMs))
        VX_LOG_ERROR("Async command worker did not stop");
    std::lock_guard lock(m_mtxQueue);
    m_bStarted = false;
    m_Queue.Clear();
    if (m_hWork != nullptr) CloseHandle(m_hWork);
}

bool CCommandHandler::IsRunning() const {
    std::lock_guard lock(m_mtxQueue);
    return m_bStarted;
}

bool CCommandHandler::StoreData(uint64_t deviceHandle, const RMDRequest& request) {
    if (deviceHandle == 0) return false;
    {
        std::lock_guard lock(m_mtxQueue);
        if (!m_bStarted) return false;
        m_Queue.Push(AsyncCommandRecord{deviceHandle, request});
        VX_LOG_INFO("New command added to async execution list");
    }
    SetEvent(m_hWork);
    return true;
}

DWORD CCommandHandler::ThreadProcess(HANDLE stopEvent) {
    const HANDLE waits[] = {stopEvent, m_hWork};
    for (;;) {
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
        for (;;) {
            AsyncCommandRecord record;
            {
                std::lock_guard lock(m_mtxQueue);
                if (!m_Queue.Pop(&record)) break;
            }
            Execute(record);
            if (WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) return 0;
        }
    }
}

int CCommandHandler::MakeTunnel(CHIDScanner& scanner, const RMDRequest& request,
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
        rc = m_Transport.FindAndTunnelDeviceRSM3(handle, request.TargetSerial, reply);
        if (rc == 0) {
            VX_LOG_INFO("RSM 3.0 Tunneling SUCCESS to S/N {}", request.TargetSerial);
            return 0;
        }
        VX_LOG_ERROR("RSM3.0 Tunneling FAILED to S/N {}", request.TargetSerial);
    } else {
        VX_LOG_INFO("Started tunneling to the device S/N {}", request.TargetSerial);
        rc = m_Transport.FindAndSuperTunnelDevice(handle, request.TargetSerial, reply);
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

void CCommandHandler::Execute(AsyncCommandRecord& record) {
    std::lock_guard commandLock(m_Transport.m_crsCommandLock);
    RMDRequest& request = record.request;
    const ScannerPtr scanner = m_Transport.FindScanner(record.hDevice);
    if (!scanner) {
        FreeQueuedRequestData(request);
        return;
    }
    auto* reply = static_cast<CommandResponse*>(GlobalAlloc(GPTR, sizeof(CommandResponse)));
    if (reply == nullptr) {
        FreeQueuedRequestData(request);
        return;
    }
    AttributeEntry* list = nullptr;
    switch (request.nCommand) {
        case ATTR_GETALL:
            reply->SetListCount(static_cast<uint16_t>(MAX_ATTRIBUTE_ITEMS));
            break;
        case ATTR_GET:
            list = static_cast<AttributeEntry*>(
                GlobalAlloc(GMEM_ZEROINIT, std::size_t{request.wCount} * sizeof(AttributeEntry)));
            if (list == nullptr) {
                GlobalFree(reply);
                FreeQueuedRequestData(request);
                return;
            }
            for (std::size_t i = 0; i < request.wCount; ++i) VariantInit(&list[i].vValue);
            reply->SetListPointer(list);
            reply->SetListCount(request.wCount);
            break;
        case ATTR_GETNEXT:
            reply->SetListCount(1);
            break;
        default:
            break;
    }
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
    }
    // A scanner's refusal is a failure, not a success.
    if (result == 0 && reply->nStatus != MGMT_SUCCESSFUL) result = TL_ERR_CMD_FAILED;
    if (tunnelled) {
        VX_LOG_INFO("Breaking down the tunnel after async command execution");
        m_Transport.SuperTunnelBreakDown(record.hDevice);
    }
    if (owned) FreeTunnel(scanner->m_bIsTunneledForCommand);
    VX_LOG_DEBUG("Async command execution returns {}", result);
    FreeQueuedRequestData(request);
    if (result == 0) {
        VX_LOG_INFO("Posting command response message to Vellicor layer");
        m_Transport.PostBlock(WM_RSM, reply, record.hDevice);
        return;
    }
    FreeResponseList(reply, request.nCommand);
    GlobalFree(reply);
}
