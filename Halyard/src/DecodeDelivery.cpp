// The road of a barcode through CSSIScanner: decode data in SSI_DECODE_DATA packets, in
// multi-packet transfers and in the management events of the scanners cascaded behind
// it, assembled into one DecodeDataRecord each, and handed to the scanner's gate
// (DecodeGate.h), which decides what becomes of it; posting a decode under its reader's
// identity is here.
//
// Sizes. A record holds 8,192 bytes of barcode data. A label up to that arrives whole,
// whatever room its code type and item heads take; a longer one is cut to its first
// 8,192 bytes with a log line. Nothing that was acknowledged is dropped for its size.
#include <algorithm>
#include <cstring>

#include "HalyardGlobals.h"
#include "ImageStream.h"
#include "SSIPacket.h"
#include "SSIScanner.h"
#include "platform/user.h"
#include "vx_log.h"

namespace {

constexpr const char* kProcessData = "CSSIScanner::ProcessData";
constexpr const char* kRSMEvent = "CSSIScanner::ProcessRSMEvent";
constexpr uint8_t kNakData = 1;

uint16_t BigEndian16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t BigEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool IsSizedItem(uint8_t type) {
    return type == 0x01 || type == 0x02 || type == 0x05 || type == 0x06 || type == 0x07;
}

// Puts the decode data into the record's Bluetooth form as one barcode-data item.
void PackAsItem(DecodeDataRecord* rec, const uint8_t* data, uint32_t count) {
    const uint32_t n = std::min<uint32_t>(count, DECODE_DATA_SIZE - 3);
    rec->PackedData[0] = 0x01;
    rec->PackedData[1] = static_cast<uint8_t>(n >> 8);
    rec->PackedData[2] = static_cast<uint8_t>(n & 0xFF);
    if (n > 0) std::memcpy(rec->PackedData + 3, data, n);
    rec->wPackedLength = static_cast<uint16_t>(n + 3);
}

void LogCut() {
    VX_LOG_AT(kProcessData, spdlog::level::warn,
              "Decode data longer than {} bytes. Cut to its first {} bytes", DECODE_DATA_SIZE,
              DECODE_DATA_SIZE);
}

// The child in slot digit ('1'..'8') of node, or null when it holds no scanner.
const PnPDeviceInfo* Child(const PnPDeviceInfo* node, uint8_t digit) {
    if (node->bHasCascadedDevices == 0 || node->pCascadedDevices == nullptr) return nullptr;
    const PnPDeviceInfo* child = &node->pCascadedDevices[digit - '1'];
    return child->bPresent == 1 ? child : nullptr;
}

}  // namespace

// ---- What becomes of a decode ---------------------------------------------------------

bool CSSIScanner::DeliverDecode(DecodeDataRecord* rec, const DecodeSender& from) {
    return m_Gate.Deliver(rec, from);
}

PostedIdentity CSSIScanner::ResolveSender(const DecodeSender& from, bool* known) {
    std::lock_guard lock(m_crsCascadedDevices);
    const PnPDeviceInfo* node = &m_DevInfo;
    *known = true;
    if (from.hopCount > 0) {
        // The levels on the way; a level the tree lacks is stepped over.
        for (uint8_t k = 0; k + 1 < from.hopCount; ++k) {
            if (const PnPDeviceInfo* next = Child(node, from.hops[k])) node = next;
        }
        if (const PnPDeviceInfo* last = Child(node, from.hops[from.hopCount - 1]))
            node = last;
        else
            *known = false;
    }
    PostedIdentity id = CHIDScanner::IdentityOf(*node);
    // The service knows the scanner itself by its own handle.
    if (node == &m_DevInfo) id.hDevice = DeviceHandleValue();
    return id;
}

bool CSSIScanner::PostAsReadBy(DecodeDataRecord* rec, const DecodeSender& from, bool held) {
    bool known = true;
    const PostedIdentity by = ResolveSender(from, &known);
    if (!from.event) {
        // The scanner's own decode keeps the device type it was built with.
        CopyFixedString(rec->Identity.ModelNumber, by.identity.ModelNumber);
        CopyFixedString(rec->Identity.SerialNumber, by.identity.SerialNumber);
        CopyFixedString(rec->Identity.GUID, by.identity.GUID);
    } else {
        // Whoever read it is not in the tree: crediting it to a scanner on its way would
        // name one that did not read it.
        if (!known) return false;
        rec->Identity = by.identity;
        VX_LOG_AT(kRSMEvent, spdlog::level::info,
                  "Received event RMD_EVENT_TAG_DECODE_DATA from Scanner S/N {} Model = {}",
                  by.identity.SerialNumber, by.identity.ModelNumber);
    }
    if (held) {
        VX_LOG_INFO("Sending pending decode data events to Vellicor layer");
    } else if (!from.event) {
        VX_LOG_AT(kProcessData, spdlog::level::info,
                  "Device is ready. Posting decode data to Vellicor layer");
    }
    PostDecode(rec, by.hDevice);
    return true;
}

void CSSIScanner::PostDecode(DecodeDataRecord* rec, uint64_t deviceHandle) {
    // A decode without barcode data is no barcode: nothing is posted for it.
    if (rec->nDataLength == 0) {
        VX_LOG_AT(kProcessData, spdlog::level::warn,
                  "Decode data without barcode data (code type {}). Not posted", rec->wCodeType);
        GlobalFree(rec);
        return;
    }
    if (!PostMessageA(ghServiceWnd, WM_DECODE, reinterpret_cast<WPARAM>(rec),
                      static_cast<LPARAM>(deviceHandle))) {
        VX_LOG_ERROR("Posting WM_DECODE failed. Error = {}. The decode is dropped", GetLastError());
        GlobalFree(rec);
    }
}

// ---- The decode being received ----------------------------------------------------------

bool CSSIScanner::IsPlainLayoutModel() {
    std::lock_guard lock(m_crsCascadedDevices);
    return std::strncmp(m_DevInfo.ModelNumber, KT5900_MODEL, sizeof m_DevInfo.ModelNumber) == 0;
}

void CSSIScanner::AppendDecodeBytes(const uint8_t* bytes, uint32_t count) {
    const uint32_t room = std::min(count, m_cbDecodeDataBuff.get_countFree());
    if (room < count) m_bDecodeOverflow = true;
    m_cbDecodeDataBuff.Write(bytes, room);
}

void CSSIScanner::AppendRawPacket(const uint8_t* packet) {
    // The raw form keeps the decode's first packets when they do not all fit.
    if (packet[0] <= m_cbDecodeRawBuff.get_countFree()) m_cbDecodeRawBuff.Write(packet, packet[0]);
}

void CSSIScanner::DiscardDecode() {
    m_cbDecodeDataBuff.Consume(m_cbDecodeDataBuff.get_countUsed());
    m_cbDecodeRawBuff.Consume(m_cbDecodeRawBuff.get_countUsed());
    m_bDecodeStarted = false;
    m_bDecodeOverflow = false;
    m_wDecodeCodeType = 0;
}

DecodeDataRecord* CSSIScanner::BuildDecodeRecord(bool itemLayout, bool codeTypeFromRing) {
    auto* rec = static_cast<DecodeDataRecord*>(GlobalAlloc(GPTR, sizeof(DecodeDataRecord)));
    if (rec == nullptr) return nullptr;
    {
        std::lock_guard lock(m_crsCascadedDevices);
        rec->Identity = CHIDScanner::IdentityOf(m_DevInfo).identity;
    }
    rec->Identity.byDevType = DEVTYPE_DIRECT;
    rec->nStatus = DECODE_STATUS_VALID;
    rec->nRawLength = m_cbDecodeRawBuff.Read(rec->RawData, DECODE_DATA_SIZE);
    if (codeTypeFromRing) {
        uint8_t codeType = 0;
        m_cbDecodeDataBuff.Read(&codeType, 1);
        rec->wCodeType = codeType;
    } else {
        rec->wCodeType = m_wDecodeCodeType;
    }
    const uint32_t payload = m_cbDecodeDataBuff.get_countUsed();
    rec->wPackedLength = static_cast<uint16_t>(
        m_cbDecodeDataBuff.Peek(rec->PackedData, std::min<uint32_t>(payload, DECODE_DATA_SIZE)));
    bool cut = m_bDecodeOverflow;
    if (itemLayout) {
        rec->nDataLength = payload;
        cut = ExtractDecodeData(rec) || cut;
    } else {
        rec->nDataLength = m_cbDecodeDataBuff.Read(rec->Data, DECODE_DATA_SIZE);
        cut = m_cbDecodeDataBuff.Consume(m_cbDecodeDataBuff.get_countUsed()) > 0 || cut;
        PackAsItem(rec, rec->Data, rec->nDataLength);
    }
    if (cut) LogCut();
    return rec;
}

bool CSSIScanner::ExtractDecodeData(DecodeDataRecord* rec) {
    const uint32_t declared = rec->nDataLength;
    if (declared == 0) return false;
    uint32_t counted = 0;
    uint32_t copied = 0;
    bool cut = false;
    while (counted < declared) {
        uint8_t type = 0;
        if (m_cbDecodeDataBuff.Read(&type, 1) == 0) break;
        if (type == 0xC0) {
            m_cbDecodeDataBuff.Read(&type, 1);
            counted += 2;
        } else if (IsSizedItem(type)) {
            uint8_t size[2];
            if (m_cbDecodeDataBuff.Read(size, 2) < 2) break;
            const uint32_t n = BigEndian16(size);
            counted += n + 3;
            uint32_t rest = n;
            if (type == 0x01) {
                // Only bytes that were read, and no more than the data area holds.
                const uint32_t room = static_cast<uint32_t>(DECODE_DATA_SIZE) - copied;
                const uint32_t got = m_cbDecodeDataBuff.Read(rec->Data + copied, std::min(n, room));
                copied += got;
                rest -= got;
                if (m_cbDecodeDataBuff.Consume(rest) > 0) cut = true;
            } else {
                m_cbDecodeDataBuff.Consume(rest);
            }
        } else {
            m_cbDecodeDataBuff.Consume(declared - counted - 1);
            break;
        }
    }
    rec->nDataLength = copied;
    return cut;
}

// ---- SSI_DECODE_DATA ------------------------------------------------------------------

void CSSIScanner::ProcessDecodeData(const uint8_t* packet) {
    const uint8_t length = packet[0];
    VX_LOG_AT(kProcessData, spdlog::level::debug, "SSI Decode data received... Thread id = {}",
              GetCurrentThreadId());
    if (length < 5) {
        VX_LOG_AT(kProcessData, spdlog::level::err,
                  "SSI_DECODE_DATA without its code type. Refused");
        SendSSIPacket(ssi::SSI_NAK, &kNakData, 1, 0);
        return;
    }
    const bool plainLayout = IsPlainLayoutModel();
    if (plainLayout) SendSSIPacket(ssi::SSI_ACK, nullptr, 0, 0);
    const uint8_t* piece = packet + 5;
    uint32_t pieceLength = length - 5u;
    if (packet[3] & ssi::kStatusEncrypted) {
        const uint8_t* plain = nullptr;
        if (m_pCryptoHelper)
            plain = m_pCryptoHelper->CryptoDecrypt(piece, pieceLength, &pieceLength);
        if (plain == nullptr) {
            if (m_pCryptoHelper) {
                VX_LOG_AT(kProcessData, spdlog::level::err,
                          "SSI_DECODE_DATA cannot be decrypted. The decode is dropped");
            } else {
                VX_LOG_AT(kProcessData, spdlog::level::err,
                          "SSI_DECODE_DATA encrypted before any key exchange. The decode is "
                          "dropped");
            }
            DiscardDecode();
            SendSSIPacket(ssi::SSI_NAK, &kNakData, 1, 0);
            return;
        }
        piece = plain;
    }
    VX_LOG_AT(kProcessData, spdlog::level::debug,
              "SSI_DECODE_DATA Encrypted data size ={}. Decrypted data size = {} ", length - 5,
              pieceLength);
    if (!m_bDecodeStarted) {
        m_bDecodeStarted = true;
        m_bDecodeOverflow = false;
        m_wDecodeCodeType = packet[4];
    }
    AppendDecodeBytes(piece, pieceLength);
    AppendRawPacket(packet);
    if (packet[3] & ssi::kStatusMoreFollows) {
        VX_LOG_AT(kProcessData, spdlog::level::debug, "This is a intermediate packet");
        return;
    }
    bool delivered = true;
    if (DecodeDataRecord* rec = BuildDecodeRecord(!plainLayout, false))
        delivered = DeliverDecode(rec, DecodeSender{});
    DiscardDecode();
    if (!delivered) {
        SendSSIPacket(ssi::SSI_NAK, &kNakData, 1, 0);
        return;
    }
    SendSSIPacket(ssi::SSI_ACK, nullptr, 0, 0);
    SendTransferDone();
}

// ---- SSI_MULTI_PACKET -----------------------------------------------------------------

void CSSIScanner::ProcessMultiPacket(const uint8_t* packet) {
    const uint8_t length = packet[0];
    VX_LOG_AT(kProcessData, spdlog::level::debug,
              "=============== SSI Multi-packet Data ====================");
    if (length < 5) {
        VX_LOG_AT(kProcessData, spdlog::level::err, "SSI_MULTI_PACKET without a packet number");
        SendSSIPacket(ssi::SSI_NAK, &kNakData, 1, 0);
        return;
    }
    MultiPacket& mp = m_MultiPacket;
    const uint8_t byte4 = packet[4];
    const uint32_t number = mp.active && mp.lastNumber >= 255 ? mp.lastNumber + 1 : byte4;
    VX_LOG_AT(kProcessData, spdlog::level::debug,
              "SSI Multi-packet Data: Packet number {} has received", number);
    const bool first = number == 0;
    const uint8_t payloadType = first && length >= 6 ? packet[5] : mp.payloadType;
    uint32_t headerSize = first ? 10 : 5;
    if (first && length < (payloadType == ssi::SSI_DECODE_DATA ? 11 : 10)) {
        VX_LOG_AT(kProcessData, spdlog::level::err,
                  "SSI_MULTI_PACKET first packet of {} bytes. Refused", length);
        SendSSIPacket(ssi::SSI_NAK, &kNakData, 1, 0);
        return;
    }
    if (!first && !mp.active) {
        VX_LOG_AT(kProcessData, spdlog::level::err,
                  "SSI_MULTI_PACKET packet {} outside a transfer. Refused", number);
        SendSSIPacket(ssi::SSI_NAK, &kNakData, 1, 0);
        return;
    }
    const bool splitCodeType = first && payloadType == ssi::SSI_DECODE_DATA;
    const uint8_t* chunk = packet + headerSize + (splitCodeType ? 1 : 0);
    uint32_t chunkSize = length - headerSize - (splitCodeType ? 1u : 0u);

    // Decrypt before anything changes: a packet that cannot be decrypted leaves the
    // transfer as it was, and the scanner sends it again.
    const uint8_t* plain = chunk;
    uint32_t plainCount = chunkSize;
    if (packet[2] & ssi::kSourceEncrypted) {
        plain = m_pCryptoHelper ? m_pCryptoHelper->CryptoDecrypt(chunk, chunkSize, &plainCount)
                                : nullptr;
        if (plain == nullptr) {
            if (m_pCryptoHelper) {
                VX_LOG_AT(kProcessData, spdlog::level::err,
                          "SSI_MULTI_PACKET packet {} cannot be decrypted", number);
            } else {
                VX_LOG_AT(kProcessData, spdlog::level::err,
                          "SSI_MULTI_PACKET packet {} encrypted before any key exchange", number);
            }
            SendSSIPacket(ssi::SSI_NAK, &kNakData, 1, 0);
            return;
        }
        VX_LOG_AT(kProcessData, spdlog::level::debug,
                  "SSI_MULTI_PACKET Encrypted data length = {} unencrypted data length = {}",
                  chunkSize, plainCount);
    } else {
        VX_LOG_AT(kProcessData, spdlog::level::debug,
                  "SSI_MULTI_PACKET Unencrypted data length = {}", chunkSize);
    }

    if (first) {
        if (mp.active) {
            VX_LOG_AT(kProcessData, spdlog::level::warn,
                      "SSI_MULTI_PACKET transfer restarted; {} of {} bytes were received",
                      mp.received, mp.payloadSize);
        }
        DiscardDecode();
        mp.active = true;
        mp.payloadType = payloadType;
        mp.received = 0;
        mp.payloadSize = BigEndian32(packet + 6);
        VX_LOG_AT(kProcessData, spdlog::level::debug, "SSI Multi-packet Data: Payload size = {}",
                  mp.payloadSize);
        if (packet[2] & ssi::kSourceEncrypted) {
            mp.payloadSize = (mp.payloadSize + 15u) & ~15u;
            VX_LOG_AT(kProcessData, spdlog::level::debug,
                      "SSI Multi-packet Data: Encrypted packets. Rounded Payload size = {}",
                      mp.payloadSize);
        }
        VX_LOG_AT(kProcessData, spdlog::level::debug,
                  "SSI Multi-packet Data: Payload size in first packet = {}", length - 10);
        mp.received += length - 10u;
        if (payloadType == ssi::SSI_IMAGE_DATA) m_pImageHandler->BeginImage();
        if (splitCodeType) {
            m_bDecodeStarted = true;
            m_cbDecodeDataBuff.Write(packet + 10);
        }
    } else {
        VX_LOG_AT(kProcessData, spdlog::level::debug,
                  "SSI Multi-packet Data: Payload size in intermediate packet = {}", length - 5);
        mp.received += length - 5u;
    }
    VX_LOG_AT(kProcessData, spdlog::level::debug, "SSI Multi-packet Data: {}/{} received",
              mp.received, mp.payloadSize);
    if (mp.payloadType == ssi::SSI_DECODE_DATA) AppendRawPacket(packet);
    if (mp.payloadType == ssi::SSI_IMAGE_DATA) {
        VX_LOG_AT(kProcessData, spdlog::level::debug, "SSI_MULTI_PACKET Payload type Image");
        m_pImageHandler->InterpretImgPacket(plain, plainCount);
    } else {
        VX_LOG_AT(kProcessData, spdlog::level::debug, "SSI_MULTI_PACKET Payload type Decode data");
        AppendDecodeBytes(plain, plainCount);
    }
    VX_LOG_AT(kProcessData, spdlog::level::debug,
              "SSI Multi-packet Data: Sending SSI_MULTI_PACKET_ACK for {}", number);
    const ssi::Packet ack = ssi::BuildPacket(ssi::SSI_MULTI_PACKET_ACK, 0x00, byte4, nullptr, 0);
    WriteReport(ack.bytes.data(), static_cast<int32_t>(ack.size));
    mp.lastNumber = number;

    if (mp.received >= mp.payloadSize) FinishMultiPacket();
    VX_LOG_AT(kProcessData, spdlog::level::debug, "SSI_MULTI_PACKET completed");
}

// The transfer has its announced size: a decode is delivered, an image was handed on as
// it came; the scanner is told, and the transfer's state is cleared.
void CSSIScanner::FinishMultiPacket() {
    MultiPacket& mp = m_MultiPacket;
    bool delivered = true;
    if (mp.payloadType == ssi::SSI_IMAGE_DATA) {
        VX_LOG_AT(kProcessData, spdlog::level::debug,
                  "SSI_MULTI_PACKET Payload type Image completed");
    } else {
        VX_LOG_AT(kProcessData, spdlog::level::debug,
                  "SSI_MULTI_PACKET Payload type Decode data completed");
        if (DecodeDataRecord* rec = BuildDecodeRecord(true, true)) {
            VX_LOG_AT(kProcessData, spdlog::level::debug,
                      "SSI_MULTI_PACKET Sending WM_DECODE to Vellicor layer");
            delivered = DeliverDecode(rec, DecodeSender{});
        }
    }
    // A decode the queue refused is not reported done.
    if (delivered)
        SendTransferDone();
    else
        SendSSIPacket(ssi::SSI_NAK, &kNakData, 1, 0);
    mp.lastNumber = 0;
    mp.active = false;
    DiscardDecode();
}

// ---- Decode data events of cascaded scanners ----------------------------------------------

void CSSIScanner::ProcessDecodeEvent(const uint8_t* event, uint32_t tag, uint32_t avail,
                                     const DecodeSender& from) {
    const uint32_t levels = event[8];
    const int32_t fragment = static_cast<int32_t>(event[1]) - static_cast<int32_t>(levels) - 20;
    if (tag + 8 > avail) {
        VX_LOG_AT(kRSMEvent, spdlog::level::err, "Decode data event too short. Dropped");
        return;
    }
    const uint32_t total = BigEndian16(event + tag + 4);
    const uint32_t offset = BigEndian16(event + tag + 6);
    if (fragment < 0 || tag + 8 + static_cast<uint32_t>(fragment) > avail || total < 1 ||
        offset + static_cast<uint32_t>(fragment) > total) {
        VX_LOG_AT(kRSMEvent, spdlog::level::err,
                  "Decode data fragment of {} bytes at {} of {}. Dropped", fragment, offset, total);
        return;
    }
    if (offset == 0) {
        m_nRSMEventDataLen = 0;
        std::memset(m_byRSMEventData, 0, sizeof m_byRSMEventData);
    }
    // The code type and the first bytes of the data are kept; the rest is counted.
    if (offset < sizeof m_byRSMEventData) {
        const std::size_t kept = std::min<std::size_t>(static_cast<uint32_t>(fragment),
                                                       sizeof m_byRSMEventData - offset);
        std::memcpy(m_byRSMEventData + offset, event + tag + 8, kept);
    }
    m_nRSMEventDataLen += fragment;
    if (m_nRSMEventDataLen != static_cast<int32_t>(total)) return;
    auto* rec = static_cast<DecodeDataRecord*>(GlobalAlloc(GPTR, sizeof(DecodeDataRecord)));
    if (rec == nullptr) return;
    const uint32_t data = std::min<uint32_t>(total - 1, DECODE_DATA_SIZE);
    if (total - 1 > data) LogCut();
    rec->wCodeType = m_byRSMEventData[0];
    rec->nDataLength = data;
    std::memcpy(rec->Data, m_byRSMEventData + 1, data);
    rec->nRawLength = data;
    std::memcpy(rec->RawData, m_byRSMEventData + 1, data);
    PackAsItem(rec, m_byRSMEventData + 1, data);
    rec->nStatus = DECODE_STATUS_VALID;
    DeliverDecode(rec, from);
}
