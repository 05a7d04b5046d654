/*
 * Moves data between a scanner's WinUSB pipes and the image and video handlers, with one thread
 * for each incoming pipe. Join stores the opened handles, StartReaders creates the threads, and
 * the mode calls set events that wake them. A woken reader runs a cycle that feeds what ReadPipe
 * delivers to its handler, then returns to its wait unless the cycle told it to end. The readers
 * use the handles without the mutex, so StopReaders has to succeed before Release closes them.
 * Firmware data goes out through WriteBulk on the calling thread.
 */
#include "ImagingInterface.h"

#include <vector>

#include "Text.h"
#include "platform/kernel.h"
#include "transport_results.h"
#include "vx_log.h"

namespace {

// The bound holds for each reader in turn, so StopReaders can take about twice this long while it
// holds m_mtxJoin.
constexpr DWORD kReaderJoinMs = 10000;
// The pauses after an empty transfer keep a reader from spinning on a pipe that completes reads
// without data.
constexpr DWORD kImageIdleMs = 1;
constexpr DWORD kVideoIdleMs = 10;

HANDLE NewEvent(bool manual) {
    return CreateEventW(nullptr, manual ? TRUE : FALSE, FALSE, nullptr);
}

}  // namespace

// The exit and mode events are manual reset: they stay set until code here resets them. The video
// stop event is auto reset, so the wait that sees it also consumes it and one stop ends one cycle.
CImagingInterface::CImagingInterface(ImageSink sink)
    : m_hExitImageReadThread(NewEvent(true)),
      m_hExitVideoReadThread(NewEvent(true)),
      m_hImageModeEvent(NewEvent(true)),
      m_hVideoModeEvent(NewEvent(true)),
      m_hVideoStopEvent(NewEvent(false)),
      m_pImageHandler(std::make_unique<MerakImageHandler>(kMerakImageStream, std::move(sink))) {}

CImagingInterface::~CImagingInterface() {
    // The owner has stopped the readers (StopReaders true) before it lets this go.
    StopReaders();
    // Closing the handles comes after the join, because a reader may still have a read pending on
    // them.
    Release();
    for (HANDLE* h : {&m_hExitImageReadThread, &m_hExitVideoReadThread, &m_hImageModeEvent,
                      &m_hVideoModeEvent, &m_hVideoStopEvent}) {
        if (*h != nullptr) CloseHandle(*h);
        *h = nullptr;
    }
}

void CImagingInterface::Release() {
    std::lock_guard lock(m_mtxJoin);
    // With nothing joined there is nothing to close, so a second Release, such as the one from the
    // destructor, has no effect.
    if (m_hFile == INVALID_HANDLE_VALUE && m_hUsb == nullptr) return;
    VX_LOG_INFO("CHIDScanner: closeing Handle DevHandleImage");
    if (m_hFile != INVALID_HANDLE_VALUE && !CloseHandle(m_hFile))
        VX_LOG_WARN("~CHIDScanner: Unable to close m_hDevHandleImage. GetLastError = {}",
                    GetLastError());
    m_hFile = INVALID_HANDLE_VALUE;
    VX_LOG_INFO("CHIDScanner: closeing Handle DevHandleImage successful");
    VX_LOG_INFO("CHIDScanner: closeing winUsb WinUSBInterfaceHandle");
    if (m_hUsb != nullptr && !WinUsb_Free(m_hUsb))
        VX_LOG_WARN("WinUsb_Free failed. GetLastError)_ = {}", GetLastError());
    m_hUsb = nullptr;
    m_bHasWinUSB.store(false);
    VX_LOG_INFO("CHIDScanner: closeing winUsb WinUSBInterfaceHandle successful");
}

bool CImagingInterface::Join(const std::string& path, HANDLE file, WINUSB_INTERFACE_HANDLE usb,
                             const WINUSB_PIPE_INFORMATION (&pipes)[MERAK_PIPES]) {
    std::lock_guard lock(m_mtxJoin);
    if (m_bHasWinUSB.load()) return false;
    m_sPath = path;
    m_hFile = file;
    m_hUsb = usb;
    for (std::size_t i = 0; i < MERAK_PIPES; ++i) m_PipeInfo[i] = pipes[i];
    // Set last, once path, handles and pipe table are in place: WriteBulk tests this flag without
    // the mutex and then uses those fields.
    m_bHasWinUSB.store(true);
    // Joined after the scanner was opened: its readers start now.
    if (m_bReadersWanted) StartReadersLocked();
    // True means the handles are owned here from now on, even if the readers could not be started,
    // so the caller must not close them.
    return true;
}

bool CImagingInterface::Holds(const std::string& path) {
    std::lock_guard lock(m_mtxJoin);
    return m_bHasWinUSB.load() && EqualsIgnoreCase(m_sPath, path);
}

int CImagingInterface::StartReaders() {
    std::lock_guard lock(m_mtxJoin);
    // The wish is kept even when the start fails for want of an interface; a later Join finds it
    // and starts the readers.
    m_bReadersWanted = true;
    return StartReadersLocked();
}

// The caller holds m_mtxJoin. Join and StartReaders both come here with it locked, and std::mutex
// cannot be locked again by the same thread. A reader whose handle is still kept is not created a
// second time, so a repeated start leaves running readers alone.
int CImagingInterface::StartReadersLocked() {
    if (!m_bHasWinUSB.load() || m_bReaderStuck) return TL_FAILURE;
    DWORD id = 0;
    VX_LOG_INFO("Starting Image Reader threads..");
    if (m_hImageReadThrdHdl == nullptr)
        m_hImageReadThrdHdl = CreateThread(nullptr, 0, &ImageReaderEntry, this, 0, &id);
    if (m_hVideoReadThrdHdl == nullptr)
        m_hVideoReadThrdHdl = CreateThread(nullptr, 0, &VideoReaderEntry, this, 0, &id);
    if (m_hImageReadThrdHdl == nullptr || m_hVideoReadThrdHdl == nullptr) {
        VX_LOG_WARN("Failed to start all threads");
        return TL_FAILURE;
    }
    VX_LOG_INFO("All threads started succssfully");
    return TL_SUCCESS;
}

bool CImagingInterface::StopReaders() {
    std::lock_guard lock(m_mtxJoin);
    m_bReadersWanted = false;
    if (m_bReaderStuck) return false;
    // Both readers are asked before either is waited for, so they wind down side by side. Waiting
    // with the mutex held cannot deadlock, as the readers do not lock it.
    SetEvent(m_hExitImageReadThread);
    SetEvent(m_hExitVideoReadThread);
    bool ended = true;
    for (HANDLE* thread : {&m_hImageReadThrdHdl, &m_hVideoReadThrdHdl}) {
        if (*thread == nullptr) continue;
        if (WaitForSingleObject(*thread, kReaderJoinMs) != WAIT_OBJECT_0) {
            // The handle of a reader that did not end is kept, and the other reader is still
            // joined.
            ended = false;
            continue;
        }
        CloseHandle(*thread);
        *thread = nullptr;
    }
    if (!ended) {
        // From here on starts fail and further stops return false at once. The exit events stay
        // set, so the late reader still finds its request when it gets to its wait.
        m_bReaderStuck = true;
        return false;
    }
    // The exit requests were taken; a later start begins afresh.
    ResetEvent(m_hExitImageReadThread);
    ResetEvent(m_hExitVideoReadThread);
    return true;
}

// Image mode wakes the video reader as well, whereas OnImageCapture wakes the image reader alone.
void CImagingInterface::OnImageMode() {
    SetEvent(m_hImageModeEvent);
    SetEvent(m_hVideoModeEvent);
}

void CImagingInterface::OnVideoMode() {
    SetEvent(m_hVideoModeEvent);
}

void CImagingInterface::OnDecodeMode() {
    // The modes end before the stop: a video cycle that ends on it finds no mode to start
    // the next one in.
    ResetEvent(m_hImageModeEvent);
    ResetEvent(m_hVideoModeEvent);
    // If no video cycle is running, the stop stays set and ends the first read of the next cycle.
    // That cycle returns 0, and with video mode still set another follows at once.
    SetEvent(m_hVideoStopEvent);
}

void CImagingInterface::OnImageCapture() {
    SetEvent(m_hImageModeEvent);
}

DWORD CImagingInterface::ImageReaderEntry(LPVOID self) {
    static_cast<CImagingInterface*>(self)->ImageReader();
    return 0;
}

DWORD CImagingInterface::VideoReaderEntry(LPVOID self) {
    static_cast<CImagingInterface*>(self)->VideoReader();
    return 0;
}

// With two events, a result of 0 or 1 names the event that ended the wait and 2 means the read
// itself ended. In the last case the caller looks at *error first and then at *n, which may be
// zero.
DWORD CImagingInterface::ReadPipe(UCHAR pipe, uint8_t* buffer, HANDLE readEvent,
                                  const HANDLE* events, DWORD eventCount, DWORD* n, DWORD* error) {
    *n = 0;
    *error = 0;
    // The system writes to this structure and to the buffer until the read ends, so each path that
    // leaves a started read first sees it finished.
    OVERLAPPED ov{};
    ov.hEvent = readEvent;
    ULONG got = 0;
    if (!WinUsb_ReadPipe(m_hUsb, pipe, buffer, MERAK_PIPE_READ_SIZE, &got, &ov) &&
        GetLastError() != ERROR_IO_PENDING) {
        *error = GetLastError();
        return eventCount;
    }
    // Room for three events and the read; the cycles pass one and two.
    HANDLE waits[4] = {};
    for (DWORD i = 0; i < eventCount; ++i) waits[i] = events[i];
    // The read comes last because the wait reports the lowest signalled index: when exit and data
    // are both ready, exit wins.
    waits[eventCount] = readEvent;
    const DWORD which = WaitForMultipleObjects(eventCount + 1, waits, FALSE, INFINITE);
    DWORD done = 0;
    if (which < WAIT_OBJECT_0 + eventCount) {
        // The read ends (aborted) before its buffer may go.
        WinUsb_AbortPipe(m_hUsb, pipe);
        WinUsb_GetOverlappedResult(m_hUsb, &ov, &done, TRUE);
        return which - WAIT_OBJECT_0;
    }
    // A failed wait returns WAIT_FAILED, which is above the valid indexes. The read is still
    // pending then, so it is aborted and awaited as above.
    if (which != WAIT_OBJECT_0 + eventCount) {
        WinUsb_AbortPipe(m_hUsb, pipe);
        WinUsb_GetOverlappedResult(m_hUsb, &ov, &done, TRUE);
        *error = ERROR_INVALID_HANDLE;
        return eventCount;
    }
    if (!WinUsb_GetOverlappedResult(m_hUsb, &ov, &done, FALSE)) *error = GetLastError();
    *n = done;
    return eventCount;
}

void CImagingInterface::ImageReader() {
    VX_LOG_INFO("ReaderProcDummyImage started");
    const HANDLE waits[] = {m_hExitImageReadThread, m_hImageModeEvent};
    for (;;) {
        const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        // Anything but the mode event ends the reader, a failed wait included.
        if (which != WAIT_OBJECT_0 + 1) {
            VX_LOG_INFO("ReaderProcDummyImage thread exit event signaled while waiting");
            return;
        }
        VX_LOG_INFO(
            "ReaderProcDummyImage image event received. Start reading image data according to "
            "the platform");
        // The request is taken before the cycle: image mode reported again while this
        // cycle ends starts the next one.
        ResetEvent(m_hImageModeEvent);
        m_pImageHandler->BeginImage();
        const int done = ImageCycle();
        VX_LOG_INFO(
            "ReaderProcDummyImage reading image data completed reseting image event fThreadDone = "
            "{}",
            done);
        if (done == 1) return;
    }
}

int CImagingInterface::ImageCycle() {
    VX_LOG_INFO("ReaderProcImage64 started");
    HANDLE readEvent = NewEvent(false);
    if (readEvent == nullptr) return 1;
    std::vector<uint8_t> buffer(MERAK_PIPE_READ_SIZE);
    const UCHAR pipe = PipeId(MERAK_PIPE_IMAGE);
    // Discards data left in the pipe from before, so the handler's first bytes belong to this
    // cycle.
    WinUsb_FlushPipe(m_hUsb, pipe);
    // The reader ends unless the loop says otherwise: exit and pipe failure leave the 1, and a
    // finished image or a packet error sets 0.
    int result = 1;
    for (;;) {
        DWORD n = 0, error = 0;
        const DWORD which =
            ReadPipe(pipe, buffer.data(), readEvent, &m_hExitImageReadThread, 1, &n, &error);
        if (which == 0) {
            VX_LOG_DEBUG("ReaderProcImage64 Thread Exit event received while waiting");
            break;
        }
        // An aborted read does not mean the device is gone, so the cycle simply reads again.
        if (error == ERROR_OPERATION_ABORTED) continue;
        if (error != 0) break;  // the device is gone, or the pipe failed: the reader ends
        if (n == 0) {
            VX_LOG_DEBUG("ReaderProcImage64 nothing to read");
            Sleep(kImageIdleMs);
            continue;
        }
        VX_LOG_INFO(
            "ReaderProcImage64 Image data reading completed successfully. Constructing image "
            "packet.");
        if (m_pImageHandler->InterpretImgPacket(buffer.data(), n) != 0 ||
            m_pImageHandler->GetPacketState() == MerakImageHandler::PacketError) {
            result = 0;
            break;
        }
    }
    VX_LOG_DEBUG("ReaderProcImage64 WinUsb_FlushPipe");
    WinUsb_FlushPipe(m_hUsb, pipe);
    CloseHandle(readEvent);
    return result;
}

// Unlike the image reader, this one does not reset its mode event. Cycles therefore follow one
// another until OnDecodeMode clears the mode.
void CImagingInterface::VideoReader() {
    const HANDLE waits[] = {m_hExitVideoReadThread, m_hVideoModeEvent};
    for (;;) {
        const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (which != WAIT_OBJECT_0 + 1) {
            VX_LOG_DEBUG("ReaderProcDummyVideo thread exit event signaled ");
            return;
        }
        const int done = VideoCycle();
        VX_LOG_DEBUG("ReaderProcDummyVideo Completed reading video data fThreadDone = {}.", done);
        if (done == 1) return;
    }
}

int CImagingInterface::VideoCycle() {
    HANDLE readEvent = NewEvent(false);
    if (readEvent == nullptr) return 1;
    std::vector<uint8_t> buffer(MERAK_PIPE_READ_SIZE);
    const UCHAR pipe = PipeId(MERAK_PIPE_VIDEO);
    WinUsb_FlushPipe(m_hUsb, pipe);
    // The order matters: index 0 is exit and index 1 is stop in the tests below, and exit wins
    // when both are set.
    const HANDLE events[] = {m_hExitVideoReadThread, m_hVideoStopEvent};
    int result = 1;
    for (;;) {
        DWORD n = 0, error = 0;
        const DWORD which = ReadPipe(pipe, buffer.data(), readEvent, events, 2, &n, &error);
        if (which == 0) {
            VX_LOG_DEBUG("ReaderProcVideo64 Thread Exit event received while waiting");
            break;
        }
        if (which == 1) {
            VX_LOG_DEBUG(
                "ReaderProcVideo64 Reader stop event received while waiting. Cancelling IO.");
            // The video control is reset here so that packets of the next cycle do not continue
            // from the state of this one.
            m_VideoControl.Reset();
            result = 0;
            break;
        }
        if (error == ERROR_OPERATION_ABORTED) continue;
        if (error != 0) break;
        if (n == 0) {
            VX_LOG_DEBUG("ReaderProcVideo64 nothing to Process");
            Sleep(kVideoIdleMs);
            continue;
        }
        // Taken anew for each packet, so a handle set from another thread applies from the next
        // packet on.
        m_VideoControl.SetDeviceHandle(m_nDeviceHandle.load());
        m_VideoControl.ProcessVideoPacket(static_cast<int>(n), buffer.data());
    }
    VX_LOG_DEBUG("ReaderProcVideo64 WinUsb_FlushPipe");
    WinUsb_FlushPipe(m_hUsb, pipe);
    CloseHandle(readEvent);
    return result;
}

bool CImagingInterface::WriteBulk(const uint8_t* data, uint32_t length, DWORD timeoutMs) {
    if (!m_bHasWinUSB.load()) return false;
    HANDLE event = NewEvent(true);
    if (event == nullptr) return false;
    VX_LOG_INFO("Writing packet to bulk channel using WinUSB STARTING..");
    OVERLAPPED ov{};
    ov.hEvent = event;
    ULONG sent = 0;
    const UCHAR pipe = PipeId(MERAK_PIPE_BULK_OUT);
    // WinUsb_WritePipe takes a non-const buffer, so it gets a copy of the caller's const data. The
    // copy outlives the write, because both paths below wait for its end.
    std::vector<uint8_t> copy(data, data + length);
    const BOOL started = WinUsb_WritePipe(m_hUsb, pipe, copy.data(), length, &sent, &ov);
    VX_LOG_INFO("Writing packet to bulk channel RETURNED ..Waiting for Async write response");
    bool ok = false;
    DWORD done = 0;
    if (started || GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(event, timeoutMs) == WAIT_OBJECT_0) {
            ok = WinUsb_GetOverlappedResult(m_hUsb, &ov, &done, FALSE) != FALSE;
            if (ok) VX_LOG_INFO("Writing packet to bulk channel COMPLETED..");
        } else {
            VX_LOG_CRITICAL("Writing packet to bulk channel TIMEOUT..");
            // After a timeout the write is aborted and awaited before ov and the copy go out of
            // scope. The result stays false even if the write finished in the meantime.
            WinUsb_AbortPipe(m_hUsb, pipe);
            WinUsb_GetOverlappedResult(m_hUsb, &ov, &done, TRUE);
        }
    }
    CloseHandle(event);
    return ok;
}
