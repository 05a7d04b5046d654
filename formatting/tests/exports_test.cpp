// The four exports as a host uses them: assign, replace, remove, look up and run, from
// C++ and from C, and assignments racing with runs on other threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "ExportsHarness.h"
#include "platform/combase.h"
#include "platform/comchannel.h"

extern "C" {
bool c_assign(const GUID* id, WCHAR* text);
bool c_is_registered(const GUID* id);
LONG c_execute(const GUID* id, BYTE* data, LONG* length, ULONGLONG* reserved);
void c_clear_transmit_object(void);
}

namespace fenwick::test {
namespace {

TEST(Exports, AssignReplaceRemoveAndLookUp) {
    const GUID a = MakeGuid(1);
    const GUID b = MakeGuid(2);
    EXPECT_FALSE(Vosk_IsRegistered(&a));
    EXPECT_EQ(Execute(a, "abc"), (Outcome{"abc", FORMAT_STATUS_NO_PROGRAM}));

    const auto events = ReadEvents().size();
    EXPECT_FALSE(Vosk_AssignScript(&a, nullptr));
    EXPECT_FALSE(Vosk_AssignScript(nullptr, std::u16string(u"x").data()));
    EXPECT_FALSE(Assign(a, u""));            // nothing to remove
    EXPECT_EQ(ReadEvents().size(), events);  // no compile, no entry

    ASSERT_TRUE(Assign(a, ActionRule({"APPEND('1')"})));
    ASSERT_TRUE(Assign(b, ActionRule({"APPEND('2')"})));
    EXPECT_EQ(ReadEvents().size(), events + 2);
    EXPECT_TRUE(Vosk_IsRegistered(&a));
    EXPECT_EQ(Execute(a, "x"), (Outcome{"x1", 1}));
    EXPECT_EQ(Execute(b, "x"), (Outcome{"x2", 1}));

    ASSERT_TRUE(Assign(a, ActionRule({"PREPEND('3')"})));  // replaces
    EXPECT_EQ(Execute(a, "x"), (Outcome{"3x", 1}));

    EXPECT_TRUE(Assign(a, u""));
    EXPECT_FALSE(Vosk_IsRegistered(&a));
    EXPECT_EQ(Execute(a, "x"), (Outcome{"x", FORMAT_STATUS_NO_PROGRAM}));
    EXPECT_EQ(Execute(b, "x"), (Outcome{"x2", 1}));

    // GUIDs that differ only in their last byte are two keys.
    GUID c = b;
    c.Data4[7] ^= 1;
    EXPECT_FALSE(Vosk_IsRegistered(&c));
    EXPECT_FALSE(Vosk_IsRegistered(nullptr));

    // Invalid data: no program runs, nothing is written.
    const FormatResult r = Vosk_Execute(&b, nullptr, 3, 0, 0);
    EXPECT_EQ(r.status, FORMAT_STATUS_NOT_FORMATTED);
    BYTE byte = 'q';
    EXPECT_EQ(Vosk_Execute(&b, &byte, -1, 0, 0).status, FORMAT_STATUS_NOT_FORMATTED);
    EXPECT_EQ(Vosk_Execute(nullptr, &byte, 1, 0, 0).status, FORMAT_STATUS_NO_PROGRAM);
    EXPECT_EQ(byte, 'q');
}

TEST(Exports, ScriptFilesAreReadOnlyWhenTheyAreSaneRegularFiles) {
    const GUID id = MakeGuid(3);
    const auto dir = plat::machine_path("tarn");
    const auto file = dir / "suffix.tarn";
    {
        std::ofstream out(file, std::ios::binary);
        // A file is not entity-decoded: &lt; stays four bytes.
        out << "BEGIN_RULE\r\nBEGIN_ACTION\r\nAPPEND('&lt;\xE9')\r\nEND_ACTION\r\nEND_RULE\r\n";
    }
    ASSERT_TRUE(Assign(id, U16(file.string())));
    EXPECT_EQ(Execute(id, "x"), (Outcome{"x&lt;\xE9", 1}));

    // A folder, a file over the size bound and a FIFO are refused; the program stays.
    EXPECT_FALSE(Assign(id, U16(dir.string())));
    const auto big = dir / "big.tarn";
    std::ofstream(big, std::ios::binary) << std::string((1 << 20) + 1, ' ');
    EXPECT_FALSE(Assign(id, U16(big.string())));
    EXPECT_TRUE(Vosk_IsRegistered(&id));
    EXPECT_EQ(Execute(id, "x"), (Outcome{"x&lt;\xE9", 1}));

    // A file that does not compile removes the program.
    std::ofstream(dir / "bad.tarn", std::ios::binary) << "BEGIN_RULE\r\nEND_ACTION\r\n";
    EXPECT_FALSE(Assign(id, U16((dir / "bad.tarn").string())));
    EXPECT_FALSE(Vosk_IsRegistered(&id));
}

TEST(Exports, ScriptFilesAreReadWithTheCallersRights) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's rights need the administrator";
    const GUID id = MakeGuid(55);
    const auto dir = plat::machine_path("tarn-callers");
    for (auto p = dir; p != plat::machine_root().parent_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    const auto file = dir / "secret.tarn";
    std::ofstream(file, std::ios::binary)
        << "BEGIN_RULE\r\nBEGIN_ACTION\r\nAPPEND('s')\r\nEND_ACTION\r\nEND_RULE\r\n";
    ::chmod(file.c_str(), 0600);
    {
        // A caller of another user, as the service's channel thread serves one.
        plat::com::CallScope call({65534, 65534, 0}, SecurityIdentification);
        // What it cannot read fails as a file that cannot be opened does.
        EXPECT_FALSE(Assign(id, U16(file.string())));
        EXPECT_FALSE(Vosk_IsRegistered(&id));
        ::chmod(file.c_str(), 0644);
        EXPECT_TRUE(Assign(id, U16(file.string())));
        EXPECT_EQ(Execute(id, "x"), (Outcome{"xs", 1}));
        ::chmod(file.c_str(), 0600);
    }
    EXPECT_TRUE(Assign(id, u""));
    // The service's own call reads it.
    EXPECT_TRUE(Assign(id, U16(file.string())));
    EXPECT_EQ(Execute(id, "x"), (Outcome{"xs", 1}));
    EXPECT_TRUE(Assign(id, u""));
}

TEST(Exports, CallableFromC) {
    const GUID id = MakeGuid(4);
    std::u16string script = ActionRule({"REPLACE_ALL('&amp;','+')"});
    ASSERT_TRUE(c_assign(&id, script.data()));
    EXPECT_TRUE(c_is_registered(&id));
    BYTE data[VOSK_FORMAT_CAPACITY] = {'a', '&', 'b'};
    LONG length = 3;
    ULONGLONG reserved = 1;
    EXPECT_EQ(c_execute(&id, data, &length, &reserved), FORMAT_STATUS_DONE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "a+b");
    EXPECT_EQ(reserved, 0u);
    std::u16string empty;
    EXPECT_TRUE(c_assign(&id, empty.data()));
    EXPECT_FALSE(c_is_registered(&id));
    length = 3;
    EXPECT_EQ(c_execute(&id, data, &length, &reserved), FORMAT_STATUS_NO_PROGRAM);
    EXPECT_EQ(length, 3);
    c_clear_transmit_object();
}

// One client assigns, replaces and removes while the barcode thread runs the program and
// another asks whether it is registered. Every run sees one whole program or none.
TEST(Exports, AssignmentsRaceWithRuns) {
    const GUID id = MakeGuid(5);
    const std::u16string scripts[] = {
        ActionRule({"APPEND('1')"}),
        ActionRule({"PREPEND('2')", "RULESET_OFF(3)"}) +
            Script({"BEGIN_RULE", "SET_RULESET(3)", "BEGIN_ACTION", "APPEND('x')", "END_ACTION",
                    "END_RULE"}),
        u"",
        ActionRule({"APPEND('&#x0D;')"}),
    };
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable ran;
    int runs = 0;  // guarded by mutex
    std::thread runner([&] {
        while (!stop) {
            const Outcome o = Execute(id, "ab");
            const bool expected = o == Outcome{"ab1", 1} || o == Outcome{"2ab", 1} ||
                                  o == Outcome{"ab\r", 1} || o == Outcome{"ab", -1};
            EXPECT_TRUE(expected) << o;
            std::lock_guard lock(mutex);
            ++runs;
            ran.notify_all();
        }
    });
    std::thread asker([&] {
        while (!stop) Vosk_IsRegistered(&id);
    });
    for (int i = 0; i < 400; ++i) Assign(id, scripts[i % 4]);
    // Let the runner see the last program at least once before stopping.
    {
        std::unique_lock lock(mutex);
        const int seen = runs;
        EXPECT_TRUE(ran.wait_for(lock, std::chrono::seconds(60), [&] { return runs >= seen + 2; }));
    }
    stop = true;
    runner.join();
    asker.join();
    EXPECT_EQ(Execute(id, "ab"), (Outcome{"ab\r", 1}));
}

// Runs of one program take turns: each run sees the rule sets as the run before it
// left them, so the two rules below alternate however many threads run them.
TEST(Exports, RunsOfOneProgramTakeTurns) {
    const GUID id = MakeGuid(6);
    ASSERT_TRUE(
        Assign(id, Script({"BEGIN_RULE",     "SET_RULESET(2)", "BEGIN_CRITERIA", "END_CRITERIA",
                           "BEGIN_ACTION",   "RULESET_OFF(2)", "RULESET_ON(3)",  "APPEND('A')",
                           "END_ACTION",     "END_RULE",       "BEGIN_RULE",     "SET_RULESET(3)",
                           "BEGIN_CRITERIA", "END_CRITERIA",   "BEGIN_ACTION",   "RULESET_OFF(3)",
                           "RULESET_ON(2)",  "APPEND('B')",    "END_ACTION",     "END_RULE"})));
    std::atomic<int> a{0}, b{0}, other{0};
    std::vector<std::thread> runners;
    for (int t = 0; t < 4; ++t) {
        runners.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                const Outcome o = Execute(id, "x");
                if (o == Outcome{"xA", 1}) {
                    ++a;
                } else if (o == Outcome{"xB", 1}) {
                    ++b;
                } else {
                    ++other;
                }
            }
        });
    }
    for (auto& r : runners) r.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(a.load(), 1000);
    EXPECT_EQ(b.load(), 1000);
}

}  // namespace
}  // namespace fenwick::test
