// Registry values of the service to the configuration block and the reader results.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <array>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Logging.h"
#include "ServiceConfig.h"
#include "platform/base.h"
#include "platform/registry.h"

namespace {

// One registry value to store before the readers run. Type and data are kept apart so that a case
// can store a width the readers do not take, such as REG_BINARY with two bytes.
struct RegValue {
    const char16_t* subKey;  // null: the product key itself
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
};

// Gives the four bytes of v in the machine's own byte order, the form in which REG_DWORD data is
// handed to RegSetValueExW.
std::vector<BYTE> Dword(DWORD v) {
    std::vector<BYTE> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// The expected configuration block. The member defaults are what a reader must leave when the
// registry gives no usable value, so a case that writes {} for its block expects 5000 and 60000
// for the timeouts and 0 for the flags.
struct Block {
    uint8_t ssDisable = 0, dsDisable = 0;
    int32_t ssiTimeout = 5000;
    uint8_t ssiCdc = 0, usbCdc = 0;
    int32_t merakTimeout = 60000;

    // Lays the fields out at fixed offsets: flags at 0, 1, 8 and 9, timeouts at 4 and 12. The gaps
    // at 2, 3, 10 and 11 stay zero, and because the test compares all 16 bytes, the real block
    // must have zeros there too. A field that moves in the real block fails here.
    std::array<uint8_t, 16> Bytes() const {
        std::array<uint8_t, 16> b{};
        b[0] = ssDisable;
        b[1] = dsDisable;
        std::memcpy(&b[4], &ssiTimeout, 4);
        b[8] = ssiCdc;
        b[9] = usbCdc;
        std::memcpy(&b[12], &merakTimeout, 4);
        return b;
    }
};

// One registry state and what must come of it. With createProductKey false, emptySubKeys and
// values are ignored, since the test then creates no key at all.
struct ConfigCase {
    const char* name;
    bool createProductKey;
    std::vector<const char16_t*> emptySubKeys;
    std::vector<RegValue> values;
    Block block;
    int usEvents;
    int devInitDelay;
    std::vector<std::string> lines;  // "function|message" lines that must appear, in any order
};

// The cases fix the ranges as well as the values. A WriteTimeout of 1 or 9999 is taken, while 0,
// 10000 and 0xFFFFFFFF (-1 as a signed number) leave 5000. A flag becomes 1 for a stored 5 or 2,
// yet its log line shows the stored number. Messages must match to the letter, including double
// and trailing spaces.
const ConfigCase kCases[] = {
    {"NoProductKey",
     false,
     {},
     {},
     {},
     0,
     0,
     {"CVXConfigurator::ReadSSIWriteTimeout|ReadSSIWriteTimeout: SSI WriteTimeout opening registry "
      "failed. Error = 1234",
      "CVXConfigurator::ReadMerakFlashRspTimeout|ReadMerakFlashRspTimeout: MERAK flash response "
      "timeout opening registry failed. Error = 1234"}},
    {"EmptyKeys",
     true,
     {u"ServiceStartup", u"DeviceStartup", u"SSI", u"USBCDC", u"MERAK"},
     {},
     {},
     0,
     0,
     {"CUnSolicitedEvents::ReadConfig|US Event value in the registry reading failed Error = 1234",
      "CUnSolicitedEvents::ReadDevInitDelay|Dev Init Delay value in the registry reading failed "
      "Error = 1234",
      "CVXConfigurator::ReadSSDevDisable|ReadSSDevDisable: Reading DEVICE_DISABLE_KEY value failed "
      "Error = 1234",
      "CVXConfigurator::ReadDSDevDisable|ReadDSDevDisable: Reading DEVICE_DISABLE_KEY value failed "
      "Error = 1234",
      "CVXConfigurator::ReadSSIWriteTimeout|ReadSSIWriteTimeout: SSI WriteTimeout value in the "
      "registry reading failed. Error = 1234",
      "CVXConfigurator::ReadEnumerateSSICDC|ReadEnumerateSSICDC: Reading ENUM_CDC_KEY value failed "
      "Error = 1234",
      "CVXConfigurator::ReadEnumerateUSBCDC|ReadEnumerateUSBCDC: Reading ENUM_CDC_KEY value failed "
      "Error = 1234",
      "CVXConfigurator::ReadMerakFlashRspTimeout|ReadMerakFlashRspTimeout: MERAK flash response "
      "timeout  value in the registry reading failed. Error = 1234"}},
    {"EveryValue",
     true,
     {},
     {{nullptr, u"USEvents", REG_DWORD, Dword(1)},
      {nullptr, u"DevInitDelay", REG_DWORD, Dword(2500)},
      {u"ServiceStartup", u"DeviceDisable", REG_DWORD, Dword(1)},
      {u"DeviceStartup", u"DeviceDisable", REG_DWORD, Dword(5)},
      {u"SSI", u"WriteTimeout", REG_DWORD, Dword(9999)},
      {u"SSI", u"EnumerateCDC", REG_DWORD, Dword(2)},
      {u"USBCDC", u"EnumerateCDC", REG_DWORD, Dword(1)},
      {u"MERAK", u"FlashRspTimeout", REG_DWORD, Dword(120000)}},
     {1, 1, 9999, 1, 1, 120000},
     1,
     2500,
     {"CUnSolicitedEvents::ReadConfig|US Event value in the registry is 1 ",
      "CUnSolicitedEvents::ReadDevInitDelay|Dev Init Delay value in the registry is 2500 ",
      "CVXConfigurator::ReadSSDevDisable|ReadSSDevDisable: DEVICE_DISABLE_KEY value is 1 ",
      "CVXConfigurator::ReadDSDevDisable|ReadDSDevDisable: DEVICE_DISABLE_KEY value is 5 ",
      "CVXConfigurator::ReadSSIWriteTimeout|ReadSSIWriteTimeout: SSI WriteTimeout value in the "
      "registry is 9999 ",
      "CVXConfigurator::ReadEnumerateSSICDC|ReadEnumerateSSICDC: ENUM_CDC_KEY value is 2 ",
      "CVXConfigurator::ReadEnumerateUSBCDC|ReadEnumerateUSBCDC: ENUM_CDC_KEY value is 1 ",
      "CVXConfigurator::ReadMerakFlashRspTimeout|ReadMerakFlashRspTimeout: MERAK flash response "
      "timeout value in the registry is 120000 "}},
    {"EnabledAtStartDisabledLater",
     true,
     {},
     {{u"ServiceStartup", u"DeviceDisable", REG_DWORD, Dword(0)},
      {u"DeviceStartup", u"DeviceDisable", REG_DWORD, Dword(1)}},
     {0, 1, 5000, 0, 0, 60000},
     0,
     0,
     {}},
    {"WriteTimeoutAboveRange",
     true,
     {},
     {{u"SSI", u"WriteTimeout", REG_DWORD, Dword(10000)}},
     {},
     0,
     0,
     {"CVXConfigurator::ReadSSIWriteTimeout|ReadSSIWriteTimeout: SSI WriteTimeout value in the "
      "registry is 10000 "}},
    {"WriteTimeoutZero", true, {}, {{u"SSI", u"WriteTimeout", REG_DWORD, Dword(0)}}, {}, 0, 0, {}},
    {"WriteTimeoutNegative",
     true,
     {},
     {{u"SSI", u"WriteTimeout", REG_DWORD, Dword(0xFFFFFFFF)}},
     {},
     0,
     0,
     {}},
    {"WriteTimeoutLowest",
     true,
     {},
     {{u"SSI", u"WriteTimeout", REG_DWORD, Dword(1)}},
     {0, 0, 1, 0, 0, 60000},
     0,
     0,
     {}},
    {"FlashTimeoutZero",
     true,
     {},
     {{u"MERAK", u"FlashRspTimeout", REG_DWORD, Dword(0)}},
     {},
     0,
     0,
     {"CVXConfigurator::ReadMerakFlashRspTimeout|ReadMerakFlashRspTimeout: MERAK flash response "
      "timeout value in the registry is 0 "}},
    {"OtherWidthsCountAsAbsent",
     true,
     {},
     {{nullptr, u"USEvents", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}},
      {nullptr, u"DevInitDelay", REG_BINARY, {7, 0}},
      {u"ServiceStartup", u"DeviceDisable", REG_BINARY, {}},
      {u"MERAK", u"FlashRspTimeout", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}}},
     {},
     0,
     0,
     {"CUnSolicitedEvents::ReadConfig|US Event value in the registry reading failed Error = 1234",
      "CUnSolicitedEvents::ReadDevInitDelay|Dev Init Delay value in the registry reading failed "
      "Error = 1234",
      "CVXConfigurator::ReadSSDevDisable|ReadSSDevDisable: Reading DEVICE_DISABLE_KEY value failed "
      "Error = 1234"}},
};

// GoogleTest finds this overload through the argument's type and uses it to show the parameter;
// without it a failure would print the raw bytes of the struct.
void PrintTo(const ConfigCase& c, std::ostream* out) {
    *out << c.name;
}

class ConfigFromRegistry : public ::testing::TestWithParam<ConfigCase> {
protected:
    void SetUp() override {
        // Removes what an earlier case stored, since the cases share one registry. The result is
        // not checked because the tree need not exist.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo");
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_log);
        // Writes the function name, a bar and the message, which is the form of the strings in
        // ConfigCase::lines.
        sink->set_pattern("%!|%v");
        auto logger = std::make_shared<spdlog::logger>("config", sink);
        // A new spdlog logger starts at info level, which would drop any debug line before it
        // reached the sink.
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    std::ostringstream m_log;
};

TEST_P(ConfigFromRegistry, GivesTheBlockAndTheReaderResults) {
    const ConfigCase& c = GetParam();
    if (c.createProductKey) {
        std::vector<const char16_t*> keys = c.emptySubKeys;
        // The null entry stands for the product key itself, so that key is created even when a
        // case names no subkey.
        keys.push_back(nullptr);
        for (const RegValue& v : c.values) keys.push_back(v.subKey);
        for (const char16_t* sub : keys) {
            std::u16string path = kProductKey;
            if (sub != nullptr) path.append(u"\\").append(sub);
            HKEY key = nullptr;
            // A subkey can be in the list twice, as "SSI" is in EveryValue. The second call then
            // opens the existing key and keeps its values.
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            for (const RegValue& v : c.values) {
                // This compares pointers, not text. It works because the pointer of each value was
                // put into keys above, so at least one pass matches it; a value that is written in
                // two passes ends up the same.
                if (v.subKey != sub) continue;
                ASSERT_EQ(RegSetValueExW(key, v.name, 0, v.type, v.data.data(),
                                         static_cast<DWORD>(v.data.size())),
                          ERROR_SUCCESS);
            }
            RegCloseKey(key);
        }
    }

    // Failure lines give the thread's last error, which the registry calls leave as it
    // was; the calls' own results (2, 13, 234) appear nowhere.
    SetLastError(1234);
    CUnSolicitedEvents reader;
    EXPECT_EQ(reader.ReadConfig(), c.usEvents);
    EXPECT_EQ(reader.ReadDevInitDelay(), c.devInitDelay);
    std::unique_ptr<CVXConfigurator> block = CVXConfiguratorReader::Create();
    std::array<uint8_t, 16> bytes{};
    // Copies the raw bytes of the block, so the comparison covers its layout and padding and not
    // just the field values. The block must be at least 16 bytes long.
    std::memcpy(bytes.data(), block.get(), 16);
    EXPECT_EQ(bytes, c.block.Bytes());

    const std::string log = m_log.str();
    // The line end in each pattern keeps "Error = 2" from matching the start of a longer number
    // such as 234.
    for (const char* code : {"Error = 2\n", "Error = 13\n", "Error = 234\n"})
        EXPECT_EQ(log.find(code), std::string::npos) << code << "\nin:\n" << log;
    // The added line end makes the message end where the expected text ends; "value is 1 " would
    // not be satisfied by a line that goes on after it.
    for (const std::string& line : c.lines)
        EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\nin:\n" << log;
    if (!c.createProductKey) {
        // A key that can not be opened leaves the other fields without a line.
        EXPECT_EQ(log.find("DEVICE_DISABLE_KEY"), std::string::npos);
        EXPECT_EQ(log.find("ENUM_CDC_KEY"), std::string::npos);
        EXPECT_EQ(log.find("US Event"), std::string::npos);
    }
}

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Values, ConfigFromRegistry, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
