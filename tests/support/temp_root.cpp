#include "temp_root.h"

#include <stdlib.h>

#include <string>
#include <system_error>

#include "platform/io.h"

namespace vxtest {

TempRoot::TempRoot() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "vxroot.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    std::filesystem::path tmp = std::filesystem::path(tmpl) / "tmp";
    if (!std::filesystem::create_directory(tmp, ec)) {
        std::filesystem::remove_all(tmpl, ec);
        return;
    }
    path_ = tmpl;
    setenv("PLATFORM_ROOT", path_.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
}

TempRoot::~TempRoot() {
    if (!made()) return;
    // The process's debugger output still queued would make the folder again while it is
    // removed.
    plat::flush_debug_output();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace vxtest
