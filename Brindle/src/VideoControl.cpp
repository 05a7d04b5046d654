#include "VideoControl.h"

#include <cstring>

#include "platform/kernel.h"
#include "vx_log.h"

namespace {

constexpr char kVideoQueueName[] = "SCANNER VIDEO QUEUE";
constexpr uint8_t kJpegStart[] = {0xFF, 0xD8, 0xFF, 0xE0};

}  // namespace

CVideoControl::CVideoControl() : m_hCompletionPort(FindPort()) {}

CVideoControl::CVideoControl(HANDLE port) : m_hCompletionPort(port) {}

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
    m_bHeaderSeen = false;
    m_pSlot = nullptr;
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
            m_bHeaderSeen = false;
            m_pSlot = nullptr;
            return;
        }
        m_nFrameSize = static_cast<uint32_t>(size);
        m_nBytesRemaining = size;
        m_bHeaderSeen = true;
        m_pSlot = &m_Frames.Next();
        if (m_pSlot->bytes.capacity() < m_nFrameSize) {
            VX_LOG_INFO(
                "Image event buffer needs resizing for video. Image frame size: {}, current buffer "
                "size: {}",
                m_nFrameSize, m_pSlot->bytes.capacity());
            m_pSlot->bytes.reserve(m_nFrameSize);
            VX_LOG_INFO("Image event buffer resized for video. New buffer size: {}",
                        m_pSlot->bytes.capacity());
        }
        return;
    }
    if (!m_bHeaderSeen || m_pSlot == nullptr) return;  // no header yet: ignored
    std::vector<uint8_t>& frame = m_pSlot->bytes;
    auto store = [&] {
        if (m_bFrameOverflow) return;
        if (frame.size() + n <= m_nFrameSize) {
            frame.insert(frame.end(), data, data + n);
        } else {
            m_bFrameOverflow = true;
        }
    };
    if (m_nBytesRemaining == static_cast<int64_t>(n)) {
        store();
        if (!m_bFrameOverflow && frame.size() == m_nFrameSize) Post();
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
            m_pSlot = nullptr;
            m_bHeaderSeen = false;
        }
        return;
    }
    // A first chunk that is no JPEG start: nothing remains of this frame.
    m_nBytesRemaining = 0;
    m_bFrameInProgress = false;
    m_bFrameOverflow = false;
    frame.clear();
}

void CVideoControl::Post() {
    VideoFrameRecord& record = m_pSlot->record;
    record = VideoFrameRecord{};
    record.Frame.pData = m_pSlot->bytes.data();
    record.Frame.Identity.byDevType = DEVTYPE_DIRECT;
    record.hDevice = m_hDevice;
    if (m_hCompletionPort == nullptr) return;
    if (PostQueuedCompletionStatus(m_hCompletionPort, static_cast<DWORD>(m_pSlot->bytes.size()), 0,
                                   reinterpret_cast<OVERLAPPED*>(&record)))
        ++m_nPosted;
}
