// The service control manager: handles, configuration, starting and controlling.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../kernel/heap_tuning.h"
#include "internal.h"
#include "platform/io.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using plat::fail;
using plat::local::Fd;

namespace plat::svc {
namespace {

// Implements the controlling side of services: access-checked handles, configuration kept in the
// registry, starting programs and sending them controls. The exported calls check handle and
// rights through sc_object and then work from the service's name, reading configuration and status
// afresh because other processes can change both. A start goes through start_one, which takes the
// service's lock, queues a request on its control socket, spawns a detached process and waits for
// the dispatcher's answer. Changes to the set of services are made under the manager lock, which
// is released before waiting for a dispatcher to reply.
constexpr DWORD kMaximumAllowed = 0x02000000;
constexpr DWORD kStartWaitHintMs = 2000;

// What an SC_HANDLE refers to: a manager or a service name, plus the rights granted at opening.
// The members are const, so threads sharing a handle can read them without a lock. No
// configuration is cached here.
class ScObject final : public plat::KernelObject {
public:
    ScObject(bool manager, std::u16string name, DWORD access)
        : manager(manager), name(std::move(name)), access(access) {}
    const bool manager;
    const std::u16string name;
    const DWORD access;
};

// Adds the specific rights behind the generic bits, since sc_object tests specific rights.
// SC_MANAGER_CONNECT is granted whatever was asked, so a handle opened with access 0 can still
// open services.
DWORD map_manager_access(DWORD a) {
    if (a & (GENERIC_ALL | kMaximumAllowed)) a |= SC_MANAGER_ALL_ACCESS;
    if (a & GENERIC_READ)
        a |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    if (a & GENERIC_WRITE) a |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
    if (a & GENERIC_EXECUTE) a |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
    return a | SC_MANAGER_CONNECT;
}

// Unlike for the manager, nothing is added unasked: a service handle opened with access 0 can be
// closed but fails the rights check of the other calls.
DWORD map_service_access(DWORD a) {
    if (a & (GENERIC_ALL | kMaximumAllowed)) a |= SERVICE_ALL_ACCESS;
    if (a & GENERIC_READ) {
        a |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
             SERVICE_ENUMERATE_DEPENDENTS;
    }
    if (a & GENERIC_WRITE) a |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
    if (a & GENERIC_EXECUTE) {
        a |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
             SERVICE_USER_DEFINED_CONTROL;
    }
    return a;
}

// The object of an SC_HANDLE with the wanted rights, or null with the last error set.
std::shared_ptr<ScObject> sc_object(SC_HANDLE h, bool manager, DWORD needed) {
    auto o = plat::object_as<ScObject>(reinterpret_cast<HANDLE>(h));
    // A manager handle passed where a service handle is expected, or the reverse, counts as
    // invalid and not as a lack of rights.
    if (!o || o->manager != manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // All the needed bits must be present; having some of them is not enough.
    if ((o->access & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return o;
}

SC_HANDLE make_sc_handle(bool manager, std::u16string name, DWORD access) {
    auto o = std::make_shared<ScObject>(manager, std::move(name), access);
    return reinterpret_cast<SC_HANDLE>(plat::make_handle(o));
}

bool valid_service_name(LPCWSTR name) {
    if (!name || !*name) return false;
    std::u16string_view n(name);
    // The name becomes a registry key and a folder name, so a path separator in it would address a
    // different key or folder.
    return n.size() <= 256 && n.find_first_of(u"\\/") == n.npos;
}

// A double-NUL-terminated list.
std::vector<std::u16string> split_multi(LPCWSTR list) {
    std::vector<std::u16string> out;
    if (!list) return out;
    // Each step skips one string and its terminator and stops at an empty string: "a\0b\0\0" gives
    // "a" and "b". The list must therefore end in two NULs.
    for (const char16_t* p = list; *p; p += plat::wcslen16(p) + 1) out.emplace_back(p);
    return out;
}

// The reverse of split_multi: "a" and "b" become "a\0b\0\0", five UTF-16 units or 10 bytes.
std::vector<BYTE> multi_sz(const std::vector<std::u16string>& items) {
    std::u16string joined;
    for (auto& i : items) {
        joined += i;
        joined.push_back(u'\0');
    }
    joined.push_back(u'\0');
    const BYTE* p = reinterpret_cast<const BYTE*>(joined.data());
    return std::vector<BYTE>(p, p + joined.size() * 2);
}

// The view need not be terminated, so it is copied first. The size is in bytes and includes the
// terminator: "abc" is stored as 8 bytes.
LSTATUS set_string(HKEY key, const char16_t* name, std::u16string_view text, DWORD type = REG_SZ) {
    std::u16string t(text);
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(t.c_str()),
                          static_cast<DWORD>((t.size() + 1) * 2));
}

LSTATUS set_dword(HKEY key, const char16_t* name, DWORD v) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// Writes the dependencies of a list: services to DependOnService, "+group" entries to
// DependOnGroup; an empty list removes both values.
LSTATUS set_dependencies(HKEY key, LPCWSTR list) {
    std::vector<std::u16string> services, groups;
    for (auto& d : split_multi(list)) {
        // d[0] exists because split_multi does not return empty strings.
        if (d[0] == SC_GROUP_IDENTIFIERW) {
            // A "+" with no group name after it is dropped.
            if (d.size() > 1) groups.push_back(d.substr(1));
        } else {
            services.push_back(d);
        }
    }
    struct Item {
        const char16_t* value;
        const std::vector<std::u16string>& names;
    };
    for (Item item : {Item{u"DependOnService", services}, Item{u"DependOnGroup", groups}}) {
        LSTATUS rc;
        if (item.names.empty()) {
            rc = RegDeleteValueW(key, item.value);
            // A value that was absent already is the wanted result, so this is not an error.
            if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
        } else {
            auto data = multi_sz(item.names);
            rc = RegSetValueExW(key, item.value, 0, REG_MULTI_SZ, data.data(),
                                static_cast<DWORD>(data.size()));
        }
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

// Ignores the interactive flag, then wants exactly one of the two Win32 types; driver types and
// combinations are refused.
bool valid_type(DWORD type) {
    DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
    return base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
}

// Boot and system start apply to drivers, which valid_type does not accept, so they are refused
// here too.
bool valid_start(DWORD start) {
    return start == SERVICE_AUTO_START || start == SERVICE_DEMAND_START ||
           start == SERVICE_DISABLED;
}

// Another installed service whose name or display name is `display`.
bool display_name_taken(std::u16string_view self, std::u16string_view display) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    bool taken = false;
    char16_t name[MAX_KEY_NAME_CHARS + 1];
    for (DWORD i = 0; !taken; ++i) {
        DWORD cch = MAX_KEY_NAME_CHARS + 1;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        std::u16string_view other(name, cch);
        // Skips the service itself, so it can keep or reuse its own name as display name.
        if (plat::iequals16(other, self)) continue;
        auto c = read_config(other);
        if (!c) continue;
        // Service names and display names are checked as one namespace: a display name equal to
        // another service's key name is also taken. Both comparisons go through iequals16.
        taken = plat::iequals16(other, display) || plat::iequals16(c->display_name, display);
    }
    RegCloseKey(key);
    return taken;
}

// ---- Starting a program ------------------------------------------------------------

// The program and arguments of an image path, split as the platform splits a command
// line: a quoted or blank-delimited program, then arguments where quotes group and
// backslashes are literal unless they precede a quote.
std::vector<std::string> split_command_line(std::u16string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
    };
    skip_blanks();
    std::u16string program;
    if (i < line.size() && line[i] == u'"') {
        auto end = line.find(u'"', i + 1);
        // Backslashes are not escapes in the program part, so the next quote ends it. Without a
        // closing quote the rest of the line is the program.
        program = line.substr(i + 1, end == line.npos ? line.npos : end - i - 1);
        i = end == line.npos ? line.size() : end + 1;
    } else {
        auto end = line.find_first_of(u" \t", i);
        program = line.substr(i, end == line.npos ? line.npos : end - i);
        i = end == line.npos ? line.size() : end;
    }
    // The program is pushed even when empty, so the result has at least one element and start_one
    // can call front() on it.
    out.push_back(plat::to_fs_path(program).string());
    for (;;) {
        skip_blanks();
        if (i >= line.size()) break;
        std::u16string arg;
        bool quoted = false;
        // Blanks end an argument unless inside quotes; a quote may open or close in the middle of
        // an argument.
        while (i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
            std::size_t slashes = 0;
            while (i < line.size() && line[i] == u'\\') ++slashes, ++i;
            if (i < line.size() && line[i] == u'"') {
                // Before a quote, each pair of backslashes yields one. An odd one left over makes
                // the quote literal; otherwise the quote toggles grouping. Example: three
                // backslashes and a quote give one backslash and a literal quote.
                arg.append(slashes / 2, u'\\');
                if (slashes % 2) {
                    arg.push_back(u'"');
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                // Not followed by a quote, backslashes are kept as they are, so C:\dir\file comes
                // through unchanged.
                arg.append(slashes, u'\\');
                // Tested again because the run of backslashes may have ended at a blank or at the
                // end of the line.
                if (i < line.size() && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
                    arg.push_back(line[i++]);
                }
            }
        }
        // Pushed even when empty, so a pair of quotes with nothing between them passes an empty
        // argument.
        out.push_back(plat::to_utf8(arg));
    }
    return out;
}

// The environment of a service's process.
std::vector<std::string> service_environment(std::u16string_view name, int lock_fd, int control_fd,
                                             std::uint64_t instance) {
    // Built from a fixed list and not copied from the caller, so a service's environment does not
    // depend on whatever else the starting program had set.
    std::vector<std::string> env;
    auto pass = [&](const char* var, const char* fallback = nullptr) {
        const char* v = std::getenv(var);
        // A variable that is unset and has no fallback is left out, not passed as empty.
        if (v || fallback) env.push_back(std::string(var) + "=" + (v ? v : fallback));
    };
    pass("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    for (const char* var : {"HOME", "LANG", "LC_ALL", "TZ", "TMPDIR", "VX_DEBUG_STDERR",
                            "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        pass(var);
    }
    env.push_back(plat::kernel::server_heap_variable());
    // Made absolute because the child changes its directory to "/", where a relative root would
    // point elsewhere.
    env.push_back("PLATFORM_ROOT=" + fs::absolute(plat::machine_root()).string());
    if (plat::time_scale() != 1.0) {
        env.push_back("PLATFORM_TIME_SCALE=" + std::to_string(plat::time_scale()));
    }
    // These four variables are what capture_channel reads on the other side; it ignores the
    // channel unless all are set.
    env.push_back(std::string(kEnvName) + "=" + plat::to_utf8(name));
    env.push_back(std::string(kEnvLockFd) + "=" + std::to_string(lock_fd));
    env.push_back(std::string(kEnvControlFd) + "=" + std::to_string(control_fd));
    env.push_back(std::string(kEnvInstance) + "=" + std::to_string(instance));
    return env;
}

struct Spawned {
    pid_t pid = 0;
    DWORD error = ERROR_SUCCESS;
};

// Runs argv in the background, in a session of its own and not as our child, with the
// two channel descriptors kept open across the exec.
Spawned spawn_detached(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       int keep1, int keep2, const fs::path& output) {
    // The pointer arrays are built before the fork, because allocating memory in the child of a
    // multi-threaded process could deadlock. They point into argv and env, which outlive the exec
    // attempt.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // What a service prints may hold labels and paths: its owner's and the group's only.
    Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out) plat::set_log_file_mode(out.get());
    // Without a log file the service still starts, and its output is discarded.
    if (!out) out.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    int report[2];
    // Close-on-exec is what signals success: a successful exec closes the last write end, and the
    // read loop below sees the end of the pipe.
    if (!null_in || !out || ::pipe2(report, O_CLOEXEC) != 0) {
        return {0, plat::local::error_from_errno(errno)};
    }
    Fd report_read(report[0]), report_write(report[1]);
    // At 8 bytes a record is far below PIPE_BUF, so writes by the two processes cannot mix.
    struct Record {
        std::uint32_t tag;  // 1: pid, 2: exec errno
        std::int32_t value;
    };
    const char* path = args[0];
    pid_t middle = ::fork();
    if (middle < 0) return {0, plat::local::error_from_errno(errno)};
    if (middle == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        // The middle process exits at once and is reaped below, so the service is adopted
        // elsewhere and does not become our zombie. As it did not call setsid itself, it is no
        // session leader and cannot acquire a controlling terminal by opening one.
        pid_t child = ::fork();
        if (child == 0) {
            ::dup2(null_in.get(), 0);
            ::dup2(out.get(), 1);
            ::dup2(out.get(), 2);
            ::fcntl(keep1, F_SETFD, 0);
            ::fcntl(keep2, F_SETFD, 0);
            // Ignored signals and the blocked mask survive an exec, so the service would inherit
            // the starter's settings without this reset. The calls for SIGKILL and SIGSTOP fail,
            // which does no harm.
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // Leaves the starter's directory, so a long-running service does not keep that file
            // system busy.
            if (::chdir("/") != 0) {
            }
            ::execve(path, args.data(), envp.data());
            // Reached only when execve failed, since on success it does not return.
            Record r{2, errno};
            if (::write(report_write.get(), &r, sizeof r) < 0) {
            }
            ::_exit(127);
        }
        // One signed field carries either result: a positive value is the process id, a negative
        // one the errno of the failed fork.
        Record r{1, child < 0 ? -errno : child};
        if (::write(report_write.get(), &r, sizeof r) < 0) {
        }
        ::_exit(0);
    }
    // The parent must drop its own write end, or the read loop would never reach the end of the
    // pipe.
    report_write.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The two processes write their records in either order; a failed exec decides.
    std::int32_t pid = 0, fork_errno = 0, exec_errno = 0;
    Record r{};
    // Reads until the end of the pipe, which also waits until the exec has either succeeded or
    // failed.
    for (;;) {
        ssize_t n = ::read(report_read.get(), &r, sizeof r);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof r)) break;
        if (r.tag == 1 && r.value > 0) {
            pid = r.value;
        } else if (r.tag == 1) {
            fork_errno = -r.value;
        } else if (r.tag == 2) {
            exec_errno = r.value;
        }
    }
    Spawned result;
    // Checked before pid, because a failed exec leaves both records: the fork did work and gave a
    // process id.
    if (exec_errno != 0) {
        result.error = exec_errno == ENOENT    ? ERROR_FILE_NOT_FOUND
                       : exec_errno == ENOEXEC ? ERROR_BAD_EXE_FORMAT
                                               : plat::local::error_from_errno(exec_errno);
    } else if (pid > 0) {
        result.pid = pid;
        result.error = ERROR_SUCCESS;
    } else {
        // With no record at all, for example when the middle process was killed, there is no errno
        // to translate.
        result.error =
            fork_errno ? plat::local::error_from_errno(fork_errno) : DWORD{ERROR_GEN_FAILURE};
    }
    return result;
}

// Apart from type, state and exit code the fields are zero: no accepted controls, no wait hint and
// no process id.
SERVICE_STATUS_PROCESS stopped_status(DWORD type, DWORD exit_code) {
    return {type, SERVICE_STOPPED, 0, exit_code, 0, 0, 0, 0, 0};
}

// A process descriptor stays tied to one process, so once it is open, reuse of the number cannot
// redirect a later signal or wait.
Fd open_process(DWORD pid) {
    return Fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
}

// The descriptor becomes readable when the process ends. If it cannot be opened, as for a process
// already gone, the function returns at once.
void wait_process_end(DWORD pid, DWORD timeout_ms) {
    Fd process = open_process(pid);
    if (process) plat::local::wait_readable(process.get(), timeout_ms);
}

// Waits for the dispatcher's reply on fd: 1 with reply read, 0 after the time-out, -1
// when the peer went away without a whole reply.
int await_reply(int fd, Reply& reply) {
    int ready = plat::local::wait_readable(fd, plat::scaled_ms(kRequestTimeoutMs));
    if (ready != 1) return ready == 0 ? 0 : -1;
    // A short packet or a wrong magic number counts as no reply, just like a closed connection.
    bool whole = ::recv(fd, &reply, sizeof reply, 0) == static_cast<ssize_t>(sizeof reply) &&
                 reply.magic == kWireMagic;
    return whole ? 1 : -1;
}

void kill_process(DWORD pid) {
    Fd process = open_process(pid);
    if (!process) return;
    ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
    // Waits for the end after the signal, so the caller does not normally return while the killed
    // process still holds its lock.
    plat::local::wait_readable(process.get(), plat::scaled_ms(kRequestTimeoutMs));
}

DWORD start_one(std::u16string_view name, DWORD argc, LPCWSTR* argv,
                std::vector<std::u16string>& chain);

// Starts the installed dependencies of a service and waits until they run.
DWORD start_dependencies(const Config& c, std::vector<std::u16string>& chain) {
    // chain holds the services being started on the current path. If A needs B and B needs A, the
    // chain is A, B when A turns up again, and the start fails instead of recursing without end.
    for (auto& dep : c.depend_on_service) {
        for (auto& seen : chain) {
            if (plat::iequals16(seen, dep)) return ERROR_CIRCULAR_DEPENDENCY;
        }
        auto dc = read_config(dep);
        if (!dc) continue;  // not installed here: a system service of the platform
        DWORD state = read_status(dep, dc->type).status.dwCurrentState;
        if (state == SERVICE_STOPPED || state == SERVICE_STOP_PENDING) {
            DWORD rc = start_one(dep, 0, nullptr, chain);
            // A circular dependency is passed up unchanged through all levels; other failures
            // become ERROR_SERVICE_DEPENDENCY_FAIL.
            if (rc == ERROR_CIRCULAR_DEPENDENCY) return rc;
            // Another caller may have started the dependency since its status was read, so an
            // already running one is accepted.
            if (rc != ERROR_SUCCESS && rc != ERROR_SERVICE_ALREADY_RUNNING) {
                return ERROR_SERVICE_DEPENDENCY_FAIL;
            }
        }
        // start_one returns once the dispatcher has replied, when the dependency may still be
        // start-pending, so its running state is awaited separately.
        if (!wait_state(dep, dc->type, SERVICE_RUNNING, plat::scaled_ms(kRequestTimeoutMs),
                        nullptr)) {
            return ERROR_SERVICE_DEPENDENCY_FAIL;
        }
    }
    return ERROR_SUCCESS;
}

DWORD start_one(std::u16string_view name, DWORD argc, LPCWSTR* argv,
                std::vector<std::u16string>& chain) {
    auto c = read_config(name);
    if (!c) return ERROR_SERVICE_MARKED_FOR_DELETE;  // deleted since the handle was opened
    if (c->delete_flag) return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (c->start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
    // An early answer for the usual case, taken without a lock; the process lock below decides
    // between concurrent starts.
    if (read_status(name, c->type).status.dwCurrentState != SERVICE_STOPPED) {
        return ERROR_SERVICE_ALREADY_RUNNING;
    }
    // On the chain only while its dependencies start. Popping it lets two services share a
    // dependency without that looking like a cycle.
    chain.emplace_back(name);
    DWORD rc = start_dependencies(*c, chain);
    chain.pop_back();
    if (rc != ERROR_SUCCESS) return rc;

    // The program and the arguments of its service main function.
    DWORD size = ExpandEnvironmentStringsW(c->image_path.c_str(), nullptr, 0);
    std::u16string image(size ? size : 1, u'\0');
    if (size && ExpandEnvironmentStringsW(c->image_path.c_str(), image.data(), size)) {
        image.resize(plat::wcslen16(image.c_str()));
    } else {
        image = c->image_path;
    }
    auto command = split_command_line(image);
    if (command.front().empty()) return ERROR_PATH_NOT_FOUND;
    std::u16string args;
    for (DWORD i = 0; i < argc; ++i) {
        // A null pointer in argv becomes an empty argument, so the later ones keep their
        // positions.
        if (argv && argv[i]) args += argv[i];
        args.push_back(u'\0');
    }

    fs::path dir = runtime_dir(name);
    // Taken after the dependencies have started, because each of their start_one calls takes the
    // manager lock itself.
    Fd manager = lock_manager();
    Fd process_lock = plat::local::lock_file(dir / "lock", true);
    if (!process_lock) {
        // A process that reported STOPPED may still be ending: give it the time to go.
        StatusRecord rec = read_status(name, c->type);
        // Waiting makes sense only for a process that has reported STOPPED and whose id is on
        // record; anything else counts as running.
        if (rec.status.dwCurrentState != SERVICE_STOPPED || !rec.owner_pid) {
            return ERROR_SERVICE_ALREADY_RUNNING;
        }
        // Released for the wait, so that other starts and deletions, and a service reporting
        // STOPPED, are not held up by one slow exit.
        manager.reset();
        wait_process_end(rec.owner_pid, plat::scaled_ms(kRequestTimeoutMs));
        manager = lock_manager();
        // Tried once more. Another caller may have started the service while the manager lock was
        // free, and then this start loses.
        process_lock = plat::local::lock_file(dir / "lock", true);
        if (!process_lock) return ERROR_SERVICE_ALREADY_RUNNING;
    }
    // Control socket, with the start request queued for the dispatcher.
    Fd listener = plat::local::listen_at(dir / "control", 0600, 16);
    if (!listener) return plat::local::error_from_errno(errno);
    // Connecting and sending work before the new process exists, because the listening socket
    // queues the connection and its data until the dispatcher accepts it.
    Fd start_conn = plat::local::connect_to(dir / "control", false);
    if (!start_conn) return plat::local::error_from_errno(errno);
    // Read under the manager and process locks, so two starts cannot pick the same number. If the
    // last instance was 4, this one is 5.
    std::uint64_t instance = read_status(name, c->type).instance + 1;
    std::vector<char> request(sizeof(Request) + args.size() * 2);
    Request head{kWireMagic, RequestKind::start, 0, 0, instance};
    std::memcpy(request.data(), &head, sizeof head);
    if (!args.empty()) std::memcpy(request.data() + sizeof head, args.data(), args.size() * 2);
    if (::send(start_conn.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        return plat::local::error_from_errno(errno);
    }
    SERVICE_STATUS_PROCESS st{c->type, SERVICE_START_PENDING, 0, 0, 0, 0, kStartWaitHintMs, 0, 0};
    // Must come before the spawn: the new process compares its instance number with this record in
    // channel_valid and refuses to run if they differ.
    write_status(name, instance, st, 0, true);
    Spawned spawned = spawn_detached(
        command, service_environment(name, process_lock.get(), listener.get(), instance),
        process_lock.get(), listener.get(), dir / "output.log");
    if (spawned.error != ERROR_SUCCESS) {
        // Puts the record back to STOPPED with the error as exit code, so nobody waits on a start
        // that did not happen.
        write_status(name, instance, stopped_status(c->type, spawned.error));
        return spawned.error;
    }
    st.dwProcessId = static_cast<DWORD>(spawned.pid);
    record_process(name, instance, st.dwProcessId);  // the service may have reported already
    // Closes this process's copy only. The lock belongs to the open file the service inherited and
    // stays held until that process ends; a copy kept here would make a dead service look alive.
    process_lock.reset();
    // With this copy gone, the socket closes when the service dies, so the wait below ends early
    // instead of running to the time-out.
    listener.reset();
    manager.reset();

    // The dispatcher answers the start request once the service main function runs.
    Reply reply{};
    int ready = await_reply(start_conn.get(), reply);
    if (ready == 1) return reply.error;
    // A silent process is killed, or it would go on running after the caller was told that the
    // start failed. On -1 the peer has already closed the connection.
    if (ready == 0) kill_process(st.dwProcessId);
    return ERROR_SERVICE_REQUEST_TIMEOUT;
}

// The bit a service must have announced in dwControlsAccepted to receive this control; 0 means
// that no bit is required.
DWORD accepted_for(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            return SERVICE_ACCEPT_STOP;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
            return SERVICE_ACCEPT_PAUSE_CONTINUE;
        case SERVICE_CONTROL_SHUTDOWN:
            return SERVICE_ACCEPT_SHUTDOWN;
        case SERVICE_CONTROL_PARAMCHANGE:
            return SERVICE_ACCEPT_PARAMCHANGE;
        default:
            return control >= SERVICE_CONTROL_NETBINDADD &&
                           control <= SERVICE_CONTROL_NETBINDDISABLE
                       ? SERVICE_ACCEPT_NETBINDCHANGE
                       : 0;  // INTERROGATE and user codes are always accepted
    }
}

// The handle right needed for a control. By default 200 needs SERVICE_USER_DEFINED_CONTROL, while
// pause, continue, parameter and network binding changes need SERVICE_PAUSE_CONTINUE.
DWORD right_for(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            return SERVICE_STOP;
        case SERVICE_CONTROL_INTERROGATE:
            return SERVICE_INTERROGATE;
        default:
            return control >= 128 ? SERVICE_USER_DEFINED_CONTROL : SERVICE_PAUSE_CONTINUE;
    }
}

void to_status(const SERVICE_STATUS_PROCESS& in, LPSERVICE_STATUS out) {
    // Copies the leading part that both structures share. A null out is allowed, since
    // ControlService passes its caller's pointer through unchecked.
    if (out) std::memcpy(out, &in, sizeof(SERVICE_STATUS));
}

// Copies text and its terminator to the string area of a config record.
LPWSTR put_string(BYTE*& cursor, std::u16string_view text) {
    // cursor is a reference and moves past the terminator, so successive calls pack the strings
    // one after another. The text may contain NULs, and the caller must have reserved the room.
    auto* p = reinterpret_cast<LPWSTR>(cursor);
    std::memcpy(p, text.data(), text.size() * 2);
    p[text.size()] = u'\0';
    cursor += (text.size() + 1) * 2;
    return p;
}

}  // namespace
}  // namespace plat::svc

using namespace plat::svc;

SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
    if (lpMachineName && *lpMachineName) {
        std::u16string_view m(lpMachineName);
        // Accepts the machine name with or without the leading "\\", but it must be this
        // computer's; remote managers are reported as unavailable.
        if (m.starts_with(u"\\\\")) m.remove_prefix(2);
        WCHAR self[MAX_COMPUTERNAME_LENGTH + 1];
        DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
        if (!GetComputerNameW(self, &n) || !plat::iequals16(m, std::u16string_view(self, n))) {
            SetLastError(RPC_S_SERVER_UNAVAILABLE);
            return nullptr;
        }
    }
    if (lpDatabaseName && !plat::iequals16(lpDatabaseName, SERVICES_ACTIVE_DATABASEW)) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    return make_sc_handle(true, u"", map_manager_access(dwDesiredAccess));
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                         DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                         DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                         LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                         LPCWSTR) {
    if (!sc_object(hSCManager, true, SC_MANAGER_CREATE_SERVICE)) return nullptr;
    if (!valid_service_name(lpServiceName)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // Load-order tags are not supported, so a non-null tag pointer is refused instead of being
    // left unfilled.
    if (!valid_type(dwServiceType) || !valid_start(dwStartType) ||
        dwErrorControl > SERVICE_ERROR_CRITICAL || !lpBinaryPathName || !*lpBinaryPathName ||
        lpdwTagId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string name(lpServiceName);
    std::u16string display = lpDisplayName && *lpDisplayName ? lpDisplayName : name;
    Fd manager = lock_manager();
    // A service of this name that was marked for deletion and has stopped since is cleared first,
    // so its leftover key does not block the new one.
    purge_if_deleted(name);
    if (auto existing = read_config(name)) {
        SetLastError(existing->delete_flag ? ERROR_SERVICE_MARKED_FOR_DELETE
                                           : ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    if (display_name_taken(name, display)) {
        SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
        return nullptr;
    }
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, service_key(name).c_str(), 0, nullptr, 0,
                                 KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc == ERROR_SUCCESS) {
        // Type last: a key is a service once it has one.
        rc = set_dword(key, u"Start", dwStartType);
        // Each write runs only if the ones before it succeeded, so rc keeps the first error.
        if (!rc) rc = set_dword(key, u"ErrorControl", dwErrorControl);
        if (!rc) rc = set_string(key, u"ImagePath", lpBinaryPathName, REG_EXPAND_SZ);
        if (!rc) rc = set_string(key, u"DisplayName", display);
        if (!rc && lpLoadOrderGroup && *lpLoadOrderGroup)
            rc = set_string(key, u"Group", lpLoadOrderGroup);
        if (!rc) rc = set_dependencies(key, lpDependencies);
        if (!rc) {
            rc = set_string(
                key, u"ObjectName",
                lpServiceStartName && *lpServiceStartName ? lpServiceStartName : u"LocalSystem");
        }
        if (!rc) rc = set_dword(key, u"Type", dwServiceType);
        RegCloseKey(key);
        // Removes the half-written key, so a failed creation leaves nothing that would get in the
        // way of another attempt.
        if (rc) RegDeleteTreeW(HKEY_LOCAL_MACHINE, service_key(name).c_str());
    }
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    std::error_code ec;
    // Errors are ignored here, as the service itself is already installed at this point.
    fs::remove_all(runtime_dir(name), ec);  // no state of an earlier service of that name
    return make_sc_handle(false, name, map_service_access(dwDesiredAccess));
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
    if (!sc_object(hSCManager, true, SC_MANAGER_CONNECT)) return nullptr;
    if (!valid_service_name(lpServiceName)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    {
        // The lock covers the purge, whose contract requires it, and is released at the end of
        // this block.
        Fd manager = lock_manager();
        purge_if_deleted(lpServiceName);
    }
    if (!read_config(lpServiceName)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return make_sc_handle(false, lpServiceName, map_service_access(dwDesiredAccess));
}

BOOL DeleteService(SC_HANDLE hService) {
    auto s = sc_object(hService, false, DELETE);
    if (!s) return FALSE;
    Fd manager = lock_manager();
    auto c = read_config(s->name);
    // A second deletion fails with the same error whether the key is already gone or only marked.
    if (!c || c->delete_flag) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (read_status(s->name, c->type).status.dwCurrentState == SERVICE_STOPPED) {
        remove_service(s->name);
        return TRUE;
    }
    HKEY key = nullptr;
    LSTATUS rc =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, service_key(s->name).c_str(), 0, KEY_SET_VALUE, &key);
    if (!rc) {
        // A service that is not stopped is only marked. SetServiceStatus removes it when it
        // reports STOPPED; if its process dies without reporting, the purge in OpenServiceW or
        // CreateServiceW can do it later.
        rc = set_dword(key, u"DeleteFlag", 1);
        RegCloseKey(key);
    }
    if (rc) return fail(static_cast<DWORD>(rc));
    // The service may have stopped meanwhile.
    purge_if_deleted(s->name);
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
    // The type is checked before closing, so a handle to some other kind of object is refused and
    // stays open.
    if (!plat::object_as<ScObject>(reinterpret_cast<HANDLE>(hSCObject)) ||
        !plat::close_handle(reinterpret_cast<HANDLE>(hSCObject))) {
        return fail(ERROR_INVALID_HANDLE);
    }
    return TRUE;
}

BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors) {
    auto s = sc_object(hService, false, SERVICE_START);
    if (!s) return FALSE;
    if (dwNumServiceArgs && !lpServiceArgVectors) return fail(ERROR_INVALID_PARAMETER);
    // Starts empty; start_one adds each service on the path while it starts that service's
    // dependencies.
    std::vector<std::u16string> chain;
    DWORD rc = start_one(s->name, dwNumServiceArgs, lpServiceArgVectors, chain);
    if (rc != ERROR_SUCCESS) return fail(rc);
    return TRUE;
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
    // The standard controls run from 1 to 10, and 128 to 255 are left to the service's own use.
    // Other values are refused before the handle is looked at.
    bool known =
        (dwControl >= SERVICE_CONTROL_STOP && dwControl <= SERVICE_CONTROL_NETBINDDISABLE) ||
        (dwControl >= 128 && dwControl <= 255);
    if (!known) return fail(ERROR_INVALID_PARAMETER);
    auto s = sc_object(hService, false, right_for(dwControl));
    if (!s) return FALSE;
    auto c = read_config(s->name);
    // The key may have been deleted while the handle was open; the status can still be read with a
    // default type.
    const DWORD type = c ? c->type : SERVICE_WIN32_OWN_PROCESS;
    StatusRecord rec = read_status(s->name, type);
    // Failures from here on also hand back the status, so the caller can see why the control was
    // refused.
    auto refuse = [&](DWORD error, const SERVICE_STATUS_PROCESS& st) {
        to_status(st, lpServiceStatus);
        return plat::fail(error);
    };
    DWORD state = rec.status.dwCurrentState;
    if (state == SERVICE_STOPPED) return refuse(ERROR_SERVICE_NOT_ACTIVE, rec.status);
    // While starting or stopping, a service gets no controls at all, not even an interrogation.
    // Otherwise its announced bits decide; a required mask of 0 passes this test.
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
        (rec.status.dwControlsAccepted & accepted_for(dwControl)) != accepted_for(dwControl)) {
        return refuse(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, rec.status);
    }
    Fd conn = plat::local::connect_to(runtime_dir(s->name) / "control", false);
    Request req{kWireMagic, RequestKind::control, dwControl, 0, rec.instance};
    if (!conn || ::send(conn.get(), &req, sizeof req, MSG_NOSIGNAL) < 0) {
        // The service may have ended since the first look, so the status is read again to tell a
        // stopped service from one that does not respond.
        StatusRecord now = read_status(s->name, type);
        return refuse(now.status.dwCurrentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE
                                                                   : ERROR_SERVICE_REQUEST_TIMEOUT,
                      now.status);
    }
    Reply reply{};
    int ready = await_reply(conn.get(), reply);
    if (ready == 1) {
        // A handler answers ERROR_CALL_NOT_IMPLEMENTED for a control it does not know; callers get
        // the error for an invalid control instead.
        if (reply.error == ERROR_CALL_NOT_IMPLEMENTED) {
            return refuse(ERROR_INVALID_SERVICE_CONTROL, reply.status);
        }
        if (reply.error != NO_ERROR) return refuse(reply.error, reply.status);
        to_status(reply.status, lpServiceStatus);
        return TRUE;
    }
    StatusRecord now = read_status(s->name, type);
    // After a time-out the process is left running, unlike after a failed start. The handler may
    // still be working on the control.
    if (ready == 0) return refuse(ERROR_SERVICE_REQUEST_TIMEOUT, now.status);
    // The process ended before it answered: a stop did what it was asked.
    if (now.status.dwCurrentState == SERVICE_STOPPED &&
        (dwControl == SERVICE_CONTROL_STOP || dwControl == SERVICE_CONTROL_SHUTDOWN)) {
        to_status(now.status, lpServiceStatus);
        return TRUE;
    }
    // For controls other than stop and shutdown, losing the process before its reply is an error
    // even if the status now reads STOPPED.
    return refuse(ERROR_PROCESS_ABORTED, now.status);
}

BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer,
                          DWORD cbBufSize, LPDWORD pcbBytesNeeded) {
    auto s = sc_object(hService, false, SERVICE_QUERY_STATUS);
    if (!s) return FALSE;
    if (InfoLevel != SC_STATUS_PROCESS_INFO) return fail(ERROR_INVALID_LEVEL);
    if (!pcbBytesNeeded) return fail(ERROR_INVALID_PARAMETER);
    *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    // The needed size is stored before this test, so a caller can ask for it with a null buffer.
    if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS))
        return fail(ERROR_INSUFFICIENT_BUFFER);
    auto c = read_config(s->name);
    StatusRecord rec = read_status(s->name, c ? c->type : SERVICE_WIN32_OWN_PROCESS);
    std::memcpy(lpBuffer, &rec.status, sizeof rec.status);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    if (!lpServiceStatus) return fail(ERROR_INVALID_PARAMETER);
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    // Goes through the extended query for the handle and rights check, then passes on the part
    // that fits the older structure.
    if (!QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st),
                              sizeof st, &needed)) {
        return FALSE;
    }
    to_status(st, lpServiceStatus);
    return TRUE;
}

BOOL QueryServiceConfigW(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGW lpServiceConfig,
                         DWORD cbBufSize, LPDWORD pcbBytesNeeded) {
    auto s = sc_object(hService, false, SERVICE_QUERY_CONFIG);
    if (!s) return FALSE;
    if (!pcbBytesNeeded) return fail(ERROR_INVALID_PARAMETER);
    auto c = read_config(s->name);
    if (!c) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    std::u16string deps;
    for (auto& d : c->depend_on_service) deps += d + u'\0';
    // Puts back the "+" that set_dependencies removed, so the list can be passed unchanged to
    // ChangeServiceConfigW.
    for (auto& g : c->depend_on_group) deps += SC_GROUP_IDENTIFIERW + g + u'\0';
    std::u16string start_name = c->object_name.empty() ? u"LocalSystem" : c->object_name;
    // Must match the five put_string calls below. deps already holds a NUL after each name and
    // gets one more: "A" and "B" take 2 + 2 + 1 = 5 units.
    DWORD needed =
        static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGW) +
                           2 * (c->image_path.size() + 1 + c->group.size() + 1 + deps.size() + 1 +
                                start_name.size() + 1 + c->display_name.size() + 1));
    *pcbBytesNeeded = needed;
    if (!lpServiceConfig || cbBufSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
    // The strings are packed right behind the structure in the caller's buffer, so the returned
    // pointers stay valid as long as that buffer does.
    auto* cursor = reinterpret_cast<BYTE*>(lpServiceConfig + 1);
    lpServiceConfig->dwServiceType = c->type;
    lpServiceConfig->dwStartType = c->start;
    lpServiceConfig->dwErrorControl = c->error_control;
    lpServiceConfig->dwTagId = 0;
    lpServiceConfig->lpBinaryPathName = put_string(cursor, c->image_path);
    lpServiceConfig->lpLoadOrderGroup = put_string(cursor, c->group);
    lpServiceConfig->lpDependencies = put_string(cursor, deps);  // ends in two NULs
    lpServiceConfig->lpServiceStartName = put_string(cursor, start_name);
    lpServiceConfig->lpDisplayName = put_string(cursor, c->display_name);
    return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType,
                          DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                          LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                          LPCWSTR, LPCWSTR lpDisplayName) {
    auto s = sc_object(hService, false, SERVICE_CHANGE_CONFIG);
    if (!s) return FALSE;
    // SERVICE_NO_CHANGE and null pointers leave a setting as it is. An empty program path is
    // refused, because a service without a program could not start.
    if ((dwServiceType != SERVICE_NO_CHANGE && !valid_type(dwServiceType)) ||
        (dwStartType != SERVICE_NO_CHANGE && !valid_start(dwStartType)) ||
        (dwErrorControl != SERVICE_NO_CHANGE && dwErrorControl > SERVICE_ERROR_CRITICAL) ||
        lpdwTagId || (lpBinaryPathName && !*lpBinaryPathName)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    Fd manager = lock_manager();
    auto c = read_config(s->name);
    if (!c || c->delete_flag) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    // Checked under the manager lock, so no service created or renamed at the same moment can take
    // the same display name.
    if (lpDisplayName && *lpDisplayName && display_name_taken(s->name, lpDisplayName))
        return fail(ERROR_DUPLICATE_SERVICE_NAME);
    HKEY key = nullptr;
    LSTATUS rc =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, service_key(s->name).c_str(), 0, KEY_ALL_ACCESS, &key);
    // As in CreateServiceW, the first error stops the later writes. Values written before it keep
    // their new contents.
    if (!rc && dwServiceType != SERVICE_NO_CHANGE) rc = set_dword(key, u"Type", dwServiceType);
    if (!rc && dwStartType != SERVICE_NO_CHANGE) rc = set_dword(key, u"Start", dwStartType);
    if (!rc && dwErrorControl != SERVICE_NO_CHANGE)
        rc = set_dword(key, u"ErrorControl", dwErrorControl);
    if (!rc && lpBinaryPathName)
        rc = set_string(key, u"ImagePath", lpBinaryPathName, REG_EXPAND_SZ);
    if (!rc && lpLoadOrderGroup) {
        // An empty group removes the value, and a group that was absent already is fine.
        rc = *lpLoadOrderGroup ? set_string(key, u"Group", lpLoadOrderGroup)
                               : RegDeleteValueW(key, u"Group");
        if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    }
    // Null keeps the dependencies, while an empty list removes them.
    if (!rc && lpDependencies) rc = set_dependencies(key, lpDependencies);
    if (!rc && lpServiceStartName && *lpServiceStartName)
        rc = set_string(key, u"ObjectName", lpServiceStartName);
    if (!rc && lpDisplayName && *lpDisplayName) rc = set_string(key, u"DisplayName", lpDisplayName);
    // key is still null when opening it failed.
    if (key) RegCloseKey(key);
    if (rc) return fail(static_cast<DWORD>(rc));
    return TRUE;
}

namespace plat {

bool wait_service_state(SC_HANDLE hService, DWORD state, DWORD timeout_ms,
                        SERVICE_STATUS_PROCESS* out) {
    auto s = sc_object(hService, false, SERVICE_QUERY_STATUS);
    if (!s) return false;
    auto c = read_config(s->name);
    // The time-out is scaled here, because wait_state expects a value that has been scaled
    // already.
    return wait_state(s->name, c ? c->type : SERVICE_WIN32_OWN_PROCESS, state,
                      plat::scaled_ms(timeout_ms), out);
}

}  // namespace plat
