#include "HalyardFirmware.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>

#include "FirmwareDownload.h"
#include "HalyardCascades.h"
#include "HalyardGlobals.h"
#include "SSIScanner.h"
#include "Text.h"
#include "notification.h"
#include "opcodes.h"
#include "platform/comchannel.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/user.h"
#include "platform/winsock.h"
#include "transport_results.h"
#include "vx_log.h"

namespace {

constexpr uint8_t kDataRecord = 5;  // packet byte 4 of a component data record
constexpr std::size_t kKindAt = 4;
constexpr int32_t kCreditPerRecord = 1000;  // starting credit, bytes per bulk record
constexpr int kBulkAttempts = 10;
constexpr DWORD kBulkPauseMs = 50;  // before a record that goes the management way
// A write the scanner does not take within this time fails (the credit should make it
// take every byte at once).
constexpr DWORD kBulkWriteTimeoutMs = 30000;
// A download asked to stop ends within one exchange (a device-mutex wait and a reply
// wait) plus a pause.
constexpr DWORD kStopWaitMs = 60000;
// An abort lets the download see its flag for this long before it signals the stop event.
constexpr DWORD kAbortGraceMs = 300;
// A running download that is about to end is waited for this long before a new update
// of its scanner is refused.
constexpr DWORD kTailWaitMs = 1000;
// The largest management packet one SSI packet carries.
constexpr std::size_t kMaxSsiManagementPacket = 251;

// The download's stop event: an abort's, or the scanner's leaving.
bool StopSeen(HANDLE stop) {
    return WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

}  // namespace

// ---- The bulk step ------------------------------------------------------------------------

CBulkTransfer::CBulkTransfer(CSSIScanner& scanner, HANDLE stop) : m_Scanner(scanner), m_Stop(stop) {
    {
        std::lock_guard lock(scanner.m_hcrWriteBufferAccess);
        const uint8_t* init = scanner.m_ScannerInitResp;
        m_N = init[0] >= 41 ? init[40] : 0;
    }
    // Room for N packets of the longest a record holds.
    m_Batch.reserve(static_cast<std::size_t>(m_N) * 255);
    scanner.m_bytesSentOverBulk = 0;
    scanner.m_canSendToHost = m_N * kCreditPerRecord;
}

CBulkTransfer::Step CBulkTransfer::Record(const uint8_t* packet, std::size_t length) {
    if (m_N == 0) return Step::Send;
    const bool data = packet[kKindAt] == kDataRecord;
    if ((m_Records == m_N || (!data && m_Records > 0)) && !Flush()) return Step::Failed;
    if (data) {
        m_Batch.insert(m_Batch.end(), packet, packet + length);
        ++m_Records;
        return Step::Taken;
    }
    WaitForSingleObject(m_Stop, kBulkPauseMs);
    return Step::Send;
}

bool CBulkTransfer::Flush() {
    if (m_Records == 0) return true;
    if (!SendBulkCommand(m_Batch.data(), m_Batch.size())) {
        if (!StopSeen(m_Stop)) VX_LOG_ERROR("FU: Sending Bulk FW Command Failed");
        return false;
    }
    m_Batch.clear();
    m_Records = 0;
    return true;
}

bool CBulkTransfer::SendBulkCommand(const uint8_t* batch, std::size_t length) {
    for (int attempt = 0; attempt < kBulkAttempts; ++attempt) {
        if (StopSeen(m_Stop)) return false;
        if (static_cast<int64_t>(length) < m_Scanner.m_canSendToHost) {
            if (WriteBulkData(batch, length)) {
                m_Scanner.m_canSendToHost -= static_cast<int32_t>(length);
                m_Scanner.m_bytesSentOverBulk += static_cast<uint32_t>(length);
                return true;
            }
            VX_LOG_ERROR("FU: FAILED TO WRITE TO BULK");
        }
        m_Scanner.WaitForBulkPauseResponse(BULK_PAUSE_TIMEOUT, m_Stop);
    }
    return false;
}

bool CBulkTransfer::WriteBulkData(const uint8_t* data, std::size_t length) {
    const SOCKET socket = m_Scanner.m_BulkSocket;
    if (data == nullptr || length == 0 || socket == INVALID_SOCKET) return false;
    WSAOVERLAPPED ov{};
    ov.hEvent = WSACreateEvent();
    const uint8_t* position = data;
    std::size_t remaining = length;
    bool ok = ov.hEvent != nullptr;
    while (ok && remaining > 0) {
        WSABUF buffer{static_cast<ULONG>(remaining),
                      reinterpret_cast<CHAR*>(const_cast<uint8_t*>(position))};
        DWORD sent = 0;
        if (WSASend(socket, &buffer, 1, &sent, 0, &ov, nullptr) != 0) {
            ok = WSAGetLastError() == WSA_IO_PENDING;
            if (ok) {
                const WSAEVENT events[2] = {ov.hEvent, m_Stop};
                if (WSAWaitForMultipleEvents(2, events, FALSE, kBulkWriteTimeoutMs, FALSE) !=
                    WSA_WAIT_EVENT_0) {
                    // Nothing of this write may go on once it has returned.
                    CancelIoEx(reinterpret_cast<HANDLE>(socket), &ov);
                    WSAGetOverlappedResult(socket, &ov, &sent, TRUE, nullptr);
                    WSASetLastError(WSAETIMEDOUT);
                    ok = false;
                } else {
                    ok = WSAGetOverlappedResult(socket, &ov, &sent, FALSE, nullptr) != FALSE;
                }
            }
        }
        if (ok) {
            position += sent;
            remaining -= sent;
        }
        WSAResetEvent(ov.hEvent);
    }
    const int error = WSAGetLastError();
    if (ov.hEvent != nullptr) WSACloseEvent(ov.hEvent);
    if (ok) {
        fmt::print("send() is OK!\nBytes Sent: {}\n", length);
        std::fflush(stdout);
        return true;
    }
    VX_LOG_ERROR("send() call failed w/socket = [0x{:X}]. WSAGetLastError=[{}]",
                 reinterpret_cast<uint64_t>(socket), error);
    closesocket(socket);
    m_Scanner.m_BulkSocket = INVALID_SOCKET;
    return false;
}

// ---- One update ---------------------------------------------------------------------------

struct CHalyardFirmware::Run {
    explicit Run(CSSIScanner& s) : scanner(s) {}
    ~Run() {
        if (ended != nullptr) CloseHandle(ended);
        if (abort != nullptr) CloseHandle(abort);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    CSSIScanner& scanner;
    std::string path;
    // Whose rights open the file: the client of the command (none: the service's own).
    std::optional<plat::com::CallerIdentity> reader;
    bool deleteFolder = false;
    bool holdsTunnel = false;  // owns m_bIsTunneledForCommand and a tunnel to the target
    DeviceIdentity target{};   // the identity every posting carries
    std::atomic<bool> removed{false};
    HANDLE ended = nullptr;  // manual reset: the download has posted its last word
    HANDLE abort = nullptr;  // manual reset: the abort flag, seen before each record
    plat::StoppableThread thread;
};

namespace {

// A download on a Bluetooth scanner: the scanner's management exchange, its bulk channel,
// its stop event and its loss.
class BtDownloadSide final : public IDatDownloadSide {
public:
    BtDownloadSide(CHalyardFirmware::Run& run, HANDLE stop)
        : m_Run(run), m_Scanner(run.scanner), m_Stop(stop), m_Bulk(run.scanner, stop) {}

    std::string DatFilePath() override { return m_Run.path; }
    const plat::com::CallerIdentity* DatFileReader() override {
        return m_Run.reader ? &*m_Run.reader : nullptr;
    }
    bool HasDeviceHandle() override { return m_Scanner.m_hDevHandle != nullptr; }
    bool HasServiceWindow() override { return ghServiceWnd != nullptr; }
    std::size_t RequestPacketSize() override {
        return std::min<std::size_t>(m_Scanner.GetReqPacketSize(), kMaxSsiManagementPacket);
    }
    bool RetriesRecords() override { return true; }
    StatusReply HowStatusCounts() override { return StatusReply::EndsDownload; }
    int SendRecord(const RMDRequest& request, CommandResponse* reply) override {
        return m_Scanner.SendCommand(request, reply);
    }
    void PostFirmwareUpdateEvent(UINT message, int32_t count, int16_t eventCode, int32_t component,
                                 int32_t status) override {
        auto* record =
            static_cast<NotificationRecord*>(GlobalAlloc(GPTR, sizeof(NotificationRecord)));
        if (record == nullptr) return;
        record->wEventCode = eventCode;
        record->nCount = count;
        record->nStatus = status;
        record->nComponent = component;
        record->Identity = m_Run.target;
        if (!PostMessageA(ghServiceWnd, message, reinterpret_cast<WPARAM>(record),
                          static_cast<LPARAM>(m_Scanner.DeviceHandleValue())))
            GlobalFree(record);
    }
    // The removal marks the run removed before it signals the stop event.
    void Pause(DWORD ms) override {
        const HANDLE waits[] = {m_Stop, m_Run.abort};
        WaitForMultipleObjects(2, waits, FALSE, ms);
    }
    bool Stopped() override {
        return m_Run.removed.load() || WaitForSingleObject(m_Stop, 0) == WAIT_OBJECT_0 ||
               WaitForSingleObject(m_Run.abort, 0) == WAIT_OBJECT_0;
    }
    bool Removed() override { return m_Run.removed.load(); }
    bool StopSignalled() override {
        return !m_Run.removed.load() && WaitForSingleObject(m_Stop, 0) == WAIT_OBJECT_0;
    }
    Route RouteRecord(const uint8_t* packet, std::size_t length) override {
        switch (m_Bulk.Record(packet, length)) {
            case CBulkTransfer::Step::Taken:
                return Route::Taken;
            case CBulkTransfer::Step::Failed:
                return Route::Failed;
            case CBulkTransfer::Step::Send:
                break;
        }
        return Route::Send;
    }
    bool FinishRecords() override { return m_Bulk.Flush(); }

private:
    CHalyardFirmware::Run& m_Run;
    CSSIScanner& m_Scanner;
    const HANDLE m_Stop;
    CBulkTransfer m_Bulk;
};

DWORD RunFirmwareThread(CHalyardFirmware::Run& run, HANDLE stop) {
    CSSIScanner& scanner = run.scanner;
    VX_LOG_INFO("FU: Starting firmware update thread for Scanner S/N");
    DatDownloadNames names;
    names.serial = FieldText(run.target.SerialNumber);
    names.model = FieldText(run.target.ModelNumber);
    {
        std::lock_guard lock(scanner.m_crsCascadedDevices);
        names.scannerSerial = FieldText(scanner.m_DevInfo.SerialNumber);
        names.scannerModel = FieldText(scanner.m_DevInfo.ModelNumber);
    }
    int result;
    {
        BtDownloadSide side(run, stop);
        result = RunDatDownload(side, names);
        VX_LOG_INFO("FU: Firmware Update Process returns {}", result);
        if (result == FW_THREAD_STOPPED && !run.removed.load() && scanner.m_hDevHandle != nullptr) {
            // Stopped on its stop event: the abort is reported here, once.
            VX_LOG_DEBUG(
                "FU: Posting ERROR_FW_UPDATE_ABORTED to Vellicor. Scanner S/N = {} Model = {}",
                names.serial, names.model);
            side.PostFirmwareUpdateEvent(WM_FU_PROGRESS, 0, SCANNER_UF_DL_ERROR, 0,
                                         ERROR_FW_UPDATE_ABORTED);
        }
    }
    SetEvent(run.ended);
    if (run.holdsTunnel) {
        if (!run.removed.load()) BreakDownOwnTunnel(scanner);
        SetEvent(scanner.m_bIsTunneledForCommand);
    }
    if (run.deleteFolder) RemoveUnpackedFirmwareFolder(FolderOfPath(run.path));
    return static_cast<DWORD>(result);
}

}  // namespace

// ---- The seam -----------------------------------------------------------------------------

CHalyardFirmware::~CHalyardFirmware() {
    std::lock_guard lock(m_mtxRuns);
    for (auto& [scanner, run] : m_Runs) {
        // Never freed under a running thread; nothing is reported at the end.
        run->removed.store(true);
        if (!run->thread.stop(kStopWaitMs)) new std::shared_ptr<Run>(std::move(run));
    }
    m_Runs.clear();
}

int CHalyardFirmware::Command(CSSIScanner& scanner, const CommandRequest& request,
                              CommandResponse* reply, bool* keepsEvent) {
    *keepsEvent = false;
    switch (request.nOpcode) {
        case DEVICE_ABORT_UPDATE_FIRMWARE:
            return Abort(scanner);
        case START_NEW_FIRMWARE: {
            RMDRequest start{};
            start.nCommand = RMD_START_NEW_FIRMWARE;
            start.wLength = 4;
            CommandResponse local{};
            CommandResponse* response = reply != nullptr ? reply : &local;
            const int result = scanner.SendCommand(start, response) == 0 && response->nStatus == 0
                                   ? TL_SUCCESS
                                   : TL_ERR_CMD_FAILED;
            // Whatever the answer, no tunnel is left open.
            cascade::SuperTunnelBreakDown(DeviceExchange(scanner.DeviceHandleValue()));
            return result;
        }
        case DEVICE_UPDATE_FIRMWARE:
        case UPDATE_FIRMWARE_TUNNELED:
            return StartUpdate(scanner, request, reply != nullptr ? *reply : CommandResponse{},
                               keepsEvent);
        default:
            return TL_FAILURE;
    }
}

int CHalyardFirmware::StartUpdate(CSSIScanner& scanner, const CommandRequest& request,
                                  const CommandResponse& reply, bool* keepsEvent) {
    auto run = std::make_shared<Run>(scanner);
    if (!FirmwareFilePath(request, &run->path)) return TL_ERR_BAD_ARG;
    std::shared_ptr<Run> last;
    {
        std::lock_guard lock(m_mtxRuns);
        const auto it = m_Runs.find(&scanner);
        if (it != m_Runs.end()) last = it->second;
    }
    if (last != nullptr) {
        // One that has posted its last word (or is about to) only has its tail to finish.
        // Waited for without m_mtxRuns, which the detach takes.
        const bool ended = WaitForSingleObject(last->ended, kTailWaitMs) == WAIT_OBJECT_0;
        if (!last->thread.join(ended ? kStopWaitMs : 0)) {
            VX_LOG_ERROR(
                "FU: A firmware update of this scanner is in progress; the request is "
                "refused");
            return TL_FAILURE;
        }
        std::lock_guard lock(m_mtxRuns);
        const auto it = m_Runs.find(&scanner);
        if (it != m_Runs.end() && it->second == last) m_Runs.erase(it);
    }
    bool own;
    {
        std::lock_guard lock(scanner.m_crsCascadedDevices);
        own = EqualsIgnoreCase(FieldText(request.SerialNumber),
                               FieldText(scanner.m_DevInfo.SerialNumber));
        run->target = reply.Identity;
        if (run->target.SerialNumber[0] == '\0' && run->target.ModelNumber[0] == '\0') {
            CopyFixedString(run->target.SerialNumber, FieldText(scanner.m_DevInfo.SerialNumber));
            CopyFixedString(run->target.ModelNumber, FieldText(scanner.m_DevInfo.ModelNumber));
            CopyFixedString(run->target.GUID, FieldText(scanner.m_DevInfo.GUID));
            run->target.byDevType = scanner.m_DevInfo.byDevType;
        }
    }
    // Only a tunnelled update addressed to a cascaded scanner opened a tunnel.
    run->holdsTunnel =
        request.nOpcode == UPDATE_FIRMWARE_TUNNELED && request.byMode != CMD_MODE_ASYNC && !own;
    run->deleteFolder = request.bArgBool[0] != 0;
    // The download's thread serves no call: it opens the file as the command's caller.
    run->reader = plat::com::current_caller();
    run->ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    run->abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Run* raw = run.get();
    if (run->ended == nullptr || run->abort == nullptr ||
        !run->thread.start([raw](HANDLE stop) { return RunFirmwareThread(*raw, stop); })) {
        VX_LOG_ERROR("FU: Firmware update thread could not be started");
        return TL_FAILURE;
    }
    {
        std::lock_guard lock(m_mtxRuns);
        m_Runs[&scanner] = run;
    }
    *keepsEvent = run->holdsTunnel;
    return TL_SUCCESS;
}

int CHalyardFirmware::Abort(CSSIScanner& scanner) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(m_mtxRuns);
        const auto it = m_Runs.find(&scanner);
        if (it != m_Runs.end()) run = it->second;
    }
    if (run == nullptr || run->thread.join(0)) return TL_SUCCESS;
    // The flag first: the download ends before its next record and reports the abort with
    // the records done. One that has not ended by then (a record still in hand) is told
    // by its stop event, and its abort is reported without a count.
    SetEvent(run->abort);
    if (WaitForSingleObject(run->ended, kAbortGraceMs) != WAIT_OBJECT_0) run->thread.request_stop();
    // The download posts its abort before it ends; its tunnel is freed right after, and
    // the thread is joined.
    if (WaitForSingleObject(run->ended, kStopWaitMs) != WAIT_OBJECT_0 ||
        !run->thread.join(kStopWaitMs)) {
        VX_LOG_ERROR("FU: Firmware update thread did not stop within {} ms", kStopWaitMs);
        return TL_SUCCESS;
    }
    std::lock_guard lock(m_mtxRuns);
    const auto it = m_Runs.find(&scanner);
    if (it != m_Runs.end() && it->second == run) m_Runs.erase(it);
    return TL_SUCCESS;
}

void CHalyardFirmware::Removed(CSSIScanner& scanner) {
    std::lock_guard lock(m_mtxRuns);
    const auto it = m_Runs.find(&scanner);
    if (it == m_Runs.end() || it->second->thread.join(0)) return;
    VX_LOG_INFO(
        "Device removed while firmware update is in progress. Terminating fw update thread. ");
    it->second->removed.store(true);
    it->second->thread.request_stop();
}

bool CHalyardFirmware::Stop(CSSIScanner& scanner) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(m_mtxRuns);
        const auto it = m_Runs.find(&scanner);
        if (it == m_Runs.end()) return true;
        run = it->second;
        m_Runs.erase(it);
    }
    if (!run->removed.load() && !run->thread.join(0))
        VX_LOG_INFO(
            "Device removed while firmware update is in progress. Terminating fw update thread. ");
    run->removed.store(true);
    if (!run->thread.stop(kStopWaitMs)) {
        VX_LOG_ERROR("FU: Firmware update thread still runs after {} ms; it is left", kStopWaitMs);
        // Never freed under a running thread, nor its scanner.
        new std::shared_ptr<Run>(std::move(run));
        return false;
    }
    return true;
}

bool CHalyardFirmware::IsRunning(CSSIScanner& scanner) {
    std::lock_guard lock(m_mtxRuns);
    const auto it = m_Runs.find(&scanner);
    return it != m_Runs.end() && !it->second->thread.join(0);
}
