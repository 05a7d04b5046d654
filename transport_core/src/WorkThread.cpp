/*
 * Runs jobs in order on a thread that the first Hand creates. One mutex guards the queue, the
 * thread handle and the stop flag, while two events carry the signals: one wakes the loop in Run,
 * the other tells WaitIdle that the queue has drained. Stop raises the flag and wakes the loop,
 * which empties the queue before it returns.
 */
#include "WorkThread.h"

#include <utility>

#include "platform/kernel.h"
#include "vx_log.h"

namespace {
// Each job waits within its own bounds; this one covers a few of them.
constexpr DWORD kWorkJoinMs = 60000;
}  // namespace

CWorkThread::CWorkThread() noexcept
    : m_hWork(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_hIdle(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

CWorkThread::~CWorkThread() {
    Stop();
    if (m_hWork != nullptr) CloseHandle(m_hWork);
    if (m_hIdle != nullptr) CloseHandle(m_hIdle);
}

void CWorkThread::Hand(Job job) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_bStopping && m_hWork != nullptr && m_hIdle != nullptr) {
            if (m_hThread == nullptr)
                m_hThread = CreateThread(nullptr, 0, &CWorkThread::Entry, this, 0, nullptr);
            if (m_hThread != nullptr) {
                m_queue.push_back(std::move(job));
                // Cleared under the lock that Run also holds when it sets the event, so a WaitIdle
                // after this Hand cannot see an idle state from before the job.
                ResetEvent(m_hIdle);
                SetEvent(m_hWork);
                return;
            }
            VX_LOG_WARN("No thread for the transport's work: the job runs at once");
        }
    }
    // Runs with the lock released, so the job itself may call Hand or Stopping.
    job();
}

bool CWorkThread::WaitIdle(DWORD boundMs) const {
    return m_hIdle != nullptr && WaitForSingleObject(m_hIdle, boundMs) == WAIT_OBJECT_0;
}

bool CWorkThread::Stopping() const {
    std::lock_guard lock(m_mutex);
    return m_bStopping;
}

void CWorkThread::Stop() {
    HANDLE thread = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_bStopping) return;
        m_bStopping = true;
        thread = m_hThread;
    }
    if (thread == nullptr) return;
    SetEvent(m_hWork);
    if (WaitForSingleObject(thread, kWorkJoinMs) != WAIT_OBJECT_0) {
        // A job still runs: the thread keeps its handle.
        VX_LOG_ERROR("A transport's work thread did not end at unload");
        return;
    }
    CloseHandle(thread);
    std::lock_guard lock(m_mutex);
    m_hThread = nullptr;
}

DWORD CWorkThread::Entry(LPVOID self) {
    static_cast<CWorkThread*>(self)->Run();
    return 0;
}

void CWorkThread::Run() {
    for (;;) {
        // An auto-reset event does not count: several jobs may share one wake-up, so the inner
        // loop drains the queue before waiting again.
        WaitForSingleObject(m_hWork, INFINITE);
        for (;;) {
            Job job;
            {
                std::lock_guard lock(m_mutex);
                if (m_queue.empty()) {
                    SetEvent(m_hIdle);
                    if (m_bStopping) return;
                    break;
                }
                job = std::move(m_queue.front());
                m_queue.pop_front();
            }
            job();
        }
    }
}
