// A simulated IBM hand-held HID scanner (or cradle, with its cordless scanners) on the
// device bus: it answers the host's output reports as the scanner would (status reports
// to enable and disable, management replies through its engine) and sends labels and
// the decode events of cordless scanners. Usable inside a test and by vxsim.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devicebus/hid_server.h"
#include "ibmhid/management.h"
#include "ibmhid/reports.h"

namespace sim::ibm {

// Vendor, usages and product string of IBM scanners.
inline constexpr uint16_t kVendorId = 0x05E0;
inline constexpr uint16_t kUsageHandheld = 0x4B00;
inline constexpr uint16_t kUsageTableTop = 0x4A00;
inline constexpr uint16_t kUsagePage = 0x008C;  // bar code scanner
inline constexpr char kAssetProduct[] = "Tessel Bar Code Scanner::EA";

// USB host modes of the cable configuration.
inline constexpr uint8_t kHostModeIbmHandheld = 1;
inline constexpr uint8_t kHostModeIbmTableTop = 2;
inline constexpr uint8_t kHostModeOpos = 8;
// A scanner leaves the bus this long after it took a host-mode switch.
inline constexpr std::chrono::milliseconds kHostModeSwitchDelay{200};

struct ScannerOptions {
    // The HID usage and the management bytes of a long output report: a hand-held scanner
    // by default; a table-top one takes kUsageTableTop and 237 bytes.
    uint16_t usage = kUsageHandheld;
    std::size_t longPiece = 253;
    uint16_t productId = 0x1300;
    std::string usbSerial;  // empty: the root's serial number
    uint16_t inputReportLength = 64;
    uint16_t outputReportLength = 257;
    // Index 2 (the product string) and the asset strings 11 and 12; empty: made from the
    // root's identity.
    std::map<ULONG, std::string> strings;
    // The answer to an enable (3) and a disable (1) report; another value refuses.
    uint8_t statusAfterEnable = 3;
    uint8_t statusAfterDisable = 1;
    // The host modes it speaks; the first is its mode while its cable configuration names
    // none. Empty: those of its usage (a hand-held scanner kHostModeIbmHandheld and
    // kHostModeOpos, a table-top one kHostModeIbmTableTop).
    std::vector<uint8_t> hostModes;
    // What the scanner does once a host-mode switch it took has taken it off the bus,
    // called on a thread of the scanner with the new mode. Unset: it comes back as itself
    // in the modes it speaks and stays away in any other.
    std::function<void(uint8_t mode)> onHostModeSwitch;
    // Reads labels (its own and its cordless scanners') only while the host has scanning
    // enabled: from the host's enable report to its disable report or the scanner's next
    // plug, which powers it up disabled. Off: it reads whenever it is asked to.
    bool readsOnlyWhenEnabled = false;
    // Called once a label was read, before its first report goes (on the reading thread,
    // with no lock of the scanner held).
    std::function<void()> onLabelRead;
};

class SimulatedScanner {
public:
    // Called with one line per packet the host sends.
    using Log = std::function<void(const std::string&)>;

    // Puts the scanner on the bus. Throws as a device of the bus does.
    SimulatedScanner(std::shared_ptr<Node> root, ScannerOptions options, Log log = {});
    ~SimulatedScanner();
    SimulatedScanner(const SimulatedScanner&) = delete;
    SimulatedScanner& operator=(const SimulatedScanner&) = delete;

    void Unplug();
    void Plug();
    bool Plugged() const;
    const std::string& Path() const;

    // A label read by the scanner on the cable; false with `error` set when the code
    // type cannot be sent as a label or the data does not fit.
    bool Scan(uint8_t codeType, const Bytes& data, std::string* error);
    // A decode read by the cordless scanner in slot (0-based) of the cradle, as the
    // cradle reports it in decode-data events.
    bool ScanCordless(std::size_t slot, uint8_t codeType, const Bytes& data, std::string* error);

    // A scanner joins slot (0-based) of the cradle, or leaves it. When the cradle's topology
    // events are on (attribute 964) it reports the change: an event packet at management
    // version 2.0, a "WUFEVTTC" label at 3.0. A join into a taken slot replaces its scanner
    // and reports only the arrival. False with error set when the device is no cradle, the
    // slot is out of range or (leave) empty.
    bool Join(std::size_t slot, std::shared_ptr<Node> node, std::string* error);
    bool Leave(std::size_t slot, std::string* error);
    // The USB host mode the cable configuration (attribute 135) names; the scanner's own
    // (the first it speaks) when it names none.
    uint8_t HostMode();

    // Runs f with the engine, its tree and the knobs under the scanner's lock.
    template <class F>
    auto WithEngine(F f) {
        std::lock_guard lock(m_mutex);
        return f(m_engine);
    }
    // Management packets of the host that the scanner took.
    std::size_t PacketsReceived() const;
    // The host's last enable or disable report since the scanner's plug enabled scanning.
    bool ScanningEnabled() const;
    // Whether the host has read the cordless scanner in slot (0-based) since it joined and
    // since the cradle's power-up: a read of its attributes through a tunnel to it was
    // answered.
    bool SlotHeard(std::size_t slot) const;
    // Input reports (labels, replies, events) so far that no host handle took.
    std::size_t ReportsUnreached() const;
    // From now on only the first `reports` input reports of a management reply go out;
    // the rest are lost (a reply cut short, for tests).
    void LimitReplies(std::size_t reports);

    // The asset strings the scanner reports for its identity.
    static std::map<ULONG, std::string> DefaultStrings(const Node& root);

private:
    void OnOutput(const uint8_t* report, std::size_t length);
    // Sends the reports of one packet or label together: nothing else comes between. A
    // label read at power-up `plugs` (m_plugs then) that has gone since goes nowhere: its
    // reports count as unreached.
    void Send(const std::vector<Bytes>& reports, std::optional<std::size_t> plugs = {});
    // Under m_mutex.
    uint8_t HostModeLocked() const;
    std::vector<Bytes> TopologyReports(std::size_t slot, uint8_t status);
    // Leaves the bus after the delay and comes back (or not) in the new mode.
    void SwitchHostMode(uint8_t mode);

    mutable std::mutex m_mutex;
    std::mutex m_sendMutex;
    ManagementEngine m_engine;
    ReportCodec m_codec;
    ScannerOptions m_options;
    Log m_log;
    std::size_t m_packets = 0;
    bool m_scanningEnabled = false;
    std::size_t m_plugs = 0;  // plugs into the bus so far (power-ups)
    std::size_t m_unsent = 0;
    std::set<std::size_t> m_heardSlots;  // see SlotHeard  // reports of labels whose power-up had
                                         // gone before they went
    std::size_t m_replyReportLimit = SIZE_MAX;
    // The host-mode switch in progress; ended and joined before the scanner goes.
    std::mutex m_switchMutex;
    std::condition_variable m_switchCv;
    bool m_closing = false;
    std::thread m_switchThread;
    // Last, so that it goes first: its handlers use everything above.
    std::unique_ptr<devicebus::HidDeviceServer> m_server;
};

// The hex text of bytes ("00 06 20 00 04 B0").
std::string HexText(const uint8_t* bytes, std::size_t count);

}  // namespace sim::ibm
