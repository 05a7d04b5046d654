// Processes: start, wait, exit code, the command line's words, the ".exe" name, the
// token's user and session, environment blocks.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

// In milliseconds, so Finish gives a child at most 60 seconds to end before it reports a failure
// instead of hanging the run.
constexpr DWORD kBound = 60000;

// Outcome of one start attempt. The error is kept beside the flag because later calls on the same
// thread may overwrite the last-error value, and it stays 0 when the start succeeded.
struct Started {
    BOOL ok = FALSE;
    DWORD error = 0;
    PROCESS_INFORMATION info{};
};

// A token selects CreateProcessAsUserW, no token CreateProcessW. An empty app is passed as a null
// application name, which leaves the program to be found from the first word of the command line.
// That line is taken by value because the call wants a writable buffer.
Started Start(const std::u16string& app, std::u16string commandLine, HANDLE token = nullptr,
              LPVOID environment = nullptr, DWORD flags = 0) {
    Started s;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    s.ok = token != nullptr
               ? CreateProcessAsUserW(token, app.empty() ? nullptr : app.c_str(),
                                      commandLine.data(), nullptr, nullptr, FALSE, flags,
                                      environment, nullptr, &si, &s.info)
               : CreateProcessW(app.empty() ? nullptr : app.c_str(), commandLine.data(), nullptr,
                                nullptr, FALSE, flags, environment, nullptr, &si, &s.info);
    s.error = s.ok ? 0 : GetLastError();
    return s;
}

// Waits for the end (bounded) and returns the exit code; -1 when it did not end.
long long Finish(Started& s) {
    // The return type is wider than DWORD, so -1 cannot be mistaken for an exit code, not even
    // 0xFFFFFFFF. A finished process has its handle closed here, so s.info.hProcess must not be
    // used after a successful Finish.
    if (WaitForSingleObject(s.info.hProcess, kBound) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(s.info.hProcess, &code));
    CloseHandle(s.info.hProcess);
    return code;
}

// Looks up the effective user, the one whose rights the process acts with, and gives an empty
// string when that id has no passwd entry.
std::string CurrentUser() {
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

std::vector<std::string> Lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Process, RunsUntilItEndsAndReportsItsExitCode) {
    // The FIFO holds the child in a known state: the shell blocks while opening it for reading
    // until the test opens it for writing. The checks for a running process therefore need no
    // sleep and cannot race with its end.
    const fs::path fifo = plat::machine_path("fifo") / "go";
    fs::remove(fifo);  // left by an earlier run of the case in this process
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Started s =
        Start(u"/bin/sh", u"sh -c \"read x < " + plat::to_utf16(fifo.string()) + u"; exit 3\"");
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.info.hThread, nullptr);
    EXPECT_EQ(GetProcessId(s.info.hProcess), s.info.dwProcessId);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(s.info.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(s.info.hProcess, 0), WAIT_TIMEOUT);

    // Opening for writing pairs up with the shell's open, and the newline completes its read, so
    // it goes on to exit 3.
    std::ofstream(fifo) << "go\n";
    EXPECT_EQ(Finish(s), 3);
}

TEST(Process, TheWordsOfTheCommandLineFollowTheWindowsRules) {
    const fs::path out = plat::machine_path("words") / "out";
    // After the C++ escapes, the outer quotes keep the whole script as one word, with \" giving
    // the shell its own quotes. The word "zero" becomes the script's $0, so the loop over the
    // positional parameters prints from "a" onwards.
    std::u16string line = u"sh -c \"for a; do printf '%s\\n' \\\"$a\\\"; done > " +
                          plat::to_utf16(out.string()) +
                          u"\" zero a \"b c\"  d\\\"e \"f\"\"g\" h\\\\\\\"i j\\\\k";
    Started s = Start(u"/bin/sh", line);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(Finish(s), 0);
    // Traced by rule: two spaces separate words like one, \" is a plain quote, and a doubled quote
    // inside a quoted part gives one quote. Three backslashes before a quote give one backslash
    // and a quote, while two backslashes before k stay two because no quote follows them.
    EXPECT_EQ(Lines(out),
              (std::vector<std::string>{"a", "b c", "d\"e", "f\"g", "h\\\"i", "j\\\\k"}));
}

TEST(Process, AProgramNamedWithExeAndFoundThroughPathRuns) {
    // "sh.exe" stands for "sh"; without an application name the first word is looked
    // for along PATH.
    Started s = Start(u"", u"sh.exe -c \"exit 4\"");
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(Finish(s), 4);
    // The suffix is matched without regard to case, and also when the application name is a full
    // path.
    Started named = Start(u"/bin/sh.EXE", u"sh -c \"exit 5\"");
    ASSERT_TRUE(named.ok) << named.error;
    EXPECT_EQ(Finish(named), 5);
}

TEST(Process, AMissingProgramIsNotStarted) {
    // Taken before the failing starts so that the last check can show that none of the three left
    // a handle open.
    const DWORD liveBefore = static_cast<DWORD>(plat::live_handle_count());
    Started s = Start(u"/nonexistent/Ravelin.exe", u"Ravelin");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, ERROR_FILE_NOT_FOUND);
    Started word = Start(u"", u"no-such-program-anywhere.exe x");
    EXPECT_FALSE(word.ok);
    EXPECT_EQ(word.error, ERROR_FILE_NOT_FOUND);
    // A file that is no program: the exec fails in the child, the call reports it.
    const fs::path text = plat::machine_path("plain") / "text";
    // The temporary stream is closed at the end of this statement. Linux refuses to execute a file
    // that is still open for writing, which would give a different error from the one expected
    // here.
    std::ofstream(text) << "not a program\n";
    // With execute permission granted, the content is what makes the exec fail, not the access
    // rights.
    fs::permissions(text, fs::perms(0755));
    Started plain = Start(plat::to_utf16(text.string()), u"text");
    EXPECT_FALSE(plain.ok);
    EXPECT_EQ(plain.error, ERROR_BAD_EXE_FORMAT);
    EXPECT_EQ(plat::live_handle_count(), liveBefore);
}

TEST(Process, AsTheTokensUserInTheTokensSession) {
    HANDLE token = plat::make_user_token(CurrentUser(), 7);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(plat::token_user(token), CurrentUser());
    const fs::path out = plat::machine_path("session") / "out";
    // The shell of the child expands the variable, so the file shows the session the child was
    // given, the token's 7, and not a value known to the parent.
    Started s = Start(
        u"/bin/sh", u"sh -c \"echo $PLATFORM_SESSION_ID > " + plat::to_utf16(out.string()) + u"\"",
        token);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(Finish(s), 0);
    EXPECT_EQ(Lines(out), std::vector<std::string>{"7"});
    // Starts at a value other than the expected 0, so the check also proves that the call wrote
    // its result.
    DWORD mine = 99;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &mine));
    EXPECT_EQ(mine, 0u);
    CloseHandle(token);

    EXPECT_EQ(plat::make_user_token("no-such-user-here", 1), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_USER);
}

TEST(Process, AnotherUsersProcessRunsWithThatUsersIdsOnly) {
    HANDLE token = plat::make_user_token("nobody", 3);
    ASSERT_NE(token, nullptr);
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The list from id -G must equal the one primary group. If the child kept supplementary groups
    // of the caller, the list would be longer and the test command would exit non-zero.
    const std::string check = "test \\\"$(id -u)\\\" = " + std::to_string(nobody->pw_uid) +
                              " && test \\\"$(id -G)\\\" = \\\"" + std::to_string(nobody->pw_gid) +
                              "\\\"";
    Started s = Start(u"/bin/sh", u"sh -c \"" + plat::to_utf16(check) + u"\"", token);
    if (geteuid() == 0) {
        ASSERT_TRUE(s.ok) << s.error;
        EXPECT_EQ(Finish(s), 0);
    } else {
        // Only a caller that may change its user starts a program as another one.
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.error, ERROR_PRIVILEGE_NOT_HELD);
    }
    CloseHandle(token);
}

TEST(Process, EnvironmentBlockCarriesTheTokensUserAndTheCallersVariables) {
    // Set before the block is built, since the block takes over the caller's variables as they are
    // at that moment (TRUE asks for them).
    setenv("VX_PROCESS_TEST_MARK", "kept", 1);
    HANDLE token = plat::make_user_token("nobody", 1);
    ASSERT_NE(token, nullptr);
    LPVOID block = nullptr;
    ASSERT_TRUE(CreateEnvironmentBlock(&block, token, TRUE));
    std::vector<std::string> vars;
    // The block is a run of zero-terminated UTF-16 strings closed by an empty one. Each step skips
    // the text and its terminator, so the loop stops when it lands on the second zero in a row.
    for (auto* p = static_cast<const char16_t*>(block); *p != 0;) {
        std::u16string_view v(p);
        vars.push_back(plat::to_utf8(v));
        p += v.size() + 1;
    }
    auto has = [&](const std::string& v) {
        return std::find(vars.begin(), vars.end(), v) != vars.end();
    };
    EXPECT_TRUE(has("USER=nobody"));
    EXPECT_TRUE(has("USERNAME=nobody"));
    EXPECT_TRUE(has("LOGNAME=nobody"));
    EXPECT_TRUE(has("VX_PROCESS_TEST_MARK=kept"));

    // The block is the child's environment.
    const fs::path out = plat::machine_path("env") / "out";
    // A different token from the one that built the block, with session 2 instead of 1, so the
    // child's output shows which source each value comes from.
    HANDLE self = plat::make_user_token(CurrentUser(), 2);
    Started s = Start(u"/bin/sh",
                      u"sh -c \"echo $USER $VX_PROCESS_TEST_MARK $PLATFORM_SESSION_ID > " +
                          plat::to_utf16(out.string()) + u"\"",
                      self, block, CREATE_UNICODE_ENVIRONMENT);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(Finish(s), 0);
    // USER and the mark come from the block although the child runs as the current user. The
    // session number comes from the token passed to the start, not from the token with session 1
    // behind the block.
    EXPECT_EQ(Lines(out), std::vector<std::string>{"nobody kept 2"});
    EXPECT_TRUE(DestroyEnvironmentBlock(block));
    CloseHandle(self);
    CloseHandle(token);
}

}  // namespace
