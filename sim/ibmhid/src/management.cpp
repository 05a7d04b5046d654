/*
 * Answers management requests from the attribute tables of a tree of scanners. Handle checks the
 * framing and the knobs, serves the packet-size and context requests itself, and passes the others
 * to the node the context resolves to. The read requests share ValueRecord, which cuts a value to
 * the room of one reply, while Set gathers the pieces of a long value in m_pending until its total
 * is in. The context and the stack of replaced contexts outlive a request, so a reply depends on
 * the tunnels set up before. The engine takes no lock of its own, so callers must serialise their
 * calls.
 */
#include "ibmhid/management.h"

#include <algorithm>
#include <cstring>

namespace sim::ibm {

namespace {

constexpr uint8_t OP_GETALL = 0x01;
constexpr uint8_t OP_GET = 0x02;
constexpr uint8_t OP_GETNEXT = 0x03;
constexpr uint8_t OP_GETOFFSET = 0x04;
constexpr uint8_t OP_SET = 0x05;
constexpr uint8_t OP_STORE = 0x06;
constexpr uint8_t OP_NEXT_HOP = 0x10;
constexpr uint8_t OP_CONTEXT = 0x11;
constexpr uint8_t OP_SETUP = 0x12;
constexpr uint8_t OP_BREAKDOWN = 0x13;
constexpr uint8_t OP_PACKET_SIZE = 0x20;
constexpr uint8_t OP_ERROR = 0x50;
constexpr uint8_t STATUS_REFUSED = 1;
constexpr uint8_t STATUS_NO_PACKETSIZE = 3;
// Caps a text piece even when there is more room. It matches the default 240-byte reply: 4 bytes
// of packet header, 8 of record header and 228 characters fill it exactly.
constexpr std::size_t kMaxTextPiece = 228;

// Bytes a scalar takes on the wire. 0 stands for texts, arrays and unknown letters, and callers
// treat it as a failure.
std::size_t ScalarWidth(char type) {
    switch (type) {
        case 'B':
        case 'C':
        case 'c':
        case 'F':
        case 'X':
            return 1;
        case 'I':
        case 'i':
        case 'W':
            return 2;
        case 'D':
        case 'L':
        case 'l':
            return 4;
        default:
            return 0;
    }
}

// The host may write a signed type with a lower-case letter; the table holds the upper-case one,
// so Set compares after this mapping.
char Canonical(char letter) {
    switch (letter) {
        case 'c':
            return 'C';
        case 'i':
            return 'I';
        case 'l':
            return 'L';
        default:
            return letter;
    }
}

bool Readable(const Value& v) {
    return v.type != 'X' && (v.property & kRead) != 0;
}

}  // namespace

Value Value::Scalar(char type, int64_t number, uint8_t property) {
    Value v;
    v.type = type;
    v.number = number;
    v.property = property;
    return v;
}

Value Value::Text(std::string text, uint8_t property) {
    Value v;
    v.type = 'S';
    v.text = std::move(text);
    v.property = property;
    return v;
}

Value Value::Array(Bytes bytes, uint8_t property) {
    Value v;
    v.type = 'A';
    v.bytes = std::move(bytes);
    v.property = property;
    return v;
}

Value Value::Action() {
    Value v;
    v.type = 'X';
    v.property = kWrite;
    return v;
}

Node::Node(const Identity& identity) {
    // The identity goes in before the checks below, because IsCordless and IsCradle read the
    // device class back from attribute 20007.
    attributes[533] = Value::Text(identity.model, kRead);
    attributes[534] = Value::Text(identity.serial, kRead);
    attributes[535] = Value::Text(identity.dom, kRead);
    attributes[20004] = Value::Text(identity.firmware, kRead);
    attributes[20007] = Value::Text(identity.deviceClass, kRead);
    attributes[20011] = Value::Text(identity.rsmVersion, kRead);
    AddDefaultAttributes(*this);
    if (IsCordless()) attributes[607] = Value::Text("BT-" + identity.serial);
    // A scanner that is no cradle reports no hops, although it has the slots array like every
    // node.
    if (!IsCradle()) hops = 0;
}

bool Node::IsCordless() const {
    auto it = attributes.find(20007);
    return it != attributes.end() &&
           (it->second.text == "Cordless 1D Laser" || it->second.text == kClassCordless);
}

bool Node::IsCradle() const {
    auto it = attributes.find(20007);
    return it != attributes.end() && it->second.text == kClassCradle;
}

std::string Node::Serial() const {
    auto it = attributes.find(534);
    return it != attributes.end() ? it->second.text : std::string();
}

void AddDefaultAttributes(Node& node) {
    auto& a = node.attributes;
    a[1] = Value::Scalar('F', 1);
    a[2] = Value::Scalar('F', 0);
    a[3] = Value::Scalar('B', 0x10);
    a[8] = Value::Scalar('W', 1000);
    a[9] = Value::Scalar('I', -5);
    a[10] = Value::Scalar('D', 123456);
    a[11] = Value::Scalar('L', -123456);
    a[12] = Value::Scalar('C', -3);
    // 300 characters exceed one text piece, so a host has to read this value in two: 228 and then
    // 72.
    std::string longText;
    for (int i = 0; i < 300; ++i) longText += static_cast<char>('A' + i % 26);
    a[140] = Value::Text(longText);
    // At the default reply size an array piece holds 240 - 4 - 9 = 227 bytes, so these 600 arrive
    // as 227, 227 and 146.
    Bytes longArray(600);
    for (std::size_t i = 0; i < longArray.size(); ++i) longArray[i] = static_cast<uint8_t>(i);
    a[141] = Value::Array(longArray);
    a[135] = Value::Array(Bytes(80, 0), kRead | kWrite | kPersist);  // cable configuration
    a[964] = Value::Scalar('F', 0);                                  // topology events
    a[5005] = Value::Text("1");                                      // context address
    a[5017] = Value::Scalar('B', 1, kRead);                          // decode tone status
    a[5018] = Value::Text("default");                                // decode tone name
    a[5027] = Value::Scalar('B', 1, kRead);                          // fence tone status
    a[5028] = Value::Text("default");                                // fence tone name
    a[20010] = Value::Scalar('B', 0);                                // supervisor mode
    for (uint16_t action : {6000, 6003, 6004, 6005, 6018, 6019, 6024, 6046})
        a[action] = Value::Action();
    AddToneAttributes(node);
}

void AddScannerSettings(Node& node) {
    static constexpr uint16_t kSwitches[] = {0,   1,   2,   3,   4,   8,   9,   10,  12,  13,  14,
                                             15,  37,  38,  85,  89,  90,  91,  92,  128, 227, 290,
                                             291, 292, 293, 294, 573, 574, 587, 588, 589};
    static constexpr uint16_t kBytes[] = {18, 19, 26, 27, 28, 29, 77, 78, 136, 140, 145, 518};
    // A setting already of its type keeps its value.
    auto set = [&](uint16_t number, char type) {
        auto it = node.attributes.find(number);
        // From the default table, attribute 2 is already an 'F' and stays 0, while 140 turns from
        // the long text into a 'B' of 1.
        if (it == node.attributes.end() || it->second.type != type)
            node.attributes[number] = Value::Scalar(type, 1);
    };
    for (const uint16_t number : kSwitches) set(number, 'F');
    for (const uint16_t number : kBytes) set(number, 'B');
    // The recursion also reaches scanners behind a cradle that sits in a slot of this one.
    for (const auto& slot : node.slots)
        if (slot) AddScannerSettings(*slot);
}

std::optional<Bytes> ValueRecord(uint16_t number, const Value& value, std::size_t offset,
                                 std::size_t room) {
    Bytes out;
    PutBE16(out, number);
    out.push_back(static_cast<uint8_t>(value.type));
    out.push_back(value.property);
    if (value.type == 'S') {
        const std::size_t rest = value.text.size() > offset ? value.text.size() - offset : 0;
        // The 9 is the 8-byte record header and the closing NUL. A cut piece has no NUL and needs
        // only the 8, so in a room of 236 a text of up to 227 goes whole and a longer one is cut
        // at 228.
        const bool whole = rest <= kMaxTextPiece && 9 + rest <= room;
        const std::size_t k =
            whole ? rest : std::min({rest, kMaxTextPiece, room > 8 ? room - 8 : 0});
        if (!whole && k == 0) return std::nullopt;
        // The length is that of the full text, not of this piece, so the reader can tell how much
        // is still to fetch.
        PutBE16(out, static_cast<uint16_t>(value.text.size()));
        PutBE16(out, static_cast<uint16_t>(offset));
        out.insert(out.end(), value.text.begin() + static_cast<long>(offset),
                   value.text.begin() + static_cast<long>(offset + k));
        if (whole) out.push_back(0);
        return out;
    }
    if (value.type == 'A') {
        const std::size_t rest = value.bytes.size() > offset ? value.bytes.size() - offset : 0;
        // The header here is 9 bytes, one more than a text's for the element type, and no
        // terminator follows the data.
        const std::size_t k = 9 + rest <= room ? rest : (room > 9 ? room - 9 : 0);
        // An empty array still makes a record, just the header; only a piece that would carry none
        // of the remaining bytes is given up.
        if (k == 0 && rest > 0) return std::nullopt;
        if (room < 9) return std::nullopt;
        out.push_back(static_cast<uint8_t>(value.element));
        PutBE16(out, static_cast<uint16_t>(value.bytes.size()));
        PutBE16(out, static_cast<uint16_t>(offset));
        out.insert(out.end(), value.bytes.begin() + static_cast<long>(offset),
                   value.bytes.begin() + static_cast<long>(offset + k));
        return out;
    }
    const std::size_t width = ScalarWidth(value.type);
    if (width == 0 || 4 + width > room) return std::nullopt;
    // Most significant byte first. Going through uint64_t keeps the two's complement bits of
    // negative numbers: -5 as 'I' goes out as FF FB.
    for (std::size_t i = width; i-- > 0;)
        out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value.number) >> (8 * i)));
    return out;
}

ManagementEngine::ManagementEngine(std::shared_ptr<Node> root) : m_root(std::move(root)) {}

// Walks down from the root, whatever the current context is. {1, 2, 1} means the root, the scanner
// in its slots[1], and the one in that scanner's slots[0]. An empty slot ends the walk with null.
Node* ManagementEngine::Resolve(const Bytes& levels) const {
    if (levels.empty() || levels[0] != 1) return nullptr;
    Node* node = m_root.get();
    for (std::size_t i = 1; i < levels.size() && node != nullptr; ++i) {
        if (levels[i] < 1 || levels[i] > node->slots.size()) return nullptr;
        node = node->slots[levels[i] - 1].get();
    }
    return node;
}

Node* ManagementEngine::Current() const {
    return Resolve(m_context);
}

Bytes ManagementEngine::Reply(uint8_t opcode, uint8_t status, const Bytes& payload) const {
    Bytes out;
    PutBE16(out, static_cast<uint16_t>(4 + payload.size()));
    out.push_back(opcode);
    out.push_back(status);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes ManagementEngine::ContextReply(uint8_t opcode) const {
    // The depth leaves out the root, while the levels after it include the root: context {1, 2} is
    // sent as 01 01 02.
    Bytes payload{static_cast<uint8_t>(m_context.size() - 1)};
    payload.insert(payload.end(), m_context.begin(), m_context.end());
    return Reply(opcode, 0, payload);
}

Bytes ManagementEngine::Handle(const Bytes& request) {
    if (silent) return {};
    // A request too short for its own header has no opcode to echo, so the answer is the error
    // opcode.
    if (request.size() < 4) return Reply(OP_ERROR, 0);
    Bytes packet = request;
    const std::size_t length = GetBE16(packet.data());
    if (length < 4 || length > packet.size()) return Reply(OP_ERROR, 0);
    // Bytes beyond the stated length are dropped. Get and Set walk to the end of the packet and
    // would otherwise take padding for attribute numbers or records.
    packet.resize(length);
    const uint8_t opcode = packet[2];
    if (errorReplies) return Reply(OP_ERROR, 0);
    // Stands before the countdown below, so this query neither gets status 3 nor uses up one of
    // those replies.
    if (opcode == OP_PACKET_SIZE) {
        Bytes sizes;
        PutBE16(sizes, requestSize);
        PutBE16(sizes, replySize);
        return Reply(OP_PACKET_SIZE, 0, sizes);
    }
    if (noPacketSizeReplies > 0) {
        --noPacketSizeReplies;
        return Reply(opcode, STATUS_NO_PACKETSIZE);
    }
    // The context requests are the root's own: it answers them whatever the tunnel's end
    // (also when the scanner there has gone).
    if (opcode == OP_CONTEXT) return ContextReply(OP_CONTEXT);
    if (opcode == OP_BREAKDOWN) {
        // With no set-up left to undo, a break-down leads to the root, so a host can repeat it
        // until it is there.
        if (m_stack.empty()) {
            m_context = Bytes{1};
        } else {
            m_context = m_stack.back();
            m_stack.pop_back();
        }
        return ContextReply(OP_BREAKDOWN);
    }
    // The context is resolved anew for each request, so a scanner that has left its slot is
    // noticed here. Requests then get errors until a break-down or until the slot is taken again.
    Node* node = Current();
    if (node == nullptr) return Reply(OP_ERROR, 0);
    switch (opcode) {
        case OP_GETALL:
            return packet.size() >= 6 ? GetAll(*node, GetBE16(packet.data() + 4))
                                      : Reply(OP_ERROR, 0);
        case OP_GET:
            return Get(*node, packet);
        case OP_GETNEXT:
            return packet.size() >= 6 ? GetNext(*node, GetBE16(packet.data() + 4))
                                      : Reply(OP_ERROR, 0);
        case OP_GETOFFSET:
            return packet.size() >= 8
                       ? GetOffset(*node, GetBE16(packet.data() + 4), GetBE16(packet.data() + 6))
                       : Reply(OP_ERROR, 0);
        case OP_SET:
        case OP_STORE:
            return Set(*node, packet, opcode);
        case OP_NEXT_HOP: {
            // The count comes first and then one byte per hop, 1 for a taken slot. Hops beyond the
            // slots array are reported as empty.
            Bytes payload{node->IsCradle() ? node->hops : uint8_t{0}};
            for (uint8_t i = 0; i < payload[0]; ++i)
                payload.push_back(i < node->slots.size() && node->slots[i] ? 1 : 0);
            return Reply(OP_NEXT_HOP, 0, payload);
        }
        // The payload is [hop][depth][depth + 1 levels], the levels naming the cradle to go
        // through from the root down. 00 07 12 00 02 00 01 asks for hop 2 of the root and makes
        // the context {1, 2}.
        case OP_SETUP: {
            if (packet.size() < 7) return Reply(OP_ERROR, 0);
            const uint8_t hop = packet[4], depth = packet[5];
            if (packet.size() < 7u + depth) return Reply(OP_ERROR, 0);
            Bytes levels(packet.begin() + 6, packet.begin() + 7 + depth);
            Node* base = Resolve(levels);
            // Everything is checked before the state changes, so a refusal leaves the tunnel as it
            // was and reports that context. The limit on levels keeps a context to seven at most,
            // the root included.
            if (base == nullptr || !base->IsCradle() || hop < 1 || hop > base->slots.size() ||
                !base->slots[hop - 1] || levels.size() >= 7) {
                Bytes payload{static_cast<uint8_t>(m_context.size() - 1)};
                payload.insert(payload.end(), m_context.begin(), m_context.end());
                return Reply(OP_SETUP, STATUS_REFUSED, payload);
            }
            // The old context must be saved before it is replaced, since OP_BREAKDOWN takes its
            // way back from this stack.
            m_stack.push_back(m_context);
            levels.push_back(hop);
            m_context = levels;
            return ContextReply(OP_SETUP);
        }
        case kFlashRecord:
            return node->firmware.Flash(packet);  // empty: it stays silent
        case kStartNewFirmware: {
            auto it = node->attributes.find(20004);
            // Starts from the version reported now, so that the attribute keeps it when no
            // component was completed.
            std::string running = it != node->attributes.end() ? it->second.text : std::string();
            Bytes reply = node->firmware.StartNewFirmware(&running);
            if (it != node->attributes.end()) it->second.text = running;
            return reply;
        }
        default:
            return Reply(OP_ERROR, 0);
    }
}

Bytes ManagementEngine::GetAll(Node& node, uint16_t start) const {
    std::vector<uint16_t> numbers;
    for (const auto& [number, value] : node.attributes) {
        if (number >= start && Readable(value)) numbers.push_back(number);
    }
    // Two bytes per number: the default 240-byte reply holds 118 entries, thus 117 numbers and the
    // end marker. From 118 numbers on, the reply is filled without a marker, which tells the host
    // to go on; as start is inclusive, the last number comes again.
    const std::size_t capacity = (replySize - 4) / 2;
    Bytes payload;
    if (numbers.size() + 1 <= capacity) {
        for (uint16_t n : numbers) PutBE16(payload, n);
        PutBE16(payload, 0xFFFF);
    } else {
        // A full reply: its last number is asked for again.
        for (std::size_t i = 0; i < capacity; ++i) PutBE16(payload, numbers[i]);
    }
    return Reply(OP_GETALL, 0, payload);
}

Bytes ManagementEngine::Get(Node& node, const Bytes& request) const {
    Bytes payload;
    const std::size_t room = replySize - 4;
    for (std::size_t at = 4; at + 2 <= request.size(); at += 2) {
        const uint16_t number = GetBE16(request.data() + at);
        auto it = node.attributes.find(number);
        // Unknown and unreadable attributes are left out without an error, so the host has to
        // match the records by number.
        if (it == node.attributes.end() || !Readable(it->second)) continue;
        // Made without a room limit only to compare sizes: a piece of the same size was not
        // shortened by the room left. Long texts are held to kMaxTextPiece even here.
        const auto whole = ValueRecord(number, it->second, 0, SIZE_MAX);
        const auto piece = ValueRecord(number, it->second, 0, room - payload.size());
        // A record taken whole leaves room for the end marker unless nothing is asked after it.
        const bool last = at + 4 > request.size();
        if (piece && whole && piece->size() == whole->size() &&
            (last || payload.size() + piece->size() + 2 <= room)) {
            payload.insert(payload.end(), piece->begin(), piece->end());
            continue;
        }
        if (piece && payload.empty()) {  // a long value starts the reply; the rest follows
            payload.insert(payload.end(), piece->begin(), piece->end());
            break;
        }
        // FF FF after the records says that the reply stopped early and that the remaining numbers
        // must be asked for again.
        if (room - payload.size() >= 2) {
            payload.push_back(0xFF);
            payload.push_back(0xFF);
        }
        break;
    }
    return Reply(OP_GET, 0, payload);
}

// Strictly after the given number, so the host can step through the table by passing the number it
// last got. FF FF marks the end.
Bytes ManagementEngine::GetNext(Node& node, uint16_t after) const {
    for (auto it = node.attributes.upper_bound(after); it != node.attributes.end(); ++it) {
        if (!Readable(it->second)) continue;
        if (auto record = ValueRecord(it->first, it->second, 0, replySize - 4))
            return Reply(OP_GETNEXT, 0, *record);
        break;
    }
    return Reply(OP_GETNEXT, 0, Bytes{0xFF, 0xFF});
}

// Fetches the rest of a cut value, the host passing the offset where the last piece ended. For the
// 300-character default text, offset 228 brings the last 72 and the NUL.
Bytes ManagementEngine::GetOffset(Node& node, uint16_t number, uint16_t offset) const {
    auto it = node.attributes.find(number);
    if (it == node.attributes.end() || !Readable(it->second)) return Reply(OP_ERROR, 0);
    auto record = ValueRecord(number, it->second, offset, replySize - 4);
    if (!record) return Reply(OP_ERROR, 0);
    return Reply(OP_GETOFFSET, 0, *record);
}

// Records are applied one after another as they are read. A refusal ends the request there, and
// the records before it stay written.
Bytes ManagementEngine::Set(Node& node, const Bytes& packet, uint8_t opcode) {
    // With the knob set, nothing is written and no piece is collected.
    if (setStatus != 0) return Reply(opcode, setStatus);
    std::size_t at = 4;
    while (at + 4 <= packet.size()) {
        const uint16_t number = GetBE16(packet.data() + at);
        const char letter = static_cast<char>(packet[at + 2]);
        auto it = node.attributes.find(number);
        if (it == node.attributes.end() || (it->second.property & kWrite) == 0)
            return Reply(opcode, STATUS_REFUSED);
        Value& target = it->second;
        if (letter == 'X') {
            if (target.type != 'X') return Reply(opcode, STATUS_REFUSED);
            target.number = packet[at + 3];
            at += 5;
            continue;
        }
        if (Canonical(letter) != target.type) return Reply(opcode, STATUS_REFUSED);
        if (letter == 'S' || letter == 'A') {
            // Number, type, property, total and offset make 8 bytes; an array has its element type
            // before the total, which makes 9 and moves the total on by one.
            const std::size_t header = letter == 'S' ? 8 : 9;
            if (at + header > packet.size()) return Reply(opcode, STATUS_REFUSED);
            const std::size_t lengthAt = letter == 'S' ? at + 4 : at + 5;
            const uint16_t total = GetBE16(packet.data() + lengthAt);
            const uint16_t offset = GetBE16(packet.data() + lengthAt + 2);
            Value& pending = m_pending[number];
            // A piece at offset 0 starts the value over, dropping what an unfinished write left
            // behind. The pieces after it are joined in the order they come.
            if (offset == 0) pending = Value{};
            std::size_t piece;
            if (letter == 'S') {
                auto nul =
                    std::find(packet.begin() + static_cast<long>(at + header), packet.end(), 0);
                // Each text piece in a request needs its own NUL, also a cut one, because the NUL
                // is what ends the record. It is skipped below and not stored.
                if (nul == packet.end()) return Reply(opcode, STATUS_REFUSED);
                piece = static_cast<std::size_t>(nul - packet.begin()) - (at + header);
                pending.text.append(reinterpret_cast<const char*>(packet.data() + at + header),
                                    piece);
                at += header + piece + 1;
                // Until the total is reached, the attribute keeps its old text, and reads in
                // between return that.
                if (pending.text.size() >= total) {
                    target.text = pending.text.substr(0, total);
                    m_pending.erase(number);
                }
            } else {
                // An array has no terminator, so its piece runs until the value is complete or the
                // packet ends. An incomplete array is therefore the last record of its packet.
                piece = std::min<std::size_t>(total > offset ? total - offset : 0,
                                              packet.size() - (at + header));
                pending.bytes.insert(pending.bytes.end(),
                                     packet.begin() + static_cast<long>(at + header),
                                     packet.begin() + static_cast<long>(at + header + piece));
                at += header + piece;
                if (pending.bytes.size() >= total) {
                    target.bytes = pending.bytes;
                    // at has already moved past the 9-byte header and the piece, so this index is
                    // byte 4 of the record, the element type.
                    target.element = static_cast<char>(packet[at - piece - 5]);
                    m_pending.erase(number);
                    // Called only once the array is complete and stored, since a tone is checked
                    // as a whole.
                    ToneWritten(node, number);
                }
            }
            continue;
        }
        const std::size_t width = ScalarWidth(letter);
        if (width == 0 || at + 4 + width > packet.size()) return Reply(opcode, STATUS_REFUSED);
        uint64_t raw = 0;
        // Most significant byte first, the same order ValueRecord writes.
        for (std::size_t i = 0; i < width; ++i) raw = (raw << 8) | packet[at + 4 + i];
        int64_t value = static_cast<int64_t>(raw);
        // Signed types are narrowed to their width to get the sign back: FF FB as 'I' is 65531 in
        // raw and is stored as -5. The other types stay unsigned.
        if (letter == 'C' || letter == 'c') value = static_cast<int8_t>(raw);
        if (letter == 'I' || letter == 'i') value = static_cast<int16_t>(raw);
        if (letter == 'L' || letter == 'l') value = static_cast<int32_t>(raw);
        target.number = value;
        at += 4 + width;
    }
    return Reply(opcode, 0);
}

}  // namespace sim::ibm
