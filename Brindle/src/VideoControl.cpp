#include "VideoControl.h"

#include <cstring>
#include <utility>

#include "platform/kernel.h"
#include "vx_log.h"

namespace {

constexpr char kVideoQueueName[] = "SCANNER VIDEO QUEUE";
constexpr uint8_t kJpegStart[] = {0xFF, 0xD8, 0xFF, 0xE0};

}  // namespace

CVideoControl::CVideoControl() : m_hCompletionPort(FindPort()) {}

CVideoControl::CVideoControl(HANDLE port) : m_hCompletionPort(port) {}

CVideoControl::~CVideoControl() {
    DropFrame();
}

void CVideoControl::DropFrame() {
    if (m_pFrame != nullptr) GlobalFree(m_pFrame);
    m_pFrame = nullptr;
    m_nStored = 0;
}

HANDLE CVideoControl::FindPort() {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kVideoQueueName);
    if (mapping == nullptr) return nullptr;
    HANDLE port = nullptr;
    if (void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 32); view != nullptr) {
        uint64_t value = 0;
        std::memcpy(&value, view, sizeof value);
        UnmapViewOfFile(view);
        port = reinterpret_cast<HANDLE>(value);
        if (port == INVALID_HANDLE_VALUE) port = nullptr;
    }
    CloseHandle(mapping);
    return port;
}

void CVideoControl::Reset() {
    m_bFrameInProgress = false;
    m_nBytesRemaining = 0;
    m_bFrameOverflow = false;
    DropFrame();
}

void CVideoControl::ProcessVideoPacket(int length, const uint8_t* data) {
    if (length <= 0 || data == nullptr) return;
    const auto n = static_cast<uint32_t>(length);
    if (m_nBytesRemaining <= 0 && n == kHeaderSize) {
        int32_t size = 0;
        std::memcpy(&size, data, sizeof size);  // little-endian
        m_bFrameInProgress = false;
        m_bFrameOverflow = false;
        m_nBytesRemaining = 0;
        if (size <= 0 || static_cast<uint32_t>(size) > kMaxFrameSize) {
            // Never allocated: the chunks up to the next header are dropped.
            VX_LOG_WARN("Video frame of {} bytes announced; dropped (at most {})", size,
                        kMaxFrameSize);
            DropFrame();
            return;
        }
        m_nFrameSize = static_cast<uint32_t>(size);
        m_nBytesRemaining = size;
        DropFrame();
        if (m_nFrameSize > m_nLargestFrame) {
            VX_LOG_INFO(
                "Image event buffer needs resizing for video. Image frame size: {}, current buffer "
                "size: {}",
                m_nFrameSize, m_nLargestFrame);
            m_nLargestFrame = m_nFrameSize;
            VX_LOG_INFO("Image event buffer resized for video. New buffer size: {}",
                        m_nLargestFrame);
        }
        m_pFrame = NewPostedRecord<VideoFrameRecord>(m_nFrameSize);
        if (m_pFrame == nullptr) {
            VX_LOG_ERROR("No memory for a video frame of {} bytes; it is dropped", m_nFrameSize);
        }
        return;
    }
    if (m_pFrame == nullptr) return;  // no header yet: ignored
    auto store = [&] {
        if (m_bFrameOverflow) return;
        if (m_nStored + n <= m_nFrameSize) {
            std::memcpy(m_pFrame->Frame.pData + m_nStored, data, n);
            m_nStored += n;
        } else {
            m_bFrameOverflow = true;
        }
    };
    if (m_nBytesRemaining == static_cast<int64_t>(n)) {
        store();
        if (!m_bFrameOverflow && m_nStored == m_nFrameSize) Post();
        Reset();
        return;
    }
    if (m_bFrameInProgress || (n >= sizeof kJpegStart && std::memcmp(data, kJpegStart, 4) == 0)) {
        m_nBytesRemaining -= n;
        store();
        m_bFrameInProgress = m_nBytesRemaining > 0;
        if (m_nBytesRemaining < 0) {
            // More bytes than announced: the frame is given up; the next 32-byte chunk is
            // taken as a header.
            m_bFrameInProgress = false;
            DropFrame();
        }
        return;
    }
    // A first chunk that is no JPEG start: nothing remains of this frame.
    m_nBytesRemaining = 0;
    m_bFrameInProgress = false;
    m_bFrameOverflow = false;
    m_nStored = 0;
}

void CVideoControl::Post() {
    // The frame is the service's once posted; one that does not go is freed here.
    VideoFrameRecord* record = std::exchange(m_pFrame, nullptr);
    const uint32_t length = std::exchange(m_nStored, 0);
    record->Frame.Identity.byDevType = DEVTYPE_DIRECT;
    record->hDevice = m_hDevice;
    if (m_hCompletionPort != nullptr &&
        PostQueuedCompletionStatus(m_hCompletionPort, static_cast<DWORD>(length), 0,
                                   reinterpret_cast<OVERLAPPED*>(record))) {
        ++m_nPosted;
        return;
    }
    GlobalFree(record);
}
