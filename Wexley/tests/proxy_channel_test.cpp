// The proxy against a service in another process, through the platform's channel: it
// connects, discovers, commands and receives events; the service's process is killed and
// started again, and the proxy connects anew.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "opcodes.h"
#include "proxy_test_support.h"
#include "support/child_process.h"

namespace {

using namespace wexley_test;
using namespace std::chrono_literals;

constexpr auto kBound = std::chrono::milliseconds(30000);

// A service process serving one scripted object as CVellicor, with scanner M1/S1 under
// the id VX_SCANNER_ID. Reads commands from its standard input until it ends:
// "pnp <id> <model> <serial> <status>" fires a plug-and-play event and prints
// "fired <result>".
VX_CHILD_ROLE(ProxyServiceProcess) {
    const char* id = std::getenv("VX_SCANNER_ID");
    ASSERT_NE(id, nullptr);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    std::mutex goneLock;
    std::condition_variable goneChanged;
    bool gone = false;
    {
        auto service = plat::com::make<ScriptedService>();
        service->OnDestroyed([&] {
            std::lock_guard lock(goneLock);
            gone = true;
            goneChanged.notify_all();
        });
        const Scanner scanner{static_cast<uint16_t>(std::atoi(id)), "M1", "S1"};
        service->SetScanners({scanner});
        service->SetScannerData(scanner.id, {SupportedNumbers(), InstanceValues(u"M1", u"S1")});
        auto factory = plat::com::make<plat::com::ClassFactory>(
            [service](REFIID riid, void** ppv) { return service->QueryInterface(riid, ppv); });
        DWORD cookie = 0;
        ASSERT_EQ(CoRegisterClassObject(CLSID_Vellicor, factory->identity(), CLSCTX_LOCAL_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        char line[256];
        while (std::fgets(line, sizeof line, stdin)) {
            unsigned pnpId = 0;
            int status = 0;
            char model[64] = {}, serial[64] = {};
            if (std::sscanf(line, "pnp %u %63s %63s %d", &pnpId, model, serial, &status) == 4) {
                const Scanner s{static_cast<uint16_t>(pnpId), model, serial};
                const HRESULT hr =
                    service->Fire(DISPID_PNPEVENT, 0, service->Documents().PnpDirect(s, status));
                std::printf("fired %d\n", static_cast<int>(hr));
                std::fflush(stdout);
            }
        }
        // The service ends: the provider's references go with the channel.
        CoRevokeClassObject(cookie);
        service->DropSinks();
        EXPECT_EQ(CoDisconnectObject(factory->identity(), 0), S_OK);
        EXPECT_EQ(CoDisconnectObject(service->identity(), 0), S_OK);
    }
    // A channel thread may still hold the service for a call it was ending; the service
    // and its event hub are gone before the process ends.
    std::unique_lock lock(goneLock);
    EXPECT_TRUE(goneChanged.wait_for(lock, kBound, [&] { return gone; }));
    lock.unlock();
    CoUninitialize();
}

class ProxyChannel : public WexleyTest {
protected:
    void SetUp() override {
        WexleyTest::SetUp();
        OpenLogFile();
        proxy = std::make_unique<CVellicorProxy>();
    }
    void TearDown() override {
        proxy.reset();
        WexleyTest::TearDown();
    }
    // A service process whose scanner M1/S1 has the id.
    std::unique_ptr<vxtest::Child> StartService(const std::string& id) {
        vxtest::Spawn spawn = vxtest::child("ProxyServiceProcess", {"VX_SCANNER_ID=" + id});
        spawn.pipe_in = spawn.pipe_out = true;
        auto child = std::make_unique<vxtest::Child>(spawn);
        EXPECT_TRUE(child->started());
        EXPECT_TRUE(child->read_until("ready\n", kBound));
        return child;
    }
    std::string Id(const char16_t* serial, const char16_t* model) {
        _bstr_t id;
        return proxy->GetScannerID(_bstr_t(serial), _bstr_t(model), id) ? U8(id.view()) : "none";
    }

    std::unique_ptr<CVellicorProxy> proxy;
};

TEST_F(ProxyChannel, ServiceProcessKilledAndStartedAgain) {
    auto first = StartService("7");
    ASSERT_TRUE(proxy->Initialize());
    ASSERT_TRUE(proxy->OpenLogicalDevice(u""));
    // Discovery with its attribute reads, and a command.
    MOFPropertiesMap map;
    ASSERT_TRUE(proxy->DiscoverDevices(&map));
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->second.CombinedFirmwareVersion, u"CF1");
    EXPECT_EQ(Id(u"S1", u"M1"), "7");
    EXPECT_EQ(proxy->RebootDevice(_bstr_t(u"M1"), _bstr_t(u"S1")), 0);
    // An event of the service's process reaches the provider's sink.
    ASSERT_TRUE(first->write("pnp 8 M8 S8 1\n"));
    ASSERT_TRUE(first->read_until("fired 0\n", kBound));
    EXPECT_EQ(Id(u"S8", u"M8"), "8");

    // The service's process ends: the call fails at once, and the connection is dropped.
    first->kill();
    EXPECT_EQ(proxy->RebootDevice(_bstr_t(u"M1"), _bstr_t(u"S1")), -1);
    EXPECT_FALSE(proxy->IsLogicalDeviceOpen());

    // It runs again, and gives the scanner another id: the next command connects anew.
    auto second = StartService("9");
    EXPECT_EQ(proxy->RebootDevice(_bstr_t(u"M1"), _bstr_t(u"S1")), 0);
    EXPECT_TRUE(proxy->IsLogicalDeviceOpen());
    EXPECT_EQ(Id(u"S1", u"M1"), "9");
    EXPECT_EQ(Id(u"S8", u"M8"), "none");
    ASSERT_TRUE(second->write("pnp 10 M8 S8 1\n"));
    ASSERT_TRUE(second->read_until("fired 0\n", kBound));
    EXPECT_EQ(Id(u"S8", u"M8"), "10");

    // Taken down: the session is closed and the sink withdrawn before the process ends.
    EXPECT_TRUE(proxy->UnInitialize());
    second->close_in();
    EXPECT_EQ(second->wait(), 0);
}

}  // namespace
