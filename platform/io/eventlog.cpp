// The event log and the debugger output: append-only text files under the machine root,
// shared by every process of the owner (O_APPEND, one write per record, under the flock
// of "<file>.lock"), each moved aside once it grows past a limit. The files are open to
// the owner and the service group only (0640 in a 02750 folder), their lock to the owner
// alone: flock needs only read access, and no reader may hold up a writer.
//
// Event log, one record per line:
//   2025-01-02T03:04:05.678Z pid=42 source="Vellicor" type=information category=0 id=0
//   data=0a0b strings="first" "second"
// Strings are quoted with \" \\ \n \r \t and \xHH escapes; data is hex.
//
// Debugger output, one record per line: time, process id, text; control characters of
// the text are written in caret form (^J for a line feed, ^^ for a caret).
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "../boundary/boundary.h"
#include "../pipes/local.h"
#include "internal.h"
#include "platform/kernel.h"

namespace fs = std::filesystem;

namespace plat::io {
namespace {

bool write_all(int fd, std::string_view text) {
    for (std::size_t off = 0; off < text.size();) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Both files are logs that every process appends to and that rotate the same way: once
// a file has grown past its limit it is moved aside to "<path>.1" (replacing the one
// before) by the writer that crossed the limit, while that writer still holds the
// file's lock. A writer whose file was moved aside meanwhile opens the new one, so
// records go to the file at the path only. A reader locks the file at the path first,
// then the one aside: no rotation can come between its two reads.
constexpr std::uint64_t kLogLimit = 16u << 20;

fs::path aside_path(const fs::path& path) {
    fs::path aside = path;
    aside += ".1";
    return aside;
}

enum class Append { written, failed, moved };

// Appends the records of text (lines, each ending in a line feed) at the end of fd, the
// file at path (held is fd's device and inode), under the file's lock, and takes them
// off text; moves the file aside when a record takes it past limit, and then leaves the
// records after that one in text for the next file. Every writer appends under the lock,
// so the size after the write is the size of the file at the path before it and the text.
Append append_locked(int fd, int lock_fd, const struct stat& held, std::string_view& text,
                     const fs::path& path, std::uint64_t limit) {
    if (!plat::boundary::lock_within(lock_fd, LOCK_EX, plat::boundary::kLockWaitMs))
        return Append::failed;
    struct stat at {};
    if (::stat(path.c_str(), &at) != 0 || at.st_ino != held.st_ino || at.st_dev != held.st_dev) {
        ::flock(lock_fd, LOCK_UN);
        return Append::moved;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(at.st_size);
    std::size_t take = text.size();
    bool full = false;
    if (size + text.size() > limit) {
        // The first record that crosses the limit is the file's last.
        std::size_t end = 0;
        while (end < text.size()) {
            const std::size_t feed = text.find('\n', end);
            end = feed == std::string_view::npos ? text.size() : feed + 1;
            if (size + end > limit) break;
        }
        take = end;
        full = true;
    }
    const bool ok = write_all(fd, text.substr(0, take));
    const int saved = errno;
    if (ok) {
        text.remove_prefix(take);
        if (full) ::rename(path.c_str(), aside_path(path).c_str());
    }
    ::flock(lock_fd, LOCK_UN);
    errno = saved;
    if (!ok) return Append::failed;
    return full ? Append::moved : Append::written;
}

fs::path lock_path_of(const fs::path& path) {
    fs::path lock = path;
    lock += ".lock";
    return lock;
}

// Reads the file at fd whole.
void read_whole(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The texts of a log file: with_aside, the one moved aside first, then the file at the
// path, under the shared lock of the files when this process may take it (its owner's),
// so that no rotation comes between the two reads.
std::vector<std::string> read_log(const fs::path& path, bool with_aside) {
    std::vector<std::string> texts;
    plat::local::Fd lock(::open(lock_path_of(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (lock && !plat::boundary::lock_within(lock.get(), LOCK_SH, plat::boundary::kLockWaitMs))
        lock = plat::local::Fd();
    if (with_aside) {
        plat::local::Fd old(::open(aside_path(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (old) read_whole(old.get(), texts.emplace_back());
    }
    plat::local::Fd current(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (current) read_whole(current.get(), texts.emplace_back());
    return texts;
}

// What names the machine root: a log's path is made anew when it changes.
std::string root_key() {
    std::string key;
    for (const char* name : {"PLATFORM_ROOT", "HOME"}) {
        const char* value = std::getenv(name);
        key += value != nullptr ? value : "";
        key += '\0';
    }
    return key;
}

// Whether key is what root_key() gives now; makes nothing.
bool is_root_key(std::string_view key) {
    for (const char* name : {"PLATFORM_ROOT", "HOME"}) {
        const char* value = std::getenv(name);
        const std::string_view part = value != nullptr ? value : "";
        if (key.size() <= part.size() || key.substr(0, part.size()) != part ||
            key[part.size()] != '\0')
            return false;
        key.remove_prefix(part.size() + 1);
    }
    return key.empty();
}

// A shared log file kept open while it is the file at its path: a new machine root, or
// the file moved aside or removed meanwhile, makes it open the file anew. The path (and
// its folders) is made only then, not per record: a record costs the lock, a stat of
// the path and the write. Each process sets its own limit.
class LogFile {
public:
    explicit LogFile(fs::path (*path)()) : path_of_(path) {}
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens the file (creating it); false with errno set when it can not be opened.
    bool open() {
        std::lock_guard lock(mutex_);
        return reopen_locked(root_key(), path_of_());
    }

    // Appends records whole to the file of the machine root named now; false with errno
    // set on failure.
    bool append(std::string_view records) {
        std::lock_guard lock(mutex_);
        return append_locked(records, [this] {
            std::string key = root_key();
            return (fd_ && key == root_) || reopen_locked(std::move(key), path_of_());
        });
    }

    // Appends records whole to the file at path, the one of the machine root that key
    // names. Its folder is made again when it is missing, but not the machine root: a
    // root removed meanwhile gets nothing. False with errno set on failure.
    bool append_at(std::string_view records, const std::string& key, const fs::path& path) {
        std::lock_guard lock(mutex_);
        return append_locked(records, [&] {
            if (fd_ && key == root_) return true;
            if (reopen_locked(key, path)) return true;
            std::error_code ec;
            return errno == ENOENT && fs::create_directory(path.parent_path(), ec) &&
                   reopen_locked(key, path);
        });
    }

    void set_limit(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        limit_ = bytes;
    }

    // Taken across a fork, so that the copy finds it free.
    std::mutex& mutex() { return mutex_; }

private:
    // open makes fd_ the file to write, or fails.
    template <class Open>
    bool append_locked(std::string_view records, const Open& open) {
        // A retry that wrote nothing follows a rotation by another writer: a few are plenty.
        for (int idle = 0; idle < 8;) {
            if (!open()) return false;
            const std::size_t before = records.size();
            switch (io::append_locked(fd_.get(), lock_.get(), held_, records, path_, limit_)) {
                case Append::written:
                    return true;
                case Append::failed:
                    return false;
                case Append::moved:
                    fd_ = plat::local::Fd();
                    if (records.empty()) return true;
                    if (records.size() == before) ++idle;
                    break;
            }
        }
        errno = EAGAIN;
        return false;
    }
    bool reopen_locked(std::string key, const fs::path& path) {
        fd_ = plat::local::Fd();
        root_ = std::move(key);
        path_ = path;
        plat::local::Fd fd(
            ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd || ::fstat(fd.get(), &held_) != 0) return false;
        if (held_.st_uid == ::geteuid()) plat::boundary::set_mode(fd.get(), 0640);
        if (!lock_ || lock_root_ != root_) {
            lock_ = plat::boundary::open_lock(lock_path_of(path_));
            lock_root_ = root_;
            if (!lock_) return false;
        }
        fd_ = std::move(fd);
        return true;
    }

    fs::path (*const path_of_)();
    std::mutex mutex_;
    std::uint64_t limit_ = kLogLimit;
    std::string root_;
    fs::path path_;
    plat::local::Fd fd_;
    plat::local::Fd lock_;   // the lock of the file at path_
    std::string lock_root_;  // the root_ of lock_
    struct stat held_ {};    // fd_'s device and inode
};

// The process's writers of the two logs, never destroyed: output may come at exit.
LogFile& event_log_file() {
    static auto* file = new LogFile(&plat::event_log_path);
    return *file;
}
LogFile& debug_output_file() {
    static auto* file = new LogFile(&plat::debug_output_path);
    return *file;
}

// The debugger output of this process: a caller queues its record and one thread of the
// process appends what is queued, the records of a machine root in one write, so that a
// caller pays no lock of the file and no system call (but a wake-up of that thread when
// it sleeps). Records reach the file in the order of their calls. drain() waits until
// every record queued before it is in the file; read_debug_output, the limit's change
// and the process's exit drain.
class DebugOutputQueue {
public:
    static DebugOutputQueue& get() {
        static auto* queue = [] {
            auto* q = new DebugOutputQueue();
            ::pthread_atfork([] { get().before_fork(); }, [] { get().after_fork(false); },
                             [] { get().after_fork(true); });
            std::atexit([] { get().drain_at_exit(); });
            return q;
        }();
        return *queue;
    }

    // Queues the record that append adds to the text it is given (called with the queue's
    // lock held).
    template <class Append>
    void post(const Append& append) {
        std::unique_lock lock(mutex_);
        const bool queued = !synchronous_ && (writer_ || start_writer_locked());
        if (queued && pending_bytes_ > kMostPending) {
            // The writer is held up (by another process's lock of the file): wait for it.
            ++drainers_;
            written_cv_.wait(lock, [&] { return pending_bytes_ <= kMostPending; });
            --drainers_;
        }
        if (!root_ || !is_root_key(root_->key)) {
            // A new machine root: its path, and the folders of it, are made here, once.
            root_ = std::make_shared<const Root>(Root{root_key(), plat::debug_output_path()});
        }
        if (pending_.size() <= stale_ || pending_.back().root != root_) {
            pending_.push_back(Batch{root_, {}, 0});
            if (!free_texts_.empty()) {
                pending_.back().text.swap(free_texts_.back());
                free_texts_.pop_back();
            } else {
                pending_.back().text.reserve(kBatchReserve);
            }
        }
        Batch& batch = pending_.back();
        const std::size_t before = batch.text.size();
        try {
            append(batch.text);
        } catch (...) {
            // Nothing of a record that could not be made whole.
            if (before == 0)
                pending_.pop_back();
            else
                batch.text.resize(before);
            throw;
        }
        batch.last = ++queued_;
        pending_bytes_ += batch.text.size() - before;
        if (!queued) {
            // No thread to write (or none may start): the caller writes, after what is
            // queued.
            write_pending_locked(lock);
            return;
        }
        const bool wake = sleeping_;
        lock.unlock();
        if (wake) ready_.notify_one();
    }

    void drain() {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = queued_;
        ++drainers_;
        // A writer that gathers records writes them now.
        if (written_ < target) ready_.notify_one();
        written_cv_.wait(lock, [&] { return written_ >= target; });
        --drainers_;
    }

private:
    // Records given after this, by the exit's other handlers, are written by their callers.
    void drain_at_exit() {
        drain();
        std::lock_guard lock(mutex_);
        synchronous_ = true;
    }

    // A machine root's key and the path of its debugger output.
    struct Root {
        std::string key;
        fs::path path;
    };
    struct Batch {
        std::shared_ptr<const Root> root;
        std::string text;
        std::uint64_t last;  // the number of the batch's last record
    };

    bool start_writer_locked() {
        try {
            std::thread(&DebugOutputQueue::run, this).detach();
        } catch (const std::system_error&) {
            return false;
        }
        writer_ = true;
        return true;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (pending_.size() <= stale_) {
                // More records come in bursts: the writer gathers them for a while, asleep
                // but not to be woken by each caller, and only then sleeps until the next
                // record wakes it.
                ready_.wait_for(lock, kLinger,
                                [&] { return pending_.size() > stale_ || drainers_ > 0; });
                if (pending_.size() <= stale_) {
                    sleeping_ = true;
                    ready_.wait(lock, [&] { return pending_.size() > stale_; });
                    sleeping_ = false;
                }
            }
            write_pending_locked(lock);
        }
    }

    // Takes every queued record and writes it, with the lock released meanwhile.
    void write_pending_locked(std::unique_lock<std::mutex>& lock) {
        // The queue and its spare trade places, so that neither is made anew each time.
        std::vector<Batch> batches;
        batches.swap(pending_);
        pending_.swap(spare_);
        const std::size_t stale = std::exchange(stale_, 0);
        pending_bytes_ = 0;
        lock.unlock();
        std::uint64_t last = 0;
        for (std::size_t i = stale; i < batches.size(); ++i) {
            const Root& root = *batches[i].root;
            debug_output_file().append_at(batches[i].text, root.key, root.path);
            last = batches[i].last;
        }
        lock.lock();
        // The texts written go back to the callers' next batches, a few of them and none
        // that grew large: a record does not make a text anew each time the writer took one.
        for (Batch& batch : batches) {
            if (free_texts_.size() == kKeptTexts) break;
            if (batch.text.capacity() > kMostKeptText) continue;
            batch.text.clear();
            free_texts_.push_back(std::move(batch.text));
        }
        batches.clear();
        if (batches.capacity() > spare_.capacity()) spare_.swap(batches);
        if (last > written_) written_ = last;
        if (drainers_ > 0) written_cv_.notify_all();
    }

    // Nothing may be half done in the copy a fork makes: the queue and the file are taken
    // over the fork. The copy has no writer thread and starts none (a copy of a process
    // with threads should start none): its callers write their records. What was queued
    // is the parent's to write, so the copy drops it, at its first record (not here: such
    // a copy may only call what is safe in a signal handler until it goes on).
    void before_fork() {
        mutex_.lock();
        debug_output_file().mutex().lock();
    }
    void after_fork(bool child) {
        debug_output_file().mutex().unlock();
        if (child) {
            stale_ = pending_.size();
            pending_bytes_ = 0;
            written_ = queued_;
            writer_ = false;
            synchronous_ = true;
            sleeping_ = false;
            drainers_ = 0;
            // The parent's threads that waited on these are not in the copy.
            new (&ready_) std::condition_variable();
            new (&written_cv_) std::condition_variable();
        }
        mutex_.unlock();
    }

    static constexpr auto kLinger = std::chrono::microseconds(200);
    static constexpr std::size_t kMostPending = 4u << 20;    // bytes queued at most
    static constexpr std::size_t kBatchReserve = 4u << 10;   // a new batch's first room
    static constexpr std::size_t kKeptTexts = 4;             // written texts kept for reuse
    static constexpr std::size_t kMostKeptText = 16u << 10;  // the largest of them

    std::mutex mutex_;
    std::condition_variable ready_;       // records are queued (for the writer)
    std::condition_variable written_cv_;  // written_ grew (for drainers)
    std::vector<Batch> pending_;
    std::vector<Batch> spare_;             // empty; pending_'s next
    std::vector<std::string> free_texts_;  // empty texts with room, for new batches
    std::size_t stale_ = 0;                // the first batches of pending_ are a forked parent's
    std::shared_ptr<const Root> root_;     // the machine root of the last record
    std::uint64_t queued_ = 0;             // records queued so far
    std::uint64_t written_ = 0;            // records written so far (the numbers up to it)
    std::size_t pending_bytes_ = 0;        // the size of the records queued (not stale)
    bool writer_ = false;
    bool synchronous_ = false;  // in a forked copy, and once the exit has drained
    bool sleeping_ = false;
    int drainers_ = 0;
};

// Appends t as "2026-12-28T06:45:27.123Z".
void append_time(std::string& out, std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ms / 1000);
    // The text up to the seconds changes once a second: each thread keeps its last one.
    thread_local time_t kept_secs = 0;
    thread_local char kept[48] = "";
    thread_local std::size_t kept_size = 0;
    if (kept[0] == '\0' || secs != kept_secs) {
        struct tm tm {};
        ::gmtime_r(&secs, &tm);
        const int n =
            std::snprintf(kept, sizeof kept, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        kept_size = n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof kept - 1) : 0;
        kept_secs = secs;
    }
    const int milli = static_cast<int>(ms % 1000);
    const char tail[] = {'.', static_cast<char>('0' + milli / 100),
                         static_cast<char>('0' + milli / 10 % 10),
                         static_cast<char>('0' + milli % 10), 'Z'};
    out.append(kept, kept_size);
    out.append(tail, sizeof tail);
}

std::string format_time(std::chrono::system_clock::time_point t) {
    std::string text;
    append_time(text, t);
    return text;
}

bool parse_time(std::string_view s, std::chrono::system_clock::time_point& t) {
    struct tm tm {};
    int ms = 0;
    std::string text(s);
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
        return false;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    t = std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(ms);
    return true;
}

const char* type_name(WORD type) {
    switch (type) {
        case EVENTLOG_SUCCESS:
            return "success";
        case EVENTLOG_ERROR_TYPE:
            return "error";
        case EVENTLOG_WARNING_TYPE:
            return "warning";
        case EVENTLOG_INFORMATION_TYPE:
            return "information";
        case EVENTLOG_AUDIT_SUCCESS:
            return "audit-success";
        case EVENTLOG_AUDIT_FAILURE:
            return "audit-failure";
        default:
            return nullptr;
    }
}

bool type_from_name(std::string_view name, WORD& type) {
    for (WORD t : {EVENTLOG_SUCCESS, EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE,
                   EVENTLOG_INFORMATION_TYPE, EVENTLOG_AUDIT_SUCCESS, EVENTLOG_AUDIT_FAILURE}) {
        if (name == type_name(t)) {
            type = t;
            return true;
        }
    }
    return false;
}

void append_quoted(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted string at s[i]; advances i past it.
bool parse_quoted(std::string_view s, std::size_t& i, std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            ++i;
            return true;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= s.size()) return false;
        switch (s[i]) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'x': {
                if (i + 2 >= s.size()) return false;
                int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
                if (hi < 0 || lo < 0) return false;
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                out += s[i];
        }
    }
    return false;
}

bool parse_number(std::string_view s, std::uint64_t max, std::uint64_t& v) {
    if (s.empty()) return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > max) return false;
    }
    return true;
}

bool parse_event(std::string_view line, EventRecord& r) {
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos || !parse_time(line.substr(0, sp), r.time)) return false;
    std::size_t i = sp + 1;
    bool seen_strings = false;
    while (i < line.size() && !seen_strings) {
        std::size_t eq = line.find('=', i);
        if (eq == std::string_view::npos) return false;
        std::string_view key = line.substr(i, eq - i);
        i = eq + 1;
        if (key == "source") {
            if (!parse_quoted(line, i, r.source)) return false;
        } else if (key == "strings") {
            seen_strings = true;
            while (i < line.size()) {
                std::string s;
                if (!parse_quoted(line, i, s)) return false;
                r.strings.push_back(std::move(s));
                if (i < line.size() && line[i] == ' ') ++i;
            }
        } else {
            std::size_t end = line.find(' ', i);
            if (end == std::string_view::npos) end = line.size();
            std::string_view value = line.substr(i, end - i);
            i = end;
            std::uint64_t v = 0;
            if (key == "pid") {
                if (!parse_number(value, 0xFFFFFFFF, v)) return false;
                r.process_id = static_cast<std::uint32_t>(v);
            } else if (key == "type") {
                if (!type_from_name(value, r.type)) {
                    if (!parse_number(value, 0xFFFF, v)) return false;
                    r.type = static_cast<WORD>(v);
                }
            } else if (key == "category") {
                if (!parse_number(value, 0xFFFF, v)) return false;
                r.category = static_cast<WORD>(v);
            } else if (key == "id") {
                if (!parse_number(value, 0xFFFFFFFF, v)) return false;
                r.event_id = static_cast<DWORD>(v);
            } else if (key == "data") {
                if (value.size() % 2) return false;
                for (std::size_t k = 0; k < value.size(); k += 2) {
                    int hi = hex_value(value[k]), lo = hex_value(value[k + 1]);
                    if (hi < 0 || lo < 0) return false;
                    r.data.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
                }
            }
        }
        if (i < line.size() && line[i] == ' ') ++i;
    }
    return seen_strings;
}

template <class Fn>
void for_each_line(const std::string& text, Fn fn) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) break;  // a record still being written
        fn(std::string_view(text).substr(start, nl - start));
        start = nl + 1;
    }
}

bool is_local_server(std::u16string_view server) {
    while (!server.empty() && (server.front() == u'\\' || server.front() == u'/')) {
        server.remove_prefix(1);
    }
    if (server.empty() || server == u".") return true;
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    return GetComputerNameW(name, &n) && same_name(server, std::u16string_view(name, n));
}

class EventSource final : public KernelObject {
public:
    explicit EventSource(std::string name) : name(std::move(name)) {}
    const std::string name;
};

// ---- Debugger output ---------------------------------------------------------------

// Appends s with '^' and the control characters written as "^^" and "^@".."^_", "^?".
void caret_encode_into(std::string& out, std::string_view s) {
    std::size_t plain = 0;  // the start of the characters not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c != '^' && c >= 0x20 && c != 0x7F) continue;
        out.append(s, plain, i - plain);
        plain = i + 1;
        if (c == '^') {
            out += "^^";
        } else if (c == 0x7F) {
            out += "^?";
        } else {
            out += '^';
            out += static_cast<char>(c + 0x40);
        }
    }
    out.append(s, plain);
}

std::string caret_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '^' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        out += c == '^' ? '^' : c == '?' ? '\x7F' : static_cast<char>(c - 0x40);
    }
    return out;
}

}  // namespace
}  // namespace plat::io

using namespace plat::io;

HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
    if (!lpSourceName || !*lpSourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!is_local_server(wview(lpUNCServerName))) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    auto source = std::make_shared<EventSource>(to_utf8(lpSourceName));
    if (!event_log_file().open()) {
        SetLastError(error_from_errno(errno));
        return nullptr;
    }
    return plat::make_handle(std::move(source));
}

BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID,
                  WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData) {
    auto src = plat::object_as<EventSource>(hEventLog);
    if (!src) return fail(ERROR_INVALID_HANDLE);
    const char* type = type_name(wType);
    bool strings_ok = wNumStrings == 0 || lpStrings;
    for (WORD i = 0; strings_ok && i < wNumStrings; ++i) strings_ok = lpStrings[i] != nullptr;
    if (!type || !strings_ok || (dwDataSize && !lpRawData)) return fail(ERROR_INVALID_PARAMETER);
    std::string line = format_time(std::chrono::system_clock::now());
    line += " pid=" + std::to_string(::getpid());
    line += " source=";
    append_quoted(line, src->name);
    line += " type=";
    line += type;
    line += " category=" + std::to_string(wCategory);
    line += " id=" + std::to_string(dwEventID);
    line += " data=";
    static const char* hex = "0123456789abcdef";
    const auto* data = static_cast<const std::uint8_t*>(lpRawData);
    for (DWORD i = 0; i < dwDataSize; ++i) {
        line += hex[data[i] >> 4];
        line += hex[data[i] & 15];
    }
    line += " strings=";
    for (WORD i = 0; i < wNumStrings; ++i) {
        if (i) line += ' ';
        append_quoted(line, to_utf8(lpStrings[i]));
    }
    line += '\n';
    if (!event_log_file().append(line)) return fail_errno();
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
    if (!plat::object_as<EventSource>(hEventLog) || !plat::close_handle(hEventLog))
        return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

void OutputDebugStringA(LPCSTR lpOutputString) {
    if (!lpOutputString) return;
    DWORD saved = GetLastError();
    std::string_view text(lpOutputString);
    const auto now = std::chrono::system_clock::now();
    char id[16];
    const auto id_end = std::to_chars(id, id + sizeof id, GetCurrentProcessId()).ptr;
    // The record is made in the queue's batch: no text of its own to allocate and copy.
    plat::io::DebugOutputQueue::get().post([&](std::string& out) {
        append_time(out, now);
        out += ' ';
        out.append(id, id_end);
        out += ' ';
        caret_encode_into(out, text);
        out += '\n';
    });
    if (const char* e = std::getenv("VX_DEBUG_STDERR"); e && std::strcmp(e, "1") == 0) {
        std::string line(text);
        if (line.empty() || line.back() != '\n') line += '\n';
        write_all(STDERR_FILENO, line);
    }
    SetLastError(saved);
}

void OutputDebugStringW(LPCWSTR lpOutputString) {
    if (lpOutputString) OutputDebugStringA(to_utf8(lpOutputString).c_str());
}

namespace plat {

fs::path event_log_path() {
    return boundary::log_folder(machine_root() / "eventlog") / "Application.log";
}

std::vector<EventRecord> read_event_log() {
    std::vector<EventRecord> out;
    for (const std::string& text : io::read_log(event_log_path(), true)) {
        for_each_line(text, [&](std::string_view line) {
            EventRecord r;
            if (io::parse_event(line, r)) out.push_back(std::move(r));
        });
    }
    return out;
}

void set_event_log_limit(std::uint64_t bytes) {
    io::event_log_file().set_limit(bytes);
}

void set_debug_output_limit(std::uint64_t bytes) {
    io::DebugOutputQueue::get().drain();
    io::debug_output_file().set_limit(bytes);
}

void flush_debug_output() {
    io::DebugOutputQueue::get().drain();
}

fs::path debug_output_path() {
    return boundary::log_folder(machine_root() / "debug") / "output.log";
}

std::vector<std::string> read_debug_output() {
    io::DebugOutputQueue::get().drain();
    std::vector<std::string> out;
    for (const std::string& text : io::read_log(debug_output_path(), false)) {
        for_each_line(text, [&](std::string_view line) {
            // time, process id, text
            auto a = line.find(' ');
            auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
            if (b != std::string_view::npos) out.push_back(io::caret_decode(line.substr(b + 1)));
        });
    }
    return out;
}

}  // namespace plat
