#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "../heap_tuning.h"
#include "platform/kernel.h"

namespace {

// A decode record and a document buffer of the service: a block of the C heap and one
// of pages of its own.
class GlobalMemorySizes : public ::testing::TestWithParam<SIZE_T> {};

TEST_P(GlobalMemorySizes, ZeroFillAndCounters) {
    const SIZE_T kSize = GetParam();
    // Dirty a block of the same size first, so that a reused block would show it.
    void* dirty = GlobalAlloc(GMEM_FIXED, kSize);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xAB, kSize);
    GlobalFree(dirty);

    const plat::AllocStats before = plat::global_alloc_stats();
    for (UINT flags : {GPTR, GMEM_ZEROINIT | GMEM_MOVEABLE, LPTR}) {
        auto* p = static_cast<unsigned char*>(GlobalAlloc(flags, kSize));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(std::all_of(p, p + kSize, [](unsigned char c) { return c == 0; }));
        EXPECT_EQ(GlobalSize(p), kSize);
        EXPECT_EQ(GlobalHandle(p), p);
        EXPECT_EQ(plat::global_alloc_stats().live_blocks, before.live_blocks + 1);
        EXPECT_EQ(plat::global_alloc_stats().live_bytes, before.live_bytes + kSize);
        // Any free call of the family frees any block.
        EXPECT_EQ(LocalFree(p), nullptr);
    }
    const plat::AllocStats after = plat::global_alloc_stats();
    EXPECT_EQ(after.live_blocks, before.live_blocks);
    EXPECT_EQ(after.live_bytes, before.live_bytes);
    EXPECT_EQ(after.total_allocs, before.total_allocs + 3);
    EXPECT_EQ(after.total_frees, before.total_frees + 3);

    void* h = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 100);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(h)[99], 0);
    EXPECT_EQ(plat::global_alloc_stats().live_blocks, before.live_blocks + 1);
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, h));
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, nullptr));
}

// A block keeps its contents and its zeros when it grows across the size of a block of
// its own pages and shrinks again, and is freed whole.
TEST_P(GlobalMemorySizes, ReAllocKeepsContentsAcrossKinds) {
    const SIZE_T kSize = GetParam();
    const plat::AllocStats before = plat::global_alloc_stats();
    auto* p = static_cast<unsigned char*>(GlobalAlloc(GMEM_MOVEABLE, kSize));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5C, kSize);
    auto* big =
        static_cast<unsigned char*>(GlobalReAlloc(p, 2 * 1200000, GMEM_MOVEABLE | GMEM_ZEROINIT));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(GlobalSize(big), 2u * 1200000);
    EXPECT_TRUE(std::all_of(big, big + kSize, [](unsigned char c) { return c == 0x5C; }));
    EXPECT_TRUE(
        std::all_of(big + kSize, big + 2 * 1200000, [](unsigned char c) { return c == 0; }));
    EXPECT_EQ(GlobalReAlloc(big, 16, 0), big);  // shrinks in place
    EXPECT_EQ(GlobalSize(big), 16u);
    EXPECT_EQ(big[15], 0x5C);
    EXPECT_EQ(GlobalFree(big), nullptr);
    const plat::AllocStats after = plat::global_alloc_stats();
    EXPECT_EQ(after.live_blocks, before.live_blocks);
    EXPECT_EQ(after.live_bytes, before.live_bytes);
}

INSTANTIATE_TEST_SUITE_P(RecordAndDocument, GlobalMemorySizes,
                         ::testing::Values(SIZE_T{24928}, SIZE_T{1200000}));

TEST(GlobalMemory, BadPointersAreRefused) {
    EXPECT_EQ(GlobalFree(nullptr), nullptr);
    int on_stack = 0;
    void* p = GlobalAlloc(GMEM_FIXED, 16);
    ASSERT_NE(p, nullptr);
    void* inside = static_cast<char*>(p) + 8;
    ASSERT_EQ(GlobalFree(p), nullptr);
    const plat::AllocStats before = plat::global_alloc_stats();
    for (void* bad : {static_cast<void*>(&on_stack), inside, p /* freed twice */}) {
        SetLastError(0);
        EXPECT_EQ(GlobalFree(bad), bad);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_EQ(GlobalSize(bad), 0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(GlobalLock(bad), nullptr);
        EXPECT_EQ(GlobalHandle(bad), nullptr);
    }
    EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, &on_stack));
    EXPECT_EQ(plat::global_alloc_stats().total_frees, before.total_frees);
}

TEST(GlobalMemory, LockCountsAndReAlloc) {
    void* m = GlobalAlloc(GHND, 8);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GlobalLock(m), m);
    EXPECT_EQ(GlobalLock(m), m);
    EXPECT_TRUE(GlobalUnlock(m));  // still locked once
    SetLastError(1234);
    EXPECT_FALSE(GlobalUnlock(m));
    EXPECT_EQ(GetLastError(), NO_ERROR);
    EXPECT_FALSE(GlobalUnlock(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    GlobalFree(m);

    auto* f = static_cast<unsigned char*>(GlobalAlloc(GMEM_FIXED, 64));
    std::memset(f, 0x11, 64);
    // Fixed memory does not move unless asked to.
    EXPECT_EQ(GlobalReAlloc(f, 4096, 0), nullptr);
    EXPECT_EQ(GlobalReAlloc(f, 32, 0), f);
    EXPECT_EQ(GlobalSize(f), 32u);
    auto* g = static_cast<unsigned char*>(GlobalReAlloc(f, 4096, GMEM_MOVEABLE | GMEM_ZEROINIT));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(GlobalSize(g), 4096u);
    EXPECT_EQ(g[0], 0x11);
    EXPECT_EQ(g[31], 0x11);
    EXPECT_TRUE(std::all_of(g + 32, g + 4096, [](unsigned char c) { return c == 0; }));
    if (g != f) {
        EXPECT_EQ(GlobalSize(f), 0u);
    }
    EXPECT_EQ(GlobalFree(g), nullptr);
}

TEST(GlobalMemory, ManyThreadsKeepCountsExact) {
    const plat::AllocStats before = plat::global_alloc_stats();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            std::vector<void*> blocks;
            for (int i = 0; i < 2000; ++i) {
                blocks.push_back(GlobalAlloc(GPTR, 1 + i % 300));
                if (i % 3 == 0) {
                    EXPECT_EQ(GlobalFree(blocks.back()), nullptr);
                    blocks.pop_back();
                }
            }
            for (void* b : blocks) EXPECT_EQ(GlobalFree(b), nullptr);
        });
    }
    for (auto& t : threads) t.join();
    const plat::AllocStats after = plat::global_alloc_stats();
    EXPECT_EQ(after.live_blocks, before.live_blocks);
    EXPECT_EQ(after.live_bytes, before.live_bytes);
    EXPECT_EQ(after.total_allocs - before.total_allocs, 8u * 2000);
    EXPECT_EQ(after.total_frees - before.total_frees, 8u * 2000);
}

// The C heap's arenas, as the C library reports them.
int HeapArenas() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    if (out == nullptr) return -1;
    ::malloc_info(0, out);
    std::fclose(out);
    const std::string report(text, size);
    std::free(text);
    int count = 0;
    for (std::size_t at = report.find("<heap nr="); at != std::string::npos;
         at = report.find("<heap nr=", at + 1))
        ++count;
    return count;
}

TEST(GlobalMemory, ManyThreadsShareAFewHeapArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator replaces the C heap";
#endif
    // Each thread allocates while all the others live, where each would otherwise get an
    // arena of its own.
    constexpr int kThreads = 24;
    std::latch allocated(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&allocated] {
            void* block = GlobalAlloc(GMEM_FIXED, 4096);
            EXPECT_NE(block, nullptr);
            allocated.arrive_and_wait();
            EXPECT_EQ(GlobalFree(block), nullptr);
        });
    }
    for (auto& t : threads) t.join();
    const int arenas = HeapArenas();
    EXPECT_GE(arenas, 1);
    EXPECT_LE(arenas, 4);
}

TEST(GlobalMemory, ALargeBlockFreedLeavesTheNextOneOnPagesOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator replaces the C heap";
#endif
    // Freeing a mapped block would raise the C heap's mapping threshold to its size. The
    // check runs in a process of its own: free chunks that earlier cases left in this
    // process's heap could serve the second block whatever the threshold.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            void* volatile first = std::malloc(1 << 20);
            if (first == nullptr) std::_Exit(2);
            std::free(first);
            const std::size_t before = ::mallinfo2().hblkhd;
            void* volatile second = std::malloc(900 * 1024);
            if (second == nullptr) std::_Exit(2);
            const std::size_t mapped = ::mallinfo2().hblkhd - before;
            std::free(second);
            std::_Exit(mapped >= 900 * 1024 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Resident bytes of this process.
std::size_t Resident() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    const int read = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return read == 2 ? static_cast<std::size_t>(resident) * 4096 : 0;
}

// Goes to sleep on a short wait of event, as a thread that has drained its queue does, until
// a trim was made or fell due. A short wait whose time has passed before it sleeps (a loaded
// machine can take that long between its start and its check) returns without sleeping and
// makes no trim: then it is waited again.
void SleepUntilATrimIsDue(HANDLE event) {
    const std::size_t trims = plat::kernel::heap_trims();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        EXPECT_EQ(WaitForSingleObject(event, 1), WAIT_TIMEOUT);
    } while (plat::kernel::heap_trims() == trims &&
             plat::kernel::wait_for_pending_trim(std::chrono::milliseconds(0)) &&
             std::chrono::steady_clock::now() < until);
}

TEST(GlobalMemory, ABurstFreedWithoutWaitsIsGivenBackWhenAThreadNextSleeps) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator replaces the C heap";
#endif
    // A queue's decode records, drained by a thread after a single wait: no backlog of
    // waits, yet the freed blocks would stay resident. A block left above them keeps the
    // C heap from trimming its top by itself.
    constexpr std::size_t kBlocks = 8000, kSize = 8300;
    std::vector<void*> burst;
    burst.reserve(kBlocks);
    // No trim an earlier case left pending falls amid the burst.
    ASSERT_TRUE(plat::kernel::wait_for_pending_trim(std::chrono::seconds(30)));
    const std::size_t before = Resident();
    for (std::size_t i = 0; i < kBlocks; ++i) {
        burst.push_back(GlobalAlloc(GPTR, kSize));
        ASSERT_NE(burst.back(), nullptr);
    }
    void* above = GlobalAlloc(GPTR, 64);
    ASSERT_NE(above, nullptr);
    for (void* block : burst) ASSERT_EQ(GlobalFree(block), nullptr);
    const std::size_t freed = Resident();
    ASSERT_GT(freed, before + 40 * 1024 * 1024) << "the burst was given back without a trim";

    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    SleepUntilATrimIsDue(event);
    // An earlier case's trim may have been too recent: then this one is made later.
    ASSERT_TRUE(plat::kernel::wait_for_pending_trim(std::chrono::seconds(30)));
    EXPECT_LT(Resident(), before + 8 * 1024 * 1024);
    CloseHandle(event);
    GlobalFree(above);
}

TEST(GlobalMemory, TrimsOfAStreamOfBurstsAreSpacedAndTheLastBurstIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator replaces the C heap";
#endif
    // Each round frees twelve megabytes, then its thread sleeps: a trim falls due every
    // round, and the last round's comes too soon after the one before.
    constexpr int kRounds = 40;
    constexpr std::size_t kBlocks = 1500, kSize = 8300;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    std::vector<void*> kept;  // one block above each round's, so no round trims itself
    std::vector<void*> burst;
    const std::size_t before = Resident();
    const std::size_t trims = plat::kernel::heap_trims();
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < kBlocks; ++i) {
            burst.push_back(GlobalAlloc(GPTR, kSize));
            ASSERT_NE(burst.back(), nullptr);
        }
        kept.push_back(GlobalAlloc(GPTR, 64));
        for (void* block : burst) ASSERT_EQ(GlobalFree(block), nullptr);
        burst.clear();
        SleepUntilATrimIsDue(event);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(plat::kernel::wait_for_pending_trim(std::chrono::seconds(30)));
    const std::size_t made = plat::kernel::heap_trims() - trims;
    EXPECT_GE(made, 1u);
    EXPECT_LE(made, static_cast<std::size_t>(elapsed / plat::kernel::kHeapTrimSpacing) + 2)
        << "over " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
        << " ms";
    EXPECT_LT(Resident(), before + 8 * 1024 * 1024);
    for (void* block : kept) GlobalFree(block);
    CloseHandle(event);
}

TEST(ServerHeap, TheCacheSizeJoinsTheStartersSettingsUnlessTheySetIt) {
    struct Case {
        const char* inherited;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "glibc.malloc.tcache_count=2"},
        {"", "glibc.malloc.tcache_count=2"},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=2"},
        {"glibc.malloc.tcache_count=7", "glibc.malloc.tcache_count=7"},
        {"glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0",
         "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0"},
        // A setting whose name only begins with the cache's is another one.
        {"glibc.malloc.tcache_count_x=1",
         "glibc.malloc.tcache_count_x=1:glibc.malloc.tcache_count=2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plat::kernel::server_heap_tunables(c.inherited), c.expected)
            << (c.inherited ? c.inherited : "(none)");
    }
}

}  // namespace
