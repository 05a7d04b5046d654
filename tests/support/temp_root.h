// The machine root of a test or benchmark process: a new temporary folder, named by
// PLATFORM_ROOT (with TMPDIR inside it) while the object lives and removed with
// everything in it afterwards, so that nothing of the user's root is touched.
#pragma once

#include <filesystem>

namespace vxtest {

class TempRoot {
public:
    // Makes the folder and points PLATFORM_ROOT and TMPDIR at it; made() tells whether
    // it could.
    TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    // Removes the folder.
    ~TempRoot();

    bool made() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace vxtest
