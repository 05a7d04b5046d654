// The scanner object of the Bluetooth transport: construction and destruction, open
// and close, the reader thread and the scanner operations outside the packet protocol.
#include "SSIScanner.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "HalyardGlobals.h"
#include "ImageStream.h"
#include "SSICommands.h"
#include "SSIPacket.h"
#include "platform/comm.h"
#include "platform/io.h"
#include "platform/user.h"
#include "vx_log.h"

namespace {

// The SSI image stream: a 10-byte header whose first four bytes are the data size,
// big-endian; the format comes from the data alone.
constexpr ImageStreamFormat kSsiImageStream{.nHeaderSize = 10,
                                            .bBigEndianSize = true,
                                            .nFormatByte = -1,
                                            .bKeepPartialHeader = false,
                                            .bStateTrace = true};

constexpr uint16_t kMaxRespPacketSize = 1200;  // the reply ring holds no more

std::unique_ptr<crypto::CryptoHelper> CreateCryptoHelper(uint8_t keyType) {
    if (keyType == 2) return std::make_unique<crypto::CryptoHelperFips140_3>();
    return std::make_unique<crypto::CryptoHelperFips140_2>();
}

HANDLE NewEvent(bool manualReset) {
    return CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
}

void CloseLogged(HANDLE& handle, const char* line) {
    if (line != nullptr) VX_LOG_AT("CSSIScanner::~CSSIScanner", spdlog::level::debug, "{}", line);
    if (handle != nullptr) CloseHandle(handle);
    handle = nullptr;
}

// A close that fails, also of a handle that was never made, logs failure with the error.
void CloseChecked(HANDLE& handle, const char* failure) {
    if (!CloseHandle(handle))
        VX_LOG_AT("CSSIScanner::~CSSIScanner", spdlog::level::debug, fmt::runtime(failure),
                  GetLastError());
    handle = nullptr;
}

}  // namespace

CSSIScanner::CSSIScanner(const char* deviceName, uint64_t deviceHandle)
    : m_pfnCreateCryptoHelper(&CreateCryptoHelper) {
    VX_LOG_DEBUG("Creating Scanner Object for Device {}", deviceName ? deviceName : "");
    CopyFixedString(m_DevInfo.ModelNumber, "model");
    CopyFixedString(m_DevInfo.SerialNumber, "serial");
    if (deviceHandle != 0) {
        SetDeviceHandle(reinterpret_cast<HANDLE>(deviceHandle));
        SetDeviceOpen(true);
    }
    SetRespPacketSize(kRespPacketSize);
    m_DevInfo.byInterface = 2;
    SetDevicePath(deviceName);
    m_hDIORespEvent = NewEvent(false);
    m_hDIOAckNackEvent = NewEvent(false);
    m_hDIOReadExit = NewEvent(false);
    m_hReaderEnded = NewEvent(true);
    m_hSncCmdRespEvent = NewEvent(false);
    m_hSSIRespEvnt = NewEvent(false);
    m_hNoSignalEvent = NewEvent(false);
    m_hDevRemoved = NewEvent(false);
    m_hInitRespEvent = NewEvent(false);
    m_hBulkPauseRespEvent = NewEvent(false);
    m_hDevAccessMutex = CreateMutexW(nullptr, FALSE, nullptr);
    m_pImageHandler = std::make_unique<MerakImageHandler>(
        kSsiImageStream, ImageSink{.hWindow = ghServiceWnd,
                                   .deviceHandle = [this] { return DeviceHandleValue(); },
                                   .identity =
                                       [this](DeviceIdentity& id) {
                                           std::lock_guard lock(m_crsCascadedDevices);
                                           CopyFixedString(id.SerialNumber, m_DevInfo.SerialNumber);
                                           CopyFixedString(id.ModelNumber, m_DevInfo.ModelNumber);
                                           CopyFixedString(id.GUID, m_DevInfo.GUID);
                                       }});
    m_hTopologyChangedEvent = NewEvent(true);
    m_hTopologyThreadExitEvent = NewEvent(true);
    m_bIsTunneledForCommand = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

CSSIScanner::~CSSIScanner() {
    VX_LOG_DEBUG("Calling HID Scanner Destructor");
    // The topology thread uses the events below: it ends first (the removal has joined
    // it already; this is for a scanner freed without one).
    m_TopologyThread.request_stop();
    m_TopologyThread.join(INFINITE);
    // The reader signals the events below: it ends before any of them is closed.
    Close();
    if (m_hReadThrdHdl != nullptr) {
        VX_LOG_WARN("The reader thread has not ended yet. Waiting for it");
        WaitForSingleObject(m_hReadThrdHdl, INFINITE);
        CloseHandle(m_hReadThrdHdl);
        m_hReadThrdHdl = nullptr;
    }
    CloseLogged(m_hDevAccessMutex, "-- Closing m_hDevAccessMutex");
    CloseLogged(m_hDIORespEvent, "-- Closing m_hDIORespEvent");
    CloseLogged(m_hDIOAckNackEvent, "-- Closing m_hDIOAckNackEvent");
    CloseLogged(m_hDIOReadExit, "-- Closing m_hDIOReadExit");
    CloseLogged(m_hReaderEnded, nullptr);
    CloseLogged(m_hSncCmdRespEvent, "-- Closing m_hSncCmdRespEvent");
    CloseLogged(m_hSSIRespEvnt, "-- Closing m_hSSIRespEvnt");
    CloseLogged(m_hInitRespEvent, nullptr);
    CloseLogged(m_hBulkPauseRespEvent, nullptr);
    VX_LOG_DEBUG("-- Closing m_hTopologyChangedEvent");
    CloseChecked(m_hTopologyChangedEvent,
                 "~CHIDScanner: Unable to close m_hTopologyChangedEvent. GetLastError = {}");
    CloseChecked(m_hTopologyThreadExitEvent,
                 "~CHIDScanner: Unable to close m_hTopologyThreadExitEvent. GetLastError = {}");
    VX_LOG_DEBUG("-- Closing m_hNoSignalEvent");
    CloseChecked(m_hDevRemoved, "~CHIDScanner: Unable to close m_hDevRemoved. GetLastError = {}");
    CloseLogged(m_hNoSignalEvent, nullptr);
    CloseChecked(m_bIsTunneledForCommand,
                 "~CHIDScanner: Unable to close m_bIsTunneledForCommand. GetLastError = {}");
    VX_LOG_DEBUG(
        "~CHIDScanner: Waiting to access cascaded device structure safely in scanner destructor");
    {
        std::lock_guard lock(m_crsCascadedDevices);
        VX_LOG_DEBUG("~CHIDScanner: Accessing cascaded device structure");
        CHIDScanner::FreeCascadedDevices(&m_DevInfo);
        VX_LOG_DEBUG("~CHIDScanner: Accessing cascaded device structure completed");
    }
    m_pImageHandler.reset();
    m_pCryptoHelper.reset();
    {
        std::lock_guard lock(m_crsTopologyEventList);
        m_lstTopologyEvents.clear();
    }
    VX_LOG_DEBUG("-----------------Calling Scanner Destructor");
    if (m_BulkSocket != INVALID_SOCKET) closesocket(m_BulkSocket);
    m_BulkSocket = INVALID_SOCKET;
    CloseLogged(m_hExitReadThread, "-- Closing m_hExitReadThread");
    CloseLogged(m_hReadRefEvnt, "-- Closing m_hReadRefEvnt");
    if (m_hDevHandle != nullptr && m_bSerialPort) {
        CloseHandle(m_hDevHandle);  // the port, closed once, here
        SetDeviceHandle(nullptr);
    } else if (m_hDevHandle != nullptr) {
        VX_LOG_DEBUG("Closing Bluetooth Socket");
        if (closesocket(Socket()) != 0) {
            VX_LOG_DEBUG("closesocket on Bluetooth SOCKET failed with error {}", WSAGetLastError());
        }
        SetDeviceHandle(nullptr);
    }
}

// ---- Open and close -------------------------------------------------------------------------

int CSSIScanner::Open(bool /*afterAttach*/) {
    if (m_hDevHandle == nullptr) return TL_FAILURE;
    if (m_hReadThrdHdl != nullptr) return TL_ERR_ALREADY_OPEN;
    StartSocketReaderThread();
    uint8_t setParam[ssi::kMaxPacket] = {0x07, 0xC6, 0x04, 0x08, 0xFF, 0xEE, 0x01, 0xFD, 0x39};
    ProcessMERAKCmd(setParam);
    m_RMDProtocol.Bind(this);
    return RefreshPacketSize() ? TL_SUCCESS : TL_FAILURE;
}

bool CSSIScanner::RefreshPacketSize() {
    // The query takes both sizes from a reply of at least 8 bytes with status 0.
    uint16_t reqSize = 0;
    uint16_t respSize = 0;
    if (!m_RMDProtocol.QueryPacketSize(&reqSize, &respSize)) return false;
    SetRespPacketSize(std::min(respSize, kMaxRespPacketSize));
    // A request travels in one SSI packet.
    SetReqPacketSize(std::min<uint16_t>(reqSize, ssi::kMaxData));
    return true;
}

int CSSIScanner::StartSocketReaderThread() {
    constexpr const char* kFn = "CScanner::StartReaderThread";
    VX_LOG_AT(kFn, spdlog::level::info, "Starting Reader threads..");
    DWORD id = 0;
    m_hReadThrdHdl = CreateThread(nullptr, 0, &CSSIScanner::SocketReaderEntry, this, 0, &id);
    m_dwReadThreadId = m_hReadThrdHdl != nullptr ? id : 0;
    VX_LOG_AT(kFn, spdlog::level::info, "Starting Image Reader threads..");
    if (m_hReadThrdHdl == nullptr) {
        VX_LOG_AT(kFn, spdlog::level::warn, "Failed to start all threads");
        return TL_FAILURE;
    }
    VX_LOG_AT(kFn, spdlog::level::info, "All threads started successfully");
    return TL_SUCCESS;
}

int CSSIScanner::Close() {
    m_RMDProtocol.Unbind();
    VX_LOG_DEBUG("CSSIScanner::Close: Stopping Reader Thread ------------------ ");
    if (!IsReaderRunning()) {
        ResetEvent(m_hExitReadThread);
        return static_cast<int>(WAIT_FAILED);  // nothing to wait for
    }
    // The reader waits on the exit event beside its receive, and every write it makes
    // gives up on it too, so it ends promptly; it is joined, never killed.
    const uint32_t wait = StopReaderThread();
    if (wait != 0) return static_cast<int>(wait);
    VX_LOG_AT("CScanner::StopReaderThread", spdlog::level::debug, "-- Closing m_hReadThrdHdl");
    return 0;
}

// ---- Reader -----------------------------------------------------------------------------------

DWORD CSSIScanner::SocketReaderEntry(LPVOID scanner) {
    auto* self = static_cast<CSSIScanner*>(scanner);
    // What it receives is handled within the handling bound: it never waits on a command.
    plat::watch_handling("a scanner's reader thread");
    if (self->m_bSerialPort) {
        self->SerialReaderProc();
    } else {
        self->SocketReaderProc();
    }
    plat::unwatch_handling();
    return 0;
}

void CSSIScanner::SerialReaderProc() {
    constexpr const char* kFn = "CScanner::ReaderProc";
    constexpr DWORD kReadWaitMs = 1000;  // a read ends at the first byte or after this
    // A read returns as soon as bytes have come, or empty after kReadWaitMs.
    COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, kReadWaitMs, 0, 0};
    SetCommTimeouts(m_hDevHandle, &timeouts);
    std::vector<uint8_t> buffer(ssi::kMaxPacket);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE waits[2] = {m_hExitReadThread, ov.hEvent};
    for (;;) {
        ResetEvent(ov.hEvent);
        DWORD received = 0;
        if (!ReadFile(m_hDevHandle, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                      &ov) &&
            GetLastError() != ERROR_IO_PENDING) {
            VX_LOG_AT(kFn, spdlog::level::info, "ReadFile failed with error {}", GetLastError());
            break;
        }
        const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (wait != WAIT_OBJECT_0 + 1) {
            VX_LOG_AT(kFn, spdlog::level::info,
                      "ThreadExit event signaled. Exiting from reader Thread");
            CancelIoEx(m_hDevHandle, &ov);
            GetOverlappedResult(m_hDevHandle, &ov, &received, TRUE);
            break;
        }
        if (!GetOverlappedResult(m_hDevHandle, &ov, &received, FALSE)) {
            VX_LOG_AT(kFn, spdlog::level::info, "The serial port is gone. Error = {}",
                      GetLastError());
            break;
        }
        if (received > 0) {
            const plat::HandlingTimer timer("the data it received");
            m_cbSsiBuff.Write(buffer.data(), received);
            ExtractPacketsAndProcess();
        }
    }
    CloseHandle(ov.hEvent);
    SetEvent(m_hReaderEnded);
    SetEvent(m_hDIOReadExit);
    if (m_hPlugInWnd != nullptr)
        PostMessageA(m_hPlugInWnd, WM_BT_DEVICE_DETACHED, static_cast<WPARAM>(DeviceHandleValue()),
                     0);
}

bool CSSIScanner::WritePort(const uint8_t* bytes, uint32_t count) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    bool ok = WriteFile(m_hDevHandle, bytes, count, nullptr, &ov) != FALSE ||
              GetLastError() == ERROR_IO_PENDING;
    if (ok) {
        const HANDLE waits[2] = {ov.hEvent, m_hExitReadThread};
        if (WaitForMultipleObjects(2, waits, FALSE, gDWRegSSIWriteTimeout) != WAIT_OBJECT_0) {
            CancelIoEx(m_hDevHandle, &ov);
            GetOverlappedResult(m_hDevHandle, &ov, &written, TRUE);
            ok = false;
        } else {
            ok = GetOverlappedResult(m_hDevHandle, &ov, &written, FALSE) && written == count;
        }
    }
    CloseHandle(ov.hEvent);
    return ok;
}

void CSSIScanner::SocketReaderProc() {
    constexpr const char* kFn = "CScanner::ReaderProc";
    constexpr ULONG kReceiveSize = ssi::kMaxPacket;
    std::vector<uint8_t> buffer(std::max<std::size_t>(kReceiveSize, GetRespPacketSize()));
    const SOCKET socket = Socket();
    WSAOVERLAPPED ov{};
    ov.hEvent = WSACreateEvent();
    const HANDLE waits[3] = {m_hExitReadThread, ov.hEvent, m_hReadRefEvnt};
    bool pending = false;
    // Appends a received chunk and cuts the packets out of the stream.
    auto take = [&](DWORD n) {
        const plat::HandlingTimer timer("the data it received");
        m_cbSsiBuff.Write(buffer.data(), n);
        ExtractPacketsAndProcess();
    };
    auto disconnected = [&] {
        VX_LOG_AT(kFn, spdlog::level::debug,
                  "{} Wait function returned with zero bytes. Possibly scanner got "
                  "disconnected. Exiting reader thread",
                  GetCurrentThreadId());
    };
    for (;;) {
        WSAResetEvent(ov.hEvent);
        WSABUF wsaBuffer{kReceiveSize, reinterpret_cast<CHAR*>(buffer.data())};
        DWORD received = 0;
        DWORD flags = 0;
        if (WSARecv(socket, &wsaBuffer, 1, &received, &flags, &ov, nullptr) == 0) {
            if (received == 0) {
                disconnected();
                break;
            }
            take(received);
            continue;
        }
        const int error = WSAGetLastError();
        if (error != WSA_IO_PENDING) {
            VX_LOG_AT(kFn, spdlog::level::info, "WSARecv failed with return value {}", error);
            break;
        }
        pending = true;
        const DWORD wait = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
        if (wait == WAIT_OBJECT_0) {
            VX_LOG_AT(kFn, spdlog::level::info,
                      "ThreadExit event signaled. Exiting from reader Thread");
            break;
        }
        if (wait == WAIT_OBJECT_0 + 1) {
            pending = false;
            if (WSAGetOverlappedResult(socket, &ov, &received, FALSE, &flags)) {
                if (received == 0) {
                    disconnected();
                    break;
                }
                take(received);
                continue;
            }
            const int failure = WSAGetLastError();
            VX_LOG_AT(kFn, spdlog::level::critical,
                      "GetOverlappedResult returned False. Error = {}. Calling PurgeComm.",
                      failure);
            if (failure == WSA_OPERATION_ABORTED) break;
            continue;
        }
        if (wait == WAIT_OBJECT_0 + 2) {
            VX_LOG_AT(kFn, spdlog::level::info,
                      "Read refresh event signaled. Cancel current read operation and restart.");
            CancelIoEx(reinterpret_cast<HANDLE>(socket), &ov);
            pending = false;
            // Data that completed just before the cancellation is kept.
            if (WSAGetOverlappedResult(socket, &ov, &received, TRUE, &flags) && received > 0) {
                take(received);
            }
            ResetEvent(m_hReadRefEvnt);
            continue;
        }
        VX_LOG_AT(kFn, spdlog::level::critical,
                  "An error occurred while waiting for data in Reader Thread. Error = {} status "
                  "= {}",
                  GetLastError(), wait);
        break;
    }
    if (pending) {
        // No receive may complete into the buffer once the thread has left.
        DWORD received = 0;
        CancelIoEx(reinterpret_cast<HANDLE>(socket), &ov);
        WSAGetOverlappedResult(socket, &ov, &received, TRUE, nullptr);
    }
    if (!WSACloseEvent(ov.hEvent)) {
        VX_LOG_AT(kFn, spdlog::level::critical,
                  "CloseHandle returns failed for ovlReader.hEvent. Error = {}", WSAGetLastError());
    }
    // A waiting exchange ends now rather than at its time-out, and so do later ones.
    SetEvent(m_hReaderEnded);
    SetEvent(m_hDIOReadExit);
    // Named by its device handle, which no later scanner can have.
    PostMessageA(m_hPlugInWnd, WM_BT_DEVICE_DETACHED, static_cast<WPARAM>(DeviceHandleValue()), 0);
}

// ---- Scanner operations ---------------------------------------------------------------------

int CSSIScanner::EnableScanning(bool enable) {
    // The plug-in's command lock is re-entrant: a caller that holds it already goes on.
    std::lock_guard lock(m_crsCommandLock);
    CommandRequest request;
    std::memset(&request, 0, sizeof request);
    request.nOpcode = enable ? DEVICE_SCAN_ENABLE : DEVICE_SCAN_DISABLE;
    return SendSimpleSSICommand(DeviceHandleValue(), &request);
}

int CSSIScanner::SendControlReport() {
    const uint8_t report[12] = {0x00, 0x00, 0x40};
    const DWORD wait = WaitForDeviceMutex();
    if (wait == WAIT_OBJECT_0 + 1) return TL_ERR_DEVICE_REMOVED;
    if (wait == WAIT_TIMEOUT) return TL_ERR_TIMEOUT;
    if (wait == WAIT_ABANDONED) {
        ReleaseMutex(m_hDevAccessMutex);
        return TL_ERR_CMD_FAILED;
    }
    if (wait != WAIT_OBJECT_0) return TL_ERR_WAIT_FAILED;
    int result = TL_ERR_ENABLE_WRITE;
    try {
        result = WriteReport(report, sizeof report) ? TL_SUCCESS : TL_ERR_ENABLE_WRITE;
    } catch (...) {
        result = TL_ERR_ENABLE_WRITE;
    }
    if (!ReleaseMutex(m_hDevAccessMutex)) return TL_ERR_MUTEX_RELEASE;
    return result;
}

bool CSSIScanner::SignalReadExit() {
    return SetEvent(m_hDIOReadExit) != FALSE;
}

void CSSIScanner::SignalReadExit(uint32_t /*error*/) {
    SignalReadExit();
}

int CSSIScanner::SendCommand(RMDRequest request, CommandResponse* response) {
    VX_LOG_DEBUG("Start waiting for DeviceAccessMutex.... ");
    const DWORD wait = WaitForDeviceMutex();
    if (wait == WAIT_OBJECT_0 + 1) return TL_ERR_DEVICE_REMOVED;
    if (wait == WAIT_TIMEOUT) {
        VX_LOG_DEBUG("TIMED OUT while waiting for DeviceAccessMutex.... ");
        return TL_ERR_TIMEOUT;
    }
    if (wait == WAIT_ABANDONED) {
        // Owned now: given back, so that later commands are not locked out.
        ReleaseMutex(m_hDevAccessMutex);
        VX_LOG_DEBUG("TL_ERR_CMD_FAILED while waiting for DeviceAccessMutex.... ");
        return TL_ERR_CMD_FAILED;
    }
    if (wait != WAIT_OBJECT_0) return TL_ERR_CMD_FAILED;
    int result = TL_ERR_CMD_FAILED;
    bool thrown = false;
    try {
        // A closed scanner runs no command, and says so.
        result = m_RMDProtocol.Scanner() == nullptr ? TL_ERR_DEVICE_REMOVED
                                                    : m_RMDProtocol.Execute(request, response);
    } catch (...) {
        thrown = true;
        result = TL_ERR_CMD_FAILED;
    }
    if (!ReleaseMutex(m_hDevAccessMutex)) result = TL_ERR_MUTEX_RELEASE;
    if (thrown) VX_LOG_DEBUG("EXCEPTION!!!... while executing ExecRMDxxxx command... ");
    return result;
}

bool CSSIScanner::FlushDIO() {
    {
        std::lock_guard lock(m_mtxRmdResponse);
        m_cbDIORespBuff.Consume(m_cbDIORespBuff.get_countUsed());
    }
    return ResetEvent(m_hDIOReadExit) && ResetEvent(m_hDIORespEvent) &&
           ResetEvent(m_hSncCmdRespEvent);
}

bool CSSIScanner::ProcessInterfaceCmd(const uint8_t* packet, uint16_t length, uint8_t* response,
                                      uint16_t* responseLength) {
    return ProcessDIOCmd(packet, length, response, responseLength);
}
