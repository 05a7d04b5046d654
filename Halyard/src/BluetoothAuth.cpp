/*
 * Decides which Bluetooth devices may pair and builds the answer that goes back to Windows.
 * PopulateBtAddrLookupTable turns the registry list into a filter and SetPairingFilter stores it;
 * each pairing request then takes a copy through PairingFilter and tests the device's class and
 * address. The PIN takes another path: it is read from the registry again at every request, so a
 * new PIN needs no restart. The stored filter is the state the threads share, and gFilterLock
 * guards it.
 */
#include "BluetoothAuth.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/registry.h"
#include "vx_log.h"

namespace {

constexpr uint64_t kOuiMask = 0xFFFFFF000000ULL;
constexpr char kDefaultPin[] = "7905";

std::mutex gFilterLock;
BtAddressFilter gFilter;

// A scanner's device classes: peripherals other than keyboards (a scanner presents
// itself as one), imaging, wearable... as the pairing rules admit them.
bool IsAdmittedClass(ULONG cod) {
    // Bits 8 to 12 select the major class. A class of 0x2540 gives 0x0500 here and 0x40 in bits 6
    // and 7, so it is refused; 0x2580 gives 0x80 in those bits and passes.
    const ULONG major = cod & 0x1F00;
    if (major == 0x0500) return (cod & 0xC0) != 0x40;  // a peripheral, not a keyboard
    return major == 0x0000 || major == 0x0600 || major == 0x0700 || major == 0x1F00;
}

// A registry value of the settings key: its bytes, or nullopt when missing. opened (when
// given) tells whether the key itself could be opened, read (when given) whether the
// value's data could be read once its size was known.
std::optional<std::string> ReadValue(const char* name, DWORD* type, bool* opened = nullptr,
                                     bool* read = nullptr) {
    HKEY key = nullptr;
    const bool open =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBtSettingsKey, 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (opened != nullptr) *opened = open;
    if (!open) return std::nullopt;
    DWORD size = 0;
    std::optional<std::string> out;
    if (read != nullptr) *read = false;
    // The first query has no buffer and only asks for the size; the second fetches the data. It
    // also sets size to the bytes really written, so the string is cut to that afterwards.
    if (RegQueryValueExA(key, name, nullptr, type, nullptr, &size) == ERROR_SUCCESS) {
        std::string bytes(size, '\0');
        if (RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(bytes.data()),
                             &size) == ERROR_SUCCESS) {
            bytes.resize(size);
            out = std::move(bytes);
            if (read != nullptr) *read = true;
        } else {
            out = std::string();  // present but unreadable
        }
    }
    RegCloseKey(key);
    return out;
}

}  // namespace

std::optional<uint64_t> ParseBtAddrEntry(const std::string& text) {
    std::string upper;
    for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper += ":00:00:00";
    unsigned f[6] = {};
    if (std::sscanf(upper.c_str(), "%02x:%02x:%02x:%02x:%02x:%02x", &f[0], &f[1], &f[2], &f[3],
                    &f[4], &f[5]) != 6)
        return std::nullopt;
    uint64_t value = 0;
    // Each field comes in as the next lower byte, so "AB:CD:EF" gives 0xABCDEF000000. A whole
    // address parses too: sscanf stops after its six fields and never reaches the appended zeros,
    // which leaves the address's own low bytes in the value.
    for (unsigned field : f) value = (value << 8) | (field & 0xFF);
    return value;
}

BtAddressFilter PopulateBtAddrLookupTable() {
    BtAddressFilter filter;
    // A key that does not open leaves the flag as it was.
    filter.enabled = PairingFilter().enabled;
    DWORD type = 0;
    bool opened = false, read = false;
    const std::optional<std::string> raw = ReadValue("BluetoothAddrList", &type, &opened, &read);
    if (!opened) return filter;
    VX_LOG_INFO("Registry key open success Vellicor->BT");
    if (!raw) {
        VX_LOG_INFO("Registry key not present : BluetoothAddrList");
        filter.enabled = false;
        return filter;
    }
    VX_LOG_INFO("Registry key present : BluetoothAddrList");
    filter.enabled = true;
    if (!read) return filter;
    std::size_t strings = 0;
    std::size_t at = 0;
    while (at < raw->size()) {
        // A string without a closing null ends where the data ends, so one loop serves both REG_SZ
        // and REG_MULTI_SZ. With "AB:CD:EF" and "12:34:56" in the list, at takes the values 0, 9
        // and 18, and the empty string at 18 ends the loop.
        const std::size_t end = std::min(raw->find('\0', at), raw->size());
        const std::string text = raw->substr(at, end - at);
        if (text.empty()) break;
        ++strings;
        std::string shown;
        for (char c : text) shown += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        VX_LOG_INFO("Registry key : BluetoothAddrList : {}", shown + ":00:00:00");
        // A string that does not parse is still logged and counted but adds no entry, so the size
        // logged below can be larger than the table.
        if (auto entry = ParseBtAddrEntry(text)) filter.table.push_back(*entry);
        at = end + 1;
    }
    VX_LOG_INFO("Registry key present : BluetoothAddrList, list size = {}", strings);
    return filter;
}

bool FilterByBluetoothAddress(const BtAddressFilter& filter, uint64_t address) {
    if (!filter.enabled) return true;
    for (uint64_t entry : filter.table) {
        // An entry with any of its low 24 bits set (a whole address) matches nothing.
        if ((address & kOuiMask) == entry) {
            VX_LOG_INFO("Device Bluetooth address match to the OUI {}", entry);
            return true;
        }
    }
    VX_LOG_INFO("Device Bluetooth address does not match any OUI");
    return false;
}

std::optional<BLUETOOTH_AUTHENTICATE_RESPONSE> BuildAuthenticationResponse(
    const BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS& params, const BtAddressFilter& filter,
    const std::string& pin) {
    // The class is tested first, then the address. Either refusal gives nullopt, on which
    // fnAuthCallBackEx sends no answer and returns FALSE.
    if (!IsAdmittedClass(params.deviceInfo.ulClassofDevice)) return std::nullopt;
    if (!FilterByBluetoothAddress(filter, params.deviceInfo.Address.ullLong)) {
        VX_LOG_INFO("Device Bluetooth address does not match any OUI, auth request rejected");
        return std::nullopt;
    }
    BLUETOOTH_AUTHENTICATE_RESPONSE r;
    // The method-specific members of the answer share one union, so only the member that belongs
    // to authMethod may be filled. Where a case below fills none, the zeros set here are what is
    // sent.
    std::memset(&r, 0, sizeof r);
    r.bthAddressRemote = params.deviceInfo.Address;
    r.authMethod = params.authenticationMethod;
    r.negativeResponse = 0;
    VX_LOG_DEBUG("NumeriValue {}", params.Numeric_Value);
    switch (params.authenticationMethod) {
        case BLUETOOTH_AUTHENTICATION_METHOD_LEGACY: {
            VX_LOG_DEBUG("BLUETOOTH_AUTHENTICATION_METHOD_LEGACY");
            // pinLength carries the length, so no null is copied, and the limit keeps the copy
            // inside the pin array.
            const std::size_t n = std::min(pin.size(), BTH_MAX_PIN_SIZE);
            std::memcpy(r.pinInfo.pin, pin.data(), n);
            r.pinInfo.pinLength = static_cast<UCHAR>(n);
            break;
        }
        case BLUETOOTH_AUTHENTICATION_METHOD_OOB:
            VX_LOG_DEBUG("BLUETOOTH_AUTHENTICATION_METHOD_OOB");
            break;
        case BLUETOOTH_AUTHENTICATION_METHOD_NUMERIC_COMPARISON:
            VX_LOG_DEBUG("BLUETOOTH_AUTHENTICATION_METHOD_NUMERIC_COMPARISON");
            r.numericCompInfo.NumericValue = params.Numeric_Value;
            break;
        case BLUETOOTH_AUTHENTICATION_METHOD_PASSKEY_NOTIFICATION:
            VX_LOG_DEBUG("BLUETOOTH_AUTHENTICATION_METHOD_PASSKEY_NOTIFICATION");
            break;
        case BLUETOOTH_AUTHENTICATION_METHOD_PASSKEY:
            VX_LOG_DEBUG("BLUETOOTH_AUTHENTICATION_METHOD_PASSKEY");
            r.passkeyInfo.passkey = params.Passkey;
            break;
        default:
            break;
    }
    return r;
}

std::string ReadPairingPin() {
    DWORD type = 0;
    std::optional<std::string> raw = ReadValue("PairingPin", &type);
    if (!raw || raw->empty()) return kDefaultPin;
    const std::size_t n = raw->find('\0');
    // "1234" stored with its null is five bytes and is cut to four before the test. Without a
    // null, n is npos and substr takes the whole value.
    std::string pin = raw->substr(0, n);
    const bool fourDigits = pin.size() == 4 && std::all_of(pin.begin(), pin.end(), [](char c) {
                                return c >= '0' && c <= '9';
                            });
    if (!fourDigits) {
        // The PIN itself never reaches the log.
        VX_LOG_WARN("PairingPin is not four decimal digits: the default PIN is used");
        return kDefaultPin;
    }
    return pin;
}

void SetPairingFilter(BtAddressFilter filter) {
    std::lock_guard lock(gFilterLock);
    gFilter = std::move(filter);
}

BtAddressFilter PairingFilter() {
    // The caller gets a copy, so it can walk the table without the lock while another thread
    // stores a new filter.
    std::lock_guard lock(gFilterLock);
    return gFilter;
}

BOOL fnAuthCallBackEx(LPVOID /*param*/, PBLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS params) {
    if (params == nullptr) return FALSE;
    auto response = BuildAuthenticationResponse(*params, PairingFilter(), ReadPairingPin());
    if (!response) return FALSE;
    const DWORD rc = BluetoothSendAuthenticationResponseEx(nullptr, &*response);
    VX_LOG_DEBUG(rc == ERROR_SUCCESS ? "BluetoothSendAuthenticationResponseEx : Succeeded"
                                     : "BluetoothSendAuthenticationResponseEx : Failed");
    return rc == ERROR_SUCCESS ? TRUE : FALSE;
}
