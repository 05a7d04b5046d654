// A transport of a report protocol on an empty device bus, with the service's window
// recorded, and one root scanner on it whose management exchanges go to a simulated
// engine: the smallest real fixture that takes a scanner's input reports and runs its
// firmware downloads. Scanner is the scanner object, made from the transport, the
// simulated tree and a USB serial number (the framework's own by default). Everything it made is
// released when it goes, and the allocator's counters and the live handles must then be back where
// they were.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "Transport.h"
#include "TransportProfile.h"
#include "platform/base.h"
#include "transport_test_support.h"

namespace vxfuzz {

template <class Scanner = vxtest::EngineScanner>
class TransportHarness {
public:
    TransportHarness(const TransportProfile& profile, std::shared_ptr<sim::ibm::Node> root,
                     TransportSeams seams = {})
        : m_handles(plat::live_handle_count()), m_before(vxtest::Live()) {
        transport = std::make_unique<CTransport>(profile, seams);
        PnPDeviceInfo none[1];
        uint64_t count = 0;
        if (transport->Init(window.Handle(), none, &count) != 0) std::abort();
        scanner = std::make_shared<Scanner>(*transport, std::move(root), "USB-FUZZ");
        transport->AddScanner(scanner);
        PnPDeviceInfo record{};
        transport->PrepareScanner(scanner, &record);
        window.Pump();
    }
    ~TransportHarness() {
        scanner.reset();
        transport.reset();
        window.Pump();
        window.Clear();
        if (!(vxtest::Live() == m_before)) std::abort();  // leaked or freed twice
        if (plat::live_handle_count() != m_handles) std::abort();
    }
    TransportHarness(const TransportHarness&) = delete;
    TransportHarness& operator=(const TransportHarness&) = delete;

    vxtest::ServiceWindow window;
    std::unique_ptr<CTransport> transport;
    std::shared_ptr<Scanner> scanner;

private:
    std::size_t m_handles;
    vxtest::LiveCounts m_before;
};

}  // namespace vxfuzz
