// "Config.xml": the keyboard-emulation keys and the data-format settings, with the
// prefix and suffix they insert into decode data.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KeyboardEmulator.h"
#include "SdfSettings.h"
#include "keyboard_test_support.h"
#include "platform/io.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A folder of its own holding Config.xml with text (none when text is null).
std::u16string ConfigFolder(const std::string& name, const char* text) {
    const auto folder = kbtest::NewFolder("config-" + name);
    if (text != nullptr) std::ofstream(folder / "Config.xml", std::ios::binary) << text;
    return kbtest::Folder(folder);
}

// ---- Data-format settings ------------------------------------------------------------

struct SdfCase {
    const char* name;
    const char* config;
    bool loaded;
    int32_t selected;
    bool failed;
    Bytes prefix;
    Bytes suffix;
};

const SdfCase kSdfCases[] = {
    {"prefix and suffix",
     "<Config><SDFTAGDEF>STX.ETX</SDFTAGDEF><STX>2</STX><ETX>3</ETX>"
     "<SDFDEF SdfCode=\"1\" SdfFormat=\"STX.DATA.ETX\"/><SDFSELECT>1</SDFSELECT></Config>",
     true,
     1,
     false,
     {2},
     {3}},
    {"both before the data",
     "<SDFTAGDEF>STX.ETX</SDFTAGDEF><STX>2</STX><ETX>3</ETX>"
     "<SDFDEF SdfCode='1' SdfFormat='STX.ETX.DATA'/><SDFSELECT>1</SDFSELECT>",
     true,
     1,
     false,
     {2, 3},
     {}},
    {"CR LF tag",
     "<SDFTAGDEF>CRLF</SDFTAGDEF><CRLF>13.10</CRLF>"
     "<SDFDEF SdfCode=\"4\" SdfFormat=\"DATA.CRLF\"/><SDFSELECT>4</SDFSELECT>",
     true,
     4,
     false,
     {},
     {13, 10}},
    {"a zero ends the tag",
     "<SDFTAGDEF>CRLF</SDFTAGDEF><CRLF>13.0.10</CRLF>"
     "<SDFDEF SdfCode=\"4\" SdfFormat=\"DATA.CRLF\"/><SDFSELECT>4</SDFSELECT>",
     true,
     4,
     false,
     {},
     {13}},
    {"empty items and unknown names skipped",
     "<SDFTAGDEF>.A..B.</SDFTAGDEF><A>65.66</A><B>67</B>"
     "<SDFDEF SdfCode=\"2\" SdfFormat=\"A..X.DATA.B.DATA.A\"/><SDFSELECT>2</SDFSELECT>",
     true,
     2,
     false,
     {65, 66},
     {67, 65, 66}},
    {"nothing selected",
     "<SDFTAGDEF>STX</SDFTAGDEF><STX>2</STX>"
     "<SDFDEF SdfCode=\"1\" SdfFormat=\"STX.DATA\"/><SDFSELECT>0</SDFSELECT>",
     false,
     0,
     false,
     {},
     {}},
    {"selection missing",
     "<SDFTAGDEF>STX</SDFTAGDEF><STX>2</STX><SDFDEF SdfCode=\"1\" SdfFormat=\"STX.DATA\"/>",
     false,
     0,
     false,
     {},
     {}},
    {"selected code without definition",
     "<SDFTAGDEF>STX</SDFTAGDEF><STX>2</STX>"
     "<SDFDEF SdfCode=\"1\" SdfFormat=\"STX.DATA\"/><SDFSELECT>9</SDFSELECT>",
     false,
     9,
     true,
     {},
     {}},
    {"no tags",
     "<SDFDEF SdfCode=\"1\" SdfFormat=\"DATA\"/><SDFSELECT>1</SDFSELECT>",
     false,
     1,
     true,
     {},
     {}},
    {"duplicate codes: the first counts",
     "<SDFTAGDEF>A.B</SDFTAGDEF><A>65</A><B>66</B>"
     "<SDFDEF SdfCode=\"3\" SdfFormat=\"A.DATA\"/><SDFDEF SdfCode=\"3\" SdfFormat=\"B.DATA\"/>"
     "<SDFSELECT>3</SDFSELECT>",
     true,
     3,
     false,
     {65},
     {}},
    {"a later definition is found",
     "<SDFTAGDEF>A.B</SDFTAGDEF><A>65</A><B>66</B>"
     "<SDFDEF SdfCode=\"1\" SdfFormat=\"A.DATA\"></SDFDEF>"
     "<SDFDEF SdfCode=\"2\" SdfFormat=\"DATA.B\"></SDFDEF><SDFSELECT>2</SDFSELECT>",
     true,
     2,
     false,
     {},
     {66}},
    {"a value above 255 refuses its tag",
     "<SDFTAGDEF>A.B</SDFTAGDEF><A>65.256</A><B>66</B>"
     "<SDFDEF SdfCode=\"1\" SdfFormat=\"A.DATA.B\"/><SDFSELECT>1</SDFSELECT>",
     true,
     1,
     false,
     {},
     {66}},
    {"a negative value refuses its tag",
     "<SDFTAGDEF>A</SDFTAGDEF><A>-1</A>"
     "<SDFDEF SdfCode=\"1\" SdfFormat=\"A.DATA.A\"/><SDFSELECT>1</SDFSELECT>",
     true,
     1,
     false,
     {},
     {}},
    {"at most 31 bytes a tag",
     "<SDFTAGDEF>L</SDFTAGDEF>"
     "<L>1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.25.26.27.28.29.30.31.32</L>"
     "<SDFDEF SdfCode=\"1\" SdfFormat=\"L.DATA\"/><SDFSELECT>1</SDFSELECT>",
     true,
     1,
     false,
     {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
     {}},
    {"accented text elsewhere in the file",
     "<!-- caf\xc3\xa9 --><SDFTAGDEF>STX</SDFTAGDEF><STX>2</STX>"
     "<SDFDEF SdfCode=\"1\" SdfFormat=\"STX.DATA\"/><SDFSELECT>1</SDFSELECT>",
     true,
     1,
     false,
     {2},
     {}},
    {"no file", nullptr, false, 0, false, {}, {}},
};

class DataFormat : public ::testing::TestWithParam<SdfCase> {};

TEST_P(DataFormat, LoadsPrefixAndSuffix) {
    const SdfCase& c = GetParam();
    CSdfSettings settings(ConfigFolder("sdf", c.config));
    EXPECT_EQ(settings.Load(), c.loaded) << c.name;
    EXPECT_EQ(settings.GetSelectedCode(), c.selected) << c.name;
    EXPECT_EQ(settings.HasFailed(), c.failed) << c.name;
    EXPECT_EQ(settings.GetPrefix(), c.prefix) << c.name;
    EXPECT_EQ(settings.GetSuffix(), c.suffix) << c.name;

    // What the decode path makes of "ABC".
    uint8_t data[CSdfSettings::kMaxData] = {'A', 'B', 'C'};
    uint32_t length = 3;
    const bool applied = settings.ApplyToData(data, &length);
    EXPECT_EQ(applied, !(c.failed && c.selected != 0)) << c.name;
    Bytes expected;
    if (applied && c.selected != 0) expected = c.prefix;
    expected.insert(expected.end(), {'A', 'B', 'C'});
    if (applied && c.selected != 0)
        expected.insert(expected.end(), c.suffix.begin(), c.suffix.end());
    EXPECT_EQ(Bytes(data, data + length), expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Keyboard, DataFormat, ::testing::ValuesIn(kSdfCases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

CSdfSettings Loaded(const std::string& name, const char* prefixTag, const char* suffixTag) {
    std::string config =
        "<SDFTAGDEF>P.S</SDFTAGDEF><P>" + std::string(prefixTag) + "</P><S>" + suffixTag +
        "</S><SDFDEF SdfCode=\"1\" SdfFormat=\"P.DATA.S\"/><SDFSELECT>1</SDFSELECT>";
    CSdfSettings settings(ConfigFolder(name, config.c_str()));
    EXPECT_TRUE(settings.Load());
    return settings;
}

TEST(DataFormatApply, DataThatWouldPassTheLimitStaysAsItIs) {
    CSdfSettings settings = Loaded("limit", "1.2", "3");
    std::vector<uint8_t> data(CSdfSettings::kMaxData, 'x');
    // 8189 + 3 fits, 8190 + 3 does not.
    uint32_t length = 8189;
    EXPECT_TRUE(settings.ApplyToData(data.data(), &length));
    EXPECT_EQ(length, 8192u);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[8191], 3);
    std::fill(data.begin(), data.end(), 'y');
    length = 8190;
    EXPECT_FALSE(settings.ApplyToData(data.data(), &length));
    EXPECT_EQ(length, 8190u);
    EXPECT_EQ(data[0], 'y');
    // A length past the buffer is not believed.
    length = 9000;
    EXPECT_FALSE(settings.ApplyToData(data.data(), &length));
    EXPECT_EQ(length, 9000u);
}

TEST(DataFormatApply, PackedDataGetsBlocksOfItsOwn) {
    CSdfSettings settings = Loaded("packed", "65.66", "");
    // Only a prefix: 01 00 02 41 42 before the packed data.
    uint8_t data[CSdfSettings::kMaxData] = {0x01, 0x00, 0x02, 'h', 'i'};
    uint16_t length = 5;
    EXPECT_TRUE(settings.ApplyToPackedData(data, &length));
    EXPECT_EQ(Bytes(data, data + length),
              (Bytes{0x01, 0x00, 0x02, 0x41, 0x42, 0x01, 0x00, 0x02, 'h', 'i'}));

    CSdfSettings both = Loaded("packed-both", "65", "13.10");
    uint8_t more[CSdfSettings::kMaxData] = {0x01, 0x00, 0x01, 'z'};
    length = 4;
    EXPECT_TRUE(both.ApplyToPackedData(more, &length));
    EXPECT_EQ(Bytes(more, more + length),
              (Bytes{0x01, 0x00, 0x01, 0x41, 0x01, 0x00, 0x01, 'z', 0x01, 0x00, 0x02, 13, 10}));
}

// ---- Keyboard-emulation keys --------------------------------------------------------

struct KeysCase {
    const char* name;
    const char* config;
    bool read;
    bool enabled;
    int locale;
    const char* report;  // the event-log line, or null
};

const KeysCase kKeysCases[] = {
    {"both keys", "<Config><LOCALE>1</LOCALE><ENABLE>1</ENABLE></Config>", true, true, 1, nullptr},
    {"locale missing reads as 0", "<Config><ENABLE>0</ENABLE></Config>", true, false, 0, nullptr},
    {"locale out of range is ignored", "<Config><LOCALE>7</LOCALE><ENABLE>1</ENABLE></Config>",
     true, true, 2, nullptr},
    {"enable only at 1", "<Config><LOCALE>2</LOCALE><ENABLE>2</ENABLE></Config>", true, false, 2,
     nullptr},
    {"the other keys are read and kept",
     "<C><FUNCTION_KEY_MAPPING>1</FUNCTION_KEY_MAPPING><INTER_KEY_DELAY>5</INTER_KEY_DELAY>"
     "<TARN_PATH>x</TARN_PATH><ENABLE>1</ENABLE><LOCALE>0</LOCALE></C>",
     true, true, 0, nullptr},
    {"an accented character does not discard the keys",
     "<Config><!-- Fran\xc3\xa7"
     "ais --><LOCALE>1</LOCALE><ENABLE>1</ENABLE></Config>",
     true, true, 1, nullptr},
    {"a file that is not UTF-8 is reported",
     "<Config><!-- \xff\xfe --><LOCALE>1</LOCALE><ENABLE>1</ENABLE></Config>", false, false, 2,
     "CONFIG.XML COULD NOT BE READ"},
    {"an empty file is reported", "", false, false, 2, "CONFIG.XML COULD NOT BE READ"},
    {"no file", nullptr, false, false, 2, "CONFIG.XML COULD NOT BE OPENED"},
};

class KeyboardKeys : public ::testing::TestWithParam<KeysCase> {
protected:
    void SetUp() override { kbtest::StartAfresh(); }
};

TEST_P(KeyboardKeys, AreRead) {
    const KeysCase& c = GetParam();
    CKeyboardEmulator emulator(ConfigFolder("keys", c.config));
    EXPECT_EQ(emulator.IsEnabled(), c.enabled) << c.name;
    EXPECT_EQ(emulator.GetLocale(), c.locale) << c.name;
    EXPECT_EQ(emulator.ReadConfig(), c.read) << c.name;
    const std::vector<std::string> reports = kbtest::EmulatorEvents();
    if (c.report != nullptr)
        EXPECT_EQ(reports, (std::vector<std::string>{c.report, c.report})) << c.name;
    else
        EXPECT_TRUE(reports.empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Keyboard, KeyboardKeys, ::testing::ValuesIn(kKeysCases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// A file too large to be read whole (2 GiB, sparse) is reported as one whose size is not known.
TEST(KeyboardKeysFile, ATooLargeFileIsReported) {
    kbtest::StartAfresh();
    const auto folder = kbtest::NewFolder("config-large");
    std::ofstream(folder / "Config.xml", std::ios::binary) << "<Config>";
    std::filesystem::resize_file(folder / "Config.xml", std::uintmax_t{1} << 31);
    CKeyboardEmulator emulator(kbtest::Folder(folder));
    EXPECT_FALSE(emulator.IsEnabled());
    EXPECT_EQ(emulator.GetLocale(), 2);
    EXPECT_FALSE(emulator.ReadConfig());
    const std::string report = "CONFIG.XML SIZE CANNOT BE DETERMINED";
    EXPECT_EQ(kbtest::EmulatorEvents(), (std::vector<std::string>{report, report}));
}

}  // namespace
