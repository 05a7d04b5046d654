// The session source and its notices.
//
// Under "<machine root>/sessions" the file "state" holds the sessions and the console's
// session as text, replaced whole (write, then rename) by each change; "journal" is an
// append-only list of the notices, 8 bytes each (code, session id). A change takes an
// flock on "lock", writes the new state, appends its notices and lets go, so the
// journal's order is the order of the changes. A process whose windows registered for
// notices runs one watcher thread: inotify on the folder wakes it when the journal
// grows, and it hands each new record to the registered windows. The watch and the
// journal's length are taken before the first registration returns, so a change made
// after it is never missed. The thread runs while a window is registered: the last
// unregistration ends and joins it, and the next registration starts it anew.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../boundary/boundary.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/wtsapi.h"

namespace fs = std::filesystem;

namespace {

using plat::fail;
using plat::sessions::Session;

struct State {
    DWORD console = WTS_NO_CONSOLE_SESSION;
    std::vector<Session> sessions;  // by id
};

struct Notice {
    std::uint32_t code;
    std::uint32_t id;
};
static_assert(sizeof(Notice) == 8);

fs::path folder() {
    return plat::machine_path("sessions");
}

State fresh_state() {
    State s;
    s.sessions.push_back({0, WTSDisconnected, {}});
    return s;
}

State read_state() {
    std::ifstream in(folder() / "state");
    if (!in) return fresh_state();
    State s;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "console") {
            words >> s.console;
        } else if (kind == "session") {
            Session session;
            int state = 0;
            words >> session.id >> state;
            words >> session.user;
            session.state = static_cast<WTS_CONNECTSTATE_CLASS>(state);
            s.sessions.push_back(session);
        }
    }
    return s;
}

bool write_state(const State& s) {
    const fs::path target = folder() / "state";
    const fs::path temp = folder() / ("state." + std::to_string(getpid()));
    {
        std::ofstream out(temp, std::ios::trunc);
        out << "console " << s.console << "\n";
        for (const Session& session : s.sessions)
            out << "session " << session.id << " " << static_cast<int>(session.state) << " "
                << session.user << "\n";
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::permissions(temp, fs::perms(0644), ec);
    fs::rename(temp, target, ec);
    return !ec;
}

Session* find(State& s, DWORD id) {
    for (Session& session : s.sessions)
        if (session.id == id) return &session;
    return nullptr;
}

Session& find_or_make(State& s, DWORD id) {
    if (Session* session = find(s, id)) return *session;
    auto it = s.sessions.begin();
    while (it != s.sessions.end() && it->id < id) ++it;
    return *s.sessions.insert(it, Session{id, WTSDisconnected, {}});
}

// Holds the source's lock for one change.
class ChangeLock {
public:
    ChangeLock() {
        // Its owner's alone: another user can neither hold it nor make changes wait.
        plat::local::Fd fd = plat::boundary::open_lock(folder() / "lock");
        if (fd && plat::boundary::lock_within(fd.get(), LOCK_EX, plat::boundary::kLockWaitMs))
            fd_ = fd.release();
    }
    ~ChangeLock() {
        if (fd_ >= 0) close(fd_);
    }
    bool held() const { return fd_ >= 0; }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;

private:
    int fd_ = -1;
};

bool append_notices(const std::vector<Notice>& notices) {
    int fd = open((folder() / "journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const auto* bytes = reinterpret_cast<const char*>(notices.data());
    std::size_t size = notices.size() * sizeof(Notice);
    bool ok = write(fd, bytes, size) == static_cast<ssize_t>(size);
    close(fd);
    return ok;
}

// Applies change to the state under the lock; records its notices when it succeeds.
template <class Change>
DWORD change_state(Change&& change) {
    ChangeLock lock;
    if (!lock.held()) return ERROR_ACCESS_DENIED;
    State s = read_state();
    std::vector<Notice> notices;
    DWORD rc = change(s, notices);
    if (rc != ERROR_SUCCESS) return rc;
    if (!write_state(s) || !append_notices(notices)) return ERROR_CANTWRITE;
    return ERROR_SUCCESS;
}

bool user_exists(const std::string& user) {
    HANDLE token = plat::make_user_token(user, 0);
    if (token == nullptr) return false;
    CloseHandle(token);
    return true;
}

std::u16string station_name(const State& s, DWORD id) {
    if (id == 0) return u"Services";
    if (id == s.console) return u"Console";
    return u"RDP-Tcp#" + plat::to_utf16(std::to_string(id));
}

// ---- The watcher -------------------------------------------------------------------

class Watcher {
public:
    static Watcher& get() {
        static Watcher watcher;
        return watcher;
    }

    bool add(HWND window, DWORD flags) {
        std::lock_guard life(life_);
        std::unique_lock lock(mutex_);
        // Every window it served was dropped: a new start takes the journal from here.
        if (registrations_.empty()) stop(lock);
        if (!start()) return false;
        for (Registration& r : registrations_) {
            if (r.window == window) {
                r.flags = flags;
                return true;
            }
        }
        registrations_.push_back({window, flags});
        return true;
    }

    bool remove(HWND window) {
        std::lock_guard life(life_);
        std::unique_lock lock(mutex_);
        for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
            if (it->window != window) continue;
            registrations_.erase(it);
            if (registrations_.empty()) stop(lock);
            return true;
        }
        return false;
    }

private:
    struct Registration {
        HWND window;
        DWORD flags;
    };

    ~Watcher() {
        std::lock_guard life(life_);
        std::unique_lock lock(mutex_);
        stop(lock);
    }

    // Ends and joins the thread. With life_ and mutex_ held (lock); mutex_ is let go while
    // the thread ends, as a delivery under way takes it.
    void stop(std::unique_lock<std::mutex>& lock) {
        if (!thread_.joinable()) return;
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
        lock.unlock();
        thread_.join();
        lock.lock();
        close(inotify_);
        close(wake_);
        inotify_ = wake_ = -1;
    }

    // With mutex_ held.
    bool start() {
        if (thread_.joinable()) return true;
        const fs::path dir = folder();
        inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (inotify_ < 0 || wake_ < 0 ||
            inotify_add_watch(inotify_, dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
            if (inotify_ >= 0) close(inotify_);
            if (wake_ >= 0) close(wake_);
            inotify_ = wake_ = -1;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        struct stat st {};
        offset_ = stat((dir / "journal").c_str(), &st) == 0 ? st.st_size : 0;
        ProcessIdToSessionId(GetCurrentProcessId(), &session_);
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void run() {
        while (true) {
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) return;
            alignas(inotify_event) char events[4096];
            while (read(inotify_, events, sizeof events) > 0) {
            }
            deliver_new();
        }
    }

    void deliver_new() {
        int fd = open((folder() / "journal").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        std::vector<Notice> notices;
        Notice n{};
        while (pread(fd, &n, sizeof n, offset_) == static_cast<ssize_t>(sizeof n)) {
            notices.push_back(n);
            offset_ += sizeof n;
        }
        close(fd);
        if (notices.empty()) return;
        std::lock_guard lock(mutex_);
        for (const Notice& notice : notices) {
            for (auto it = registrations_.begin(); it != registrations_.end();) {
                const bool wanted = it->flags == NOTIFY_FOR_ALL_SESSIONS || notice.id == session_;
                if (wanted && !plat::send_notify_message(it->window, WM_WTSSESSION_CHANGE,
                                                         notice.code, notice.id)) {
                    it = registrations_.erase(it);
                    continue;
                }
                ++it;
            }
        }
    }

    std::mutex life_;  // starts and stops of the thread; taken before mutex_
    std::mutex mutex_;
    std::vector<Registration> registrations_;
    std::thread thread_;
    int inotify_ = -1;
    int wake_ = -1;
    off_t offset_ = 0;  // of the journal: read by the watcher thread only once started
    DWORD session_ = 0;
};

}  // namespace

BOOL WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                           PWTS_SESSION_INFOW* ppSessionInfo, DWORD* pCount) {
    if (hServer != WTS_CURRENT_SERVER_HANDLE) return fail(ERROR_INVALID_HANDLE);
    if (Reserved != 0 || Version != 1 || ppSessionInfo == nullptr || pCount == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    const State s = read_state();
    // One block: the records, then the station names.
    std::vector<std::u16string> names;
    std::size_t bytes = s.sessions.size() * sizeof(WTS_SESSION_INFOW);
    for (const Session& session : s.sessions) {
        names.push_back(station_name(s, session.id));
        bytes += (names.back().size() + 1) * sizeof(WCHAR);
    }
    auto* block = static_cast<char*>(std::malloc(bytes == 0 ? 1 : bytes));
    if (block == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
    auto* records = reinterpret_cast<WTS_SESSION_INFOW*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + s.sessions.size() * sizeof(WTS_SESSION_INFOW));
    for (std::size_t i = 0; i < s.sessions.size(); ++i) {
        records[i].SessionId = s.sessions[i].id;
        records[i].State = s.sessions[i].state;
        records[i].pWinStationName = text;
        std::memcpy(text, names[i].c_str(), (names[i].size() + 1) * sizeof(WCHAR));
        text += names[i].size() + 1;
    }
    *ppSessionInfo = records;
    *pCount = static_cast<DWORD>(s.sessions.size());
    return TRUE;
}

void WTSFreeMemory(PVOID pMemory) {
    std::free(pMemory);
}

DWORD WTSGetActiveConsoleSessionId() {
    return read_state().console;
}

BOOL WTSRegisterSessionNotification(HWND hWnd, DWORD dwFlags) {
    if (!IsWindow(hWnd)) return fail(ERROR_INVALID_WINDOW_HANDLE);
    if (dwFlags != NOTIFY_FOR_THIS_SESSION && dwFlags != NOTIFY_FOR_ALL_SESSIONS)
        return fail(ERROR_INVALID_PARAMETER);
    return Watcher::get().add(hWnd, dwFlags) ? TRUE : FALSE;
}

BOOL WTSUnRegisterSessionNotification(HWND hWnd) {
    return Watcher::get().remove(hWnd) ? TRUE : fail(ERROR_INVALID_PARAMETER);
}

BOOL WTSQueryUserToken(ULONG SessionId, PHANDLE phToken) {
    if (phToken == nullptr) return fail(ERROR_INVALID_PARAMETER);
    State s = read_state();
    const Session* session = find(s, SessionId);
    if (session == nullptr) return fail(ERROR_CTX_WINSTATION_NOT_FOUND);
    if (session->user.empty()) return fail(ERROR_NO_TOKEN);
    HANDLE token = plat::make_user_token(session->user, SessionId);
    if (token == nullptr) return FALSE;
    *phToken = token;
    return TRUE;
}

namespace plat::sessions {

std::vector<Session> list() {
    return read_state().sessions;
}

DWORD console() {
    return read_state().console;
}

DWORD logon(DWORD id, const std::string& user) {
    if (id == 0 || id == WTS_NO_CONSOLE_SESSION || user.empty() ||
        user.find_first_of(" \t\r\n") != std::string::npos)
        return ERROR_INVALID_PARAMETER;
    if (!user_exists(user)) return ERROR_NO_SUCH_USER;
    return change_state([&](State& s, std::vector<Notice>& notices) {
        Session& session = find_or_make(s, id);
        session.user = user;
        session.state = WTSActive;
        notices.push_back({static_cast<std::uint32_t>(WTS_SESSION_LOGON), id});
        return ERROR_SUCCESS;
    });
}

DWORD logoff(DWORD id) {
    return change_state([&](State& s, std::vector<Notice>& notices) -> DWORD {
        Session* session = find(s, id);
        if (session == nullptr || id == 0) return ERROR_CTX_WINSTATION_NOT_FOUND;
        if (session->user.empty()) return ERROR_INVALID_PARAMETER;
        notices.push_back({static_cast<std::uint32_t>(WTS_SESSION_LOGOFF), id});
        std::erase_if(s.sessions, [id](const Session& x) { return x.id == id; });
        if (s.console == id) s.console = WTS_NO_CONSOLE_SESSION;
        return ERROR_SUCCESS;
    });
}

DWORD connect_console(DWORD id) {
    if (id == 0 || id == WTS_NO_CONSOLE_SESSION) return ERROR_INVALID_PARAMETER;
    return change_state([&](State& s, std::vector<Notice>& notices) {
        if (s.console != WTS_NO_CONSOLE_SESSION && s.console != id) {
            if (Session* old = find(s, s.console)) old->state = WTSDisconnected;
            notices.push_back({static_cast<std::uint32_t>(WTS_CONSOLE_DISCONNECT), s.console});
        }
        Session& session = find_or_make(s, id);
        session.state = session.user.empty() ? WTSConnected : WTSActive;
        s.console = id;
        notices.push_back({static_cast<std::uint32_t>(WTS_CONSOLE_CONNECT), id});
        return ERROR_SUCCESS;
    });
}

DWORD disconnect_console(DWORD id) {
    return change_state([&](State& s, std::vector<Notice>& notices) -> DWORD {
        Session* session = find(s, id);
        if (session == nullptr) return ERROR_CTX_WINSTATION_NOT_FOUND;
        if (s.console != id) return ERROR_INVALID_PARAMETER;
        session->state = WTSDisconnected;
        s.console = WTS_NO_CONSOLE_SESSION;
        notices.push_back({static_cast<std::uint32_t>(WTS_CONSOLE_DISCONNECT), id});
        return ERROR_SUCCESS;
    });
}

}  // namespace plat::sessions
