#include "merak/scanner.h"

#include <algorithm>

#include "ibmhid/scanner.h"
#include "platform/base.h"

namespace sim::merak {

namespace {

// How long an image waits for the host before the scanner returns to decode mode anyway.
constexpr std::chrono::seconds kImageTaken{10};

// How long a decode fragment waits for the host's acknowledgement, and how often it is
// sent again before the decode is given up.
constexpr std::chrono::milliseconds kFragmentAckTime{10000};
constexpr int kFragmentResends = 2;

constexpr uint8_t kFlashRecord = 0x64;
constexpr uint8_t kFlashComponentStart = 4;
constexpr uint8_t kDlStartAnswer = 0x84;

}  // namespace

SimulatedScanner::SimulatedScanner(std::shared_ptr<ibm::Node> root, ScannerOptions options, Log log)
    : m_options(std::move(options)),
      m_log(std::move(log)),
      m_engine(root),
      m_parameters(m_options.parameters) {
    ibm::AddScannerSettings(*root);
    const std::string serial = m_options.usbSerial.empty() ? root->Serial() : m_options.usbSerial;
    auto strings = m_options.strings.empty() ? ibm::SimulatedScanner::DefaultStrings(*root)
                                             : m_options.strings;
    const auto attribute = [&](uint16_t number) {
        auto it = root->attributes.find(number);
        return it == root->attributes.end() ? std::string() : it->second.text;
    };
    const std::string feature = m_options.featureText.empty()
                                    ? attribute(533) + " " + attribute(20004)
                                    : m_options.featureText;

    devicebus::HidInfo hid;
    hid.vendor_id = kVendorId;
    hid.product_id = m_options.productId;
    hid.usage_page = kUsagePage;
    hid.usage = kUsage;
    hid.input_report_length = kReportLength;
    hid.output_report_length = kReportLength;
    hid.feature_report_length = kFeatureReportLength;
    hid.serial_number = serial;
    hid.interface_number = 0;
    if (auto it = strings.find(2); it != strings.end()) hid.product = it->second;
    for (const auto& [index, text] : strings)
        if (index != 2) hid.indexed_strings[index] = text;

    devicebus::HidDeviceServer::Handlers handlers;
    handlers.output = [this](std::span<const uint8_t> report) { OnOutput(report); };
    handlers.get_feature =
        [feature](uint8_t id) -> std::optional<devicebus::HidDeviceServer::Report> {
        if (id != kFeatureText) return std::nullopt;
        // The id, then the text, cut and NUL-terminated within the report.
        devicebus::HidDeviceServer::Report r(kFeatureReportLength, 0);
        r[0] = kFeatureText;
        const std::size_t n = std::min(feature.size(), r.size() - 2);
        std::copy_n(feature.begin(), n, r.begin() + 1);
        return r;
    };

    // A host may write before the servers are set: its answer waits in Send for this lock.
    std::unique_lock lock(m_sendMutex);
    if (m_options.winusb) {
        devicebus::WinUsbInfo usb;
        usb.vendor_id = kVendorId;
        usb.product_id = m_options.productId;
        usb.serial_number = serial;
        usb.product = hid.product;
        usb.interface_number = 1;
        usb.interface_class = kWinUsbClass;
        usb.pipes = {{kImagePipe, 2, 512, 0}, {kVideoPipe, 2, 512, 0}, {kBulkOutPipe, 2, 512, 0}};
        devicebus::PipeDeviceServer::Handlers pipeHandlers;
        pipeHandlers.out = [this](uint8_t pipe, std::span<const uint8_t> data) {
            OnBulk(pipe, data);
        };
        m_pipes = std::make_unique<devicebus::PipeDeviceServer>(devicebus::winusb_device(usb),
                                                                std::move(pipeHandlers));
    }
    m_hid = std::make_unique<devicebus::HidDeviceServer>(devicebus::hid_device(hid),
                                                         std::move(handlers));
    lock.unlock();
    m_decodeThread = std::thread([this] { DecodeLoop(); });
}

SimulatedScanner::~SimulatedScanner() {
    {
        std::lock_guard lock(m_decodeMutex);
        m_decodeStop = true;
    }
    m_decodeCv.notify_all();
    m_decodeThread.join();
    StopVideo();
    // The HID server goes first (declared last), then the pipes: a handler still running
    // meanwhile finds everything it uses.
}

void SimulatedScanner::Unplug() {
    {
        // What the device had not sent yet goes with it.
        std::lock_guard lock(m_decodeMutex);
        m_decodes.clear();
        ++m_decodeGeneration;
    }
    m_decodeCv.notify_all();
    StopVideo();
    m_hid->unplug();
    if (m_pipes) m_pipes->unplug();
    std::lock_guard lock(m_mutex);
    m_mode = 0x10;
}

void SimulatedScanner::Plug() {
    if (!m_hid->plugged()) {
        std::lock_guard lock(m_mutex);
        ++m_connection;
        m_identified = false;
        m_hop = 0;
        m_slotKnown.fill(false);
        m_slotRead.fill(false);
        m_joinsUnhandled.fill(0);
        m_walking = false;
        m_tunnelRead = false;
        m_managementSent = m_managementAcked = 0;
        m_ackCountLost = false;
        m_ackCv.notify_all();
    }
    // The imaging interface first, so that a host finding the HID interface finds both.
    if (m_pipes) m_pipes->plug();
    m_hid->plug();
}

bool SimulatedScanner::Plugged() const {
    return m_hid->plugged();
}

const std::string& SimulatedScanner::HidPath() const {
    return m_hid->path();
}

std::string SimulatedScanner::WinUsbPath() const {
    return m_pipes ? m_pipes->path() : std::string();
}

bool SimulatedScanner::Send(const std::vector<Bytes>& reports) {
    std::lock_guard lock(m_sendMutex);
    bool all = true;
    for (const Bytes& r : reports) {
        const bool reached = m_hid->send_input(r) > 0;
        all = all && reached;
        if (reached && !r.empty() && r[0] == kManagement) {
            std::lock_guard state(m_mutex);
            ++m_managementSent;
        }
    }
    return all;
}

void SimulatedScanner::DecodeLoop() {
    std::unique_lock lock(m_decodeMutex);
    for (;;) {
        m_decodeBusy = false;
        m_decodeCv.notify_all();
        m_decodeCv.wait(lock, [this] { return m_decodeStop || !m_decodes.empty(); });
        if (m_decodeStop) return;
        const std::vector<Bytes> fragments = std::move(m_decodes.front());
        m_decodes.pop_front();
        m_decodeBusy = true;
        const uint64_t generation = m_decodeGeneration;
        for (const Bytes& fragment : fragments) {
            if (!SendFragment(lock, fragment, generation)) {
                ++m_decodesGivenUp;
                break;
            }
        }
    }
}

bool SimulatedScanner::SendFragment(std::unique_lock<std::mutex>& lock, const Bytes& fragment,
                                    uint64_t generation) {
    const auto given_up = [&] { return m_decodeStop || m_decodeGeneration != generation; };
    for (int attempt = 0; attempt <= kFragmentResends; ++attempt) {
        const std::size_t acks = m_fragmentAcks;
        lock.unlock();
        Send({fragment});
        lock.lock();
        if (m_decodeCv.wait_for(lock, plat::scaled(kFragmentAckTime),
                                [&] { return given_up() || m_fragmentAcks != acks; }))
            return !given_up();
        if (m_log) m_log("device: decode fragment not acknowledged; sent again");
    }
    if (m_log) m_log("device: decode given up, the host acknowledges no fragment");
    return false;
}

bool SimulatedScanner::WaitDecodesSent(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_decodeMutex);
    return m_decodeCv.wait_for(lock, bound, [this] { return m_decodes.empty() && !m_decodeBusy; });
}

void SimulatedScanner::OnOutput(std::span<const uint8_t> report) {
    if (report.empty()) return;
    std::vector<Bytes> replies;
    std::string line;
    std::optional<ImageKind> image;
    bool backToDecode = false;
    {
        std::lock_guard lock(m_mutex);
        const uint8_t id = report[0];
        if (id == kHostAck) {
            if (report.size() > 1) {
                ++m_acks[report[1]];
                if (report[1] == kManagement) {
                    ++m_managementAcked;
                    m_ackCv.notify_all();
                }
                if (report[1] == kShortDecode || report[1] == kLongDecode) {
                    {
                        std::lock_guard decodeLock(m_decodeMutex);
                        ++m_fragmentAcks;
                    }
                    m_decodeCv.notify_all();
                }
            }
        } else if (id == kHostManagement) {
            ++m_chunk;
            const bool nak = m_chunk == m_nakChunk;
            Bytes packet;
            auto result = nak ? ManagementAssembler::Result::Bad
                              : m_assembler.Take(report.data(), report.size(), &packet);
            replies.push_back(
                AckNakReport(kHostManagement, result != ManagementAssembler::Result::Bad));
            if (nak) {
                m_nakChunk = 0;
                m_chunk = 0;
                m_assembler = ManagementAssembler();
                line = "host: management chunk refused";
            }
            if (result == ManagementAssembler::Result::Bad && !nak) m_chunk = 0;
            if (result == ManagementAssembler::Result::Packet) {
                m_chunk = 0;
                ++m_packets;
                line = "host: packet " + ibm::HexText(packet.data(), packet.size());
                Bytes answer = m_engine.Handle(packet);
                NoteArrivalStep(packet, answer);
                if (packet.size() > 4 && packet[2] == kFlashRecord &&
                    packet[4] == kFlashComponentStart && answer.size() > 4 &&
                    answer[2] == kFlashRecord)
                    answer[4] = kDlStartAnswer;
                bool hold = false;
                for (std::size_t at = 4; m_holdAttribute != 0 && packet.size() > 3 &&
                                         packet[2] == 0x02 && at + 1 < packet.size();
                     at += 2)
                    hold = hold || (packet[at] << 8 | packet[at + 1]) == m_holdAttribute;
                if (hold && --m_holdCountdown > 0) hold = false;
                const bool holdFlash = m_holdFlashCountdown > 0 && packet.size() > 2 &&
                                       packet[2] == kFlashRecord && --m_holdFlashCountdown == 0;
                if ((hold || holdFlash) && !answer.empty()) {
                    if (hold) m_holdAttribute = 0;
                    m_heldAnswer = ManagementFragments(answer);
                    m_ackCv.notify_all();
                } else if (!answer.empty()) {
                    auto fragments = ManagementFragments(answer);
                    replies.insert(replies.end(), fragments.begin(), fragments.end());
                }
            }
        } else {
            m_commands.emplace_back(report.begin(), report.end());
            const uint8_t sub = report.size() > 1 ? report[1] : 0;
            line = "host: direct command " +
                   ibm::HexText(report.data(), std::min<std::size_t>(report.size(), 4));
            if (m_silentCommands > 0) {
                --m_silentCommands;
            } else if (m_nakCommands > 0) {
                --m_nakCommands;
                replies.push_back(AckNakReport(id, false));
            } else {
                replies.push_back(AckNakReport(id, true));
                if (id == 0x06) m_scanning = sub != 0;
                // 0B (set parameters): bytes 2-3 the number of words that follow, in
                // pairs of parameter number and value. 0C (read parameters): bytes 2-3
                // the count of parameter numbers that follow; each is answered with
                // its number and value, an unknown one with 0.
                auto word = [&](std::size_t at) {
                    return at + 1 < report.size()
                               ? static_cast<uint16_t>(report[at] | (report[at + 1] << 8))
                               : uint16_t{0};
                };
                if (id == 0x0B) {
                    const std::size_t count = word(2);
                    for (std::size_t i = 0; i + 1 < count && 4 + 2 * i + 3 < report.size(); i += 2)
                        m_parameters[word(4 + 2 * i)] = word(6 + 2 * i);
                }
                if (id == 0x0C) {
                    const std::size_t count = word(2);
                    std::vector<uint16_t> words;
                    for (std::size_t i = 0; i < count && 4 + 2 * i + 1 < report.size(); ++i) {
                        const uint16_t number = word(4 + 2 * i);
                        auto it = m_parameters.find(number);
                        words.push_back(number);
                        words.push_back(it == m_parameters.end() ? 0 : it->second);
                    }
                    replies.push_back(ParameterReport(words));
                }
                if (m_pipes && id == 0x03 && (sub == 0x03 || sub == 0x04)) image = ImageKind::Jpeg;
                if (m_pipes && id == 0x0A && sub == 0x01 && m_mode == 0x11) {
                    image = ImageKind::Jpeg;
                    backToDecode = true;
                }
            }
        }
    }
    if (!line.empty() && m_log) m_log(line);
    Send(replies);
    if (image) {
        SendImageStream(ImageStream(ImageFormat(*image), CapturedImage(*image)));
        if (backToDecode) Notify(kDecodeMode);
    }
}

void SimulatedScanner::OnBulk(uint8_t pipe, std::span<const uint8_t> data) {
    Bytes packet(data.begin(), data.end());
    {
        std::lock_guard lock(m_mutex);
        if (pipe != kBulkOutPipe) return;
        ++m_bulkRecords;
        // A firmware data record: taken as over HID, and not answered.
        if (packet.size() > 2 && packet[2] == kFlashRecord) m_engine.Handle(packet);
    }
    if (m_log)
        m_log("host: bulk " + ibm::HexText(packet.data(), std::min<std::size_t>(packet.size(), 8)) +
              (packet.size() > 8 ? " ..." : ""));
}

bool SimulatedScanner::Scan(uint8_t codeType, const Bytes& data, std::string* error,
                            bool longForm) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_scanning) {
            *error = "scanning is disabled";
            return false;
        }
    }
    // Off the bus the scanner has no power: it reads nothing (an unplug while the decode
    // waits drops it, see Unplug).
    if (!m_hid->plugged()) {
        *error = "the scanner is unplugged";
        return false;
    }
    if (data.size() > kMaxDecode) {
        *error = "a decode of " + std::to_string(data.size()) + " bytes does not fit";
        return false;
    }
    const bool fitsShort = data.size() <= kShortPiece * 0xFF;
    auto reports = DecodeReports(codeType, data, longForm || !fitsShort, error);
    if (reports.empty()) return false;
    {
        std::lock_guard lock(m_decodeMutex);
        m_decodes.push_back(std::move(reports));
    }
    m_decodeCv.notify_all();
    return true;
}

bool SimulatedScanner::ScanMulti(uint8_t codeType, const std::vector<Bytes>& decodes,
                                 std::string* error) {
    return Scan(kMultiDecode, MultiDecodePayload(codeType, decodes), error);
}

bool SimulatedScanner::Iso15434(const Bytes& data, std::string* error) {
    if (!m_pipes) return Scan(kIso15434, data, error);
    Notify(kImageMode);
    SendImageStream(ImageStream(kIsoImageFormat, data));
    WaitPipeDrained(kImagePipe, kImageTaken);
    Notify(kDecodeMode);
    return true;
}

Bytes SimulatedScanner::CapturedImage(ImageKind kind) {
    uint32_t seed;
    {
        std::lock_guard lock(m_mutex);
        seed = ++m_images;
    }
    return SyntheticImage(kind, m_options.imageBytes, seed);
}

bool SimulatedScanner::SendImageStream(const Bytes& stream) {
    if (!m_pipes) return false;
    const std::size_t split = std::min(m_options.imageSplit, stream.size());
    if (split == 0) return m_pipes->send_in(kImagePipe, stream);
    return m_pipes->send_in(kImagePipe, Bytes(stream.begin(), stream.begin() + split)) &&
           m_pipes->send_in(kImagePipe, Bytes(stream.begin() + split, stream.end()));
}

bool SimulatedScanner::Image(ImageKind kind, std::string* error) {
    if (!m_pipes) {
        *error = "this scanner has no imaging interface";
        return false;
    }
    Notify(kImageMode);
    SendImageStream(ImageStream(ImageFormat(kind), CapturedImage(kind)));
    WaitPipeDrained(kImagePipe, kImageTaken);
    Notify(kDecodeMode);
    return true;
}

bool SimulatedScanner::Video(bool on, std::string* error) {
    if (!m_pipes) {
        *error = "this scanner has no imaging interface";
        return false;
    }
    if (!on) {
        StopVideo();
        m_pipes->clear_in(kVideoPipe);
        Notify(kDecodeMode);
        if (m_log)
            m_log("device: video off; " + std::to_string(m_framesSent) + " frames sent, " +
                  std::to_string(m_framesDropped) + " dropped");
        return true;
    }
    {
        std::lock_guard lock(m_videoMutex);
        if (m_videoOn) return true;
    }
    StopVideo();  // joins a thread that ended by an unplug
    Notify(kVideoMode);
    std::lock_guard lock(m_videoMutex);
    m_videoOn = true;
    m_videoThread = std::thread([this] { VideoLoop(); });
    return true;
}

void SimulatedScanner::StopVideo() {
    std::thread thread;
    {
        std::lock_guard lock(m_videoMutex);
        m_videoOn = false;
        thread = std::move(m_videoThread);
    }
    m_videoCv.notify_all();
    if (thread.joinable()) thread.join();
}

void SimulatedScanner::VideoLoop() {
    const auto period = std::chrono::microseconds(1000000 / std::max(1u, m_options.fps));
    const std::size_t frameBytes =
        std::max<std::size_t>(64, std::size_t{m_options.width} * m_options.height / 8);
    auto next = std::chrono::steady_clock::now();
    for (uint32_t n = 0;; ++n) {
        {
            std::unique_lock lock(m_videoMutex);
            if (m_videoCv.wait_until(lock, next, [this] { return !m_videoOn; })) return;
        }
        next += period;
        if (!m_pipes->plugged()) continue;
        // A host that does not keep up loses frames, as a camera drops them.
        if (m_pipes->queued_in(kVideoPipe) > m_options.videoBacklog * (frameBytes + 32)) {
            ++m_framesDropped;
            continue;
        }
        Bytes frame = SyntheticImage(ImageKind::Jpeg, frameBytes, n);
        m_pipes->send_in(kVideoPipe, VideoHeader(static_cast<uint32_t>(frame.size())));
        m_pipes->send_in(kVideoPipe, std::move(frame));
        ++m_framesSent;
    }
}

void SimulatedScanner::Notify(uint8_t code) {
    {
        std::lock_guard lock(m_mutex);
        if (code == kDecodeMode || code == kImageMode || code == kVideoMode)
            m_mode = code == kDecodeMode ? 0x10 : code == kImageMode ? 0x11 : 0x12;
    }
    Send({NotificationReport(code)});
}

std::vector<Bytes> SimulatedScanner::TopologyReports(std::size_t slot, uint8_t status) {
    const auto root = m_engine.Root();
    const auto events = root->attributes.find(964);
    if (events == root->attributes.end() || events->second.number == 0) return {};
    return ManagementFragments(
        ibm::ReportCodec::TopologyEvent("1" + std::to_string(slot + 1), status));
}

bool SimulatedScanner::ScanCordless(std::size_t slot, uint8_t codeType, const Bytes& data,
                                    std::string* error) {
    std::vector<Bytes> reports;
    {
        std::lock_guard lock(m_mutex);
        const auto root = m_engine.Root();
        if (!root->IsCradle() || slot >= root->slots.size() || !root->slots[slot]) {
            *error = "no cordless scanner in slot " + std::to_string(slot);
            return false;
        }
        for (const Bytes& packet :
             ibm::ReportCodec::DecodeEvents("1" + std::to_string(slot + 1), codeType, data)) {
            auto fragments = ManagementFragments(packet);
            reports.insert(reports.end(), fragments.begin(), fragments.end());
        }
    }
    Send(reports);
    return true;
}

bool SimulatedScanner::Join(std::size_t slot, std::shared_ptr<ibm::Node> node, std::string* error) {
    std::vector<Bytes> reports;
    uint64_t connection = 0;
    {
        std::lock_guard lock(m_mutex);
        const auto root = m_engine.Root();
        if (!root->IsCradle() || slot >= root->slots.size()) {
            *error = "no slot " + std::to_string(slot) + " in this device";
            return false;
        }
        ibm::AddScannerSettings(*node);
        root->slots[slot] = std::move(node);
        m_slotKnown[slot] = m_slotRead[slot] = false;
        reports = TopologyReports(slot, 1);
        // A join the host hears of is one more event it handles in turn, after the leave
        // before it; counted before it goes, so that no handling comes first.
        if (!reports.empty()) ++m_joinsUnhandled[slot];
        connection = m_connection;
    }
    if (!reports.empty() && !Send(reports)) {
        std::lock_guard lock(m_mutex);
        if (m_connection == connection && m_joinsUnhandled[slot] > 0) --m_joinsUnhandled[slot];
    }
    return true;
}

bool SimulatedScanner::Leave(std::size_t slot, std::string* error) {
    std::vector<Bytes> reports;
    {
        std::lock_guard lock(m_mutex);
        const auto root = m_engine.Root();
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

void SimulatedScanner::NakCommands(int n) {
    std::lock_guard lock(m_mutex);
    m_nakCommands = n;
}

void SimulatedScanner::SilentCommands(int n) {
    std::lock_guard lock(m_mutex);
    m_silentCommands = n;
}

void SimulatedScanner::NakManagementChunk(int k) {
    std::lock_guard lock(m_mutex);
    m_nakChunk = k;
    m_chunk = 0;
}

void SimulatedScanner::HoldAnswerTo(uint16_t attribute, int nth) {
    std::lock_guard lock(m_mutex);
    m_holdAttribute = attribute;
    m_holdCountdown = nth;
}

void SimulatedScanner::HoldFlashAnswer(int nth) {
    std::lock_guard lock(m_mutex);
    m_holdFlashCountdown = nth;
}

bool SimulatedScanner::WaitAnswerHeld(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    return m_ackCv.wait_for(lock, bound, [this] { return !m_heldAnswer.empty(); });
}

void SimulatedScanner::ReleaseAnswer() {
    std::vector<Bytes> answer;
    {
        std::lock_guard lock(m_mutex);
        answer.swap(m_heldAnswer);
    }
    Send(answer);
}

std::size_t SimulatedScanner::AcksReceived(uint8_t id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_acks.find(id);
    return it == m_acks.end() ? 0 : it->second;
}

std::vector<Bytes> SimulatedScanner::DirectCommands() const {
    std::lock_guard lock(m_mutex);
    return m_commands;
}

std::size_t SimulatedScanner::PacketsReceived() const {
    std::lock_guard lock(m_mutex);
    return m_packets;
}

std::size_t SimulatedScanner::BulkRecords() const {
    std::lock_guard lock(m_mutex);
    return m_bulkRecords;
}

void SimulatedScanner::NoteArrivalStep(const Bytes& packet, const Bytes& answer) {
    // Packets: length (2), opcode, status, payload. GET (2) lists attribute numbers; a
    // tunnel is set up (0x12) to the hop of payload byte 0 and broken down (0x13) from the
    // hop of its last byte.
    //
    // A walk of the cradle starts with the next-hop request (0x10) to the cradle and goes
    // up its occupied slots. A tunnel outside a walk that reads a cordless scanner's record
    // is the host handling a join of it: a leave it heard of before that join takes the
    // scanner out of its tree again, even after a walk read it anew, until the host has
    // handled that join too.
    if (packet.size() < 4) return;
    const uint8_t opcode = packet[2];
    const auto root = m_engine.Root();
    if (opcode == 0x10 && m_hop == 0) {
        m_walking = true;
        m_walkSlot = 0;
        for (std::size_t slot = 0; slot < m_walkNamed.size(); ++slot)
            m_walkNamed[slot] = slot < root->slots.size() && root->slots[slot];
    }
    if (packet.size() < 5) return;
    // A tunnel the scanner refused leads nowhere; a read it did not answer read nothing.
    const bool refused = answer.size() < 4 || answer[2] != opcode || answer[3] != 0;
    // A walk goes up the slots its next-hop answer named: a scanner that left and came back
    // meanwhile is one of its steps still, not the host handling its join; one that left
    // is a step the scanner refuses.
    std::size_t lastNamed = 0;
    for (std::size_t slot = 0; slot < m_walkNamed.size(); ++slot)
        if (m_walkNamed[slot]) lastNamed = slot + 1;
    auto walkOver = [&] {
        // What the walk read is the host's tree now, but for the scanners whose joins the
        // host has yet to handle.
        m_walking = false;
        if (m_identified) m_setUp.insert(m_connection);
        for (std::size_t slot = 0; slot < m_slotKnown.size(); ++slot)
            m_slotKnown[slot] =
                m_slotKnown[slot] || (m_slotRead[slot] && m_joinsUnhandled[slot] == 0);
    };
    if (opcode == 0x12 && !refused) {
        m_hop = packet[4];
        m_tunnelRead = false;
        // A walk goes up the slots: a tunnel back down is no step of it.
        if (m_walking && m_hop <= m_walkSlot) m_walking = false;
        if (m_walking) m_walkSlot = m_hop;
    } else if (opcode == 0x12 && m_walking && packet[4] > m_walkSlot) {
        m_walkSlot = packet[4];
        if (m_walkSlot == lastNamed) walkOver();
    }
    if (opcode == 0x13) {
        const std::size_t from = packet.back();
        if (!m_walking && m_tunnelRead && from >= 1 && from <= m_joinsUnhandled.size() &&
            m_joinsUnhandled[from - 1] > 0 && --m_joinsUnhandled[from - 1] == 0)
            m_slotKnown[from - 1] = m_slotRead[from - 1];
        m_hop = 0;
        m_tunnelRead = false;
        std::size_t last = lastNamed;
        if (!m_walking) {
            last = 0;
            for (std::size_t slot = 0; slot < root->slots.size(); ++slot)
                if (root->slots[slot]) last = slot + 1;
        }
        if (from == last) walkOver();
    }
    // The host reads a scanner's record as model, serial number and date of manufacture
    // together (533, 534, 535), with nothing but the rest of who the scanner is (firmware,
    // class, management version); a command asking for some of them, or for them among
    // other attributes, is no such read.
    static constexpr int kRecord[] = {533, 534, 535, 20004, 20007, 20011};
    std::set<int> asked;
    for (std::size_t at = 4; opcode == 0x02 && at + 1 < packet.size(); at += 2)
        asked.insert(packet[at] << 8 | packet[at + 1]);
    const bool recordOnly = std::all_of(asked.begin(), asked.end(), [](int number) {
        return std::find(std::begin(kRecord), std::end(kRecord), number) != std::end(kRecord);
    });
    const bool identity = !refused && recordOnly && asked.count(533) != 0 &&
                          asked.count(534) != 0 && asked.count(535) != 0;
    if (identity && m_hop == 0) {
        m_walking = false;
        m_identified = true;
        const bool cradled = root->IsCradle() && std::any_of(root->slots.begin(), root->slots.end(),
                                                             [](const auto& s) { return !!s; });
        if (!cradled) m_setUp.insert(m_connection);
    } else if (identity && m_hop <= m_slotRead.size()) {
        m_slotRead[m_hop - 1] = true;
        m_tunnelRead = true;
    }
    m_ackCv.notify_all();
}

bool SimulatedScanner::WaitSlotKnown(std::size_t slot, std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    return m_ackCv.wait_for(lock, bound,
                            [&] { return slot < m_slotKnown.size() && m_slotKnown[slot]; });
}

bool SimulatedScanner::SlotKnown(std::size_t slot) const {
    std::lock_guard lock(m_mutex);
    return slot < m_slotKnown.size() && m_slotKnown[slot];
}

uint64_t SimulatedScanner::Connection() const {
    std::lock_guard lock(m_mutex);
    return m_connection;
}

bool SimulatedScanner::SetUp(uint64_t connection) const {
    std::lock_guard lock(m_mutex);
    return m_setUp.count(connection) != 0;
}

bool SimulatedScanner::WaitSetUp(uint64_t connection, std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    return m_ackCv.wait_for(lock, bound, [&] { return m_setUp.count(connection) != 0; });
}

bool SimulatedScanner::WaitManagementAcknowledged(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_mutex);
    // Against every fragment sent so far: acknowledgements of later ones must not make up
    // for one the host never read.
    if (m_ackCountLost) return false;
    const uint64_t connection = m_connection;
    if (m_ackCv.wait_for(lock, bound, [&] {
            return m_connection != connection || m_managementAcked >= m_managementSent;
        }))
        return m_connection == connection;
    // Some fragments the host never read (taken by a handle it closed or flushed), others
    // it may still acknowledge: counting them all as acknowledged would let those late
    // acknowledgements stand for fragments sent later.
    m_ackCountLost = true;
    return false;
}

bool SimulatedScanner::ScanningEnabled() const {
    std::lock_guard lock(m_mutex);
    return m_scanning;
}

uint8_t SimulatedScanner::Mode() const {
    std::lock_guard lock(m_mutex);
    return m_mode;
}

std::size_t SimulatedScanner::FramesSent() const {
    return m_framesSent;
}

std::size_t SimulatedScanner::FramesDropped() const {
    return m_framesDropped;
}

bool SimulatedScanner::WaitPipeDrained(uint8_t pipe, std::chrono::milliseconds bound) {
    return m_pipes && m_pipes->wait_queued_below(pipe, 0, bound);
}

std::size_t SimulatedScanner::ReportsUnreached() const {
    return m_hid->inputs_unreached();
}

std::size_t SimulatedScanner::DecodesGivenUp() {
    std::lock_guard lock(m_decodeMutex);
    return m_decodesGivenUp;
}

}  // namespace sim::merak
