// A session whose scanners are vxsim programs: the devices are on the bus before the
// service starts, so that its start-up finds them; then one client with an event sink,
// registered for the barcode and plug-and-play groups, reads the scanner list.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "session_test_support.h"

namespace sesstest {

class ScannerSession : public SessionTest {
protected:
    // The devices, one vxsim argument list each, started in this order.
    virtual std::vector<std::vector<std::string>> Devices() const = 0;
    // Whether the service asks its scanners for events (topology changes among them).
    virtual bool UnsolicitedEvents() const { return false; }
    // Whether what the devices log comes to the test's reads of them (Sim(i).read_until).
    virtual bool DeviceLogsRead() const { return false; }

    void SetUp() override {
        for (const auto& args : Devices()) {
            m_sims.push_back(StartSim(args, DeviceLogsRead()));
            ASSERT_TRUE(m_sims.back()) << args[0];
        }
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        if (UnsolicitedEvents()) {
            ASSERT_NO_FATAL_FAILURE(EnableUnsolicitedEvents());
        }
        m_client = OpenClient();
        ASSERT_NE(m_client, nullptr);
        ASSERT_NE(Advise(m_client, m_sink.get()), 0u);
        ASSERT_EQ(Register(m_client, {1, 16}).status, 0);
        ASSERT_NO_FATAL_FAILURE(ReadList());
    }

    void TearDown() override {
        SessionTest::TearDown();
        for (auto& sim : m_sims) {
            if (!sim) continue;
            sim->write("quit\n");
            EXPECT_EQ(sim->wait(), 0);
        }
    }

    // Reads the scanner list again; the ids of its serial numbers follow it.
    void ReadList() {
        const Scanners listed = GetScanners(m_client);
        ASSERT_EQ(listed.status, 0);
        m_listed = listed.xml;
        const std::vector<std::string> ids = Elements(m_listed, "scannerID");
        const std::vector<std::string> serials = Elements(m_listed, "serialnumber");
        ASSERT_EQ(ids.size(), serials.size()) << m_listed;
        m_ids.clear();
        for (std::size_t i = 0; i < ids.size(); ++i) m_ids[serials[i]] = std::stoi(ids[i]);
    }

    // The device started i-th.
    vxtest::Child& Sim(std::size_t i) { return *m_sims.at(i); }

    // The scanner id the service gave the scanner with serial; -1 when it is not listed.
    int Id(const std::string& serial) const {
        const auto it = m_ids.find(serial);
        return it != m_ids.end() ? it->second : -1;
    }

    // The barcode events whose scanner is serial, once count of them arrived.
    std::vector<Event> BarcodesOf(const std::string& serial, std::size_t count) {
        auto of = [&](const Event& e) {
            return e.id == DISPID_BARCODEEVENT && Element(e.xml, "serialnumber") == serial;
        };
        EXPECT_TRUE(m_sink->WaitFor(count, of)) << serial;
        std::vector<Event> out;
        for (const Event& e : m_sink->Events(DISPID_BARCODEEVENT))
            if (of(e)) out.push_back(e);
        return out;
    }

    // A decode a device reads, and the barcode event the client must get for it.
    struct Decode {
        vxtest::Child* sim;
        std::string command;  // for the device, e.g. "scan 3 text"
        const char* serial;   // of the scanner the event names
        std::string bytes;    // of the label
        const char* type;     // the code type
    };
    // Sends each decode's command in turn and checks the event it gives.
    void ExpectDecodes(const std::vector<Decode>& decodes) {
        std::map<std::string, std::size_t> seen;
        for (const Decode& d : decodes) {
            SCOPED_TRACE(d.command);
            ASSERT_TRUE(d.sim->write(d.command + "\n"));
            const std::vector<Event> events = BarcodesOf(d.serial, ++seen[d.serial]);
            ASSERT_EQ(events.size(), seen[d.serial]);
            const Event& e = events.back();
            EXPECT_EQ(e.type, 1);
            EXPECT_EQ(Element(e.xml, "datalabel"), HexLabel(d.bytes)) << e.xml;
            EXPECT_EQ(Element(e.xml, "datatype"), d.type) << e.xml;
            EXPECT_EQ(Element(e.xml, "scannerID"), std::to_string(Id(d.serial))) << e.xml;
        }
    }

    // The plug-and-play events, once count of them arrived.
    std::vector<Event> PnpEvents(std::size_t count) {
        EXPECT_TRUE(m_sink->WaitFor(count, [](const Event& e) { return e.id == DISPID_PNPEVENT; }));
        return m_sink->Events(DISPID_PNPEVENT);
    }

    IVellicor* m_client = nullptr;
    ComPtr<EventSink> m_sink = plat::com::make<EventSink>();
    std::string m_listed;
    std::map<std::string, int> m_ids;

private:
    std::vector<std::unique_ptr<vxtest::Child>> m_sims;
};

}  // namespace sesstest
