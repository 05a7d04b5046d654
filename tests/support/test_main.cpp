// Test main shared by every test program: each process runs in a machine root of its
// own, made in a temporary folder and removed at exit, so tests run in parallel and
// leave nothing behind. A child process started by a test inherits its parent's root
// when VX_TEST_INHERIT_ROOT is set. The temporary folder of the code under test lies
// inside the root too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::filesystem::path made;
    if (!std::getenv("VX_TEST_INHERIT_ROOT") || !std::getenv("PLATFORM_ROOT")) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vxroot.XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return 2;
        made = tmpl;
        setenv("PLATFORM_ROOT", tmpl.c_str(), 1);
        std::filesystem::path tmp = made / "tmp";
        std::filesystem::create_directory(tmp);
        setenv("TMPDIR", tmp.c_str(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    if (!made.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    }
    return rc;
}
