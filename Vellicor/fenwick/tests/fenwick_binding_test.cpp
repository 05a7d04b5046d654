// The binding of the formatting engine: the real engine beside the program, no engine,
// an engine without one entry point; and the bound on a client's assignments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "FenwickLibrary.h"
#include "platform/io.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

constexpr GUID kId{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr const char16_t* kAppend =
    u"BEGIN_RULE\r\nBEGIN_ACTION\r\nAPPEND('!')\r\nEND_ACTION\r\nEND_RULE\r\n";

// A folder holding the library file as "Fenwick.so" (none when file is empty).
std::u16string Folder(const std::string& name, const fs::path& file) {
    const fs::path folder = plat::machine_path(name);
    // A copy an earlier run of the case left may still be mapped: it is unlinked, not
    // written over.
    fs::remove(folder / "Fenwick.so");
    if (!file.empty()) fs::copy_file(file, folder / "Fenwick.so");
    return plat::to_utf16(folder.string()) + u"/";
}

fs::path BuiltEngine() {
    const char* bin = std::getenv("VX_BIN_DIR");
    return fs::path(bin != nullptr ? bin : ".") / "Fenwick.so";
}

// Formats text with the script of id, for owner (the user of the client's connection).
std::string Format(CFenwickLibrary& engine, const std::string& text, int32_t capacity = 8192,
                   LONG* status = nullptr, const GUID& id = kId, uint64_t owner = 0) {
    std::string buffer(static_cast<std::size_t>(std::max(capacity, 16)), '\0');
    std::memcpy(buffer.data(), text.data(), text.size());
    const FormatResult r = engine.Execute(&id, reinterpret_cast<uint8_t*>(buffer.data()),
                                          static_cast<int32_t>(text.size()), capacity, 1, 6, owner);
    if (status != nullptr) *status = r.status;
    EXPECT_EQ(r.data, reinterpret_cast<uint8_t*>(buffer.data()));
    EXPECT_EQ(r.reserved, 0u);
    return buffer.substr(0, static_cast<std::size_t>(r.length));
}

TEST(FenwickBinding, TheEngineBesideTheProgramFormats) {
    CFenwickLibrary engine(Folder("engine", BuiltEngine()));
    EXPECT_TRUE(engine.LoadLibraryAndBind());
    EXPECT_TRUE(engine.LoadLibraryAndBind());  // once
    EXPECT_FALSE(engine.IsRegistered(&kId));
    EXPECT_TRUE(engine.AssignScript(&kId, kAppend));
    EXPECT_TRUE(engine.IsRegistered(&kId));
    LONG status = 0;
    EXPECT_EQ(Format(engine, "abc", 8192, &status), "abc!");
    EXPECT_EQ(status, FORMAT_STATUS_DONE);
    // Empty data are formatted too, and a script may leave no byte at all.
    EXPECT_EQ(Format(engine, "", 8192, &status), "!");
    EXPECT_EQ(status, FORMAT_STATUS_DONE);
    constexpr GUID kDeleting{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
    EXPECT_TRUE(engine.AssignScript(
        &kDeleting,
        u"BEGIN_RULE\r\nBEGIN_ACTION\r\nREPLACE_ALL('-','')\r\nEND_ACTION\r\nEND_RULE"));
    status = 0;
    EXPECT_EQ(Format(engine, "--", 8192, &status, kDeleting), "");
    EXPECT_EQ(status, FORMAT_STATUS_DONE);
    EXPECT_TRUE(engine.AssignScript(&kDeleting, u""));
    // A buffer smaller than the engine may write is not handed to it.
    EXPECT_EQ(Format(engine, "abc", 100, &status), "abc");
    EXPECT_EQ(status, FORMAT_STATUS_NOT_FORMATTED);
    // A script the engine refuses removes the program; the empty one removes it too.
    EXPECT_FALSE(engine.AssignScript(&kId, u"BEGIN_RULE\r\nEND_ACTION\r\n"));
    EXPECT_FALSE(engine.IsRegistered(&kId));
    EXPECT_TRUE(engine.AssignScript(&kId, kAppend));
    EXPECT_TRUE(engine.AssignScript(&kId, u""));
    EXPECT_FALSE(engine.IsRegistered(&kId));
    EXPECT_FALSE(engine.IsRegistered(nullptr));
    EXPECT_FALSE(engine.AssignScript(nullptr, kAppend));
}

TEST(FenwickBinding, WithoutTheEngineNothingIsAssignedOrFormatted) {
    CFenwickLibrary engine(Folder("none", {}));
    EXPECT_FALSE(engine.LoadLibraryAndBind());
    EXPECT_FALSE(engine.IsLoaded());
    EXPECT_FALSE(engine.AssignScript(&kId, kAppend));
    EXPECT_FALSE(engine.IsRegistered(&kId));
    LONG status = 0;
    EXPECT_EQ(Format(engine, "abc", 8192, &status), "abc");
    EXPECT_EQ(status, FORMAT_STATUS_NOT_FORMATTED);
}

TEST(FenwickBinding, AnEngineWithoutOneEntryPointStillFormats) {
    CFenwickLibrary engine(Folder("partial", PARTIAL_FENWICK));
    EXPECT_FALSE(engine.LoadLibraryAndBind());
    EXPECT_TRUE(engine.IsLoaded());
    EXPECT_TRUE(engine.AssignScript(&kId, u"any"));
    EXPECT_TRUE(engine.IsRegistered(&kId));
    EXPECT_EQ(Format(engine, "abc"), "ABC");
}

TEST(FenwickBinding, ASlowScriptHoldsItsCallerForTheDeadlineOnlyAndNoOtherClient) {
    CFenwickLibrary engine(Folder("slow", PARTIAL_FENWICK));
    engine.LoadLibraryAndBind();
    constexpr GUID kOther{0x22222222, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
    ASSERT_TRUE(engine.AssignScript(&kId, u"any"));
    ASSERT_TRUE(engine.AssignScript(&kOther, u"any"));
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, u"partial-fenwick-go");
    ASSERT_NE(go, nullptr);

    // The run goes past the deadline: the caller gets its data back untouched.
    LONG status = 0;
    EXPECT_EQ(Format(engine, "wait for it", 8192, &status), "wait for it");
    EXPECT_EQ(status, FORMAT_STATUS_NOT_RUN);
    // While it still runs, the same client's data is not formatted, without waiting...
    EXPECT_EQ(Format(engine, "abc", 8192, &status), "abc");
    EXPECT_EQ(status, FORMAT_STATUS_NOT_RUN);
    // ...and another client's script runs as usual.
    std::string other(8192, '\0');
    std::memcpy(other.data(), "xyz", 3);
    const FormatResult r =
        engine.Execute(&kOther, reinterpret_cast<uint8_t*>(other.data()), 3, 8192, 1, 6, 1);
    EXPECT_EQ(r.status, FORMAT_STATUS_DONE);
    EXPECT_EQ(other.substr(0, 3), "XYZ");

    // Once the slow run has ended, the client's scripts run again.
    SetEvent(go);
    ASSERT_TRUE(engine.Runner().WaitForLateRuns(60000));
    EXPECT_EQ(Format(engine, "abc", 8192, &status), "ABC");
    EXPECT_EQ(status, FORMAT_STATUS_DONE);
    CloseHandle(go);
}

TEST(FenwickBinding, OtherClientsLateRunsNeverRefuseAClientsScript) {
    CFenwickLibrary engine(Folder("crowd", PARTIAL_FENWICK));
    engine.LoadLibraryAndBind();
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, u"partial-fenwick-go");
    ASSERT_NE(go, nullptr);
    // Twelve clients of twelve users each have a script that is still running past its
    // deadline.
    constexpr uint32_t kLate = 12;
    for (uint32_t i = 0; i < kLate; ++i) {
        const GUID id{0x33333333 + i, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
        ASSERT_TRUE(engine.AssignScript(&id, u"any"));
        LONG status = 0;
        EXPECT_EQ(Format(engine, "wait for it", 8192, &status, id, 100 + i), "wait for it");
        EXPECT_EQ(status, FORMAT_STATUS_NOT_RUN) << i;
    }
    // Another user's client's script runs all the same.
    ASSERT_TRUE(engine.AssignScript(&kId, u"any"));
    LONG status = 0;
    EXPECT_EQ(Format(engine, "abc", 8192, &status), "ABC");
    EXPECT_EQ(status, FORMAT_STATUS_DONE);
    SetEvent(go);
    ASSERT_TRUE(engine.Runner().WaitForLateRuns(60000));
    CloseHandle(go);
}

// The clients one user makes hold two workers at most between them: once two of their
// scripts run late, the others' runs are refused at once, and no worker is started for
// them; another user's client is served as usual.
TEST(FenwickBinding, OneUsersClientsHoldTwoWorkersAtMost) {
    CFenwickLibrary engine(Folder("one-user", PARTIAL_FENWICK));
    engine.LoadLibraryAndBind();
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, u"partial-fenwick-go");
    ASSERT_NE(go, nullptr);
    constexpr uint64_t kUser = 1000;
    constexpr uint32_t kClients = 20;
    for (uint32_t i = 0; i < kClients; ++i) {
        const GUID id{0x44444444 + i, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
        ASSERT_TRUE(engine.AssignScript(&id, u"any"));
        LONG status = 0;
        EXPECT_EQ(Format(engine, "wait for it", 8192, &status, id, kUser), "wait for it");
        EXPECT_EQ(status, FORMAT_STATUS_NOT_RUN) << i;
    }
    EXPECT_EQ(engine.Runner().Workers(), CFormattingRunner::kMaxWorkersPerOwner);
    ASSERT_TRUE(engine.AssignScript(&kId, u"any"));
    LONG status = 0;
    EXPECT_EQ(Format(engine, "abc", 8192, &status, kId, kUser + 1), "ABC");
    EXPECT_EQ(status, FORMAT_STATUS_DONE);
    SetEvent(go);
    ASSERT_TRUE(engine.Runner().WaitForLateRuns(60000));
    // The user's workers are free again.
    EXPECT_EQ(Format(engine, "abc", 8192, &status, kId, kUser), "ABC");
    EXPECT_EQ(status, FORMAT_STATUS_DONE);
    CloseHandle(go);
}

TEST(ScriptAssignLimit, ABurstThenOneEverySixSeconds) {
    CScriptAssignLimit limit;
    const uint64_t start = 1000;
    for (int i = 0; i < CScriptAssignLimit::kBurst; ++i) EXPECT_TRUE(limit.Allow(start)) << i;
    EXPECT_FALSE(limit.Allow(start));
    EXPECT_FALSE(limit.Allow(start + CScriptAssignLimit::kRefillMs - 1));
    EXPECT_TRUE(limit.Allow(start + CScriptAssignLimit::kRefillMs));
    EXPECT_FALSE(limit.Allow(start + CScriptAssignLimit::kRefillMs));
    // Earned at most a burst, however long the pause.
    const uint64_t later = start + 1000 * CScriptAssignLimit::kRefillMs;
    for (int i = 0; i < CScriptAssignLimit::kBurst; ++i) EXPECT_TRUE(limit.Allow(later)) << i;
    EXPECT_FALSE(limit.Allow(later));
    // A clock that goes back earns nothing.
    EXPECT_FALSE(limit.Allow(start));
}

}  // namespace
