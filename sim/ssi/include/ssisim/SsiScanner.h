// The device side of an SSI scanner over a stream connection, for tests: it reads and
// records every packet the host sends (checking each frame), answers the host's
// commands (ACK, NAK or nothing), its management requests (the packet-size query itself,
// the rest with the simulated scanners' management engine and its attribute table, or a
// handler of the test) and its scanner-init request, and sends what a
// scanner sends: decodes (plain or encrypted, in one packet, in a chain or as a
// multi-packet transfer), images, management events, session keys and raw bytes in any
// chunking.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ibmhid/management.h"
#include "ssisim/ScannerCrypto.h"

namespace ssisim {

using Bytes = std::vector<uint8_t>;

// Data bytes of one packet: its length byte counts at most 255 bytes before the checksum.
inline constexpr std::size_t kMaxPacketData = 251;
// Payload bytes of each packet of a multi-packet transfer of decode data: what the first
// packet holds beside its packet number, type, size and code type.
inline constexpr std::size_t kMultiPacketChunk = kMaxPacketData - 7;

// Frame helpers of the scanner's side.
uint16_t Checksum(const uint8_t* bytes, std::size_t count);
// [data.size() + 4][opcode][source][status][data][checksum]; throws
// std::invalid_argument for more than kMaxPacketData data bytes.
Bytes Frame(uint8_t opcode, uint8_t source, uint8_t status, const Bytes& data);
// The bytes with their checksum appended.
Bytes WithChecksum(Bytes bytes);

class SsiScanner {
public:
    enum class Answer { kAck, kNak, kNone };

    // peer: the scanner's end of the connection; owned from here on. The scanner's
    // attribute table starts with the simulated scanners' defaults and this identity.
    // reading false: it reads nothing of the host until SetReading(true).
    explicit SsiScanner(int peer, std::vector<uint8_t> sharedKey = {},
                        const sim::ibm::Identity& identity = {"S1234567890", "SSI-BT-9"},
                        bool reading = true);
    ~SsiScanner();
    SsiScanner(const SsiScanner&) = delete;
    SsiScanner& operator=(const SsiScanner&) = delete;

    // A number no other connection of this process has had, so that a connection can be
    // told from a later one made where it was.
    uint64_t Id() const { return id_; }

    // ---- What the host sent --------------------------------------------------------
    // Every host packet so far, in order (the raw control report counts as one).
    std::vector<Bytes> Received() const;
    // Waits until at least count packets have come; false after timeout.
    bool WaitForPackets(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits for a host packet whose opcode is opcode, after the first skip packets.
    std::optional<Bytes> WaitForOpcode(uint8_t opcode, std::chrono::milliseconds timeout,
                                       std::size_t skip = 0) const;
    // Waits until count host packets of opcode have come; false after timeout.
    bool WaitForOpcodeCount(uint8_t opcode, std::size_t count,
                            std::chrono::milliseconds timeout) const;
    // Host packets with a wrong frame or checksum (none is expected).
    std::size_t BadFrames() const;
    // True when the host's side has closed the connection.
    bool WaitForHostClose(std::chrono::milliseconds timeout) const;
    // Whether a reply to the host's scanner-init request went out whole: the host's
    // arrival exchange is over, nothing more asked before the scanner is announced.
    bool InitAnswered() const;
    // Waits until it is; false after timeout.
    bool WaitForInitAnswered(std::chrono::milliseconds timeout) const;
    // Whether the host has read node (a cordless scanner in a slot of the cradle at the
    // root) on this connection: the host's read of its record (model, serial number, date
    // of manufacture, with nothing besides but firmware, class and management version) was
    // answered by it, and then either the walk of the slots that read it reached its end
    // (the tunnel to the last slot its next-hop answer named broken down) or the host
    // handled the join it heard of (a tunnel to its slot outside a walk, reading its
    // record, broken down). A walk's read of a scanner whose join the host heard of and
    // has not handled yet does not count: the leave before it takes the scanner out of
    // the host's tree again until then.
    bool HostRead(const sim::ibm::Node* node) const;

    // ---- How it answers ------------------------------------------------------------
    // Whether it answers the host's scanner-init request (it does by default).
    void SetInitAnswer(bool answer);
    // The answer to the host's SSI commands (start-up parameters, scan enable...).
    void SetCommandAnswer(Answer answer);
    // The sizes the packet-size query reports and its status.
    void SetPacketSizes(uint16_t request, uint16_t response, uint8_t status = 0);
    // Management requests other than the packet-size query, in place of the engine;
    // returns the reply (empty: none).
    void SetManagementHandler(std::function<Bytes(const Bytes& request)> handler);
    // Management replies and events are cut into SSI_RMD_DATA packets of at most this
    // many data bytes.
    void SetFragmentSize(std::size_t bytes);
    // Stops (or resumes) reading from the connection, so that the host's sends stall.
    void SetReading(bool reading);
    bool Reading() const;

    // ---- What it sends ---------------------------------------------------------------
    // Bytes as they are, written in pieces of the given sizes (the rest in one piece).
    void SendRaw(const Bytes& bytes, const std::vector<std::size_t>& chunks = {});
    void SendPacket(uint8_t opcode, uint8_t status, const Bytes& data, uint8_t source = 0);
    // A decode in the item layout (or as it is when plainLayout): pieces of at most
    // pieceSize payload bytes, all but the last marked intermediate; encrypted with the
    // session key when encrypt.
    void SendDecode(uint8_t codeType, const Bytes& payload,
                    std::size_t pieceSize = kMaxPacketData - 1, bool encrypt = false);
    // A label as the scanner reads it: one SSI_DECODE_DATA packet when the code type and
    // the payload fit in one, else a multi-packet transfer of decode data.
    void SendLabel(uint8_t codeType, const Bytes& payload);
    // A multi-packet transfer of payloadType; chunk: payload bytes per packet.
    void SendMultiPacket(uint8_t payloadType, const Bytes& payload, std::size_t chunk,
                         bool encrypt = false, std::optional<uint32_t> announced = std::nullopt);
    // A new session key of keyType and keyBits in an SSI_CRYPTO packet.
    void SendSessionKey(uint8_t keyType, uint16_t keyBits);
    // A management packet (event or reply) cut into SSI_RMD_DATA fragments.
    void SendManagement(const Bytes& packet);
    // Closes the scanner's end of the connection.
    void Disconnect();

    // ---- Firmware over the bulk channel (SsiBulk.cpp) --------------------------------
    // The bulk record count its init reply offers (0: no bulk transfer) and the room its
    // pause messages report (0: records * 1000 bytes).
    void SetBulk(uint8_t records, uint32_t window = 0);
    // Whether it sends SSI_BT_BULK_PAUSE after taking bulk data (on by default).
    void SetBulkPauses(bool send);
    // Packets taken from the bulk channel in a read of `bytes` bytes: each goes to the
    // firmware engine as if sent over the management channel; then a pause message with
    // the bytes received so far and the room.
    void TakeBulk(const std::vector<Bytes>& packets, std::size_t bytes);
    uint32_t BulkReceived() const;
    // Waits until at least bytes have come on the bulk channel; false after timeout.
    bool WaitForBulkReceived(uint32_t bytes, std::chrono::milliseconds timeout) const;
    // The engine that answers management requests (its attribute table and knobs), for
    // use while no request is under way; WithEngine otherwise.
    sim::ibm::ManagementEngine& Engine() { return engine_; }
    // Runs fn with the engine while neither channel uses it.
    void WithEngine(const std::function<void(sim::ibm::ManagementEngine&)>& fn);
    // A join into the cradle's slot (1 to 8) that the host is to hear of with a topology
    // event: one more it handles in turn (see HostRead). Called from WithEngine with the
    // slot's change, so that no read of the joined scanner comes first.
    void JoinToTell(int slot);

    // The payload item layout of a barcode: 01, its length, its bytes.
    static Bytes BarcodeItem(const std::string& text);
    ScannerCrypto& Crypto() { return crypto_; }

private:
    void ReadLoop();

    const uint64_t id_;
    void HandleHostPacket(const Bytes& packet);
    // Follows the host's reads of the root's slots with the engine's answer to request;
    // slots: the root's after it; under mu_.
    void NoteTreeStep(const Bytes& request, const Bytes& reply,
                      const std::shared_ptr<const sim::ibm::Node>& now, bool atRoot,
                      const std::array<std::shared_ptr<sim::ibm::Node>, 8>& slots);
    // The data of its SSI_SCANNER_INIT reply (the bulk record count at packet byte 40).
    Bytes InitReplyData() const;
    // False when the host has gone before all of bytes went.
    bool Write(const Bytes& bytes);

    int peer_;
    int wake_;
    ScannerCrypto crypto_;
    sim::ibm::ManagementEngine engine_;
    std::thread reader_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Bytes> received_;
    std::size_t bad_frames_ = 0;
    bool host_closed_ = false;
    bool init_answered_ = false;
    bool init_answer_ = true;
    // Held, so that no later scanner of the tree is taken for one of them by its address.
    std::set<std::shared_ptr<const sim::ibm::Node>> reached_;  // by the host's record read
    std::set<std::shared_ptr<const sim::ibm::Node>> read_;     // and counted (see HostRead)
    // The tunnel in progress (the slot it leads to, 0 none) and whether it read a record;
    // the walk in progress (begun with a next-hop request at the root), the slots its
    // answer named taken and the last one it reached; per slot, the joins the host heard
    // of and has not handled yet.
    uint8_t hop_ = 0;
    bool tunnel_read_ = false;
    bool walking_ = false;
    std::size_t walk_slot_ = 0;
    std::array<bool, 8> walk_named_{};
    std::array<int, 8> joins_unhandled_{};
    bool reading_ = true;
    bool stopping_ = false;
    Answer command_answer_ = Answer::kAck;
    uint16_t request_size_ = 240;
    uint16_t response_size_ = 257;
    uint8_t size_status_ = 0;
    std::size_t fragment_size_ = 251;
    std::function<Bytes(const Bytes&)> management_;

    std::mutex write_mu_;       // one writer at a time
    std::mutex management_mu_;  // one management packet's fragments at a time; before write_mu_
    // engine_ between the connection's reader and the bulk channel; taken before mu_.
    std::mutex engine_mu_;
    uint8_t bulk_records_ = 0;    // under mu_
    uint32_t bulk_window_ = 0;    // under mu_
    bool bulk_pauses_ = true;     // under mu_
    uint32_t bulk_received_ = 0;  // under mu_
};

}  // namespace ssisim
