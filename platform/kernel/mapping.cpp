// Page-file backed file mappings and their views.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "named.h"

using plat::fail;

namespace {

using plat::kernel::kHeaderSize;
using plat::kernel::NamedFile;

// The mapping object, shared by its handles and views.
class Section : public plat::KernelObject {
public:
    // An unnamed section: it takes over fd, which the destructor closes, and its data starts at
    // the beginning of the file.
    Section(int fd, std::uint64_t size, DWORD protect, bool writable)
        : fd_(fd), data_offset_(0), size_(size), protect_(protect), writable_(writable) {}
    // A named section: size and protection come from the header stored in the file, so an opener
    // needs to know neither. Members are initialised in declaration order; file_ must stay the
    // last one, because the others read file before it is moved from.
    explicit Section(std::shared_ptr<NamedFile> file)
        : fd_(file->fd()),
          data_offset_(kHeaderSize),
          size_(file->header().size),
          protect_(file->header().protect),
          writable_(file->writable()),
          file_(std::move(file)) {}
    ~Section() override {
        // With a NamedFile the descriptor is borrowed from it, and closing it here as well would
        // close it twice or hit a reused number.
        if (!file_) close(fd_);
    }

    int fd() const { return fd_; }
    std::uint64_t data_offset() const { return data_offset_; }
    std::uint64_t size() const { return size_; }
    // Views with write access need a read-write mapping this process may write.
    bool can_write() const { return protect_ == PAGE_READWRITE && writable_; }

private:
    int fd_;
    // Added to each view's offset so that callers never see the header. mmap wants page-aligned
    // file offsets, so this must be a multiple of the page size.
    std::uint64_t data_offset_;
    std::uint64_t size_;
    DWORD protect_;
    bool writable_;
    std::shared_ptr<NamedFile> file_;
};

// One handle to a mapping, with the access it was opened for.
class MappingHandle : public plat::KernelObject {
public:
    // Write access is kept per handle, not in the Section, so a read-only and a writing handle can
    // share one section.
    MappingHandle(std::shared_ptr<Section> s, bool write)
        : section(std::move(s)), may_write(write) {}
    const std::shared_ptr<Section> section;
    const bool may_write;
};

// Holding the section here keeps it alive while a view is mapped, even after its handles are
// closed. The length is kept because munmap needs it and UnmapViewOfFile is given only an address.
struct View {
    std::shared_ptr<Section> section;
    std::size_t length;
};

struct Views {
    std::mutex mutex;
    std::map<std::uintptr_t, View> by_address;
};
// Allocated once and never destroyed, so views can still be unmapped while static objects are torn
// down at exit.
Views& views() {
    static auto* v = new Views;
    return *v;
}

bool wants_write(DWORD access) {
    return (access & FILE_MAP_WRITE) != 0;
}

// Shared by create and open. An opener passes 0 for protect and size, as the Section reads both
// from the file's header.
HANDLE open_section(LPCWSTR name, bool create, LPSECURITY_ATTRIBUTES sa, DWORD protect,
                    std::uint64_t size, bool write) {
    plat::kernel::NamedRequest req;
    req.name = name;
    req.kind = plat::kernel::Kind::section;
    req.create = create;
    req.want_write = write;
    req.mode = plat::kernel::mode_for(sa);
    req.size = size;
    req.init = [protect](plat::kernel::SharedHeader& h) { h.protect = protect; };
    req.make = [](std::shared_ptr<NamedFile> file) {
        return std::make_shared<Section>(std::move(file));
    };
    // Rejects an object of another type under the same name; the static cast further down relies
    // on this.
    req.fits = [](const std::shared_ptr<plat::KernelObject>& o) {
        return std::dynamic_pointer_cast<Section>(o) != nullptr;
    };
    auto r = plat::kernel::open_named(req);
    if (!r.object) {
        SetLastError(r.error);
        return nullptr;
    }
    // open_named refused a file this process may not write when write was asked for.
    auto section = std::static_pointer_cast<Section>(r.object);
    HANDLE h = plat::make_handle(std::make_shared<MappingHandle>(section, write));
    // Set after make_handle so that nothing overwrites it: on success the last error is how a
    // creator learns that the name was already there.
    SetLastError(r.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

}  // namespace

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD size_high,
                          DWORD size_low, LPCWSTR name) {
    if (file != INVALID_HANDLE_VALUE) {
        // Only page-file backed mappings are offered.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // Only the low byte selects the page protection; flags above it are ignored.
    const DWORD page = protect & 0xFF;
    // For example, size_high 1 and size_low 0 give 4 GiB.
    const std::uint64_t size = (static_cast<std::uint64_t>(size_high) << 32) | size_low;
    if ((page != PAGE_READONLY && page != PAGE_READWRITE) || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const bool write = page == PAGE_READWRITE;
    if (plat::kernel::has_name(name)) return open_section(name, true, sa, page, size, write);

    int fd = memfd_create("vxsection", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // Reached with a valid fd when only ftruncate failed; no Section owns it yet, so it is
        // closed here.
        if (fd >= 0) close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The memory file itself is always writable; for a PAGE_READONLY section it is the protection
    // that makes can_write false.
    auto section = std::make_shared<Section>(fd, size, page, true);
    HANDLE h = plat::make_handle(std::make_shared<MappingHandle>(section, write));
    SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD size_high,
                          DWORD size_low, LPCSTR name) {
    std::u16string wide;
    if (name && !plat::kernel::utf8_to_utf16(name, wide)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // A null name must stay null, since it asks for an unnamed mapping.
    return CreateFileMappingW(file, sa, protect, size_high, size_low,
                              name ? wide.c_str() : nullptr);
}

HANDLE OpenFileMappingW(DWORD access, BOOL, LPCWSTR name) {
    if (!plat::kernel::has_name(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return open_section(name, false, nullptr, 0, 0, wants_write(access));
}

HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name) {
    std::u16string wide;
    if (!name || !plat::kernel::utf8_to_utf16(name, wide)) {
        SetLastError(name ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return OpenFileMappingW(access, inherit, wide.c_str());
}

LPVOID MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                       SIZE_T bytes, LPVOID base) {
    auto h = plat::object_as<MappingHandle>(mapping);
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const Section& s = *h->section;
    // Copy-on-write applies only without the write bit; when both are given, the view is a shared,
    // writable one.
    const bool copy = (access & FILE_MAP_COPY) && !(access & FILE_MAP_WRITE);
    // Both must agree: the handle was opened for writing and the section allows it. A copy view
    // skips this check, because its writes stay private.
    if (wants_write(access) && !(h->may_write && s.can_write())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const std::uint64_t offset = (static_cast<std::uint64_t>(offset_high) << 32) | offset_low;
    if (offset % ALLOCATION_GRANULARITY) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    // The offset is tested first, so the subtraction cannot wrap. With a size of 100000 and an
    // offset of 65536, 34464 bytes remain: a request for 40000 is refused.
    if (offset >= s.size() || bytes > s.size() - offset) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Zero bytes means everything from the offset to the end, 34464 in the same example.
    const std::size_t length = bytes ? bytes : static_cast<std::size_t>(s.size() - offset);
    const int prot = (wants_write(access) || copy) ? PROT_READ | PROT_WRITE : PROT_READ;
    // MAP_FIXED_NOREPLACE fails when the range is occupied, where plain MAP_FIXED would silently
    // replace what is mapped there.
    const int flags = (copy ? MAP_PRIVATE : MAP_SHARED) | (base ? MAP_FIXED_NOREPLACE : 0);
    void* p = mmap(base, length, prot, flags, s.fd(), static_cast<off_t>(s.data_offset() + offset));
    // A kernel that does not know MAP_FIXED_NOREPLACE takes base as a hint and may map elsewhere;
    // such a mapping is undone and reported as a failure.
    if (p == MAP_FAILED || (base && p != base)) {
        if (p != MAP_FAILED) munmap(p, length);
        SetLastError(base ? ERROR_INVALID_ADDRESS : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto& v = views();
    std::lock_guard lock(v.mutex);
    v.by_address[reinterpret_cast<std::uintptr_t>(p)] = View{h->section, length};
    return p;
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                     SIZE_T bytes) {
    return MapViewOfFileEx(mapping, access, offset_high, offset_low, bytes, nullptr);
}

BOOL UnmapViewOfFile(LPCVOID base) {
    // Declared outside the locked block, so a last reference to the section is dropped after the
    // lock is released and the pages are unmapped.
    View view;
    {
        auto& v = views();
        std::lock_guard lock(v.mutex);
        // Only the exact start address of a view matches; an address inside one is refused.
        auto it = v.by_address.find(reinterpret_cast<std::uintptr_t>(base));
        if (it == v.by_address.end()) return fail(ERROR_INVALID_ADDRESS);
        view = std::move(it->second);
        // The record goes before the pages do. Once munmap has run, another thread may be given
        // the same address and record its own view, which a later erase would remove.
        v.by_address.erase(it);
    }
    munmap(const_cast<LPVOID>(base), view.length);
    return TRUE;  // the section goes with view once nothing else holds it
}
