// Regular files: open, transfer, position, size, times, attributes, delete, move, copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "disk_file.h"
#include "internal.h"

namespace fs = std::filesystem;
using plat::io::DiskFile;

namespace plat::io {

namespace {

// Overlapped transfers on files come with overlapped I/O; until then a file transfers
// synchronously only.
BOOL overlapped_unsupported() {
    return fail(ERROR_NOT_SUPPORTED);
}

}  // namespace

// Repeats ::read until size bytes have arrived or the file ends, since one call may return fewer.
// done is written without a null check, so the caller has to pass a real pointer; transfer() does.
// If an error comes midway, *done still tells how many bytes had arrived before it.
BOOL DiskFile::read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
    if (overlapped) return overlapped_unsupported();
    if (!readable()) return fail(ERROR_ACCESS_DENIED);
    auto* p = static_cast<char*>(buffer);
    DWORD total = 0;
    while (total < size) {
        ssize_t n = ::read(fd_, p + total, size - total);
        // A signal that interrupts the call before any byte has moved is no failure, so the same
        // request is made again.
        if (n < 0) {
            if (errno == EINTR) continue;
            *done = total;
            return fail_errno();
        }
        if (n == 0) break;  // end of file: success with what was read
        total += static_cast<DWORD>(n);
    }
    *done = total;
    return TRUE;
}

// A partial write is carried on from where it stopped: if 60 of 100 bytes are taken, the next call
// offers the 40 bytes from p + 60. A size of 0 skips the loop and succeeds with a count of 0.
BOOL DiskFile::write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
    if (overlapped) return overlapped_unsupported();
    if (!writable()) return fail(ERROR_ACCESS_DENIED);
    const auto* p = static_cast<const char*>(buffer);
    DWORD total = 0;
    while (total < size) {
        ssize_t n = ::write(fd_, p + total, size - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            *done = total;
            return fail_errno();
        }
        total += static_cast<DWORD>(n);
    }
    *done = total;
    return TRUE;
}

// The access the handle was opened with is tested first, so a handle without write access is
// refused here and fsync is not reached.
BOOL DiskFile::flush() {
    if (!writable()) return fail(ERROR_ACCESS_DENIED);
    return ::fsync(fd_) == 0 ? TRUE : fail_errno();
}

namespace {

// On a null result the last error is already set, so callers just return their own failure value.
std::shared_ptr<DiskFile> disk_file(HANDLE h) {
    auto f = object_as<DiskFile>(h);
    if (!f) SetLastError(ERROR_INVALID_HANDLE);
    return f;
}

// The read-only attribute is mapped to the owner's write bit alone: 0444 and 0464 count as
// read-only, 0644 does not. Folders never count, whatever their mode.
bool is_readonly_file(const struct statx& st) {
    return !S_ISDIR(st.stx_mode) && !(st.stx_mode & S_IWUSR);
}

// A null pointer, an all-zero time and an all-ones time each mean "leave this time alone";
// UTIME_OMIT makes futimens do so.
timespec to_timespec(const FILETIME* ft) {
    if (!ft || (ft->dwLowDateTime == 0 && ft->dwHighDateTime == 0) ||
        (ft->dwLowDateTime == 0xFFFFFFFF && ft->dwHighDateTime == 0xFFFFFFFF)) {
        return timespec{0, UTIME_OMIT};
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  plat::from_filetime(*ft).time_since_epoch())
                  .count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // Division rounds toward zero, so a time before 1970 leaves a negative remainder, which
    // tv_nsec may not hold. For -1.5 s the division gives -1 s and -500000000 ns; borrowing a
    // second turns that into -2 s and 500000000 ns, the same moment.
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1'000'000'000;
        --ts.tv_sec;
    }
    return ts;
}

// Every failure returns INVALID_HANDLE_VALUE, never null. On success the last error is set too, as
// it tells the caller whether the file was already there.
HANDLE open_file(std::u16string_view name, DWORD access, DWORD creation, DWORD flags) {
    // The range test relies on the dispositions being consecutive numbers from CREATE_NEW to
    // TRUNCATE_EXISTING. Truncating an existing file also requires write access to have been asked
    // for.
    if (creation < CREATE_NEW || creation > TRUNCATE_EXISTING ||
        (creation == TRUNCATE_EXISTING && !(access & (GENERIC_WRITE | GENERIC_ALL)))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto path = resolve(name);
    if (!path) return INVALID_HANDLE_VALUE;

    const bool want_read = access & (GENERIC_READ | GENERIC_ALL);
    const bool want_write = access & (GENERIC_WRITE | GENERIC_ALL);
    const bool truncate = creation == CREATE_ALWAYS || creation == TRUNCATE_EXISTING;
    const bool may_create =
        creation == CREATE_NEW || creation == CREATE_ALWAYS || creation == OPEN_ALWAYS;
    const bool readonly_attr = flags & FILE_ATTRIBUTE_READONLY;

    // A request for neither reading nor writing also ends up as O_RDONLY, since open has no mode
    // for "no access".
    int mode_flags = want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY;
    // O_NONBLOCK keeps open from waiting on a FIFO that has no peer; it is taken off again once
    // the file is known to be a regular one. O_NOCTTY keeps a terminal from becoming the
    // controlling terminal of the process.
    int base = mode_flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (flags & FILE_FLAG_OPEN_REPARSE_POINT) base |= O_NOFOLLOW;

    // Open an existing file or create a new one without a race between the two, so
    // that the disposition reported (ERROR_ALREADY_EXISTS or not) is exact.
    int fd = -1;
    bool existed = false;
    bool attributes_only = false;
    // Each pass tries the existing file first and then an exclusive create. With OPEN_ALWAYS, if
    // the file is absent at the stat but another process creates it before the create below, that
    // create fails with EEXIST and the next pass opens the file as existing. The limit of eight
    // stops an endless loop when the name keeps changing.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        if (creation != CREATE_NEW) {
            struct statx st;
            if (stat_path(*path, st)) {
                if (S_ISDIR(st.stx_mode)) {
                    SetLastError(ERROR_ACCESS_DENIED);
                    return INVALID_HANDLE_VALUE;
                }
                // The mode is tested here and not left to open, because a process running as root
                // gets past the permission bits.
                if (is_readonly_file(st) && (want_write || truncate)) {
                    SetLastError(ERROR_ACCESS_DENIED);
                    return INVALID_HANDLE_VALUE;
                }
                // O_CREAT is left out on purpose: a file deleted since the stat gives ENOENT and
                // falls through to the creation step, so existed is set only for a file that
                // really was there.
                fd = ::open(path->c_str(), base | (truncate ? O_TRUNC : 0));
                // A caller that wants no data access may still ask about a file it cannot read.
                // O_PATH needs no permission on the file itself, and the descriptor still serves
                // fstat-like queries, though not reads or writes.
                if (fd < 0 && errno == EACCES && !want_read && !want_write && !truncate) {
                    fd = ::open(path->c_str(), O_PATH | O_CLOEXEC);  // attributes only
                    attributes_only = fd >= 0;
                }
                if (fd >= 0) {
                    existed = true;
                    break;
                }
                if (errno != ENOENT) {
                    SetLastError(error_from_errno(errno));
                    return INVALID_HANDLE_VALUE;
                }
            } else if (errno != ENOENT) {
                SetLastError(error_from_errno(errno));
                return INVALID_HANDLE_VALUE;
            }
            // The file is absent: OPEN_EXISTING and TRUNCATE_EXISTING end here, OPEN_ALWAYS and
            // CREATE_ALWAYS go on to create it.
            if (!may_create) {
                SetLastError(missing_error(*path));
                return INVALID_HANDLE_VALUE;
            }
        }
        // O_EXCL makes success proof that this call created the file. The mode, reduced by the
        // umask, governs later opens only, so a new read-only file can still be written through
        // this descriptor.
        fd = ::open(path->c_str(), base | O_CREAT | O_EXCL, readonly_attr ? 0444 : 0666);
        if (fd >= 0) break;
        if (errno == EEXIST) {
            if (creation == CREATE_NEW) {
                SetLastError(ERROR_FILE_EXISTS);
                return INVALID_HANDLE_VALUE;
            }
            continue;  // appeared meanwhile: open it as existing
        }
        // With O_CREAT, ENOENT is taken to mean a folder on the way is missing, not the file,
        // hence the path error.
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                         : error_from_errno(errno));
        return INVALID_HANDLE_VALUE;
    }
    // Reached only when all eight passes ended with the create finding a file that had just
    // appeared.
    if (fd < 0) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    // Folders, and FIFOs, sockets and device nodes, which have no place in the file
    // system of the platform, are not opened as files.
    struct statx st;
    // The check is made on the descriptor, so it covers the object actually opened even if the
    // name was given to something else after the earlier stat.
    if (!stat_fd(fd, st) || !S_ISREG(st.stx_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // An O_PATH descriptor is left out because fcntl refuses F_SETFL on it.
    if (!attributes_only) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // open does not change the mode of a file that already exists, so the read-only attribute is
    // applied by hand: 0644 becomes 0444. A newly created file got it from the create mode above.
    if (existed && truncate && readonly_attr) ::fchmod(fd, st.stx_mode & 07777 & ~0222);

    HANDLE h = make_handle(std::make_shared<DiskFile>(fd, access, flags, std::move(*path)));
    // Set after make_handle, so that this value is the one the caller finds.
    SetLastError(existed && (creation == CREATE_ALWAYS || creation == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : NO_ERROR);
    return h;
}

// Copies the contents, permissions and times of an open source to target.
bool copy_contents(int in, const struct statx& st, const fs::path& target, bool exclusive) {
    // A new target starts as 0600, so other users cannot read it while it is being filled; the
    // source's mode is put on at the end. With exclusive set, an existing target makes the open
    // fail and stays untouched.
    int out = ::open(target.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (exclusive ? O_EXCL : 0), 0600);
    if (out < 0) {
        SetLastError(errno == EEXIST   ? ERROR_FILE_EXISTS
                     : errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                       : error_from_errno(errno));
        return false;
    }
    bool ok = true;
    bool plain = false;
    while (ok) {
        ssize_t n;
        if (!plain) {
            // Null offsets make the call use and advance the positions of both descriptors. It
            // moves up to 1 GiB a time, so 2.5 GiB takes at least three calls, and a result of 0
            // marks the end of the source.
            n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n < 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                // The kernel or file system cannot do this copy itself. As the file positions are
                // up to date, the read and write branch goes on from the same place.
                plain = true;
                continue;
            }
        } else {
            char buf[65536];
            n = ::read(in, buf, sizeof buf);
            // Writes out the whole block even if write takes it in pieces: when 40000 of 65536
            // bytes go out, the next call sends the 25536 left. A write error sets n to -1, so it
            // is reported below just like a read error.
            for (ssize_t off = 0; n > 0 && off < n;) {
                ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    n = -1;
                    break;
                }
                off += w;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            SetLastError(error_from_errno(errno));
            ok = false;
        } else if (n == 0) {
            break;
        }
    }
    // The times come after the data, since each write would set the modification time anew. A
    // failure to set times or mode does not fail the copy.
    if (ok) {
        timespec times[2] = {{st.stx_atime.tv_sec, static_cast<long>(st.stx_atime.tv_nsec)},
                             {st.stx_mtime.tv_sec, static_cast<long>(st.stx_mtime.tv_nsec)}};
        ::futimens(out, times);
        ::fchmod(out, st.stx_mode & 07777);
    }
    // Some file systems report a failed write only at close, so its result decides too. close
    // stands first in the condition so that it runs even when the copy has already failed.
    if (::close(out) != 0 && ok) {
        SetLastError(error_from_errno(errno));
        ok = false;
    }
    // A half-written target is not left behind.
    if (!ok) ::unlink(target.c_str());
    return ok;
}

// The failure for a target that exists and may not be replaced.
bool check_replaceable(const fs::path& target) {
    // A target that cannot be examined, most often because it does not exist, passes; the open
    // that follows reports any real obstacle.
    struct statx st;
    if (!stat_path(target, st)) return true;
    if (S_ISDIR(st.stx_mode) || is_readonly_file(st)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// Moves the file pointer of f to base + dist; refuses a negative result or one above limit.
bool seek(DiskFile& f, LONGLONG dist, DWORD method, LONGLONG limit, LONGLONG& pos) {
    int whence = method == FILE_BEGIN     ? SEEK_SET
                 : method == FILE_CURRENT ? SEEK_CUR
                 : method == FILE_END     ? SEEK_END
                                          : -1;
    if (whence < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Counting from the start needs no query. For the other two methods lseek yields the current
    // position or the file size as the base.
    off_t base = whence == SEEK_SET ? 0 : ::lseek(f.fd(), 0, whence);
    if (base < 0) {
        SetLastError(error_from_errno(errno));
        return false;
    }
    // With base 10 and dist -20 the result is -10 and is refused. A sum too large for 64 bits is
    // caught by the same test before it can wrap.
    if (__builtin_add_overflow(static_cast<LONGLONG>(base), dist, &pos) || pos < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return false;
    }
    if (pos > limit) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (::lseek(f.fd(), pos, SEEK_SET) < 0) {
        SetLastError(error_from_errno(errno));
        return false;
    }
    return true;
}

// Looks at a symbolic link itself, not at what it points to, so that delete and move act on the
// link.
bool lstat_path(const fs::path& p, struct statx& st) {
    return ::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                   STATX_BASIC_STATS, &st) == 0;
}

// The source is opened and checked before the target is touched, so a missing source or one that
// is not a regular file leaves an existing target as it was. O_NONBLOCK keeps the open from
// hanging on a FIFO.
BOOL copy_file(const fs::path& from, const fs::path& to, bool fail_if_exists) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return fail_path(from);
    struct statx st;
    bool ok = stat_fd(in, st);
    if (ok && !S_ISREG(st.stx_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        ok = false;
    } else if (!ok) {
        SetLastError(error_from_errno(errno));
    }
    // Needed only when replacing is allowed; otherwise O_EXCL in copy_contents refuses an existing
    // target in the same step that creates the file.
    if (ok && !fail_if_exists) ok = check_replaceable(to);
    if (ok) ok = copy_contents(in, st, to, fail_if_exists);
    ::close(in);
    return ok ? TRUE : FALSE;
}

// ReadFile and WriteFile: checks what both take, then moves the bytes through the
// handle's object (a count is always given to it).
template <class Move>
BOOL transfer(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped,
              Move move) {
    // Cleared before any check, so a refused call reports 0 bytes rather than whatever the
    // variable held.
    if (done) *done = 0;
    auto obj = object_as<IoObject>(h);
    if (!obj) return fail(ERROR_INVALID_HANDLE);
    // The count may be left out only when an OVERLAPPED is given, and a null buffer is accepted
    // only for a size of 0. scratch then stands in for the missing count.
    if ((!done && !overlapped) || (!buffer && size)) return fail(ERROR_INVALID_PARAMETER);
    DWORD scratch = 0;
    return move(*obj, done ? done : &scratch);
}

// "COM1" to "COM255" in any case (serial ports).
bool is_com_port_name(std::u16string_view name) {
    // Three letters and one to three digits give 4 to 6 characters. Refusing a leading zero rules
    // out COM0 and COM01, and three digits cannot overflow n; COM256 fits the length but fails the
    // last test.
    if (name.size() < 4 || name.size() > 6 || name[3] == u'0') return false;
    // Setting bit 0x20 turns an ASCII capital into its small letter: 'C' is 0x43 and becomes 0x63,
    // 'c'.
    if ((name[0] | 0x20) != u'c' || (name[1] | 0x20) != u'o' || (name[2] | 0x20) != u'm')
        return false;
    int n = 0;
    for (char16_t c : name.substr(3)) {
        if (c < u'0' || c > u'9') return false;
        n = n * 10 + (c - u'0');
    }
    return n <= 255;
}

}  // namespace
}  // namespace plat::io

using namespace plat::io;

// Routes by name: serial port, then device path, then ordinary file. The share mode, security
// attributes and template handle are accepted but have no effect.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    auto name = wview(lpFileName);
    // "COMn" names a serial port wherever it is opened from.
    if (is_com_port_name(name)) {
        // "COM3" becomes "\\.\COM3", the device form. Only the bare name matches, not one with a
        // folder in front.
        return open_device(u"\\\\.\\" + std::u16string(name), dwDesiredAccess, 0,
                           dwCreationDisposition, dwFlagsAndAttributes);
    }
    if (plat::is_device_path(name)) {
        return open_device(name, dwDesiredAccess, 0, dwCreationDisposition, dwFlagsAndAttributes);
    }
    return open_file(name, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    return CreateFileW(Wide(lpFileName), dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                       dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

// The lambda captures by reference, which holds because transfer() runs it before returning.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    return transfer(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped,
                    [&](plat::IoObject& obj, DWORD* done) {
                        return obj.read(lpBuffer, nNumberOfBytesToRead, done, lpOverlapped);
                    });
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    return transfer(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped,
                    [&](plat::IoObject& obj, DWORD* done) {
                        return obj.write(lpBuffer, nNumberOfBytesToWrite, done, lpOverlapped);
                    });
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
    auto f = disk_file(hFile);
    if (!f) return FALSE;
    LONGLONG pos;
    if (!seek(*f, liDistanceToMove.QuadPart, dwMoveMethod, INT64_MAX, pos)) return FALSE;
    if (lpNewFilePointer) lpNewFilePointer->QuadPart = pos;
    return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
    auto f = disk_file(hFile);
    if (!f) return INVALID_SET_FILE_POINTER;
    // Without a high part the distance is a signed 32-bit number, so -1 moves back by one byte.
    LONGLONG dist = lDistanceToMove;
    if (lpDistanceToMoveHigh) {
        // The two halves are joined as unsigned numbers, or the sign of the low half would spread
        // over the high one. High 1 and low 0 give 4294967296; high -1 and low -16 give -16.
        dist = static_cast<LONGLONG>(
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*lpDistanceToMoveHigh)) << 32) |
            static_cast<std::uint32_t>(lDistanceToMove));
    }
    // Without a high part the new position must fit in 32 bits.
    LONGLONG pos;
    if (!seek(*f, dist, dwMoveMethod, lpDistanceToMoveHigh ? INT64_MAX : 0xFFFFFFFFLL, pos)) {
        return INVALID_SET_FILE_POINTER;
    }
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(pos >> 32);
    SetLastError(NO_ERROR);  // callers tell a position of 0xFFFFFFFF from a failure this way
    return static_cast<DWORD>(pos & 0xFFFFFFFF);
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    auto f = disk_file(hFile);
    if (!f) return FALSE;
    struct statx st;
    if (!stat_fd(f->fd(), st)) return fail_errno();
    if (!lpFileSize) return fail(ERROR_INVALID_PARAMETER);
    lpFileSize->QuadPart = static_cast<LONGLONG>(st.stx_size);
    return TRUE;
}

// Splits the size in two: 4294967301 bytes come back as high 1 and low 5. The last error is
// cleared because a low half of 0xFFFFFFFF equals INVALID_FILE_SIZE, and only the error tells the
// two apart.
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size.QuadPart >> 32);
    SetLastError(NO_ERROR);
    return static_cast<DWORD>(size.QuadPart & 0xFFFFFFFF);
}

// The current file position becomes the file's length. At position 100 a 500-byte file loses its
// last 400 bytes, while a 40-byte file grows by 60 zero bytes.
BOOL SetEndOfFile(HANDLE hFile) {
    auto f = disk_file(hFile);
    if (!f) return FALSE;
    if (!f->writable()) return fail(ERROR_ACCESS_DENIED);
    off_t pos = ::lseek(f->fd(), 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(f->fd(), pos) != 0) return fail_errno();
    return TRUE;
}

// Asks for an IoObject rather than a DiskFile, so other kinds of I/O handle are flushed through
// their own flush.
BOOL FlushFileBuffers(HANDLE hFile) {
    auto obj = plat::object_as<plat::IoObject>(hFile);
    if (!obj) return fail(ERROR_INVALID_HANDLE);
    return obj->flush();
}

BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                 LPFILETIME lpLastWriteTime) {
    auto f = disk_file(hFile);
    if (!f) return FALSE;
    struct statx st;
    if (!stat_fd(f->fd(), st)) return fail_errno();
    if (lpCreationTime) *lpCreationTime = creation_time_of(st);
    if (lpLastAccessTime) *lpLastAccessTime = filetime_of(st.stx_atime);
    if (lpLastWriteTime) *lpLastWriteTime = filetime_of(st.stx_mtime);
    return TRUE;
}

BOOL SetFileTime(HANDLE hFile, const FILETIME*, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime) {
    auto f = disk_file(hFile);
    if (!f) return FALSE;
    if (!f->writable()) return fail(ERROR_ACCESS_DENIED);
    // futimens expects the access time first and the modification time second. It has no place for
    // a creation time, so the one passed in is ignored.
    timespec times[2] = {to_timespec(lpLastAccessTime), to_timespec(lpLastWriteTime)};
    if (::futimens(f->fd(), times) != 0) return fail_errno();
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
    auto path = resolve(lpFileName);
    if (!path) return FALSE;
    struct statx st;
    if (!lstat_path(*path, st)) return fail_path(*path);
    // unlink looks at the permissions of the folder, not of the file, so a read-only file must be
    // refused here. The test is limited to regular files, as the mode of a link says nothing about
    // its target.
    if (S_ISDIR(st.stx_mode) || (S_ISREG(st.stx_mode) && is_readonly_file(st)))
        return fail(ERROR_ACCESS_DENIED);
    if (::unlink(path->c_str()) != 0) return fail_errno();
    return TRUE;
}

BOOL DeleteFileA(LPCSTR lpFileName) {
    return DeleteFileW(Wide(lpFileName));
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    if (dwFlags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
        return fail(ERROR_INVALID_PARAMETER);
    auto from = resolve(lpExistingFileName);
    if (!from) return FALSE;
    auto to = resolve(lpNewFileName);
    if (!to) return FALSE;
    struct statx src;
    if (!lstat_path(*from, src)) return fail_path(*from);
    const bool replace = dwFlags & MOVEFILE_REPLACE_EXISTING;
    if (replace) {
        struct statx dst;
        // rename would replace a read-only file without complaint, so that is refused beforehand,
        // as is any replacement where either side is a folder. A target that does not exist
        // passes.
        if (lstat_path(*to, dst) &&
            (S_ISDIR(src.stx_mode) || S_ISDIR(dst.stx_mode) || is_readonly_file(dst))) {
            return fail(ERROR_ACCESS_DENIED);
        }
    }
    // RENAME_NOREPLACE has the kernel check for the target and rename in one step, so a file
    // created at the last moment is not overwritten.
    int rc = replace
                 ? ::rename(from->c_str(), to->c_str())
                 : ::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE);
    // link fails with EEXIST if the target exists, so this way does not overwrite either. It is
    // for regular files only, since folders cannot be hard linked. If link fails, its errno is the
    // one examined below.
    if (rc != 0 && !replace && errno == EINVAL && S_ISREG(src.stx_mode)) {
        // A file system without no-replace renames: link and unlink for files.
        rc = ::link(from->c_str(), to->c_str());
        if (rc == 0) ::unlink(from->c_str());
    }
    // rename cannot cross file systems. The source is removed only after the copy has succeeded;
    // if that removal fails, both files exist and the call returns FALSE.
    if (rc != 0 && errno == EXDEV && (dwFlags & MOVEFILE_COPY_ALLOWED) && S_ISREG(src.stx_mode)) {
        if (!copy_file(*from, *to, !replace)) return FALSE;
        if (::unlink(from->c_str()) != 0) return fail_errno();
        rc = 0;
    } else if (rc != 0) {
        // The source was found a moment ago, so ENOENT is read as a missing folder on the target's
        // side.
        DWORD err = errno == EEXIST || errno == ENOTEMPTY ? ERROR_ALREADY_EXISTS
                    : errno == ENOENT                     ? ERROR_PATH_NOT_FOUND
                                                          : error_from_errno(errno);
        return fail(err);
    }
    // A rename changes the folder, so syncing the target's folder is what brings the new name to
    // disk. A bare file name has an empty parent and uses ".". Failure here does not undo or fail
    // the move.
    if (dwFlags & MOVEFILE_WRITE_THROUGH) {
        fs::path dir = to->parent_path();
        int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d >= 0) {
            ::fsync(d);
            ::close(d);
        }
    }
    return TRUE;
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    auto from = resolve(lpExistingFileName);
    if (!from) return FALSE;
    auto to = resolve(lpNewFileName);
    if (!to) return FALSE;
    return copy_file(*from, *to, bFailIfExists);
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    auto path = resolve(lpFileName);
    if (!path) return INVALID_FILE_ATTRIBUTES;
    struct statx st;
    if (!stat_path(*path, st)) {
        SetLastError(errno == ENOENT ? missing_error(*path) : error_from_errno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes_of(st);
}

DWORD GetFileAttributesA(LPCSTR lpFileName) {
    return GetFileAttributesW(Wide(lpFileName));
}

BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                          LPVOID lpFileInformation) {
    // The buffer comes without a size and is filled as a WIN32_FILE_ATTRIBUTE_DATA, so any other
    // information level has to be refused.
    if (fInfoLevelId != GetFileExInfoStandard || !lpFileInformation)
        return fail(ERROR_INVALID_PARAMETER);
    auto path = resolve(lpFileName);
    if (!path) return FALSE;
    struct statx st;
    if (!stat_path(*path, st)) return fail_path(*path);
    fill_attribute_data(st, *static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation));
    return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    if (dwFileAttributes == INVALID_FILE_ATTRIBUTES) return fail(ERROR_INVALID_PARAMETER);
    auto path = resolve(lpFileName);
    if (!path) return FALSE;
    struct statx st;
    if (!stat_path(*path, st)) return fail_path(*path);
    if (S_ISDIR(st.stx_mode)) return TRUE;  // folders keep their permissions
    // Only the read-only attribute has an effect. Setting it clears all three write bits, 0664 to
    // 0444; clearing it gives back just the owner's, 0444 to 0644. A file the owner can already
    // write keeps its mode, and chmod is then skipped.
    mode_t mode = st.stx_mode & 07777;
    mode_t wanted = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222)
                    : (mode & S_IWUSR)                           ? mode
                                                                 : (mode | S_IWUSR);
    if (wanted != mode && ::chmod(path->c_str(), wanted) != 0) return fail_errno();
    return TRUE;
}

BOOL SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes) {
    return SetFileAttributesW(Wide(lpFileName), dwFileAttributes);
}

namespace plat {

// True only for a regular file that, like the folder holding it, belongs to root or the effective
// user and is not writable by everyone. The folder counts because whoever can write to it may be
// able to put another file under the same name. A path that cannot be resolved or examined gives
// false.
bool file_is_trusted(std::u16string_view path) {
    auto file = io::resolve(path);
    if (!file) return false;
    const auto trusted = [](const struct statx& st) {
        return (st.stx_uid == 0 || st.stx_uid == ::geteuid()) && (st.stx_mode & S_IWOTH) == 0;
    };
    const fs::path folder = file->has_parent_path() ? file->parent_path() : fs::path(".");
    struct statx of_file, of_folder;
    return io::stat_path(*file, of_file) && S_ISREG(of_file.stx_mode) && trusted(of_file) &&
           io::stat_path(folder, of_folder) && trusted(of_folder);
}

}  // namespace plat
