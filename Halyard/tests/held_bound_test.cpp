// The labels a Bluetooth scanner sends while the host has not yet announced it are held
// for it, 256 at most: each of those is acknowledged and reaches the service after the
// attach, in the order read; one beyond them is refused (not acknowledged) with a line.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BluetoothFixture.h"
#include "HalyardTestSupport.h"
#include "devices/btbus.h"
#include "ssisim/SsiScanner.h"
#include "window_messages.h"

namespace halyardtest {
namespace {

constexpr uint8_t kHostAck = 0xD0;
constexpr uint8_t kHostNak = 0xD1;
constexpr std::size_t kHeld = 256;

class HeldBound : public Bluetooth {
protected:
    void TearDown() override {
        sim_.reset();
        Bluetooth::TearDown();
    }
    ssisim::SsiScanner& ConnectPaired() {
        plat::btbus::record_pairing({kPeer, "SSI Scanner", 0x0580}, std::nullopt);
        const auto channel = ListenerChannel();
        EXPECT_TRUE(channel.has_value());
        const int fd = plat::btbus::connect_channel(kPeer, kRadio, channel.value_or(1), 10000);
        EXPECT_GE(fd, 0);
        sim_ = std::make_unique<ssisim::SsiScanner>(
            fd, std::vector<uint8_t>{}, sim::ibm::Identity{"S-HELD-256", "SSI-BT-9"}, false);
        sim_->SetReading(true);
        return *sim_;
    }
    std::unique_ptr<ssisim::SsiScanner> sim_;
};

TEST_F(HeldBound, TwoHundredFiftySixLabelsWaitForTheAttachAndTheNextIsRefused) {
    // The attach thread stands after the init reply, before the announcement.
    const GatedLogger gate("Device is does not supporting Bulk", true);
    ssisim::SsiScanner& sim = ConnectPaired();
    ASSERT_TRUE(gate->WaitHeld());
    for (std::size_t i = 0; i <= kHeld; ++i) {
        SCOPED_TRACE(i);
        const std::size_t before = sim.Received().size();
        sim.SendLabel(0x03, ssisim::SsiScanner::BarcodeItem("L" + std::to_string(i)));
        const auto reply = sim.WaitForOpcode(i < kHeld ? kHostAck : kHostNak, kBound, before);
        ASSERT_TRUE(reply.has_value());
    }
    EXPECT_TRUE(
        gate->Logged("256 decodes wait for the scanner to be announced. This one of 4 "
                     "bytes is refused"));
    EXPECT_EQ(gate->Count("decodes wait for the scanner to be announced"), 1u);
    gate->Open();
    ASSERT_TRUE(window_.WaitFor(WM_DECODE, kHeld));
    std::vector<std::string> order;
    bool attachFirst = false;
    for (const Posted& p : window_.All()) {
        if (p.msg == WM_DEVICE_NOTIFICATION && order.empty())
            attachFirst = p.device.nEventType == SCANNER_ATTACHED;
        if (p.msg == WM_DECODE)
            order.emplace_back(reinterpret_cast<const char*>(p.decode->Data),
                               p.decode->nDataLength);
    }
    EXPECT_TRUE(attachFirst);
    ASSERT_EQ(order.size(), kHeld);
    for (std::size_t i = 0; i < kHeld; ++i) EXPECT_EQ(order[i], "L" + std::to_string(i));
}

}  // namespace
}  // namespace halyardtest
