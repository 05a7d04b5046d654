// The diagnostic log: the files it keeps, the record layout byte for byte, the gates of
// Data records by level and switch, rotation by size, and whole records from threads.
#include <regex>
#include <thread>

#include "platform/kernel.h"
#include "platform/registry.h"
#include "wexley_test_support.h"

namespace {

using namespace wexley_test;

// Drives the diagnostic log from outside through its file calls, its registry settings and its
// record writers. The helpers here put old files and settings in place, and the tests read the
// outcome back with Log and Messages or ask DataLineEnabled. Order matters: settings count only
// once ReadLoggingParams has run, and records reach a file only once OpenLogFile has run. Gates
// and writing are separate, so the gate tests open no log themselves.
class LogFile : public WexleyTest {
protected:
    // HKLM "SOFTWARE\Debug\Wexley.dll" with the given DWORD values.
    void Settings(const std::vector<std::pair<const char16_t*, DWORD>>& values) {
        HKEY key = nullptr;
        // Creating opens the key when it is already there, so values set by an earlier call stay
        // unless they are named again. A failed assertion leaves only this helper, not the test
        // that called it.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Debug\\Wexley.dll", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        for (auto [name, value] : values)
            RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
        RegCloseKey(key);
    }
    void Write(const char* file, const std::string& bytes) {
        // Binary mode keeps the bytes as given. The temporary stream closes at the end of the
        // statement, so the file is complete before a test opens the log.
        std::ofstream(folder / file, std::ios::binary) << bytes;
    }
};

TEST_F(LogFile, OpeningKeepsOneBackupAndStartsEmpty) {
    Write("wexley.log", "old log");
    Write("wexley.log.bak", "older log");
    OpenLogFile();
    EXPECT_EQ(Log("wexley.log.bak"), "old log");
    EXPECT_EQ(Log(), "");
    WEXLEY_ERROR("Test::Write", "first");
    // A second open keeps the file that is open.
    OpenLogFile();
    // Had the second open rotated again, the backup would now hold "first" and the log only
    // "second".
    WEXLEY_ERROR("Test::Write", "second");
    EXPECT_EQ(Log("wexley.log.bak"), "old log");
    EXPECT_EQ(Messages(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(LogFile, RecordsBeforeTheOpenAreLost) {
    WEXLEY_ERROR("Test::Write", "lost");
    EXPECT_FALSE(std::filesystem::exists(folder / "wexley.log"));
    OpenLogFile();
    EXPECT_TRUE(std::filesystem::exists(folder / "wexley.log"));
    // With no earlier log there is nothing to back up, so the open must not make an empty backup.
    EXPECT_FALSE(std::filesystem::exists(folder / "wexley.log.bak"));
    EXPECT_TRUE(Messages().empty());
}

TEST_F(LogFile, RecordLayoutByteForByte) {
    OpenLogFile();
    EXPECT_FALSE(ReadLoggingParams());  // no key: one Error record, no Data record after it
    // The record is written although no setting could be read: WriteDataLine does not consult the
    // areas, and asking DataLineEnabled first is up to its caller.
    WriteDataLine("CVellicorProxy::GetAttributes", "Response: ", std::u16string(u"<a/>"));
    // The day needs two digits, so a day below ten has to be padded with a zero; a space in its
    // place would not match.
    const std::string time = R"([A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4})";
    const std::regex layout("\r\r\n\\[Error:  " + time +
                            "\r\nWexley/src/WexleyLog\\.cpp \\d+ ReadLoggingParams tid = " +
                            std::to_string(GetCurrentThreadId()) + "\\] RegOpenKeyEx Failed\r\n" +
                            "\r\r\n\\[Data: " + time +
                            "\r\n CVellicorProxy::GetAttributes tid = \\d+\\] Response: <a/>\r\n");
    // The match covers the whole file, so a further record or a stray byte between the two fails
    // it. On failure the log itself is printed.
    EXPECT_TRUE(std::regex_match(Log(), layout)) << Log();
    EXPECT_FALSE(DataLineEnabled(LogArea::FailedCommands));
}

TEST_F(LogFile, MessagePartsAndTextMode) {
    OpenLogFile();
    // One character for each conversion: 0xE9 comes out as the single byte E9, 0x4E2D has no byte
    // of its own and becomes "?", and the line feed becomes "\r\n" on its way to the file.
    const char16_t wide[] = {u'A', 0xE9, 0x4E2D, u'\n', u'B', 0};
    // The lowest int32_t is built by subtraction because 2147483648 does not fit an int. The
    // narrow string must pass through byte for byte, unlike the wide one, and null pointers of
    // either width add nothing.
    WEXLEY_ERROR("Test::Parts", "n=", int16_t(-3), " s=", int32_t(-2147483647 - 1),
                 " u=", uint32_t(4294967295u), " w=", wide, " x=", std::string("\xC3\xA9"),
                 " null=", static_cast<const char*>(nullptr), static_cast<const char16_t*>(nullptr),
                 ".");
    EXPECT_EQ(Messages(), (std::vector<std::string>{"n=-3 s=-2147483648 u=4294967295 w=A\xE9?\r\nB "
                                                    "x=\xC3\xA9 null=."}));
}

// One row of the gate table: the registry values to set and the areas they must switch on. An area
// that is not listed must be off, so a row checks both directions.
struct GateCase {
    const char* what;
    std::vector<std::pair<const char16_t*, DWORD>> values;
    std::vector<LogArea> enabled;
};

// A case is shown by its name, so that its test's name is the same in every run.
void PrintTo(const GateCase& c, std::ostream* os) {
    *os << c.what;
}

// The areas each row is checked against. An area missing here would go unchecked in every row,
// including those that expect everything on.
const LogArea kAll[] = {LogArea::Pnp,
                        LogArea::Rmd,
                        LogArea::GetScanners,
                        LogArea::GetAttributes,
                        LogArea::SetAttributes,
                        LogArea::StoreAttributes,
                        LogArea::GetAllAttributes,
                        LogArea::UpdateFirmware,
                        LogArea::Reboot,
                        LogArea::BeeperLed,
                        LogArea::FailedCommands,
                        LogArea::RegisterForEvents};

class Gates : public LogFile, public testing::WithParamInterface<GateCase> {};

TEST_P(Gates, ByLevelAndSwitch) {
    Settings(GetParam().values);
    EXPECT_TRUE(ReadLoggingParams());
    for (LogArea a : kAll) {
        const auto& on = GetParam().enabled;
        // Compares on with on and off with off, so an area that is enabled without being listed
        // fails too; the number printed tells which area it was.
        EXPECT_EQ(DataLineEnabled(a), std::find(on.begin(), on.end(), a) != on.end())
            << static_cast<int>(a);
    }
}

// Level 14 opens five areas, 20 adds Pnp and Rmd, and 35 opens the other five as well. The value
// 256 has a low byte of 0, so those rows fail if a level or switch is cut to one byte. 0xFFFFFFFF
// must count as -1, below every threshold, and not as a huge level. A single switch opens its own
// area without any level.
INSTANTIATE_TEST_SUITE_P(
    Table, Gates,
    testing::Values(GateCase{"level 20",
                             {{u"level", 20}},
                             {LogArea::Pnp, LogArea::Rmd, LogArea::GetScanners,
                              LogArea::UpdateFirmware, LogArea::Reboot, LogArea::FailedCommands,
                              LogArea::RegisterForEvents}},
                    GateCase{"level 14",
                             {{u"level", 14}},
                             {LogArea::GetScanners, LogArea::UpdateFirmware, LogArea::Reboot,
                              LogArea::FailedCommands, LogArea::RegisterForEvents}},
                    GateCase{"level 35", {{u"level", 35}}, {std::begin(kAll), std::end(kAll)}},
                    GateCase{"level 256", {{u"level", 256}}, {std::begin(kAll), std::end(kAll)}},
                    GateCase{"level -1", {{u"level", 0xFFFFFFFF}}, {}},
                    GateCase{"one switch", {{u"lgstattr", 1}}, {LogArea::SetAttributes}},
                    GateCase{"switch of 256", {{u"lgrmd", 256}, {u"lgpnp", 0}}, {LogArea::Rmd}},
                    GateCase{"failed commands", {{u"lgfldcmds", 1}}, {LogArea::FailedCommands}}));

TEST_F(LogFile, ValuesLongerThanFourBytesKeepTheirSetting) {
    Settings({{u"level", 6}});
    ASSERT_TRUE(ReadLoggingParams());
    EXPECT_TRUE(DataLineEnabled(LogArea::Reboot));
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Debug\\Wexley.dll", 0, KEY_ALL_ACCESS, &key);
    const char16_t text[] = u"40";  // 6 bytes with the terminator
    // These six bytes do not fit a four-byte value, so level has to keep the 6 of the first read.
    // Taken as raw bytes, the first four would give 0x00300034, a level high enough to open every
    // area, and the check of GetAttributes would fail.
    RegSetValueExW(key, u"level", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
    const BYTE one = 1;  // a shorter value reads zero-extended
    RegSetValueExW(key, u"lgrbt", 0, REG_BINARY, &one, 1);
    RegCloseKey(key);
    ASSERT_TRUE(ReadLoggingParams());
    EXPECT_FALSE(DataLineEnabled(LogArea::GetAttributes));  // level still 6
    // Level 6 alone already opens Reboot; what the one-byte switch did shows only in the last read
    // below.
    EXPECT_TRUE(DataLineEnabled(LogArea::Reboot));
    // A switch read as on stays on when its value goes.
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Debug\\Wexley.dll", 0, KEY_ALL_ACCESS, &key);
    // Level 0 takes away the other reason for Reboot to be on, leaving only the switch remembered
    // from the previous read.
    RegSetValueExW(key, u"level", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\0\0\0\0"), 4);
    RegDeleteValueW(key, u"lgrbt");
    RegCloseKey(key);
    ASSERT_TRUE(ReadLoggingParams());
    EXPECT_TRUE(DataLineEnabled(LogArea::Reboot));
}

TEST_F(LogFile, RotatesBeforeItGrowsPastItsLimit) {
    // The messages alone come to 4890 bytes (10 of 48 and 90 of 49), so a limit of 2000 forces
    // more than one rotation.
    SetLogSizeLimit(2000);
    OpenLogFile();
    for (int i = 0; i < 100; ++i) WEXLEY_ERROR("Test::Fill", "record ", i, std::string(40, 'x'));
    const auto size = std::filesystem::file_size(folder / "wexley.log");
    const auto backup = std::filesystem::file_size(folder / "wexley.log.bak");
    EXPECT_LE(size, 2000u);
    EXPECT_LE(backup, 2000u);
    // A backup this full shows that rotation waits until the next record would not fit, instead of
    // coming early.
    EXPECT_GT(backup, 1500u);
    // The newest record must be in the current log: rotation happens before a record is written,
    // never after it.
    const auto last = Messages().back();
    EXPECT_EQ(last, "record 99" + std::string(40, 'x'));
}

TEST_F(LogFile, RecordsFromThreadsStayWhole) {
    OpenLogFile();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // The number t is captured by value, since the loop changes it while the threads run.
            for (int i = 0; i < 200; ++i)
                WriteDataLine("Test::Thread", "thread ", t, " record ", i, " end");
        });
    // Reading waits for every thread, or the count of 4 * 200 records could come up short.
    for (auto& th : threads) th.join();
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 800u);
    const std::regex whole(R"(thread [0-3] record \d+ end)");
    // Only wholeness is checked; the order in which the threads' records land is left open.
    for (const auto& m : messages) EXPECT_TRUE(std::regex_match(m, whole)) << m;
}

}  // namespace
