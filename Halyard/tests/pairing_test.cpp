// The address filter list and the answers to pairing requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BluetoothAuth.h"
#include "HalyardTestSupport.h"
#include "platform/registry.h"

namespace {

const char16_t kKey[] = u"SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor\\BT";

// Writes the list (strings separated by NULs, as REG_MULTI_SZ holds them).
void WriteList(const std::u16string& strings, DWORD type = REG_MULTI_SZ) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"BluetoothAddrList", 0, type,
                             reinterpret_cast<const BYTE*>(strings.data()),
                             static_cast<DWORD>(strings.size() * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

void DeleteKey() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
}

TEST(AddressFilter, EntriesOfTheList) {
    struct Case {
        const char* text;
        bool parsed;
        uint64_t value;
    };
    const Case cases[] = {
        {"ab:cd:ef", true, 0xABCDEF000000ULL},
        {"AB:CD:EF:12", true, 0xABCDEF120000ULL},
        {"00:11:22:AA:BB:CC", true, 0x001122AABBCCULL},
        {"A:B:C", true, 0x0A0B0C000000ULL},
        {" AB: CD:EF", true, 0xABCDEF000000ULL},
        {"AB:CD", false, 0},
        {"AB", false, 0},
        {"AB-CD-EF", false, 0},
        {"ABC:D:E", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = ParseBtAddrEntry(c.text);
        ASSERT_EQ(v.has_value(), c.parsed);
        if (c.parsed) {
            EXPECT_EQ(*v, c.value);
        }
    }
}

TEST(AddressFilter, ListFromTheRegistry) {
    DeleteKey();
    {
        halyardtest::LogCapture log;
        EXPECT_FALSE(PopulateBtAddrLookupTable().enabled);  // no key: no filter, nothing logged
        EXPECT_FALSE(log.Contains("Registry key"));
        // The key without the value: no filter either.
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        EXPECT_FALSE(PopulateBtAddrLookupTable().enabled);
        EXPECT_EQ(log.LevelOf("Registry key open success Vellicor->BT"), spdlog::level::info);
        EXPECT_EQ(log.LevelOf("Registry key not present : BluetoothAddrList"), spdlog::level::info);
    }

    WriteList(std::u16string(u"ab:cd:ef\0AB:CD\0\0ff:ff:ff\0", 25));
    BtAddressFilter f = PopulateBtAddrLookupTable();
    EXPECT_TRUE(f.enabled);
    ASSERT_EQ(f.table.size(), 1u);  // the list ends at the empty string
    EXPECT_EQ(f.table[0], 0xABCDEF000000ULL);
    EXPECT_TRUE(FilterByBluetoothAddress(f, 0xABCDEF123456ULL));
    EXPECT_FALSE(FilterByBluetoothAddress(f, 0xABCDF0000001ULL));

    // A REG_SZ works as one string.
    WriteList(u"00:A0:F8", REG_SZ);
    f = PopulateBtAddrLookupTable();
    ASSERT_EQ(f.table.size(), 1u);
    EXPECT_TRUE(FilterByBluetoothAddress(f, 0x00A0F8000001ULL));

    // A list present without a usable entry: read alone, the filter refuses everything
    // (Init then turns it off).
    WriteList(std::u16string(u"AB-CD-EF\0\0", 10));
    f = PopulateBtAddrLookupTable();
    EXPECT_TRUE(f.enabled);
    EXPECT_TRUE(f.table.empty());
    EXPECT_FALSE(FilterByBluetoothAddress(f, 0xABCDEF000000ULL));
    // An all-zero entry passes only its own OUI, not every address.
    f = BtAddressFilter{true, {0}};
    EXPECT_TRUE(FilterByBluetoothAddress(f, 0x000000ABCDEFULL));
    EXPECT_FALSE(FilterByBluetoothAddress(f, 0xAC0000000000ULL));
    // A whole address (or any entry with its low 24 bits set) admits no device at all,
    // neither itself nor the others of its maker.
    WriteList(std::u16string(u"AB:CD:EF:12:34:56\0AB:CD:EF:12\0\0", 31));
    f = PopulateBtAddrLookupTable();
    ASSERT_EQ(f.table.size(), 2u);
    EXPECT_EQ(f.table[0], 0xABCDEF123456ULL);
    EXPECT_EQ(f.table[1], 0xABCDEF120000ULL);
    for (uint64_t address : {0xABCDEF123456ULL, 0xABCDEF000001ULL, 0xABCDEF120000ULL})
        EXPECT_FALSE(FilterByBluetoothAddress(f, address)) << std::hex << address;
    DeleteKey();
}

BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS Params(uint64_t address, ULONG cod, int method,
                                                ULONG value = 0) {
    BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS p;
    std::memset(&p, 0, sizeof p);
    p.deviceInfo.dwSize = sizeof p.deviceInfo;
    p.deviceInfo.Address.ullLong = address;
    p.deviceInfo.ulClassofDevice = cod;
    p.authenticationMethod = static_cast<BLUETOOTH_AUTHENTICATION_METHOD>(method);
    p.Numeric_Value = value;
    return p;
}

TEST(Pairing, AnswersByClassMethodAndFilter) {
    const BtAddressFilter off{};
    const BtAddressFilter oui{true, {0xACDE48000000ULL}};
    struct Case {
        const char* name;
        ULONG cod;
        int method;
        const BtAddressFilter* filter;
        uint64_t address;
        bool answered;
    };
    const Case cases[] = {
        {"keyboard", 0x0540, BLUETOOTH_AUTHENTICATION_METHOD_LEGACY, &off, 0x1, false},
        {"peripheral", 0x0580, BLUETOOTH_AUTHENTICATION_METHOD_LEGACY, &off, 0x1, true},
        {"uncategorised", 0x1F00, BLUETOOTH_AUTHENTICATION_METHOD_LEGACY, &off, 0x1, true},
        {"imaging", 0x0680, BLUETOOTH_AUTHENTICATION_METHOD_PASSKEY, &off, 0x1, true},
        {"phone", 0x0200, BLUETOOTH_AUTHENTICATION_METHOD_LEGACY, &off, 0x1, false},
        {"listed OUI", 0x0580, BLUETOOTH_AUTHENTICATION_METHOD_LEGACY, &oui, 0xACDE48ABCDEFULL,
         true},
        {"other OUI", 0x0580, BLUETOOTH_AUTHENTICATION_METHOD_LEGACY, &oui, 0xACDE49000001ULL,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r =
            BuildAuthenticationResponse(Params(c.address, c.cod, c.method), *c.filter, "7905");
        EXPECT_EQ(r.has_value(), c.answered);
    }
    // The answers' contents.
    auto legacy = BuildAuthenticationResponse(
        Params(0x1234, 0x0580, BLUETOOTH_AUTHENTICATION_METHOD_LEGACY), off, "7905");
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->bthAddressRemote.ullLong, 0x1234u);
    EXPECT_EQ(legacy->pinInfo.pinLength, 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(legacy->pinInfo.pin), 4), "7905");
    for (int i = 4; i < 16; ++i) EXPECT_EQ(legacy->pinInfo.pin[i], 0);
    EXPECT_EQ(legacy->negativeResponse, 0);
    auto numeric = BuildAuthenticationResponse(
        Params(0x1, 0x0580, BLUETOOTH_AUTHENTICATION_METHOD_NUMERIC_COMPARISON, 123456), off, "");
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->numericCompInfo.NumericValue, 123456u);
    // Every answer logs the numeric value and its method at debug level.
    struct Method {
        int method;
        const char* line;
    };
    const Method methods[] = {
        {BLUETOOTH_AUTHENTICATION_METHOD_LEGACY, "BLUETOOTH_AUTHENTICATION_METHOD_LEGACY"},
        {BLUETOOTH_AUTHENTICATION_METHOD_OOB, "BLUETOOTH_AUTHENTICATION_METHOD_OOB"},
        {BLUETOOTH_AUTHENTICATION_METHOD_NUMERIC_COMPARISON,
         "BLUETOOTH_AUTHENTICATION_METHOD_NUMERIC_COMPARISON"},
        {BLUETOOTH_AUTHENTICATION_METHOD_PASSKEY_NOTIFICATION,
         "BLUETOOTH_AUTHENTICATION_METHOD_PASSKEY_NOTIFICATION"},
        {BLUETOOTH_AUTHENTICATION_METHOD_PASSKEY, "BLUETOOTH_AUTHENTICATION_METHOD_PASSKEY"},
    };
    {
        halyardtest::LogCapture log;
        auto params = Params(0x1, 0x0580, BLUETOOTH_AUTHENTICATION_METHOD_LEGACY);
        fnAuthCallBackEx(nullptr, &params);
        EXPECT_EQ(log.LevelOf("BluetoothSendAuthenticationResponseEx : "), spdlog::level::debug);
    }
    for (const Method& m : methods) {
        SCOPED_TRACE(m.line);
        halyardtest::LogCapture log;
        ASSERT_TRUE(BuildAuthenticationResponse(Params(0x1, 0x0580, m.method, 77), off, "7905"));
        EXPECT_EQ(log.LevelOf(std::string(m.line) + "\n"), spdlog::level::debug);
        EXPECT_EQ(log.LevelOf("NumeriValue 77"), spdlog::level::debug);
    }
    auto other = BuildAuthenticationResponse(Params(0x1, 0x0580, 6), off, "7905");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->authMethod, 6);
    EXPECT_EQ(other->passkeyInfo.passkey, 0u);
}

TEST(Pairing, LegacyPinIsASettingOfFourDigits) {
    DeleteKey();
    EXPECT_EQ(ReadPairingPin(), "7905");
    struct Case {
        std::u16string value;
        const char* pin;
    };
    const Case cases[] = {
        {u"2468", "2468"}, {u"0000", "0000"}, {u"246810", "7905"}, {u"123", "7905"},
        {u"12a4", "7905"}, {u"12 4", "7905"}, {u"", "7905"},       {u"\u0663123", "7905"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"PairingPin", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(c.value.c_str()),
                                 static_cast<DWORD>((c.value.size() + 1) * sizeof(char16_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        EXPECT_EQ(ReadPairingPin(), c.pin);
        DeleteKey();
    }
}

}  // namespace
