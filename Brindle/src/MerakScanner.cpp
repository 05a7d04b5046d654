#include "MerakScanner.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Text.h"
#include "Transport.h"
#include "decode_data.h"
#include "notification.h"
#include "platform/hid.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/user.h"
#include "transport_results.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

// Report ids of the MERAK HID protocol.
enum MerakReport : uint8_t {
    kAckReport = 0x01,
    kManagementReport = 0x0D,
    kAckNakReport = 0x21,
    kShortDecode = 0x22,
    kNotificationReport = 0x24,
    kParameterWords = 0x25,
    kLongDecode = 0x26,
    kManagementFragment = 0x27,
    kFeatureTextReport = 0x35,
};
// Code types with a handling of their own.
enum MerakCodeType : uint16_t { kIsoCode69 = 0x69, kMultiDecode = 0x99, kIsoCodeB5 = 0xB5 };

// Management packets: a firmware data record (opcode 0x64, flash opcode 5), the mark of a
// DL_START answer, and the fragment flag of more to come.
constexpr uint8_t kFlashRecordOpcode = 0x64, kFlashExecOpcode = 0x65, kFlashData = 5,
                  kDlStartMark = 0x84;
constexpr uint8_t kMoreFragments = 0x10;
constexpr std::size_t kMaxFeatureText = 415;
constexpr std::size_t kParamReplyCapacity = 28;

struct NotificationName {
    uint8_t code;
    const char* name;
};
constexpr NotificationName kNotifications[] = {
    {1, "DECODE_EVENT"},
    {3, "POWER_UP"},
    {7, "PARAM_ENTRY_ERR"},
    {8, "PARAM_STORED"},
    {10, "PARAM_DEFAULTS"},
    {15, "PARAM_NUM_EXPECTED"},
    {16, "DECODE_MODE"},
    {17, "IMAGE_MODE"},
    {18, "VIDEO_MODE"},
    {32, "AIM_LASER_POWER_LIMIT"},
    {33, "INTERNAL_TERMAL_LIMIT"},
    {34, "INTERNAL_I2C_ERROR"},
};
constexpr uint8_t kDecodeModeCode = 16;
constexpr uint8_t kImageModeCode = 17;
constexpr uint8_t kVideoModeCode = 18;

HANDLE NewEvent() {
    return CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

CMerakScanner::CMerakScanner(CTransport& transport, const char* devicePath, uint16_t pid,
                             uint16_t vid, const char* serialNumber,
                             std::function<void()> joinImaging)
    : CHIDScanner(transport, devicePath, pid, vid, serialNumber, nullptr),
      m_hDIOAckNackEvent(NewEvent()),
      m_hMERAKParamRespEvent(NewEvent()),
      m_hDLStartEvent(NewEvent()),
      m_fnJoinImaging(std::move(joinImaging)),
      m_pImaging(std::make_unique<CImagingInterface>(
          ImageSink{.hWindow = transport.ServiceWindow(),
                    .deviceHandle = [this] { return DeviceHandleValue(); },
                    .identity = [this](DeviceIdentity& id) { id = OwnIdentity().identity; }})) {
    // Records of the image pipe go through the same gate as those of the HID reports.
    m_pImaging->ImageHandler().PassIso15434To([this](ImageEventRecord* record) {
        PassScannerData(WM_ISO15434, record, &record->Identity, OwnIdentity());
    });
}

CMerakScanner::~CMerakScanner() {
    // The HID reader (which signals the imaging readers) ends first, then the imaging
    // readers; a reader that does not end keeps its interface (left, never freed under it).
    CHIDScanner::Close();
    if (!m_pImaging->StopReaders()) {
        VX_LOG_ERROR("Imaging readers of {} did not end; their interface is left",
                     GetUsbSerialNumber());
        (void)m_pImaging.release();
    }
    // What it posted is the service's: nothing of it lives here.
    m_pImaging.reset();
    for (HANDLE h : {m_hDIOAckNackEvent, m_hMERAKParamRespEvent, m_hDLStartEvent})
        if (h != nullptr) CloseHandle(h);
}

int CMerakScanner::Open(bool afterAttach) {
    const int result = CHIDScanner::Open(afterAttach);
    // The look opens every imaging interface on the bus, one of a scanner that does not
    // answer for its whole bound: an interface joined already is not looked for again.
    if (m_fnJoinImaging && !m_pImaging->HasWinUSB()) m_fnJoinImaging();
    if (result == TL_ERR_ALREADY_OPEN || result == TL_FAILURE) return result;
    m_pImaging->SetDeviceHandle(DeviceHandleValue());
    m_pImaging->StartReaders();  // or as soon as an imaging interface joins
    return result;
}

int CMerakScanner::Close() {
    VX_LOG_DEBUG("Start stoping reader threads");
    m_pImaging->StopReaders();
    const int result = CHIDScanner::Close();
    VX_LOG_DEBUG("Completed stoping reader threads");
    return result;
}

PostedIdentity CMerakScanner::OwnIdentity() {
    std::lock_guard lock(m_crsCascadedDevices);
    PostedIdentity owner = IdentityOf(m_DevInfo);
    owner.hDevice = DeviceHandleValue();
    return owner;
}

void CMerakScanner::SignalReadExit(uint32_t error) {
    CHIDScanner::SignalReadExit(error);
}

void CMerakScanner::LogReaderStart() const {
    VX_LOG_INFO("Reader Proc started");
}

// ---- Input reports -----------------------------------------------------------------------

void CMerakScanner::Acknowledge(uint8_t reportId) {
    const uint8_t ack[4] = {kAckReport, reportId, 0x01, 0x00};
    WriteReport(ack, sizeof ack);  // a failed write is logged there and changes nothing
}

void CMerakScanner::ProcessData(const uint8_t* report, uint32_t length) {
    if (report == nullptr || length == 0) return;
    VX_LOG_INFO("ReadFile :{}", HexDump(report, length));
    switch (report[0]) {
        case kAckNakReport: {
            {
                std::lock_guard lock(m_mtxReplies);
                std::memset(m_abyLastAckNak, 0, sizeof m_abyLastAckNak);
                std::memcpy(m_abyLastAckNak, report, std::min<uint32_t>(length, 4));
            }
            SetEvent(m_hDIOAckNackEvent);
            return;
        }
        case kShortDecode:
        case kLongDecode:
            OnDecodeFragment(report, length);
            return;
        case kNotificationReport:
            if (length < 2) return;
            OnNotification(report[1]);
            return;
        case kParameterWords:
            OnParameterWords(report, length);
            return;
        case kManagementFragment:
            OnManagementFragment(report, length);
            return;
        default:
            return;  // not acknowledged
    }
}

void CMerakScanner::OnManagementFragment(const uint8_t* report, uint32_t length) {
    // Byte 7 is a packet's first payload byte only in the fragment that begins it.
    const bool begins = m_cbRmdSegments.get_countUsed() == 0;
    if (length >= 3) {
        const uint32_t n = std::min<uint32_t>(report[2], length - 3);
        // The ring would keep the last bytes of a write beyond its room: the first go in.
        const uint32_t kept = std::min(n, m_cbRmdSegments.get_countFree());
        if (kept > 0) m_cbRmdSegments.Write(report + 3, kept);
        if (kept != n) VX_LOG_WARN("Management packet longer than {} bytes; cut", RMD_RING_SIZE);
        if ((report[1] & kMoreFragments) == 0) {
            // A reply is cut to the response packet size the scanner agreed to.
            std::vector<uint8_t> packet(
                std::min<uint32_t>(m_cbRmdSegments.get_countUsed(), GetRespPacketSize()));
            const uint32_t got =
                m_cbRmdSegments.Peek(packet.data(), static_cast<uint32_t>(packet.size()));
            m_cbRmdSegments.Consume(m_cbRmdSegments.get_countUsed());
            if (got >= 4 && packet[2] == 0x30 && packet[3] == 0x00) {
                ProcessRSMEvent(packet.data(), got);
            } else {
                {
                    std::lock_guard lock(m_mtxRmdResponse);
                    m_cbRmdResponse.Write(packet.data(), got);
                }
                SetEvent(m_hDIORespEvent);
            }
        }
    }
    Acknowledge(kManagementFragment);
    if (begins && length > 7 && report[7] == kDlStartMark && !SetDLStartEvent())
        OutputDebugStringA("CHIDScanner::ProcessData: Failure to SetEvent on DL_START event.");
}

void CMerakScanner::ClearDecodeRings() {
    m_cbMerakLabel.Consume(m_cbMerakLabel.get_countUsed());
    m_cbRawData.Consume(m_cbRawData.get_countUsed());
    m_nDecodeBeyondRing = 0;
    m_nNextFragment = 0;
}

void CMerakScanner::OnDecodeFragment(const uint8_t* report, uint32_t length) {
    const bool shortReport = report[0] == kShortDecode;
    const uint32_t dataAt = shortReport ? 6 : 8;
    if (length >= dataAt) {
        const uint32_t count = shortReport ? report[1] : Le16(report + 1);
        const uint32_t index = shortReport ? report[2] : Le16(report + 3);
        const uint32_t declared = shortReport ? report[3] : report[5];
        const uint16_t codeType = shortReport ? Le16(report + 4) : Le16(report + 6);
        const uint32_t n = std::min(declared, length - dataAt);
        if (index == 0) ClearDecodeRings();  // a decode starts: nothing earlier joins it
        if (index != 0 && index < count && index + 1 == m_nNextFragment) {
            // The fragment taken last, sent again (our acknowledgement did not reach the
            // scanner): it is in the rings already.
            VX_LOG_WARN("Decode fragment {} of {} received again; ignored", index, count);
        } else if (count == 0 || index >= count || index != m_nNextFragment) {
            // A fragment outside its count, or after a gap, belongs to no decode: what
            // was assembled is dropped rather than merged with another barcode.
            VX_LOG_WARN("Decode fragment {} of {} dropped (expected {})", index, count,
                        m_nNextFragment);
            ClearDecodeRings();
        } else {
            m_nNextFragment = index + 1;
            // The raw ring keeps the whole reports as far as it has room; the label ring
            // its first bytes, the rest only counted.
            m_cbRawData.Write(report, std::min(length, m_cbRawData.get_countFree()));
            const uint32_t kept = std::min(n, m_cbMerakLabel.get_countFree());
            if (kept > 0) m_cbMerakLabel.Write(report + dataAt, kept);
            m_nDecodeBeyondRing += n - kept;
            if (index == count - 1) PostDecodeFromRings(codeType, shortReport);
        }
    }
    Acknowledge(report[0]);
}

void CMerakScanner::PostDecodeFromRings(uint16_t codeType, bool shortReport) {
    const std::size_t beyond = m_nDecodeBeyondRing;
    const bool whole = codeType == kIsoCodeB5 || codeType == kIsoCode69 ||
                       (codeType == kMultiDecode && shortReport);
    if (beyond > 0 && whole) {
        // A record or a set of decodes taken apart is no longer what the scanner read.
        VX_LOG_ERROR("Decode data beyond the ring's {} bytes dropped", MERAK_LABEL_RING_SIZE);
        ClearDecodeRings();
        return;
    }
    if (beyond > 0) {
        // A label goes on as its first bytes, like every label longer than a record.
        VX_LOG_WARN("Decode data of {} bytes cut to its first {} bytes",
                    m_cbMerakLabel.get_countUsed() + beyond, DECODE_DATA_SIZE);
        std::vector<uint8_t> first(DECODE_DATA_SIZE);
        m_cbMerakLabel.Read(first.data(), static_cast<uint32_t>(first.size()));
        std::vector<uint8_t> raw(
            std::min<std::size_t>(m_cbRawData.get_countUsed(), DECODE_DATA_SIZE));
        m_cbRawData.Read(raw.data(), static_cast<uint32_t>(raw.size()));
        ClearDecodeRings();
        PostDecode(codeType, first.data(), first.size(), raw.data(), raw.size(), OwnIdentity());
        return;
    }
    std::vector<uint8_t> label(m_cbMerakLabel.get_countUsed());
    m_cbMerakLabel.Read(label.data(), static_cast<uint32_t>(label.size()));
    std::vector<uint8_t> raw(m_cbRawData.get_countUsed());
    m_cbRawData.Read(raw.data(), static_cast<uint32_t>(raw.size()));
    ClearDecodeRings();
    const PostedIdentity owner = OwnIdentity();
    if (codeType == kIsoCodeB5 || codeType == kIsoCode69) {
        PostIso15434(codeType, label, owner);
        return;
    }
    const std::size_t rawLength = std::min(raw.size(), DECODE_DATA_SIZE);
    if (codeType == kMultiDecode && shortReport && label.size() >= 2) {
        PostMultiDecode(label.data(), label.size(), raw.data(), rawLength, owner);
        return;
    }
    PostDecode(codeType, label.data(), label.size(), raw.data(), rawLength, owner);
}

void CMerakScanner::PostMultiDecode(const uint8_t* payload, std::size_t length, const uint8_t* raw,
                                    std::size_t rawLength, const PostedIdentity& owner) {
    if (length < 2) return;
    const uint16_t type = payload[0];
    const std::size_t decodes = std::max<std::size_t>(payload[1], 1);
    std::size_t at = 2;
    for (std::size_t i = 0; i < decodes && at + 3 <= length; ++i) {
        const std::size_t n = payload[at + 2];
        if (at + 3 + n > length) break;  // reaches beyond the payload
        PostDecode(type, payload + at + 3, n, raw, rawLength, owner);
        at += 3 + n;
    }
}

void CMerakScanner::PostEventDecode(const uint8_t* data, std::size_t length,
                                    const PostedIdentity& owner) {
    const uint8_t* body = data + 1;
    const std::size_t n = length - 1;
    switch (data[0]) {
        case kIsoCode69:
            PostIso15434(kIsoCode69, std::vector<uint8_t>(body, body + n), owner);
            return;
        case kMultiDecode:
            PostMultiDecode(body, n, body, n, owner);
            return;
        default:
            CHIDScanner::PostEventDecode(data, length, owner);
    }
}

void CMerakScanner::PostIso15434(uint16_t codeType, const std::vector<uint8_t>& data,
                                 const PostedIdentity& owner) {
    ImageEventRecord* record = NewPostedRecord<ImageEventRecord>(data.size());
    if (record == nullptr) {
        VX_LOG_ERROR("No memory for an ISO/IEC 15434 record of {} bytes; it is dropped",
                     data.size());
        return;
    }
    if (!data.empty()) std::memcpy(record->pData, data.data(), data.size());
    record->nDataLength = static_cast<int32_t>(data.size());
    record->byChannel = ISO15434_CHANNEL_USB_HID;
    record->Identity = owner.identity;
    record->wFormat = codeType;
    record->nStatus = IMAGE_STATUS_VALID;
    PassScannerData(WM_ISO15434, record, &record->Identity, owner);
}

void CMerakScanner::OnNotification(uint8_t code) {
    const auto* known = std::find_if(std::begin(kNotifications), std::end(kNotifications),
                                     [&](const NotificationName& n) { return n.code == code; });
    const bool isKnown = known != std::end(kNotifications);
    VX_LOG_INFO("MERAK Notification : {}", isKnown ? known->name : "UNKOWN_NOTIFICATION");
    switch (code) {
        case kDecodeModeCode:
            m_byScannerMode.store(MERAK_MODE_DECODE);
            m_bImageTransferInProgress.store(false);
            m_pImaging->OnDecodeMode();
            break;
        case kImageModeCode:
            m_byScannerMode.store(MERAK_MODE_IMAGE);
            m_pImaging->OnImageMode();
            break;
        case kVideoModeCode:
            m_byScannerMode.store(MERAK_MODE_VIDEO);
            m_pImaging->OnVideoMode();
            break;
        default:
            break;
    }
    Acknowledge(kNotificationReport);
    if (!isKnown) return;
    auto* record = static_cast<NotificationRecord*>(GlobalAlloc(GPTR, sizeof(NotificationRecord)));
    if (record == nullptr) return;
    record->wEventCode = code;
    const PostedIdentity owner = OwnIdentity();
    record->Identity = owner.identity;
    record->nStatus = NOTIFICATION_STATUS_VALID;
    VX_LOG_INFO("Sending a WM_EVENT message to Vellicor ");
    Transport().PostBlock(WM_EVENT, record, owner.hDevice);
}

void CMerakScanner::OnParameterWords(const uint8_t* report, uint32_t length) {
    if (length >= 4) {
        const uint32_t n = std::min<uint32_t>(2u * Le16(report + 2), length - 4);
        {
            std::lock_guard lock(m_mtxReplies);
            m_cbParamReply.Write(report + 4, n);
        }
        SetEvent(m_hMERAKParamRespEvent);
    }
    Acknowledge(kParameterWords);
}

bool CMerakScanner::SetDLStartEvent() {
    return SetEvent(m_hDLStartEvent) != FALSE;
}

void CMerakScanner::AwaitComponentStart() {
    VX_LOG_INFO(
        "FU: MGMT_FLASH_RECORD and DL_START. Waiting on response from device before proceeding");
    if (WaitForSingleObject(m_hDLStartEvent, Transport().FlashResponseTimeoutMs()) == WAIT_OBJECT_0)
        VX_LOG_INFO("FU: Event signal received waiting on DL_START response packet");
    else
        VX_LOG_INFO("FU: Timeout or error waiting on response from device");
}

// ---- Waits ---------------------------------------------------------------------------------

bool CMerakScanner::GetDIOAckNak() {
    const HANDLE waits[] = {m_hDIOAckNackEvent, m_hDIOReadExit, m_hDevRemoved};
    if (WaitForMultipleObjects(3, waits, FALSE, MERAK_REPLY_WAIT_MS) != WAIT_OBJECT_0) return false;
    std::lock_guard lock(m_mtxReplies);
    return m_abyLastAckNak[2] == 1;
}

bool CMerakScanner::GetMERAKParamResponse(uint8_t* buffer, int32_t* length) {
    const HANDLE waits[] = {m_hMERAKParamRespEvent, m_hDIOReadExit, m_hDevRemoved};
    const DWORD which = WaitForMultipleObjects(3, waits, FALSE, MERAK_REPLY_WAIT_MS);
    if (which != WAIT_OBJECT_0) {
        *length = 0;
        return false;
    }
    std::lock_guard lock(m_mtxReplies);
    *length = static_cast<int32_t>(
        m_cbParamReply.Read(buffer, static_cast<uint32_t>(std::max(*length, 0))));
    return true;
}

// ---- Commands ------------------------------------------------------------------------------

int CMerakScanner::ProcessMERAKCmd(const uint8_t* command, uint16_t* replyData,
                                   uint64_t* replyLength) {
    if (int rc = AcquireDeviceMutex(); rc != 0) return rc;
    int result = TL_ERR_ENABLE_WRITE;
    auto send = [&] {
        ResetEvent(m_hDIOAckNackEvent);  // an ACK that came late answers nothing here
        return WriteReport(command, static_cast<int>(MERAK_COMMAND_SIZE)) && GetDIOAckNak();
    };
    do {
        if (m_bFWInProgress.load()) break;
        if (command[0] == 0x03 && (command[1] == 0x03 || command[1] == 0x04))
            m_pImaging->OnImageCapture();
        if (m_byScannerMode.load() == MERAK_MODE_IMAGE && !m_bImageTransferInProgress.load() &&
            command[0] == 0x0A && command[1] == 0x01) {
            VX_LOG_DEBUG(
                "PULL TRIGGER while scanner is in Image Mode. Making Image Transmission is in "
                "progress for {}",
                GetUsbSerialNumber());
            Sleep(10);
            // Only a trigger the scanner took starts an image transfer.
            result = send() ? TL_SUCCESS : TL_ERR_ENABLE_WRITE;
            if (result == TL_SUCCESS) m_bImageTransferInProgress.store(true);
            break;
        }
        if (m_bImageTransferInProgress.load()) {
            VX_LOG_DEBUG("Image transmission is in progress.. MERAK direct command rejecting...");
            break;
        }
        VX_LOG_DEBUG("Image transmission is not in progress. Sending MERAK direct command");
        if (command[0] == 0x0C) {
            // Words that came late answer nothing here, nor does their event.
            std::lock_guard lock(m_mtxReplies);
            m_cbParamReply.Consume(m_cbParamReply.get_countUsed());
            ResetEvent(m_hMERAKParamRespEvent);
        }
        if (!send()) break;
        result = TL_SUCCESS;
        if (command[0] != 0x0C) break;
        uint8_t words[kParamReplyCapacity] = {};
        int32_t n = sizeof words;
        if (!GetMERAKParamResponse(words, &n)) {
            result = TL_ERR_ENABLE_WRITE;
            break;
        }
        if (replyData != nullptr) {
            replyData[0] = static_cast<uint16_t>(n / 4);
            for (int32_t i = 0; 2 * i + 1 < n / 2; ++i) {
                replyData[1 + 2 * i] = Le16(words + 4 * i);
                replyData[2 + 2 * i] = Le16(words + 4 * i + 2);
            }
        }
        if (replyLength != nullptr) *replyLength = static_cast<uint64_t>(n);
    } while (false);
    return ReleaseDeviceMutex(result);
}

bool CMerakScanner::RawManagementPacket(const uint8_t* packet, uint16_t length, uint8_t* reply,
                                        uint16_t* replyLength) {
    if (AcquireDeviceMutex() != 0) return false;
    FlushDIO();
    const bool ok = ProcessDIOCmd(packet, length, reply, replyLength, MERAK_REPLY_WAIT_MS);
    return ReleaseDeviceMutex(ok ? 0 : TL_ERR_CMD_FAILED) == 0;
}

int CMerakScanner::EnableScanning(bool enable) {
    uint8_t command[MERAK_COMMAND_SIZE] = {0x06, static_cast<uint8_t>(enable ? 0x01 : 0x00)};
    return ProcessMERAKCmd(command, nullptr, nullptr);
}

bool CMerakScanner::ProcessInterfaceCmd(const uint8_t* packet, uint16_t length, uint8_t* reply,
                                        uint16_t* replyLength) {
    // Both raw management codes (flash record and flash execute) wait the flash time-out.
    const bool flash =
        length > 2 && (packet[2] == kFlashRecordOpcode || packet[2] == kFlashExecOpcode);
    const uint32_t timeout = flash ? Transport().FlashResponseTimeoutMs() : MERAK_REPLY_WAIT_MS;
    VX_LOG_INFO("Processing DIO Cmd with timeout: {} ms", timeout);
    return ProcessDIOCmd(packet, length, reply, replyLength, timeout);
}

bool CMerakScanner::ProcessDIOCmd(const uint8_t* packet, uint16_t length, uint8_t* reply,
                                  uint16_t* replyLength, uint32_t timeoutMs) {
    if (packet == nullptr || length == 0) return false;
    VX_LOG_INFO("Quenby inData : {}", HexDump(packet, length));
    if (length > 4 && packet[2] == kFlashRecordOpcode && packet[4] == kFlashData &&
        m_pImaging->HasWinUSB() && m_nFWDownloadMode.load() == 2) {
        bool slowModel = false;  // this model needs a pause before each bulk write
        {
            std::lock_guard lock(m_crsCascadedDevices);
            slowModel = FieldText(m_DevInfo.ModelNumber).find("MV4471") != std::string::npos;
        }
        if (slowModel) Sleep(2);
        if (!m_pImaging->WriteBulk(packet, length, timeoutMs)) return false;
        static constexpr uint8_t kBulkReply[] = {0x00, 0x06, 0x64, 0x00, 0x05, 0x00};
        const uint16_t n = std::min<uint16_t>(*replyLength, sizeof kBulkReply);
        std::memcpy(reply, kBulkReply, n);
        *replyLength = n;
        return true;
    }
    VX_LOG_INFO("ProcessDIOCmd: Writing USB Report with timeout: {} ms", timeoutMs);
    const std::size_t chunks = (length + MERAK_MANAGEMENT_CHUNK - 1) / MERAK_MANAGEMENT_CHUNK;
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::size_t at = i * MERAK_MANAGEMENT_CHUNK;
        const std::size_t n = std::min<std::size_t>(MERAK_MANAGEMENT_CHUNK, length - at);
        uint8_t report[MERAK_COMMAND_SIZE] = {};
        report[0] = kManagementReport;
        report[1] = chunks == 1 ? 0x40 : i == 0 ? 0xC0 : i + 1 == chunks ? 0x00 : 0x80;
        report[3] = static_cast<uint8_t>(n);
        std::memcpy(report + 4, packet + at, n);
        ResetEvent(m_hDIOAckNackEvent);
        if (!WriteReport(report, static_cast<int>(4 + n), timeoutMs)) {
            if (i > 0) VX_LOG_INFO("WriteReport return FALSE");
            *replyLength = 0;
            return false;
        }
        const bool acked = GetDIOAckNak();
        VX_LOG_INFO(acked ? "GetDIOAckNak SUCESS" : "GetDIOAckNak FAIL");
        if (!acked) {
            *replyLength = 0;
            return false;
        }
    }
    VX_LOG_INFO("Write Success, Reading in DIO response");
    const HANDLE waits[] = {m_hDIORespEvent, m_hDIOReadExit, m_hDevRemoved};
    if (m_bReadExited.load() ||
        WaitForMultipleObjects(3, waits, FALSE, timeoutMs) != WAIT_OBJECT_0) {
        *replyLength = 0;
        return false;
    }
    uint32_t n = 0;
    {
        std::lock_guard lock(m_mtxRmdResponse);
        n = m_cbRmdResponse.Read(reply, *replyLength);
    }
    *replyLength = static_cast<uint16_t>(n);
    return n > 0 && !(n >= 3 && reply[2] == RMD_OPCODE_ERROR);
}

int CMerakScanner::GetFeatureString(char* text, uint64_t* textLength) {
    text[0] = '\0';
    *textLength = 0;
    const std::size_t size = m_HidCaps.FeatureReportByteLength;
    std::vector<uint8_t> buffer(size + 1, 0);
    buffer[0] = kFeatureTextReport;
    if (size == 0 || !HidD_GetFeature(m_hDevHandle, buffer.data(), static_cast<ULONG>(size)))
        return TL_ERR_ENABLE_WRITE;
    std::size_t n = 0;
    while (n < kMaxFeatureText && 1 + n < size && buffer[1 + n] != 0) {
        text[n] = static_cast<char>(buffer[1 + n]);
        ++n;
    }
    text[n] = '\0';
    *textLength = n;
    return TL_SUCCESS;
}
