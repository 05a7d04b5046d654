// Class objects and activation: the process's table of registered class objects, the
// server-process count, in-process servers loaded from InprocServer32, and local
// servers reached over the channel, started when none runs: through the service
// manager when the class's AppID names a LocalService, else from LocalServer32.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "../boundary/boundary.h"
#include "../kernel/heap_tuning.h"
#include "../pipes/local.h"
#include "channel.h"
#include "platform/io.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/text.h"

extern char** environ;

namespace plat::com::chan {

namespace {

// ---- The process's class objects -----------------------------------------------------------

struct ClassReg {
    DWORD cookie = 0;
    CLSID clsid{};
    ComPtr<IUnknown> object;
    DWORD context = 0;  // as registered, plus in-process for multiple-use local servers
    DWORD flags = 0;
    bool suspended = false;
    bool used = false;  // a single-use registration that served its one activation
    bool local() const noexcept { return context & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER); }
    bool visible() const noexcept { return !suspended && !used; }
};

struct ClassTable {
    std::mutex mutex;
    std::vector<ClassReg> regs;
    DWORD next_cookie = 1;
    std::atomic<ULONG> server_refs{0};
    std::function<void()> released_handler;
};

ClassTable& table() {
    static auto* t = new ClassTable;  // never destroyed: used until exit
    return *t;
}

bool published_elsewhere(const ClassTable& t, const CLSID& clsid, DWORD except) {
    for (const ClassReg& r : t.regs)
        if (r.cookie != except && r.clsid == clsid && r.local() && r.visible()) return true;
    return false;
}

// The class object registered in this process for clsid in one of ctx's contexts.
ComPtr<IUnknown> find_local(const CLSID& clsid, DWORD ctx) {
    ClassTable& t = table();
    std::lock_guard lock(t.mutex);
    for (ClassReg& r : t.regs) {
        if (r.clsid == clsid && (r.context & ctx) && r.visible()) {
            if (r.flags == REGCLS_SINGLEUSE && r.local()) {
                r.used = true;
                if (!published_elsewhere(t, clsid, r.cookie)) unpublish_class(clsid);
            }
            return r.object;
        }
    }
    return nullptr;
}

// ---- Classes of the layer ---------------------------------------------------------------------

struct SystemClass {
    CLSID clsid{};
    SystemClassObjectMaker make = nullptr;
    ComPtr<IUnknown> object;  // made on first use
};

struct SystemClasses {
    std::mutex mutex;
    std::vector<SystemClass> classes;
};

SystemClasses& system_classes() {
    static auto* s = new SystemClasses;  // registered during library load, used until exit
    return *s;
}

ComPtr<IUnknown> find_system(const CLSID& clsid) {
    SystemClasses& s = system_classes();
    std::lock_guard lock(s.mutex);
    for (SystemClass& c : s.classes) {
        if (c.clsid != clsid) continue;
        if (!c.object) c.object = c.make();
        return c.object;
    }
    return nullptr;
}

// ---- Registry ------------------------------------------------------------------------------

// A string value of HKEY_CLASSES_ROOT\<key> (the default value when name is null).
std::optional<std::u16string> class_string(const std::u16string& key,
                                           const char16_t* name = nullptr) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0, size = 0;
    std::optional<std::u16string> out;
    if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::u16string v(size / sizeof(char16_t) + 1, u'\0');
        DWORD got = static_cast<DWORD>(v.size() * sizeof(char16_t));
        if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &got) ==
            ERROR_SUCCESS) {
            v.resize(plat::wcslen16(v.c_str()));
            if (type == REG_EXPAND_SZ) {
                DWORD n = ExpandEnvironmentStringsW(v.c_str(), nullptr, 0);
                std::u16string e(n, u'\0');
                if (n && ExpandEnvironmentStringsW(v.c_str(), e.data(), n) == n) {
                    e.resize(n - 1);
                    v = e;
                }
            }
            out = v;
        }
    }
    RegCloseKey(k);
    return out;
}

std::optional<std::u16string> server_path(const CLSID& clsid, const char16_t* kind) {
    return class_string(u"CLSID\\" + plat::guid_to_u16string(clsid) + u"\\" + kind);
}

// The service that serves clsid: the class's "AppID" value names an AppID key whose
// "LocalService" value is the service name.
std::optional<std::u16string> local_service(const CLSID& clsid) {
    auto appid = class_string(u"CLSID\\" + plat::guid_to_u16string(clsid), u"AppID");
    if (!appid || appid->empty()) return std::nullopt;
    auto service = class_string(u"AppID\\" + *appid, u"LocalService");
    if (!service || service->empty()) return std::nullopt;
    return service;
}

// ---- In-process servers ---------------------------------------------------------------------

HRESULT inproc_class_object(const CLSID& clsid, REFIID riid, void** ppv, bool& registered) {
    registered = false;
    auto path = server_path(clsid, u"InprocServer32");
    if (!path || path->empty()) return REGDB_E_CLASSNOTREG;
    registered = true;
    static std::mutex mutex;
    static auto* modules = new std::map<std::u16string, HMODULE>;  // loaded for good
    HMODULE module = nullptr;
    {
        std::lock_guard lock(mutex);
        auto it = modules->find(*path);
        if (it != modules->end()) {
            module = it->second;
        } else {
            module = LoadLibraryW(path->c_str());
            if (!module) return CO_E_DLLNOTFOUND;
            modules->emplace(*path, module);
        }
    }
    auto entry = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    if (!entry) return CO_E_ERRORINDLL;
    return entry(clsid, riid, ppv);
}

// ---- Local servers --------------------------------------------------------------------------

// The words of a LocalServer32 command: a quoted or plain program path, then arguments.
std::vector<std::string> split_command(const std::u16string& cmd) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < cmd.size()) {
        while (i < cmd.size() && (cmd[i] == u' ' || cmd[i] == u'\t')) ++i;
        if (i >= cmd.size()) break;
        std::u16string w;
        bool quoted = false;
        while (i < cmd.size() && (quoted || (cmd[i] != u' ' && cmd[i] != u'\t'))) {
            if (cmd[i] == u'"') {
                quoted = !quoted;
            } else {
                w.push_back(cmd[i]);
            }
            ++i;
        }
        words.push_back(words.empty() ? plat::to_fs_path(w).string() : plat::to_utf8(w));
    }
    return words;
}

// Starts the program detached (its own session, not our child), its standard input,
// output and error on /dev/null: a server never writes into its client's terminal or
// pipe. The process id, or -1 with errno.
pid_t spawn_detached(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    // Our environment, with the server's heap settings (heap_tuning.h).
    const std::string tunables = plat::kernel::server_heap_variable();
    const std::size_t name = tunables.find('=') + 1;
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, tunables.c_str(), name) != 0) envp.push_back(*e);
    }
    envp.push_back(const_cast<char*>(tunables.c_str()));
    envp.push_back(nullptr);
    int pid_pipe[2], err_pipe[2];
    if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return -1;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(pid_pipe[0]);
        ::close(pid_pipe[1]);
        return -1;
    }
    pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here to exec.
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0)
                for (int std = 0; std < 3; ++std) ::dup2(null, std);
            // Nothing of ours may outlive the exec in the server (a socket kept open there
            // would hide our death from it).
            ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
            ::execve(argv[0], argv.data(), envp.data());
            int e = errno;
            (void)!::write(err_pipe[1], &e, sizeof e);
            ::_exit(127);
        }
        std::int64_t v = grandchild > 0 ? grandchild : -errno;
        (void)!::write(pid_pipe[1], &v, sizeof v);
        ::_exit(0);
    }
    ::close(pid_pipe[1]);
    ::close(err_pipe[1]);
    if (child < 0) {
        ::close(pid_pipe[0]);
        ::close(err_pipe[0]);
        return -1;
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::int64_t v = -EIO;
    if (::read(pid_pipe[0], &v, sizeof v) != sizeof v) v = -EIO;
    int e = 0;
    ssize_t n = v > 0 ? ::read(err_pipe[0], &e, sizeof e) : 0;
    ::close(pid_pipe[0]);
    ::close(err_pipe[0]);
    if (v <= 0 || n == sizeof e) {
        errno = v <= 0 ? static_cast<int>(-v) : e;
        return -1;
    }
    return static_cast<pid_t>(v);
}

// Serialises the start of a class's server among the processes of one user; the kernel
// drops the lock of a process that dies. The file is its owner's alone (flock needs no
// more than read access): another user can never hold it. Its wait is bounded by the
// start time-out: a start that takes longer fails.
class StartLock {
public:
    explicit StartLock(const CLSID& clsid) {
        const std::string path = classes_dir() + "/" + plat::guid_to_string(clsid) + ".lock";
        plat::local::Fd fd = plat::boundary::open_lock(path);
        if (!fd) return;  // another user's: never waited on
        timed_out_ = !plat::boundary::lock_within(fd.get(), LOCK_EX, server_start_timeout());
        if (!timed_out_) fd_ = std::move(fd);
    }
    // True when another process kept the lock past the bound.
    bool timed_out() const { return timed_out_; }
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;

private:
    plat::local::Fd fd_;
    bool timed_out_ = false;
};

constexpr HRESULT kNotRunning = S_FALSE;

// Asks the running server of clsid; kNotRunning when none answers or it is stopping.
HRESULT try_running(const CLSID& clsid, ActivateMode mode, REFIID riid, void** ppv) {
    std::string socket = published_socket(clsid);
    if (socket.empty()) return kNotRunning;
    auto conn = connect_to(socket);
    if (!conn) return kNotRunning;
    Writer w(conn.get());
    w.guid(clsid);
    w.u8(static_cast<std::uint8_t>(mode));
    w.guid(riid);
    HRESULT hr = S_OK;
    Message reply;
    HRESULT t = conn->call(0, IID_IUnknown, Op::Activate, w, hr, reply);
    if (t == RPC_E_DISCONNECTED) return kNotRunning;
    if (FAILED(t)) return t;
    if (hr == CO_E_SERVER_STOPPING) return kNotRunning;
    if (FAILED(hr)) return hr;
    Reader r(conn.get(), std::move(reply));
    HRESULT o = r.object(ppv);
    return FAILED(o) ? o : hr;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) noexcept : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// An inotify descriptor watching the published classes; set up before a server is
// started, so that its publication can not be missed.
int watch_classes() {
    int ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (ino < 0) return -1;
    if (::inotify_add_watch(ino, classes_dir().c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        ::close(ino);
        return -1;
    }
    return ino;
}

enum class Start { published, ended, failed };

// Waits until clsid is published and answers, or the server process (pidfd, when
// known) ends, or the start time-out passes.
Start wait_published(const CLSID& clsid, int ino, int pidfd);

// Drains the watch; whether clsid was published meanwhile.
bool read_watch(int ino, const std::string& name) {
    alignas(inotify_event) char buf[4096];
    bool ours = false;
    ssize_t len;
    while ((len = ::read(ino, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + len;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            if (ev->len && name == ev->name) ours = true;
            p += sizeof(inotify_event) + ev->len;
        }
    }
    return ours;
}

bool answers(const CLSID& clsid) {
    std::string socket = published_socket(clsid);
    return !socket.empty() && connect_to(socket) != nullptr;
}

std::chrono::steady_clock::time_point start_deadline() {
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(plat::scaled_ms(server_start_timeout()));
}

// Waits until every earlier server of clsid has ended or the class is published again;
// false when the start time-out passed first.
bool wait_servers_gone(const CLSID& clsid) {
    std::vector<pid_t> pids = servers_of(clsid);
    Fd ino{watch_classes()};
    std::string name = plat::guid_to_string(clsid);
    auto deadline = start_deadline();
    std::vector<pid_t> ended;  // a child that inherited the lock may hold it a moment longer
    while (!pids.empty() && !answers(clsid)) {
        std::vector<pollfd> fds;
        if (ino.fd >= 0) fds.push_back({ino.fd, POLLIN, 0});
        std::vector<Fd> pidfds;
        std::vector<pid_t> waited;
        for (pid_t pid : pids) {
            if (std::find(ended.begin(), ended.end(), pid) != ended.end()) continue;
            int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (fd < 0) continue;  // ended just now
            pidfds.push_back(Fd{fd});
            waited.push_back(pid);
            fds.push_back({fd, POLLIN, 0});
        }
        if (pidfds.empty()) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return false;
        if (ino.fd >= 0) read_watch(ino.fd, name);
        for (std::size_t i = 0; i < waited.size(); ++i)
            if (fds[fds.size() - waited.size() + i].revents) ended.push_back(waited[i]);
        pids = servers_of(clsid);
    }
    return true;
}

// Starts the server named by LocalServer32 and waits until it publishes clsid.
Start start_server(const CLSID& clsid, const std::u16string& command) {
    std::vector<std::string> words = split_command(command);
    if (words.empty()) return Start::failed;
    words.push_back("-Embedding");  // as the platform starts a local server

    Fd ino{watch_classes()};
    if (ino.fd < 0) return Start::failed;
    pid_t pid = spawn_detached(words);
    if (pid < 0) return Start::failed;
    Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    return wait_published(clsid, ino.fd, pidfd.fd);
}

// Starts the service that serves clsid (or finds it running) and waits until it
// publishes clsid.
Start start_service(const CLSID& clsid, const std::u16string& service) {
    Fd ino{watch_classes()};
    if (ino.fd < 0) return Start::failed;
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return Start::failed;
    SC_HANDLE svc = OpenServiceW(scm, service.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
    CloseServiceHandle(scm);
    if (!svc) return Start::failed;
    bool started =
        StartServiceW(svc, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    bool queried = QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO,
                                        reinterpret_cast<LPBYTE>(&status), sizeof status, &needed);
    CloseServiceHandle(svc);
    if (!started || !queried || status.dwProcessId == 0) return Start::failed;
    Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, status.dwProcessId, 0))};
    return wait_published(clsid, ino.fd, pidfd.fd);
}

Start wait_published(const CLSID& clsid, int ino, int pidfd) {
    std::string name = plat::guid_to_string(clsid);
    auto deadline = start_deadline();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return answers(clsid) ? Start::published : Start::failed;
        pollfd fds[2] = {{ino, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int n = ::poll(fds, pidfd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return Start::failed;
        if (n <= 0) continue;
        if ((fds[0].revents & POLLIN) && read_watch(ino, name) && answers(clsid))
            return Start::published;
        if (pidfd >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
            // The server ended without publishing the class.
            return answers(clsid) ? Start::published : Start::ended;
        }
    }
}

// Whether this process may enter the machine's folders of servers and of the registry,
// which are open to the service group only (before any server ran, only the registry's
// folder may be there).
bool may_enter_servers() {
    for (const char* folder : {"com", "registry"}) {
        const std::string path = (plat::machine_root() / folder).string();
        if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES)
            return false;
    }
    return true;
}

// Whether this process may start the server of clsid: a class the administrator
// registered for the machine is served by the administrator's server only (a server of
// another user could not open the devices, and would stand in the way of the
// administrator's), so only the administrator starts it.
bool may_start_server(const CLSID& clsid) {
    if (::geteuid() == 0) return true;
    const std::optional<uid_t> owner =
        plat::boundary::owner_of(plat::machine_root() / "registry" / "machine.reg");
    if (!owner || *owner != 0) return true;
    HKEY k = nullptr;
    const std::u16string key = u"SOFTWARE\\Classes\\CLSID\\" + plat::guid_to_u16string(clsid);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return true;
    RegCloseKey(k);
    return false;
}

HRESULT activate_local_server(const CLSID& clsid, ActivateMode mode, REFIID riid, void** ppv) {
    if (!can_proxy(riid)) return E_NOINTERFACE;
    if (!may_enter_servers()) return E_ACCESSDENIED;
    HRESULT hr = try_running(clsid, mode, riid, ppv);
    if (hr != kNotRunning) return hr;
    if (!may_start_server(clsid)) return CO_E_LAUNCH_PERMSSION_DENIED;
    StartLock lock(clsid);
    if (lock.timed_out()) return CO_E_SERVER_EXEC_FAILURE;
    // Three rounds: a server that withdrew its class right after publishing it is started
    // again, and so is one that ended at once while an earlier server of the class was
    // still ending (holding what its successor needs, such as a single-instance guard),
    // once that one is gone.
    for (int round = 0; round < 3; ++round) {
        hr = try_running(clsid, mode, riid, ppv);  // started by another client meanwhile?
        if (hr != kNotRunning) return hr;
        const bool earlier = !servers_of(clsid).empty();
        Start start;
        if (auto service = local_service(clsid)) {
            start = start_service(clsid, *service);
        } else {
            auto command = server_path(clsid, u"LocalServer32");
            if (!command || command->empty()) return REGDB_E_CLASSNOTREG;
            start = start_server(clsid, *command);
        }
        if (start == Start::failed) return CO_E_SERVER_EXEC_FAILURE;
        if (start == Start::ended &&
            ((!earlier && servers_of(clsid).empty()) || !wait_servers_gone(clsid)))
            return CO_E_SERVER_EXEC_FAILURE;
        if (start == Start::published) {
            hr = try_running(clsid, mode, riid, ppv);
            if (hr != kNotRunning) return hr;
        }
    }
    return CO_E_SERVER_EXEC_FAILURE;
}

HRESULT create_from(IUnknown* class_object, IUnknown* outer, REFIID riid, void** ppv) {
    ComPtr<IClassFactory> factory;
    HRESULT hr = class_object->QueryInterface(IID_IClassFactory, factory.put_void());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(outer, riid, ppv);
}

}  // namespace

HRESULT serve_activation(const CLSID& clsid, ActivateMode mode, const IID& iid, void** out) {
    *out = nullptr;
    ComPtr<IUnknown> object;
    {
        ClassTable& t = table();
        std::lock_guard lock(t.mutex);
        for (ClassReg& r : t.regs) {
            if (r.clsid == clsid && r.local() && r.visible()) {
                object = r.object;
                if (r.flags == REGCLS_SINGLEUSE) {
                    r.used = true;
                    if (!published_elsewhere(t, clsid, r.cookie)) unpublish_class(clsid);
                }
                break;
            }
        }
    }
    if (!object) return CO_E_SERVER_STOPPING;
    if (mode == ActivateMode::class_object) return object->QueryInterface(iid, out);
    return create_from(object.get(), nullptr, iid, out);
}

}  // namespace plat::com::chan

namespace plat::com {

void register_system_class(const CLSID& clsid, SystemClassObjectMaker make_class_object) {
    auto& s = chan::system_classes();
    std::lock_guard lock(s.mutex);
    s.classes.push_back({clsid, make_class_object, nullptr});
}

void set_server_process_released_handler(std::function<void()> handler) {
    auto& t = chan::table();
    std::lock_guard lock(t.mutex);
    t.released_handler = std::move(handler);
}

ChannelStats channel_stats() {
    ChannelStats s;
    s.connections = chan::g_connections.load();
    s.exported = chan::g_exported.load();
    s.imported = chan::g_imported.load();
    s.replies_handed = chan::g_replies_handed.load();
    return s;
}

}  // namespace plat::com

using namespace plat::com;
using namespace plat::com::chan;

HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister) {
    if (!lpdwRegister) return E_INVALIDARG;
    *lpdwRegister = 0;
    if (!pUnk) return E_INVALIDARG;
    if (!thread_initialised()) return CO_E_NOTINITIALIZED;
    if (!(dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)))
        return E_INVALIDARG;
    ClassReg reg;
    reg.clsid = rclsid;
    reg.object = pUnk;
    reg.context = dwClsContext;
    reg.flags = flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE);
    reg.suspended = flags & REGCLS_SUSPENDED;
    // A multiple-use local server's class object also serves its own process.
    if (reg.local() && reg.flags == REGCLS_MULTIPLEUSE) reg.context |= CLSCTX_INPROC_SERVER;
    ClassTable& t = table();
    std::lock_guard lock(t.mutex);
    for (const ClassReg& r : t.regs) {
        if (r.clsid == rclsid && r.local() && reg.local() && r.visible()) return CO_E_OBJISREG;
    }
    reg.cookie = t.next_cookie++;
    if (reg.local() && !reg.suspended) publish_class(rclsid);
    *lpdwRegister = reg.cookie;
    t.regs.push_back(std::move(reg));
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
    ComPtr<IUnknown> object;
    {
        ClassTable& t = table();
        std::lock_guard lock(t.mutex);
        auto it = std::find_if(t.regs.begin(), t.regs.end(),
                               [&](const ClassReg& r) { return r.cookie == dwRegister; });
        if (it == t.regs.end()) return CO_E_OBJNOTREG;
        if (it->local() && it->visible() && !published_elsewhere(t, it->clsid, it->cookie))
            unpublish_class(it->clsid);
        object = std::move(it->object);
        t.regs.erase(it);
        if (std::none_of(t.regs.begin(), t.regs.end(), [](const ClassReg& r) { return r.local(); }))
            stop_listening();
    }
    return S_OK;  // the class object is released outside the table's lock
}

HRESULT CoResumeClassObjects() {
    ClassTable& t = table();
    std::lock_guard lock(t.mutex);
    for (ClassReg& r : t.regs) {
        if (!r.suspended) continue;
        r.suspended = false;
        if (r.local() && !r.used) publish_class(r.clsid);
    }
    return S_OK;
}

HRESULT CoSuspendClassObjects() {
    ClassTable& t = table();
    std::lock_guard lock(t.mutex);
    for (ClassReg& r : t.regs) {
        if (r.suspended) continue;
        r.suspended = true;
        if (r.local()) unpublish_class(r.clsid);
    }
    return S_OK;
}

ULONG CoAddRefServerProcess() {
    return table().server_refs.fetch_add(1) + 1;
}

ULONG CoReleaseServerProcess() {
    ClassTable& t = table();
    ULONG n = t.server_refs.load();
    do {
        if (n == 0) return 0;
    } while (!t.server_refs.compare_exchange_weak(n, n - 1));
    if (n - 1 != 0) return n - 1;
    // The last reference: no new activation may reach a server that is ending.
    CoSuspendClassObjects();
    std::function<void()> handler;
    {
        std::lock_guard lock(t.mutex);
        handler = t.released_handler;
    }
    if (handler) handler();
    return 0;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo,
                         REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (pServerInfo) return E_INVALIDARG;  // no remote activation
    if (!thread_initialised()) return CO_E_NOTINITIALIZED;
    if (auto object = find_local(rclsid, dwClsContext)) return object->QueryInterface(riid, ppv);
    if (dwClsContext & CLSCTX_INPROC_SERVER) {
        if (auto object = find_system(rclsid)) return object->QueryInterface(riid, ppv);
        bool registered = false;
        HRESULT hr = inproc_class_object(rclsid, riid, ppv, registered);
        if (registered) return hr;
    }
    if (dwClsContext & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER))
        return activate_local_server(rclsid, ActivateMode::class_object, riid, ppv);
    return REGDB_E_CLASSNOTREG;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!thread_initialised()) return CO_E_NOTINITIALIZED;
    if (auto object = find_local(rclsid, dwClsContext))
        return create_from(object.get(), pUnkOuter, riid, ppv);
    if (dwClsContext & CLSCTX_INPROC_SERVER) {
        if (auto object = find_system(rclsid))
            return create_from(object.get(), pUnkOuter, riid, ppv);
        bool registered = false;
        ComPtr<IUnknown> object;
        HRESULT hr = inproc_class_object(rclsid, IID_IClassFactory, object.put_void(), registered);
        if (registered) return FAILED(hr) ? hr : create_from(object.get(), pUnkOuter, riid, ppv);
    }
    if (dwClsContext & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) {
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        return activate_local_server(rclsid, ActivateMode::instance, riid, ppv);
    }
    return REGDB_E_CLASSNOTREG;
}

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid) {
    if (!lpszProgID || !lpclsid) return E_INVALIDARG;
    *lpclsid = CLSID_NULL;
    auto text = class_string(std::u16string(lpszProgID) + u"\\CLSID");
    if (!text) return CO_E_CLASSSTRING;
    auto g = plat::parse_guid(std::u16string_view(*text));
    if (!g) return CO_E_CLASSSTRING;
    *lpclsid = *g;
    return S_OK;
}
