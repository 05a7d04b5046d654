// One size rule for every transport built on the framework, through the whole path: the
// real Vellicor program with Quenby.so, Tamsin.so and Brindle.so beside it, a scanner and
// a cradle of each kind played by vxsim programs, and this process as a client through
// COM. A label of up to 8,192 bytes reaches the client whole; a longer one arrives as its
// first 8,192 bytes; none is lost, whether it comes in label reports or MERAK fragments
// from a scanner on the bus or in decode-data events from a cordless scanner in a cradle.
// Each longer label is cut with one log line naming its length; one of 8,192 bytes logs none.
#include <string>
#include <vector>

#include "scanner_session.h"

namespace {

using namespace sesstest;

constexpr std::size_t kRecord = 8192;

// The letters A to Z over and over after a prefix, to length bytes.
std::string Letters(std::size_t length, const std::string& prefix) {
    std::string label = prefix.substr(0, length);
    for (std::size_t i = 0; label.size() < length; ++i) label += static_cast<char>('A' + i % 26);
    return label;
}

std::string CutLine(std::size_t length) {
    return "warning|Decode data of " + std::to_string(length) +
           " bytes cut to its first 8192 bytes";
}

struct Source {
    std::size_t sim;     // the device, in the order of Devices()
    const char* read;    // what reads a label, before the label itself
    const char* serial;  // of the scanner the barcode event names
};

const Source kSources[] = {
    {0, "scan 3", "SZ-HH"}, {1, "cordless-scan 0 3", "SZ-HC-C0"},
    {2, "scan 3", "SZ-TT"}, {3, "cordless-scan 0 3", "SZ-TC-C0"},
    {4, "scan 3", "SZ-MK"}, {5, "cordless-scan 0 3", "SZ-MC-C0"},
};

class LabelSizes : public ScannerSession {
protected:
    std::vector<std::vector<std::string>> Devices() const override {
        return {{"ibm-handheld", "--serial", "SZ-HH"},
                {"ibm-cradle", "--serial", "SZ-HC", "--cordless", "1"},
                {"tabletop", "--serial", "SZ-TT"},
                {"tabletop-cradle", "--serial", "SZ-TC", "--cordless", "1"},
                {"merak", "--serial", "SZ-MK", "--winusb", "no"},
                {"merak-cradle", "--serial", "SZ-MC", "--cordless", "1", "--winusb", "no"}};
    }
    bool UnsolicitedEvents() const override { return true; }

    // Two lengths beyond a record, different for every source, so that each cut line names
    // one read.
    static std::vector<std::size_t> LongSizes(std::size_t source) {
        return {kRecord + 1 + source, 9000 + source};
    }

    // Reads labels of each size on the source; the client gets each as the rule says.
    void ExpectSizes(const Source& s, std::size_t index) {
        ASSERT_NE(Id(s.serial), -1) << s.serial << " is not listed\n" << m_listed;
        std::vector<std::size_t> sizes = {kRecord - 1, kRecord};
        for (const std::size_t size : LongSizes(index)) sizes.push_back(size);
        std::size_t seen = 0;
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(std::to_string(size) + " bytes");
            const std::string label = Letters(size, std::to_string(size) + ":");
            ASSERT_TRUE(Sim(s.sim).write(std::string(s.read) + " " + label + "\n"));
            const std::vector<Event> events = BarcodesOf(s.serial, ++seen);
            ASSERT_EQ(events.size(), seen);
            const std::string got = Element(events.back().xml, "datalabel");
            EXPECT_TRUE(got == HexLabel(label.substr(0, kRecord)))
                << got.size() / 5 << " bytes arrived";
            EXPECT_EQ(Element(events.back().xml, "scannerID"), std::to_string(Id(s.serial)));
        }
    }
};

TEST_F(LabelSizes, EveryTransportDeliversUpToARecordWholeAndCutsALongerLabelToIt) {
    for (std::size_t i = 0; i < std::size(kSources); ++i) {
        SCOPED_TRACE(kSources[i].serial);
        ExpectSizes(kSources[i], i);
    }
    EndService();  // the log is complete once the service has ended
    std::size_t cutLines = 0;
    for (const std::string& line : Log())
        cutLines += line.find("cut to its first") != std::string::npos;
    EXPECT_EQ(cutLines, 2 * std::size(kSources));
    EXPECT_EQ(LogCount(CutLine(kRecord)), 0u);
    for (std::size_t i = 0; i < std::size(kSources); ++i) {
        SCOPED_TRACE(kSources[i].serial);
        for (const std::size_t size : LongSizes(i)) EXPECT_EQ(LogCount(CutLine(size)), 1u) << size;
    }
}

}  // namespace
