// RFCOMM sockets under their Winsock names (winsock2, ws2bth): socket, bind, listen,
// accept, connect, getsockname, setsockopt and the service record of WSASetService.
//
// An RFCOMM socket is a SOCKET of platform/winsock.h: once connected it takes WSASend,
// WSARecv, ReadFile, WriteFile, shutdown and closesocket as a stream socket does.
// Connections run between this machine root's simulated Bluetooth devices and the
// present radios:
//   - socket needs a present radio (WSAENETDOWN without one), and so does bind
//     (WSAEADDRNOTAVAIL: the radio went, or the address names none); address 0 takes the
//     first radio, port BT_PORT_ANY the lowest free RFCOMM channel of that radio (1-30).
//   - listen makes the channel reachable; a simulated device that connects to the radio's
//     channel is handed out by accept with its own device address in the SOCKADDR_BTH
//     (serviceClassId zero, port = the listening channel). accept blocks until then;
//     closesocket of the listening socket from another thread makes it fail with
//     WSAEINTR. With SO_BTH_AUTHENTICATE set, connections of unpaired devices are
//     refused before accept sees them.
//   - connect reaches a simulated device's listening channel (btAddr and port; a port of 0
//     looks the channel up by serviceClassId in the device's service records):
//     WSAECONNREFUSED when nothing listens there, WSAEHOSTUNREACH without a present radio.
//   - WSASetServiceA with RNRSERVICE_REGISTER publishes the record (instance name, class
//     and channel from lpcsaBuffer's local SOCKADDR_BTH) for simulated devices to find;
//     RNRSERVICE_DELETE withdraws it. Records of a process go with it.
//
// This header declares socket() and friends with the Windows signatures; a translation
// unit must not include it together with the system's <sys/socket.h>.
#pragma once

#include <cstddef>

#include "platform/bluetooth.h"
#include "platform/types.h"
#include "platform/winsock.h"

inline constexpr int AF_UNSPEC = 0;
inline constexpr int AF_BTH = 32;
inline constexpr int SOCK_STREAM = 1;
inline constexpr int BTHPROTO_RFCOMM = 0x0003;
inline constexpr int BTHPROTO_L2CAP = 0x0100;
inline constexpr ULONG BT_PORT_ANY = ~0u;
inline constexpr ULONG BT_PORT_MIN = 0x1;
inline constexpr ULONG BT_PORT_MAX = 0xFFFF;
inline constexpr int SOMAXCONN = 0x7fffffff;

// Socket options of the RFCOMM level.
inline constexpr int SOL_RFCOMM = BTHPROTO_RFCOMM;
inline constexpr int SO_BTH_AUTHENTICATE = static_cast<int>(0x80000001);
inline constexpr int SO_BTH_ENCRYPT = 0x00000002;

// The generic socket address; every call here takes a SOCKADDR_BTH in its place.
struct SOCKADDR {
    USHORT sa_family;
    CHAR sa_data[14];
};
using PSOCKADDR = SOCKADDR*;
using LPSOCKADDR = SOCKADDR*;

#pragma pack(push, 1)
struct SOCKADDR_BTH {
    USHORT addressFamily;  // AF_BTH
    BTH_ADDR btAddr;
    GUID serviceClassId;
    ULONG port;  // RFCOMM channel, BT_PORT_ANY
};
#pragma pack(pop)
using PSOCKADDR_BTH = SOCKADDR_BTH*;
static_assert(sizeof(SOCKADDR_BTH) == 30 && offsetof(SOCKADDR_BTH, btAddr) == 2 &&
              offsetof(SOCKADDR_BTH, serviceClassId) == 10 && offsetof(SOCKADDR_BTH, port) == 26);

// ---- Sockets -------------------------------------------------------------------------------
// AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM only: INVALID_SOCKET with WSAEAFNOSUPPORT for
// another family, WSAESOCKTNOSUPPORT / WSAEPROTONOSUPPORT for another type or protocol,
// WSAENETDOWN when no radio is present.
SOCKET socket(int af, int type, int protocol);
// The Winsock 2 form of socket(): no protocol information and no group (WSAEINVAL
// otherwise); every socket here is overlapped, WSA_FLAG_OVERLAPPED or not.
struct WSAPROTOCOL_INFOW;
using LPWSAPROTOCOL_INFOW = WSAPROTOCOL_INFOW*;
using GROUP = unsigned int;
inline constexpr DWORD WSA_FLAG_OVERLAPPED = 0x01;
SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g,
                  DWORD dwFlags);
// name: a SOCKADDR_BTH, namelen at least 30 (WSAEFAULT otherwise). WSAEINVAL when bound
// already; WSAEADDRINUSE for a channel in use; WSAEADDRNOTAVAIL for no such radio.
int bind(SOCKET s, const SOCKADDR* name, int namelen);
// WSAEINVAL when not bound.
int listen(SOCKET s, int backlog);
// The connected socket and, when addr is given (*addrlen at least 30), the peer's
// address; INVALID_SOCKET with WSAEINVAL (not listening), WSAEINTR (closed meanwhile),
// WSAEFAULT (address space too small), WSAENOTSOCK.
SOCKET accept(SOCKET s, SOCKADDR* addr, int* addrlen);
// Blocking, bounded by 10 s (scaled): WSAETIMEDOUT when the device does not take the
// connection. WSAEISCONN when connected already.
int connect(SOCKET s, const SOCKADDR* name, int namelen);
// The bound address (the radio's address and the channel chosen); WSAEINVAL when unbound.
int getsockname(SOCKET s, SOCKADDR* name, int* namelen);
// The connected peer's address; WSAENOTCONN when not connected.
int getpeername(SOCKET s, SOCKADDR* name, int* namelen);
// SOL_RFCOMM with SO_BTH_AUTHENTICATE or SO_BTH_ENCRYPT (a BOOL-sized value); other
// options: WSAENOPROTOOPT.
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);

// ---- Service records -------------------------------------------------------------------------
struct SOCKET_ADDRESS {
    LPSOCKADDR lpSockaddr;
    INT iSockaddrLength;
};
using PSOCKET_ADDRESS = SOCKET_ADDRESS*;
static_assert(sizeof(SOCKET_ADDRESS) == 16);

struct CSADDR_INFO {
    SOCKET_ADDRESS LocalAddr;
    SOCKET_ADDRESS RemoteAddr;
    INT iSocketType;
    INT iProtocol;
};
using PCSADDR_INFO = CSADDR_INFO*;
using LPCSADDR_INFO = CSADDR_INFO*;
static_assert(sizeof(CSADDR_INFO) == 40 && offsetof(CSADDR_INFO, iSocketType) == 32);

struct WSAVERSION {
    DWORD dwVersion;
    int ecHow;
};
struct AFPROTOCOLS {
    INT iAddressFamily;
    INT iProtocol;
};
struct BLOB {
    ULONG cbSize;
    BYTE* pBlobData;
};

struct WSAQUERYSETA {
    DWORD dwSize;  // 120
    LPSTR lpszServiceInstanceName;
    GUID* lpServiceClassId;
    WSAVERSION* lpVersion;
    LPSTR lpszComment;
    DWORD dwNameSpace;
    GUID* lpNSProviderId;
    LPSTR lpszContext;
    DWORD dwNumberOfProtocols;
    AFPROTOCOLS* lpafpProtocols;
    LPSTR lpszQueryString;
    DWORD dwNumberOfCsAddrs;
    LPCSADDR_INFO lpcsaBuffer;
    DWORD dwOutputFlags;
    BLOB* lpBlob;
};
using PWSAQUERYSETA = WSAQUERYSETA*;
using LPWSAQUERYSETA = WSAQUERYSETA*;
static_assert(sizeof(WSAQUERYSETA) == 120 && offsetof(WSAQUERYSETA, lpszServiceInstanceName) == 8 &&
              offsetof(WSAQUERYSETA, lpServiceClassId) == 16 &&
              offsetof(WSAQUERYSETA, lpszComment) == 32 &&
              offsetof(WSAQUERYSETA, dwNameSpace) == 40 &&
              offsetof(WSAQUERYSETA, dwNumberOfCsAddrs) == 88 &&
              offsetof(WSAQUERYSETA, lpcsaBuffer) == 96 && offsetof(WSAQUERYSETA, lpBlob) == 112);

enum WSAESETSERVICEOP : int {
    RNRSERVICE_REGISTER = 0,
    RNRSERVICE_DEREGISTER,
    RNRSERVICE_DELETE,
};
inline constexpr DWORD NS_BTH = 16;

// RNRSERVICE_REGISTER: dwSize 120, dwNameSpace NS_BTH (or 0), a service class, one
// CSADDR_INFO whose local address is a SOCKADDR_BTH of a bound RFCOMM channel of this
// process; the instance name (at most 255 bytes) is the service's name. Replaces an
// earlier record of the same class and channel. RNRSERVICE_DEREGISTER and
// RNRSERVICE_DELETE withdraw it. 0, or SOCKET_ERROR with WSAEINVAL (malformed query set)
// or WSAEADDRNOTAVAIL (the channel is not bound here).
INT WSASetServiceA(LPWSAQUERYSETA lpqsRegInfo, WSAESETSERVICEOP essoperation, DWORD dwControlFlags);

// {00001101-0000-1000-8000-00805F9B34FB}
inline constexpr GUID SerialPortServiceClass_UUID{
    0x00001101, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};
// {00000003-0000-1000-8000-00805F9B34FB}
inline constexpr GUID RFCOMM_PROTOCOL_UUID{
    0x00000003, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};
