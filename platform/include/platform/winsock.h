// Stream sockets under their Winsock names: overlapped sends and receives completed
// through an event, the socket events and their waits, shutdown and closesocket from any
// thread. Error codes are Winsock's (WSAGetLastError is GetLastError). A socket is an I/O
// object: ReadFile, WriteFile, GetOverlappedResult and CancelIoEx serve it too.
//
// A SOCKET is a handle of the process's handle table, so a closed socket's value never
// comes back for another socket. Overlapped WSASend and WSARecv try the transfer at
// once; what can not be done at once waits in the socket and is completed by the
// socket's own I/O thread, which sets the OVERLAPPED's event. CancelIoEx ends a waiting
// operation: when it returns, the operation is complete (aborted, or done just before)
// and the layer no longer touches its buffer or OVERLAPPED. closesocket aborts every
// waiting operation the same way before the socket goes.
#pragma once

#include <cstddef>

#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/types.h"

using SOCKET = UINT_PTR;
inline constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
inline constexpr int SOCKET_ERROR = -1;

using WSAEVENT = HANDLE;
using LPWSAEVENT = WSAEVENT*;
using WSAOVERLAPPED = OVERLAPPED;
using LPWSAOVERLAPPED = OVERLAPPED*;
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD dwError, DWORD cbTransferred,
                                                    LPWSAOVERLAPPED lpOverlapped, DWORD dwFlags);

struct WSABUF {
    ULONG len;
    CHAR* buf;
};
using LPWSABUF = WSABUF*;
static_assert(sizeof(WSABUF) == 16 && offsetof(WSABUF, buf) == 8);

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[257];
    char szSystemStatus[129];
};
using LPWSADATA = WSADATA*;

// shutdown's how.
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// Wait results and time-outs of WSAWaitForMultipleEvents.
inline constexpr DWORD WSA_WAIT_EVENT_0 = WAIT_OBJECT_0;
inline constexpr DWORD WSA_WAIT_IO_COMPLETION = WAIT_IO_COMPLETION;
inline constexpr DWORD WSA_WAIT_TIMEOUT = WAIT_TIMEOUT;
inline constexpr DWORD WSA_WAIT_FAILED = WAIT_FAILED;
inline constexpr DWORD WSA_INFINITE = INFINITE;
inline constexpr DWORD WSA_MAXIMUM_WAIT_EVENTS = MAXIMUM_WAIT_OBJECTS;

// Error codes.
inline constexpr int WSA_IO_PENDING = static_cast<int>(ERROR_IO_PENDING);
inline constexpr int WSA_IO_INCOMPLETE = static_cast<int>(ERROR_IO_INCOMPLETE);
inline constexpr int WSA_OPERATION_ABORTED = static_cast<int>(ERROR_OPERATION_ABORTED);
inline constexpr int WSA_INVALID_HANDLE = static_cast<int>(ERROR_INVALID_HANDLE);
inline constexpr int WSA_INVALID_PARAMETER = static_cast<int>(ERROR_INVALID_PARAMETER);
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;

// Error codes of the RFCOMM calls (ws2bth.h) and of the start-up.
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEPROCLIM = 10067;
inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;

// ---- Start-up ------------------------------------------------------------------
// Counted; versions 1.0 to 2.2 are accepted, WSAVERNOTSUPPORTED for others.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int iError);

// ---- Sockets -------------------------------------------------------------------
// Aborts the socket's waiting operations (WSA_OPERATION_ABORTED), wakes its users and
// closes it; the peer sees the connection end.
int closesocket(SOCKET s);
// SD_RECEIVE, SD_SEND or SD_BOTH. A receive waiting on the socket then completes with
// 0 bytes; a later send fails with WSAESHUTDOWN.
int shutdown(SOCKET s, int how);

// Overlapped only: lpOverlapped must be given (with an event for a wait) and the
// completion routine must be null. A transfer that can be made at once completes at
// once (0, *lpNumberOf... set, the event set); otherwise SOCKET_ERROR with
// WSA_IO_PENDING, and the socket's I/O thread completes it later. A send completes with
// the bytes the connection took in one step, which may be fewer than asked; a receive
// with the bytes that had arrived (0 when the peer closed or the socket was shut down).
int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent,
            DWORD dwFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd,
            LPDWORD lpFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
// The outcome of an overlapped operation of s: TRUE with the byte count, FALSE with the
// operation's error, or FALSE with WSA_IO_INCOMPLETE while it waits and fWait is FALSE.
// With fWait it blocks until the operation completes.
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped, LPDWORD lpcbTransfer,
                            BOOL fWait, LPDWORD lpdwFlags);
// CancelIoEx (platform/io.h) ends waiting operations of a socket as of any I/O object:
// each completes with WSA_OPERATION_ABORTED unless it completed first.

// ---- Socket events -------------------------------------------------------------
// Manual-reset kernel events: they mix with every other handle in the kernel waits.
WSAEVENT WSACreateEvent();
BOOL WSACloseEvent(WSAEVENT hEvent);
BOOL WSASetEvent(WSAEVENT hEvent);
BOOL WSAResetEvent(WSAEVENT hEvent);
// WaitForMultipleObjects under the time scale; fAlertable is ignored.
DWORD WSAWaitForMultipleEvents(DWORD cEvents, const WSAEVENT* lphEvents, BOOL fWaitAll,
                               DWORD dwTimeout, BOOL fAlertable);

namespace plat::winsock {

// For tests and simulators: a connected stream pair. *host is a SOCKET of this layer
// for the code under test; *peer a plain descriptor that the caller owns and closes.
// False with the last error set on failure.
bool make_stream_pair(SOCKET* host, int* peer);

}  // namespace plat::winsock
