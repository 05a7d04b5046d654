// The input reports of a MERAK scanner's HID interface: decode fragments, short and long,
// joined into labels, multi-decodes and ISO/IEC 15434 records; notifications and the
// scanner modes they set; ACK/NAK and parameter-word reports; management fragments
// joined into replies and event packets (a cradle's topology and decode-data events).
// Input: a byte whose bit 0 picks a cradle with a cordless scanner (else a hand-held
// imager), then the reports, 32 bytes each (the last one filled with zeros).
#include <cstring>
#include <string>

#include "MerakProfile.h"
#include "MerakScanner.h"
#include "fuzz_support.h"
#include "image_records.h"
#include "platform/kernel.h"
#include "transport_harness.h"
#include "window_messages.h"

namespace {

constexpr std::size_t kReportSize = MERAK_COMMAND_SIZE;

// The MERAK scanner object on no device: its reports come from the fuzzer, and its
// management exchanges (the framework's queries after an event) go to a simulated engine.
class FuzzMerakScanner : public CMerakScanner {
public:
    FuzzMerakScanner(CTransport& transport, std::shared_ptr<sim::ibm::Node> root,
                     const std::string& usbSerial)
        : CMerakScanner(transport, ("\\\\?\\hid#vid_05e0&pid_1900#fuzz#" + usbSerial).c_str(),
                        0x1900, 0x05E0, usbSerial.c_str(), nullptr),
          m_engine(std::move(root)) {
        // A live handle of its own gives the scanner a device handle no other object has.
        m_identity = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SetDeviceHandle(m_identity);
        m_DevInfo.byInterface = 1;  // no HID file handle: the transport does not close it
        m_RMDProtocol.Bind(this);
    }
    ~FuzzMerakScanner() override {
        m_RMDProtocol.Unbind();
        SetDeviceHandle(nullptr);
        CloseHandle(m_identity);
    }
    FuzzMerakScanner(const FuzzMerakScanner&) = delete;
    FuzzMerakScanner& operator=(const FuzzMerakScanner&) = delete;

    bool FlushDIO() override { return true; }
    bool ProcessInterfaceCmd(const uint8_t* packet, uint16_t length, uint8_t* reply,
                             uint16_t* replyLength) override {
        const std::vector<uint8_t> answer =
            m_engine.Handle(std::vector<uint8_t>(packet, packet + length));
        if (answer.empty()) return false;
        const std::size_t n = std::min<std::size_t>(answer.size(), *replyLength);
        std::memcpy(reply, answer.data(), n);
        *replyLength = static_cast<uint16_t>(n);
        return !(answer.size() > 2 && answer[2] == 0x50);
    }

private:
    sim::ibm::ManagementEngine m_engine;
    HANDLE m_identity = nullptr;
};

// Reads what each posted record points to, as the service does when it handles the
// message, then releases the messages.
void ReadPosted(vxtest::ServiceWindow& window) {
    window.Pump();
    volatile uint8_t sum = 0;
    for (const vxtest::PostedMessage& m : window.Of(WM_ISO15434)) {
        const auto* record = m.Block<ImageEventRecord>();
        for (int32_t i = 0; i < record->nDataLength; ++i) sum = sum + record->pData[i];
    }
    window.Clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vxfuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxfuzz::Input in(data, size);
    const uint8_t flags = in.Byte();
    std::shared_ptr<sim::ibm::Node> root;
    if (flags & 1) {
        root = vxtest::MakeNode("M1", "CR6080", sim::ibm::kClassCradle);
        root->slots[1] = vxtest::MakeNode("M1-K", "MV4000-SR", sim::ibm::kClassCordless);
    } else {
        root = vxtest::MakeNode("M1", "MV4000-SR", sim::ibm::kClassHandheld);
    }
    vxfuzz::TransportHarness<FuzzMerakScanner> harness(kMerakProfile, root);
    while (!in.Empty()) {
        std::vector<uint8_t> report = in.Take(kReportSize);
        report.resize(kReportSize, 0);
        harness.scanner->ProcessData(report.data(), static_cast<uint32_t>(report.size()));
        ReadPosted(harness.window);
    }
    return 0;
}
