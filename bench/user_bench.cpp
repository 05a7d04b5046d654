// Window messages on the hot path of every barcode: posts from other threads to a window
// and their dispatch on the owner thread, and same-thread SendMessage.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/user.h"

namespace {

constexpr UINT kWork = WM_APP + 1;
constexpr UINT kPing = WM_APP + 2;
constexpr UINT kPong = WM_APP + 3;

std::atomic<long> g_dispatched{0};
std::atomic<DWORD> g_pong_thread{0};

LRESULT CALLBACK OwnerProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case kWork:
            g_dispatched.fetch_add(1, std::memory_order_release);
            g_dispatched.notify_one();
            return 0;
        case kPing:
            PostThreadMessageW(g_pong_thread.load(), kPong, wp, 0);
            return 0;
        default:
            return DefWindowProcW(h, msg, wp, lp);
    }
}

void register_class() {
    static bool done = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = OwnerProc;
        wc.lpszClassName = u"VxBenchOwner";
        return RegisterClassExW(&wc) != 0;
    }();
    (void)done;
}

// A thread that owns a message-only window and runs the message loop.
class Owner {
public:
    Owner() {
        register_class();
        std::promise<void> ready;
        thread_ = std::thread([this, &ready] {
            tid_ = GetCurrentThreadId();
            hwnd_ = CreateWindowExW(0, u"VxBenchOwner", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    nullptr, nullptr);
            ready.set_value();
            MSG m;
            while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
            DestroyWindow(hwnd_);
        });
        ready.get_future().wait();
    }
    ~Owner() {
        PostThreadMessageW(tid_, WM_QUIT, 0, 0);
        thread_.join();
    }
    HWND hwnd() const { return hwnd_; }

private:
    HWND hwnd_ = nullptr;
    DWORD tid_ = 0;
    std::thread thread_;
};

void post_batch(HWND h, long n) {
    for (long i = 0; i < n; ++i) {
        // A full queue (ERROR_NOT_ENOUGH_QUOTA) drains as the owner dispatches.
        while (!PostMessageW(h, kWork, static_cast<WPARAM>(i), 0)) std::this_thread::yield();
    }
}

void wait_dispatched(long target) {
    for (long seen = g_dispatched.load(std::memory_order_acquire); seen < target;
         seen = g_dispatched.load(std::memory_order_acquire)) {
        g_dispatched.wait(seen);
    }
}

// Posts from `producers` threads, each message dispatched on the owner thread; a batch
// counts once every message of it has been dispatched.
void BM_PostDispatch_Throughput(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    constexpr long kBatch = 4000;
    Owner owner;
    g_dispatched = 0;
    long target = 0;
    for (auto _ : state) {
        target += kBatch;
        if (producers == 1) {
            post_batch(owner.hwnd(), kBatch);
        } else {
            std::vector<std::thread> threads;
            for (int p = 0; p < producers; ++p) {
                threads.emplace_back([&] { post_batch(owner.hwnd(), kBatch / producers); });
            }
            for (auto& t : threads) t.join();
        }
        wait_dispatched(target);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostDispatch_Throughput)->Arg(1)->Arg(4)->UseRealTime();

// A post to the owner's window and the owner's answer posted back to this thread.
void BM_PostDispatch_RoundTrip(benchmark::State& state) {
    Owner owner;
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue
    g_pong_thread = GetCurrentThreadId();
    for (auto _ : state) {
        PostMessageW(owner.hwnd(), kPing, 0, 0);
        GetMessageW(&m, nullptr, kPong, kPong);
    }
}
BENCHMARK(BM_PostDispatch_RoundTrip)->UseRealTime();

// SendMessage to a window of another thread: the owner runs it inside its GetMessage.
void BM_SendMessage_CrossThread(benchmark::State& state) {
    Owner owner;
    for (auto _ : state) benchmark::DoNotOptimize(SendMessageW(owner.hwnd(), WM_NULL, 0, 0));
}
BENCHMARK(BM_SendMessage_CrossThread)->UseRealTime();

LRESULT CALLBACK SumProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kWork) return static_cast<LRESULT>(wp) + lp;
    return DefWindowProcW(h, msg, wp, lp);
}

void BM_SendMessage_SameThread(benchmark::State& state) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = SumProc;
    wc.lpszClassName = u"VxBenchSum";
    RegisterClassExW(&wc);
    HWND h = CreateWindowExW(0, u"VxBenchSum", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                             nullptr);
    WPARAM i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(SendMessageW(h, kWork, ++i, 1));
    DestroyWindow(h);
    UnregisterClassW(u"VxBenchSum", nullptr);
}
BENCHMARK(BM_SendMessage_SameThread);

}  // namespace
