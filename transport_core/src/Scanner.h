// The scanner base of every transport with remote management: the opened device
// (handle and interface path), the scanner as the service sees it (m_DevInfo), the
// two management packet sizes, four byte rings for incoming data and one reader
// thread that reads the device and hands every chunk to the derived class.
//
// The reader keeps one overlapped read pending and waits for three things, in this
// order: the exit event (stop: cancel the read, let it complete, end), the read (hand
// the data to ProcessData and read again), the refresh event (cancel the read and read
// again, after the reply packet size changed). A read that fails because the device is
// gone ends the thread after SignalReadExit; a cancelled read is read again (one that
// had completed with data before the cancel reached it is handed on first). The
// reader is stopped by its exit event and joined, never killed, so nothing it uses is
// freed under it.
//
// Rings: the reader is the only writer of all four. m_cbRmdResponse is also read by
// the requester's thread, so every use of it is under m_mtxRmdResponse; the other
// three belong to the reader alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "circular_buffer.h"
#include "command_blocks.h"
#include "platform/types.h"
#include "pnp_device_info.h"
#include "rmd_request.h"

inline constexpr uint16_t DEFAULT_PACKET_SIZE = 240;
inline constexpr uint32_t RMD_RING_SIZE = 1200;
inline constexpr uint32_t LABEL_RING_SIZE = 8192;
// Bytes the reader asks for in every read, whatever the packet sizes.
inline constexpr uint32_t READER_BUFFER_SIZE = 240;
inline constexpr std::size_t DEVICE_PATH_SIZE = 256;

using CRmdRing = CCircularBuffer<uint8_t, RMD_RING_SIZE>;
using CLabelRing = CCircularBuffer<uint8_t, LABEL_RING_SIZE>;

class CScanner {
public:
    CScanner();
    CScanner(const CScanner&) = delete;
    CScanner& operator=(const CScanner&) = delete;
    // Closes the events and the reader's handle; the device handle is the derived
    // class's to close. The reader must have been stopped (Close) before.
    virtual ~CScanner();

    // ---- The device protocol, supplied by the derived class ----------------------
    // Opens the device, sets up the management protocol, starts the reader.
    virtual int Open(bool afterAttach) = 0;
    // Detaches the management protocol and stops the reader.
    virtual int Close() = 0;
    // One management operation under the device mutex.
    virtual int SendCommand(RMDRequest request, CommandResponse* response) = 0;
    virtual int EnableScanning(bool enable) = 0;
    virtual int SendControlReport() = 0;
    // One chunk the reader received.
    virtual void ProcessData(const uint8_t* data, uint32_t length) = 0;
    // The reader lost the device; error is the system error code.
    virtual void SignalReadExit(uint32_t error) = 0;
    // Discards stale management replies and resets the reply events before a request.
    virtual bool FlushDIO() = 0;
    // Sends one management packet and returns the reply; replyLength holds the reply
    // capacity on entry and the reply length on return.
    virtual bool ProcessInterfaceCmd(const uint8_t* packet, uint16_t length, uint8_t* reply,
                                     uint16_t* replyLength) = 0;

    // ---- Reader thread ---------------------------------------------------------------
    // The reader's first line; a family may give its own.
    virtual void LogReaderStart() const;
    // 0, or -1 when the thread cannot be created (also when one runs already).
    int StartReaderThread();
    // Signals the exit event and joins the reader: 0 when it ended (or none ran),
    // WAIT_TIMEOUT when it did not end within the bound (it is then left running and
    // its handle kept, never killed).
    uint32_t StopReaderThread();
    bool IsReaderRunning() const { return m_hReadThrdHdl != nullptr; }
    bool SetReadRefreshEvent();
    bool ResetReadRefreshEvent();

    // ---- Accessors -----------------------------------------------------------------------
    HANDLE GetDeviceHandle() const { return m_hDevHandle; }
    void SetDeviceHandle(HANDLE handle) { m_hDevHandle = handle; }
    bool IsDeviceOpen() const { return m_bDeviceOpen != 0; }
    void SetDeviceOpen(bool open) { m_bDeviceOpen = open ? 1 : 0; }
    // The interface path. Discovery may give a listed scanner a new one while other
    // threads read it: both go through m_mtxDevicePath.
    std::string GetDevicePath() const;
    void SetDevicePath(const char* path);
    const char* GetSerialNumber() const { return m_DevInfo.SerialNumber; }
    // The serial-number string the USB device reported (kept apart from the
    // management serial number that m_DevInfo takes later).
    const std::string& GetUsbSerialNumber() const { return m_strUsbSerial; }
    uint16_t GetRespPacketSize() const { return m_wRespPacketSize; }
    uint16_t GetReqPacketSize() const { return m_wReqPacketSize; }
    // Adopts the size only when it is above 240.
    void SetRespPacketSize(uint16_t size);
    // Adopts the size unless it is 0.
    void SetReqPacketSize(uint16_t size);

    // The plug-in's device handle as it travels to the service.
    uint64_t DeviceHandleValue() const { return reinterpret_cast<uint64_t>(m_hDevHandle.load()); }

    // ---- Members -------------------------------------------------------------------------
    HANDLE m_hReadThrdHdl = nullptr;
    uint32_t m_dwReadThreadId = 0;
    HANDLE m_hExitReadThread = nullptr;  // manual reset: stop the reader
    HANDLE m_hReadRefEvnt = nullptr;     // manual reset: restart the pending read
    uint8_t m_bDeviceOpen = 0;
    // Set by the thread that opens the scanner while its reader already runs.
    std::atomic<uint16_t> m_wRespPacketSize{DEFAULT_PACKET_SIZE};
    std::atomic<uint16_t> m_wReqPacketSize{DEFAULT_PACKET_SIZE};
    std::mutex m_mtxRmdResponse;  // guards m_cbRmdResponse (reader and requester)
    CRmdRing m_cbRmdResponse;     // complete management replies for the requester
    CLabelRing m_cbLabelData;     // data of the label being assembled
    CLabelRing m_cbRawData;       // raw reports of the label being assembled
    CRmdRing m_cbRmdSegments;     // segments of the management reply being reassembled
    PnPDeviceInfo m_DevInfo{};
    // Written by Open on an arrival thread while lookups of the list read every
    // scanner's handle.
    std::atomic<HANDLE> m_hDevHandle{nullptr};
    std::string m_strUsbSerial;

private:
    mutable std::mutex m_mtxDevicePath;  // guards m_szDevicePath; taken alone
    char m_szDevicePath[DEVICE_PATH_SIZE] = {};

    static DWORD ReaderThreadEntry(LPVOID self);
    // The reader's thread, watched for the handling bound, and its loop.
    void ReaderProc();
    void ReadLoop();
};
