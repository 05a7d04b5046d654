// Transfers of one handle to a WinUSB interface, over the backend's channel: what the
// WinUSB driver does for an open file, the same for every backend.
//
// Design. Every transfer is an Op in ops_ until it ends. A read names its caller's buffer;
// the channel's data for it is copied there under mutex_, only while the read is still
// listed, and the read leaves the list in the step that ends it. Ending an overlapped op
// writes its OVERLAPPED through complete_overlapped(); a synchronous caller waits on
// ended_. Cancelling (WinUsb_AbortPipe: the pipe's ops; CancelIo/CancelIoEx: the thread's
// or one record's or all; WinUsb_Free: the interface handle's; closing the file: all)
// withdraws each op from the channel and ends it with ERROR_OPERATION_ABORTED before the
// call returns, so its buffer is free then (a write the channel reports taken already ends
// as sent). A read withdrawn from the device stays in withdrawn_ until the channel reports
// its one end: data the device had sent for it meanwhile waits in the pipe's cache for the
// next read of that pipe (a read already waiting at the device takes it instead, so the
// order holds); WinUsb_FlushPipe empties the cache.
//
// Lock order: mutex_, then the channel's own lock (the channel never calls the sink
// holding it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "backend.h"
#include "platform/io.h"

namespace plat::devices {

class PipeIo final : public TransferSink {
public:
    // Starts the channel.
    explicit PipeIo(std::unique_ptr<TransferChannel> channel);
    ~PipeIo();
    PipeIo(const PipeIo&) = delete;
    PipeIo& operator=(const PipeIo&) = delete;

    // WinUsb_ReadPipe and WinUsb_WritePipe of the interface handle `owner`: with an
    // OVERLAPPED they end at once or with ERROR_IO_PENDING, without they wait.
    BOOL read(std::uint64_t owner, UCHAR pipe, void* buffer, ULONG length, ULONG* done,
              OVERLAPPED* overlapped);
    BOOL write(std::uint64_t owner, UCHAR pipe, const void* buffer, ULONG length, ULONG* done,
               OVERLAPPED* overlapped);
    // CancelIo / CancelIoEx: one record's op, or with null the ops of thread_id (0: all).
    std::size_t cancel(const OVERLAPPED* which, DWORD thread_id);
    BOOL abort_pipe(UCHAR pipe);
    BOOL flush_pipe(UCHAR pipe);
    // WinUsb_Free: ends the ops of that interface handle.
    void release(std::uint64_t owner);
    // The last handle went: ends every op and stops the channel.
    void close();

    const std::vector<PipeInfo>& pipes() const { return pipes_; }

private:
    struct Op {
        std::uint64_t id = 0;
        std::uint64_t owner = 0;
        UCHAR pipe = 0;
        OVERLAPPED* overlapped = nullptr;  // null: a synchronous caller waits for `ended`
        std::uint8_t* buffer = nullptr;    // reads
        ULONG length = 0;
        DWORD thread = 0;
        bool ended = false;
        DWORD error = 0;
        DWORD bytes = 0;
    };
    using OpList = std::list<std::shared_ptr<Op>>;

    void transfer_done(std::uint64_t tag, DWORD error, std::span<const std::uint8_t> data) override;
    void lost() override;

    // With mutex_ held.
    const PipeInfo* find_pipe(UCHAR id) const;
    void end(OpList::iterator it, DWORD error, DWORD bytes);
    BOOL wait_sync(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Op>& op, ULONG* done);
    // Withdraws and ends every op that matches; how many matched.
    template <class Match>
    std::size_t abort_if(Match match);
    // Withdraws op from the channel; true when it may end now.
    bool withdraw(const Op& op);
    // Data of a withdrawn read: into the cache, or to a read waiting at the device.
    void take_late(UCHAR pipe, std::span<const std::uint8_t> data);

    const std::unique_ptr<TransferChannel> channel_;
    const std::vector<PipeInfo> pipes_;

    std::mutex mutex_;  // everything below
    std::condition_variable ended_;
    OpList ops_;
    std::map<UCHAR, std::deque<std::uint8_t>> cache_;  // IN data no read took yet
    std::map<std::uint64_t, UCHAR> withdrawn_;         // reads whose end is still to come
    std::uint64_t next_id_ = 0;
    bool lost_ = false;
    bool closed_ = false;
};

}  // namespace plat::devices
