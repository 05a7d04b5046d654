// The IBM report formats as pure functions: management packets cut into output
// reports, input reports sorted, labels matched against the identifier table, and the
// digit fix-up of the table-top variant.
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "IbmProfiles.h"
#include "IbmReports.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The plug-ins' own identities.
constexpr const TransportProfile& kHandheld = kIbmHandheldProfile;
constexpr const TransportProfile& kTableTop = kIbmTableTopProfile;

// Every report of a packet, as the host writes them one after the other.
std::vector<Bytes> Segments(std::size_t packetLength, std::size_t reportLength,
                            const TransportProfile& profile) {
    Bytes packet(packetLength);
    std::iota(packet.begin(), packet.end(), uint8_t{1});
    std::vector<Bytes> reports;
    for (std::size_t offset = 0; offset < packetLength;) {
        Bytes report(reportLength, 0xEE);
        const std::size_t n = BuildManagementReport(report.data(), reportLength, packet.data(),
                                                    packetLength, offset, profile);
        EXPECT_GT(n, 0u);
        if (n == 0) break;
        offset += n;
        reports.push_back(report);
    }
    return reports;
}

struct SegmentCase {
    const char* what;
    std::size_t packet;
    std::size_t report;
    const TransportProfile* profile;
    std::vector<uint8_t> flags;
    std::vector<uint8_t> marks;
    std::vector<std::size_t> pieces;
};

TEST(IbmReports, ManagementPacketsAreCutIntoOutputReports) {
    const SegmentCase cases[] = {
        {"20 bytes in 12-byte reports",
         20,
         12,
         &kHandheld,
         {0xC0, 0x80, 0x00},
         {0x30, 0x30, 0x30},
         {8, 8, 4}},
        {"6 bytes in one report", 6, 12, &kHandheld, {0x40}, {0x30}, {6}},
        {"300 bytes in 257-byte reports",
         300,
         257,
         &kHandheld,
         {0xC0, 0x00},
         {0x35, 0x35},
         {253, 47}},
        {"253 bytes fill one long report", 253, 257, &kHandheld, {0x40}, {0x35}, {253}},
        {"reports longer than 257 bytes carry 253 too",
         300,
         300,
         &kHandheld,
         {0xC0, 0x00},
         {0x35, 0x35},
         {253, 47}},
        {"a 64-byte report carries 60", 100, 64, &kHandheld, {0xC0, 0x00}, {0x35, 0x35}, {60, 40}},
        {"table-top: 300 bytes in 241-byte reports",
         300,
         241,
         &kTableTop,
         {0xC0, 0x00},
         {0x35, 0x30},
         {237, 63}},
        {"table-top: 237 bytes are one report", 237, 241, &kTableTop, {0x40}, {0x35}, {237}},
        {"table-top: 257-byte reports carry 237 too",
         300,
         257,
         &kTableTop,
         {0xC0, 0x00},
         {0x35, 0x30},
         {237, 63}},
    };
    for (const SegmentCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reports = Segments(c.packet, c.report, *c.profile);
        ASSERT_EQ(reports.size(), c.flags.size());
        std::size_t offset = 0;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            const Bytes& r = reports[i];
            ASSERT_EQ(r.size(), c.report);
            EXPECT_EQ(r[0], 0x00);
            EXPECT_EQ(r[1], c.marks[i]);
            EXPECT_EQ(r[2], 0x50);
            EXPECT_EQ(r[3], c.flags[i]);
            for (std::size_t k = 0; k < c.pieces[i]; ++k)
                ASSERT_EQ(r[4 + k], static_cast<uint8_t>(offset + k + 1)) << "byte " << k;
            for (std::size_t k = 4 + c.pieces[i]; k < r.size(); ++k)
                ASSERT_EQ(r[k], 0x00) << "padding " << k;
            offset += c.pieces[i];
        }
        EXPECT_EQ(offset, c.packet);
    }
}

TEST(IbmReports, ReportsTooShortCarryNothing) {
    uint8_t report[4] = {};
    const uint8_t packet[6] = {0, 6, 2, 0, 1, 2};
    EXPECT_EQ(ManagementPieceSize(4, kHandheld), 0u);
    EXPECT_EQ(BuildManagementReport(report, sizeof report, packet, sizeof packet, 0, kHandheld),
              0u);
}

TEST(IbmReports, InputReportsAreSortedWithTheirLengthChecked) {
    struct Case {
        const char* what;
        Bytes report;
        InputKind kind;
    };
    const Case cases[] = {
        {"fragment", {0, 9, 0x40, 0, 0, 0, 1, 2, 3, 4}, InputKind::Management},
        {"answer without fragment", {0, 5, 0x00, 0, 0x08, 0}, InputKind::Management},
        {"status report", {0, 4, 0x00, 3, 0, 0}, InputKind::Status},
        {"label", {0, 6, 0, 0, 0, 'A', 0x0D}, InputKind::Label},
        {"length byte beyond what was received", {0, 40, 0x40, 0, 0, 0, 1}, InputKind::Ignored},
        {"fragment whose part would be negative", {0, 3, 0x40, 0, 0, 0}, InputKind::Ignored},
        {"status report cut short", {0, 4, 0, 3, 0}, InputKind::Ignored},
        {"two bytes whose length byte counts them", {0, 1}, InputKind::Label},
        {"one byte", {0}, InputKind::Ignored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ClassifyInputReport(c.report.data(), c.report.size()), c.kind);
    }
}

TEST(IbmReports, LabelsFindTheirRow) {
    struct Case {
        const char* what;
        Bytes tail;  // the report from byte 5 on, identifier included
        bool matched;
        uint8_t codeType;
        std::size_t data;
        bool continuation;
    };
    Bytes fifteen(15, 'x');
    auto with = [](const Bytes& data, const Bytes& id) {
        Bytes joined(data.size() + id.size());
        std::copy(id.begin(), id.end(), std::copy(data.begin(), data.end(), joined.begin()));
        return joined;
    };
    const Case cases[] = {
        {"length 20, last byte 0x0D", with(fifteen, {0x0D}), true, 0x08, 15, false},
        {"3-byte identifier with more to come", with({'1', '2'}, {0x10, 0x18, 0x0B}), true, 0x03, 2,
         true},
        {"3-byte identifier, last part", with({'3'}, {0x00, 0x18, 0x0B}), true, 0x03, 1, false},
        {"last byte 0 selects row 6 in pass 1", with({'a', 'b', 'c'}, {0x00}), true, 0x00, 1,
         false},
        {"identifier shared by rows 1 and 4: the first wins", with({'z'}, {0x0A}), true, 0x09, 1,
         false},
        {"no row", with({'q'}, {0x77}), false, 0, 0, false},
        {"3-byte identifier without room for data", {0x18, 0x0B}, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes report(5 + c.tail.size(), 0);
        report[1] = static_cast<uint8_t>(4 + c.tail.size());
        std::copy(c.tail.begin(), c.tail.end(), report.begin() + 5);
        const auto match = MatchLabel(report.data(), report[1]);
        ASSERT_EQ(match.has_value(), c.matched);
        if (!c.matched) continue;
        EXPECT_EQ(match->row->codeType, c.codeType);
        EXPECT_EQ(match->dataLength, c.data);
        EXPECT_EQ(match->continuation, c.continuation);
    }
}

TEST(IbmReports, EveryCodeTypeSentAsLabelComesBackAsItself) {
    std::size_t reachable = 0;
    for (const LabelRow& row : kLabelRows) {
        const LabelRow* chosen = LabelRowForCodeType(row.codeType);
        if (chosen == nullptr) continue;
        ++reachable;
        EXPECT_EQ(chosen->codeType, row.codeType);
    }
    // The later row of each shared identifier is never selected: rows 4, 11, 22, 24, 26,
    // 27, 29, 30 (it shares 0x0A 0x0B with row 7) and 36.
    for (uint8_t shadowed : {0x10, 0x05, 0x0C, 0x0E, 0x50, 0x90, 0x12, 0x13, 0x31}) {
        EXPECT_EQ(LabelRowForCodeType(shadowed), nullptr) << int{shadowed};
    }
    EXPECT_EQ(reachable, LABEL_ROWS - 9);
}

TEST(IbmReports, DigitFixUpAppliesToItsCodeTypesOnly) {
    struct Case {
        uint16_t codeType;
        const TransportProfile* profile;
        Bytes expected;
    };
    const Case cases[] = {
        {0x08, &kTableTop, {0x31, 0x32, 0x41, 0x20}},
        {0x88, &kTableTop, {0x31, 0x32, 0x41, 0x20}},
        {0x03, &kTableTop, {0x01, 0x02, 0x41, 0x20}},
        {0x08, &kHandheld, {0x01, 0x02, 0x41, 0x20}},
    };
    for (const Case& c : cases) {
        Bytes data{0x01, 0x02, 0x41, 0x20};
        FixUpLabelDigits(data.data(), data.size(), c.codeType, *c.profile);
        EXPECT_EQ(data, c.expected) << "code type " << c.codeType;
    }
}

}  // namespace
