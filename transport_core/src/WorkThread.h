// A thread that runs the jobs handed to it one at a time, in the order they came. It
// starts with the first job and ends at Stop. The transport keeps two: one for its
// device changes (an arrival's registration, a removal's last posts), so that the window
// thread, which serves every plug-in and the service, never waits for a device; and one
// that ends removed scanners (joins their threads, closes their devices), which may wait
// for a command, so that no later device change waits behind it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "platform/types.h"

class CWorkThread {
public:
    using Job = std::function<void()>;

    CWorkThread() noexcept;
    ~CWorkThread();
    CWorkThread(const CWorkThread&) = delete;
    CWorkThread& operator=(const CWorkThread&) = delete;

    // Queues the job; one that no thread can take (none could be started, or Stop has
    // begun) runs at once on the caller's thread.
    void Hand(Job job);
    // True once every job handed so far has run, within the bound.
    bool WaitIdle(DWORD boundMs) const;
    // True from Stop on: a job may then leave out what only a running transport needs.
    bool Stopping() const;
    // The jobs queued run, then the thread is joined within a bound.
    void Stop();

private:
    static DWORD Entry(LPVOID self);
    void Run();

    mutable std::mutex m_mutex;
    std::deque<Job> m_queue;     // under m_mutex
    HANDLE m_hThread = nullptr;  // under m_mutex
    bool m_bStopping = false;    // under m_mutex
    const HANDLE m_hWork;        // auto-reset: a job was queued, or the stop
    const HANDLE m_hIdle;        // manual-reset: set while nothing is queued or running
};
