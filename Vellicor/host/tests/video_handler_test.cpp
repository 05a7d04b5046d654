// The video handler's stop: what the video thread reads stays until the thread has ended.
#include <gtest/gtest.h>

#include <string>

#include "VellicorModule.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"

namespace {

constexpr DWORD kBoundMs = 60000;

// A video thread that, once its port is closed, is still busy with a frame until the
// test releases it, and then reads the scanner-data text.
struct Reader {
    CVideoHandler* handler = nullptr;
    HANDLE release = nullptr;
    std::u16string seen;
};

DWORD ReadAfterThePortCloses(LPVOID param) {
    auto& reader = *static_cast<Reader*>(param);
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    GetQueuedCompletionStatus(reader.handler->m_hCompletionPort, &bytes, &key, &overlapped,
                              INFINITE);
    WaitForSingleObject(reader.release, kBoundMs);
    const BSTR text = reader.handler->m_bstrScannerData;
    reader.seen.assign(text, SysStringLen(text));
    return 0;
}

TEST(VideoHandlerStop, TheTextStaysWhileTheThreadRuns) {
    const int64_t before = plat::bstr_stats().live;
    CVideoHandler video;
    video.m_hCompletionPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(video.m_hCompletionPort, nullptr);
    video.m_bstrScannerData = SysAllocString(u" ");
    Reader reader{&video, CreateEventW(nullptr, TRUE, FALSE, nullptr), {}};
    video.m_hVideoThread =
        CreateThread(nullptr, 0, &ReadAfterThePortCloses, &reader, 0, &video.m_dwVideoThreadId);
    ASSERT_NE(video.m_hVideoThread, nullptr);

    // The bound passes while the thread is busy: nothing it reads goes.
    EXPECT_FALSE(video.Stop(0));
    EXPECT_EQ(plat::bstr_stats().live, before + 1);
    EXPECT_NE(video.m_hVideoThread, nullptr);

    SetEvent(reader.release);
    EXPECT_TRUE(video.Stop(kBoundMs));
    EXPECT_EQ(reader.seen, u" ");
    EXPECT_EQ(plat::bstr_stats().live, before);
    EXPECT_EQ(video.m_hVideoThread, nullptr);
    CloseHandle(reader.release);
}

TEST(VideoHandlerStop, WithoutAThreadEverythingGoes) {
    const int64_t before = plat::bstr_stats().live;
    CVideoHandler video;
    video.m_hCompletionPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    video.m_bstrScannerData = SysAllocString(u" ");
    EXPECT_TRUE(video.Stop(0));
    EXPECT_EQ(video.m_bstrScannerData, nullptr);
    EXPECT_EQ(plat::bstr_stats().live, before);
}

// Frames still queued on the port when the handler stops are the service's: they are
// freed, and a packet without a frame frees nothing.
TEST(VideoHandlerStop, FramesLeftOnThePortAreFreed) {
    const std::size_t before = plat::global_alloc_stats().live_blocks;
    CVideoHandler video;
    video.m_hCompletionPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(video.m_hCompletionPort, nullptr);
    video.m_bstrScannerData = SysAllocString(u" ");
    for (int i = 0; i < 3; ++i) {
        auto* frame = static_cast<OVERLAPPED*>(GlobalAlloc(GMEM_FIXED, sizeof(OVERLAPPED) + 64));
        ASSERT_NE(frame, nullptr);
        ASSERT_TRUE(PostQueuedCompletionStatus(video.m_hCompletionPort, 64, 0, frame));
    }
    ASSERT_TRUE(PostQueuedCompletionStatus(video.m_hCompletionPort, 0, 0, nullptr));
    EXPECT_EQ(plat::global_alloc_stats().live_blocks, before + 3);
    EXPECT_TRUE(video.Stop(0));
    EXPECT_EQ(plat::global_alloc_stats().live_blocks, before);
}

}  // namespace
