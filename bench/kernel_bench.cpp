/*
 * Times single calls of the platform layer's kernel API: waits on events that are already
 * signalled, a heap allocation with its release, an uncontended critical section, and one hand-off
 * between two threads. Events and the critical section are made before the timed loop and released
 * after it, so their setup is not counted.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "platform/kernel.h"

namespace {

void BM_WaitSignalledManualEvent(benchmark::State& state) {
    // Manual reset and set from the start, so a wait returns at once and leaves the event
    // signalled. An auto-reset event would be cleared by the first wait and the second would block
    // for good.
    HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(e, INFINITE));
    CloseHandle(e);
}
BENCHMARK(BM_WaitSignalledManualEvent);

void BM_WaitSignalledNamedEvent(benchmark::State& state) {
    HANDLE e = CreateEventW(nullptr, TRUE, TRUE, u"kernel-bench-event");
    for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(e, INFINITE));
    CloseHandle(e);
}
BENCHMARK(BM_WaitSignalledNamedEvent);

// One SetEvent + wait round trip between two threads on auto-reset events.
void BM_SetWaitRoundTrip(benchmark::State& state) {
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (;;) {
            WaitForSingleObject(ping, INFINITE);
            if (stop.load()) break;
            SetEvent(pong);
        }
    });
    for (auto _ : state) {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    }
    // The flag is set before the event, so the peer this wakes sees it and leaves. In the other
    // order it could read false, answer on pong and wait on ping again, and join would hang.
    stop = true;
    SetEvent(ping);
    peer.join();
    CloseHandle(ping);
    CloseHandle(pong);
}
BENCHMARK(BM_SetWaitRoundTrip)->UseRealTime();

void BM_GlobalAllocFree(benchmark::State& state) {
    const SIZE_T size = static_cast<SIZE_T>(state.range(0));
    for (auto _ : state) {
        HGLOBAL h = GlobalAlloc(GMEM_FIXED, size);
        benchmark::DoNotOptimize(h);
        GlobalFree(h);
    }
}
BENCHMARK(BM_GlobalAllocFree)->Arg(24928);

void BM_EnterLeaveCriticalSection(benchmark::State& state) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    for (auto _ : state) {
        EnterCriticalSection(&cs);
        LeaveCriticalSection(&cs);
    }
    DeleteCriticalSection(&cs);
}
BENCHMARK(BM_EnterLeaveCriticalSection);

}  // namespace
