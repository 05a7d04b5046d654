#include "ImageStream.h"

#include <algorithm>
#include <cstring>

#include "Transport.h"
#include "platform/io.h"
#include "platform/user.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

constexpr uint8_t kIsoFormatCode = 0xB5;
// The report identifier of an image, and where the report tables hold it: the traced walk
// shows the look-up of its event type.
constexpr int kImageReportId = 0x23;
constexpr int kRecvPktTypes[] = {0x22, 0x21, 0x23, 0x24, 0x25, 0x26, 0x27};
constexpr uint8_t kRecvPktEvents[] = {13, 23, 8, 14, 18, 13, 20};

// One line of the stream walk's log: its level and text (positional arguments), none
// without a text.
struct WalkLine {
    spdlog::level::level_enum level = spdlog::level::off;
    const char* text = nullptr;
};

// The lines of each step of the walk, in one of the two ways a stream logs it.
struct WalkLines {
    WalkLine pass;        // (pass, chunk length, state)
    WalkLine error;       // the stream is in the error state
    WalkLine header;      // a header begins
    WalkLine headerCut;   // (chunk length, header size): a header cut short
    WalkLine frame;       // (data size, packet length, report id, its type, its index)
    WalkLine frameEvent;  // (event type, the event of the report's index, the index)
    WalkLine data;        // image data
    WalkLine progress;    // (bytes stored, data size, event type)
    WalkLine partial;     // (data size, bytes stored): the chunk ended inside the image
    WalkLine rest;        // (data size, bytes left): bytes after a complete image
    WalkLine complete;    // an image is complete
};

constexpr auto kDebug = spdlog::level::debug;
constexpr auto kInfo = spdlog::level::info;
constexpr auto kError = spdlog::level::err;

// Traced pass by pass with its state, at debug level.
constexpr WalkLines kTracedWalk{
    .pass = {kDebug, "InterpretImgPacket: While Count = {0}\tLength = {1} ImagePacketState = {2}"},
    .error = {kDebug, "InterpretImgPacket: ImagePacketState = PacketError"},
    .header = {kDebug, "InterpretImgPacket: ImagePacketState = PacketImageHeader"},
    .headerCut = {kDebug, "InterpretImgPacket: InterpretImgPacket Error"},
    .frame = {kDebug,
              "InterpretImgPacket: Packet->Length = {1},  Packet->ReportID = "
              "{2},\tRecv_Pkt_Types[index]={3},\tindex = {4}"},
    .frameEvent = {kDebug,
                   "InterpretImgPacket: Packet->event_type = {0},\tRecv_Pkt_Events[index]={1},"
                   "\tindex = {2}"},
    .data = {kDebug, "InterpretImgPacket: ImagePacketState = PacketImageData"},
    .progress = {kDebug,
                 "InterpretImgPacket: Packet->Process_Data_Len -- {0}     "
                 "Packet->ImageHeader.size -- {1}  Packet->event_type -- {2} "},
    .partial = {kDebug,
                "InterpretImgPacket: Packet->ImageHeader.size = {0} Packet->Process_Data_Len = "
                "{1}"},
    .rest = {kDebug, "InterpretImgPacket: Last Image Packet Size = {0}"},
    .complete = {},
};

// Each step at info level, failures at error level.
constexpr WalkLines kStepWalk{
    .pass = {},
    .error = {kError, "InterpretImgPacket PacketError"},
    .header = {kInfo, "Received Image Header"},
    .headerCut = {kError, "InterpretImgPacket Error. Read Length = {0}. Header Length = {1}"},
    .frame = {kInfo, "InterpretImgPacket Frame = {0}"},
    .frameEvent = {},
    .data = {kInfo, "Received PacketImageData"},
    .progress = {kInfo,
                 "InterpretImgPacket Packet->Process_Data_Len -- {0}     "
                 "Packet->ImageHeader.size -- {1}  Packet->event_type -- {2} "},
    .partial = {kInfo, "InterpretImgPacket Packet->ImageHeader.size = {0}"},
    .rest = {kInfo, "InterpretImgPacket Last Image Packet Size = {1}"},
    .complete = {kInfo, "InterpretImgPacket Image Complete "},
};

// Writes line, if it has a text, as a line of function.
template <class... Args>
void Write(const char* function, const WalkLine& line, const Args&... args) {
    if (line.text != nullptr) VX_LOG_NAMED(function, line.level, fmt::runtime(line.text), args...);
}

uint16_t FormatOf(const std::vector<uint8_t>& image, uint32_t size) {
    auto starts = [&](std::initializer_list<uint8_t> signature) {
        return size >= signature.size() &&
               std::equal(signature.begin(), signature.end(), image.begin());
    };
    if (starts({0xFF, 0xD8, 0xFF, 0xE0})) {
        OutputDebugStringA("--------------------------------GPEG");
        return IMAGE_FORMAT_JPEG;
    }
    if (starts({0x42, 0x4D})) {
        OutputDebugStringA("--------------------------------BMP");
        return IMAGE_FORMAT_BMP;
    }
    if (starts({0x4D, 0x4D, 0x00, 0x2A})) {
        OutputDebugStringA("--------------------------------TIFF");
        return IMAGE_FORMAT_TIFF;
    }
    return 0;
}

}  // namespace

PacketStruct::PacketStruct() : ImgData(MerakImageHandler::kInitialBufferSize, 0) {
    VX_LOG_INFO("PacketStruct constructor called");
}

MerakImageHandler::MerakImageHandler(const ImageStreamFormat& format, ImageSink sink)
    : m_Format(format),
      m_Sink(std::move(sink)),
      Packet(std::make_unique<PacketStruct>()),
      curImgDataBufferSize(kInitialBufferSize) {}

MerakImageHandler::~MerakImageHandler() = default;

void MerakImageHandler::BeginImage() {
    ImagePacketState = PacketImageHeader;
    Packet->Process_Data_Len = 0;
    Packet->nHeaderBytes = 0;
    ImageXferState = 0;
    cur_image_len = 0;
}

bool MerakImageHandler::TakeHeader(const uint8_t* h) {
    Packet->Header.size = m_Format.bBigEndianSize ? static_cast<uint32_t>(h[0]) << 24 |
                                                        static_cast<uint32_t>(h[1]) << 16 |
                                                        static_cast<uint32_t>(h[2]) << 8 | h[3]
                                                  : static_cast<uint32_t>(h[3]) << 24 |
                                                        static_cast<uint32_t>(h[2]) << 16 |
                                                        static_cast<uint32_t>(h[1]) << 8 | h[0];
    if (Packet->Header.size > kMaxImageSize) {
        // Never allocated; the stream starts over with the next image.
        VX_LOG_ERROR("Image of {} bytes announced; at most {} are taken", Packet->Header.size,
                     kMaxImageSize);
        ImagePacketState = PacketError;
        return false;
    }
    ImagePacketState = PacketImageData;
    Packet->event_type = 8;
    static constexpr vxlog::FunctionName kFunction(__PRETTY_FUNCTION__);
    const WalkLines& lines = m_Format.bStateTrace ? kTracedWalk : kStepWalk;
    const auto index = static_cast<std::size_t>(
        std::find(std::begin(kRecvPktTypes), std::end(kRecvPktTypes), kImageReportId) -
        std::begin(kRecvPktTypes));
    Write(kFunction.text, lines.frame, Packet->Header.size, Packet->Length, kImageReportId,
          kRecvPktTypes[index], index);
    Write(kFunction.text, lines.frameEvent, Packet->event_type, kRecvPktEvents[index], index);
    if (Packet->Header.size > curImgDataBufferSize) {
        VX_LOG_INFO(
            "Image packet buffer needs resizing. Image frame size: {}, current buffer size: {}",
            Packet->Header.size, curImgDataBufferSize);
        curImgDataBufferSize = Packet->Header.size;
        Packet->ImgData.assign(curImgDataBufferSize, 0);
        VX_LOG_INFO("Packet->ImgData Buffer resized. New buffer size = {} ", curImgDataBufferSize);
    }
    return true;
}

int MerakImageHandler::InterpretImgPacket(const uint8_t* data, uint32_t length) {
    static constexpr vxlog::FunctionName kFunction(__PRETTY_FUNCTION__);
    const WalkLines& lines = m_Format.bStateTrace ? kTracedWalk : kStepWalk;
    auto log = [&](const WalkLine& line, const auto&... args) {
        Write(kFunction.text, line, args...);
    };
    const uint32_t headerSize = m_Format.nHeaderSize;
    uint32_t start = 0;
    uint32_t left = length;
    int completed = 0;
    for (int pass = 0;; ++pass) {
        log(lines.pass, pass, length, static_cast<int32_t>(ImagePacketState));
        if (ImagePacketState == PacketError) {
            log(lines.error);
            return completed;
        }
        if (ImagePacketState == PacketImageHeader) {
            log(lines.header);
            Packet->Process_Data_Len = 0;
            const uint32_t have = Packet->nHeaderBytes;
            if (have + left < headerSize) {
                if (!m_Format.bKeepPartialHeader) {
                    log(lines.headerCut, length, headerSize);
                    ImagePacketState = PacketError;
                    return completed;
                }
                // The rest of the header comes with the next chunk.
                std::memcpy(Packet->Header.bytes + have, data + start, left);
                Packet->nHeaderBytes = have + left;
                return completed;
            }
            const uint32_t take = headerSize - have;
            std::memcpy(Packet->Header.bytes + have, data + start, take);
            Packet->nHeaderBytes = 0;
            start += take;
            left -= take;
            if (!TakeHeader(Packet->Header.bytes)) return completed;
            continue;
        }
        // PacketImageData
        log(lines.data);
        const uint32_t need = Packet->Header.size - Packet->Process_Data_Len;
        const uint32_t take = std::min(left, need);
        if (take > 0) {
            std::memcpy(Packet->ImgData.data() + Packet->Process_Data_Len, data + start, take);
        }
        Packet->Process_Data_Len += take;
        Packet->Length = take;
        start += take;
        left -= take;
        log(lines.progress, Packet->Process_Data_Len, Packet->Header.size, Packet->event_type);
        if (Packet->Process_Data_Len < Packet->Header.size) {
            log(lines.partial, Packet->Header.size, Packet->Process_Data_Len);
            ProcessPacketEvent(Packet->event_type);
            Packet->Length = 0;
            return 0;
        }
        Packet->event_type = 9;
        ProcessPacketEvent(Packet->event_type);
        if (left > 0) log(lines.rest, Packet->Header.size, left);
        ImagePacketState = PacketImageHeader;
        Packet->Process_Data_Len = 0;
        log(lines.complete);
        completed = 1;
        if (left == 0) return 1;
    }
}

int MerakImageHandler::ProcessPacketEvent(uint8_t eventType) {
    const bool complete = eventType == 9;
    if (ImageXferState == 0) {
        const int r = ProcessImagePacket(complete ? 3 : 2);
        ImageXferState = !complete && r == 1 ? 2 : 0;
        return r;
    }
    const int r = ProcessImagePacket(complete ? 0 : 1);
    ImageXferState = complete ? 0 : 2;
    return r;
}

int MerakImageHandler::ProcessImagePacket(int position) {
    int result = 1;
    const bool first = position == 2 || position == 3;
    if (first) {
        cur_image_len = 0;
        ImageFrameSize = Packet->Header.size;
        if (pTempImageBuffer.empty()) {
            pTempImageBuffer.assign(ImageFrameSize, 0);
            curMAXIMAGESIZE = ImageFrameSize;
        } else if (ImageFrameSize >= curMAXIMAGESIZE) {
            pTempImageBuffer.assign(static_cast<std::size_t>(ImageFrameSize) + 1, 0);
            curMAXIMAGESIZE = ImageFrameSize;
        }
    }
    if (static_cast<uint64_t>(cur_image_len) + Packet->Length > curMAXIMAGESIZE) {
        result = 0;
        VX_LOG_INFO("ret_val {}", result);
        VX_LOG_INFO("Process Image packet, ret_val: {}", result);
        return result;
    }
    if (Packet->Length > 0) {
        std::memcpy(pTempImageBuffer.data() + cur_image_len, Packet->ImgData.data() + cur_image_len,
                    Packet->Length);
    }
    cur_image_len += Packet->Length;
    VX_LOG_INFO(
        "Image event data copied to temp image buffer, success. curMAXIMAGESIZE :{}, "
        "cur_image_len :{}",
        curMAXIMAGESIZE, cur_image_len);
    if (position == 3) {
        // The transfer status goes out in a record of the image record's size, so that
        // whatever the service reads of it lies within the block.
        if (ImageEventRecord* status = NewPostedRecord<ImageEventRecord>(0)) {
            status->nDataLength = static_cast<int32_t>(ImageFrameSize);
            status->nStatus = static_cast<int32_t>(cur_image_len);
            if (m_Sink.identity) m_Sink.identity(status->Identity);
            status->Identity.byDevType = DEVTYPE_DIRECT;
            OutputDebugStringA(
                "^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^ WM_XFERSTATUS ^^^^^^^^^^^^^^^^^^^^^^");
            Post(WM_XFERSTATUS, status);
        }
    }
    if (position == 0 || position == 3) {
        ImageEventRecord* record = NewPostedRecord<ImageEventRecord>(cur_image_len);
        if (record == nullptr) {
            VX_LOG_ERROR("No memory for an image of {} bytes; the image is dropped", cur_image_len);
            return result;
        }
        if (cur_image_len > 0) std::memcpy(record->pData, pTempImageBuffer.data(), cur_image_len);
        uint16_t format = FormatOf(pTempImageBuffer, cur_image_len);
        VX_LOG_INFO(
            "Image data copied to image event buffer, from temp buffer. Current image size: {}, "
            "Image event buffer size: {} ",
            cur_image_len, cur_image_len);
        UINT message = WM_IMAGE;
        if (m_Format.nFormatByte >= 0) {
            const uint8_t code = Packet->Header.bytes[m_Format.nFormatByte];
            if (code == kIsoFormatCode) {
                format = IMAGE_FORMAT_ISO15434;
                message = WM_ISO15434;
            } else if (format == 0) {
                format = code;
            }
        }
        record->nDataLength = static_cast<int32_t>(cur_image_len);
        record->nStatus = IMAGE_STATUS_VALID;
        record->wFormat = format;
        record->byChannel = 1;
        if (m_Sink.identity) m_Sink.identity(record->Identity);
        record->Identity.byDevType = DEVTYPE_DIRECT;
        SYSTEMTIME now{};
        GetLocalTime(&now);
        char line[80];
        std::snprintf(line, sizeof line,
                      "CComThreads::ProcessImagePacket WM_IMAGE time: %02u:%02u:%02u", now.wHour,
                      now.wMinute, now.wSecond);
        OutputDebugStringA(line);
        VX_LOG_INFO("Sending a WM_IMAGE message to Vellicor ");
        if (message == WM_ISO15434 && m_PassIso15434)
            m_PassIso15434(record);
        else
            Post(message, record);
    }
    VX_LOG_INFO("Process Image packet, ret_val: {}", result);
    return result;
}

void MerakImageHandler::Post(UINT message, ImageEventRecord* record) const {
    PostServiceBlock(m_Sink.hWindow, message, record,
                     m_Sink.deviceHandle ? m_Sink.deviceHandle() : 0);
}
