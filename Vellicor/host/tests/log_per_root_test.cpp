// The service's log belongs to its machine root: services of two roots started from one
// program folder outside both write two logs, each in its own root.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base.h"
#include "support/child_process.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kBound = std::chrono::milliseconds(60000);

// The processes running the program at exe.
std::vector<pid_t> ProcessesOf(const fs::path& exe) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const fs::path link = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && link == exe) out.push_back(std::atoi(entry.path().filename().c_str()));
    }
    return out;
}

// Waits (bounded) for a process to end; true when it did.
bool WaitProcessEnd(pid_t pid) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return true;  // gone already
    pollfd p{fd, POLLIN, 0};
    const bool ended = poll(&p, 1, static_cast<int>(kBound.count())) == 1;
    close(fd);
    return ended;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(LogPerRoot, TwoRootsServicesFromOneProgramFolderWriteTwoLogs) {
    const char* binDir = std::getenv("VX_BIN_DIR");
    ASSERT_NE(binDir, nullptr);
    const fs::path bin(binDir);
    // What an earlier run of the case made (its logs above all) goes first.
    for (const char* made : {"shared", "roots"}) fs::remove_all(plat::machine_root() / made);
    // The program with its shipped logging configuration, in a folder of neither root.
    const fs::path shared = plat::machine_path("shared");
    const fs::path program = shared / "bin";
    fs::create_directories(program);
    fs::copy_file(bin / "Vellicor", program / "Vellicor");
    fs::copy_file(bin / "vxlog_config.xml", program / "vxlog_config.xml");
    fs::create_directory_symlink(fs::canonical(bin / ".." / "lib"), shared / "lib");
    const fs::path exe = fs::weakly_canonical(program / "Vellicor");

    const fs::path roots[] = {plat::machine_path("roots/a"), plat::machine_path("roots/b")};
    for (const fs::path& root : roots) {
        SCOPED_TRACE(root.string());
        const std::vector<std::string> env = {"PLATFORM_ROOT=" + root.string()};
        vxtest::Spawn reg = vxtest::program(exe.string(), {"-RegServer"});
        reg.env = env;
        ASSERT_EQ(vxtest::run(reg).code, 0);
        // A client starts the service; once it has gone the service ends.
        vxtest::Spawn client = vxtest::program((bin / "vxclient").string(), {"scanners"});
        client.env = env;
        const vxtest::Output listed = vxtest::run(client);
        EXPECT_EQ(listed.code, 0) << listed.out;
        for (pid_t pid : ProcessesOf(exe)) EXPECT_TRUE(WaitProcessEnd(pid));
    }
    for (const fs::path& root : roots) {
        SCOPED_TRACE(root.string());
        const std::string log = ReadFile(root / "log" / "Vellicor.log");
        EXPECT_EQ(Count(log, "Initializing Vellicor Starting"), 1u) << log;
    }
    EXPECT_FALSE(fs::exists(program / "log"));
}

}  // namespace
