// The imaging interface of a MERAK imager: its WinUSB interface with the image pipe
// (index 0, bulk IN), the video pipe (1, bulk IN) and the bulk OUT pipe (2, firmware
// data), and the two readers that serve it.
//
// Image reader: idle until image mode is reported (or an image capture is sent), then
// one image cycle: the pipe flushed, reads of up to 20,480 bytes fed to the image
// handler until it completes an image (or its stream fails), the pipe flushed again;
// then idle. Each cycle takes the mode request when it starts (a report during its end
// starts the next) and starts the handler clean, so a broken stream never outlives it.
// Video reader: while video (or image) mode is set, video cycles: reads fed to the
// frame assembler until the stop event (decode mode) ends the cycle.
//
// Each reader keeps one overlapped read pending and waits for it beside its exit event
// (and the video stop event). Exit or stop abort the pipe and wait for the read to end
// before its buffer goes. The readers are stopped by their exit event and joined, never
// killed; the interface handles are freed only after both have ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ImageStream.h"
#include "VideoControl.h"
#include "platform/winusb.h"

inline constexpr std::size_t MERAK_PIPE_IMAGE = 0;
inline constexpr std::size_t MERAK_PIPE_VIDEO = 1;
inline constexpr std::size_t MERAK_PIPE_BULK_OUT = 2;
inline constexpr std::size_t MERAK_PIPES = 3;
inline constexpr uint32_t MERAK_PIPE_READ_SIZE = 0x5000;

// The MERAK image stream: a 32-byte header, the data size little-endian in bytes 0-3
// and the format code in byte 8 (0xB5: an ISO/IEC 15434 record).
inline constexpr ImageStreamFormat kMerakImageStream{
    .nHeaderSize = 32, .bBigEndianSize = false, .nFormatByte = 8, .bKeepPartialHeader = true};

class CImagingInterface {
public:
    explicit CImagingInterface(ImageSink sink);
    // Frees the interface. The owner destroys it only once StopReaders has reported both
    // readers ended; one that would not end keeps the object alive (it is left, not freed).
    ~CImagingInterface();
    CImagingInterface(const CImagingInterface&) = delete;
    CImagingInterface& operator=(const CImagingInterface&) = delete;

    // Takes an opened interface (its path, file handle, WinUSB handle, pipe table), and
    // starts its readers when the scanner is open. False when one is joined already: the
    // caller keeps and releases what it passed. Walks of several scanners may join at once.
    bool Join(const std::string& path, HANDLE file, WINUSB_INTERFACE_HANDLE usb,
              const WINUSB_PIPE_INFORMATION (&pipes)[MERAK_PIPES]);
    bool HasWinUSB() const { return m_bHasWinUSB.load(); }
    // Whether the interface of this path is the one joined.
    bool Holds(const std::string& path);
    // Closes the joined interface (the readers have ended).
    void Release();

    // The scanner is open: both readers run while an interface is joined, now or when
    // one joins later. 0, or -1 when none is joined or one cannot start.
    int StartReaders();
    // The scanner closes: asks both readers to end and joins them (bounded). True when
    // none runs any more.
    bool StopReaders();

    // The scanner's modes as its notifications report them.
    void OnImageMode();
    void OnVideoMode();
    void OnDecodeMode();
    // An image capture was sent: the image reader reads while the image arrives.
    void OnImageCapture();

    // One write on the bulk OUT pipe, within timeoutMs.
    bool WriteBulk(const uint8_t* data, uint32_t length, DWORD timeoutMs);

    void SetDeviceHandle(uint64_t handle) { m_nDeviceHandle.store(handle); }
    MerakImageHandler& ImageHandler() { return *m_pImageHandler; }
    CVideoControl& VideoControl() { return m_VideoControl; }

private:
    static DWORD ImageReaderEntry(LPVOID self);
    static DWORD VideoReaderEntry(LPVOID self);
    void ImageReader();
    void VideoReader();
    // One cycle of a pipe: 0 when it ended normally, 1 when the reader must end.
    int ImageCycle();
    int VideoCycle();
    // One overlapped read of the pipe, waited for beside the events: the index of the
    // event that ended the wait (the pending read aborted and ended), or the count of
    // events when the read ended; *n and *error describe the read.
    DWORD ReadPipe(UCHAR pipe, uint8_t* buffer, HANDLE readEvent, const HANDLE* events,
                   DWORD eventCount, DWORD* n, DWORD* error);
    UCHAR PipeId(std::size_t index) const { return m_PipeInfo[index].PipeId; }
    int StartReadersLocked();

    // Guards the joined interface and the reader threads' handles against walks that
    // join, the scanner's open and close and the release, which may run on different
    // threads. The readers themselves never take it.
    std::mutex m_mtxJoin;
    bool m_bReadersWanted = false;  // between StartReaders and StopReaders
    std::string m_sPath;            // of the joined interface
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE m_hUsb = nullptr;
    WINUSB_PIPE_INFORMATION m_PipeInfo[MERAK_PIPES] = {};
    std::atomic<bool> m_bHasWinUSB{false};
    std::atomic<uint64_t> m_nDeviceHandle{0};

    HANDLE m_hExitImageReadThread = nullptr;  // manual reset
    HANDLE m_hExitVideoReadThread = nullptr;  // manual reset
    HANDLE m_hImageModeEvent = nullptr;       // manual reset
    HANDLE m_hVideoModeEvent = nullptr;       // manual reset
    HANDLE m_hVideoStopEvent = nullptr;       // auto reset
    HANDLE m_hImageReadThrdHdl = nullptr;
    HANDLE m_hVideoReadThrdHdl = nullptr;
    // A reader that did not end within the bound keeps everything it uses.
    bool m_bReaderStuck = false;

    std::unique_ptr<MerakImageHandler> m_pImageHandler;
    CVideoControl m_VideoControl;
};
