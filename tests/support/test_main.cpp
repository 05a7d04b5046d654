// Test main shared by every test program: each process runs in a machine root of its
// own, made in a temporary folder and removed at exit, so tests run in parallel and
// leave nothing behind. A child started with vxtest::child() plays its role in its
// parent's root instead. The temporary folder of the code under test lies inside the
// root too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "child_process.h"
#include "temp_root.h"

int main(int argc, char** argv) {
    const bool child = vxtest::child_role() != nullptr;
    std::unique_ptr<vxtest::TempRoot> root;
    if (!child || !std::getenv("PLATFORM_ROOT")) {
        root = std::make_unique<vxtest::TempRoot>();
        if (!root->made()) return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return child ? vxtest::run_child_role() : RUN_ALL_TESTS();
}
