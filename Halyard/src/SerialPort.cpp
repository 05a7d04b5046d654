#include "SerialPort.h"

#include <cstring>
#include <string>

#include "HalyardGlobals.h"
#include "SSIScanner.h"
#include "platform/comm.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "transport_results.h"
#include "vx_log.h"

namespace {

constexpr int kOpenTries = 3;
constexpr DWORD kOpenPauseMs = 500;
constexpr DWORD kErrorAlreadyExists = 183;

}  // namespace

int Open(const SerialPortConfig* config, uint64_t* deviceHandle) {
    if (config == nullptr || deviceHandle == nullptr) return TL_ERR_BAD_ARG;
    VX_LOG_DEBUG("Open:Started");
    if ((config->mode & 0x3) == 0) return TL_ERR_DEVICE_REMOVED;
    const std::string path = "\\\\.\\COM" + std::to_string(config->port);
    HANDLE port = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    for (int attempt = 1; attempt <= kOpenTries && port == INVALID_HANDLE_VALUE; ++attempt) {
        VX_LOG_DEBUG("Open:Call Create file Attempt {}", attempt);
        port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
        if (port == INVALID_HANDLE_VALUE) error = GetLastError();
        Sleep(kOpenPauseMs);
    }
    if (port == INVALID_HANDLE_VALUE) {
        VX_LOG_DEBUG("Open:Create file FAILED. Error = {}", error);
        return error == kErrorAlreadyExists ? TL_ERR_ALREADY_OPEN : TL_ERR_DEVICE_REMOVED;
    }
    VX_LOG_DEBUG("Open:Create file SUCCESS");
    SetCommMask(port, EV_RXCHAR | EV_TXEMPTY);
    PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
    SetCommTimeouts(port, &timeouts);
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    GetCommState(port, &dcb);
    DWORD baud = dcb.BaudRate;
    if (config->baudRate != -1) {
        baud = static_cast<DWORD>(config->baudRate);
        VX_LOG_DEBUG("Open:Baud rate defined as {}", baud);
    } else {
        VX_LOG_DEBUG("Open:Baud rate not defined. Use {}", baud);
    }
    const bool first = config->mode == 2;
    const bool xonXoff = (config->flowControl & 0x2) != 0;
    dcb.BaudRate = baud;
    dcb.ByteSize = config->byteSize == 0 ? 8 : config->byteSize;
    dcb.Parity = config->parity;
    dcb.StopBits = config->stopBits;
    dcb.fParity = 1;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    if (first) {
        dcb.fBinary = 1;
        dcb.fOutxCtsFlow = 1;
        dcb.fOutxDsrFlow = 0;
        dcb.fDsrSensitivity = 0;
        dcb.fTXContinueOnXoff = 0;
        dcb.fErrorChar = 0;
        dcb.fAbortOnError = 0;
        dcb.fOutX = 0;
        dcb.fInX = 0;
        dcb.fNull = 0;
        dcb.EofChar = 0;
    } else {
        dcb.fNull = 1;
        if (xonXoff) dcb.fOutX = dcb.fInX = 1;
    }
    if (xonXoff) {
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        dcb.XonLim = 100;
        dcb.XoffLim = 100;
    }
    SetCommState(port, &dcb);
    if (!first && (config->mode & 0x2) == 0) {
        CloseHandle(port);
        return TL_ERR_DEVICE_REMOVED;
    }
    auto* scanner = new CSSIScanner(path.c_str(), reinterpret_cast<uint64_t>(port));
    scanner->m_bSerialPort = true;  // the scanner closes the port, once
    // A port that goes away takes the scanner out of the list.
    scanner->m_hPlugInWnd = ghPnPHandlerWnd;
    {
        std::lock_guard lock(scanner->m_crsCascadedDevices);
        PnPDeviceInfo& info = scanner->m_DevInfo;
        std::memset(static_cast<void*>(&info), 0, sizeof info);
        info.byInterface = 2;
        info.hDevice = reinterpret_cast<uint64_t>(port);
        info.nComPort = config->port;
        info.nBaudRate = static_cast<int32_t>(baud);
        info.byDevType = DEVTYPE_RS232;
    }
    const int rc = scanner->Open();
    if (rc != TL_SUCCESS && rc != TL_ERR_ALREADY_OPEN) {
        delete scanner;
        *deviceHandle = 0;
        return rc;
    }
    VX_LOG_DEBUG("Open:Device added into the list");
    {
        std::lock_guard lock(m_crsCommandLock);
        gScannerList.Add(scanner);
    }
    *deviceHandle = reinterpret_cast<uint64_t>(port);
    return rc;
}
