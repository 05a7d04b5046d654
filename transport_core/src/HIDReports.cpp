// The IBM report protocol of CHIDScanner: management packets out in output reports
// and back, input reports sorted into replies, status reports, labels and events, and
// labels handed to the label gate (DecodeGate.cpp) as WM_DECODE.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "HIDScanner.h"
#include "IbmReports.h"
#include "Transport.h"
#include "decode_data.h"
#include "platform/kernel.h"
#include "platform/trace.h"
#include "platform/user.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

constexpr DWORD kResponseWaitMs = 10000;
constexpr std::size_t kMaxReply = DEFAULT_PACKET_SIZE;  // a reassembled reply is cut to this

// Event tags of management event packets.
constexpr uint16_t RMD_EVENT_TAG_DECODE_DATA = 1;
constexpr uint16_t RMD_EVENT_TAG_TOPOLOGY_CHANGE = 2;
constexpr uint16_t RMD_EVENT_TAG_HEART_BEAT = 3;
constexpr uint16_t RMD_EVENT_TAG_STATISTICS = 4;
constexpr uint16_t RMD_EVENT_TAG_META_DATA = 5;
constexpr uint16_t RMD_EVENT_TAG_TIME_STAMP = 6;
constexpr uint16_t RMD_EVENT_TAG_PROTOCOL_DECODE_DATA = 9;

// Event packet layout: depth at 8, context digits from 11, tag at 12 + depth.
constexpr std::size_t EVENT_DEPTH = 8;
constexpr std::size_t EVENT_DIGITS = 11;
constexpr uint8_t EVENT_MAX_DEPTH = 7;  // the root and six levels

std::string HexBytes(const uint8_t* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

bool IsDigit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// A label longer than a decode record goes on as its first DECODE_DATA_SIZE bytes.
void LogLabelCut(std::size_t length) {
    VX_LOG_WARN("Decode data of {} bytes cut to its first {} bytes", length, DECODE_DATA_SIZE);
}

}  // namespace

// ---- Output ------------------------------------------------------------------------------------

bool CHIDScanner::ProcessDIOCmd(const uint8_t* packet, uint16_t length, uint8_t* reply,
                                uint16_t* replyLength) {
    const TransportProfile& profile = m_Transport.Profile();
    if (packet == nullptr || length == 0) return false;
    if (profile.szOutgoingPacketLog != nullptr)
        VX_LOG_INFO(fmt::runtime(profile.szOutgoingPacketLog), HexBytes(packet, length));
    const std::size_t reportLength = m_HidCaps.OutputReportByteLength;
    if (ManagementPieceSize(reportLength, profile) == 0) return false;
    std::vector<uint8_t> report(reportLength);
    const int capacity = static_cast<int>(*replyLength);
    bool ok = false;
    int got = 0;
    for (std::size_t offset = 0; offset < length;) {
        const std::size_t placed =
            BuildManagementReport(report.data(), reportLength, packet, length, offset, profile);
        // A packet never goes out without one of its pieces.
        if (!WriteReport(report.data(), static_cast<int>(reportLength))) break;
        offset += placed;
        got = capacity;
        ok = GetDIOResponse(reply, &got);
    }
    *replyLength = static_cast<uint16_t>(got > 0 ? got : 0);
    return ok && got > 0;
}

bool CHIDScanner::GetDIOResponse(uint8_t* buffer, int* length) {
    if (m_bReadExited.load()) {
        *length = 0;
        return false;
    }
    // A scanner known to be gone answers nothing more: its removal ends the wait.
    const HANDLE waits[] = {m_hDIORespEvent, m_hDIOReadExit, m_hDevRemoved};
    const DWORD which = WaitForMultipleObjects(3, waits, FALSE, kResponseWaitMs);
    if (which != WAIT_OBJECT_0) {
        *length = 0;
        return false;
    }
    uint32_t n = 0;
    {
        std::lock_guard lock(m_mtxRmdResponse);
        n = m_cbRmdResponse.Read(buffer, static_cast<uint32_t>(std::max(*length, 0)));
    }
    *length = static_cast<int>(n);
    if (n >= 3 && buffer[2] == RMD_OPCODE_ERROR) {
        VX_LOG_INFO("MGMT_ERROR response received before DIO_RESPONSE_TIMEOUT");
        return false;
    }
    return true;
}

bool CHIDScanner::GetSncCmdResponse() {
    const HANDLE waits[] = {m_hSncCmdRespEvent, m_hDevRemoved};
    return WaitForMultipleObjects(2, waits, FALSE, kResponseWaitMs) == WAIT_OBJECT_0;
}

bool CHIDScanner::FlushDIO() {
    {
        std::lock_guard lock(m_mtxRmdResponse);
        m_cbRmdResponse.Consume(m_cbRmdResponse.get_countUsed());
    }
    return ResetEvent(m_hDIOReadExit) && ResetEvent(m_hDIORespEvent) &&
           ResetEvent(m_hSncCmdRespEvent);
}

void CHIDScanner::SignalReadExit(uint32_t) {
    m_bReadExited.store(true);
    SetEvent(m_hDIOReadExit);
}

int CHIDScanner::EnableScanning(bool enable) {
    uint8_t report[CONTROL_REPORT_SIZE] = {};
    report[1] = enable ? REPORT_ENABLE : REPORT_DISABLE;
    if (int rc = AcquireDeviceMutex(); rc != 0) return rc;
    ResetEvent(m_hSncCmdRespEvent);  // only an answer to this report counts
    int result = TL_SUCCESS;
    if (!WriteReport(report, sizeof report)) {
        result = TL_ERR_ENABLE_WRITE;
    } else if (!GetSncCmdResponse()) {
        result = TL_ERR_ENABLE_NO_STATUS;
    } else {
        uint8_t status = 0;
        {
            std::lock_guard lock(m_mtxRmdResponse);
            status = m_abyStatusReport[1];
        }
        if (status != (enable ? STATUS_AFTER_ENABLE : STATUS_AFTER_DISABLE))
            result = TL_ERR_ENABLE_REFUSED;
    }
    return ReleaseDeviceMutex(result);
}

int CHIDScanner::SendControlReport() {
    uint8_t report[CONTROL_REPORT_SIZE] = {};
    report[2] = REPORT_CONTROL;
    const DWORD wait = WaitForDeviceMutex();
    if (wait == WAIT_OBJECT_0 + 1) return TL_ERR_DEVICE_REMOVED;
    if (wait == WAIT_ABANDONED) {
        ReleaseMutex(m_hDevAccessMutex);
        return TL_ERR_CMD_FAILED;
    }
    if (wait == WAIT_TIMEOUT) return TL_ERR_TIMEOUT;
    if (wait != WAIT_OBJECT_0) return TL_ERR_WAIT_FAILED;
    int result = TL_SUCCESS;
    if (!WriteReport(report, sizeof report) && GetLastError() != ERROR_GEN_FAILURE)
        result = TL_ERR_ENABLE_WRITE;
    return ReleaseDeviceMutex(result);
}

// ---- Input -------------------------------------------------------------------------------------

void CHIDScanner::StoreStatusBytes(const uint8_t* report) {
    std::lock_guard lock(m_mtxRmdResponse);
    std::memcpy(m_abyStatusReport, report + 2, sizeof m_abyStatusReport);
}

void CHIDScanner::ClearLabel() {
    m_cbLabelData.Consume(m_cbLabelData.get_countUsed());
    m_cbRawData.Consume(m_cbRawData.get_countUsed());
    m_nLabelBeyondRing = 0;
    m_bLabelStartUnseen = false;
}

void CHIDScanner::AddLabelData(const uint8_t* data, std::size_t n) {
    // The ring would keep the last bytes of a write beyond its room: only the first go in.
    const std::size_t kept = std::min<std::size_t>(n, m_cbLabelData.get_countFree());
    if (kept > 0) m_cbLabelData.Write(data, static_cast<uint32_t>(kept));
    m_nLabelBeyondRing += n - kept;
}

void CHIDScanner::ProcessData(const uint8_t* report, uint32_t length) {
    if (length == 0) return;
    const InputKind kind = ClassifyInputReport(report, length);
    const std::size_t L = length >= 2 ? report[1] : 0;
    switch (kind) {
        case InputKind::Ignored:
            VX_LOG_DEBUG("Input report of {} bytes ignored (length byte {})", length, L);
            return;
        case InputKind::Status:
            StoreStatusBytes(report);
            SetEvent(m_hDIORespEvent);
            SetEvent(m_hSncCmdRespEvent);
            return;
        case InputKind::Management: {
            StoreStatusBytes(report);
            if ((report[2] & INPUT_FRAGMENT) != 0) {
                const std::size_t n = L - (FRAGMENT_START - 1);
                const uint32_t room = m_cbRmdSegments.get_countFree();
                if (n > room)
                    VX_LOG_WARN("Management reply longer than {} bytes cut", RMD_RING_SIZE);
                m_cbRmdSegments.Write(report + FRAGMENT_START,
                                      static_cast<uint32_t>(std::min<std::size_t>(n, room)));
                if ((report[5] & INPUT_MORE) != 0) return;
                uint8_t packet[kMaxReply];
                const uint32_t look = m_cbRmdSegments.Peek(packet, kMaxReply);
                m_cbRmdSegments.Consume(m_cbRmdSegments.get_countUsed());
                if (look >= RMD_HEADER_SIZE && packet[2] == RMD_OPCODE_EVENT && packet[3] == 0) {
                    ProcessRSMEvent(packet, std::min<std::size_t>(look, ReadBE16(packet)));
                    return;
                }
                std::lock_guard lock(m_mtxRmdResponse);
                m_cbRmdResponse.Write(packet, look);
            }
            SetEvent(m_hDIORespEvent);
            return;
        }
        case InputKind::Label:
            break;
    }

    // A label (or a part of one).
    const auto match = MatchLabel(report, L);
    if (!match) {
        VX_LOG_DEBUG("Label report without a known identifier ignored");
        return;
    }
    const LabelRow& row = *match->row;
    const uint8_t* data = report + LABEL_START;
    const std::size_t n = match->dataLength;
    auto startsWith = [&](const char* text) {
        const std::size_t k = std::strlen(text);
        return n >= k && std::memcmp(data, text, k) == 0;
    };
    if ((row.eventCheck == EVENT_CHECK_BOOTUP && startsWith(LABEL_BOOTUP_PREFIX)) ||
        (row.eventCheck == EVENT_CHECK_CASCADE && startsWith(LABEL_CASCADE))) {
        if (startsWith(LABEL_BOOTUP)) {
            PostMessageW(m_Transport.ServiceWindow(), WM_SCANNER_BOOTUP, 0,
                         reinterpret_cast<LPARAM>(this));
        } else {
            VX_LOG_DEBUG("RSM3: Topology Change Event received from the scanner");
            // Status at label byte 8, the digit count n at 9, the slot at 9 + n.
            const std::size_t levelsAt = 9;
            if (n > levelsAt && IsDigit(data[8]) && IsDigit(data[levelsAt]) &&
                levelsAt + (data[levelsAt] - '0') < n &&
                IsDigit(data[levelsAt + (data[levelsAt] - '0')])) {
                RSM3TopologyEvent event{};
                event.status = data[8] - '0';
                event.levels = static_cast<uint8_t>(data[levelsAt] - '0');
                event.slot = static_cast<uint16_t>(data[levelsAt + event.levels] - '0');
                if (event.slot < CASCADE_SLOTS) {
                    QueueTopologyEvent(m_lstRSM3Events, m_crsRSM3Events,
                                       m_hTopologyChangedEventRSM3, event);
                    VX_LOG_DEBUG("RSM3: Topology Change Event Added to the list");
                } else {
                    VX_LOG_WARN("RSM3: Topology Change Event for slot {} dropped", event.slot);
                }
            } else {
                VX_LOG_WARN("RSM3: Topology Change Event too short or not digits; dropped");
            }
        }
        ClearLabel();
        return;
    }

    // A label's first part: whether the host could have seen its start.
    if (m_cbRawData.get_countUsed() == 0) m_bLabelStartUnseen = !m_bHostTalked.load();
    // The raw ring keeps bytes 1 to L of every part, as far as it has room.
    const uint32_t rawRoom = m_cbRawData.get_countFree();
    m_cbRawData.Write(report + 1, static_cast<uint32_t>(std::min<std::size_t>(L, rawRoom)));
    AddLabelData(data, n);
    if (match->continuation) return;
    if (m_bLabelStartUnseen) {
        VX_LOG_WARN(
            "Label of {} bytes read before the host first wrote to the scanner dropped: its "
            "start may have been flushed",
            m_cbLabelData.get_countUsed() + m_nLabelBeyondRing);
        ClearLabel();
        return;
    }

    PostedIdentity owner;
    {
        std::lock_guard lock(m_crsCascadedDevices);
        owner = IdentityOf(m_DevInfo);
    }
    owner.hDevice = DeviceHandleValue();
    PostAssembledLabel(row.codeType, owner);
}

void CHIDScanner::PostAssembledLabel(uint16_t codeType, const PostedIdentity& owner) {
    // The ring holds a record's worth: the bytes beyond it only count for the log line.
    if (m_nLabelBeyondRing > 0) LogLabelCut(m_cbLabelData.get_countUsed() + m_nLabelBeyondRing);
    std::vector<uint8_t> data(m_cbLabelData.get_countUsed());
    std::vector<uint8_t> raw(m_cbRawData.get_countUsed());
    m_cbLabelData.Read(data.data(), static_cast<uint32_t>(data.size()));
    m_cbRawData.Read(raw.data(), static_cast<uint32_t>(raw.size()));
    ClearLabel();
    PostDecode(codeType, data.data(), data.size(), raw.data(), raw.size(), owner);
}

void CHIDScanner::PostDecode(uint16_t codeType, const uint8_t* data, std::size_t dataLength,
                             const uint8_t* raw, std::size_t rawLength,
                             const PostedIdentity& owner) {
    if (dataLength > DECODE_DATA_SIZE) {
        LogLabelCut(dataLength);
        dataLength = DECODE_DATA_SIZE;
    }
    rawLength = std::min(rawLength, DECODE_DATA_SIZE);
    auto* record = static_cast<DecodeDataRecord*>(GlobalAlloc(GPTR, sizeof(DecodeDataRecord)));
    if (record == nullptr) return;  // the label is dropped
    record->wCodeType = codeType;
    if (dataLength > 0) std::memcpy(record->Data, data, dataLength);
    record->nDataLength = static_cast<uint32_t>(dataLength);
    if (rawLength > 0) std::memcpy(record->RawData, raw, rawLength);
    record->nRawLength = static_cast<uint32_t>(rawLength);
    FixUpLabelDigits(record->Data, dataLength, codeType, m_Transport.Profile());
    record->nStatus = DECODE_STATUS_VALID;
    record->Identity = owner.identity;
    if (plat::trace::on())
        plat::trace::mark(plat::trace::Point::decode_posted,
                          plat::trace::hash(record->RawData, record->nRawLength),
                          plat::trace::current());
    PassScannerData(WM_DECODE, record, &record->Identity, owner);
}

template <class Event>
void CHIDScanner::QueueTopologyEvent(std::list<Event>& list, std::mutex& lock, HANDLE changed,
                                     const Event& event) {
    {
        std::lock_guard guard(lock);
        if (list.size() >= MAX_QUEUED_TOPOLOGY_EVENTS) {
            VX_LOG_WARN("Topology event list full; the oldest event is dropped");
            list.pop_front();
        }
        list.push_back(event);
    }
    SetEvent(changed);
}

// ---- Management events
// ----------------------------------------------------------------------------

void CHIDScanner::ProcessRSMEvent(const uint8_t* packet, std::size_t length) {
    VX_LOG_INFO("Received a RSM Event");
    if (length <= EVENT_DEPTH) {
        VX_LOG_WARN("RSM event of {} bytes dropped", length);
        return;
    }
    const uint8_t d = packet[EVENT_DEPTH];
    if (d < 1 || d > EVENT_MAX_DEPTH || length < 14u + d) {
        VX_LOG_WARN("RSM event with context depth {} in {} bytes dropped", d, length);
        return;
    }
    const uint8_t* digits = packet + EVENT_DIGITS;
    for (uint8_t i = 0; i < d; ++i) {
        if (digits[i] < '1' || digits[i] > '8') {
            VX_LOG_WARN("RSM event with context digit {} dropped", digits[i]);
            return;
        }
    }
    // The node is the deepest known scanner on the path; the target the one the last
    // digit names, when the tree has it.
    PostedIdentity node, target;
    bool hasTarget = false;
    {
        std::lock_guard lock(m_crsCascadedDevices);
        const PnPDeviceInfo* current = &m_DevInfo;
        if (d == 1) {
            hasTarget = true;
        } else {
            for (uint8_t i = 1; i < d; ++i) {
                const std::size_t slot = digits[i] - '1';
                const bool known = current->bHasCascadedDevices &&
                                   current->pCascadedDevices != nullptr &&
                                   current->pCascadedDevices[slot].bPresent == 1;
                if (i + 1 < d) {
                    if (known) current = &current->pCascadedDevices[slot];
                } else if (known) {
                    target = IdentityOf(current->pCascadedDevices[slot]);
                    hasTarget = true;
                }
            }
        }
        node = IdentityOf(*current);
        if (d == 1) target = node;
    }
    // Records of this scanner carry its own handle; cascaded ones their root's.
    node.hDevice = DeviceHandleValue();
    target.hDevice = DeviceHandleValue();
    // The reader's address, for a decode held until the tree knows it.
    for (uint8_t i = 1; i < d; ++i) node.path.push_back(static_cast<uint8_t>(digits[i] - '1'));
    target.path = node.path;

    const std::size_t at = 12 + d;  // the tag
    const uint16_t tag = ReadBE16(packet + at);
    switch (tag) {
        case RMD_EVENT_TAG_DECODE_DATA: {
            if (length < 20u + d) {
                VX_LOG_WARN("Decode-data event of {} bytes dropped", length);
                return;
            }
            const uint16_t total = ReadBE16(packet + 16 + d);
            const uint16_t offset = ReadBE16(packet + 18 + d);
            const std::size_t chunk = length - (20 + d);
            if (offset == 0) m_abyRSMDecodeData.clear();
            if (total == 0 || offset != m_abyRSMDecodeData.size() || offset + chunk > total) {
                VX_LOG_WARN("Decode-data event (total {}, offset {}, {} bytes) dropped", total,
                            offset, chunk);
                m_abyRSMDecodeData.clear();
                return;
            }
            m_abyRSMDecodeData.insert(m_abyRSMDecodeData.end(), packet + 20 + d,
                                      packet + 20 + d + chunk);
            if (m_abyRSMDecodeData.size() != total) return;
            const PostedIdentity& owner = hasTarget ? target : node;
            // One of a scanner the tree lacks waits for a change that may bring it, or is
            // dropped (DecodeGate.cpp): never credited to a scanner on its way.
            if (hasTarget)
                VX_LOG_INFO(
                    "Received event RMD_EVENT_TAG_DECODE_DATA from Scanner S/N = {} Model = {}",
                    owner.identity.SerialNumber, owner.identity.ModelNumber);
            else
                VX_LOG_INFO("Received event RMD_EVENT_TAG_DECODE_DATA from Unknown Scanner.");
            const std::vector<uint8_t> assembled = std::move(m_abyRSMDecodeData);
            m_abyRSMDecodeData.clear();
            PostEventDecode(assembled.data(), assembled.size(), owner);
            return;
        }
        case RMD_EVENT_TAG_TOPOLOGY_CHANGE: {
            if (length < 16u + d) {  // the status byte is at 15 + d
                VX_LOG_WARN("Topology change event of {} bytes dropped", length);
                return;
            }
            RSM2TopologyEvent event{};
            event.status = packet[15 + d];
            event.depthLess1 = static_cast<uint8_t>(d - 1);
            for (uint8_t i = 0; i < d; ++i) event.digits[i] = static_cast<uint8_t>(digits[i] - '0');
            VX_LOG_INFO(
                "Received event RMD_EVENT_TAG_TOPOLOGY_CHANGE. Parent Scanner S/N {} Model = {}",
                node.identity.SerialNumber, node.identity.ModelNumber);
            VX_LOG_INFO(
                "RMD_EVENT_TAG_TOPOLOGY_CHANGE: Status = {} Context Depth = {} Context Levels "
                "[{}],[{}],[{}]",
                event.status, d, event.digits[0], d > 1 ? event.digits[1] : 0,
                d > 2 ? event.digits[2] : 0);
            QueueTopologyEvent(m_lstRSM2Events, m_crsRSM2Events, m_hTopologyChangedEvent, event);
            return;
        }
        case RMD_EVENT_TAG_HEART_BEAT:
            VX_LOG_DEBUG("Received event RMD_EVENT_TAG_HEART_BEAT");
            return;
        case RMD_EVENT_TAG_STATISTICS:
            if (!hasTarget) {
                VX_LOG_ERROR(
                    "Cannot find the device that statistic event fired. May be a packet error in "
                    "the scanner firmware of miss of a topology event");
                return;
            }
            VX_LOG_INFO("Received event RMD_EVENT_TAG_STATISTICS from Scanner S/N {} Model = {}",
                        target.identity.SerialNumber, target.identity.ModelNumber);
            if (length >= 28u + d)
                VX_LOG_DEBUG("======= Stat data: type = {} stat number = {} stat value = {}",
                             ReadBE16(packet + 20 + d), ReadBE16(packet + 22 + d),
                             ReadBE32(packet + 24 + d));
            return;
        case RMD_EVENT_TAG_META_DATA:
            VX_LOG_DEBUG("Received event RMD_EVENT_TAG_META_DATA");
            return;
        case RMD_EVENT_TAG_TIME_STAMP:
            VX_LOG_DEBUG("Received event RMD_EVENT_TAG_TIME_STAMP");
            return;
        case RMD_EVENT_TAG_PROTOCOL_DECODE_DATA:
            if (!m_Transport.Profile().bProtocolDecodeEvents) {
                VX_LOG_DEBUG("Received event UNKNOWN");
                return;
            }
            VX_LOG_DEBUG("Received event RMD_EVENT_TAG_PROTOCOL_DECODE_DATA");
            ProcessProtocolDecodeData(packet + at, length - at, hasTarget ? target : node,
                                      hasTarget);
            return;
        default:
            VX_LOG_DEBUG("Received event UNKNOWN");
            return;
    }
}

void CHIDScanner::PostEventDecode(const uint8_t* data, std::size_t length,
                                  const PostedIdentity& owner) {
    PostDecode(data[0], data + 1, length - 1, data + 1, length - 1, owner);
}

void CHIDScanner::ProcessProtocolDecodeData(const uint8_t* p, std::size_t available,
                                            const PostedIdentity& owner, bool known) {
    if (available < 10) return;
    const uint8_t codeType = p[8];
    VX_LOG_DEBUG("ProcessProtocolDecodeData: Code type = {}", codeType);
    const std::size_t c = p[9];
    VX_LOG_DEBUG("ProcessProtocolDecodeData: IBM length = {}", c);
    if (9 + c > available) {
        VX_LOG_WARN("ProcessProtocolDecodeData: IBM length {} beyond the {} bytes received", c,
                    available);
        return;
    }
    if (c < 6) return;
    m_cbRawData.Write(p + 9,
                      static_cast<uint32_t>(std::min<std::size_t>(c, m_cbRawData.get_countFree())));
    std::size_t n;
    bool more = false;
    if (codeType >= 0x08 && codeType <= 0x0B) {
        n = c - 5;
        VX_LOG_DEBUG(
            "ProcessProtocolDecodeData: Code type has only 1 byte as the code type. DataEndIndex = "
            "{}",
            n);
    } else {
        if (c < 7) {
            ClearLabel();
            return;
        }
        n = c - 7;
        VX_LOG_DEBUG(
            "ProcessProtocolDecodeData: Code type has 3 byte as the code type. DataEndIndex = {}",
            n);
        more = n > 0 && p[13 + n] == LABEL_CONTINUES;
    }
    AddLabelData(p + 13, n);
    if (more) {
        VX_LOG_DEBUG(
            "ProcessProtocolDecodeData: continuation byte value = {}. So this is not the last "
            "packet. Waiting for remaining packets.",
            p[13 + n]);
        return;
    }
    VX_LOG_DEBUG("ProcessProtocolDecodeData: Last Packet of the decode data ");
    if (known)
        VX_LOG_INFO("ProcessProtocolDecodeData: Scanner S/N {} Model = {}",
                    owner.identity.SerialNumber, owner.identity.ModelNumber);
    else
        VX_LOG_INFO("ProcessProtocolDecodeData: Unknown Scanner.");
    PostAssembledLabel(codeType, owner);
}
