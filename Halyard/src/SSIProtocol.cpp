// The SSI packet protocol of CSSIScanner: the receive stream, the dispatch of received
// packets and their handlers (management data and events, acknowledgements, the session
// key), the writer and the host's packets, and the exchanges that wait for the scanner's
// answer. Decode data, multi-packet transfers and what becomes of a decode are in
// DecodeDelivery.cpp.
//
// Everything a scanner sends is outside input: every length is checked against the
// bytes received and the buffers it goes to before anything is copied.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "HalyardCascades.h"
#include "HalyardGlobals.h"
#include "ImageStream.h"
#include "ManagementOps.h"
#include "SSIPacket.h"
#include "SSIScanner.h"
#include "platform/user.h"
#include "vx_log.h"

namespace {

constexpr const char* kProcessData = "CSSIScanner::ProcessData";
constexpr const char* kExtract = "CSSIScanner::ExtractPacketsAndProcess";
constexpr const char* kScan = "CSSIScanner::ExtractPacketsAndProcessUsingChecksum";
constexpr const char* kGetDIOResponse = "CSSIScanner::GetDIOResponse";
constexpr std::size_t kRSMEventMax = 240;  // bytes of a management event that are read

// Complete packets that WriteReport sends as they stand. The first byte counts all but the two
// checksum bytes at the end, so the 7 bytes of kBeepReply start with 5. Whoever changes a byte
// must work out the checksum again.
const uint8_t kBeepReply[] = {0x05, 0xE6, 0x04, 0x00, 0x00, 0xFF, 0x11};
const uint8_t kSessionReply[] = {0x03, 0x71, 0x00, 0xFF, 0x8C};
const uint8_t kTransferDone[] = {0x06, 0x96, 0x04, 0x00, 0x01, 0x00, 0xFF, 0x5F};

// Reads two bytes without a bounds check: the caller must know that both lie within the data it
// holds.
uint16_t BigEndian16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t BigEndian32(const uint8_t* p) {
    // Each byte is widened before its shift. As a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Key bytes that pass through the handler are wiped when it is done with them.
void Wipe(uint8_t* bytes, std::size_t count) {
    // Writes through a volatile pointer must be carried out. Plain writes to a buffer that is
    // about to go out of scope could be optimised away.
    volatile uint8_t* p = bytes;
    for (std::size_t i = 0; i < count; ++i) p[i] = 0;
}

// Whether the a + 2 bytes at i of a block of length bytes form a checksum-valid packet.
bool PacketAt(const uint8_t* data, unsigned int i, unsigned int length) {
    // The length byte leaves out the two checksum bytes, hence a + 2. The bounds are tested first
    // because the checksum test trusts the length byte: with a = 4 at i = 10 the block must hold
    // at least 16 bytes before it may run.
    const unsigned int a = data[i];
    return a >= 4 && i + a + 2 <= length && ssi::ChecksumValid(data + i);
}

// Whether the packets the resynchronising scan would find in the block end with its last
// byte. When they do not, the bytes after them may still be the rest of the packet at the
// head, which a packet-shaped run of its own bytes must not cut up.
bool ScanEndsWithTheBlock(const uint8_t* data, unsigned int length) {
    // The end of the last packet found is kept. In a block of 20 bytes, a 6-byte packet at index
    // 14 ends at 20 and gives true. The same packet at index 8 ends at 14, and with nothing valid
    // in the last 6 bytes the answer is false.
    unsigned int i = 0;
    unsigned int end = 0;
    while (i < length) {
        if (PacketAt(data, i, length)) {
            i += data[i] + 2u;
            end = i;
        } else {
            ++i;
        }
    }
    return end != 0 && end == length;
}

}  // namespace

// ---- Receive stream ---------------------------------------------------------------------

void CSSIScanner::ExtractPacketsAndProcess() {
    // Takes packets off the head of the receive stream as long as whole ones are there. Each pass
    // of the loop either removes at least one byte or leaves it, so bad input cannot keep it
    // spinning.
    VX_LOG_AT(kExtract, spdlog::level::debug,
              "ExtractPacketsAndProcess:: Waiting to acquire m_hcrWriteBufferAccess");
    // Held while the handlers run, and they answer through WriteReport, which takes the same lock
    // on the same thread. The mutex must therefore allow recursive locking.
    std::lock_guard lock(m_hcrWriteBufferAccess);
    VX_LOG_AT(kExtract, spdlog::level::debug,
              "ExtractPacketsAndProcess:: Acquired m_hcrWriteBufferAccess");
    uint8_t scratch[ssi::kMaxPacket];
    if (m_cbSsiBuff.get_countUsed() >= ssi::kMinPacket) {
        VX_LOG_AT(kExtract, spdlog::level::debug,
                  "ExtractPacketsAndProcess:: At least one packet available");
    }
    while (m_cbSsiBuff.get_countUsed() >= ssi::kMinPacket) {
        const uint32_t n = m_cbSsiBuff.get_countUsed();
        VX_LOG_AT(kExtract, spdlog::level::debug,
                  "ExtractPacketsAndProcess:: m_cbSsiBuff.get_countUsed() = {}", n);
        uint8_t head = 0;
        m_cbSsiBuff.Peek(&head, 1);
        VX_LOG_AT(kExtract, spdlog::level::debug,
                  "ExtractPacketsAndProcess:: SSI Packet length = {}", head);
        if (head < 4) {
            // No packet starts with a length byte that leaves out its own header.
            VX_LOG_AT(kExtract, spdlog::level::debug,
                      "ExtractPacketsAndProcess:: Length byte {} starts no packet. Discarded",
                      head);
            m_cbSsiBuff.Consume(1);
            continue;
        }
        // The length byte counts the header and the data but not the checksum: a head of 4 means 6
        // bytes in the stream, and 255 means 257, which scratch has to hold.
        const uint32_t size = head + 2u;
        if (n >= size) {
            VX_LOG_AT(kExtract, spdlog::level::debug,
                      "ExtractPacketsAndProcess:: complete packet available in the buffer");
            m_cbSsiBuff.Peek(scratch, size);
            if (!ssi::ChecksumValid(scratch)) {
                // A lost or stray byte: take the next byte as a possible start.
                VX_LOG_AT(kExtract, spdlog::level::debug,
                          "ExtractPacketsAndProcess:: Checksum of the packet at the head does "
                          "not match. One byte discarded");
                m_cbSsiBuff.Consume(1);
                continue;
            }
            // Removed before it is handled. The handler works on the copy in scratch, and the
            // stream already starts at the next packet.
            m_cbSsiBuff.Consume(size);
            ProcessData(scratch, size);
            continue;
        }
        VX_LOG_AT(kExtract, spdlog::level::debug,
                  "ExtractPacketsAndProcess:: complete packet NOT available in the buffer. Buffer "
                  "size = {} Expected packet size = {}",
                  n, size);
        // Fewer bytes are waiting than the head asks for, so n is below 257. The bytes are only
        // looked at here; they stay in the stream in case the head proves genuine.
        m_cbSsiBuff.Peek(scratch, n);
        if (!ScanEndsWithTheBlock(scratch, n)) {
            // The head is tested whole once its bytes are in; a stray head goes then.
            VX_LOG_AT(kExtract, spdlog::level::debug,
                      "ExtractPacketsAndProcess:: Waiting for the rest of the packet at the head");
            break;
        }
        // Reached only when valid packets end exactly at the last byte, so the head is taken as
        // stray. With 20 bytes waiting, a head that claims 200 and a valid 6-byte packet at index
        // 14, the scan handles that packet and returns 19.
        const int r = ExtractPacketsAndProcessUsingChecksum(scratch, n);
        VX_LOG_AT(kExtract, spdlog::level::debug,
                  "ExtractPacketsAndProcess:: ExtractPacketsAndProcessUsingChecksum returns {}. "
                  "Data length = {}",
                  r, n);
        if (r < 0) break;
        VX_LOG_AT(kExtract, spdlog::level::debug,
                  "ExtractPacketsAndProcess:: m_cbSsiBuff size before discard {}. ",
                  m_cbSsiBuff.get_countUsed());
        // r is an index and not a count, hence the 1 added. The stray bytes in front of the
        // packets go together with them.
        m_cbSsiBuff.Consume(static_cast<uint32_t>(r) + 1);
        VX_LOG_AT(kExtract, spdlog::level::debug,
                  "ExtractPacketsAndProcess:: m_cbSsiBuff size after discard {}. ",
                  m_cbSsiBuff.get_countUsed());
    }
    VX_LOG_AT(kExtract, spdlog::level::debug,
              "ExtractPacketsAndProcess:: Leaving m_hcrWriteBufferAccess");
}

// Handles every packet it can find in the block, stepping over bytes that start none. Returns the
// index of the last byte of the last packet handled, or -1 when there was none or the arguments
// are out of range.
int CSSIScanner::ExtractPacketsAndProcessUsingChecksum(const unsigned char* data,
                                                       unsigned int length) {
    if (data == nullptr || length == 0 || length > ssi::kMaxPacket) return -1;
    int result = -1;
    unsigned int i = 0;
    while (i < length) {
        const unsigned int a = data[i];
        if (PacketAt(data, i, length)) {
            VX_LOG_AT(kScan, spdlog::level::debug,
                      "GetIndexofValidPacketByChecksum: Checksum match found at index {}. Packet "
                      "length = {}",
                      i, a + 2);
            ProcessData(data + i, a + 2);
            result = static_cast<int>(i + a + 1);
            VX_LOG_AT(kScan, spdlog::level::debug, "GetIndexofValidPacketByChecksum:: index = {}",
                      result);
            // Goes on behind the packet, so that bytes inside its data are not tried as packets of
            // their own. ScanEndsWithTheBlock steps the same way; the two must stay alike, or its
            // forecast no longer matches what is handled here.
            i += a + 2;
        } else {
            ++i;
        }
    }
    return result;
}

// ---- Dispatch -----------------------------------------------------------------------------

void CSSIScanner::ProcessData(const uint8_t* packet, uint32_t /*totalLength*/) {
    // Both extraction methods call this with m_hcrWriteBufferAccess held, after they have checked
    // that the whole packet is there and its checksum fits. The length is taken from the packet
    // itself, so the second argument goes unused.
    const uint8_t length = packet[0];
    // Below 4 the header would be incomplete, and length - 4, the size of the data, would wrap
    // round to a huge count.
    if (length < 4) return;
    switch (packet[1]) {
        case ssi::SSI_RMD_DATA:
            ProcessRMDData(packet);
            break;
        case ssi::SSI_DECODE_DATA:
            ProcessDecodeData(packet);
            break;
        case ssi::SSI_IMAGE_DATA:
            // After an error the stream is out of step: a packet here is as likely the
            // middle of an image as a header. Only the first packet of a multi-packet image
            // transfer starts an image again.
            m_pImageHandler->InterpretImgPacket(packet + 4, length - 4u);
            SendSSIPacket(ssi::SSI_ACK, nullptr, 0, 0);
            break;
        case ssi::SSI_ACK:
        case ssi::SSI_NAK:
            // The copy must be complete before the event is set, as ProcessMERAKCmd reads the
            // opcode from it on waking. Even the shortest packet has 6 bytes with its checksum, so
            // neither copy reads past its end.
            std::memset(m_LastAckNak, 0, sizeof m_LastAckNak);
            std::memcpy(m_LastAckNak, packet, packet[1] == ssi::SSI_ACK ? 5 : 6);
            SetEvent(m_hDIOAckNackEvent);
            break;
        case ssi::SSI_VIDEO_DATA:
            VX_LOG_AT(kProcessData, spdlog::level::debug,
                      "=============== Video Data ====================");
            SendSSIPacket(ssi::SSI_ACK, nullptr, 0, 0);
            break;
        case ssi::SSI_MULTI_PACKET:
            ProcessMultiPacket(packet);
            break;
        case ssi::SSI_IMAGE_MODE:
            VX_LOG_AT(kProcessData, spdlog::level::debug,
                      "=============== SSI Image Mode Change ====================");
            SendSSIPacket(ssi::SSI_ACK, nullptr, 0, 0);
            break;
        case ssi::PARAM_BAROCDE:
            VX_LOG_AT(kProcessData, spdlog::level::debug,
                      "============== PARAM_BAROCDE recieved =====================");
            // This request and the session request are answered with a fixed packet in place of an
            // SSI_ACK.
            WriteReport(kBeepReply, sizeof kBeepReply);
            break;
        case ssi::SSI_SESSION_REQ:
            VX_LOG_AT(kProcessData, spdlog::level::debug,
                      "============== SSI_SESSION_REQ recieved =====================");
            WriteReport(kSessionReply, sizeof kSessionReply);
            break;
        case ssi::SSI_UNNAMED_72:
            SendSSIPacket(ssi::SSI_ACK, nullptr, 0, 0);
            break;
        case ssi::SSI_CRYPTO:
            ProcessCrypto(packet);
            break;
        case ssi::SSI_SCANNER_INIT:
            VX_LOG_AT(kProcessData, spdlog::level::info, "SSI_SCANNER_INIT: Received");
            // Cleared first, so that a reply shorter than the last one leaves zeros and not old
            // bytes behind it. length leaves out the checksum, which is not kept.
            std::memset(m_ScannerInitResp, 0, sizeof m_ScannerInitResp);
            std::memcpy(m_ScannerInitResp, packet,
                        std::min<std::size_t>(length, sizeof m_ScannerInitResp));
            // The gate learns of the reply before the event wakes a thread that waits for it.
            m_Gate.InitReplied();
            SetEvent(m_hInitRespEvent);
            break;
        case ssi::SSI_BT_BULK_PAUSE:
            VX_LOG_AT(kProcessData, spdlog::level::info, "SSI_BT_BULK_PAUSE: Received");
            // The copy keeps the length byte at index 0. WaitForBulkPauseResponse uses it to tell
            // whether the counts were sent at all.
            std::memset(m_BulkPauseResp, 0, sizeof m_BulkPauseResp);
            std::memcpy(m_BulkPauseResp, packet,
                        std::min<std::size_t>(length, sizeof m_BulkPauseResp));
            SetEvent(m_hBulkPauseRespEvent);
            break;
        default:
            break;
    }
}

// ---- Management data ----------------------------------------------------------------------

void CSSIScanner::ProcessRMDData(const uint8_t* packet) {
    // Joins the data of successive packets in m_cbMgmtFragBuff until one comes without the
    // more-follows bit. The whole is then either an event, handled at once on this thread, or a
    // response, left for ProcessDIOCmd to collect.
    const uint8_t length = packet[0];
    if (!ssi::ChecksumValid(packet)) {
        VX_LOG_AT(kProcessData, spdlog::level::debug,
                  "FATAL ERROR... CHECKSUM VALIDATION FAILED.. DROPING PACKET...");
        // The management packet it belonged to is incomplete now: none of it is delivered.
        m_cbMgmtFragBuff.Consume(m_cbMgmtFragBuff.get_countUsed());
        return;
    }
    const uint32_t dataLength = length - 4u;
    // Room is checked before the write, so a management packet is never stored in part. When one
    // is too long, the pieces already gathered are dropped as well.
    if (dataLength > m_cbMgmtFragBuff.get_countFree()) {
        VX_LOG_AT(kProcessData, spdlog::level::err,
                  "Management packet longer than {} bytes. Dropped", m_cbMgmtFragBuff.Capacity());
        m_cbMgmtFragBuff.Consume(m_cbMgmtFragBuff.get_countUsed());
        return;
    }
    m_cbMgmtFragBuff.Write(packet + 4, dataLength);
    if (packet[3] & ssi::kStatusMoreFollows) return;

    uint8_t work[1200];
    const uint32_t n = m_cbMgmtFragBuff.Peek(work, sizeof work);
    m_cbMgmtFragBuff.Consume(n);
    // The first two bytes state the length of the whole, themselves included, so anything under 4
    // cannot be right. With less than 2 bytes it counts as 0 and is refused. Bytes beyond the
    // stated length are ignored: of 14 bytes that state 12, the last two go no further.
    const uint32_t stated = n >= 2 ? BigEndian16(work) : 0;
    if (stated < 4 || stated > n) {
        VX_LOG_AT(kProcessData, spdlog::level::err,
                  "Management packet of {} bytes whose length field says {}. Dropped", n, stated);
        return;
    }
    // These two bytes mark an event the scanner sent unasked. It must not reach the response
    // buffer, where ProcessDIOCmd would take it for the answer to its request.
    if (work[2] == 0x30 && work[3] == 0x00) {
        m_cbMgmtEventBuff.Write(work, stated);
        ProcessRSMEvent(work, stated);
        // ProcessRSMEvent reads at most kRSMEventMax bytes. What is left of a longer event must
        // go, or the next event would be read from the middle of this one.
        m_cbMgmtEventBuff.Consume(m_cbMgmtEventBuff.get_countUsed());
        return;
    }
    {
        // ProcessDIOCmd reads the buffer on another thread under this same mutex.
        std::lock_guard lock(m_mtxRmdResponse);
        // A response goes in whole or not at all; one cut short would look complete to the reader.
        if (stated > m_cbDIORespBuff.get_countFree()) {
            VX_LOG_AT(kProcessData, spdlog::level::err,
                      "No room for a management response of {} bytes. Dropped", stated);
            return;
        }
        m_cbDIORespBuff.Write(work, stated);
    }
    // Set only after the response is stored and the lock released, so the thread it wakes finds
    // the data and need not wait for the mutex.
    SetEvent(m_hDIORespEvent);
}

void CSSIScanner::ProcessRSMEvent(uint8_t* event, uint32_t length) {
    constexpr const char* kFn = "CSSIScanner::ProcessRSMEvent";
    // Reads the event back over the array the caller passed in, so event must have room for length
    // bytes. From here on avail, not length, is the limit for every index.
    const uint32_t avail = m_cbMgmtEventBuff.Read(
        event, static_cast<uint32_t>(std::min<std::size_t>(length, kRSMEventMax)));
    VX_LOG_AT(kFn, spdlog::level::info, "Received a RSM Event");
    // The level count at index 8 and the first level at index 11 are read below, so 12 bytes are
    // the least that will do.
    if (avail < 12) {
        VX_LOG_AT(kFn, spdlog::level::err, "Management event of {} bytes. Dropped", avail);
        return;
    }
    // n levels start at index 11, one byte each, and the tag follows one byte after the last. With
    // n = 3 the levels are at 11 to 13 and the tag at T = 15, so at least 17 bytes are needed. The
    // upper limit on n keeps the levels within RSM2TopologyEvent::digits, which
    // QueueTopologyChange fills.
    const uint32_t n = event[8];
    const uint32_t T = 12 + n;
    if (n < 1 || n > sizeof(RSM2TopologyEvent::digits) || T + 2 > avail) {
        VX_LOG_AT(kFn, spdlog::level::err, "Management event with a context of {} levels. Dropped",
                  n);
        return;
    }
    // Starts at 1: the first level stands for the root and is no hop. The hops are characters, '1'
    // to '8', and not numbers.
    for (uint32_t k = 1; k < n; ++k) {
        const uint8_t digit = event[11 + k];
        if (digit < '1' || digit > '8') {
            VX_LOG_AT(kFn, spdlog::level::err, "Management event with the hop {}. Dropped", digit);
            return;
        }
    }

    // The sender, as the event names it: the hops below the root.
    DecodeSender from;
    // With n = 3 the sender has two hops, copied from index 12 and 13 as characters. An event from
    // the root has n = 1 and copies nothing.
    from.event = true;
    from.hopCount = static_cast<uint8_t>(n - 1);
    std::memcpy(from.hops, event + 12, n - 1);

    const uint16_t tag = BigEndian16(event + T);
    switch (tag) {
        case RMD_EVENT_TAG_DECODE_DATA:
            ProcessDecodeEvent(event, T, avail, from);
            return;
        case RMD_EVENT_TAG_TOPOLOGY_CHANGE:
            QueueTopologyChange(event, T, avail, from);
            return;
        case RMD_EVENT_TAG_STATISTICS: {
            bool known = true;
            // Statistics are only logged. One from a sender that cannot be resolved is dropped
            // before its values are read.
            const PostedIdentity sender = ResolveSender(from, &known);
            if (!known) {
                VX_LOG_AT(kFn, spdlog::level::err,
                          "Cannot find the device that statistic event fired. May be a packet "
                          "error in the scanner firmware of miss of a topology event");
                return;
            }
            // The last value takes four bytes from T + 12. With n = 3, T is 15 and the event must
            // have 31 bytes.
            if (T + 16 > avail) {
                VX_LOG_AT(kFn, spdlog::level::err, "Statistics event too short. Dropped");
                return;
            }
            VX_LOG_AT(kFn, spdlog::level::info,
                      "Received event RMD_EVENT_TAG_STATISTICS from Scanner S/N {} Model = {}",
                      sender.identity.SerialNumber, sender.identity.ModelNumber);
            VX_LOG_AT(kFn, spdlog::level::debug,
                      "======= Stat data: type = {} stat number = {} stat value = {}",
                      BigEndian16(event + T + 8), BigEndian16(event + T + 10),
                      static_cast<int32_t>(BigEndian32(event + T + 12)));
            return;
        }
        case RMD_EVENT_TAG_HEART_BEAT:
            VX_LOG_AT(kFn, spdlog::level::debug, "Received event RMD_EVENT_TAG_HEART_BEAT");
            return;
        case RMD_EVENT_TAG_META_DATA:
            VX_LOG_AT(kFn, spdlog::level::debug, "Received event RMD_EVENT_TAG_META_DATA");
            return;
        case RMD_EVENT_TAG_TIME_STAMP:
            VX_LOG_AT(kFn, spdlog::level::debug, "Received event RMD_EVENT_TAG_TIME_STAMP");
            return;
        default:
            VX_LOG_AT(kFn, spdlog::level::debug, "Received event UNKNOWN");
            return;
    }
}

// A topology change a management event reports, queued for the topology thread.
void CSSIScanner::QueueTopologyChange(const uint8_t* event, uint32_t tag, uint32_t avail,
                                      const DecodeSender& from) {
    constexpr const char* kFn = "CSSIScanner::ProcessRSMEvent";
    const uint32_t n = event[8];
    // The status is the byte at tag + 3. The caller has checked only the two bytes of the tag.
    if (tag + 4 > avail) {
        VX_LOG_AT(kFn, spdlog::level::err, "Topology event too short. Dropped");
        return;
    }
    RSM2TopologyEvent record{};
    record.status = event[tag + 3];
    record.depthLess1 = static_cast<uint8_t>(n - 1);
    for (uint32_t k = 0; k < n; ++k) {
        // The record holds the levels as numbers, unlike the sender's hops, which stay characters:
        // '3' becomes 3.
        record.digits[k] = static_cast<uint8_t>(event[11 + k] - '0');
    }
    // The parent's path is the sender's without its last hop. A root has none to lose and is
    // looked up as its own parent. The result serves the log only, so the change is queued whether
    // or not the parent is known.
    DecodeSender parentPath = from;
    if (parentPath.hopCount > 0) --parentPath.hopCount;
    bool known = true;
    const PostedIdentity parent = ResolveSender(parentPath, &known);
    VX_LOG_AT(kFn, spdlog::level::info,
              "Received event RMD_EVENT_TAG_TOPOLOGY_CHANGE. Parent Scanner S/N {} Model = "
              "{}",
              parent.identity.SerialNumber, parent.identity.ModelNumber);
    VX_LOG_AT(kFn, spdlog::level::info,
              "RMD_EVENT_TAG_TOPOLOGY_CHANGE: Status = {} Context Depth = {} Context Levels "
              "[{}],[{}],[{}]",
              record.status, record.depthLess1, record.digits[0], record.digits[1],
              record.digits[2]);
    // Counted as it is queued: the topology thread may take it in at once.
    m_Gate.QueueChange([&] {
        std::lock_guard lock(m_crsTopologyEventList);
        bool dropped = false;
        // The queue has an upper limit, so a flood of events cannot use up memory. The newest
        // change is kept at the cost of the oldest, and the return value tells the gate that one
        // was dropped, for its count.
        if (m_lstTopologyEvents.size() >= MAX_QUEUED_TOPOLOGY_EVENTS) {
            VX_LOG_AT(kFn, spdlog::level::err,
                      "{} topology changes wait already. The oldest is dropped",
                      m_lstTopologyEvents.size());
            m_lstTopologyEvents.pop_front();
            dropped = true;
        }
        m_lstTopologyEvents.push_back(record);
        return dropped;
    });
    // Set after the record is in the list, so the topology thread finds it on waking.
    SetEvent(m_hTopologyChangedEvent);
}

// ---- Session key --------------------------------------------------------------------------

void CSSIScanner::ProcessCrypto(const uint8_t* packet) {
    // Checks the packet, opens the key with a new helper and answers with SSI_CRYPTO_ACK or
    // SSI_CRYPTO_NAK. On every refusal the helper in use, if there is one, stays in place with its
    // key.
    const uint8_t length = packet[0];
    VX_LOG_AT(kProcessData, spdlog::level::debug,
              "============== SSI_CRYPTO received =====================");
    // A packet too short for this byte, or with another value in it, gets no answer at all, not
    // even a NAK.
    if (length < 5 || packet[4] != 1) return;
    // A missing type byte becomes 0xFF, which is no accepted type and so ends in the NAK below.
    const uint8_t keyType = length >= 6 ? packet[5] : 0xFF;
    const bool wrapped = keyType == 2;
    if (keyType != 0 && keyType != 2) {
        VX_LOG_AT(kProcessData, spdlog::level::debug,
                  "SSI_CRYPTO: Type - {} Not implented sending SSI_CRYPTO_NAK", keyType);
        SendCryptoResponse(ssi::SSI_CRYPTO_NAK);
        return;
    }
    const char* name = wrapped ? "SSI_CRYPTO_WRAPPED_AES_KEY" : "SSI_CRYPTO_AES_KEY";
    VX_LOG_AT(kProcessData, spdlog::level::debug, "SSI_CRYPTO: {} type key received", name);
    // The block, the key length and the key must all lie within the packet.
    const uint32_t keyLength = length >= 24 ? BigEndian16(packet + 22) : 0;
    if (length < 24 || 24 + keyLength > length) {
        VX_LOG_AT(kProcessData, spdlog::level::err,
                  "SSI_CRYPTO: {} of {} bytes runs past the packet of {}. Sending SSI_CRYPTO_NAK",
                  name, keyLength, length);
        SendCryptoResponse(ssi::SSI_CRYPTO_NAK);
        return;
    }
    // Both sizes are in bits and start at 256. An unwrapped key of 48 bytes sets both to 128; any
    // other unwrapped length keeps 256.
    uint16_t initBits = 256;
    uint16_t openSize = 256;
    if (!wrapped) {
        VX_LOG_AT(kProcessData, spdlog::level::debug,
                  "SSI_CRYPTO: SSI_CRYPTO_AES_KEY key size = {}", keyLength);
        if (keyLength == 48) {
            initBits = openSize = 128;
            VX_LOG_AT(kProcessData, spdlog::level::debug,
                      "SSI_CRYPTO: SSI_CRYPTO_AES_KEY changing key size to 128 ");
        } else {
            VX_LOG_AT(kProcessData, spdlog::level::debug,
                      "SSI_CRYPTO: SSI_CRYPTO_AES_KEY changing key size to 256 ");
        }
    } else if (keyLength == 40) {
        VX_LOG_AT(kProcessData, spdlog::level::debug,
                  "SSI_CRYPTO: SSI_CRYPTO_WRAPPED_AES_KEY changing key size to 256 ");
    } else {
        // Any other wrapped length is handed on as the size itself, while initBits stays 256. The
        // cast loses nothing, since keyLength was held to the packet above.
        openSize = static_cast<uint16_t>(keyLength);
    }

    // The new helper takes the place of the current one only once it holds the key.
    std::unique_ptr<crypto::CryptoHelper> helper = m_pfnCreateCryptoHelper(keyType);
    // Stays false when no helper could be created, so that case ends in the same NAK as a key that
    // does not open.
    bool opened = false;
    if (helper) {
        helper->ReadSharedKeyFromFile();
        helper->CryptoInitialize(initBits);
        // The library reads as many key bytes as the size says: it reads them from a
        // copy padded with zeros, never beyond the packet.
        uint8_t key[256] = {};
        // Fits the copy: the check above limits keyLength to 231, and key has 256 bytes.
        std::memcpy(key, packet + 24, keyLength);
        opened = helper->CryptoOpen(key, openSize, packet + 6, 128);
        // Wiped whether or not the key opened, and before any of the ways out below.
        Wipe(key, sizeof key);
    }
    if (!opened) {
        VX_LOG_AT(kProcessData, spdlog::level::debug, "SSI_CRYPTO: {} sending SSI_CRYPTO_NAK ",
                  name);
        SendCryptoResponse(ssi::SSI_CRYPTO_NAK);
        return;
    }
    // The old helper is shut down only now that its successor is ready. Done earlier, a refused
    // key would leave the session with no working helper.
    if (m_pCryptoHelper) m_pCryptoHelper->CryptoDeinitialize();
    m_pCryptoHelper = std::move(helper);
    VX_LOG_AT(kProcessData, spdlog::level::debug, "SSI_CRYPTO: {} sending SSI_CRYPTO_ACK ", name);
    SendCryptoResponse(ssi::SSI_CRYPTO_ACK);
}

// ---- Writer -------------------------------------------------------------------------------

bool CSSIScanner::WriteReport(const uint8_t* bytes, int32_t count) {
    // Sends count bytes over the serial port or the socket and returns once they are sent or the
    // write has failed. The lock keeps the packets of different threads from mixing; received
    // packets are not extracted while a write holds it.
    VX_LOG_INFO("Thread id = {} is waiting until get access to m_hcrWriteBufferAccess",
                GetCurrentThreadId());
    std::lock_guard lock(m_hcrWriteBufferAccess);
    VX_LOG_INFO("Access granted to m_hcrWriteBufferAccess");
    // The dump is built only when the log will take it, which spares the formatting on every
    // write.
    if (spdlog::default_logger_raw() != nullptr &&
        spdlog::default_logger_raw()->should_log(spdlog::level::info)) {
        std::string dump = "WriteFile :";
        const int32_t shown = std::min<int32_t>(count, GetRespPacketSize());
        for (int32_t i = 0; i < shown; ++i) {
            // Two hex digits, a blank and the closing zero fill the four characters exactly.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%2.2x ", bytes[i]);
            dump += hex;
        }
        VX_LOG_INFO("{}", dump);
    }
    // Without a device, or with nothing to send, the write counts as done. True is therefore no
    // proof that bytes went out.
    if (m_hDevHandle == nullptr || count <= 0) return true;
    if (m_bSerialPort) return WritePort(bytes, static_cast<uint32_t>(count));

    const SOCKET socket = Socket();
    WSAOVERLAPPED ov{};
    ov.hEvent = WSACreateEvent();
    const ULONGLONG start = GetTickCount64();
    const DWORD budget = gDWRegSSIWriteTimeout;
    const uint8_t* position = bytes;
    uint32_t remaining = static_cast<uint32_t>(count);
    bool result = true;
    // A send may take only part of the bytes. Each pass starts behind those already sent, until
    // none remain or one fails.
    while (remaining > 0 && result) {
        WSABUF buffer{remaining, reinterpret_cast<CHAR*>(const_cast<uint8_t*>(position))};
        DWORD sent = 0;
        if (WSASend(socket, &buffer, 1, &sent, 0, &ov, nullptr) == 0) {
            position += sent;
            remaining -= sent;
        } else if (WSAGetLastError() == WSA_IO_PENDING) {
            // One time-out for the whole write, however many passes it takes.
            const double elapsed =
                static_cast<double>(GetTickCount64() - start) / plat::time_scale();
            // With a budget of 1000 and 400 elapsed, this pass may wait 600. Once the budget is
            // spent it waits 0 and does not wrap round to a huge unsigned value.
            const DWORD left = elapsed >= budget ? 0 : budget - static_cast<DWORD>(elapsed);
            const WSAEVENT events[2] = {ov.hEvent, m_hExitReadThread};
            // Only the first event means the send is done. A time-out, a failed wait and the
            // reader's exit event all abandon the write.
            if (WSAWaitForMultipleEvents(2, events, FALSE, left, FALSE) != WSA_WAIT_EVENT_0) {
                VX_LOG_INFO("WRITE FILE Failed OR TIMED OUT!!! ....GetLastError = {} ",
                            WSAGetLastError());
                // Nothing of this write may go on once the writer has returned.
                CancelIoEx(reinterpret_cast<HANDLE>(socket), &ov);
                // Waits until the cancelled send has really ended. Until then the system may still
                // use ov and the caller's bytes, which are gone once this method returns.
                WSAGetOverlappedResult(socket, &ov, &sent, TRUE, nullptr);
                result = false;
            } else if (WSAGetOverlappedResult(socket, &ov, &sent, FALSE, nullptr)) {
                position += sent;
                remaining -= sent;
            } else {
                VX_LOG_DEBUG("WSASend failed with error: {}", WSAGetLastError());
                result = false;
            }
        } else {
            VX_LOG_DEBUG("WSASend failed with error: {}", WSAGetLastError());
            result = false;
        }
        // WSACreateEvent makes a manual-reset event. Left set, it would end the next pass's wait
        // before that send is complete.
        WSAResetEvent(ov.hEvent);
    }
    WSACloseEvent(ov.hEvent);
    return result;
}

bool CSSIScanner::SendSSIPacket(uint8_t opcode, const uint8_t* data, int32_t length, int32_t flag) {
    // A length outside the range is refused before a packet is built, so nothing is sent.
    if (length < 0 || length > static_cast<int32_t>(ssi::kMaxData)) return false;
    const ssi::Packet p = ssi::BuildPacket(opcode, ssi::kSourceHost, flag != 0 ? 0x01 : 0x00, data,
                                           static_cast<std::size_t>(length));
    return WriteReport(p.bytes.data(), static_cast<int32_t>(p.size));
}

bool CSSIScanner::SendCryptoResponse(uint8_t result) {
    // The length byte is 6 for a packet of 8 bytes, as it leaves out the checksum. The checksum
    // covers the first six bytes and is stored high byte first, so it can be filled in only after
    // result is in place.
    uint8_t reply[8] = {0x06, ssi::SSI_CRYPTO, 0x00, 0x00, 0x00, result, 0, 0};
    const uint16_t sum = ssi::Checksum(reply, 6);
    reply[6] = static_cast<uint8_t>(sum >> 8);
    reply[7] = static_cast<uint8_t>(sum & 0xFF);
    return WriteReport(reply, sizeof reply);
}

bool CSSIScanner::SendTransferDone() {
    return WriteReport(kTransferDone, sizeof kTransferDone);
}

// ---- Exchanges that wait for the scanner --------------------------------------------------

DWORD CSSIScanner::WaitForDeviceMutex() {
    // The mutex comes first, so WAIT_OBJECT_0 means the caller owns it and must release it. The
    // end of the reader thread gives the next value, without ownership: no answer could arrive any
    // more.
    const HANDLE waits[] = {m_hDevAccessMutex, m_hReaderEnded};
    return WaitForMultipleObjects(2, waits, FALSE, DEV_ACCESS_MUTEX_TIMEOUT);
}

// Sends a finished packet and waits for its acknowledgement. Returns TL_SUCCESS on an ACK and -10
// when a NAK, a time-out or a shutdown comes instead; the other codes tell of a failed write, an
// exception or trouble with the mutex.
int CSSIScanner::ProcessMERAKCmd(const uint8_t* packet) {
    VX_LOG_DEBUG("ProcessMERAKCmd:: Trying to get the ownership of m_hDevAccessMutex ");
    const DWORD wait = WaitForDeviceMutex();
    if (wait == WAIT_ABANDONED) {
        // The previous owner died holding it; this thread owns it now and gives it back.
        ReleaseMutex(m_hDevAccessMutex);
        return TL_ERR_CMD_FAILED;
    }
    // After a time-out or the end of the reader this thread does not own the mutex, so it leaves
    // without releasing it.
    if (wait != WAIT_OBJECT_0) return TL_ERR_CMD_FAILED;
    VX_LOG_DEBUG("ProcessMERAKCmd:: Acquired the ownership of m_hDevAccessMutex");
    int result = -10;
    try {
        uint8_t local[ssi::kMaxPacket];
        // Copies kMaxPacket bytes whatever the packet's own length, so the caller's buffer must be
        // at least that large.
        std::memcpy(local, packet, sizeof local);
        // An answer left over from an earlier exchange must not count for this one.
        ResetEvent(m_hDIOAckNackEvent);
        if (!WriteReport(local, local[0] + 2)) {
            VX_LOG_DEBUG("ProcessMERAKCmd:: WriteReport returns FAILED.");
            result = TL_ERR_CMD_FAILED;
        } else {
            VX_LOG_DEBUG("ProcessMERAKCmd:: WriteReport returns TRUE. Waiting for ACK. ");
            // WriteReport has given up its lock by now. The wait must stay outside it, because the
            // reader thread needs that lock to dispatch the very ACK awaited here.
            const HANDLE events[3] = {m_hDIOAckNackEvent, m_hDIOReadExit, m_hReaderEnded};
            bool acked = false;
            if (WaitForMultipleObjects(3, events, FALSE, SSI_ACK_TIMEOUT) == WAIT_OBJECT_0) {
                // A NAK sets the same event, so the opcode decides.
                acked = m_LastAckNak[1] == ssi::SSI_ACK;
                ResetEvent(m_hDIOAckNackEvent);
            }
            if (acked) {
                VX_LOG_DEBUG("ProcessMERAKCmd:: ACK received ");
                result = TL_SUCCESS;
            } else {
                VX_LOG_DEBUG("ProcessMERAKCmd:: ACK Did not receive ");
            }
        }
    } catch (...) {
        // The exception is caught here so that control still reaches the release of the mutex
        // below.
        result = TL_ERR_CMD_FAILED;
    }
    VX_LOG_DEBUG("ProcessMERAKCmd:: ReleaseMutex m_hDevAccessMutex");
    if (!ReleaseMutex(m_hDevAccessMutex)) {
        VX_LOG_DEBUG("ProcessMERAKCmd:: ReleaseMutex m_hDevAccessMutex Failed. Error = {}",
                     GetLastError());
        // This code replaces the result of the exchange, even a success.
        return TL_ERR_MUTEX_RELEASE;
    }
    return result;
}

bool CSSIScanner::ProcessDIOCmd(const uint8_t* packet, uint16_t length, uint8_t* response,
                                uint16_t* responseLength) {
    // The only way out that leaves *responseLength as it was; the others set it to the bytes
    // stored in response, or to 0.
    if (packet == nullptr || length == 0) return false;
    if (length > ssi::kMaxData) {
        // One SSI packet carries at most this much; a request is never split.
        VX_LOG_ERROR("ProcessDIOCmd: management packet of {} bytes does not fit one SSI packet",
                     length);
        *responseLength = 0;
        return false;
    }
    const ssi::Packet p = ssi::BuildPacket(ssi::SSI_RMD_DATA, ssi::kSourceHost, 0, packet, length);
    VX_LOG_DEBUG("ProcessDIOCmd: Writing report to device");
    if (!WriteReport(p.bytes.data(), static_cast<int32_t>(p.size))) {
        *responseLength = 0;
        return false;
    }
    // On entry *responseLength holds the size of the response buffer. It is saved here because the
    // same variable carries the result back.
    const uint16_t capacity = *responseLength;
    const HANDLE events[3] = {m_hDIORespEvent, m_hDIOReadExit, m_hReaderEnded};
    const DWORD wait = WaitForMultipleObjects(3, events, FALSE, DIO_RESPONSE_TIMEOUT);
    // ProcessRMDData stores the response before it sets this event. The other two events end the
    // wait early when the exchange is called off or the reader is gone.
    if (wait == WAIT_OBJECT_0) {
        uint32_t k = 0;
        {
            std::lock_guard lock(m_mtxRmdResponse);
            k = std::min<uint32_t>(m_cbDIORespBuff.get_countUsed(), capacity);
            if (k > 0) m_cbDIORespBuff.Read(response, k);
        }
        ResetEvent(m_hDIORespEvent);
        *responseLength = static_cast<uint16_t>(k);
        // An event with nothing in the buffer counts as a failure.
        return k > 0;
    }
    if (wait == WAIT_TIMEOUT) {
        VX_LOG_AT(kGetDIOResponse, spdlog::level::debug, "Get DIO RESPONSE TIMED OUT!!! .... ");
    }
    *responseLength = 0;
    return false;
}

bool CSSIScanner::WaitForBulkPauseResponse(DWORD timeoutMs, HANDLE stop) {
    const HANDLE waits[] = {m_hBulkPauseRespEvent, stop};
    // stop may be null. The count is then 1 and the second handle is not looked at.
    const DWORD wait = WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, timeoutMs);
    if (wait == WAIT_TIMEOUT) {
        VX_LOG_ERROR("Get Bulk Pause RESPONSE TIMED OUT!!! .... ");
        return false;
    }
    if (wait != WAIT_OBJECT_0) return false;
    uint32_t total = 0, available = 0;
    {
        // ProcessData fills m_BulkPauseResp under this lock, so the length and both counts come
        // from the same packet.
        std::lock_guard lock(m_hcrWriteBufferAccess);
        // The two counts need a packet of 12 bytes; a shorter one carries none.
        if (m_BulkPauseResp[0] < 12) {
            VX_LOG_ERROR("SSI_BT_BULK_PAUSE: packet of {} bytes carries no counts",
                         m_BulkPauseResp[0]);
            return false;
        }
        total = ReadBE32(m_BulkPauseResp + 4);
        available = ReadBE32(m_BulkPauseResp + 8);
    }
    // What was sent but is not yet in total still takes up room at the scanner. With 5000 bytes
    // sent, a total of 3000 and 4096 available, 2000 are on their way and 2096 may follow.
    m_canSendToHost = static_cast<int32_t>(total + available - m_bytesSentOverBulk);
    VX_LOG_INFO("SSI_BT_BULK_PAUSE: available({}) - (bytesSentOverBulk({}) - totalRecived({}))",
                static_cast<int32_t>(available), static_cast<int32_t>(m_bytesSentOverBulk),
                static_cast<int32_t>(total));
    VX_LOG_INFO("SSI_BT_BULK_PAUSE: canSendToHost = {}", m_canSendToHost);
    // Cleared so that the next wait lasts until a new reply arrives.
    ResetEvent(m_hBulkPauseRespEvent);
    return true;
}

int CSSIScanner::SetupScannerForEvents() {
    // A second route for the shared setup routine: it calls SendCommand on this object directly,
    // without going through DeviceExchange.
    const ManagementExchange direct = [this](const RMDRequest* request, CommandResponse* reply) {
        return SendCommand(*request, reply);
    };
    // Supervisor mode goes through the export: under the command lock, resent once.
    return ::SetupScannerForEvents(DeviceExchange(DeviceHandleValue()), direct);
}
