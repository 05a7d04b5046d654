// The video frame assembler of a MERAK scanner: the video pipe carries, per frame, a
// 32-byte header whose first four bytes are the frame size (little-endian), then the
// frame in chunks. Each complete frame goes to the service's video completion port
// (found through the named mapping "SCANNER VIDEO QUEUE") as a VideoFrameRecord: bytes
// = frame length, key 0, overlapped = the record.
//
// Each frame is assembled in a posted record of its own, the frame right behind the
// record in one block (NewPostedRecord), allocated when the header comes; a posted frame
// is the service's, which frees it; a frame given up is freed here. A header announcing
// 0 bytes or more than kMaxFrameSize starts no frame: its chunks are dropped until the
// next header, and nothing is allocated for it.
//
// Only the scanner's video reader calls it; it takes no lock.
#pragma once

#include <cstdint>

#include "image_records.h"
#include "platform/types.h"

class CVideoControl {
public:
    static constexpr uint32_t kHeaderSize = 32;
    static constexpr uint32_t kMaxFrameSize = 8u << 20;

    // Looks the service's completion port up (none when the service is not running here).
    CVideoControl();
    // A port given by the caller (null: frames are assembled and never posted).
    explicit CVideoControl(HANDLE port);
    ~CVideoControl();
    CVideoControl(const CVideoControl&) = delete;
    CVideoControl& operator=(const CVideoControl&) = delete;

    // One chunk of the video pipe (length > 0).
    void ProcessVideoPacket(int length, const uint8_t* data);
    // Back to waiting for a header; a frame in progress is dropped.
    void Reset();
    void SetDeviceHandle(uint64_t handle) { m_hDevice = handle; }

    HANDLE Port() const { return m_hCompletionPort; }
    uint32_t FramesPosted() const { return m_nPosted; }

private:
    static HANDLE FindPort();
    void Post();
    // Frees the frame in progress, if any.
    void DropFrame();

    bool m_bFrameInProgress = false;
    int64_t m_nBytesRemaining = 0;
    uint64_t m_hDevice = 0;
    bool m_bFrameOverflow = false;
    uint32_t m_nFrameSize = 0;
    uint32_t m_nLargestFrame = 0;  // the largest frame so far, for the log
    HANDLE m_hCompletionPort = nullptr;
    // The frame in progress since its header, m_nStored bytes so far.
    VideoFrameRecord* m_pFrame = nullptr;
    uint32_t m_nStored = 0;
    uint32_t m_nPosted = 0;
};
