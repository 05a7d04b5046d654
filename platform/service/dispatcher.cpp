// The service side: the dispatcher, control handlers and status reports.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "internal.h"
#include "platform/kernel.h"
#include "platform/text.h"

using plat::fail;
using plat::local::Fd;

namespace plat::svc {
namespace {

// Takes the channel from the environment before the program runs, so that no child of
// the process inherits the variables or the descriptors.
Inherited capture_channel() {
    Inherited in;
    const char* name = std::getenv(kEnvName);
    const char* lock = std::getenv(kEnvLockFd);
    const char* control = std::getenv(kEnvControlFd);
    const char* instance = std::getenv(kEnvInstance);
    // All four variables or none: if one is missing, the name stays empty and the descriptors stay
    // -1, which channel_valid rejects.
    if (name && lock && control && instance) {
        in.name = plat::to_utf16(name);
        in.lock_fd = std::atoi(lock);
        in.control_fd = std::atoi(control);
        in.instance = std::strtoull(instance, nullptr, 10);
        for (int fd : {in.lock_fd, in.control_fd}) {
            // The descriptors arrived with close-on-exec cleared so that they survived the exec;
            // setting it again keeps them out of programs this process runs. Numbers 0 to 2 are
            // the standard streams and are left alone.
            if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    for (const char* var : {kEnvName, kEnvLockFd, kEnvControlFd, kEnvInstance}) ::unsetenv(var);
    return in;
}

const Inherited g_channel = capture_channel();

// True when the channel is the one StartService made for this service.
bool channel_valid(const Inherited& in) {
    if (in.name.empty() || in.lock_fd <= 2 || in.control_fd <= 2) return false;
    struct stat held {
    }, file{}, sock{};
    // Compares device and inode, so the inherited descriptor must be this service's lock file
    // itself and not some other file that happens to have the same number.
    if (::fstat(in.lock_fd, &held) != 0 ||
        ::stat((runtime_dir(in.name) / "lock").c_str(), &file) != 0 || held.st_dev != file.st_dev ||
        held.st_ino != file.st_ino) {
        return false;
    }
    if (::fstat(in.control_fd, &sock) != 0 || !S_ISSOCK(sock.st_mode)) return false;
    // The record must still carry the instance number handed over, so a process from an earlier
    // start is turned away once a newer one has claimed the record.
    return read_status(in.name, SERVICE_WIN32_OWN_PROCESS).instance == in.instance;
}

// The one service this process runs.
struct Service {
    std::mutex mutex;
    bool started = false;  // the dispatcher ran
    bool stopped = false;  // SERVICE_STOPPED reported
    std::u16string name;
    std::uint64_t instance = 0;
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handler_ex = nullptr;
    LPVOID context = nullptr;
    int wake_fd = -1;  // set when the service stops

    // Service main function's end.
    std::condition_variable main_done_cv;
    bool main_done = false;
};

Service& service() {
    static auto* s = new Service;  // never destroyed: a status may be reported at exit
    return *s;
}

// The handle is the address of the single Service object, so SetServiceStatus can check it with a
// plain comparison.
SERVICE_STATUS_HANDLE status_handle() {
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(&service());
}

// The arguments of the start request: UTF-16 strings, each with its terminator.
std::vector<std::u16string> start_arguments(const std::vector<char>& message) {
    std::vector<std::u16string> args;
    // The subtraction is unsigned and needs a message of at least sizeof(Request) bytes, which
    // receive guarantees for a non-empty result.
    std::size_t count = (message.size() - sizeof(Request)) / 2;
    std::u16string all(count, u'\0');
    std::memcpy(all.data(), message.data() + sizeof(Request), count * 2);
    std::size_t start = 0;
    while (start < all.size()) {
        // Empty arguments are kept: "a\0\0b\0" gives "a", "" and "b". The last terminator adds no
        // further argument.
        auto end = all.find(u'\0', start);
        if (end == all.npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// One message from a connection within timeout_ms (scaled already); empty on failure.
std::vector<char> receive(int fd, DWORD timeout_ms) {
    if (plat::local::wait_readable(fd, timeout_ms) != 1) return {};
    // Peeking with MSG_TRUNC returns the full size of the waiting packet without consuming it, so
    // the buffer can be sized exactly. A closed peer gives 0 and fails the size check.
    ssize_t len = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (len < static_cast<ssize_t>(sizeof(Request)) || len > (1 << 20)) return {};
    std::vector<char> message(static_cast<std::size_t>(len));
    if (::recv(fd, message.data(), message.size(), MSG_DONTWAIT) != len) return {};
    Request head{};
    std::memcpy(&head, message.data(), sizeof head);
    if (head.magic != kWireMagic) return {};
    return message;
}

void reply(int fd, DWORD error, const std::u16string& name) {
    Reply r{kWireMagic, error, read_status(name, SERVICE_WIN32_OWN_PROCESS).status};
    ::send(fd, &r, sizeof r, MSG_NOSIGNAL);
}

// Runs one control request on this (the dispatcher's) thread.
void handle_control(int fd, Service& s) {
    auto message = receive(fd, plat::scaled_ms(5000));
    if (message.empty()) return;
    Request req{};
    std::memcpy(&req, message.data(), sizeof req);
    if (req.kind != RequestKind::control) return;
    LPHANDLER_FUNCTION handler;
    LPHANDLER_FUNCTION_EX handler_ex;
    LPVOID context;
    {
        // The handler is copied and the mutex released before the call. A handler usually calls
        // SetServiceStatus, which takes the same non-recursive mutex and would otherwise deadlock.
        std::lock_guard lock(s.mutex);
        handler = s.handler;
        handler_ex = s.handler_ex;
        context = s.context;
    }
    DWORD error = NO_ERROR;
    if (handler_ex) {
        // An extended handler's return value travels back as the reply's error; a plain handler
        // returns nothing, so its reply says NO_ERROR.
        error = handler_ex(req.control, 0, nullptr, context);
    } else if (handler) {
        handler(req.control);
    } else {
        error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    // The reply reads the status after the handler has returned, so the caller sees what the
    // handler reported.
    reply(fd, error, s.name);
}

// Registers the service's control handler: one of handler and handler_ex.
SERVICE_STATUS_HANDLE register_handler(LPCWSTR name, LPHANDLER_FUNCTION handler,
                                       LPHANDLER_FUNCTION_EX handler_ex, LPVOID context) {
    if (!handler && !handler_ex) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Service& s = service();
    std::lock_guard lock(s.mutex);
    // One service per process: the name is not checked further, as for own-process
    // services on the platform.
    if (!s.started || !name) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    // A later registration replaces the earlier one; the unused kind of handler is stored as null.
    s.handler = handler;
    s.handler_ex = handler_ex;
    s.context = context;
    return status_handle();
}

}  // namespace

const Inherited& inherited_channel() {
    return g_channel;
}

}  // namespace plat::svc

using namespace plat::svc;

// Blocks the calling thread for the life of the service. It validates the inherited channel, takes
// the queued start request, runs the service main function on a second thread, then serves control
// connections until SetServiceStatus reports SERVICE_STOPPED.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
    if (!lpServiceStartTable || !lpServiceStartTable[0].lpServiceProc)
        return fail(ERROR_INVALID_PARAMETER);
    Service& s = service();
    const Inherited& in = inherited_channel();
    {
        std::lock_guard lock(s.mutex);
        if (s.started) return fail(ERROR_SERVICE_ALREADY_RUNNING);
        if (!channel_valid(in)) return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        // Set while the mutex is held, so of two concurrent calls one gets
        // ERROR_SERVICE_ALREADY_RUNNING.
        s.started = true;
        s.name = in.name;
        s.instance = in.instance;
        s.wake_fd = ::eventfd(0, EFD_CLOEXEC);
    }
    // Takes ownership of the inherited listening socket, which is closed on the return paths
    // below.
    Fd listener(in.control_fd);
    const int wake = s.wake_fd;

    // The start request that StartService queued.
    Fd start;
    if (plat::local::wait_readable(listener.get(), plat::scaled_ms(kRequestTimeoutMs)) == 1) {
        start.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    auto message =
        start ? receive(start.get(), plat::scaled_ms(kRequestTimeoutMs)) : std::vector<char>();
    Request head{};
    if (!message.empty()) std::memcpy(&head, message.data(), sizeof head);
    // The request must name this very instance, as recorded when the channel was checked.
    if (message.empty() || head.kind != RequestKind::start || head.instance != s.instance)
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

    // Own process: the entry of this name, else the first one.
    const SERVICE_TABLE_ENTRYW* entry = lpServiceStartTable;
    for (auto* e = lpServiceStartTable; e->lpServiceProc; ++e) {
        if (e->lpServiceName && plat::iequals16(e->lpServiceName, s.name)) {
            entry = e;
            break;
        }
    }
    std::vector<std::u16string> args{s.name};
    for (auto& a : start_arguments(message)) args.push_back(std::move(a));
    // The strings move into the thread's closure, so the argv pointers stay valid while proc runs.
    // The closure is mutable because argv needs writable characters. Capturing s by reference is
    // fine, as that object is not destroyed.
    std::thread main_thread([&s, args = std::move(args), proc = entry->lpServiceProc]() mutable {
        std::vector<LPWSTR> argv;
        for (auto& a : args) argv.push_back(a.data());
        proc(static_cast<DWORD>(argv.size()), argv.data());
        std::lock_guard lock(s.mutex);
        s.main_done = true;
        s.main_done_cv.notify_all();
    });
    // StartService waits for this reply and not for SERVICE_RUNNING, so a service may still be
    // starting when the starter returns.
    reply(start.get(), NO_ERROR, s.name);
    start.reset();

    // Controls, one connection each, until the service has stopped.
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (s.stopped) break;
        }
        // 1 means a control connection is waiting; 2 means the wake descriptor was signalled by
        // SetServiceStatus.
        int ready = plat::local::wait_readable(listener.get(), INFINITE, wake);
        if (ready == 1) {
            Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (conn) handle_control(conn.get(), s);
        } else if (ready == 2) {
            std::uint64_t v;
            // Reading resets the eventfd counter. The loop then finds stopped set, because it is
            // set before the descriptor is written.
            if (::read(wake, &v, sizeof v) < 0) {
            }
        }
    }
    listener.reset();

    // Give the service main function the time to return.
    std::unique_lock lock(s.mutex);
    ::close(std::exchange(s.wake_fd, -1));
    bool done =
        s.main_done_cv.wait_for(lock, plat::scaled(std::chrono::milliseconds(kRequestTimeoutMs)),
                                [&] { return s.main_done; });
    lock.unlock();
    if (done) {
        main_thread.join();
    } else {
        // Destroying a joinable std::thread would end the process, so a main function that has not
        // returned in time is detached.
        main_thread.detach();
    }
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName,
                                                    LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext) {
    return register_handler(lpServiceName, nullptr, lpHandlerProc, lpContext);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName,
                                                  LPHANDLER_FUNCTION lpHandlerProc) {
    return register_handler(lpServiceName, lpHandlerProc, nullptr, nullptr);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
    Service& s = service();
    if (hServiceStatus != status_handle()) return fail(ERROR_INVALID_HANDLE);
    if (!lpServiceStatus) return fail(ERROR_INVALID_PARAMETER);
    DWORD state = lpServiceStatus->dwCurrentState;
    // The valid states are consecutive numbers, from SERVICE_STOPPED (1) to SERVICE_PAUSED (7).
    if (state < SERVICE_STOPPED || state > SERVICE_PAUSED) return fail(ERROR_INVALID_DATA);
    // A service marked for deletion goes as it stops, before anyone sees it stopped.
    Fd manager;
    // remove_service requires the manager lock. It is taken before the mutex, so a wait for other
    // processes does not block this process's handlers.
    if (state == SERVICE_STOPPED) manager = lock_manager();
    std::lock_guard lock(s.mutex);
    // SERVICE_STOPPED is final: later reports from the same process get ERROR_INVALID_HANDLE.
    if (!s.started || s.stopped) return fail(ERROR_INVALID_HANDLE);
    if (state == SERVICE_STOPPED) {
        auto c = read_config(s.name);
        if (c && c->delete_flag) remove_service(s.name);
    }
    SERVICE_STATUS_PROCESS st{};
    // SERVICE_STATUS has the same layout as the start of SERVICE_STATUS_PROCESS, so the copy fills
    // the shared fields and leaves the process id and flags to be set here.
    std::memcpy(&st, lpServiceStatus, sizeof(SERVICE_STATUS));
    st.dwProcessId = state == SERVICE_STOPPED ? 0 : static_cast<DWORD>(::getpid());
    // Fails when a newer instance owns the record, so an old process cannot overwrite its
    // successor's status.
    if (!write_status(s.name, s.instance, st)) return fail(ERROR_INVALID_HANDLE);
    if (state == SERVICE_STOPPED) {
        s.stopped = true;
        std::uint64_t one = 1;
        if (s.wake_fd >= 0 && ::write(s.wake_fd, &one, sizeof one) < 0) {
        }
    }
    return TRUE;
}
