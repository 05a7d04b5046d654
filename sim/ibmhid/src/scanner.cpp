/*
 * Simulates a USB barcode scanner or cradle on a virtual HID device. Host reports enter through
 * OnOutput, which decodes them with m_codec, lets m_engine answer management packets and returns
 * the replies through Send; scans and slot changes build their reports and leave the same way.
 * m_mutex guards the scanner's state, m_sendMutex keeps the reports of one message together, and
 * m_switchMutex guards the thread that changes host mode. Where both are held, m_sendMutex is
 * taken before m_mutex, so callers release m_mutex before they call Send.
 */
#include "ibmhid/scanner.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace sim::ibm {

namespace {

// The attribute reads of a management packet: all of a node's, or the ones it names.
constexpr uint8_t kOpGetAll = 0x01;
constexpr uint8_t kOpGet = 0x02;

// The USB host mode a cable configuration names: the number three bytes after the "A"
// of the first "XUA" (letters in either case) within its first 80 bytes.
std::optional<uint8_t> CableHostMode(const Bytes& bytes) {
    const auto upper = [](uint8_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    const std::size_t end = std::min<std::size_t>(bytes.size(), 80);
    // The mode byte must itself lie within the range, so the last start tried is 74, and fewer
    // than 6 bytes never match.
    for (std::size_t i = 0; i + 5 < end; ++i) {
        if (upper(bytes[i]) == 'X' && upper(bytes[i + 1]) == 'U' && upper(bytes[i + 2]) == 'A')
            return bytes[i + 5];
    }
    return std::nullopt;
}

}  // namespace

std::string HexText(const uint8_t* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

std::map<ULONG, std::string> SimulatedScanner::DefaultStrings(const Node& root) {
    // An attribute the root lacks leaves its field empty but keeps the line, so the host still
    // sees all five prefixes of string 11.
    auto text = [&](uint16_t attribute) {
        auto it = root.attributes.find(attribute);
        return it != root.attributes.end() ? it->second.text : std::string();
    };
    return {
        {2, kAssetProduct},
        {11, "A:" + text(533) + "\r\nE:" + text(535) + "\r\nF:" + text(20007) +
                 "\r\nG:" + text(20011) + "\r\nH:" + text(534)},
        {12, "D:USB\r\nI:CFG01\r\nJ:1"},
    };
}

SimulatedScanner::SimulatedScanner(std::shared_ptr<Node> root, ScannerOptions options, Log log)
    : m_engine(root),
      m_codec(options.inputReportLength, options.outputReportLength, options.longPiece),
      m_options(std::move(options)),
      m_log(std::move(log)) {
    AddScannerSettings(*root);
    // From here on hostModes is never empty, which HostModeLocked needs when it takes the first
    // entry as the scanner's own mode.
    if (m_options.hostModes.empty()) {
        m_options.hostModes = m_options.usage == kUsageTableTop
                                  ? std::vector<uint8_t>{kHostModeIbmTableTop}
                                  : std::vector<uint8_t>{kHostModeIbmHandheld, kHostModeOpos};
    }
    devicebus::HidInfo info;
    info.vendor_id = kVendorId;
    info.product_id = m_options.productId;
    info.usage_page = kUsagePage;
    info.usage = m_options.usage;
    info.input_report_length = m_options.inputReportLength;
    info.output_report_length = m_options.outputReportLength;
    info.serial_number = m_options.usbSerial.empty() ? root->Serial() : m_options.usbSerial;
    auto strings = m_options.strings.empty() ? DefaultStrings(*root) : m_options.strings;
    // Index 2 becomes the product string; the other indexes go to indexed_strings.
    if (auto it = strings.find(2); it != strings.end()) info.product = it->second;
    for (const auto& [index, text] : strings)
        if (index != 2) info.indexed_strings[index] = text;
    devicebus::HidDeviceServer::Handlers handlers;
    handlers.output = [this](std::span<const uint8_t> report) {
        OnOutput(report.data(), report.size());
    };
    // A host may write before m_server is set: its reply waits in Send for this lock.
    std::lock_guard lock(m_sendMutex);
    m_server = std::make_unique<devicebus::HidDeviceServer>(devicebus::hid_device(info),
                                                            std::move(handlers));
}

SimulatedScanner::~SimulatedScanner() {
    // A host output may be starting a switch on the server's thread meanwhile: the switch
    // thread is taken under the lock, and once closing is set no other one starts.
    std::thread switching;
    {
        std::lock_guard lock(m_switchMutex);
        m_closing = true;
        switching = std::move(m_switchThread);
    }
    m_switchCv.notify_all();
    // Joined without m_switchMutex, because the switch thread needs that lock to wake from its
    // wait. The notify cuts the delay short, while a switch already past its wait runs to the end
    // before the join returns.
    if (switching.joinable()) switching.join();
    // The server goes first of the members, and m_server keeps pointing at it until it
    // has stopped: a handler still running meanwhile finds it and everything it uses.
}

void SimulatedScanner::Unplug() {
    m_server->unplug();
}

void SimulatedScanner::Plug() {
    // A label or packet that went out while the scanner was off the bus ends there: it
    // never goes on into the next arrival.
    std::lock_guard sending(m_sendMutex);
    {
        std::lock_guard lock(m_mutex);
        // Plugging a scanner that is already on the bus keeps its state. A real arrival starts
        // with scanning off and no slots heard, and the new m_plugs value marks labels scanned
        // earlier as stale.
        if (!m_server->plugged()) {
            m_scanningEnabled = false;
            ++m_plugs;
            m_heardSlots.clear();
        }
    }
    m_server->plug();
}

bool SimulatedScanner::ScanningEnabled() const {
    std::lock_guard lock(m_mutex);
    return m_scanningEnabled;
}

bool SimulatedScanner::Plugged() const {
    return m_server->plugged();
}

const std::string& SimulatedScanner::Path() const {
    return m_server->path();
}

void SimulatedScanner::LimitReplies(std::size_t reports) {
    std::lock_guard lock(m_mutex);
    m_replyReportLimit = reports;
}

std::size_t SimulatedScanner::PacketsReceived() const {
    std::lock_guard lock(m_mutex);
    return m_packets;
}

// Labels pass the m_plugs value they were scanned under. If that was 1 and a replug has made it 2,
// a label of three reports is dropped whole and m_unsent grows by 3. Replies and topology events
// pass no value and are handed to the server regardless.
void SimulatedScanner::Send(const std::vector<Bytes>& reports, std::optional<std::size_t> plugs) {
    std::lock_guard lock(m_sendMutex);
    if (plugs) {
        // A plug waits for this lock: checked here, the power-up stays until the last report.
        std::lock_guard state(m_mutex);
        if (*plugs != m_plugs) {
            m_unsent += reports.size();
            return;
        }
    }
    for (const Bytes& r : reports) m_server->send_input(r);
}

// State changes and replies are worked out under m_mutex; logging, sending and switching come
// after its release. Send needs m_sendMutex first, and a log callback can then query the scanner
// without meeting a held lock.
void SimulatedScanner::OnOutput(const uint8_t* report, std::size_t length) {
    std::vector<Bytes> replies;
    std::string line;
    std::optional<uint8_t> switchTo;
    {
        std::lock_guard lock(m_mutex);
        const auto received = m_codec.OnOutputReport(report, length);
        switch (received.kind) {
            case ReportCodec::HostReport::Enable:
                line = "host: enable scanning";
                // Scanning turns on only when the configured status is 3. With another value the
                // host still gets that status, but scanning is off.
                m_scanningEnabled = m_options.statusAfterEnable == 3;
                replies.push_back(m_codec.StatusReport(m_options.statusAfterEnable));
                break;
            case ReportCodec::HostReport::Disable:
                line = "host: disable scanning";
                m_scanningEnabled = false;
                replies.push_back(m_codec.StatusReport(m_options.statusAfterDisable));
                break;
            case ReportCodec::HostReport::Control:
                line = "host: control report";
                break;
            case ReportCodec::HostReport::Segment:
                // Each segment but the last is acknowledged. The line stays empty, so only the
                // completed packet is logged.
                replies.push_back(m_codec.Acknowledgement());
                break;
            case ReportCodec::HostReport::Packet: {
                ++m_packets;
                line = "host: packet " + HexText(received.packet.data(), received.packet.size());
                // This and modeBefore are taken before Handle, so that they describe the state the
                // packet met. Only a write with the root as current node can start a host mode
                // switch.
                const bool write = received.packet.size() > 2 &&
                                   (received.packet[2] == 0x05 || received.packet[2] == 0x06) &&
                                   m_engine.Current() == m_engine.Root().get();
                const uint8_t modeBefore = HostModeLocked();
                const Bytes reply = m_engine.Handle(received.packet);
                const Bytes& context = m_engine.Context();
                // Reply byte 3 being zero counts as success. The second context byte numbers slots
                // from 1, so a successful read with 2 there marks slot 1 as heard.
                if (received.packet.size() > 2 &&
                    (received.packet[2] == kOpGetAll || received.packet[2] == kOpGet) &&
                    reply.size() > 3 && reply[3] == 0 && context.size() == 2 && context[1] >= 1)
                    m_heardSlots.insert(context[1] - 1u);
                if (write && reply.size() > 3 && reply[3] == 0 && HostModeLocked() != modeBefore)
                    switchTo = HostModeLocked();
                if (!reply.empty()) replies = m_codec.ManagementReply(reply);
                // The tail is cut off, so the last report kept still says that more follows and
                // the host is left with an unfinished reply. A limit of 0 sends nothing.
                if (replies.size() > m_replyReportLimit) replies.resize(m_replyReportLimit);
                break;
            }
            case ReportCodec::HostReport::Unknown:
                line = "host: report " + HexText(report, length);
                break;
        }
    }
    if (!line.empty() && m_log) m_log(line);
    Send(replies);
    // Comes after Send, so the reply to the write is handed over before the scanner leaves the
    // bus.
    if (switchTo) SwitchHostMode(*switchTo);
}

// The caller must hold m_mutex. Attribute 135 of the root decides the mode; if it is missing or
// names none, the first entry of hostModes applies.
uint8_t SimulatedScanner::HostModeLocked() const {
    const auto& attributes = m_engine.Root()->attributes;
    const auto it = attributes.find(135);
    const uint8_t own = m_options.hostModes.front();
    if (it == attributes.end()) return own;
    return CableHostMode(it->second.bytes).value_or(own);
}

uint8_t SimulatedScanner::HostMode() {
    std::lock_guard lock(m_mutex);
    return HostModeLocked();
}

void SimulatedScanner::SwitchHostMode(uint8_t mode) {
    std::thread previous;
    {
        std::lock_guard lock(m_switchMutex);
        previous = std::move(m_switchThread);
    }
    // The earlier switch must end first, since assigning to a std::thread that is still joinable
    // terminates the program. It is joined without m_switchMutex, which it takes itself. A second
    // mode change therefore waits here for the first to finish.
    if (previous.joinable()) previous.join();
    if (m_log) m_log("device: host mode " + std::to_string(mode) + "; leaving the bus");
    std::lock_guard lock(m_switchMutex);
    // Read under the lock the destructor sets it under, so no thread can start after the
    // destructor has collected the last one.
    if (m_closing) return;
    m_switchThread = std::thread([this, mode] {
        {
            std::unique_lock wait(m_switchMutex);
            // The wait returns true only when the scanner is closing, and the thread then ends
            // without unplugging. A full delay returns false and the switch goes ahead.
            if (m_switchCv.wait_for(wait, kHostModeSwitchDelay, [this] { return m_closing; }))
                return;
        }
        Unplug();
        // A callback takes over the decision whether to return to the bus. It runs on the switch
        // thread, so it must not destroy this scanner, whose destructor joins that thread. Without
        // a callback, a mode not listed in hostModes leaves the scanner unplugged.
        if (m_options.onHostModeSwitch) {
            m_options.onHostModeSwitch(mode);
        } else if (std::find(m_options.hostModes.begin(), m_options.hostModes.end(), mode) !=
                   m_options.hostModes.end()) {
            Plug();
        }
    });
}

// The caller must hold m_mutex. Gives no reports when attribute 964 is missing or zero. Otherwise
// the root's version text picks the form: "3.0" sends an ordinary label, anything else a
// management packet.
std::vector<Bytes> SimulatedScanner::TopologyReports(std::size_t slot, uint8_t status) {
    const auto root = m_engine.Root();
    const auto events = root->attributes.find(964);
    if (events == root->attributes.end() || events->second.number == 0) return {};
    const auto version = root->attributes.find(20011);
    if (version != root->attributes.end() && version->second.text == "3.0") {
        // A join (status 1) in slot 0 gives "WUFEVTTC110". The slot is a single character counted
        // from 0, so this form has digits for slots 0 to 9 only.
        const std::string label = std::string("WUFEVTTC") + static_cast<char>('0' + status) + "1" +
                                  static_cast<char>('0' + slot);
        std::string error;
        return m_codec.Label(0x03, Bytes(label.begin(), label.end()), &error);
    }
    // Here slots count from 1: slot 0 has address "11" and slot 1 has "12".
    const std::string address = "1" + std::to_string(slot + 1);
    return m_codec.ManagementReply(ReportCodec::TopologyEvent(address, status));
}

// The node must not be null. A node already in the slot is replaced without a leave event, and the
// slot counts as unheard until the host reads it again.
bool SimulatedScanner::Join(std::size_t slot, std::shared_ptr<Node> node, std::string* error) {
    std::vector<Bytes> reports;
    {
        std::lock_guard lock(m_mutex);
        const auto root = m_engine.Root();
        if (!root->IsCradle() || slot >= root->slots.size()) {
            *error = "no slot " + std::to_string(slot) + " in this device";
            return false;
        }
        AddScannerSettings(*node);
        root->slots[slot] = std::move(node);
        m_heardSlots.erase(slot);
        reports = TopologyReports(slot, 1);
    }
    Send(reports);
    return true;
}

bool SimulatedScanner::Leave(std::size_t slot, std::string* error) {
    std::vector<Bytes> reports;
    {
        std::lock_guard lock(m_mutex);
        const auto root = m_engine.Root();
        // An empty slot is an error too, so a second Leave on the same slot sends no second event.
        if (!root->IsCradle() || slot >= root->slots.size() || !root->slots[slot]) {
            *error = "no scanner in slot " + std::to_string(slot);
            return false;
        }
        root->slots[slot].reset();
        reports = TopologyReports(slot, 0);
    }
    Send(reports);
    return true;
}

// Returns false, with error set, when scanning is disabled or Label refuses the code type or
// length. True means that the label was handed to Send, which may still drop it after a replug.
bool SimulatedScanner::Scan(uint8_t codeType, const Bytes& data, std::string* error) {
    std::vector<Bytes> reports;
    std::size_t plugs = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_options.readsOnlyWhenEnabled && !m_scanningEnabled) {
            *error = "scanning is disabled";
            return false;
        }
        reports = m_codec.Label(codeType, data, error);
        // Taken under the same lock as the enabled check, so both belong to the same arrival on
        // the bus.
        plugs = m_plugs;
    }
    if (reports.empty()) return false;
    // Called with no lock held and before Send. If the callback replugs the scanner, this label
    // goes stale and ends up in m_unsent.
    if (m_options.onLabelRead) m_options.onLabelRead();
    Send(reports, plugs);
    return true;
}

// Reads travel as management packets instead of labels, so the identifier table plays no part and
// code types that Label refuses can be sent.
bool SimulatedScanner::ScanCordless(std::size_t slot, uint8_t codeType, const Bytes& data,
                                    std::string* error) {
    std::vector<Bytes> reports;
    std::size_t plugs = 0;
    {
        std::lock_guard lock(m_mutex);
        const auto root = m_engine.Root();
        if (!root->IsCradle() || slot >= root->slots.size() || !root->slots[slot]) {
            *error = "no cordless scanner in slot " + std::to_string(slot);
            return false;
        }
        if (m_options.readsOnlyWhenEnabled && !m_scanningEnabled) {
            *error = "scanning is disabled";
            return false;
        }
        const std::string address = "1" + std::to_string(slot + 1);
        // A long read gives several packets, and each may need several reports. They are joined
        // into one list so that a single Send keeps them in order, with nothing in between.
        for (const Bytes& packet : ReportCodec::DecodeEvents(address, codeType, data)) {
            auto framed = m_codec.ManagementReply(packet);
            reports.insert(reports.end(), framed.begin(), framed.end());
        }
        plugs = m_plugs;
    }
    if (m_options.onLabelRead) m_options.onLabelRead();
    Send(reports, plugs);
    return true;
}

// True once the host has read attributes at this slot successfully. Join and a fresh arrival on
// the bus reset it; Leave does not.
bool SimulatedScanner::SlotHeard(std::size_t slot) const {
    std::lock_guard lock(m_mutex);
    return m_heardSlots.count(slot) != 0;
}

std::size_t SimulatedScanner::ReportsUnreached() const {
    std::lock_guard lock(m_mutex);
    // Adds the reports that Send held back as stale to those the server counts itself.
    return m_server->inputs_unreached() + m_unsent;
}

}  // namespace sim::ibm
