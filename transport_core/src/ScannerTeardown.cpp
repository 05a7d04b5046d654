#include "ScannerTeardown.h"

#include <utility>

#include "HIDScanner.h"
#include "platform/kernel.h"
#include "vx_log.h"

namespace {
// Each end joins its scanner's threads within their own bounds; this one covers a few.
constexpr DWORD kTeardownJoinMs = 60000;
}  // namespace

CScannerTeardown::CScannerTeardown(EndFn end)
    : m_End(std::move(end)),
      m_hWork(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_hIdle(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

CScannerTeardown::~CScannerTeardown() {
    Stop();
    if (m_hWork != nullptr) CloseHandle(m_hWork);
    if (m_hIdle != nullptr) CloseHandle(m_hIdle);
}

void CScannerTeardown::Hand(ScannerPtr scanner) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_bStopped && m_hWork != nullptr && m_hIdle != nullptr) {
            if (m_hThread == nullptr)
                m_hThread = CreateThread(nullptr, 0, &CScannerTeardown::Entry, this, 0, nullptr);
            if (m_hThread != nullptr) {
                m_queue.push_back(std::move(scanner));
                ResetEvent(m_hIdle);
                SetEvent(m_hWork);
                return;
            }
            VX_LOG_WARN("No thread to end removed scanners: the scanner is ended at once");
        }
    }
    m_End(scanner);
}

bool CScannerTeardown::WaitIdle(DWORD boundMs) const {
    return m_hIdle != nullptr && WaitForSingleObject(m_hIdle, boundMs) == WAIT_OBJECT_0;
}

void CScannerTeardown::Stop() {
    HANDLE thread = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_bStopped) return;
        m_bStopped = true;
        m_bStopping = true;
        thread = m_hThread;
    }
    if (thread == nullptr) return;
    SetEvent(m_hWork);
    if (WaitForSingleObject(thread, kTeardownJoinMs) != WAIT_OBJECT_0) {
        // It still ends a scanner: it keeps its handle.
        VX_LOG_ERROR("The thread ending removed scanners did not end at unload");
        return;
    }
    CloseHandle(thread);
    std::lock_guard lock(m_mutex);
    m_hThread = nullptr;
}

DWORD CScannerTeardown::Entry(LPVOID self) {
    static_cast<CScannerTeardown*>(self)->Run();
    return 0;
}

void CScannerTeardown::Run() {
    for (;;) {
        WaitForSingleObject(m_hWork, INFINITE);
        for (;;) {
            ScannerPtr scanner;
            {
                std::lock_guard lock(m_mutex);
                if (m_queue.empty()) {
                    SetEvent(m_hIdle);
                    if (m_bStopping) return;
                    break;
                }
                scanner = std::move(m_queue.front());
                m_queue.pop_front();
            }
            m_End(scanner);
        }
    }
}
