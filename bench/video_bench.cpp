// MERAK video through the real service: a simulated MERAK imager in this process streams
// 640x480 JPEG frames on its video pipe at a set rate; the real Vellicor with Brindle.so
// assembles them and a client of this process receives VideoEvent. Measured per rate:
// frames per second delivered to the client against the simulator's own send rate (and
// the frames it dropped because the host did not take them in time), and the latency of
// each frame from its scheduled send to its arrival in the client (median and 99th
// percentile). A frame is known by its bytes: the simulator's frame n is the synthetic
// JPEG of seed n, sent at the stream's start + n periods.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ibmhid/management.h"
#include "merak/reports.h"
#include "merak/scanner.h"
#include "platform/combase.h"
#include "platform/comobject.h"
#include "support/temp_root.h"
#include "vellicor_interface.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kWidth = 640, kHeight = 480;
constexpr std::size_t kFrameBytes = kWidth * kHeight / 8;  // the simulator's JPEG size
constexpr std::size_t kSignatureAt = 20;                   // after the JPEG head
constexpr std::size_t kSignatureBytes = 8;
constexpr uint32_t kMaxFrames = 20000;

std::string Signature(const uint8_t* frame) {
    return std::string(reinterpret_cast<const char*>(frame + kSignatureAt), kSignatureBytes);
}

// Frame number by signature, for the frames a run can send.
const std::map<std::string, uint32_t>& FrameNumbers() {
    static const std::map<std::string, uint32_t> numbers = [] {
        std::map<std::string, uint32_t> m;
        for (uint32_t n = 0; n < kMaxFrames; ++n) {
            const auto frame =
                sim::merak::SyntheticImage(sim::merak::ImageKind::Jpeg, kFrameBytes, n);
            m.emplace(Signature(frame.data()), n);
        }
        return m;
    }();
    return numbers;
}

struct Arrival {
    Clock::time_point at;
    uint32_t frame;
};

class VideoSink final : public plat::com::Object<VideoSink, IDispatch> {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return Object::QueryInterface(riid == DIID_IVellicorEvents ? IID_IDispatch : riid, ppv);
    }
    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        const auto at = Clock::now();
        if (id == DISPID_PNPEVENT) {
            std::lock_guard lock(m_mutex);
            ++m_pnp;
            m_cv.notify_all();
            return S_OK;
        }
        if (id != DISPID_VIDEOEVENT || params == nullptr || params->cArgs != 4) return S_OK;
        const VARIANT& a = params->rgvarg[1];  // sfvideoData (arguments are in reverse)
        const VARIANT* d = (a.vt & VT_BYREF) != 0 ? a.pvarVal : &a;
        if (d == nullptr || (d->vt & VT_ARRAY) == 0 || d->parray == nullptr) return S_OK;
        if (d->parray->rgsabound[0].cElements < kSignatureAt + kSignatureBytes) return S_OK;
        const auto& numbers = FrameNumbers();
        const auto it = numbers.find(Signature(static_cast<const uint8_t*>(d->parray->pvData)));
        std::lock_guard lock(m_mutex);
        m_arrivals.push_back({at, it != numbers.end() ? it->second : UINT32_MAX});
        m_cv.notify_all();
        return S_OK;
    }
    std::vector<Arrival> Take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_arrivals, {});
    }
    bool WaitFor(std::size_t n, std::chrono::seconds bound) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, bound, [&] { return m_arrivals.size() >= n; });
    }

    // Waits until the service has announced n arrivals and removals in all.
    bool WaitPnp(std::size_t n, std::chrono::seconds bound) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, bound, [&] { return m_pnp >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Arrival> m_arrivals;
    std::size_t m_pnp = 0;
};

plat::com::ComPtr<IVellicor> g_client;
plat::com::ComPtr<VideoSink> g_sink;
std::size_t g_pnpEvents = 0;

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1)))];
}

// One run: video on for `seconds` at the scanner's rate, then off.
void BM_VideoFrames(benchmark::State& state) {
    const auto fps = static_cast<unsigned>(state.range(0));
    const auto period = std::chrono::microseconds(1000000 / fps);
    // A scanner streaming at this rate arrives, and leaves after the run.
    sim::ibm::Identity identity;
    identity.serial = "MRK-BENCH-" + std::to_string(fps);
    identity.model = "MV4000-SR";
    auto node = std::make_shared<sim::ibm::Node>(identity);
    sim::ibm::AddDefaultAttributes(*node);
    sim::merak::ScannerOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.fps = fps;
    auto scanner = std::make_unique<sim::merak::SimulatedScanner>(node, options);
    if (!g_sink->WaitPnp(++g_pnpEvents, std::chrono::seconds(60))) {
        state.SkipWithError("the scanner was not announced");
        return;
    }
    sim::merak::SimulatedScanner* sim = scanner.get();
    std::vector<double> latencies;
    std::size_t delivered = 0, sent = 0, dropped = 0;
    double seconds = 0;
    for (auto _ : state) {
        g_sink->Take();
        const std::size_t sentBefore = sim->FramesSent();
        const std::size_t droppedBefore = sim->FramesDropped();
        std::string error;
        const auto start = Clock::now();
        if (!sim->Video(true, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        // Three seconds of frames, or what arrives within a generous bound.
        g_sink->WaitFor(3 * fps, std::chrono::seconds(30));
        sim->Video(false, &error);
        const auto end = Clock::now();
        const auto arrivals = g_sink->Take();
        seconds += std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        delivered += arrivals.size();
        sent += sim->FramesSent() - sentBefore;
        dropped += sim->FramesDropped() - droppedBefore;
        for (const Arrival& a : arrivals) {
            if (a.frame == UINT32_MAX) continue;
            const auto scheduled = start + a.frame * period;
            latencies.push_back(
                std::chrono::duration<double, std::milli>(a.at - scheduled).count());
        }
    }
    scanner.reset();
    g_sink->WaitPnp(++g_pnpEvents, std::chrono::seconds(60));
    state.counters["fps_delivered"] = static_cast<double>(delivered) / seconds;
    state.counters["fps_sent"] = static_cast<double>(sent) / seconds;
    state.counters["dropped_by_sim"] = static_cast<double>(dropped);
    state.counters["latency_median_ms"] = Percentile(latencies, 0.5);
    state.counters["latency_p99_ms"] = Percentile(latencies, 0.99);
}
BENCHMARK(BM_VideoFrames)
    ->Arg(15)
    ->Arg(30)
    ->Arg(60)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The service and Brindle.so in a folder of the machine root; logging of errors only.
bool Install(const fs::path& root) {
    const fs::path bin = root / "svc" / "bin";
    fs::create_directories(bin);
    const fs::path own = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    std::error_code ec;
    fs::copy_file(own / "bin" / "Vellicor", bin / "Vellicor", ec);
    fs::copy_file(own / "bin" / "Brindle.so", bin / "Brindle.so", ec);
    fs::create_directory_symlink(own / "lib", root / "svc" / "lib", ec);
    std::ofstream(bin / "vxlog_config.xml") << R"(<?xml version="1.0"?>
<log_configuration><sinks><sink type="rotating_logger_mt">
<property key="log_path" value="."/><property key="log_level" value="4"/>
<property key="max_file_size" value="102400"/>
</sink></sinks></log_configuration>
)";
    const std::string exe = (bin / "Vellicor").string();
    pid_t pid = -1;
    char flag[] = "-RegServer";
    std::string path = exe;
    char* argv[] = {path.data(), flag, nullptr};
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A client with its session open and every event group registered.
bool StartClient() {
    if (FAILED(CoCreateInstance(CLSID_Vellicor, nullptr, CLSCTX_LOCAL_SERVER, IID_IVellicor,
                                g_client.put_void())))
        return false;
    SAFEARRAY* types = SafeArrayCreateVector(VT_I2, 0, 1);
    static_cast<SHORT*>(types->pvData)[0] = 1;
    LONG status = -1;
    g_client->Open(0, types, 1, &status);
    SafeArrayDestroy(types);
    if (status != 0) return false;
    g_sink = plat::com::make<VideoSink>();
    auto container = g_client.as<IConnectionPointContainer>();
    plat::com::ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    if (!container || FAILED(container->FindConnectionPoint(DIID_IVellicorEvents, point.put())) ||
        FAILED(point->Advise(g_sink.get(), &cookie)))
        return false;
    BSTR in = plat::alloc_bstr(
        u"<inArgs><cmdArgs><arg-int>3</arg-int><arg-int>4,16,32</arg-int></cmdArgs></inArgs>");
    BSTR out = nullptr;
    g_client->ExecCommand(1001, &in, &out, &status);
    SysFreeString(in);
    SysFreeString(out);
    return status == 0;
}

}  // namespace

int main(int argc, char** argv) {
    vxtest::TempRoot root;
    if (!root.made()) return 2;
    signal(SIGPIPE, SIG_IGN);
    FrameNumbers();
    int rc = 1;
    if (Install(root.path()) && SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        RegisterVellicorInterfaces();
        if (StartClient()) {
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            rc = 0;
        }
        LONG status = 0;
        if (g_client) g_client->Close(0, &status);
        g_sink.reset();
        g_client.reset();
        CoUninitialize();
    }
    return rc;
}
