// The registry store: immutable key trees (images) of each hive, the text file a hive
// is kept in, and the commit that replaces it.
//
// A hive lives in three files of <machine root>/registry/:
//   <base>.reg      the keys and values as text (see format.cpp), replaced whole by
//                   write-then-rename, so that a reader or a crash never sees half a file;
//   <base>.reg.tmp  the next file while it is written;
//   <base>.lock     flock()ed by writers (exclusive) and by readers while they read the
//                   file (shared); its first 8 bytes, mapped into every process, hold the
//                   change stamp, which a writer raises before it renames the new file.
// A process keeps the last image it read and reads the file again only when the stamp
// has moved, so a read costs one atomic load when nothing has changed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace plat::reg {

inline bool is_high_surrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
inline bool is_low_surrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Names compare by this folding (ASCII, Latin-1, Greek and Cyrillic letters).
char16_t fold(char16_t c);
std::u16string folded(std::u16string_view s);
bool same_name(std::u16string_view a, std::u16string_view b);

struct Value {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Child {
    std::u16string key;  // folded name, the sort key
    NodePtr node;
};

struct Node {
    std::u16string name;  // as created
    std::uint64_t id = 0;
    // Generations of the last change of a value of this key, and of the last subkey
    // created or deleted directly below it; the tree stamps are the maxima over the
    // key and everything below it (derived, not stored).
    std::uint64_t value_stamp = 0;
    std::uint64_t name_stamp = 0;
    std::uint64_t tree_value_stamp = 0;
    std::uint64_t tree_name_stamp = 0;
    std::int64_t write_time = 0;  // FILETIME ticks
    std::vector<Value> values;    // in the order they were created
    std::vector<Child> children;  // sorted by folded name

    const Value* find_value(std::u16string_view name) const;
    const Child* find_child(std::u16string_view folded_name) const;
    // Sets the tree stamps from this key's own and its children's tree stamps.
    void derive_tree_stamps();
};

struct Image {
    std::uint64_t generation = 0;
    std::uint64_t next_id = 2;
    NodePtr root;
};

// Folded key names from a hive's root down.
using Path = std::vector<std::u16string>;

NodePtr find(const NodePtr& root, const Path& path);
// The empty image of a hive that has never been written.
std::shared_ptr<const Image> empty_image();
// FILETIME ticks of now.
std::int64_t filetime_now();

// Text form of a hive. root_name is the full name of the hive's root key
// ("HKEY_LOCAL_MACHINE", "HKEY_USERS\1000").
std::string serialize(const Image& image, std::u16string_view root_name);
// false with a message naming the line on a malformed file.
bool parse(std::string_view text, std::u16string_view root_name, Image& out, std::string& error);

// A change being made to an image. Nodes along edited paths are copied; the rest is
// shared with the base image.
class Edit {
public:
    Edit(const Image& base, std::uint64_t generation);
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;

    // The key at path, made writable; null when it does not exist. With create, missing
    // keys are created (names gives their spelling) and created reports whether any was.
    Node* open(const Path& path, const std::vector<std::u16string>* names = nullptr,
               bool* created = nullptr);
    // As open, from a key this edit has opened.
    Node* open_below(Node* start, const Path& path,
                     const std::vector<std::u16string>* names = nullptr, bool* created = nullptr);
    void set_value(Node* key, std::u16string_view name, DWORD type, const BYTE* data, DWORD size);
    bool delete_value(Node* key, std::u16string_view name);
    // Removes the child with this folded name of parent and everything below it.
    bool remove_child(Node* parent, std::u16string_view folded_name);
    // Removes every value and subkey of key.
    void clear(Node* key);

    bool changed() const { return changed_; }
    std::uint64_t generation() const { return generation_; }
    Image finish();

private:
    Node* writable(const NodePtr& node, NodePtr& slot);
    void touch(Node* key);

    std::uint64_t generation_;
    std::uint64_t next_id_;
    std::int64_t now_;
    NodePtr root_;
    std::vector<std::shared_ptr<Node>> owned_;
    bool changed_ = false;
};

class Hive {
public:
    // dir: the registry folder; base: file name stem; mode: the files' mode (with the
    // service group; owner-only without it); user: the user whose hive it is, or -1.
    Hive(std::filesystem::path dir, std::string base, std::u16string root_name, mode_t mode,
         uid_t user);
    ~Hive();
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    const std::u16string& root_name() const { return root_name_; }
    const std::string& file_name() const { return file_name_; }
    const std::filesystem::path& file() const { return file_; }

    // The latest committed image of the hive.
    LONG snapshot(std::shared_ptr<const Image>& out);
    // Runs fn on the latest image under the hive's write lock and stores the result
    // when fn succeeds and changed something.
    LONG commit(const std::function<LONG(Edit&)>& fn);
    // Makes the last commit durable.
    LONG flush();
    // Whether this process may write the hive.
    bool writable() const;

private:
    LONG read_file(std::shared_ptr<const Image>& out) const;
    LONG write_file(const std::string& text, std::filesystem::path& temp) const;
    int open_lock_file(bool for_write);  // errno; with lock_mutex_ held
    std::uint64_t load_stamp() const;

    std::filesystem::path dir_;
    std::string file_name_;
    std::filesystem::path file_, temp_, lock_, writer_;
    std::u16string root_name_;
    mode_t mode_;
    uid_t user_;

    std::mutex write_mutex_;  // one writer per process at a time
    std::mutex lock_mutex_;   // guards lock_fd_ and the stamp's mapping
    int lock_fd_ = -1;
    bool lock_writable_ = false;
    bool stamp_writable_ = false;
    std::atomic<std::uint64_t*> stamp_{nullptr};  // mapped; never unmapped

    mutable std::mutex cache_mutex_;
    std::shared_ptr<const Image> cache_;
    std::uint64_t cache_stamp_ = 0;
};

// The machine hive (HKEY_LOCAL_MACHINE) and the hive of one user (HKEY_USERS\<uid>).
Hive& machine_hive();
Hive& user_hive(unsigned uid);
// The hive whose file has this name, or null.
Hive* hive_by_file_name(std::string_view name);
// Users with a hive, in increasing order; always includes the calling user.
std::vector<unsigned> user_hive_ids();
// The registry folder.
std::filesystem::path registry_dir();

}  // namespace plat::reg
