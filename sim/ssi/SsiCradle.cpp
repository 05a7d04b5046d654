#include "ssisim/SsiCradle.h"

#include "ibmhid/reports.h"

namespace ssisim {

namespace {

constexpr uint16_t kTopologyEventsAttribute = 964;

bool EventsOn(const sim::ibm::Node& root) {
    const auto it = root.attributes.find(kTopologyEventsAttribute);
    return it != root.attributes.end() && it->second.number != 0;
}

std::string Address(int slot) {
    return slot == 0 ? std::string("1") : "1" + std::to_string(slot);
}

}  // namespace

sim::ibm::Identity SsiCradle::Cordless(std::string serial, std::string model) {
    sim::ibm::Identity identity{std::move(serial), std::move(model)};
    identity.deviceClass = sim::ibm::kClassCordless;
    return identity;
}

SsiCradle::SsiCradle(BtScannerOptions options)
    : m_link([this, &options] {
          options.identity.deviceClass = sim::ibm::kClassCradle;
          // The slots first, then what the caller sets up of each connection.
          options.configure = [this, then = std::move(options.configure)](SsiScanner& scanner) {
              PutSlots(scanner);
              if (then) then(scanner);
          };
          return std::move(options);
      }()) {}

void SsiCradle::PutSlots(SsiScanner& scanner) {
    std::lock_guard lock(m_lock);
    scanner.WithEngine([&](sim::ibm::ManagementEngine& engine) { engine.Root()->slots = m_slots; });
}

bool SsiCradle::Join(int slot, const sim::ibm::Identity& identity, std::string* error,
                     Change* change) {
    if (slot < 1 || slot > static_cast<int>(m_slots.size())) {
        *error = "slot takes 1 to 8";
        return false;
    }
    auto node = std::make_shared<sim::ibm::Node>(identity);
    {
        std::lock_guard lock(m_lock);
        if (m_slots[slot - 1]) {
            *error = "slot " + std::to_string(slot) + " is taken";
            return false;
        }
        m_slots[slot - 1] = node;
    }
    const Change made = PutInSlot(slot, node, 1);
    if (change != nullptr) *change = made;
    return true;
}

std::shared_ptr<const sim::ibm::Node> SsiCradle::Slot(int slot) {
    std::lock_guard lock(m_lock);
    if (slot < 1 || slot > static_cast<int>(m_slots.size())) return nullptr;
    return m_slots[slot - 1];
}

bool SsiCradle::Leave(int slot, std::string* error, Change* change) {
    if (slot < 1 || slot > static_cast<int>(m_slots.size())) {
        *error = "slot takes 1 to 8";
        return false;
    }
    {
        std::lock_guard lock(m_lock);
        if (!m_slots[slot - 1]) {
            *error = "slot " + std::to_string(slot) + " is empty";
            return false;
        }
        m_slots[slot - 1].reset();
    }
    const Change made = PutInSlot(slot, nullptr, 0);
    if (change != nullptr) *change = made;
    return true;
}

// The engine answers the host from the scanner's reader thread: changed under its lock. A
// connection not taken up yet takes the slots when it is (PutSlots); the host reads the
// change with the cascade unless it has switched the topology events on.
SsiCradle::Change SsiCradle::PutInSlot(int slot, std::shared_ptr<sim::ibm::Node> node,
                                       uint8_t status) {
    Change change;
    m_link.WithScanner([&](SsiScanner& scanner) {
        change.link = scanner.Id();
        scanner.WithEngine([&](sim::ibm::ManagementEngine& engine) {
            const auto root = engine.Root();
            root->slots[slot - 1] = node;
            change.told = EventsOn(*root);
            if (change.told && status == 1) scanner.JoinToTell(slot);
        });
        if (!change.told) return;
        Bytes packet = sim::ibm::ReportCodec::TopologyEvent(Address(slot), status);
        {
            std::lock_guard lock(m_lock);
            if (m_holding) {
                m_held.push_back({change.link, std::move(packet)});
                return;
            }
        }
        scanner.SendManagement(packet);
    });
    return change;
}

void SsiCradle::HoldEvents() {
    std::lock_guard lock(m_lock);
    m_holding = true;
}

void SsiCradle::ReleaseEvents() {
    std::vector<HeldEvent> held;
    {
        std::lock_guard lock(m_lock);
        m_holding = false;
        held.swap(m_held);
    }
    m_link.WithScanner([&](SsiScanner& scanner) {
        for (const HeldEvent& event : held)
            if (event.link == scanner.Id()) scanner.SendManagement(event.packet);
    });
}

bool SsiCradle::Scan(int slot, uint8_t codeType, const Bytes& data, std::string* error) {
    if (slot == 0) return m_link.Scan(codeType, data, error);
    {
        std::lock_guard lock(m_lock);
        if (slot < 1 || slot > static_cast<int>(m_slots.size()) || !m_slots[slot - 1]) {
            *error = "no scanner in slot " + std::to_string(slot);
            return false;
        }
    }
    return Announce(sim::ibm::ReportCodec::DecodeEvents(Address(slot), codeType, data), error);
}

bool SsiCradle::Announce(const std::vector<Bytes>& packets, std::string* error) {
    const bool connected = m_link.WithScanner([&](SsiScanner& scanner) {
        for (const Bytes& packet : packets) scanner.SendManagement(packet);
    });
    if (!connected) *error = "not connected";
    return connected;
}

}  // namespace ssisim
