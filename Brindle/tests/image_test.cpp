// The MERAK image stream on the image pipe: 32-byte headers (size little-endian, format
// in byte 8), images split over reads and back to back, formats by signature, ISO/IEC
// 15434 records, a header split across reads, an oversized image.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "ImagingInterface.h"
#include "support/log_capture.h"
#include "transport_test_support.h"
#include "window_messages.h"

namespace {

using vxtest::Bytes;
using vxtest::PostedMessage;
using vxtest::ServiceWindow;

// The size goes in as the host's own four bytes, so it is little-endian only on a little-endian
// host. Byte 4, just behind it, is not zero: a size read wider than four bytes would come out
// wrong.
Bytes Header(uint32_t size, uint8_t format = 0) {
    Bytes h(32, 0);
    std::memcpy(h.data(), &size, 4);
    h[4] = 0x77;
    h[8] = format;
    return h;
}

// Each byte after the start comes from its own index times 7, cut to eight bits, so lost, repeated
// or shifted bytes show in a comparison. ImageOf({0x42, 0x4D}, 10) goes on with 14, 21, 28 from
// index 2. A size below the length of the start cuts nothing off.
Bytes ImageOf(std::initializer_list<uint8_t> start, std::size_t size) {
    Bytes image(start);
    for (std::size_t i = image.size(); i < size; ++i) image.push_back(static_cast<uint8_t>(i * 7));
    return image;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Nothing is checked here: from + n must not pass the end of b.
Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// A copy of what one posted record held, its image bytes included, so a test can compare it
// without going back to the message block. The bytes stay empty for a WM_XFERSTATUS.
struct Delivered {
    UINT message;
    int32_t length;
    int32_t status;
    uint16_t format;
    Bytes bytes;
};

class MerakImages : public ::testing::Test {
protected:
    MerakImages()
        : handler_(kMerakImageStream, ImageSink{.hWindow = window_.Handle(),
                                                .deviceHandle = [] { return uint64_t{0x42}; },
                                                .identity =
                                                    [](DeviceIdentity& id) {
                                                        // Only the two strings are filled in here. The
                                                        // device type and channel that Posted() checks are
                                                        // not set by this callback.
                                                        CopyFixedString(id.SerialNumber, "S123");
                                                        CopyFixedString(id.ModelNumber, "MV4000");
                                                    }}) {}
    // Feeds the reads; the results of InterpretImgPacket in order.
    std::vector<int> Feed(std::initializer_list<Bytes> reads) {
        // All reads go to the one handler_, so its state carries over from read to read and from
        // one Feed to the next. A read that completes an image gives 1, one that completes none
        // gives 0.
        std::vector<int> results;
        for (const Bytes& r : reads)
            results.push_back(
                handler_.InterpretImgPacket(r.data(), static_cast<uint32_t>(r.size())));
        return results;
    }
    // Pumps the window first, so that messages still queued are counted. It does not clear the
    // window: a test that wants only the messages of its next step calls window_.Clear() itself.
    std::vector<Delivered> Posted() {
        window_.Pump();
        std::vector<Delivered> out;
        for (const PostedMessage& m : window_.All()) {
            const auto* r = m.Block<ImageEventRecord>();
            Delivered d{m.message, r->nDataLength, r->nStatus, r->wFormat, {}};
            if (m.message != WM_XFERSTATUS && r->pData != nullptr)
                d.bytes.assign(r->pData, r->pData + r->nDataLength);
            // The sink's deviceHandle gives 0x42, and every message has to carry it, the transfer
            // status too.
            EXPECT_EQ(m.lParam, 0x42);
            if (m.message != WM_XFERSTATUS) {
                EXPECT_STREQ(r->Identity.SerialNumber, "S123");
                EXPECT_EQ(r->Identity.byDevType, 1);
                EXPECT_EQ(r->byChannel, 1);
            }
            out.push_back(std::move(d));
        }
        return out;
    }
    // Must stay declared before handler_: members are built in this order, and the handler's sink
    // takes window_.Handle() in its constructor.
    ServiceWindow window_;
    MerakImageHandler handler_;
};

TEST_F(MerakImages, HeaderAloneThenTwoDataReads) {
    const Bytes image = ImageOf({0xFF, 0xD8, 0xFF, 0xE0}, 300);
    EXPECT_EQ(Feed({Header(300, 3), Slice(image, 0, 100), Slice(image, 100, 200)}),
              (std::vector<int>{0, 0, 1}));
    const auto posted = Posted();
    ASSERT_EQ(posted.size(), 1u);  // no transfer status for an image in several reads
    EXPECT_EQ(posted[0].message, WM_IMAGE);
    EXPECT_EQ(posted[0].length, 300);
    EXPECT_EQ(posted[0].status, 3);
    EXPECT_EQ(posted[0].format, 1);  // the signature wins over byte 8
    EXPECT_EQ(posted[0].bytes, image);
}

TEST_F(MerakImages, FormatsAndIsoRecordsInOneRead) {
    // name, image, header byte 8, the message and format delivered
    const std::tuple<const char*, Bytes, uint8_t, UINT, uint16_t> cases[] = {
        {"JPEG", ImageOf({0xFF, 0xD8, 0xFF, 0xE0}, 50), 9, WM_IMAGE, 1},
        {"BMP", ImageOf({0x42, 0x4D}, 50), 0, WM_IMAGE, 3},
        {"TIFF big-endian", ImageOf({0x4D, 0x4D, 0x00, 0x2A}, 50), 0, WM_IMAGE, 4},
        {"TIFF little-endian: byte 8", ImageOf({0x49, 0x49, 0x2A, 0x00}, 50), 4, WM_IMAGE, 4},
        {"unknown data: byte 8", ImageOf({0x01}, 50), 0x21, WM_IMAGE, 0x21},
        {"ISO/IEC 15434 even with a JPEG start", ImageOf({0xFF, 0xD8, 0xFF, 0xE0}, 50), 0xB5,
         WM_ISO15434, 0xB5},
    };
    for (const auto& [name, image, headerFormat, message, format] : cases) {
        SCOPED_TRACE(name);
        // Without this the messages of the earlier cases could stand before this one's, and the
        // fixed indexes below would look at the wrong ones.
        window_.Clear();
        EXPECT_EQ(Feed({Cat({Header(50, headerFormat), image})}), (std::vector<int>{1}));
        const auto posted = Posted();
        // Header and image in one read give two messages, the transfer status ahead of the image.
        // Its length is the 50 bytes of the image, not the 82 of the read.
        ASSERT_EQ(posted.size(), 2u);
        EXPECT_EQ(posted[0].message, WM_XFERSTATUS);
        EXPECT_EQ(posted[0].length, 50);
        EXPECT_EQ(posted[0].status, 50);
        EXPECT_EQ(posted[1].message, message);
        EXPECT_EQ(posted[1].format, format);
        EXPECT_EQ(posted[1].bytes, image);
    }
}

TEST_F(MerakImages, BackToBackImagesAndASplitHeader) {
    const Bytes a = ImageOf({0x42, 0x4D}, 40), b = ImageOf({0x42, 0x4D, 9}, 60);
    // The stream is 32 + 40 + 32 + 60 = 164 bytes, and the second header starts at 72. A cut at 82
    // leaves 22 bytes of that header and all of b for the second read.
    const Bytes stream = Cat({Header(40), a, Header(60), b});
    // The first read ends 10 bytes into the second header; the rest follows.
    EXPECT_EQ(Feed({Slice(stream, 0, 82), Slice(stream, 82, stream.size() - 82)}),
              (std::vector<int>{1, 1}));
    const auto posted = Posted();
    // Each image's data lies within one read, so each has its transfer status before it: the
    // images are at 1 and 3. The split header of b changes nothing in that.
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[1].bytes, a);
    EXPECT_EQ(posted[3].bytes, b);
    EXPECT_EQ(handler_.GetPacketState(), MerakImageHandler::PacketImageHeader);
}

TEST_F(MerakImages, AShortHeaderReadDoesNotDisableImages) {
    const Bytes image = ImageOf({0xFF, 0xD8, 0xFF, 0xE0}, 64);
    const Bytes h = Header(64);
    // The first 20 bytes must be kept until the other 12 come. Were they dropped, the second read
    // would be taken as a header from its byte 20 on, with a wrong size.
    EXPECT_EQ(Feed({Slice(h, 0, 20), Cat({Slice(h, 20, 12), image})}), (std::vector<int>{0, 1}));
    const auto posted = Posted();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[1].bytes, image);
}

TEST_F(MerakImages, AnOversizedImageIsDroppedAndTheNextCycleStartsClean) {
    // One byte over the limit, the smallest size that is refused.
    EXPECT_EQ(Feed({Header(MerakImageHandler::kMaxImageSize + 1)}), (std::vector<int>{0}));
    EXPECT_EQ(handler_.GetPacketState(), MerakImageHandler::PacketError);
    // The size is refused before any room is made for it: the buffer has not grown.
    EXPECT_EQ(handler_.GetImageBufferSize(), MerakImageHandler::kInitialBufferSize);
    EXPECT_TRUE(Posted().empty());
    handler_.BeginImage();  // the image reader's next cycle
    const Bytes image = ImageOf({0x42, 0x4D}, 10);
    EXPECT_EQ(Feed({Cat({Header(10), image})}), (std::vector<int>{1}));
    ASSERT_EQ(Posted().size(), 2u);
}

TEST_F(MerakImages, ALargeImageGrowsTheBufferAndAPostedRecordStaysIntact) {
    const Bytes big = ImageOf({0x42, 0x4D}, MerakImageHandler::kInitialBufferSize + 5);
    // Differs from big within its 100 bytes only at index 2, which is 1 here and 2 * 7 = 14 there.
    // That byte shows whether the second image was written over the first record.
    const Bytes small = ImageOf({0x42, 0x4D, 1}, 100);
    Feed({Header(static_cast<uint32_t>(big.size())), big});
    window_.Pump();
    // The header came in a read of its own, so there is no transfer status and the image is
    // message 0.
    ASSERT_EQ(window_.All().size(), 1u);
    // Points into the posted block itself, not a copy, so the window must not be cleared before
    // the last check.
    const auto* first = window_.All()[0].Block<ImageEventRecord>();
    Feed({Cat({Header(100), small})});
    // The buffer keeps its grown size when a smaller image follows.
    EXPECT_EQ(handler_.GetImageBufferSize(), big.size());
    // The first record still holds the first image.
    ASSERT_EQ(first->nDataLength, static_cast<int32_t>(big.size()));
    EXPECT_EQ(Bytes(first->pData, first->pData + first->nDataLength), big);
}

// A traced walk counts its passes from 0, each with the read's length and the state it
// starts in: a header and its whole image in one read take a pass for the header, one
// for the data, and one that finds the read used up.
TEST_F(MerakImages, ATracedWalkCountsItsPassesFromZero) {
    constexpr ImageStreamFormat kTraced{.nHeaderSize = 32,
                                        .bBigEndianSize = false,
                                        .nFormatByte = 8,
                                        .bKeepPartialHeader = true,
                                        .bStateTrace = true};
    MerakImageHandler traced(kTraced, ImageSink{.hWindow = window_.Handle(),
                                                .deviceHandle = [] { return uint64_t{0x42}; },
                                                .identity = [](DeviceIdentity&) {}});
    // The capture takes the place of the default logger. The old one is put back before the
    // checks, so later tests do not log into this capture.
    const auto previous = spdlog::default_logger();
    const auto log = vxtest::CaptureLog();
    // 32 + 20 = 52 bytes, the length expected in every pass: it is that of the whole read, not of
    // what is left of it.
    const Bytes read = Cat({Header(20), ImageOf({0x42, 0x4D}, 20)});
    EXPECT_EQ(traced.InterpretImgPacket(read.data(), static_cast<uint32_t>(read.size())), 1);
    spdlog::set_default_logger(previous);
    window_.Pump();
    window_.Clear();
    std::vector<std::string> passes;
    for (const vxtest::Line& line : log->Lines())
        if (line.text.starts_with("InterpretImgPacket: While Count = "))
            passes.push_back(line.text);
    // Guards passes[0], and keeps the loop below from passing on an empty list.
    ASSERT_GE(passes.size(), 2u);
    EXPECT_EQ(passes[0], "InterpretImgPacket: While Count = 0\tLength = 52 ImagePacketState = " +
                             std::to_string(MerakImageHandler::PacketImageHeader));
    for (std::size_t i = 0; i < passes.size(); ++i)
        EXPECT_TRUE(passes[i].starts_with("InterpretImgPacket: While Count = " + std::to_string(i) +
                                          "\tLength = 52 "))
            << passes[i];
}

// The walk through the stream is logged step by step at info level, a failure at error
// level: an image of 20 bytes in two reads, the second of which begins the next header,
// then an oversized image and a read in the error state that follows it.
TEST_F(MerakImages, WalkIsLoggedStepByStep) {
    const auto previous = spdlog::default_logger();
    const auto log = vxtest::CaptureLog();
    const Bytes image = ImageOf({0x42, 0x4D}, 20);
    // The first read holds the header and 8 bytes of the image, the second the other 12 and two
    // bytes of a next header.
    Feed({Cat({Header(20), Slice(image, 0, 8)}), Cat({Slice(image, 8, 12), Bytes{0x00, 0x00}})});
    // Also drops the two header bytes held over. If they stayed, the next size would be read from
    // 00 00 01 00, which is 65536, and not be refused.
    handler_.BeginImage();
    Feed({Header(MerakImageHandler::kMaxImageSize + 1), Bytes{1, 2}});
    spdlog::set_default_logger(previous);
    using L = spdlog::level::level_enum;
    // Two header lines stand in a row near the end: the first is for the two bytes left over, the
    // second for the oversized header after BeginImage.
    const std::vector<std::pair<L, std::string>> expected = {
        {L::info, "Received Image Header"},
        {L::info, "InterpretImgPacket Frame = 20"},
        {L::info, "Received PacketImageData"},
        {L::info,
         "InterpretImgPacket Packet->Process_Data_Len -- 8     Packet->ImageHeader.size -- 20  "
         "Packet->event_type -- 8 "},
        {L::info, "InterpretImgPacket Packet->ImageHeader.size = 20"},
        {L::info, "Received PacketImageData"},
        {L::info,
         "InterpretImgPacket Packet->Process_Data_Len -- 20     Packet->ImageHeader.size -- 20  "
         "Packet->event_type -- 8 "},
        {L::info, "InterpretImgPacket Last Image Packet Size = 2"},
        {L::info, "InterpretImgPacket Image Complete "},
        {L::info, "Received Image Header"},
        {L::info, "Received Image Header"},
        {L::err, "Image of 16777217 bytes announced; at most 16777216 are taken"},
        {L::err, "InterpretImgPacket PacketError"},
    };
    std::vector<std::pair<L, std::string>> walk;
    // Keeps only lines logged from these two functions, so what other code logs meanwhile does not
    // upset the exact comparison.
    for (const vxtest::Line& line : log->Lines())
        if (line.function.find("InterpretImgPacket") != std::string::npos ||
            line.function.find("TakeHeader") != std::string::npos)
            walk.emplace_back(line.level, line.text);
    EXPECT_EQ(walk, expected);
}

}  // namespace
