// Records that image, ISO/IEC 15434 and video messages point to. Unlike the posted
// blocks, the transport keeps them: it posts a pointer, and the service only reads
// the record while it handles the message or completion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device_identity.h"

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
// words when it queues the message and reads the rest when it raises the event, so
// the record must stay valid and unchanged until then.
struct ImageDataRecord {
    int32_t nDataLength;
    int32_t nStatus;  // IMAGE_STATUS_VALID
    uint32_t reserved1;
    uint16_t wFormat;
    // ISO/IEC 15434 data: the channel; images: 1 once the image handler filled it.
    uint8_t byChannel;
    uint8_t reserved2;
    uint8_t* pData;           // the data bytes, in a buffer the owner keeps
    uint8_t reserved3[16];    // the owner's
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
// bytes of the completion is the frame's length and its key is 0.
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
