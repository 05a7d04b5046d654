// Serial ports: CreateFile on "COMn" or "\\.\COMn" (n 1-255) opens the port of a present
// device node that carries that port name (a simulated scanner on a serial port, or the
// virtual COM port of a paired Bluetooth device whose simulator serves it). A port is not
// shared: while one handle is open, CreateFile fails with ERROR_ACCESS_DENIED, in this or
// another process. A port that is not there is ERROR_FILE_NOT_FOUND.
//
// ReadFile and WriteFile move bytes, with or without FILE_FLAG_OVERLAPPED, completing
// through the OVERLAPPED's event as any I/O object; CancelIoEx and closing the handle
// abort what waits. Reads follow the COMMTIMEOUTS of the handle:
//   - ReadIntervalTimeout MAXDWORD, both read totals 0: at once with what has arrived
//     (possibly nothing);
//   - ReadIntervalTimeout and ReadTotalTimeoutMultiplier MAXDWORD, a constant between 0
//     and MAXDWORD: as soon as a byte is there, at most the constant's milliseconds;
//   - otherwise the whole count, or what arrived when the total time-out (multiplier x
//     count + constant, when not 0) or the gap between two bytes (ReadIntervalTimeout,
//     when not 0) runs out; all zero waits for the whole count.
// Writes complete when every byte went, or with what went when the write total time-out
// (when not 0) runs out (ERROR_SEM_TIMEOUT is not reported: the count tells). Time-outs
// are scaled by the layer's time scale. The device going ends waiting and later
// operations with ERROR_DEVICE_NOT_CONNECTED (GetLastError), ReadFile then reading 0.
//
// ReadFile, WriteFile, GetOverlappedResult and CancelIoEx serve sockets too, so a reader
// written with them works over either. The line settings (DCB) are kept by the handle; a
// new handle starts at 9600 baud, 8 data bits, no parity, one stop bit, fBinary 1, DTR and
// RTS enabled.
#pragma once

#include <cstddef>

#include "platform/io.h"
#include "platform/types.h"

inline constexpr DWORD MAXDWORD = 0xFFFFFFFFu;

struct DCB {
    DWORD DCBlength;  // 28
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};
using LPDCB = DCB*;
static_assert(sizeof(DCB) == 28 && offsetof(DCB, BaudRate) == 4 && offsetof(DCB, wReserved) == 12 &&
              offsetof(DCB, XonLim) == 14 && offsetof(DCB, ByteSize) == 18 &&
              offsetof(DCB, XonChar) == 21 && offsetof(DCB, EofChar) == 24 &&
              offsetof(DCB, wReserved1) == 26);

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;
static_assert(sizeof(COMMTIMEOUTS) == 20);

struct COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
};
using LPCOMSTAT = COMSTAT*;
static_assert(sizeof(COMSTAT) == 12);

// Parity, stop bits, flow control.
inline constexpr BYTE NOPARITY = 0;
inline constexpr BYTE ODDPARITY = 1;
inline constexpr BYTE EVENPARITY = 2;
inline constexpr BYTE MARKPARITY = 3;
inline constexpr BYTE SPACEPARITY = 4;
inline constexpr BYTE ONESTOPBIT = 0;
inline constexpr BYTE ONE5STOPBITS = 1;
inline constexpr BYTE TWOSTOPBITS = 2;
inline constexpr DWORD DTR_CONTROL_DISABLE = 0;
inline constexpr DWORD DTR_CONTROL_ENABLE = 1;
inline constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_DISABLE = 0;
inline constexpr DWORD RTS_CONTROL_ENABLE = 1;
inline constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_TOGGLE = 3;
inline constexpr DWORD CBR_9600 = 9600;
inline constexpr DWORD CBR_19200 = 19200;
inline constexpr DWORD CBR_38400 = 38400;
inline constexpr DWORD CBR_57600 = 57600;
inline constexpr DWORD CBR_115200 = 115200;

// Event mask bits.
inline constexpr DWORD EV_RXCHAR = 0x0001;
inline constexpr DWORD EV_RXFLAG = 0x0002;
inline constexpr DWORD EV_TXEMPTY = 0x0004;
inline constexpr DWORD EV_CTS = 0x0008;
inline constexpr DWORD EV_DSR = 0x0010;
inline constexpr DWORD EV_RLSD = 0x0020;
inline constexpr DWORD EV_BREAK = 0x0040;
inline constexpr DWORD EV_ERR = 0x0080;
inline constexpr DWORD EV_RING = 0x0100;

// PurgeComm flags.
inline constexpr DWORD PURGE_TXABORT = 0x0001;
inline constexpr DWORD PURGE_RXABORT = 0x0002;
inline constexpr DWORD PURGE_TXCLEAR = 0x0004;
inline constexpr DWORD PURGE_RXCLEAR = 0x0008;

// Each fails with ERROR_INVALID_HANDLE on a handle that is no serial port.
// SetCommState: ERROR_INVALID_PARAMETER for a DCBlength other than 28, a baud rate of 0,
// a byte size outside 5-8, parity above 4 or stop bits above 2; the handle keeps its
// settings then.
BOOL GetCommState(HANDLE hFile, LPDCB lpDCB);
BOOL SetCommState(HANDLE hFile, LPDCB lpDCB);
BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
// Applies to operations started afterwards.
BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
// TXABORT / RXABORT end waiting writes / reads with ERROR_OPERATION_ABORTED; RXCLEAR
// discards what has arrived and was not read; TXCLEAR has nothing to discard (writes go
// straight to the device).
BOOL PurgeComm(HANDLE hFile, DWORD dwFlags);
// The mask is kept for GetCommMask; no comm events are signalled (read with the
// COMMTIMEOUTS instead).
BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask);
BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask);
// Accepted and ignored (the queues are the layer's).
BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue);
// No line errors are simulated: *lpErrors 0; cbInQue the bytes waiting to be read.
BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat);
