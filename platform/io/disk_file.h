// The object behind the handle of an open regular file.
#pragma once

#include <unistd.h>

#include <filesystem>

#include "platform/io.h"

namespace plat::io {

class DiskFile final : public IoObject {
public:
    DiskFile(int fd, DWORD access, DWORD flags, std::filesystem::path path)
        : fd_(fd), access_(access), flags_(flags), path_(std::move(path)) {}
    ~DiskFile() override { ::close(fd_); }
    DiskFile(const DiskFile&) = delete;
    DiskFile& operator=(const DiskFile&) = delete;

    int fd() const { return fd_; }
    // GENERIC_READ / GENERIC_WRITE as granted at open.
    bool readable() const { return access_ & (GENERIC_READ | GENERIC_ALL); }
    bool writable() const { return access_ & (GENERIC_WRITE | GENERIC_ALL); }
    // The flags and attributes given to CreateFile (FILE_FLAG_OVERLAPPED among them).
    DWORD flags() const { return flags_; }
    bool overlapped() const { return flags_ & FILE_FLAG_OVERLAPPED; }
    const std::filesystem::path& path() const { return path_; }

    BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override;
    BOOL write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override;
    BOOL flush() override;

private:
    int fd_;
    DWORD access_;
    DWORD flags_;
    std::filesystem::path path_;
};

}  // namespace plat::io
