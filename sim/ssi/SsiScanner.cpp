/*
 * Plays the scanner's end of an SSI link over a socket. A reader thread started by the constructor
 * cuts the host's bytes into packets, records them in received_ and answers them: management
 * requests from a handler or the attribute engine, init requests, and commands with an ACK or NAK.
 * Along the way it follows the host's walk through the cradle's slots, so that a test can ask
 * which scanners the host has read. Other threads send decodes, labels, keys and management
 * packets, which are framed by Frame and go out through Write. mu_ guards the recorded state and
 * settings, engine_mu_ the engine, write_mu_ one write and management_mu_ one fragmented packet;
 * where mu_ and engine_mu_ are held together, mu_ is taken first.
 */
#include "ssisim/SsiScanner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <set>
#include <stdexcept>

namespace ssisim {
namespace {

constexpr uint8_t kRmdData = 0x80;
constexpr uint8_t kAck = 0xD0;
constexpr uint8_t kNak = 0xD1;
constexpr uint8_t kMultiPacket = 0x73;
constexpr uint8_t kDecodeData = 0xF3;
constexpr uint8_t kCrypto = 0x65;
constexpr uint8_t kInitRequest = 0x90;
constexpr uint8_t kInitReply = 0x91;
// The length byte counts itself, opcode, source and status besides the data, and 251 + 4 = 255 is
// the most it can hold.
constexpr std::size_t kMaxData = 251;
// Management requests.
constexpr uint8_t kOpGet = 0x02;        // the attributes named
constexpr uint8_t kOpNextHop = 0x10;    // the slots of a cradle that are taken
constexpr uint8_t kOpSetUp = 0x12;      // a tunnel to a slot
constexpr uint8_t kOpBreakDown = 0x13;  // the tunnel's end

// Whether request is the host's read of who a scanner is: model, serial number and date
// of manufacture (533, 534, 535) in one GET, with nothing besides but firmware, class and
// management version. The firmware version alone, every attribute's number, or a
// command's read of them among other attributes tell the host no such thing.
bool RecordRead(const Bytes& request) {
    static constexpr uint16_t kRecord[] = {533, 534, 535, 20004, 20007, 20011};
    // The attribute numbers start at byte 4, two bytes each, high byte first: 02 15 is 533. A set
    // makes order and repeats irrelevant, and a lone last byte is ignored.
    if (request.size() < 4 || request[2] != kOpGet) return false;
    std::set<uint16_t> asked;
    for (std::size_t at = 4; at + 1 < request.size(); at += 2)
        asked.insert(static_cast<uint16_t>(request[at] << 8 | request[at + 1]));
    const bool recordOnly = std::all_of(asked.begin(), asked.end(), [](uint16_t number) {
        return std::find(std::begin(kRecord), std::end(kRecord), number) != std::end(kRecord);
    });
    // all_of is true for an empty list, so the three counts also turn down a GET that names
    // nothing.
    return recordOnly && asked.count(533) != 0 && asked.count(534) != 0 && asked.count(535) != 0;
}

// Host commands that a scanner acknowledges.
bool IsCommand(const Bytes& p) {
    switch (p[1]) {
        case 0xC4:
        case 0xC5:
        case 0xC6:
        case 0xE4:
        case 0xE5:
        case 0xE7:
        case 0xE8:
        case 0xE9:
        case 0xEA:
        case 0x10:
        case 0x11:
        case 0xF7:
            return true;
        case 0xE6:
            // Index 3 exists even in the shortest packet ReadLoop cuts, which is five bytes long.
            return p[3] == 0x80;  // the beep command, not the reply to a parameter barcode
        default:
            return false;
    }
}

// The scanner a context names in the tree of root, or null.
std::shared_ptr<const sim::ibm::Node> NodeAt(std::shared_ptr<const sim::ibm::Node> root,
                                             const Bytes& levels) {
    // The first level stands for the root and must be 1; each later one is a slot counted from 1.
    // {1, 3} gives root->slots[2]. An empty slot on the way ends the loop with a null node, which
    // is returned.
    if (levels.empty() || levels[0] != 1) return nullptr;
    std::shared_ptr<const sim::ibm::Node> node = std::move(root);
    for (std::size_t i = 1; i < levels.size() && node; ++i) {
        if (levels[i] < 1 || levels[i] > node->slots.size()) return nullptr;
        node = node->slots[levels[i] - 1];
    }
    return node;
}

}  // namespace

// Two's complement of the 16-bit byte sum. The bytes 04 D0 00 00 add up to 0xD4, which gives
// 0xFF2C. The outer mask turns the 0x10000 of a zero sum into 0.
uint16_t Checksum(const uint8_t* bytes, std::size_t count) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<uint16_t>((0x10000 - (sum & 0xFFFF)) & 0xFFFF);
}

// Appends the checksum high byte first, the order in which ReadLoop compares it.
Bytes WithChecksum(Bytes bytes) {
    const uint16_t sum = Checksum(bytes.data(), bytes.size());
    bytes.push_back(static_cast<uint8_t>(sum >> 8));
    bytes.push_back(static_cast<uint8_t>(sum));
    return bytes;
}

Bytes Frame(uint8_t opcode, uint8_t source, uint8_t status, const Bytes& data) {
    if (data.size() > kMaxPacketData)
        throw std::invalid_argument("an SSI packet carries at most " +
                                    std::to_string(kMaxPacketData) + " data bytes, not " +
                                    std::to_string(data.size()));
    Bytes p;
    p.reserve(data.size() + 6);
    // The length leaves out the two checksum bytes: a packet without data says 4 and is 6 bytes
    // long on the wire.
    p.push_back(static_cast<uint8_t>(data.size() + 4));
    p.push_back(opcode);
    p.push_back(source);
    p.push_back(status);
    p.insert(p.end(), data.begin(), data.end());
    return WithChecksum(std::move(p));
}

// One item is a 0x01 marker, a 16-bit length with the high byte first, and the text: "ABC" becomes
// 01 00 03 41 42 43. The text must be no longer than 65535 bytes for the length to hold it.
Bytes SsiScanner::BarcodeItem(const std::string& text) {
    Bytes item;
    item.reserve(text.size() + 3);
    item.push_back(0x01);
    item.push_back(static_cast<uint8_t>(text.size() >> 8));
    item.push_back(static_cast<uint8_t>(text.size() & 0xFF));
    item.insert(item.end(), text.begin(), text.end());
    return item;
}

SsiScanner::SsiScanner(int peer, std::vector<uint8_t> sharedKey, const sim::ibm::Identity& identity,
                       bool reading)
    : id_([] {
          // The counter is shared by all instances and atomic, so scanners made on different
          // threads still get distinct ids, starting at 1.
          static std::atomic<uint64_t> made{0};
          return ++made;
      }()),
      peer_(peer),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      crypto_(std::move(sharedKey)),
      engine_(std::make_shared<sim::ibm::Node>(identity)) {
    // The engine keeps its own copy of the packet sizes; SetPacketSizes later changes both
    // together.
    engine_.requestSize = request_size_;
    engine_.replySize = response_size_;
    reading_ = reading;
    // Started last: the loop reads reading_, peer_ and wake_ at once, so they must be set by now.
    reader_ = std::thread([this] { ReadLoop(); });
}

// Stops the reader before closing the descriptors it polls. The flag is set ahead of the write to
// wake_, so the woken loop finds it. The scanner owns peer_ and closes it here.
SsiScanner::~SsiScanner() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    reader_.join();
    ::close(wake_);
    ::close(peer_);
}

// ---- Host side ----------------------------------------------------------------------------

void SsiScanner::ReadLoop() {
    Bytes pending;
    uint8_t chunk[4096];
    for (;;) {
        bool reading;
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            reading = reading_;
        }
        // poll ignores a negative descriptor, so while reading is off the host's bytes stay in the
        // socket and its hang-up goes unseen.
        pollfd fds[2] = {{reading ? peer_ : -1, POLLIN, 0}, {wake_, POLLIN, 0}};
        // An interrupted poll leaves both revents at zero, and the checks below send the loop
        // round again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            // Reading the eventfd resets its counter; otherwise every later poll would return at
            // once. The loop then starts over to pick up the new stopping_ and reading_.
            [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
            continue;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(peer_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) continue;
        // Zero is the host's orderly close, or the local shutdown made by Disconnect; other errors
        // count as the end too. The reader finishes here, while sending remains a matter for
        // Write.
        if (n <= 0) {
            std::lock_guard lock(mu_);
            host_closed_ = true;
            cv_.notify_all();
            return;
        }
        // A read may end in the middle of a packet or hold several, so the remainder stays in
        // pending from one read to the next.
        pending.insert(pending.end(), chunk, chunk + n);
        while (!pending.empty()) {
            std::size_t size;
            if (pending[0] == 0) {
                size = 12;  // the control report: twelve raw bytes
            } else if (pending[0] < 3) {
                std::lock_guard lock(mu_);
                ++bad_frames_;
                // 1 and 2 are too short for a length, so one byte is dropped and the next is tried
                // as the start of a packet.
                pending.erase(pending.begin());
                continue;
            } else {
                size = pending[0] == 3 ? 5 : pending[0] + 2u;
            }
            // The packet is not all here yet: a length byte of 4, for example, needs 6 bytes. The
            // loop goes back to poll for the rest.
            if (pending.size() < size) break;
            Bytes packet(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
            const bool framed = packet[0] != 0;
            // The checksum covers the first packet[0] bytes and sits right behind them. The
            // control report carries none and passes unchecked.
            const bool good = !framed || Checksum(packet.data(), packet[0]) ==
                                             (packet[packet[0]] << 8 | packet[packet[0] + 1]);
            {
                std::lock_guard lock(mu_);
                if (!good) ++bad_frames_;
                // A packet with a wrong checksum is recorded as well, so it counts for the waiting
                // methods although it gets no answer.
                received_.push_back(packet);
                cv_.notify_all();
            }
            // Called with mu_ released, because the handling takes mu_ itself. A waiter can
            // therefore see a packet in received_ before its answer has gone out.
            if (framed && good) HandleHostPacket(packet);
        }
    }
}

void SsiScanner::HandleHostPacket(const Bytes& p) {
    // Runs on the reader thread. A length above 4 guarantees at least one data byte; the request
    // is that data without header and checksum.
    if (p[1] == kRmdData && p[0] > 4) {
        const Bytes request(p.begin() + 4, p.begin() + p[0]);
        std::function<Bytes(const Bytes&)> handler;
        uint16_t req, resp;
        uint8_t status;
        {
            std::lock_guard lock(mu_);
            // Handler and sizes are copied under the lock and used after it, so the handler may
            // itself call methods that take mu_.
            handler = management_;
            req = request_size_;
            resp = response_size_;
            status = size_status_;
        }
        Bytes reply;
        // The packet-size request is answered here even when a handler is installed. The 0x08 in
        // the reply is its own length, and both sizes go high byte first.
        if (request.size() >= 3 && request[2] == 0x20) {
            reply = {0x00,
                     0x08,
                     0x20,
                     status,
                     static_cast<uint8_t>(req >> 8),
                     static_cast<uint8_t>(req),
                     static_cast<uint8_t>(resp >> 8),
                     static_cast<uint8_t>(resp)};
        } else if (handler) {
            reply = handler(request);
        } else {
            std::shared_ptr<const sim::ibm::Node> now;
            bool atRoot = false;
            std::array<std::shared_ptr<sim::ibm::Node>, 8> slots;
            {
                // engine_mu_ is released before mu_ is taken below. SetPacketSizes holds mu_ while
                // it takes engine_mu_, so nesting them the other way round here could deadlock.
                std::lock_guard engine(engine_mu_);
                reply = engine_.Handle(request);
                // Looked up after Handle, so this is the node the context names once the request
                // has taken effect. The slots are copied for use outside the engine's lock.
                now = NodeAt(engine_.Root(), engine_.Context());
                atRoot = now == engine_.Root();
                slots = engine_.Root()->slots;
            }
            std::lock_guard lock(mu_);
            // Noted before the reply is sent: once the host has the answer, HostRead already takes
            // it into account.
            NoteTreeStep(request, reply, now, atRoot, slots);
        }
        if (!reply.empty()) SendManagement(reply);
        return;
    }
    if (p[1] == kInitRequest) {
        {
            std::lock_guard lock(mu_);
            if (!init_answer_) return;
        }
        // Write is called directly since SendPacket drops its result: init_answered_ must become
        // true only when the reply was handed to the socket.
        if (Write(Frame(kInitReply, 0, 0, InitReplyData()))) {
            std::lock_guard lock(mu_);
            init_answered_ = true;
            cv_.notify_all();
        }
        return;
    }
    if (IsCommand(p)) {
        Answer answer;
        {
            std::lock_guard lock(mu_);
            answer = command_answer_;
        }
        if (answer == Answer::kAck) SendPacket(kAck, 0, {});
        if (answer == Answer::kNak) SendPacket(kNak, 0, {0x01});
    }
}

// Called with mu_ held. Works out from requests and replies which scanners the host knows. A
// record read puts the node in reached_; it moves to read_ when the walk ends, or when the last
// outstanding join of its slot has been handled by a tunnel of its own. The sets hold nodes, not
// slots, so a different node put in the same slot starts as unread.
void SsiScanner::NoteTreeStep(const Bytes& request, const Bytes& reply,
                              const std::shared_ptr<const sim::ibm::Node>& now, bool atRoot,
                              const std::array<std::shared_ptr<sim::ibm::Node>, 8>& slots) {
    // Requests: length (2), opcode, status, payload. A tunnel is set up (0x12) to the slot
    // of payload byte 0 and broken down (0x13) from the slot of its last byte; a walk of
    // the cradle starts with the next-hop request (0x10) at the root, whose answer names
    // the slots taken (payload: their count, then one flag each), and goes up them.
    if (request.size() < 4) return;
    // Byte 2 of the reply must repeat this opcode and byte 3 must be zero for the request to count
    // as answered.
    const uint8_t opcode = request[2];
    // A request the scanner refused or answered with its error reply did nothing.
    const bool answered = reply.size() > 3 && reply[2] == opcode && reply[3] == 0;
    if (opcode == kOpNextHop && atRoot && hop_ == 0 && answered && reply.size() > 4) {
        // A new walk begins. A reply payload of 03 01 00 01 names slots 1 and 3, so lastNamed
        // below becomes 3 and the walk is over once slot 3 has been dealt with.
        walking_ = true;
        walk_slot_ = 0;
        for (std::size_t slot = 0; slot < walk_named_.size(); ++slot)
            walk_named_[slot] = slot < reply[4] && 5 + slot < reply.size() && reply[5 + slot] != 0;
    }
    std::size_t lastNamed = 0;
    for (std::size_t slot = 0; slot < walk_named_.size(); ++slot)
        if (walk_named_[slot]) lastNamed = slot + 1;
    auto walkOver = [&] {
        // What the walk read is the host's tree now, but for the scanners whose joins the
        // host has yet to handle.
        walking_ = false;
        for (std::size_t slot = 0; slot < slots.size(); ++slot)
            if (slots[slot] && reached_.count(slots[slot]) != 0 && joins_unhandled_[slot] == 0)
                read_.insert(slots[slot]);
    };
    if (opcode == kOpSetUp && request.size() > 4) {
        const uint8_t hop = request[4];
        if (answered) {
            hop_ = hop;
            // A fresh tunnel has read nothing; a flag left from the one before would credit this
            // slot with its read.
            tunnel_read_ = false;
            // A walk goes up the slots: a tunnel back down is no step of it.
            if (walking_ && hop <= walk_slot_) walking_ = false;
            if (walking_) walk_slot_ = hop;
        } else if (walking_ && hop > walk_slot_) {
            // A scanner the answer named left: a step of the walk all the same.
            walk_slot_ = hop;
            // A refused set-up leaves no tunnel whose break-down could end the walk, so the walk
            // has to end here when this was the last named slot.
            if (walk_slot_ == lastNamed) walkOver();
        }
    }
    if (opcode == kOpBreakDown) {
        // Without a payload the slot is that of the tunnel last set up. Outside a walk, one tunnel
        // that read the record settles one join: after two JoinToTell(2) calls it takes two such
        // tunnels before slot 2's scanner enters read_.
        const std::size_t from = request.size() > 4 ? request.back() : hop_;
        // The host handled a join: its tunnel to the slot outside a walk read the record.
        if (!walking_ && tunnel_read_ && from >= 1 && from <= slots.size() &&
            joins_unhandled_[from - 1] > 0 && --joins_unhandled_[from - 1] == 0 &&
            slots[from - 1] && reached_.count(slots[from - 1]) != 0)
            read_.insert(slots[from - 1]);
        // Cleared only now, as the lines above still need both the slot and whether its record was
        // read.
        hop_ = 0;
        tunnel_read_ = false;
        if (walking_ && from == lastNamed) walkOver();
    }
    // Reached: the host's record read was answered at the node, with its values (a tunnel
    // to it whose record read then failed, its scanner gone or answering with its error
    // reply, taught the host nothing of it). At the root it starts the host's read anew.
    if (RecordRead(request) && answered && now != nullptr) {
        if (atRoot) {
            walking_ = false;
        } else {
            reached_.insert(now);
            tunnel_read_ = true;
        }
    }
}

// Counts a join at a slot numbered from 1 and ignores numbers out of range. Until the host's
// tunnels bring the count back to zero, the end of a walk does not mark that slot's scanner as
// read.
void SsiScanner::JoinToTell(int slot) {
    std::lock_guard lock(mu_);
    if (slot >= 1 && slot <= static_cast<int>(joins_unhandled_.size()))
        ++joins_unhandled_[static_cast<std::size_t>(slot - 1)];
}

std::vector<Bytes> SsiScanner::Received() const {
    std::lock_guard lock(mu_);
    // Returns a copy, since the reader may append to the list as soon as the lock is gone.
    return received_;
}

// Counts whatever was recorded, control reports and packets with a wrong checksum included.
bool SsiScanner::WaitForPackets(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

// Returns the first match at or after index skip, which counts all recorded packets and not just
// those of this opcode; empty on timeout. To wait for something new, pass the number of packets
// received so far.
std::optional<Bytes> SsiScanner::WaitForOpcode(uint8_t opcode, std::chrono::milliseconds timeout,
                                               std::size_t skip) const {
    std::unique_lock lock(mu_);
    std::optional<Bytes> found;
    cv_.wait_for(lock, timeout, [&] {
        for (std::size_t i = skip; i < received_.size(); ++i) {
            // A control report starts with 0 and has no opcode; its second byte could match by
            // chance.
            if (received_[i].size() > 1 && received_[i][1] == opcode && received_[i][0] != 0) {
                found = received_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::size_t SsiScanner::BadFrames() const {
    std::lock_guard lock(mu_);
    return bad_frames_;
}

// Only the reader notices the close, so this times out if reading was already off when the host
// went.
bool SsiScanner::WaitForHostClose(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return host_closed_; });
}

bool SsiScanner::WaitForOpcodeCount(uint8_t opcode, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(
                   std::count_if(received_.begin(), received_.end(), [&](const Bytes& p) {
                       return p.size() > 1 && p[1] == opcode && p[0] != 0;
                   })) >= count;
    });
}

void SsiScanner::SetInitAnswer(bool answer) {
    std::lock_guard lock(mu_);
    // Applies to init requests still to come; one that arrived while this was false is not
    // answered later.
    init_answer_ = answer;
}

bool SsiScanner::InitAnswered() const {
    std::lock_guard lock(mu_);
    return init_answered_;
}

bool SsiScanner::HostRead(const sim::ibm::Node* node) const {
    std::lock_guard lock(mu_);
    // Compares addresses. The entries share ownership of their nodes, so no new node can take the
    // address of one still in the set.
    return std::any_of(read_.begin(), read_.end(), [&](const auto& r) { return r.get() == node; });
}

bool SsiScanner::WaitForInitAnswered(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return init_answered_; });
}

// ---- Settings -------------------------------------------------------------------------------

void SsiScanner::SetCommandAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    command_answer_ = answer;
}

void SsiScanner::SetPacketSizes(uint16_t request, uint16_t response, uint8_t status) {
    std::lock_guard lock(mu_);
    request_size_ = request;
    response_size_ = response;
    size_status_ = status;
    // Taken inside mu_, the one order in which the two are nested. The members above serve the
    // packet-size request, the engine's copies its own replies.
    std::lock_guard engine(engine_mu_);
    engine_.requestSize = request;
    engine_.replySize = response;
}

void SsiScanner::SetManagementHandler(std::function<Bytes(const Bytes&)> handler) {
    std::lock_guard lock(mu_);
    // An empty function hands the requests back to the engine. While a handler is set,
    // NoteTreeStep is not called and HostRead learns nothing new.
    management_ = std::move(handler);
}

void SsiScanner::SetFragmentSize(std::size_t bytes) {
    std::lock_guard lock(mu_);
    // Zero would keep SendManagement from ever advancing, and more than 251 would not fit the
    // length byte.
    fragment_size_ = std::clamp<std::size_t>(bytes, 1, kMaxData);
}

bool SsiScanner::Reading() const {
    std::lock_guard lock(mu_);
    return reading_;
}

void SsiScanner::SetReading(bool reading) {
    {
        std::lock_guard lock(mu_);
        reading_ = reading;
    }
    // The reader may be asleep in poll with the old choice of descriptors, so it has to be woken.
    // Bytes it has already received are still handled after reading is turned off.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

// ---- Scanner side ---------------------------------------------------------------------------

bool SsiScanner::Write(const Bytes& bytes) {
    // Held for the whole buffer, so packets sent from the reader and from other threads do not mix
    // even when send takes them in parts.
    std::lock_guard lock(write_mu_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a vanished host show up as an error here instead of a SIGPIPE that
        // would end the process.
        const ssize_t n = ::send(peer_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the host has gone
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends the bytes as they stand, without length or checksum, one Write per chunk and the remainder
// in a last one: ten bytes with chunks {3, 4} go out as 3, 4 and 3. This shows the host packets
// cut at chosen places.
void SsiScanner::SendRaw(const Bytes& bytes, const std::vector<std::size_t>& chunks) {
    std::size_t at = 0;
    for (std::size_t size : chunks) {
        if (at >= bytes.size()) break;
        const std::size_t n = std::min(size, bytes.size() - at);
        Write(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
        at += n;
    }
    if (at < bytes.size())
        Write(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end()));
}

void SsiScanner::SendPacket(uint8_t opcode, uint8_t status, const Bytes& data, uint8_t source) {
    // A lost connection is not reported to the caller, but data over kMaxPacketData makes Frame
    // throw.
    Write(Frame(opcode, source, status, data));
}

void SsiScanner::SendDecode(uint8_t codeType, const Bytes& payload, std::size_t pieceSize,
                            bool encrypt) {
    std::size_t at = 0;
    // The body runs at least once, so an empty payload still gives one packet. pieceSize must be
    // above zero, or at would never advance.
    do {
        const std::size_t n = std::min(pieceSize, payload.size() - at);
        Bytes piece(payload.begin() + static_cast<std::ptrdiff_t>(at),
                    payload.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        // Each piece is encrypted on its own and the code type stays plain. The encrypted piece
        // plus that one byte must still fit in a packet.
        if (encrypt) piece = crypto_.Encrypt(piece.data(), piece.size());
        Bytes data;
        data.reserve(piece.size() + 1);
        data.push_back(codeType);
        data.insert(data.end(), piece.begin(), piece.end());
        // Bit 0x02 says that more follows: 500 bytes in pieces of 200 go out as 200, 200 and 100
        // with status 02, 02 and 00.
        uint8_t status = at < payload.size() ? 0x02 : 0x00;
        if (encrypt) status |= 0x40;
        SendPacket(kDecodeData, status, data);
    } while (at < payload.size());
}

void SsiScanner::SendLabel(uint8_t codeType, const Bytes& payload) {
    // The code type takes one of the packet's data bytes, hence the 1. A longer label goes as a
    // multi-packet message with the code type as first byte of the payload.
    if (1 + payload.size() <= kMaxPacketData) {
        SendDecode(codeType, payload);
        return;
    }
    Bytes whole{codeType};
    whole.insert(whole.end(), payload.begin(), payload.end());
    SendMultiPacket(kDecodeData, whole, kMultiPacketChunk);
}

void SsiScanner::SendMultiPacket(uint8_t payloadType, const Bytes& payload, std::size_t chunk,
                                 bool encrypt, std::optional<uint32_t> announced) {
    // A decode's code type travels alone, unencrypted, ahead of the first chunk.
    const bool codeType = payloadType == kDecodeData && !payload.empty();
    const std::size_t start = codeType ? 1 : 0;
    // All chunks are prepared before the first is sent, because the first packet announces the
    // total size and encrypted sizes are known only afterwards. chunk must be above zero.
    std::vector<Bytes> chunks;
    for (std::size_t at = start; at < payload.size(); at += chunk) {
        const std::size_t n = std::min(chunk, payload.size() - at);
        Bytes piece(payload.begin() + static_cast<std::ptrdiff_t>(at),
                    payload.begin() + static_cast<std::ptrdiff_t>(at + n));
        if (encrypt) piece = crypto_.Encrypt(piece.data(), piece.size());
        chunks.push_back(std::move(piece));
    }
    // With nothing to carry, one empty chunk still gets the header packet sent.
    if (chunks.empty()) chunks.emplace_back();
    uint32_t size = static_cast<uint32_t>(payload.size());
    if (encrypt) {
        // What arrives is the padded cipher text.
        size = 0;
        for (const Bytes& c : chunks) size += static_cast<uint32_t>(c.size());
    }
    // A caller's own figure replaces the computed one, so the announced size can differ from what
    // is sent.
    if (announced) size = *announced;
    const uint8_t source = encrypt ? 0x01 : 0x00;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        Bytes data;
        data.reserve(chunks[i].size() + 7);
        // The packet number has one byte and starts again at 0 after 255.
        data.push_back(static_cast<uint8_t>(i & 0xFF));
        // The first packet carries type, size and code type besides its number, up to seven bytes,
        // and later ones just the number. A plain decode payload of 401 bytes in chunks of 200
        // gives two packets, the first announcing 401. A chunk plus these bytes must stay within
        // kMaxPacketData.
        if (i == 0) {
            data.push_back(payloadType);
            data.push_back(static_cast<uint8_t>(size >> 24));
            data.push_back(static_cast<uint8_t>(size >> 16));
            data.push_back(static_cast<uint8_t>(size >> 8));
            data.push_back(static_cast<uint8_t>(size));
            if (codeType) data.push_back(payload[0]);
        }
        data.insert(data.end(), chunks[i].begin(), chunks[i].end());
        SendPacket(kMultiPacket, 0, data, source);
    }
}

void SsiScanner::SendSessionKey(uint8_t keyType, uint16_t keyBits) {
    const Bytes key = crypto_.NewSessionKey(keyType, keyBits);
    // Laid out as 0x01, the key type, the block, the key's length in two bytes with the high byte
    // first, and the key. It goes out as one packet, so all of it must fit in kMaxPacketData.
    Bytes data;
    data.reserve(24 + key.size());
    data.push_back(0x01);
    data.push_back(keyType);
    data.insert(data.end(), crypto_.Block().begin(), crypto_.Block().end());
    data.push_back(static_cast<uint8_t>(key.size() >> 8));
    data.push_back(static_cast<uint8_t>(key.size()));
    data.insert(data.end(), key.begin(), key.end());
    SendPacket(kCrypto, 0, data);
}

void SsiScanner::SendManagement(const Bytes& packet) {
    std::size_t fragment;
    {
        std::lock_guard lock(mu_);
        // Read once, so a change of the setting during the send does not alter the fragments of
        // this packet.
        fragment = fragment_size_;
    }
    // The fragments of one management packet follow each other on the wire: a reply and
    // an event are never interleaved.
    std::lock_guard whole(management_mu_);
    std::size_t at = 0;
    // 600 bytes at a fragment size of 251 go out as 251, 251 and 98 with status 02, 02 and 00.
    // write_mu_ is free between fragments, so a packet of another kind, such as a decode, may fall
    // between them.
    do {
        const std::size_t n = std::min(fragment, packet.size() - at);
        Bytes data(packet.begin() + static_cast<std::ptrdiff_t>(at),
                   packet.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        SendPacket(kRmdData, at < packet.size() ? 0x02 : 0x00, data);
    } while (at < packet.size());
}

void SsiScanner::Disconnect() {
    ::shutdown(peer_, SHUT_RDWR);
}

}  // namespace ssisim
