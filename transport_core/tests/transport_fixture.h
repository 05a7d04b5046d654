// A transport initialised on an empty device bus with a recording service window, to
// which tests add scanners whose management packets go to simulated engines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Attribute.h"
#include "CascadeTree.h"
#include "RMDProtocol.h"
#include "Transport.h"
#include "opcodes.h"
#include "support/log_capture.h"
#include "transport_test_support.h"

namespace vxtest {

inline constexpr TransportProfile kTestProfile{.szPlugInName = "USBIBMHID",
                                               .szModuleName = "Quenby.dll",
                                               .szDebugTag = "TEST_TRANS",
                                               .nDeviceKind = 6,
                                               .nScannerType = 6,
                                               .wVendorId = 0x05E0,
                                               .szVendorText = "vid_05e0",
                                               .wUsage = 0x4B00,
                                               .wLongPiece = 253,
                                               .bContinuationShortMark = false,
                                               .szOutgoingPacketLog = nullptr,
                                               .digitFixUpCodeTypes = {},
                                               .byHostModeKept = 1,
                                               .bLogCableEntries = true,
                                               .bLogRsm2ContextFailure = false,
                                               .szAttribsCountWord = RMD_ATTRIBS_COUNT_WORD};

class TransportFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_before = Live();
        transport = std::make_unique<CTransport>(Profile(), seams);
        PnPDeviceInfo none[1];
        uint64_t count = 99;
        ASSERT_EQ(transport->Init(window.Handle(), none, &count), 0);
        ASSERT_EQ(count, 0u);
    }
    void TearDown() override {
        scanners.clear();
        transport.reset();
        window.Pump();
        EXPECT_EQ(window.FreedBeforeTaken(), 0u) << "a posted block was freed by its poster";
        window.Clear();
        EXPECT_EQ(Live(), m_before) << "something leaked or was freed twice";
    }

    // The identity the transport is built with.
    virtual const TransportProfile& Profile() const { return kTestProfile; }

    // A root scanner on the transport, prepared as Init prepares an opened scanner.
    std::shared_ptr<EngineScanner> AddRoot(std::shared_ptr<sim::ibm::Node> root,
                                           const std::string& usbSerial = "USB-ROOT") {
        auto scanner = std::make_shared<EngineScanner>(*transport, std::move(root), usbSerial);
        transport->AddScanner(scanner);
        PnPDeviceInfo record{};
        transport->PrepareScanner(scanner, &record);  // its cascade stays the transport's
        scanner->ClearRequests();
        {
            // Init's list tells the service of it.
            std::lock_guard lock(scanner->m_mtxAnnounce);
            scanner->m_bAttachPosted = true;
        }
        scanners.push_back(scanner);
        return scanner;
    }

    // A request of the service, zeroed as the service hands it over.
    static std::unique_ptr<CommandRequest> Request(int32_t opcode, const std::string& target,
                                                   uint8_t mode = CMD_MODE_SYNC) {
        auto r = std::make_unique<CommandRequest>();
        std::memset(r.get(), 0, sizeof(CommandRequest));
        r->nOpcode = opcode;
        r->byMode = mode;
        CopyFixedString(r->SerialNumber, target);
        r->nArgInt = -1;
        return r;
    }

    // The request packets of an opcode (byte 2), in order.
    static std::vector<Bytes> OfOpcode(const std::vector<Bytes>& requests, uint8_t opcode) {
        std::vector<Bytes> out;
        for (const auto& r : requests)
            if (r.size() > 2 && r[2] == opcode) out.push_back(r);
        return out;
    }
    static std::vector<uint8_t> Opcodes(const std::vector<Bytes>& requests) {
        std::vector<uint8_t> out;
        for (const auto& r : requests) out.push_back(r.size() > 2 ? r[2] : 0);
        return out;
    }

    ServiceWindow window;
    // The parts bound into the transport; a fixture sets them before SetUp.
    TransportSeams seams;
    std::unique_ptr<CTransport> transport;
    std::vector<std::shared_ptr<EngineScanner>> scanners;

private:
    LiveCounts m_before{};
};

// A line a transport writes in its own words.
struct TransportLineCase {
    const char* name;
    const TransportProfile* profile;
    const char* line;
};
inline void PrintTo(const TransportLineCase& c, std::ostream* out) {
    *out << c.name;
}

// A fixture over Base (a TransportFixture) for each case's transport, with its log captured
// from before the transport's threads start.
template <class Base, class Case = TransportLineCase>
class LoggedTransport : public Base, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        log = CaptureLog();
        Base::SetUp();
    }
    const TransportProfile& Profile() const override { return *this->GetParam().profile; }
    std::shared_ptr<LogCapture> log;
};

}  // namespace vxtest
