#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

extern char** environ;

namespace vxtest {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string_view name_of(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

}  // namespace

std::string self_exe() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

Spawn program(std::string exe, std::vector<std::string> args) {
    Spawn s;
    s.exe = std::move(exe);
    s.args = std::move(args);
    return s;
}

Spawn rerun(const std::string& test, std::vector<std::string> env) {
    Spawn s;
    s.exe = self_exe();
    s.args = {"--gtest_filter=" + test};
    s.env = std::move(env);
    s.env.push_back("VX_TEST_INHERIT_ROOT=1");
    return s;
}

Child::Child(const Spawn& spawn) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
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
    if (posix_spawn(&pid, spawn.exe.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0)
        pid_ = pid;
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

std::string Child::read_all() {
    std::string text = std::move(seen_);
    seen_.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

bool Child::read_until(std::string_view text, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (seen_.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[256];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        seen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

int Child::wait() {
    if (!started()) return -1;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got != pid_) return -1;
    pid_ = -1;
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
