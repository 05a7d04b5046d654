// A label longer than a barcode event's 8,192 bytes is cut with one log line naming its
// length, through the whole path: the real Vellicor program with Quenby.so, Tamsin.so and
// Brindle.so beside it, a scanner and a cradle of each kind played by vxsim programs, and
// this process as a client through COM. A label of exactly 8,192 bytes logs nothing.
#include <string>
#include <vector>

#include "scanner_session.h"

namespace {

using namespace sesstest;

constexpr std::size_t kRecord = 8192;

std::string Letters(std::size_t length, const std::string& prefix) {
    std::string label = prefix.substr(0, length);
    for (std::size_t i = 0; label.size() < length; ++i) label += static_cast<char>('a' + i % 26);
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
    {0, "scan 3", "CL-HH"}, {1, "cordless-scan 0 3", "CL-HC-C0"},
    {2, "scan 3", "CL-TT"}, {3, "cordless-scan 0 3", "CL-TC-C0"},
    {4, "scan 3", "CL-MK"}, {5, "cordless-scan 0 3", "CL-MC-C0"},
};

class LabelCutLog : public ScannerSession {
protected:
    std::vector<std::vector<std::string>> Devices() const override {
        return {{"ibm-handheld", "--serial", "CL-HH"},
                {"ibm-cradle", "--serial", "CL-HC", "--cordless", "1"},
                {"tabletop", "--serial", "CL-TT"},
                {"tabletop-cradle", "--serial", "CL-TC", "--cordless", "1"},
                {"merak", "--serial", "CL-MK", "--winusb", "no"},
                {"merak-cradle", "--serial", "CL-MC", "--cordless", "1", "--winusb", "no"}};
    }
    bool UnsolicitedEvents() const override { return true; }

    // Two lengths beyond a record, different for every source, so that each line names one read.
    static std::vector<std::size_t> LongSizes(std::size_t source) {
        return {kRecord + 1 + source, 12000 + source};
    }
};

TEST_F(LabelCutLog, EachLongerLabelLogsItsLengthOnceOnEveryTransport) {
    std::size_t index = 0;
    for (const Source& s : kSources) {
        SCOPED_TRACE(s.serial);
        ASSERT_NE(Id(s.serial), -1) << s.serial << " is not listed\n" << m_listed;
        std::vector<std::size_t> sizes = LongSizes(index++);
        sizes.insert(sizes.begin(), kRecord);
        std::size_t seen = 0;
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(std::to_string(size) + " bytes");
            const std::string label = Letters(size, std::to_string(size) + ":");
            ASSERT_TRUE(Sim(s.sim).write(std::string(s.read) + " " + label + "\n"));
            const std::vector<Event> events = BarcodesOf(s.serial, ++seen);
            ASSERT_EQ(events.size(), seen);
            EXPECT_TRUE(Element(events.back().xml, "datalabel") ==
                        HexLabel(label.substr(0, kRecord)));
        }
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
