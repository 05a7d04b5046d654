// Test main shared by every test program: each process runs in a machine root of its
// own, made in a temporary folder and removed at exit, so tests run in parallel and
// leave nothing behind. What a case changes for the whole process is given back after it
// (see CaseIsolation). A child started with vxtest::child()
// plays its role in its parent's root instead. The temporary folder of the code under
// test lies inside the root too.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/base.h"
#include "platform/user.h"
#include "temp_root.h"

extern char** environ;

namespace {

std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return vars;
}

// Gives back, after every case, what a case may change for the whole process: the
// environment and the time scale. (The platform binds the machine root for the
// process's life, so the cases of a process share it: a case removes what it made.)
class CaseIsolation : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        environment_ = environment();
        scale_ = plat::time_scale();
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        const auto now = environment();
        for (const auto& [name, value] : now)
            if (environment_.count(name) == 0) unsetenv(name.c_str());
        for (const auto& [name, value] : environment_) {
            const auto it = now.find(name);
            if (it == now.end() || it->second != value) setenv(name.c_str(), value.c_str(), 1);
        }
        plat::set_time_scale(scale_);
    }

private:
    std::map<std::string, std::string> environment_;
    double scale_ = 1.0;
};

// Fails the case during which a watched thread of any process of this machine root (the
// test's own, a service or child it started) took longer than the handling bound: each
// line the case added to the slow-handling record becomes a failure of the case.
class HandlingBoundCheck : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { start_ = RecordSize(); }

    void OnTestEnd(const ::testing::TestInfo&) override {
        const std::uintmax_t end = RecordSize();
        if (end <= start_) return;
        std::ifstream record(plat::slow_handling_path(), std::ios::binary);
        record.seekg(static_cast<std::streamoff>(start_));
        for (std::string line; std::getline(record, line);)
            if (!line.empty()) ADD_FAILURE() << line;
    }

private:
    static std::uintmax_t RecordSize() {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(plat::slow_handling_path(), ec);
        return ec ? 0 : size;
    }
    std::uintmax_t start_ = 0;
};

// The folder of this build's programs: VX_BIN_DIR, or else bin/ beside the folder of
// this program, as ctest names it. Unset when there is none, with a line that says so.
void find_bin_dir() {
    if (const char* dir = std::getenv("VX_BIN_DIR"); dir != nullptr && *dir != '\0') return;
    std::error_code ec;
    const std::filesystem::path bin =
        std::filesystem::path(vxtest::self_exe()).parent_path().parent_path() / "bin";
    if (std::filesystem::is_directory(bin, ec)) {
        setenv("VX_BIN_DIR", bin.c_str(), 1);
        return;
    }
    std::fprintf(stderr,
                 "VX_BIN_DIR is not set and %s is no folder: tests that start the build's "
                 "programs will fail\n",
                 bin.c_str());
}

// The processes of this test program still running: its children, and every process
// started in its machine root or a root inside it (a service a case started, a keyboard
// emulator that service launched). Zombies have ended.
std::vector<pid_t> processes_left(const std::filesystem::path& root) {
    std::vector<pid_t> left;
    const pid_t self = getpid();
    const std::string prefix = root.string();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = '?';
        long parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
        if (state == 'Z' || state == 'X') continue;
        const std::optional<std::string> its = vxtest::environment_of(pid, "PLATFORM_ROOT");
        const bool inRoot = its && (*its == prefix || its->rfind(prefix + "/", 0) == 0);
        if (parent == self || inRoot) left.push_back(pid);
    }
    return left;
}

// Waits (bounded) for the processes of this program to end, as a service whose last
// client went a moment ago does; those still running then are named and ended, and the
// program fails.
bool no_process_left(const std::filesystem::path& root) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<pid_t> left = processes_left(root);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, left.front(), 0));
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 200);
            close(fd);
        }
        left = processes_left(root);
    }
    for (pid_t pid : left) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        std::fprintf(stderr, "process %d (%s) of this test program was left running; it is ended\n",
                     static_cast<int>(pid), ec ? "?" : exe.c_str());
        kill(pid, SIGKILL);
    }
    return left.empty();
}

}  // namespace

int main(int argc, char** argv) {
    const bool child = vxtest::child_role() != nullptr;
    if (!child) find_bin_dir();
    std::unique_ptr<vxtest::TempRoot> root;
    if (!child || !std::getenv("PLATFORM_ROOT")) {
        root = std::make_unique<vxtest::TempRoot>();
        if (!root->made()) return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (child) return vxtest::run_child_role();
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    listeners.Append(new CaseIsolation);
    // Appended after the printer, so that its end of a case (the end events go in reverse
    // order) comes before the printer's, which then prints the case as failed.
    listeners.Append(new HandlingBoundCheck);
    const int result = RUN_ALL_TESTS();
    const bool clean = no_process_left(root->path());
    return result != 0 ? result : clean ? 0 : 1;
}
