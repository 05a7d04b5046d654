// Barcodes through the real service: a test plug-in posts a decode message to the service's
// hidden window and clients in processes of their own receive BarcodeEvent. Measured:
// the time from the post to the arrival in every client (median and 99th percentile
// over all arrivals) with 1 and with 8 clients, and the barcodes per second the service
// delivers to 8 clients when a burst that its rings hold is posted at once.
//
// The program installs the service with the session test plug-in in a machine root of
// its own and runs itself with --client as each client. A client writes the monotonic
// time of each arrival (8 bytes) to its standard output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/combase.h"
#include "platform/comobject.h"
#include "platform/io.h"
#include "platform/pipes.h"
#include "platform/text.h"
#include "vellicor_interface.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds of the steady clock. On Linux that clock is common to all processes of the machine,
// so a time written by a client can be subtracted from one taken here.
int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// ---- A client process -----------------------------------------------------------------

class TimeSink final : public plat::com::Object<TimeSink, IDispatch> {
public:
    // A query for the event interface is answered with the IDispatch pointer, because the events
    // arrive through Invoke.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return Object::QueryInterface(riid == DIID_IVellicorEvents ? IID_IDispatch : riid, ppv);
    }
    HRESULT GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        // Other events are accepted but write nothing: the bench counts barcodes by 8-byte
        // records, so an extra record would be taken for an arrival.
        if (id != DISPID_BARCODEEVENT) return S_OK;
        // The time is taken before the write, so the cost of the pipe does not enter this
        // barcode's latency. Eight bytes are far below the size up to which a pipe write is
        // atomic, so records cannot mix.
        const int64_t t = Now();
        [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, &t, sizeof t);
        return S_OK;
    }
};

// The client's whole life. Exit codes 2 to 6 tell which step failed: COM, the object, the session,
// the sink or the registration. The sink is attached before the events are registered, so no
// barcode can come while nobody listens.
int RunClient() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
    RegisterVellicorInterfaces();
    plat::com::ComPtr<IVellicor> client;
    if (FAILED(CoCreateInstance(CLSID_Vellicor, nullptr, CLSCTX_LOCAL_SERVER, IID_IVellicor,
                                client.put_void())))
        return 3;
    SAFEARRAY* types = SafeArrayCreateVector(VT_I2, 0, 1);
    static_cast<SHORT*>(types->pvData)[0] = 1;
    // Starts as a failure, so a call that returns without filling it in is not taken for success.
    LONG status = -1;
    client->Open(0, types, 1, &status);
    SafeArrayDestroy(types);
    if (status != 0) return 4;
    auto sink = plat::com::make<TimeSink>();
    auto container = client.as<IConnectionPointContainer>();
    plat::com::ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    if (!container || FAILED(container->FindConnectionPoint(DIID_IVellicorEvents, point.put())) ||
        FAILED(point->Advise(sink.get(), &cookie)))
        return 5;
    BSTR in = plat::alloc_bstr(
        u"<inArgs><cmdArgs><arg-int>1</arg-int><arg-int>1</arg-int></cmdArgs></inArgs>");
    BSTR out = nullptr;
    client->ExecCommand(1001, &in, &out, &status);
    SysFreeString(in);
    SysFreeString(out);
    if (status != 0) return 6;
    // A zero in the format of an arrival tells Clients::Start that this client is listening. It is
    // written only after the registration succeeded.
    const int64_t ready = 0;
    [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, &ready, sizeof ready);
    char c;
    // Blocks until the bench closes its end of the pipe; bytes that arrive are ignored. Events
    // come in on other threads meanwhile.
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    point->Unadvise(cookie);
    client->Close(0, &status);
    client.reset();
    CoUninitialize();
    return 0;
}

// ---- The bench's side -------------------------------------------------------------------

struct ClientProcess {
    pid_t pid = -1;
    int in = -1;   // its standard input: closing it ends the client
    int out = -1;  // its arrival times
};

ClientProcess StartClient() {
    int toChild[2], fromChild[2];
    ClientProcess c;
    // Close-on-exec keeps a later client from inheriting the pipe ends of an earlier one. With
    // such a copy open, closing an earlier client's input would not give it end of file and it
    // would never leave its read loop. The copies made by dup2 below lose the flag and stay open
    // in the child.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    char flag[] = "--client";
    char* argv[] = {self.data(), flag, nullptr};
    posix_spawn(&c.pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must not stay open here: as long as this process held the write end of the
    // output, a client that died or never started would give no end of file, and ReadTime would
    // block instead of returning false.
    close(toChild[0]);
    close(fromChild[1]);
    c.in = toChild[1];
    c.out = fromChild[0];
    return c;
}

// Reads one 8-byte record, joining short reads: after 3 bytes it asks for the other 5. End of file
// or an error gives false, and t may then be partly overwritten. There is no time limit, so a
// barcode that never arrives blocks the caller.
bool ReadTime(int fd, int64_t& t) {
    std::size_t done = 0;
    auto* p = reinterpret_cast<char*>(&t);
    while (done < sizeof t) {
        const ssize_t n = read(fd, p + done, sizeof t - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

class Plugin {
public:
    // Waits up to 60 s for the plug-in's pipe to appear. It is called once the service object
    // exists, since the plug-in runs inside the service.
    bool Connect() {
        const std::u16string name = u"\\\\.\\pipe\\vxsession-USBIBMHID";
        if (!WaitNamedPipeW(name.c_str(), 60000)) return false;
        m_pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
        // In message mode one read returns one reply, so replies need no length or end mark.
        DWORD mode = PIPE_READMODE_MESSAGE;
        return m_pipe != INVALID_HANDLE_VALUE &&
               SetNamedPipeHandleState(m_pipe, &mode, nullptr, nullptr);
    }
    void Close() {
        if (m_pipe != INVALID_HANDLE_VALUE) CloseHandle(m_pipe);
        m_pipe = INVALID_HANDLE_VALUE;
    }
    // Sends one command and blocks for its reply, so commands and replies stay paired. A failed
    // read gives the text "error", which main's use of atoi turns into 0.
    std::string operator()(const std::string& command) {
        DWORD n = 0;
        WriteFile(m_pipe, command.data(), static_cast<DWORD>(command.size()), &n, nullptr);
        char reply[256];
        if (!ReadFile(m_pipe, reply, sizeof reply, &n, nullptr)) return "error";
        return std::string(reply, n);
    }

private:
    HANDLE m_pipe = INVALID_HANDLE_VALUE;
};

// The service, kept running by the bench's own client object for the whole run, and its
// plug-in's control pipe.
plat::com::ComPtr<IVellicor> g_keeper;
Plugin g_plugin;

// n client processes with their sessions open and barcodes registered.
struct Clients {
    std::vector<ClientProcess> processes;

    // Starts the clients one after another and waits until each is listening. A client is stored
    // before its ready mark is read, so the destructor also ends one that failed.
    bool Start(int n) {
        for (int i = 0; i < n; ++i) {
            processes.push_back(StartClient());
            int64_t ready = -1;
            if (!ReadTime(processes.back().out, ready) || ready != 0) return false;
        }
        return true;
    }
    // Closing the input ends the client's read loop, and closing the output frees a client blocked
    // on a full pipe. Both come before waitpid, which would otherwise wait for a process that has
    // no reason to end.
    ~Clients() {
        for (ClientProcess& c : processes) {
            close(c.in);
            close(c.out);
            waitpid(c.pid, nullptr, 0);
        }
    }
};

// Takes a copy, so the caller's samples keep their order. p runs from 0 to 1 and the index is
// rounded down: with 2,000 samples and 0.99 it is 0.99 * 1999 = 1979.01, so v[1979]. No samples
// give 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1)));
    return v[at];
}

void BM_BarcodeLatency(benchmark::State& state) {
    Clients clients;
    if (!clients.Start(static_cast<int>(state.range(0)))) {
        state.SkipWithError("a client did not start");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        // Taken before the command is written, so the samples include the trip over the control
        // pipe to the plug-in.
        const int64_t posted = Now();
        g_plugin("decode 0x11 3 414243 0241424303");
        int64_t last = posted;
        // The next barcode is posted only after all clients have this one, so none queues behind
        // another. Reading the clients in turn does not distort the samples, as the arrival times
        // were taken in the clients.
        for (ClientProcess& c : clients.processes) {
            int64_t arrived = 0;
            if (!ReadTime(c.out, arrived)) {
                state.SkipWithError("a client went away");
                return;
            }
            samples.push_back(static_cast<double>(arrived - posted) / 1000.0);
            last = std::max(last, arrived);
        }
        // The iteration lasts until the slowest client has the barcode, while the samples hold the
        // clients' single times.
        state.SetIterationTime(static_cast<double>(last - posted) / 1e9);
    }
    state.counters["median_us"] = Percentile(samples, 0.5);
    state.counters["p99_us"] = Percentile(samples, 0.99);
}
BENCHMARK(BM_BarcodeLatency)
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

// A burst of barcodes that the clients' rings hold (fewer than 4,999), all delivered.
void BM_BarcodeThroughput(benchmark::State& state) {
    constexpr int kBurst = 4000;
    Clients clients;
    if (!clients.Start(static_cast<int>(state.range(0)))) {
        state.SkipWithError("a client did not start");
        return;
    }
    int64_t delivered = 0;
    for (auto _ : state) {
        const int64_t start = Now();
        g_plugin("burst 0x11 " + std::to_string(kBurst));
        int64_t last = start;
        // While one client is read, the others' arrivals gather in their pipes: 4,000 records of 8
        // bytes are 32,000 bytes, below the 65,536 a Linux pipe holds by default. A much larger
        // burst could fill a pipe and stall that client's sink.
        for (ClientProcess& c : clients.processes) {
            for (int i = 0; i < kBurst; ++i) {
                int64_t arrived = 0;
                if (!ReadTime(c.out, arrived)) {
                    state.SkipWithError("a client went away");
                    return;
                }
                last = std::max(last, arrived);
            }
            delivered += kBurst;
        }
        state.SetIterationTime(static_cast<double>(last - start) / 1e9);
    }
    // Turns the sum over all clients back into barcodes per client: 5 bursts of 4,000 to 8 clients
    // add up to 160,000, and divided by 8 give 20,000.
    const auto each = static_cast<int64_t>(clients.processes.size());
    state.SetItemsProcessed(delivered / each);
    state.counters["barcodes_per_s_to_each"] =
        benchmark::Counter(static_cast<double>(delivered / each), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BarcodeThroughput)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The service and the plug-in in a folder of the machine root; logging of errors only.
bool Install(const fs::path& root) {
    const fs::path bin = root / "svc" / "bin";
    fs::create_directories(bin);
    // The folder above the one that holds this program; its bin and lib are the source of the
    // installation.
    const fs::path own = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    std::error_code ec;
    // Copy errors are only noted in ec. A missing service program shows below, when it cannot be
    // spawned.
    fs::copy_file(own / "bin" / "Vellicor", bin / "Vellicor", ec);
    fs::copy_file(SESSION_PLUGIN_IBMHID, bin / fs::path(SESSION_PLUGIN_IBMHID).filename(), ec);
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
    // Registration counts only when the program ended by itself with code 0; an end by a signal is
    // a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before anything else: a client must use the machine root it inherits and not make
    // one of its own.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--client") == 0) return RunClient();

    std::string root = (fs::temp_directory_path() / "vxsessionbench.XXXXXX").string();
    if (!mkdtemp(root.data())) return 2;
    // Set before the first spawn, because the registration and the clients get the root through
    // the environment.
    setenv("PLATFORM_ROOT", root.c_str(), 1);
    // An ignored signal stays ignored across exec, so the clients inherit this. One that writes a
    // late arrival to a pipe already closed gets an error and can still close its session.
    signal(SIGPIPE, SIG_IGN);
    int rc = 1;
    if (Install(root) && SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        RegisterVellicorInterfaces();
        if (SUCCEEDED(CoCreateInstance(CLSID_Vellicor, nullptr, CLSCTX_LOCAL_SERVER, IID_IVellicor,
                                       g_keeper.put_void())) &&
            g_plugin.Connect()) {
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            rc = 0;
        }
        // Asked while the pipe and the service are still there; after the keeper's release the
        // service may already be gone.
        const std::string pid = g_plugin("pid");
        g_plugin.Close();
        g_keeper.reset();
        CoUninitialize();
        // The local server ends once the last object is gone; its folder goes after it.
        const int server = std::atoi(pid.c_str());
        // The service need not be a child of this process, so waitpid would not do; a pidfd
        // becomes readable when its process ends. If the process is already gone or no pid came
        // back, fd is negative and the wait is skipped.
        const int fd = server > 0 ? static_cast<int>(syscall(SYS_pidfd_open, server, 0)) : -1;
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            // Waits at most 60 s; the folder is removed after that in either case.
            poll(&p, 1, 60000);
            close(fd);
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return rc;
}
