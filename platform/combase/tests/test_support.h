// Helpers shared by the tests of the component object model.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base.h"
#include "platform/combase.h"
#include "platform/comobject.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "test_object.h"

namespace comtest {

// Waits (bounded) until process pid has ended; it need not be our child.
inline bool wait_gone(pid_t pid, std::chrono::milliseconds bound) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(bound.count()));
    ::close(fd);
    return n == 1;
}

// The servers listening in this machine root, other than this process.
inline std::vector<pid_t> other_servers() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(plat::machine_root() / "com" / "servers", ec)) {
        const pid_t pid = static_cast<pid_t>(std::atol(e.path().stem().c_str()));
        if (pid > 0 && pid != ::getpid()) pids.push_back(pid);
    }
    return pids;
}

// The folder of this test program (the test server and library are built beside it).
inline std::filesystem::path test_dir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// Sets the default value of HKEY_CLASSES_ROOT\<key>.
inline LONG set_class_value(const std::u16string& key, const std::u16string& value) {
    HKEY k = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(k);
    return rc;
}

inline std::u16string clsid_key(const CLSID& clsid, const char16_t* sub) {
    return u"CLSID\\" + plat::guid_to_u16string(clsid) + u"\\" + sub;
}

inline std::u16string quoted(const std::filesystem::path& p) {
    return u"\"" + plat::to_utf16(p.string()) + u"\"";
}

// A BSTR owned for the length of a test.
struct Bstr {
    BSTR s = nullptr;
    Bstr() = default;
    explicit Bstr(std::u16string_view v) : s(plat::alloc_bstr(v)) {}
    ~Bstr() { SysFreeString(s); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR* out() {
        SysFreeString(s);
        s = nullptr;
        return &s;
    }
    std::u16string str() const { return std::u16string(plat::bstr_view(s)); }
};

// A SAFEARRAY owned for the length of a test.
struct Array {
    SAFEARRAY* a = nullptr;
    explicit Array(SAFEARRAY* p) : a(p) {}
    ~Array() {
        if (a) SafeArrayDestroy(a);
    }
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
};

inline SAFEARRAY* long_array(std::initializer_list<LONG> values) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(values.size()));
    LONG* data = nullptr;
    SafeArrayAccessData(a, reinterpret_cast<void**>(&data));
    for (LONG v : values) *data++ = v;
    SafeArrayUnaccessData(a);
    return a;
}

inline std::vector<LONG> longs(SAFEARRAY* a) {
    std::vector<LONG> out(a->rgsabound[0].cElements);
    std::copy_n(static_cast<LONG*>(a->pvData), out.size(), out.begin());
    return out;
}

// Advises sink on obj's ITestEvents point.
inline HRESULT advise(IUnknown* obj, IUnknown* sink, DWORD* cookie,
                      plat::com::ComPtr<IConnectionPoint>* point = nullptr) {
    plat::com::ComPtr<IConnectionPointContainer> cpc;
    HRESULT hr = obj->QueryInterface(IID_IConnectionPointContainer, cpc.put_void());
    if (FAILED(hr)) return hr;
    plat::com::ComPtr<IConnectionPoint> cp;
    hr = cpc->FindConnectionPoint(DIID_ITestEvents, cp.put());
    if (FAILED(hr)) return hr;
    hr = cp->Advise(sink, cookie);
    if (point) *point = cp;
    return hr;
}

// A case with the test server registered as the test class's local server: the servers
// it started are waited for at its end, so that none still works in the machine root when
// it is removed, and the classes and application ids it registered go with it.
class LocalServerTest : public ::testing::Test {
protected:
    static constexpr auto kServerBound = std::chrono::seconds(30);  // safety net only

    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        register_test_interfaces();
        ASSERT_EQ(set_class_value(clsid_key(CLSID_TestObject, u"LocalServer32"),
                                  quoted(test_dir() / "com_test_server")),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        CoUninitialize();
        for (pid_t pid : other_servers())
            EXPECT_TRUE(wait_gone(pid, kServerBound)) << "server " << pid;
        RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID");
        RegDeleteTreeW(HKEY_CLASSES_ROOT, u"AppID");
    }

    static plat::com::ComPtr<ITestObject> create() {
        plat::com::ComPtr<ITestObject> obj;
        EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObject,
                                   obj.put_void()),
                  S_OK);
        return obj;
    }
};

}  // namespace comtest
