// The device side of the remote-management protocol of a simulated scanner: the
// attribute table of every scanner in a cascade (a root, and the cordless scanners or
// further cradles in the slots of a cradle) and the engine that answers one request
// packet of the host with one reply packet.
//
// Packets are [total length BE16][opcode][status][payload]. Requests reach the scanner
// at the end of the current tunnel. A set-up tunnel pushes the context it replaced and
// a break-down returns to it, so that a tunnel made in one request (a whole path) goes
// in one break-down and one made hop by hop goes hop by hop.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ibmhid/firmware.h"

namespace sim::ibm {

using Bytes = std::vector<uint8_t>;

// Permission bits of an attribute.
inline constexpr uint8_t kRead = 0x01;
inline constexpr uint8_t kWrite = 0x02;
inline constexpr uint8_t kPersist = 0x04;

// One attribute value. Scalars ('B', 'C', 'F', 'I', 'W', 'D', 'L') keep their value in
// number, texts ('S') in text, arrays ('A', elements of one byte) in bytes; 'X' is an
// action attribute: written only.
struct Value {
    char type = 'B';
    uint8_t property = kRead | kWrite;
    int64_t number = 0;
    std::string text;
    Bytes bytes;
    char element = 'B';

    static Value Scalar(char type, int64_t number, uint8_t property = kRead | kWrite);
    static Value Text(std::string text, uint8_t property = kRead | kWrite);
    static Value Array(Bytes bytes, uint8_t property = kRead | kWrite);
    static Value Action();
};

// Device classes of attribute 20007.
inline constexpr char kClassCordless[] = "Cordless Imager";
inline constexpr char kClassCradle[] = "Cradle";
inline constexpr char kClassHandheld[] = "Handheld Imager";

// What a simulated scanner is.
struct Identity {
    std::string serial;
    std::string model;
    std::string firmware = "PAABCS00-001-R00";
    std::string dom = "01Jan24";
    std::string deviceClass = kClassHandheld;
    std::string rsmVersion = "2.0";
};

// One scanner of a cascade.
class Node {
public:
    explicit Node(const Identity& identity);

    bool IsCradle() const;
    bool IsCordless() const;
    std::string Serial() const;

    // The attribute table (ordered by number).
    std::map<uint16_t, Value> attributes;
    // Slots of a cradle (slot i is hop i + 1); hops is how many it reports.
    std::array<std::shared_ptr<Node>, 8> slots;
    uint8_t hops = 8;
    // What it does with firmware records sent to it.
    FirmwareEngine firmware;
};

// The table every simulated scanner starts with: identity, event-mode and supervisor
// attributes, tone status, the action attributes, and a few configuration values of
// every type (with a 300-character text and a 600-byte array for long values).
void AddDefaultAttributes(Node& node);

// The scanner settings a scanner on the bus reports, each of the type the management
// provider reads it as: the symbology switches (type 'F', on) and the byte settings
// (type 'B', 1), BeeperVolume (140) and BeeperFreq (145) among them. They take the place
// of configuration values of other types at the same numbers (one of its type keeps its
// value); node's cascade gets them too.
void AddScannerSettings(Node& node);

// Tones: the data attributes of the decode tone (5016) and the electric-fence tone (5026).
// A tone written whole is checked (a RIFF/WAVE file followed by its 16-bit
// checksum); its status attribute (5017, 5027) then says whether a good tone is stored
// (bit 0) and whether this download failed (bit 1).
void AddToneAttributes(Node& node);
void ToneWritten(Node& node, uint16_t number);

// Answers from the device side.
class ManagementEngine {
public:
    explicit ManagementEngine(std::shared_ptr<Node> root);

    // One request in, one reply out; empty when the scanner stays silent.
    Bytes Handle(const Bytes& request);

    // ---- Settings and knobs (for tests) ----
    uint16_t requestSize = 240;  // the largest packet the scanner accepts
    uint16_t replySize = 240;    // the largest packet it sends
    // Status of the replies to ATTR_SET and ATTR_STORE (0: accepted).
    uint8_t setStatus = 0;
    // The next requests answered with status 3 (packet size unknown), except the
    // packet-size query.
    int noPacketSizeReplies = 0;
    // Every request answered with MGMT_ERROR.
    bool errorReplies = false;
    // No reply at all (a test may switch it while the scanner's thread answers).
    std::atomic<bool> silent = false;

    // ---- State ----
    std::shared_ptr<Node> Root() const { return m_root; }
    // The context: levels[0] is 1 (the root), then the 1-based slot per level.
    const Bytes& Context() const { return m_context; }
    // The scanner requests reach now (null when the context names no scanner).
    Node* Current() const;
    // The node a context names, or null.
    Node* Resolve(const Bytes& levels) const;

private:
    Bytes Reply(uint8_t opcode, uint8_t status, const Bytes& payload = {}) const;
    Bytes GetAll(Node& node, uint16_t start) const;
    Bytes Get(Node& node, const Bytes& request) const;
    Bytes GetNext(Node& node, uint16_t after) const;
    Bytes GetOffset(Node& node, uint16_t number, uint16_t offset) const;
    Bytes Set(Node& node, const Bytes& request, uint8_t opcode);
    Bytes ContextReply(uint8_t opcode) const;

    std::shared_ptr<Node> m_root;
    Bytes m_context{1};
    std::vector<Bytes> m_stack;  // contexts replaced by set-ups
    // Pieces of long values being written, by attribute.
    std::map<uint16_t, Value> m_pending;
};

// A record of a value for a reply: whole, or the piece from offset on that fits in
// room bytes (texts without their NUL when cut). nullopt when not even a piece fits.
std::optional<Bytes> ValueRecord(uint16_t number, const Value& value, std::size_t offset,
                                 std::size_t room);

inline void PutBE16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline uint16_t GetBE16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace sim::ibm
