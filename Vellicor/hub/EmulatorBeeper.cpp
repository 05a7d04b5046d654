#include "EmulatorBeeper.h"

#include <cstring>

#include "CommLib.h"
#include "Logging.h"
#include "platform/kernel.h"

CEmulatorBeeper::~CEmulatorBeeper() {
    {
        std::lock_guard lock(m_mutex);
        m_bStop = true;
        m_waiting.clear();
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

bool CEmulatorBeeper::Queue(CommLib& lib, uint64_t hDevice, const CommandRequest& request) {
    {
        std::lock_guard lock(m_mutex);
        if (m_bStop || m_waiting.size() >= kMaxWaiting) return false;
        for (const Beep& beep : m_waiting) {
            if (beep.hDevice == hDevice &&
                std::strncmp(beep.request->SerialNumber, request.SerialNumber,
                             sizeof request.SerialNumber) == 0)
                return false;
        }
        m_waiting.push_back({&lib, hDevice, std::make_unique<CommandRequest>(request)});
        if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
    }
    m_cv.notify_all();
    return true;
}

void CEmulatorBeeper::Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [&] { return m_bStop || !m_waiting.empty(); });
        if (m_bStop) return;
        Beep beep = std::move(m_waiting.front());
        m_waiting.pop_front();
        lock.unlock();
        auto response = std::make_unique<CommandResponse>();
        std::memset(response.get(), 0, sizeof(CommandResponse));
        beep.lib->m_pfnSendCommand(beep.hDevice, beep.request.get(), response.get());
        Sleep(50);
        lock.lock();
    }
}
