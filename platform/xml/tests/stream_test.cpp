/*
 * Exercises the platform's IStream implementations, first over global memory blocks and then over
 * files. The memory tests separate a block the stream allocates and may grow from one the caller
 * supplies, whose size is a hard limit and whose fate depends on the ownership flag. The file test
 * writes through one stream, closes it and reads back through a second one opened read-only.
 * Streams are released at the end of inner scopes, so what follows sees the state after the
 * release.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/io.h"
#include "xml_test_support.h"

using namespace xmltest;

namespace {

LARGE_INTEGER At(LONGLONG v) {
    LARGE_INTEGER l;
    l.QuadPart = v;
    return l;
}

TEST(HGlobalStream, OwnBlockGrowsAndReadsBack) {
    Com<IStream> s;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.put()), S_OK);
    std::string data(100000, 'q');
    ULONG n = 0;
    ASSERT_EQ(s->Write(data.data(), static_cast<ULONG>(data.size()), &n), S_OK);
    EXPECT_EQ(n, data.size());
    ULARGE_INTEGER pos{};
    ASSERT_EQ(s->Seek(At(-10), STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, data.size() - 10);
    char buf[32];
    // The position is 99990, so 10 bytes remain of the 32 asked for; a short read answers S_FALSE
    // and still delivers them.
    EXPECT_EQ(s->Read(buf, sizeof buf, &n), S_FALSE);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(s->Seek(At(-1), STREAM_SEEK_SET, nullptr), STG_E_SEEKERROR);
    // The valid origins are 0, 1 and 2, so 9 must be refused as a function and not as a bad
    // position.
    EXPECT_EQ(s->Seek(At(0), 9, nullptr), STG_E_INVALIDFUNCTION);
    HGLOBAL h = nullptr;
    ASSERT_EQ(GetHGlobalFromStream(s.get(), &h), S_OK);
    // The block may be larger than the content, so only a lower bound holds here.
    EXPECT_GE(GlobalSize(h), data.size());
    EXPECT_EQ(StreamBytes(s.get()), data);

    Com<IStream> clone;
    ASSERT_EQ(s->Clone(clone.put()), S_OK);
    // A clone shares the bytes but has its own position, which starts where the source stood, here
    // at the end.
    ASSERT_EQ(clone->Seek(At(0), STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(clone->Read(buf, 4, &n), S_OK);
    EXPECT_EQ(std::string(buf, 4), "qqqq");
}

TEST(HGlobalStream, CallerBlockKeepsItsSizeAndOwner) {
    auto before = plat::global_alloc_stats().live_blocks;
    HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, 8);
    {
        Com<IStream> s;
        ASSERT_EQ(CreateStreamOnHGlobal(block, FALSE, s.put()), S_OK);
        STATSTG st{};
        ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
        EXPECT_EQ(st.cbSize.QuadPart, 8u);
        ULONG n = 0;
        // A caller's block does not grow: 8 of the 10 bytes are stored, and n reports them along
        // with the failure.
        EXPECT_EQ(s->Write("0123456789", 10, &n), STG_E_MEDIUMFULL);
        EXPECT_EQ(n, 8u);
        ULARGE_INTEGER size;
        size.QuadPart = 9;
        EXPECT_EQ(s->SetSize(size), STG_E_MEDIUMFULL);
        size.QuadPart = 3;
        ASSERT_EQ(s->SetSize(size), S_OK);
        HGLOBAL h = nullptr;
        ASSERT_EQ(GetHGlobalFromStream(s.get(), &h), S_OK);
        EXPECT_EQ(h, block);
        // Shrinking to 3 changed only the stream's length. The block still holds its 8 bytes,
        // while StreamBytes stops after "012".
        EXPECT_EQ(std::memcmp(GlobalLock(block), "01234567", 8), 0);
        GlobalUnlock(block);
        EXPECT_EQ(StreamBytes(s.get()), "012");
    }
    EXPECT_EQ(GlobalSize(block), 8u);
    {
        Com<IStream> s;
        // TRUE hands the block over, so this release frees it and the live count returns to its
        // starting value.
        ASSERT_EQ(CreateStreamOnHGlobal(block, TRUE, s.put()), S_OK);
    }
    EXPECT_EQ(plat::global_alloc_stats().live_blocks, before);
    Com<IStream> none;
    // The handle now names a freed block, and creation is expected to refuse it.
    EXPECT_EQ(CreateStreamOnHGlobal(block, FALSE, none.put()), E_INVALIDARG);
}

TEST(FileStream, WritesReadsAndReportsMissingFiles) {
    std::u16string folder = plat::to_win_path(plat::machine_path("streams"));
    std::u16string path = folder + u"\\f.bin";
    {
        Com<IStream> s;
        ASSERT_EQ(SHCreateStreamOnFileEx(path.c_str(), STGM_CREATE | STGM_READWRITE,
                                         FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, s.put()),
                  S_OK);
        ULONG n = 0;
        ASSERT_EQ(s->Write("hello world", 11, &n), S_OK);
        ULARGE_INTEGER size;
        size.QuadPart = 5;
        // Cuts the 11 bytes written to the first 5, "hello".
        ASSERT_EQ(s->SetSize(size), S_OK);
    }
    Com<IStream> s;
    std::string narrow = plat::to_utf8(path);
    // The writing stream has gone out of scope by now, so it does not conflict with a share mode
    // that denies writers.
    ASSERT_EQ(SHCreateStreamOnFileA(narrow.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, s.put()),
              S_OK);
    char buf[16];
    ULONG n = 0;
    EXPECT_EQ(s->Read(buf, sizeof buf, &n), S_FALSE);
    EXPECT_EQ(std::string(buf, n), "hello");
    EXPECT_EQ(s->Write("x", 1, &n), STG_E_ACCESSDENIED);
    STATSTG st{};
    ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 5u);
    ASSERT_NE(st.pwcsName, nullptr);
    EXPECT_EQ(std::u16string(st.pwcsName), path);
    // STATFLAG_DEFAULT returns a name allocated for the caller, who must free it; STATFLAG_NONAME
    // would leave it out.
    CoTaskMemFree(st.pwcsName);

    Com<IStream> missing;
    std::u16string nothing = folder + u"\\none.xml";
    EXPECT_EQ(SHCreateStreamOnFileW(nothing.c_str(), STGM_READ, missing.put()),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(missing);
}

}  // namespace
