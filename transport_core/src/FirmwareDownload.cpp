#include "FirmwareDownload.h"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "RMDProtocol.h"
#include "Transport.h"
#include "notification.h"
#include "opcodes.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

constexpr DWORD kPauseMs = 200;          // before a component's end, after a failure
constexpr DWORD kRetryPauseMs = 500;     // before each retry of a record
constexpr int kRetries = 10;             // after the first send
constexpr DWORD kProgressEveryMs = 500;  // progress messages at most this often
constexpr int kLogEveryRecords = 250;
// A download that was asked to stop ends within one exchange (at most a device-mutex
// wait and a reply wait) plus a pause.
constexpr DWORD kStopWaitMs = 30000;
// A download about to end is waited for this long before a new one of its scanner is
// refused.
constexpr DWORD kTailWaitMs = 1000;
constexpr std::size_t kMaxPathBytes = 255;
constexpr std::size_t kChecksumChunk = 64 * 1024;

constexpr std::array<uint16_t, 256> MakeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1);
        table[i] = crc;
    }
    return table;
}
constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// Reads exactly n bytes.
bool ReadExactly(HANDLE file, void* buffer, DWORD n) {
    DWORD read = 0;
    return ReadFile(file, buffer, n, &read, nullptr) && read == n;
}

bool FileSize(HANDLE file, uint64_t* size) {
    LARGE_INTEGER li{};
    if (!GetFileSizeEx(file, &li) || li.QuadPart < 0) return false;
    *size = static_cast<uint64_t>(li.QuadPart);
    return true;
}

void Rewind(HANDLE file) {
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
}

// A path in the platform's full form, '\' separated, without a trailing separator.
std::u16string FullPath(const std::string& path) {
    const std::u16string wide = plat::to_utf16(path);
    std::u16string full(MAX_PATH * 4, u'\0');
    const DWORD n =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) return {};
    full.resize(n);
    while (full.size() > 1 && full.back() == u'\\') full.pop_back();
    return full;
}

struct FirmwareStart {
    std::shared_ptr<CHIDScanner> scanner;
};

// One context request through the scanner's own exchange: 0 with the reply's depth and
// levels.
int ContextExchange(CScanner& scanner, RMDRequest request, uint8_t* depth, uint8_t* levels) {
    CommandResponse reply{};
    uint8_t next[CONTEXT_LEVELS_SIZE] = {};
    SetResponseField<uint8_t>(&reply, CONTEXT_DEPTH_OFFSET, CONTEXT_MAX_DEPTH);
    SetResponseField<uint8_t*>(&reply, CONTEXT_BUFFER_OFFSET, next);
    const int rc = scanner.SendCommand(request, &reply);
    if (rc != 0 || reply.nStatus != MGMT_SUCCESSFUL) return rc != 0 ? rc : TL_ERR_CMD_FAILED;
    *depth = ResponseField<uint8_t>(&reply, CONTEXT_DEPTH_OFFSET);
    std::memcpy(levels, next, CONTEXT_LEVELS_SIZE);
    return 0;
}

DWORD StartProcessDatFile(LPVOID parameter);

}  // namespace

void BreakDownOwnTunnel(CScanner& scanner) {
    RMDRequest context{};
    context.nCommand = RMD_REPORT_CURRENT_CONTEXT;
    context.wLength = 4;
    uint8_t depth = 0;
    uint8_t levels[CONTEXT_LEVELS_SIZE] = {};
    if (ContextExchange(scanner, context, &depth, levels) != 0) {
        VX_LOG_ERROR("FU: The firmware update's tunnel cannot be broken down");
        return;
    }
    if (depth == 0) return;
    VX_LOG_INFO(
        "*** SUPER TUNNEL BREAKDOWN **** CurrentContextDepth = {} ContextLevels = [{}],[{}],[{}]",
        depth, levels[0], levels[1], levels[2]);
    RMDRequest breakDown{};
    breakDown.nCommand = RMD_BREAKDOWN_TUNNEL;
    breakDown.wLength = 4;
    breakDown.byDepth = depth;
    breakDown.pData = levels;
    uint8_t after[CONTEXT_LEVELS_SIZE] = {};
    ContextExchange(scanner, breakDown, &depth, after);
}

// ---- CRC-16/USB ---------------------------------------------------------------------------

uint16_t Crc16Update(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ byte) & 0xFF]);
}

uint16_t Crc16Update(uint16_t crc, const uint8_t* begin, const uint8_t* end) {
    for (const uint8_t* p = begin; p < end; ++p) crc = Crc16Update(crc, *p);
    return crc;
}

uint16_t ComputeCrc16(const uint8_t* begin, const uint8_t* end) {
    return Crc16Final(Crc16Update(CRC16_INITIAL, begin, end));
}

// ---- DAT records ----------------------------------------------------------------------------

bool IsDatRecordValid(const uint8_t* packet, std::size_t length, std::size_t maxPacket) {
    if (length <= DAT_KIND_OFFSET || length > maxPacket) return false;
    if (length - 4 > sizeof(RMDRequest::Payload)) return false;
    if (ReadBE16(packet) != length || packet[2] != DAT_FLASH_OPCODE) return false;
    if (packet[DAT_KIND_OFFSET] == DAT_KIND_COMPONENT_START && length < DAT_RELEASE_OFFSET)
        return false;
    return true;
}

std::string DatReleaseText(const uint8_t* packet, std::size_t length) {
    if (length <= DAT_RELEASE_OFFSET) return {};
    const auto* text = reinterpret_cast<const char*>(packet + DAT_RELEASE_OFFSET);
    const std::size_t room = length - DAT_RELEASE_OFFSET;
    const void* nul = std::memchr(text, 0, room);
    return {text,
            nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : room};
}

// ---- Folders ---------------------------------------------------------------------------------

std::string FolderOfPath(std::string_view path) {
    for (std::size_t i = path.size(); i-- > 0;)
        if (IsSeparator(path[i])) return std::string(path.substr(0, i));
    return {};
}

bool IsServiceFirmwareFolder(const std::string& folder) {
    if (folder.empty()) return false;
    const std::string temp = plat::private_temp_path();
    if (temp.empty()) return false;
    const std::u16string base = FullPath(temp + "Vellicor");
    const std::u16string full = FullPath(folder);
    if (base.empty() || full.size() <= base.size() + 1) return false;
    if (full.compare(0, base.size(), base) != 0 || full[base.size()] != u'\\') return false;
    // Exactly one more component, a real name.
    const std::u16string name = full.substr(base.size() + 1);
    return name.find(u'\\') == std::u16string::npos && name != u"." && name != u"..";
}

BOOL DeleteDirectory(const char* folder) {
    const std::string path = folder != nullptr ? folder : "";
    const std::u16string full = FullPath(path);
    // A root (or nothing at all) is never emptied.
    if (path.empty() || full.empty() || full.find(u'\\', 1) == std::u16string::npos) {
        VX_LOG_ERROR("FU: Folder {} is not removed", path);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string pattern = path + "\\*";
    WIN32_FIND_DATAA entry{};
    HANDLE find = FindFirstFileA(pattern.c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name(FieldText(entry.cFileName));
            if (name.empty() || name == "." || name == "..") continue;
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
            const std::string file = path + "\\" + name;
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
                SetFileAttributesA(file.c_str(), entry.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
            DeleteFileA(file.c_str());
        } while (FindNextFileA(find, &entry));
        FindClose(find);
    }
    const BOOL removed = RemoveDirectoryA(path.c_str());
    VX_LOG_INFO("FU: Removing folder path {} returns {}", path, removed ? 0u : GetLastError());
    return removed;
}

void RemoveUnpackedFirmwareFolder(const std::string& folder) {
    // Only the folder the service made for an archive it unpacked is ever deleted.
    if (IsServiceFirmwareFolder(folder))
        DeleteDirectory(folder.c_str());
    else
        VX_LOG_ERROR("FU: Folder {} is not one the service unpacked; it stays", folder);
}

bool FirmwareFilePath(const CommandRequest& request, std::string* path) {
    const std::size_t n = plat::wcslen16(request.wszArgString);
    *path = plat::to_utf8(std::u16string_view(
        request.wszArgString, std::min<std::size_t>(n, std::size(request.wszArgString))));
    if (path->size() <= kMaxPathBytes) return true;
    VX_LOG_ERROR("FU: Firmware file path of {} bytes is too long", path->size());
    return false;
}

// ---- The scanner's side --------------------------------------------------------------------

bool IsDatFileChecksumValid(HANDLE file) {
    uint64_t size = 0;
    bool valid = false;
    if (FileSize(file, &size) && size >= DAT_CHECKSUM_SIZE) {
        Rewind(file);
        std::vector<uint8_t> chunk(kChecksumChunk);
        uint16_t crc = CRC16_INITIAL;
        uint8_t tail[DAT_CHECKSUM_SIZE] = {};
        const uint64_t covered = size - DAT_CHECKSUM_SIZE;  // the bytes the CRC is over
        bool complete = true;
        for (uint64_t at = 0; at < size;) {
            const DWORD n = static_cast<DWORD>(std::min<uint64_t>(size - at, chunk.size()));
            if (!ReadExactly(file, chunk.data(), n)) {
                complete = false;
                break;
            }
            for (DWORD i = 0; i < n; ++i) {
                const uint64_t position = at + i;
                if (position < covered)
                    crc = Crc16Update(crc, chunk[i]);
                else
                    tail[position - covered] = chunk[i];
            }
            at += n;
        }
        const uint16_t stored = static_cast<uint16_t>(tail[0] | (tail[1] << 8));
        valid = complete && Crc16Final(crc) == stored;
    }
    Rewind(file);
    return valid;
}

int GetDatFileRecordCount(HANDLE file, std::size_t maxPacket) {
    uint64_t size = 0;
    if (!FileSize(file, &size) || size < DAT_HEADER_SIZE + DAT_CHECKSUM_SIZE) return 0;
    const uint64_t end = size - DAT_CHECKSUM_SIZE;
    int count = 0;
    uint64_t at = DAT_HEADER_SIZE;
    bool ok =
        SetFilePointer(file, DAT_HEADER_SIZE, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
    while (ok && at < end) {
        uint8_t prefix[DAT_RECORD_PREFIX_SIZE];
        uint8_t packet[256];
        ok = end - at >= DAT_RECORD_PREFIX_SIZE && ReadExactly(file, prefix, sizeof prefix);
        const std::size_t length = ok ? prefix[0] : 0;
        ok = ok && end - at - DAT_RECORD_PREFIX_SIZE >= length &&
             ReadExactly(file, packet, static_cast<DWORD>(length)) &&
             IsDatRecordValid(packet, length, maxPacket);
        if (!ok) VX_LOG_ERROR("FU: Record {} of the DAT file is malformed", count + 1);
        at += DAT_RECORD_PREFIX_SIZE + length;
        ++count;
    }
    Rewind(file);
    return ok ? count : 0;
}

bool CHIDScanner::IsDatFileChecksumValid(HANDLE file) {
    return ::IsDatFileChecksumValid(file);
}

int CHIDScanner::GetDatFileRecordCount(HANDLE file) {
    return ::GetDatFileRecordCount(file, GetReqPacketSize());
}

void CHIDScanner::PostFirmwareUpdateEvent(UINT message, int32_t count, int16_t eventCode,
                                          int32_t component, int32_t status) {
    auto* record = static_cast<NotificationRecord*>(GlobalAlloc(GPTR, sizeof(NotificationRecord)));
    if (record == nullptr) return;
    record->wEventCode = eventCode;
    record->nCount = count;
    record->nStatus = status;
    record->nComponent = component;
    {
        std::lock_guard lock(m_mtxFW);
        record->Identity = m_FWDownloadTarget;
    }
    m_Transport.PostBlock(message, record, DeviceHandleValue());
}

void CHIDScanner::StopThread_FW(FirmwareStop reason) {
    std::lock_guard lock(m_mtxFW);
    if (m_hFWUpdateThread == nullptr || m_hFWAbortEvent == nullptr) return;
    FirmwareStop none = FirmwareStop::None;
    m_FWStopReason.compare_exchange_strong(none, reason);
    m_bFWAbort.store(true);
    SetEvent(m_hFWAbortEvent);
}

bool CHIDScanner::IsFirmwareThreadRunning() {
    std::lock_guard lock(m_mtxFW);
    return m_hFWUpdateThread != nullptr &&
           WaitForSingleObject(m_hFWUpdateThread, 0) == WAIT_TIMEOUT;
}

bool CHIDScanner::JoinThread_FW(DWORD timeoutMs) {
    HANDLE thread;
    {
        std::lock_guard lock(m_mtxFW);
        thread = m_hFWUpdateThread;
    }
    if (thread == nullptr) return true;
    if (GetThreadId(thread) == GetCurrentThreadId()) return false;
    if (WaitForSingleObject(thread, timeoutMs) != WAIT_OBJECT_0) {
        VX_LOG_ERROR("FU: Firmware update thread of {} is still active", GetUsbSerialNumber());
        return false;
    }
    std::lock_guard lock(m_mtxFW);
    if (m_hFWUpdateThread == thread) {
        CloseHandle(m_hFWUpdateThread);
        m_hFWUpdateThread = nullptr;
        m_dwFWThreadId = 0;
        for (HANDLE* event : {&m_hFWAbortEvent, &m_hFWEnded}) {
            if (*event != nullptr) CloseHandle(*event);
            *event = nullptr;
        }
    }
    return true;
}

namespace {

// A line of the download at the level the family gives it, or at debug where the family
// gives none of its own.
#define FU_LOG(fu_level, ...) \
    VX_LOG(m_Side.OwnLogLevels() ? spdlog::level::fu_level : spdlog::level::debug, __VA_ARGS__)

// One download, cut at its steps: the file opened and checked, the download announced,
// the records one by one (read, routed, exchanged with retries, counted and reported),
// and the one outcome at the end.
class DatDownload {
public:
    DatDownload(IDatDownloadSide& side, const DatDownloadNames& names)
        : m_Side(side), m_Serial(names.serial), m_Model(names.model) {}
    ~DatDownload() { CloseFile(); }
    DatDownload(const DatDownload&) = delete;
    DatDownload& operator=(const DatDownload&) = delete;

    int Run() {
        if (const int refused = OpenAndCheck(); refused != 0) return refused;
        if (!Announce()) return Refuse(ERROR_FW_INVALID_DATFILE, true);
        m_Side.SetInProgress(true);
        while (MayGoOn()) {
            const RecordStep step = NextRecord();
            if (step == RecordStep::Ended) break;
            if (step == RecordStep::Failed) return RecordFailed();
            if (step == RecordStep::BulkFailed) return BulkFailed();
        }
        // Records handed over but not yet delivered go out before the end is reported.
        if (!m_Malformed && m_Remaining == 0 && ScannerAgreed() && !StopTest() &&
            !m_Side.FinishRecords() && !StopTest())
            return BulkFailed();
        return Finish();
    }

private:
    enum class RecordStep { Next, Ended, Failed, BulkFailed };

    void CloseFile() {
        if (m_File != nullptr) CloseHandle(m_File);
        m_File = nullptr;
    }
    void ClearFlags() { m_Side.SetInProgress(false); }
    void Post(UINT message, int32_t count, int16_t code, int32_t component, int32_t status) {
        m_Side.PostFirmwareUpdateEvent(message, count, code, component, status);
    }
    // An unusable file: one notification, then a pause.
    int Refuse(int32_t status, bool paused) {
        CloseFile();
        Post(WM_FU_STARTED, 0, SCANNER_UF_DL_ERROR, 0, status);
        ClearFlags();
        if (paused) m_Side.Pause(kPauseMs);
        return status;
    }

    // The set-up checks: 0 when the file is open, checked and holds records.
    int OpenAndCheck() {
        if (!m_Side.HasDeviceHandle()) {
            FU_LOG(err, "FU: Posting FW_FAILED_NULL_DEV_HANDLE to Vellicor");
            return Refuse(FW_FAILED_NULL_DEV_HANDLE, true);
        }
        const std::string path = m_Side.DatFilePath();
        FU_LOG(info, "FU: Calling create file for {}", path);
        m_File = INVALID_HANDLE_VALUE;
        if (path.size() <= kMaxPathBytes) {
            // Opened as the client could open it itself, never with the service's rights.
            const plat::CallerFileRights rights(m_Side.DatFileReader());
            if (rights.held())
                m_File = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        if (m_File == INVALID_HANDLE_VALUE) {
            m_File = nullptr;
            FU_LOG(
                err,
                "FU: Posting ERROR_FW_READ_FAILED_DATFILE to Vellicor. Scanner S/N = {} Model = {}",
                m_Serial, m_Model);
            return Refuse(ERROR_FW_READ_FAILED_DATFILE, true);
        }
        FU_LOG(info, "FU: Valid handle received");
        if (!IsDatFileChecksumValid(m_File)) {
            FU_LOG(
                err,
                "FU: Posting ERROR_FW_DATFILE_CHKSUM_ERROR to Vellicor. Scanner S/N = {} Model = "
                "{}",
                m_Serial, m_Model);
            return Refuse(ERROR_FW_DATFILE_CHKSUM_ERROR, true);
        }
        FU_LOG(info, "FU: Checksum validation PASS.");
        m_MaxPacket = m_Side.RequestPacketSize();
        m_Total = GetDatFileRecordCount(m_File, m_MaxPacket);
        FU_LOG(info, "FU: Number of records = {}", m_Total);
        if (m_Total == 0) {
            FU_LOG(info,
                   "FU: Posting ERROR_FW_INVALID_DATFILE to Vellicor. Scanner S/N = {} Model = {}",
                   m_Serial, m_Model);
            return Refuse(ERROR_FW_INVALID_DATFILE, false);
        }
        m_Remaining = m_Total;
        return 0;
    }

    // SESS_START and DL_START, then the header: false when the header cannot be read.
    bool Announce() {
        FU_LOG(info, "FU: Posting SCANNER_UF_SESS_START to Vellicor. Scanner S/N = {} Model = {}",
               m_Serial, m_Model);
        Post(WM_FU_STARTED, m_Total, SCANNER_UF_SESS_START, 0, 0);
        m_NextProgress = GetTickCount();
        FU_LOG(info, "FU: Posting SCANNER_UF_DL_START to Vellicor. Scanner S/N = {} Model = {}",
               m_Serial, m_Model);
        Post(WM_FU_STARTED, m_Total, SCANNER_UF_DL_START, 0, 0);
        uint8_t header[DAT_HEADER_SIZE];
        if (ReadExactly(m_File, header, sizeof header)) return true;
        FU_LOG(err, "FU: Posting ERROR_FW_INVALID_DATFILE to Vellicor. Scanner S/N = {} Model = {}",
               m_Serial, m_Model);
        return false;
    }

    // Every exchange so far was answered, without a status and without a refusal.
    bool ScannerAgreed() const { return m_Sent && m_Status == 0 && m_Byte5 == 0; }
    // Whether the download was asked to stop; the stop event is remembered as the last
    // test saw it.
    bool StopTest() {
        m_StopEventSeen = m_Side.StopSignalled();
        return m_StopEventSeen || m_Side.Stopped();
    }
    // The loop's test before every record.
    bool MayGoOn() {
        return !StopTest() && m_Remaining > 0 && m_Sent && m_Status == 0 && m_Byte5 <= 1;
    }

    // One record read, sent (or passed over) and counted.
    RecordStep NextRecord() {
        uint8_t prefix[DAT_RECORD_PREFIX_SIZE];
        std::size_t length = 0;
        std::memset(m_Packet, 0, sizeof m_Packet);
        m_Malformed = !ReadExactly(m_File, prefix, sizeof prefix);
        if (!m_Malformed) {
            length = prefix[0];
            m_Malformed = !ReadExactly(m_File, m_Packet, static_cast<DWORD>(length)) ||
                          !IsDatRecordValid(m_Packet, length, m_MaxPacket);
        }
        if (m_Malformed) {
            // The file changed under the download.
            VX_LOG_ERROR("FU: Record {} of the DAT file is malformed", m_Done + 1);
            return RecordStep::Ended;
        }
        const uint8_t kind = m_Packet[DAT_KIND_OFFSET];
        bool send = !m_Skip;
        if (kind == DAT_KIND_COMPONENT_START) {
            FU_LOG(info, "FU: {}",
                   fmt::format("Start of DL for SC#{} (DV:{:02x}{:02x} HC:{:02x}{:02x} "
                               "SC:{:02x}{:02x} Rel:{})",
                               m_Component, m_Packet[6], m_Packet[7], m_Packet[8], m_Packet[9],
                               m_Packet[10], m_Packet[11], DatReleaseText(m_Packet, length)));
            ++m_Component;
        } else if (kind == DAT_KIND_COMPONENT_END) {
            if (m_Side.OwnLogLevels()) VX_LOG_INFO("FU: MGMT_FLASH_RECORD and DL_END");
            m_Side.Pause(kPauseMs);
            m_Skip = false;
            send = true;
        }
        if (send && m_Side.OwnLogLevels())
            VX_LOG_INFO("FU: Sending Command: Sub-Command Opcode: {}, Flash Opcode: {}",
                        m_Packet[2], kind);
        const auto route =
            send ? m_Side.RouteRecord(m_Packet, length) : IDatDownloadSide::Route::Taken;
        if (route == IDatDownloadSide::Route::Failed) {
            // A stop that cut the wait for the channel short is the end branch's to report.
            if (!StopTest()) return RecordStep::BulkFailed;
            Count();
            return RecordStep::Ended;
        }
        const bool exchanged = route == IDatDownloadSide::Route::Send;
        if (exchanged && !ExchangeWithRetries(length) && !m_Side.Stopped())
            return RecordStep::Failed;
        if (exchanged && m_Sent && m_Status == 0 && kind == DAT_KIND_COMPONENT_START)
            m_Side.AwaitComponentStart();
        Count();
        if (exchanged && m_Sent && kind == DAT_KIND_COMPONENT_START && m_Byte5 >= 1 &&
            m_Byte5 <= 15) {
            Declined();
        } else {
            Progress();
        }
        return RecordStep::Next;
    }

    void Count() {
        ++m_Done;
        --m_Remaining;
    }

    // The record's exchange, and up to ten more while the exchange itself fails: false
    // when it never got an answer. A reply with a status counts as the side says.
    bool ExchangeWithRetries(std::size_t length) {
        RMDRequest request{};
        request.nCommand = m_Packet[2];
        request.wLength = static_cast<uint16_t>(length);
        request.byStatus = m_Packet[3];
        std::memcpy(request.Payload, m_Packet + 4, length - 4);
        Exchange(request);
        const int retries = m_Side.RetriesRecords() ? kRetries : 0;
        for (int retry = 0; !m_Sent && retry < retries; ++retry) {
            VX_LOG_DEBUG("FU: Retry the command");
            m_Side.Pause(kRetryPauseMs);
            if (m_Side.Stopped()) {
                VX_LOG_DEBUG("FU: Stop retry since Firmware update process need to be stop");
                break;
            }
            Exchange(request);
            if (m_Sent) VX_LOG_DEBUG("FU: Stop retry since got a success");
        }
        return m_Sent;
    }

    void Exchange(const RMDRequest& request) {
        CommandResponse reply{};
        const int rc = m_Side.SendRecord(request, &reply);
        const bool statusEnds =
            m_Side.HowStatusCounts() == IDatDownloadSide::StatusReply::EndsDownload;
        if (rc != 0) {
            m_Sent = false;
            m_Status = 0;
        } else if (reply.nStatus != MGMT_SUCCESSFUL && !statusEnds) {
            m_Sent = false;  // sent again, as an exchange that failed
            m_Status = 0;
        } else {
            m_Sent = true;
            m_Status = reply.nStatus;
            m_Byte5 = ResponseField<uint8_t>(&reply, 21);
        }
    }

    // A component the scanner already holds (or does not know): its records are passed
    // over up to its end record.
    void Declined() {
        if (m_Byte5 == 2)
            FU_LOG(info, "FU: Resident scanner code found. Skipping download of record {}", m_Done);
        else
            FU_LOG(info, "FU: Unknown scanner code found. Skipping download of record {}", m_Done);
        m_Skip = true;
        m_Byte5 = 0;
        FU_LOG(
            info,
            "FU: Posting SCANNER_UF_DL_PROGRESS STATUS_FW_SWCOMP_RESIDENT to Vellicor. Scanner S/N "
            "= {} Model = {}",
            m_Serial, m_Model);
        Post(WM_FU_PROGRESS, m_Done, SCANNER_UF_DL_PROGRESS, m_Component,
             STATUS_FW_SWCOMP_RESIDENT);
    }

    // The paced progress report: at once for the first record, then at most every 500 ms,
    // and for the last.
    void Progress() {
        if (m_Done % kLogEveryRecords == 0 || m_Remaining == 0)
            FU_LOG(info, "FU: Completed download of record: {} out of {} to device", m_Done,
                   m_Total);
        const DWORD now = GetTickCount();
        if (m_Sent && (static_cast<int32_t>(now - m_NextProgress) >= 0 || m_Remaining == 0) &&
            !m_Side.Stopped()) {
            FU_LOG(info,
                   "FU: Posting SCANNER_UF_DL_PROGRESS to Vellicor. Scanner S/N = {} Model = {}",
                   m_Serial, m_Model);
            Post(WM_FU_PROGRESS, m_Done, SCANNER_UF_DL_PROGRESS, m_Component, 0);
            m_NextProgress = now + kProgressEveryMs;
        }
    }

    // A record that never got an answer: failure, without DL_END and SESS_END.
    int RecordFailed() {
        if (m_Side.OwnLogLevels())
            VX_LOG_INFO("FU: Command Failed: Sub-Command Opcode: {}, Flash Opcode: {}", m_Packet[2],
                        m_Packet[DAT_KIND_OFFSET]);
        else
            VX_LOG_DEBUG("FU: Command Failed");
        CloseFile();
        FU_LOG(info,
               "FU: Posting ERROR_FW_UPDATE_FAILED_IN_SCN to Vellicor. Scanner S/N = {} Model = {}",
               m_Serial, m_Model);
        Post(WM_FU_PROGRESS, 0, SCANNER_UF_DL_ERROR, 0, ERROR_FW_UPDATE_FAILED_IN_SCN);
        ClearFlags();
        return ERROR_FW_UPDATE_FAILED_IN_SCN;
    }

    // The bulk channel could not take what was handed to it.
    int BulkFailed() {
        CloseFile();
        VX_LOG_ERROR(
            "FU: Posting ERROR_FW_UPDATE_FAILED_IN_SCN to Vellicor. Scanner S/N = {} Model = {}",
            m_Serial, m_Model);
        Post(WM_FU_PROGRESS, 0, SCANNER_UF_DL_ERROR, 0, ERROR_FW_UPDATE_FAILED_IN_SCN);
        ClearFlags();
        return ERROR_FW_UPDATE_FAILED_IN_SCN;
    }

    // The end branch: stopped, aborted, a file that changed, success, or the scanner's
    // failure.
    int Finish() {
        CloseFile();
        m_Side.Pause(kPauseMs);
        if (m_StopEventSeen && !m_Side.Removed()) {
            VX_LOG_DEBUG("FU: returning FW_THREAD_STOPPED");
            ClearFlags();
            return FW_THREAD_STOPPED;
        }
        if (!m_Side.HasServiceWindow()) {
            FU_LOG(info, "FU: returning FW_FAILED_NULL_DEV_HANDLE");
            ClearFlags();
            return FW_FAILED_NULL_DEV_HANDLE;
        }
        if (m_Side.Stopped()) {
            ClearFlags();
            if (m_Side.Removed()) {
                // The detach of the scanner tells the service that the update was interrupted.
                VX_LOG_DEBUG("FU: Firmware update stopped: the scanner S/N = {} Model = {} left",
                             m_Serial, m_Model);
                return FW_FAILED_NULL_DEV_HANDLE;
            }
            FU_LOG(info,
                   "FU: Posting ERROR_FW_UPDATE_ABORTED to Vellicor. Scanner S/N = {} Model = {}",
                   m_Serial, m_Model);
            Post(WM_FU_PROGRESS, m_Done, SCANNER_UF_DL_ERROR, m_Component, ERROR_FW_UPDATE_ABORTED);
            return ERROR_FW_UPDATE_ABORTED;
        }
        if (m_Malformed) {
            VX_LOG_DEBUG(
                "FU: Posting ERROR_FW_INVALID_DATFILE to Vellicor. Scanner S/N = {} Model = {}",
                m_Serial, m_Model);
            Post(WM_FU_PROGRESS, m_Done, SCANNER_UF_DL_ERROR, m_Component,
                 ERROR_FW_INVALID_DATFILE);
            ClearFlags();
            return ERROR_FW_INVALID_DATFILE;
        }
        if (m_Remaining == 0) FU_LOG(info, "FU: All records transmitted to device ");
        if (m_Remaining == 0 && ScannerAgreed()) {
            FU_LOG(info, "FU: Posting SCANNER_UF_DL_END to Vellicor. Scanner S/N = {} Model = {}",
                   m_Serial, m_Model);
            Post(WM_FU_END, 0, SCANNER_UF_DL_END, m_Component, 0);
            FU_LOG(info, "FU: Posting SCANNER_UF_SESS_END to Vellicor. Scanner S/N = {} Model = {}",
                   m_Serial, m_Model);
            Post(WM_FU_END, 0, SCANNER_UF_SESS_END, m_Component, 0);
            FU_LOG(err, "FU: Firmware Update SUCCESS");
            ClearFlags();
            return 0;
        }
        FU_LOG(err,
               "FU: Posting ERROR_FW_UPDATE_FAILED_IN_SCN to Vellicor. Scanner S/N = {} Model = {}",
               m_Serial, m_Model);
        Post(WM_FU_PROGRESS, m_Done, SCANNER_UF_DL_ERROR, 0, ERROR_FW_UPDATE_FAILED_IN_SCN);
        ClearFlags();
        FU_LOG(
            info,
            "FU: Posting SCANNER_UF_DL_END ERROR_FW_UPDATE_FAILED_IN_SCN to Vellicor. Scanner S/N "
            "= {} Model = {}",
            m_Serial, m_Model);
        Post(WM_FU_END, m_Remaining, SCANNER_UF_DL_END, m_Component, ERROR_FW_UPDATE_FAILED_IN_SCN);
        FU_LOG(debug,
               "FU: Posting SCANNER_UF_SESS_END ERROR_FW_UPDATE_FAILED_IN_SCN to Vellicor. Scanner "
               "S/N = {} Model = {}",
               m_Serial, m_Model);
        Post(WM_FU_END, m_Remaining, SCANNER_UF_SESS_END, m_Component,
             ERROR_FW_UPDATE_FAILED_IN_SCN);
        return ERROR_FW_UPDATE_FAILED_IN_SCN;
    }

    IDatDownloadSide& m_Side;
    const std::string& m_Serial;
    const std::string& m_Model;
    HANDLE m_File = nullptr;
    std::size_t m_MaxPacket = 0;
    int m_Total = 0;
    int m_Done = 0;
    int m_Remaining = 0;
    uint8_t m_Component = 0;
    bool m_Skip = false;
    bool m_Malformed = false;
    bool m_StopEventSeen = false;  // at the last stop test
    bool m_Sent = true;            // the last exchange got its answer
    int32_t m_Status = 0;          // the status of that answer
    uint8_t m_Byte5 = 0;           // its reply byte 5
    DWORD m_NextProgress = 0;
    uint8_t m_Packet[256] = {};
};

#undef FU_LOG

}  // namespace

int RunDatDownload(IDatDownloadSide& side, const DatDownloadNames& names) {
    VX_LOG(side.OwnLogLevels() ? spdlog::level::info : spdlog::level::debug,
           "FU: Firmware Update thread started for scanner S/N = {} Model = {}",
           names.scannerSerial, names.scannerModel);
    return DatDownload(side, names).Run();
}

namespace {

// A download on a USB scanner: the scanner's own exchange, its stop event and its loss.
class HidDownloadSide final : public IDatDownloadSide {
public:
    HidDownloadSide(CHIDScanner& scanner, std::string path,
                    std::optional<plat::com::CallerIdentity> reader, HANDLE abortEvent)
        : m_Scanner(scanner), m_Path(std::move(path)), m_Reader(reader), m_AbortEvent(abortEvent) {}

    std::string DatFilePath() override { return m_Path; }
    const plat::com::CallerIdentity* DatFileReader() override {
        return m_Reader ? &*m_Reader : nullptr;
    }
    bool HasDeviceHandle() override { return m_Scanner.m_hDevHandle != nullptr; }
    bool HasServiceWindow() override { return m_Scanner.Transport().ServiceWindow() != nullptr; }
    std::size_t RequestPacketSize() override { return m_Scanner.GetReqPacketSize(); }
    bool RetriesRecords() override { return m_Scanner.Transport().Profile().bRetryFlashRecords; }
    int SendRecord(const RMDRequest& request, CommandResponse* reply) override {
        return m_Scanner.SendCommand(request, reply);
    }
    void PostFirmwareUpdateEvent(UINT message, int32_t count, int16_t eventCode, int32_t component,
                                 int32_t status) override {
        m_Scanner.PostFirmwareUpdateEvent(message, count, eventCode, component, status);
    }
    // A stop request is seen in every pause; the scanner's loss stops the download too.
    void Pause(DWORD ms) override {
        const HANDLE waits[] = {m_AbortEvent, m_Scanner.m_hDevRemoved};
        if (WaitForMultipleObjects(2, waits, FALSE, ms) == WAIT_OBJECT_0 + 1) MarkRemoved();
    }
    bool Stopped() override {
        if (WaitForSingleObject(m_Scanner.m_hDevRemoved, 0) == WAIT_OBJECT_0) MarkRemoved();
        return m_Scanner.m_bFWAbort.load() || WaitForSingleObject(m_AbortEvent, 0) == WAIT_OBJECT_0;
    }
    bool Removed() override { return m_Scanner.m_FWStopReason.load() == FirmwareStop::Removed; }
    void AwaitComponentStart() override { m_Scanner.AwaitComponentStart(); }
    bool OwnLogLevels() override { return m_Scanner.Transport().Profile().bFirmwareOwnLogLevels; }
    void SetInProgress(bool on) override { m_Scanner.m_bFWInProgress.store(on); }

private:
    void MarkRemoved() {
        FirmwareStop none = FirmwareStop::None;
        m_Scanner.m_FWStopReason.compare_exchange_strong(none, FirmwareStop::Removed);
        m_Scanner.m_bFWAbort.store(true);
    }

    CHIDScanner& m_Scanner;
    const std::string m_Path;
    const std::optional<plat::com::CallerIdentity> m_Reader;
    const HANDLE m_AbortEvent;
};

}  // namespace

int CHIDScanner::ProcessDatFile() {
    DatDownloadNames names;
    std::string path;
    std::optional<plat::com::CallerIdentity> reader;
    HANDLE abortEvent;
    {
        std::lock_guard lock(m_mtxFW);
        names.serial = FieldText(m_FWDownloadTarget.SerialNumber);
        names.model = FieldText(m_FWDownloadTarget.ModelNumber);
        path = m_szFWFilePath;
        reader = m_FWFileReader;
        abortEvent = m_hFWAbortEvent;
    }
    {
        std::lock_guard lock(m_crsCascadedDevices);
        names.scannerSerial = FieldText(m_DevInfo.SerialNumber);
        names.scannerModel = FieldText(m_DevInfo.ModelNumber);
    }
    HidDownloadSide side(*this, std::move(path), reader, abortEvent);
    return RunDatDownload(side, names);
}

namespace {

DWORD StartProcessDatFile(LPVOID parameter) {
    const std::unique_ptr<FirmwareStart> start(static_cast<FirmwareStart*>(parameter));
    CHIDScanner& scanner = *start->scanner;
    VX_LOG_INFO("FU: Starting firmware update thread for Scanner S/N");
    const int result = scanner.ProcessDatFile();
    VX_LOG_INFO("FU: Firmware Update Process returns {}", result);
    bool holdsTunnel, deleteFolder;
    std::string folder;
    HANDLE ended;
    {
        std::lock_guard lock(scanner.m_mtxFW);
        holdsTunnel = scanner.m_bFWHoldsTunnel;
        scanner.m_bFWHoldsTunnel = false;
        deleteFolder = scanner.m_bDeleteFWFolder;
        folder = FolderOfPath(scanner.m_szFWFilePath);
        ended = scanner.m_hFWEnded;
    }
    SetEvent(ended);
    if (holdsTunnel) {
        if (scanner.bTunneledFWUpdateInProgress.load()) BreakDownOwnTunnel(scanner);
        scanner.bTunneledFWUpdateInProgress.store(false);
        FreeTunnel(scanner.m_bIsTunneledForCommand);
    }
    if (deleteFolder) RemoveUnpackedFirmwareFolder(folder);
    return static_cast<DWORD>(result);
}

}  // namespace

// ---- The seam --------------------------------------------------------------------------------

IFirmwareDownload::Outcome CFirmwareUpdater::Command(CTransport&,
                                                     const std::shared_ptr<CHIDScanner>& scanner,
                                                     const CommandRequest* request,
                                                     CommandResponse*) {
    CHIDScanner& s = *scanner;
    if (request->nOpcode == DEVICE_ABORT_UPDATE_FIRMWARE) {
        s.m_bFWAbort.store(true);
        if (s.IsFirmwareThreadRunning()) {
            s.StopThread_FW(FirmwareStop::Abort);
            HANDLE ended;
            {
                std::lock_guard lock(s.m_mtxFW);
                ended = s.m_hFWEnded;
            }
            // The download posts its abort before it ends; its tunnel is freed right after.
            if (ended != nullptr && WaitForSingleObject(ended, kStopWaitMs) != WAIT_OBJECT_0)
                VX_LOG_ERROR("FU: Firmware update thread did not stop within {} ms", kStopWaitMs);
        }
        return {TL_SUCCESS, false};
    }

    const bool tunnelled = request->nOpcode == UPDATE_FIRMWARE_TUNNELED;
    // The command owns the cradle's tunnel event here whenever the scanner has one.
    const bool holdsTunnel = s.m_bIsTunneledForCommand != nullptr;
    // A download that has posted its last word (or is about to) only has its tail to
    // finish; one still running refuses the request.
    HANDLE ended;
    {
        std::lock_guard lock(s.m_mtxFW);
        ended = s.m_hFWUpdateThread != nullptr ? s.m_hFWEnded : nullptr;
    }
    if (ended != nullptr)
        VX_LOG_DEBUG("FU: Waiting for the last firmware update of {} to end",
                     s.GetUsbSerialNumber());
    const bool tail = ended != nullptr && WaitForSingleObject(ended, kTailWaitMs) == WAIT_OBJECT_0;
    if (!s.JoinThread_FW(tail ? kStopWaitMs : 0)) {
        VX_LOG_ERROR(
            "FU: A firmware update of this scanner is in progress; the request is refused");
        return {TL_FAILURE, false};
    }
    std::string path;
    if (!FirmwareFilePath(*request, &path)) return {TL_ERR_BAD_ARG, false};
    {
        std::lock_guard lock(s.m_mtxFW);
        s.m_szFWFilePath = path;
        // The caller of the command's thread: the download's thread serves no call.
        s.m_FWFileReader = plat::com::current_caller();
        s.m_bDeleteFWFolder = request->bArgBool[0] != 0;
        s.m_FWDownloadTarget = s.m_FWTarget;
        s.m_hFWAbortEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        s.m_hFWEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        s.m_bFWAbort.store(false);
        s.m_FWStopReason.store(FirmwareStop::None);
        s.bTunneledFWUpdateInProgress.store(tunnelled);
        s.m_bFWHoldsTunnel = holdsTunnel;
        auto* start = new FirmwareStart{scanner};
        DWORD id = 0;
        s.m_hFWUpdateThread = s.m_hFWAbortEvent != nullptr && s.m_hFWEnded != nullptr
                                  ? CreateThread(nullptr, 0, StartProcessDatFile, start, 0, &id)
                                  : nullptr;
        if (s.m_hFWUpdateThread == nullptr) {
            delete start;
            for (HANDLE* event : {&s.m_hFWAbortEvent, &s.m_hFWEnded}) {
                if (*event != nullptr) CloseHandle(*event);
                *event = nullptr;
            }
            s.bTunneledFWUpdateInProgress.store(false);
            s.m_bFWHoldsTunnel = false;
            VX_LOG_ERROR("FU: Firmware update thread could not be started");
            return {TL_FAILURE, false};
        }
        s.m_dwFWThreadId = id;
    }
    return {TL_SUCCESS, holdsTunnel};
}

void CFirmwareUpdater::SignalRemoved(CHIDScanner& scanner) {
    scanner.StopThread_FW(FirmwareStop::Removed);
}

void CFirmwareUpdater::Stop(CHIDScanner& scanner) {
    scanner.StopThread_FW(FirmwareStop::Removed);
    scanner.JoinThread_FW(kStopWaitMs);
}
