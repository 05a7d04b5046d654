// End-to-end tests of client sessions: the real Vellicor program, copied into a folder of
// the test's machine root with the test's plug-ins beside it, started by the first
// client's CoCreateInstance; the test process is a client through COM, other clients are
// child processes (this program in a role, or vxclient).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base.h"
#include "platform/combase.h"
#include "platform/comobject.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/pipes.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "support/child_process.h"
#include "vellicor_interface.h"

namespace sesstest {

namespace fs = std::filesystem;
using plat::com::ComPtr;

constexpr auto kBound = std::chrono::seconds(60);
constexpr DWORD kBoundMs = 60000;

// Scanner ids the test plug-ins' start-up scanners get (plug-ins load in name order).
constexpr int kCorded = 1;     // USBIBMHID 0x11, management data
constexpr int kCradle = 2;     // USBIBMHID 0x12, with two cordless scanners
constexpr int kCordless1 = 3;  // below the cradle
constexpr int kCordless2 = 4;
constexpr int kNoManagement = 5;  // USBIBMHID 0x13
constexpr int kMerak = 6;         // MERAK 0x21

// ---- Texts ------------------------------------------------------------------------------

inline BSTR Bstr(std::string_view text) {
    return plat::alloc_bstr(plat::to_utf16(text));
}

inline std::string Text(BSTR text) {
    return plat::to_utf8(plat::bstr_view(text));
}

// A request with a scanner id and command arguments, e.g. Request(1, "<arg-int>43</arg-int>").
inline std::string Request(int scanner, const std::string& args = {}) {
    return "<inArgs><scannerID>" + std::to_string(scanner) + "</scannerID><cmdArgs>" + args +
           "</cmdArgs></inArgs>";
}

// ---- Documents ----------------------------------------------------------------------------

// The text between <tag> and </tag>; empty when there is none.
inline std::string Element(const std::string& xml, const std::string& tag) {
    const std::size_t start = xml.find("<" + tag + ">");
    const std::size_t end = xml.find("</" + tag + ">", start);
    if (start == std::string::npos || end == std::string::npos) return {};
    return xml.substr(start + tag.size() + 2, end - start - tag.size() - 2);
}

// The texts of every <tag> element, in order.
inline std::vector<std::string> Elements(const std::string& xml, const std::string& tag) {
    std::vector<std::string> out;
    const std::regex pattern("<" + tag + ">([^<]*)</" + tag + ">");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), pattern);
         it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

// A decode's bytes as the barcode event writes them: "0x41 0x00 0x42".
inline std::string HexLabel(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "%s0x%02X", out.empty() ? "" : " ", c);
        out += byte;
    }
    return out;
}

// ---- The plug-ins' control pipe ----------------------------------------------------------

class PluginControl {
public:
    // Connects to the control pipe of the plug-in named name.
    explicit PluginControl(const std::string& name) {
        const std::u16string pipe = u"\\\\.\\pipe\\vxsession-" + plat::to_utf16(name);
        if (!WaitNamedPipeW(pipe.c_str(), kBoundMs)) return;
        m_hPipe = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
        if (m_hPipe == INVALID_HANDLE_VALUE) return;
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(m_hPipe, &mode, nullptr, nullptr);
    }
    ~PluginControl() {
        if (m_hPipe != INVALID_HANDLE_VALUE) CloseHandle(m_hPipe);
    }
    PluginControl(const PluginControl&) = delete;
    PluginControl& operator=(const PluginControl&) = delete;

    bool Connected() const { return m_hPipe != INVALID_HANDLE_VALUE; }

    // Sends one command and returns the plug-in's reply.
    std::string operator()(const std::string& command) {
        DWORD done = 0;
        if (!WriteFile(m_hPipe, command.data(), static_cast<DWORD>(command.size()), &done, nullptr))
            return "error write";
        std::string reply(64 * 1024, '\0');
        if (!ReadFile(m_hPipe, reply.data(), static_cast<DWORD>(reply.size()), &done, nullptr))
            return "error read";
        reply.resize(done);
        return reply;
    }

    // The SendCommand calls since the last look, one line each (see the plug-in).
    std::vector<std::string> Calls() {
        std::vector<std::string> lines;
        std::istringstream in((*this)("calls"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line != "none") lines.push_back(line);
        return lines;
    }

    // Live GlobalAlloc blocks in the service's process.
    long LiveBlocks() { return std::stol((*this)("stats")); }

private:
    HANDLE m_hPipe = INVALID_HANDLE_VALUE;
};

// ---- Events ---------------------------------------------------------------------------

struct Event {
    DISPID id = 0;
    LONG type = 0;     // the first argument (eventType, status, notificationType)
    LONG size = -1;    // binary data: the array's element count
    LONG lbound = -1;  // binary data: the array's lower bound
    LONG data = 0;     // IOEvent: its data
    LONG format = -1;  // ImageEvent, BinaryDataEvent: the format argument
    std::string xml;   // the document
    std::vector<uint8_t> bytes;
};

// A sink of _IVellicorEvents that records every event. It can be held (each call waits
// until released) or made to fail.
class EventSink final : public plat::com::Object<EventSink, IDispatch> {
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
        const VellicorEventDesc* desc = FindVellicorEvent(id);
        if (desc == nullptr || params == nullptr || params->cArgs != desc->argCount)
            return DISP_E_BADPARAMCOUNT;
        Event e;
        e.id = id;
        for (UINT i = 0; i < desc->argCount; ++i) {
            const VARIANT& a = params->rgvarg[desc->argCount - 1 - i];
            VARIANT v;
            VariantInit(&v);
            if (i == 0) {
                if (SUCCEEDED(VariantChangeType(&v, &a, 0, VT_I4))) e.type = v.lVal;
            } else if ((a.vt & ~VT_BYREF) == VT_BSTR) {
                e.xml = Text((a.vt & VT_BYREF) != 0 ? *a.pbstrVal : a.bstrVal);
                if ((a.vt & VT_BYREF) != 0 && RewritesText()) {
                    // The text is [in, out]: the caller gets this one back for its own.
                    SysFreeString(*a.pbstrVal);
                    *a.pbstrVal = SysAllocString(u"rewritten by the sink");
                }
            } else if ((a.vt & ~VT_BYREF) == VT_VARIANT || (a.vt & VT_ARRAY) != 0) {
                const VARIANT* d = (a.vt & VT_BYREF) != 0 ? a.pvarVal : &a;
                if (d != nullptr && (d->vt & VT_ARRAY) != 0 && d->parray != nullptr) {
                    e.size = static_cast<LONG>(d->parray->rgsabound[0].cElements);
                    e.lbound = d->parray->rgsabound[0].lLbound;
                    const auto* p = static_cast<const uint8_t*>(d->parray->pvData);
                    if (p != nullptr) e.bytes.assign(p, p + e.size);
                } else {
                    e.size = 0;
                }
            } else if (id == DISPID_IOEVENT) {
                if (SUCCEEDED(VariantChangeType(&v, &a, 0, VT_I4))) e.data = v.lVal;
            } else if (i == 2 && (a.vt == VT_I2 || a.vt == VT_I4)) {
                if (SUCCEEDED(VariantChangeType(&v, &a, 0, VT_I4))) e.format = v.lVal;
            }
        }
        std::unique_lock lock(m_mutex);
        ++m_entered;
        m_cv.notify_all();
        // A slow client: each call takes this long (the time is what is simulated).
        if (m_slowBy.count() > 0) {
            const auto slowBy = m_slowBy;
            lock.unlock();
            std::this_thread::sleep_for(slowBy);
            lock.lock();
        }
        m_cv.wait_for(lock, kBound, [&] { return !m_held; });
        if (id != DISPID_IOEVENT || m_recordProbes) m_events.push_back(std::move(e));
        m_cv.notify_all();
        return m_failId == 0 || m_failId == id ? m_failWith : S_OK;
    }

    void Hold() {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void Unhold() {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_cv.notify_all();
    }
    // Each call takes at least this long from now on (0: as fast as it can).
    void SlowBy(std::chrono::milliseconds time) {
        std::lock_guard lock(m_mutex);
        m_slowBy = time;
    }
    // Answers calls of event id (0: every event) with hr.
    void FailWith(HRESULT hr, DISPID id = 0) {
        std::lock_guard lock(m_mutex);
        m_failWith = hr;
        m_failId = id;
    }
    // Each call replaces the text it was given by reference with a text of its own.
    void RewriteText(bool on) {
        std::lock_guard lock(m_mutex);
        m_rewrite = on;
    }
    void RecordProbes(bool on) {
        std::lock_guard lock(m_mutex);
        m_recordProbes = on;
    }
    // Calls that entered the sink so far (probes included).
    int Entered() {
        std::lock_guard lock(m_mutex);
        return m_entered;
    }
    // Waits (bounded) until calls have entered the sink count times.
    bool WaitEntered(int count) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kBound, [&] { return m_entered >= count; });
    }
    // Waits (bounded) until events that pass the test number at least count. Each event is
    // tested once, so that a wait over a long history does not hold up the calls.
    bool WaitFor(std::size_t count, const std::function<bool(const Event&)>& test = {}) {
        std::unique_lock lock(m_mutex);
        std::size_t tested = 0;
        std::size_t passed = 0;
        return m_cv.wait_for(lock, kBound, [&] {
            if (tested > m_events.size()) tested = passed = 0;  // cleared meanwhile
            for (; tested < m_events.size(); ++tested) passed += !test || test(m_events[tested]);
            return passed >= count;
        });
    }
    // Waits (bounded) until an event passes the test, trying the latest events first.
    bool WaitForRecent(const std::function<bool(const Event&)>& test) {
        std::unique_lock lock(m_mutex);
        std::size_t tested = m_events.size();
        for (std::size_t i = tested; i-- > 0;)
            if (test(m_events[i])) return true;
        return m_cv.wait_for(lock, kBound, [&] {
            if (tested > m_events.size()) tested = 0;
            for (; tested < m_events.size(); ++tested)
                if (test(m_events[tested])) return true;
            return false;
        });
    }
    // The events that pass the test so far.
    std::size_t CountOf(const std::function<bool(const Event&)>& test) {
        std::lock_guard lock(m_mutex);
        return Count(test);
    }
    std::vector<Event> Events(DISPID id = 0) {
        std::lock_guard lock(m_mutex);
        std::vector<Event> out;
        for (const Event& e : m_events) {
            if (id == 0 || e.id == id) out.push_back(e);
        }
        return out;
    }
    // The events from the one at index from on (of every id), in order.
    std::vector<Event> EventsFrom(std::size_t from) {
        std::lock_guard lock(m_mutex);
        if (from >= m_events.size()) return {};
        return std::vector<Event>(m_events.begin() + static_cast<std::ptrdiff_t>(from),
                                  m_events.end());
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    bool RewritesText() {
        std::lock_guard lock(m_mutex);
        return m_rewrite;
    }
    std::size_t Count(const std::function<bool(const Event&)>& test) const {
        std::size_t n = 0;
        for (const Event& e : m_events)
            if (!test || test(e)) ++n;
        return n;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
    int m_entered = 0;
    bool m_held = false;
    std::chrono::milliseconds m_slowBy{0};
    bool m_recordProbes = false;
    bool m_rewrite = false;
    HRESULT m_failWith = S_OK;
    DISPID m_failId = 0;
};

// Advises sink to the client's events; the cookie, 0 on failure.
inline DWORD Advise(IVellicor* client, IDispatch* sink) {
    auto container = ComPtr<IVellicor>(client).as<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    if (!container || FAILED(container->FindConnectionPoint(DIID_IVellicorEvents, point.put())) ||
        FAILED(point->Advise(sink, &cookie)))
        return 0;
    return cookie;
}

// ---- Calls ------------------------------------------------------------------------------------

struct Result {
    HRESULT hr = E_FAIL;
    LONG status = -1;
    std::string xml;
};

inline Result OpenWith(IVellicor* client, const std::vector<SHORT>& types, SHORT length,
                       LONG appHandle = 0, VARTYPE vt = VT_I2) {
    SAFEARRAY* array = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(types.size()));
    void* data = nullptr;
    if (array != nullptr && SUCCEEDED(SafeArrayAccessData(array, &data))) {
        for (std::size_t i = 0; i < types.size(); ++i) {
            if (vt == VT_I2) {
                static_cast<SHORT*>(data)[i] = types[i];
            } else {
                static_cast<LONG*>(data)[i] = types[i];
            }
        }
        SafeArrayUnaccessData(array);
    }
    Result r;
    r.hr = client->Open(appHandle, array, length, &r.status);
    SafeArrayDestroy(array);
    return r;
}

inline Result Open(IVellicor* client, const std::vector<SHORT>& types = {1}) {
    return OpenWith(client, types, static_cast<SHORT>(types.size()));
}

inline Result Exec(IVellicor* client, LONG opcode, const std::string& in) {
    BSTR text = Bstr(in);
    BSTR out = nullptr;
    Result r;
    r.hr = client->ExecCommand(opcode, &text, &out, &r.status);
    r.xml = Text(out);
    SysFreeString(text);
    SysFreeString(out);
    return r;
}

inline Result ExecAsync(IVellicor* client, LONG opcode, const std::string& in) {
    BSTR text = Bstr(in);
    Result r;
    r.hr = client->ExecCommandAsync(opcode, &text, &r.status);
    SysFreeString(text);
    return r;
}

// REGISTER_FOR_EVENTS with the given groups.
inline Result Register(IVellicor* client, const std::vector<int>& groups) {
    std::string list;
    for (int g : groups) list += (list.empty() ? "" : ",") + std::to_string(g);
    return Exec(client, 1001,
                "<inArgs><cmdArgs><arg-int>" + std::to_string(groups.size()) +
                    "</arg-int><arg-int>" + list + "</arg-int></cmdArgs></inArgs>");
}

struct Scanners {
    HRESULT hr = E_FAIL;
    LONG status = -1;
    SHORT count = -1;
    std::vector<LONG> ids;
    std::string xml;
};

inline Scanners GetScanners(IVellicor* client, ULONG room = 255, VARTYPE vt = VT_I4) {
    SAFEARRAY* array = SafeArrayCreateVector(vt, 0, room);
    Scanners s;
    BSTR xml = nullptr;
    s.hr = client->GetScanners(&s.count, array, &xml, &s.status);
    s.xml = Text(xml);
    SysFreeString(xml);
    if (array != nullptr && vt == VT_I4 && s.count > 0) {
        const auto* data = static_cast<const LONG*>(array->pvData);
        s.ids.assign(data, data + s.count);
    }
    SafeArrayDestroy(array);
    return s;
}

// ---- The service ------------------------------------------------------------------------

// Waits (bounded) for a process to end; true when it did.
// Waits until no process holds the service's single-instance guard: the kernel lets go
// of an ended process's hold a moment after the process has ended (tens of milliseconds
// after a SIGKILL), and until then the next "Vellicor -RegServer" finds another Vellicor.
// Called once the case's service has ended; false when the guard is still held after
// the bound, and then end() is called (to end whatever holds it) before the wait goes on.
inline bool WaitServiceGuardFree(const std::function<void()>& end,
                                 std::chrono::milliseconds bound = kBound) {
    const std::filesystem::path guard = plat::machine_root() / "kernel" / "objects" / "Vellicor";
    const int fd = ::open(guard.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // never made, or its last holder removed it
    // flock has no bound of its own: it blocks in a thread, taken and let go at once.
    std::promise<void> taken;
    std::future<void> free = taken.get_future();
    std::thread waiter([fd, &taken] {
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        ::flock(fd, LOCK_UN);
        taken.set_value();
    });
    const bool inBound = free.wait_for(bound) == std::future_status::ready;
    if (!inBound) end();
    waiter.join();
    ::close(fd);
    return inBound;
}

inline bool WaitProcessEnd(pid_t pid, std::chrono::milliseconds bound = kBound) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return true;  // gone already
    pollfd p{fd, POLLIN, 0};
    const bool ended = poll(&p, 1, static_cast<int>(bound.count())) == 1;
    close(fd);
    return ended;
}

// The fixture: installs the program and the plug-ins, and ends with the service gone.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This process's own time scale is read once, here: a PLATFORM_TIME_SCALE that a
        // test sets later reaches only the service it starts.
        static_cast<void>(plat::time_scale());
        const char* binDir = std::getenv("VX_BIN_DIR");
        ASSERT_NE(binDir, nullptr);
        // A folder per test, should one process run several.
        static int installs = 0;
        const fs::path base = plat::machine_path("svc" + std::to_string(++installs));
        m_bin = base / "bin";
        fs::create_directories(m_bin);
        fs::copy_file(fs::path(binDir) / "Vellicor", m_bin / "Vellicor");
        fs::create_directory_symlink(fs::canonical(fs::path(binDir) / ".." / "lib"), base / "lib");
        for (const std::string& plugin : Plugins())
            fs::copy_file(plugin, m_bin / fs::path(plugin).filename());
        std::ofstream(m_bin / "vxlog_config.xml") << LogConfig();
        const vxtest::Output registered =
            vxtest::run(vxtest::program((m_bin / "Vellicor").string(), {"-RegServer"}));
        ASSERT_EQ(registered.code, 0) << registered.out;
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        RegisterVellicorInterfaces();
        // The registry is the process's: a case starts from the service's defaults, not
        // from what an earlier case set.
        ASSERT_NO_FATAL_FAILURE(DisableUnsolicitedEvents());
    }

    void TearDown() override {
        EndService();
        CoUninitialize();
        if (HasFailure()) PrintServiceLog();
        // The case's copy of the program and its plug-ins goes with it: a binary of many
        // cases would otherwise keep one per case until it ends.
        std::error_code error;
        fs::remove_all(m_bin.parent_path(), error);
    }

    // For a case that failed: the service's warnings and errors, then its last lines.
    void PrintServiceLog() const {
        constexpr std::size_t kMostFlagged = 200;
        constexpr std::size_t kLast = 40;
        const std::vector<std::string> lines = Log();
        std::fprintf(stderr, "The service's log holds %zu lines. Its warnings and errors:\n",
                     lines.size());
        std::size_t flagged = 0;
        for (const std::string& line : lines) {
            if (line.rfind("warning|", 0) != 0 && line.rfind("error|", 0) != 0 &&
                line.rfind("critical|", 0) != 0)
                continue;
            if (++flagged > kMostFlagged) break;
            std::fprintf(stderr, "  %s\n", line.c_str());
        }
        std::fprintf(stderr, "Its last lines:\n");
        for (std::size_t i = lines.size() > kLast ? lines.size() - kLast : 0; i < lines.size(); ++i)
            std::fprintf(stderr, "  %s\n", lines[i].c_str());
    }

    // Releases every client; the local server ends once its last object is gone. Its
    // log is complete then.
    void EndService() {
        m_clients.clear();
        m_controls.clear();
        if (m_pid != 0) {
            EXPECT_TRUE(WaitProcessEnd(m_pid)) << "the service did not end";
            if (!WaitProcessEnd(m_pid, std::chrono::milliseconds(0))) kill(m_pid, SIGKILL);
        } else if (const pid_t started = ServicePid(); started != 0) {
            // Started, but no client of this test reached it (an activation that failed):
            // nothing would end it.
            kill(started, SIGKILL);
            WaitProcessEnd(started);
        }
        m_pid = 0;
        EXPECT_TRUE(WaitServiceGuardFree([this] {
            for (pid_t left = RunningServicePid(); left != 0; left = RunningServicePid()) {
                kill(left, SIGKILL);
                WaitProcessEnd(left);
            }
        })) << "a service of the case still runs";
    }

    // The plug-ins installed beside the program: SERVICE_PLUGINS, paths separated by ':'.
    virtual std::vector<std::string> Plugins() const {
        std::vector<std::string> plugins;
        std::istringstream list(SERVICE_PLUGINS);
        for (std::string plugin; std::getline(list, plugin, ':');)
            if (!plugin.empty()) plugins.push_back(plugin);
        return plugins;
    }
    // The service's process id, once the first client has started it.
    virtual pid_t ServicePid() { return RunningServicePid(); }

    // The service's logging: every line at info level and above, in one file.
    virtual std::string LogConfig() const {
        return R"(<?xml version="1.0"?>
<log_configuration>
  <sinks>
    <sink type="rotating_logger_mt">
      <property key="log_path" value="."/>
      <property key="log_pattern" value="%l|%v"/>
      <property key="max_file_size" value="1048576"/>
      <property key="log_level" value="2"/>
    </sink>
  </sinks>
</log_configuration>
)";
    }

    // A new client object (the first starts the service).
    IVellicor* NewClient() {
        ComPtr<IVellicor> client;
        const HRESULT hr = CoCreateInstance(CLSID_Vellicor, nullptr, CLSCTX_LOCAL_SERVER,
                                            IID_IVellicor, client.put_void());
        EXPECT_EQ(hr, S_OK);
        if (FAILED(hr)) return nullptr;
        if (m_pid == 0) m_pid = ServicePid();
        m_clients.push_back(client);
        return client.get();
    }
    // A client with an open session for types.
    IVellicor* OpenClient(const std::vector<SHORT>& types = {1}) {
        IVellicor* client = NewClient();
        if (client != nullptr) {
            EXPECT_EQ(Open(client, types).status, 0);
        }
        return client;
    }
    // Opens two clients of a service whose waits pass ten times faster (its start-up still
    // fits its bounds when the machine is loaded) and runs whileHeld with the second while a
    // command of the first (2011 to the corded scanner) holds the command lock; gives that
    // command's result.
    Result WithTheCommandLockHeld(const std::function<void(IVellicor* other)>& whileHeld) {
        setenv("PLATFORM_TIME_SCALE", "0.1", 1);
        IVellicor* holder = OpenClient();
        IVellicor* other = OpenClient();
        unsetenv("PLATFORM_TIME_SCALE");
        EXPECT_EQ(Plugin()("hold 2011"), "ok");
        Result held;
        std::thread command([&] { held = Exec(holder, 2011, Request(kCorded)); });
        if (Plugin()("wait-held") == "ok")
            whileHeld(other);
        else
            ADD_FAILURE() << "the command never reached the plug-in";
        EXPECT_EQ(Plugin()("release"), "ok");
        command.join();
        return held;
    }
    void DropClient(IVellicor* client) {
        for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
            if (it->get() == client) {
                m_clients.erase(it);
                return;
            }
        }
    }

    // A simulated scanner of another process (vxsim with args), on the bus when this
    // returns; null when it did not start.
    // With withLog, what the device logs comes to the test's reads too.
    std::unique_ptr<vxtest::Child> StartSim(std::vector<std::string> args,
                                            bool withLog = false) const {
        vxtest::Spawn spawn = vxtest::program(Exe("vxsim"), std::move(args));
        spawn.pipe_in = spawn.pipe_out = true;
        spawn.pipe_err = withLog;
        auto sim = std::make_unique<vxtest::Child>(spawn);
        if (!sim->started() || !sim->read_until("ready", kBound)) return nullptr;
        return sim;
    }

    // Makes the service ask its scanners for events (read when it starts).
    static void EnableUnsolicitedEvents() {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor",
                                  0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const DWORD on = 1;
        EXPECT_EQ(RegSetValueExW(key, u"USEvents", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on),
                                 sizeof on),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // Leaves the service's events at their default (off).
    static void DisableUnsolicitedEvents() {
        HKEY key = nullptr;
        const LSTATUS opened =
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor", 0,
                          KEY_ALL_ACCESS, &key);
        if (opened == ERROR_FILE_NOT_FOUND) return;
        ASSERT_EQ(opened, ERROR_SUCCESS);
        const LSTATUS deleted = RegDeleteValueW(key, u"USEvents");
        RegCloseKey(key);
        EXPECT_TRUE(deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) << deleted;
    }

    // The process running this test's program; 0 when there is none.
    pid_t RunningServicePid() const {
        std::error_code error;
        const fs::path program = fs::canonical(m_bin / "Vellicor", error);
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code gone;
            if (fs::read_symlink(entry.path() / "exe", gone) == program)
                return static_cast<pid_t>(std::stoi(name));
        }
        return 0;
    }

    PluginControl& Plugin(const std::string& name = "USBIBMHID") {
        auto& control = m_controls[name];
        if (!control) control = std::make_unique<PluginControl>(name);
        EXPECT_TRUE(control->Connected()) << name;
        return *control;
    }

    // The lines of the service's log ("level|text"); complete after EndService().
    std::vector<std::string> Log() const {
        std::vector<std::string> lines;
        std::ifstream in(m_bin / "Vellicor.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::size_t LogCount(const std::string& line) const {
        std::size_t n = 0;
        for (const std::string& l : Log()) n += l == line;
        return n;
    }

    std::string Exe(const char* name) const {
        return (fs::path(std::getenv("VX_BIN_DIR")) / name).string();
    }

    fs::path m_bin;
    pid_t m_pid = 0;
    std::vector<ComPtr<IVellicor>> m_clients;
    std::map<std::string, std::unique_ptr<PluginControl>> m_controls;
};

}  // namespace sesstest
