// I/O completion ports: an in-process queue of completion packets.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "sync_object.h"

using plat::fail;

namespace {

// One completion, handed from poster to waiter unchanged. The overlapped pointer is neither
// dereferenced nor freed here.
struct Packet {
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* overlapped;
};

// A first-in, first-out queue under one mutex. closed_ goes from false to true once and is not
// reset, so from then on post refuses and get fails.
class Port final : public plat::CompletionPort {
public:
    bool post(DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped) override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            queue_.push_back({bytes, key, overlapped});
        }
        ready_.notify_one();
        return true;
    }

    // Waits for a packet until deadline_ns (-1: no bound). False with the last error
    // on time-out or when the port is closed meanwhile.
    bool get(Packet& out, std::int64_t deadline_ns) {
        std::unique_lock lock(mutex_);
        // Closing must end the wait too, or a thread without a time bound would sleep on a port
        // that accepts no more packets.
        auto ready = [&] { return closed_ || !queue_.empty(); };
        if (deadline_ns < 0) {
            ready_.wait(lock, ready);
        } else {
            // deadline_ns is a point on the steady clock, not a duration. When it has already
            // passed, the predicate is still tested, so a packet that is queued is returned even
            // then.
            const auto deadline =
                std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns));
            ready_.wait_until(lock, deadline, ready);
        }
        // Tested before the queue: closing empties the queue, so a closed port would otherwise be
        // reported as a time-out.
        if (closed_) {
            SetLastError(ERROR_ABANDONED_WAIT_0);
            return false;
        }
        if (queue_.empty()) {
            SetLastError(WAIT_TIMEOUT);
            return false;
        }
        out = queue_.front();
        queue_.pop_front();
        return true;
    }

    void on_last_handle_closed() override {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex, so a waiter cannot miss it between testing the predicate and
            // falling asleep. Packets not yet taken are dropped.
            closed_ = true;
            queue_.clear();
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Packet> queue_;
    bool closed_ = false;
};

}  // namespace

namespace plat {

std::shared_ptr<CompletionPort> completion_port_from_handle(HANDLE port) {
    return object_as<CompletionPort>(port);
}

}  // namespace plat

// With INVALID_HANDLE_VALUE as file this makes a bare port; with a file it ties the file to the
// existing port, or to a new one when existing is null. The last argument is ignored.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR key, DWORD) {
    std::shared_ptr<plat::CompletionPort> port;
    if (existing) {
        port = plat::completion_port_from_handle(existing);
        if (!port || file == INVALID_HANDLE_VALUE) {
            SetLastError(port ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    if (file != INVALID_HANDLE_VALUE) {
        auto object = plat::object_from_handle(file);
        auto* target = dynamic_cast<plat::CompletionAssociable*>(object.get());
        if (!object || !target) {
            SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
            return nullptr;
        }
        HANDLE made = nullptr;
        if (!port) {
            port = std::make_shared<Port>();
            // Stays null when the caller brought a port, so a failed association closes only a
            // handle made here.
            made = plat::make_handle(port);
        }
        if (!target->associate(port, key)) {
            if (made) plat::close_handle(made);
            return nullptr;
        }
        return made ? made : existing;
    }
    return plat::make_handle(std::make_shared<Port>());
}

BOOL PostQueuedCompletionStatus(HANDLE port_handle, DWORD bytes, ULONG_PTR key,
                                LPOVERLAPPED overlapped) {
    auto port = plat::completion_port_from_handle(port_handle);
    if (!port || !port->post(bytes, key, overlapped)) return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

BOOL GetQueuedCompletionStatus(HANDLE port_handle, LPDWORD bytes, PULONG_PTR key,
                               LPOVERLAPPED* overlapped, DWORD ms) {
    // Cleared before any check, so a failed call leaves a null overlapped, while bytes and key
    // keep their old values.
    if (overlapped) *overlapped = nullptr;
    // Cast to Port itself, as get is not part of the CompletionPort interface used for posting.
    auto port = std::dynamic_pointer_cast<Port>(plat::object_from_handle(port_handle));
    if (!port) return fail(ERROR_INVALID_HANDLE);
    Packet p{};
    if (!port->get(p, plat::kernel::deadline_after(plat::scaled_ms(ms)))) return FALSE;
    if (bytes) *bytes = p.bytes;
    if (key) *key = p.key;
    if (overlapped) *overlapped = p.overlapped;
    return TRUE;
}
