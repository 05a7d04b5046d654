// The proxy's connection to the service: creation with its retries, the sink, the session
// and its event registration, closing, taking down, and a service that goes away.
#include <chrono>
#include <thread>

#include "opcodes.h"
#include "proxy_test_support.h"
#include "status_codes.h"

namespace {

using namespace wexley_test;
using Strings = std::vector<std::string>;

constexpr const char16_t* kRegistration =
    u"<inArgs><cmdArgs><arg-int>3</arg-int><arg-int>1,8,16</arg-int></cmdArgs></inArgs>";

TEST_F(ProxyTest, ServiceNotRunningMakesFourTriesThenConnectsWhenItRuns) {
    registration.reset();  // no class answers CLSID_Vellicor
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(proxy->Initialize());
    // Three pauses of 3 s on the test's time scale.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9));
    EXPECT_EQ(NewMessages(), Strings(4, "Failed to create Vellicor Instance"));
    EXPECT_FALSE(proxy->OpenLogicalDevice(u""));
    EXPECT_EQ(NewMessages(), Strings{"Vellicor COM instance null"});

    registration = std::make_unique<ServiceRegistration>(service);
    EXPECT_TRUE(proxy->Initialize());
    EXPECT_EQ(registration->Created(), 1u);
    EXPECT_EQ(service->SinkCount(), 1u);
    EXPECT_TRUE(NewMessages().empty());
}

TEST_F(ProxyTest, SecondInitializeMakesNothingNew) {
    ASSERT_TRUE(proxy->Initialize());
    ASSERT_TRUE(proxy->Initialize());
    EXPECT_EQ(registration->Created(), 1u);
    EXPECT_EQ(service->SinkCount(), 1u);
    EXPECT_TRUE(service->Calls().empty());  // Initialize opens no session
}

TEST_F(ProxyTest, SessionOpensForFiveTypesAndRegistersThreeEvents) {
    Connect();
    const auto calls = service->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "Open");
    EXPECT_EQ(calls[0].types, (std::vector<SHORT>{6, 2, 3, 9, 11}));
    EXPECT_EQ(calls[0].typeCount, 5);
    EXPECT_EQ(calls[0].appHandle, 0);
    EXPECT_EQ(calls[1].opcode, REGISTER_FOR_EVENTS);
    EXPECT_EQ(calls[1].request, kRegistration);
    EXPECT_EQ(std::u16string_view(kRegistration).size(), 81u);
    EXPECT_TRUE(proxy->IsLogicalDeviceOpen());
    // Open again: nothing is sent.
    EXPECT_TRUE(proxy->OpenLogicalDevice(u"other"));
    EXPECT_EQ(service->Calls().size(), 2u);
    EXPECT_TRUE(NewMessages().empty());
}

TEST_F(ProxyTest, SessionRefusedByTheService) {
    ASSERT_TRUE(proxy->Initialize());
    service->Script("Open", 0, {S_FALSE, ERROR_NULL_POINTER});
    EXPECT_FALSE(proxy->OpenLogicalDevice(u""));
    EXPECT_FALSE(proxy->IsLogicalDeviceOpen());
    EXPECT_EQ(service->CountOf("ExecCommand", REGISTER_FOR_EVENTS), 0u);
    EXPECT_TRUE(NewMessages().empty());
}

// A session without events is no session: it is closed again, and Open reports false.
TEST_F(ProxyTest, RefusedRegistrationClosesTheSession) {
    Settings({{u"level", 5}});
    ASSERT_TRUE(proxy->Initialize());
    service->Script("ExecCommand", REGISTER_FOR_EVENTS, {S_FALSE, ERROR_REQUEST_FAILED});
    EXPECT_FALSE(proxy->OpenLogicalDevice(u""));
    EXPECT_FALSE(proxy->IsLogicalDeviceOpen());
    EXPECT_FALSE(service->SessionOpen());
    const std::string input = "ExecCommand REGISTER_FOR_EVENTS, input: " + U8(kRegistration);
    EXPECT_EQ(NewMessages(),
              (Strings{input, "ExecCommand REGISTER_FOR_EVENTS Failed. Status = 118", input}));
    // The next Open starts again.
    EXPECT_TRUE(proxy->OpenLogicalDevice(u""));
    EXPECT_TRUE(service->SessionOpen());
}

TEST_F(ProxyTest, RegistrationLinesFollowLevelAndSwitch) {
    ASSERT_TRUE(proxy->Initialize());
    struct Case {
        DWORD level, failed;
        std::size_t lines;
    };
    for (const Case c : {Case{0, 0, 1}, Case{0, 1, 2}, Case{4, 0, 2}}) {
        Settings({{u"level", c.level}, {u"lgfldcmds", c.failed}});
        service->Script("ExecCommand", REGISTER_FOR_EVENTS, {S_FALSE, ERROR_CLOSED});
        NewMessages();
        EXPECT_FALSE(proxy->RegisterForEvents());
        const auto lines = NewMessages();
        EXPECT_EQ(lines.size(), c.lines) << c.level << " " << c.failed;
        EXPECT_EQ(lines.front(), "ExecCommand REGISTER_FOR_EVENTS Failed. Status = 202");
    }
    // A call that fails without a status shows -1, whether the failure wrote -1 or left the
    // status as it was.
    Settings({{u"level", 99}});
    for (const std::optional<LONG> written : {std::optional<LONG>(-1), std::optional<LONG>()}) {
        service->Script("ExecCommand", UNREGISTER_FOR_EVENTS, {RPC_E_TIMEOUT, written});
        NewMessages();
        EXPECT_FALSE(proxy->UnRegisterForEvents());
        EXPECT_EQ(NewMessages(), Strings{"ExecCommand UNREGISTER_FOR_EVENTS Failed. Status = -1"});
    }
}

TEST_F(ProxyTest, CloseUnregistersAndCloses) {
    Connect();
    const std::size_t mark = Mark();
    EXPECT_TRUE(proxy->CloseLogicalDevice());
    const auto calls = service->Calls();
    ASSERT_EQ(calls.size(), mark + 2);
    EXPECT_EQ(calls[mark].opcode, UNREGISTER_FOR_EVENTS);
    EXPECT_EQ(calls[mark].request, kRegistration);
    EXPECT_EQ(calls[mark + 1].method, "Close");
    EXPECT_EQ(calls[mark + 1].appHandle, 0);
    EXPECT_FALSE(service->SessionOpen());
    // Closed already: nothing is sent.
    EXPECT_TRUE(proxy->CloseLogicalDevice());
    EXPECT_EQ(service->Calls().size(), mark + 2);
    EXPECT_TRUE(NewMessages().empty());
}

TEST_F(ProxyTest, CloseRefusedStillEndsTheSession) {
    Connect();
    service->Script("Close", 0, {S_FALSE, ERROR_ALREADY_CLOSED});
    NewMessages();
    EXPECT_FALSE(proxy->CloseLogicalDevice());
    EXPECT_EQ(NewMessages(), Strings{"Vellicor Close failed. Return status: 201"});
    EXPECT_FALSE(proxy->IsLogicalDeviceOpen());
    const std::size_t calls = service->Calls().size();
    EXPECT_TRUE(proxy->CloseLogicalDevice());
    EXPECT_EQ(service->Calls().size(), calls);
}

// Taking the proxy down closes its session first, so that a new connection opens one.
TEST_F(ProxyTest, UnInitializeClosesTheSessionAndUnadvises) {
    Connect();
    EXPECT_TRUE(proxy->UnInitialize());
    EXPECT_FALSE(service->SessionOpen());
    EXPECT_EQ(service->SinkCount(), 0u);
    EXPECT_FALSE(proxy->IsLogicalDeviceOpen());
    EXPECT_TRUE(proxy->UnInitialize());  // nothing held: true at once
    Connect();
    EXPECT_EQ(registration->Created(), 2u);
    EXPECT_TRUE(service->SessionOpen());
    EXPECT_EQ(service->CountOf("Open"), 2u);
}

TEST_F(ProxyTest, UnInitializeBeforeInitialize) {
    EXPECT_TRUE(proxy->UnInitialize());
    EXPECT_TRUE(service->Calls().empty());
}

// A sink that could not be connected is made again by the next Initialize.
TEST_F(ProxyTest, SinkNotConnectedIsRetried) {
    service->RefuseNextAdvise();
    EXPECT_FALSE(proxy->Initialize());
    EXPECT_EQ(NewMessages(), Strings{"Failed to establish VellicorEventSink as a sink"});
    EXPECT_EQ(service->SinkCount(), 0u);
    EXPECT_TRUE(proxy->Initialize());
    EXPECT_EQ(registration->Created(), 1u);  // the service's object was kept
    EXPECT_EQ(service->SinkCount(), 1u);
    // Taking it down after a failed sink releases the service's object.
    auto other = std::make_unique<CVellicorProxy>();
    service->RefuseNextAdvise();
    EXPECT_FALSE(other->Initialize());
    EXPECT_TRUE(other->UnInitialize());
}

TEST_F(ProxyTest, DestroyedProxyLeavesTheService) {
    Connect();
    proxy.reset();
    EXPECT_EQ(service->SinkCount(), 0u);
    EXPECT_FALSE(service->SessionOpen());
}

// The service's process goes away: the call answers -1, the connection and the scanner
// ids are forgotten, and the next command connects again and finds the scanner anew.
TEST_F(ProxyTest, ServiceGoneThenBack) {
    AddScanner({7, "M1", "S1"});
    Connect();
    EXPECT_EQ(proxy->RebootDevice(_bstr_t(u"M1"), _bstr_t(u"S1")), 0);
    NewMessages();
    service->Script("ExecCommand", REBOOT_SCANNER, {RPC_E_DISCONNECTED, -1});
    EXPECT_EQ(proxy->RebootDevice(_bstr_t(u"M1"), _bstr_t(u"S1")), -1);
    EXPECT_FALSE(proxy->IsLogicalDeviceOpen());
    EXPECT_EQ(NewMessages(),
              (Strings{"Connection to the service lost; it is made again at the next discovery",
                       "ExecCommand REBOOT_SCANNER failed scanner model: M1 serialnumber: S1 "
                       "Status = -1"}));

    // The service comes back as a new object that gives the scanner another id.
    auto restarted = plat::com::make<ScriptedService>();
    restarted->SetScanners({{9, "M1", "S1"}});
    restarted->SetScannerData(9, {SupportedNumbers(), InstanceValues(u"M1", u"S1")});
    registration->Replace(restarted);
    service->DropSinks();  // the old process's references end with it
    EXPECT_EQ(proxy->RebootDevice(_bstr_t(u"M1"), _bstr_t(u"S1")), 0);
    EXPECT_TRUE(proxy->IsLogicalDeviceOpen());
    EXPECT_EQ(restarted->SinkCount(), 1u);
    const auto commands = restarted->Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(),
              std::make_pair(REBOOT_SCANNER,
                             std::u16string(u"<inArgs><scannerID>9</scannerID></inArgs>")));
    proxy.reset();
    EXPECT_EQ(restarted->SinkCount(), 0u);
}

// A command that finds the service gone again while the connection is being made anew
// leaves no session claimed: OpenLogicalDevice says false, and the next one connects
// with one sink.
TEST_F(ProxyTest, ServiceLostWhileReconnectingOpensNoSession) {
    AddScanner({7, "M1", "S1"});
    Connect();
    service->Script("ExecCommand", REBOOT_SCANNER, {RPC_E_DISCONNECTED, -1});
    ASSERT_EQ(proxy->RebootDevice(_bstr_t(u"M1"), _bstr_t(u"S1")), -1);
    ASSERT_FALSE(proxy->IsLogicalDeviceOpen());
    auto restarted = plat::com::make<ScriptedService>();
    restarted->SetScanners({{7, "M1", "S1"}});
    restarted->SetScannerData(7, {SupportedNumbers(), InstanceValues(u"M1", u"S1")});
    registration->Replace(restarted);
    service->DropSinks();
    restarted->Script("ExecCommand", REBOOT_SCANNER, {RPC_E_DISCONNECTED, -1});
    restarted->BeforeNextAdvise([&] {
        std::thread other([&] {
            StoreScannerId(_bstr_t(u"S1"), _bstr_t(u"M1"), _bstr_t(u"7"));
            EXPECT_EQ(proxy->RebootDevice(_bstr_t(u"M1"), _bstr_t(u"S1")), -1);
        });
        other.join();
    });
    EXPECT_FALSE(proxy->OpenLogicalDevice(u""));
    EXPECT_FALSE(proxy->IsLogicalDeviceOpen());
    EXPECT_FALSE(restarted->SessionOpen());
    restarted->DropSinks();
    EXPECT_TRUE(proxy->OpenLogicalDevice(u""));
    EXPECT_TRUE(proxy->IsLogicalDeviceOpen());
    EXPECT_EQ(restarted->SinkCount(), 1u);
    EXPECT_EQ(proxy->RebootDevice(_bstr_t(u"M1"), _bstr_t(u"S1")), 0);
    proxy.reset();
    EXPECT_EQ(restarted->SinkCount(), 0u);
}

// A command on a proxy that has no connection sends nothing and answers -1.
TEST_F(ProxyTest, CommandWithoutConnection) {
    EXPECT_EQ(proxy->ScanEnable(_bstr_t(u"M1"), _bstr_t(u"S1"), true), -1);
    EXPECT_TRUE(service->Calls().empty());
    EXPECT_EQ(NewMessages(), Strings{"GetScanners Failed. Status = -1"});
}

TEST_F(ProxyTest, GetInstanceIsOneObject) {
    CVellicorProxy* first = nullptr;
    std::thread t([&] { first = CVellicorProxy::GetInstance(); });
    CVellicorProxy* second = CVellicorProxy::GetInstance();
    t.join();
    EXPECT_EQ(first, second);
    EXPECT_NE(first, nullptr);
}

}  // namespace
