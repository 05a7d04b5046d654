// The firmware download of the IBM hand-held transport against a simulated scanner on the
// device bus:
// - the simulator's own round trip of one flash record: the record written as one output
//   report on a HID handle and the scanner's answer read back, the floor of each record;
// - a download of a 2,000-record DAT file (one software component) through Quenby.so's
//   DEVICE_UPDATE_FIRMWARE, from the command to the session's end at the service window.
// The host's overhead per record is the download's time per record over the round trip;
// the download also holds two fixed 200 ms pauses (before the component's end and after
// the last record), which the "us_per_record" counter leaves out. Log lines below warnings are
// off, as a service whose log sits above debug level has them.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ibmhid/dat_file.h"
#include "ibmhid/scanner.h"
#include "notification.h"
#include "opcodes.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "plugin_interface.h"
#include "transport_test_support.h"
#include "window_messages.h"

namespace {

constexpr std::size_t kRecords = 2000;
constexpr double kPauseSeconds = 0.4;

std::shared_ptr<sim::ibm::Node> Scanner(const std::string& serial) {
    return vxtest::MakeNode(serial, "HH-1000", sim::ibm::kClassHandheld);
}

sim::ibm::DatOptions Options() {
    sim::ibm::DatOptions options;
    options.records = kRecords;
    options.componentRecords = kRecords;
    return options;
}

void BM_FlashRecordRoundTrip(benchmark::State& state) {
    sim::ibm::SimulatedScanner scanner(Scanner("BENCH-RAW"), {});
    HANDLE file = CreateFileW(plat::to_utf16(scanner.Path()).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) return state.SkipWithError("device did not open");
    // A data record of the DAT file, as the one output report that carries it.
    const sim::ibm::Bytes record = sim::ibm::DatRecords(Options())[1];
    std::vector<uint8_t> out(257, 0), in(64);
    out[1] = 0x35;
    out[2] = 0x50;
    out[3] = 0x40;
    std::copy(record.begin() + 4, record.end(), out.begin() + 4);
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
        else if (!GetOverlappedResult(file, &rd, &n, TRUE) || in[8] != 0x64)
            failed = "no answer to the record";
        if (failed) break;
    }
    CloseHandle(file);
    CloseHandle(rd.hEvent);
    CloseHandle(wr.hEvent);
    if (failed) return state.SkipWithError(failed);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlashRecordRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_FirmwareDownload2000Records(benchmark::State& state) {
    sim::ibm::SimulatedScanner scanner(Scanner("BENCH-FW"), {});
    vxtest::ServiceWindow window;
    char self[4096] = {};
    GetModuleFileNameA(nullptr, self, sizeof self);
    const auto bin = plat::to_fs_path(std::string_view(self)).parent_path().parent_path() / "bin";
    HMODULE module = LoadLibraryW(plat::to_utf16((bin / "Quenby.so").string()).c_str());
    if (module == nullptr) return state.SkipWithError("Quenby.so not loaded");
    auto init = reinterpret_cast<PFN_Init>(GetProcAddress(module, EXPORT_Init));
    auto sendCommand =
        reinterpret_cast<PFN_SendCommand>(GetProcAddress(module, EXPORT_SendCommand));
    std::vector<PnPDeviceInfo> records(MAX_INIT_DEVICES);
    uint64_t count = 0;
    if (init(window.Handle(), records.data(), &count, nullptr, 0, 0) != 0 || count != 1)
        return state.SkipWithError("Quenby.so did not initialise");
    const uint64_t handle = records[0].hDevice;

    const auto path = plat::machine_path("bench") / "download.dat";
    {
        const sim::ibm::Bytes file = sim::ibm::DatFile(sim::ibm::DatRecords(Options()));
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
    }
    auto request = std::make_unique<CommandRequest>();
    std::memset(request.get(), 0, sizeof(CommandRequest));
    request->nOpcode = DEVICE_UPDATE_FIRMWARE;
    request->byMode = CMD_MODE_SYNC;
    CopyFixedString(request->SerialNumber, "BENCH-FW");
    const std::u16string wide = plat::to_utf16(path.string());
    std::copy(wide.begin(), wide.end(), request->wszArgString);
    const auto ended = [](const std::vector<vxtest::PostedMessage>& all) {
        for (const auto& m : all)
            if (m.message == WM_FU_END &&
                m.Block<NotificationRecord>()->wEventCode == SCANNER_UF_SESS_END)
                return true;
        return false;
    };
    double elapsed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The component is new to the scanner each time.
        scanner.WithEngine(
            [](sim::ibm::ManagementEngine& e) { e.Root()->firmware.installed.clear(); });
        window.Clear();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        CommandResponse response{};
        if (sendCommand(handle, request.get(), &response) != 0)
            return state.SkipWithError("download not started");
        if (!window.WaitFor(ended, std::chrono::minutes(5)))
            return state.SkipWithError("download did not end");
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    window.Clear();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
    // The time of one record, the fixed pauses left out.
    const double perDownload = elapsed / static_cast<double>(state.iterations());
    state.counters["us_per_record"] = (perDownload - kPauseSeconds) * 1e6 / kRecords;
}
BENCHMARK(BM_FirmwareDownload2000Records)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // A machine root of its own, removed afterwards.
    std::string root = (std::filesystem::temp_directory_path() / "vxfwbench.XXXXXX").string();
    if (!mkdtemp(root.data())) return 2;
    setenv("PLATFORM_ROOT", root.c_str(), 1);
    spdlog::set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
