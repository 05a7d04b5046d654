// The fixture of the Brindle tests that run the real framework with the MERAK family: a
// MERAK device on the bus (its HID interface, and its imaging interface when asked),
// a transport that found it at Init, and the command helper.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "MerakFamily.h"
#include "MerakProfile.h"
#include "PlugInExports.h"
#include "Transport.h"
#include "global_config.h"
#include "merak_device.h"
#include "opcodes.h"
#include "support/log_capture.h"
#include "transport_test_support.h"

namespace brindletest {

using vxtest::PostedMessage;
using vxtest::ServiceWindow;

inline Bytes Ack(uint8_t id) {
    return {0x01, id, 0x01, 0x00};
}

class MerakFixture : public ::testing::Test {
protected:
    // Runs before Init: a test may put more on the bus or publish the video queue.
    virtual void BeforeInit() {}
    virtual bool WithImaging() const { return false; }
    virtual std::size_t FeatureReportLength() const { return 64; }
    void SetUp() override {
        device_ = std::make_unique<MerakHidDevice>("S123", WithImaging(), FeatureReportLength());
        BeforeInit();
        bound_ = std::make_unique<CBoundTransport>(kMerakProfile, nullptr, &family_);
        transport_ = &bound_->transport;
        CVXConfigurator config;  // the service's defaults
        config.nMerakFlashRspTimeout = 20000;
        transport_->SetGlobalConfigs(0, 0, reinterpret_cast<const uint8_t*>(&config));
        PnPDeviceInfo records[4] = {};
        uint64_t count = 0;
        ASSERT_EQ(transport_->Init(window_.Handle(), records, &count), 0);
        ASSERT_EQ(count, 1u);
        base_ = transport_->Scanners().front();
        scanner_ = family_.Find(base_.get());
        ASSERT_NE(scanner_, nullptr);
        handle_ = scanner_->DeviceHandleValue();
        EXPECT_EQ(records[0].hDevice, handle_);
        EXPECT_EQ(records[0].nScannerType, SCANNER_TYPES_MERAK);
        EXPECT_STREQ(records[0].ModelNumber, "MV4000-SR");  // read through management
        // The reader acknowledges the last reply of Init's exchanges after the exchange
        // ended: the outputs are counted from when every one has reached the device.
        ASSERT_EQ(Command(DEVICE_AIM_OFF), 0);
        ASSERT_TRUE(device_->WaitForFragmentAcks());
        window_.Clear();
        device_->ClearOutputs();
    }
    void TearDown() override {
        scanner_.reset();
        base_.reset();
        transport_ = nullptr;
        bound_.reset();
        window_.Pump();
        EXPECT_EQ(window_.FreedBeforeTaken(), 0u) << "a posted block was freed by its poster";
        window_.Clear();
        // The scanner's threads have ended: nothing logs through a captured log any more.
        if (previousLogger_) spdlog::set_default_logger(std::move(previousLogger_));
    }
    // Captures the log until the end of the test.
    std::shared_ptr<vxtest::LogCapture> CaptureLog() {
        if (!previousLogger_) previousLogger_ = spdlog::default_logger();
        return vxtest::CaptureLog();
    }
    // Sends input reports and waits for the acknowledgements they ask for.
    void Send(std::initializer_list<Bytes> reports, std::size_t acks) {
        for (const Bytes& r : reports) device_->Input(r);
        ASSERT_TRUE(device_->WaitForOutputs(acks));
    }
    int Command(int32_t opcode, CommandResponse* response = nullptr,
                const std::function<void(CommandRequest&)>& fill = {}) {
        auto request = std::make_unique<CommandRequest>();
        request->nOpcode = opcode;
        request->byMode = 1;
        request->nArgInt = -1;
        std::fill(std::begin(request->nArgIntList), std::end(request->nArgIntList), -1);
        CopyFixedString(request->SerialNumber, "S123");
        if (fill) fill(*request);
        CommandResponse local{};
        return transport_->SendCommand(handle_, request.get(), response ? response : &local);
    }

    CMerakFamily family_;
    ServiceWindow window_;
    std::unique_ptr<MerakHidDevice> device_;
    std::unique_ptr<CBoundTransport> bound_;
    CTransport* transport_ = nullptr;
    std::shared_ptr<CHIDScanner> base_;
    std::shared_ptr<CMerakScanner> scanner_;
    uint64_t handle_ = 0;
    std::shared_ptr<spdlog::logger> previousLogger_;
};

}  // namespace brindletest
