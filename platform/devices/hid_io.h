// Report I/O of one handle to a HID collection, over the backend's channel: what the HID
// class driver does for an open handle, the same for every backend.
//
// Design. The channel's I/O thread hands each input report to input_report(): it goes to
// the oldest pending read, else into the handle's ring of 32 reports (the class driver's
// default; HidD_SetNumInputBuffers sets 2 to 512), which drops its oldest report when
// full; HidD_FlushQueue empties the ring. A
// read takes one whole report into a buffer of at least the input report length, at once
// from the ring or later as a pending read (FIFO). A write is one output report of exactly
// the output report length; the channel sends it at once or queues it and reports
// output_sent() later.
//
// An overlapped operation ends through complete_overlapped() (record written, then the
// event set); a synchronous one wakes its caller. A read's buffer is written only under
// mutex_ and only while the read is still listed as pending, and an operation leaves the
// lists in the same step that ends it, so once an operation has ended nothing touches its
// buffer or record. Cancelling (CancelIo: the caller's operations, CancelIoEx: one record
// or all, closing the handle: all) takes a read off its list, or a write back from the
// channel, and ends it with ERROR_OPERATION_ABORTED before the call returns; a write that
// the channel has already sent ends as sent. The device going ends every pending
// operation with ERROR_DEVICE_NOT_CONNECTED, and every later one fails so at once.
//
// Lock order: mutex_, then the channel's own lock (the channel never calls the sink
// holding it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "backend.h"
#include "platform/io.h"

namespace plat::devices {

class HidIo final : public HidSink {
public:
    struct Setup {
        USHORT input_report_length = 0;
        USHORT output_report_length = 0;
        bool may_read = false;    // opened with read access
        bool may_write = false;   // opened with write access
        bool overlapped = false;  // FILE_FLAG_OVERLAPPED
    };
    // Starts the channel.
    HidIo(std::unique_ptr<HidChannel> channel, const Setup& setup);
    ~HidIo();
    HidIo(const HidIo&) = delete;
    HidIo& operator=(const HidIo&) = delete;

    // ReadFile, WriteFile, CancelIo/CancelIoEx as the IoObject calls.
    BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped);
    BOOL write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped);
    std::size_t cancel(const OVERLAPPED* which, DWORD thread_id);
    // HidD_FlushQueue.
    BOOL flush_queue();
    // HidD_SetNumInputBuffers (a smaller ring drops its oldest reports) and
    // HidD_GetNumInputBuffers.
    BOOL set_input_buffers(ULONG count);
    BOOL input_buffers(ULONG* count);
    // HidD_SetFeature, HidD_GetFeature, HidD_SetOutputReport, HidD_GetInputReport: a get
    // fills buffer with the device's report (zeros after it); buffer[0] is the report id.
    BOOL request(HidRequest kind, void* buffer, ULONG length);
    // The last handle went: ends every operation and stops the channel.
    void close();

    // The ring's capacity when opened, and the range a caller may set.
    static constexpr std::size_t kInputBuffers = 32;
    static constexpr ULONG kMinInputBuffers = 2;
    static constexpr ULONG kMaxInputBuffers = 512;

private:
    struct Op {
        std::uint64_t id = 0;
        OVERLAPPED* overlapped = nullptr;  // null: a synchronous caller waits for `ended`
        std::uint8_t* buffer = nullptr;    // reads
        DWORD thread = 0;
        bool ended = false;
        DWORD error = 0;
        DWORD bytes = 0;
    };
    using OpList = std::list<std::shared_ptr<Op>>;

    // HidSink, on the channel's thread.
    void input_report(std::span<const std::uint8_t> report) override;
    void output_sent(std::uint64_t tag, DWORD error) override;
    void lost() override;

    // With mutex_ held: ends op and takes it off its list.
    void end(OpList& list, OpList::iterator it, DWORD error, DWORD bytes);
    // With mutex_ held: waits until a synchronous op has ended; its result.
    BOOL wait_sync(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Op>& op, DWORD* done,
                   OVERLAPPED* record);

    const std::unique_ptr<HidChannel> channel_;
    const Setup setup_;

    std::mutex mutex_;  // everything below
    std::condition_variable ended_;
    std::deque<std::vector<std::uint8_t>> ring_;
    std::size_t ring_capacity_ = kInputBuffers;
    OpList reads_;
    OpList writes_;
    std::uint64_t next_id_ = 0;
    bool lost_ = false;
    bool closed_ = false;
};

}  // namespace plat::devices
