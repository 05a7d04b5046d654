/*
 * Plays a scanner in keyboard mode as a HID device whose feature reports tell the host which modes
 * it offers and let the host order a switch. An accepted switch takes the keyboard off the bus,
 * then either passes the mode code to the owner's callback or creates a hand-held scanner with the
 * same identity. Once m_handheld is set, the public calls go to it instead of the keyboard. The
 * feature handlers and the public calls share their state under m_mutex, which is not recursive,
 * so MarkInstallPending must be called without it.
 */
#include "hidkb/scanner.h"

#include <bit>
#include <cstdio>
#include <stdexcept>

namespace sim::hidkb {

namespace {

constexpr uint16_t kInputReportLength = 9;   // id and the eight bytes of a key report
constexpr uint16_t kOutputReportLength = 2;  // id and the LED byte

// Bytes 00 80 01 become "00 80 01", and an empty span gives an empty string. The buffer of four
// holds a space, two digits and the terminator.
std::string Hex(std::span<const uint8_t> bytes) {
    std::string text;
    for (uint8_t b : bytes) {
        char two[4];
        std::snprintf(two, sizeof two, text.empty() ? "%02X" : " %02X", b);
        text += two;
    }
    return text;
}

}  // namespace

// Matches a single bit only: 0x08 gives 11, while a combination such as 0x09 falls to 0.
// OnSetFeature checks for one bit before it calls this.
uint8_t HostModeOfBit(uint8_t bit) {
    switch (bit) {
        case kHostIbmHandheld:
            return 1;
        case kHostIbmTableTop:
            return 2;
        case kHostOpos:
            return 8;
        case kHostMerak:
            return 9;
        case kHostCdc:
            return 11;
        case kHostSsiOverCdc:
            return 14;
        default:
            return 0;
    }
}

// With the default options, string 11 holds A:KB-2000, B:PAAAKS00-001-R00, E:01Jan24 and
// H:K0000001, separated by CR LF with none at the end.
std::map<ULONG, std::string> KeyboardScanner::DefaultStrings(const KeyboardOptions& options) {
    return {
        {2, kAssetProduct},
        {11, "A:" + options.model + "\r\nB:" + options.firmware + "\r\nE:" + options.dom +
                 "\r\nH:" + options.serial},
        {12, "D:USB\r\nF:Handheld Imager\r\nI:CFG01\r\nJ:0"},
    };
}

// The refusal count is read from m_options, not from the parameter, which has been moved from by
// then. This relies on m_options being declared before m_refusalsLeft.
KeyboardScanner::KeyboardScanner(KeyboardOptions options, Log log)
    : m_options(std::move(options)),
      m_log(std::move(log)),
      m_refusalsLeft(m_options.refusedQueries) {
    devicebus::HidInfo info;
    info.vendor_id = kVendorId;
    info.product_id = kProductId;
    info.usage_page = kUsagePage;
    info.usage = kUsage;
    info.input_report_length = kInputReportLength;
    info.output_report_length = kOutputReportLength;
    info.feature_report_length = kCapabilityReportLength;
    info.serial_number = m_options.serial;
    auto strings = DefaultStrings(m_options);
    // The caller's strings replace the defaults index by index. An empty string given here stays
    // empty and does not fall back to the default.
    for (const auto& [index, text] : m_options.strings) strings[index] = text;
    info.product = strings[2];
    for (const auto& [index, text] : strings)
        if (index != 2) info.indexed_strings[index] = text;

    devicebus::HidDeviceServer::Handlers handlers;
    handlers.get_feature = [this](uint8_t id) { return OnGetFeature(id); };
    handlers.set_feature = [this](std::span<const uint8_t> report) { return OnSetFeature(report); };
    // Before the keyboard arrives, so the mark is already there when a host sees it, and before
    // the lock below, since the call takes m_mutex itself.
    MarkInstallPending();
    // A handler may run before m_keyboard is set; each takes m_mutex first, so it waits.
    std::lock_guard lock(m_mutex);
    m_keyboard =
        std::make_unique<devicebus::HidDeviceServer>(devicebus::hid_device(info), handlers);
}

KeyboardScanner::~KeyboardScanner() {
    // The keyboard's thread first: no handler runs after it has gone.
    m_keyboard.reset();
    // With the keyboard gone no switch can set m_handheld any more, so this releases the last
    // device.
    m_handheld.reset();
}

void KeyboardScanner::Unplug() {
    // The lock covers only the reading of the pointer and is released before the device is called.
    if (auto* handheld = [&] {
            std::lock_guard lock(m_mutex);
            return m_handheld.get();
        }())
        handheld->Unplug();
    else
        m_keyboard->unplug();
}

void KeyboardScanner::Plug() {
    ibm::SimulatedScanner* handheld;
    {
        std::lock_guard lock(m_mutex);
        handheld = m_handheld.get();
    }
    // A device already on the bus is left alone, and its install mark is not started again.
    if (handheld != nullptr ? handheld->Plugged() : m_keyboard->plugged()) return;
    MarkInstallPending();
    if (handheld != nullptr)
        handheld->Plug();
    else
        m_keyboard->plug();
}

bool KeyboardScanner::Plugged() const {
    std::lock_guard lock(m_mutex);
    return m_handheld ? m_handheld->Plugged() : m_keyboard->plugged();
}

std::string KeyboardScanner::Path() const {
    std::lock_guard lock(m_mutex);
    return m_handheld ? m_handheld->Path() : m_keyboard->path();
}

std::string KeyboardScanner::Mode() const {
    std::lock_guard lock(m_mutex);
    return m_handheld ? "ibm-handheld" : "keyboard";
}

bool KeyboardScanner::Scan(uint8_t codeType, const std::vector<uint8_t>& data, std::string* error) {
    ibm::SimulatedScanner* handheld;
    {
        std::lock_guard lock(m_mutex);
        handheld = m_handheld.get();
    }
    if (handheld != nullptr) return handheld->Scan(codeType, data, error);
    *error = "in keyboard mode the scanner types what it reads; the host gets no decode";
    return false;
}

std::size_t KeyboardScanner::CapabilityQueries() const {
    std::lock_guard lock(m_mutex);
    return m_queries;
}

std::vector<std::vector<uint8_t>> KeyboardScanner::SwitchReports() const {
    std::lock_guard lock(m_mutex);
    return m_switchReports;
}

std::optional<devicebus::HidDeviceServer::Report> KeyboardScanner::OnGetFeature(uint8_t reportId) {
    {
        std::lock_guard lock(m_mutex);
        // Counts every query, including refused ones and those for another report id.
        ++m_queries;
        // Only queries for report 0 use up refusals. With refusedQueries = 2, the first two are
        // refused and the third is answered; a query for id 5 in between is refused without
        // changing that.
        if (reportId != 0 || m_refusalsLeft > 0) {
            if (reportId == 0) --m_refusalsLeft;
            if (m_log) m_log("get feature " + Hex({&reportId, 1}) + ": refused");
            return std::nullopt;
        }
    }
    // Byte 0 is the report id and byte 1 the capability byte; the rest stay zero. The default
    // options give 00 01 followed by eight zero bytes.
    devicebus::HidDeviceServer::Report report(kCapabilityReportLength, 0);
    report[1] = m_options.hostModes;
    if (m_log) m_log("get feature 00: host modes " + Hex({&report[1], 1}));
    return report;
}

bool KeyboardScanner::OnSetFeature(std::span<const uint8_t> report) {
    if (m_log) m_log("set feature " + Hex(report));
    {
        std::lock_guard lock(m_mutex);
        // Recorded before any check, so SwitchReports() also lists the reports refused below.
        m_switchReports.emplace_back(report.begin(), report.end());
    }
    if (report.size() < kSwitchReportLength || report[0] != 0 || report[1] != kHostModeMark)
        return false;
    const uint8_t code = report[2];
    // The code must be one single bit that the capability byte announced. With hostModes 0x09,
    // code 0x08 passes, 0x09 fails for having two bits and 0x02 fails as not announced.
    if (m_options.refuseSwitch || std::popcount(code) != 1 || (code & m_options.hostModes) == 0)
        return false;
    if (m_options.onHostModeSwitch) {
        // The answer to this report still goes out; then the device is gone, and what it
        // comes back as is the owner's.
        m_keyboard->unplug();
        if (m_log) m_log("host mode " + std::to_string(HostModeOfBit(code)) + ": leaving the bus");
        // m_handheld stays unset on this path, so Mode() still says "keyboard" and Plug() would
        // bring the keyboard back.
        m_options.onHostModeSwitch(HostModeOfBit(code));
        return true;
    }
    // Checked before unplug(), so a refused switch leaves the keyboard on the bus.
    if ((code & kSimulatedHostModes) == 0) {
        if (m_log) m_log("host mode " + Hex({&code, 1}) + " is not simulated: switch refused");
        return false;
    }
    // The scanner re-enumerates in IBM hand-held mode: the answer to this report still
    // goes out, then the keyboard is gone and the hand-held scanner arrives.
    m_keyboard->unplug();
    ibm::Identity identity;
    identity.serial = m_options.serial;
    identity.model = m_options.model;
    identity.firmware = m_options.firmware;
    identity.dom = m_options.dom;
    identity.deviceClass = ibm::kClassHandheld;
    ibm::ScannerOptions handheldOptions;
    handheldOptions.usbSerial = m_options.serial;
    handheldOptions.readsOnlyWhenEnabled = m_options.readsOnlyWhenEnabled;
    MarkInstallPending();
    // Built without the lock, which is then held only for the move. Until then Mode(), Path() and
    // Plugged() still speak for the unplugged keyboard.
    auto handheld = std::make_unique<ibm::SimulatedScanner>(std::make_shared<ibm::Node>(identity),
                                                            handheldOptions, m_log);
    {
        std::lock_guard lock(m_mutex);
        m_handheld = std::move(handheld);
    }
    if (m_log) m_log("switched to IBM hand-held mode");
    return true;
}

// Each arrival gets a fresh mark that replaces the previous one; without installPolls nothing is
// marked.
void KeyboardScanner::MarkInstallPending() {
    if (!m_options.installPolls) return;
    devicebus::InstallPending mark(*m_options.installPolls);
    std::lock_guard lock(m_mutex);
    m_install = std::move(mark);
}

std::size_t KeyboardScanner::ReportsUnreached() const {
    std::lock_guard lock(m_mutex);
    return m_handheld ? m_handheld->ReportsUnreached() : 0;
}

}  // namespace sim::hidkb
