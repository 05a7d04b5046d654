#include "CommandHandler.h"

#include <cstdlib>
#include <cstring>

#include "command_blocks.h"
#include "platform/oleauto.h"
#include "transport_results.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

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

AttributeEntry* CopyRequestItems(const AttributeEntry* items, std::size_t count) {
    if (items == nullptr || count == 0) return nullptr;
    auto* copy = static_cast<AttributeEntry*>(std::calloc(count, sizeof(AttributeEntry)));
    if (copy == nullptr) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        copy[i] = items[i];
        VariantInit(&copy[i].vValue);
        if (FAILED(VariantCopy(&copy[i].vValue, &items[i].vValue))) VariantInit(&copy[i].vValue);
    }
    return copy;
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

CCommandHandler::CCommandHandler(IAsyncCommandHost& host) : m_Host(host) {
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

void CCommandHandler::Execute(AsyncCommandRecord& record) {
    RMDRequest& request = record.request;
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
    int result = m_Host.ExecuteQueued(record.hDevice, request, reply);
    // A scanner's refusal is a failure, not a success.
    if (result == 0 && reply->nStatus != MGMT_SUCCESSFUL) result = TL_ERR_CMD_FAILED;
    VX_LOG_DEBUG("Async command execution returns {}", result);
    FreeQueuedRequestData(request);
    if (result == 0) {
        VX_LOG_INFO("Posting command response message to Vellicor layer");
        m_Host.PostQueuedReply(record.hDevice, reply);
        return;
    }
    FreeResponseList(reply, request.nCommand);
    GlobalFree(reply);
}
