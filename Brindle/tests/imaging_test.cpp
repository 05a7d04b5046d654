// The imaging interface through the real framework: Init joins the WinUSB interface of
// the same serial number (and no other), an image on the image pipe
// reaches the service as WM_IMAGE after IMAGE_MODE or a capture in mode 3 or 4, video
// frames reach the video completion port, firmware data records go over the bulk pipe,
// the readers end with the scanner while video streams, and neither the reader cycles nor
// the walks keep a handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "basic_usb_device.h"
#include "brindle_fixture.h"
#include "devicebus/devicebus.h"
#include "devicebus/hid_server.h"
#include "platform/base.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "window_messages.h"

namespace {

using namespace brindletest;
namespace bus = sim::devicebus;

Bytes ImageHeader(uint32_t size, uint8_t format) {
    Bytes h(32, 0);
    std::memcpy(h.data(), &size, 4);
    h[8] = format;
    return h;
}

Bytes Jpeg(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 3);
    b[0] = 0xFF, b[1] = 0xD8, b[2] = 0xFF, b[3] = 0xE0;
    return b;
}

// A MERAK imaging interface whose scanner is not here.
std::unique_ptr<bus::PipeDeviceServer> StrayInterface() {
    bus::WinUsbInfo stray;
    stray.vendor_id = 0x05E0;
    stray.product_id = 0x1900;
    stray.serial_number = "OTHER9";
    stray.interface_class = kMerakWinUsbClass;
    stray.pipes = {{.id = 0x81}, {.id = 0x82}, {.id = 0x03}};
    return std::make_unique<bus::PipeDeviceServer>(bus::winusb_device(stray),
                                                   bus::PipeDeviceServer::Handlers{});
}

class Imaging : public MerakFixture {
protected:
    bool WithImaging() const override { return true; }
    void BeforeInit() override {
        // The service's video queue, as the service publishes it.
        port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
        mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 32,
                                      "SCANNER VIDEO QUEUE");
        ASSERT_NE(mapping_, nullptr);
        void* view = MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 32);
        ASSERT_NE(view, nullptr);
        const auto value = reinterpret_cast<uint64_t>(port_);
        std::memcpy(view, &value, sizeof value);
        UnmapViewOfFile(view);
        // A WinUSB interface whose scanner is not here.
        stray_ = StrayInterface();
    }
    void TearDown() override {
        MerakFixture::TearDown();
        stray_.reset();
        CloseHandle(mapping_);
        CloseHandle(port_);
    }
    // A JPEG image on the image pipe; its record once the service has it, checked to hold
    // the image (null when it did not come).
    const ImageEventRecord* SendJpeg(const Bytes& image) {
        Bytes stream = ImageHeader(static_cast<uint32_t>(image.size()), 1);
        stream.insert(stream.end(), image.begin(), image.end());
        EXPECT_TRUE(device_->Imaging()->send_in(0x81, stream));
        if (!window_.WaitForCount(WM_IMAGE, 1)) return nullptr;
        const auto* r = window_.Of(WM_IMAGE)[0].Block<ImageEventRecord>();
        EXPECT_EQ(r->wFormat, 1);
        EXPECT_EQ(Bytes(r->pData, r->pData + r->nDataLength), image);
        return r;
    }

    HANDLE port_ = nullptr;
    HANDLE mapping_ = nullptr;
    std::unique_ptr<bus::PipeDeviceServer> stray_;
};

TEST_F(Imaging, InitJoinsTheInterfaceOfTheSameSerialOnly) {
    // One scanner (the stray interface made none) with its own imaging interface joined.
    EXPECT_EQ(transport_->Scanners().size(), 1u);
    EXPECT_TRUE(scanner_->Imaging().HasWinUSB());
    // Opening it again walks the interfaces again: the joined one is not taken twice.
    EXPECT_EQ(scanner_->Open(false), TL_ERR_ALREADY_OPEN);
    EXPECT_TRUE(scanner_->Imaging().HasWinUSB());
}

// The log of a scanner opened by Init, from before its interfaces were found.
class ImagingReaders : public Imaging {
protected:
    void BeforeInit() override {
        Imaging::BeforeInit();
        log_ = CaptureLog();
    }
    std::shared_ptr<vxtest::LogCapture> log_;
};

// The readers log their start (the HID reader, then the imaging readers, then that all
// three run) at info level, and their stop at debug level.
TEST_F(ImagingReaders, TheReadersLogTheirStartAndStop) {
    const auto lines = log_->Lines();
    auto first = [&](std::string_view text) {
        const auto at = std::find_if(lines.begin(), lines.end(),
                                     [&](const vxtest::Line& l) { return l.text == text; });
        EXPECT_NE(at, lines.end()) << text;
        if (at != lines.end()) {
            EXPECT_EQ(at->level, spdlog::level::info) << text;
        }
        return at - lines.begin();
    };
    const auto starting = first("Starting Reader threads..");
    const auto imaging = first("Starting Image Reader threads..");
    const auto all = first("All threads started succssfully");
    EXPECT_LT(starting, imaging);
    EXPECT_LT(imaging, all);
    EXPECT_EQ(log_->Count("Starting Reader Thread..."), 0u);

    log_->Clear();
    EXPECT_EQ(scanner_->Close(), 0);
    const auto stop = log_->Lines();
    std::vector<std::string> own;
    for (const vxtest::Line& line : stop) {
        if (line.text.find("stoping reader threads") == std::string::npos) continue;
        EXPECT_EQ(line.level, spdlog::level::debug) << line.text;
        own.push_back(line.text);
    }
    EXPECT_EQ(own, (std::vector<std::string>{"Start stoping reader threads",
                                             "Completed stoping reader threads"}));
}

TEST_F(Imaging, AnImageAfterImageModeReachesTheService) {
    Send({{0x24, 17}}, 1);  // IMAGE_MODE: the image and the video reader read
    ASSERT_TRUE(device_->Imaging()->wait_reads_waiting(2, std::chrono::seconds(20)));
    const Bytes image = Jpeg(50000);
    const auto* r = SendJpeg(image);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nStatus, 3);
    EXPECT_STREQ(r->Identity.SerialNumber, "S123");
    EXPECT_EQ(window_.Of(WM_IMAGE)[0].lParam, static_cast<LPARAM>(handle_));
}

// A capture in mode 3 or 4 has the image pipe read without an IMAGE_MODE notification:
// the image it takes reaches the service.
class ImagingCapture : public Imaging, public testing::WithParamInterface<int32_t> {};

TEST_P(ImagingCapture, AnImageOfTheCaptureReachesTheService) {
    ASSERT_EQ(Command(GetParam()), 0);
    ASSERT_TRUE(device_->Imaging()->wait_reads_waiting(1, std::chrono::seconds(20)));
    const auto* r = SendJpeg(Jpeg(20000));
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->Identity.SerialNumber, "S123");
}

INSTANTIATE_TEST_SUITE_P(Modes, ImagingCapture,
                         testing::Values(DEVICE_CAPTURE_MODE_3, DEVICE_CAPTURE_MODE_4));

// A stream that breaks (an image larger than any taken) ends its image cycle; the next
// image mode starts clean, and its image arrives whole.
TEST_F(Imaging, ABrokenImageStreamEndsItsCycleAndTheNextImageArrivesClean) {
    auto log = CaptureLog();
    const std::string cycleEnded =
        "ReaderProcDummyImage reading image data completed reseting image event fThreadDone = 0";
    Send({{0x24, 17}}, 1);  // IMAGE_MODE: the image and the video reader read
    ASSERT_TRUE(device_->Imaging()->wait_reads_waiting(2, std::chrono::seconds(20)));
    ASSERT_TRUE(device_->Imaging()->send_in(0x81, ImageHeader((16u << 20) + 1, 1)));
    ASSERT_TRUE(log->WaitFor(cycleEnded));
    EXPECT_TRUE(window_.Of(WM_IMAGE).empty());

    Send({{0x24, 17}}, 2);  // the next image cycle
    ASSERT_TRUE(device_->Imaging()->wait_reads_waiting(2, std::chrono::seconds(20)));
    EXPECT_NE(SendJpeg(Jpeg(30000)), nullptr);
    EXPECT_TRUE(log->WaitFor(cycleEnded, 2));
}

// The handles of the process from before Init.
class ImagingHandles : public Imaging {
protected:
    void BeforeInit() override {
        Imaging::BeforeInit();
        before_ = plat::live_handle_count();
    }
    std::size_t before_ = 0;
};

// Image and video cycles end with no handle left of their own: once the scanner has gone,
// the process holds as many handles as before Init.
TEST_F(ImagingHandles, CyclesKeepNoHandles) {
    auto log = CaptureLog();
    const std::string imageEnded =
        "ReaderProcDummyImage reading image data completed reseting image event fThreadDone = 0";
    const std::string videoEnded =
        "ReaderProcDummyVideo Completed reading video data fThreadDone = 0.";
    std::size_t acks = 0;
    for (std::size_t cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE(cycle);
        // Image mode: both readers read; a broken image stream ends the image cycle, decode
        // mode the video cycle.
        Send({{0x24, 17}}, ++acks);
        ASSERT_TRUE(device_->Imaging()->wait_reads_waiting(2, std::chrono::seconds(20)));
        ASSERT_TRUE(device_->Imaging()->send_in(0x81, ImageHeader((16u << 20) + 1, 1)));
        ASSERT_TRUE(log->WaitFor(imageEnded, cycle));
        Send({{0x24, 16}}, ++acks);
        ASSERT_TRUE(log->WaitFor(videoEnded, cycle));
    }
    scanner_.reset();
    base_.reset();
    transport_ = nullptr;
    bound_.reset();
    window_.Clear();
    EXPECT_EQ(plat::live_handle_count(), before_);
}

TEST_F(Imaging, VideoFramesReachTheCompletionPortUntilDecodeMode) {
    Send({{0x24, 18}}, 1);  // VIDEO_MODE
    ASSERT_TRUE(device_->Imaging()->wait_reads_waiting(1, std::chrono::seconds(20)));
    const Bytes frame = Jpeg(30000);
    for (int i = 0; i < 3; ++i) {
        Bytes header(32, 0);
        const auto size = static_cast<int32_t>(frame.size());
        std::memcpy(header.data(), &size, 4);
        ASSERT_TRUE(device_->Imaging()->send_in(0x82, header));
        ASSERT_TRUE(device_->Imaging()->send_in(0x82, Bytes(frame.begin(), frame.begin() + 20480)));
        ASSERT_TRUE(device_->Imaging()->send_in(0x82, Bytes(frame.begin() + 20480, frame.end())));
    }
    for (int i = 0; i < 3; ++i) {
        DWORD bytes = 0;
        ULONG_PTR key = 1;
        OVERLAPPED* ov = nullptr;
        ASSERT_TRUE(GetQueuedCompletionStatus(port_, &bytes, &key, &ov, 20000));
        const auto* r = reinterpret_cast<const VideoFrameRecord*>(ov);
        EXPECT_EQ(bytes, frame.size());
        EXPECT_EQ(key, 0u);
        EXPECT_EQ(r->hDevice, handle_);
        EXPECT_EQ(Bytes(r->Frame.pData, r->Frame.pData + bytes), frame);
        GlobalFree(ov);
    }
    Send({{0x24, 16}}, 2);  // DECODE_MODE ends the cycle
    EXPECT_EQ(scanner_->ScannerMode(), MERAK_MODE_DECODE);
}

// A frame cut short by the end of video mode is dropped: the first frame of the next video
// mode arrives whole.
TEST_F(Imaging, AFrameCutShortByTheEndOfVideoModeLeavesTheNextWhole) {
    const Bytes frame = Jpeg(30000);
    Bytes header(32, 0);
    const auto size = static_cast<int32_t>(frame.size());
    std::memcpy(header.data(), &size, 4);
    Send({{0x24, 18}}, 1);  // VIDEO_MODE
    ASSERT_TRUE(device_->Imaging()->wait_reads_waiting(1, std::chrono::seconds(20)));
    ASSERT_TRUE(device_->Imaging()->send_in(0x82, header));
    ASSERT_TRUE(device_->Imaging()->send_in(0x82, Bytes(frame.begin(), frame.begin() + 20480)));
    // Taken and handled: the reader waits on its next read.
    ASSERT_TRUE(device_->Imaging()->wait_queued_below(0x82, 0, std::chrono::seconds(20)));
    ASSERT_TRUE(device_->Imaging()->wait_reads_waiting(1, std::chrono::seconds(20)));
    Send({{0x24, 16}}, 2);  // DECODE_MODE ends the cycle in the middle of the frame
    // Its read given up: a read waiting after the next VIDEO_MODE is the new cycle's, which
    // flushed the pipe before it.
    ASSERT_TRUE(device_->Imaging()->wait_reads_waiting(0, std::chrono::seconds(20)));
    Send({{0x24, 18}}, 3);
    ASSERT_TRUE(device_->Imaging()->wait_reads_waiting(1, std::chrono::seconds(20)));
    ASSERT_TRUE(device_->Imaging()->send_in(0x82, header));
    ASSERT_TRUE(device_->Imaging()->send_in(0x82, Bytes(frame.begin(), frame.begin() + 20480)));
    ASSERT_TRUE(device_->Imaging()->send_in(0x82, Bytes(frame.begin() + 20480, frame.end())));
    DWORD bytes = 0;
    ULONG_PTR key = 1;
    OVERLAPPED* ov = nullptr;
    ASSERT_TRUE(GetQueuedCompletionStatus(port_, &bytes, &key, &ov, 20000));
    const auto* r = reinterpret_cast<const VideoFrameRecord*>(ov);
    EXPECT_EQ(bytes, frame.size());
    EXPECT_EQ(Bytes(r->Frame.pData, r->Frame.pData + bytes), frame);
    GlobalFree(ov);
    EXPECT_FALSE(GetQueuedCompletionStatus(port_, &bytes, &key, &ov, 0));  // nothing else
    Send({{0x24, 16}}, 4);
}

TEST_F(Imaging, FirmwareDataRecordsGoOverTheBulkPipe) {
    const Bytes record = {0x00, 0x0A, 0x64, 0x00, 0x05, 0x00, 1, 2, 3, 4};
    uint8_t reply[16] = {};
    uint16_t replyLength = sizeof reply;
    scanner_->m_nFWDownloadMode.store(2);
    ASSERT_TRUE(scanner_->ProcessDIOCmd(record.data(), static_cast<uint16_t>(record.size()), reply,
                                        &replyLength, 5000));
    EXPECT_EQ(Bytes(reply, reply + replyLength), (Bytes{0x00, 0x06, 0x64, 0x00, 0x05, 0x00}));
    ASSERT_TRUE(device_->WaitForBulkOut(1));
    EXPECT_EQ(device_->BulkOut()[0], record);
    EXPECT_TRUE(device_->Outputs().empty());  // no HID report for it
}

TEST_F(Imaging, TheScannerGoesWhileVideoStreams) {
    Send({{0x24, 17}}, 1);  // both readers read
    ASSERT_TRUE(device_->Imaging()->wait_reads_waiting(2, std::chrono::seconds(20)));
    Bytes header(32, 0);
    const int32_t size = 100000;
    std::memcpy(header.data(), &size, 4);
    ASSERT_TRUE(device_->Imaging()->send_in(0x82, header));
    // Unload: the readers are asked to end and joined before the interface goes, and the
    // scanner object with its buffers is freed.
    const std::weak_ptr<CMerakScanner> weak = scanner_;
    scanner_.reset();
    base_.reset();
    transport_ = nullptr;
    bound_.reset();
    EXPECT_TRUE(weak.expired());
}

// A scanner plugged back in while the objects of its earlier stays still live (a command
// or a reader of theirs holds them): its own imaging interface joins it, not an old one.
TEST_F(Imaging, AScannerPluggedBackInJoinsItsImagingInterfaceBesideItsOldObjects) {
    std::vector<std::shared_ptr<CMerakScanner>> old;
    for (int stay = 0; stay < 4; ++stay) {
        SCOPED_TRACE(stay);
        old.push_back(scanner_);
        if (old.size() > 2) old.erase(old.begin());  // the oldest one goes at last
        const std::size_t notices = window_.Of(WM_DEVICE_NOTIFICATION).size();
        auto* removal = static_cast<BasicUSBDevice*>(GlobalAlloc(GPTR, sizeof(BasicUSBDevice)));
        ASSERT_NE(removal, nullptr);
        const std::string path = scanner_->GetDevicePath();
        std::memcpy(removal->szDevicePath, path.data(),
                    std::min(sizeof removal->szDevicePath - 1, path.size()));
        transport_->HandleDeviceInterfaceChange(SCANNER_DETTACHED, removal);  // frees it
        ASSERT_TRUE(window_.WaitForCount(WM_DEVICE_NOTIFICATION, notices + 1));
        device_.reset();
        device_ = std::make_unique<MerakHidDevice>("S123", true);
        auto* arrival = static_cast<BasicUSBDevice*>(GlobalAlloc(GPTR, sizeof(BasicUSBDevice)));
        ASSERT_NE(arrival, nullptr);
        std::memcpy(arrival->szDevicePath, device_->Path().data(),
                    std::min(sizeof arrival->szDevicePath - 1, device_->Path().size()));
        transport_->HandleDeviceInterfaceChange(SCANNER_ATTACHED, arrival);
        ASSERT_TRUE(window_.WaitForCount(WM_DEVICE_NOTIFICATION, notices + 2));
        ASSERT_EQ(transport_->Scanners().size(), 1u);
        base_ = transport_->Scanners().front();
        scanner_ = family_.Find(base_.get());
        ASSERT_NE(scanner_, nullptr);
        EXPECT_TRUE(scanner_->Imaging().HasWinUSB());
        window_.Clear();
        Send({{0x24, 17}}, 1);  // IMAGE_MODE: the image and the video reader read
        ASSERT_TRUE(device_->Imaging()->wait_reads_waiting(2, std::chrono::seconds(20)));
        const ImageEventRecord* image = SendJpeg(Jpeg(500));
        ASSERT_NE(image, nullptr) << "the image of the scanner back on the bus did not come";
        window_.Clear();
    }
}

// A scanner opened before its imaging interface came: the interface joins at a later walk
// and its readers start with it.
class LateImaging : public MerakFixture {};

TEST_F(LateImaging, AnInterfaceJoinedAfterOpenGetsItsReaders) {
    EXPECT_FALSE(scanner_->Imaging().HasWinUSB());
    device_->PlugImaging();
    family_.EnumerateWinUSBDevices();
    ASSERT_TRUE(scanner_->Imaging().HasWinUSB());
    Send({{0x24, 17}}, 1);  // IMAGE_MODE
    ASSERT_TRUE(device_->Imaging()->wait_reads_waiting(2, std::chrono::seconds(20)));
    const Bytes image = Jpeg(1000);
    Bytes stream = ImageHeader(static_cast<uint32_t>(image.size()), 1);
    stream.insert(stream.end(), image.begin(), image.end());
    ASSERT_TRUE(device_->Imaging()->send_in(0x81, stream));
    ASSERT_TRUE(window_.WaitForCount(WM_IMAGE, 1));
    const auto* r = window_.Of(WM_IMAGE)[0].Block<ImageEventRecord>();
    EXPECT_EQ(Bytes(r->pData, r->pData + r->nDataLength), image);
}

// An interface that joins a scanner closed before it came starts no imaging readers: they
// run only while the scanner is open.
TEST_F(LateImaging, AnInterfaceJoinedAfterTheScannerClosedStartsNoReaders) {
    ASSERT_EQ(scanner_->Close(), 0);
    const auto log = CaptureLog();
    device_->PlugImaging();
    family_.EnumerateWinUSBDevices();
    ASSERT_TRUE(scanner_->Imaging().HasWinUSB());
    EXPECT_EQ(log->Count("Starting Image Reader threads.."), 0u);
}

// Two walks (two scanners plugged in at once) join one interface at the same time: one
// join takes it, the other gets false and keeps what it passed.
TEST_F(LateImaging, ConcurrentJoinsTakeTheInterfaceOnce) {
    device_->PlugImaging();
    struct Opened {
        HANDLE file = INVALID_HANDLE_VALUE;
        WINUSB_INTERFACE_HANDLE usb = nullptr;
        bool joined = false;
    } opened[2];
    const WINUSB_PIPE_INFORMATION pipes[MERAK_PIPES] = {};
    for (Opened& o : opened) {
        o.file = CreateFileA(device_->Imaging()->path().c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(o.file, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(WinUsb_Initialize(o.file, &o.usb));
    }
    CImagingInterface& imaging = scanner_->Imaging();
    const std::string path = device_->Imaging()->path();
    std::thread other(
        [&] { opened[1].joined = imaging.Join(path, opened[1].file, opened[1].usb, pipes); });
    opened[0].joined = imaging.Join(path, opened[0].file, opened[0].usb, pipes);
    other.join();
    EXPECT_NE(opened[0].joined, opened[1].joined);
    for (Opened& o : opened) {
        if (o.joined) continue;
        WinUsb_Free(o.usb);
        CloseHandle(o.file);
    }
}

// An imaging interface lets go of the interface it joined: its file and its WinUSB handle.
TEST_F(LateImaging, TheInterfaceJoinedIsLetGoWithTheImagingInterface) {
    device_->PlugImaging();
    // A command answered: the reader is past the writes of its last acknowledgements.
    ASSERT_EQ(Command(DEVICE_AIM_ON), 0);
    const std::size_t before = plat::live_handle_count();
    {
        CImagingInterface imaging({});
        HANDLE file = CreateFileA(device_->Imaging()->path().c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        WINUSB_INTERFACE_HANDLE usb = nullptr;
        ASSERT_TRUE(WinUsb_Initialize(file, &usb));
        const WINUSB_PIPE_INFORMATION pipes[MERAK_PIPES] = {};
        ASSERT_TRUE(imaging.Join(device_->Imaging()->path(), file, usb, pipes));
        ASSERT_GT(plat::live_handle_count(), before);
    }
    EXPECT_EQ(plat::live_handle_count(), before);
}

// Many walks joining one interface at the very same moment, round after round: each round
// exactly one takes it. (Under the thread sanitizer a join outside the lock is a race
// report whatever the interleaving.)
TEST(ImagingJoin, SimultaneousJoinsTakeTheInterfaceOncePerRound) {
    constexpr std::size_t kThreads = 4;
    const WINUSB_PIPE_INFORMATION pipes[MERAK_PIPES] = {};
    for (int round = 0; round < 50; ++round) {
        CImagingInterface imaging({});
        std::latch start(kThreads);
        std::atomic<int> joined{0};
        std::vector<std::thread> walks;
        for (std::size_t i = 0; i < kThreads; ++i)
            walks.emplace_back([&] {
                start.arrive_and_wait();
                if (imaging.Join("", INVALID_HANDLE_VALUE, nullptr, pipes)) ++joined;
            });
        for (std::thread& t : walks) t.join();
        ASSERT_EQ(joined.load(), 1) << "round " << round;
    }
}

// An imaging interface of another serial number joins no scanner, and the walk keeps no
// handle of it.
TEST_F(LateImaging, AnInterfaceOfAnotherSerialJoinsNothing) {
    const auto other = StrayInterface();
    // A command answered: the reader is past the writes of its last acknowledgements.
    ASSERT_EQ(Command(DEVICE_AIM_ON), 0);
    const std::size_t handles = plat::live_handle_count();
    family_.EnumerateWinUSBDevices();
    EXPECT_FALSE(scanner_->Imaging().HasWinUSB());
    EXPECT_EQ(plat::live_handle_count(), handles);
}

// A device of the imaging class that is no WinUSB interface (an HID one) is let go: the
// walk keeps no handle of it.
TEST_F(LateImaging, AnInterfaceThatIsNoWinUsbInterfaceIsLetGo) {
    bus::HidInfo info;
    info.vendor_id = 0x05E0;
    info.product_id = 0x1900;
    info.usage_page = 0xFF45;
    info.usage = 0x0E00;
    info.input_report_length = 32;
    info.output_report_length = 32;
    info.serial_number = "ODD1";
    bus::DeviceEntry entry = bus::hid_device(info);
    entry.interface_class = kMerakWinUsbClass;
    bus::HidDeviceServer odd(entry, {});
    // A command answered: the reader is past the writes of its last acknowledgements.
    ASSERT_EQ(Command(DEVICE_AIM_ON), 0);
    const std::size_t handles = plat::live_handle_count();
    family_.EnumerateWinUSBDevices();
    EXPECT_FALSE(scanner_->Imaging().HasWinUSB());
    EXPECT_EQ(plat::live_handle_count(), handles);
}

}  // namespace
