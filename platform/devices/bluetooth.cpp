// The Bluetooth calls: radios and remote devices from the device bus, paired devices from
// the registry, and pairing requests answered through the bus (devices/btbus.h).
//
// A registration for pairing requests listens on its own socket in the bus folder and
// serves one request at a time on its thread: it reads the request, hands it to the
// callback, and tells the device "no answer" when the callback did not answer. The answer
// itself goes out from BluetoothSendAuthenticationResponseEx, called inside the callback,
// which finds the waiting request by the device's address and waits (bounded) for the
// device's verdict. Unregistering stops the thread with its eventfd and joins it, so that
// no callback runs afterwards.
#include "platform/bluetooth.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "../pipes/local.h"
#include "backend.h"
#include "devices/btbus.h"
#include "devices/devbus.h"
#include "platform/base.h"
#include "platform/kernel.h"
#include "platform/setupapi.h"
#include "platform/text.h"

using plat::local::Fd;

namespace plat::devices {
namespace {

constexpr DWORD kVerdictWaitMs = 5000;
constexpr DWORD kRequestWaitMs = 5000;

bool is_radio(const Node& n) {
    return n.state.present && n.entry.io == IoKind::radio &&
           n.entry.interface_class == GUID_BTHPORT_DEVICE_INTERFACE;
}

void put_name(WCHAR* out, std::string_view utf8) {
    std::u16string name = plat::to_utf16(utf8);
    if (name.size() >= BLUETOOTH_MAX_NAME_SIZE) name.resize(BLUETOOTH_MAX_NAME_SIZE - 1);
    std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
}

// ---- Radios ----------------------------------------------------------------------------------
class RadioHandle final : public KernelObject {
public:
    RadioHandle(std::string key, std::uint64_t arrival) : key(std::move(key)), arrival(arrival) {}
    const std::string key;
    const std::uint64_t arrival;
};

class RadioFind final : public KernelObject {
public:
    explicit RadioFind(std::vector<Node> radios) : radios_(std::move(radios)) {}
    // The next radio's handle, or null when none is left.
    HANDLE next() {
        std::lock_guard lock(mu_);
        if (at_ >= radios_.size()) return nullptr;
        const Node& n = radios_[at_++];
        return plat::make_handle(std::make_shared<RadioHandle>(n.key, n.state.arrival));
    }

private:
    std::mutex mu_;
    std::vector<Node> radios_;
    std::size_t at_ = 0;
};

// ---- Remote devices -------------------------------------------------------------------------
class DeviceFind final : public KernelObject {
public:
    explicit DeviceFind(std::vector<BLUETOOTH_DEVICE_INFO> found) : found_(std::move(found)) {}
    bool next(BLUETOOTH_DEVICE_INFO* out) {
        std::lock_guard lock(mu_);
        if (at_ >= found_.size()) return false;
        *out = found_[at_++];
        return true;
    }

private:
    std::mutex mu_;
    std::vector<BLUETOOTH_DEVICE_INFO> found_;
    std::size_t at_ = 0;
};

// ---- Pairing requests ----------------------------------------------------------------------
// Requests being handed to a callback, by device address.
struct Waiting {
    int fd;
    bool answered = false;
};
struct WaitingTable {
    std::mutex mu;
    std::map<std::uint64_t, Waiting*> by_address;
};
WaitingTable& waiting() {
    static auto* table = new WaitingTable;  // used until the process ends
    return *table;
}

class AuthRegistration final : public KernelObject,
                               public std::enable_shared_from_this<AuthRegistration> {
public:
    AuthRegistration(std::optional<std::uint64_t> device, PFN_AUTHENTICATION_CALLBACK_EX callback,
                     PVOID context, Fd listener, Fd wake, std::string file)
        : device_(device),
          callback_(callback),
          context_(context),
          listener_(std::move(listener)),
          wake_(std::move(wake)),
          file_(std::move(file)) {}

    // The thread keeps the registration alive until it ends, so that a callback that
    // unregisters its own registration returns into a live object.
    void start() {
        thread_ = std::thread([self = shared_from_this()] { self->serve(); });
    }

    // Stops serving; when it returns no callback of this registration runs any more,
    // unless it is called from the callback itself, whose return ends the thread.
    void stop() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
        ::unlink((plat::devbus::folder() / file_).c_str());
    }

    void on_last_handle_closed() override { stop(); }

private:
    void serve() {
        for (;;) {
            int r = plat::local::wait_readable(listener_.get(), INFINITE, wake_.get());
            if (r != 1) return;  // woken to stop, or the socket failed
            Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) continue;
            handle(c.get());
        }
    }

    void handle(int fd) {
        if (plat::local::wait_readable(fd, plat::scaled_ms(kRequestWaitMs), wake_.get()) != 1)
            return;
        std::uint8_t buf[btbus::kMaxAuthMessage];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return;
        auto request = btbus::parse_request(std::span<const std::uint8_t>(buf, n));
        if (!request) return;
        bool answered = false;
        if (!device_ || *device_ == request->address) {
            BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS params{};
            params.deviceInfo.dwSize = sizeof(BLUETOOTH_DEVICE_INFO);
            params.deviceInfo.Address.ullLong = request->address;
            params.deviceInfo.ulClassofDevice = request->class_of_device;
            params.deviceInfo.fRemembered = btbus::is_paired(request->address);
            params.deviceInfo.fAuthenticated = params.deviceInfo.fRemembered;
            put_name(params.deviceInfo.szName, request->name);
            params.authenticationMethod =
                static_cast<BLUETOOTH_AUTHENTICATION_METHOD>(request->method);
            params.ioCapability = static_cast<BLUETOOTH_IO_CAPABILITY>(request->io_capability);
            params.authenticationRequirements =
                static_cast<BLUETOOTH_AUTHENTICATION_REQUIREMENTS>(request->requirements);
            params.Numeric_Value = request->numeric;
            Waiting w{fd};
            auto& table = waiting();
            bool listed = false;
            {
                std::lock_guard lock(table.mu);
                listed = table.by_address.emplace(request->address, &w).second;
            }
            if (listed) {
                callback_(context_, &params);
                std::lock_guard lock(table.mu);
                table.by_address.erase(request->address);
                answered = w.answered;
            }
        }
        if (!answered) {
            const std::uint8_t none = static_cast<std::uint8_t>(btbus::AuthMessage::none);
            ::send(fd, &none, 1, MSG_NOSIGNAL);
        }
    }

    const std::optional<std::uint64_t> device_;
    const PFN_AUTHENTICATION_CALLBACK_EX callback_;
    const PVOID context_;
    Fd listener_;
    Fd wake_;
    const std::string file_;
    std::thread thread_;
};

}  // namespace
}  // namespace plat::devices

namespace plat::btbus {

std::vector<std::uint64_t> radio_addresses() {
    std::vector<std::uint64_t> out;
    for (auto& n : plat::devices::backend().nodes()) {
        if (plat::devices::is_radio(n)) out.push_back(n.entry.bt_address);
    }
    return out;
}

}  // namespace plat::btbus

using namespace plat::devices;
namespace btbus = plat::btbus;

HBLUETOOTH_RADIO_FIND BluetoothFindFirstRadio(const BLUETOOTH_FIND_RADIO_PARAMS* pbtfrp,
                                              HANDLE* phRadio) {
    if (pbtfrp == nullptr || phRadio == nullptr || pbtfrp->dwSize != sizeof *pbtfrp) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<Node> radios;
    for (auto& n : backend().nodes()) {
        if (is_radio(n)) radios.push_back(std::move(n));
    }
    if (radios.empty()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    auto find = std::make_shared<RadioFind>(std::move(radios));
    *phRadio = find->next();
    return plat::make_handle(find);
}

BOOL BluetoothFindNextRadio(HBLUETOOTH_RADIO_FIND hFind, HANDLE* phRadio) {
    auto find = plat::object_as<RadioFind>(hFind);
    if (!find || phRadio == nullptr) return plat::fail(ERROR_INVALID_HANDLE);
    HANDLE h = find->next();
    if (h == nullptr) return plat::fail(ERROR_NO_MORE_ITEMS);
    *phRadio = h;
    return TRUE;
}

BOOL BluetoothFindRadioClose(HBLUETOOTH_RADIO_FIND hFind) {
    if (!plat::object_as<RadioFind>(hFind)) return plat::fail(ERROR_INVALID_HANDLE);
    return CloseHandle(hFind);
}

DWORD BluetoothGetRadioInfo(HANDLE hRadio, PBLUETOOTH_RADIO_INFO pRadioInfo) {
    if (pRadioInfo == nullptr || pRadioInfo->dwSize != sizeof(BLUETOOTH_RADIO_INFO))
        return ERROR_INVALID_PARAMETER;
    auto radio = plat::object_as<RadioHandle>(hRadio);
    if (!radio) return ERROR_INVALID_HANDLE;
    auto node = backend().node(radio->key);
    if (!node || !node->state.present || node->state.arrival != radio->arrival)
        return ERROR_DEVICE_NOT_CONNECTED;
    const DeviceEntry& e = node->entry;
    std::memset(reinterpret_cast<BYTE*>(pRadioInfo) + sizeof(DWORD), 0,
                sizeof *pRadioInfo - sizeof(DWORD));
    pRadioInfo->address.ullLong = e.bt_address;
    put_name(pRadioInfo->szName, e.friendly_name.value_or(""));
    pRadioInfo->ulClassofDevice = e.bt_class;
    pRadioInfo->lmpSubversion = e.version;
    pRadioInfo->manufacturer = e.vendor_id;
    return ERROR_SUCCESS;
}

HBLUETOOTH_DEVICE_FIND BluetoothFindFirstDevice(const BLUETOOTH_DEVICE_SEARCH_PARAMS* pbtsp,
                                                BLUETOOTH_DEVICE_INFO* pbtdi) {
    if (pbtsp == nullptr || pbtdi == nullptr || pbtsp->dwSize != sizeof *pbtsp ||
        pbtdi->dwSize != sizeof *pbtdi || pbtsp->cTimeoutMultiplier > 48) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::map<std::uint64_t, BLUETOOTH_DEVICE_INFO> found;
    auto info = [&](std::uint64_t address) -> BLUETOOTH_DEVICE_INFO& {
        auto [it, added] = found.try_emplace(address);
        if (added) {
            it->second.dwSize = sizeof(BLUETOOTH_DEVICE_INFO);
            it->second.Address.ullLong = address;
        }
        return it->second;
    };
    if (pbtsp->fReturnAuthenticated || pbtsp->fReturnRemembered) {
        for (auto& d : btbus::paired_devices()) {
            auto& i = info(d.address);
            i.ulClassofDevice = d.class_of_device;
            i.fRemembered = TRUE;
            i.fAuthenticated = TRUE;
            put_name(i.szName, d.name);
        }
    }
    // Devices in range: the remote devices on the bus, while a radio is there.
    if ((pbtsp->fIssueInquiry && pbtsp->fReturnUnknown) && !btbus::radio_addresses().empty()) {
        for (auto& n : backend().nodes()) {
            const DeviceEntry& e = n.entry;
            if (!n.state.present || e.bt_address == 0 || e.io == IoKind::radio ||
                e.setup_class != GUID_DEVCLASS_BLUETOOTH)
                continue;
            auto& i = info(e.bt_address);
            if (i.ulClassofDevice == 0) i.ulClassofDevice = e.bt_class;
            if (i.szName[0] == 0) put_name(i.szName, e.friendly_name.value_or(""));
        }
    }
    std::vector<BLUETOOTH_DEVICE_INFO> list;
    for (auto& [address, i] : found) list.push_back(i);
    if (list.empty()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    auto find = std::make_shared<DeviceFind>(std::move(list));
    find->next(pbtdi);
    return plat::make_handle(find);
}

BOOL BluetoothFindNextDevice(HBLUETOOTH_DEVICE_FIND hFind, BLUETOOTH_DEVICE_INFO* pbtdi) {
    auto find = plat::object_as<DeviceFind>(hFind);
    if (!find) return plat::fail(ERROR_INVALID_HANDLE);
    if (pbtdi == nullptr || pbtdi->dwSize != sizeof *pbtdi)
        return plat::fail(ERROR_INVALID_PARAMETER);
    if (!find->next(pbtdi)) return plat::fail(ERROR_NO_MORE_ITEMS);
    return TRUE;
}

BOOL BluetoothFindDeviceClose(HBLUETOOTH_DEVICE_FIND hFind) {
    if (!plat::object_as<DeviceFind>(hFind)) return plat::fail(ERROR_INVALID_HANDLE);
    return CloseHandle(hFind);
}

DWORD BluetoothRemoveDevice(const BLUETOOTH_ADDRESS* pAddress) {
    if (pAddress == nullptr) return ERROR_INVALID_PARAMETER;
    return btbus::remove_pairing(pAddress->ullLong & 0xFFFFFFFFFFFFull);
}

DWORD BluetoothRegisterForAuthenticationEx(const BLUETOOTH_DEVICE_INFO* pbtdiIn,
                                           HBLUETOOTH_AUTHENTICATION_REGISTRATION* phRegHandleOut,
                                           PFN_AUTHENTICATION_CALLBACK_EX pfnCallbackIn,
                                           PVOID pvParam) {
    if (phRegHandleOut == nullptr || pfnCallbackIn == nullptr) return ERROR_INVALID_PARAMETER;
    std::optional<std::uint64_t> device;
    if (pbtdiIn != nullptr) device = pbtdiIn->Address.ullLong & 0xFFFFFFFFFFFFull;
    const std::string file = btbus::new_auth_socket_name();
    Fd listener = plat::local::listen_at(plat::devbus::folder() / file, 0600, 8);
    if (!listener) return plat::local::error_from_errno(errno);
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        ::unlink((plat::devbus::folder() / file).c_str());
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    auto reg = std::make_shared<AuthRegistration>(device, pfnCallbackIn, pvParam,
                                                  std::move(listener), std::move(wake), file);
    reg->start();
    *phRegHandleOut = plat::make_handle(reg);
    return ERROR_SUCCESS;
}

BOOL BluetoothUnregisterAuthentication(HBLUETOOTH_AUTHENTICATION_REGISTRATION hRegHandle) {
    if (!plat::object_as<AuthRegistration>(hRegHandle)) return plat::fail(ERROR_INVALID_HANDLE);
    return CloseHandle(hRegHandle);
}

DWORD BluetoothSendAuthenticationResponseEx(HANDLE /*hRadioIn*/,
                                            PBLUETOOTH_AUTHENTICATE_RESPONSE pauthResponse) {
    if (pauthResponse == nullptr) return ERROR_INVALID_PARAMETER;
    const BLUETOOTH_AUTHENTICATE_RESPONSE& a = *pauthResponse;
    btbus::AuthResponse r;
    r.method = a.authMethod;
    r.negative = a.negativeResponse != 0;
    switch (a.authMethod) {
        case BLUETOOTH_AUTHENTICATION_METHOD_LEGACY:
            if (a.pinInfo.pinLength > BTH_MAX_PIN_SIZE) return ERROR_INVALID_PARAMETER;
            r.pin_length = a.pinInfo.pinLength;
            std::memcpy(r.pin, a.pinInfo.pin, BTH_MAX_PIN_SIZE);
            break;
        case BLUETOOTH_AUTHENTICATION_METHOD_NUMERIC_COMPARISON:
            r.number = a.numericCompInfo.NumericValue;
            break;
        case BLUETOOTH_AUTHENTICATION_METHOD_PASSKEY:
            r.number = a.passkeyInfo.passkey;
            break;
        default:
            break;
    }
    auto& table = waiting();
    // The request stays listed (its callback runs) while the answer goes out; the table's
    // lock keeps a second answer out.
    std::lock_guard lock(table.mu);
    auto it = table.by_address.find(a.bthAddressRemote.ullLong & 0xFFFFFFFFFFFFull);
    if (it == table.by_address.end() || it->second->answered) return ERROR_NOT_FOUND;
    Waiting& w = *it->second;
    w.answered = true;
    const auto message = btbus::encode_response(r);
    if (::send(w.fd, message.data(), message.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(message.size()))
        return ERROR_DEVICE_NOT_CONNECTED;
    if (plat::local::wait_readable(w.fd, plat::scaled_ms(kVerdictWaitMs)) != 1)
        return ERROR_NOT_AUTHENTICATED;
    std::uint8_t verdict[2] = {};
    ssize_t n = ::recv(w.fd, verdict, sizeof verdict, MSG_DONTWAIT);
    if (n != 2 || verdict[0] != static_cast<std::uint8_t>(btbus::AuthMessage::verdict))
        return ERROR_NOT_AUTHENTICATED;
    return verdict[1] == 1 || r.negative ? ERROR_SUCCESS : ERROR_NOT_AUTHENTICATED;
}
