#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

extern char** environ;

namespace vxtest {

namespace {

// Names the role of a child started by child().
constexpr const char* kRoleVar = "VX_TEST_CHILD";

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string_view name_of(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// Whether each other thread of the process sleeps in a call that waits (a poll, a read, a
// futex, a sleep) rather than runs. A copy of the process made by fork() has none of the
// other threads, but every lock one of them held: the allocator of the sanitizer builds
// takes no care of fork, so a copy made while another thread allocates would wait for the
// allocator forever at its exit.
bool ThreadsAtRest() {
    static constexpr long kWaits[] = {
        SYS_poll,      SYS_ppoll,           SYS_futex,    SYS_read,   SYS_epoll_wait,
        SYS_nanosleep, SYS_clock_nanosleep, SYS_wait4,    SYS_select, SYS_pselect6,
        SYS_accept,    SYS_accept4,         SYS_recvfrom, SYS_recvmsg};
    const std::string self = std::to_string(::gettid());
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        if (task.path().filename() == self) continue;
        std::ifstream in(task.path() / "syscall");
        std::string call;
        if (!(in >> call)) continue;  // ended meanwhile
        if (call == "running") return false;
        char* end = nullptr;
        const long number = std::strtol(call.c_str(), &end, 10);
        if (*end != '\0' ||
            std::find(std::begin(kWaits), std::end(kWaits), number) == std::end(kWaits))
            return false;
    }
    return !ec;
}

// Waits (bounded) until every other thread of the process rests (ThreadsAtRest).
bool OtherThreadsRest() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ThreadsAtRest()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::map<std::string, void (*)()>& roles() {
    static std::map<std::string, void (*)()> table;
    return table;
}

// Milliseconds left until deadline, at least 0.
int left_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until fd is readable or deadline; false after the deadline.
bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, left_ms(deadline));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

}  // namespace

std::string self_exe() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::optional<std::string> environment_of(int pid, std::string_view name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0')) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

char thread_state(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

Spawn program(std::string exe, std::vector<std::string> args) {
    Spawn s;
    s.exe = std::move(exe);
    s.args = std::move(args);
    return s;
}

Spawn child(const std::string& role, std::vector<std::string> env) {
    Spawn s;
    s.exe = self_exe();
    s.env = std::move(env);
    s.env.push_back(std::string(kRoleVar) + "=" + role);
    return s;
}

const char* child_role() {
    const char* role = std::getenv(kRoleVar);
    return role && *role ? role : nullptr;
}

namespace detail {

bool add_child_role(const char* name, void (*register_case)()) {
    if (!roles().emplace(name, register_case).second) {
        std::fprintf(stderr, "child role %s is declared twice\n", name);
        std::abort();
    }
    return true;
}

}  // namespace detail

int run_child_role() {
    const char* role = child_role();
    auto it = role ? roles().find(role) : roles().end();
    if (it == roles().end()) {
        std::fprintf(stderr, "no child role %s in this program\n", role ? role : "");
        return 2;
    }
    it->second();
    GTEST_FLAG_SET(filter, std::string("ChildRole.") + role);
    return RUN_ALL_TESTS();
}

// ---- Child ---------------------------------------------------------------------------

Child::Child(const Spawn& spawn) {
    // A role is never inherited: only child() gives one.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        bool replaced = name_of(*e) == kRoleVar;
        for (const auto& mine : spawn.env) replaced = replaced || name_of(mine) == name_of(*e);
        if (!replaced) env.emplace_back(*e);
    }
    env.insert(env.end(), spawn.env.begin(), spawn.env.end());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{spawn.exe};
    args.insert(args.end(), spawn.args.begin(), spawn.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if ((spawn.pipe_in && ::pipe2(in, O_CLOEXEC) != 0) ||
        ((spawn.pipe_out || spawn.pipe_err) && ::pipe2(out, O_CLOEXEC) != 0)) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0) ::close(fd);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (spawn.pipe_in) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (spawn.pipe_out) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (spawn.pipe_err) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, spawn.exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    if (error == 0)
        started_as(pid);
    else
        ADD_FAILURE() << "cannot start " << spawn.exe << ": " << std::strerror(error)
                      << " (VX_BIN_DIR names the folder of the build's programs)";
    posix_spawn_file_actions_destroy(&actions);
    close_fd(in[0]);
    close_fd(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (!started()) {
        close_fd(in_);
        close_fd(out_);
    }
}

Child::Child(const Fork& fork) {
    if (!OtherThreadsRest()) {
        ADD_FAILURE() << "threads of the process kept running; no copy made";
        return;
    }
    std::fflush(nullptr);  // nothing buffered is written twice
    pid_t pid = ::fork();
    if (pid == 0) std::exit(fork.body());
    if (pid > 0) started_as(pid);
}

void Child::started_as(pid_t pid) {
    // Not yet reaped, so the pid names this child until wait().
    pid_ = pid;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd_ < 0) {
        ::kill(pid, SIGKILL);
        reap();
        ADD_FAILURE() << "pidfd_open failed for child " << pid << " (errno " << errno << ")";
    }
}

Child::~Child() {
    close_fd(in_);
    close_fd(out_);
    if (started()) kill();
}

bool Child::write(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(in_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Child::close_in() {
    close_fd(in_);
}

std::string Child::read_all(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string text = std::move(seen_);
    seen_.clear();
    char buf[4096];
    while (out_ >= 0 && readable(out_, deadline)) {
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (out_ >= 0) ADD_FAILURE() << "child " << pid_ << " kept its output open past the bound";
    return text;
}

bool Child::read_until(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen_.find(text) == std::string::npos) {
        if (out_ < 0 || !readable(out_, deadline)) return false;
        char buf[256];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        seen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

int Child::wait(std::chrono::milliseconds bound) {
    if (!started()) return -1;
    if (!readable(pidfd_, std::chrono::steady_clock::now() + bound)) {
        ADD_FAILURE() << "child " << pid_ << " did not end within " << bound.count()
                      << " ms; killed";
        ::kill(pid_, SIGKILL);
        reap();
        return -1;
    }
    return reap();
}

int Child::reap() {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    close_fd(pidfd_);
    if (got <= 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Child::kill() {
    if (started()) ::kill(pid_, SIGKILL);
    return wait();
}

Output run(Spawn spawn, std::string_view input) {
    spawn.pipe_in = true;
    spawn.pipe_out = spawn.pipe_err = true;
    Child child(spawn);
    Output r;
    if (!child.started()) return r;
    if (!input.empty()) child.write(input);
    child.close_in();
    r.out = child.read_all();
    r.code = child.wait();
    return r;
}

}  // namespace vxtest
