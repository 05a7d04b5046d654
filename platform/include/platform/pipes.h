// Named pipes "\\.\pipe\NAME" between the processes of one machine root.
//
// Each instance of a pipe is a Unix-domain SOCK_SEQPACKET socket under
// "<machine root>/pipes", so every write is one message and message boundaries hold.
// Names are case-insensitive. An instance accepts one client; a client opens an
// existing instance only, with CreateFile("\\.\pipe\NAME", ...): ERROR_FILE_NOT_FOUND
// when no instance exists, ERROR_PIPE_BUSY when every instance has its client. Pipe
// handles are kernel objects: ReadFile, WriteFile and CloseHandle work on them.
//
// Reads in message mode return one message; a buffer too short for it gets its first
// part with FALSE and ERROR_MORE_DATA, the rest comes with the next reads. Byte read
// mode hands out the same bytes without boundaries. A read after the other end closed
// (once its messages are read) fails with ERROR_BROKEN_PIPE; a write to an end that
// closed fails with ERROR_NO_DATA. An empty write sends nothing.
//
// Not here: overlapped I/O on pipes (ReadFile/WriteFile with an OVERLAPPED fail with
// ERROR_NOT_SUPPORTED), PIPE_NOWAIT, remote pipes. One message can hold as many bytes
// as the system lets a socket buffer (net.core.wmem_max, at least 200 KiB); a larger
// write fails with ERROR_NOT_ENOUGH_MEMORY.
//
// A process that crashed leaves nothing that makes a later CreateNamedPipe fail.
#pragma once

#include "platform/base.h"
#include "platform/io.h"
#include "platform/types.h"

// ---- Constants ---------------------------------------------------------------
inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
inline constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;

inline constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
inline constexpr DWORD PIPE_WAIT = 0x00000000;
inline constexpr DWORD PIPE_NOWAIT = 0x00000001;
inline constexpr DWORD PIPE_ACCEPT_REMOTE_CLIENTS = 0x00000000;
inline constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

inline constexpr DWORD PIPE_CLIENT_END = 0x00000000;
inline constexpr DWORD PIPE_SERVER_END = 0x00000001;

inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
inline constexpr DWORD NMPWAIT_NOWAIT = 0x00000001;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;

// ---- Server end ----------------------------------------------------------------
// lpName "\\.\pipe\NAME". The first instance fixes the pipe's type, direction, instance
// limit (1-254 or PIPE_UNLIMITED_INSTANCES) and default time-out (0: 50 ms); a later
// instance over the limit fails with ERROR_PIPE_BUSY, one with FILE_FLAG_FIRST_PIPE_INSTANCE
// with ERROR_ACCESS_DENIED. A new instance is listening: a client may open it before
// ConnectNamedPipe. Security attributes with a present and null access list let any
// account open the pipe; otherwise only the creating account can.
HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// Blocks until a client opens this instance. FALSE with ERROR_PIPE_CONNECTED when one
// already did; after DisconnectNamedPipe the instance listens again. lpOverlapped must
// be null (ERROR_NOT_SUPPORTED).
BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped);
// Ends the connection of this instance (unread data is dropped; the client's next read
// fails with ERROR_BROKEN_PIPE) and leaves the instance disconnected until the next
// ConnectNamedPipe.
BOOL DisconnectNamedPipe(HANDLE hNamedPipe);

// ---- Both ends -----------------------------------------------------------------
// Waits until an instance of the pipe can be opened (TRUE), the pipe does not exist
// (ERROR_FILE_NOT_FOUND) or nTimeOut (scaled; NMPWAIT_USE_DEFAULT_WAIT: the pipe's
// default) has passed (ERROR_SEM_TIMEOUT). Another client may still take the instance.
BOOL WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut);
// lpMode: PIPE_READMODE_BYTE or PIPE_READMODE_MESSAGE (message mode needs a message
// pipe), with PIPE_WAIT. The collection settings must be null.
BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                             LPDWORD lpCollectDataTimeout);
// Copies what the next read would return without removing it; never blocks.
// lpTotalBytesAvail counts every unread byte, lpBytesLeftThisMessage what of the next
// message does not fit into the buffer (0 for byte pipes).
BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage);
// The process id of the other end, as the system saw it when the connection was made.
// ERROR_PIPE_NOT_CONNECTED (or ERROR_PIPE_LISTENING) while there is none.
BOOL GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId);
BOOL GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId);

// ---- Unsuffixed names (UNICODE build) ------------------------------------------
inline HANDLE CreateNamedPipe(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                              DWORD outSize, DWORD inSize, DWORD timeout,
                              LPSECURITY_ATTRIBUTES sa) {
    return CreateNamedPipeW(name, openMode, pipeMode, maxInstances, outSize, inSize, timeout, sa);
}
inline BOOL WaitNamedPipe(LPCWSTR name, DWORD timeout) {
    return WaitNamedPipeW(name, timeout);
}
