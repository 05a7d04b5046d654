#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "../boundary/boundary.h"
#include "../pipes/local.h"
#include "platform/base.h"

namespace plat::reg {

// ---- Names -----------------------------------------------------------------

char16_t fold(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    if (c == 0xFF) return 0x178;
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    return c;
}

std::u16string folded(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = fold(c);
    return out;
}

bool same_name(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// ---- Trees -----------------------------------------------------------------

namespace {

bool child_less(const Child& c, std::u16string_view key) {
    return c.key < key;
}

}  // namespace

void Node::derive_tree_stamps() {
    tree_value_stamp = value_stamp;
    tree_name_stamp = name_stamp;
    for (const auto& c : children) {
        tree_value_stamp = std::max(tree_value_stamp, c.node->tree_value_stamp);
        tree_name_stamp = std::max(tree_name_stamp, c.node->tree_name_stamp);
    }
}

const Value* Node::find_value(std::u16string_view name) const {
    for (const auto& v : values) {
        if (same_name(v.name, name)) return &v;
    }
    return nullptr;
}

const Child* Node::find_child(std::u16string_view folded_name) const {
    auto it = std::lower_bound(children.begin(), children.end(), folded_name, child_less);
    return (it != children.end() && it->key == folded_name) ? &*it : nullptr;
}

NodePtr find(const NodePtr& root, const Path& path) {
    NodePtr cur = root;
    for (const auto& key : path) {
        const Child* c = cur->find_child(key);
        if (!c) return nullptr;
        cur = c->node;
    }
    return cur;
}

std::shared_ptr<const Image> empty_image() {
    static const std::shared_ptr<const Image> image = [] {
        auto root = std::make_shared<Node>();
        root->id = 1;
        auto img = std::make_shared<Image>();
        img->root = root;
        img->next_id = 2;
        return std::shared_ptr<const Image>(img);
    }();
    return image;
}

std::int64_t filetime_now() {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return ns / 100 + 116444736000000000LL;
}

// ---- Edit ------------------------------------------------------------------

Edit::Edit(const Image& base, std::uint64_t generation)
    : generation_(generation), next_id_(base.next_id), now_(filetime_now()), root_(base.root) {}

Node* Edit::writable(const NodePtr& node, NodePtr& slot) {
    for (const auto& n : owned_) {
        if (n.get() == node.get()) return n.get();
    }
    auto copy = std::make_shared<Node>(*node);
    slot = copy;
    owned_.push_back(copy);
    return copy.get();
}

void Edit::touch(Node* key) {
    key->write_time = now_;
    changed_ = true;
}

Node* Edit::open(const Path& path, const std::vector<std::u16string>* names, bool* created) {
    return open_below(writable(root_, root_), path, names, created);
}

Node* Edit::open_below(Node* start, const Path& path, const std::vector<std::u16string>* names,
                       bool* created) {
    if (created) *created = false;
    if (!names) {
        // Look first, so that a key that is not there copies nothing.
        const Node* n = start;
        for (const auto& key : path) {
            const Child* c = n->find_child(key);
            if (!c) return nullptr;
            n = c->node.get();
        }
    }
    Node* cur = start;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto& key = path[i];
        auto it = std::lower_bound(cur->children.begin(), cur->children.end(), key, child_less);
        if (it != cur->children.end() && it->key == key) {
            cur = writable(it->node, it->node);
            continue;
        }
        auto node = std::make_shared<Node>();
        node->name = (*names)[i];
        node->id = next_id_++;
        node->write_time = now_;
        cur->children.insert(it, Child{key, node});
        cur->name_stamp = generation_;
        touch(cur);
        owned_.push_back(node);
        cur = node.get();
        if (created) *created = true;
    }
    return cur;
}

void Edit::set_value(Node* key, std::u16string_view name, DWORD type, const BYTE* data,
                     DWORD size) {
    Value* slot = nullptr;
    for (auto& v : key->values) {
        if (same_name(v.name, name)) slot = &v;
    }
    if (!slot) {
        key->values.push_back(Value{std::u16string(name), REG_NONE, {}});
        slot = &key->values.back();
    }
    slot->type = type;
    slot->data.assign(data, data + size);
    key->value_stamp = generation_;
    touch(key);
}

bool Edit::delete_value(Node* key, std::u16string_view name) {
    auto it = std::find_if(key->values.begin(), key->values.end(),
                           [&](const Value& v) { return same_name(v.name, name); });
    if (it == key->values.end()) return false;
    key->values.erase(it);
    key->value_stamp = generation_;
    touch(key);
    return true;
}

bool Edit::remove_child(Node* parent, std::u16string_view folded_name) {
    auto it =
        std::lower_bound(parent->children.begin(), parent->children.end(), folded_name, child_less);
    if (it == parent->children.end() || it->key != folded_name) return false;
    parent->children.erase(it);
    parent->name_stamp = generation_;
    touch(parent);
    return true;
}

void Edit::clear(Node* key) {
    if (!key->values.empty()) {
        key->values.clear();
        key->value_stamp = generation_;
        touch(key);
    }
    if (!key->children.empty()) {
        key->children.clear();
        key->name_stamp = generation_;
        touch(key);
    }
}

Image Edit::finish() {
    // Owned nodes are the copies along edited paths; a child is always copied after its
    // parent, so going backwards recomputes the tree stamps bottom-up.
    for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) (*it)->derive_tree_stamps();
    Image out;
    out.generation = generation_;
    out.next_id = next_id_;
    out.root = root_;
    return out;
}

// ---- Hive ------------------------------------------------------------------

namespace {

constexpr off_t kLockFileSize = 64;

LONG error_from_errno(int e) {
    switch (e) {
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOSPC:
        case EDQUOT:
            return ERROR_CANTWRITE;
        default:
            return ERROR_CANTWRITE;
    }
}

// Whose files a hive's reader trusts: the administrator's, its own user's, and (for a
// user's hive) that user's.
bool trusted(uid_t owner, uid_t hive_user) {
    return plat::boundary::trusted_owner(owner) || owner == hive_user;
}

}  // namespace

// The files of a hive "<base>": "<base>.reg" (the keys, replaced whole by a rename),
// "<base>.lock" (the stamp: the generation of the last commit, mapped by every process
// that reads the hive, so that a reader sees a commit without reading the file) and
// "<base>.writer" (the writers' lock). Readers take no lock: a reader that finds the
// file older than the stamp (a commit between the two) keeps nothing in its cache. The
// writers' lock is its owner's alone, so no reader can hold up a commit. A file that is
// a link, or of another user than the administrator, this process's user or the hive's,
// is never read: a hive file counts as missing, a stamp as absent, and a writer replaces
// them.
Hive::Hive(std::filesystem::path dir, std::string base, std::u16string root_name, mode_t mode,
           uid_t user)
    : dir_(std::move(dir)),
      file_name_(base + ".reg"),
      file_(dir_ / file_name_),
      temp_(dir_ / (base + ".reg.tmp")),
      lock_(dir_ / (base + ".lock")),
      writer_(dir_ / (base + ".writer")),
      root_name_(std::move(root_name)),
      mode_(mode),
      user_(user) {
    std::lock_guard lock(lock_mutex_);
    open_lock_file(false);
}

Hive::~Hive() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

int Hive::open_lock_file(bool for_write) {
    // A stamp file replaced since it was opened (a writer put its own in place of another
    // user's) stamps no commit any more: a writer that kept it would take its cache for
    // the latest image and write over the other processes' commits.
    bool replaced = false;
    if (lock_fd_ >= 0 && for_write) {
        struct stat open_st {
        }, named_st{};
        replaced = ::fstat(lock_fd_, &open_st) != 0 || ::lstat(lock_.c_str(), &named_st) != 0 ||
                   open_st.st_ino != named_st.st_ino || open_st.st_dev != named_st.st_dev;
    }
    if (lock_fd_ < 0 || replaced || (for_write && !lock_writable_)) {
        int fd = -1;
        int err = 0;
        for (int tries = 0; tries < 2 && fd < 0; ++tries) {
            fd = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode_);
            if (fd < 0 && !for_write) fd = ::open(lock_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                err = errno;
                break;
            }
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trusted(st.st_uid, user_)) break;
            ::close(fd);
            fd = -1;
            err = EPERM;
            // Another user's stamp: a writer replaces it, a reader goes without.
            if (!for_write || ::unlink(lock_.c_str()) != 0) break;
        }
        if (fd < 0) return lock_fd_ >= 0 && !for_write ? 0 : err;
        const bool rw = (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
        if (rw) plat::boundary::set_mode(fd, mode_);
        if (lock_fd_ >= 0) ::close(lock_fd_);
        lock_fd_ = fd;
        lock_writable_ = rw;
    }
    if (stamp_.load() && !replaced && (stamp_writable_ || !lock_writable_)) return 0;
    struct stat st {};
    if (::fstat(lock_fd_, &st) != 0) return errno;
    if (st.st_size < kLockFileSize) {
        if (!lock_writable_) return 0;  // nobody has written the hive yet
        // Every process that may write the stamp file may write the hive; two that size
        // it at once size it alike.
        if (::ftruncate(lock_fd_, kLockFileSize) != 0) return errno;
    }
    void* p = ::mmap(nullptr, kLockFileSize, PROT_READ | (lock_writable_ ? PROT_WRITE : 0),
                     MAP_SHARED, lock_fd_, 0);
    if (p == MAP_FAILED) return errno;
    // A mapping is never unmapped: a reader may still hold the pointer.
    stamp_.store(static_cast<std::uint64_t*>(p));
    stamp_writable_ = lock_writable_;
    return 0;
}

std::uint64_t Hive::load_stamp() const {
    std::uint64_t* p = stamp_.load(std::memory_order_acquire);
    return p ? std::atomic_ref<std::uint64_t>(*p).load(std::memory_order_acquire) : 0;
}

LONG Hive::read_file(std::shared_ptr<const Image>& out) const {
    int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trusted(st.st_uid, user_))) {
        // Not the hive: another user's file, or a link (refused by O_NOFOLLOW below).
        ::close(fd);
        out = empty_image();
        return ERROR_SUCCESS;
    }
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP) {
            out = empty_image();
            return ERROR_SUCCESS;
        }
        return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTREAD;
    }
    std::string text;
    if (st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return ERROR_CANTREAD;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    auto image = std::make_shared<Image>();
    std::string error;
    if (!parse(text, root_name_, *image, error)) return ERROR_REGISTRY_CORRUPT;
    out = std::move(image);
    return ERROR_SUCCESS;
}

LONG Hive::write_file(const std::string& text, std::filesystem::path& temp) const {
    temp = temp_;
    temp += "." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return error_from_errno(errno);
    // The mode is the hive's, whatever the umask.
    if (!plat::boundary::set_mode(fd, mode_)) {
        ::close(fd);
        ::unlink(temp.c_str());
        return ERROR_CANTWRITE;
    }
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            LONG rc = error_from_errno(n < 0 ? errno : ENOSPC);
            ::close(fd);
            ::unlink(temp.c_str());
            return rc;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data reach the disk before the new name does: after a power loss the hive is
    // the old file or the new one, never an empty one.
    if (::fdatasync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temp.c_str());
        return ERROR_CANTWRITE;
    }
    return ERROR_SUCCESS;
}

LONG Hive::snapshot(std::shared_ptr<const Image>& out) {
    if (stamp_.load(std::memory_order_acquire)) {
        std::lock_guard lock(cache_mutex_);
        if (cache_ && load_stamp() == cache_stamp_) {
            out = cache_;
            return ERROR_SUCCESS;
        }
    }
    std::shared_ptr<const Image> image;
    std::uint64_t stamp;
    {
        std::lock_guard lock(lock_mutex_);
        open_lock_file(false);
        stamp = load_stamp();
        if (LONG rc = read_file(image); rc != ERROR_SUCCESS) return rc;
    }
    std::lock_guard lock(cache_mutex_);
    // A writer raises the stamp before it renames its file: a file older than the stamp
    // read before it is not the stamp's, and is not kept.
    if (stamp_.load() && image->generation >= stamp) {
        cache_ = image;
        cache_stamp_ = stamp;
    }
    out = std::move(image);
    return ERROR_SUCCESS;
}

LONG Hive::commit(const std::function<LONG(Edit&)>& fn) {
    std::lock_guard writer(write_mutex_);
    plat::local::Fd writer_lock = plat::boundary::open_lock(writer_);
    if (!writer_lock) return error_from_errno(errno == ENOENT ? EACCES : errno);
    if (!plat::boundary::lock_within(writer_lock.get(), LOCK_EX, plat::boundary::kLockWaitMs))
        return ERROR_CANTWRITE;
    std::unique_lock lock(lock_mutex_);
    if (int err = open_lock_file(true); err != 0) return error_from_errno(err);
    if (!stamp_writable_) return ERROR_ACCESS_DENIED;

    const std::uint64_t stamp = load_stamp();
    std::shared_ptr<const Image> base;
    {
        std::lock_guard cache(cache_mutex_);
        if (cache_ && cache_stamp_ == stamp) base = cache_;
    }
    if (!base) {
        if (LONG rc = read_file(base); rc != ERROR_SUCCESS) return rc;
    }

    Edit edit(*base, std::max(stamp, base->generation) + 1);
    LONG rc = fn(edit);
    if (rc != ERROR_SUCCESS || !edit.changed()) return rc;
    auto next = std::make_shared<const Image>(edit.finish());
    std::filesystem::path temp;
    if (rc = write_file(serialize(*next, root_name_), temp); rc != ERROR_SUCCESS) return rc;
    // Raise the stamp before the rename: a reader that sees it keeps no older file in
    // its cache; a crash in between only costs readers a needless read.
    std::atomic_ref<std::uint64_t>(*stamp_.load())
        .store(next->generation, std::memory_order_release);
    if (::rename(temp.c_str(), file_.c_str()) != 0) {
        rc = error_from_errno(errno);
        ::unlink(temp.c_str());
        return rc;
    }
    std::lock_guard cache(cache_mutex_);
    cache_ = std::move(next);
    cache_stamp_ = cache_->generation;
    return ERROR_SUCCESS;
}

LONG Hive::flush() {
    int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : ERROR_CANTWRITE;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ok = ::fsync(dfd) == 0 && ok;
        ::close(dfd);
    }
    return ok ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

bool Hive::writable() const {
    if (::access(dir_.c_str(), W_OK) != 0) return false;
    return ::access(lock_.c_str(), W_OK) == 0 || errno == ENOENT;
}

// ---- Hive set --------------------------------------------------------------

namespace {

struct HiveSet {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Hive>, std::less<>> hives;  // by file name
};

HiveSet& hive_set() {
    static auto* set = new HiveSet;  // never destroyed: keys may be used at exit
    return *set;
}

Hive& hive(const std::string& base, std::u16string root_name, mode_t mode, uid_t user) {
    auto& set = hive_set();
    std::lock_guard lock(set.mutex);
    auto& slot = set.hives[base + ".reg"];
    if (!slot)
        slot = std::make_unique<Hive>(registry_dir(), base, std::move(root_name), mode, user);
    return *slot;
}

}  // namespace

std::filesystem::path registry_dir() {
    return plat::boundary::shared_folder("registry");
}

// The machine's hive: written by its owner (the administrator), read by the service
// group.
Hive& machine_hive() {
    return hive("machine", u"HKEY_LOCAL_MACHINE", 0640, static_cast<uid_t>(-1));
}

Hive& user_hive(unsigned uid) {
    auto id = std::to_string(uid);
    return hive("user-" + id, u"HKEY_USERS\\" + std::u16string(id.begin(), id.end()), 0600,
                static_cast<uid_t>(uid));
}

Hive* hive_by_file_name(std::string_view name) {
    auto& set = hive_set();
    std::lock_guard lock(set.mutex);
    auto it = set.hives.find(name);
    return it == set.hives.end() ? nullptr : it->second.get();
}

std::vector<unsigned> user_hive_ids() {
    std::vector<unsigned> ids{static_cast<unsigned>(::geteuid())};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(registry_dir(), ec)) {
        auto name = entry.path().filename().string();
        if (name.size() <= 9 || name.compare(0, 5, "user-") != 0 ||
            name.compare(name.size() - 4, 4, ".reg") != 0) {
            continue;
        }
        auto digits = name.substr(5, name.size() - 9);
        if (digits.size() > 10 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        auto v = std::stoull(digits);
        if (v <= 0xFFFFFFFFull) ids.push_back(static_cast<unsigned>(v));
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace plat::reg
