// What the end-to-end tests of Halyard share: the real Vellicor program with Halyard.so,
// a Bluetooth scanner or cradle played by vxsim, and this process as a client through COM
// that listens for every event.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/bluetooth.h"
#include "session_test_support.h"

namespace halyarde2e {

using namespace sesstest;

class HalyardSession : public SessionTest {
protected:
    // vxsim with args, its radio and scanner on the bus.
    void StartSimulator(std::vector<std::string> args) {
        m_sim = StartSim(std::move(args));
        ASSERT_NE(m_sim, nullptr);
    }

    // Opens the client for every event and lists the scanners; a scanner connects once
    // the plug-in listens, so it is listed at start-up or announced right after it.
    void OpenAndList(int expected) {
        m_client = OpenClient();
        ASSERT_NE(m_client, nullptr);
        ASSERT_NE(Advise(m_client, m_sink.get()), 0u);
        ASSERT_EQ(Register(m_client, {1, 16}).status, 0);
        Scanners listed = GetScanners(m_client);
        if (listed.count == 0) {
            ASSERT_FALSE(PnpEvents(1).empty());
            listed = GetScanners(m_client);
        }
        ASSERT_EQ(listed.count, expected) << listed.xml;
        m_listed = listed.xml;
    }

    void TearDown() override {
        SessionTest::TearDown();
        if (m_sim) {
            m_sim->write("quit\n");
            EXPECT_EQ(m_sim->wait(), 0);
        }
        ForgetPairings();
    }

    // The machine root lives as long as the test process: the pairings a scanner made
    // go with its case, so that the next case's scanner pairs (and gets its port) anew.
    static void ForgetPairings() {
        BLUETOOTH_DEVICE_SEARCH_PARAMS params{};
        params.dwSize = sizeof params;
        params.fReturnAuthenticated = TRUE;
        params.fReturnRemembered = TRUE;
        std::vector<BLUETOOTH_ADDRESS> paired;
        BLUETOOTH_DEVICE_INFO info{};
        info.dwSize = sizeof info;
        if (HBLUETOOTH_DEVICE_FIND find = BluetoothFindFirstDevice(&params, &info)) {
            do {
                paired.push_back(info.Address);
            } while (BluetoothFindNextDevice(find, &info));
            BluetoothFindDeviceClose(find);
        }
        for (BLUETOOTH_ADDRESS& address : paired) BluetoothRemoveDevice(&address);
    }

    std::vector<Event> PnpEvents(std::size_t count) {
        auto pnp = [](const Event& e) { return e.id == DISPID_PNPEVENT; };
        EXPECT_TRUE(m_sink->WaitFor(count, pnp));
        return m_sink->Events(DISPID_PNPEVENT);
    }

    std::unique_ptr<vxtest::Child> m_sim;
    IVellicor* m_client = nullptr;
    ComPtr<EventSink> m_sink = plat::com::make<EventSink>();
    std::string m_listed;
};

}  // namespace halyarde2e
