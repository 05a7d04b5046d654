// The pairing barcode's content and Code 128 pattern words.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HalyardTestSupport.h"
#include "PairingBarcode.h"
#include "support/child_process.h"

namespace halyardtest {
namespace {

// The leading zero byte is deliberate: the address must appear as twelve digits, 001122334455, in
// each expected content.
BLUETOOTH_RADIO_INFO Radio() {
    BLUETOOTH_RADIO_INFO radio{};
    radio.address.ullLong = 0x001122334455ull;
    return radio;
}

// Writes each word as four hex digits with one space between words, so a mismatch can be read word
// by word. The longest piece, a space and four digits, takes six bytes with its terminator and
// fits the buffer.
std::string Words(const std::vector<uint16_t>& words) {
    std::string out;
    for (const uint16_t w : words) {
        char text[8];
        std::snprintf(text, sizeof text, "%s%04X", out.empty() ? "" : " ", w);
        out += text;
    }
    return out;
}

TEST(PairingBarcode, ContentAndPatternOfEachProtocol) {
    struct Case {
        int protocol, option;
        const char* content;
        std::size_t words;
        uint32_t width;
    };
    // The word count is the content's length plus four: start, FNC3, check and stop. Each word is
    // 11 modules wide except the stop, which has 13. B001122334455 has 13 characters, so 17 words
    // and 17 * 11 + 2 = 189 modules.
    const Case cases[] = {
        {1, 1, "B001122334455", 17, 189},      {12, 2, "PDRH0CA001122334455", 23, 255},
        {17, 5, "PH11A001122334455", 21, 233}, {3, 0, "LNKB001122334455", 20, 222},
        {16, 1, "PDFA001122334455", 20, 222},  {0, 0, "PA001122334455", 18, 200},
    };
    const BLUETOOTH_RADIO_INFO radio = Radio();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(PairingBarcodeContent(radio.address, c.protocol, c.option), c.content);
        uint32_t width = 0;
        const auto words = GetPairingBarcode(&width, &radio, c.protocol, c.option);
        EXPECT_EQ(words.size(), c.words);
        EXPECT_EQ(width, c.width);
        // Ends the test on a short result, since front, back and index 1 below need elements to
        // read.
        ASSERT_GE(words.size(), 3u);
        EXPECT_EQ(words.front(), 0x0C41);  // start B
        EXPECT_EQ(words[1], 0x00B0);       // FNC3
        EXPECT_EQ(words.back(), 0x1029);   // stop
    }
    uint32_t width = 0;
    EXPECT_EQ(Words(GetPairingBarcode(&width, &radio, 1, 1)),
              "0C41 00B0 0908 0524 0524 0164 0164 0065 0065 0605 0605 0245 0245 0461 0461 "
              "000B 1029");
    // Index 21 is the last word but one of 23. The check is the start value 104 plus each value
    // times its position, modulo 103: FNC3 adds 96 * 1, P adds 48 * 2, and the full sum 4698
    // leaves 63.
    EXPECT_EQ(GetPairingBarcode(&width, &radio, 12, 2)[21], 0x0D40);  // check value 63
}

// The building steps are logged in order, at info level.
TEST(PairingBarcode, StepsAreLoggedInOrder) {
    struct Case {
        int protocol, option;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {1,
         1,
         {"GetPairingBarcode:: Radio info available. Proceed with bar code generation",
          "GetPairingBarcode:: Legacy Protocol. Default option will be ignored. No need to add a "
          "'P'",
          "GetPairingBarcode:: Protocol = 1",
          "GetPairingBarcode:: Legacy protocol. No Need to add an 'A'"}},
        {12,
         2,
         {"GetPairingBarcode:: Radio info available. Proceed with bar code generation",
          "GetPairingBarcode:: JLX protocol. Add a 'P'", "GetPairingBarcode:: Default option = 2",
          "GetPairingBarcode:: Protocol = 12", "GetPairingBarcode:: JLX protocol. Add an 'A'"}},
    };
    const BLUETOOTH_RADIO_INFO radio = Radio();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        // A fresh capture for each case, so lines logged by the previous protocol cannot satisfy
        // this one.
        LogCapture log;
        uint32_t width = 0;
        EXPECT_FALSE(GetPairingBarcode(&width, &radio, c.protocol, c.option).empty());
        const std::string text = log.Text();
        std::size_t at = 0;
        for (const std::string& line : c.lines) {
            // Searching from the previous match enforces the order. The newline makes the match
            // reach the end of the line, so "Protocol = 1" is not found in "Protocol = 12".
            at = text.find(line + "\n", at);
            ASSERT_NE(at, std::string::npos) << line;
            EXPECT_EQ(log.LevelOf(line), spdlog::level::info) << line;
        }
        // A legacy protocol neither reads nor logs the default option.
        EXPECT_EQ(log.Contains("Default option ="), c.protocol > 3);
    }
}

TEST(PairingBarcode, EveryCharacterHasElevenModulesAndSpaceIsPinned) {
    uint32_t width = 0;
    const auto words = Code128ProgrammingPattern(" 0A", &width);
    ASSERT_EQ(words.size(), 7u);
    EXPECT_EQ(words[2], 0x0551);
    EXPECT_EQ(words[3], 0x0524);
    EXPECT_EQ(words[4], 0x0980);
    // Every set-B character: six elements, eleven modules, bars on both ends.
    std::string all;
    for (char c = 32; c < 127; ++c) all += c;
    const auto every = Code128ProgrammingPattern(all, &width);
    ASSERT_EQ(every.size(), all.size() + 4);
    // The stop word is left out because its seven elements make 13 modules.
    for (std::size_t i = 0; i + 1 < every.size(); ++i) {
        uint32_t modules = 0;
        // Each element takes two bits, lowest first, holding its width less one. The space,
        // 0x0551, gives 2+1+2+2+2+2 = 11.
        for (int e = 0; e < 6; ++e) modules += ((every[i] >> (2 * e)) & 3u) + 1;
        EXPECT_EQ(modules, 11u) << i;
    }
    // 0x7F is the last character set B can encode, so it yields one word plus the four fixed ones.
    // 0x1F lies below the space and empties the whole result.
    EXPECT_TRUE(Code128ProgrammingPattern("\x7F", &width).size() == 5);
    EXPECT_TRUE(Code128ProgrammingPattern("\x1F", &width).empty());
}

TEST(PairingBarcode, NoRadioGivesNothing) {
    LogCapture log;
    // A non-zero start value shows that the width is left untouched, not cleared, when there is no
    // radio.
    uint32_t width = 77;
    EXPECT_TRUE(GetPairingBarcode(&width, nullptr, 1, 1).empty());
    EXPECT_EQ(width, 77u);
    EXPECT_TRUE(
        log.Contains("GetPairingBarcode:: Radio info not available. return an empty vector"));
}

// The symbol of the pattern words as a plain bitmap, quiet zones around it.
void WritePbm(const std::filesystem::path& path, const std::vector<uint16_t>& words) {
    // Twenty light modules on each side, twice the ten that Code 128 requires; without them a
    // decoder may miss the symbol's edges.
    std::vector<int> modules(20, 0);
    for (const uint16_t word : words) {
        // Comparing by value finds only the stop: its seventh element sets bit 12, which no
        // six-element word reaches.
        const int elements = word == words.back() ? 7 : 6;
        for (int e = 0; e < elements; ++e)
            modules.insert(modules.end(), ((word >> (2 * e)) & 3) + 1, e % 2 == 0 ? 1 : 0);
    }
    modules.insert(modules.end(), 20, 0);
    constexpr int kScale = 3, kHeight = 60;
    std::ofstream out(path);
    // The header counts pixels, not modules: 255 modules plus 40 of quiet zone, times 3, give 885
    // columns. In this format 1 is black, matching the bars.
    out << "P1\n" << modules.size() * kScale << " " << kHeight << "\n";
    for (int row = 0; row < kHeight; ++row) {
        for (const int m : modules)
            for (int i = 0; i < kScale; ++i) out << m << ' ';
        out << '\n';
    }
}

// Checks the element order, widths and check word together against a decoder that shares no code
// with the encoder, where the other tests compare with fixed numbers.
TEST(PairingBarcode, AnOutsideDecoderReadsTheSymbol) {
    const BLUETOOTH_RADIO_INFO radio = Radio();
    uint32_t width = 0;
    const auto words = GetPairingBarcode(&width, &radio, 12, 2);
    const std::filesystem::path image =
        std::filesystem::path(std::getenv("TMPDIR")) / "pairing.pbm";
    WritePbm(image, words);
    auto spawn = vxtest::program(ZBARIMG, {"-q", "--raw", image.string()});
    spawn.pipe_out = true;
    vxtest::Child zbar(spawn);
    ASSERT_TRUE(zbar.started());
    // The output is read to its end before the wait, as a child blocked on a full pipe would never
    // exit.
    const std::string text = zbar.read_all();
    EXPECT_EQ(zbar.wait(), 0);
    // The decoder drops the programming character FNC3 and gives the rest.
    EXPECT_EQ(text, "PDRH0CA001122334455\n");
}

}  // namespace
}  // namespace halyardtest
