// The firmware side of a simulated SSI scanner's bulk channel: the init reply's offer,
// the packets taken from the channel and the pause messages that pace the host.
#include "ssisim/SsiScanner.h"

namespace ssisim {

namespace {

constexpr uint8_t kBulkPause = 0x79;
constexpr std::size_t kInitReplyData = 39;  // a reply of 43 bytes before its checksum
constexpr std::size_t kBulkCountAt = 40 - 4;
constexpr uint32_t kRoomPerRecord = 1000;

void PutBE32(Bytes* out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

Bytes SsiScanner::InitReplyData() const {
    Bytes data(kInitReplyData, 0);
    std::lock_guard lock(mu_);
    data[kBulkCountAt] = bulk_records_;
    return data;
}

void SsiScanner::SetBulk(uint8_t records, uint32_t window) {
    std::lock_guard lock(mu_);
    bulk_records_ = records;
    bulk_window_ = window != 0 ? window : records * kRoomPerRecord;
}

void SsiScanner::SetBulkPauses(bool send) {
    std::lock_guard lock(mu_);
    bulk_pauses_ = send;
}

uint32_t SsiScanner::BulkReceived() const {
    std::lock_guard lock(mu_);
    return bulk_received_;
}

bool SsiScanner::WaitForBulkReceived(uint32_t bytes, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return bulk_received_ >= bytes; });
}

void SsiScanner::WithEngine(const std::function<void(sim::ibm::ManagementEngine&)>& fn) {
    std::lock_guard engine(engine_mu_);
    fn(engine_);
}

void SsiScanner::TakeBulk(const std::vector<Bytes>& packets, std::size_t bytes) {
    {
        std::lock_guard engine(engine_mu_);
        for (const Bytes& packet : packets) engine_.Handle(packet);  // no reply on this channel
    }
    uint32_t received, window;
    bool pauses;
    {
        std::lock_guard lock(mu_);
        bulk_received_ += static_cast<uint32_t>(bytes);
        received = bulk_received_;
        window = bulk_window_;
        pauses = bulk_pauses_;
        cv_.notify_all();
    }
    if (!pauses) return;
    Bytes counts;
    PutBE32(&counts, received);
    PutBE32(&counts, window);
    SendPacket(kBulkPause, 0, counts);
}

}  // namespace ssisim
