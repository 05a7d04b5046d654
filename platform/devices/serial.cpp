// Serial ports: CreateFile on "\\.\COMn" (and "COMn", which the io area hands here)
// connects to the simulator of the present node that carries the port name; the handle
// is a stream whose reads and writes follow the port's COMMTIMEOUTS (comm.h).
//
// The simulator listens on a stream socket of the bus folder named by the node's channel
// and answers each connection with one byte: 0 when it serves it, 1 when the port is
// held already. The line settings stay with the handle.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../pipes/local.h"
#include "../winsock/stream.h"
#include "backend.h"
#include "devices/devbus.h"
#include "platform/base.h"
#include "platform/comm.h"
#include "platform/kernel.h"
#include "platform/text.h"

using plat::local::Fd;

namespace plat::devices {
namespace {

// An open goes through open_port, which finds the node with the asked name, connects to its
// simulator, waits up to kOpenWaitMs for the status byte and wraps the socket in a SerialPort
// handle. The Comm functions then find the port again by its handle through port_from and read or
// change the settings it holds. Of these settings the timeouts alone shape a transfer: read and
// write turn them into a Goal before the transfer starts. The DCB and the event mask are stored
// and given back, without acting on the stream here. settings_mu_ guards all three, and each
// accessor copies a whole value under it.
constexpr DWORD kOpenWaitMs = 5000;

class SerialPort final : public plat::winsock::StreamObject {
public:
    SerialPort(Fd fd, Fd wake) : StreamObject(std::move(fd), std::move(wake)) {
        // SetCommState refuses a DCB with another DCBlength, so a caller that gets the state,
        // changes one field and sets it again relies on this value.
        dcb_.DCBlength = sizeof(DCB);
        dcb_.BaudRate = CBR_9600;
        dcb_.fBinary = 1;
        dcb_.fDtrControl = DTR_CONTROL_ENABLE;
        dcb_.fRtsControl = RTS_CONTROL_ENABLE;
        dcb_.ByteSize = 8;
        dcb_.Parity = NOPARITY;
        dcb_.StopBits = ONESTOPBIT;
        dcb_.XonLim = 2048;
        dcb_.XoffLim = 512;
        dcb_.XonChar = 0x11;
        dcb_.XoffChar = 0x13;
    }

    // The goal is fixed here from the timeouts of this moment; a later SetCommTimeouts changes the
    // next transfer, not one already started.
    BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override {
        return run(false, static_cast<char*>(buffer), size, done, overlapped, read_goal(size));
    }
    BOOL write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override {
        return run(true, static_cast<char*>(const_cast<void*>(buffer)), size, done, overlapped,
                   write_goal(size));
    }

    DCB state() {
        std::lock_guard lock(settings_mu_);
        return dcb_;
    }
    void set_state(const DCB& dcb) {
        std::lock_guard lock(settings_mu_);
        dcb_ = dcb;
    }
    COMMTIMEOUTS timeouts() {
        std::lock_guard lock(settings_mu_);
        return timeouts_;
    }
    void set_timeouts(const COMMTIMEOUTS& t) {
        std::lock_guard lock(settings_mu_);
        timeouts_ = t;
    }
    DWORD mask() {
        std::lock_guard lock(settings_mu_);
        return mask_;
    }
    void set_mask(DWORD m) {
        std::lock_guard lock(settings_mu_);
        mask_ = m;
    }

private:
    DWORD error_of(int err) override {
        switch (err) {
            case EPIPE:
            case ECONNRESET:
            case ENOTCONN:
                return ERROR_DEVICE_NOT_CONNECTED;
            default:
                return ERROR_GEN_FAILURE;
        }
    }
    DWORD closed_error() override { return ERROR_INVALID_HANDLE; }
    DWORD end_error() override { return ERROR_DEVICE_NOT_CONNECTED; }

    // Computes multiplier * size + constant in 64 bits, because the product can pass 32 bits: a
    // multiplier of 10, a size of 100 and a constant of 500 give 1500 ms. A sum of 0 means no
    // limit.
    static DWORD total(DWORD multiplier, DWORD constant, DWORD size) {
        const std::uint64_t ms = static_cast<std::uint64_t>(multiplier) * size + constant;
        if (ms == 0) return INFINITE;
        // The cap keeps a very large sum finite: MAXDWORD * 2 would be cut off by the cast, and a
        // result equal to INFINITE would mean waiting for ever.
        return plat::scaled_ms(static_cast<DWORD>(std::min<std::uint64_t>(ms, INFINITE - 1)));
    }

    Goal read_goal(DWORD size) {
        const COMMTIMEOUTS t = timeouts();
        Goal g;
        // This combination asks for no waiting: the read may end with the bytes already there,
        // even none.
        if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
            t.ReadTotalTimeoutConstant == 0) {
            g.min = 0;
            return g;
        }
        // Waits for the first byte, at most ReadTotalTimeoutConstant. It must come before the
        // general case, where total() would multiply MAXDWORD by the size and the read would ask
        // for the full buffer.
        if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
            t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXDWORD) {
            g.min = 1;
            g.total_ms = plat::scaled_ms(t.ReadTotalTimeoutConstant);
            return g;
        }
        // The general case wants the whole buffer. With an interval of 50, a multiplier of 2, a
        // constant of 100 and a size of 10, the goal before scaling is 10 bytes, 120 ms in total
        // and 50 ms between bytes.
        g.min = size;
        g.total_ms = total(t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant, size);
        if (t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD)
            g.interval_ms = plat::scaled_ms(t.ReadIntervalTimeout);
        return g;
    }

    Goal write_goal(DWORD size) {
        const COMMTIMEOUTS t = timeouts();
        Goal g;
        g.min = size;
        g.total_ms = total(t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant, size);
        return g;
    }

    BOOL run(bool send, char* buf, DWORD size, DWORD* done, OVERLAPPED* overlapped,
             const Goal& goal) {
        // The caller's record carries the result, so nothing waits here; FALSE with
        // ERROR_IO_PENDING is then a normal return.
        if (overlapped != nullptr) return start(send, buf, size, done, overlapped, goal);
        // Without a record the call waits for its end.
        OVERLAPPED local{};
        // Pending is not a failure for a synchronous call; any other error ends it before there is
        // something to wait for.
        if (!start(send, buf, size, done, &local, goal) && GetLastError() != ERROR_IO_PENDING)
            return FALSE;
        DWORD moved = 0;
        // The wait must run to the end of the transfer, since the record lives on this stack frame
        // and the buffer belongs to the caller again after the return.
        const BOOL ok = GetOverlappedResult(nullptr, &local, &moved, TRUE);
        if (done != nullptr) *done = moved;
        return ok;
    }

    // Lock order: settings_mu_ alone (never held across a transfer).
    std::mutex settings_mu_;
    DCB dcb_{};
    // All zero until SetCommTimeouts, which means no total and no interval limit: a read then
    // waits for its full size.
    COMMTIMEOUTS timeouts_{};
    DWORD mask_ = 0;
};

// Sets the last error itself, so callers just return FALSE. The shared pointer keeps the port
// alive for the whole call, even if another thread closes the handle.
std::shared_ptr<SerialPort> port_from(HANDLE h) {
    auto port = plat::object_as<SerialPort>(h);
    if (!port) SetLastError(ERROR_INVALID_HANDLE);
    return port;
}

HANDLE open_port(std::u16string_view path, DWORD, DWORD, DWORD creation, DWORD) {
    // "\\.\COMn"
    const std::string name = plat::to_utf8(path.substr(4));
    if (com_port_number(name) == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Tested before the nodes are searched, so a wrong disposition gives this error whether or not
    // the port exists.
    if (creation != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    for (auto& b : plat::devbus::read_all()) {
        const DeviceEntry& e = b.entry;
        if (!b.present || !e.port_name || !iequals_ascii(*e.port_name, name)) continue;
        // The first present node with the name decides: if it cannot serve a stream, the open
        // fails and no later node is tried.
        if (e.io != IoKind::serial || b.stamp.channel.empty()) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return INVALID_HANDLE_VALUE;
        }
        Fd s =
            plat::local::connect_to(plat::devbus::folder() / b.stamp.channel, false, SOCK_STREAM);
        // A simulator that cannot be reached is reported like a port that does not exist.
        if (!s) break;
        std::uint8_t status = 1;
        // Waiting for readability first bounds the open when the simulator accepts but never
        // answers. A connection closed without a byte makes recv return 0 and takes the same exit.
        if (plat::local::wait_readable(s.get(), plat::scaled_ms(kOpenWaitMs)) != 1 ||
            ::recv(s.get(), &status, 1, 0) != 1) {
            SetLastError(ERROR_SEM_TIMEOUT);
            return INVALID_HANDLE_VALUE;
        }
        if (status != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
        return plat::make_handle(std::make_shared<SerialPort>(std::move(s), std::move(wake)));
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

// The initialisation of this constant does the registration; its value carries no information.
const bool namespace_registered = [] {
    plat::register_device_namespace(u"\\\\.\\COM", open_port);
    return true;
}();

}  // namespace
}  // namespace plat::devices

using plat::devices::port_from;

BOOL GetCommState(HANDLE hFile, LPDCB lpDCB) {
    auto port = port_from(hFile);
    if (!port) return FALSE;
    if (lpDCB == nullptr) return plat::fail(ERROR_INVALID_PARAMETER);
    *lpDCB = port->state();
    return TRUE;
}

BOOL SetCommState(HANDLE hFile, LPDCB lpDCB) {
    auto port = port_from(hFile);
    if (!port) return FALSE;
    // All checks come before set_state, so a refused DCB leaves the old settings whole. Data sizes
    // of 5 to 8 bits pass; fields not named here are stored as given.
    if (lpDCB == nullptr || lpDCB->DCBlength != sizeof(DCB) || lpDCB->BaudRate == 0 ||
        lpDCB->ByteSize < 5 || lpDCB->ByteSize > 8 || lpDCB->Parity > SPACEPARITY ||
        lpDCB->StopBits > TWOSTOPBITS)
        return plat::fail(ERROR_INVALID_PARAMETER);
    port->set_state(*lpDCB);
    return TRUE;
}

BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    auto port = port_from(hFile);
    if (!port) return FALSE;
    if (lpCommTimeouts == nullptr) return plat::fail(ERROR_INVALID_PARAMETER);
    *lpCommTimeouts = port->timeouts();
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    auto port = port_from(hFile);
    if (!port) return FALSE;
    if (lpCommTimeouts == nullptr) return plat::fail(ERROR_INVALID_PARAMETER);
    port->set_timeouts(*lpCommTimeouts);
    return TRUE;
}

BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) {
    auto port = port_from(hFile);
    if (!port) return FALSE;
    // Unknown bits are refused before any transfer is aborted.
    if (dwFlags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
        return plat::fail(ERROR_INVALID_PARAMETER);
    port->abort((dwFlags & PURGE_TXABORT) != 0, (dwFlags & PURGE_RXABORT) != 0);
    if (dwFlags & PURGE_RXCLEAR) port->discard_input();
    return TRUE;
}

BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
    auto port = port_from(hFile);
    if (!port) return FALSE;
    port->set_mask(dwEvtMask);
    return TRUE;
}

BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask) {
    auto port = port_from(hFile);
    if (!port) return FALSE;
    if (lpEvtMask == nullptr) return plat::fail(ERROR_INVALID_PARAMETER);
    *lpEvtMask = port->mask();
    return TRUE;
}

// The handle is checked; the two queue sizes have no effect.
BOOL SetupComm(HANDLE hFile, DWORD, DWORD) {
    return port_from(hFile) ? TRUE : FALSE;
}

BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
    auto port = port_from(hFile);
    if (!port) return FALSE;
    if (lpErrors != nullptr) *lpErrors = 0;
    if (lpStat != nullptr) {
        // Clearing the whole record leaves the input count as the one field that can be nonzero.
        std::memset(lpStat, 0, sizeof *lpStat);
        lpStat->cbInQue = port->available();
    }
    return TRUE;
}
