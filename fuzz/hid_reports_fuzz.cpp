// The input reports of an IBM HID scanner, hand-held or table-top: labels with their
// continuation parts and the table-top digit fix-up, scanner event labels, management
// fragments joined into replies and the event packets of a cradle. Input: a byte whose
// bit 0 picks the table-top profile and bit 1 a cradle with a cordless scanner (else a
// hand-held scanner), then the reports, 64 bytes each (the last one filled with zeros).
#include "IbmProfiles.h"
#include "fuzz_support.h"
#include "transport_harness.h"

namespace {
constexpr std::size_t kReportSize = 64;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vxfuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxfuzz::Input in(data, size);
    const uint8_t flags = in.Byte();
    const TransportProfile& profile = (flags & 1) ? kIbmTableTopProfile : kIbmHandheldProfile;
    std::shared_ptr<sim::ibm::Node> root;
    if (flags & 2) {
        root = vxtest::MakeNode("C1", "CR-5000", sim::ibm::kClassCradle);
        root->slots[1] = vxtest::MakeNode("C1-K", "CS-3000", sim::ibm::kClassCordless);
    } else {
        root = vxtest::MakeNode("H1", "HH-1000", sim::ibm::kClassHandheld);
    }
    vxfuzz::TransportHarness harness(profile, root);
    while (!in.Empty()) {
        std::vector<uint8_t> report = in.Take(kReportSize);
        report.resize(kReportSize, 0);
        harness.scanner->ProcessData(report.data(), static_cast<uint32_t>(report.size()));
    }
    harness.window.Pump();
    return 0;
}
