/*
 * Turns reads and writes on USB pipes into tagged transfers on a channel and matches the channel's
 * answers back to their callers. A transfer left pending is listed in ops_ until transfer_done, a
 * cancel, close or lost ends it, and end then either completes the OVERLAPPED or wakes the blocked
 * caller. IN bytes that no read has room for, or whose read was withdrawn, wait per pipe in cache_
 * and go to later reads first. mutex_ guards this shared state and is released while a synchronous
 * caller waits and while the channel closes.
 */
#include "pipe_io.h"

#include <algorithm>
#include <cstring>

#include "platform/base.h"
#include "platform/kernel.h"

namespace plat::devices {

PipeIo::PipeIo(std::unique_ptr<TransferChannel> channel)
    : channel_(std::move(channel)), pipes_(channel_->pipes()) {
    // Started last, once pipes_ is filled, because the channel may call back into this object from
    // here on.
    channel_->start(*this);
}

PipeIo::~PipeIo() {
    close();
}

const PipeInfo* PipeIo::find_pipe(UCHAR id) const {
    auto it = std::find_if(pipes_.begin(), pipes_.end(), [id](auto& p) { return p.id == id; });
    return it == pipes_.end() ? nullptr : &*it;
}

void PipeIo::end(OpList::iterator it, DWORD error, DWORD bytes) {
    // This copy keeps the op alive after the erase drops the list's reference.
    std::shared_ptr<Op> op = *it;
    ops_.erase(it);
    if (op->overlapped) {
        complete_overlapped(op->overlapped, error, bytes);
        return;
    }
    op->ended = true;
    op->error = error;
    op->bytes = bytes;
    ended_.notify_all();
}

BOOL PipeIo::wait_sync(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Op>& op,
                       ULONG* done) {
    // The wait releases the lock so that transfer_done can end the op. ended_ is shared by all
    // waiters, so each one rechecks its own op's flag.
    ended_.wait(lock, [&] { return op->ended; });
    if (done) *done = op->bytes;
    return op->error ? fail(op->error) : TRUE;
}

BOOL PipeIo::read(std::uint64_t owner, UCHAR pipe, void* buffer, ULONG length, ULONG* done,
                  OVERLAPPED* overlapped) {
    if (done) *done = 0;
    if (!buffer && length) return fail(ERROR_INVALID_PARAMETER);
    std::unique_lock lock(mutex_);
    if (closed_) return fail(ERROR_INVALID_HANDLE);
    if (lost_) return fail(ERROR_DEVICE_NOT_CONNECTED);
    if (!find_pipe(pipe) || !(pipe & 0x80)) return fail(ERROR_INVALID_PARAMETER);
    // Data a cancelled read left comes first.
    if (auto c = cache_.find(pipe); c != cache_.end() && !c->second.empty() && length) {
        // Cached bytes finish the read at once, even short: with 10 cached, a read of 64 returns
        // 10 and sends nothing to the channel.
        ULONG n = static_cast<ULONG>(std::min<std::size_t>(length, c->second.size()));
        std::copy_n(c->second.begin(), n, static_cast<std::uint8_t*>(buffer));
        c->second.erase(c->second.begin(), c->second.begin() + n);
        if (done) *done = n;
        if (overlapped) complete_overlapped(overlapped, 0, n);
        return TRUE;
    }
    auto op = std::make_shared<Op>();
    op->id = ++next_id_;
    op->owner = owner;
    op->pipe = pipe;
    op->overlapped = overlapped;
    op->buffer = static_cast<std::uint8_t*>(buffer);
    op->length = length;
    op->thread = GetCurrentThreadId();
    if (overlapped) begin_overlapped(overlapped);
    // The lock stays held until the op is listed below, so an answer that comes at once on another
    // thread waits for it and finds its tag.
    DWORD error = channel_->transfer(pipe, {}, length, op->id);
    if (error != ERROR_IO_PENDING) {
        if (overlapped) complete_overlapped(overlapped, error, 0);
        return fail(error);
    }
    ops_.push_back(op);
    if (overlapped) return fail(ERROR_IO_PENDING);
    return wait_sync(lock, op, done);
}

BOOL PipeIo::write(std::uint64_t owner, UCHAR pipe, const void* buffer, ULONG length, ULONG* done,
                   OVERLAPPED* overlapped) {
    if (done) *done = 0;
    if (!buffer && length) return fail(ERROR_INVALID_PARAMETER);
    std::unique_lock lock(mutex_);
    if (closed_) return fail(ERROR_INVALID_HANDLE);
    if (lost_) return fail(ERROR_DEVICE_NOT_CONNECTED);
    if (!find_pipe(pipe) || (pipe & 0x80)) return fail(ERROR_INVALID_PARAMETER);
    auto bytes = static_cast<const std::uint8_t*>(buffer);
    auto op = std::make_shared<Op>();
    op->id = ++next_id_;
    op->owner = owner;
    op->pipe = pipe;
    op->overlapped = overlapped;
    op->length = length;
    op->thread = GetCurrentThreadId();
    if (overlapped) begin_overlapped(overlapped);
    DWORD error =
        channel_->transfer(pipe, std::vector<std::uint8_t>(bytes, bytes + length), 0, op->id);
    // Zero means the channel is already done with the write, so it is never listed and no cancel
    // can reach it.
    if (error == 0) {
        if (done) *done = length;
        if (overlapped) complete_overlapped(overlapped, 0, length);
        return TRUE;
    }
    if (error != ERROR_IO_PENDING) {
        if (overlapped) complete_overlapped(overlapped, error, 0);
        return fail(error);
    }
    ops_.push_back(op);
    if (overlapped) return fail(ERROR_IO_PENDING);
    return wait_sync(lock, op, done);
}

// True means the caller may end the op now. When the device was told, its answer may already be on
// the way, so the tag and pipe are kept for transfer_done to recognise late data.
bool PipeIo::withdraw(const Op& op) {
    switch (channel_->withdraw(op.id)) {
        case Withdrawn::no:
            return false;  // a write already sent ends through transfer_done as sent
        case Withdrawn::told_device:
            withdrawn_[op.id] = op.pipe;
            return true;
        case Withdrawn::never_sent:
            break;
    }
    return true;
}

template <class Match>
std::size_t PipeIo::abort_if(Match match) {
    std::size_t found = 0;
    for (auto it = ops_.begin(); it != ops_.end();) {
        // Taken first, since end erases the current element.
        auto next = std::next(it);
        if (match(**it)) {
            // Counts every match, including a write that can't be withdrawn and stays listed until
            // its answer comes.
            ++found;
            if (withdraw(**it)) end(it, ERROR_OPERATION_ABORTED, 0);
        }
        it = next;
    }
    return found;
}

std::size_t PipeIo::cancel(const OVERLAPPED* which, DWORD thread_id) {
    std::lock_guard lock(mutex_);
    return abort_if([&](const Op& op) {
        // A given OVERLAPPED decides alone and the thread is ignored; without one, thread 0
        // matches every op.
        if (which) return op.overlapped == which;
        return thread_id == 0 || op.thread == thread_id;
    });
}

BOOL PipeIo::abort_pipe(UCHAR pipe) {
    std::lock_guard lock(mutex_);
    if (closed_) return fail(ERROR_INVALID_HANDLE);
    if (lost_) return fail(ERROR_DEVICE_NOT_CONNECTED);
    if (!find_pipe(pipe)) return fail(ERROR_INVALID_PARAMETER);
    abort_if([&](const Op& op) { return op.pipe == pipe; });
    return TRUE;
}

BOOL PipeIo::flush_pipe(UCHAR pipe) {
    std::lock_guard lock(mutex_);
    if (closed_) return fail(ERROR_INVALID_HANDLE);
    if (lost_) return fail(ERROR_DEVICE_NOT_CONNECTED);
    if (!find_pipe(pipe)) return fail(ERROR_INVALID_PARAMETER);
    // Drops only bytes already cached; reads still pending on the pipe go on.
    cache_.erase(pipe);
    return TRUE;
}

void PipeIo::release(std::uint64_t owner) {
    std::lock_guard lock(mutex_);
    abort_if([&](const Op& op) { return op.owner == owner; });
}

void PipeIo::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // Set before the lock is released, so no new transfer starts while the channel closes and
        // a second close returns early.
        closed_ = true;
        cache_.clear();
        abort_if([](const Op&) { return true; });
    }
    // Writes the channel had already sent end through transfer_done while it stops.
    channel_->close();
    // Not held across the channel's close, because transfer_done needs it; what is still listed
    // now ends as aborted.
    std::lock_guard lock(mutex_);
    while (!ops_.empty()) end(ops_.begin(), ERROR_OPERATION_ABORTED, 0);
}

void PipeIo::transfer_done(std::uint64_t tag, DWORD error, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(ops_.begin(), ops_.end(), [tag](auto& op) { return op->id == tag; });
    // An unlisted tag is either a withdrawn transfer, whose data is saved for later reads, or
    // unknown and ignored.
    if (it == ops_.end()) {
        auto w = withdrawn_.find(tag);
        if (w == withdrawn_.end()) return;
        UCHAR pipe = w->second;
        withdrawn_.erase(w);
        if (!error && !data.empty() && !closed_) take_late(pipe, data);
        return;
    }
    Op& op = **it;
    if (error) return end(it, error, 0);
    // Writes leave buffer null, and success reports their full length.
    if (!op.buffer) return end(it, 0, op.length);  // a write
    std::size_t n = std::min<std::size_t>(data.size(), op.length);
    std::memcpy(op.buffer, data.data(), n);
    if (n < data.size()) {
        // More than was asked for: the rest waits for the next read.
        auto& cache = cache_[op.pipe];
        // A read of 64 answered with 100 bytes keeps 64 and puts the other 36 ahead of anything
        // cached.
        cache.insert(cache.begin(), data.begin() + static_cast<std::ptrdiff_t>(n), data.end());
    }
    end(it, 0, static_cast<DWORD>(n));
}

void PipeIo::take_late(UCHAR pipe, std::span<const std::uint8_t> data) {
    auto& cache = cache_[pipe];
    cache.insert(cache.end(), data.begin(), data.end());
    // A read already waiting at the device takes this older data instead; what the device
    // sends for it meanwhile comes back here behind it, so the order holds.
    auto it = std::find_if(ops_.begin(), ops_.end(),
                           [&](auto& op) { return op->pipe == pipe && op->buffer; });
    // With no read waiting, or one that can't be withdrawn, the bytes stay cached for the next
    // read.
    if (it == ops_.end() || !withdraw(**it)) return;
    Op& op = **it;
    // With 10 bytes cached and a waiting read of 4, the read ends with 4 and 6 remain.
    std::size_t n = std::min<std::size_t>(op.length, cache.size());
    std::copy_n(cache.begin(), n, op.buffer);
    cache.erase(cache.begin(), cache.begin() + static_cast<std::ptrdiff_t>(n));
    end(it, 0, static_cast<DWORD>(n));
}

void PipeIo::lost() {
    std::lock_guard lock(mutex_);
    // Later reads and writes now fail as not connected, and clearing withdrawn_ makes any late
    // answer an unknown tag.
    lost_ = true;
    cache_.clear();
    withdrawn_.clear();
    while (!ops_.empty()) end(ops_.begin(), ERROR_DEVICE_NOT_CONNECTED, 0);
}

}  // namespace plat::devices
