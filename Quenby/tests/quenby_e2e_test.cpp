// The whole path: the real Vellicor program with Quenby.so beside it, a hand-held scanner
// and a cradle with two cordless scanners played by vxsim programs, and this process as a
// client through COM. The scanners are listed, decodes typed on vxsim reach the client as
// barcode events, attribute reads answer the simulator's values (through the cradle's
// tunnel for a cordless scanner), and unplug gives the detach event.
#include <memory>
#include <regex>

#include "session_test_support.h"

namespace {

using namespace sesstest;

constexpr const char* kHandheld = "HH-E2E";
constexpr const char* kHandheldModel = "HH-E2E-MODEL";
constexpr const char* kCradle = "CR-E2E";
constexpr const char* kCradleModel = "CR-E2E-MODEL";
constexpr const char* kCordless0 = "CR-E2E-C0";
constexpr const char* kCordless1 = "CR-E2E-C1";
constexpr const char* kCordlessModel = "CS-3000";

// The text between <tag> and </tag>; empty when there is none.
std::string Element(const std::string& xml, const std::string& tag) {
    const std::size_t start = xml.find("<" + tag + ">");
    const std::size_t end = xml.find("</" + tag + ">", start);
    if (start == std::string::npos || end == std::string::npos) return {};
    return xml.substr(start + tag.size() + 2, end - start - tag.size() - 2);
}

// The texts of every <tag> element, in order.
std::vector<std::string> Elements(const std::string& xml, const std::string& tag) {
    std::vector<std::string> out;
    const std::regex pattern("<" + tag + ">([^<]*)</" + tag + ">");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), pattern);
         it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

// A decode's bytes as the barcode event writes them: "0x41 0x00 0x42".
std::string HexLabel(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "%s0x%02X", out.empty() ? "" : " ", c);
        out += byte;
    }
    return out;
}

class QuenbyEndToEnd : public SessionTest {
protected:
    void SetUp() override {
        // The devices are on the bus before the service starts: its start-up finds them.
        m_handheld = StartSim({"ibm-handheld", "--serial", kHandheld, "--model", kHandheldModel});
        m_cradle = StartSim(
            {"ibm-cradle", "--cordless", "2", "--serial", kCradle, "--model", kCradleModel});
        ASSERT_TRUE(m_handheld && m_cradle);
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        m_client = OpenClient();
        ASSERT_NE(m_client, nullptr);
        ASSERT_NE(Advise(m_client, m_sink.get()), 0u);
        ASSERT_EQ(Register(m_client, {1, 16}).status, 0);
        const Scanners listed = GetScanners(m_client);
        ASSERT_EQ(listed.status, 0);
        m_listed = listed.xml;
        const std::vector<std::string> ids = Elements(m_listed, "scannerID");
        const std::vector<std::string> serials = Elements(m_listed, "serialnumber");
        ASSERT_EQ(ids.size(), serials.size()) << m_listed;
        for (std::size_t i = 0; i < ids.size(); ++i) m_ids[serials[i]] = std::stoi(ids[i]);
    }

    void TearDown() override {
        SessionTest::TearDown();
        for (auto* sim : {&m_handheld, &m_cradle}) {
            if (!*sim) continue;
            (*sim)->write("quit\n");
            EXPECT_EQ((*sim)->wait(), 0);
        }
    }

    std::unique_ptr<vxtest::Child> StartSim(std::vector<std::string> args) {
        vxtest::Spawn spawn = vxtest::program(Exe("vxsim"), std::move(args));
        spawn.pipe_in = spawn.pipe_out = true;
        auto sim = std::make_unique<vxtest::Child>(spawn);
        if (!sim->started() || !sim->read_until("ready", kBound)) return nullptr;
        return sim;
    }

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

    std::unique_ptr<vxtest::Child> m_handheld;
    std::unique_ptr<vxtest::Child> m_cradle;
    IVellicor* m_client = nullptr;
    ComPtr<EventSink> m_sink = plat::com::make<EventSink>();
    std::string m_listed;
    std::map<std::string, int> m_ids;
};

TEST_F(QuenbyEndToEnd, TheScannersAreListedWithTheCradlesCordlessScanners) {
    EXPECT_EQ(Elements(m_listed, "serialnumber"),
              (std::vector<std::string>{kHandheld, kCradle, kCordless0, kCordless1}))
        << m_listed;
    EXPECT_EQ(
        Elements(m_listed, "modelnumber"),
        (std::vector<std::string>{kHandheldModel, kCradleModel, kCordlessModel, kCordlessModel}))
        << m_listed;
    const Scanners listed = GetScanners(m_client);
    std::vector<LONG> ids;
    for (const char* serial : {kHandheld, kCradle, kCordless0, kCordless1})
        ids.push_back(Id(serial));
    EXPECT_EQ(listed.ids, ids);
    // The cordless scanners are inside the cradle's element.
    const std::size_t cradle = m_listed.find("<serialnumber>" + std::string(kCradle) + "<");
    const std::size_t cradleEnd = m_listed.find("</scanner>", m_listed.rfind(kCordless1));
    ASSERT_NE(cradle, std::string::npos);
    ASSERT_NE(cradleEnd, std::string::npos);
    const std::string inside = m_listed.substr(cradle, cradleEnd - cradle);
    EXPECT_EQ(Elements(inside, "serialnumber"),
              (std::vector<std::string>{kCradle, kCordless0, kCordless1}))
        << m_listed;
}

TEST_F(QuenbyEndToEnd, DecodesReachTheClientAsBarcodeEventsWithTheirBytes) {
    const struct {
        vxtest::Child* sim;
        std::string command;
        const char* serial;
        std::string bytes;
        const char* type;
    } cases[] = {
        {m_handheld.get(), "scan 3 hello end to end\n", kHandheld, "hello end to end", "3"},
        {m_handheld.get(), "scan 0x08 hex:41 00 42 FF\n", kHandheld, std::string("A\0B\xFF", 4),
         "8"},
        {m_cradle.get(), "cordless-scan 1 3 from slot one\n", kCordless1, "from slot one", "3"},
        {m_cradle.get(), "cordless-scan 0 11 hex:30 31 00\n", kCordless0, std::string("01\0", 3),
         "11"},
    };
    std::map<std::string, std::size_t> seen;
    for (const auto& c : cases) {
        ASSERT_TRUE(c.sim->write(c.command));
        const std::vector<Event> events = BarcodesOf(c.serial, ++seen[c.serial]);
        ASSERT_EQ(events.size(), seen[c.serial]) << c.command;
        const Event& e = events.back();
        EXPECT_EQ(e.type, 1);
        EXPECT_EQ(Element(e.xml, "datalabel"), HexLabel(c.bytes)) << c.command;
        EXPECT_EQ(Element(e.xml, "datatype"), c.type) << c.command;
        EXPECT_EQ(Element(e.xml, "scannerID"), std::to_string(Id(c.serial))) << e.xml;
    }
}

TEST_F(QuenbyEndToEnd, AttributeReadsAnswerTheSimulatorsValues) {
    const struct {
        const char* serial;
        const char* model;
    } cases[] = {
        {kHandheld, kHandheldModel},
        {kCradle, kCradleModel},
        {kCordless0, kCordlessModel},  // through the cradle's tunnel
        {kCordless1, kCordlessModel},
    };
    for (const auto& c : cases) {
        const Result r = Exec(m_client, 5001,
                              Request(Id(c.serial),
                                      "<arg-xml><attrib_list>533,534</attrib_list>"
                                      "</arg-xml>"));
        EXPECT_EQ(r.hr, S_OK) << c.serial;
        ASSERT_EQ(r.status, 0) << c.serial << "\n" << r.xml;
        EXPECT_EQ(Elements(r.xml, "id"), (std::vector<std::string>{"533", "534"})) << r.xml;
        EXPECT_EQ(Elements(r.xml, "value"), (std::vector<std::string>{c.model, c.serial})) << r.xml;
    }
}

TEST_F(QuenbyEndToEnd, UnplugGivesTheDetachEvent) {
    auto pnp = [](const Event& e) { return e.id == DISPID_PNPEVENT; };
    ASSERT_TRUE(m_handheld->write("unplug\n"));
    ASSERT_TRUE(m_sink->WaitFor(1, pnp));
    std::vector<Event> events = m_sink->Events(DISPID_PNPEVENT);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 1) << events[0].xml;
    EXPECT_EQ(Element(events[0].xml, "status"), "0") << events[0].xml;
    EXPECT_EQ(Element(events[0].xml, "scannerID"), std::to_string(Id(kHandheld))) << events[0].xml;
    EXPECT_EQ(Element(events[0].xml, "serialnumber"), kHandheld) << events[0].xml;
    EXPECT_EQ(GetScanners(m_client).count, 3);
}

}  // namespace
