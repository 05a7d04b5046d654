// Long labels through the whole path: the real Vellicor program with the plug-in of the
// scanner's kind beside it, the scanner played by vxsim in its own process, and this
// process as a client through COM. A label read on the scanner reaches the client byte
// for byte, however many reports or packets it takes: USB scanners deliver their reports
// at the pace of a full-speed device, the MERAK scanner one fragment per acknowledgement,
// the Bluetooth scanner as a multi-packet transfer. A decode longer than a barcode
// event's 8,192 bytes arrives cut to them; an ISO/IEC 15434 record arrives whole. Eight
// hand-held scanners reading at once lose no report, however busy the machine.
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "scanner_session.h"

namespace {

using namespace sesstest;

// The letters A to Z over and over, after a prefix, to length bytes.
std::string Letters(std::size_t length, const std::string& prefix = {}) {
    std::string label = prefix.substr(0, length);
    for (std::size_t i = 0; label.size() < length; ++i) label += static_cast<char>('A' + i % 26);
    return label;
}

// A ScannerSession whose client also takes binary data and waits until count scanners are
// listed (a Bluetooth scanner connects once the plug-in listens, after the start-up).
class LongLabelSession : public ScannerSession {
protected:
    // The plug-in of this session, by its file name.
    virtual std::string Plugin() const = 0;
    virtual std::size_t Count() const { return 1; }

    std::vector<std::string> Plugins() const override {
        for (const std::string& path : SessionTest::Plugins())
            if (std::filesystem::path(path).filename() == Plugin()) return {path};
        ADD_FAILURE() << Plugin() << " is not among the plug-ins built";
        return {};
    }

    void SetUp() override {
        ScannerSession::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Register(m_client, {1, 2, 4, 8, 16, 32}).status, 0);
        for (std::size_t arrivals = 1; m_ids.size() < Count(); ++arrivals) {
            ASSERT_TRUE(m_sink->WaitFor(arrivals, Is(DISPID_PNPEVENT))) << m_listed;
            ASSERT_NO_FATAL_FAILURE(ReadList());
        }
        ASSERT_EQ(m_ids.size(), Count()) << m_listed;
    }

    static std::function<bool(const Event&)> Is(DISPID id) {
        return [id](const Event& e) { return e.id == id; };
    }
};

struct LabelCase {
    const char* name;
    const char* plugin;
    std::vector<std::string> sim;  // vxsim's arguments
    const char* command;           // what reads the label, before the label itself
    std::size_t length;            // of the label read
    std::size_t delivered;         // of the label the client gets
    bool iso;                      // an ISO/IEC 15434 record, as binary data
};

const LabelCase kLabels[] = {
    {"IbmHandHeld3000",
     "Quenby.so",
     {"ibm-handheld", "--serial", "LONG-HH"},
     "scan 3",
     3000,
     3000,
     false},
    {"TableTop3000", "Tamsin.so", {"tabletop", "--serial", "LONG-TT"}, "scan 3", 3000, 3000, false},
    {"SsiBluetooth3000", "Halyard.so", {"ssi-bt"}, "scan 3", 3000, 3000, false},
    {"Merak7200", "Brindle.so", {"merak", "--serial", "LONG-MK"}, "scan 3", 7200, 7200, false},
    {"Merak20000", "Brindle.so", {"merak", "--serial", "LONG-MK"}, "scan 3", 20000, 8192, false},
    {"MerakIso100000",
     "Brindle.so",
     {"merak", "--serial", "LONG-MK"},
     "scan 0xB5",
     100000,
     100000,
     true},
};

void PrintTo(const LabelCase& c, std::ostream* out) {
    *out << c.name;
}

class LongLabels : public LongLabelSession, public testing::WithParamInterface<LabelCase> {
protected:
    std::string Plugin() const override { return GetParam().plugin; }
    std::vector<std::vector<std::string>> Devices() const override { return {GetParam().sim}; }
};

TEST_P(LongLabels, ArriveByteForByteTwiceInARow) {
    const LabelCase& c = GetParam();
    const DISPID id = c.iso ? DISPID_BINARYDATAEVENT : DISPID_BARCODEEVENT;
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const std::string label = Letters(c.length, std::to_string(round));
        ASSERT_TRUE(Sim(0).write(std::string(c.command) + " " + label + "\n"));
        ASSERT_TRUE(m_sink->WaitFor(round, Is(id)));
        const Event e = m_sink->Events(id).at(round - 1);
        const std::string expected = label.substr(0, c.delivered);
        if (c.iso) {
            EXPECT_EQ(e.format, 0xB5);
            EXPECT_TRUE(std::string(e.bytes.begin(), e.bytes.end()) == expected)
                << e.bytes.size() << " bytes";
        } else {
            const std::string got = Element(e.xml, "datalabel");
            EXPECT_TRUE(got == HexLabel(expected)) << got.size() / 5 << " bytes";
        }
    }
    EXPECT_EQ(m_sink->Events(c.iso ? DISPID_BARCODEEVENT : DISPID_BINARYDATAEVENT).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LongLabels, testing::ValuesIn(kLabels),
                         [](const auto& info) { return std::string(info.param.name); });

// Eight hand-held scanners read labels of 53 reports each at the same time: every label
// arrives whole, the reports of a reader that falls behind waiting on its device handle.
constexpr std::size_t kScanners = 8;

class EightScanners : public LongLabelSession {
protected:
    std::string Plugin() const override { return "Quenby.so"; }
    std::size_t Count() const override { return kScanners; }
    std::vector<std::vector<std::string>> Devices() const override {
        std::vector<std::vector<std::string>> devices;
        for (std::size_t s = 0; s < kScanners; ++s)
            devices.push_back({"ibm-handheld", "--serial", "BURST" + std::to_string(s)});
        return devices;
    }
};

TEST_F(EightScanners, ReadersKeepUpAndNoReportIsLost) {
    constexpr std::size_t kLabelsEach = 3;
    auto label = [](std::size_t s, std::size_t i) {
        return Letters(3000, "S" + std::to_string(s) + "L" + std::to_string(i) + ":");
    };
    // Every scanner gets all its labels at once; each reads them one after the other.
    for (std::size_t s = 0; s < kScanners; ++s) {
        std::string commands;
        for (std::size_t i = 0; i < kLabelsEach; ++i) commands += "scan 3 " + label(s, i) + "\n";
        ASSERT_TRUE(Sim(s).write(commands));
    }
    for (std::size_t s = 0; s < kScanners; ++s) {
        SCOPED_TRACE(s);
        const std::vector<Event> events = BarcodesOf("BURST" + std::to_string(s), kLabelsEach);
        ASSERT_EQ(events.size(), kLabelsEach);
        for (std::size_t i = 0; i < kLabelsEach; ++i) {
            const std::string got = Element(events[i].xml, "datalabel");
            EXPECT_TRUE(got == HexLabel(label(s, i)))
                << "label " << i << ": " << got.size() / 5 << " bytes";
        }
    }
}

}  // namespace
