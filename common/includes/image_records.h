// Records that image, ISO/IEC 15434 and video messages point to. Each goes to the
// service with its data in one block: the poster GlobalAllocs the record with its data
// right behind it (NewPostedRecord), posts it and forgets it; the service reads it
// whenever it raises the event and then frees it with GlobalFree, as it does the other
// posted blocks (a plug-in frees a block whose post failed). So a record is never read
// after its poster reused it, however long a client keeps the service waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "device_identity.h"
#include "platform/kernel.h"

// nStatus of a record that carries delivered data; the service drops any other value.
inline constexpr int32_t IMAGE_STATUS_VALID = 3;
inline constexpr int32_t IMAGE_STATUS_UNDELIVERED = 1;

// wFormat of images.
inline constexpr uint16_t IMAGE_FORMAT_JPEG = 1;
inline constexpr uint16_t IMAGE_FORMAT_BMP = 3;
inline constexpr uint16_t IMAGE_FORMAT_TIFF = 4;
inline constexpr uint16_t IMAGE_FORMAT_ISO15434 = 0xB5;

// byChannel of ISO/IEC 15434 data.
inline constexpr uint8_t ISO15434_CHANNEL_USB_HID = 0;
inline constexpr uint8_t ISO15434_CHANNEL_USB_BULK = 1;
inline constexpr uint8_t ISO15434_CHANNEL_SERIAL = 3;

// Behind WM_IMAGE, WM_XFERSTATUS and WM_ISO15434. The service copies the first two
// words when it queues the message and reads the rest when it raises the event.
struct ImageDataRecord {
    int32_t nDataLength;
    int32_t nStatus;  // IMAGE_STATUS_VALID
    uint32_t reserved1;
    uint16_t wFormat;
    // ISO/IEC 15434 data: the channel; images: 1 once the image handler filled it.
    uint8_t byChannel;
    uint8_t reserved2;
    uint8_t* pData;           // the data bytes, behind the record in its block; null: none
    uint8_t reserved3[16];    // the poster's
    DeviceIdentity Identity;  // the scanner that sent the data
};
static_assert(sizeof(ImageDataRecord) == 368 && alignof(ImageDataRecord) == 8);
static_assert(offsetof(ImageDataRecord, nDataLength) == 0);
static_assert(offsetof(ImageDataRecord, nStatus) == 4);
static_assert(offsetof(ImageDataRecord, wFormat) == 12);
static_assert(offsetof(ImageDataRecord, byChannel) == 14);
static_assert(offsetof(ImageDataRecord, pData) == 16);
static_assert(offsetof(ImageDataRecord, Identity) == 40);
using ImageEventRecord = ImageDataRecord;

// Posted through the video completion port as the overlapped pointer; the number of
// bytes of the completion is the frame's length and its key is 0. A posted block like
// the image records: the service frees it once it has handled the completion.
struct VideoFrameRecord {
    ImageDataRecord Frame;  // pData: the frame; Identity.byDevType: 1 (3: a cascaded scanner's)
    uint64_t hDevice;       // the plug-in's device handle
};
static_assert(sizeof(VideoFrameRecord) == 376 && alignof(VideoFrameRecord) == 8);
static_assert(offsetof(VideoFrameRecord, Frame.pData) == 16);
static_assert(offsetof(VideoFrameRecord, Frame.Identity.SerialNumber) == 40);
static_assert(offsetof(VideoFrameRecord, Frame.Identity.ModelNumber) == 295);
static_assert(offsetof(VideoFrameRecord, Frame.Identity.byDevType) == 361);
static_assert(offsetof(VideoFrameRecord, hDevice) == 368);

// The data pointer of each record kind.
inline uint8_t*& RecordData(ImageDataRecord& record) {
    return record.pData;
}
inline uint8_t*& RecordData(VideoFrameRecord& record) {
    return record.Frame.pData;
}

// A zeroed record with room for length data bytes right behind it, in one block from
// GlobalAlloc, its data pointer set to that room (null when length is 0). The poster
// fills it and posts it; whoever ends up with it frees it with GlobalFree. Null when
// memory runs out.
template <class Record>
Record* NewPostedRecord(std::size_t length) {
    void* block = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, sizeof(Record) + length);
    if (block == nullptr) return nullptr;
    auto* record = new (block) Record{};
    if (length > 0) RecordData(*record) = static_cast<uint8_t*>(block) + sizeof(Record);
    return record;
}

// The length data bytes a posted record points to when they lie inside its block; null
// when they do not (or the block is not a live one).
inline const uint8_t* PostedRecordData(const void* block, const uint8_t* data, std::size_t length) {
    const SIZE_T size = block != nullptr ? GlobalSize(const_cast<void*>(block)) : 0;
    if (size == 0 || data == nullptr) return nullptr;
    const auto* begin = static_cast<const uint8_t*>(block);
    if (data < begin || data > begin + size) return nullptr;
    return length <= static_cast<std::size_t>(begin + size - data) ? data : nullptr;
}
