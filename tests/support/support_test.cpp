// The test support itself: child roles, bounded waits for children, the machine root a
// child shares, and the XML tree printer.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/user.h"
#include "support/child_process.h"
#include "support/xml_tree.h"

namespace {

using namespace std::chrono_literals;

// Played by a child: reports its machine root and its role on standard output.
VX_CHILD_ROLE(SupportReportsItsRoot) {
    const char* root = std::getenv("PLATFORM_ROOT");
    // Ends the role before printf is given a null pointer for %s.
    ASSERT_NE(root, nullptr);
    std::printf("root=%s role=%s\n", root, vxtest::child_role());
}

// Played by a child: fails, so the child's exit code is not 0.
VX_CHILD_ROLE(SupportFails) {
    ADD_FAILURE() << "failing on purpose";
}

TEST(ChildProcess, RoleRunsInTheParentsRoot) {
    EXPECT_EQ(vxtest::child_role(), nullptr);
    vxtest::Spawn spawn = vxtest::child("SupportReportsItsRoot");
    // Without the pipe, read_until would have no output to read.
    spawn.pipe_out = true;
    vxtest::Child child(spawn);
    ASSERT_TRUE(child.started());
    // The closing newline makes the match cover the whole line, so a longer role name would not
    // pass.
    const std::string expected =
        std::string("root=") + std::getenv("PLATFORM_ROOT") + " role=SupportReportsItsRoot\n";
    // read_all runs only when the expectation fails, and then adds the rest of the child's output
    // to the message.
    EXPECT_TRUE(child.read_until(expected, 60s)) << child.read_all();
    EXPECT_EQ(child.wait(), 0);
}

TEST(ChildProcess, FailingRoleEndsWithAnError) {
    EXPECT_EQ(vxtest::Child(vxtest::child("SupportFails")).wait(), 1);
    EXPECT_NE(vxtest::run(vxtest::child("NoSuchRole")).code, 0);
}

TEST(ChildProcess, RolesAreNotListed) {
    vxtest::Output listed =
        vxtest::run(vxtest::program(vxtest::self_exe(), {"--gtest_list_tests"}));
    EXPECT_EQ(listed.code, 0);
    EXPECT_NE(listed.out.find("RolesAreNotListed"), std::string::npos) << listed.out;
    // VX_CHILD_ROLE registers under the suite name ChildRole, and both roles above start with
    // Support, so neither word may appear in the list.
    EXPECT_EQ(listed.out.find("ChildRole"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("Support"), std::string::npos) << listed.out;
}

TEST(ChildProcess, WaitIsBoundedAndKillsAChildThatDoesNotEnd) {
    vxtest::Child child(vxtest::program("/bin/sleep", {"600"}));
    ASSERT_TRUE(child.started());
    // Copied now because the Child forgets its process once wait() has killed it, as started()
    // shows below.
    const pid_t pid = child.pid();
    const auto start = std::chrono::steady_clock::now();
    int code = 0;
    // The expected failure is caught here and its text checked, so it does not fail this test.
    // code starts at 0, so the -1 below must come from wait().
    EXPECT_NONFATAL_FAILURE(code = child.wait(200ms), "did not end within 200 ms");
    EXPECT_EQ(code, -1);
    // Far below the 600 s the program sleeps, yet with ample slack over 200 ms for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_FALSE(child.started());
    // Signal 0 delivers nothing and only asks whether the process exists. A killed but unreaped
    // child would still be found.
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

TEST(ChildProcess, ReadAllIsBounded) {
    vxtest::Spawn spawn = vxtest::program("/bin/sleep", {"600"});
    spawn.pipe_out = true;
    vxtest::Child child(spawn);
    ASSERT_TRUE(child.started());
    // Not empty, so the check below shows that read_all returned an empty string.
    std::string out = "x";
    EXPECT_NONFATAL_FAILURE(out = child.read_all(200ms), "kept its output open");
    EXPECT_EQ(out, "");
    // Running out of time in read_all leaves the child running, so it is this kill that ends it:
    // 128 + 9 = 137.
    EXPECT_EQ(child.kill(), 128 + SIGKILL);
}

TEST(ChildProcess, AMissingProgramFailsTheTestWithItsName) {
    EXPECT_NONFATAL_FAILURE(
        {
            vxtest::Child child(vxtest::program("/nonexistent/vxmissing"));
            EXPECT_FALSE(child.started());
        },
        "cannot start /nonexistent/vxmissing");
    vxtest::Output r;
    EXPECT_NONFATAL_FAILURE(r = vxtest::run(vxtest::program("/nonexistent/vxmissing")),
                            "cannot start");
    EXPECT_EQ(r.code, -1);
}

// What a case sets in the environment is gone in the next case, whichever runs first.
void LeaveSomethingBehind() {
    // Two cases call this. Run in one process, the second finds the variable still set unless the
    // CaseIsolation listener of the test main removed it after the first.
    EXPECT_EQ(std::getenv("VX_LEFT_BEHIND"), nullptr);
    setenv("VX_LEFT_BEHIND", "1", 1);
}

TEST(CaseIsolation, AnEnvironmentChangeIsGivenBack) {
    LeaveSomethingBehind();
}

TEST(CaseIsolation, AnotherEnvironmentChangeIsGivenBack) {
    LeaveSomethingBehind();
}

TEST(CaseIsolation, TheBuildsProgramsAreFound) {
    const char* bin = std::getenv("VX_BIN_DIR");
    // The test main sets the variable when it finds the folder and leaves it unset otherwise.
    ASSERT_NE(bin, nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(bin)) << bin;
}

TEST(ChildProcess, ForkedCopyGivesItsExitCode) {
    vxtest::Child copy(vxtest::Fork{[] { return 7; }});
    ASSERT_TRUE(copy.started());
    EXPECT_EQ(copy.wait(), 7);
}

TEST(ChildProcess, ProgramOutputAndExitCode) {
    // cat ends only when its standard input is closed, so run must close it after writing "in".
    // The shell writes "err" after cat has ended, which fixes the order of the two lines.
    vxtest::Output r =
        vxtest::run(vxtest::program("/bin/sh", {"-c", "cat; echo err >&2; exit 3"}), "in\n");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "in\nerr\n");
}

TEST(XmlTree, ElementsAttributesAndTexts) {
    struct Case {
        const char* document;
        const char* tree;
    };
    // Attributes stand in braces, child elements in parentheses and a leaf's text in brackets. An
    // element with children shows no text of its own: x and z are dropped from <a>x<b>y</b>z</a>.
    const Case cases[] = {
        {"<a/>", "a[]"},
        {"<a x='1' y=''>t</a>", "a{x=1,y=}[t]"},
        {"<?xml version='1.0'?><a><b>1</b> <c k='v'><d/></c></a>", "a(b[1] c{k=v}(d[]))"},
        {"<a>x<b>y</b>z</a>", "a(b[y])"},
        {"<a>&amp;&lt;</a>", "a[&<]"},
        {"<a><b></a>", "not well-formed"},
        {"", "not well-formed"},
    };
    for (const Case& c : cases) EXPECT_EQ(vxtest::xml_tree(c.document), c.tree) << c.document;
}

// ---- The handling bound ----------------------------------------------------------------

// Played by this program run again for it (below): a watched thread's work past the bound.
TEST(HandlingBoundCheck, DISABLED_ACaseWithSlowWork) {
    plat::watch_handling("the case's thread");
    {
        // The inner block destroys the timer while the thread is still watched.
        const plat::HandlingTimer timer("the case's work");
        // The time is what is simulated: work that keeps the thread.
        std::this_thread::sleep_for(300ms);
    }
    plat::unwatch_handling();
}

TEST(HandlingBoundCheck, FailsTheCaseInWhichAWatchedThreadWasSlow) {
    vxtest::Spawn spawn = vxtest::program(
        vxtest::self_exe(), {"--gtest_filter=HandlingBoundCheck.DISABLED_ACaseWithSlowWork",
                             "--gtest_also_run_disabled_tests"});
    spawn.pipe_out = spawn.pipe_err = true;
    const vxtest::Output out = vxtest::run(spawn);
    // The slow work itself asserts nothing; the failure comes from the HandlingBoundCheck
    // listener, which turns each line added to the record into a failure of the case.
    EXPECT_NE(out.code, 0) << out.out;
    EXPECT_NE(out.out.find("Slow handling on the case's thread: the case's work took "),
              std::string::npos)
        << out.out;
    // The trailing " (" matches the printer's line at the end of the case, which gives the time
    // taken, and not the closing summary. So the listener must have added its failure before the
    // printer reported the case.
    EXPECT_NE(out.out.find("[  FAILED  ] HandlingBoundCheck.DISABLED_ACaseWithSlowWork ("),
              std::string::npos)
        << out.out;
}

// ---- Processes left behind ------------------------------------------------------------

// Played by this program run again for it (below): a case that leaves a child running.
TEST(ProcessesLeft, DISABLED_ACaseThatLeavesAChild) {
    // A bare fork, since the destructor of vxtest::Child would kill and reap the process.
    const pid_t pid = fork();
    if (pid == 0) {
        pause();
        // _exit leaves out the exit handlers and buffered output that the copy inherited from the
        // test program.
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    std::printf("left %d\n", static_cast<int>(pid));
}

TEST(ProcessesLeft, AProgramThatLeavesAProcessFailsAndEndsIt) {
    vxtest::Spawn spawn = vxtest::program(
        vxtest::self_exe(), {"--gtest_filter=ProcessesLeft.DISABLED_ACaseThatLeavesAChild",
                             "--gtest_also_run_disabled_tests"});
    spawn.pipe_out = spawn.pipe_err = true;
    const vxtest::Output out = vxtest::run(spawn);
    // The case itself passes, so the 1 comes from the test main's check for remaining processes.
    // That check first waits up to 20 s for them to end, which this test has to sit through.
    EXPECT_EQ(out.code, 1) << out.out;
    const std::size_t at = out.out.find("left ");
    ASSERT_NE(at, std::string::npos) << out.out;
    // Skips the 5 characters of "left "; atoi stops at the newline, so "left 4242" gives 4242. The
    // first match has to be the case's own line, as the later message contains "left running".
    const int pid = std::atoi(out.out.c_str() + at + 5);
    // The " (" after the number keeps process 42 from matching 421.
    EXPECT_NE(out.out.find("process " + std::to_string(pid) + " ("), std::string::npos) << out.out;
    EXPECT_NE(out.out.find(") of this test program was left running; it is ended"),
              std::string::npos)
        << out.out;
}

}  // namespace
