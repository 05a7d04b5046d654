// A scanner's image handler: rebuilds images from the scanner's image stream (image
// packets and image multi-packet transfers) and delivers each complete image to the
// service.
//
// The stream is a sequence of images, each a 10-byte header (its data size, big-endian
// 32 bits, then six bytes kept as they are) followed by its data. InterpretImgPacket
// walks each chunk through a small state machine (header, data, error) and hands every
// part of the chunk that belongs to an image to ProcessPacketEvent, which collects the
// image and, when it is complete, posts WM_IMAGE (an image that came in one chunk is
// preceded by WM_XFERSTATUS). The records that those messages point to stay the
// handler's: each image gets a record and buffer of its own, and the handler keeps the
// records of the last kKeptImages images, so that a record the service still reads is
// never rewritten by the next image. An image larger than kMaxImageSize, or a header cut
// short, puts the stream into the error state until the next image begins (BeginImage).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "image_records.h"
#include "platform/types.h"

class CSSIScanner;

struct ImageHeader {
    uint32_t size = 0;  // bytes 0-3, big-endian on the wire
    uint8_t bytes[10] = {};
};

// The image being received.
struct PacketStruct {
    PacketStruct();
    ImageHeader Header;
    uint8_t ReportID = 0;
    uint32_t Process_Data_Len = 0;  // bytes of the image stored so far
    uint8_t event_type = 0;         // 8 while receiving, 9 once complete
    uint32_t Length = 0;            // bytes taken from the current chunk
    std::vector<uint8_t> ImgData;
};

class MerakImageHandler {
public:
    enum State : int32_t { PacketError = 8, PacketImageHeader = 29, PacketImageData = 30 };
    static constexpr uint32_t kInitialBufferSize = 1312000;
    static constexpr uint32_t kMaxImageSize = 16u << 20;
    static constexpr std::size_t kKeptImages = 8;

    explicit MerakImageHandler(CSSIScanner* owner);
    virtual ~MerakImageHandler();
    MerakImageHandler(const MerakImageHandler&) = delete;
    MerakImageHandler& operator=(const MerakImageHandler&) = delete;

    // The next bytes of the image stream.
    void InterpretImgPacket(const uint8_t* data, uint32_t length);
    // The next bytes begin a new image: an unfinished or failed one is given up.
    void BeginImage();

    int32_t GetPacketState() const { return ImagePacketState; }
    int32_t GetXferState() const { return ImageXferState; }
    uint64_t GetImageBufferSize() const { return curImgDataBufferSize; }

private:
    int ProcessPacketEvent(uint8_t eventType);
    // position: 2 first, 1 middle, 0 last, 3 only. 1, or 0 when the bytes do not fit.
    int ProcessImagePacket(int position);
    // A record of the pool for the next post, its previous image released.
    ImageEventRecord* NextKeptRecord(std::vector<uint8_t>&& bytes);
    void FillIdentity(ImageEventRecord& record) const;

    static constexpr int32_t Recv_Pkt_Types[7] = {0x22, 0x21, 0x23, 0x24, 0x25, 0x26, 0x27};
    static constexpr uint8_t Recv_Pkt_Events[7] = {13, 23, 8, 14, 18, 13, 20};

    HWND hWnd;
    CSSIScanner* pScanner;  // the owner; not owned
    std::unique_ptr<PacketStruct> Packet;
    int32_t ImagePacketState = PacketImageHeader;
    uint64_t curImgDataBufferSize = 0;

    // Image event delivery.
    int32_t ImageXferState = 0;  // 2 while a multi-part image is collected
    uint32_t ImageFrameSize = 0;
    std::vector<uint8_t> pTempImageBuffer;
    uint32_t curMAXIMAGESIZE = 0;
    uint32_t cur_image_len = 0;
    struct Kept {
        ImageEventRecord record{};
        std::vector<uint8_t> bytes;
    };
    std::array<Kept, kKeptImages> m_Kept;  // records of the last images posted
    std::size_t m_nNextKept = 0;
};
