// The loggers built from "vxlog_config.xml", the system-information log and the
// record handed to the plug-ins.
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Logging.h"
#include "ServiceConfig.h"
#include "platform/base.h"
#include "platform/io.h"
#include "platform/registry.h"

namespace fs = std::filesystem;

namespace probe {
// Lives in a named namespace, outside the unnamed one, so that its qualified name is plain
// "probe::Call". NameTheQualifiedFunction makes its own logger the default, calls this and expects
// "probe::Call value 5", so the macro has to reach the default logger and name the function it
// stands in.
void Call() {
    VX_LOG_DEBUG("value {}", 5);
}
}  // namespace probe

namespace {

fs::path FixtureDir() {
    return fs::path(HOST_FIXTURE_DIR) / "logging";
}

// A fresh folder standing in for the program's folder, with the fixture (if any) as
// its "vxlog_config.xml".
fs::path MakeFolder(const char* fixture) {
    // Numbers the folders 1, 2, 3 and so on within the process, so two calls do not share one.
    // That matters because copy_file without options throws when its target exists: with a null
    // fixture the folder has no configuration yet, and the caller may put its own there.
    static int counter = 0;
    fs::path folder = plat::machine_path("logging") / std::to_string(++counter);
    fs::create_directories(folder);
    if (fixture != nullptr) fs::copy_file(FixtureDir() / fixture, folder / "vxlog_config.xml");
    return folder;
}

// Reads the bytes as they are, so that tests can compare line ends exactly. A file that cannot be
// opened gives an empty text, not an error. Lines may still wait in a sink, so callers flush the
// logger or end the sink before they read.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Looks for the text anywhere within a line, so a pattern's prefix does not matter. Tests search
// several times for lines logged earlier and therefore rely on a read leaving the output in place.
// Many of them put the folder's path or number into the text to tell their lines from those of
// other cases.
bool DebugOutputContains(const std::string& text) {
    auto lines = plat::read_debug_output();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

// What one sink should look like, both as the configuration records it and as the logger holds it.
// Debugger sinks have no file, so their sizes are 0 and their file is null, which skips the checks
// on paths.
struct SinkExpect {
    const char* type;
    int level;
    const char* pattern;
    std::size_t maxSize;
    std::size_t maxFiles;
    const char* file;  // relative to the folder; rotating sinks only
};

// One configuration and the logger expected from it. The order of the sinks counts, since the test
// compares them by index.
struct LoggerCase {
    const char* fixture;  // null: no file
    const char* logger;
    // Tells a debugger sink the configuration asked for from one added by default: rows with false
    // still list a debugger sink, of level 3 and with an empty pattern.
    bool debuggerConfigured;
    const char* logFolder;  // relative to the folder
    std::vector<SinkExpect> sinks;
};

// The type names double as a test of the class: a sink whose expected type equals this one must be
// a RotatingFileSink, and one of another type must not be.
constexpr const char* kRotating = "rotating_logger_mt";
constexpr const char* kDebugger = "msvc_sink_mt";

// The first five rows end in the same fallback, a lone debugger sink under the name "msvc_logger".
// Rows with a rotating sink get "file_logger" and list that sink first. Sizes are in bytes: the
// one of "large_size.xml" is 4194304 * 1024 = 4294967296, one more than 32 bits can hold, and the
// ull suffix keeps the product itself from overflowing an int.
const LoggerCase kLoggerCases[] = {
    {nullptr, "msvc_logger", false, "", {{kDebugger, 3, "", 0, 0, nullptr}}},
    {"malformed.xml", "msvc_logger", false, "", {{kDebugger, 3, "", 0, 0, nullptr}}},
    {"no_sinks.xml", "msvc_logger", false, "", {{kDebugger, 3, "", 0, 0, nullptr}}},
    {"unknown_types.xml", "msvc_logger", false, "", {{kDebugger, 3, "", 0, 0, nullptr}}},
    {"too_many_files.xml", "msvc_logger", false, "", {{kDebugger, 3, "", 0, 0, nullptr}}},
    {"rotating_path_only.xml",
     "file_logger",
     false,
     "logs dir",
     {{kRotating, 4, "", 5120, 1, "logs dir/Vellicor.log"}, {kDebugger, 3, "", 0, 0, nullptr}}},
    // '\' separates folders as '/' does.
    {"rotating_backslash_path.xml",
     "file_logger",
     false,
     "logs/daily",
     {{kRotating, 4, "", 5120, 1, "logs/daily/Vellicor.log"}, {kDebugger, 3, "", 0, 0, nullptr}}},
    {"rotating_and_debugger.xml",
     "file_logger",
     true,
     "logs",
     {{kRotating, 1, "%l|%v", 6144, 3, "logs/Vellicor.log"},
      {kDebugger, 2, "dbg:%l:%v", 0, 0, nullptr}}},
    {"limits.xml",
     "file_logger",
     false,
     "",
     {{kRotating, 4, "", 5120, 1, "Vellicor.log"}, {kDebugger, 3, "", 0, 0, nullptr}}},
    {"overrides.xml",
     "file_logger",
     false,
     "",
     {{kRotating, 0, "%v", 16384, 2, "Vellicor.log"}, {kDebugger, 3, "", 0, 0, nullptr}}},
    {"large_size.xml",
     "file_logger",
     false,
     "",
     {{kRotating, 4, "", 4194304ull * 1024, 1, "Vellicor.log"}, {kDebugger, 3, "", 0, 0, nullptr}}},
    {"debugger_only.xml", "msvc_logger", true, "", {{kDebugger, 1, "%v", 0, 0, nullptr}}},
};

// GoogleTest finds this by its name and argument type when it prints a parameter; without it the
// output would be the struct's raw bytes. The null fixture gets words of its own because a null
// char pointer must not be streamed.
void PrintTo(const LoggerCase& c, std::ostream* out) {
    *out << (c.fixture ? c.fixture : "no file");
}

// The parameterized cases run as the suite "Fixtures/LoggerFromFile", so the plain TESTs below can
// use the bare name although they have no fixture class.
class LoggerFromFile : public ::testing::TestWithParam<LoggerCase> {};

// Checks each row twice over: the setups the configuration reports and the sinks the logger really
// has must both match the table, position by position.
TEST_P(LoggerFromFile, BuildsTheSinksOfTheFile) {
    const LoggerCase& c = GetParam();
    fs::path folder = MakeFolder(c.fixture);
    SpdLogConfigurations config(folder.string());

    auto logger = config.GetLogger();
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->name(), c.logger);
    // The logger passes debug lines and above, and the sinks filter further by their own levels.
    // In the row of "overrides.xml" the sink's level is 0 (trace), yet a trace line would still
    // stop at the logger.
    EXPECT_EQ(logger->level(), spdlog::level::debug);
    // With the flush level off, no line causes a flush by its level. That is why the tests flush
    // by hand before they read a file.
    EXPECT_EQ(logger->flush_level(), spdlog::level::off);
    EXPECT_EQ(config.IsDebuggerSinkConfigured(), c.debuggerConfigured);
    // An empty entry means the folder itself. It cannot simply be appended: folder / "" ends in a
    // separator, and such a path does not compare equal to the one without it.
    fs::path logFolder = *c.logFolder != '\0' ? folder / c.logFolder : folder;
    EXPECT_EQ(fs::path(config.GetLogFolder()), logFolder);
    EXPECT_EQ(fs::path(config.GetConfigFilePath()), folder / "vxlog_config.xml");

    const auto& setups = config.GetSinkSetups();
    // Both sizes are asserted, not just expected, because the loop indexes the two lists by the
    // positions of the table.
    ASSERT_EQ(setups.size(), c.sinks.size());
    ASSERT_EQ(logger->sinks().size(), c.sinks.size());
    for (std::size_t i = 0; i < c.sinks.size(); ++i) {
        SCOPED_TRACE(i);
        const SinkExpect& want = c.sinks[i];
        auto& sink = logger->sinks()[i];
        // Null for a sink of another class. The uses of this pointer below are limited to rows
        // that name a file, which are the rotating ones.
        auto* rotating = dynamic_cast<RotatingFileSink*>(sink.get());
        EXPECT_EQ(rotating != nullptr, std::string(want.type) == kRotating);
        EXPECT_EQ(sink->level(), want.level);
        EXPECT_EQ(setups[i].type, want.type);
        EXPECT_EQ(setups[i].level, want.level);
        EXPECT_EQ(setups[i].pattern, want.pattern);
        EXPECT_EQ(setups[i].maxSize, want.maxSize);
        EXPECT_EQ(setups[i].maxFiles, want.maxFiles);
        if (want.file != nullptr) {
            EXPECT_EQ(fs::path(setups[i].path), folder / want.file);
            EXPECT_EQ(fs::path(rotating->filename()), folder / want.file);
            // The test has logged nothing itself by now: building the sink is enough to create the
            // folder and the file.
            EXPECT_TRUE(fs::exists(folder / want.file));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LoggerFromFile, ::testing::ValuesIn(kLoggerCases),
                         [](const auto& info) {
                             // Turns "rotating_path_only.xml" into "rotating_path_only" and the
                             // null fixture into "missing". GoogleTest takes only letters, digits
                             // and underscores here and wants the names of a suite to be unique,
                             // so the text from the first dot on is cut and hyphens are replaced.
                             std::string name = info.param.fixture ? info.param.fixture : "missing";
                             name = name.substr(0, name.find('.'));
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Runs through three ways to end up without a file sink: no file, a file that does not parse, and
// a file whose sink cannot be made because it asks for too many files. In each the reason must
// appear in the debugger output, and a usable logger must remain.
TEST(LoggerFromFile, MissingOrBadFileFallsBackToDebuggerOutputAndSaysSo) {
    struct Case {
        const char* fixture;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, "Could not find valid \"vxlog_config.xml\" file in the path "},
        {"malformed.xml", "Could not find valid \"vxlog_config.xml\" file in the path "},
        {"too_many_files.xml", "max_files arg cannot exceed 200000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture ? c.fixture : "missing");
        fs::path folder = MakeFolder(c.fixture);
        SpdLogConfigurations config(folder.string());
        std::string expected = c.message;
        // These two messages go on with the configuration's path, in the form to_win_path_utf8
        // gives it, and a closing sentence. The third is complete in the table, as it is the
        // library's own text about its limit.
        if (c.fixture == nullptr || std::string(c.fixture) == "malformed.xml")
            expected += plat::to_win_path_utf8(folder / "vxlog_config.xml") +
                        ". File logging will be disabled.";
        EXPECT_TRUE(DebugOutputContains(expected)) << expected;
        EXPECT_FALSE(fs::exists(folder / "Vellicor.log"));

        // Debug and info lines are dropped by the debugger sink (level 3).
        config.GetLogger()->info("info line of {}", folder.string());
        // The folder's path makes the line this case's own, since the debugger output also holds
        // the lines of the cases before. Warn is level 3, the lowest that this sink lets through.
        config.GetLogger()->warn("warn line of {}", folder.string());
        EXPECT_FALSE(DebugOutputContains("info line of " + folder.string()));
        EXPECT_TRUE(DebugOutputContains("warn line of " + folder.string()));
    }
}

// The sink's level here is 4 (error) and its pattern is empty. The info line is therefore dropped,
// and the error line is written as nothing but its line end, which is why the file holds a single
// "\n".
TEST(LoggerFromFile, RotatingSinkWritesBareLinesAtItsLevelAndRotates) {
    fs::path folder = MakeFolder("rotating_path_only.xml");
    SpdLogConfigurations config(folder.string());
    auto logger = config.GetLogger();
    fs::path log = folder / "logs dir" / "Vellicor.log";

    logger->info("dropped");
    logger->error("kept but without pattern");
    logger->flush();
    EXPECT_EQ(ReadFile(log), "\n");

    // Each line is one byte: 6000 of them exceed 5120 bytes once.
    for (int i = 0; i < 6000; ++i) logger->critical("x");
    // The file already held one byte from the error line, so 6001 bytes come in all. A file may
    // reach 5120 bytes exactly; the next byte starts a new one. That leaves 5120 bytes in
    // "Vellicor.1.log" and 881 in "Vellicor.log".
    logger->flush();
    EXPECT_LE(fs::file_size(log), 5120u);
    EXPECT_EQ(fs::file_size(folder / "logs dir" / "Vellicor.1.log"), 5120u);
    EXPECT_FALSE(fs::exists(folder / "logs dir" / "Vellicor.2.log"));
}

// The file sink has level 1 and takes both lines; the debugger sink has level 2 and takes just the
// info line. The differing patterns show that each sink formats for itself.
TEST(LoggerFromFile, PatternsAndLevelsOfEachSink) {
    fs::path folder = MakeFolder("rotating_and_debugger.xml");
    SpdLogConfigurations config(folder.string());
    auto logger = config.GetLogger();

    logger->debug("one");
    logger->info("two");
    logger->flush();
    EXPECT_EQ(ReadFile(folder / "logs" / "Vellicor.log"), "debug|one\ninfo|two\n");
    EXPECT_TRUE(DebugOutputContains("dbg:info:two"));
    EXPECT_FALSE(DebugOutputContains("dbg:debug:one"));
}

// Copies the configuration from VX_BIN_DIR, which must be set, into a fresh folder, so that the
// log path is resolved there and not beside the program. The expected size of 10 * 1024 * 1024 is
// 10485760 bytes.
TEST(LoggerFromFile, TheShippedConfigurationLogsToAFileAndTheDebuggerOutput) {
    const char* bin = std::getenv("VX_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    fs::path folder = MakeFolder(nullptr);
    fs::copy_file(fs::path(bin) / "vxlog_config.xml", folder / "vxlog_config.xml");
    SpdLogConfigurations config(folder.string());
    EXPECT_EQ(config.GetLogger()->name(), "file_logger");
    EXPECT_TRUE(config.IsDebuggerSinkConfigured());
    const auto& sinks = config.GetSinkSetups();
    ASSERT_EQ(sinks.size(), 2u);
    EXPECT_EQ(sinks[0].type, "rotating_logger_mt");
    EXPECT_EQ(fs::path(sinks[0].path), folder / "log" / "Vellicor.log");
    EXPECT_EQ(sinks[0].level, 1);
    EXPECT_EQ(sinks[0].maxSize, 10u * 1024 * 1024);
    EXPECT_EQ(sinks[0].maxFiles, 5u);
    EXPECT_EQ(sinks[1].type, "msvc_sink_mt");
    EXPECT_EQ(sinks[1].level, 3);
}

// A folder whose "vxlog_config.xml" has a file sink of this pattern, large enough not to
// rotate, and a debugger sink of "dbg:" and this pattern.
fs::path FolderWithPattern(const std::string& pattern) {
    // The pattern goes into an XML attribute as it is, so it must not hold a quote, an ampersand
    // or a less-than sign. The file sink takes lines from debug up, the debugger sink from error
    // up: a test that wants its lines in both must log errors.
    fs::path folder = MakeFolder(nullptr);
    // The stream is a temporary: it is destroyed, and the file closed, at the end of this
    // statement, so the configuration is complete on disk when the folder is returned.
    std::ofstream(folder / "vxlog_config.xml")
        << "<log_configuration><sinks><sink type=\"rotating_logger_mt\">"
        << "<property key=\"log_path\" value=\"logs\"/>"
        << "<property key=\"log_pattern\" value=\"" << pattern << "\"/>"
        << "<property key=\"max_file_size\" value=\"65536\"/>"
        << "<property key=\"log_level\" value=\"1\"/></sink>"
        << "<sink type=\"msvc_sink_mt\"><property key=\"log_pattern\" value=\"dbg:" << pattern
        << "\"/><property key=\"log_level\" value=\"4\"/></sink></sinks></log_configuration>";
    return folder;
}

// The line end of the last line adds no empty entry, while empty lines in between are kept. A last
// line without its end is returned too, so a torn end shows as a wrong line rather than going
// unseen.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Threads format their lines apart: every line comes whole, with its own thread's id,
// and each thread's lines in the order it logged them.
TEST(SinkLines, LinesOfManyThreadsComeWholeWithTheirOwnThreadAndInOrder) {
    fs::path folder = FolderWithPattern("%t|%l|%v");
    SpdLogConfigurations config(folder.string());
    auto logger = config.GetLogger();
    constexpr int kThreads = 8, kLines = 400;
    std::latch start(kThreads);  // all of them log at once
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The thread puts its own id into the text, and the pattern's %t puts the sink's idea
            // of it in front. A line formatted with another thread's id would show as two
            // different numbers.
            const long id = static_cast<long>(::gettid());
            start.arrive_and_wait();
            for (int i = 0; i < kLines; ++i)
                logger->info("{} {} {} {}", id, t, i,
                             std::string(static_cast<std::size_t>(i % 97), 'x'));
        });
    }
    for (auto& thread : threads) thread.join();
    logger->flush();

    // The number expected next from each thread. A lost, doubled or swapped line breaks the
    // sequence of its thread, while the threads may mix freely among themselves.
    std::vector<int> next(kThreads, 0);
    std::size_t count = 0;
    for (const std::string& line : Lines(ReadFile(folder / "logs" / "Vellicor.log"))) {
        SCOPED_TRACE(line);
        long threadId = 0, id = 0;
        int t = -1, i = -1;
        char level[8] = {};
        // The width 7 leaves room for the terminating null in the 8 characters of level. Five
        // fields must be read; the run of x after them, 0 to 96 long, is there to vary the line's
        // length.
        ASSERT_EQ(std::sscanf(line.c_str(), "%ld|%7[a-z]|%ld %d %d", &threadId, level, &id, &t, &i),
                  5);
        EXPECT_EQ(threadId, id);
        EXPECT_STREQ(level, "info");
        // Asserted because t comes from the file's text and is the index into next on the
        // following line.
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);
        ++count;
    }
    EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

// A pattern set after a thread has logged is the one its next line has, in both sinks.
TEST(SinkLines, ANewPatternReachesAThreadThatLoggedBefore) {
    // Logs from this thread and from a new one before and after the change. The thread that has
    // already logged is the one that could still hold a formatter of the old pattern.
    fs::path folder = FolderWithPattern("old|%v");
    SpdLogConfigurations config(folder.string());
    auto logger = config.GetLogger();
    const std::string mark = folder.filename().string();
    // Uses the error level because the debugger sink of this folder takes nothing lower. The new
    // thread is joined at once, which fixes the order of the two lines and makes an exact
    // comparison of the file possible.
    auto logBoth = [&](const char* text) {
        logger->error("{} {}", text, mark);
        std::thread([&] { logger->error("{} {} elsewhere", text, mark); }).join();
    };
    logBoth("first");
    // Replaces the whole pattern of both sinks, so the debugger sink loses its "dbg:" prefix as
    // well. This is why the later check looks for "new|second" without it.
    for (auto& sink : logger->sinks()) SetLogPattern(*sink, "new|%v");
    logBoth("second");
    logger->flush();
    EXPECT_EQ(ReadFile(folder / "logs" / "Vellicor.log"),
              "old|first " + mark + "\nold|first " + mark + " elsewhere\nnew|second " + mark +
                  "\nnew|second " + mark + " elsewhere\n");
    EXPECT_TRUE(DebugOutputContains("dbg:old|first " + mark));
    EXPECT_TRUE(DebugOutputContains("new|second " + mark + " elsewhere"));
    EXPECT_FALSE(DebugOutputContains("old|second " + mark));
}

// A line logged by an object of a thread that ends after the thread's other objects
// are gone is still written.
TEST(SinkLines, ALineLoggedAtTheEndOfItsThreadIsWritten) {
    // Thread-local objects are destroyed in the reverse of the order they were made in. The object
    // below is made first, so its destructor logs when whatever the first line set up for this
    // thread has already been destroyed.
    fs::path folder = FolderWithPattern("%l|%v");
    SpdLogConfigurations config(folder.string());
    auto logger = config.GetLogger();
    struct LogsAtItsEnd {
        spdlog::logger* logger = nullptr;
        ~LogsAtItsEnd() {
            if (logger != nullptr) logger->warn("at the thread's end");
        }
    };
    std::thread([&] {
        // Made before the thread's first line, so gone after what that line made.
        thread_local LogsAtItsEnd last;
        // A plain pointer that owns nothing. It stays valid because the thread is joined while the
        // test still holds the logger, and the destructor runs before that join returns.
        last.logger = logger.get();
        logger->info("first");
    }).join();
    logger->flush();
    EXPECT_EQ(ReadFile(folder / "logs" / "Vellicor.log"),
              "info|first\nwarning|at the thread's end\n");
}

// The file sink's thread writes the lines in batches: those still waiting when the sink is
// destroyed are written too.
TEST(SinkLines, TheLinesOfTheBatchAtTheSinksEndAreWritten) {
    const fs::path log = MakeFolder(nullptr) / "sink.log";
    constexpr int kLines = 1000;
    {
        // The limit of 64u << 20 is 67108864 bytes, far more than 1000 short lines need, so no
        // rotation splits them. The sink has two owners, this pointer and the logger; both go at
        // the end of the block, and the file is read only after that, with no flush in between.
        auto sink = std::make_shared<RotatingFileSink>(log.string(), 64u << 20, 2);
        sink->set_pattern("%v");
        spdlog::logger logger("batched", sink);
        for (int i = 0; i < kLines; ++i) logger.info("line {}", i);
    }
    const std::vector<std::string> lines = Lines(ReadFile(log));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(lines[i], "line " + std::to_string(i));
}

// A line of the file sink's batch is what the library's formatter makes of it as logged (its
// time, thread, level, source, logger name and text), also when the texts it named are gone
// before the batch is written (a plug-in unloaded, a logger destroyed).
TEST(SinkLines, ABatchedLineIsFormattedAsLoggedAfterItsTextsAreGone) {
    // Has the library format the same message at once and compares this with what the sink writes
    // later. Time, thread and process are in the pattern, so a line formatted from the state at
    // writing time could differ.
    const std::string pattern = "[%d-%m-%Y] [%H:%M:%S:%e] [T%t] [P%P] [%n] [%l] [%s:%#] [%!] %v";
    const fs::path log = MakeFolder(nullptr) / "sink.log";
    auto sink = std::make_shared<RotatingFileSink>(log.string(), 64u << 20, 2);
    SetLogPattern(*sink, pattern);
    struct Case {
        const char* file;
        int line;
        const char* function;
        const char* logger;
        spdlog::level::level_enum level;
        const char* text;
    };
    const Case cases[] = {
        {"/src/Quenby/Scanner.cpp", 12, "CScanner::ReadLoop", "vx", spdlog::level::debug, "one"},
        {"EventHandler.cpp", 7, "", "", spdlog::level::err, "two {} braces"},
        {"", 0, "", "other", spdlog::level::critical, ""},
        {"a/b/c.cpp", 99999, "f", "vx", spdlog::level::info, "line\nwith a line end"},
    };
    std::string expected;
    for (const Case& c : cases) {
        // The texts the line names, overwritten once it is logged.
        std::string file = c.file, function = c.function, logger = c.logger, text = c.text;
        // The message copies none of its texts: it holds views of the logger name and the text and
        // bare pointers to the file and function names. One message serves both formatters, so
        // both see the same time.
        spdlog::details::log_msg msg(spdlog::source_loc{file.c_str(), c.line, function.c_str()},
                                     logger, c.level, text);
        // Not the id of the running thread, so the test fails if the sink asks for the current
        // thread instead of taking the id from the message.
        msg.thread_id = 4242;
        spdlog::pattern_formatter library(pattern);
        spdlog::memory_buf_t line;
        library.format(msg, line);
        expected.append(line.data(), line.size());
        sink->log(msg);
        for (std::string* gone : {&file, &function, &logger, &text})
            std::fill(gone->begin(), gone->end(), '#');
    }
    // By now the strings have been overwritten with '#' and destroyed at the end of their loop
    // pass. If the batch had kept pointers instead of copies, the lines written here would show
    // it.
    sink->flush();
    EXPECT_EQ(ReadFile(log), expected);
}

// A batch is written in runs of lines: each file gets the lines, and the files rotate at
// the lines, that the library's sink gives them line by line. Lines of many lengths, some
// longer than a file may be, into a file that holds something already and one that is new.
TEST(SinkLines, BatchedLinesRotateAsTheLibrarysSinkDoesLineByLine) {
    constexpr std::size_t kMax = 1000, kFiles = 100;  // every file is kept
    for (const bool started : {false, true}) {
        SCOPED_TRACE(started ? "a file that holds lines" : "a new file");
        const fs::path ours = MakeFolder(nullptr), theirs = MakeFolder(nullptr);
        // Puts 701 bytes into both files beforehand. With a limit of 1000 that leaves room for 299
        // more, so the first rotation depends on the sink counting what the file already holds.
        if (started) {
            for (const fs::path& folder : {ours, theirs})
                std::ofstream(folder / "sink.log") << std::string(700, 'o') << '\n';
        }
        auto batched =
            std::make_shared<RotatingFileSink>((ours / "sink.log").string(), kMax, kFiles);
        auto library = std::make_shared<spdlog::sinks::rotating_file_sink_st>(
            (theirs / "sink.log").string(), kMax, kFiles);
        batched->set_pattern("%v");
        library->set_pattern("%v");
        // One logger feeds both sinks, so each gets the same messages in the same order and any
        // difference comes from the writing.
        spdlog::logger logger("runs", {batched, library});
        // A small generator with a fixed start, so the lengths look irregular but are the same on
        // every run. The arithmetic is unsigned, where wrapping around is defined.
        unsigned seed = 7;
        for (int i = 0; i < 400; ++i) {
            seed = seed * 1103515245u + 12345u;
            const std::size_t length = i % 97 == 5 ? kMax + 30 : (seed >> 16) % 300;
            logger.info("{:04d}{}", i, std::string(length, static_cast<char>('a' + i % 26)));
            if (i % 150 == 149) logger.flush();  // batches of several sizes
        }
        logger.flush();
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(theirs)) {
            const fs::path name = entry.path().filename();
            SCOPED_TRACE(name.string());
            // A file missing on our side reads as empty and so differs from the library's, which
            // makes a check of the names unnecessary in this direction.
            EXPECT_EQ(ReadFile(ours / name), ReadFile(theirs / name));
            ++files;
        }
        // Guards the test itself: there must have been many rotations, and fewer files than the
        // limit, so that none was dropped as the oldest and left out of the comparison.
        EXPECT_GT(files, 40u);
        EXPECT_LT(files, kFiles);
    }
}

// A file that writes what it is handed into a text of its own, and whose writes wait
// while it is shut.
class GatedFile final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Shared by the test and the thread that writes, with its fields guarded by lock while both
    // run. The file keeps just a reference, so a test declares its gate before the sink and
    // thereby destroys it after.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool open = true;
        int waiting = 0;  // writes that found it shut
        std::string text;
    };
    explicit GatedFile(Gate& gate) : m_gate(gate) {}

private:
    // Counts itself as waiting before it sleeps and wakes whoever waits for that, so a test can
    // know that a write is truly held up. The wait releases the gate's lock, which the test needs
    // in order to open the gate. The payload is appended with nothing added: the tests expect line
    // ends in it, so it arrives already formatted.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::unique_lock lock(m_gate.lock);
        if (!m_gate.open) {
            ++m_gate.waiting;
            m_gate.changed.notify_all();
            m_gate.changed.wait(lock, [&] { return m_gate.open; });
        }
        m_gate.text.append(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
    Gate& m_gate;
};

// How long a test waits for another thread before it fails, so that a lost wake-up or a blocked
// logger ends in a failure and not in a hang.
constexpr auto kBound = std::chrono::seconds(60);

// Lines of several threads that log one after another, each when the one before it has
// logged, are in the file in that order.
TEST(SinkLines, LinesKeepTheOrderInWhichTheirThreadsLoggedThem) {
    const fs::path log = MakeFolder(nullptr) / "sink.log";
    auto sink = std::make_shared<RotatingFileSink>(log.string(), 64u << 20, 2);
    sink->set_pattern("%v");
    spdlog::logger logger("turns", sink);
    constexpr int kThreads = 4, kLines = 4000;
    std::mutex lock;
    std::condition_variable turned;
    int next = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Thread t takes the lines t, t + 4, t + 8 and so on, 1000 each, so two neighbouring
            // lines come from different threads. Order kept merely within a thread would not be
            // enough to pass.
            for (int i = t; i < kLines; i += kThreads) {
                // Held across the logging call: the next thread cannot start its line until this
                // one has been handed to the sink, which is what makes the order well defined.
                std::unique_lock turn(lock);
                ASSERT_TRUE(turned.wait_for(turn, kBound, [&] { return next == i; }));
                logger.info("{:05d} {}", i, std::string(static_cast<std::size_t>(i % 53), 'x'));
                ++next;
                // Wakes all waiting threads because just one of them has the next number. Waking a
                // single one could pick a thread whose turn it is not, and the others would sleep
                // on.
                turned.notify_all();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    logger.flush();
    const std::vector<std::string> lines = Lines(ReadFile(log));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i) {
        // Five digits and the terminating null need 6 of the 8 characters.
        char head[8];
        std::snprintf(head, sizeof head, "%05d", i);
        ASSERT_EQ(lines[static_cast<std::size_t>(i)],
                  head + (" " + std::string(static_cast<std::size_t>(i % 53), 'x')));
    }
}

// Every line that many threads log is in the file once the sink has ended, in each
// thread's order, with no flush before.
TEST(SinkLines, EveryLineOfManyThreadsIsInTheFileAtTheSinksEnd) {
    const fs::path log = MakeFolder(nullptr) / "sink.log";
    constexpr int kThreads = 8, kLines = 5000;  // some 2.4 MB: within the ring
    {
        auto sink = std::make_shared<RotatingFileSink>(log.string(), 64u << 20, 2);
        sink->set_pattern("%v");
        spdlog::logger logger("ends", sink);
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < kLines; ++i)
                    logger.info("{} {} {}", t, i,
                                std::string(static_cast<std::size_t>(i % 89), 'y'));
            });
        }
        for (auto& thread : threads) thread.join();
    }
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : Lines(ReadFile(log))) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(i, next[static_cast<std::size_t>(t)]++) << line;
    }
    // The loop above finds gaps and swaps but cannot see a missing tail. Reaching kLines for each
    // thread proves that its last lines were written as well.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], kLines);
}

// Lines longer than the ring holds well keep their place among the short ones.
TEST(SinkLines, LongLinesKeepTheirPlace) {
    // Left open, so no write is held up here and the test is about order and completeness alone.
    GatedFile::Gate gate;
    auto sink =
        std::make_shared<RotatingFileSink>(std::make_unique<GatedFile>(gate), 64u << 20, 64u << 10);
    sink->set_pattern("%v");
    spdlog::logger logger("long", sink);
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        const std::size_t length = i % 7 == 3 ? (20u << 10) + static_cast<std::size_t>(i) : 40;
        const std::string line = fmt::format("{:03d}{}", i, std::string(length, 'a' + i % 26));
        logger.info("{}", line);
        expected += line + "\n";
    }
    logger.flush();
    // The text is written by the sink's side under this lock, so the test takes it too before it
    // reads.
    std::lock_guard lock(gate.lock);
    EXPECT_EQ(gate.text, expected);
}

// While the file takes no line, a logging thread goes on: its lines wait in the ring, and
// those that find it full are counted and the count written in their place. Once the file
// takes lines again, so does the sink.
TEST(SinkLines, ASlowFileHoldsUpNoLoggingThreadAndTheLinesItLosesAreCounted) {
    GatedFile::Gate gate;
    // Shut before the sink exists, so even the first write is held up.
    gate.open = false;
    auto sink =
        std::make_shared<RotatingFileSink>(std::make_unique<GatedFile>(gate), 64u << 20, 64u << 10);
    sink->set_pattern("%v");
    spdlog::logger logger("slow", sink);
    // Seven digits, 92 letters and the line end make 100 bytes a line, which keeps the sums easy:
    // 5000 lines are 500000 bytes against a ring of 65536.
    const std::string filler(92, 'z');
    constexpr int kLines = 5000;  // 500 KB, several times the ring
    int logged = 0;
    // Logs on a thread of its own so that a logger that blocks shows as a wait that runs out. The
    // counter needs no lock, as the test does not touch it until the future has handed back its
    // result.
    auto logging = std::async(std::launch::async, [&] {
        // 400 lines are 40000 bytes and fit into the ring, so they are not lost while the sink's
        // thread is still waking up. The flood follows once that thread is known to be stuck in
        // the write.
        for (; logged < 400; ++logged) logger.info("{:07d}{}", logged, filler);
        // The sink's thread has woken and waits in the file's write.
        std::unique_lock lock(gate.lock);
        if (!gate.changed.wait_for(lock, kBound, [&] { return gate.waiting > 0; })) return false;
        lock.unlock();
        for (; logged < kLines; ++logged) logger.info("{:07d}{}", logged, filler);
        return true;
    });
    // The result is only noted here and asserted after the gate is open. Returning from the test
    // with the gate shut would hang, because the future of std::async waits for its thread when
    // destroyed and the sink's thread could not finish.
    const bool ended = logging.wait_for(kBound) == std::future_status::ready;
    {
        std::lock_guard lock(gate.lock);
        gate.open = true;
    }
    gate.changed.notify_all();
    ASSERT_TRUE(ended) << "a logging thread waited for the file";
    ASSERT_TRUE(logging.get());
    logger.flush();
    // Line number 5000, logged after the flush has emptied the ring. It must arrive, which shows
    // that the sink accepts lines again; logged is 5001 from here on.
    logger.info("{:07d}{}", logged++, filler);
    logger.flush();

    std::lock_guard lock(gate.lock);
    const std::vector<std::string> lines = Lines(gate.text);
    int previous = -1;
    long kept = 0, lost = 0, notes = 0;
    for (const std::string& line : lines) {
        long count = 0;
        // The sscanf alone does not decide: it returns 1 as soon as it has read a number, which an
        // ordinary line such as "0000012zzz" also starts with. So the whole note is rebuilt from
        // the count and compared.
        if (std::sscanf(line.c_str(), "%ld log lines were not written", &count) == 1 &&
            line == std::to_string(count) +
                        " log lines were not written: the log file took them more slowly than "
                        "they came") {
            lost += count;
            ++notes;
            continue;
        }
        ASSERT_EQ(line.size(), 7 + filler.size()) << line;
        const int number = std::stoi(line.substr(0, 7));
        // Greater, not greater by one: lost lines leave gaps in the numbers, but the lines that
        // were kept must not change places.
        ASSERT_GT(number, previous) << line;  // in their order
        previous = number;
        ++kept;
    }
    EXPECT_GE(notes, 1);
    EXPECT_GT(lost, 0);
    // Adds up to 5001: a line is either in the file or in the count of a note, so none may vanish
    // silently or be counted twice.
    EXPECT_EQ(kept + lost, logged);
    EXPECT_EQ(previous, logged - 1);  // the line after the file took lines again
}

TEST(LoggingManager, MakesTheBuiltLoggerTheDefaultAndHandsItOut) {
    fs::path folder = MakeFolder("rotating_and_debugger.xml");
    LoggingManager manager;
    EXPECT_EQ(manager.InitializeLogging(folder.string()), 0);
    auto logger = manager.GetConfigurations()->GetLogger();
    EXPECT_EQ(spdlog::default_logger(), logger);
    EXPECT_EQ(fs::path(manager.GetLogFolder()), folder / "logs");

    // The difference in owners shows that the record shares ownership of the logger while it lives
    // and gives it back at the end of the block. It is measured against a starting value because
    // the manager and the library hold the logger as well.
    long before = logger.use_count();
    {
        LoggingConfiguration config = GetLoggingConfiguration();
        EXPECT_EQ(config.byReserved, 0);
        EXPECT_EQ(config.pLogger, logger);
        EXPECT_EQ(logger.use_count(), before + 1);
        // The record's bytes: logger object at 8, its control block at 16.
        const auto* bytes = reinterpret_cast<const unsigned char*>(&config);
        // Checks the record's layout and not just its members, since a reader of its bytes depends
        // on the offsets. A change to the fields before the logger that moves it from byte 8 fails
        // here.
        spdlog::logger* object = nullptr;
        std::memcpy(&object, bytes + 8, sizeof object);
        EXPECT_EQ(object, logger.get());
    }
    EXPECT_EQ(logger.use_count(), before);

    VX_LOG_INFO("through the {}", "macro");
    logger->flush();
    EXPECT_NE(ReadFile(folder / "logs" / "Vellicor.log").find("info|through the macro"),
              std::string::npos);
}

// The steps build on each other: each starts from the value and the flag the one before left, and
// the first needs the key to be absent. The flag is compared only after ReadEngDbgStrRegistry,
// which brings it up to date.
TEST(LoggingManager, EngineeringDebugFlagFollowsTheRegistry) {
    struct Step {
        bool createKey;
        DWORD type;
        std::vector<BYTE> data;  // empty: no value
        uint8_t flag;
    };
    const DWORD one = 1, zero = 0, seven = 7;
    // Gives the value's four bytes in the machine's own order, as a DWORD is stored in the
    // registry.
    auto bytes = [](DWORD v) {
        std::vector<BYTE> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    const Step steps[] = {
        {false, 0, {}, 0},                       // no key: unchanged (0 at start)
        {true, REG_DWORD, bytes(one), 1},        // on
        {true, REG_DWORD, bytes(seven), 1},      // any non-zero
        {true, REG_DWORD, bytes(zero), 0},       // off
        {true, REG_DWORD, bytes(one), 1},        //
        {true, 0, {}, 0},                        // value gone: 0
        {true, REG_DWORD, bytes(one), 1},        //
        {true, REG_BINARY, {1, 0, 0, 0, 0}, 0},  // does not fit 4 bytes: 0
    };
    int index = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(index++);
        // A step without a key leaves the registry alone. In the others the call creates the key
        // the first time and opens the existing one after that.
        if (s.createKey) {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            if (s.data.empty()) {
                RegDeleteValueW(key, u"EngDbgStr");
            } else {
                ASSERT_EQ(RegSetValueExW(key, u"EngDbgStr", 0, s.type, s.data.data(),
                                         static_cast<DWORD>(s.data.size())),
                          ERROR_SUCCESS);
            }
            RegCloseKey(key);
        }
        ReadEngDbgStrRegistry();
        EXPECT_EQ(GetEngDbgFlag(), s.flag);
        // The record carries the same flag, read afresh on each call, so a record fetched earlier
        // would not follow a later change.
        EXPECT_EQ(GetLoggingConfiguration().byEngDbgFlag, s.flag);
    }
    // With the key gone the flag keeps its last value.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    // The last step left the flag at 0. It is raised to 1 first, because otherwise a flag that is
    // kept and one that is reset could not be told apart once the key is gone.
    ASSERT_EQ(RegSetValueExW(key, u"EngDbgStr", 0, REG_DWORD, bytes(one).data(), 4), ERROR_SUCCESS);
    RegCloseKey(key);
    ReadEngDbgStrRegistry();
    ASSERT_EQ(GetEngDbgFlag(), 1);
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo"), ERROR_SUCCESS);
    ReadEngDbgStrRegistry();
    EXPECT_EQ(GetEngDbgFlag(), 1);

    // The flag is the process's: off again for the next case, the key gone.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Deleting the key would not do, as the checks above have just shown: the flag would stay at
    // 1. So a 0 is written and read before the key goes.
    ASSERT_EQ(RegSetValueExW(key, u"EngDbgStr", 0, REG_DWORD, bytes(zero).data(), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ReadEngDbgStrRegistry();
    EXPECT_EQ(GetEngDbgFlag(), 0);
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo"), ERROR_SUCCESS);
}

TEST(SystemInfoLog, WritesTheBlockAfreshOnEachStart) {
    fs::path folder = MakeFolder(nullptr);
    fs::path file = folder / "VellicorSystemInfo.log";
    {
        // Text from before, without the usual prefix. If the new log were appended to it, the
        // search for "] [info] " below would fail on this first line.
        std::ofstream old(file);
        old << "an earlier start\n";
    }
    {
        // The block ends the log before its file is read, so what it still held back is written by
        // then.
        SystemInfoLog log(folder.string());
        EXPECT_EQ(fs::path(log.GetFilePath()), file);
        // Found by name, so the logger must have been registered with the library while the log
        // lives.
        EXPECT_EQ(spdlog::get("sys_info_logger")->level(), spdlog::level::debug);
        log.WriteSystemInformation("1.2.3", "Debian GNU/Linux 12", "6.1.0", "x64", 8);
    }
    std::istringstream text(ReadFile(file));
    std::vector<std::string> messages;
    for (std::string line; std::getline(text, line);) {
        // "[dd-mm-yyyy] [hh:mm:ss:mmm] [Tn] [Pn] [info] message"
        std::size_t at = line.find("] [info] ");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(line[0], '[');
        EXPECT_NE(line.find("] [P" + std::to_string(getpid()) + "] "), std::string::npos);
        // Skips the 9 characters of "] [info] ", which leaves the message with its leading tabs.
        messages.push_back(line.substr(at + 9));
    }
    const std::string rule(104, '=');
    const std::vector<std::string> expected = {
        rule,
        "\t\t\t\t\t\t\t\tSystem Information\t\t\t\t",
        rule,
        "\t\t\tVellicor Version \t\t:1.2.3",
        "\t\t\tOperating System Name \t\t:Debian GNU/Linux 12",
        "\t\t\tOperating System Build Id \t:6.1.0",
        "\t\t\tProcessor Architecture \t\t:x64",
        "\t\t\tNumber of Processors \t\t:8",
        rule,
    };
    EXPECT_EQ(messages, expected);
}

// A sink given a pattern formats each line as the library's own formatter does.
TEST(LogPattern, FormatsAsTheLibraryDoes) {
    // The rows try the process id with a width, aligned left and centred, and cut to two
    // characters. "%%P%P" is a literal "%P" followed by the id, and in "%!P%v" the flag is %!, the
    // function's name, so the P after it is plain text: "fPtext".
    const char* patterns[] = {"%P",   "[P%P] %v", "%8P",   "%-8P",       "%=8P",
                              "%2!P", "%P %t %v", "%%P%P", "[%l] %v %P", "%!P%v"};
    const auto message = spdlog::details::log_msg(spdlog::source_loc{"file.cpp", 7, "f"}, "logger",
                                                  spdlog::level::info, "text");
    for (const char* pattern : patterns) {
        SCOPED_TRACE(pattern);
        spdlog::pattern_formatter library(pattern);
        spdlog::memory_buf_t expected;
        library.format(message, expected);
        // Formats with the formatter the base class holds, which is the one SetLogPattern
        // replaces, and keeps the result instead of writing it. The size is taken from the buffer
        // because its text has no terminating null.
        struct Capture final : spdlog::sinks::base_sink<std::mutex> {
            std::string line;
            void sink_it_(const spdlog::details::log_msg& m) override {
                spdlog::memory_buf_t out;
                formatter_->format(m, out);
                line.assign(out.data(), out.size());
            }
            void flush_() override {}
        } capture;
        SetLogPattern(capture, pattern);
        capture.log(message);
        EXPECT_EQ(capture.line, std::string(expected.data(), expected.size()));
    }
}

// A pattern of plain flags is made without the library's formatter, line for line as the
// library makes it: each flag, the literal text, the time of each line (also across seconds,
// days and back), a line with no source; the copy a thread keeps formats as the original.
TEST(LogPattern, PlainPatternsFormatAsTheLibraryDoes) {
    // Includes patterns with no flag, with nothing at all and with flags directly side by side,
    // where a slip in splitting text from flags would show.
    const char* patterns[] = {
        "[%d-%m-%Y] [%H:%M:%S:%e] [T%t] [P%P] [%l] [%s:%#] [%!] %v",
        "[%H:%M:%S:%e] [T%t] [%l] %v",
        "%n|%l|%v",
        "%%%v%% 100%%",
        "%s%#%!",
        "%e%Y%m%d",
        "%v",
        "",
        "plain text",
    };
    struct Case {
        const char* file;
        int line;
        const char* function;
        spdlog::level::level_enum level;
        const char* text;
        int64_t ms;  // since the epoch
        std::size_t thread;
    };
    // The times are chosen against a formatter that keeps its date and time text from line to
    // line. The first two share a second, the third begins the next one, the fifth goes back by
    // 112996 milliseconds, and the sixth is exactly 86400 seconds after the first one's second.
    // "dir/" has no file name after its slash.
    const Case cases[] = {
        {"/src/Quenby/Scanner.cpp", 12, "CScanner::ReadLoop", spdlog::level::debug, "one",
         1798536512123, 4242},
        {"EventHandler.cpp", 7, "", spdlog::level::err, "two {} braces", 1798536512999, 1},
        {"", 0, "", spdlog::level::critical, "", 1798536513000, 77},
        {"a/b/c.cpp", 99999, "f", spdlog::level::info, "line\nwith a line end", 1798536513001,
         123456789},
        {"x.cpp", 1, "g", spdlog::level::warn, "back in time", 1798536400005, 9},
        {"dir/", 3, "h", spdlog::level::trace, "next day", 1798622912000, 10},
        {"y.cpp", 5, "k", spdlog::level::off, "off", 1798622912001, 0},
    };
    for (const char* pattern : patterns) {
        SCOPED_TRACE(pattern);
        spdlog::pattern_formatter library(pattern);
        const std::unique_ptr<spdlog::formatter> plain = MakeLogFormatter(pattern);
        // Copied before the original has formatted a line. Both then get the same lines in the
        // same order, so whatever they keep between lines has to develop alike.
        const std::unique_ptr<spdlog::formatter> copy = plain->clone();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            spdlog::details::log_msg msg(spdlog::source_loc{c.file, c.line, c.function}, "vx",
                                         c.level, c.text);
            // Replaces the time of construction, which would otherwise put all lines at nearly the
            // same moment.
            msg.time = spdlog::log_clock::time_point(std::chrono::milliseconds(c.ms));
            msg.thread_id = c.thread;
            spdlog::memory_buf_t expected, made, copied;
            library.format(msg, expected);
            plain->format(msg, made);
            copy->format(msg, copied);
            const std::string want(expected.data(), expected.size());
            EXPECT_EQ(std::string(made.data(), made.size()), want);
            EXPECT_EQ(std::string(copied.data(), copied.size()), want);
        }
    }
}

TEST(LogCalls, NameTheQualifiedFunction) {
    // The name is what stands between the return type and the parameters. Blanks inside angle
    // brackets do not separate: of "std::vector<int, std::allocator<int> > make<A, B>(int)" the
    // part "make<A, B>" remains, and a text with neither blank nor parenthesis is returned whole.
    const std::pair<const char*, const char*> cases[] = {
        {"int CVellicorModule::Run(int)", "CVellicorModule::Run"},
        {"CVellicorModule::CVellicorModule()", "CVellicorModule::CVellicorModule"},
        {"static void CVellicorModule::ServiceMain(DWORD, LPWSTR*)",
         "CVellicorModule::ServiceMain"},
        {"void ns::f(T) [with T = std::pair<int, int>]", "ns::f"},
        {"std::vector<int, std::allocator<int> > make<A, B>(int)", "make<A, B>"},
        {"main", "main"},
    };
    for (const auto& [pretty, name] : cases) EXPECT_EQ(vxlog::function_name(pretty), name);
    // Made when the module is built, terminated.
    static constexpr vxlog::FunctionName made("static void probe::Call(int)");
    // Compared as a C string, so this also checks the terminating null.
    EXPECT_STREQ(made.text, "probe::Call");

    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%! %v");
    auto logger = std::make_shared<spdlog::logger>("calls", sink);
    // Needed because a new logger starts at info, and the line of probe::Call is a debug line.
    logger->set_level(spdlog::level::debug);
    // The default logger belongs to the whole process. The earlier one is put back before the
    // checks, so that later cases do not log into a stream that ends with this test.
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(logger);
    probe::Call();
    spdlog::set_default_logger(previous);
    EXPECT_EQ(out.str(), "probe::Call value 5\n");
}

}  // namespace
