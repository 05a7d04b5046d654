// Images: the image stream cut into images by their headers, the transfer status of an
// image that came in one piece, the format by signature, and the records the service
// reads.
#include <gtest/gtest.h>

#include "HalyardTestSupport.h"
#include "ImageStream.h"

namespace halyardtest {
namespace {

// Builds the 10 bytes that open an image in the stream: the size in four bytes, highest first,
// then six filler bytes. A size of 300 is 0x012C and gives 00 00 01 2C. The fillers are not zero,
// so one that slipped into a posted image would show when its bytes are compared.
Bytes Header(uint32_t size) {
    return {static_cast<uint8_t>(size >> 24),
            static_cast<uint8_t>(size >> 16),
            static_cast<uint8_t>(size >> 8),
            static_cast<uint8_t>(size),
            0xA1,
            0xA2,
            0xA3,
            0xA4,
            0xA5,
            0xA6};
}

// The signature, then filler up to size, each byte its own index times 7 cut to 8 bits:
// ImageOf({0x42, 0x4D}, 5) ends in 14, 21, 28. A lost or shifted byte therefore changes the
// comparison. A size not above the signature's length leaves the signature as it is; nothing is
// cut.
Bytes ImageOf(std::initializer_list<uint8_t> start, std::size_t size) {
    Bytes image(start);
    for (std::size_t i = image.size(); i < size; ++i) image.push_back(static_cast<uint8_t>(i * 7));
    return image;
}

Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Most of these tests hand chunks straight to the image handler, without packets around them, so a
// test decides where a chunk ends. The handler keeps its place in the stream from one chunk to the
// next.
class Images : public ScannerTest {
protected:
    // Writes the identity again at each call, so it is in place before a chunk is read, whichever
    // test runs. The type is set to a cradle on purpose: the posted record is expected to say
    // DEVTYPE_DIRECT all the same.
    MerakImageHandler& Handler() {
        CSSIScanner& s = Scanner();
        CopyFixedString(s.m_DevInfo.SerialNumber, "IMG1");
        CopyFixedString(s.m_DevInfo.ModelNumber, "CAM");
        CopyFixedString(s.m_DevInfo.GUID, "G1");
        s.m_DevInfo.byDevType = DEVTYPE_CRADLE;
        return *s.m_pImageHandler;
    }
    // One call is one chunk, and where chunks end matters: an image whose header and data share a
    // chunk also posts WM_XFERSTATUS, one spread over several does not.
    void Feed(const Bytes& chunk) {
        Handler().InterpretImgPacket(chunk.data(), static_cast<uint32_t>(chunk.size()));
    }
};

TEST_F(Images, ImageInOneChunkIsPrecededByItsTransferStatus) {
    const Bytes image = ImageOf({0xFF, 0xD8, 0xFF, 0xE0}, 300);
    Feed(Cat(Header(300), image));
    ASSERT_TRUE(window_.WaitFor(WM_IMAGE, 1));
    const auto all = window_.All();
    // Exactly two messages in all, the status ahead of the image.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].msg, WM_XFERSTATUS);
    EXPECT_EQ(all[0].image.nDataLength, 300);  // announced
    EXPECT_EQ(all[0].image.nStatus, 300);      // collected
    EXPECT_EQ(all[1].msg, WM_IMAGE);
    const Posted& p = all[1];
    EXPECT_EQ(p.image.nDataLength, 300);
    // In the status message this same field held the count of bytes collected; in the image's own
    // record it is 3, whatever the size.
    EXPECT_EQ(p.image.nStatus, 3);
    EXPECT_EQ(p.image.wFormat, IMAGE_FORMAT_JPEG);
    EXPECT_EQ(p.imageBytes, image);
    EXPECT_STREQ(p.image.Identity.SerialNumber, "IMG1");
    EXPECT_STREQ(p.image.Identity.ModelNumber, "CAM");
    EXPECT_STREQ(p.image.Identity.GUID, "G1");
    EXPECT_EQ(p.image.Identity.byDevType, DEVTYPE_DIRECT);  // also for a cradle
    EXPECT_EQ(p.lParam, static_cast<LPARAM>(Scanner().DeviceHandleValue()));
    // Back at 0 once the image is complete; while data is still awaited it is 2, as the next test
    // shows.
    EXPECT_EQ(Handler().GetXferState(), 0);
}

TEST_F(Images, ImageInThreePartsAndAHeaderAlone) {
    const Bytes image = ImageOf({0x42, 0x4D}, 90);
    MerakImageHandler& h = Handler();
    Feed(Header(90));  // the header alone: a first part with no data
    EXPECT_EQ(h.GetXferState(), 2);
    EXPECT_EQ(h.GetPacketState(), MerakImageHandler::PacketImageData);
    Feed(Bytes(image.begin(), image.begin() + 40));
    EXPECT_EQ(h.GetXferState(), 2);
    // The 40 bytes before and these 50 make up the 90 announced, which ends the transfer.
    Feed(Bytes(image.begin() + 40, image.end()));
    EXPECT_EQ(h.GetXferState(), 0);
    ASSERT_TRUE(window_.WaitFor(WM_IMAGE, 1));
    // Looked for only after the image has arrived: a status would have been posted ahead of it, so
    // it could not still be on its way.
    EXPECT_TRUE(window_.Of(WM_XFERSTATUS).empty());
    EXPECT_EQ(window_.Of(WM_IMAGE)[0].imageBytes, image);
    EXPECT_EQ(window_.Of(WM_IMAGE)[0].image.wFormat, IMAGE_FORMAT_BMP);
}

// The walk through the stream is traced pass by pass at debug level: an image of 20 bytes
// in two chunks, the second of which begins the next image, then a header cut short.
TEST_F(Images, WalkIsTracedPassByPass) {
    const Bytes image = ImageOf({0x42, 0x4D}, 20);
    // 10 header bytes and 8 of data, the Length = 18 of the first trace lines. The next chunk has
    // the other 12 and two stray bytes, so Length = 14.
    Feed(Cat(Header(20), Bytes(image.begin(), image.begin() + 8)));
    Feed(Cat(Bytes(image.begin() + 8, image.end()), Bytes{0x00, 0x00}));
    // The pass count starts again at 0 with each chunk, while Process_Data_Len runs on through the
    // image, from 8 to 20. The state is 29 when a header is due and 30 within the data.
    const std::vector<std::string> lines = {
        "InterpretImgPacket: While Count = 0\tLength = 18 ImagePacketState = 29",
        "InterpretImgPacket: ImagePacketState = PacketImageHeader",
        "InterpretImgPacket: Packet->Length = 0,  Packet->ReportID = 35,\t"
        "Recv_Pkt_Types[index]=35,\tindex = 2",
        "InterpretImgPacket: Packet->event_type = 8,\tRecv_Pkt_Events[index]=8,\tindex = 2",
        "InterpretImgPacket: While Count = 1\tLength = 18 ImagePacketState = 30",
        "InterpretImgPacket: ImagePacketState = PacketImageData",
        "InterpretImgPacket: Packet->Process_Data_Len -- 8     Packet->ImageHeader.size -- 20  "
        "Packet->event_type -- 8 ",
        "InterpretImgPacket: Packet->ImageHeader.size = 20 Packet->Process_Data_Len = 8",
        "InterpretImgPacket: While Count = 0\tLength = 14 ImagePacketState = 30",
        "InterpretImgPacket: ImagePacketState = PacketImageData",
        "InterpretImgPacket: Packet->Process_Data_Len -- 20     Packet->ImageHeader.size -- 20  "
        "Packet->event_type -- 8 ",
        "InterpretImgPacket: Last Image Packet Size = 20",
        "InterpretImgPacket: While Count = 1\tLength = 14 ImagePacketState = 29",
        "InterpretImgPacket: ImagePacketState = PacketImageHeader",
        "InterpretImgPacket: InterpretImgPacket Error",
    };
    const std::string text = log_.Text();
    std::size_t at = 0;
    for (const std::string& line : lines) {
        // The search goes on from the end of the last match, so a text that occurs twice, such as
        // the PacketImageHeader line, has to be found twice and in order. The line break keeps "=
        // 20" from matching a longer number. Other lines may stand in between.
        const std::size_t found = text.find(line + "\n", at);
        ASSERT_NE(found, std::string::npos) << line;
        EXPECT_EQ(log_.LevelOf(line), spdlog::level::debug) << line;
        at = found + line.size();
    }
    // The two stray bytes left the handler in its error state, so even a whole header is now
    // traced as PacketError.
    Feed(Header(4));
    EXPECT_EQ(log_.LevelOf("InterpretImgPacket: ImagePacketState = PacketError"),
              spdlog::level::debug);
    // The image completed in the second chunk is posted although the bytes behind it were an
    // error.
    ASSERT_TRUE(window_.WaitFor(WM_IMAGE, 1));
    EXPECT_EQ(window_.Of(WM_IMAGE)[0].imageBytes, image);
}

TEST_F(Images, FormatsBySignature) {
    struct Case {
        Bytes image;
        uint16_t format;
    };
    // A near miss gives 0: FF D8 FF needs E0 as its fourth byte, and 4D 4D 00 2A is known while
    // its counterpart 49 49 2A 00 is not. Two bytes are enough for 42 4D, three are too few for
    // the JPEG signature. An image of format 0 is still posted with its bytes.
    const Case cases[] = {
        {ImageOf({0xFF, 0xD8, 0xFF, 0xE0}, 20), 1},
        {ImageOf({0xFF, 0xD8, 0xFF, 0xE1}, 20), 0},
        {ImageOf({0x42, 0x4D}, 20), 3},
        {ImageOf({0x4D, 0x4D, 0x00, 0x2A}, 20), 4},
        {ImageOf({0x49, 0x49, 0x2A, 0x00}, 20), 0},
        {{0x42, 0x4D}, 3},
        {{0xFF, 0xD8, 0xFF}, 0},
        {{}, 0},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.image));
        Feed(Cat(Header(static_cast<uint32_t>(c.image.size())), c.image));
        // The window keeps the messages of the earlier cases, so the wait is for the running total
        // and the newest is at n - 1.
        ASSERT_TRUE(window_.WaitFor(WM_IMAGE, ++n));
        const Posted p = window_.Of(WM_IMAGE)[n - 1];
        EXPECT_EQ(p.image.wFormat, c.format);
        EXPECT_EQ(p.image.nDataLength, static_cast<int32_t>(c.image.size()));
        EXPECT_EQ(p.imageBytes, c.image);
    }
    // A header that announces 0 bytes completes at once, whereas the header for 90 bytes above was
    // left waiting for data.
    EXPECT_EQ(window_.Of(WM_XFERSTATUS).back().image.nDataLength, 0);  // the empty image's
}

TEST_F(Images, OneChunkEndsAnImageAndBeginsTheNext) {
    const Bytes a = ImageOf({1}, 30);
    const Bytes b = ImageOf({2}, 50);
    Feed(Cat(Header(30), Bytes(a.begin(), a.begin() + 10)));
    // 20 bytes finish the first image, 10 are the next header and 5 begin its data: 35 in one
    // chunk.
    Feed(Cat(Cat(Bytes(a.begin() + 10, a.end()), Header(50)), Bytes(b.begin(), b.begin() + 5)));
    ASSERT_TRUE(window_.WaitFor(WM_IMAGE, 1));
    EXPECT_EQ(window_.Of(WM_IMAGE)[0].imageBytes, a);
    EXPECT_EQ(Handler().GetXferState(), 2);
    Feed(Bytes(b.begin() + 5, b.end()));
    ASSERT_TRUE(window_.WaitFor(WM_IMAGE, 2));
    EXPECT_EQ(window_.Of(WM_IMAGE)[1].imageBytes, b);
    // An image's end followed by fewer than 10 bytes: the image goes, the rest is an error.
    Feed(Cat(Header(4), {9, 9}));
    // The two 9s complete the image of 4 bytes; 1, 2, 3 are then read as a header and are too
    // short for one.
    Feed({9, 9, 1, 2, 3});
    ASSERT_TRUE(window_.WaitFor(WM_IMAGE, 3));
    EXPECT_EQ(Handler().GetPacketState(), MerakImageHandler::PacketError);
}

TEST_F(Images, ErrorStateLastsUntilAnImageTransferBegins) {
    MerakImageHandler& h = Handler();
    // One byte short of a header.
    Feed(Bytes(9, 0));  // a header cut short
    EXPECT_EQ(h.GetPacketState(), MerakImageHandler::PacketError);
    Feed(Cat(Header(3), {1, 2, 3}));
    // Image packets after the error are dropped (and acknowledged): the first could as
    // well be the middle of an image whose bytes announce any size.
    const Bytes middle = Cat(Header(1000), Bytes(200, 0x5A));
    Receive(ssisim::Frame(0xB1, 0, 0, middle));
    Receive(ssisim::Frame(0xB1, 0, 0, Bytes(200, 0x5A)));
    // Two acknowledgements of 6 bytes. The last two are the checksum, 0x10000 less the sum of the
    // bytes before: 04 + D0 + 04 + 00 = D8, which gives FF28.
    EXPECT_EQ(Hex(Drain(12)), "04 D0 04 00 FF 28 04 D0 04 00 FF 28");
    EXPECT_EQ(h.GetPacketState(), MerakImageHandler::PacketError);
    // Taken as a header, the 0x5A bytes would announce 1515870810 bytes; the buffer has not grown
    // for them.
    EXPECT_EQ(h.GetImageBufferSize(), MerakImageHandler::kInitialBufferSize);
    // The first packet of an image transfer starts over with a header.
    const Bytes image = {7, 7, 7};
    // The 13 is the length of the whole transfer, 10 header bytes and 3 of image, so this first
    // packet is also all of it.
    Bytes first = {0x00, 0xB1, 0x00, 0x00, 0x00, 13};
    const Bytes payload = Cat(Header(3), image);
    first.insert(first.end(), payload.begin(), payload.end());
    Receive(ssisim::Frame(0x73, 0, 0, first));
    ASSERT_TRUE(window_.WaitFor(WM_IMAGE, 1));
    // The complete image of 1, 2, 3 fed during the error state would have been posted earlier, so
    // a count of one shows that it was dropped.
    EXPECT_EQ(window_.Of(WM_IMAGE).size(), 1u);
    EXPECT_EQ(window_.Of(WM_IMAGE)[0].imageBytes, image);
    // An announced size beyond the cap is refused the same way.
    Feed(Header(MerakImageHandler::kMaxImageSize + 1));
    EXPECT_EQ(h.GetPacketState(), MerakImageHandler::PacketError);
    EXPECT_TRUE(log_.Contains("Image of 16777217 bytes announced; at most 16777216 are taken"));
    // The size is refused before the buffer is grown for it.
    EXPECT_EQ(h.GetImageBufferSize(), MerakImageHandler::kInitialBufferSize);
}

TEST_F(Images, LargeImageGrowsTheBufferWhichThenStays) {
    MerakImageHandler& h = Handler();
    // One byte more than the buffer holds at first, the smallest image that makes it grow.
    const Bytes big = ImageOf({0x42, 0x4D}, MerakImageHandler::kInitialBufferSize + 1);
    Feed(Cat(Header(static_cast<uint32_t>(big.size())), big));
    ASSERT_TRUE(window_.WaitFor(WM_IMAGE, 1));
    EXPECT_EQ(window_.Of(WM_IMAGE)[0].imageBytes, big);
    // It grows to exactly the image's size, without rounding up, and the smaller image below does
    // not shrink it.
    EXPECT_EQ(h.GetImageBufferSize(), big.size());
    EXPECT_TRUE(
        log_.Contains("Image packet buffer needs resizing. Image frame size: 1312001, "
                      "current buffer size: 1312000"));
    EXPECT_TRUE(log_.Contains("Packet->ImgData Buffer resized. New buffer size = 1312001 "));
    const Bytes small = ImageOf({0x42, 0x4D}, 5000);
    Feed(Cat(Header(5000), small));
    ASSERT_TRUE(window_.WaitFor(WM_IMAGE, 2));
    EXPECT_EQ(window_.Of(WM_IMAGE)[1].imageBytes, small);
    EXPECT_EQ(h.GetImageBufferSize(), big.size());
}

// The record of an image stays as posted while the next images come.
TEST_F(Images, PostedRecordsAreNotRewrittenByTheNextImage) {
    const Bytes first = ImageOf({0xFF, 0xD8, 0xFF, 0xE0}, 64);
    Feed(Cat(Header(64), first));
    ASSERT_TRUE(window_.WaitFor(WM_IMAGE, 1));
    const Posted p = window_.Of(WM_IMAGE)[0];
    // wParam is the address of the record that was posted, so the checks below read that memory
    // itself and not the copy taken into p.
    const auto* record = reinterpret_cast<const ImageEventRecord*>(p.wParam);
    // These differ from the first in size, format and bytes; a record or data buffer used again
    // would show 10 and BMP below.
    for (int i = 0; i < 3; ++i) Feed(Cat(Header(10), ImageOf({0x42, 0x4D}, 10)));
    ASSERT_TRUE(window_.WaitFor(WM_IMAGE, 4));
    EXPECT_EQ(record->nDataLength, 64);
    EXPECT_EQ(record->wFormat, IMAGE_FORMAT_JPEG);
    EXPECT_EQ(Bytes(record->pData, record->pData + 64), first);
}

}  // namespace
}  // namespace halyardtest
