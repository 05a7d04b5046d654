// The registry's costs: a reader's open-query-close of a 4-byte value (the service reads
// its settings so, at start and on every change), a query on an open key, and a write,
// which rewrites the hive file and waits for the disk; the argument is the number of
// keys in the hive.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/registry.h"

namespace {

const char16_t* kProduct = u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor";

HKEY product() {
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProduct, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                    nullptr);
    DWORD one = 1;
    RegSetValueExW(k, u"USEvents", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
    return k;
}

// Fills the hive up to n keys of three values each.
void fill(int n) {
    static int made = 0;
    for (; made < n; ++made) {
        auto name = u"SOFTWARE\\Bulk\\Key" + std::u16string(1, u'A' + made % 26) +
                    std::u16string(1, u'A' + (made / 26) % 26) +
                    std::u16string(1, u'A' + (made / 676) % 26);
        HKEY k = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &k, nullptr);
        DWORD v = static_cast<DWORD>(made);
        RegSetValueExW(k, u"Number", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
        RegSetValueExW(k, u"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"some text"), 20);
        RegSetValueExW(k, u"Blob", 0, REG_BINARY, reinterpret_cast<const BYTE*>("0123456789"), 10);
        RegCloseKey(k);
    }
}

void BM_OpenQueryClose(benchmark::State& state) {
    RegCloseKey(product());
    for (auto _ : state) {
        HKEY k = nullptr;
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProduct, 0, KEY_READ, &k);
        DWORD v = 0, size = 4;
        RegQueryValueExW(k, u"USEvents", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(k);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_OpenQueryClose);

void BM_QueryOpenKey(benchmark::State& state) {
    HKEY k = product();
    for (auto _ : state) {
        DWORD v = 0, size = 4;
        RegQueryValueExW(k, u"USEvents", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
        benchmark::DoNotOptimize(v);
    }
    RegCloseKey(k);
}
BENCHMARK(BM_QueryOpenKey);

void BM_SetValue(benchmark::State& state) {
    fill(static_cast<int>(state.range(0)));
    HKEY k = product();
    DWORD v = 0;
    for (auto _ : state) {
        ++v;
        RegSetValueExW(k, u"EngDbgStr", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    }
    RegCloseKey(k);
}
BENCHMARK(BM_SetValue)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
