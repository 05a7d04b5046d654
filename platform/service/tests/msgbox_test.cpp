/*
 * Points descriptor 2 at a file, shows two message boxes and checks that each one answers IDOK,
 * prints its title and text as one line and adds an entry to the event log, with "Error" standing
 * in for a null title.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/io.h"
#include "platform/service.h"

namespace {

TEST(MessageBox, WritesStandardErrorAndTheEventLog) {
    std::string path = (plat::machine_root() / "stderr.txt").string();
    // The event log is the machine root's: an earlier case may have written to it.
    const std::size_t earlier = plat::read_event_log().size();
    std::fflush(stderr);
    int saved = dup(2);
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    dup2(fileno(f), 2);
    int rc = MessageBoxW(nullptr, u"Could not start service", u"Vellicor", MB_OK | MB_ICONERROR);
    int rc_untitled = MessageBoxW(nullptr, u"no title", nullptr, MB_OK);
    std::fflush(stderr);
    // Standard error is restored before the results are checked, so that a failing check is
    // reported where the runner shows it.
    dup2(saved, 2);
    close(saved);
    std::fclose(f);
    EXPECT_EQ(rc, IDOK);
    EXPECT_EQ(rc_untitled, IDOK);
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_EQ(text.str(), "Vellicor: Could not start service\nError: no title\n");

    auto log = plat::read_event_log();
    ASSERT_EQ(log.size(), earlier + 2u);
    EXPECT_EQ(log[earlier].source, "Vellicor");
    EXPECT_EQ(log[earlier].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(log[earlier].strings, std::vector<std::string>{"Could not start service"});
    EXPECT_EQ(log[earlier + 1].source, "Error");
}

}  // namespace
