// Processes, user tokens and environment blocks.
//
// A child is made with fork and exec. Everything the child needs between the two (its
// path, arguments, environment, ids, groups) is prepared before the fork, so that the
// child only makes system calls; an exec that fails reports its errno through a
// close-on-exec pipe, which the parent reads to learn whether the program started.
// One watcher thread polls the pidfds of the children this process started, reaps each
// as it ends and signals its process object with the exit code; the object is a
// thread-kind sync object, so every wait of the layer takes it.
#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "platform/text.h"
#include "sync_object.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using plat::fail;
using plat::kernel::Kind;
using plat::kernel::SyncObject;

constexpr const char* kSessionVariable = "PLATFORM_SESSION_ID";

// ---- Tokens ----------------------------------------------------------------------

class TokenObject final : public plat::KernelObject {
public:
    std::string user;
    std::string home;
    uid_t uid = 0;
    gid_t gid = 0;
    DWORD session = 0;
};

std::shared_ptr<TokenObject> lookup_user(const std::string& user) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr) return nullptr;
    auto token = std::make_shared<TokenObject>();
    token->user = user;
    token->home = pw.pw_dir != nullptr ? pw.pw_dir : "";
    token->uid = pw.pw_uid;
    token->gid = pw.pw_gid;
    return token;
}

std::shared_ptr<TokenObject> current_user_token() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    auto token = std::make_shared<TokenObject>();
    token->uid = geteuid();
    token->gid = getegid();
    if (found != nullptr) {
        token->user = pw.pw_name;
        token->home = pw.pw_dir != nullptr ? pw.pw_dir : "";
    }
    return token;
}

// ---- Process objects and their watcher ----------------------------------------------

class ProcessObject final : public SyncObject {
public:
    ProcessObject(pid_t p, DWORD s) : SyncObject(Kind::thread), pid(p), session(s) {}
    const pid_t pid;
    const DWORD session;
};

DWORD exit_code_of(int status) {
    if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<DWORD>(WTERMSIG(status));
    return 0;
}

class ChildWatcher {
public:
    static ChildWatcher& get() {
        static ChildWatcher watcher;
        return watcher;
    }

    // Watches a started child; false when its pidfd can not be had (it is then reaped
    // at once by a blocking wait, which is what the caller does next).
    bool watch(std::shared_ptr<ProcessObject> process) {
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, process->pid, 0));
        if (pidfd < 0) return false;
        std::lock_guard lock(mutex_);
        if (wake_ < 0) {
            wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake_ < 0) {
                close(pidfd);
                return false;
            }
            thread_ = std::thread([this] { run(); });
        }
        children_.push_back({pidfd, std::move(process)});
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
        return true;
    }

    DWORD session_of(DWORD pid) {
        std::lock_guard lock(mutex_);
        for (const Child& c : children_)
            if (static_cast<DWORD>(c.process->pid) == pid) return c.process->session;
        return static_cast<DWORD>(-1);
    }

private:
    struct Child {
        int pidfd;
        std::shared_ptr<ProcessObject> process;
    };

    ~ChildWatcher() {
        std::unique_lock lock(mutex_);
        if (wake_ < 0) return;
        stopping_ = true;
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
        lock.unlock();
        thread_.join();
        for (Child& c : children_) close(c.pidfd);
        close(wake_);
    }

    void run() {
        std::vector<pollfd> fds;
        while (true) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                fds.assign(1, pollfd{wake_, POLLIN, 0});
                for (const Child& c : children_) fds.push_back({c.pidfd, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] ssize_t n = read(wake_, &count, sizeof count);
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                std::shared_ptr<ProcessObject> ended;
                {
                    std::lock_guard lock(mutex_);
                    for (auto it = children_.begin(); it != children_.end(); ++it) {
                        if (it->pidfd != fds[i].fd) continue;
                        ended = std::move(it->process);
                        close(it->pidfd);
                        children_.erase(it);
                        break;
                    }
                }
                if (!ended) continue;
                int status = 0;
                while (waitpid(ended->pid, &status, 0) < 0 && errno == EINTR) {
                }
                ended->finish(exit_code_of(status));
            }
        }
    }

    std::mutex mutex_;
    std::vector<Child> children_;
    std::thread thread_;
    int wake_ = -1;
    bool stopping_ = false;
};

// ---- Command lines ---------------------------------------------------------------------

bool is_blank(char16_t c) {
    return c == u' ' || c == u'\t';
}

// The words of a command line by the Windows rules: the first word ends at a blank (or
// spans a quoted part, without escapes); in the others 2n backslashes before a quote
// give n backslashes and the quote opens or closes a quoted part, 2n+1 give n and a
// literal quote, and "" inside a quoted part is a literal quote.
std::vector<std::u16string> split_command_line(std::u16string_view line) {
    std::vector<std::u16string> words;
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) return words;
    std::u16string first;
    if (line[i] == u'"') {
        ++i;
        while (i < line.size() && line[i] != u'"') first += line[i++];
        if (i < line.size()) ++i;
    } else {
        while (i < line.size() && !is_blank(line[i])) first += line[i++];
    }
    words.push_back(std::move(first));
    while (true) {
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i >= line.size()) break;
        std::u16string word;
        bool quoted = false;
        while (i < line.size() && (quoted || !is_blank(line[i]))) {
            if (line[i] == u'\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == u'\\') {
                    ++n;
                    ++i;
                }
                if (i < line.size() && line[i] == u'"') {
                    word.append(n / 2, u'\\');
                    if (n % 2 == 1) {
                        word += u'"';
                        ++i;
                    }
                } else {
                    word.append(n, u'\\');
                }
                continue;
            }
            if (line[i] == u'"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    word += u'"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            word += line[i++];
        }
        words.push_back(std::move(word));
    }
    return words;
}

bool has_separator(std::u16string_view s) {
    return s.find_first_of(u"\\/") != std::u16string_view::npos;
}

fs::path program_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

bool is_program(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The program to run, or empty with the last error set.
fs::path find_program(LPCWSTR application, const std::vector<std::u16string>& words) {
    std::u16string name;
    if (application != nullptr && application[0] != 0) {
        name = plat::program_file_name(application);
        fs::path p = plat::to_fs_path(name);
        if (p.is_relative()) p = fs::current_path() / p;
        if (!is_program(p)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return {};
        }
        return p;
    }
    if (words.empty() || words[0].empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    name = plat::program_file_name(words[0]);
    fs::path p = plat::to_fs_path(name);
    if (has_separator(name) || p.is_absolute()) {
        if (p.is_relative()) p = fs::current_path() / p;
        if (is_program(p)) return p;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return {};
    }
    std::vector<fs::path> folders{program_folder(), fs::current_path()};
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            std::size_t colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            if (!dir.empty()) folders.emplace_back(std::string(dir));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const fs::path& folder : folders) {
        if (folder.empty()) continue;
        fs::path candidate = folder / p;
        if (is_program(candidate)) return candidate;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return {};
}

// "NAME=value" strings of an environment block.
std::vector<std::string> block_variables(LPVOID block, bool unicode) {
    std::vector<std::string> vars;
    if (unicode) {
        for (auto* p = static_cast<const char16_t*>(block); *p != 0;) {
            std::u16string_view var(p);
            vars.push_back(plat::to_utf8(var));
            p += var.size() + 1;
        }
    } else {
        for (auto* p = static_cast<const char*>(block); *p != 0;) {
            std::string_view var(p);
            vars.emplace_back(var);
            p += var.size() + 1;
        }
    }
    return vars;
}

std::vector<std::string> current_variables() {
    std::vector<std::string> vars;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) vars.emplace_back(*e);
    return vars;
}

void set_variable(std::vector<std::string>& vars, const std::string& name,
                  const std::string& value) {
    const std::string prefix = name + "=";
    for (std::string& v : vars) {
        if (v.compare(0, prefix.size(), prefix) == 0) {
            v = prefix + value;
            return;
        }
    }
    vars.push_back(prefix + value);
}

DWORD error_from_exec_errno(int err) {
    switch (err) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
            return ERROR_ACCESS_DENIED;
        case EPERM:
            return ERROR_PRIVILEGE_NOT_HELD;
        case ENOEXEC:
        case ELIBBAD:
            return ERROR_BAD_EXE_FORMAT;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// What the child reports through the pipe: the step that failed and its errno.
struct ChildFailure {
    int step;  // 0 exec, 1 user change, 2 folder
    int err;
};

[[noreturn]] void child_fail(int fd, int step) {
    ChildFailure f{step, errno};
    [[maybe_unused]] ssize_t n = write(fd, &f, sizeof f);
    _exit(127);
}

void close_from(int from, int keep) {
    if (keep >= from) {
        if (keep > from) syscall(SYS_close_range, from, keep - 1, 0);
        syscall(SYS_close_range, keep + 1, ~0u, 0);
    } else {
        syscall(SYS_close_range, from, ~0u, 0);
    }
}

BOOL start_process(const std::shared_ptr<TokenObject>& token, LPCWSTR application,
                   LPWSTR commandLine, DWORD flags, LPVOID environment, LPCWSTR currentDirectory,
                   LPPROCESS_INFORMATION info) {
    if (info == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const std::vector<std::u16string> words =
        split_command_line(commandLine != nullptr ? std::u16string_view(commandLine) : u"");
    const fs::path program = find_program(application, words);
    if (program.empty()) return FALSE;

    // Everything the child uses, made before the fork.
    std::vector<std::string> args;
    for (const std::u16string& w : words) args.push_back(plat::to_utf8(w));
    if (args.empty()) args.push_back(program.string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> vars =
        environment != nullptr
            ? block_variables(environment, (flags & CREATE_UNICODE_ENVIRONMENT) != 0)
            : current_variables();
    DWORD session = 0;
    if (token != nullptr) {
        session = token->session;
        set_variable(vars, kSessionVariable, std::to_string(session));
    } else {
        ProcessIdToSessionId(GetCurrentProcessId(), &session);
    }
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    std::string folder;
    if (currentDirectory != nullptr && currentDirectory[0] != 0) {
        folder = plat::to_fs_path(currentDirectory).string();
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) return fail(ERROR_DIRECTORY);
    }

    bool changeUser = false;
    std::vector<gid_t> groups;
    if (token != nullptr && token->uid != geteuid()) {
        if (geteuid() != 0) return fail(ERROR_PRIVILEGE_NOT_HELD);
        changeUser = true;
        int count = 64;
        groups.resize(static_cast<std::size_t>(count));
        while (getgrouplist(token->user.c_str(), token->gid, groups.data(), &count) < 0)
            groups.resize(static_cast<std::size_t>(count));
        groups.resize(static_cast<std::size_t>(count));
    }
    const uid_t uid = token != nullptr ? token->uid : 0;
    const gid_t gid = token != nullptr ? token->gid : 0;

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
    const std::string path = program.string();

    pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (pid == 0) {
        // The child: system calls only.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
        close(report[0]);
        close_from(3, report[1]);
        if (changeUser) {
            if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
                syscall(SYS_setresgid, gid, gid, gid) != 0 ||
                syscall(SYS_setresuid, uid, uid, uid) != 0)
                child_fail(report[1], 1);
        }
        if (!folder.empty() && chdir(folder.c_str()) != 0) child_fail(report[1], 2);
        execve(path.c_str(), argv.data(), envp.data());
        child_fail(report[1], 0);
    }

    close(report[1]);
    ChildFailure failure{};
    ssize_t got = 0;
    while ((got = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        DWORD error = failure.step == 1   ? ERROR_PRIVILEGE_NOT_HELD
                      : failure.step == 2 ? ERROR_DIRECTORY
                                          : error_from_exec_errno(failure.err);
        return fail(error);
    }

    auto process = std::make_shared<ProcessObject>(pid, session);
    if (!ChildWatcher::get().watch(process)) {
        // No pidfd: the handle still works once the child has ended; reap it here.
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        process->finish(exit_code_of(status));
    }
    info->hProcess = plat::make_handle(process);
    info->hThread = nullptr;
    info->dwProcessId = static_cast<DWORD>(pid);
    info->dwThreadId = 0;
    return TRUE;
}

}  // namespace

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL, DWORD dwCreationFlags, LPVOID lpEnvironment,
                    LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW,
                    LPPROCESS_INFORMATION lpProcessInformation) {
    return start_process(nullptr, lpApplicationName, lpCommandLine, dwCreationFlags, lpEnvironment,
                         lpCurrentDirectory, lpProcessInformation);
}

BOOL CreateProcessAsUserW(HANDLE hToken, LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                          LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD dwCreationFlags,
                          LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW,
                          LPPROCESS_INFORMATION lpProcessInformation) {
    auto token = plat::object_as<TokenObject>(hToken);
    if (!token) return fail(ERROR_INVALID_HANDLE);
    return start_process(token, lpApplicationName, lpCommandLine, dwCreationFlags, lpEnvironment,
                         lpCurrentDirectory, lpProcessInformation);
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    auto process = plat::object_as<ProcessObject>(hProcess);
    if (!process) return fail(ERROR_INVALID_HANDLE);
    if (lpExitCode == nullptr) return fail(ERROR_INVALID_PARAMETER);
    process->lock();
    *lpExitCode = process->core().signalled ? process->core().exit_code : STILL_ACTIVE;
    process->unlock();
    return TRUE;
}

DWORD GetProcessId(HANDLE Process) {
    if (Process == GetCurrentProcess()) return GetCurrentProcessId();
    auto process = plat::object_as<ProcessObject>(Process);
    if (!process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(process->pid);
}

BOOL ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
    if (pSessionId == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (dwProcessId == GetCurrentProcessId()) {
        const char* value = std::getenv(kSessionVariable);
        char* end = nullptr;
        unsigned long id = value != nullptr ? std::strtoul(value, &end, 10) : 0;
        *pSessionId = value != nullptr && end != value && *end == 0 ? static_cast<DWORD>(id) : 0;
        return TRUE;
    }
    DWORD session = ChildWatcher::get().session_of(dwProcessId);
    if (session == static_cast<DWORD>(-1)) return fail(ERROR_INVALID_PARAMETER);
    *pSessionId = session;
    return TRUE;
}

BOOL CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL bInherit) {
    if (lpEnvironment == nullptr) return fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<TokenObject> token =
        hToken != nullptr ? plat::object_as<TokenObject>(hToken) : current_user_token();
    if (!token) return fail(ERROR_INVALID_HANDLE);
    std::vector<std::string> vars = bInherit ? current_variables() : std::vector<std::string>{};
    for (const char* name : {"USERNAME", "USER", "LOGNAME"}) set_variable(vars, name, token->user);
    for (const char* name : {"HOME", "USERPROFILE"}) set_variable(vars, name, token->home);
    std::u16string block;
    for (const std::string& v : vars) {
        block += plat::to_utf16(v);
        block += u'\0';
    }
    block += u'\0';
    auto* copy = new (std::nothrow) char16_t[block.size()];
    if (copy == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(copy, block.data(), block.size() * sizeof(char16_t));
    *lpEnvironment = copy;
    return TRUE;
}

BOOL DestroyEnvironmentBlock(LPVOID lpEnvironment) {
    delete[] static_cast<char16_t*>(lpEnvironment);
    return TRUE;
}

namespace plat {

HANDLE make_user_token(const std::string& user, DWORD session) {
    auto token = lookup_user(user);
    if (!token) {
        SetLastError(ERROR_NO_SUCH_USER);
        return nullptr;
    }
    token->session = session;
    return make_handle(token);
}

std::string token_user(HANDLE token) {
    auto t = object_as<TokenObject>(token);
    return t ? t->user : std::string();
}

std::u16string program_file_name(std::u16string_view name) {
    constexpr std::u16string_view kExe = u".exe";
    if (name.size() >= kExe.size()) {
        std::u16string_view tail = name.substr(name.size() - kExe.size());
        bool match = true;
        for (std::size_t i = 0; i < kExe.size(); ++i) {
            char16_t c = tail[i];
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
            if (c != kExe[i]) match = false;
        }
        if (match) return std::u16string(name.substr(0, name.size() - kExe.size()));
    }
    return std::u16string(name);
}

std::filesystem::path process_program(DWORD pid) {
    if (pid == 0) return {};
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? fs::path() : program;
}

}  // namespace plat
