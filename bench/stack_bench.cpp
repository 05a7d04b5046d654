// The whole stack: simulated IBM hand-held scanners in this process put labels on the
// device bus, the real Vellicor program reads them through Quenby.so and client
// processes (this program run again with --client) receive BarcodeEvent. Measured, in
// this order:
// - the service's resident memory once its scanners are attached, with no session open,
//   and with 8 clients listening;
// - the service's CPU time and wake-ups (voluntary and involuntary context switches of
//   all its threads) while it sits idle for 10 s with 4 scanners and 8 clients, with the
//   threads that woke most;
// - the latency from the simulator's send to each client's BarcodeEvent (median, 99th
//   percentile, maximum) at 1,000 barcodes per second spread over 4 scanners, 8 clients;
// - the highest rate (over 4 scanners) at which 8 clients receive every barcode, in
//   order, none later than 500 ms after its send.
// The simulated scanners run at USB full-speed pace, as real ones: each delivers at most
// one input report per millisecond, the interval at which a host controller polls its
// interrupt endpoint. A label here fits in one report, so 4 scanners carry at most about
// 4,000 labels per second; a rate above that measures the devices, not the stack.
// --service-log=<file level>,<debugger level> replaces the service's logging configuration
// by one with these levels (4,4: errors only), to tell the share of its logging.
// A label carries its scanner, its number and the monotonic time of its send; a client
// writes one line per barcode with the time of its arrival. The service runs with the
// logging configuration it ships with and the platform's time scale at 1.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "ibmhid/management.h"
#include "ibmhid/scanner.h"
#include "platform/base.h"
#include "platform/combase.h"
#include "platform/comobject.h"
#include "platform/text.h"
#include "platform/trace.h"
#include "support/temp_root.h"
#include "vellicor_interface.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int g_scanners = 4;  // --scanners=<n>
int g_hold = 0;      // --hold=<s>: the stack stays up this long after the runs
int g_rate = 1000;   // --rate=<n>: barcodes per second of the latency runs
constexpr int kClients = 8;
constexpr auto kBound = 60s;

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// A label: "<scanner>.<number>.<send time in ns>".
std::string Label(int scanner, uint64_t number, int64_t sent) {
    return std::to_string(scanner) + "." + std::to_string(number) + "." + std::to_string(sent);
}

// The BSTR argument of an event, as UTF-8.
std::string XmlOf(const DISPPARAMS* params) {
    for (UINT i = 0; params != nullptr && i < params->cArgs; ++i) {
        const VARIANT& a = params->rgvarg[i];
        if ((a.vt & ~VT_BYREF) != VT_BSTR) continue;
        const BSTR text = (a.vt & VT_BYREF) != 0 ? *a.pbstrVal : a.bstrVal;
        return text != nullptr ? plat::to_utf8(std::u16string_view(text, SysStringLen(text))) : "";
    }
    return {};
}

// The bytes of a datalabel element ("0x31 0x2E ...").
std::string LabelOf(const std::string& xml) {
    const std::size_t from = xml.find("<datalabel>");
    const std::size_t to = xml.find("</datalabel>");
    if (from == std::string::npos || to == std::string::npos || to < from) return {};
    std::string label;
    const char* at = xml.c_str() + from + 11;
    const char* const end = xml.c_str() + to;
    while (at < end) {
        char* next = nullptr;
        const unsigned long byte = std::strtoul(at, &next, 16);
        if (next == at) break;
        label += static_cast<char>(byte);
        at = next;
    }
    return label;
}

// ---- A client process ---------------------------------------------------------------

// Writes "<label> <arrival ns>" per barcode to standard output. The event call only
// notes the line; a thread of the client writes what has gathered, so that the call's
// answer does not wait for the pipe and its reader.
class ArrivalSink final : public plat::com::Object<ArrivalSink, IDispatch> {
public:
    ArrivalSink() : m_writer([this] { Write(); }) {}
    ~ArrivalSink() override {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_one();
        m_writer.join();
    }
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
        if (id != DISPID_BARCODEEVENT) return S_OK;
        const int64_t arrived = Now();
        const std::string label = LabelOf(XmlOf(params));
        plat::trace::mark_at(plat::trace::Point::sink, plat::trace::current(),
                             plat::trace::hash(label.data(), label.size()), arrived);
        bool first = false;
        {
            std::lock_guard lock(m_mutex);
            first = m_lines.empty();
            m_lines += label;
            m_lines += ' ';
            m_lines += std::to_string(arrived);
            m_lines += '\n';
        }
        if (first) m_cv.notify_one();
        return S_OK;
    }

private:
    void Write() {
        std::string lines;
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [&] { return m_stop || !m_lines.empty(); });
            if (m_lines.empty()) return;
            lines.swap(m_lines);
            lock.unlock();
            for (std::size_t done = 0; done < lines.size();) {
                const ssize_t n = ::write(STDOUT_FILENO, lines.data() + done, lines.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            lines.clear();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_lines;  // written by m_writer
    bool m_stop = false;
    std::thread m_writer;  // last: it starts once the rest is made
};

// Sends an ExecCommand; its status.
LONG Exec(IVellicor* client, LONG opcode, const std::u16string& in) {
    BSTR request = plat::alloc_bstr(in.c_str());
    BSTR reply = nullptr;
    LONG status = -1;
    client->ExecCommand(opcode, &request, &reply, &status);
    SysFreeString(request);
    SysFreeString(reply);
    return status;
}

LONG Open(IVellicor* client) {
    SAFEARRAY* types = SafeArrayCreateVector(VT_I2, 0, 1);
    static_cast<SHORT*>(types->pvData)[0] = 1;
    LONG status = -1;
    client->Open(0, types, 1, &status);
    SafeArrayDestroy(types);
    return status;
}

DWORD Advise(IVellicor* client, IDispatch* sink, plat::com::ComPtr<IConnectionPoint>* point) {
    auto container = plat::com::ComPtr<IVellicor>(client).as<IConnectionPointContainer>();
    DWORD cookie = 0;
    if (!container || FAILED(container->FindConnectionPoint(DIID_IVellicorEvents, point->put())) ||
        FAILED((*point)->Advise(sink, &cookie)))
        return 0;
    return cookie;
}

// A client: a session listening to barcodes; "ready" once it is, then until its standard
// input ends.
int RunClient() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
    RegisterVellicorInterfaces();
    plat::com::ComPtr<IVellicor> client;
    if (FAILED(CoCreateInstance(CLSID_Vellicor, nullptr, CLSCTX_LOCAL_SERVER, IID_IVellicor,
                                client.put_void())) ||
        Open(client.get()) != 0)
        return 3;
    auto sink = plat::com::make<ArrivalSink>();
    plat::com::ComPtr<IConnectionPoint> point;
    const DWORD cookie = Advise(client.get(), sink.get(), &point);
    if (cookie == 0 ||
        Exec(client.get(), 1001,
             u"<inArgs><cmdArgs><arg-int>1</arg-int><arg-int>1</arg-int></cmdArgs></inArgs>") != 0)
        return 4;
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, "ready\n", 6);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    point->Unadvise(cookie);
    LONG status = 0;
    client->Close(0, &status);
    client.reset();
    CoUninitialize();
    return 0;
}

// ---- The bench's side -----------------------------------------------------------------

// Counts the PnP events of the bench's own session.
class PnpSink final : public plat::com::Object<PnpSink, IDispatch> {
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
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        if (id != DISPID_PNPEVENT) return S_OK;
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_cv.notify_all();
        return S_OK;
    }
    bool WaitFor(std::size_t n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kBound, [&] { return m_count >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::size_t m_count = 0;
};

struct Arrival {
    int scanner;
    uint64_t number;
    int64_t sent, arrived;
};

// The client processes and a thread that reads their arrivals.
class Clients {
public:
    ~Clients() { Stop(); }

    bool Start(const std::string& self, int n) {
        m_arrivals.resize(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            m_children.push_back(std::make_unique<vxdemo::Child>(
                std::vector<std::string>{self, "--client"}, "/dev/null"));
            if (!m_children.back()->Started() || !WaitReady(*m_children.back())) return false;
        }
        m_reader = std::thread([this] { Read(); });
        return true;
    }
    void Stop() {
        m_stop = true;
        if (m_reader.joinable()) m_reader.join();
        for (auto& c : m_children) c->CloseIn();
        for (auto& c : m_children)
            if (c->Wait(vxdemo::kEndBound) < 0) c->Stop(SIGKILL);
        m_children.clear();
    }
    // Forgets what has arrived.
    void Clear() {
        std::lock_guard lock(m_mutex);
        for (auto& a : m_arrivals) a.clear();
    }
    // Waits until every client has count arrivals, or until none came for `quiet`.
    bool WaitFor(std::size_t count, std::chrono::milliseconds quiet) {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (std::all_of(m_arrivals.begin(), m_arrivals.end(),
                            [&](const auto& a) { return a.size() >= count; }))
                return true;
            const std::size_t seen = m_total;
            if (!m_cv.wait_for(lock, quiet, [&] { return m_total != seen; })) return false;
        }
    }
    std::vector<pid_t> Pids() const {
        std::vector<pid_t> pids;
        for (const auto& c : m_children) pids.push_back(c->Pid());
        return pids;
    }
    std::vector<std::vector<Arrival>> Take() {
        std::lock_guard lock(m_mutex);
        auto taken = m_arrivals;
        for (auto& a : m_arrivals) a.clear();
        return taken;
    }

private:
    static bool WaitReady(vxdemo::Child& child) {
        std::vector<std::string> lines;
        const auto deadline = Clock::now() + kBound;
        while (Clock::now() < deadline) {
            pollfd p{child.Out(), POLLIN, 0};
            if (::poll(&p, 1, 1000) == 1 && !child.ReadLines(&lines)) return false;
            if (std::find(lines.begin(), lines.end(), "ready") != lines.end()) return true;
        }
        return false;
    }
    void Read() {
        std::vector<pollfd> fds;
        for (const auto& c : m_children) fds.push_back({c->Out(), POLLIN, 0});
        while (!m_stop) {
            if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                std::vector<std::string> lines;
                if (!m_children[i]->ReadLines(&lines)) fds[i].fd = -1;
                std::lock_guard lock(m_mutex);
                for (const std::string& line : lines) {
                    Arrival a{};
                    if (std::sscanf(line.c_str(), "%d.%lu.%ld %ld", &a.scanner, &a.number, &a.sent,
                                    &a.arrived) == 4)
                        m_arrivals[i].push_back(a);
                }
                m_total += lines.size();
                m_cv.notify_all();
            }
        }
    }

    std::vector<std::unique_ptr<vxdemo::Child>> m_children;
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::vector<Arrival>> m_arrivals;  // per client
    std::size_t m_total = 0;
};

// What /proc tells of the service.
struct Usage {
    double cpuSeconds = 0;
    uint64_t voluntary = 0, involuntary = 0;
    std::map<std::string, uint64_t> wakeupsByThread;  // by thread name
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

uint64_t StatusField(const std::string& status, const std::string& name) {
    const std::size_t at = status.find("\n" + name + ":");
    return at == std::string::npos
               ? 0
               : std::strtoull(status.c_str() + at + name.size() + 2, nullptr, 10);
}

Usage UsageOf(pid_t pid) {
    Usage u;
    const fs::path proc = "/proc/" + std::to_string(pid);
    const std::string stat = ReadFile(proc / "stat");
    // utime and stime: fields 14 and 15, after the name in parentheses.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    u.cpuSeconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
        const std::string status = ReadFile(task.path() / "status");
        const uint64_t v = StatusField(status, "voluntary_ctxt_switches");
        const uint64_t n = StatusField(status, "nonvoluntary_ctxt_switches");
        u.voluntary += v;
        u.involuntary += n;
        std::string name = ReadFile(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        u.wakeupsByThread[name] += v + n;
    }
    return u;
}

uint64_t ResidentKiB(pid_t pid, const char* field = "VmRSS") {
    return StatusField(ReadFile("/proc/" + std::to_string(pid) + "/status"), field);
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1)))];
}

// The whole stack while the benchmarks run.
struct Stack {
    std::string self;
    pid_t service = -1;
    std::vector<std::unique_ptr<sim::ibm::SimulatedScanner>> scanners;
    std::mutex sendMutex;  // one sender at a time
    Clients clients;
};
Stack* g_stack = nullptr;

// Sends count labels spread evenly over the scanners at rate per second, each scanner in
// turn; false when the simulator refused one.
bool Send(uint64_t count, double rate, uint64_t* firstNumber) {
    std::lock_guard lock(g_stack->sendMutex);
    const auto period = std::chrono::duration<double>(1.0 / rate);
    const auto start = Clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(i)));
        const int scanner = static_cast<int>(i % static_cast<uint64_t>(g_scanners));
        const std::string text = Label(scanner, *firstNumber + i, Now());
        std::string error;
        if (!g_stack->scanners[static_cast<std::size_t>(scanner)]->Scan(
                3, sim::ibm::Bytes(text.begin(), text.end()), &error))
            return false;
    }
    *firstNumber += count;
    return true;
}

uint64_t g_number = 0;

void BM_Idle(benchmark::State& state) {
    Usage before, after;
    for (auto _ : state) {
        before = UsageOf(g_stack->service);
        std::this_thread::sleep_for(10s);  // the measurement is of this idle period
        after = UsageOf(g_stack->service);
        state.SetIterationTime(10);
    }
    state.counters["cpu_ms"] = (after.cpuSeconds - before.cpuSeconds) * 1000;
    state.counters["wakeups"] = static_cast<double>(after.voluntary + after.involuntary -
                                                    before.voluntary - before.involuntary);
    state.counters["voluntary"] = static_cast<double>(after.voluntary - before.voluntary);
    state.counters["involuntary"] = static_cast<double>(after.involuntary - before.involuntary);
    std::vector<std::pair<uint64_t, std::string>> threads;
    for (const auto& [name, count] : after.wakeupsByThread) {
        const auto it = before.wakeupsByThread.find(name);
        const uint64_t was = it == before.wakeupsByThread.end() ? 0 : it->second;
        if (count > was) threads.emplace_back(count - was, name);
    }
    std::sort(threads.rbegin(), threads.rend());
    std::string top;
    for (std::size_t i = 0; i < threads.size() && i < 6; ++i)
        top += (i ? ", " : "") + threads[i].second + " " + std::to_string(threads[i].first);
    state.SetLabel("wake-ups by thread: " + (top.empty() ? std::string("none") : top));
}

// ---- Bare hops ---------------------------------------------------------------------------

// Round trips of one small datagram over a Unix socket pair to an echo on another thread
// or in another process: the floor under each hop of the stack.
class BareEcho {
public:
    explicit BareEcho(bool process) {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, m_fds) != 0) return;
        if (process) {
            m_child = ::fork();
            if (m_child == 0) {
                ::close(m_fds[0]);
                Echo(m_fds[1]);
                ::_exit(0);
            }
        } else {
            m_thread = std::thread([fd = m_fds[1]] { Echo(fd); });
        }
    }
    ~BareEcho() {
        ::shutdown(m_fds[0], SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        if (m_child > 0) ::waitpid(m_child, nullptr, 0);
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    // One round trip, in µs; negative on failure.
    double RoundTrip() {
        char out[16] = "ping", in[16];
        const int64_t start = Now();
        if (::send(m_fds[0], out, sizeof out, 0) < 0 || ::recv(m_fds[0], in, sizeof in, 0) <= 0)
            return -1;
        return static_cast<double>(Now() - start) / 1000.0;
    }

private:
    static void Echo(int fd) {
        char buf[64];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0 || ::send(fd, buf, static_cast<std::size_t>(n), 0) != n) return;
        }
    }
    int m_fds[2] = {-1, -1};
    pid_t m_child = -1;
    std::thread m_thread;
};

struct BareHops {
    double process_rt = 0, thread_rt = 0;  // medians, µs
    // What a barcode crosses: simulator → service and service → client (one process
    // round trip), and four hand-offs between threads of the service (two thread round
    // trips): channel thread → plug-in reader → window → barcode thread → client's thread.
    double Sum() const { return process_rt + 2 * thread_rt; }
};

// Paced as the barcodes of the latency run come, one per millisecond, so that each round
// trip starts from sleeping threads as each hop of the stack does.
BareHops MeasureBareHops() {
    BareEcho process(true), thread(false);
    std::vector<double> p, t;
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::sleep_for(1ms);
        p.push_back(process.RoundTrip());
        std::this_thread::sleep_for(1ms);
        t.push_back(thread.RoundTrip());
    }
    return {Percentile(p, 0.5), Percentile(t, 0.5)};
}

// ---- The path of one barcode ----------------------------------------------------------------

namespace tr = plat::trace;

struct Hop {
    const char* name;
};
constexpr Hop kHops[] = {
    {"Scan() -> simulator's send (device pace)"},
    {"bus: simulator -> host reads the channel"},
    {"channel read -> plug-in reader"},
    {"plug-in: report -> WM_DECODE posted"},
    {"WM_DECODE queue -> window procedure"},
    {"window -> barcode thread"},
    {"barcode thread -> this client's ring"},
    {"ring -> client's event thread"},
    {"event thread -> COM call sent"},
    {"COM call -> client's channel"},
    {"client's channel -> sink"},
};
constexpr std::size_t kHopCount = std::size(kHops);

tr::Header* g_trace = nullptr;
std::string g_breakdown;  // printed after the benchmarks

// The hops of every (barcode, client) whose path the trace holds whole.
std::vector<std::array<double, kHopCount>> TracedPaths(
    const std::vector<std::vector<Arrival>>& arrivals, const std::vector<pid_t>& pids) {
    const uint64_t n = std::min(g_trace->next.load(), g_trace->capacity);
    const tr::Record* records = tr::records(g_trace);
    auto p = [](tr::Point x) { return static_cast<uint32_t>(x); };
    std::map<uint64_t, std::array<int64_t, 3>> reports;  // sim_write, bus_read, plugin_read
    struct LabelTimes {
        int64_t posted = 0, window = 0, bar = 0;
        uint64_t report = 0;
    };
    std::map<uint64_t, LabelTimes> labels;
    std::map<uint64_t, std::vector<std::pair<int64_t, uint64_t>>> pushes;  // event -> ns, label
    std::map<uint64_t, std::vector<int64_t>> takes;                        // event -> ns
    std::map<std::pair<uint32_t, uint32_t>, std::pair<int64_t, uint64_t>> sends;  // -> ns, event
    std::map<std::pair<uint32_t, uint32_t>, int64_t> reads;  // (client pid, call) -> ns
    std::map<std::pair<uint32_t, uint64_t>, std::pair<int64_t, uint32_t>> sinks;  // -> ns, call
    for (uint64_t i = 0; i < n; ++i) {
        const tr::Record& r = records[i];
        const uint32_t point = std::atomic_ref<const uint32_t>(r.point).load();
        auto first = [](int64_t& slot, int64_t ns) {
            if (slot == 0) slot = ns;
        };
        if (point == p(tr::Point::sim_write)) first(reports[r.key][0], r.ns);
        if (point == p(tr::Point::bus_read)) first(reports[r.key][1], r.ns);
        if (point == p(tr::Point::plugin_read)) first(reports[r.key][2], r.ns);
        if (point == p(tr::Point::decode_posted)) {
            first(labels[r.key].posted, r.ns);
            labels[r.key].report = r.aux;
        }
        if (point == p(tr::Point::window_got)) first(labels[r.key].window, r.ns);
        if (point == p(tr::Point::bar_thread)) first(labels[r.key].bar, r.ns);
        if (point == p(tr::Point::ring_push)) pushes[r.key].emplace_back(r.ns, r.aux);
        if (point == p(tr::Point::event_take)) takes[r.key].push_back(r.ns);
        if (point == p(tr::Point::com_send))
            sends[{static_cast<uint32_t>(r.aux >> 32), static_cast<uint32_t>(r.aux)}] = {r.ns,
                                                                                         r.key};
        if (point == p(tr::Point::com_read)) reads[{r.pid, static_cast<uint32_t>(r.key)}] = r.ns;
        if (point == p(tr::Point::sink))
            sinks[{r.pid, r.aux}] = {r.ns, static_cast<uint32_t>(r.key)};
    }
    for (auto& [k, v] : pushes) std::sort(v.begin(), v.end());
    for (auto& [k, v] : takes) std::sort(v.begin(), v.end());
    // The last entry at or before ns.
    auto before = [](const auto& v, int64_t ns, auto key) -> decltype(&v[0]) {
        auto it = std::upper_bound(v.begin(), v.end(), ns,
                                   [&](int64_t t, const auto& e) { return t < key(e); });
        return it == v.begin() ? nullptr : &*(it - 1);
    };
    std::vector<std::array<double, kHopCount>> paths;
    for (std::size_t c = 0; c < arrivals.size() && c < pids.size(); ++c) {
        for (const Arrival& a : arrivals[c]) {
            const std::string text = Label(a.scanner, a.number, a.sent);
            const auto sink =
                sinks.find({static_cast<uint32_t>(pids[c]), tr::hash(text.data(), text.size())});
            if (sink == sinks.end()) continue;
            const auto read = reads.find({static_cast<uint32_t>(pids[c]), sink->second.second});
            const auto send = sends.find({static_cast<uint32_t>(pids[c]), sink->second.second});
            if (read == reads.end() || send == sends.end()) continue;
            const auto taken = takes.find(send->second.second);
            const auto pushed = pushes.find(send->second.second);
            if (taken == takes.end() || pushed == pushes.end()) continue;
            const int64_t* take =
                before(taken->second, send->second.first, [](int64_t t) { return t; });
            if (take == nullptr) continue;
            const auto* push = before(pushed->second, *take, [](const auto& e) { return e.first; });
            if (push == nullptr) continue;
            const auto label = labels.find(push->second);
            if (label == labels.end()) continue;
            const auto report = reports.find(label->second.report);
            if (report == reports.end()) continue;
            const int64_t t[] = {a.sent,
                                 report->second[0],
                                 report->second[1],
                                 report->second[2],
                                 label->second.posted,
                                 label->second.window,
                                 label->second.bar,
                                 push->first,
                                 *take,
                                 send->second.first,
                                 read->second,
                                 sink->second.first};
            std::array<double, kHopCount> hops{};
            bool whole = true;
            for (std::size_t h = 0; h < kHopCount; ++h) {
                whole &= t[h] != 0 && t[h + 1] != 0;
                hops[h] = static_cast<double>(t[h + 1] - t[h]) / 1000.0;
            }
            if (whole) paths.push_back(hops);
        }
    }
    return paths;
}

// Where the median and the 99th percentile of the whole path go.
std::string Breakdown(std::vector<std::array<double, kHopCount>> paths, const BareHops& bare) {
    auto total = [](const std::array<double, kHopCount>& h) {
        double s = 0;
        for (double x : h) s += x;
        return s;
    };
    std::sort(paths.begin(), paths.end(),
              [&](const auto& a, const auto& b) { return total(a) < total(b); });
    char line[256];
    std::string out;
    if (paths.empty()) return "no whole path in the trace\n";
    const std::size_t n = paths.size();
    // The paths around the median (45th to 55th percentile) and from the 99th on.
    const std::size_t mid0 = n * 45 / 100, mid1 = std::max(mid0 + 1, n * 55 / 100);
    const std::size_t tail0 = std::min(n - 1, n * 99 / 100);
    std::snprintf(line, sizeof line,
                  "path of one barcode, %zu paths traced (µs): total median %.1f, p99 %.1f\n", n,
                  total(paths[n / 2]), total(paths[tail0]));
    out += line;
    std::snprintf(line, sizeof line, "  %-44s %9s %9s %12s %12s\n", "hop", "median", "p99",
                  "in median", "in p99 tail");
    out += line;
    for (std::size_t h = 0; h < kHopCount; ++h) {
        std::vector<double> v;
        for (const auto& p : paths) v.push_back(p[h]);
        double mid = 0, tail = 0;
        for (std::size_t i = mid0; i < mid1; ++i) mid += paths[i][h];
        for (std::size_t i = tail0; i < n; ++i) tail += paths[i][h];
        std::snprintf(line, sizeof line, "  %-44s %9.1f %9.1f %12.1f %12.1f\n", kHops[h].name,
                      Percentile(v, 0.5), Percentile(v, 0.99),
                      mid / static_cast<double>(mid1 - mid0),
                      tail / static_cast<double>(n - tail0));
        out += line;
    }
    std::snprintf(line, sizeof line,
                  "bare hops in the same run (µs, median): process round trip %.1f, thread round "
                  "trip %.1f; sum of the hops a barcode crosses %.1f\n",
                  bare.process_rt, bare.thread_rt, bare.Sum());
    out += line;
    return out;
}

// Latency at a rate; with the trace on (second argument 1) the path of each barcode is
// taken apart too.
void BM_Latency(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const bool traced = state.range(1) != 0 && g_trace != nullptr;
    const uint64_t count = static_cast<uint64_t>(rate) * 5;
    std::vector<double> us;
    std::size_t lost = 0;
    std::vector<std::array<double, kHopCount>> paths;
    BareHops bare = MeasureBareHops();
    const Usage before = UsageOf(g_stack->service);
    for (auto _ : state) {
        g_stack->clients.Clear();
        if (traced) {
            g_trace->next.store(0);
            g_trace->on.store(1);
        }
        const auto start = Clock::now();
        if (!Send(count, rate, &g_number)) return state.SkipWithError("the simulator refused");
        g_stack->clients.WaitFor(count, 5s);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (traced) g_trace->on.store(0);
        const auto arrivals = g_stack->clients.Take();
        for (const auto& client : arrivals) {
            lost += count - std::min<std::size_t>(count, client.size());
            for (const Arrival& a : client)
                us.push_back(static_cast<double>(a.arrived - a.sent) / 1000.0);
        }
        if (traced) paths = TracedPaths(arrivals, g_stack->clients.Pids());
    }
    const Usage after = UsageOf(g_stack->service);
    const BareHops bareAfter = MeasureBareHops();
    bare.process_rt = (bare.process_rt + bareAfter.process_rt) / 2;
    bare.thread_rt = (bare.thread_rt + bareAfter.thread_rt) / 2;
    state.counters["median_us"] = Percentile(us, 0.5);
    state.counters["p99_us"] = Percentile(us, 0.99);
    state.counters["max_us"] = us.empty() ? 0 : *std::max_element(us.begin(), us.end());
    state.counters["samples"] = static_cast<double>(us.size());
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["bare_sum_us"] = bare.Sum();
    state.counters["median_per_bare"] = Percentile(us, 0.5) / bare.Sum();
    state.counters["svc_switches_per_barcode"] =
        static_cast<double>(after.voluntary + after.involuntary - before.voluntary -
                            before.involuntary) /
        static_cast<double>(count);
    if (traced) g_breakdown += Breakdown(std::move(paths), bare);
}

// One run at rate for 2 s: whether the scanners took the labels at that rate and every
// client got every barcode, in order per scanner, the last within 500 ms of the send (the
// stack kept up, no backlog grew).
bool Lossless(double rate) {
    const auto count = static_cast<uint64_t>(rate * 2);
    g_stack->clients.Clear();
    const uint64_t first = g_number;
    const int64_t began = Now();
    if (!Send(count, rate, &g_number)) return false;
    const int64_t sent = Now();
    // The scanners take a label only as fast as their links carry it; a rate they did
    // not keep was not offered.
    const double offered = static_cast<double>(count) * 1e9 / static_cast<double>(sent - began);
    const bool kept = offered >= rate * 0.99;
    if (!kept) std::fprintf(stderr, "%.0f/s: the scanners took only %.0f/s\n", rate, offered);
    const bool all = g_stack->clients.WaitFor(count, 3s);
    // Late ones of a lossy run must not reach the next.
    g_stack->clients.WaitFor(SIZE_MAX, 1s);
    const auto lossy = [&](const char* why, std::size_t client, std::size_t got) {
        std::fprintf(stderr, "%.0f/s: client %zu %s (%zu of %lu)\n", rate, client, why, got,
                     static_cast<unsigned long>(count));
        return false;
    };
    std::size_t index = 0;
    for (const auto& client : g_stack->clients.Take()) {
        std::vector<uint64_t> next(static_cast<std::size_t>(g_scanners), 0);
        std::size_t got = 0;
        for (const Arrival& a : client) {
            if (a.number < first) continue;
            if (a.arrived > sent + 500'000'000) return lossy("late by over 500 ms", index, got);
            const uint64_t i = a.number - first;
            if (a.scanner < 0 || a.scanner >= g_scanners ||
                i != next[static_cast<std::size_t>(a.scanner)] * static_cast<uint64_t>(g_scanners) +
                         static_cast<uint64_t>(a.scanner))
                return lossy("missed one", index, got);
            ++next[static_cast<std::size_t>(a.scanner)];
            ++got;
        }
        if (got != count) return lossy("got too few", index, got);
        ++index;
    }
    return all && kept;
}

void BM_Throughput(benchmark::State& state) {
    double best = 0, worst = 0;
    const uint64_t rssBefore = ResidentKiB(g_stack->service);
    const uint64_t anonBefore = ResidentKiB(g_stack->service, "RssAnon");
    for (auto _ : state) {
        const auto start = Clock::now();
        // Doubling from 250 per second until one is lost, then halving the gap.
        double rate = 250;
        while (rate <= 256000 && Lossless(rate)) {
            best = rate;
            rate *= 2;
        }
        worst = rate;
        for (int step = 0; step < 4 && best > 0 && worst - best > best / 16; ++step) {
            const double middle = (best + worst) / 2;
            (Lossless(middle) ? best : worst) = middle;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["lossless_per_s"] = best;
    state.counters["first_lossy_per_s"] = worst;
    // The scanners' links carry one report per millisecond each.
    state.counters["links_per_s"] = 1000.0 * g_scanners;
    state.counters["rss_before_kib"] = static_cast<double>(rssBefore);
    state.counters["rss_after_kib"] = static_cast<double>(ResidentKiB(g_stack->service));
    std::this_thread::sleep_for(3s);
    state.counters["rss_settled_kib"] = static_cast<double>(ResidentKiB(g_stack->service));
    // Of it the heap and other anonymous memory.
    state.counters["anon_before_kib"] = static_cast<double>(anonBefore);
    state.counters["anon_settled_kib"] =
        static_cast<double>(ResidentKiB(g_stack->service, "RssAnon"));
    // Short of the links, the service is the limit: where a barcode's time goes at the
    // highest rate it kept up with shows the next one.
    if (best > 0 && best < 0.99 * 1000.0 * g_scanners && g_trace != nullptr) {
        const auto count = static_cast<uint64_t>(best * 2);
        // The search ended on a lossy rate: its backlog is worked off by a run at the
        // best rate first.
        Lossless(best);
        const BareHops bare = MeasureBareHops();
        g_stack->clients.Clear();
        g_trace->next.store(0);
        g_trace->on.store(1);
        const bool sent = Send(count, best, &g_number);
        g_stack->clients.WaitFor(count, 3s);
        g_trace->on.store(0);
        const auto arrivals = g_stack->clients.Take();
        char head[128];
        std::snprintf(head, sizeof head,
                      "at the highest lossless rate, %.0f/s of the links' %d/s:\n", best,
                      1000 * g_scanners);
        g_breakdown += head;
        g_breakdown += sent ? Breakdown(TracedPaths(arrivals, g_stack->clients.Pids()), bare)
                            : std::string("the simulator refused\n");
    }
}

// The service and Quenby.so in a folder of the machine root, with the logging
// configuration the service ships with, or (levels "<file>,<debugger>") one with these
// levels for its file and its debugger output.
bool Install(const fs::path& root, const std::string& levels) {
    const fs::path bin = root / "svc" / "bin";
    fs::create_directories(bin);
    const fs::path own = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    std::error_code ec;
    for (const char* file : {"Vellicor", "Quenby.so", "vxlog_config.xml"})
        fs::copy_file(own / "bin" / file, bin / file, ec);
    fs::create_directory_symlink(own / "lib", root / "svc" / "lib", ec);
    if (!levels.empty()) {
        const std::size_t comma = levels.find(',');
        fs::remove(bin / "vxlog_config.xml", ec);
        std::ofstream(bin / "vxlog_config.xml")
            << "<?xml version=\"1.0\"?>\n<log_configuration><sinks>\n"
            << "<sink type=\"rotating_logger_mt\"><property key=\"log_path\" value=\"log\"/>"
            << "<property key=\"log_level\" value=\"" << levels.substr(0, comma)
            << "\"/></sink>\n<sink type=\"msvc_sink_mt\"><property key=\"log_level\" value=\""
            << (comma == std::string::npos ? levels : levels.substr(comma + 1))
            << "\"/></sink>\n</sinks></log_configuration>\n";
    }
    const std::string exe = (bin / "Vellicor").string();
    pid_t pid = -1;
    char flag[] = "-RegServer";
    std::string path = exe;
    char* argv[] = {path.data(), flag, nullptr};
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pid_t ServicePid(const fs::path& root) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / "com" / "servers", ec)) {
        const pid_t pid = static_cast<pid_t>(std::atol(e.path().stem().c_str()));
        if (pid > 0 && ::kill(pid, 0) == 0) return pid;
    }
    return -1;
}

int RunStack(int argc, char** argv, const fs::path& root) {
    Stack stack;
    g_stack = &stack;
    stack.self = fs::read_symlink("/proc/self/exe").string();
    // The bench's own session sees the scanners arrive; it holds the service until the end.
    plat::com::ComPtr<IVellicor> keeper;
    if (FAILED(CoCreateInstance(CLSID_Vellicor, nullptr, CLSCTX_LOCAL_SERVER, IID_IVellicor,
                                keeper.put_void())) ||
        Open(keeper.get()) != 0) {
        std::fprintf(stderr, "stack_bench: the service did not start\n");
        return 1;
    }
    auto pnp = plat::com::make<PnpSink>();
    plat::com::ComPtr<IConnectionPoint> point;
    const DWORD cookie = Advise(keeper.get(), pnp.get(), &point);
    if (cookie == 0 ||
        Exec(keeper.get(), 1001,
             u"<inArgs><cmdArgs><arg-int>6</arg-int><arg-int>1,2,4,8,16,32</arg-int></cmdArgs>"
             u"</inArgs>") != 0)
        return 1;
    for (int i = 0; i < g_scanners; ++i) {
        sim::ibm::Identity identity;
        identity.serial = "STACK" + std::to_string(i);
        identity.model = "HH-1000";
        auto node = std::make_shared<sim::ibm::Node>(identity);
        sim::ibm::AddDefaultAttributes(*node);
        stack.scanners.push_back(
            std::make_unique<sim::ibm::SimulatedScanner>(node, sim::ibm::ScannerOptions{}));
    }
    if (!pnp->WaitFor(static_cast<std::size_t>(g_scanners))) {
        std::fprintf(stderr, "stack_bench: the scanners were not announced\n");
        return 1;
    }
    point->Unadvise(cookie);
    LONG status = 0;
    keeper->Close(0, &status);
    stack.service = ServicePid(root);
    if (stack.service <= 0) return 1;

    const uint64_t rss0 = ResidentKiB(stack.service);
    if (!stack.clients.Start(stack.self, kClients)) {
        std::fprintf(stderr, "stack_bench: a client did not start\n");
        return 1;
    }
    const uint64_t rss8 = ResidentKiB(stack.service);
    std::printf(
        "service %d, time scale %g; resident memory: %lu KiB with no session, %lu KiB "
        "with %d clients\n",
        stack.service, plat::time_scale(), rss0, rss8, kClients);
    std::fflush(stdout);

    BENCHMARK(BM_Idle)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
    // The traced run last: the trace's pages it touches count in the service's memory.
    BENCHMARK(BM_Latency)
        ->Args({g_rate, 0})
        ->ArgNames({"rate", "traced"})
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    BENCHMARK(BM_Throughput)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
    BENCHMARK(BM_Latency)
        ->Args({g_rate, 1})
        ->ArgNames({"rate", "traced"})
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("%s", g_breakdown.c_str());
    std::printf(
        "resident memory after the runs, %d clients: %lu KiB (anonymous %lu KiB)\n", kClients,
        ResidentKiB(stack.service),
        StatusField(ReadFile("/proc/" + std::to_string(stack.service) + "/status"), "RssAnon"));
    if (g_hold > 0) {
        std::printf("holding the stack for %d s\n", g_hold);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(g_hold));
    }
    stack.clients.Stop();
    stack.scanners.clear();
    // The local server ends once its last object is gone; the machine root goes after it.
    const int ended = vxdemo::PidFd(stack.service);
    point.reset();
    keeper.reset();
    if (ended >= 0) {
        pollfd p{ended, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count()));
        ::close(ended);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string levels;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--client") == 0) return RunClient();
        if (std::strncmp(argv[i], "--service-log=", 14) == 0) levels = argv[i] + 14;
        if (std::strncmp(argv[i], "--scanners=", 11) == 0)
            g_scanners = std::max(1, std::atoi(argv[i] + 11));
        if (std::strncmp(argv[i], "--hold=", 7) == 0) g_hold = std::max(0, std::atoi(argv[i] + 7));
        if (std::strncmp(argv[i], "--rate=", 7) == 0) g_rate = std::max(1, std::atoi(argv[i] + 7));
    }

    vxtest::TempRoot root;  // the clients and the service inherit it
    if (!root.made()) return 2;
    ::signal(SIGPIPE, SIG_IGN);
    // The trace file every process of the stack records into while a traced run switches
    // it on (about 40 records per barcode and client).
    const std::string trace = (root.path() / "trace").string();
    g_trace = plat::trace::create_file(trace.c_str(), 1u << 20);
    if (g_trace != nullptr) ::setenv("VX_TRACE", trace.c_str(), 1);
    int rc = 1;
    if (Install(root.path(), levels) && SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        RegisterVellicorInterfaces();
        rc = RunStack(argc, argv, root.path());
        CoUninitialize();
    }
    return rc;
}
