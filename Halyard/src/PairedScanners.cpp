// The paired Bluetooth scanners and their virtual COM ports (7040). A device counts when
// its serial-port service has a COM port under BTHENUM and the present port of exactly
// that name describes itself as an SSI scanner's serial port.
#include "PairedScanners.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "BluetoothListener.h"
#include "host_types.h"
#include "platform/bluetooth.h"
#include "platform/oleauto.h"
#include "platform/registry.h"
#include "platform/setupapi.h"
#include "platform/text.h"
#include "vx_log.h"

namespace {

// Keys below this one are services, and the keys below a service are its instances, so the port
// lookup walks two levels.
constexpr char kBthEnumKey[] = "SYSTEM\\CurrentControlSet\\Enum\\BTHENUM";
// In upper case because it is searched for in a description that has been upper-cased; mixed case
// here would never match.
constexpr char kScannerPortText[] = "SSI SCANNER SERIAL";
// Leaves room for up to 13 digits after "COM".
constexpr std::size_t kMaxPortName = 16;  // "COM" and a number; anything longer is refused
constexpr int kEmptyListStatus = 156;

std::string Upper(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char holding a non-ASCII byte can have.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "COM" followed by digits only.
bool IsPortName(const std::string& name) {
    // The minimum of four characters demands at least one digit: "COM7" passes, while "COM" and
    // "COM1A" are refused. Lower-case names fail too, so callers upper-case the text first.
    if (name.size() < 4 || name.size() > kMaxPortName || name.compare(0, 3, "COM") != 0)
        return false;
    return std::all_of(name.begin() + 3, name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// Collects the names before the caller opens the keys. An error ends the walk just as the end of
// the list does, so a key that cannot be enumerated looks like one without subkeys.
std::vector<std::string> SubKeys(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Set anew for each call: it goes in as the buffer's capacity and comes back as the name's
        // length without the terminator.
        DWORD size = sizeof name;
        if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, size);
    }
    return names;
}

// The "PortName" of the first instance key below BTHENUM whose path names the address.
std::optional<std::string> GetComPortForBluetoothAddress(const std::string& address) {
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBthEnumKey, 0, KEY_READ, &root) != ERROR_SUCCESS)
        return std::nullopt;
    std::optional<std::string> port;
    // The "&" and "_" around the address keep it from matching part of a longer run of digits:
    // 00112233AABB gives "&00112233AABB_". The key path is upper-cased before the search but this
    // mark is not, so the address has to arrive in upper case.
    const std::string mark = "&" + address + "_";
    for (const std::string& service : SubKeys(root)) {
        HKEY serviceKey = nullptr;
        if (RegOpenKeyExA(root, service.c_str(), 0, KEY_READ, &serviceKey) != ERROR_SUCCESS)
            continue;
        for (const std::string& instance : SubKeys(serviceKey)) {
            if (Upper(service + "\\" + instance).find(mark) == std::string::npos) continue;
            HKEY parameters = nullptr;
            if (RegOpenKeyExA(serviceKey, (instance + "\\Device Parameters").c_str(), 0, KEY_READ,
                              &parameters) != ERROR_SUCCESS)
                continue;
            char value[64] = {};
            // One byte less than the zeroed buffer, so the text stays terminated even if the
            // registry value was stored without a terminator. A value longer than 63 bytes makes
            // the query fail and is passed over.
            DWORD size = sizeof value - 1;
            DWORD type = 0;
            if (RegQueryValueExA(parameters, "PortName", nullptr, &type,
                                 reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
                type == REG_SZ) {
                // The returned size may count a stored terminator, so strnlen cuts the text at the
                // first null and never reads past the bytes received.
                const std::string name = Upper(std::string(value, strnlen(value, size)));
                if (IsPortName(name)) port = name;  // malformed or too long: passed over
            }
            RegCloseKey(parameters);
            // Leaves only the inner loop; the same test after serviceKey is closed leaves the
            // outer one, so the opened keys are closed on the way out.
            if (port) break;
        }
        RegCloseKey(serviceKey);
        if (port) break;
    }
    RegCloseKey(root);
    return port;
}

// Returns an empty string when the property is missing, is not a string or does not fit. The size
// passed leaves out the last character of the zeroed buffer, which therefore remains as the
// terminator.
std::string DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA* data, const DEVPROPKEY& key) {
    char16_t buffer[512] = {};
    DEVPROPTYPE type = 0;
    DWORD needed = 0;
    if (!SetupDiGetDevicePropertyW(set, data, &key, &type, reinterpret_cast<PBYTE>(buffer),
                                   sizeof buffer - sizeof(char16_t), &needed, 0) ||
        type != DEVPROP_TYPE_STRING)
        return {};
    return plat::to_utf8(std::u16string(buffer));
}

// The bus-reported description of the present port whose friendly name ends in
// "(<port>)"; empty when no port has that name.
std::string GetPortBusReportedDescription(const std::string& port) {
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    // This call reports failure with INVALID_HANDLE_VALUE, not with null.
    if (set == INVALID_HANDLE_VALUE) return {};
    // With the parentheses, "(COM1)" cannot match a port named "(COM11)". The port name is already
    // in upper case, as the friendly name is made below.
    const std::string suffix = "(" + port + ")";
    std::string description;
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInfo(set, i, &data)) break;
        const std::string friendly = Upper(DeviceProperty(set, &data, DEVPKEY_Device_FriendlyName));
        // The length test must come first: for a shorter name the subtraction would wrap around
        // and compare would throw.
        if (friendly.size() < suffix.size() ||
            friendly.compare(friendly.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        description = Upper(DeviceProperty(set, &data, DEVPKEY_Device_BusReportedDeviceDesc));
        break;
    }
    SetupDiDestroyDeviceInfoList(set);
    return description;
}

// The caller owns the returned string and frees it with SysFreeString. The length is passed
// explicitly, so the copy does not depend on a terminator.
BSTR Bstr(const std::string& utf8) {
    const std::u16string text = plat::to_utf16(utf8);
    return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()),
                             static_cast<UINT>(text.size()));
}

}  // namespace

std::vector<PairedBTDeviceInfo>* FindAndPopulateInfoForPairedBTDevices(
    std::vector<PairedBTDeviceInfo>* devices) {
    // Drops old entries without freeing their strings, so a vector that is used again must have
    // had them freed before.
    devices->clear();
    BLUETOOTH_DEVICE_SEARCH_PARAMS params{};
    params.dwSize = sizeof params;
    params.fReturnAuthenticated = TRUE;
    params.fReturnRemembered = TRUE;
    // Unknown devices are asked for as well; those without a COM port under BTHENUM drop out at
    // the port lookup.
    params.fReturnUnknown = TRUE;
    params.fReturnConnected = TRUE;
    params.fIssueInquiry = TRUE;
    // Counted in units of 1.28 seconds, so the inquiry may hold the calling thread for about 5
    // seconds.
    params.cTimeoutMultiplier = 4;
    BLUETOOTH_DEVICE_INFO info{};
    info.dwSize = sizeof info;
    HBLUETOOTH_DEVICE_FIND find = BluetoothFindFirstDevice(&params, &info);
    if (find == nullptr) return devices;
    do {
        const std::string name = plat::to_utf8(std::u16string(info.szName));
        const std::string address = FormatBluetoothAddress(info.Address.ullLong);
        const std::optional<std::string> port = GetComPortForBluetoothAddress(address);
        if (!port) {
            VX_LOG_DEBUG("Could not find the COM port for {}", name);
            VX_LOG_DEBUG("Paired Bluetooth Device Info Name : {} MAC : {} Port: {}", name, address,
                         "");
            // In a do-while loop this jumps to the condition, so the next device is still fetched.
            continue;
        }
        const std::string bus = GetPortBusReportedDescription(*port);
        VX_LOG_DEBUG("Paired Bluetooth Device Info Name : {} MAC : {} Port: {}", name, address,
                     *port);
        VX_LOG_DEBUG("Paired Bluetooth Device Info Name : {} MAC : {} Port: {} Bus {}", name,
                     address, *port, bus);
        if (bus.find(kScannerPortText) == std::string::npos) continue;
        // Zeroed, so type stays null here; ListPairedScanners fills it in only when it hands the
        // list out.
        PairedBTDeviceInfo entry{};
        entry.friendly_name = Bstr(name);
        entry.com_port = Bstr(*port);
        entry.bluetoothAddress = Bstr(address);
        devices->push_back(entry);
    } while (BluetoothFindNextDevice(find, &info));
    BluetoothFindDeviceClose(find);
    return devices;
}

int ListPairedScanners(CommandResponse* response) {
    std::vector<PairedBTDeviceInfo> found;
    FindAndPopulateInfoForPairedBTDevices(&found);
    int result = found.empty() ? kEmptyListStatus : 0;
    if (response == nullptr) {
        // With nobody to take the entries, their three strings are freed here. The type string has
        // not been made on this path.
        for (PairedBTDeviceInfo& e : found) {
            SysFreeString(e.friendly_name);
            SysFreeString(e.com_port);
            SysFreeString(e.bluetoothAddress);
        }
    } else {
        // Made even for an empty list, so the response then carries a count of 0 and a null list
        // along with status 156.
        auto* count = new int32_t(static_cast<int32_t>(found.size()));
        PairedBTDeviceInfo* list = nullptr;
        if (!found.empty()) {
            list = new PairedBTDeviceInfo[found.size()]();
            for (std::size_t i = 0; i < found.size(); ++i) {
                // Copies only the string pointers. The vector's entries have no destructor that
                // frees them, so the strings live on in the array and must not be freed here.
                list[i] = found[i];  // the strings pass to the service
                list[i].type = Bstr(HOST_TYPE_SSI_BT);
            }
        }
        response->SetDeviceCountCell(count);
        response->SetDeviceList(list);
    }
    VX_LOG_INFO("SendCommand returning TRUE ");
    return result;
}
