// The host's side of the SSI link tests: pairing answered with PIN 7905, an RFCOMM
// listener with the Serial Port record, and SSI packets read and written through the
// platform's calls (a socket or a serial port alike).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/bluetooth.h"
#include "platform/comm.h"
#include "platform/kernel.h"
#include "platform/ws2bth.h"
#include "ssisim/SsiScanner.h"

namespace ssitest {

inline constexpr DWORD kLong = 30000;
using ssisim::Bytes;

// The SSI_SCANNER_INIT request of the host.
inline const Bytes kInitRequest = {0x0C, 0x90, 0x04, 0x00, 0x00, 0x26, 0x00,
                                   0x1E, 0xFF, 0x00, 0x00, 0x08, 0xFE, 0x15};

// Reads one SSI packet from h (a socket or a port), within kLong.
inline Bytes read_packet(HANDLE h) {
    Bytes packet;
    auto read_n = [&](std::size_t n) {
        while (n > 0) {
            uint8_t buf[300];
            OVERLAPPED ov{};
            ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            DWORD got = 0;
            BOOL ok = ReadFile(h, buf, static_cast<DWORD>(n), &got, &ov);
            if (!ok && GetLastError() == ERROR_IO_PENDING) {
                if (WaitForSingleObject(ov.hEvent, kLong) != WAIT_OBJECT_0) {
                    CancelIoEx(h, &ov);
                    CloseHandle(ov.hEvent);
                    return false;
                }
                ok = GetOverlappedResult(h, &ov, &got, FALSE);
            }
            CloseHandle(ov.hEvent);
            if (!ok || got == 0) return false;
            packet.insert(packet.end(), buf, buf + got);
            n -= got;
        }
        return true;
    };
    if (!read_n(1)) return packet;
    read_n(packet[0] + 1u);
    return packet;
}

inline bool write_all(HANDLE h, const Bytes& bytes) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD sent = 0;
    BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &sent, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &sent, TRUE);
    CloseHandle(ov.hEvent);
    return ok && sent == bytes.size();
}

// A decode packet of code type 3 with "ABC" in the item layout.
inline Bytes decode_abc() {
    return ssisim::WithChecksum({0x0B, 0xF3, 0x00, 0x00, 0x03, 0x01, 0x00, 0x03, 'A', 'B', 'C'});
}

// The host's side: pairing answered with PIN 7905 and an RFCOMM listener with the serial
// port record.
struct Host {
    std::atomic<int> requests{0};
    HBLUETOOTH_AUTHENTICATION_REGISTRATION reg = nullptr;
    SOCKET listener = INVALID_SOCKET;

    static BOOL answer(LPVOID context, PBLUETOOTH_AUTHENTICATION_CALLBACK_PARAMS p) {
        ++static_cast<Host*>(context)->requests;
        BLUETOOTH_AUTHENTICATE_RESPONSE r{};
        r.bthAddressRemote = p->deviceInfo.Address;
        r.authMethod = p->authenticationMethod;
        std::memcpy(r.pinInfo.pin, "7905", 4);
        r.pinInfo.pinLength = 4;
        return BluetoothSendAuthenticationResponseEx(nullptr, &r) == ERROR_SUCCESS;
    }

    void start() {
        ASSERT_EQ(BluetoothRegisterForAuthenticationEx(nullptr, &reg, &Host::answer, this),
                  ERROR_SUCCESS);
        listener = socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
        BOOL on = TRUE;
        ASSERT_EQ(setsockopt(listener, SOL_RFCOMM, SO_BTH_AUTHENTICATE,
                             reinterpret_cast<const char*>(&on), sizeof on),
                  0);
        SOCKADDR_BTH local{};
        local.addressFamily = AF_BTH;
        local.port = BT_PORT_ANY;
        ASSERT_EQ(bind(listener, reinterpret_cast<SOCKADDR*>(&local), sizeof local), 0)
            << WSAGetLastError();
        int len = sizeof local;
        ASSERT_EQ(getsockname(listener, reinterpret_cast<SOCKADDR*>(&local), &len), 0);
        CSADDR_INFO csaddr{};
        csaddr.LocalAddr = {reinterpret_cast<SOCKADDR*>(&local), sizeof local};
        csaddr.RemoteAddr = csaddr.LocalAddr;
        csaddr.iSocketType = SOCK_STREAM;
        csaddr.iProtocol = BTHPROTO_RFCOMM;
        GUID cls = SerialPortServiceClass_UUID;
        char name[] = "HOST";
        WSAQUERYSETA q{};
        q.dwSize = sizeof q;
        q.lpszServiceInstanceName = name;
        q.lpServiceClassId = &cls;
        q.dwNameSpace = NS_BTH;
        q.dwNumberOfCsAddrs = 1;
        q.lpcsaBuffer = &csaddr;
        ASSERT_EQ(WSASetServiceA(&q, RNRSERVICE_REGISTER, 0), 0);
        ASSERT_EQ(listen(listener, 2), 0);
    }
    SOCKET accept_one(SOCKADDR_BTH* peer) {
        int len = sizeof *peer;
        return accept(listener, reinterpret_cast<SOCKADDR*>(peer), &len);
    }
    ~Host() {
        if (listener != INVALID_SOCKET) closesocket(listener);
        if (reg) BluetoothUnregisterAuthentication(reg);
    }
};

}  // namespace ssitest
