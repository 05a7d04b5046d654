#include "RMDProtocol.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Attribute.h"
#include "Scanner.h"
#include "platform/kernel.h"
#include "vx_log.h"

namespace {

// Rounds of RMD_GETOFFSET_CMD for one value: a value holds at most 65,535 elements and
// every round brings at least one, but a scanner that brings too little is cut off.
constexpr int kMaxContinuations = 600;

// Where the packet ends: its length field, bounded by what was received.
std::size_t PacketEnd(const uint8_t* reply, std::size_t received) {
    if (received < RMD_HEADER_SIZE) return received;
    return std::min<std::size_t>(received, ReadBE16(reply));
}

bool EndsWithMarker(const uint8_t* reply, std::size_t end) {
    return end >= 2 && reply[end - 2] == 0xFF && reply[end - 1] == 0xFF;
}

void TakeOpcodeAndStatus(CommandResponse* response, const std::vector<uint8_t>& reply) {
    response->nReplyCode = reply[2];
    response->nStatus = reply[3];
}

// Held length of a text or array item.
std::size_t HeldCount(const AttributeEntry& item) {
    if (item.vValue.vt == VT_BSTR) return SysStringLen(item.vValue.bstrVal);
    if (item.vValue.vt == (VT_ARRAY | VT_UI1) && item.vValue.parray != nullptr) {
        LONG upper = -1;
        SafeArrayGetUBound(item.vValue.parray, 1, &upper);
        return static_cast<std::size_t>(upper + 1);
    }
    return 0;
}

// The serial number a scanner reports when its own is not set ("XXX..."): the USB
// serial number, cut at the first ' ', 'R', 'e' or 'v' and to 36 characters.
std::string SubstituteSerial(const std::string& usbSerial) {
    std::string s = usbSerial.substr(0, usbSerial.find_first_of(" Rev"));
    if (s.size() > 36) s.resize(36);
    return s;
}

// Element bytes of an array item to send: the low byte of each element.
bool ArrayBytes(const VARIANT& value, std::vector<uint8_t>* out) {
    SAFEARRAY* array = value.parray;
    if (array == nullptr) return false;
    LONG lower = 0, upper = -1;
    if (FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
        FAILED(SafeArrayGetUBound(array, 1, &upper)))
        return false;
    const std::size_t count = static_cast<std::size_t>(upper - lower + 1);
    const UINT width = SafeArrayGetElemsize(array);
    void* data = nullptr;
    if (width == 0 || FAILED(SafeArrayAccessData(array, &data))) return false;
    out->resize(count);
    for (std::size_t i = 0; i < count; ++i) (*out)[i] = static_cast<uint8_t*>(data)[i * width];
    SafeArrayUnaccessData(array);
    return true;
}

// The VARIANT of an item must be of the type its letter travels as.
bool ItemValueMatches(const AttributeEntry& item) {
    const VARTYPE vt = item.vValue.vt;
    if (item.cType == 'A') {
        return (vt & VT_ARRAY) != 0 && item.vValue.parray != nullptr && (vt & ~VT_ARRAY) != VT_I2 &&
               (vt & ~VT_ARRAY) != VT_EMPTY;
    }
    const VARTYPE expected = VarTypeOfLetter(item.cType);
    return expected != VT_EMPTY && vt == expected;
}

std::size_t ScalarSize(char letter) {
    switch (letter) {
        case 'B':
        case 'C':
        case 'c':
        case 'F':
        case 'X':
            return 5;
        case 'I':
        case 'i':
        case 'W':
            return 6;
        case 'D':
        case 'L':
        case 'l':
            return 8;
        default:
            return 0;
    }
}

}  // namespace

bool CRMDProtocol::Exchange(CScanner* scanner, const uint8_t* request, uint16_t length,
                            uint8_t* reply, uint16_t capacity, uint16_t* replyLength) {
    *replyLength = 0;
    std::memset(reply, 0, capacity);
    scanner->FlushDIO();
    uint16_t n = capacity;
    const bool ok = scanner->ProcessInterfaceCmd(request, length, reply, &n);
    if (!ok || n == 0 || n > capacity) return false;
    *replyLength = n;
    return true;
}

void CRMDProtocol::MarkDuplicateAttribs(std::vector<uint16_t>& numbers) {
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (numbers[i] == 0xFFFF) continue;
        for (std::size_t j = i + 1; j < numbers.size(); ++j) {
            if (numbers[j] == numbers[i]) numbers[j] = 0xFFFF;
        }
    }
}

// ---- Records ---------------------------------------------------------------------------

CRMDProtocol::Parsed CRMDProtocol::PopulateAttribute(const uint8_t* reply, std::size_t at,
                                                     std::size_t end, AttributeEntry* item) {
    Parsed r;
    if (at + 4 > end) return r;
    const uint16_t number = ReadBE16(reply + at);
    const char letter = static_cast<char>(reply[at + 2]);
    const uint8_t property = reply[at + 3];
    // A record of the attribute the item holds a text or an array of continues it.
    const bool continuing = item->wAttribNum == static_cast<int16_t>(number) &&
                            (item->vValue.vt == VT_BSTR || item->vValue.vt == (VT_ARRAY | VT_UI1));

    auto scalar = [&](std::size_t width) -> bool {
        if (at + 4 + width > end) return false;
        VariantClear(&item->vValue);
        r.consumed = 4 + width;
        r.yield = width;
        return true;
    };
    switch (letter) {
        case 'B':
            if (!scalar(1)) return r;
            item->vValue.vt = VT_UI1;
            item->vValue.bVal = reply[at + 4];
            break;
        case 'C':
            if (!scalar(1)) return r;
            item->vValue.vt = VT_I1;
            item->vValue.cVal = static_cast<CHAR>(reply[at + 4]);
            break;
        case 'F':
            if (!scalar(1)) return r;
            item->vValue.vt = VT_BOOL;
            item->vValue.boolVal = reply[at + 4] != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case 'I':
            if (!scalar(2)) return r;
            item->vValue.vt = VT_I2;
            item->vValue.iVal = static_cast<SHORT>(ReadBE16(reply + at + 4));
            break;
        case 'W':
            if (!scalar(2)) return r;
            item->vValue.vt = VT_UI2;
            item->vValue.uiVal = ReadBE16(reply + at + 4);
            break;
        case 'D':
            if (!scalar(4)) return r;
            item->vValue.vt = VT_UI4;
            item->vValue.ulVal = ReadBE32(reply + at + 4);
            break;
        case 'L':
            if (!scalar(4)) return r;
            item->vValue.vt = VT_I4;
            item->vValue.lVal = static_cast<LONG>(ReadBE32(reply + at + 4));
            break;
        case 'S': {
            if (at + 8 > end) return r;
            r.total = ReadBE16(reply + at + 4);
            const std::size_t first = at + 8;
            const uint8_t* nul =
                static_cast<const uint8_t*>(std::memchr(reply + first, 0, end - first));
            std::size_t chars =
                nul != nullptr ? static_cast<std::size_t>(nul - (reply + first)) : end - first;
            // A marker that ends the reply is no text.
            if (nul == nullptr && chars >= 2 && EndsWithMarker(reply, end)) chars -= 2;
            std::size_t taken = chars;
            if (chars > RMD_MAX_STRING_LEN_IN_SINGLE_PACKET) {
                taken = RMD_MAX_STRING_LEN_IN_SINGLE_PACKET;
                VX_LOG_DEBUG(
                    continuing
                        ? "CRMDProtocol::PopulateAttribute: Attribute value of Continuation packet "
                          "exceeds the MAX. So get first RMD_MAX_STRING_LEN_IN_SINGLE_PACKET of "
                          "bytes."
                        : "CRMDProtocol::PopulateAttribute: Attribute value exceeds the MAX. So "
                          "get first RMD_MAX_STRING_LEN_IN_SINGLE_PACKET of bytes.");
            } else if (!continuing) {
                VX_LOG_DEBUG(
                    "CRMDProtocol::PopulateAttribute:Attribute value does not exceed the MAX. So "
                    "take the value as it is");
            }
            std::string text(reinterpret_cast<const char*>(reply + first), taken);
            // Characters of the value the scanner has sent so far (the cursor and the
            // continuation follow them, also when the value is replaced below).
            std::size_t held = taken;
            if (continuing) {
                VX_LOG_DEBUG("CRMDProtocol::PopulateAttribute:Continuation packet received ");
                text = BytesFromBstr(item->vValue.bstrVal) + text;
                held = text.size();
            } else if (number == static_cast<uint16_t>(ATTR_SERIAL_NUMBER) &&
                       std::count(text.begin(), text.end(), 'X') > 2 && ContextDepth() == 0) {
                CScanner* scanner = Scanner();
                if (scanner != nullptr) text = SubstituteSerial(scanner->GetUsbSerialNumber());
            }
            BSTR value = BstrFromBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
            if (value == nullptr) return r;
            VariantClear(&item->vValue);
            item->vValue.vt = VT_BSTR;
            item->vValue.bstrVal = value;
            r.consumed = std::min(9 + taken, end - at);
            r.yield = held;
            r.array = true;
            r.cut = held < r.total;
            break;
        }
        case 'A': {
            if (at + 9 > end) return r;
            const char element = static_cast<char>(reply[at + 4]);
            r.total = ReadBE16(reply + at + 5);
            r.array = true;
            if (element != 'B' && element != 'D') {
                r.consumed = 9;
                r.yield = continuing ? HeldCount(*item) : 0;
                break;
            }
            const std::size_t held = continuing ? HeldCount(*item) : 0;
            std::size_t available = end - (at + 9);
            const std::size_t need = r.total > held ? r.total - held : 0;
            if (available >= 2 && available <= need && EndsWithMarker(reply, end)) available -= 2;
            const std::size_t take = std::min(available, need);
            if (continuing && available > need)
                VX_LOG_DEBUG(
                    "ExecRMDGetAttribs: Last packet contains some more data. Truncating to the "
                    "correct length.");
            SAFEARRAY* array = continuing ? item->vValue.parray : nullptr;
            if (array == nullptr) {
                array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(take));
                if (array == nullptr) return r;
            } else {
                SAFEARRAYBOUND bound{static_cast<ULONG>(held + take), 0};
                if (FAILED(SafeArrayRedim(array, &bound))) return r;
            }
            void* data = nullptr;
            if (take > 0 && SUCCEEDED(SafeArrayAccessData(array, &data))) {
                std::memcpy(static_cast<uint8_t*>(data) + held, reply + at + 9, take);
                SafeArrayUnaccessData(array);
            }
            if (!continuing) {
                VariantClear(&item->vValue);
                item->vValue.vt = VT_ARRAY | VT_UI1;
                item->vValue.parray = array;
            }
            item->cElemType = element;
            r.consumed = 9 + take;
            r.yield = held + take;
            r.cut = r.yield < r.total;
            break;
        }
        default:
            return r;
    }
    item->wAttribNum = static_cast<int16_t>(number);
    item->cType = letter;
    item->byProperty = property;
    return r;
}

bool CRMDProtocol::ContinueValue(CScanner* scanner, AttributeEntry* item, uint16_t total,
                                 CommandResponse* response) {
    std::vector<uint8_t> reply(scanner->GetRespPacketSize());
    for (int round = 0; round < kMaxContinuations; ++round) {
        const std::size_t held = HeldCount(*item);
        if (held >= total) return true;
        VX_LOG_DEBUG("ExecRMDGetAttribs: {} out of {} {}", held, total, m_Rules.szCountWord);
        VX_LOG_DEBUG(
            "ExecRMDGetAttribs: Didn't get the all the data required. Calling RMD_GETOFFSET_CMD");
        uint8_t request[8] = {0x00, 0x08, 0x04, 0x00};
        WriteBE16(request + 4, static_cast<uint16_t>(item->wAttribNum));
        WriteBE16(request + 6, static_cast<uint16_t>(held));
        uint16_t received = 0;
        if (!Exchange(scanner, request, sizeof request, reply.data(),
                      static_cast<uint16_t>(reply.size()), &received)) {
            TakeOpcodeAndStatus(response, reply);
            return false;
        }
        const std::size_t end = PacketEnd(reply.data(), received);
        if (received >= 13)
            SetResponseField<uint16_t>(response, GETOFFSET_FIELD_OFFSET,
                                       ReadBE16(reply.data() + 11));
        // Only a record of the same attribute continues the value.
        if (end < RMD_HEADER_SIZE + 2 ||
            ReadBE16(reply.data() + RMD_HEADER_SIZE) != static_cast<uint16_t>(item->wAttribNum))
            return true;
        const Parsed r = PopulateAttribute(reply.data(), RMD_HEADER_SIZE, end, item);
        if (r.consumed == 0 || r.yield <= held) return true;  // no progress: left as it is
    }
    return true;
}

// ---- Operations ------------------------------------------------------------------------

int CRMDProtocol::ExecRMDGetAllAttribs(RMDRequest request, CommandResponse* response) {
    CScanner* scanner = Scanner();
    if (scanner == nullptr) return 0;
    if (response == nullptr) return -3;
    const std::size_t room = response->ListCount();
    if (room == 0) return -3;
    response->nStatus = 0;
    std::vector<uint16_t> collected;
    uint32_t start = request.wCount;
    std::vector<uint8_t> reply(scanner->GetRespPacketSize());
    int result = 0;
    for (;;) {
        uint8_t packet[6] = {0x00, 0x06, 0x01, 0x00};
        WriteBE16(packet + 4, static_cast<uint16_t>(start));
        uint16_t received = 0;
        if (!Exchange(scanner, packet, sizeof packet, reply.data(),
                      static_cast<uint16_t>(reply.size()), &received)) {
            TakeOpcodeAndStatus(response, reply);
            result = -4;
            break;
        }
        TakeOpcodeAndStatus(response, reply);
        const std::size_t end = PacketEnd(reply.data(), received);
        const std::size_t pairs = end > RMD_HEADER_SIZE ? (end - RMD_HEADER_SIZE) / 2 : 0;
        const uint16_t last =
            pairs > 0 ? ReadBE16(reply.data() + RMD_HEADER_SIZE + 2 * (pairs - 1)) : 0xFFFF;
        // Every pair but the last; a reply of one pair other than the end marker gives
        // that pair, so that the next request moves on.
        const std::size_t take = pairs >= 2 ? pairs - 1 : (pairs == 1 && last != 0xFFFF ? 1 : 0);
        for (std::size_t i = 0; i < take && collected.size() < room; ++i) {
            collected.push_back(ReadBE16(reply.data() + RMD_HEADER_SIZE + 2 * i));
        }
        if (pairs == 0 || last == 0xFFFF || collected.size() >= room || reply[3] != 0 || take == 0)
            break;
        const uint32_t next = uint32_t{collected.back()} + 1;
        if (next <= start || next > 0xFFFF) break;
        start = next;
    }
    // The list the response carries is replaced by all numbers collected.
    if (auto* old = response->ListPointer<uint16_t>()) GlobalFree(old);
    response->SetListPointer(nullptr);
    if (!collected.empty()) {
        auto* list =
            static_cast<uint16_t*>(GlobalAlloc(GMEM_ZEROINIT, collected.size() * sizeof(uint16_t)));
        if (list == nullptr) return -4;
        std::copy(collected.begin(), collected.end(), list);
        response->SetListPointer(list);
    }
    response->SetListCount(static_cast<uint16_t>(collected.size()));
    response->nLength = 2 * collected.size() + 12;
    return result;
}

int CRMDProtocol::ExecRMDGetAttribs(RMDRequest request, CommandResponse* response) {
    CScanner* scanner = Scanner();
    if (scanner == nullptr) return 0;
    if (response == nullptr || request.pData == nullptr || request.wCount == 0) return -3;
    auto* list = response->ListPointer<AttributeEntry>();
    const std::size_t capacity = response->ListCount();
    if (list == nullptr || capacity == 0) return -3;
    response->nStatus = 0;
    response->nLength = 0;

    std::vector<uint16_t> numbers(request.wCount);
    std::memcpy(numbers.data(), request.pData, numbers.size() * sizeof(uint16_t));
    MarkDuplicateAttribs(numbers);

    const uint16_t requestSize = std::max<uint16_t>(scanner->GetReqPacketSize(), 6);
    std::vector<uint8_t> packet(requestSize);
    std::vector<uint8_t> reply(scanner->GetRespPacketSize());
    std::size_t next = 0, filled = 0;
    int result = 0;
    while (next < numbers.size() && filled < capacity) {
        std::fill(packet.begin(), packet.end(), 0);
        std::size_t write = RMD_HEADER_SIZE, i = next;
        bool any = false;
        for (; i < numbers.size() && write + 2 <= packet.size(); ++i) {
            if (numbers[i] == 0xFFFF) continue;
            WriteBE16(packet.data() + write, numbers[i]);
            write += 2;
            any = true;
        }
        if (!any) break;
        WriteBE16(packet.data(), static_cast<uint16_t>(write));
        packet[2] = static_cast<uint8_t>(ATTR_GET);

        uint16_t received = 0;
        if (!Exchange(scanner, packet.data(), static_cast<uint16_t>(write), reply.data(),
                      static_cast<uint16_t>(reply.size()), &received)) {
            TakeOpcodeAndStatus(response, reply);
            result = -4;
            break;
        }
        if (reply[2] == RMD_OPCODE_ERROR) {
            TakeOpcodeAndStatus(response, reply);
            result = -1;
            break;
        }
        response->nReplyCode = reply[2];
        response->nStatus = reply[3];
        const std::size_t end = PacketEnd(reply.data(), received);
        bool partial = false;
        int lastNumber = -1;
        for (std::size_t at = RMD_HEADER_SIZE; at + 2 <= end && filled < capacity;) {
            if (reply[at] == 0xFF && reply[at + 1] == 0xFF) {
                partial = true;  // the scanner answered only part of the request
                break;
            }
            if (at + 4 > end) break;
            const char letter = static_cast<char>(reply[at + 2]);
            if (letter == 'A')
                VX_LOG_DEBUG("ExecRMDGetAttribs: Array type attribute found. Reported length = {} ",
                             at + 7 <= end ? ReadBE16(reply.data() + at + 5) : 0);
            if (letter == 'S')
                VX_LOG_DEBUG(
                    "ExecRMDGetAttribs: String type attribute found. Reported length = {} ",
                    at + 6 <= end ? ReadBE16(reply.data() + at + 4) : 0);
            AttributeEntry* item = &list[filled];
            const Parsed r = PopulateAttribute(reply.data(), at, end, item);
            if (r.consumed == 0 || r.yield == 0) {
                result = -4;
                break;
            }
            response->nLength += r.yield;
            ++filled;
            lastNumber = static_cast<uint16_t>(item->wAttribNum);
            if (r.cut) {
                if (r.array && !ContinueValue(scanner, item, r.total, response)) result = -4;
                partial = true;  // go on after this number
                break;
            }
            at += r.consumed;
        }
        response->SetListCount(static_cast<uint16_t>(filled));
        if (result != 0 || response->nStatus != 0) break;
        if (!partial) {
            next = i;
            continue;
        }
        // Continue after the last number answered; none answered: stop.
        auto it = lastNumber < 0 ? numbers.end()
                                 : std::find(numbers.begin() + next, numbers.end(),
                                             static_cast<uint16_t>(lastNumber));
        if (it == numbers.end()) break;
        next = static_cast<std::size_t>(it - numbers.begin()) + 1;
    }
    response->SetListCount(static_cast<uint16_t>(filled));
    return result;
}

int CRMDProtocol::ParseInline(CScanner* scanner, const std::vector<uint8_t>& reply, std::size_t end,
                              CommandResponse* response, bool ended) {
    AttributeEntry item = response->InlineEntry();
    int result = 0;
    if (end >= RMD_HEADER_SIZE + 2 &&
        !(reply[RMD_HEADER_SIZE] == 0xFF && reply[RMD_HEADER_SIZE + 1] == 0xFF)) {
        const Parsed r = PopulateAttribute(reply.data(), RMD_HEADER_SIZE, end, &item);
        if (r.consumed == 0 || r.yield == 0) {
            result = -4;
        } else {
            response->nLength += r.yield;
            if (r.cut && r.array && !ended && !ContinueValue(scanner, &item, r.total, response))
                result = -4;
        }
    }
    response->SetInlineEntry(item);
    return result;
}

int CRMDProtocol::ExecRMDGetNextAttrib(RMDRequest request, CommandResponse* response) {
    CScanner* scanner = Scanner();
    if (scanner == nullptr) return 0;
    if (response == nullptr) return -3;
    response->nStatus = 0;
    response->nLength = 0;
    uint8_t packet[6] = {0x00, 0x06, 0x03, 0x00};
    WriteBE16(packet + 4, request.wCount);
    std::vector<uint8_t> reply(scanner->GetRespPacketSize());
    uint16_t received = 0;
    if (!Exchange(scanner, packet, sizeof packet, reply.data(), static_cast<uint16_t>(reply.size()),
                  &received)) {
        if (!m_Rules.bReplyFieldsOnlyOnSuccess) TakeOpcodeAndStatus(response, reply);
        return -4;
    }
    TakeOpcodeAndStatus(response, reply);
    const std::size_t end = PacketEnd(reply.data(), received);
    return ParseInline(scanner, reply, end, response, EndsWithMarker(reply.data(), end));
}

int CRMDProtocol::ExecRMDGetOffset(RMDRequest request, CommandResponse* response) {
    CScanner* scanner = Scanner();
    if (scanner == nullptr) return 0;
    if (response == nullptr) return -3;
    response->nStatus = 0;
    response->nLength = 0;
    uint8_t packet[8] = {0x00, 0x08, 0x04, 0x00};
    WriteBE16(packet + 4, request.wCount);
    WriteBE16(packet + 6, request.wOffset);
    std::vector<uint8_t> reply(scanner->GetRespPacketSize());
    uint16_t received = 0;
    if (!Exchange(scanner, packet, sizeof packet, reply.data(), static_cast<uint16_t>(reply.size()),
                  &received)) {
        TakeOpcodeAndStatus(response, reply);
        return -4;
    }
    TakeOpcodeAndStatus(response, reply);
    if (received >= 13)
        SetResponseField<uint16_t>(response, GETOFFSET_FIELD_OFFSET, ReadBE16(reply.data() + 11));
    const std::size_t end = PacketEnd(reply.data(), received);
    return ParseInline(scanner, reply, end, response, false);
}

int CRMDProtocol::ExecRMDSetAttribs(RMDRequest request, CommandResponse* response, bool store) {
    CScanner* scanner = Scanner();
    if (scanner == nullptr) return 0;
    auto* items = static_cast<const AttributeEntry*>(request.pData);
    if (items == nullptr || request.wCount == 0 || response == nullptr) return -3;
    response->nStatus = 0;
    response->nLength = 0;
    for (std::size_t i = 0; i < request.wCount; ++i) {
        if (!ItemValueMatches(items[i])) return -3;
    }
    const std::size_t size = scanner->GetReqPacketSize();
    // The smallest packet that still carries a piece of every kind of record.
    if (size < RMD_HEADER_SIZE + 10) return -3;
    std::vector<uint8_t> packet(size);
    std::vector<uint8_t> reply(scanner->GetRespPacketSize());
    std::size_t write = RMD_HEADER_SIZE;
    bool stopped = false;  // a non-zero status ends the operation

    auto flush = [&]() -> int {
        if (write == RMD_HEADER_SIZE) return 0;
        WriteBE16(packet.data(), static_cast<uint16_t>(write));
        packet[2] = static_cast<uint8_t>(store ? ATTR_STORE : ATTR_SET);
        packet[3] = 0;
        uint16_t received = 0;
        const bool ok = Exchange(scanner, packet.data(), static_cast<uint16_t>(write), reply.data(),
                                 static_cast<uint16_t>(reply.size()), &received);
        TakeOpcodeAndStatus(response, reply);
        std::fill(packet.begin(), packet.end(), 0);
        write = RMD_HEADER_SIZE;
        if (!ok) return -4;
        if (response->nStatus != 0) stopped = true;
        return 0;
    };
    auto header = [&](const AttributeEntry& item, uint8_t third) {
        WriteBE16(packet.data() + write, static_cast<uint16_t>(item.wAttribNum));
        packet[write + 2] = static_cast<uint8_t>(item.cType);
        packet[write + 3] = third;
    };

    for (std::size_t i = 0; i < request.wCount && !stopped; ++i) {
        const AttributeEntry& item = items[i];
        if (item.cType == 'S' || item.cType == 'A') {
            std::vector<uint8_t> bytes;
            if (item.cType == 'S') {
                const std::string text = BytesFromBstr(item.vValue.bstrVal);
                bytes.assign(text.begin(), text.end());
            } else if (!ArrayBytes(item.vValue, &bytes)) {
                return -3;
            }
            if (bytes.size() > 0xFFFF) return -3;
            // A piece costs 9 bytes beside its data: the header with length and offset,
            // and the NUL of a text or the element letter of an array.
            constexpr std::size_t fixed = 9;
            std::size_t offset = 0;
            bool first = true;
            while (first || offset < bytes.size()) {
                const std::size_t room = size - write;
                const bool fits = item.cType == 'S' ? room > 8 : room > 9;
                if (!fits) {
                    if (int rc = flush(); rc != 0) return rc;
                    if (stopped) break;
                    continue;
                }
                const std::size_t n = std::min(bytes.size() - offset, room - fixed);
                header(item, 0);
                std::size_t at = write + 4;
                if (item.cType == 'A') packet[at++] = static_cast<uint8_t>(item.cElemType);
                WriteBE16(packet.data() + at, static_cast<uint16_t>(bytes.size()));
                WriteBE16(packet.data() + at + 2, static_cast<uint16_t>(offset));
                at += 4;
                if (n > 0) std::memcpy(packet.data() + at, bytes.data() + offset, n);
                at += n;
                if (item.cType == 'S') packet[at++] = 0;
                write = at;
                offset += n;
                first = false;
            }
            continue;
        }
        const std::size_t record = ScalarSize(item.cType);
        if (size - write < record) {
            if (int rc = flush(); rc != 0) return rc;
            if (stopped) break;
        }
        const VARIANT& v = item.vValue;
        const std::size_t at = write + 4;
        switch (item.cType) {
            case 'X':
                header(item, v.bVal);
                break;
            case 'B':
                header(item, 0);
                packet[at] = v.bVal;
                break;
            case 'C':
            case 'c':
                header(item, 0);
                packet[at] = static_cast<uint8_t>(v.cVal);
                break;
            case 'F':
                header(item, 0);
                packet[at] = v.boolVal != VARIANT_FALSE ? 1 : 0;
                break;
            case 'I':
            case 'i':
                header(item, 0);
                WriteBE16(packet.data() + at, static_cast<uint16_t>(v.iVal));
                break;
            case 'W':
                header(item, 0);
                WriteBE16(packet.data() + at, v.uiVal);
                break;
            case 'D':
                header(item, 0);
                WriteBE32(packet.data() + at, v.ulVal);
                break;
            default:  // 'L', 'l'
                header(item, 0);
                WriteBE32(packet.data() + at, static_cast<uint32_t>(v.lVal));
                break;
        }
        write += record;
    }
    if (!stopped) {
        if (int rc = flush(); rc != 0) return rc;
    }
    return 0;
}

int CRMDProtocol::ContextReply(uint8_t opcode, const uint8_t* reply, std::size_t received,
                               CommandResponse* response) {
    const std::size_t end = PacketEnd(reply, received);
    if (reply[2] != opcode) {
        if (opcode != RMD_REPORT_CURRENT_CONTEXT)
            SetResponseField<uint8_t>(response, CONTEXT_DEPTH_OFFSET, 0);
        return 0;
    }
    auto* levels = ResponseField<uint8_t*>(response, CONTEXT_BUFFER_OFFSET);
    const uint8_t depth = end > 4 ? reply[4] : 0xFF;
    if (end <= 4 || depth > CONTEXT_MAX_DEPTH || 5 + std::size_t{depth} + 1 > end) {
        VX_LOG_ERROR("Context reply refused: depth {} does not fit the context buffer",
                     end > 4 ? reply[4] : -1);
        return -4;
    }
    if (levels != nullptr) std::memcpy(levels, reply + 5, depth + 1);
    SetResponseField<uint8_t>(response, CONTEXT_DEPTH_OFFSET, depth);
    m_byContextDepth.store(depth);
    return 0;
}

int CRMDProtocol::ExecRMDReportNextHop(RMDRequest, CommandResponse* response) {
    CScanner* scanner = Scanner();
    if (scanner == nullptr) return 0;
    if (response == nullptr) return -3;
    const uint16_t capacity = ResponseField<uint16_t>(response, HOPS_COUNT_OFFSET);
    auto* hops = ResponseField<uint8_t*>(response, HOPS_BUFFER_OFFSET);
    if (hops == nullptr || capacity == 0) return -3;
    const uint8_t packet[4] = {0x00, 0x04, 0x10, 0x00};
    std::vector<uint8_t> reply(scanner->GetRespPacketSize());
    uint16_t received = 0;
    const bool ok = Exchange(scanner, packet, sizeof packet, reply.data(),
                             static_cast<uint16_t>(reply.size()), &received);
    TakeOpcodeAndStatus(response, reply);
    if (!ok) return -4;
    const std::size_t end = PacketEnd(reply.data(), received);
    if (reply[2] == RMD_REPORT_NEXT_HOP && end >= 5) {
        const std::size_t count = reply[4];
        if (count > capacity || 5 + count > end) {
            VX_LOG_ERROR("Next-hop reply refused: {} hops for {} slots", count, capacity);
            return -4;
        }
        std::memcpy(hops, reply.data() + 5, count);
        SetResponseField<uint16_t>(response, HOPS_COUNT_OFFSET, static_cast<uint16_t>(count));
        response->nLength = 4 + count + 1;
    }
    return 0;
}

int CRMDProtocol::ExecRMDReportCurrentContext(RMDRequest, CommandResponse* response) {
    CScanner* scanner = Scanner();
    if (scanner == nullptr) return 0;
    if (response == nullptr || ResponseField<uint8_t*>(response, CONTEXT_BUFFER_OFFSET) == nullptr)
        return -3;
    const uint8_t packet[4] = {0x00, 0x04, 0x11, 0x00};
    std::vector<uint8_t> reply(scanner->GetRespPacketSize());
    uint16_t received = 0;
    const bool ok = Exchange(scanner, packet, sizeof packet, reply.data(),
                             static_cast<uint16_t>(reply.size()), &received);
    TakeOpcodeAndStatus(response, reply);
    if (!ok) return -4;
    const int rc = ContextReply(RMD_REPORT_CURRENT_CONTEXT, reply.data(), received, response);
    if (rc == 0 && reply[2] == RMD_REPORT_CURRENT_CONTEXT)
        response->nLength = 4 + ResponseField<uint8_t>(response, CONTEXT_DEPTH_OFFSET) + 2;
    return rc;
}

int CRMDProtocol::ExecRMDSetupTunnel(RMDRequest request, CommandResponse* response) {
    CScanner* scanner = Scanner();
    if (scanner == nullptr) return 0;
    if (response == nullptr || request.pData == nullptr) return -3;
    const uint8_t depth = request.byDepth;
    if (depth > CONTEXT_MAX_DEPTH) return -3;
    response->nLength = 4;
    uint8_t packet[7 + CONTEXT_LEVELS_SIZE] = {};
    WriteBE16(packet, static_cast<uint16_t>(depth + 7));
    packet[2] = static_cast<uint8_t>(RMD_SETUP_TUNNEL);
    packet[4] = request.byHop;
    packet[5] = depth;
    std::memcpy(packet + 6, request.pData, depth + 1);
    std::vector<uint8_t> reply(scanner->GetRespPacketSize());
    uint16_t received = 0;
    const bool ok = Exchange(scanner, packet, static_cast<uint16_t>(depth + 7), reply.data(),
                             static_cast<uint16_t>(reply.size()), &received);
    if (ok || !m_Rules.bReplyFieldsOnlyOnSuccess) TakeOpcodeAndStatus(response, reply);
    if (!ok) return -4;
    const int rc = ContextReply(RMD_SETUP_TUNNEL, reply.data(), received, response);
    if (rc == 0) response->nLength += ResponseField<uint8_t>(response, CONTEXT_DEPTH_OFFSET) + 2;
    if (m_Rules.bRefreshAfterTunnelSetup) RefreshPacketSizes(scanner);
    return rc;
}

int CRMDProtocol::ExecRMDBreakDownTunnel(RMDRequest request, CommandResponse* response) {
    CScanner* scanner = Scanner();
    if (scanner == nullptr) return 0;
    if (response == nullptr || request.pData == nullptr) return -3;
    const uint8_t depth = request.byDepth;
    if (depth > CONTEXT_MAX_DEPTH) return -3;
    response->nLength = 4;
    uint8_t packet[6 + CONTEXT_LEVELS_SIZE] = {};
    WriteBE16(packet, static_cast<uint16_t>(depth + 6));
    packet[2] = static_cast<uint8_t>(RMD_BREAKDOWN_TUNNEL);
    packet[4] = depth;
    std::memcpy(packet + 5, request.pData, depth + 1);
    std::vector<uint8_t> reply(scanner->GetRespPacketSize());
    uint16_t received = 0;
    const bool ok = Exchange(scanner, packet, static_cast<uint16_t>(depth + 6), reply.data(),
                             static_cast<uint16_t>(reply.size()), &received);
    TakeOpcodeAndStatus(response, reply);
    if (!ok) return -4;
    const int rc = ContextReply(RMD_BREAKDOWN_TUNNEL, reply.data(), received, response);
    RefreshPacketSizes(scanner);
    return rc;
}

void CRMDProtocol::RefreshPacketSizes(CScanner* scanner) {
    // The scanner at the new end of the tunnel may use other packet sizes.
    uint16_t requestSize = 0, replySize = 0;
    if (!QueryPacketSize(&requestSize, &replySize)) return;
    if (requestSize != scanner->GetReqPacketSize()) scanner->SetReqPacketSize(requestSize);
    if (replySize != scanner->GetRespPacketSize()) {
        scanner->SetRespPacketSize(replySize);
        scanner->SetReadRefreshEvent();
    }
}

bool CRMDProtocol::QueryPacketSize(uint16_t* requestSize, uint16_t* replySize) {
    CScanner* scanner = Scanner();
    if (scanner == nullptr) return false;
    uint8_t packet[6] = {0x00, 0x06, 0x20, 0x00};
    WriteBE16(packet + 4, HOST_REPLY_CAPACITY);
    std::vector<uint8_t> reply(DEFAULT_PACKET_SIZE);
    uint16_t received = 0;
    if (!Exchange(scanner, packet, sizeof packet, reply.data(), DEFAULT_PACKET_SIZE, &received))
        return false;
    if (received < 8 || reply[3] != 0) return false;
    *requestSize = ReadBE16(reply.data() + 4);
    *replySize = ReadBE16(reply.data() + 6);
    return true;
}

int CRMDProtocol::ExecRMDGetPacketSize(RMDRequest, CommandResponse* response) {
    if (Scanner() == nullptr) return 0;
    if (response == nullptr) return -3;
    uint16_t requestSize = 0, replySize = 0;
    if (!QueryPacketSize(&requestSize, &replySize)) return -4;
    SetResponseField<uint16_t>(response, 20, requestSize);
    SetResponseField<uint16_t>(response, 22, replySize);
    return 0;
}

int CRMDProtocol::ExecRMDFlashExec(RMDRequest request, CommandResponse* response) {
    CScanner* scanner = Scanner();
    if (scanner == nullptr) return 0;
    const bool steps = m_Rules.bLogFlashExecSteps;
    if (steps) VX_LOG_INFO("ExecRMDFlashExec: Starting");
    const auto returning = [steps](int rc) {
        if (steps) VX_LOG_INFO("ExecRMDFlashExec: Returning: {}", rc);
        return rc;
    };
    if (request.wLength == 0 || response == nullptr) return returning(-3);
    response->nStatus = 0;
    if (request.wLength < RMD_HEADER_SIZE || request.wLength > scanner->GetReqPacketSize() ||
        request.wLength - RMD_HEADER_SIZE > RMD_PARAMETER_AREA_SIZE) {
        VX_LOG_ERROR("Raw management packet of {} bytes does not fit a request of {} bytes",
                     request.wLength, scanner->GetReqPacketSize());
        return returning(TL_ERR_BAD_PACKET);
    }
    if (steps) VX_LOG_INFO("ExecRMDFlashExec: Valid command length: {}", request.wLength);
    std::vector<uint8_t> packet;
    std::vector<uint8_t> reply;
    try {
        packet.resize(request.wLength);
        reply.resize(scanner->GetRespPacketSize());
    } catch (const std::bad_alloc&) {
        if (steps) VX_LOG_INFO("ExecRMDFlashExec: Could not allocate memory, TL_ERR_CMD_FAILED");
        return returning(-4);
    }
    WriteBE16(packet.data(), request.wLength);
    packet[2] = static_cast<uint8_t>(request.nCommand & 0xFF);
    std::memcpy(packet.data() + RMD_HEADER_SIZE, request.Payload,
                request.wLength - RMD_HEADER_SIZE);
    uint16_t received = 0;
    if (steps) VX_LOG_INFO("ExecRMDFlashExec: Calling ProcessInterfaceCmd");
    const bool ok = Exchange(scanner, packet.data(), request.wLength, reply.data(),
                             static_cast<uint16_t>(reply.size()), &received);
    if (ok || !m_Rules.bReplyFieldsOnlyOnSuccess) TakeOpcodeAndStatus(response, reply);
    if (!ok) {
        if (steps)
            VX_LOG_INFO("ExecRMDFlashExec: Failure calling ProcessInterfaceCmd: {}",
                        static_cast<int>(ok));
        return returning(-4);
    }
    SetResponseField<uint8_t>(response, 20, reply[4]);
    SetResponseField<uint8_t>(response, 21, reply[5]);
    return returning(0);
}

int CRMDProtocol::Execute(const RMDRequest& request, CommandResponse* response) {
    switch (request.nCommand) {
        case ATTR_GETALL:
            return ExecRMDGetAllAttribs(request, response);
        case ATTR_GET:
            return ExecRMDGetAttribs(request, response);
        case ATTR_GETNEXT:
            return ExecRMDGetNextAttrib(request, response);
        case RMD_GETOFFSET_CMD:
            return ExecRMDGetOffset(request, response);
        case ATTR_SET:
            return ExecRMDSetAttribs(request, response, false);
        case ATTR_STORE:
            return ExecRMDSetAttribs(request, response, true);
        case RMD_REPORT_NEXT_HOP:
            return ExecRMDReportNextHop(request, response);
        case RMD_REPORT_CURRENT_CONTEXT:
            return ExecRMDReportCurrentContext(request, response);
        case RMD_SETUP_TUNNEL:
            return ExecRMDSetupTunnel(request, response);
        case RMD_BREAKDOWN_TUNNEL:
            return ExecRMDBreakDownTunnel(request, response);
        case RMD_GET_PCKTSIZE:
            return ExecRMDGetPacketSize(request, response);
        case MGMT_FLASH_RECORD:
        case RMD_START_NEW_FIRMWARE:
            return ExecRMDFlashExec(request, response);
        default:
            return -4;
    }
}

void ResetResponseForResend(const RMDRequest& request, CommandResponse* response) {
    if (request.nCommand == ATTR_GETALL) {
        response->SetListCount(static_cast<uint16_t>(MAX_ATTRIBUTE_ITEMS));
    } else if (request.nCommand == ATTR_GET) {
        auto* list = response->ListPointer<AttributeEntry>();
        for (std::size_t i = 0; list != nullptr && i < request.wCount; ++i) {
            VariantClear(&list[i].vValue);
            std::memset(&list[i], 0, sizeof list[i]);
        }
        response->SetListCount(request.wCount);
    }
    response->nStatus = 0;
    response->nReplyCode = 0;
}
