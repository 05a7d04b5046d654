// The namespace of named objects, process liveness and the reaper.
#include "named.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../boundary/boundary.h"
#include "../pipes/local.h"

using plat::fail;

namespace fs = std::filesystem;

namespace plat::kernel {

namespace {

constexpr std::uint32_t kMagic = 0x4A424F56;  // "VOBJ"

// Maps a name to a file name that stays inside the objects folder: letters, digits,
// '_' and '-' stay, other ASCII becomes %XX, other code units %uXXXX. Overlong results
// are cut and end in a hash of the whole name (the header keeps the name to compare).
std::string encode_name(const std::u16string& name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char16_t c : name) {
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
            c == u'_' || c == u'-') {
            out += static_cast<char>(c);
        } else if (c < 0x80) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += "%u";
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 15];
        }
    }
    if (out.size() > 200) {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (char16_t c : name) {
            h = (h ^ (c & 0xFF)) * 0x100000001b3ull;
            h = (h ^ (c >> 8)) * 0x100000001b3ull;
        }
        char tail[20];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
        out = out.substr(0, 180) + tail;
    }
    return out;
}

// The name within the one namespace ("Global\" and "Local\" name the same one here).
bool bare_name(LPCWSTR name, std::u16string& bare, DWORD& error) {
    std::u16string n(name);
    if (n.size() > MAX_PATH) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    static constexpr std::u16string_view kPrefixes[] = {u"Global\\", u"Local\\"};
    for (std::u16string_view prefix : kPrefixes) {
        if (n.compare(0, prefix.size(), prefix) == 0) {
            n.erase(0, prefix.size());
            break;
        }
    }
    if (n.empty()) {
        error = ERROR_INVALID_NAME;
        return false;
    }
    bare = std::move(n);
    return true;
}

bool objects_dir(fs::path& dir) {
    // Open to the owner and the service group only: another user can neither add an
    // object nor hold one's file.
    dir = plat::boundary::shared_folder("kernel/objects");
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Exclusive lock on the namespace among the processes of this process's user: a lock
// file of the user's own (0600), so that no other user can hold what this user waits
// on. What users do to one name at the same time is made safe without a common lock:
// an object's file is linked under its name whole, and whoever opens it checks that
// its file is still the one under the name once it holds it.
class NamespaceLock {
public:
    explicit NamespaceLock(const fs::path& dir) {
        plat::local::Fd fd =
            plat::boundary::open_lock(dir / (".lock." + std::to_string(::geteuid())));
        if (fd && plat::boundary::lock_within(fd.get(), LOCK_EX, plat::boundary::kLockWaitMs))
            fd_ = fd.release();
    }
    ~NamespaceLock() {
        if (fd_ >= 0) close(fd_);
    }
    NamespaceLock(const NamespaceLock&) = delete;
    NamespaceLock& operator=(const NamespaceLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The process's objects by file path, so that one process opens each file once.
struct ProcessNames {
    std::recursive_mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<KernelObject>> table;
};
ProcessNames& names() {
    static auto* n = new ProcessNames;  // outlives objects destroyed at exit
    return *n;
}

DWORD error_from_errno(int e) {
    switch (e) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case ELOOP:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ENOMEM:
        case ENOSPC:
        case EFBIG:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        default:
            return ERROR_GEN_FAILURE;
    }
}

bool parse_stat(std::uint32_t pid, char& state, std::uint64_t& start) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    // Fields after the command name, which ends at the last ')': state is the first,
    // the start time the twentieth.
    char* p = std::strrchr(buf, ')');
    if (!p) return false;
    p += 2;
    state = *p;
    for (int field = 0; field < 19; ++field) {
        p = std::strchr(p, ' ');
        if (!p) return false;
        ++p;
    }
    start = std::strtoull(p, nullptr, 10);
    return true;
}

// ---- Reaper ----------------------------------------------------------------------
// One thread per process, started when a wait first meets a named mutex owned by
// another process. It blocks in poll() on a pidfd per watched process and abandons
// that process's mutexes when it ends.
class Reaper {
public:
    static Reaper& get() {
        static auto* r = new Reaper;  // its thread runs until the process ends
        return *r;
    }

    std::uint64_t watch(std::uint32_t pid, std::uint64_t start, std::weak_ptr<SyncObject> obj,
                        bool* dead) {
        *dead = false;
        std::lock_guard lock(mutex_);
        if (!started_) {
            wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake_fd_ < 0) return 0;
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        const Key key{pid, start};
        auto it = procs_.find(key);
        if (it == procs_.end()) {
            int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            if (pfd < 0) {
                *dead = errno == ESRCH;
                return 0;
            }
            // The pid may have been reused since the owner took the mutex.
            if (!process_alive(pid, start)) {
                close(pfd);
                *dead = true;
                return 0;
            }
            it = procs_.emplace(key, Proc{pfd, {}}).first;
            poke();
        }
        const std::uint64_t token = ++next_token_;
        it->second.watchers.emplace(token, std::move(obj));
        tokens_.emplace(token, key);
        return token;
    }

    // Once it returns, the reaper holds no reference to the watched object: a waiter
    // that closes its handle after its wait leaves the name free for a new creator.
    void unwatch(std::uint64_t token) {
        std::unique_lock lock(mutex_);
        auto t = tokens_.find(token);
        if (t == tokens_.end()) {
            dispatched_.wait(lock, [&] { return !dispatching_.contains(token); });
            return;
        }
        auto p = procs_.find(t->second);
        tokens_.erase(t);
        if (p == procs_.end()) return;
        p->second.watchers.erase(token);
        if (p->second.watchers.empty()) {
            closing_.push_back(p->second.pidfd);  // closed by the reaper once out of poll
            procs_.erase(p);
            poke();
        }
    }

private:
    using Key = std::pair<std::uint32_t, std::uint64_t>;
    struct Proc {
        int pidfd;
        std::map<std::uint64_t, std::weak_ptr<SyncObject>> watchers;
    };

    void poke() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
    }

    void run() {
        std::vector<pollfd> fds;
        std::vector<Key> keys;
        for (;;) {
            fds.clear();
            keys.clear();
            {
                std::lock_guard lock(mutex_);
                for (int fd : closing_) close(fd);
                closing_.clear();
                fds.push_back({wake_fd_, POLLIN, 0});
                for (auto& [key, proc] : procs_) {
                    fds.push_back({proc.pidfd, POLLIN, 0});
                    keys.push_back(key);
                }
            }
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) {
                std::uint64_t v;
                [[maybe_unused]] ssize_t n = read(wake_fd_, &v, sizeof v);
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                std::map<std::uint64_t, std::weak_ptr<SyncObject>> orphans;
                {
                    std::lock_guard lock(mutex_);
                    auto p = procs_.find(keys[i - 1]);
                    if (p == procs_.end() || p->second.pidfd != fds[i].fd) continue;
                    orphans = std::move(p->second.watchers);
                    for (auto& [token, obj] : orphans) {
                        tokens_.erase(token);
                        dispatching_.insert(token);
                    }
                    closing_.push_back(p->second.pidfd);
                    procs_.erase(p);
                }
                for (auto& [token, weak] : orphans) {
                    if (auto obj = weak.lock())
                        obj->owner_process_died(keys[i - 1].first, keys[i - 1].second);
                }
                {
                    // The references taken above are gone: their waiters may go on.
                    std::lock_guard lock(mutex_);
                    for (auto& [token, weak] : orphans) dispatching_.erase(token);
                }
                dispatched_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    bool started_ = false;
    int wake_fd_ = -1;
    std::uint64_t next_token_ = 0;
    std::map<Key, Proc> procs_;
    std::unordered_map<std::uint64_t, Key> tokens_;
    std::vector<int> closing_;
    std::set<std::uint64_t> dispatching_;  // tokens whose objects are being abandoned
    std::condition_variable dispatched_;
};

}  // namespace

// ---- Processes ---------------------------------------------------------------------

std::uint64_t process_start_time(std::uint32_t pid) {
    char state = 0;
    std::uint64_t start = 0;
    return parse_stat(pid, state, start) ? start : 0;
}

bool process_alive(std::uint32_t pid, std::uint64_t start) {
    char state = 0;
    std::uint64_t now_start = 0;
    if (!parse_stat(pid, state, now_start)) return false;
    return state != 'Z' && state != 'X' && now_start == start;
}

std::uint64_t reaper_watch(std::uint32_t pid, std::uint64_t start, std::weak_ptr<SyncObject> obj,
                           bool* already_dead) {
    return Reaper::get().watch(pid, start, std::move(obj), already_dead);
}

void reaper_unwatch(std::uint64_t token) {
    Reaper::get().unwatch(token);
}

// ---- Shared locks ------------------------------------------------------------------

void init_shared_lock(pthread_mutex_t* m) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
}

void lock_shared(pthread_mutex_t* m) {
    // A holder that died inside the few instructions of a state change leaves the
    // state as it was written; the lock itself is recovered.
    if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
}

// ---- Namespace ---------------------------------------------------------------------

mode_t mode_for(const SECURITY_ATTRIBUTES* attributes) {
    if (attributes && attributes->lpSecurityDescriptor) {
        auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
        // Every caller of the machine: the service group's.
        if ((sd->Control & SE_DACL_PRESENT) && sd->Dacl == nullptr)
            return plat::boundary::shared_file_mode();
    }
    return 0600;
}

namespace {

struct OpenedFile {
    int fd = -1;
    bool writable = true;
    struct stat st {};
};

// Opens the object's file, read-only when that is all the caller needs and may have;
// no file is ERROR_SUCCESS with fd -1.
DWORD open_file(const std::string& path, const NamedRequest& rq, OpenedFile& f) {
    const int base = O_CLOEXEC | O_NOFOLLOW;
    f.fd = open(path.c_str(), O_RDWR | base);
    if (f.fd < 0 && errno == EACCES && !rq.want_write) {
        f.fd = open(path.c_str(), O_RDONLY | base);
        f.writable = false;
    }
    if (f.fd < 0) return errno == ENOENT ? ERROR_SUCCESS : error_from_errno(errno);
    if (fstat(f.fd, &f.st) != 0 || !S_ISREG(f.st.st_mode)) {
        close(f.fd);
        f.fd = -1;
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// Whether fd's file is the one under path.
bool linked(int fd, const std::string& path) {
    struct stat held {
    }, named{};
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

SharedHeader* init_header(void* p, const std::u16string& bare, const NamedRequest& rq) {
    auto* h = new (p) SharedHeader();
    h->kind = static_cast<std::uint32_t>(rq.kind);
    h->size = rq.size;
    h->name_len = static_cast<std::uint32_t>(bare.size());
    std::memcpy(h->name, bare.data(), bare.size() * sizeof(char16_t));
    init_shared_lock(&h->lock);
    h->core.kind = static_cast<std::uint32_t>(rq.kind);
    if (rq.init) rq.init(*h);
    h->magic = kMagic;
    return h;
}

// Makes a new object's file apart, whole and held, and links it under path. Returns its
// descriptor, -2 when another file took the name first, -1 with errno on failure.
int make_linked(const fs::path& dir, const std::string& path, const std::u16string& bare,
                const NamedRequest& rq, SharedHeader*& h, struct stat& st) {
    std::string temp;
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {  // a file system without unnamed files: a name nobody else uses
        static std::atomic<unsigned> counter{0};
        temp = (dir / (".new." + std::to_string(getpid()) + "." + std::to_string(gettid()) + "." +
                       std::to_string(counter++)))
                   .string();
        fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
    }
    flock(fd, LOCK_SH);  // held before anyone can find it
    auto discard = [&](void* p) {
        const int saved = errno;
        if (p) munmap(p, kHeaderSize);
        close(fd);
        if (!temp.empty()) unlink(temp.c_str());
        errno = saved;
    };
    if (ftruncate(fd, static_cast<off_t>(kHeaderSize + rq.size)) != 0 || fchmod(fd, rq.mode) != 0) {
        discard(nullptr);
        return -1;
    }
    void* p = mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        discard(nullptr);
        errno = ENOMEM;
        return -1;
    }
    h = init_header(p, bare, rq);
    const int rc = temp.empty() ? linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(),
                                         AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW)
                                : link(temp.c_str(), path.c_str());
    if (rc != 0 || fstat(fd, &st) != 0) {
        const bool taken = errno == EEXIST;
        discard(p);
        return taken ? -2 : -1;
    }
    if (!temp.empty()) unlink(temp.c_str());
    return fd;
}

}  // namespace

NamedResult open_named(const NamedRequest& rq) {
    NamedResult res;
    std::u16string bare;
    if (!bare_name(rq.name, bare, res.error)) return res;
    fs::path dir;
    if (!objects_dir(dir)) {
        res.error = ERROR_PATH_NOT_FOUND;
        return res;
    }
    const std::string path = (dir / encode_name(bare)).string();

    auto& n = names();
    std::lock_guard names_lock(n.mutex);
    if (auto it = n.table.find(path); it != n.table.end()) {
        if (auto obj = it->second.lock()) {
            if (!rq.fits(obj)) {
                res.error = ERROR_INVALID_HANDLE;
                return res;
            }
            res.object = std::move(obj);
            res.existed = true;
            return res;
        }
    }

    NamespaceLock ns(dir);
    if (!ns.held()) {
        res.error = ERROR_ACCESS_DENIED;
        return res;
    }
    const bool administrator = geteuid() == 0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(plat::scaled_ms(plat::boundary::kLockWaitMs));
    auto pause = std::chrono::milliseconds(1);
    for (bool first = true;; first = false) {
        if (!first && std::chrono::steady_clock::now() >= deadline) {
            res.error = ERROR_ACCESS_DENIED;
            return res;
        }
        OpenedFile f;
        const DWORD error = open_file(path, rq, f);
        if (error != ERROR_SUCCESS) {
            res.error = error;
            return res;
        }
        if (f.fd < 0) {
            // No file under the name: a new object, linked in whole (someone else's
            // link first means another try).
            if (!rq.create) {
                res.error = ERROR_FILE_NOT_FOUND;
                return res;
            }
            SharedHeader* h = nullptr;
            struct stat st {};
            const int fd = make_linked(dir, path, bare, rq, h, st);
            if (fd == -2) continue;
            if (fd < 0) {
                res.error = error_from_errno(errno);
                return res;
            }
            auto file = std::make_shared<NamedFile>(path, fd, h, true, st.st_dev, st.st_ino);
            res.object = rq.make(std::move(file));
            n.table[path] = res.object;
            return res;
        }
        auto fail = [&](DWORD error, void* header) {
            if (header) munmap(header, kHeaderSize);
            close(f.fd);
            res.error = error;
            return res;
        };
        // A creator never takes another user's object for its own (a name taken before
        // it, such as a single-instance guard's): the administrator puts its own in its
        // place, others are refused.
        if (rq.create && !plat::boundary::trusted_owner(f.st.st_uid)) {
            if (!administrator) return fail(ERROR_ACCESS_DENIED, nullptr);
            if (linked(f.fd, path)) unlink(path.c_str());
            close(f.fd);
            continue;
        }
        if (flock(f.fd, LOCK_EX | LOCK_NB) == 0) {
            // Nobody holds the file: its last holder is gone (or it went away meanwhile).
            if (!linked(f.fd, path)) {
                close(f.fd);
                continue;
            }
            if (!rq.create) {
                unlink(path.c_str());
                return fail(ERROR_FILE_NOT_FOUND, nullptr);
            }
            if (unlink(path.c_str()) == 0) {
                close(f.fd);
                continue;  // made anew above
            }
            // Another user's file that only its owner may remove: renewed in place.
            if (!f.writable) return fail(ERROR_ACCESS_DENIED, nullptr);
            if (ftruncate(f.fd, 0) != 0 ||
                ftruncate(f.fd, static_cast<off_t>(kHeaderSize + rq.size)) != 0)
                return fail(error_from_errno(errno), nullptr);
            void* p = mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
            if (p == MAP_FAILED) return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
            SharedHeader* h = init_header(p, bare, rq);
            // The change to a shared hold is not atomic: another may take the file
            // between, never for longer than the bound.
            if (!plat::boundary::lock_within(f.fd, LOCK_SH, plat::boundary::kLockWaitMs))
                return fail(ERROR_ACCESS_DENIED, p);
            auto file = std::make_shared<NamedFile>(path, f.fd, h, true, f.st.st_dev, f.st.st_ino);
            res.object = rq.make(std::move(file));
            n.table[path] = res.object;
            return res;
        }
        if (errno != EWOULDBLOCK) return fail(error_from_errno(errno), nullptr);
        if (flock(f.fd, LOCK_SH | LOCK_NB) == 0) {
            if (!linked(f.fd, path)) {  // its last holder removed it meanwhile
                close(f.fd);
                continue;
            }
            if (fstat(f.fd, &f.st) != 0 || static_cast<std::size_t>(f.st.st_size) < kHeaderSize)
                return fail(ERROR_INVALID_HANDLE, nullptr);
            void* p = mmap(nullptr, kHeaderSize, f.writable ? PROT_READ | PROT_WRITE : PROT_READ,
                           MAP_SHARED, f.fd, 0);
            if (p == MAP_FAILED) return fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
            auto* h = static_cast<SharedHeader*>(p);
            if (h->magic != kMagic || h->name_len != bare.size() ||
                std::memcmp(h->name, bare.data(), bare.size() * sizeof(char16_t)) != 0)
                return fail(ERROR_INVALID_HANDLE, p);
            if (h->kind != static_cast<std::uint32_t>(rq.kind))
                return fail(ERROR_INVALID_HANDLE, p);
            if (!f.writable && rq.kind != Kind::section) return fail(ERROR_ACCESS_DENIED, p);
            res.existed = true;
            auto file =
                std::make_shared<NamedFile>(path, f.fd, h, f.writable, f.st.st_dev, f.st.st_ino);
            res.object = rq.make(std::move(file));
            n.table[path] = res.object;
            return res;
        }
        if (errno != EWOULDBLOCK) return fail(error_from_errno(errno), nullptr);
        // Held alone by a process of another user (this user's own run under the lock
        // above): its last holder is removing it, or another user renews it. The
        // administrator never waits on another user: for it the object is gone, and a
        // creator puts its own in its place.
        if (administrator) {
            if (rq.create && linked(f.fd, path)) unlink(path.c_str());
            close(f.fd);
            if (rq.create) continue;
            res.error = ERROR_FILE_NOT_FOUND;
            return res;
        }
        close(f.fd);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

NamedFile::~NamedFile() {
    auto& n = names();
    std::lock_guard names_lock(n.mutex);
    if (auto it = n.table.find(path_); it != n.table.end() && it->second.expired())
        n.table.erase(it);
    {
        NamespaceLock ns(fs::path(path_).parent_path());
        // The last holder of all removes the file; a crashed one leaves it to the next
        // creator, who finds it without holders.
        if (ns.held() && flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            struct stat st {};
            if (stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
                unlink(path_.c_str());
        }
        munmap(header_, kHeaderSize);
        close(fd_);
    }
}

// ---- Text ----------------------------------------------------------------------------

bool utf8_to_utf16(const char* s, std::u16string& out) {
    out.clear();
    auto p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        std::uint32_t c = *p++;
        int extra = 0;
        if (c < 0x80) {
        } else if ((c & 0xE0) == 0xC0) {
            c &= 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            c &= 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            c &= 0x07;
            extra = 3;
        } else {
            return false;
        }
        for (int i = 0; i < extra; ++i) {
            if ((*p & 0xC0) != 0x80) return false;
            c = (c << 6) | (*p++ & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return true;
}

}  // namespace plat::kernel

// ---- Security descriptors ----------------------------------------------------------

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR p, DWORD revision) {
    if (!p) return fail(ERROR_INVALID_PARAMETER);
    if (revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_UNKNOWN_REVISION);
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(p);
    *sd = SECURITY_DESCRIPTOR{};
    sd->Revision = static_cast<BYTE>(revision);
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR p, BOOL present, PVOID dacl, BOOL defaulted) {
    if (!p) return fail(ERROR_INVALID_PARAMETER);
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(p);
    sd->Control = static_cast<WORD>(sd->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (present) {
        sd->Control |= SE_DACL_PRESENT;
        if (defaulted) sd->Control |= SE_DACL_DEFAULTED;
        sd->Dacl = dacl;
    } else {
        sd->Dacl = nullptr;
    }
    return TRUE;
}
