// A simulated scanner in USB HID keyboard mode on the device bus: a HID keyboard
// collection of the scanner maker with its USB serial number, the product string and the
// two asset strings of its identity, and the host-mode feature report. It sends no decode
// data to the host (it types it). A switch report to a host mode the simulator can be
// makes it leave the bus and come back as that kind of device, as a real scanner
// re-enumerates: IBM hand-held mode comes back as the simulated IBM hand-held scanner
// with the same serial number and identity (or, in vxsim, as whichever kind speaks the
// new mode). Usable inside a test and by vxsim.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devicebus/devicebus.h"
#include "devicebus/hid_server.h"
#include "ibmhid/scanner.h"

namespace sim::hidkb {

inline constexpr uint16_t kVendorId = 0x05E0;
inline constexpr uint16_t kProductId = 0x1200;
inline constexpr uint16_t kUsagePage = 0x0001;  // generic desktop
inline constexpr uint16_t kUsage = 0x0006;      // keyboard
inline constexpr char kAssetProduct[] = "Tessel Bar Code Scanner::EA";

// Bits of the capability byte of the host-mode feature report (byte 1 of its answer),
// which is also the code byte of the switch report.
inline constexpr uint8_t kHostIbmHandheld = 0x01;
inline constexpr uint8_t kHostMerak = 0x02;
inline constexpr uint8_t kHostSsiOverCdc = 0x04;
inline constexpr uint8_t kHostCdc = 0x08;
inline constexpr uint8_t kHostOpos = 0x10;
inline constexpr uint8_t kHostIbmTableTop = 0x20;
// The host modes a scanner can come back as by itself.
inline constexpr uint8_t kSimulatedHostModes = kHostIbmHandheld;

// The answer to the capability query and the switch report.
inline constexpr std::size_t kCapabilityReportLength = 10;
inline constexpr std::size_t kSwitchReportLength = 5;
inline constexpr uint8_t kHostModeMark = 0x80;  // byte 1 of the switch report

struct KeyboardOptions {
    std::string serial = "K0000001";  // serial number (USB string and asset line H)
    std::string model = "KB-2000";
    std::string firmware = "PAAAKS00-001-R00";  // asset line B
    std::string dom = "01Jan24";
    // The USB strings: index 2 (the product string), 11 and 12; an index missing here
    // gets the default of the identity above (DefaultStrings). A product string that is
    // not the asset product, or empty asset strings, show a scanner without them.
    std::map<ULONG, std::string> strings;
    // The capability byte it answers.
    uint8_t hostModes = kHostIbmHandheld;
    // Capability queries it refuses before it answers one.
    int refusedQueries = 0;
    // It refuses every switch report.
    bool refuseSwitch = false;
    // Every arrival shows device installation pending for this many polls.
    std::optional<uint32_t> installPolls;
    // Once it has become the IBM hand-held scanner, it reads only while the host has
    // scanning enabled (as that scanner's readsOnlyWhenEnabled).
    bool readsOnlyWhenEnabled = false;
    // What the scanner does once a switch to an announced mode has taken it off the bus,
    // called on a thread of the scanner with the host-mode code (1 IBM hand-held, 2 IBM
    // table-top, 8 OPOS, 9 MERAK, 11 RS232 over CDC, 14 SSI over CDC). Unset: it comes
    // back itself as the IBM hand-held scanner, and refuses a switch to any other mode.
    std::function<void(uint8_t mode)> onHostModeSwitch;
};

// The host-mode code of a capability bit; 0 for none.
uint8_t HostModeOfBit(uint8_t bit);

class KeyboardScanner {
public:
    // Called with one line per request the host sends.
    using Log = std::function<void(const std::string&)>;

    // Puts the scanner on the bus. Throws as a device of the bus does.
    explicit KeyboardScanner(KeyboardOptions options, Log log = {});
    ~KeyboardScanner();
    KeyboardScanner(const KeyboardScanner&) = delete;
    KeyboardScanner& operator=(const KeyboardScanner&) = delete;

    // The device it is now, in its current mode.
    void Unplug();
    void Plug();
    bool Plugged() const;
    std::string Path() const;
    // "keyboard", or the host mode it switched to ("ibm-handheld").
    std::string Mode() const;
    // A decode: the IBM hand-held scanner it became sends it as a label; in keyboard mode
    // the data is typed, never sent to the host (false with error set).
    bool Scan(uint8_t codeType, const std::vector<uint8_t>& data, std::string* error);

    // What the host asked: capability queries answered or refused, and the switch
    // reports taken (accepted or refused), in order.
    std::size_t CapabilityQueries() const;
    std::vector<std::vector<uint8_t>> SwitchReports() const;
    // Input reports of the IBM hand-held scanner it became that no host handle took (0
    // before a switch).
    std::size_t ReportsUnreached() const;

    // The USB strings of an identity: the product string and the asset lines
    // (A model, B firmware, E date of manufacture, H serial number in string 11; the
    // interfaces, device class, management version and permanent host in string 12).
    static std::map<ULONG, std::string> DefaultStrings(const KeyboardOptions& options);

private:
    std::optional<devicebus::HidDeviceServer::Report> OnGetFeature(uint8_t reportId);
    bool OnSetFeature(std::span<const uint8_t> report);
    void MarkInstallPending();

    const KeyboardOptions m_options;
    const Log m_log;
    mutable std::mutex m_mutex;  // everything below; never held across a call of the bus
    int m_refusalsLeft;
    std::size_t m_queries = 0;
    std::vector<std::vector<uint8_t>> m_switchReports;
    std::optional<devicebus::InstallPending> m_install;
    std::unique_ptr<devicebus::HidDeviceServer> m_keyboard;
    std::unique_ptr<ibm::SimulatedScanner> m_handheld;  // after a switch to IBM hand-held
};

}  // namespace sim::hidkb
