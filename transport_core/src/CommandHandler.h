// The asynchronous command worker of a plug-in: queued management requests (commands
// a client sent with ExecCommandAsync) are sent one after the other, through a tunnel
// when the target is a cordless scanner behind a cradle, and each success is reported
// to the service with WM_RSM. A queued command that fails posts nothing.
//
// The worker waits for work or its stop request (no polling). Lock order: the
// plug-in's command lock before the queue lock; the worker takes a record under the
// queue lock, releases it, and only then takes the command lock for the exchange.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/kernel.h"
#include "rmd_request.h"

class CTransport;
class CHIDScanner;
struct CommandResponse;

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

class CCommandHandler {
public:
    // Starts the worker.
    explicit CCommandHandler(CTransport& transport);
    // Stops and joins the worker and frees what is still queued.
    ~CCommandHandler();
    CCommandHandler(const CCommandHandler&) = delete;
    CCommandHandler& operator=(const CCommandHandler&) = delete;

    // Queues a request for the scanner of deviceHandle. False, with nothing taken over,
    // for handle 0 or when the worker does not run.
    bool StoreData(uint64_t deviceHandle, const RMDRequest& request);
    // Opens the tunnel to request.TargetSerial through the cradle: 0 with the cradle's
    // tunnel event owned and the target's identity in reply; -3 (no tunnel event), -14
    // (tunnel busy) or -4 (no tunnel made) with the event free.
    int MakeTunnel(CHIDScanner& scanner, const RMDRequest& request, CommandResponse* reply);
    bool IsRunning() const;

private:
    DWORD ThreadProcess(HANDLE stopEvent);
    void Execute(AsyncCommandRecord& record);

    CTransport& m_Transport;
    mutable std::mutex m_mtxQueue;
    AsyncExecutionList m_Queue;
    HANDLE m_hWork = nullptr;  // auto reset: records were queued
    plat::StoppableThread m_Worker;
    bool m_bStarted = false;
};
