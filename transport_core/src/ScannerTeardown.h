// The end of removed scanners, off the window thread. The window's removal does what
// the service must see in order (the scanner marked removed, its held decodes and then
// its detach posted, the scanner unlinked) and hands the scanner here: joining its
// threads and closing its device may wait on exchanges, and the window thread never
// waits. Scanners are ended one at a time in the order they left, on a thread that
// starts with the first removal and ends at unload.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/types.h"

class CHIDScanner;

class CScannerTeardown {
public:
    using ScannerPtr = std::shared_ptr<CHIDScanner>;
    using EndFn = std::function<void(const ScannerPtr&)>;

    explicit CScannerTeardown(EndFn end);
    ~CScannerTeardown();
    CScannerTeardown(const CScannerTeardown&) = delete;
    CScannerTeardown& operator=(const CScannerTeardown&) = delete;

    // Queues the scanner's end; one that no thread can take (none could be started) is
    // ended at once.
    void Hand(ScannerPtr scanner);
    // True once every scanner handed so far has been ended, within the bound.
    bool WaitIdle(DWORD boundMs) const;
    // Unload: the scanners queued are ended, then the thread is joined within a bound.
    // Whatever is handed after it is ended at once.
    void Stop();

private:
    static DWORD Entry(LPVOID self);
    void Run();

    const EndFn m_End;
    mutable std::mutex m_mutex;
    std::deque<ScannerPtr> m_queue;  // under m_mutex
    HANDLE m_hThread = nullptr;      // under m_mutex
    bool m_bStopping = false;        // under m_mutex
    bool m_bStopped = false;         // under m_mutex
    const HANDLE m_hWork;            // auto-reset: a scanner was queued, or the unload
    const HANDLE m_hIdle;            // manual-reset: set while nothing is queued or ending
};
