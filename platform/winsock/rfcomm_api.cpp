// The Windows-named RFCOMM socket calls (ws2bth.h) over the socket objects.
#include <cstring>
#include <string>

#include "platform/ws2bth.h"
#include "rfcomm.h"

namespace {

int fail(int error) {
    WSASetLastError(error);
    return SOCKET_ERROR;
}

// The SOCKADDR_BTH of a caller, or null with the error set.
const SOCKADDR_BTH* bth_address(const SOCKADDR* name, int namelen) {
    if (name == nullptr || namelen < static_cast<int>(sizeof(SOCKADDR_BTH))) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    auto* a = reinterpret_cast<const SOCKADDR_BTH*>(name);
    if (a->addressFamily != AF_BTH) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return nullptr;
    }
    if (a->btAddr > 0xFFFFFFFFFFFFull) {
        WSASetLastError(WSAEADDRNOTAVAIL);
        return nullptr;
    }
    return a;
}

int put_address(SOCKADDR* name, int* namelen, std::uint64_t address, ULONG port) {
    if (name == nullptr || namelen == nullptr || *namelen < static_cast<int>(sizeof(SOCKADDR_BTH)))
        return fail(WSAEFAULT);
    SOCKADDR_BTH out{};
    out.addressFamily = AF_BTH;
    out.btAddr = address;
    out.port = port;
    std::memcpy(name, &out, sizeof out);
    *namelen = sizeof out;
    return 0;
}

}  // namespace

SOCKET socket(int af, int type, int protocol) {
    if (af != AF_BTH) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (type != SOCK_STREAM) {
        WSASetLastError(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (protocol != BTHPROTO_RFCOMM) {
        WSASetLastError(WSAEPROTONOSUPPORT);
        return INVALID_SOCKET;
    }
    return plat::winsock::rfcomm_socket();
}

int bind(SOCKET s, const SOCKADDR* name, int namelen) {
    if (!plat::winsock::is_socket(s)) return fail(WSAENOTSOCK);
    auto* a = bth_address(name, namelen);
    if (a == nullptr) return SOCKET_ERROR;
    return plat::winsock::rfcomm_bind(s, a->btAddr, a->port);
}

int listen(SOCKET s, int backlog) {
    return plat::winsock::rfcomm_listen(s, backlog);
}

SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g,
                  DWORD) {
    if (lpProtocolInfo != nullptr || g != 0) {
        WSASetLastError(WSAEINVAL);
        return INVALID_SOCKET;
    }
    return socket(af, type, protocol);
}

SOCKET accept(SOCKET s, SOCKADDR* addr, int* addrlen) {
    if (addr != nullptr &&
        (addrlen == nullptr || *addrlen < static_cast<int>(sizeof(SOCKADDR_BTH)))) {
        WSASetLastError(WSAEFAULT);
        return INVALID_SOCKET;
    }
    std::uint64_t peer = 0;
    ULONG port = 0;
    SOCKET c = plat::winsock::rfcomm_accept(s, &peer, &port);
    if (c != INVALID_SOCKET && addr != nullptr) put_address(addr, addrlen, peer, port);
    return c;
}

int connect(SOCKET s, const SOCKADDR* name, int namelen) {
    if (!plat::winsock::is_socket(s)) return fail(WSAENOTSOCK);
    auto* a = bth_address(name, namelen);
    if (a == nullptr) return SOCKET_ERROR;
    if (a->btAddr == 0) return fail(WSAEADDRNOTAVAIL);
    ULONG port = a->port == BT_PORT_ANY ? 0 : a->port;
    GUID service_class;  // the packed record's member is not aligned
    std::memcpy(&service_class,
                reinterpret_cast<const char*>(a) + offsetof(SOCKADDR_BTH, serviceClassId),
                sizeof service_class);
    return plat::winsock::rfcomm_connect(s, a->btAddr, port, service_class);
}

int getsockname(SOCKET s, SOCKADDR* name, int* namelen) {
    if (name == nullptr || namelen == nullptr || *namelen < static_cast<int>(sizeof(SOCKADDR_BTH)))
        return fail(WSAEFAULT);
    std::uint64_t address = 0;
    ULONG port = 0;
    if (plat::winsock::rfcomm_name(s, false, &address, &port) != 0) return SOCKET_ERROR;
    return put_address(name, namelen, address, port);
}

int getpeername(SOCKET s, SOCKADDR* name, int* namelen) {
    if (name == nullptr || namelen == nullptr || *namelen < static_cast<int>(sizeof(SOCKADDR_BTH)))
        return fail(WSAEFAULT);
    std::uint64_t address = 0;
    ULONG port = 0;
    if (plat::winsock::rfcomm_name(s, true, &address, &port) != 0) return SOCKET_ERROR;
    return put_address(name, namelen, address, port);
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    if (!plat::winsock::is_socket(s)) return fail(WSAENOTSOCK);
    if (level != SOL_RFCOMM || (optname != SO_BTH_AUTHENTICATE && optname != SO_BTH_ENCRYPT))
        return fail(WSAENOPROTOOPT);
    if (optval == nullptr || optlen < static_cast<int>(sizeof(BOOL))) return fail(WSAEFAULT);
    BOOL on = FALSE;
    std::memcpy(&on, optval, sizeof on);
    return plat::winsock::rfcomm_set_option(s, optname, on != FALSE);
}

INT WSASetServiceA(LPWSAQUERYSETA q, WSAESETSERVICEOP op, DWORD /*dwControlFlags*/) {
    if (q == nullptr || q->dwSize != sizeof(WSAQUERYSETA) ||
        (q->dwNameSpace != NS_BTH && q->dwNameSpace != 0) || q->lpServiceClassId == nullptr ||
        q->dwNumberOfCsAddrs != 1 || q->lpcsaBuffer == nullptr ||
        q->lpcsaBuffer->LocalAddr.lpSockaddr == nullptr || op < RNRSERVICE_REGISTER ||
        op > RNRSERVICE_DELETE)
        return fail(WSAEINVAL);
    auto* a = bth_address(q->lpcsaBuffer->LocalAddr.lpSockaddr,
                          q->lpcsaBuffer->LocalAddr.iSockaddrLength);
    if (a == nullptr) return fail(WSAEINVAL);
    std::string name;
    if (q->lpszServiceInstanceName != nullptr) {
        name.assign(q->lpszServiceInstanceName, strnlen(q->lpszServiceInstanceName, 255));
    }
    return plat::winsock::rfcomm_service(a->btAddr, a->port, *q->lpServiceClassId, name,
                                         op != RNRSERVICE_REGISTER);
}
