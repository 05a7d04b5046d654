// The proxy's tests: a scripted service registered as CVellicor, a proxy of the test's own,
// the log open, and waits shortened so that the proxy's pauses take milliseconds.
#pragma once

#include <string>
#include <vector>

#include "FwUpdateStatusMap.h"
#include "ScannerKey.h"
#include "VellicorProxy.h"
#include "platform/base.h"
#include "platform/registry.h"
#include "scripted_service.h"
#include "wexley_test_support.h"

namespace wexley_test {

using service_docs::AttributeValue;
using service_docs::Scanner;

// The values of the attributes behind an instance, as a scanner answers them.
inline std::vector<AttributeValue> InstanceValues(const std::u16string& model,
                                                  const std::u16string& serial) {
    return {
        {533, 'S', model},    {534, 'S', serial},   {535, 'S', u"01JAN20"}, {20004, 'S', u"FW1"},
        {20009, 'S', u"CF1"}, {1, 'F', u"", 1},     {2, 'F', u"", 0},       {145, 'B', u"", 2},
        {140, 'B', u"", 1},   {25000, 'B', u"", 0},
    };
}

// Supported attribute numbers of a scanner.
inline std::vector<uint16_t> SupportedNumbers() {
    return {533, 534, 535, 20004, 20009, 1, 2, 145, 140, 25000, 6000};
}

class ProxyTest : public WexleyTest {
protected:
    void SetUp() override {
        WexleyTest::SetUp();
        plat::set_time_scale(0.001);
        OpenLogFile();
        service = plat::com::make<ScriptedService>();
        registration = std::make_unique<ServiceRegistration>(service);
        proxy = std::make_unique<CVellicorProxy>();
    }
    void TearDown() override {
        proxy.reset();  // leaves the service before the service goes
        registration.reset();
        service.reset();
        // The process's firmware-update entries of the case's scanners go with it.
        for (const Scanner& s : scanners) ForgetUpdates(s);
        plat::set_time_scale(1.0);
        WexleyTest::TearDown();
    }

    // A scanner the service lists, with attributes for every read.
    void AddScanner(const Scanner& s) {
        scanners.push_back(s);
        service->SetScanners(scanners);
        Answers(s);
    }
    static void ForgetUpdates(const Scanner& s) {
        CFwUpdateStatusMap::GetInstance()->Remove(
            MakeScannerKey(plat::to_utf16(s.model), plat::to_utf16(s.serial)));
        for (const Scanner& c : s.cascade) ForgetUpdates(c);
    }
    void Answers(const Scanner& s) {
        const std::u16string model = plat::to_utf16(s.model);
        const std::u16string serial = plat::to_utf16(s.serial);
        service->SetScannerData(s.id, {SupportedNumbers(), InstanceValues(model, serial)});
        for (const Scanner& c : s.cascade) Answers(c);
    }
    // Initialize and OpenLogicalDevice.
    void Connect() {
        ASSERT_TRUE(proxy->Initialize());
        ASSERT_TRUE(proxy->OpenLogicalDevice(u""));
    }
    // HKLM "SOFTWARE\Debug\Wexley.dll" values, read by the log.
    void Settings(const std::vector<std::pair<const char16_t*, DWORD>>& values) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Debug\\Wexley.dll", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        for (auto [name, value] : values)
            RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
        RegCloseKey(key);
        ASSERT_TRUE(ReadLoggingParams());
    }
    // The messages of the log since the last call.
    std::vector<std::string> NewMessages() {
        std::vector<std::string> all = Messages();
        std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        return out;
    }
    // Forgets what happened so far: the log and the service's calls are read from here on.
    std::size_t Mark() {
        NewMessages();
        return service->Calls().size();
    }
    std::vector<std::pair<int32_t, std::u16string>> CommandsSince(std::size_t mark) {
        auto all = service->Commands();
        std::size_t before = 0;
        auto calls = service->Calls();
        for (std::size_t i = 0; i < mark && i < calls.size(); ++i)
            if (calls[i].method == "ExecCommand") ++before;
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }

    plat::com::ComPtr<ScriptedService> service;
    std::unique_ptr<ServiceRegistration> registration;
    std::vector<Scanner> scanners;
    std::unique_ptr<CVellicorProxy> proxy;
    std::size_t seen = 0;
};

inline std::string U8(std::u16string_view text) {
    return plat::to_utf8(text);
}

}  // namespace wexley_test
