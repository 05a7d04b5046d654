/*
 * Plays a scanner on the simulated device bus for the tests. Output reports arrive in OnOutput,
 * which records and acknowledges them, gathers management packets for the engine and sends the
 * results back through Reply and Input. Bulk transfers reach the same engine by way of the imaging
 * pipe. m_engineMutex guards the engine, m_mutex the records and counters, and neither is taken
 * while the other is held. Recording a report or transfer signals m_changed, which wakes the Wait
 * methods.
 */
#include "merak_device.h"

#include <algorithm>
#include <chrono>

#include "devicebus/devicebus.h"
#include "devicebus/pipe_server.h"

namespace brindletest {

namespace bus = sim::devicebus;

// featureLength counts the report id byte as well, so it must be at least 1; 64 leaves 63 bytes
// for text.
MerakHidDevice::MerakHidDevice(const std::string& serial, bool imaging, std::size_t featureLength) {
    sim::ibm::Identity identity;
    identity.serial = serial;
    identity.model = "MV4000-SR";
    m_root = std::make_shared<sim::ibm::Node>(identity);
    sim::ibm::AddDefaultAttributes(*m_root);
    m_engine = std::make_unique<sim::ibm::ManagementEngine>(m_root);
    bus::HidInfo info;
    info.vendor_id = 0x05E0;
    info.product_id = 0x1900;
    info.usage_page = 0xFF45;
    info.usage = 0x0E00;
    info.input_report_length = 32;
    info.output_report_length = 32;
    info.feature_report_length = static_cast<USHORT>(featureLength);
    info.serial_number = serial;
    bus::HidDeviceServer::Handlers handlers;
    handlers.output = [this](std::span<const uint8_t> report) { OnOutput(report); };
    handlers.get_feature =
        [this, featureLength](uint8_t id) -> std::optional<bus::HidDeviceServer::Report> {
        if (id != 0x35) return std::nullopt;
        bus::HidDeviceServer::Report r(featureLength, 0);
        r[0] = 0x35;
        std::lock_guard lock(m_mutex);
        // The default text of 13 characters fills bytes 1 to 13 and the rest stay zero; a longer
        // text is cut.
        std::copy_n(m_featureText.begin(),
                    std::min<std::size_t>(m_featureText.size(), featureLength - 1), r.begin() + 1);
        return r;
    };
    {
        // A report may come in as soon as the server exists. OnOutput takes this lock first, so it
        // cannot reach Input before m_server is set.
        std::lock_guard lock(m_mutex);
        m_server =
            std::make_unique<bus::HidDeviceServer>(bus::hid_device(info), std::move(handlers));
    }
    // Outside the block above, because PlugImaging locks m_mutex itself and the mutex is not
    // recursive.
    if (imaging) PlugImaging();
}

void MerakHidDevice::PlugImaging() {
    const std::string serial = m_root->Serial();
    bus::WinUsbInfo usb;
    usb.vendor_id = 0x05E0;
    usb.product_id = 0x1900;
    usb.serial_number = serial;
    usb.interface_number = 1;
    // Of a device with a serial number: the same path each time it is plugged in, as its HID
    // interface has.
    usb.instance_id = "USB\\VID_05E0&PID_1900&MI_01\\7&" + serial + "&0&0001";
    usb.interface_class = {
        0x5326A50C, 0xC4CF, 0x4AC4, {0xB7, 0x9B, 0xBC, 0xCB, 0x19, 0x44, 0x58, 0xD0}};
    usb.pipes = {{.id = 0x81}, {.id = 0x82}, {.id = 0x03}};
    bus::PipeDeviceServer::Handlers pipeHandlers;
    pipeHandlers.out = [this](uint8_t, std::span<const uint8_t> data) {
        // The engine runs before the transfer is recorded, so once WaitForBulkOut returns true the
        // engine has handled the transfers it counted.
        Handle(Bytes(data.begin(), data.end()));  // firmware data records; no answer
        {
            std::lock_guard lock(m_mutex);
            m_bulkOut.emplace_back(data.begin(), data.end());
        }
        m_changed.notify_all();
    };
    auto imaging =
        std::make_unique<bus::PipeDeviceServer>(bus::winusb_device(usb), std::move(pipeHandlers));
    std::lock_guard lock(m_mutex);
    m_imaging = std::move(imaging);
}

void MerakHidDevice::SetFeatureText(const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_featureText = text;
}

Bytes MerakHidDevice::Handle(const Bytes& packet) {
    std::lock_guard lock(m_engineMutex);
    return m_engine->Handle(packet);
}

std::vector<Bytes> MerakHidDevice::BulkOut() const {
    std::lock_guard lock(m_mutex);
    return m_bulkOut;
}

bool MerakHidDevice::WaitForBulkOut(std::size_t count) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(20),
                              [&] { return m_bulkOut.size() >= count; });
}

MerakHidDevice::~MerakHidDevice() {
    // The servers' handlers use the engine, locks and records through this, so both servers go
    // before those members.
    m_imaging.reset();
    m_server.reset();
}

void MerakHidDevice::Input(const Bytes& report) {
    m_server->send_input(report);
}

void MerakHidDevice::OnOutput(std::span<const uint8_t> report) {
    Bytes r(report.begin(), report.end());
    int index = 0;
    {
        std::lock_guard lock(m_mutex);
        // Position since the last ClearOutputs, which restarts the numbering that nakAt and
        // silentAt refer to. The host's own acknowledgements count too.
        index = static_cast<int>(m_outputs.size());
        m_outputs.push_back(r);
        if (r.size() >= 2 && r[0] == 0x01 && r[1] == 0x27) ++m_fragmentAcks;
    }
    m_changed.notify_all();
    if (r.empty() || r[0] == 0x01) return;  // acknowledgements of ours are not answered
    if (index == silentAt) return;
    const bool nak = index == nakAt;
    // Byte 1 repeats the id of the report answered, byte 2 is 1 for accepted and 0 for refused. A
    // refused report stays in the records, but its data is not used.
    Input({0x21, r[0], static_cast<uint8_t>(nak ? 0 : 1), 0});
    if (nak) return;
    // Byte 1 places the fragment: 0x40 is a whole packet, 0xC0 the first of several, 0x00 the
    // last, and other values only append. Byte 3 is the data length, cut to what arrived: a
    // 32-byte report holds at most 28.
    if (r[0] == 0x0D && r.size() >= 4) {
        if (r[1] == 0x40 || r[1] == 0xC0) m_packet.clear();  // a packet starts
        const std::size_t n = std::min<std::size_t>(r[3], r.size() - 4);
        m_packet.insert(m_packet.end(), r.begin() + 4, r.begin() + 4 + static_cast<long>(n));
        if (r[1] == 0x40 || r[1] == 0x00) {
            Bytes reply = Handle(m_packet);
            // A MERAK scanner marks its answer to a component start (DL_START).
            if (!holdDlStartMark && m_packet.size() > 4 && m_packet[2] == 0x64 &&
                m_packet[4] == 4 && reply.size() > 4)
                reply[4] = 0x84;
            m_packet.clear();
            if (!reply.empty()) Reply(reply);
        }
        return;
    }
    if (r[0] == 0x0C && answerParameters) {
        // The count is in 16-bit words: 28 bytes give 14, and with the 4 header bytes fill a
        // 32-byte report exactly.
        Bytes words = {0x25, 0, static_cast<uint8_t>(parameterWords.size() / 2), 0};
        words.insert(words.end(), parameterWords.begin(), parameterWords.end());
        Input(words);
    }
}

void MerakHidDevice::Reply(const Bytes& packet) {
    for (std::size_t at = 0; at < packet.size();) {
        // Three header bytes and 29 of data make 32. A 64-byte packet goes as 29, 29 and 6,
        // flagged 0x10, 0x10 and 0x00; an empty one sends nothing.
        const std::size_t n = std::min<std::size_t>(29, packet.size() - at);
        Bytes report = {0x27, static_cast<uint8_t>(at + n < packet.size() ? 0x10 : 0x00),
                        static_cast<uint8_t>(n)};
        report.insert(report.end(), packet.begin() + static_cast<long>(at),
                      packet.begin() + static_cast<long>(at + n));
        {
            std::lock_guard lock(m_mutex);
            // Counted before sending; otherwise WaitForFragmentAcks could return true with this
            // fragment still unacknowledged.
            ++m_fragmentsSent;
        }
        Input(report);
        at += n;
    }
}

std::vector<Bytes> MerakHidDevice::Outputs(std::size_t keep) const {
    std::lock_guard lock(m_mutex);
    std::vector<Bytes> out;
    for (const Bytes& r : m_outputs)
        out.emplace_back(r.begin(), r.begin() + static_cast<long>(std::min(keep, r.size())));
    return out;
}

bool MerakHidDevice::WaitForFragmentAcks() const {
    std::unique_lock lock(m_mutex);
    // True at once if nothing was sent, false after 20 seconds.
    return m_changed.wait_for(lock, std::chrono::seconds(20),
                              [&] { return m_fragmentAcks >= m_fragmentsSent; });
}

void MerakHidDevice::ClearOutputs() {
    std::lock_guard lock(m_mutex);
    // The fragment counters run on, so acknowledgements still due are not lost.
    m_outputs.clear();
}

bool MerakHidDevice::WaitForOutputs(std::size_t count) const {
    std::unique_lock lock(m_mutex);
    // A report is recorded before it is answered, so true does not mean that its answer has gone
    // out.
    return m_changed.wait_for(lock, std::chrono::seconds(20),
                              [&] { return m_outputs.size() >= count; });
}

}  // namespace brindletest
