// A cradle of the SSI kinds with cordless scanners behind it: a Bluetooth SSI scanner
// whose device class is a cradle and whose management engine (the simulated scanners'
// one) has the cordless scanners in its slots, so that the host reads them through
// tunnels. A scanner joins or leaves a slot with a topology event (when the host has
// switched the cradle's topology events on), and its barcodes reach the host as
// decode-data events from its context address.
//
// The slots are kept here and put into the engine of every new connection; they change
// only between the host's requests (as a scanner's arrival does).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ibmhid/management.h"
#include "ssisim/LinkedScanner.h"

namespace ssisim {

class SsiCradle {
public:
    // options.identity is the cradle's own (its device class is made a cradle's).
    explicit SsiCradle(BtScannerOptions options);
    SsiCradle(const SsiCradle&) = delete;
    SsiCradle& operator=(const SsiCradle&) = delete;

    // What a join or a leave reached: the connection it was made on (0: none; the next
    // one has it from the start) and whether the host was told with a topology event.
    struct Change {
        uint64_t link = 0;
        bool told = false;
    };
    // A cordless scanner takes slot (1 to 8) and is announced; false with error set when
    // the slot is taken or out of range.
    bool Join(int slot, const sim::ibm::Identity& identity, std::string* error,
              Change* change = nullptr);
    // The scanner of slot leaves and is announced; false with error set when the slot is
    // empty.
    bool Leave(int slot, std::string* error, Change* change = nullptr);
    // While held, the topology events of the joins and leaves made are kept back (the
    // slots change at once, as the host's reads show): the cradle is slow to tell. Release
    // sends what was kept, in order, on the connection it was made on when that one is
    // still the connection of the moment (a link that dropped took them with it).
    void HoldEvents();
    void ReleaseEvents();
    // A barcode read by the scanner in slot (0: the cradle itself).
    bool Scan(int slot, uint8_t codeType, const Bytes& data, std::string* error);

    BtScanner& Link() { return m_link; }
    // The scanner in slot (1 to 8), null when empty.
    std::shared_ptr<const sim::ibm::Node> Slot(int slot);

    // The identity of a cordless scanner: its device class a cordless one's.
    static sim::ibm::Identity Cordless(std::string serial, std::string model);

private:
    // Sends packets to the host when connected; false with error set otherwise.
    bool Announce(const std::vector<Bytes>& packets, std::string* error);
    void PutSlots(SsiScanner& scanner);
    Change PutInSlot(int slot, std::shared_ptr<sim::ibm::Node> node, uint8_t status);

    std::mutex m_lock;  // guards m_slots, m_holding, m_held
    std::array<std::shared_ptr<sim::ibm::Node>, 8> m_slots;
    bool m_holding = false;
    struct HeldEvent {
        uint64_t link = 0;
        Bytes packet;
    };
    std::vector<HeldEvent> m_held;
    BtScanner m_link;  // last: its connections call PutSlots
};

}  // namespace ssisim
