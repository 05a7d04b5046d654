#include "Scanner.h"

#include <cstring>

#include "platform/kernel.h"
#include "vx_log.h"

namespace {
// Bound of the reader's join: the reader blocks only in its wait, which the exit
// event ends, and in ProcessData, which never waits.
constexpr DWORD kReaderJoinMs = 10000;
}  // namespace

CScanner::CScanner() {
    VX_LOG_DEBUG("Scanner constructor called");
    m_hExitReadThread = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hReadRefEvnt = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CScanner::~CScanner() {
    if (m_hExitReadThread != nullptr) CloseHandle(m_hExitReadThread);
    if (m_hReadRefEvnt != nullptr) CloseHandle(m_hReadRefEvnt);
    if (m_hReadThrdHdl != nullptr) CloseHandle(m_hReadThrdHdl);
}

void CScanner::SetDevicePath(const char* path) {
    if (path == nullptr) return;
    std::lock_guard lock(m_mtxDevicePath);
    std::strncpy(m_szDevicePath, path, sizeof m_szDevicePath - 1);
    m_szDevicePath[sizeof m_szDevicePath - 1] = '\0';
}

std::string CScanner::GetDevicePath() const {
    std::lock_guard lock(m_mtxDevicePath);
    return m_szDevicePath;
}

void CScanner::SetRespPacketSize(uint16_t size) {
    if (size > DEFAULT_PACKET_SIZE) m_wRespPacketSize = size;
}

void CScanner::SetReqPacketSize(uint16_t size) {
    if (size != 0) m_wReqPacketSize = size;
}

bool CScanner::SetReadRefreshEvent() {
    return SetEvent(m_hReadRefEvnt) != FALSE;
}

bool CScanner::ResetReadRefreshEvent() {
    return ResetEvent(m_hReadRefEvnt) != FALSE;
}

int CScanner::StartReaderThread() {
    if (m_hReadThrdHdl != nullptr) return -1;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &CScanner::ReaderThreadEntry, this, 0, &id);
    if (thread == nullptr) return -1;
    m_hReadThrdHdl = thread;
    m_dwReadThreadId = id;
    return 0;
}

uint32_t CScanner::StopReaderThread() {
    if (m_hReadThrdHdl == nullptr) {
        ResetEvent(m_hExitReadThread);
        return 0;
    }
    SetEvent(m_hExitReadThread);
    const DWORD wait = WaitForSingleObject(m_hReadThrdHdl, kReaderJoinMs);
    if (wait != WAIT_OBJECT_0) {
        VX_LOG_ERROR("Reader thread of {} did not stop; left running", GetDevicePath());
        return wait;
    }
    CloseHandle(m_hReadThrdHdl);
    m_hReadThrdHdl = nullptr;
    m_dwReadThreadId = 0;
    ResetEvent(m_hExitReadThread);
    return 0;
}

DWORD CScanner::ReaderThreadEntry(LPVOID self) {
    static_cast<CScanner*>(self)->ReaderProc();
    return 0;
}
