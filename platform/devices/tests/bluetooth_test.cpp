// Radios, RFCOMM sockets, pairing and paired devices against simulated devices.
#include "devicebus/bluetooth.h"

#include <poll.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "devices_test_support.h"
#include "platform/bluetooth.h"
#include "platform/registry.h"
#include "platform/ws2bth.h"

namespace {

namespace bus = sim::devicebus;
using devtest::filter_for;
using devtest::kLong;
using devtest::NoticeWindow;

// Both addresses are plain numbers below 2^48, so the last pair of digits is the lowest byte.
constexpr std::uint64_t kRadio = 0x0015831A2B3Cull;
constexpr std::uint64_t kScanner = 0x001122AABBCCull;
constexpr ULONG kScannerClass = 0x000540;  // peripheral, keyboard bits 00

// Collects up to n bytes and gives back what came so far when a wait times out, the stream ends or
// a read fails. The kLong wait applies to each poll, not to the whole call. A short result makes
// the caller's comparison fail instead of hanging the test.
std::string read_some(int fd, std::size_t n) {
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kLong)) != 1) break;
        char buf[256];
        // The read is capped at what is still wanted, so bytes beyond n stay in the stream for a
        // later read.
        ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// A listening RFCOMM socket on the radio with the serial-port record, as a host registers it.
struct Listener {
    SOCKET s = INVALID_SOCKET;
    // Goes into bind with a wildcard port and comes back from getsockname with the radio's address
    // and the channel that was picked. Tests read the channel from here.
    SOCKADDR_BTH local{};
    // Needs a radio on the bus, since socket() fails with WSAENETDOWN without one. The checks are
    // EXPECT because ASSERT returns from the function, which a constructor does not allow; after a
    // failed step the remaining ones still run.
    explicit Listener(bool authenticate = false) {
        s = socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
        EXPECT_NE(s, INVALID_SOCKET);
        // Set before bind and listen, so the socket already demands authentication when the first
        // device can reach it. An unpaired device is then refused.
        if (authenticate) {
            BOOL on = TRUE;
            EXPECT_EQ(setsockopt(s, SOL_RFCOMM, SO_BTH_AUTHENTICATE,
                                 reinterpret_cast<const char*>(&on), sizeof on),
                      0);
        }
        local.addressFamily = AF_BTH;
        // The wildcard leaves the choice of channel to bind; the number is unknown until
        // getsockname is called.
        local.port = BT_PORT_ANY;
        EXPECT_EQ(bind(s, reinterpret_cast<SOCKADDR*>(&local), sizeof local), 0)
            << WSAGetLastError();
        int len = sizeof local;
        // Has to come before the service record is filled in, because csaddr points at local and
        // the record must carry the real channel, not BT_PORT_ANY.
        EXPECT_EQ(getsockname(s, reinterpret_cast<SOCKADDR*>(&local), &len), 0);
        CSADDR_INFO csaddr{};
        csaddr.LocalAddr = {reinterpret_cast<SOCKADDR*>(&local), sizeof local};
        csaddr.RemoteAddr = csaddr.LocalAddr;
        csaddr.iSocketType = SOCK_STREAM;
        csaddr.iProtocol = BTHPROTO_RFCOMM;
        // The query holds pointers to cls, name and csaddr, so they are locals that live until
        // WSASetServiceA has returned.
        GUID cls = SerialPortServiceClass_UUID;
        char name[] = "HOST";
        WSAQUERYSETA q{};
        q.dwSize = sizeof q;
        q.lpszServiceInstanceName = name;
        q.lpServiceClassId = &cls;
        q.dwNameSpace = NS_BTH;
        q.dwNumberOfCsAddrs = 1;
        q.lpcsaBuffer = &csaddr;
        EXPECT_EQ(WSASetServiceA(&q, RNRSERVICE_REGISTER, 0), 0) << WSAGetLastError();
        EXPECT_EQ(listen(s, 2), 0);
    }
    // A test that closes the socket itself must set s to INVALID_SOCKET, or the handle would be
    // closed a second time here.
    ~Listener() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

class Bluetooth : public devtest::FreshBus {
protected:
    // The bus is reset before Winsock starts. A fatal failure here keeps the test body from
    // running, so a pairing left behind is reported at once and not as a puzzling failure later.
    void SetUp() override {
        FreshBus::SetUp();
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        ASSERT_TRUE(plat::btbus::paired_devices().empty()) << "left by an earlier case";
    }
    // The pairings a case made go with it.
    void TearDown() override {
        for (auto& d : plat::btbus::paired_devices()) plat::btbus::remove_pairing(d.address);
        // Balances the WSAStartup in SetUp; Winsock counts the two against each other.
        WSACleanup();
    }
};

TEST_F(Bluetooth, RadiosAreFoundWhilePresentAndComeAndGoAsInterfaceNotices) {
    BLUETOOTH_FIND_RADIO_PARAMS params{sizeof params};
    HANDLE radio = nullptr;
    // With no radio the search gives a null find handle and an error, not an empty search, so
    // there is nothing to close.
    EXPECT_EQ(BluetoothFindFirstRadio(&params, &radio), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    NoticeWindow w;
    auto filter = filter_for(GUID_BTHPORT_DEVICE_INTERFACE);
    // Registered before the radio is made, since the arrival notice would otherwise be missed and
    // the count of two below never reached.
    HDEVNOTIFY reg = RegisterDeviceNotificationW(w.hwnd(), &filter, 0);
    ASSERT_NE(reg, nullptr);
    // Held by pointer so that the radio can be taken off the bus in the middle of the test.
    auto dev = std::make_unique<bus::Device>(bus::bt_radio(kRadio, "HOSTPC"));
    // Copied because the device is gone by the time the notices are compared with it.
    const std::string path = dev->path();

    // Success yields two handles with separate lives: the find handle, closed after the search,
    // and the radio handle, which stays in use until CloseHandle.
    HBLUETOOTH_RADIO_FIND find = BluetoothFindFirstRadio(&params, &radio);
    ASSERT_NE(find, nullptr) << GetLastError();
    BLUETOOTH_RADIO_INFO info{};
    info.dwSize = sizeof info;
    ASSERT_EQ(BluetoothGetRadioInfo(radio, &info), ERROR_SUCCESS);
    EXPECT_EQ(info.address.ullLong, kRadio);
    // The number and the byte array share storage, lowest byte first: 0x0015831A2B3C ends in 3C,
    // so that is byte 0.
    EXPECT_EQ(info.address.rgBytes[0], 0x3C);
    EXPECT_EQ(std::u16string(info.szName), u"HOSTPC");
    EXPECT_EQ(info.ulClassofDevice, 0x1C010Cu);
    HANDLE second = nullptr;
    // Running out of radios does not end the search; the find handle still has to be closed.
    EXPECT_FALSE(BluetoothFindNextRadio(find, &second));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(BluetoothFindRadioClose(find));

    // A dwSize that does not match the structure is refused. The right size is put back before the
    // next call, so that its error can come from the missing radio alone.
    info.dwSize = 4;
    EXPECT_EQ(BluetoothGetRadioInfo(radio, &info), ERROR_INVALID_PARAMETER);
    info.dwSize = sizeof info;
    dev.reset();  // radio off
    EXPECT_EQ(BluetoothGetRadioInfo(radio, &info), ERROR_DEVICE_NOT_CONNECTED);
    // The handle outlives the radio it was opened for and must still be closed.
    EXPECT_TRUE(CloseHandle(radio));

    // One notice for the arrival and one for the removal, checked in that order.
    ASSERT_TRUE(w.wait_for(2));
    EXPECT_EQ(w.notices()[0].code, DBT_DEVICEARRIVAL);
    EXPECT_EQ(w.notices()[0].interface_class, GUID_BTHPORT_DEVICE_INTERFACE);
    EXPECT_EQ(w.notices()[0].name, path);
    EXPECT_EQ(w.notices()[1].code, DBT_DEVICEREMOVECOMPLETE);
    EXPECT_TRUE(UnregisterDeviceNotification(reg));
}

TEST_F(Bluetooth, AListenerAcceptsADeviceWithItsAddressAndBytesFlowBothWays) {
    // Declared before the listener and therefore destroyed after it, so the listening socket
    // closes while its radio is still present.
    bus::Device radio(bus::bt_radio(kRadio, "HOSTPC"));
    Listener l;
    // The unary plus makes a temporary copy. The structure is packed, and the test macros take
    // their arguments by reference, which cannot bind to a packed field. The address was left 0
    // for bind, so the value seen here was filled in from the radio.
    EXPECT_EQ(+l.local.btAddr, kRadio);
    // RFCOMM server channels run from 1 to 30.
    EXPECT_GE(+l.local.port, 1u);
    EXPECT_LE(+l.local.port, 30u);
    auto records = plat::btbus::services(kRadio);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "HOST");
    // The record must lead to the channel actually bound, as a device looks up the service first
    // and connects to the number it finds.
    EXPECT_EQ(records[0].channel, static_cast<int>(l.local.port));

    int device = -1;
    // Connecting and accepting each wait for the other side, so one of them needs its own thread.
    std::thread connector(
        [&] { device = bus::connect_to_host(kScanner, bus::kSerialPortService); });
    SOCKADDR_BTH peer{};
    int len = sizeof peer;
    SOCKET c = accept(l.s, reinterpret_cast<SOCKADDR*>(&peer), &len);
    // device is a plain int written by the thread; the join makes the value visible here and must
    // come before it is read.
    connector.join();
    ASSERT_NE(c, INVALID_SOCKET) << WSAGetLastError();
    ASSERT_GE(device, 0);
    // The packed size: 2 bytes of family, 8 of address, 16 of service class and 4 of port.
    EXPECT_EQ(len, 30);
    EXPECT_EQ(+peer.addressFamily, AF_BTH);
    EXPECT_EQ(+peer.btAddr, kScanner);
    EXPECT_EQ(plat::btbus::address_text(peer.btAddr), "001122AABBCC");

    // The data holds a zero byte, so lengths are given explicitly here and in the comparison
    // below; a C string would stop after the first byte.
    ASSERT_EQ(::write(device, "\x06\x00\x04", 3), 3);
    char buf[8] = {};
    DWORD got = 0;
    // The socket serves as a file handle. The read returns with the 3 bytes that are there and
    // does not wait to fill all 8.
    ASSERT_TRUE(ReadFile(reinterpret_cast<HANDLE>(c), buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), std::string("\x06\x00\x04", 3));
    // WSABUF wants a non-const pointer, but a send only reads from it, so the cast of a literal
    // does no harm.
    WSABUF wb{2, const_cast<char*>("OK")};
    OVERLAPPED ov{};
    // The same OVERLAPPED and event serve the send and later the receive. That is allowed because
    // the send has completed before the receive starts.
    ov.hEvent = WSACreateEvent();
    DWORD sent = 0;
    ASSERT_EQ(WSASend(c, &wb, 1, &sent, 0, &ov, nullptr), 0);
    EXPECT_EQ(read_some(device, 2), "OK");
    ::close(device);
    // The device going ends the stream: a receive completes with 0 bytes.
    WSABUF rb{sizeof buf, buf};
    DWORD flags = 0;
    // Starts at a value the receive cannot produce with this buffer, so the 0 checked below must
    // have been written by the call.
    DWORD n = 99;
    int r = WSARecv(c, &rb, 1, &n, &flags, &ov, nullptr);
    // An overlapped receive may finish at once or be left pending, depending on whether the close
    // has been seen yet. In the pending case the wait fills n; both ways must end with 0 bytes.
    if (r != 0) {
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        ASSERT_TRUE(WSAGetOverlappedResult(c, &ov, &n, TRUE, &flags));
    }
    EXPECT_EQ(n, 0u);
    WSACloseEvent(ov.hEvent);
    EXPECT_EQ(closesocket(c), 0);
}

TEST_F(Bluetooth, ClosingTheListenerEndsABlockedAccept) {
    bus::Device radio(bus::bt_radio(kRadio, "HOSTPC"));
    Listener l(true);
    // 0 means the thread has not finished and -1 that accept returned a socket; other values are
    // the Winsock error.
    std::atomic<int> error{0};
    std::thread acceptor([&] {
        SOCKADDR_BTH peer{};
        int len = sizeof peer;
        SOCKET c = accept(l.s, reinterpret_cast<SOCKADDR*>(&peer), &len);
        // The last error is kept per thread, so it has to be fetched on the thread that called
        // accept.
        error = c == INVALID_SOCKET ? WSAGetLastError() : -1;
    });
    // An unpaired device is refused by the waiting accept, which goes on waiting.
    EXPECT_EQ(bus::connect_to_host(kScanner, bus::kSerialPortService), -1);
    // The device side is checked through errno, not WSAGetLastError, because it works with plain
    // descriptors.
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(closesocket(l.s), 0);
    l.s = INVALID_SOCKET;
    acceptor.join();
    // A blocking call whose socket is closed under it reports WSAEINTR.
    EXPECT_EQ(error.load(), WSAEINTR);
    // The channel and its record went with the socket.
    EXPECT_TRUE(plat::btbus::services(kRadio).empty());
    EXPECT_EQ(bus::connect_to_host(kScanner, bus::kSerialPortService), -1);
}

TEST_F(Bluetooth, SocketCallErrors) {
    // No radio is on the bus yet, and still these three calls give their own argument errors.
    // Arguments are therefore checked before the radio is looked for, which is what gives
    // WSAENETDOWN further down.
    EXPECT_EQ(socket(2, SOCK_STREAM, BTHPROTO_RFCOMM), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    EXPECT_EQ(socket(AF_BTH, 2, BTHPROTO_RFCOMM), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAESOCKTNOSUPPORT);
    EXPECT_EQ(WSASocketW(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM, nullptr, 1, WSA_FLAG_OVERLAPPED),
              INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // No radio.
    EXPECT_EQ(socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAENETDOWN);
    EXPECT_EQ(WSASocketW(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM, nullptr, 0, WSA_FLAG_OVERLAPPED),
              INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAENETDOWN);
    auto first = std::make_unique<bus::Device>(bus::bt_radio(kRadio, "HOSTPC"));
    SOCKET s = socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
    ASSERT_NE(s, INVALID_SOCKET);
    first.reset();  // the radio went before the bind
    SOCKADDR_BTH a{};
    a.addressFamily = AF_BTH;
    a.port = BT_PORT_ANY;
    // The socket survives its radio, but bind finds no local address to take. It stays unbound,
    // which is why listen then fails with WSAEINVAL.
    EXPECT_EQ(bind(s, reinterpret_cast<SOCKADDR*>(&a), sizeof a), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
    EXPECT_EQ(listen(s, 2), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // 20 bytes is less than the 30 of a full address. There is still no radio here, so WSAEFAULT
    // instead of WSAEADDRNOTAVAIL shows that the length is checked first.
    EXPECT_EQ(bind(s, reinterpret_cast<SOCKADDR*>(&a), 20), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    bus::Device radio(bus::bt_radio(kRadio, "HOSTPC"));
    // Nothing listens on the device's channel.
    a.btAddr = kScanner;
    a.port = 1;
    // The same socket is used on after the earlier failures, and this refused connect leaves it
    // fit for the bind that follows.
    EXPECT_EQ(connect(s, reinterpret_cast<SOCKADDR*>(&a), sizeof a), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    a.btAddr = 0;
    // The address is back to 0 while the port is still 1, so this takes channel 1 itself and the
    // second socket asking for the same number finds it in use.
    EXPECT_EQ(bind(s, reinterpret_cast<SOCKADDR*>(&a), sizeof a), 0);
    SOCKET other = socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
    EXPECT_EQ(bind(other, reinterpret_cast<SOCKADDR*>(&a), sizeof a), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    int opt = 0;
    // A level and option that the socket does not support give an error instead of being ignored.
    EXPECT_EQ(setsockopt(s, 1, 2, reinterpret_cast<const char*>(&opt), sizeof opt), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
    closesocket(other);
    closesocket(s);
}

TEST_F(Bluetooth, TheHostConnectsToADevicesChannel) {
    bus::Device radio(bus::bt_radio(kRadio, "HOSTPC"));
    std::atomic<int> served{-1};
    // Manual reset and initially unset, so it stays signalled however late the test starts to
    // wait.
    HANDLE arrived = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The handler stores the descriptor before it sets the event, so served is valid once the wait
    // succeeds. The descriptor is kept past the handler's return, and the test closes it at the
    // end.
    auto bulk = bus::StreamServer::rfcomm(kScanner, 1, [&](int fd) {
        served = fd;
        SetEvent(arrived);
    });
    SOCKET s = socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
    SOCKADDR_BTH a{};
    a.addressFamily = AF_BTH;
    a.btAddr = kScanner;
    a.serviceClassId = RFCOMM_PROTOCOL_UUID;
    a.port = 1;
    ASSERT_EQ(connect(s, reinterpret_cast<SOCKADDR*>(&a), sizeof a), 0) << WSAGetLastError();
    // connect can return before the handler has run, so served must not be used without this wait.
    ASSERT_EQ(WaitForSingleObject(arrived, kLong), WAIT_OBJECT_0);
    SOCKADDR_BTH peer{};
    int len = sizeof peer;
    ASSERT_EQ(getpeername(s, reinterpret_cast<SOCKADDR*>(&peer), &len), 0);
    EXPECT_EQ(+peer.btAddr, kScanner);
    // The peer is the device's address and channel, as given to connect.
    EXPECT_EQ(+peer.port, 1u);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(reinterpret_cast<HANDLE>(s), "FW", 2, &n, nullptr));
    EXPECT_EQ(read_some(served, 2), "FW");
    // The channel serves one connection at a time.
    SOCKET second = socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
    EXPECT_EQ(connect(second, reinterpret_cast<SOCKADDR*>(&a), sizeof a), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    closesocket(second);
    closesocket(s);
    ::close(served);
    CloseHandle(arrived);
}

// ---- Pairing ---------------------------------------------------------------------------------
struct Answering {
    int method = BLUETOOTH_AUTHENTICATION_METHOD_LEGACY;
    std::string pin = "7905";
    bool answer = true;
    bool negative = false;
    // Atomic because the callback may run on a thread other than the one that checks the count.
    std::atomic<int> calls{0};
    // The starting value means that no response was sent; the callback overwrites it with the
    // result of sending one.
    std::atomic<DWORD> sent{0xFFFFFFFF};
    // A copy of the last request, plain data that is to be read after the returned event has been
    // waited for.
    BLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS seen{};
    // Set when a callback has returned (the device may have its verdict earlier).
    HANDLE returned = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The callback uses this object up to its very last step, so it must not be destroyed while a
    // callback is still running.
    ~Answering() { CloseHandle(returned); }
};

// Plays the host's side of a pairing: records the request, then answers by the method asked for,
// as the Answering object in context directs. TRUE is returned only if a response was sent and
// accepted.
BOOL answer_request(LPVOID context, PBLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS p) {
    auto* a = static_cast<Answering*>(context);
    // Its destructor signals on both ways out, after sent has been stored. A waiter released by
    // the event therefore sees everything the callback wrote.
    struct Returned {
        HANDLE event;
        ~Returned() { SetEvent(event); }
    } returned{a->returned};
    a->seen = *p;
    ++a->calls;
    // Returning FALSE without a response leaves the request unanswered, which the device sees as
    // no_answer and not as a refusal.
    if (!a->answer) return FALSE;
    BLUETOOTH_AUTHENTICATE_RESPONSE r{};
    // Address and method are taken from the request so that the response matches the one that is
    // pending.
    r.bthAddressRemote = p->deviceInfo.Address;
    r.authMethod = p->authenticationMethod;
    r.negativeResponse = a->negative ? 1 : 0;
    if (p->authenticationMethod == BLUETOOTH_AUTHENTICATION_METHOD_LEGACY) {
        // The PIN goes in without a terminator; pinLength tells where it ends. The string must fit
        // the 16 bytes of the pin field.
        std::memcpy(r.pinInfo.pin, a->pin.data(), a->pin.size());
        r.pinInfo.pinLength = static_cast<UCHAR>(a->pin.size());
    } else if (p->authenticationMethod == BLUETOOTH_AUTHENTICATION_METHOD_NUMERIC_COMPARISON) {
        // Comparison and passkey are confirmed by sending back the number offered, for example
        // 482913.
        r.numericCompInfo.NumericValue = p->Numeric_Value;
    } else if (p->authenticationMethod == BLUETOOTH_AUTHENTICATION_METHOD_PASSKEY) {
        r.passkeyInfo.passkey = p->Passkey;
    }
    a->sent = BluetoothSendAuthenticationResponseEx(nullptr, &r);
    return a->sent == ERROR_SUCCESS;
}

// Looks up the COM port recorded for a device's serial service by walking the registry instances
// of that service. Gives an empty string if the service key, a matching instance or the value is
// missing, so callers can use it to check for absence too.
std::string port_name_of(std::uint64_t address) {
    std::string key =
        "SYSTEM\\CurrentControlSet\\Enum\\BTHENUM\\{00001101-0000-1000-8000-"
        "00805f9b34fb}_LOCALMFG&0000";
    HKEY service = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &service) != ERROR_SUCCESS)
        return {};
    std::string found;
    char name[256];
    for (DWORD i = 0;; ++i) {
        // An in and out value: the call needs the buffer size and leaves the length of the name,
        // so it has to be reset on each pass.
        DWORD n = sizeof name;
        if (RegEnumKeyExA(service, i, name, &n, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        std::string instance(name, n);
        // The address is matched with its delimiters, as in "&001122AABBCC_", so digits that
        // happen to occur elsewhere in the instance name do not count.
        if (instance.find("&" + plat::btbus::address_text(address) + "_") == std::string::npos)
            continue;
        HKEY params = nullptr;
        if (RegOpenKeyExA(service, (instance + "\\Device Parameters").c_str(), 0, KEY_READ,
                          &params) != ERROR_SUCCESS)
            continue;
        // Filled with zeros, so a short value stored without a terminator still ends properly.
        char value[100] = {};
        DWORD size = sizeof value;
        if (RegQueryValueExA(params, "PortName", nullptr, nullptr, reinterpret_cast<BYTE*>(value),
                             &size) == ERROR_SUCCESS)
            found = value;
        RegCloseKey(params);
    }
    RegCloseKey(service);
    return found;
}

// One pairing attempt: what the device asks, how the host reacts, and the result that each side
// must see.
struct PairCase {
    const char* what;
    int method;       // what the device asks for
    std::string pin;  // what the host answers (legacy)
    bool answer;      // the host answers at all
    bool negative;    // the host refuses
    ULONG numeric;    // offered by the device
    bus::PairResult expected;
    // The call's own result, which is not the verdict: delivering a negative answer succeeds
    // although the pairing is refused. 0xFFFFFFFF stands for a call that was never made.
    DWORD send_result;  // BluetoothSendAuthenticationResponseEx
};

TEST_F(Bluetooth, PairingRequestsAndTheirOutcomes) {
    const PairCase cases[] = {
        {"legacy, right PIN", 1, "7905", true, false, 0, bus::PairResult::paired, ERROR_SUCCESS},
        {"legacy, wrong PIN", 1, "1234", true, false, 0, bus::PairResult::refused,
         ERROR_NOT_AUTHENTICATED},
        {"numeric comparison echoed", 3, "", true, false, 482913, bus::PairResult::paired,
         ERROR_SUCCESS},
        {"passkey echoed", 5, "", true, false, 123456, bus::PairResult::paired, ERROR_SUCCESS},
        {"negative answer", 1, "7905", true, true, 0, bus::PairResult::refused, ERROR_SUCCESS},
        {"no answer", 1, "7905", false, false, 0, bus::PairResult::no_answer, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the pairing of the row before, which would otherwise satisfy the is_paired check
        // of this one.
        plat::btbus::remove_pairing(kScanner);
        Answering host;
        host.pin = c.pin;
        host.answer = c.answer;
        host.negative = c.negative;
        HBLUETOOTH_AUTHENTICATION_REGISTRATION reg = nullptr;
        ASSERT_EQ(BluetoothRegisterForAuthenticationEx(nullptr, &reg, answer_request, &host),
                  ERROR_SUCCESS);
        // The device's PIN is not set here, so the legacy rows rely on the default of Pairing
        // accepting 7905 and refusing 1234.
        bus::Pairing how;
        how.method = c.method;
        how.numeric = c.numeric;
        EXPECT_EQ(bus::pair(kScanner, "SSI Scanner", kScannerClass, how, "COM7"), c.expected);
        // The device can have its verdict while the callback is still finishing. Without this
        // wait, sent might not be stored yet and host could be destroyed under the callback.
        ASSERT_EQ(WaitForSingleObject(host.returned, kLong), WAIT_OBJECT_0);
        EXPECT_EQ(host.calls.load(), 1);
        EXPECT_EQ(host.seen.deviceInfo.Address.ullLong, kScanner);
        EXPECT_EQ(host.seen.deviceInfo.ulClassofDevice, kScannerClass);
        EXPECT_EQ(std::u16string(host.seen.deviceInfo.szName), u"SSI Scanner");
        EXPECT_EQ(static_cast<int>(host.seen.authenticationMethod), c.method);
        EXPECT_EQ(host.seen.Numeric_Value, c.numeric);
        EXPECT_EQ(host.sent.load(), c.send_result);
        const bool paired = c.expected == bus::PairResult::paired;
        EXPECT_EQ(plat::btbus::is_paired(kScanner), paired);
        // The port is recorded together with the pairing, so a refused or unanswered attempt must
        // leave no COM7 behind.
        EXPECT_EQ(port_name_of(kScanner), paired ? "COM7" : "");
        // The registration holds a pointer to host, so it has to end before host goes out of
        // scope.
        EXPECT_TRUE(BluetoothUnregisterAuthentication(reg));
    }
}

TEST_F(Bluetooth, AfterUnregisteringNoCallbackRunsAndNobodyAnswers) {
    Answering host;
    HBLUETOOTH_AUTHENTICATION_REGISTRATION reg = nullptr;
    ASSERT_EQ(BluetoothRegisterForAuthenticationEx(nullptr, &reg, answer_request, &host),
              ERROR_SUCCESS);
    EXPECT_TRUE(BluetoothUnregisterAuthentication(reg));
    // The handle is spent after the first call, and a second one is reported as an error.
    EXPECT_FALSE(BluetoothUnregisterAuthentication(reg));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(bus::pair(kScanner, "SSI Scanner", kScannerClass, {}), bus::PairResult::no_answer);
    EXPECT_EQ(host.calls.load(), 0);
    // An answer outside a callback finds no request.
    BLUETOOTH_AUTHENTICATE_RESPONSE r{};
    // The address is a plausible one, so the failure comes from there being no request pending for
    // it.
    r.bthAddressRemote.ullLong = kScanner;
    EXPECT_EQ(BluetoothSendAuthenticationResponseEx(nullptr, &r), ERROR_NOT_FOUND);
    EXPECT_EQ(BluetoothSendAuthenticationResponseEx(nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

struct SelfUnregistering {
    // Filled in by the registering call and read by the callback through its context, which is how
    // the callback knows what to end.
    HBLUETOOTH_AUTHENTICATION_REGISTRATION reg = nullptr;
    std::atomic<int> calls{0};
    BOOL result = TRUE;
};

// Ends the registration it is being called through. Unregistering must not wait here for running
// callbacks to return, since it would be waiting for itself.
BOOL unregister_in_callback(LPVOID context, PBLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS p) {
    auto* s = static_cast<SelfUnregistering*>(context);
    ++s->calls;
    EXPECT_EQ(p->deviceInfo.szName[0], u'\0');  // a device without a name
    s->result = BluetoothUnregisterAuthentication(s->reg);
    return FALSE;
}

TEST_F(Bluetooth, ACallbackMayEndItsOwnRegistration) {
    SelfUnregistering s;
    ASSERT_EQ(BluetoothRegisterForAuthenticationEx(nullptr, &s.reg, unregister_in_callback, &s),
              ERROR_SUCCESS);
    EXPECT_EQ(bus::pair(kScanner, "", kScannerClass, {}), bus::PairResult::no_answer);
    EXPECT_EQ(s.calls.load(), 1);
    EXPECT_TRUE(s.result);
    // Both attempts end in no_answer, but for different reasons: first the callback ran and
    // returned FALSE, now none is registered. The count staying at 1 tells them apart.
    EXPECT_EQ(bus::pair(kScanner, "", kScannerClass, {}), bus::PairResult::no_answer);
    EXPECT_EQ(s.calls.load(), 1);
}

TEST_F(Bluetooth, PairedDevicesAreListedAndRemoved) {
    // The five flags ask for authenticated, remembered, unknown and connected devices and for an
    // inquiry. The 4 is the timeout in units of 1.28 seconds, and the null radio means all radios.
    BLUETOOTH_DEVICE_SEARCH_PARAMS search{sizeof search, TRUE, TRUE, TRUE, TRUE, TRUE, 4, nullptr};
    BLUETOOTH_DEVICE_INFO info{};
    info.dwSize = sizeof info;
    EXPECT_EQ(BluetoothFindFirstDevice(&search, &info), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

    // Writes the pairing directly, without a request and answer, and before a radio is present.
    ASSERT_TRUE(plat::btbus::record_pairing({kScanner, "SSI Scanner", kScannerClass}, "COM7"));
    bus::Device radio(bus::bt_radio(kRadio, "HOSTPC"));
    constexpr std::uint64_t kStranger = 0x0000AB000001ull;
    bus::Device stranger(bus::bt_remote(kStranger, "Headset", 0x240404));

    HBLUETOOTH_DEVICE_FIND find = BluetoothFindFirstDevice(&search, &info);
    ASSERT_NE(find, nullptr);
    // The unpaired device in range is expected first and the paired one second. The scanner is not
    // on the bus at all; its entry comes from the recorded pairing.
    EXPECT_EQ(info.Address.ullLong, kStranger);
    EXPECT_FALSE(info.fRemembered);
    EXPECT_EQ(std::u16string(info.szName), u"Headset");
    ASSERT_TRUE(BluetoothFindNextDevice(find, &info));
    EXPECT_EQ(info.Address.ullLong, kScanner);
    EXPECT_TRUE(info.fRemembered);
    EXPECT_TRUE(info.fAuthenticated);
    EXPECT_EQ(info.ulClassofDevice, kScannerClass);
    EXPECT_EQ(std::u16string(info.szName), u"SSI Scanner");
    EXPECT_FALSE(BluetoothFindNextDevice(find, &info));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(BluetoothFindDeviceClose(find));

    // Remembered devices only: the one in range is left out.
    search.fReturnUnknown = FALSE;
    find = BluetoothFindFirstDevice(&search, &info);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(info.Address.ullLong, kScanner);
    EXPECT_FALSE(BluetoothFindNextDevice(find, &info));
    BluetoothFindDeviceClose(find);

    BLUETOOTH_ADDRESS address{};
    address.ullLong = kScanner;
    // Removing a device takes both the pairing and its port name away, so a second removal has
    // nothing to find.
    EXPECT_EQ(BluetoothRemoveDevice(&address), ERROR_SUCCESS);
    EXPECT_FALSE(plat::btbus::is_paired(kScanner));
    EXPECT_EQ(port_name_of(kScanner), "");
    EXPECT_EQ(BluetoothRemoveDevice(&address), ERROR_NOT_FOUND);
    EXPECT_EQ(BluetoothRemoveDevice(nullptr), ERROR_INVALID_PARAMETER);
    // The largest multiplier allowed is 48, so this is the first value to be refused.
    search.cTimeoutMultiplier = 49;
    EXPECT_EQ(BluetoothFindFirstDevice(&search, &info), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Bluetooth, AnAuthenticatingListenerTakesPairedDevicesOnly) {
    bus::Device radio(bus::bt_radio(kRadio, "HOSTPC"));
    Listener l(true);
    SOCKADDR_BTH peer{};
    SOCKET c = INVALID_SOCKET;
    // accept is called once for both attempts: it turns the unpaired device away without returning
    // and then takes the paired one. c and peer are read after the join.
    std::thread acceptor([&] {
        int len = sizeof peer;
        c = accept(l.s, reinterpret_cast<SOCKADDR*>(&peer), &len);
    });
    EXPECT_EQ(bus::connect_to_host(kScanner, bus::kSerialPortService), -1);
    // Recorded while accept is already waiting, so the pairing is looked up for each connection
    // and not when listening starts. The port name is left empty.
    ASSERT_TRUE(plat::btbus::record_pairing({kScanner, "SSI Scanner", kScannerClass}, {}));
    int device = bus::connect_to_host(kScanner, bus::kSerialPortService);
    acceptor.join();
    ASSERT_NE(c, INVALID_SOCKET);
    EXPECT_EQ(+peer.btAddr, kScanner);
    EXPECT_GE(device, 0);
    ::close(device);
    closesocket(c);
}

}  // namespace
