// The bulk pipes of a MERAK imager's imaging interface as its readers take them: the
// image pipe's reads go through the image handler (32-byte headers, images split over
// reads and back to back, ISO/IEC 15434 records), each image cycle starting clean after
// the one before completed an image or failed; the video pipe's reads go through the
// frame assembler, whose frames reach the service's video queue. Input: operations, each
// a byte: 0 a read of the image pipe, 1 a read of the video pipe (each followed by a
// two-byte little-endian length, at most one read's size, and that many bytes), 2 the
// scanner back in decode mode (the video cycle stopped), 3 image mode reported again.
#include "ImagingInterface.h"
#include "fuzz_support.h"
#include "image_records.h"
#include "platform/base.h"
#include "platform/kernel.h"
#include "transport_test_support.h"
#include "window_messages.h"

namespace {

HANDLE gVideoPort = nullptr;

// The service's video queue, published as the service does, for the whole run.
void PublishVideoQueue() {
    gVideoPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 32,
                                        "SCANNER VIDEO QUEUE");
    if (gVideoPort == nullptr || mapping == nullptr) std::abort();
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 32);
    if (view == nullptr) std::abort();
    const auto value = reinterpret_cast<uint64_t>(gVideoPort);
    std::memcpy(view, &value, sizeof value);
    UnmapViewOfFile(view);
    // The mapping stays open for the run.
}

// Reads every frame queued and every image posted, as the service does when it takes
// them, then releases the messages.
void ReadDelivered(vxtest::ServiceWindow& window) {
    volatile uint8_t sum = 0;
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* ov = nullptr;
        if (!GetQueuedCompletionStatus(gVideoPort, &bytes, &key, &ov, 0)) break;
        const auto* record = reinterpret_cast<const VideoFrameRecord*>(ov);
        for (DWORD i = 0; i < bytes; ++i) sum = sum + record->Frame.pData[i];
        GlobalFree(ov);  // the service's once posted
    }
    window.Pump();
    for (const vxtest::PostedMessage& m : window.All()) {
        if (m.message != WM_IMAGE && m.message != WM_ISO15434) continue;  // a status: no data
        const auto* record = m.Block<ImageEventRecord>();
        for (int32_t i = 0; i < record->nDataLength; ++i) sum = sum + record->pData[i];
    }
    window.Clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vxfuzz::InitProcess();
    PublishVideoQueue();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxfuzz::Input in(data, size);
    const auto handles = plat::live_handle_count();
    const auto before = vxtest::Live();
    {
        vxtest::ServiceWindow window;
        CImagingInterface imaging(ImageSink{.hWindow = window.Handle(),
                                            .deviceHandle = [] { return uint64_t{0x42}; },
                                            .identity =
                                                [](DeviceIdentity& id) {
                                                    CopyFixedString(id.SerialNumber, "S123");
                                                    CopyFixedString(id.ModelNumber, "MV4000-SR");
                                                }});
        imaging.SetDeviceHandle(0x42);
        MerakImageHandler& images = imaging.ImageHandler();
        CVideoControl& video = imaging.VideoControl();
        if (video.Port() != gVideoPort) std::abort();
        bool imageCycle = false;
        while (!in.Empty()) {
            const uint8_t op = in.Byte() % 4;
            if (op == 2) {
                video.Reset();
            } else if (op == 3) {
                imageCycle = false;
            } else {
                const std::size_t low = in.Byte();
                const std::size_t n = (low | std::size_t{in.Byte()} << 8) % MERAK_PIPE_READ_SIZE;
                const std::vector<uint8_t> read = in.Take(n);
                if (read.empty()) continue;  // an empty read is read again
                if (op == 0) {
                    if (!imageCycle) images.BeginImage();
                    imageCycle = true;
                    // The cycle ends with an image completed or a failed stream.
                    if (images.InterpretImgPacket(read.data(),
                                                  static_cast<uint32_t>(read.size())) != 0 ||
                        images.GetPacketState() == MerakImageHandler::PacketError)
                        imageCycle = false;
                } else {
                    video.SetDeviceHandle(0x42);
                    video.ProcessVideoPacket(static_cast<int>(read.size()), read.data());
                }
            }
            ReadDelivered(window);
        }
    }
    if (plat::live_handle_count() != handles || !(vxtest::Live() == before)) std::abort();
    return 0;
}
