// A MERAK HID interface on the device bus for the protocol tests: it acknowledges every
// output report that wants it (0x21), answers management packets that arrive in 0x0D
// reports with a management engine's replies in 0x27 fragments, answers 0x0C with
// parameter words, and records every output report. A test sends input reports of its
// own with Input and scripts refusals with nakAt.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devicebus/hid_server.h"
#include "devicebus/pipe_server.h"
#include "ibmhid/management.h"

namespace brindletest {

using Bytes = std::vector<uint8_t>;

class MerakHidDevice {
public:
    // imaging: with the WinUSB imaging interface of the same serial number (its pipes
    // 0x81 image, 0x82 video, 0x03 bulk OUT). featureLength: the feature reports' length.
    explicit MerakHidDevice(const std::string& serial, bool imaging = false,
                            std::size_t featureLength = 64);
    ~MerakHidDevice();

    // One input report (padded to 32 bytes).
    void Input(const Bytes& report);
    // The output reports received so far (zero padding cut after byte `keep`).
    std::vector<Bytes> Outputs(std::size_t keep = 32) const;
    void ClearOutputs();
    // Waits until `count` output reports have arrived (generous bound).
    bool WaitForOutputs(std::size_t count) const;
    // Waits until the host has acknowledged every management fragment sent so far (the
    // host's acknowledgements may reach the device after its own exchange has ended).
    bool WaitForFragmentAcks() const;

    // The output report (counted from 0) that is answered with a NAK; -1 none.
    int nakAt = -1;
    // The output report (counted from 0) that gets no acknowledgement at all; -1 none.
    int silentAt = -1;
    // Parameter words answered to 0x0C; answerParameters false: 0x0C is acknowledged and
    // not answered.
    Bytes parameterWords;
    bool answerParameters = true;
    // The text of the 0x35 feature report (cut to the report's data bytes).
    void SetFeatureText(const std::string& text);
    // The answer to a component start goes without its DL_START mark; the mark comes as
    // a packet of its own with SendDlStartMark.
    bool holdDlStartMark = false;
    void SendDlStartMark() { Reply({0x00, 0x06, 0x64, 0x00, 0x84, 0x00}); }
    // The engine; its state is read once the host is done (the engine is not locked).
    sim::ibm::ManagementEngine& Engine() { return *m_engine; }
    // Changes the engine's knobs between exchanges, under the lock its answers take.
    template <class F>
    void WithEngine(F f) {
        std::lock_guard lock(m_engineMutex);
        f(*m_engine);
    }
    const std::string& Path() const { return m_server->path(); }
    void Unplug() { m_server->unplug(); }
    sim::devicebus::PipeDeviceServer* Imaging() { return m_imaging.get(); }
    // Puts the imaging interface on the bus (once; a device made without it).
    void PlugImaging();
    // The OUT transfers of the bulk pipe so far.
    std::vector<Bytes> BulkOut() const;
    bool WaitForBulkOut(std::size_t count) const;

private:
    void OnOutput(std::span<const uint8_t> report);
    void Reply(const Bytes& packet);
    // The engine's answer; the HID and pipe servers call it from their own threads.
    Bytes Handle(const Bytes& packet);

    std::shared_ptr<sim::ibm::Node> m_root;
    std::unique_ptr<sim::ibm::ManagementEngine> m_engine;
    std::mutex m_engineMutex;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Bytes> m_outputs;
    std::string m_featureText = "ENG:MERAK 1.0";
    Bytes m_packet;  // management packet being received
    std::size_t m_fragmentsSent = 0;
    std::size_t m_fragmentAcks = 0;
    std::vector<Bytes> m_bulkOut;
    std::unique_ptr<sim::devicebus::HidDeviceServer> m_server;
    std::unique_ptr<sim::devicebus::PipeDeviceServer> m_imaging;
};

}  // namespace brindletest
