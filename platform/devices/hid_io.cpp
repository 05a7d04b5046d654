/*
 * Matches a handle's reads and writes with what the channel's thread reports. A read that finds no
 * stored report, or a write the channel queues, becomes an Op in reads_ or writes_;
 * input_report(), output_sent(), lost(), cancel() or close() later takes it off through end(). All
 * of that state is guarded by mutex_, which is released around the channel calls that may wait for
 * the device or for a callback. Reads wait only while the ring is empty and reports are stored
 * only while no read waits, so reports reach the readers in order of arrival.
 */
#include "hid_io.h"

#include <algorithm>
#include <cstring>

#include "platform/base.h"
#include "platform/kernel.h"

namespace plat::devices {

HidIo::HidIo(std::unique_ptr<HidChannel> channel, const Setup& setup)
    : channel_(std::move(channel)), setup_(setup) {
    // Callbacks may come from the channel's thread from here on, so this stays the last step,
    // after the members are initialised.
    channel_->start(*this);
}

HidIo::~HidIo() {
    // The channel must stop before the members go: mutex_ and the lists are declared after
    // channel_ and so are destroyed before it.
    close();
}

void HidIo::end(OpList& list, OpList::iterator it, DWORD error, DWORD bytes) {
    // A copy of the pointer, since erasing the list entry may drop the last other reference to the
    // Op.
    std::shared_ptr<Op> op = *it;
    list.erase(it);
    if (op->overlapped) {
        complete_overlapped(op->overlapped, error, bytes);
        return;
    }
    op->ended = true;
    op->error = error;
    op->bytes = bytes;
    // Synchronous callers share this condition, so all are woken and each checks its own op.
    ended_.notify_all();
}

BOOL HidIo::wait_sync(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Op>& op,
                      DWORD* done, OVERLAPPED* record) {
    // Ends with a report, the device going, a cancel from another thread or the close.
    ended_.wait(lock, [&] { return op->ended; });
    if (done) *done = op->bytes;
    // A synchronous handle may still be given a record. end() does not see it, because
    // op->overlapped is null there, so it is completed here.
    if (record) complete_overlapped(record, op->error, op->bytes);
    return op->error ? fail(op->error) : TRUE;
}

BOOL HidIo::read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
    if (!setup_.may_read) return fail(ERROR_ACCESS_DENIED);
    if (setup_.overlapped && !overlapped) return fail(ERROR_INVALID_PARAMETER);
    if (setup_.input_report_length == 0) return fail(ERROR_INVALID_FUNCTION);
    // With an input report length of 65, a size of 64 fails, while a size of 100 succeeds and
    // yields 65 bytes.
    if (size < setup_.input_report_length) return fail(ERROR_INVALID_USER_BUFFER);
    std::unique_lock lock(mutex_);
    if (closed_) return fail(ERROR_INVALID_HANDLE);
    if (lost_) return fail(ERROR_DEVICE_NOT_CONNECTED);
    DWORD length = setup_.input_report_length;
    if (!ring_.empty()) {
        // Stored reports are already padded to the full length, so copying length bytes stays
        // inside the slot.
        std::memcpy(buffer, ring_.front().data(), length);
        ring_.pop_front();
        if (done) *done = length;
        if (overlapped) complete_overlapped(overlapped, 0, length);
        return TRUE;
    }
    auto op = std::make_shared<Op>();
    op->id = ++next_id_;
    op->overlapped = setup_.overlapped ? overlapped : nullptr;
    op->buffer = static_cast<std::uint8_t*>(buffer);
    op->thread = GetCurrentThreadId();
    reads_.push_back(op);
    if (setup_.overlapped) {
        // mutex_ is still held, so no report can complete the record before it has been marked as
        // pending.
        begin_overlapped(overlapped);
        // A thread that waits on the read's event may then read the report itself.
        if (overlapped->hEvent) {
            if (auto pump = channel_->wait_pump())
                plat::kernel::set_wait_pump(overlapped->hEvent, pump);
        }
        return fail(ERROR_IO_PENDING);
    }
    return wait_sync(lock, op, done, overlapped);
}

BOOL HidIo::write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
    if (!setup_.may_write) return fail(ERROR_ACCESS_DENIED);
    if (setup_.overlapped && !overlapped) return fail(ERROR_INVALID_PARAMETER);
    if (setup_.output_report_length == 0) return fail(ERROR_INVALID_FUNCTION);
    if (size != setup_.output_report_length) return fail(ERROR_INVALID_USER_BUFFER);
    std::unique_lock lock(mutex_);
    if (closed_) return fail(ERROR_INVALID_HANDLE);
    if (lost_) return fail(ERROR_DEVICE_NOT_CONNECTED);
    // The id is the tag that output_sent() brings back. mutex_ stays held from the send until the
    // op is listed; otherwise an early output_sent() would find no entry and the write would never
    // end.
    std::uint64_t id = ++next_id_;
    DWORD error = channel_->send_output({static_cast<const std::uint8_t*>(buffer), size}, id);
    if (error == 0) {
        if (done) *done = size;
        if (overlapped) complete_overlapped(overlapped, 0, size);
        return TRUE;
    }
    if (error != ERROR_IO_PENDING) return fail(error);
    auto op = std::make_shared<Op>();
    op->id = id;
    op->overlapped = setup_.overlapped ? overlapped : nullptr;
    op->thread = GetCurrentThreadId();
    writes_.push_back(op);
    if (setup_.overlapped) {
        // Its end waits for mutex_, so the record is ready before output_sent can come.
        begin_overlapped(overlapped);
        return fail(ERROR_IO_PENDING);
    }
    return wait_sync(lock, op, done, overlapped);
}

// Returns how many operations matched, not how many ended: two waiting reads and one write already
// sent give 3, though only the reads end here.
std::size_t HidIo::cancel(const OVERLAPPED* which, DWORD thread_id) {
    auto matches = [&](const Op& op) {
        // Synchronous operations have a null record and so are never matched by which; only a
        // thread id, or 0 for all threads, reaches them.
        if (which) return op.overlapped == which;
        return thread_id == 0 || op.thread == thread_id;
    };
    std::lock_guard lock(mutex_);
    std::size_t found = 0;
    for (auto it = reads_.begin(); it != reads_.end();) {
        // Taken first because end() erases it; the other iterators of a std::list stay valid.
        auto next = std::next(it);
        if (matches(**it)) {
            ++found;
            end(reads_, it, ERROR_OPERATION_ABORTED, 0);
        }
        it = next;
    }
    for (auto it = writes_.begin(); it != writes_.end();) {
        auto next = std::next(it);
        if (matches(**it)) {
            ++found;
            // A write that cannot be withdrawn stays listed until output_sent(), lost() or close()
            // ends it.
            if (channel_->withdraw_output((*it)->id)) end(writes_, it, ERROR_OPERATION_ABORTED, 0);
        }
        it = next;
    }
    return found;
}

BOOL HidIo::flush_queue() {
    std::lock_guard lock(mutex_);
    if (closed_) return fail(ERROR_INVALID_HANDLE);
    if (lost_) return fail(ERROR_DEVICE_NOT_CONNECTED);
    ring_.clear();
    return TRUE;
}

BOOL HidIo::set_input_buffers(ULONG count) {
    // The lower bound also protects input_report(), which removes the oldest report when the ring
    // is at capacity and so relies on a capacity above 0.
    if (count < kMinInputBuffers || count > kMaxInputBuffers) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(mutex_);
    if (closed_) return fail(ERROR_INVALID_HANDLE);
    // Shrinking from 10 stored reports to a count of 4 drops the 6 oldest.
    ring_capacity_ = count;
    while (ring_.size() > ring_capacity_) ring_.pop_front();
    return TRUE;
}

BOOL HidIo::input_buffers(ULONG* count) {
    if (count == nullptr) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(mutex_);
    if (closed_) return fail(ERROR_INVALID_HANDLE);
    *count = static_cast<ULONG>(ring_capacity_);
    return TRUE;
}

BOOL HidIo::request(HidRequest kind, void* buffer, ULONG length) {
    // A length of 0 has to be refused, as the first byte is read below as the report id.
    if (!buffer || length == 0 || length > 0xFFFF) return fail(ERROR_INVALID_PARAMETER);
    {
        std::lock_guard lock(mutex_);
        if (closed_) return fail(ERROR_INVALID_HANDLE);
        if (lost_) return fail(ERROR_DEVICE_NOT_CONNECTED);
    }
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    bool get = kind == HidRequest::get_feature || kind == HidRequest::get_input_report;
    std::vector<std::uint8_t> report;
    if (get) {
        report.assign(length, 0);
        report[0] = bytes[0];
    } else {
        report.assign(bytes, bytes + length);
    }
    // The wait for the device's answer runs without mutex_: reports keep flowing meanwhile.
    if (DWORD error = channel_->request(kind, report)) return fail(error);
    if (get) {
        // An answer longer than the caller's buffer is refused rather than cut. For a length of 65
        // and an answer of 9 bytes, 9 are copied and the other 56 zeroed.
        if (report.empty() || report.size() > length) return fail(ERROR_INVALID_USER_BUFFER);
        std::memcpy(bytes, report.data(), report.size());
        std::memset(bytes + report.size(), 0, length - report.size());
    }
    return TRUE;
}

void HidIo::close() {
    {
        std::lock_guard lock(mutex_);
        // A second call, such as the destructor's after the last handle closed, does nothing.
        if (closed_) return;
        // Set before the cancel, so that no new read or write can be listed behind it.
        closed_ = true;
        ring_.clear();
    }
    // cancel() locks mutex_ itself, which is why the block above has ended. The channel is closed
    // without the lock too, since output_sent() needs it.
    cancel(nullptr, 0);
    // Writes the channel had already sent end through output_sent while it stops.
    channel_->close();
    std::lock_guard lock(mutex_);
    while (!writes_.empty()) end(writes_, writes_.begin(), ERROR_OPERATION_ABORTED, 0);
}

// A short report is padded with zeros: 5 bytes for a length of 9 complete the read with 9 bytes,
// the last 4 zero. Empty or overlong reports are dropped.
void HidIo::input_report(std::span<const std::uint8_t> report) {
    std::size_t length = setup_.input_report_length;
    if (!setup_.may_read || report.empty() || report.size() > length) return;
    std::lock_guard lock(mutex_);
    if (closed_ || lost_) return;
    if (!reads_.empty()) {
        std::uint8_t* out = reads_.front()->buffer;
        std::memcpy(out, report.data(), report.size());
        std::memset(out + report.size(), 0, length - report.size());
        end(reads_, reads_.begin(), 0, static_cast<DWORD>(length));
        return;
    }
    // Equality is enough, as set_input_buffers() trims the ring whenever it lowers the capacity.
    if (ring_.size() == ring_capacity_) ring_.pop_front();
    std::vector<std::uint8_t>& slot = ring_.emplace_back(length, 0);
    std::copy(report.begin(), report.end(), slot.begin());
}

void HidIo::output_sent(std::uint64_t tag, DWORD error) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(writes_.begin(), writes_.end(),
                           [tag](const auto& op) { return op->id == tag; });
    // An unknown tag is ignored; the write may have been ended by lost() already.
    if (it != writes_.end())
        end(writes_, it, error, error ? 0 : DWORD{setup_.output_report_length});
}

void HidIo::lost() {
    std::lock_guard lock(mutex_);
    // Nothing in this class clears the flag again, so a device that comes back needs a new handle.
    lost_ = true;
    ring_.clear();
    while (!reads_.empty()) end(reads_, reads_.begin(), ERROR_DEVICE_NOT_CONNECTED, 0);
    while (!writes_.empty()) end(writes_, writes_.begin(), ERROR_DEVICE_NOT_CONNECTED, 0);
}

}  // namespace plat::devices
