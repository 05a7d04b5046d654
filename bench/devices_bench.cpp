// The cost of the HID report path: one round trip from the host's WriteFile through a
// simulated device, which answers every output report with an input report, to the
// host's overlapped ReadFile; beside it the same round trip over a bare SOCK_SEQPACKET
// socket pair between two threads, the floor of what the bus can do. The argument is
// the report length. The simulated device runs at USB full-speed pace: it sends at most
// one input report per millisecond, the interval at which a host controller polls its
// interrupt endpoint, so a round trip that follows the last within that millisecond waits
// for the next poll; the bare socket pair has no such pace.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "devicebus/hid_server.h"
#include "platform/hid.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"

namespace {

namespace bus = sim::devicebus;

void BM_HidReportRoundTrip(benchmark::State& state) {
    const auto length = static_cast<USHORT>(state.range(0));
    bus::HidInfo info;
    info.vendor_id = 0x05E0;
    info.product_id = 0x1300;
    info.input_report_length = info.output_report_length = length;
    info.serial_number = "BENCH" + std::to_string(length);
    std::atomic<bus::HidDeviceServer*> self{nullptr};
    bus::HidDeviceServer::Handlers h;
    h.output = [&self](std::span<const std::uint8_t> r) {
        if (auto* server = self.load()) server->send_input(r);
    };
    bus::HidDeviceServer device(bus::hid_device(info), h);
    self = &device;

    HANDLE file = CreateFileW(plat::to_utf16(device.path()).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) return state.SkipWithError("device did not open");
    std::vector<std::uint8_t> out(length, 0x5A), in(length);
    out[0] = 0;
    OVERLAPPED rd{}, wr{};
    rd.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wr.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const char* failed = nullptr;
    for (auto _ : state) {
        DWORD n = 0;
        if (!ReadFile(file, in.data(), length, &n, &rd) && GetLastError() != ERROR_IO_PENDING)
            failed = "read failed";
        else if (!WriteFile(file, out.data(), length, &n, &wr) &&
                 !GetOverlappedResult(file, &wr, &n, TRUE))
            failed = "write failed";
        else if (!GetOverlappedResult(file, &rd, &n, TRUE) || n != length)
            failed = "no answer";
        if (failed) break;
    }
    CloseHandle(file);
    CloseHandle(rd.hEvent);
    CloseHandle(wr.hEvent);
    if (failed) return state.SkipWithError(failed);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HidReportRoundTrip)->Arg(12)->Arg(64)->Arg(257)->Unit(benchmark::kMicrosecond);

// The same round trip with the device's pace out of it: each one starts a poll interval
// after the last, so the answer goes out at once, and only the round trip is timed.
void BM_HidReportRoundTripPaced(benchmark::State& state) {
    const auto length = static_cast<USHORT>(state.range(0));
    bus::HidInfo info;
    info.vendor_id = 0x05E0;
    info.product_id = 0x1300;
    info.input_report_length = info.output_report_length = length;
    info.serial_number = "PACED" + std::to_string(length);
    std::atomic<bus::HidDeviceServer*> self{nullptr};
    bus::HidDeviceServer::Handlers h;
    h.output = [&self](std::span<const std::uint8_t> r) {
        if (auto* server = self.load()) server->send_input(r);
    };
    bus::HidDeviceServer device(bus::hid_device(info), h);
    self = &device;

    HANDLE file = CreateFileW(plat::to_utf16(device.path()).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) return state.SkipWithError("device did not open");
    std::vector<std::uint8_t> out(length, 0x5A), in(length);
    out[0] = 0;
    OVERLAPPED rd{}, wr{};
    rd.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wr.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const char* failed = nullptr;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(1100));
        DWORD n = 0;
        const auto start = std::chrono::steady_clock::now();
        if (!ReadFile(file, in.data(), length, &n, &rd) && GetLastError() != ERROR_IO_PENDING)
            failed = "read failed";
        else if (!WriteFile(file, out.data(), length, &n, &wr) &&
                 !GetOverlappedResult(file, &wr, &n, TRUE))
            failed = "write failed";
        else if (!GetOverlappedResult(file, &rd, &n, TRUE) || n != length)
            failed = "no answer";
        if (failed) break;
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    CloseHandle(file);
    CloseHandle(rd.hEvent);
    CloseHandle(wr.hEvent);
    if (failed) return state.SkipWithError(failed);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HidReportRoundTripPaced)
    ->Arg(64)
    ->UseManualTime()
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond);

void BM_SocketRoundTrip(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return state.SkipWithError("socketpair");
    std::thread echo([fd = pair[1], length] {
        std::vector<std::uint8_t> buf(length + 8);
        for (;;) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0 || ::send(fd, buf.data(), static_cast<std::size_t>(n), 0) != n) return;
        }
    });
    std::vector<std::uint8_t> out(length + 1, 0x5A), in(length + 8);
    bool failed = false;
    const bool paced = state.range(1) != 0;
    for (auto _ : state) {
        // Paced as the HID round trip above, to compare with it.
        if (paced) std::this_thread::sleep_for(std::chrono::microseconds(1100));
        const auto start = std::chrono::steady_clock::now();
        if (::send(pair[0], out.data(), out.size(), 0) < 0 ||
            ::recv(pair[0], in.data(), in.size(), 0) <= 0) {
            failed = true;
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    ::shutdown(pair[0], SHUT_RDWR);
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
    if (failed) return state.SkipWithError("echo failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocketRoundTrip)
    ->Args({12, 0})
    ->Args({64, 0})
    ->Args({257, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SocketRoundTrip)
    ->Args({64, 1})
    ->UseManualTime()
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
