// Sleeps, tick counts, the performance counter and the system time.
#include <sched.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "platform/kernel.h"

using plat::fail;

namespace {

// Nanoseconds in one signed 64-bit count: 2 s and 5 ns give 2'000'000'005. The seconds are widened
// before the multiplication, so the product is formed in 64 bits whatever the width of time_t.
std::int64_t clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void to_systemtime(const tm& t, long nsec, LPSYSTEMTIME out) {
    // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    out->wYear = static_cast<WORD>(t.tm_year + 1900);
    out->wMonth = static_cast<WORD>(t.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(t.tm_wday);
    out->wDay = static_cast<WORD>(t.tm_mday);
    out->wHour = static_cast<WORD>(t.tm_hour);
    out->wMinute = static_cast<WORD>(t.tm_min);
    // tm_sec may be 60 in a leap second, while a SYSTEMTIME second ends at 59.
    out->wSecond = static_cast<WORD>(t.tm_sec > 59 ? 59 : t.tm_sec);
    out->wMilliseconds = static_cast<WORD>(nsec / 1'000'000);
}

// Now, broken down by convert (gmtime_r or localtime_r).
void now_as(tm* (*convert)(const time_t*, tm*), LPSYSTEMTIME out) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    convert(&ts.tv_sec, &t);
    to_systemtime(t, ts.tv_nsec, out);
}

}  // namespace

void Sleep(DWORD ms) {
    DWORD scaled = plat::scaled_ms(ms);
    if (scaled == 0) {
        sched_yield();
        return;
    }
    // INFINITE is tested after scaling, and the loop keeps the thread asleep when one day's sleep
    // ends.
    if (scaled == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled));
}

DWORD SleepEx(DWORD ms, BOOL) {
    Sleep(ms);
    return 0;
}

// Time since boot, as on the platform (also counts suspended time).
ULONGLONG GetTickCount64() {
    return static_cast<ULONGLONG>(clock_ns(CLOCK_BOOTTIME) / 1'000'000);
}

DWORD GetTickCount() {
    // The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
    return static_cast<DWORD>(GetTickCount64());
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) return fail(ERROR_INVALID_PARAMETER);
    // The unit is the nanosecond, which must agree with the 1'000'000'000 that
    // QueryPerformanceFrequency reports.
    count->QuadPart = clock_ns(CLOCK_MONOTONIC);
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return fail(ERROR_INVALID_PARAMETER);
    frequency->QuadPart = 1'000'000'000;
    return TRUE;
}

void GetSystemTime(LPSYSTEMTIME out) {
    now_as(gmtime_r, out);
}

void GetLocalTime(LPSYSTEMTIME out) {
    now_as(localtime_r, out);
}

void GetSystemTimeAsFileTime(LPFILETIME out) {
    // 100-ns intervals between 1601-01-01 and 1970-01-01.
    constexpr std::uint64_t kEpochDelta = 116444736000000000ull;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // One second and 250 ns after 1970 add 10'000'000 + 2 intervals to the delta; the remaining 50
    // ns are cut off.
    std::uint64_t v = kEpochDelta + static_cast<std::uint64_t>(ts.tv_sec) * 10'000'000 +
                      static_cast<std::uint64_t>(ts.tv_nsec) / 100;
    out->dwLowDateTime = static_cast<DWORD>(v);
    out->dwHighDateTime = static_cast<DWORD>(v >> 32);
}
