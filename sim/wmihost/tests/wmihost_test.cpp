// The WMI host across processes: vxwmihost with the test provider module serves the
// classes of Wexley.mof; this process (and vxwmi, and child roles of this program) are
// its clients through IWbemLocator.
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/combase.h"
#include "platform/comutil.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using plat::com::ComPtr;

// Upper limit of the waits on other processes and on events. A wait ends as soon as its text or
// event arrives, so the length costs time only when something has failed.
constexpr auto kBound = std::chrono::milliseconds(60000);
// Class name, then both key properties in a fixed order. The tests compare it letter for letter
// with __RELPATH and with what vxwmi prints, so the order of the keys and the quoting matter.
constexpr const char* kFirst = R"(Tessel_BarcodeScanner.PartNumber="HH-1000",SerialNumber="VX-1")";

// Without VX_BIN_DIR the result is empty, and Bin() / "vxwmi" is then the bare relative name
// "vxwmi".
fs::path Bin() {
    const char* dir = std::getenv("VX_BIN_DIR");
    return dir ? fs::path(dir) : fs::path();
}

// The fixture's host and the second host of ASecondHostIsRefusedAndTheFirstServesOn start from
// this same command line, so the second differs from the first only in coming later.
vxtest::Spawn HostSpawn() {
    vxtest::Spawn s =
        vxtest::program((Bin() / "vxwmihost").string(),
                        {"--module", TEST_PROVIDER, "--mof", (Bin() / "Wexley.mof").string()});
    // SetUp waits for "ready" in this output, and several tests look in it for what the provider
    // and the host said.
    s.pipe_out = s.pipe_err = true;
    return s;
}

// Gives a property as text so that expectations can be plain strings. A failed Get and a type not
// handled below both give "none", while a property without a value gives "NULL", so the two cannot
// be confused.
std::string Text(IWbemClassObject* o, const char16_t* name) {
    VARIANT v;
    // VariantClear below also runs after a failed Get, so the variant needs a defined type from
    // the start.
    VariantInit(&v);
    std::string text = "none";
    if (SUCCEEDED(o->Get(name, 0, &v, nullptr, nullptr))) {
        if (v.vt == VT_BSTR) text = plat::to_utf8(plat::bstr_view(v.bstrVal));
        if (v.vt == VT_I4) text = std::to_string(v.lVal);
        // A byte is promoted to int here, so a volume of 7 gives "7" and not the character with
        // code 7.
        if (v.vt == VT_UI1) text = std::to_string(v.bVal);
        if (v.vt == VT_NULL) text = "NULL";
    }
    // Frees the BSTR that Get handed over. The count of live strings in the first test would not
    // return to its start value without this.
    VariantClear(&v);
    return text;
}

// Connects to the host's root\cimv2 at an impersonation level.
HRESULT Connect(ComPtr<IWbemServices>& services, DWORD level = RPC_C_IMP_LEVEL_IMPERSONATE) {
    ComPtr<IWbemLocator> locator;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWbemLocator, locator.put_void());
    if (SUCCEEDED(hr))
        hr = locator->ConnectServer(_bstr_t(u"root\\cimv2"), nullptr, nullptr, nullptr, 0, nullptr,
                                    nullptr, services.put());
    // The level belongs to this proxy, not to the process, so one test can hold a connection at a
    // lower level beside the fixture's own. If this step fails, services is already set although
    // the result is an error.
    if (SUCCEEDED(hr))
        hr = CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                               RPC_C_AUTHN_LEVEL_CALL, level, nullptr, EOAC_NONE);
    return hr;
}

// Builds the in-parameters from the class: class definition, then the method's signature, then an
// instance of the signature with param set to value. With a null param no instance is made, value
// is ignored and the method is called with null in-parameters. The first failing step ends the
// call with its error.
HRESULT CallMethod(IWbemServices* services, const char* path, const char16_t* method,
                   const char16_t* param, LONG value, ComPtr<IWbemClassObject>& out) {
    ComPtr<IWbemClassObject> cls, signature, in;
    HRESULT hr =
        services->GetObject(_bstr_t(u"Tessel_BarcodeScanner"), 0, nullptr, cls.put(), nullptr);
    if (SUCCEEDED(hr)) hr = cls->GetMethod(method, 0, signature.put(), nullptr);
    if (SUCCEEDED(hr) && param) {
        hr = signature->SpawnInstance(0, in.put());
        VARIANT v;
        // Type and value are both set by hand, and a VT_I4 owns no memory, so neither VariantInit
        // nor VariantClear is needed.
        v.vt = VT_I4;
        v.lVal = value;
        if (SUCCEEDED(hr)) hr = in->Put(param, 0, &v, 0);
    }
    if (FAILED(hr)) return hr;
    return services->ExecMethod(_bstr_t(path), _bstr_t(method), 0, nullptr, in.get(), out.put(),
                                nullptr);
}

// Counts what a query delivers.
class CountingSink final : public plat::com::Object<CountingSink, IWbemObjectSink> {
public:
    // Only the number is kept, never the objects, so no reference has to be taken on them.
    HRESULT Indicate(LONG count, IWbemClassObject**) override {
        indicated += count;
        return WBEM_S_NO_ERROR;
    }
    HRESULT SetStatus(LONG, HRESULT result, BSTR, IWbemClassObject*) override {
        // The result is stored before the count goes up, so a thread that sees the new count also
        // sees its result.
        status = result;
        ++statuses;
        return WBEM_S_NO_ERROR;
    }
    // Atomic because the calls can arrive on a thread other than the one that reads the counts.
    std::atomic<long> indicated{0}, statuses{0};
    std::atomic<HRESULT> status{S_OK};

private:
    // The object lives by its reference count. The private destructor keeps a test from deleting
    // it or putting it on the stack, and the base is a friend so that it can still destroy it.
    friend class plat::com::Object<CountingSink, IWbemObjectSink>;
    ~CountingSink() override = default;
};

// Gives each test a host process of its own and a connection at impersonate level, so a changed
// property or a stopped host does not reach the next test through a running host. A test that ends
// the host itself does so through StopHost, which TearDown then takes into account.
class WmiHost : public ::testing::Test {
protected:
    void SetUp() override {
        // In the multithreaded apartment, sink calls can come in on other threads while the test
        // thread blocks, and no message loop is needed.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        host = std::make_unique<vxtest::Child>(HostSpawn());
        ASSERT_TRUE(host->started());
        // Connecting comes only after "ready", since before that there may be no host to answer.
        ASSERT_TRUE(host->read_until("ready", kBound)) << host->read_all(kBound);
        ASSERT_EQ(Connect(services), S_OK);
    }
    void TearDown() override {
        // The proxy has to go before CoUninitialize, because an interface must not be released
        // after COM has been shut down on the thread. It also goes before the host stops.
        services = nullptr;
        // The host is null when SetUp failed early, and stopped is set when the test has already
        // ended the host.
        if (host && host->started() && !stopped) StopHost();
        CoUninitialize();
    }
    // SIGTERM; the host's exit code and what it said.
    std::pair<int, std::string> StopHost() {
        // Set before the signal so that TearDown does not signal the same pid a second time, after
        // the process has been waited for.
        stopped = true;
        ::kill(host->pid(), SIGTERM);
        // The output is read before the exit is waited for: a host blocked on a full pipe would
        // never reach its end.
        std::string said = host->read_all(kBound);
        return {host->wait(kBound), said};
    }
    vxtest::Output Vxwmi(std::vector<std::string> args) {
        return vxtest::run(vxtest::program((Bin() / "vxwmi").string(), std::move(args)));
    }

    std::unique_ptr<vxtest::Child> host;
    ComPtr<IWbemServices> services;
    bool stopped = false;
};

// Follows one property through both directions: read from the enumeration, changed in a local
// object, written to the host, then read back by a new GetObject. Afterwards it checks that the
// strings of the calls made after the enumeration were freed.
TEST_F(WmiHost, EnumeratesGetsAndPutsInstancesOfAnotherProcess) {
    ComPtr<IEnumWbemClassObject> items;
    ASSERT_EQ(
        services->CreateInstanceEnum(_bstr_t(u"Tessel_BarcodeScanner"), 0, nullptr, items.put()),
        S_OK);
    IWbemClassObject* objects[3] = {};
    ULONG n = 0;
    // Three are asked for and two exist, so Next fills two, sets n to 2 and reports the end with
    // WBEM_S_FALSE instead of S_OK.
    EXPECT_EQ(items->Next(WBEM_INFINITE, 3, objects, &n), WBEM_S_FALSE);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(Text(objects[0], u"__RELPATH"), kFirst);
    EXPECT_EQ(Text(objects[0], u"BeeperVolume"), "1");
    EXPECT_EQ(Text(objects[1], u"SerialNumber"), "VX-2");
    EXPECT_EQ(Text(objects[1], u"FirmwareVersion"), "NULL");
    // Next hands over one reference for each object in raw pointers, so they are released by hand.
    // An object left over would keep its strings alive.
    for (ULONG i = 0; i < n; ++i) objects[i]->Release();
    // Released before the starting count is taken, so that nothing the enumerator holds is freed
    // later and shifts the comparison.
    items = nullptr;
    // From here on the class is known to this process; what crosses is counted.
    const auto strings = plat::bstr_stats().live;

    ComPtr<IWbemClassObject> one;
    ASSERT_EQ(services->GetObject(_bstr_t(kFirst), 0, nullptr, one.put(), nullptr), S_OK);
    EXPECT_EQ(Text(one.get(), u"Status"), "OK");
    VARIANT v;
    // BeeperVolume takes a byte. The same Put with VT_I4 is refused, as the next test shows.
    v.vt = VT_UI1;
    v.bVal = 7;
    ASSERT_EQ(one->Put(u"BeeperVolume", 0, &v, 0), S_OK);
    // Put changed only the object in this process; this call carries the change to the provider.
    // The value is then checked on a newly fetched object, since the local one would show 7 in any
    // case.
    ASSERT_EQ(services->PutInstance(one.get(), 0, nullptr, nullptr), S_OK);
    ComPtr<IWbemClassObject> again;
    ASSERT_EQ(services->GetObject(_bstr_t(kFirst), 0, nullptr, again.put(), nullptr), S_OK);
    EXPECT_EQ(Text(again.get(), u"BeeperVolume"), "7");
    // Both objects own strings, so they must be gone before the count is compared.
    one = again = nullptr;
    // Every text that crossed is freed. The channel's thread frees the texts of the host's
    // last sink call just after the call returned, which may be after our call woke.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // On success the loop ends as soon as the counts agree. After ten seconds it gives up, and the
    // check that follows reports both numbers.
    while (plat::bstr_stats().live != strings && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(plat::bstr_stats().live, strings);
}

TEST_F(WmiHost, BadPathsClassesMethodsAndTypesGetTheirErrors) {
    struct Case {
        const char* path;
        HRESULT expected;
    };
    // Each path fails at a later stage than the one before it: the first has an unclosed quote and
    // cannot be parsed, the second parses but names no known class, the third names a known class
    // but no existing instance.
    const Case cases[] = {
        {R"(Tessel_BarcodeScanner.PartNumber="HH-1000)", WBEM_E_INVALID_OBJECT_PATH},
        {R"(Nonesuch.Key="1")", WBEM_E_INVALID_CLASS},
        {R"(Tessel_BarcodeScanner.PartNumber="XX",SerialNumber="0")", WBEM_E_NOT_FOUND},
    };
    for (const Case& c : cases) {
        ComPtr<IWbemClassObject> o;
        EXPECT_EQ(services->GetObject(_bstr_t(c.path), 0, nullptr, o.put(), nullptr), c.expected)
            << c.path;
        // A failed call must leave the out pointer null, so that a caller has nothing to release.
        EXPECT_EQ(o.get(), nullptr);
    }
    ComPtr<IWbemClassObject> out;
    EXPECT_EQ(services->ExecMethod(_bstr_t(kFirst), _bstr_t(u"Explode"), 0, nullptr, nullptr,
                                   out.put(), nullptr),
              WBEM_E_INVALID_METHOD);
    ComPtr<IWbemClassObject> one;
    ASSERT_EQ(services->GetObject(_bstr_t(kFirst), 0, nullptr, one.put(), nullptr), S_OK);
    VARIANT wrong;
    wrong.vt = VT_I4;
    wrong.lVal = 3;
    // The type is checked by the local object at Put, so the error comes without any PutInstance.
    EXPECT_EQ(one->Put(u"BeeperVolume", 0, &wrong, 0), WBEM_E_TYPE_MISMATCH);
}

// The test provider returns the code it was given and also prints it. The 42 in ReturnValue shows
// that both directions work, and "beep 42" in the host's output shows that the call ran in the
// host process.
TEST_F(WmiHost, MethodInParametersReachTheProviderAndOutParametersComeBack) {
    ComPtr<IWbemClassObject> out;
    ASSERT_EQ(CallMethod(services.get(), kFirst, u"ControlBeeperLED", u"beeperLEDCode", 42, out),
              S_OK);
    ASSERT_TRUE(out);
    EXPECT_EQ(Text(out.get(), u"ReturnValue"), "42");
    EXPECT_TRUE(host->read_until("beep 42", kBound));
}

// The test provider raises one discovery event on ScanDisable and firmware events of types 1, 3
// and 11 on UpdateFirmware. The test uses these methods as triggers and checks which query hears
// what.
TEST_F(WmiHost, EventsOfBothClassesReachSubscribersAcrossProcesses) {
    ComPtr<IEnumWbemClassObject> discovery;
    ASSERT_EQ(services->ExecNotificationQuery(
                  _bstr_t(u"WQL"), _bstr_t(u"SELECT * FROM WexleyDiscoveryEvent"),
                  WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, discovery.put()),
              S_OK);
    ComPtr<IEnumWbemClassObject> firmware;
    // This query differs in form from the first one: lower-case keywords and no flags. Both forms
    // must be accepted.
    ASSERT_EQ(services->ExecNotificationQuery(_bstr_t(u"WQL"),
                                              _bstr_t(u"select * from WexleyFirmwareUpdateEvent"),
                                              0, nullptr, firmware.put()),
              S_OK);
    ComPtr<IWbemClassObject> out;
    // Both queries are open before anything is triggered, so each event has a query to go to.
    ASSERT_EQ(CallMethod(services.get(), kFirst, u"ScanDisable", nullptr, 0, out), S_OK);
    ASSERT_EQ(CallMethod(services.get(), kFirst, u"UpdateFirmware", nullptr, 0, out), S_OK);

    IWbemClassObject* e = nullptr;
    ULONG n = 0;
    ASSERT_EQ(discovery->Next(static_cast<LONG>(kBound.count()), 1, &e, &n), S_OK);
    EXPECT_EQ(Text(e, u"__CLASS"), "WexleyDiscoveryEvent");
    EXPECT_EQ(Text(e, u"PartNumber"), "HH-1000");
    EXPECT_EQ(Text(e, u"Status"), "0");
    e->Release();
    // The order is checked too: each Next takes one event, and they must come as 1, then 3, then
    // 11.
    for (const char* type : {"1", "3", "11"}) {
        ASSERT_EQ(firmware->Next(static_cast<LONG>(kBound.count()), 1, &e, &n), S_OK);
        EXPECT_EQ(Text(e, u"Type"), type);
        EXPECT_EQ(Text(e, u"SerialNumber"), "VX-1");
        e->Release();
    }
    // Only its own class reaches a query.
    EXPECT_EQ(discovery->Next(0, 1, &e, &n), WBEM_S_TIMEDOUT);
    EXPECT_EQ(n, 0u);
    // A cancelled query hears nothing more: the event that reaches a query made after the
    // cancellation does not reach it.
    auto cancelled = plat::com::make<CountingSink>();
    ASSERT_EQ(services->ExecNotificationQueryAsync(_bstr_t(u"WQL"),
                                                   _bstr_t(u"SELECT * FROM WexleyDiscoveryEvent"),
                                                   0, nullptr, cancelled.get()),
              S_OK);
    // The sink pointer identifies the query to cancel. Once it is cancelled nothing is registered
    // under that sink, so the second call gets WBEM_E_NOT_FOUND.
    ASSERT_EQ(services->CancelAsyncCall(cancelled.get()), S_OK);
    EXPECT_EQ(services->CancelAsyncCall(cancelled.get()), WBEM_E_NOT_FOUND);
    ASSERT_EQ(CallMethod(services.get(), kFirst, u"ScanDisable", nullptr, 0, out), S_OK);
    // The event's arrival here is the signal to look at the cancelled sink, which saves a sleep of
    // guessed length.
    ASSERT_EQ(discovery->Next(static_cast<LONG>(kBound.count()), 1, &e, &n), S_OK);
    e->Release();
    EXPECT_EQ(cancelled->indicated.load(), 0);
    // Cancelling does not send a closing SetStatus either.
    EXPECT_EQ(cancelled->statuses.load(), 0);
    // A condition is not evaluated here, so it is refused rather than ignored.
    ComPtr<IEnumWbemClassObject> filtered;
    EXPECT_EQ(services->ExecNotificationQuery(
                  _bstr_t(u"WQL"), _bstr_t(u"SELECT * FROM WexleyDiscoveryEvent WHERE Status = 1"),
                  0, nullptr, filtered.put()),
              WBEM_E_NOT_SUPPORTED);
}

TEST_F(WmiHost, AClientBelowImpersonateIsRefusedWhereTheProviderChecks) {
    ComPtr<IWbemServices> low;
    // Connecting succeeds at the lower level; the refusal comes only with the calls whose provider
    // checks the level.
    ASSERT_EQ(Connect(low, RPC_C_IMP_LEVEL_IDENTIFY), S_OK);
    ComPtr<IWbemClassObject> o;
    EXPECT_EQ(low->GetObject(_bstr_t(kFirst), 0, nullptr, o.put(), nullptr), WBEM_E_ACCESS_DENIED);
    ComPtr<IEnumWbemClassObject> events;
    EXPECT_EQ(
        low->ExecNotificationQuery(_bstr_t(u"WQL"), _bstr_t(u"SELECT * FROM WexleyDiscoveryEvent"),
                                   0, nullptr, events.put()),
        WBEM_E_ACCESS_DENIED);
    // Enumeration does not check the level.
    ComPtr<IEnumWbemClassObject> items;
    EXPECT_EQ(low->CreateInstanceEnum(_bstr_t(u"Tessel_BarcodeScanner"), 0, nullptr, items.put()),
              S_OK);
    // The level is the client's, call by call.
    EXPECT_EQ(services->GetObject(_bstr_t(kFirst), 0, nullptr, o.put(), nullptr), S_OK);
}

// A client that calls the blocking method and waits; killed by the test.
VX_CHILD_ROLE(BlockedCaller) {
    // This runs in a process of its own, so it needs its own COM initialisation and connection;
    // nothing of the fixture is available here.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ComPtr<IWbemServices> services;
    ASSERT_EQ(Connect(services), S_OK);
    ComPtr<IEnumWbemClassObject> events;
    // The subscription is there so that the host has one to drop when this process is killed.
    ASSERT_EQ(services->ExecNotificationQuery(_bstr_t(u"WQL"),
                                              _bstr_t(u"SELECT * FROM WexleyDiscoveryEvent"), 0,
                                              nullptr, events.put()),
              S_OK);
    ComPtr<IWbemClassObject> out;
    // The result is not looked at, because the test kills this process while the call is still
    // blocked.
    CallMethod(services.get(), kFirst, u"RebootDevice", nullptr, 0, out);
}

TEST_F(WmiHost, AClientDyingMidCallLeavesTheHostServingAndStoppingCleanly) {
    // Named events, so that the provider in the host process can reach them. Both are manual-reset
    // and start unset: once set they stay set, so it does not matter whether the waiting side
    // arrives before or after. They must exist before the child makes its call.
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, u"WmiTestRebootEntered");
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, u"WmiTestRebootRelease");
    ASSERT_TRUE(entered && release);
    {
        vxtest::Child caller(vxtest::child("BlockedCaller"));
        ASSERT_TRUE(caller.started());
        // Only when this event is set is the call known to be inside the provider. Killing the
        // child earlier could hit it before the call and would test nothing.
        ASSERT_EQ(WaitForSingleObject(entered, static_cast<DWORD>(kBound.count())), WAIT_OBJECT_0);
        caller.kill();
    }
    // The provider's call finishes after its client is gone; its results go nowhere.
    SetEvent(release);
    EXPECT_TRUE(host->read_until("reboot released", kBound));
    // The dead client's subscription is gone: an event is delivered to the living only.
    ComPtr<IEnumWbemClassObject> events;
    ASSERT_EQ(services->ExecNotificationQuery(_bstr_t(u"WQL"),
                                              _bstr_t(u"SELECT * FROM WexleyDiscoveryEvent"), 0,
                                              nullptr, events.put()),
              S_OK);
    ComPtr<IWbemClassObject> out;
    // Raises an event after the client's death, so delivery has to cope with the subscription that
    // died with it.
    ASSERT_EQ(CallMethod(services.get(), kFirst, u"ScanDisable", nullptr, 0, out), S_OK);
    IWbemClassObject* e = nullptr;
    ULONG n = 0;
    ASSERT_EQ(events->Next(static_cast<LONG>(kBound.count()), 1, &e, &n), S_OK);
    e->Release();
    // Here the query and the connection are released before the host stops. The stop with both
    // still open is covered by the next test.
    events = nullptr;
    services = nullptr;
    auto [code, said] = StopHost();
    EXPECT_EQ(code, 0) << said;
    CloseHandle(entered);
    CloseHandle(release);
}

// Stops the host while two clients still wait on it, one in another process and one here, and
// checks both sides: the host's own shutdown messages and the error each client receives.
TEST_F(WmiHost, SigtermEndsQueriesJoinsProviderThreadsAndUnloads) {
    // A watcher through vxwmi and a query of this process are running when the host stops.
    vxtest::Spawn spawn =
        vxtest::program((Bin() / "vxwmi").string(), {"watch", "WexleyFirmwareUpdateEvent"});
    spawn.pipe_out = spawn.pipe_err = true;
    vxtest::Child watcher(spawn);
    // Without this wait the host could be stopped before the watcher has subscribed.
    ASSERT_TRUE(watcher.read_until("watching", kBound));
    ComPtr<IEnumWbemClassObject> events;
    ASSERT_EQ(services->ExecNotificationQuery(_bstr_t(u"WQL"),
                                              _bstr_t(u"SELECT * FROM WexleyDiscoveryEvent"), 0,
                                              nullptr, events.put()),
              S_OK);

    auto [code, said] = StopHost();
    EXPECT_EQ(code, 0) << said;
    // Each message is searched for on its own, so the test requires that all of them appear but
    // not in which order.
    for (const char* line : {"stopping", "instance provider released", "discovery thread joined",
                             "firmware thread joined", "module unloaded", "stopped"})
        EXPECT_NE(said.find(line), std::string::npos) << line << " in:\n" << said;

    // The queries end with the host's stop.
    IWbemClassObject* e = nullptr;
    ULONG n = 0;
    // The end of the query reaches a waiting reader as the return value of Next, well before the
    // time-out given here.
    EXPECT_EQ(events->Next(static_cast<LONG>(kBound.count()), 1, &e, &n), WBEM_E_SHUTTING_DOWN);
    const std::string watched = watcher.read_all(kBound);
    // Ended by the host, the watch counts as failed and exits with 1; a watch that has received
    // its count exits with 0.
    EXPECT_EQ(watcher.wait(kBound), 1);
    EXPECT_NE(watched.find("error: WBEM_E_SHUTTING_DOWN (0x80041033)"), std::string::npos)
        << watched;
}

TEST_F(WmiHost, ASecondHostIsRefusedAndTheFirstServesOn) {
    const vxtest::Output second = vxtest::run(HostSpawn());
    // The host's exit codes tell the causes apart: 4 for a host that is already running, and 3 in
    // the next test for a module that cannot be loaded.
    EXPECT_EQ(second.code, 4);
    EXPECT_NE(second.out.find("another WMI host is running"), std::string::npos) << second.out;
    ComPtr<IWbemClassObject> one;
    // Uses the connection opened before the second host was started, so that connection must have
    // survived the attempt.
    EXPECT_EQ(services->GetObject(_bstr_t(kFirst), 0, nullptr, one.put(), nullptr), S_OK);
}

TEST_F(WmiHost, AHostOfAWrongModuleSaysSoAndARefusedUserIsToldItIsRefused) {
    // A module that is not there is the module's fault (3), not its classes'.
    const vxtest::Output wrong = vxtest::run(
        vxtest::program((Bin() / "vxwmihost").string(),
                        {"--module", (plat::machine_root() / "no-such-module.so").string()}));
    EXPECT_EQ(wrong.code, 3) << wrong.out;
    EXPECT_NE(wrong.out.find("cannot load"), std::string::npos) << wrong.out;

    // A user outside the service group hears that it is refused, as from vxclient.
    if (::geteuid() != 0) GTEST_SKIP() << "needs the administrator, to run another user";
    // Others need search permission on the machine root to get as far as the host. Otherwise the
    // file system could stop this user first, and the message checked below would not appear.
    std::filesystem::permissions(plat::machine_root(), std::filesystem::perms(0755));
    // Group 1 and no supplementary groups: membership is decided by group, so the user must not
    // carry the service group along in any form.
    const vxtest::Output refused = vxtest::run(vxtest::program(
        "/usr/bin/setpriv", {"--reuid=65534", "--regid=1", "--clear-groups",
                             (Bin() / "vxwmi").string(), "list", "Tessel_BarcodeScanner"}));
    // Exit code 5 keeps a refused user apart from a missing host, which gives 3, and from an error
    // of the request itself, which gives 1.
    EXPECT_EQ(refused.code, 5) << refused.out;
    EXPECT_NE(refused.out.find("vxwmi: the WMI host refused this user: only members of the group"),
              std::string::npos)
        << refused.out;
}

// Drives the command-line client through its commands and checks exit code and text, since scripts
// depend on both. The last part stops the host, so anything that needs it has to come earlier.
TEST_F(WmiHost, VxwmiListsGetsSetsCallsAndNamesErrors) {
    vxtest::Output o = Vxwmi({"list", "Tessel_BarcodeScanner"});
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_NE(o.out.find(std::string(kFirst) + "\n  PartNumber = \"HH-1000\""), std::string::npos)
        << o.out;
    // The first scanner starts with a volume of 1, so a 2 shows that the list goes on to the
    // second one.
    EXPECT_NE(o.out.find("  BeeperVolume = 2"), std::string::npos) << o.out;

    // Numbers are decimal.
    o = Vxwmi({"set", kFirst, "BeeperVolume=19"});
    EXPECT_EQ(o.code, 0) << o.out;
    // A new vxwmi process reads the value back, so it must have been kept on the host's side.
    o = Vxwmi({"get", kFirst});
    EXPECT_EQ(o.code, 0) << o.out;
    // Read as hexadecimal, 19 would come back as 25.
    EXPECT_NE(o.out.find("  BeeperVolume = 19\n"), std::string::npos) << o.out;

    o = Vxwmi({"call", kFirst, "ControlBeeperLED", "beeperLEDCode=5"});
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_EQ(o.out, "ReturnValue = 5\n");
    // A path with its server and namespace names the same instance.
    for (const std::string prefix : {R"(\\.\root\cimv2:)", "//./root/cimv2:"}) {
        // The beeper code differs from the 5 used before, so a correct answer must come from this
        // call.
        o = Vxwmi({"call", prefix + kFirst, "ControlBeeperLED", "beeperLEDCode=6"});
        EXPECT_EQ(o.code, 0) << prefix << ": " << o.out;
        EXPECT_EQ(o.out, "ReturnValue = 6\n") << prefix;
    }

    struct Case {
        std::vector<std::string> args;
        int code;
        const char* said;
    };
    // Exit code 1 means that the command was understood but failed, and 2 that the command line
    // itself was wrong. The volume 300 is a valid number but exceeds the 255 a byte can hold,
    // hence the type mismatch. The path that ends after its namespace names no object at all.
    const Case cases[] = {
        {{"get", "Tessel_BarcodeScanner.PartNumber="},
         1,
         "error: WBEM_E_INVALID_OBJECT_PATH (0x8004103A)"},
        {{"list", "Nonesuch"}, 1, "error: WBEM_E_INVALID_CLASS (0x80041010)"},
        {{"call", kFirst, "Explode"}, 1, "error: WBEM_E_INVALID_METHOD (0x8004102E)"},
        {{"call", R"(\\.\root\cimv2:)", "ControlBeeperLED"},
         1,
         "error: WBEM_E_INVALID_OBJECT_PATH (0x8004103A)"},
        {{"set", kFirst, "BeeperVolume=300"}, 1, "error: WBEM_E_TYPE_MISMATCH (0x80041005)"},
        {{"set", kFirst, "Nonesuch=1"}, 1, "error: no property Nonesuch\n"},
        {{"set", kFirst, "BeeperVolume"}, 1, "error: \"BeeperVolume\" is no Name=value\n"},
        {{"set", kFirst, "=9"}, 1, "error: \"=9\" is no Name=value\n"},
        {{"--impersonation", "identify", "get", kFirst},
         1,
         "error: WBEM_E_ACCESS_DENIED (0x80041003)"},
        {{"frobnicate"}, 2, "Usage: vxwmi"},
        // An option whose value is missing is named, whatever comes before it.
        {{"watch", "WexleyDiscoveryEvent", "--timeout"}, 2, "vxwmi: --timeout needs a value"},
        {{"list", "Tessel_BarcodeScanner", "--count"}, 2, "vxwmi: --count needs a value"},
        {{"get", kFirst, "--namespace"}, 2, "vxwmi: --namespace needs a value"},
    };
    for (const Case& c : cases) {
        o = Vxwmi(c.args);
        EXPECT_EQ(o.code, c.code) << c.args[0] << ": " << o.out;
        EXPECT_NE(o.out.find(c.said), std::string::npos) << o.out;
    }
    // A time-out of any length waits: 536870912 s is 2^32 times 125 ms.
    vxtest::Spawn spawn = vxtest::program(
        (Bin() / "vxwmi").string(),
        {"watch", "WexleyDiscoveryEvent", "--count", "1", "--timeout", "536870912"});
    spawn.pipe_out = spawn.pipe_err = true;
    vxtest::Child watcher(spawn);
    ASSERT_TRUE(watcher.read_until("watching", kBound));
    ComPtr<IWbemClassObject> out;
    // Kept in 32 bits, the 536870912000 ms of this time-out would wrap to exactly 0, and the watch
    // would have ended before this event.
    ASSERT_EQ(CallMethod(services.get(), kFirst, u"ScanDisable", nullptr, 0, out), S_OK);
    const std::string seen = watcher.read_all(kBound);
    EXPECT_EQ(watcher.wait(kBound), 0) << seen;
    EXPECT_NE(seen.find("WexleyDiscoveryEvent "), std::string::npos) << seen;
    // Without a count, each event reaches the reader of its output as it comes, while the
    // watch goes on.
    {
        vxtest::Spawn open =
            vxtest::program((Bin() / "vxwmi").string(), {"watch", "WexleyDiscoveryEvent"});
        open.pipe_out = open.pipe_err = true;
        vxtest::Child ongoing(open);
        ASSERT_TRUE(ongoing.read_until("watching", kBound));
        ASSERT_EQ(CallMethod(services.get(), kFirst, u"ScanDisable", nullptr, 0, out), S_OK);
        EXPECT_TRUE(ongoing.read_until("WexleyDiscoveryEvent ", kBound)) << ongoing.seen();
        // Without a count the watch would run on, so it is killed once its event has been seen.
        ongoing.kill();
    }

    // Without a host there is nobody to ask.
    services = nullptr;
    // StopHost also marks the host as stopped, so TearDown leaves it alone.
    auto [code, said] = StopHost();
    EXPECT_EQ(code, 0) << said;
    o = Vxwmi({"list", "Tessel_BarcodeScanner"});
    EXPECT_EQ(o.code, 3) << o.out;
    EXPECT_NE(o.out.find("no WMI host is running"), std::string::npos) << o.out;
}

}  // namespace

// Puts each prefix before the same instance path and tries it three ways: get and call through
// vxwmi, and a class path through this process's own connection. The three must agree on whether
// the path is served, and if not, for which reason.
TEST_F(WmiHost, APathOfAnotherMachineOrNamespaceIsRefused) {
    WCHAR self[MAX_COMPUTERNAME_LENGTH + 1];
    // On input n is the size of the buffer with its terminator; on return it is the length without
    // it, so the view built from n ends before the null.
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(self, &n));
    const std::string name = plat::to_utf8(std::u16string_view(self, n));
    // Machine names are compared without regard to case. The real name and its lower-case form
    // both go into the table so that this is covered.
    std::string lower = name;
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An empty expected text marks a path that must work.
    const std::string served;
    const std::string far = "error: RPC_S_SERVER_UNAVAILABLE (0x800706BA)";
    const std::string other = "error: WBEM_E_INVALID_NAMESPACE (0x8004100E)";
    // said is a reference to one of the three strings above and not a copy, because the HRESULT
    // expected further down is chosen by comparing its address with that of far.
    struct Case {
        std::string prefix;
        const std::string& said;  // empty: served
    };
    // The machine is judged before the namespace: \\farhost\root\other gives the unreachable
    // server and not the bad namespace. Names must match as a whole, so this machine's name with
    // an x added is another machine, and root and root\cimv2\sub are both other namespaces than
    // root\cimv2.
    const Case cases[] = {
        {"", served},
        {R"(\\.\root\cimv2:)", served},
        {"//./ROOT/CIMV2:", served},
        {R"(\\)" + name + R"(\root\cimv2:)", served},
        {R"(\\)" + lower + R"(\Root\CimV2:)", served},
        {R"(root\cimv2:)", served},
        {R"(\\farhost\root\cimv2:)", far},
        {R"(\\farhost\root\other:)", far},
        {R"(\\)" + name + R"(x\root\cimv2:)", far},
        {R"(\\.\root\other:)", other},
        {R"(\\)" + name + R"(\root\other:)", other},
        {R"(root\other:)", other},
        {R"(\\.\root:)", other},
        {R"(\\.\root\cimv2\sub:)", other},
    };
    for (const Case& c : cases) {
        const std::string path = c.prefix + kFirst;
        vxtest::Output o = Vxwmi({"get", path});
        if (c.said.empty()) {
            EXPECT_EQ(o.code, 0) << path << ": " << o.out;
            EXPECT_NE(o.out.find("  SerialNumber = \"VX-1\"\n"), std::string::npos) << o.out;
        } else {
            EXPECT_EQ(o.code, 1) << path << ": " << o.out;
            EXPECT_NE(o.out.find(c.said), std::string::npos) << path << ": " << o.out;
        }
        o = Vxwmi({"call", path, "ControlBeeperLED", "beeperLEDCode=7"});
        if (c.said.empty()) {
            EXPECT_EQ(o.code, 0) << path << ": " << o.out;
            EXPECT_EQ(o.out, "ReturnValue = 7\n") << path;
        } else {
            EXPECT_EQ(o.code, 1) << path << ": " << o.out;
            EXPECT_NE(o.out.find(c.said), std::string::npos) << path << ": " << o.out;
        }
        // A class path is answered from the client's own copy of the class.
        ComPtr<IWbemClassObject> cls;
        // This call does not go through vxwmi, so the refusal has to come from the client library
        // itself. Having the class at hand must not make it answer for a foreign machine or
        // namespace.
        const HRESULT hr =
            services->GetObject(_bstr_t(plat::to_utf16(c.prefix + "Tessel_BarcodeScanner")), 0,
                                nullptr, cls.put(), nullptr);
        // These are the same codes that vxwmi prints in its error texts: the Win32 error wrapped
        // as an HRESULT is 0x800706BA.
        const HRESULT want = c.said.empty()    ? S_OK
                             : &c.said == &far ? HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)
                                               : WBEM_E_INVALID_NAMESPACE;
        EXPECT_EQ(hr, want) << c.prefix;
    }
    // A namespace of another machine is not connected to.
    const std::pair<std::string, std::string> namespaces[] = {
        {R"(\\farhost\root\cimv2)", far},
        {R"(\\.\root\other)", other},
        {R"(\\)" + lower + R"(\root\cimv2)", served}};
    for (const auto& [ns, said] : namespaces) {
        // The object path has no prefix here, so the outcome depends on the --namespace option
        // alone.
        vxtest::Output o = Vxwmi({"--namespace", ns, "get", kFirst});
        EXPECT_EQ(o.code, said.empty() ? 0 : 1) << ns << ": " << o.out;
        if (!said.empty()) {
            EXPECT_NE(o.out.find(said), std::string::npos) << ns << ": " << o.out;
        }
    }
}
