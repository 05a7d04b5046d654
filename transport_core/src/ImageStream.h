// A scanner's image handler: rebuilds images from the scanner's image stream and
// delivers each complete image to the service. The Bluetooth transport and the MERAK
// USB transport share it; their streams differ only in the header (ImageStreamFormat).
//
// The stream is a sequence of images, each a header (its data size first) followed by
// its data. InterpretImgPacket walks each chunk through a small state machine (header,
// data, error) and hands every part of the chunk that belongs to an image to
// ProcessPacketEvent, which collects the image and, when it is complete, posts WM_IMAGE
// or WM_ISO15434 (an image that came in one chunk is preceded by WM_XFERSTATUS). Each
// message carries a record of its own with the image behind it (NewPostedRecord), which
// the service frees; the handler keeps nothing of what it posted.
//
// An image larger than kMaxImageSize is never allocated: the stream goes into the error
// state until the next image begins (BeginImage). A header cut short does the same,
// unless the format keeps a partial header until the rest of it arrives.
//
// Only the thread that reads the stream calls the handler; it takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "image_records.h"
#include "platform/types.h"

// How a stream's image header reads, and how the handler logs its walk through it.
struct ImageStreamFormat {
    uint32_t nHeaderSize;     // bytes of the header; the data size is in its first four
    bool bBigEndianSize;      // byte order of the data size
    int nFormatByte;          // header byte with the image format code (-1: none)
    bool bKeepPartialHeader;  // a header split across chunks is kept until complete
    // The walk is traced at debug level, pass by pass with its state ("InterpretImgPacket:
    // ..."); otherwise each step is logged at info level.
    bool bStateTrace = false;
};

// Where the handler's images go: the service window, the scanner's device handle and
// its identity at the time of the post.
struct ImageSink {
    HWND hWindow = nullptr;
    std::function<uint64_t()> deviceHandle;
    std::function<void(DeviceIdentity&)> identity;
};

struct ImageHeader {
    uint32_t size = 0;  // the data size the header announces
    uint8_t bytes[32] = {};
};

// The image being received.
struct PacketStruct {
    PacketStruct();
    ImageHeader Header;
    uint32_t nHeaderBytes = 0;      // bytes of a partial header taken so far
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

    MerakImageHandler(const ImageStreamFormat& format, ImageSink sink);
    virtual ~MerakImageHandler();
    MerakImageHandler(const MerakImageHandler&) = delete;
    MerakImageHandler& operator=(const MerakImageHandler&) = delete;

    // The next bytes of the image stream: 1 when they completed an image and left none
    // in progress, else 0.
    int InterpretImgPacket(const uint8_t* data, uint32_t length);
    // The next bytes begin a new image: an unfinished or failed one is given up.
    void BeginImage();
    // Where ISO/IEC 15434 records go from now on when the transport passes them on itself
    // (through its label gate); unset, they are posted like images. Set before the stream
    // is read.
    void PassIso15434To(std::function<void(ImageEventRecord*)> pass) {
        m_PassIso15434 = std::move(pass);
    }

    int32_t GetPacketState() const { return ImagePacketState; }
    int32_t GetXferState() const { return ImageXferState; }
    uint64_t GetImageBufferSize() const { return curImgDataBufferSize; }

private:
    // Takes a complete header from bytes.
    bool TakeHeader(const uint8_t* bytes);
    int ProcessPacketEvent(uint8_t eventType);
    // position: 2 first, 1 middle, 0 last, 3 only. 1, or 0 when the bytes do not fit.
    int ProcessImagePacket(int position);
    // Posts the record to the service window, which then owns it; frees it when the
    // post fails.
    void Post(UINT message, ImageEventRecord* record) const;

    const ImageStreamFormat& m_Format;
    ImageSink m_Sink;
    std::function<void(ImageEventRecord*)> m_PassIso15434;
    std::unique_ptr<PacketStruct> Packet;
    int32_t ImagePacketState = PacketImageHeader;
    uint64_t curImgDataBufferSize = 0;

    // Image event delivery.
    int32_t ImageXferState = 0;  // 2 while a multi-part image is collected
    uint32_t ImageFrameSize = 0;
    std::vector<uint8_t> pTempImageBuffer;
    uint32_t curMAXIMAGESIZE = 0;
    uint32_t cur_image_len = 0;
};
