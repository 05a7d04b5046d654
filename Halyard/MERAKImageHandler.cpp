#include "MERAKImageHandler.h"

#include <algorithm>
#include <cstring>

#include "HalyardGlobals.h"
#include "SSIScanner.h"
#include "platform/io.h"
#include "platform/user.h"
#include "vx_log.h"
#include "window_messages.h"

namespace {

constexpr uint32_t kHeaderSize = 10;
constexpr uint8_t kReportId = 0x23;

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

MerakImageHandler::MerakImageHandler(CSSIScanner* owner)
    : hWnd(ghServiceWnd),
      pScanner(owner),
      Packet(std::make_unique<PacketStruct>()),
      curImgDataBufferSize(kInitialBufferSize) {}

MerakImageHandler::~MerakImageHandler() = default;

void MerakImageHandler::BeginImage() {
    ImagePacketState = PacketImageHeader;
    Packet->Process_Data_Len = 0;
    ImageXferState = 0;
    cur_image_len = 0;
}

void MerakImageHandler::InterpretImgPacket(const uint8_t* data, uint32_t length) {
    uint32_t start = 0;
    uint32_t left = length;
    for (int pass = 0;; ++pass) {
        VX_LOG_DEBUG("InterpretImgPacket: While Count = {}\tLength = {} ImagePacketState = {}",
                     pass, length, ImagePacketState);
        if (ImagePacketState == PacketError) {
            VX_LOG_DEBUG("InterpretImgPacket: ImagePacketState = PacketError");
            return;
        }
        if (ImagePacketState == PacketImageHeader) {
            VX_LOG_DEBUG("InterpretImgPacket: ImagePacketState = PacketImageHeader");
            Packet->Process_Data_Len = 0;
            if (left < kHeaderSize) {
                ImagePacketState = PacketError;
                VX_LOG_DEBUG("InterpretImgPacket: InterpretImgPacket Error");
                return;
            }
            std::memcpy(Packet->Header.bytes, data + start, kHeaderSize);
            const uint8_t* h = Packet->Header.bytes;
            Packet->Header.size = static_cast<uint32_t>(h[0]) << 24 |
                                  static_cast<uint32_t>(h[1]) << 16 |
                                  static_cast<uint32_t>(h[2]) << 8 | h[3];
            if (Packet->Header.size > kMaxImageSize) {
                // The stream starts over with the next image.
                VX_LOG_ERROR("Image of {} bytes announced; at most {} are taken",
                             Packet->Header.size, kMaxImageSize);
                ImagePacketState = PacketError;
                return;
            }
            ImagePacketState = PacketImageData;
            Packet->ReportID = kReportId;
            const auto* at = std::find(std::begin(Recv_Pkt_Types), std::end(Recv_Pkt_Types),
                                       static_cast<int32_t>(kReportId));
            const std::size_t index = static_cast<std::size_t>(at - std::begin(Recv_Pkt_Types));
            Packet->event_type = Recv_Pkt_Events[index];
            VX_LOG_DEBUG(
                "InterpretImgPacket: Packet->Length = {},  Packet->ReportID = {},\t"
                "Recv_Pkt_Types[index]={},\tindex = {}",
                Packet->Length, Packet->ReportID, Recv_Pkt_Types[index], index);
            VX_LOG_DEBUG(
                "InterpretImgPacket: Packet->event_type = {},\tRecv_Pkt_Events[index]={},\tindex = "
                "{}",
                Packet->event_type, Recv_Pkt_Events[index], index);
            start += kHeaderSize;
            left -= kHeaderSize;
            if (Packet->Header.size > curImgDataBufferSize) {
                VX_LOG_INFO(
                    "Image packet buffer needs resizing. Image frame size: {}, current buffer "
                    "size: {}",
                    Packet->Header.size, curImgDataBufferSize);
                curImgDataBufferSize = Packet->Header.size;
                Packet->ImgData.assign(curImgDataBufferSize, 0);
                VX_LOG_INFO("Packet->ImgData Buffer resized. New buffer size = {} ",
                            curImgDataBufferSize);
            }
            continue;
        }
        // PacketImageData
        VX_LOG_DEBUG("InterpretImgPacket: ImagePacketState = PacketImageData");
        const uint32_t need = Packet->Header.size - Packet->Process_Data_Len;
        const uint32_t take = std::min(left, need);
        if (take > 0) {
            std::memcpy(Packet->ImgData.data() + Packet->Process_Data_Len, data + start, take);
        }
        Packet->Process_Data_Len += take;
        Packet->Length = take;
        VX_LOG_DEBUG(
            "InterpretImgPacket: Packet->Process_Data_Len -- {}     Packet->ImageHeader.size -- {} "
            " "
            "Packet->event_type -- {} ",
            Packet->Process_Data_Len, Packet->Header.size, Packet->event_type);
        if (Packet->Process_Data_Len < Packet->Header.size) {
            VX_LOG_DEBUG(
                "InterpretImgPacket: Packet->ImageHeader.size = {} Packet->Process_Data_Len = {}",
                Packet->Header.size, Packet->Process_Data_Len);
            ProcessPacketEvent(Packet->event_type);
            Packet->Length = 0;
            return;
        }
        ++Packet->event_type;
        ProcessPacketEvent(Packet->event_type);
        if (left > take) {
            VX_LOG_DEBUG("InterpretImgPacket: Last Image Packet Size = {}", Packet->Header.size);
        }
        ImagePacketState = PacketImageHeader;
        Packet->Process_Data_Len = 0;
        start += take;
        left -= take;
        if (left == 0) return;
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
        ImageEventRecord* status = NextKeptRecord({});
        status->nDataLength = static_cast<int32_t>(ImageFrameSize);
        status->nStatus = static_cast<int32_t>(cur_image_len);
        FillIdentity(*status);
        OutputDebugStringA("^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^ WM_XFERSTATUS ^^^^^^^^^^^^^^^^^^^^^^");
        PostMessageA(hWnd, WM_XFERSTATUS, reinterpret_cast<WPARAM>(status),
                     static_cast<LPARAM>(pScanner->DeviceHandleValue()));
    }
    if (position == 0 || position == 3) {
        std::vector<uint8_t> image(pTempImageBuffer.begin(),
                                   pTempImageBuffer.begin() + cur_image_len);
        const uint16_t format = FormatOf(image, cur_image_len);
        VX_LOG_INFO(
            "Image data copied to image event buffer, from temp buffer. Current image size: {}, "
            "Image event buffer size: {} ",
            cur_image_len, image.size());
        ImageEventRecord* record = NextKeptRecord(std::move(image));
        record->nDataLength = static_cast<int32_t>(cur_image_len);
        record->nStatus = IMAGE_STATUS_VALID;
        record->wFormat = format;
        record->byChannel = 1;
        FillIdentity(*record);
        record->Identity.byDevType = DEVTYPE_DIRECT;
        SYSTEMTIME now{};
        GetLocalTime(&now);
        char line[80];
        std::snprintf(line, sizeof line,
                      "CComThreads::ProcessImagePacket WM_IMAGE time: %02u:%02u:%02u", now.wHour,
                      now.wMinute, now.wSecond);
        OutputDebugStringA(line);
        PostMessageA(hWnd, WM_IMAGE, reinterpret_cast<WPARAM>(record),
                     static_cast<LPARAM>(pScanner->DeviceHandleValue()));
    }
    VX_LOG_INFO("Process Image packet, ret_val: {}", result);
    return result;
}

ImageEventRecord* MerakImageHandler::NextKeptRecord(std::vector<uint8_t>&& bytes) {
    Kept& kept = m_Kept[m_nNextKept];
    m_nNextKept = (m_nNextKept + 1) % kKeptImages;
    kept.bytes = std::move(bytes);
    kept.record = ImageEventRecord{};
    kept.record.pData = kept.bytes.empty() ? nullptr : kept.bytes.data();
    return &kept.record;
}

void MerakImageHandler::FillIdentity(ImageEventRecord& record) const {
    CopyFixedString(record.Identity.SerialNumber, pScanner->m_DevInfo.SerialNumber);
    CopyFixedString(record.Identity.ModelNumber, pScanner->m_DevInfo.ModelNumber);
    CopyFixedString(record.Identity.GUID, pScanner->m_DevInfo.GUID);
    record.Identity.byDevType = DEVTYPE_DIRECT;
}
