// The cost of the IBM hand-held transport against a simulated scanner on the device bus:
// - the simulator's own round trip: an enable report written on a HID handle and the
//   scanner's status report read back, the floor of any exchange with it;
// - an attribute read through Quenby.so: SendCommand_Device (one management exchange)
//   and SendCommand with RSM_ATTR_GET (the command entry, with the 10 ms pause it makes
//   after every successful synchronous command);
// - a decode from the simulator's label reports to WM_DECODE at the service window.
// The simulated scanner runs at USB full-speed pace: it delivers at most one input report
// per millisecond, as a host controller polls its interrupt endpoint, so an exchange that
// takes several reports takes at least as many milliseconds less one.
// The transport's overhead is the exchange's time over the simulator's round trip. Log
// lines below warnings are off, as a service whose log sits above debug level has them.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ibmhid/scanner.h"
#include "opcodes.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "plugin_interface.h"
#include "support/temp_root.h"
#include "transport_test_support.h"
#include "window_messages.h"

namespace {

std::shared_ptr<sim::ibm::Node> Scanner(const std::string& serial) {
    return vxtest::MakeNode(serial, "HH-1000", sim::ibm::kClassHandheld);
}

void BM_SimulatorRoundTrip(benchmark::State& state) {
    sim::ibm::SimulatedScanner scanner(Scanner("BENCH-RAW"), {});
    HANDLE file = CreateFileW(plat::to_utf16(scanner.Path()).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) return state.SkipWithError("device did not open");
    std::vector<uint8_t> out(257, 0), in(64);
    out[1] = 0x11;  // enable scanning: answered by a status report
    OVERLAPPED rd{}, wr{};
    rd.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wr.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const char* failed = nullptr;
    for (auto _ : state) {
        DWORD n = 0;
        if (!ReadFile(file, in.data(), static_cast<DWORD>(in.size()), &n, &rd) &&
            GetLastError() != ERROR_IO_PENDING)
            failed = "read failed";
        else if (!WriteFile(file, out.data(), static_cast<DWORD>(out.size()), &n, &wr) &&
                 !GetOverlappedResult(file, &wr, &n, TRUE))
            failed = "write failed";
        else if (!GetOverlappedResult(file, &rd, &n, TRUE) || in[1] != 4)
            failed = "no status report";
        if (failed) break;
    }
    CloseHandle(file);
    CloseHandle(rd.hEvent);
    CloseHandle(wr.hEvent);
    if (failed) return state.SkipWithError(failed);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimulatorRoundTrip)->Unit(benchmark::kMicrosecond);

// Quenby.so loaded and initialised once, with one simulated scanner, on this thread.
struct Loaded {
    sim::ibm::SimulatedScanner scanner{Scanner("BENCH-Q"), {}};
    vxtest::ServiceWindow window;
    PFN_SendCommand sendCommand = nullptr;
    PFN_SendCommand_Device sendCommandDevice = nullptr;
    uint64_t handle = 0;

    Loaded() {
        char self[4096] = {};
        GetModuleFileNameA(nullptr, self, sizeof self);
        const auto bin =
            plat::to_fs_path(std::string_view(self)).parent_path().parent_path() / "bin";
        HMODULE module = LoadLibraryW(plat::to_utf16((bin / "Quenby.so").string()).c_str());
        if (module == nullptr) return;
        auto init = reinterpret_cast<PFN_Init>(GetProcAddress(module, EXPORT_Init));
        sendCommand = reinterpret_cast<PFN_SendCommand>(GetProcAddress(module, EXPORT_SendCommand));
        sendCommandDevice = reinterpret_cast<PFN_SendCommand_Device>(
            GetProcAddress(module, EXPORT_SendCommand_Device));
        std::vector<PnPDeviceInfo> records(MAX_INIT_DEVICES);
        uint64_t count = 0;
        if (init(window.Handle(), records.data(), &count, nullptr, 0, 0) == 0 && count == 1)
            handle = records[0].hDevice;
    }
    static std::unique_ptr<Loaded>& Instance() {
        static std::unique_ptr<Loaded> loaded;
        return loaded;
    }
    static Loaded& Get() {
        if (!Instance()) Instance() = std::make_unique<Loaded>();
        return *Instance();
    }
};

void BM_AttributeGetExchange(benchmark::State& state) {
    Loaded& q = Loaded::Get();
    if (q.handle == 0) return state.SkipWithError("Quenby.so did not initialise");
    int16_t number = 533;
    RMDRequest request{};
    request.nCommand = ATTR_GET;
    request.wLength = 6;
    request.wCount = 1;
    request.pData = &number;
    for (auto _ : state) {
        AttributeEntry item{};
        CommandResponse response{};
        response.SetListPointer(&item);
        response.SetListCount(1);
        if (q.sendCommandDevice(q.handle, &request, &response) != 0)
            return state.SkipWithError("exchange failed");
        VariantClear(&item.vValue);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AttributeGetExchange)->Unit(benchmark::kMicrosecond);

void BM_AttributeGetCommand(benchmark::State& state) {
    Loaded& q = Loaded::Get();
    if (q.handle == 0) return state.SkipWithError("Quenby.so did not initialise");
    auto request = std::make_unique<CommandRequest>();
    std::memset(request.get(), 0, sizeof(CommandRequest));
    request->nOpcode = RSM_ATTR_GET;
    request->byMode = CMD_MODE_SYNC;
    CopyFixedString(request->SerialNumber, "BENCH-Q");
    int16_t number = 533;
    request->pArgList = &number;
    request->wArgListCount = 1;
    for (auto _ : state) {
        AttributeEntry item{};
        CommandResponse response{};
        response.SetListPointer(&item);
        response.SetListCount(1);
        if (q.sendCommand(q.handle, request.get(), &response) != 0)
            return state.SkipWithError("command failed");
        VariantClear(&item.vValue);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AttributeGetCommand)->Unit(benchmark::kMillisecond);

void BM_DecodeToServiceWindow(benchmark::State& state) {
    Loaded& q = Loaded::Get();
    if (q.handle == 0) return state.SkipWithError("Quenby.so did not initialise");
    const std::string text(static_cast<std::size_t>(state.range(0)), '7');
    const sim::ibm::Bytes label(text.begin(), text.end());
    std::string error;
    for (auto _ : state) {
        if (!q.scanner.Scan(0x03, label, &error)) return state.SkipWithError(error.c_str());
        if (!q.window.WaitForCount(WM_DECODE, 1)) return state.SkipWithError("no WM_DECODE");
        q.window.Clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeToServiceWindow)->Arg(13)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    vxtest::TempRoot root;
    if (!root.made()) return 2;
    spdlog::set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Loaded::Instance().reset();  // the simulated scanner leaves the bus before the root goes
    return 0;
}
