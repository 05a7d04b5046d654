// The management features of a Bluetooth scanner, end to end: the real Vellicor program
// with Halyard.so beside it, a simulated Bluetooth SSI scanner in this process (so that
// the management packets it received and its attribute table can be read), and this
// process as a client through COM. A decode tone is stored, checked and named; an action
// sequence is played; the scanner is switched to another host mode and then served no
// more.
#include <filesystem>
#include <fstream>
#include <memory>

#include "session_test_support.h"
#include "ssisim/LinkedScanner.h"
#include "status_codes.h"

namespace {

using namespace sesstest;
namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

Bytes HexBytes(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

class HalyardFeatures : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        ssisim::BtScannerOptions options;
        options.identity = {"S1234567890", "SSI-BT-9"};
        m_scanner = std::make_unique<ssisim::BtScanner>(options);
        m_client = OpenClient();
        ASSERT_NE(m_client, nullptr);
        ASSERT_NE(Advise(m_client, m_sink.get()), 0u);
        ASSERT_EQ(Register(m_client, {1, 16}).status, 0);
        Scanners listed = GetScanners(m_client);
        if (listed.count == 0) {
            auto pnp = [](const Event& e) { return e.id == DISPID_PNPEVENT; };
            ASSERT_TRUE(m_sink->WaitFor(1, pnp));
            listed = GetScanners(m_client);
        }
        ASSERT_EQ(listed.count, 1) << listed.xml;
        m_id = std::stoi(Element(listed.xml, "scannerID"));
    }

    void TearDown() override {
        SessionTest::TearDown();
        m_scanner.reset();
    }

    // The management packets the scanner has received since the first skip, in order.
    std::vector<Bytes> Management(std::size_t skip = 0) {
        std::vector<Bytes> packets;
        EXPECT_TRUE(m_scanner->WithScanner([&](ssisim::SsiScanner& s) {
            for (const Bytes& p : s.Received())
                if (p.size() > 6 && p[0] != 0 && p[1] == 0x80)
                    packets.emplace_back(p.begin() + 4, p.begin() + p[0]);
        }));
        if (skip >= packets.size()) return {};
        return {packets.begin() + static_cast<std::ptrdiff_t>(skip), packets.end()};
    }

    // Management requests of this opcode among packets.
    static std::vector<Bytes> OfOpcode(const std::vector<Bytes>& packets, uint8_t opcode) {
        std::vector<Bytes> out;
        for (const Bytes& p : packets)
            if (p.size() >= 4 && p[2] == opcode) out.push_back(p);
        return out;
    }

    // Runs fn on the scanner's attribute table (no request is under way then).
    void WithRoot(const std::function<void(sim::ibm::Node&)>& fn) {
        ASSERT_TRUE(m_scanner->WithScanner([&](ssisim::SsiScanner& s) {
            s.WithEngine([&](sim::ibm::ManagementEngine& engine) { fn(*engine.Root()); });
        }));
    }

    std::string WriteFile(const std::string& name, const Bytes& bytes) {
        const fs::path folder = plat::machine_path("files");
        fs::create_directories(folder);
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return plat::to_win_path_utf8(folder / name);
    }

    std::unique_ptr<ssisim::BtScanner> m_scanner;
    IVellicor* m_client = nullptr;
    ComPtr<EventSink> m_sink = plat::com::make<EventSink>();
    int m_id = -1;
};

TEST_F(HalyardFeatures, DecodeToneIsStoredCheckedAndNamed) {
    Bytes wave{'R', 'I', 'F', 'F', 0x24, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    wave.resize(300, 0x11);
    WithRoot([](sim::ibm::Node& n) { n.attributes[5017].number = 0; });
    const std::size_t skip = Management().size();
    const Result r =
        Exec(m_client, 5050,
             Request(m_id, "<arg-string>" + WriteFile("doorbell.wav", wave) + "</arg-string>"));
    ASSERT_EQ(r.status, 0) << r.xml;

    // The tone in one store of attribute 5016, pieces carried on at their offsets, then
    // the read of the status, then the store of the name.
    const std::vector<Bytes> sent = Management(skip);
    const auto stores = OfOpcode(sent, 0x06);
    ASSERT_GE(stores.size(), 3u);
    EXPECT_EQ(Bytes(stores[0].begin() + 4, stores[0].begin() + 9), HexBytes("13 98 41 00 42"));
    EXPECT_EQ(Bytes(stores[0].begin() + 9, stores[0].begin() + 13),
              HexBytes("01 2E 00 00"));  // 302 bytes (the file and its checksum) from 0
    const auto gets = OfOpcode(sent, 0x02);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0], HexBytes("00 06 02 00 13 99"));
    EXPECT_EQ(stores.back(), HexBytes("00 15 06 00 13 9A 53 00 00 08 00 00 "
                                      "64 6F 6F 72 62 65 6C 6C 00"));  // 5018 = "doorbell"
    // The name goes last, after the read of the status.
    EXPECT_EQ(sent.back(), stores.back());

    WithRoot([&](sim::ibm::Node& n) {
        Bytes expected = wave;
        uint16_t sum = 0;
        for (uint8_t b : wave) sum = static_cast<uint16_t>(sum + b);
        const auto checksum = static_cast<uint16_t>(0x10000 - sum);
        expected.push_back(static_cast<uint8_t>(checksum >> 8));
        expected.push_back(static_cast<uint8_t>(checksum));
        EXPECT_EQ(n.attributes[5016].bytes, expected);
        EXPECT_EQ(n.attributes[5017].number, 0x01);
        EXPECT_EQ(n.attributes[5018].text, "doorbell");
    });
}

TEST_F(HalyardFeatures, ToneTheScannerRejectsFailsTheCommandUnnamed) {
    WithRoot([](sim::ibm::Node& n) {
        n.attributes[5027].number = 0x02;  // its last download failed, and stays so
        n.attributes[5026] = sim::ibm::Value::Array({}, sim::ibm::kRead);  // takes no tone
    });
    Bytes wave{'R', 'I', 'F', 'F', 0x24, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    wave.resize(40, 0x22);
    const std::size_t skip = Management().size();
    const Result r =
        Exec(m_client, 5052,
             Request(m_id, "<arg-string>" + WriteFile("fence.wav", wave) + "</arg-string>"));
    EXPECT_EQ(r.status, ERROR_COMMAND_FAILED) << r.xml;
    const std::vector<Bytes> sent = Management(skip);
    EXPECT_TRUE(OfOpcode(sent, 0x02).empty());  // a refused store ends it before the read
    for (const Bytes& store : OfOpcode(sent, 0x06))
        EXPECT_NE(Bytes(store.begin() + 4, store.begin() + 6), HexBytes("13 A4"));  // no name
    WithRoot([](sim::ibm::Node& n) { EXPECT_EQ(n.attributes[5028].text, "default"); });
}

TEST_F(HalyardFeatures, ActionSequenceWritesEachActionInTurn) {
    const std::size_t skip = Management().size();
    const Result r = Exec(m_client, 6001,
                          Request(m_id,
                                  "<arg-int>0</arg-int><arg-xml><attrib_list>1,257,42"
                                  "</attrib_list></arg-xml>"));
    ASSERT_EQ(r.status, 0) << r.xml;
    // Each action's low byte as an 'X' item of attribute 6000, in order.
    EXPECT_EQ(OfOpcode(Management(skip), 0x05),
              (std::vector<Bytes>{HexBytes("00 09 05 00 17 70 58 01 00"),
                                  HexBytes("00 09 05 00 17 70 58 01 00"),
                                  HexBytes("00 09 05 00 17 70 58 2A 00")}));

    // A sequence that would hold the scanner past a minute is refused, nothing sent.
    const std::size_t before = Management().size();
    const Result tooLong = Exec(m_client, 6001,
                                Request(m_id,
                                        "<arg-int>30001</arg-int><arg-xml><attrib_list>1,2"
                                        "</attrib_list></arg-xml>"));
    EXPECT_EQ(tooLong.status, ERROR_COMMAND_FAILED) << tooLong.xml;
    EXPECT_EQ(Management().size(), before);
}

TEST_F(HalyardFeatures, HostModeSwitchRewritesTheCableEntryAndTheScannerIsLeftAlone) {
    Bytes cable{1, 0, 'Q', 'R', 'S', 0, 0x0D, 9, 0, 0, 0, 0, 0, 0};
    cable.resize(80, 0);
    WithRoot([&](sim::ibm::Node& n) { n.attributes[135].bytes = cable; });
    const std::size_t skip = Management().size();
    const Result r = Exec(m_client, 6200,
                          Request(m_id,
                                  "<arg-string>XUA-45001-8</arg-string>"
                                  "<arg-bool>FALSE</arg-bool><arg-bool>TRUE</arg-bool>"));
    ASSERT_EQ(r.status, 0) << r.xml;

    const std::vector<Bytes> sent = Management(skip);
    // Packet sizes, supervisor mode on, the cable configuration read, written back for
    // good (ATTR_STORE); supervisor mode stays on.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], HexBytes("00 06 20 00 04 B0"));
    EXPECT_EQ(sent[1], HexBytes("00 09 05 00 4E 2A 42 00 01"));
    EXPECT_EQ(sent[2], HexBytes("00 06 02 00 00 87"));
    Bytes edited{2, 0, 'X', 'U', 'A', 0, 0x0D, 8, 0, 0, 0, 0, 0, 0, 'Q', 'R', 'S', 0, 0x0D, 9};
    edited.resize(80, 0);
    Bytes write = HexBytes("00 5D 06 00 00 87 41 00 42 00 50 00 00");
    write.insert(write.end(), edited.begin(), edited.end());
    EXPECT_EQ(sent[3], write);
    WithRoot([&](sim::ibm::Node& n) {
        EXPECT_EQ(n.attributes[135].bytes, edited);
        EXPECT_EQ(n.attributes[20010].number, 1);
    });

    // The scanner went to another host mode: commands for it are answered unsent.
    const std::size_t before = Management().size();
    const Result get =
        Exec(m_client, 5001, Request(m_id, "<arg-xml><attrib_list>533</attrib_list></arg-xml>"));
    EXPECT_EQ(Management().size(), before) << get.xml;
}

}  // namespace
