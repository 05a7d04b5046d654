// Internal: the namespace of named kernel objects, shared by the processes of one
// machine root.
//
// Each named object is a file in <machine root>/kernel/objects whose first 64 KiB hold
// a SharedHeader (kind, name, a robust process-shared lock and the object's state);
// a mapping's data follows. Every process that holds the object keeps a shared flock
// on its file. Whoever finds the file without any holder (an exclusive flock succeeds)
// knows that its last holder is gone, also by a crash, and makes the object anew.
// A new object's file is made apart, whole and held, and then linked under its name;
// an opener checks, once it holds a file, that it is still the one under the name.
// Creation, opening and the last close of one user's processes also run under an
// exclusive flock on that user's own lock file in the folder (".lock.<uid>", 0600), so
// that no other user can hold a lock this user waits on; the administrator never waits
// on a file another user holds alone. Flocks are released by the kernel, so a crashed
// holder blocks nobody.
#pragma once

#include <pthread.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync_object.h"

namespace plat::kernel {

inline constexpr std::size_t kHeaderSize = 0x10000;

struct SharedHeader {
    std::uint32_t magic;
    std::uint32_t kind;
    std::uint32_t protect;  // mappings
    std::uint32_t name_len;
    std::uint64_t size;  // mappings: bytes of data after the header
    pthread_mutex_t lock;
    SyncCore core;
    char16_t name[MAX_PATH + 1];
};
static_assert(sizeof(SharedHeader) <= kHeaderSize);

class NamedFile {
public:
    NamedFile(std::string path, int fd, SharedHeader* header, bool writable, dev_t dev, ino_t ino)
        : path_(std::move(path)),
          fd_(fd),
          header_(header),
          writable_(writable),
          dev_(dev),
          ino_(ino) {}
    NamedFile(const NamedFile&) = delete;
    NamedFile& operator=(const NamedFile&) = delete;
    // The process lets go of the object; the last holder of all removes the file.
    ~NamedFile();

    int fd() const { return fd_; }
    SharedHeader& header() const { return *header_; }
    bool writable() const { return writable_; }
    std::uint64_t dev() const { return dev_; }
    std::uint64_t ino() const { return ino_; }

private:
    std::string path_;
    int fd_;
    SharedHeader* header_;
    bool writable_;
    dev_t dev_;
    ino_t ino_;
};

struct NamedRequest {
    LPCWSTR name;
    Kind kind;
    bool create;         // create when absent (else open only)
    bool want_write;     // the caller needs to change the object
    mode_t mode;         // file mode of a new object
    std::uint64_t size;  // mappings: bytes of data
    // Fills the state of a new object (kind, name and lock are set already).
    std::function<void(SharedHeader&)> init;
    // Builds the process's object over the file.
    std::function<std::shared_ptr<KernelObject>(std::shared_ptr<NamedFile>)> make;
    // Tells whether an object of this process already open under the name fits.
    std::function<bool(const std::shared_ptr<KernelObject>&)> fits;
};

struct NamedResult {
    std::shared_ptr<KernelObject> object;  // null on failure
    bool existed = false;
    DWORD error = ERROR_SUCCESS;
};

// Creates or opens a named object. existed is true when it was there before (the
// caller reports ERROR_ALREADY_EXISTS); on failure error holds the platform's code.
NamedResult open_named(const NamedRequest& request);

// File mode for a new object: anyone may open it when the security attributes carry a
// present and null access list, else only its owner.
mode_t mode_for(const SECURITY_ATTRIBUTES* attributes);

// Initialises a robust process-shared mutex and locks one (recovering it when its owner
// died while holding it).
void init_shared_lock(pthread_mutex_t* m);
void lock_shared(pthread_mutex_t* m);

// Null or empty names make unnamed objects.
inline bool has_name(LPCWSTR name) {
    return name && *name;
}

}  // namespace plat::kernel
