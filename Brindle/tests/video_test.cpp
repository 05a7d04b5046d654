// The video frame assembler and the direct-command bytes: tables of chunk sequences and
// of requests with the exact frames posted and bytes built.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DirectCommands.h"
#include "VideoControl.h"
#include "opcodes.h"
#include "platform/kernel.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Header(int32_t size) {
    Bytes h(32, 0xEE);
    std::memcpy(h.data(), &size, 4);
    return h;
}

Bytes Jpeg(std::size_t n, uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
    if (n >= 4) b[0] = 0xFF, b[1] = 0xD8, b[2] = 0xFF, b[3] = 0xE0;
    return b;
}

Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

struct Frame {
    DWORD bytes;
    Bytes data;
    uint64_t device;
    uint8_t devType;
};

class Video : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
        ASSERT_NE(port_, nullptr);
    }
    void TearDown() override { CloseHandle(port_); }
    // Every completion queued now, with the frame bytes read from its block, which is
    // then freed as the service frees it.
    std::vector<Frame> Drain() {
        std::vector<Frame> frames;
        for (;;) {
            DWORD bytes = 0;
            ULONG_PTR key = 1;
            OVERLAPPED* ov = nullptr;
            if (!GetQueuedCompletionStatus(port_, &bytes, &key, &ov, 0)) break;
            EXPECT_EQ(key, 0u);
            const auto* r = reinterpret_cast<const VideoFrameRecord*>(ov);
            const uint8_t* data = PostedRecordData(r, r->Frame.pData, bytes);
            EXPECT_NE(data, nullptr);  // the frame lies in the posted block
            frames.push_back({bytes, data != nullptr ? Bytes(data, data + bytes) : Bytes{},
                              r->hDevice, r->Frame.Identity.byDevType});
            GlobalFree(ov);
        }
        return frames;
    }
    HANDLE port_ = nullptr;
};

struct VideoCase {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<Bytes> frames;  // posted, in order
};

TEST_F(Video, ChunkSequences) {
    const Bytes a = Jpeg(100, 1), b = Jpeg(70, 9), big = Jpeg(50000, 3);
    const Bytes largest = Jpeg(CVideoControl::kMaxFrameSize, 5);
    const Bytes notJpeg(60, 0x11);
    const VideoCase cases[] = {
        {"one chunk equal to the size, no start test", {Header(60), notJpeg}, {notJpeg}},
        {"three chunks", {Header(100), Slice(a, 0, 40), Slice(a, 40, 30), Slice(a, 70, 30)}, {a}},
        {"a 32-byte chunk inside a frame is data",
         {Header(100), Slice(a, 0, 36), Slice(a, 36, 32), Slice(a, 68, 32)},
         {a}},
        {"chunks before any header are dropped", {Slice(a, 0, 40), Header(70), b}, {b}},
        {"a first chunk that is no JPEG start drops the frame",
         {Header(100), Bytes(40, 1), Header(70), b},
         {b}},
        {"more bytes than announced drops the frame",
         {Header(50), Slice(a, 0, 40), Slice(a, 40, 30), Header(70), b},
         {b}},
        {"a header of 0 bytes starts nothing", {Header(0), Slice(a, 0, 40), Header(70), b}, {b}},
        {"an oversized header starts nothing and allocates nothing",
         {Header(static_cast<int32_t>(CVideoControl::kMaxFrameSize + 1)), Slice(a, 0, 40),
          Header(70), b},
         {b}},
        {"a negative size starts nothing", {Header(-5), Header(70), b}, {b}},
        {"a frame of one byte", {Header(1), Bytes{0x5A}}, {Bytes{0x5A}}},
        {"a frame of the largest size",
         {Header(static_cast<int32_t>(CVideoControl::kMaxFrameSize)), largest},
         {largest}},
        {"back-to-back frames", {Header(100), a, Header(70), b, Header(100), a}, {a, b, a}},
        {"a large frame in 20 KiB chunks",
         {Header(50000), Slice(big, 0, 20480), Slice(big, 20480, 20480),
          Slice(big, 40960, 50000 - 40960)},
         {big}},
    };
    for (const VideoCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t blocks = plat::global_alloc_stats().live_blocks;
        std::vector<Frame> frames;
        {
            CVideoControl video(port_);
            video.SetDeviceHandle(0x1234);
            for (const Bytes& chunk : c.chunks)
                video.ProcessVideoPacket(static_cast<int>(chunk.size()), chunk.data());
            frames = Drain();
        }
        // Posted frames were freed by the taker, frames given up by the assembler.
        EXPECT_EQ(plat::global_alloc_stats().live_blocks, blocks);
        ASSERT_EQ(frames.size(), c.frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].bytes, c.frames[i].size());
            EXPECT_EQ(frames[i].data, c.frames[i]);
            EXPECT_EQ(frames[i].device, 0x1234u);
            EXPECT_EQ(frames[i].devType, 1);
        }
    }
}

TEST_F(Video, APostedFrameStaysIntactWhileTheNextIsAssembled) {
    CVideoControl video(port_);
    const Bytes a = Jpeg(100, 1), b = Jpeg(3000, 7);
    for (const Bytes& chunk : {Header(100), a})
        video.ProcessVideoPacket(static_cast<int>(chunk.size()), chunk.data());
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    ASSERT_TRUE(GetQueuedCompletionStatus(port_, &bytes, &key, &ov, 0));
    const auto* first = reinterpret_cast<const VideoFrameRecord*>(ov);
    // The next frame, larger, arrives before the service has copied the first.
    for (const Bytes& chunk : {Header(3000), b})
        video.ProcessVideoPacket(static_cast<int>(chunk.size()), chunk.data());
    EXPECT_EQ(Bytes(first->Frame.pData, first->Frame.pData + bytes), a);
    EXPECT_EQ(Drain().size(), 1u);
    GlobalFree(ov);
}

TEST_F(Video, ResetDropsTheFrameInProgress) {
    CVideoControl video(port_);
    const Bytes a = Jpeg(100, 1);
    for (const Bytes& chunk : {Header(100), Slice(a, 0, 40)})
        video.ProcessVideoPacket(static_cast<int>(chunk.size()), chunk.data());
    video.Reset();
    const Bytes rest = Slice(a, 40, 60);
    video.ProcessVideoPacket(static_cast<int>(rest.size()), rest.data());
    EXPECT_TRUE(Drain().empty());
}

TEST(VideoPort, WithoutTheServiceFramesAreAssembledAndNotPosted) {
    const std::size_t blocks = plat::global_alloc_stats().live_blocks;
    CVideoControl video;  // no "SCANNER VIDEO QUEUE" in this machine root
    EXPECT_EQ(video.Port(), nullptr);
    const Bytes h = Header(4), d = {0xFF, 0xD8, 0xFF, 0xE0};
    video.ProcessVideoPacket(32, h.data());
    video.ProcessVideoPacket(4, d.data());
    EXPECT_EQ(video.FramesPosted(), 0u);
    EXPECT_EQ(plat::global_alloc_stats().live_blocks, blocks);  // nobody to take it: freed
}

// ---- Direct commands ---------------------------------------------------------------------

struct DirectCase {
    int32_t opcode;
    int32_t argInt;
    Bytes expected;  // the leading bytes; the rest of the 32 are zero
};

TEST(DirectCommands, OpcodeTable) {
    const DirectCase cases[] = {
        {DEVICE_ABORT_MACROPDF, -1, {0x08, 0x01}},
        {DEVICE_AIM_OFF, -1, {0x02, 0x00}},
        {DEVICE_AIM_ON, -1, {0x02, 0x01}},
        {DEVICE_FLUSH_MACROPDF, -1, {0x08, 0x00}},
        {DEVICE_PULL_TRIGGER, -1, {0x0A, 0x01}},
        {DEVICE_RELEASE_TRIGGER, -1, {0x0A, 0x00}},
        {DEVICE_SCAN_DISABLE, -1, {0x06, 0x00}},
        {DEVICE_SCAN_ENABLE, -1, {0x06, 0x01}},
        {DEVICE_SET_PARAMETER_DEFAULTS, -1, {0x09, 0x00}},
        {DEVICE_CAPTURE_IMAGE, -1, {0x03, 0x01}},
        {DEVICE_CAPTURE_MODE_3, -1, {0x03, 0x03}},
        {DEVICE_CAPTURE_MODE_4, -1, {0x03, 0x04}},
        {DEVICE_CAPTURE_BARCODE, -1, {0x03, 0x00}},
        {DEVICE_CAPTURE_VIDEO, -1, {0x03, 0x02}},
        {MERAK_INTERNAL_CAPTURE_MODE, 0x12, {0x03, 0x12}},
    };
    for (const DirectCase& c : cases) {
        SCOPED_TRACE(c.opcode);
        auto request = std::make_unique<CommandRequest>();
        request->nOpcode = c.opcode;
        request->nArgInt = c.argInt;
        MerakCommand command{};
        ASSERT_EQ(BuildDirectCommand(*request, &command), DirectBuild::Built);
        Bytes expected = c.expected;
        expected.resize(32, 0);
        EXPECT_EQ(Bytes(command.begin(), command.end()), expected);
    }
}

TEST(DirectCommands, ParametersAndLimits) {
    auto request = std::make_unique<CommandRequest>();
    MerakCommand command{};
    // As the service fills them: the numbers in ArgData, their count in nItemCount.
    const int16_t numbers[2] = {0x0102, 0x0304};
    std::memcpy(request->ArgData, numbers, sizeof numbers);
    request->nOpcode = DEVICE_GET_PARAMETERS;
    request->nItemCount = 2;
    ASSERT_EQ(BuildDirectCommand(*request, &command), DirectBuild::Built);
    Bytes expected = {0x0C, 0x01, 0x02, 0x00, 0x02, 0x01, 0x04, 0x03};
    expected.resize(32, 0);
    EXPECT_EQ(Bytes(command.begin(), command.end()), expected);
    request->nItemCount = 14;
    EXPECT_EQ(BuildDirectCommand(*request, &command), DirectBuild::Built);
    request->nItemCount = 15;  // beyond the 28 bytes
    EXPECT_EQ(BuildDirectCommand(*request, &command), DirectBuild::TooManyItems);
    request->nItemCount = -1;  // no list: no numbers
    ASSERT_EQ(BuildDirectCommand(*request, &command), DirectBuild::Built);
    expected = {0x0C, 0x01};
    expected.resize(32, 0);
    EXPECT_EQ(Bytes(command.begin(), command.end()), expected);

    AttributeEntry items[8] = {};
    items[0].wAttribNum = 5;
    items[0].vValue.vt = VT_I4;
    items[0].vValue.lVal = 1;
    request->nOpcode = DEVICE_SET_PARAMETER_PERSISTANCE;
    request->pArgList = items;
    request->nItemCount = 1;
    ASSERT_EQ(BuildDirectCommand(*request, &command), DirectBuild::Built);
    expected = {0x0B, 0x81, 0x02, 0x00, 0x05, 0x00, 0x01, 0x00};
    expected.resize(32, 0);
    EXPECT_EQ(Bytes(command.begin(), command.end()), expected);
    request->nItemCount = 8;
    EXPECT_EQ(BuildDirectCommand(*request, &command), DirectBuild::TooManyItems);

    request->nOpcode = MERAK_INTERNAL_DIRECT_COMMAND;
    request->nArgIntList[0] = 0x1A5;
    request->nArgIntList[1] = 0x12345;
    ASSERT_EQ(BuildDirectCommand(*request, &command), DirectBuild::Built);
    expected = {0x0E, 0xA5, 0x45, 0x23};
    expected.resize(32, 0);
    EXPECT_EQ(Bytes(command.begin(), command.end()), expected);

    request->nOpcode = RSM_ATTR_GET;
    EXPECT_EQ(BuildDirectCommand(*request, &command), DirectBuild::NotDirect);
}

// A parameter value is 16 bits: any number from -32,768 to 65,535 is sent as its low 16
// bits; one beyond either end is refused before anything is sent.
TEST(DirectCommands, ParameterValuesFromMinus32768To65535) {
    struct Case {
        LONG value;
        DirectBuild built;
        uint16_t word;
    };
    const Case cases[] = {
        {-32769, DirectBuild::BadValue, 0},    {-32768, DirectBuild::Built, 0x8000},
        {-1, DirectBuild::Built, 0xFFFF},      {0, DirectBuild::Built, 0},
        {32767, DirectBuild::Built, 0x7FFF},   {65535, DirectBuild::Built, 0xFFFF},
        {65536, DirectBuild::BadValue, 0},     {INT32_MIN, DirectBuild::BadValue, 0},
        {INT32_MAX, DirectBuild::BadValue, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto request = std::make_unique<CommandRequest>();
        AttributeEntry item{};
        item.wAttribNum = 0x0203;
        item.vValue.vt = VT_I4;
        item.vValue.lVal = c.value;
        request->nOpcode = DEVICE_SET_PARAMETERS;
        request->pArgList = &item;
        request->nItemCount = 1;
        MerakCommand command{};
        ASSERT_EQ(BuildDirectCommand(*request, &command), c.built);
        if (c.built != DirectBuild::Built) continue;
        Bytes expected = {0x0B,
                          0x01,
                          0x02,
                          0x00,
                          0x03,
                          0x02,
                          static_cast<uint8_t>(c.word & 0xFF),
                          static_cast<uint8_t>(c.word >> 8)};
        expected.resize(32, 0);
        EXPECT_EQ(Bytes(command.begin(), command.end()), expected);
    }
}

}  // namespace
