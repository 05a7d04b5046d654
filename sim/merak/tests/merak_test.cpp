// The simulated MERAK scanner as a transport sees it through the platform calls: its two
// interfaces paired by serial number, the report protocol (direct commands, decodes,
// notifications, management chunks and fragments), firmware over both paths, images,
// ISO/IEC 15434 records and video on the bulk pipes, and unplugging.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "merak/scanner.h"
#include "platform/devices.h"
#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "support/child_process.h"

namespace {

using sim::merak::Bytes;
namespace merak = sim::merak;

constexpr DWORD kLong = 30000;

std::shared_ptr<sim::ibm::Node> Root(const std::string& serial = "M0000042") {
    sim::ibm::Identity id;
    id.serial = serial;
    id.model = "MK-4470";
    return std::make_shared<sim::ibm::Node>(id);
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::vector<std::string> Paths(const GUID& cls) {
    std::vector<std::string> out;
    HDEVINFO set =
        SetupDiGetClassDevsA(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return out;
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &d); ++i) {
        char buffer[1024];
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
        detail->cbSize = 8;
        if (SetupDiGetDeviceInterfaceDetailA(set, &d, detail, sizeof buffer, nullptr, nullptr))
            out.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

// The HID interface as the transport opens it: overlapped, reads bounded.
class HidHost {
public:
    explicit HidHost(const std::string& path) {
        m_file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        m_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~HidHost() {
        CloseHandle(m_event);
        if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
    }
    HANDLE File() const { return m_file; }

    // The next input report; nullopt (and the last error) when none came.
    std::optional<Bytes> Read(DWORD bound = kLong) {
        Bytes r(merak::kReportLength);
        OVERLAPPED ov{};
        ov.hEvent = m_event;
        DWORD n = 0;
        if (!ReadFile(m_file, r.data(), static_cast<DWORD>(r.size()), &n, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return std::nullopt;
            if (WaitForSingleObject(m_event, bound) != WAIT_OBJECT_0) {
                CancelIoEx(m_file, &ov);
                GetOverlappedResult(m_file, &ov, &n, TRUE);
                SetLastError(WAIT_TIMEOUT);
                return std::nullopt;
            }
            if (!GetOverlappedResult(m_file, &ov, &n, FALSE)) return std::nullopt;
        }
        return r;
    }
    // A report of this id, skipping others (acknowledged as the transport would).
    std::optional<Bytes> ReadId(uint8_t id) {
        for (int i = 0; i < 64; ++i) {
            auto r = Read();
            if (!r) return r;
            if ((*r)[0] == id) return r;
        }
        return std::nullopt;
    }
    bool Write(Bytes report) {
        report.resize(merak::kReportLength, 0);
        OVERLAPPED ov{};
        ov.hEvent = m_event;
        DWORD n = 0;
        if (WriteFile(m_file, report.data(), static_cast<DWORD>(report.size()), &n, &ov))
            return true;
        return GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(m_file, &ov, &n, TRUE);
    }
    // One management packet in 0x0D chunks, each waiting for its ACK/NAK; false at the
    // first NAK.
    bool SendPacket(const Bytes& packet, std::size_t* chunksSent = nullptr) {
        std::size_t chunks = (packet.size() + 27) / 28;
        for (std::size_t i = 0; i < chunks; ++i) {
            std::size_t n = std::min<std::size_t>(28, packet.size() - i * 28);
            uint8_t flags = chunks == 1 ? 0x40 : i == 0 ? 0xC0 : i + 1 == chunks ? 0x00 : 0x80;
            Bytes r{merak::kHostManagement, flags, 0, static_cast<uint8_t>(n)};
            r.insert(r.end(), packet.begin() + static_cast<long>(i * 28),
                     packet.begin() + static_cast<long>(i * 28 + n));
            if (!Write(r)) return false;
            if (chunksSent) *chunksSent = i + 1;
            auto ack = ReadId(merak::kAckNak);
            if (!ack || (*ack)[1] != merak::kHostManagement || (*ack)[2] != 1) return false;
        }
        return true;
    }
    // The management packet of the next 0x27 fragments; the fragment reports in *reports.
    std::optional<Bytes> ReadPacket(std::vector<Bytes>* reports = nullptr) {
        Bytes packet;
        for (;;) {
            auto r = ReadId(merak::kManagement);
            if (!r) return std::nullopt;
            if (reports) reports->push_back(*r);
            packet.insert(packet.end(), r->begin() + 3, r->begin() + 3 + (*r)[2]);
            if (!((*r)[1] & 0x10)) return packet;
        }
    }

private:
    HANDLE m_file = INVALID_HANDLE_VALUE;
    HANDLE m_event = nullptr;
};

// The WinUSB interface as the transport opens it.
class PipeHost {
public:
    explicit PipeHost(const std::string& path) {
        m_file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        if (m_file != INVALID_HANDLE_VALUE) WinUsb_Initialize(m_file, &m_usb);
        m_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~PipeHost() {
        CloseHandle(m_event);
        if (m_usb) WinUsb_Free(m_usb);
        if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
    }
    WINUSB_INTERFACE_HANDLE Usb() const { return m_usb; }

    // One read of up to 20,480 bytes, as the image and video readers read.
    std::optional<Bytes> Read(UCHAR pipe, DWORD bound = kLong) {
        Bytes b(20480);
        OVERLAPPED ov{};
        ov.hEvent = m_event;
        ULONG n = 0;
        if (!WinUsb_ReadPipe(m_usb, pipe, b.data(), static_cast<ULONG>(b.size()), &n, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return std::nullopt;
            if (WaitForSingleObject(m_event, bound) != WAIT_OBJECT_0) {
                WinUsb_AbortPipe(m_usb, pipe);
                SetLastError(WAIT_TIMEOUT);
                return std::nullopt;
            }
            DWORD got = 0;
            if (!WinUsb_GetOverlappedResult(m_usb, &ov, &got, FALSE)) return std::nullopt;
            n = got;
        }
        b.resize(n);
        return b;
    }
    // An image-pipe stream: the header and its data, in as many reads as it takes.
    std::optional<std::pair<Bytes, Bytes>> ReadImage(std::size_t* reads = nullptr) {
        Bytes stream;
        std::size_t count = 0;
        while (stream.size() < 32 ||
               stream.size() < 32 + (stream[0] | stream[1] << 8 | stream[2] << 16 |
                                     static_cast<std::size_t>(stream[3]) << 24)) {
            auto b = Read(merak::kImagePipe);
            if (!b) return std::nullopt;
            ++count;
            stream.insert(stream.end(), b->begin(), b->end());
        }
        if (reads) *reads = count;
        return std::make_pair(Bytes(stream.begin(), stream.begin() + 32),
                              Bytes(stream.begin() + 32, stream.end()));
    }
    bool Write(UCHAR pipe, Bytes data) {
        OVERLAPPED ov{};
        ov.hEvent = m_event;
        ULONG n = 0;
        if (WinUsb_WritePipe(m_usb, pipe, data.data(), static_cast<ULONG>(data.size()), &n, &ov))
            return true;
        DWORD got = 0;
        return GetLastError() == ERROR_IO_PENDING &&
               WinUsb_GetOverlappedResult(m_usb, &ov, &got, TRUE);
    }

private:
    HANDLE m_file = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE m_usb = nullptr;
    HANDLE m_event = nullptr;
};

uint32_t LE32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(MerakSim, BothInterfacesUnderOneSerialNumber) {
    merak::SimulatedScanner scanner(Root("S/N:MK42"), {});
    GUID hidClass;
    HidD_GetHidGuid(&hidClass);
    auto hidPaths = Paths(hidClass);
    auto usbPaths = Paths(merak::kWinUsbClass);
    ASSERT_EQ(usbPaths.size(), 1u);
    EXPECT_NE(std::find(hidPaths.begin(), hidPaths.end(), scanner.HidPath()), hidPaths.end());

    HidHost hid(scanner.HidPath());
    ASSERT_NE(hid.File(), INVALID_HANDLE_VALUE);
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    ASSERT_TRUE(HidD_GetAttributes(hid.File(), &attributes));
    EXPECT_EQ(attributes.VendorID, 0x05E0);
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    ASSERT_TRUE(HidD_GetPreparsedData(hid.File(), &preparsed));
    HIDP_CAPS caps{};
    EXPECT_EQ(HidP_GetCaps(preparsed, &caps), HIDP_STATUS_SUCCESS);
    HidD_FreePreparsedData(preparsed);
    EXPECT_EQ(caps.Usage, 0x0E00);
    EXPECT_EQ(caps.InputReportByteLength, 32);
    EXPECT_EQ(caps.OutputReportByteLength, 32);
    WCHAR serial[128] = {};
    ASSERT_TRUE(HidD_GetSerialNumberString(hid.File(), serial, sizeof serial));
    EXPECT_EQ(std::u16string(serial), u"S/N:MK42");

    PipeHost usb(usbPaths[0]);
    ASSERT_NE(usb.Usb(), nullptr);
    UCHAR descriptor[255] = {};
    ULONG got = 0;
    ASSERT_TRUE(
        WinUsb_GetDescriptor(usb.Usb(), USB_STRING_DESCRIPTOR_TYPE, 3, 3, descriptor, 255, &got));
    std::u16string usbSerial;
    for (ULONG i = 2; i + 1 < got; i += 2)
        usbSerial += static_cast<char16_t>(descriptor[i] | descriptor[i + 1] << 8);
    EXPECT_EQ(usbSerial, u"S/N:MK42");
    USB_INTERFACE_DESCRIPTOR settings{};
    ASSERT_TRUE(WinUsb_QueryInterfaceSettings(usb.Usb(), 0, &settings));
    ASSERT_EQ(settings.bNumEndpoints, 3);
    const UCHAR ids[] = {merak::kImagePipe, merak::kVideoPipe, merak::kBulkOutPipe};
    for (UCHAR i = 0; i < 3; ++i) {
        WINUSB_PIPE_INFORMATION pipe{};
        ASSERT_TRUE(WinUsb_QueryPipe(usb.Usb(), 0, i, &pipe));
        EXPECT_EQ(pipe.PipeType, UsbdPipeTypeBulk);
        EXPECT_EQ(pipe.PipeId, ids[i]);
    }

    // The feature text (report 0x35).
    Bytes feature(merak::kFeatureReportLength + 1, 0);
    feature[0] = merak::kFeatureText;
    ASSERT_TRUE(HidD_GetFeature(hid.File(), feature.data(), merak::kFeatureReportLength));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(feature.data() + 1)), "MK-4470 PAABCS00-001-R00");
}

TEST(MerakSim, DirectCommandsAreAcknowledgedAndAnswered) {
    merak::SimulatedScanner scanner(Root(), {});
    HidHost hid(scanner.HidPath());
    struct Case {
        Bytes command;
        bool nak;
        Bytes ack;
    };
    const Case cases[] = {
        {{0x06, 0x00}, false, {0x21, 0x06, 0x01, 0x00}},
        {{0x06, 0x01}, false, {0x21, 0x06, 0x01, 0x00}},
        {{0x0A, 0x01}, true, {0x21, 0x0A, 0x00, 0x00}},
        {{0x0C, 0x01, 0x02, 0x00, 0x03, 0x00, 0x01, 0x00}, false, {0x21, 0x0C, 0x01, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command[0]);
        if (c.nak) scanner.NakCommands(1);
        ASSERT_TRUE(hid.Write(c.command));
        auto ack = hid.Read();
        ASSERT_TRUE(ack);
        EXPECT_EQ(Bytes(ack->begin(), ack->begin() + 4), c.ack);
        if (c.command == Bytes{0x06, 0x00}) {
            EXPECT_FALSE(scanner.ScanningEnabled());
        }
        if (c.command == Bytes{0x06, 0x01}) {
            EXPECT_TRUE(scanner.ScanningEnabled());
        }
    }
    // 0C: the pairs asked for, in order: 2 pairs = 4 words.
    auto words = hid.ReadId(merak::kParameters);
    ASSERT_TRUE(words);
    EXPECT_EQ(Bytes(words->begin(), words->begin() + 12),
              (Bytes{0x25, 0, 4, 0, 3, 0, 7, 0, 1, 0, 1, 0}));
    EXPECT_EQ(scanner.DirectCommands().size(), 4u);

    // Disabled scanning sends nothing.
    ASSERT_TRUE(hid.Write({0x06, 0x00}));
    ASSERT_TRUE(hid.ReadId(merak::kAckNak));
    std::string error;
    EXPECT_FALSE(scanner.Scan(0x03, Text("123"), &error));
    EXPECT_EQ(error, "scanning is disabled");
}

TEST(MerakSim, DecodesGoInFragmentsAndTheHostsAcksAreCounted) {
    merak::SimulatedScanner scanner(Root(), {});
    HidHost hid(scanner.HidPath());
    std::string error;
    Bytes data = Text("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");  // 36 bytes: two fragments
    struct Case {
        bool longForm;
        std::size_t fragments;
        std::size_t first;  // data bytes of the first fragment
    };
    for (const Case c : {Case{false, 2, 26}, Case{true, 2, 24}}) {
        SCOPED_TRACE(c.longForm);
        ASSERT_TRUE(scanner.Scan(0x1C, data, &error, c.longForm)) << error;
        Bytes joined;
        for (std::size_t i = 0; i < c.fragments; ++i) {
            auto r = hid.Read();
            ASSERT_TRUE(r);
            if (c.longForm) {
                EXPECT_EQ((*r)[0], merak::kLongDecode);
                EXPECT_EQ((*r)[1] | (*r)[2] << 8, static_cast<int>(c.fragments));
                EXPECT_EQ((*r)[3] | (*r)[4] << 8, static_cast<int>(i));
                EXPECT_EQ((*r)[6], 0x1C);
                joined.insert(joined.end(), r->begin() + 8, r->begin() + 8 + (*r)[5]);
            } else {
                EXPECT_EQ((*r)[0], merak::kShortDecode);
                EXPECT_EQ((*r)[1], c.fragments);
                EXPECT_EQ((*r)[2], i);
                EXPECT_EQ((*r)[4], 0x1C);
                joined.insert(joined.end(), r->begin() + 6, r->begin() + 6 + (*r)[3]);
            }
            if (i == 0) {
                EXPECT_EQ(joined.size(), c.first);
            }
            ASSERT_TRUE(hid.Write({0x01, (*r)[0], 0x01, 0x00}));
        }
        EXPECT_EQ(joined, data);
    }
    // A multi-decode: [type, N, (0, 0, L, bytes) ...] as one 0x99 decode.
    ASSERT_TRUE(scanner.ScanMulti(0x03, {Text("12"), Text("345")}, &error));
    auto r = hid.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(Bytes(r->begin(), r->begin() + 19),
              (Bytes{0x22, 1, 0, 13, 0x99, 0, 0x03, 2, 0, 0, 2, '1', '2', 0, 0, 3, '3', '4', '5'}));
    ASSERT_TRUE(hid.Write({0x01, 0x22, 0x01, 0x00}));
    // Acknowledgements reach the device in order with the reports; the last one came
    // after the decode's fragment, so wait for a direct command's answer to pass it.
    ASSERT_TRUE(hid.Write({0x0A, 0x00}));
    ASSERT_TRUE(hid.ReadId(merak::kAckNak));
    EXPECT_EQ(scanner.AcksReceived(merak::kShortDecode), 3u);
    EXPECT_EQ(scanner.AcksReceived(merak::kLongDecode), 2u);

    // Too long for 255 short fragments: it goes in long ones.
    ASSERT_TRUE(scanner.Scan(0x1C, Bytes(26 * 255 + 1, 'x'), &error)) << error;
    r = hid.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0], merak::kLongDecode);
    EXPECT_EQ((*r)[1] | (*r)[2] << 8, (26 * 255 + 1 + 23) / 24);
    // Longer than the host's label ring holds.
    EXPECT_FALSE(scanner.Scan(0x1C, Bytes(merak::kMaxDecode + 1, 'x'), &error));
}

TEST(MerakSim, ADecodeFragmentWaitsForTheHostsAcknowledgementAndIsSentAgainWithoutOne) {
    merak::SimulatedScanner scanner(Root(), {});
    HidHost hid(scanner.HidPath());
    // The 10 s time-out passes in half a second; the test's own waits keep their length.
    struct Scale {
        Scale() { plat::set_time_scale(0.05); }
        ~Scale() { plat::set_time_scale(1.0); }
    } scale;
    const DWORD bound = kLong * 20;
    std::string error;
    ASSERT_TRUE(scanner.Scan(0x1C, Text("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), &error)) << error;
    auto r = hid.Read(bound);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[2], 0);  // fragment 0, not acknowledged: it comes again
    r = hid.Read(bound);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[2], 0);
    ASSERT_TRUE(hid.Write({0x01, merak::kShortDecode, 0x01, 0x00}));
    do {  // on a slow host fragment 0 may have come a third time meanwhile
        r = hid.Read(bound);
        ASSERT_TRUE(r);
    } while ((*r)[2] == 0);
    EXPECT_EQ((*r)[2], 1);
    ASSERT_TRUE(hid.Write({0x01, merak::kShortDecode, 0x01, 0x00}));
    EXPECT_TRUE(scanner.WaitDecodesSent(std::chrono::milliseconds(kLong)));
}

TEST(MerakSim, ManagementPacketsGoInChunksWithAcksAndComeBackInFragments) {
    merak::SimulatedScanner scanner(Root(), {});
    HidHost hid(scanner.HidPath());
    // The packet-size query in one chunk.
    ASSERT_TRUE(hid.SendPacket({0x00, 0x06, 0x20, 0x00, 0x04, 0xB0}));
    auto reply = hid.ReadPacket();
    ASSERT_TRUE(reply);
    ASSERT_GE(reply->size(), 4u);
    EXPECT_EQ((*reply)[2], 0x20);

    // A 60-byte GET of 28 attributes: three chunks; a reply longer than one fragment.
    Bytes get{0x00, 60, 0x02, 0x00};
    for (uint16_t a = 0; get.size() < 60; ++a)
        get.insert(get.end(), {0x02, static_cast<uint8_t>(0x15 + a % 3)});
    std::vector<Bytes> fragments;
    ASSERT_TRUE(hid.SendPacket(get));
    reply = hid.ReadPacket(&fragments);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[2], 0x02);
    EXPECT_EQ(reply->size(), static_cast<std::size_t>((*reply)[0] << 8 | (*reply)[1]));
    ASSERT_GT(fragments.size(), 1u);
    for (std::size_t i = 0; i + 1 < fragments.size(); ++i) EXPECT_EQ(fragments[i][1], 0x10);
    EXPECT_EQ(fragments.back()[1], 0x00);
    EXPECT_EQ(scanner.PacketsReceived(), 2u);

    // A NAK of the second chunk stops the exchange before the third.
    scanner.NakManagementChunk(2);
    std::size_t sent = 0;
    EXPECT_FALSE(hid.SendPacket(get, &sent));
    EXPECT_EQ(sent, 2u);
    EXPECT_EQ(scanner.PacketsReceived(), 2u);
}

TEST(MerakSim, FirmwareRecordsOverReportsAndOverTheBulkPipe) {
    merak::SimulatedScanner scanner(Root(), {});
    HidHost hid(scanner.HidPath());
    PipeHost usb(scanner.WinUsbPath());
    // A component start: the answer carries the DL_START mark in report byte 7.
    Bytes start{0x00, 0x10, 0x64, 0x00, 0x04, 0x00, 1, 2, 3, 4, 5, 6, 'R', '1', 0, 0};
    ASSERT_TRUE(hid.SendPacket(start));
    std::vector<Bytes> fragments;
    auto reply = hid.ReadPacket(&fragments);
    ASSERT_TRUE(reply);
    EXPECT_EQ(fragments[0][7], 0x84);
    EXPECT_EQ((*reply)[2], 0x64);
    EXPECT_EQ((*reply)[5], 0x00);  // go on: not resident
    // Data records on the bulk pipe: taken, not answered.
    Bytes data{0x00, 0x0A, 0x64, 0x00, 0x05, 1, 2, 3, 4, 5};
    ASSERT_TRUE(usb.Write(merak::kBulkOutPipe, data));
    ASSERT_TRUE(usb.Write(merak::kBulkOutPipe, data));
    // The end over reports, answered; by then the bulk records are in.
    ASSERT_TRUE(hid.SendPacket({0x00, 0x06, 0x64, 0x00, 0x06, 0x00}));
    reply = hid.ReadPacket();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[4], 0x00);
    EXPECT_EQ(scanner.BulkRecords(), 2u);
    auto firmware =
        scanner.WithEngine([](sim::ibm::ManagementEngine& e) { return e.Root()->firmware; });
    EXPECT_EQ(firmware.accepted, 4u);
    EXPECT_EQ(firmware.lastInstalled, "R1");
}

struct ImageCase {
    std::size_t split;
    merak::ImageKind kind;
    uint8_t format;
    Bytes signature;
};

class MerakImages : public testing::TestWithParam<ImageCase> {};

TEST_P(MerakImages, AnImageIsAnnouncedStreamedAndEndedInDecodeMode) {
    merak::ScannerOptions options;
    options.imageBytes = 30000;
    options.imageSplit = GetParam().split;
    merak::SimulatedScanner scanner(Root(), options);
    HidHost hid(scanner.HidPath());
    PipeHost usb(scanner.WinUsbPath());
    std::string error;
    auto image =
        std::async(std::launch::async, [&] { return scanner.Image(GetParam().kind, &error); });
    auto mode = hid.ReadId(merak::kNotification);
    ASSERT_TRUE(mode);
    EXPECT_EQ((*mode)[1], merak::kImageMode);
    std::size_t reads = 0;
    auto stream = usb.ReadImage(&reads);
    ASSERT_TRUE(stream);
    auto& [header, data] = *stream;
    EXPECT_EQ(LE32(header, 0), 30000u);
    EXPECT_EQ(header[8], GetParam().format);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + GetParam().signature.size()),
              GetParam().signature);
    EXPECT_EQ(reads, GetParam().split ? 3u : 2u);  // 20,480-byte reads
    ASSERT_TRUE(image.get()) << error;
    mode = hid.ReadId(merak::kNotification);
    ASSERT_TRUE(mode);
    EXPECT_EQ((*mode)[1], merak::kDecodeMode);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MerakImages,
    testing::Values(ImageCase{0, merak::ImageKind::Jpeg, 1, {0xFF, 0xD8, 0xFF, 0xE0}},
                    ImageCase{20, merak::ImageKind::Bmp, 3, {'B', 'M'}},
                    ImageCase{0, merak::ImageKind::Tiff, 4, {0x4D, 0x4D, 0x00, 0x2A}}));

TEST(MerakSim, Iso15434RecordsTravelOnTheImagePipe) {
    merak::SimulatedScanner scanner(Root(), {});
    HidHost hid(scanner.HidPath());
    PipeHost usb(scanner.WinUsbPath());
    std::string error;
    Bytes record = Text(
        "[)>\x1e"
        "06\x1dP123\x1e\x04");
    auto sent = std::async(std::launch::async, [&] { return scanner.Iso15434(record, &error); });
    auto stream = usb.ReadImage();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->first[8], merak::kIsoImageFormat);
    EXPECT_EQ(stream->second, record);
    ASSERT_TRUE(sent.get());
    // Without the imaging interface it is a decode of code type 0xB5.
    merak::ScannerOptions hidOnly;
    hidOnly.winusb = false;
    merak::SimulatedScanner plain(Root("M0000043"), hidOnly);
    EXPECT_TRUE(plain.WinUsbPath().empty());
    HidHost plainHid(plain.HidPath());
    ASSERT_TRUE(plain.Iso15434(record, &error));
    auto r = plainHid.ReadId(merak::kShortDecode);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[4], merak::kIso15434);
    EXPECT_FALSE(plain.Image(merak::ImageKind::Jpeg, &error));
}

TEST(MerakSim, VideoFramesComeAsAHeaderReadAndJpegDataUntilStopped) {
    merak::ScannerOptions options;
    options.fps = 100;
    options.width = 640;
    options.height = 480;  // 38,400-byte frames: two reads each
    merak::SimulatedScanner scanner(Root(), options);
    HidHost hid(scanner.HidPath());
    PipeHost usb(scanner.WinUsbPath());
    std::string error;
    ASSERT_TRUE(scanner.Video(true, &error));
    auto mode = hid.ReadId(merak::kNotification);
    ASSERT_TRUE(mode);
    EXPECT_EQ((*mode)[1], merak::kVideoMode);
    for (int frame = 0; frame < 3; ++frame) {
        auto header = usb.Read(merak::kVideoPipe);
        ASSERT_TRUE(header);
        ASSERT_EQ(header->size(), 32u);
        const uint32_t size = LE32(*header, 0);
        EXPECT_EQ(size, 38400u);
        Bytes data;
        while (data.size() < size) {
            auto b = usb.Read(merak::kVideoPipe);
            ASSERT_TRUE(b);
            data.insert(data.end(), b->begin(), b->end());
        }
        EXPECT_EQ(data.size(), size);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), (Bytes{0xFF, 0xD8, 0xFF, 0xE0}));
        EXPECT_EQ(Bytes(data.end() - 2, data.end()), (Bytes{0xFF, 0xD9}));
    }
    ASSERT_TRUE(scanner.Video(false, &error));
    mode = hid.ReadId(merak::kNotification);
    ASSERT_TRUE(mode);
    EXPECT_EQ((*mode)[1], merak::kDecodeMode);
    EXPECT_GE(scanner.FramesSent(), 3u);
}

TEST(MerakSim, UnplugTakesBothInterfacesAndPlugBringsThemBack) {
    merak::SimulatedScanner scanner(Root(), {});
    HidHost hid(scanner.HidPath());
    PipeHost usb(scanner.WinUsbPath());
    auto pending = std::async(std::launch::async, [&] {
        return usb.Read(merak::kImagePipe) ? DWORD{0} : GetLastError();
    });
    scanner.Unplug();
    EXPECT_EQ(pending.get(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(hid.Read());
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(Paths(merak::kWinUsbClass).empty());
    scanner.Plug();
    auto paths = Paths(merak::kWinUsbClass);
    ASSERT_EQ(paths.size(), 1u);
    PipeHost again(paths[0]);
    HidHost hidAgain(scanner.HidPath());
    std::string error;
    ASSERT_TRUE(scanner.Scan(0x03, Text("42"), &error));
    EXPECT_TRUE(hidAgain.ReadId(merak::kShortDecode));
}

// One management request and whether its answer said success; the events that come
// meanwhile are skipped.
bool Exchange(HidHost& hid, const Bytes& packet) {
    if (!hid.SendPacket(packet)) return false;
    for (int i = 0; i < 8; ++i) {
        const auto reply = hid.ReadPacket();
        if (!reply) return false;
        if (reply->size() > 3 && (*reply)[2] == packet[2]) return (*reply)[3] == 0;
    }
    return false;
}

// A cradle of the given serial number with one cordless scanner in its first slot.
std::shared_ptr<sim::ibm::Node> CradleWithOneCordless(const std::string& serial) {
    sim::ibm::Identity cradle;
    cradle.serial = serial;
    cradle.model = "MR-5000";
    cradle.deviceClass = sim::ibm::kClassCradle;
    auto root = std::make_shared<sim::ibm::Node>(cradle);
    sim::ibm::Identity child;
    child.serial = serial + "-C0";
    child.model = "MC-3300";
    child.deviceClass = sim::ibm::kClassCordless;
    root->slots[0] = std::make_shared<sim::ibm::Node>(child);
    return root;
}

TEST(MerakSim, CradleSendsItsCordlessScannersDecodesAsEvents) {
    auto root = CradleWithOneCordless("MC000001");
    merak::ScannerOptions options;
    options.winusb = false;
    merak::SimulatedScanner scanner(root, options);
    HidHost hid(scanner.HidPath());
    std::string error;
    ASSERT_TRUE(scanner.ScanCordless(0, 0x03, Text("9876"), &error));
    auto event = hid.ReadPacket();
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)[2], 0x30);
    EXPECT_EQ((*event)[3], 0x00);
    EXPECT_EQ(Bytes(event->end() - 5, event->end()), (Bytes{0x03, '9', '8', '7', '6'}));
    EXPECT_FALSE(scanner.ScanCordless(1, 0x03, Text("1"), &error));
}

// A wait for the host's acknowledgements that failed (a fragment it never read) leaves the
// count of that connection unknown: a fragment it acknowledges late must not stand for a
// later one it never read. A new connection counts afresh.
TEST(MerakSim, AFailedWaitForAcknowledgementsFailsTheLaterOnesOfItsConnection) {
    auto root = CradleWithOneCordless("MC000004");
    merak::ScannerOptions options;
    options.winusb = false;
    merak::SimulatedScanner scanner(root, options);
    std::string error;
    const Bytes ack{merak::kHostAck, merak::kManagement, 0x01, 0x00};
    {
        HidHost hid(scanner.HidPath());
        // The first event is read and never acknowledged, as by a handle that flushed it; the
        // second is read and acknowledged once the wait for both has failed.
        ASSERT_TRUE(scanner.ScanCordless(0, 0x03, Text("1"), &error)) << error;
        ASSERT_TRUE(hid.ReadId(merak::kManagement));
        ASSERT_TRUE(scanner.ScanCordless(0, 0x03, Text("2"), &error)) << error;
        EXPECT_FALSE(scanner.WaitManagementAcknowledged(std::chrono::milliseconds(200)));
        ASSERT_TRUE(hid.ReadId(merak::kManagement));
        ASSERT_TRUE(hid.Write(ack));
        // A record in two fragments of which the host reads and acknowledges the first.
        ASSERT_TRUE(scanner.ScanCordless(0, merak::kIso15434Alt, Bytes(20, 'R'), &error));
        auto first = hid.ReadId(merak::kManagement);
        ASSERT_TRUE(first);
        ASSERT_NE((*first)[1] & 0x10, 0);
        ASSERT_TRUE(hid.Write(ack));
        EXPECT_FALSE(scanner.WaitManagementAcknowledged(std::chrono::milliseconds(kLong)));
    }
    scanner.Unplug();
    scanner.Plug();
    HidHost hid(scanner.HidPath());
    ASSERT_TRUE(scanner.ScanCordless(0, 0x03, Text("3"), &error)) << error;
    ASSERT_TRUE(hid.ReadId(merak::kManagement));
    ASSERT_TRUE(hid.Write(ack));
    EXPECT_TRUE(scanner.WaitManagementAcknowledged(std::chrono::milliseconds(kLong)));
}

// What the host knows of a cradle's cordless scanners, from its packets: a walk (next hop,
// then a tunnel to each occupied slot) names them, but one that left and joined again is
// named only once the host has handled that join (a tunnel to it outside a walk reading
// its record): a leave handled after the walk takes it out of the host's tree until then.
TEST(MerakSim, ACordlessScannerThatJoinedAgainIsKnownOnceTheHostHandledTheJoin) {
    auto root = CradleWithOneCordless("MC000002");
    auto cordless = root->slots[0];
    merak::ScannerOptions options;
    options.winusb = false;
    merak::SimulatedScanner scanner(root, options);
    HidHost hid(scanner.HidPath());
    auto exchange = [&](const Bytes& packet) { return Exchange(hid, packet); };
    const Bytes identity{0x00, 0x0A, 0x02, 0x00, 0x02, 0x15, 0x02, 0x16, 0x02, 0x17};
    const Bytes nextHop{0x00, 0x04, 0x10, 0x00};
    const Bytes toSlot1{0x00, 0x07, 0x12, 0x00, 0x01, 0x00, 0x01};
    const Bytes back{0x00, 0x07, 0x13, 0x00, 0x01, 0x01, 0x01};
    auto walk = [&] {
        return exchange(identity) && exchange(nextHop) && exchange(toSlot1) && exchange(identity) &&
               exchange(back);
    };
    // Topology events on.
    ASSERT_TRUE(exchange({0x00, 0x09, 0x05, 0x00, 0x03, 0xC4, 0x46, 0x00, 0x01}));
    ASSERT_TRUE(walk());
    EXPECT_TRUE(scanner.SetUp(scanner.Connection()));
    EXPECT_TRUE(scanner.SlotKnown(0));

    std::string error;
    ASSERT_TRUE(scanner.Leave(0, &error)) << error;
    ASSERT_TRUE(scanner.Join(0, cordless, &error)) << error;
    EXPECT_FALSE(scanner.SlotKnown(0));
    // A walk reads it anew; the host has yet to handle the leave and the join.
    ASSERT_TRUE(walk());
    EXPECT_FALSE(scanner.SlotKnown(0));
    // A command's tunnel that reads no record is no handling of the join: a read of part of
    // the record, or of all of it among other attributes, as a client's long read asks.
    const struct {
        const char* what;
        Bytes read;
    } commands[] = {
        {"model and serial number", {0x00, 0x08, 0x02, 0x00, 0x02, 0x15, 0x02, 0x16}},
        {"model and date of manufacture", {0x00, 0x08, 0x02, 0x00, 0x02, 0x15, 0x02, 0x17}},
        {"serial number and date of manufacture", {0x00, 0x08, 0x02, 0x00, 0x02, 0x16, 0x02, 0x17}},
        {"model, other numbers, date of manufacture, serial number",
         {0x00, 0x0E, 0x02, 0x00, 0x02, 0x15, 0x00, 0x01, 0x00, 0x02, 0x02, 0x17, 0x02, 0x16}},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.what);
        ASSERT_TRUE(exchange({0x00, 0x04, 0x11, 0x00}));
        ASSERT_TRUE(exchange(toSlot1));
        ASSERT_TRUE(exchange(command.read));
        ASSERT_TRUE(exchange(back));
        EXPECT_FALSE(scanner.SlotKnown(0));
    }
    // The host handles the join: a tunnel to the slot that reads the record.
    ASSERT_TRUE(exchange({0x00, 0x04, 0x11, 0x00}));
    ASSERT_TRUE(exchange(toSlot1));
    ASSERT_TRUE(exchange(identity));
    ASSERT_TRUE(exchange(back));
    EXPECT_TRUE(scanner.SlotKnown(0));
}

// A walk goes up the slots its next-hop answer named: a scanner that left as the host read
// the one before it and joined again before the host's tunnel to it is read by the walk,
// not handled as a join, and a slot that is empty by the time of the walk's tunnel ends
// the walk with the refusal.
TEST(MerakSim, AWalkGoesUpTheSlotsItsNextHopAnswerNamed) {
    auto root = CradleWithOneCordless("MC000003");
    sim::ibm::Identity second;
    second.serial = "MC000003-C1";
    second.model = "MC-3300";
    second.deviceClass = sim::ibm::kClassCordless;
    auto cordless = std::make_shared<sim::ibm::Node>(second);
    root->slots[1] = cordless;
    merak::ScannerOptions options;
    options.winusb = false;
    merak::SimulatedScanner scanner(root, options);
    auto hid = std::make_unique<HidHost>(scanner.HidPath());
    auto exchange = [&](const Bytes& packet) { return Exchange(*hid, packet); };
    const Bytes identity{0x00, 0x0A, 0x02, 0x00, 0x02, 0x15, 0x02, 0x16, 0x02, 0x17};
    const Bytes nextHop{0x00, 0x04, 0x10, 0x00};
    const Bytes toSlot1{0x00, 0x07, 0x12, 0x00, 0x01, 0x00, 0x01};
    const Bytes back1{0x00, 0x07, 0x13, 0x00, 0x01, 0x01, 0x01};
    const Bytes toSlot2{0x00, 0x07, 0x12, 0x00, 0x02, 0x00, 0x01};
    const Bytes back2{0x00, 0x07, 0x13, 0x00, 0x01, 0x01, 0x02};
    // Topology events on.
    ASSERT_TRUE(exchange({0x00, 0x09, 0x05, 0x00, 0x03, 0xC4, 0x46, 0x00, 0x01}));
    std::string error;
    ASSERT_TRUE(exchange(identity) && exchange(nextHop) && exchange(toSlot1) && exchange(identity));
    ASSERT_TRUE(scanner.Leave(1, &error)) << error;
    ASSERT_TRUE(exchange(back1));
    EXPECT_FALSE(scanner.SetUp(scanner.Connection()));  // the walk goes on to slot 2
    ASSERT_TRUE(scanner.Join(1, cordless, &error)) << error;
    ASSERT_TRUE(exchange(toSlot2) && exchange(identity) && exchange(back2));
    EXPECT_TRUE(scanner.SetUp(scanner.Connection()));
    EXPECT_TRUE(scanner.SlotKnown(0));
    EXPECT_FALSE(scanner.SlotKnown(1));  // the host has yet to handle the leave and the join
    ASSERT_TRUE(exchange({0x00, 0x04, 0x11, 0x00}) && exchange(toSlot2) && exchange(identity) &&
                exchange(back2));
    EXPECT_TRUE(scanner.SlotKnown(1));

    // A new connection, whose walk finds slot 2 empty by the time it gets there.
    scanner.Unplug();
    scanner.Plug();
    hid = std::make_unique<HidHost>(scanner.HidPath());
    ASSERT_TRUE(exchange(identity) && exchange(nextHop) && exchange(toSlot1) &&
                exchange(identity) && exchange(back1));
    EXPECT_FALSE(scanner.SetUp(scanner.Connection()));
    ASSERT_TRUE(scanner.Leave(1, &error)) << error;
    EXPECT_FALSE(exchange(toSlot2));
    EXPECT_TRUE(scanner.SetUp(scanner.Connection()));
    EXPECT_TRUE(scanner.SlotKnown(0));
}

TEST(MerakSim, VxsimServesBothInterfacesToAnotherProcess) {
    const char* bin = std::getenv("VX_BIN_DIR");
    auto spawn = vxtest::program(
        std::string(bin ? bin : ".") + "/vxsim",
        {"merak", "--serial", "S/N:VX1", "--image-split", "20", "--image-bytes", "5000"});
    spawn.pipe_in = spawn.pipe_out = spawn.pipe_err = true;
    vxtest::Child vxsim(spawn);
    ASSERT_TRUE(vxsim.started());
    ASSERT_TRUE(vxsim.read_until("ready", std::chrono::milliseconds(kLong)));
    auto usbPaths = Paths(merak::kWinUsbClass);
    ASSERT_EQ(usbPaths.size(), 1u);
    GUID hidClass;
    HidD_GetHidGuid(&hidClass);
    std::string hidPath;
    for (const auto& p : Paths(hidClass))
        if (p.find("vid_05e0&pid_1900") != std::string::npos) hidPath = p;
    ASSERT_FALSE(hidPath.empty());
    HidHost hid(hidPath);
    PipeHost usb(usbPaths[0]);
    ASSERT_NE(usb.Usb(), nullptr);

    ASSERT_TRUE(hid.Write({0x06, 0x01}));
    ASSERT_TRUE(hid.ReadId(merak::kAckNak));
    EXPECT_TRUE(vxsim.read_until("host: direct command 06 01", std::chrono::milliseconds(kLong)));

    ASSERT_TRUE(vxsim.write("image tiff\n"));
    auto mode = hid.ReadId(merak::kNotification);
    ASSERT_TRUE(mode);
    EXPECT_EQ((*mode)[1], merak::kImageMode);
    auto first = usb.Read(merak::kImagePipe);  // the header split after 20 bytes
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 20u);
    auto rest = usb.Read(merak::kImagePipe);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->size(), 5012u);
    EXPECT_EQ(LE32(*first, 0), 5000u);
    EXPECT_EQ(Bytes(rest->begin() + 12, rest->begin() + 16), (Bytes{0x4D, 0x4D, 0x00, 0x2A}));
    mode = hid.ReadId(merak::kNotification);
    ASSERT_TRUE(mode);
    EXPECT_EQ((*mode)[1], merak::kDecodeMode);

    auto pending = std::async(std::launch::async, [&] {
        return usb.Read(merak::kVideoPipe) ? DWORD{0} : GetLastError();
    });
    ASSERT_TRUE(vxsim.write("unplug\n"));
    EXPECT_EQ(pending.get(), ERROR_DEVICE_NOT_CONNECTED);
    ASSERT_TRUE(vxsim.write("quit\n"));
    EXPECT_EQ(vxsim.wait(), 0);
}

}  // namespace
