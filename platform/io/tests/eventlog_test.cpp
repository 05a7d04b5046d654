/*
 * Tests the event log and the debugger output, each a file of one record per line that moves to a
 * .1 neighbour once it outgrows a limit. One fixture serves both, clearing the files before a test
 * and resetting the limits after it. Tests write through the Windows calls, then check what the
 * plat readers return or the files themselves. The event log's reader joins the moved file with
 * the current one; that of the debugger output gives the current one alone. Debug records are
 * queued, so several tests flush before touching the file.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <latch>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "io_test_support.h"
#include "support/child_process.h"

namespace {

using namespace iotest;

// Two writers give 400 records of about 3 KB, some 1.2 MB in all, far below the 16 MiB limit.
// Nothing is moved aside, so the reader can be asked for every record.
constexpr int kRecordsPerWriter = 200;

// Before anything reads it: the setting is read once per process.
const bool kGroupSet = ::setenv("PLATFORM_SERVICE_GROUP", "nogroup", 1) == 0;

// The text of record i of a writer: long enough that a torn write would show.
std::string record_text(int i) {
    std::string s = "record " + std::to_string(i) + " \"quoted\"\r\n";
    // The fill letter follows the index, 'a' for 0 and 'b' for 27, so neighbouring records differ
    // along their whole length and a mix of two would not compare equal.
    s.append(3000, static_cast<char>('a' + i % 26));
    return s;
}

// Runs in parent and child alike, so failures come back as distinct codes: 2 for opening, 3 for a
// report, 4 for closing. The event id is the record's index, by which the reader checks the order.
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
        // The limits hold for the whole process and tests shrink them to a few records; without
        // this reset a later test's records would be moved aside unexpectedly.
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
    // Line breaks, quotes, a tab and a backslash would upset a line-based record unless escaped.
    // The last two characters test the change to UTF-8: the accented letter becomes two bytes, and
    // the emoji, two UTF-16 units, becomes four.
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

// The log holds paths and texts of the service: the group's to read, nobody else's; its
// writers' lock is the owner's alone, so no reader (who may lock the file itself) holds
// up a writer.
TEST_F(EventLog, TheGroupReadsTheLogAndNoReaderHoldsUpAWriter) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the administrator, to run another user";
    ASSERT_TRUE(kGroupSet);
    HANDLE h = RegisterEventSourceW(nullptr, u"Boundary");
    ASSERT_NE(h, nullptr);
    const std::u16string first = u"first";
    LPCWSTR strings[] = {first.c_str()};
    ASSERT_TRUE(ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
    const fs::path log = plat::event_log_path();
    fs::path lock = log;
    lock += ".lock";
    struct Case {
        fs::path path;
        mode_t mode;
    };
    // The set-group-id bit in 02750 makes files created in the folder take its group, so a fresh
    // log belongs to that group too. The mask 07777 keeps this bit and drops the file type.
    for (const Case& c : {Case{log.parent_path(), 02750}, Case{log, 0640}, Case{lock, 0600}}) {
        struct stat st {};
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
    }
    // The reader is another user, so it needs search permission on the root before the folder's
    // group permission can help it.
    fs::permissions(plat::machine_root(), fs::perms(0755));
    // A member holds a shared lock on the log itself, and cannot take the writers' lock.
    vxtest::Spawn spawn = vxtest::program(
        "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                             "flock -n -s \"$1\" true 2>/dev/null && echo took-lock;"
                             " flock -s \"$0\" sh -c 'echo held; cat'",
                             log.string(), lock.string()});
    // In sh -c the first argument after the script is $0, here the log, and the next is $1, the
    // lock file. The inner cat keeps the shared lock until its input closes, so the test decides
    // when the reader lets go.
    spawn.pipe_in = spawn.pipe_out = true;
    vxtest::Child member(spawn);
    ASSERT_TRUE(member.read_until("held\n", std::chrono::seconds(30))) << member.seen();
    EXPECT_EQ(member.seen().find("took-lock"), std::string::npos);
    auto written = std::async(std::launch::async, [&] {
        const std::u16string text = u"while a reader holds the file";
        LPCWSTR more[] = {text.c_str()};
        return ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, 2, nullptr, 1, 0, more, nullptr);
    });
    // The outcome is only noted here. A future from std::async waits for its task when destroyed,
    // so returning early while the reader still held up the writer would block; the reader is
    // released first and the result checked after.
    const bool done = written.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    member.close_in();
    EXPECT_EQ(member.wait(), 0);
    EXPECT_TRUE(done) << "the writer waited for the reader";
    EXPECT_TRUE(written.get());
    EXPECT_TRUE(DeregisterEventSource(h));
}

TEST_F(EventLog, RefusesBadArguments) {
    EXPECT_EQ(RegisterEventSourceW(nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegisterEventSourceW(u"\\\\elsewhere", u"x"), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    HANDLE h = RegisterEventSourceW(u"", u"x");
    ASSERT_NE(h, nullptr);
    // Event types are single bits, such as error 1, warning 2 and information 4, so 3 names no
    // type.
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
    // A folder in this place makes opening the log for writing fail even for the administrator,
    // whom permission bits would not stop.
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
    // The source was opened before the removal. Appending to the unlinked file would succeed yet
    // lose the record, so the writer has to notice and create the file again.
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
    // With room for two, ids 0, 1 and 2 bring the file to three records, past the limit, and it
    // moves. Ids 3, 4 and 5 do the same and replace that older file, leaving 6 alone in the new
    // one.
    plat::set_event_log_limit(2 * record);
    for (DWORD id = 1; id <= 6; ++id) ASSERT_TRUE(Report(h, id));
    DeregisterEventSource(h);
    // Moved aside after the third and the sixth record, the older file replaced.
    EXPECT_EQ(fs::file_size(Aside(plat::event_log_path())), 3 * record);
    EXPECT_EQ(fs::file_size(plat::event_log_path()), record);
    EXPECT_EQ(Ids(plat::read_event_log()), (std::vector<DWORD>{3, 4, 5, 6}));

    // This is also the state between a move and the next record, when the reader has only the
    // moved file to go by.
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
        // Ids 5, 7 would show a gap and 5, 5 a record read twice; both fail here. Which id comes
        // first does not matter, as older files have been replaced.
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
        // A source seen for the first time starts at 0, so the two writers may interleave freely:
        // parent 0, child 0, parent 1 passes, while parent 0, parent 2 does not.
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
    // The record keeps only milliseconds, so the lower bound is cut to them too: a call at 10.1237
    // s may be written as 10.123, which would come before an uncut bound.
    const auto before =
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    OutputDebugStringA("Refreshing Logging Configuration");
    const auto after = std::chrono::system_clock::now();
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
    // A record: its time (UTC, to the millisecond), the process id, the text.
    std::smatch parts;
    const std::string first = text.substr(0, text.find('\n'));
    ASSERT_TRUE(std::regex_match(
        first, parts,
        std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z (\d+) (.*))")))
        << first;
    EXPECT_EQ(parts[8].str(), std::to_string(getpid()));
    EXPECT_EQ(parts[9].str(), "Refreshing Logging Configuration");
    // tm counts years from 1900 and months from 0. timegm reads the fields as UTC, where mktime
    // would apply the local zone and shift the result.
    std::tm tm{};
    tm.tm_year = std::stoi(parts[1].str()) - 1900;
    tm.tm_mon = std::stoi(parts[2].str()) - 1;
    tm.tm_mday = std::stoi(parts[3].str());
    tm.tm_hour = std::stoi(parts[4].str());
    tm.tm_min = std::stoi(parts[5].str());
    tm.tm_sec = std::stoi(parts[6].str());
    const auto written = std::chrono::system_clock::from_time_t(timegm(&tm)) +
                         std::chrono::milliseconds(std::stoi(parts[7].str()));
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
}

TEST_F(DebugOutput, GrowsOnlyToItsLimitThenMovesAside) {
    unsetenv("VX_DEBUG_STDERR");
    // With a four-digit process id the first record takes 24 + 1 + 4 + 1 + 5 + 1 = 36 bytes and
    // stays below 64. The second adds 71, for 107, so the file moves only then.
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
    // The record has to be in the file before the rename, which would throw if there were no file
    // yet.
    plat::flush_debug_output();
    fs::rename(path, aside);  // as another process's rotation does
    OutputDebugStringA("after a move");
    EXPECT_EQ(plat::read_debug_output(), std::vector<std::string>{"after a move"});
    // An open file outlives the removal of its name, so a writer that did not check the path again
    // would go on writing where no reader can look.
    fs::remove(path);
    OutputDebugStringA("after a removal");
    EXPECT_EQ(plat::read_debug_output(), std::vector<std::string>{"after a removal"});

    // Copied at once, because setenv may invalidate the pointer getenv returned.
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

// A record queued for a machine root that is removed before it is written does not make
// that root again.
TEST_F(DebugOutput, ARecordForARemovedRootMakesItNoMore) {
    unsetenv("VX_DEBUG_STDERR");
    const std::string root = std::getenv("PLATFORM_ROOT");
    // A root of its own each run, so that repeats in one process start alike.
    static int runs = 0;
    const fs::path other = scratch() / ("removed-root-" + std::to_string(++runs));
    setenv("PLATFORM_ROOT", other.c_str(), 1);
    OutputDebugStringA("first");
    plat::flush_debug_output();
    // Writers append under the lock file beside the file (held: the next record waits).
    const fs::path lock = plat::debug_output_path().string() + ".lock";
    const int held = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0) << lock;
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // The call must return although the lock is held: this same thread releases it further down,
    // so a call that waited for the file would never end.
    OutputDebugStringA("second");
    // The lock belongs to the open file and not to its name, so it still holds after the lock file
    // is deleted with the folder.
    fs::remove_all(other);
    setenv("PLATFORM_ROOT", root.c_str(), 1);
    flock(held, LOCK_UN);
    close(held);
    // Waits until the queued record has been dealt with; the check could otherwise pass simply
    // because nothing had been tried yet.
    plat::flush_debug_output();
    EXPECT_FALSE(fs::exists(other));
}

// Records of many threads, called at once, all come whole, each thread's in its order.
TEST_F(DebugOutput, ManyThreadsRecordsComeWholeInTheirOrder) {
    unsetenv("VX_DEBUG_STDERR");
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    // Holds the threads until all eight have started, so that their calls overlap.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &start] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i)
                OutputDebugStringA(("thread " + std::to_string(t) + " record " + std::to_string(i) +
                                    " " + std::string(100, 'a' + t))
                                       .c_str());
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : plat::read_debug_output()) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d record %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]++) << line;
        // Thread 2 fills with 100 times 'c'. The part after the last space has to be just that,
        // which shows up a record cut short or mixed with another's.
        EXPECT_EQ(line.substr(line.rfind(' ') + 1), std::string(100, 'a' + t)) << line;
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

// Played by a child of the exit test: gives its records, says so and ends at once.
VX_CHILD_ROLE(DebugOutputWriter) {
    for (int i = 0; i < 2000; ++i)
        OutputDebugStringA(("child record " + std::to_string(i)).c_str());
    std::fputs("ending\n", stdout);
    // stdout is buffered when it is a pipe; the parent waits for this word and must get it before
    // the exit work begins.
    std::fflush(stdout);
    // exit runs the handlers and static destructors that _exit would skip, which leaves a chance
    // to write what is still queued.
    std::exit(0);
}

// The system call each thread of process pid is in ("running" when in none).
std::vector<std::string> ThreadCalls(pid_t pid) {
    std::vector<std::string> calls;
    std::error_code ec;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "syscall");
        std::string call;
        // The first word is the system call's number or the word running; the arguments after it
        // are left unread. A file that cannot be read is skipped.
        if (in >> call) calls.push_back(call);
    }
    return calls;
}

// Waits (bounded) until process pid has ended, or one of its threads waits for a file
// lock while another waits on a futex: what its exit does while its records wait for
// the lock.
bool EndsOrWaitsForTheLock(pid_t pid) {
    const std::string flock_call = std::to_string(SYS_flock);
    const std::string futex_call = std::to_string(SYS_futex);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        // The state letter follows the program name in parentheses, and that name may hold
        // parentheses itself, hence the search from the end. Z means ended but not yet waited for;
        // no text at all means the process is gone.
        if (close == std::string::npos || text.compare(close + 1, 3, " Z ") == 0) return true;
        const auto calls = ThreadCalls(pid);
        if (std::count(calls.begin(), calls.end(), flock_call) == 1 &&
            std::count(calls.begin(), calls.end(), futex_call) >= 1)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A process that ends has written every record it gave, even those still waiting for the
// file when it ended; so does a copy made by fork().
TEST_F(DebugOutput, EveryRecordIsWrittenByTheProcessThatEnds) {
    unsetenv("VX_DEBUG_STDERR");
    OutputDebugStringA("parent before the fork");
    plat::flush_debug_output();
    {
        const int held = open(plat::debug_output_path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        vxtest::Spawn spawn = vxtest::child("DebugOutputWriter");
        spawn.pipe_out = true;
        vxtest::Child child(spawn);
        ASSERT_TRUE(child.started());
        EXPECT_TRUE(child.read_until("ending\n", vxtest::kChildBound));
        EXPECT_TRUE(EndsOrWaitsForTheLock(child.pid()));
        flock(held, LOCK_UN);
        close(held);
        ASSERT_EQ(child.wait(), 0);
    }
    {
        // fork() copies only the calling thread. The parent has already used the debugger output,
        // so the copy inherits its state but none of its other threads, and must still write its
        // 500 records before it ends.
        vxtest::Child copy(vxtest::Fork{[] {
            for (int i = 0; i < 500; ++i)
                OutputDebugStringA(("copy record " + std::to_string(i)).c_str());
            return 0;
        }});
        ASSERT_TRUE(copy.started());
        ASSERT_EQ(copy.wait(), 0);
    }
    OutputDebugStringA("parent after the fork");
    std::map<std::string, int> counts;
    std::vector<std::string> parents;
    for (const std::string& line : plat::read_debug_output()) {
        if (line.starts_with("parent")) parents.push_back(line);
        // The line child record 17 counts under child. A parent line has no such word, so find
        // gives npos and the whole line becomes its own key.
        ++counts[line.substr(0, line.find(" record"))];
    }
    EXPECT_EQ(counts["child"], 2000);
    EXPECT_EQ(counts["copy"], 500);
    EXPECT_EQ(parents,
              (std::vector<std::string>{"parent before the fork", "parent after the fork"}));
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
    // Switching between 1 and 0 within one process works only if the setting is looked up again
    // between the calls.
    setenv("VX_DEBUG_STDERR", "0", 1);
    OutputDebugStringA("not on stderr");
    unsetenv("VX_DEBUG_STDERR");
    // Nothing is flushed before standard error is put back, so the copy must be written inside the
    // call itself to land in the capture.
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    EXPECT_EQ(read_text(capture), "Exiting ThreadProc_MonitorLoggingRegistry\nends in a newline\n");
    // The file gets all three records; standard error is an addition to it.
    EXPECT_EQ(plat::read_debug_output().size(), 3u);
}

}  // namespace
