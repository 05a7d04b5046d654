// The asynchronous command worker of a plug-in: queued management requests (commands
// a client sent with ExecCommandAsync) are sent one after the other, through a tunnel
// when the target is a cordless scanner behind a cradle, and each success is reported
// to the service with WM_RSM. A queued command that fails posts nothing.
//
// The worker waits for work or its stop request (no polling). Lock order: the
// plug-in's command lock before the queue lock; the worker takes a record under the
// queue lock, releases it, and only then takes the command lock for the exchange.
//
// The worker is the same for every plug-in; what a queued request does at the scanner
// (the tunnel to its target, the exchange, the break-down) is the plug-in's, through
// IAsyncCommandHost.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/kernel.h"
#include "rmd_request.h"

struct CommandResponse;
struct AttributeEntry;

// One queued command: the device handle and the request, with TargetSerial set. The
// request's pData travels with the record: for ATTR_SET and ATTR_STORE the plug-in's
// copy of the items (FreeQueuedRequestData), for ATTR_GET the service's list of
// attribute numbers (GlobalFree).
struct AsyncCommandRecord {
    uint64_t hDevice = 0;
    RMDRequest request{};
};

// The first-in first-out queue of the worker.
class AsyncExecutionList {
public:
    void Push(const AsyncCommandRecord& record) { m_records.push_back(record); }
    // False when empty.
    bool Pop(AsyncCommandRecord* record);
    int32_t GetCount() const { return static_cast<int32_t>(m_records.size()); }
    bool IsEmpty() const { return m_records.empty(); }
    // Frees the data of every record and empties the queue.
    void Clear();

private:
    std::deque<AsyncCommandRecord> m_records;
};

// Frees what a request's pData carries, by its command code.
void FreeQueuedRequestData(RMDRequest& request);

// How long a user that does not hold the command lock waits for a busy tunnel.
inline constexpr DWORD kTunnelWaitMs = 6000;
// Takes a scanner's tunnel event: waits up to waitMs and resets it. WAIT_OBJECT_0 when
// this caller owns the tunnel now, else the wait's result (the event stays as it was).
DWORD TakeTunnel(HANDLE tunnelEvent, DWORD waitMs = kTunnelWaitMs);
// Takes a tunnel event under the command lock. Every other user takes the event under
// that lock too, so a busy tunnel there is a firmware download's, which keeps it for
// minutes: the caller gets WAIT_TIMEOUT at once instead of stalling every scanner of
// the plug-in.
DWORD TakeFreeTunnel(HANDLE tunnelEvent);
// Frees a tunnel event the caller owns.
void FreeTunnel(HANDLE tunnelEvent);

// Frees the attribute list a reply of this command carries (the numbers of
// ATTR_GETALL, the items of ATTR_GET with their values) and clears its pointer.
void FreeResponseList(CommandResponse* reply, int32_t command);

// A heap copy of request items (freed by FreeQueuedRequestData as ATTR_SET data); each
// value is copied deeply, so the copy outlives the service's items. Null for none or
// without memory.
AttributeEntry* CopyRequestItems(const AttributeEntry* items, std::size_t count);

// What the worker needs of its plug-in.
class IAsyncCommandHost {
public:
    // Carries one queued request out for the scanner of deviceHandle into reply (a
    // zeroed block with the lists the request's reply needs) under the plug-in's command
    // lock, which it takes itself: 0 when sent and answered with success. request.pData
    // stays the worker's.
    virtual int ExecuteQueued(uint64_t deviceHandle, RMDRequest& request,
                              CommandResponse* reply) = 0;
    // Posts a successful reply (GlobalAlloc'd) to the service as WM_RSM; takes the block.
    virtual void PostQueuedReply(uint64_t deviceHandle, CommandResponse* reply) = 0;

protected:
    ~IAsyncCommandHost() = default;
};

class CCommandHandler {
public:
    // Starts the worker.
    explicit CCommandHandler(IAsyncCommandHost& host);
    // Stops and joins the worker and frees what is still queued.
    ~CCommandHandler();
    CCommandHandler(const CCommandHandler&) = delete;
    CCommandHandler& operator=(const CCommandHandler&) = delete;

    // Queues a request for the scanner of deviceHandle. False, with nothing taken over,
    // for handle 0 or when the worker does not run.
    bool StoreData(uint64_t deviceHandle, const RMDRequest& request);
    bool IsRunning() const;

private:
    DWORD ThreadProcess(HANDLE stopEvent);
    void Execute(AsyncCommandRecord& record);

    IAsyncCommandHost& m_Host;
    mutable std::mutex m_mtxQueue;
    AsyncExecutionList m_Queue;
    HANDLE m_hWork = nullptr;  // auto reset: records were queued
    plat::StoppableThread m_Worker;
    bool m_bStarted = false;
};
