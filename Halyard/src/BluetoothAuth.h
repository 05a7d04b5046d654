// Pairing of Bluetooth scanners: the address filter list read from the registry, the
// test of an address against it, and the answer to a pairing request.
//
// The filter is a list of upper halves of addresses (the maker's OUI); an address passes
// when its upper 24 bits make an entry. An entry that holds more than an OUI (a whole
// address) admits no address. The list is read once, by Init; a missing list, or one
// that gives no usable entry, means no filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth.h"

// The registry key of the plug-in's settings under HKLM.
inline constexpr char kBtSettingsKey[] = "SOFTWARE\\Korvo\\Korvo Scanners\\Vellicor\\BT";

struct BtAddressFilter {
    bool enabled = false;         // filter by address
    std::vector<uint64_t> table;  // entries, field 1 in bits 47-40
};

// One entry of the list: "AB:CD:EF" upper-cased with ":00:00:00" appended, read as six
// hexadecimal fields of at most two digits; nullopt when fewer than six fields read.
std::optional<uint64_t> ParseBtAddrEntry(const std::string& text);

// Reads "BluetoothAddrList" (REG_MULTI_SZ or REG_SZ; strings up to the first empty one).
// enabled: the value exists (as it was when the key does not open); the table may still
// be empty, which Init takes for no filter.
BtAddressFilter PopulateBtAddrLookupTable();

// True when the filter is off or the upper 24 bits of address, the rest zero, equal an entry.
bool FilterByBluetoothAddress(const BtAddressFilter& filter, uint64_t address);

// The answer to a pairing request, or nullopt when the request is refused (the device
// class is not one of a scanner's, or the filter refuses the address). pin is the legacy
// PIN (the plug-in's setting "PairingPin", default "7905").
std::optional<BLUETOOTH_AUTHENTICATE_RESPONSE> BuildAuthenticationResponse(
    const BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS& params, const BtAddressFilter& filter,
    const std::string& pin);

// The legacy PIN setting: exactly four ASCII decimal digits; any other value is refused
// (logged) and the default is used.
std::string ReadPairingPin();

// The callback Init registers for every device's pairing requests: answers with
// BluetoothSendAuthenticationResponseEx; TRUE only when that succeeded.
BOOL fnAuthCallBackEx(LPVOID param, PBLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS params);

// The filter the callback and the listener use (Init loads it).
void SetPairingFilter(BtAddressFilter filter);
BtAddressFilter PairingFilter();
