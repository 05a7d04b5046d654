// The remote-management packet protocol over any carrier: attributes are listed,
// read and written, long values continued, tunnels to cascaded scanners set up and
// broken down, packet sizes exchanged and raw firmware packets sent.
//
// Packet: [total length BE16][opcode][status][payload]; every multi-byte number is
// big-endian. Each exchange builds one request in a zero-filled buffer of the
// scanner's request packet size, calls the scanner's FlushDIO, then its
// ProcessInterfaceCmd with a reply buffer of the scanner's reply packet size.
//
// Everything a reply carries is outside input: records are parsed only inside the
// bytes actually received (and inside the packet's own length field), context depths
// and hop counts are checked against the buffers they go into.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "command_blocks.h"
#include "rmd_request.h"
#include "transport_results.h"

class CScanner;

// Management opcodes and reply layout.
inline constexpr uint8_t RMD_OPCODE_EVENT = 0x30;
inline constexpr uint8_t RMD_OPCODE_ERROR = 0x50;  // MGMT_ERROR, the letter P
inline constexpr std::size_t RMD_HEADER_SIZE = 4;
// Characters of text one reply record carries at most (the record is then 237 bytes).
inline constexpr std::size_t RMD_MAX_STRING_LEN_IN_SINGLE_PACKET = 228;
// Level bytes a context buffer holds (depth + 1 of them); the depth is at most 6.
inline constexpr std::size_t CONTEXT_LEVELS_SIZE = 7;
inline constexpr uint8_t CONTEXT_MAX_DEPTH = CONTEXT_LEVELS_SIZE - 1;
// Hop states a next-hop buffer holds (one per slot of a cradle).
inline constexpr std::size_t HOP_BUFFER_SIZE = 8;
// The reply capacity the host offers in the packet-size query (its reply rings).
inline constexpr uint16_t HOST_REPLY_CAPACITY = 1200;
// Attribute whose value can be replaced by the USB serial number (below).
inline constexpr int16_t ATTR_SERIAL_NUMBER = 534;

// Reply payload fields of the context requests (offsets in CommandResponse).
inline constexpr std::size_t CONTEXT_DEPTH_OFFSET = 20;    // uint8 depth (capacity on entry)
inline constexpr std::size_t CONTEXT_BUFFER_OFFSET = 21;   // pointer, unaligned
inline constexpr std::size_t HOPS_COUNT_OFFSET = 20;       // uint16 count (capacity on entry)
inline constexpr std::size_t HOPS_BUFFER_OFFSET = 22;      // pointer, unaligned
inline constexpr std::size_t GETOFFSET_FIELD_OFFSET = 60;  // uint16 offset of the last piece

// Big-endian helpers of the packet layer.
inline uint16_t ReadBE16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void WriteBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline uint32_t ReadBE32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void WriteBE32(uint8_t* p, uint32_t v) {
    WriteBE16(p, static_cast<uint16_t>(v >> 16));
    WriteBE16(p + 2, static_cast<uint16_t>(v));
}

// Unaligned fields of a CommandResponse's payload.
template <class T>
T ResponseField(const CommandResponse* r, std::size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(r) + offset, sizeof value);
    return value;
}
template <class T>
void SetResponseField(CommandResponse* r, std::size_t offset, const T& value) {
    std::memcpy(reinterpret_cast<uint8_t*>(r) + offset, &value, sizeof value);
}

// Readies a response for the same request to be sent again after a packet-size
// refresh: an attribute list gets its room back, entries of a GET are cleared.
void ResetResponseForResend(const RMDRequest& request, CommandResponse* response);

// The framework's last word of ExecRMDGetAttribs's count line.
inline constexpr char RMD_ATTRIBS_COUNT_WORD[] = "polulated";

// Where one transport's management layer departs from the framework's.
struct RMDProtocolRules {
    // The last word of ExecRMDGetAttribs's count line.
    const char* szCountWord = RMD_ATTRIBS_COUNT_WORD;
    // A failed exchange of ATTR_GETNEXT's first request, of a tunnel set-up or of a raw
    // packet leaves the response's opcode and status as they were (the status 0 the
    // operation starts with); otherwise they take bytes 2 and 3 of the reply buffer.
    bool bReplyFieldsOnlyOnSuccess = false;
    // A successful tunnel set-up refreshes the packet sizes as the breakdown does.
    bool bRefreshAfterTunnelSetup = false;
    // The raw flash packet logs its steps and its result.
    bool bLogFlashExecSteps = false;
};

class CRMDProtocol {
public:
    explicit CRMDProtocol(RMDProtocolRules rules = {}) : m_Rules(rules) {}
    // countWord: the last word of ExecRMDGetAttribs's count line.
    explicit CRMDProtocol(const char* countWord) : m_Rules{.szCountWord = countWord} {}
    CRMDProtocol(const CRMDProtocol&) = delete;
    CRMDProtocol& operator=(const CRMDProtocol&) = delete;

    // Bound by the scanner's Open, unbound by its Close. Unbound, every operation
    // returns 0 and sends nothing.
    void Bind(CScanner* scanner) { m_pScanner.store(scanner); }
    void Unbind() { m_pScanner.store(nullptr); }
    CScanner* Scanner() const { return m_pScanner.load(); }

    // The operations by internal command code; each returns 0, -3 for a missing or
    // empty argument, -4 when an exchange fails (-1 for an MGMT_ERROR reply to
    // ATTR_GET, -13 for a raw packet that does not fit).
    int ExecRMDGetAllAttribs(RMDRequest request, CommandResponse* response);
    int ExecRMDGetAttribs(RMDRequest request, CommandResponse* response);
    int ExecRMDGetNextAttrib(RMDRequest request, CommandResponse* response);
    int ExecRMDGetOffset(RMDRequest request, CommandResponse* response);
    int ExecRMDSetAttribs(RMDRequest request, CommandResponse* response, bool store);
    int ExecRMDReportNextHop(RMDRequest request, CommandResponse* response);
    int ExecRMDReportCurrentContext(RMDRequest request, CommandResponse* response);
    int ExecRMDSetupTunnel(RMDRequest request, CommandResponse* response);
    int ExecRMDBreakDownTunnel(RMDRequest request, CommandResponse* response);
    int ExecRMDGetPacketSize(RMDRequest request, CommandResponse* response);
    int ExecRMDFlashExec(RMDRequest request, CommandResponse* response);

    // Asks for the packet sizes: true with the largest packet the scanner accepts
    // (request size) and the largest it sends (reply size).
    bool QueryPacketSize(uint16_t* requestSize, uint16_t* replySize);

    // Dispatches by request.nCommand; -4 for a code outside the list.
    int Execute(const RMDRequest& request, CommandResponse* response);

    // The context depth the scanner reported last (0: packets reach the root). The
    // serial-number substitution applies only at depth 0.
    uint8_t ContextDepth() const { return m_byContextDepth.load(); }

    // One record of a reply into an item (exposed for tests): the result of parsing the
    // record at `at` in reply[0, end).
    struct Parsed {
        std::size_t consumed = 0;  // bytes the cursor moves
        std::size_t yield = 0;     // value width, or characters/elements the item holds
        bool cut = false;          // the value continues in another packet
        bool array = false;        // an 'A' or 'S' value that can be continued
        uint16_t total = 0;        // total length of a text or array
    };
    Parsed PopulateAttribute(const uint8_t* reply, std::size_t at, std::size_t end,
                             AttributeEntry* item);

    // Replaces every later repetition of a number by 0xFFFF.
    static void MarkDuplicateAttribs(std::vector<uint16_t>& numbers);

private:
    // One exchange: request[0, length) out, reply in. replyLength gets the bytes
    // received (0 on failure).
    bool Exchange(CScanner* scanner, const uint8_t* request, uint16_t length, uint8_t* reply,
                  uint16_t capacity, uint16_t* replyLength);
    // Continues a cut text or array with RMD_GETOFFSET_CMD until it is whole; false when
    // an exchange fails.
    bool ContinueValue(CScanner* scanner, AttributeEntry* item, uint16_t total,
                       CommandResponse* response);
    // Parses the records of one reply into the inline item (GETNEXT, GETOFFSET).
    int ParseInline(CScanner* scanner, const std::vector<uint8_t>& reply, std::size_t end,
                    CommandResponse* response, bool ended);
    int ContextReply(uint8_t opcode, const uint8_t* reply, std::size_t received,
                     CommandResponse* response);
    // Asks the packet sizes again after the end of the tunnel moved: a new request size
    // is adopted, a new reply size offered to the scanner and the reader restarted.
    void RefreshPacketSizes(CScanner* scanner);

    std::atomic<CScanner*> m_pScanner{nullptr};
    const RMDProtocolRules m_Rules;
    std::atomic<uint8_t> m_byContextDepth{0};
};
