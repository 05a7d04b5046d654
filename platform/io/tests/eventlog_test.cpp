#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "io_test_support.h"
#include "support/child_process.h"

namespace {

using namespace iotest;

constexpr int kRecordsPerWriter = 200;

// The text of record i of a writer: long enough that a torn write would show.
std::string record_text(int i) {
    std::string s = "record " + std::to_string(i) + " \"quoted\"\r\n";
    s.append(3000, static_cast<char>('a' + i % 26));
    return s;
}

int write_records(const char16_t* source) {
    HANDLE h = RegisterEventSourceW(nullptr, source);
    if (!h) return 2;
    for (int i = 0; i < kRecordsPerWriter; ++i) {
        std::u16string text = ascii16(record_text(i));
        LPCWSTR strings[] = {text.c_str()};
        if (!ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, static_cast<DWORD>(i), nullptr, 1, 0,
                          strings, nullptr)) {
            return 3;
        }
    }
    return DeregisterEventSource(h) ? 0 : 4;
}

// Each test starts with an empty log and debugger output.
class EventLog : public ::testing::Test {
protected:
    void SetUp() override {
        for (const fs::path& p : {plat::event_log_path(), plat::debug_output_path()}) {
            fs::remove(p);
            fs::remove(Aside(p));
        }
    }
    void TearDown() override {
        plat::set_event_log_limit(16u << 20);
        plat::set_debug_output_limit(16u << 20);
    }
    static fs::path Aside(const fs::path& p) {
        fs::path aside = p;
        aside += ".1";
        return aside;
    }
};
using DebugOutput = EventLog;

// Played by a child of the cross-process test: writes its share of the records.
VX_CHILD_ROLE(EventLogWriter) {
    EXPECT_EQ(write_records(u"child writer"), 0);
}

TEST_F(EventLog, RecordsReadBackExactly) {
    HANDLE h = RegisterEventSourceW(nullptr, u"DER-ER AVAV");
    ASSERT_NE(h, nullptr);
    std::u16string message = u"\r\n\r\nCONFIG.XML \\ \"COULD NOT\"\tBE OPENED \u00E9\U0001F600";
    LPCWSTR strings[] = {message.c_str(), u"", u"second"};
    BYTE data[] = {0x00, 0x7F, 0xFF, 0x10};
    ASSERT_TRUE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 3, 0xC0001234, nullptr, 3, sizeof data,
                             strings, data));
    ASSERT_TRUE(ReportEventW(h, EVENTLOG_WARNING_TYPE, 0, 7, nullptr, 0, 0, nullptr, nullptr));
    ASSERT_TRUE(DeregisterEventSource(h));
    HANDLE v = RegisterEventSourceW(u"\\\\.", u"Vellicor");
    ASSERT_NE(v, nullptr);
    LPCWSTR started[] = {u"Service started"};
    ASSERT_TRUE(ReportEventW(v, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, started, nullptr));
    DeregisterEventSource(v);

    auto log = plat::read_event_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].source, "DER-ER AVAV");
    EXPECT_EQ(log[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(log[0].category, 3);
    EXPECT_EQ(log[0].event_id, 0xC0001234u);
    EXPECT_EQ(log[0].process_id, static_cast<std::uint32_t>(getpid()));
    ASSERT_EQ(log[0].strings.size(), 3u);
    EXPECT_EQ(log[0].strings[0],
              "\r\n\r\nCONFIG.XML \\ \"COULD NOT\"\tBE OPENED \xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(log[0].strings[1], "");
    EXPECT_EQ(log[0].strings[2], "second");
    EXPECT_EQ(log[0].data, (std::vector<std::uint8_t>{0x00, 0x7F, 0xFF, 0x10}));
    EXPECT_EQ(log[1].type, EVENTLOG_WARNING_TYPE);
    EXPECT_TRUE(log[1].strings.empty());
    EXPECT_EQ(log[2].source, "Vellicor");
    EXPECT_EQ(log[2].strings, std::vector<std::string>{"Service started"});
    auto age = std::chrono::system_clock::now() - log[2].time;
    EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(1));
    // One record per line.
    std::string text = read_text(plat::event_log_path());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST_F(EventLog, RefusesBadArguments) {
    EXPECT_EQ(RegisterEventSourceW(nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegisterEventSourceW(u"\\\\elsewhere", u"x"), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    HANDLE h = RegisterEventSourceW(u"", u"x");
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(ReportEventW(h, 3, 0, 0, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 0, 4, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(DeregisterEventSource(h));
    EXPECT_FALSE(DeregisterEventSource(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(plat::read_event_log().empty());
}

TEST_F(EventLog, SourceCanNotOpenWhenTheLogCanNot) {
    fs::path log = plat::event_log_path();
    fs::remove(log);
    fs::create_directory(log);  // the log's place is taken
    EXPECT_EQ(RegisterEventSourceW(nullptr, u"Fenwick"), nullptr);
    EXPECT_NE(GetLastError(), NO_ERROR);
    fs::remove(log);
    EXPECT_NE(RegisterEventSourceW(nullptr, u"Fenwick"), nullptr);
}

TEST_F(EventLog, LogRemovedWhileASourceIsOpenStartsAnew) {
    HANDLE h = RegisterEventSourceW(nullptr, u"Vellicor");
    ASSERT_NE(h, nullptr);
    LPCWSTR first[] = {u"first"};
    LPCWSTR second[] = {u"second"};
    ASSERT_TRUE(ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, first, nullptr));
    fs::remove(plat::event_log_path());
    ASSERT_TRUE(ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, 2, nullptr, 1, 0, second, nullptr));
    DeregisterEventSource(h);
    auto log = plat::read_event_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].strings, std::vector<std::string>{"second"});
}

BOOL Report(HANDLE source, DWORD id) {
    LPCWSTR strings[] = {u"Script refused"};
    return ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, id, nullptr, 1, 0, strings, nullptr);
}

std::vector<DWORD> Ids(const std::vector<plat::EventRecord>& log) {
    std::vector<DWORD> ids;
    for (const auto& r : log) ids.push_back(r.event_id);
    return ids;
}

TEST_F(EventLog, GrowsOnlyToItsLimitThenMovesAsideAndReadsAcross) {
    HANDLE h = RegisterEventSourceW(nullptr, u"Fenwick");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(Report(h, 0));
    const auto record = fs::file_size(plat::event_log_path());  // every record is as long
    plat::set_event_log_limit(2 * record);
    for (DWORD id = 1; id <= 6; ++id) ASSERT_TRUE(Report(h, id));
    DeregisterEventSource(h);
    // Moved aside after the third and the sixth record, the older file replaced.
    EXPECT_EQ(fs::file_size(Aside(plat::event_log_path())), 3 * record);
    EXPECT_EQ(fs::file_size(plat::event_log_path()), record);
    EXPECT_EQ(Ids(plat::read_event_log()), (std::vector<DWORD>{3, 4, 5, 6}));

    fs::remove(plat::event_log_path());  // only the file aside left
    EXPECT_EQ(Ids(plat::read_event_log()), (std::vector<DWORD>{3, 4, 5}));
}

// A reader never sees a gap or a record twice, however the rotations fall.
TEST_F(EventLog, ReadsWhileAnotherThreadWritesAndRotates) {
    HANDLE h = RegisterEventSourceW(nullptr, u"Fenwick");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(Report(h, 0));
    plat::set_event_log_limit(10 * fs::file_size(plat::event_log_path()));
    constexpr DWORD kRecords = 1000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (DWORD id = 1; id < kRecords; ++id) EXPECT_TRUE(Report(h, id));
        done = true;
    });
    int reads = 0;
    bool contiguous = true;
    std::size_t most = 0;
    while (!done || reads == 0) {
        const std::vector<DWORD> ids = Ids(plat::read_event_log());
        ++reads;
        contiguous = contiguous && !ids.empty();
        for (std::size_t i = 1; i < ids.size(); ++i)
            contiguous = contiguous && ids[i] == ids[i - 1] + 1;
        most = std::max(most, ids.size());
    }
    writer.join();
    DeregisterEventSource(h);
    EXPECT_TRUE(contiguous);
    EXPECT_LE(most, 21u);  // eleven records aside, at most ten in the file
    const std::vector<DWORD> last = Ids(plat::read_event_log());
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back(), kRecords - 1);
}

TEST_F(EventLog, TwoProcessesWriteWholeRecords) {
    vxtest::Child child(vxtest::child("EventLogWriter"));
    ASSERT_TRUE(child.started());
    const pid_t child_pid = child.pid();

    int mine = write_records(u"parent writer");
    int code = child.wait();
    ASSERT_EQ(mine, 0);
    ASSERT_EQ(code, 0);

    auto log = plat::read_event_log();
    ASSERT_EQ(log.size(), 2u * kRecordsPerWriter);
    std::map<std::string, DWORD> next;
    for (const auto& r : log) {
        DWORD i = next[r.source]++;
        ASSERT_EQ(r.event_id, i) << r.source;  // each writer's records in its order
        ASSERT_EQ(r.strings.size(), 1u);
        EXPECT_EQ(r.strings[0], record_text(static_cast<int>(i)));
        EXPECT_EQ(r.process_id,
                  static_cast<std::uint32_t>(r.source == "child writer" ? child_pid : getpid()));
    }
    EXPECT_EQ(next["child writer"], static_cast<DWORD>(kRecordsPerWriter));
    EXPECT_EQ(next["parent writer"], static_cast<DWORD>(kRecordsPerWriter));
}

TEST_F(DebugOutput, OneRecordPerCallReadBackExactly) {
    unsetenv("VX_DEBUG_STDERR");
    OutputDebugStringA("Refreshing Logging Configuration");
    OutputDebugStringW(u"HALYARD_TRANS >> ENGDBG >>  Set the logging configuration of the COM Lib");
    OutputDebugStringA("two\nlines ^ caret\r\n");
    OutputDebugStringW(u"\u00E9\\path\\");
    OutputDebugStringA(nullptr);
    EXPECT_EQ(plat::read_debug_output(),
              (std::vector<std::string>{
                  "Refreshing Logging Configuration",
                  "HALYARD_TRANS >> ENGDBG >>  Set the logging configuration of the COM Lib",
                  "two\nlines ^ caret\r\n", "\xC3\xA9\\path\\"}));
    std::string text = read_text(plat::debug_output_path());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST_F(DebugOutput, GrowsOnlyToItsLimitThenMovesAside) {
    unsetenv("VX_DEBUG_STDERR");
    plat::set_debug_output_limit(64);
    const std::string line(40, 'x');
    OutputDebugStringA("first");
    OutputDebugStringA(line.c_str());  // past 64 bytes: moved aside after this record
    OutputDebugStringA("third");
    plat::set_debug_output_limit(16u << 20);
    fs::path aside = plat::debug_output_path();
    aside += ".1";
    std::string moved = read_text(aside);
    EXPECT_EQ(std::count(moved.begin(), moved.end(), '\n'), 2);
    EXPECT_NE(moved.find(" first\n"), std::string::npos);
    EXPECT_NE(moved.find(" " + line + "\n"), std::string::npos);
    EXPECT_EQ(plat::read_debug_output(), std::vector<std::string>{"third"});
}

// The writer keeps its file open between records; it follows the file at the path when
// the file is moved aside or removed by someone else, and a change of machine root.
TEST_F(DebugOutput, FollowsTheFileAtThePathAndTheMachineRoot) {
    unsetenv("VX_DEBUG_STDERR");
    const fs::path path = plat::debug_output_path();
    fs::path aside = path;
    aside += ".1";
    OutputDebugStringA("before");
    fs::rename(path, aside);  // as another process's rotation does
    OutputDebugStringA("after a move");
    EXPECT_EQ(plat::read_debug_output(), std::vector<std::string>{"after a move"});
    fs::remove(path);
    OutputDebugStringA("after a removal");
    EXPECT_EQ(plat::read_debug_output(), std::vector<std::string>{"after a removal"});

    const std::string root = std::getenv("PLATFORM_ROOT");
    const fs::path other = scratch() / "other-root";
    setenv("PLATFORM_ROOT", other.c_str(), 1);
    OutputDebugStringA("in the other root");
    const auto there = plat::read_debug_output();
    setenv("PLATFORM_ROOT", root.c_str(), 1);
    OutputDebugStringA("back");
    EXPECT_EQ(there, std::vector<std::string>{"in the other root"});
    EXPECT_EQ(plat::read_debug_output(), (std::vector<std::string>{"after a removal", "back"}));
    fs::remove_all(other);
}

TEST_F(DebugOutput, AlsoToStandardErrorWhenAsked) {
    fs::path capture = scratch() / "stderr.txt";
    int saved = dup(STDERR_FILENO);
    int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    dup2(fd, STDERR_FILENO);
    setenv("VX_DEBUG_STDERR", "1", 1);
    OutputDebugStringA("Exiting ThreadProc_MonitorLoggingRegistry");
    OutputDebugStringA("ends in a newline\n");
    setenv("VX_DEBUG_STDERR", "0", 1);
    OutputDebugStringA("not on stderr");
    unsetenv("VX_DEBUG_STDERR");
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    EXPECT_EQ(read_text(capture), "Exiting ThreadProc_MonitorLoggingRegistry\nends in a newline\n");
    EXPECT_EQ(plat::read_debug_output().size(), 3u);
}

}  // namespace
