/*
 * Checks handles, the last error, the time scale and the machine root through the public
 * functions. Probe objects count the runs of their last-handle hook, which shows when the table
 * let go of an object. The table and the time factor belong to the whole process, so the tests
 * close the handles they make and put the factor back.
 */
#include "platform/base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The count lives outside the object, so a test can still read it once the object is gone; it must
// outlive the probe.
struct Probe : plat::KernelObject {
    explicit Probe(int* closed) : closed(closed) {}
    void on_last_handle_closed() override { ++*closed; }
    int* closed;
};

TEST(HandleTable, HandlesAreNeverReusedAndCloseOnce) {
    int closed = 0;
    auto obj = std::make_shared<Probe>(&closed);
    HANDLE a = plat::make_handle(obj);
    HANDLE b = plat::duplicate_handle(a);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a, b);
    EXPECT_EQ(plat::object_as<Probe>(a), obj);
    EXPECT_TRUE(plat::close_handle(a));
    EXPECT_FALSE(plat::close_handle(a));
    EXPECT_EQ(plat::object_from_handle(a), nullptr);
    EXPECT_EQ(closed, 0);  // b still open
    EXPECT_TRUE(plat::close_handle(b));
    EXPECT_EQ(closed, 1);
    // Made when a and b are both closed, the moment at which a table that reused values would hand
    // one of them out again.
    HANDLE c = plat::make_handle(std::make_shared<Probe>(&closed));
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    plat::close_handle(c);
}

// Lookups of many threads while others make and close handles, the table growing as they
// do: each lookup finds the object its handle was made for, or nothing once it is closed.
TEST(HandleTable, LookupsOfManyThreadsSeeEveryChangeWhole) {
    int closed = 0;
    auto kept = std::make_shared<Probe>(&closed);
    HANDLE keptHandle = plat::make_handle(kept);
    constexpr int kThreads = 24;  // more than the lock has stripes
    constexpr int kRounds = 3000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; the rest is captured by reference and
        // stays alive until the threads are joined.
        threads.emplace_back([&, t] {
            std::atomic<int> ownClosed{0};
            struct Own : plat::KernelObject {
                explicit Own(std::atomic<int>* closed) : closed(closed) {}
                void on_last_handle_closed() override { ++*closed; }
                std::atomic<int>* closed;
            };
            for (int i = 0; i < kRounds; ++i) {
                if (plat::object_from_handle(keptHandle) != kept) ++wrong;
                // Even threads only look up; the twelve odd ones also change the table, so shared
                // and exclusive locking run against each other.
                if (t % 2 == 0) continue;
                auto own = std::make_shared<Own>(&ownClosed);
                std::vector<HANDLE> handles;
                // Eight handles to one object must run its hook once, at the eighth close, so 3000
                // rounds end in 3000 calls and not 24000.
                for (int k = 0; k < 8; ++k) handles.push_back(plat::make_handle(own));
                for (HANDLE h : handles) {
                    if (plat::object_from_handle(h) != own) ++wrong;
                }
                for (HANDLE h : handles) {
                    if (!plat::close_handle(h)) ++wrong;
                    // Holds even while other threads make handles, since none of them can be given
                    // this value again.
                    if (plat::object_from_handle(h) != nullptr) ++wrong;
                }
            }
            if (t % 2 == 1 && ownClosed.load() != kRounds) ++wrong;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(plat::close_handle(keptHandle));
    EXPECT_EQ(closed, 1);
}

TEST(LastError, IsPerThread) {
    SetLastError(5);
    // The new thread starts at 0, not at its maker's 5, and the 7 it sets must not show up here
    // after the join.
    std::thread([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(7);
    }).join();
    EXPECT_EQ(GetLastError(), 5u);
}

TEST(TimeScale, ScalesBoundedWaitsOnly) {
    plat::set_time_scale(0.01);
    EXPECT_EQ(plat::scaled_ms(20000), 200u);
    EXPECT_EQ(plat::scaled_ms(INFINITE), INFINITE);
    EXPECT_EQ(plat::scaled(std::chrono::milliseconds(1000)).count(), 10);
    plat::set_time_scale(-3);  // refused
    EXPECT_DOUBLE_EQ(plat::time_scale(), 0.01);
    // Put back for the tests that run later in the same process.
    plat::set_time_scale(1.0);
}

TEST(MachineRoot, FollowsEnvironment) {
    auto root = plat::machine_root();
    // PLATFORM_ROOT must be set for this test: getenv gives null otherwise, and no path can be
    // built from that.
    EXPECT_EQ(root, std::filesystem::path(std::getenv("PLATFORM_ROOT")));
    auto sub = plat::machine_path("registry");
    EXPECT_TRUE(std::filesystem::is_directory(sub));
}

}  // namespace
