/*
 * Draws on small bitmaps and reads them back as pixels or raw rows, so that expectations can be
 * written as little pictures and byte lists. Canvas supplies the context and bitmap in every case
 * but the one on bitmap sizes, and its destructor compares the object count with the one taken at
 * the start. A case must therefore delete its own brushes, pens and extra contexts before its
 * Canvas goes. The count covers the whole process, so cases that create objects must not overlap
 * in time.
 */
#include "platform/gdi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base.h"

namespace {

// A memory context with a cx x cy bitmap selected; frees both, and checks that nothing
// of the case is left.
class Canvas {
public:
    Canvas(int cx, int cy)
        : before_(plat::gdi_object_count()),
          dc_(CreateCompatibleDC(nullptr)),
          bitmap_(CreateCompatibleBitmap(dc_, cx, cy)) {
        old_ = SelectObject(dc_, bitmap_);
    }
    // The context goes first: DeleteObject fails for a bitmap that is still selected.
    ~Canvas() {
        EXPECT_TRUE(DeleteDC(dc_));
        EXPECT_TRUE(DeleteObject(bitmap_));
        EXPECT_EQ(plat::gdi_object_count(), before_);
    }
    HDC dc() const { return dc_; }
    HBITMAP bitmap() const { return bitmap_; }
    HGDIOBJ old() const { return old_; }
    // Row y as '#' for black and '.' for white.
    std::string Row(int y, int cx) const {
        // Anything but 0 reads as '.', even CLR_INVALID for a place outside the bitmap, so cx
        // should not exceed the width.
        std::string out;
        for (int x = 0; x < cx; ++x) out += plat::bitmap_pixel(bitmap_, x, y) == 0 ? '#' : '.';
        return out;
    }

private:
    // Members are initialised in the order declared here: the count has to be taken before the
    // context exists, and bitmap_ is made from dc_.
    std::size_t before_;
    HDC dc_;
    HBITMAP bitmap_;
    HGDIOBJ old_ = nullptr;
};

TEST(Gdi, ACompatibleBitmapOfAMemoryContextIsMonochromeAndWhite) {
    Canvas canvas(25, 3);
    ASSERT_NE(canvas.old(), nullptr);  // the context's own 1 x 1 bitmap
    BITMAP info{};
    ASSERT_EQ(GetObjectA(canvas.bitmap(), sizeof info, &info), static_cast<int>(sizeof info));
    EXPECT_EQ(info.bmWidth, 25);
    EXPECT_EQ(info.bmHeight, 3);
    EXPECT_EQ(info.bmBitsPixel, 1);
    EXPECT_EQ(info.bmPlanes, 1);
    EXPECT_EQ(info.bmWidthBytes, 4);
    EXPECT_EQ(info.bmBits, nullptr);
    EXPECT_EQ(GetObjectA(canvas.bitmap(), 0, nullptr), static_cast<int>(sizeof(BITMAP)));
    EXPECT_EQ(GetObjectA(canvas.dc(), sizeof info, &info), 0);
    EXPECT_EQ(canvas.Row(0, 25), std::string(25, '.'));
}

TEST(Gdi, SizesOfCompatibleBitmaps) {
    HDC dc = CreateCompatibleDC(nullptr);
    struct Case {
        int cx, cy;
        bool made;
        int width, height;
    };
    // A zero side gives a 1 x 1 bitmap, while a negative one fails. 4096 x 4097 is 16,781,312
    // pixels, one row above the limit.
    const Case cases[] = {{0, 10, true, 1, 1},
                          {10, 0, true, 1, 1},
                          {-1, 10, false, 0, 0},
                          {10, -1, false, 0, 0},
                          {1000, 1000, true, 1000, 1000},
                          {4096, 4097, false, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cx << " x " << c.cy);
        HBITMAP bitmap = CreateCompatibleBitmap(dc, c.cx, c.cy);
        ASSERT_EQ(bitmap != nullptr, c.made);
        if (bitmap == nullptr) continue;
        BITMAP info{};
        ASSERT_NE(GetObjectA(bitmap, sizeof info, &info), 0);
        EXPECT_EQ(info.bmWidth, c.width);
        EXPECT_EQ(info.bmHeight, c.height);
        EXPECT_TRUE(DeleteObject(bitmap));
    }
    EXPECT_EQ(CreateCompatibleBitmap(nullptr, 4, 4), nullptr);
    EXPECT_TRUE(DeleteDC(dc));
}

TEST(Gdi, FillRectPaintsLeftAndTopEdgesAndClips) {
    Canvas canvas(10, 4);
    HBRUSH black = CreateSolidBrush(RGB(0, 0, 0));
    // In order: a plain rectangle whose column 5 and row 3 stay white, one clipped to columns 8
    // and 9 of row 0, one of zero width, and one with left and right inverted. The last two paint
    // nothing but still return success.
    const RECT cases[] = {{2, 1, 5, 3}, {8, -5, 20, 1}, {6, 2, 6, 4}, {4, 3, 2, 4}};
    for (const RECT& r : cases) EXPECT_TRUE(FillRect(canvas.dc(), &r, black));
    EXPECT_EQ(canvas.Row(0, 10), "........##");
    EXPECT_EQ(canvas.Row(1, 10), "..###.....");
    EXPECT_EQ(canvas.Row(2, 10), "..###.....");
    EXPECT_EQ(canvas.Row(3, 10), "..........");
    // The brush was never selected: it is free to go.
    EXPECT_TRUE(DeleteObject(black));
    // The deleted brush's handle value is not given out again, so the look-up fails instead of
    // finding another brush.
    EXPECT_FALSE(FillRect(canvas.dc(), &cases[0], black));
}

TEST(Gdi, ColoursBecomeTheNearerOfBlackAndWhite) {
    Canvas canvas(4, 1);
    // The channel sums are 600, 255, 128 and 383; with white starting at 383 this gives white,
    // black, black, white.
    const COLORREF colours[] = {RGB(200, 200, 200), RGB(255, 0, 0), RGB(0, 0, 128),
                                RGB(128, 128, 127)};
    for (int x = 0; x < 4; ++x) {
        HBRUSH brush = CreateSolidBrush(colours[x]);
        const RECT r{x, 0, x + 1, 1};
        EXPECT_TRUE(FillRect(canvas.dc(), &r, brush));
        EXPECT_TRUE(DeleteObject(brush));
    }
    EXPECT_EQ(canvas.Row(0, 4), ".##.");
}

TEST(Gdi, RectangleDrawsPenOutlineAndBrushInside) {
    Canvas canvas(6, 5);
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    HBRUSH black = CreateSolidBrush(0);
    const RECT all{0, 0, 6, 5};
    // The black background shows what Rectangle leaves alone: in "#...##" column 4 is the pen's
    // right edge and column 5 is untouched.
    EXPECT_TRUE(FillRect(canvas.dc(), &all, black));
    // The context's own pen is black: an outline, white inside, right and bottom outside.
    HGDIOBJ stockBrush = SelectObject(canvas.dc(), white);
    ASSERT_NE(stockBrush, nullptr);
    EXPECT_TRUE(Rectangle(canvas.dc(), 0, 0, 5, 4));
    EXPECT_EQ(canvas.Row(0, 6), "######");
    EXPECT_EQ(canvas.Row(1, 6), "#...##");
    EXPECT_EQ(canvas.Row(2, 6), "#...##");
    EXPECT_EQ(canvas.Row(3, 6), "######");
    // A white pen turns the whole figure white.
    HPEN pen = CreatePen(PS_SOLID, 0, RGB(255, 255, 255));
    HGDIOBJ stockPen = SelectObject(canvas.dc(), pen);
    ASSERT_NE(stockPen, nullptr);
    EXPECT_TRUE(Rectangle(canvas.dc(), 0, 0, 6, 5));
    for (int y = 0; y < 5; ++y) EXPECT_EQ(canvas.Row(y, 6), "......");
    // Selected objects are not freed until they are replaced or the context goes.
    EXPECT_FALSE(DeleteObject(pen));
    EXPECT_FALSE(DeleteObject(white));
    EXPECT_FALSE(DeleteObject(canvas.bitmap()));
    // Putting the stock objects back drops the counts of pen and white to 0, which lets the
    // deletions below succeed. Each call returns the object it replaces.
    EXPECT_EQ(SelectObject(canvas.dc(), stockPen), pen);
    EXPECT_EQ(SelectObject(canvas.dc(), stockBrush), white);
    EXPECT_TRUE(DeleteObject(pen));
    EXPECT_TRUE(DeleteObject(white));
    EXPECT_TRUE(DeleteObject(black));
}

TEST(Gdi, ABitmapIsSelectedIntoOneContextAtATime) {
    Canvas canvas(2, 2);
    HDC other = CreateCompatibleDC(canvas.dc());
    ASSERT_NE(other, nullptr);
    // The refused call changes neither context: the bitmap stays with the canvas, and other keeps
    // its own.
    EXPECT_EQ(SelectObject(other, canvas.bitmap()), nullptr);
    EXPECT_TRUE(DeleteDC(other));
    EXPECT_FALSE(DeleteDC(other));
    // This handle is live but names a bitmap, so it is refused as a context.
    EXPECT_EQ(CreateCompatibleDC(reinterpret_cast<HDC>(canvas.bitmap())), nullptr);
}

// A 3 x 2 bitmap: top row black, white, black; bottom row white, black, white.
void Draw3x2(HDC dc) {
    // A new bitmap is white, so only the black cells need painting. The two rows differ, which
    // makes a wrong row order visible.
    HBRUSH black = CreateSolidBrush(0);
    const RECT cells[] = {{0, 0, 1, 1}, {2, 0, 3, 1}, {1, 1, 2, 2}};
    for (const RECT& r : cells) FillRect(dc, &r, black);
    DeleteObject(black);
}

BITMAPINFOHEADER Header32(LONG width, LONG height) {
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = 32;
    h.biCompression = BI_RGB;
    return h;
}

TEST(Gdi, GetDIBitsGives32BitRowsBottomUpOrTopDown) {
    Canvas canvas(3, 2);
    Draw3x2(canvas.dc());
    const std::vector<BYTE> bottomRow = {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0};
    const std::vector<BYTE> topRow = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
    struct Case {
        LONG height;
        UINT start, lines;
        int copied;
        std::vector<BYTE> bytes;
    };
    std::vector<BYTE> upward = bottomRow, downward = topRow;
    upward.insert(upward.end(), topRow.begin(), topRow.end());
    downward.insert(downward.end(), bottomRow.begin(), bottomRow.end());
    // The third case starts at scan 1 of a bottom-up copy, which is y = 2 - 1 - 1 = 0, the top
    // row, written at the start of the buffer. The fourth asks for 9 rows and gets the 2 there
    // are. The last starts at the height itself and copies none.
    const Case cases[] = {{2, 0, 2, 2, upward},
                          {-2, 0, 2, 2, downward},
                          {2, 1, 1, 1, topRow},
                          {2, 0, 9, 2, upward},
                          {2, 2, 1, 0, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << " from " << c.start << " x " << c.lines);
        BITMAPINFO info{Header32(3, c.height), {}};
        const BITMAPINFOHEADER asked = info.bmiHeader;
        // The buffer holds 3 * 2 * 4 = 24 bytes. The filler differs from every expected byte, so a
        // byte left unwritten, such as the fourth of a pixel, shows up. Only the expected length
        // is compared.
        std::vector<BYTE> bits(24, 0xEE);
        EXPECT_EQ(GetDIBits(canvas.dc(), canvas.bitmap(), c.start, c.lines, bits.data(), &info,
                            DIB_RGB_COLORS),
                  c.copied);
        bits.resize(c.bytes.size());
        EXPECT_EQ(bits, c.bytes);
        EXPECT_EQ(std::memcmp(&asked, &info.bmiHeader, sizeof asked), 0);
    }
}

TEST(Gdi, GetDIBitsRefusesOtherFormats) {
    Canvas canvas(3, 2);
    std::vector<BYTE> bits(64);
    BITMAPINFO ok{Header32(3, 2), {}};
    // Each copy departs from the valid header in one field, so each refusal can be traced to that
    // field's check.
    BITMAPINFO eight = ok, wide = ok, packed = ok, small = ok;
    eight.bmiHeader.biBitCount = 8;
    wide.bmiHeader.biWidth = 4;
    packed.bmiHeader.biCompression = 3;
    small.bmiHeader.biSize = 12;
    for (BITMAPINFO* info : {&eight, &wide, &packed, &small})
        EXPECT_EQ(GetDIBits(canvas.dc(), canvas.bitmap(), 0, 2, bits.data(), info, DIB_RGB_COLORS),
                  0);
    EXPECT_EQ(GetDIBits(canvas.dc(), canvas.bitmap(), 0, 2, bits.data(), &ok, 1), 0);
    EXPECT_EQ(GetDIBits(canvas.dc(), nullptr, 0, 2, bits.data(), &ok, DIB_RGB_COLORS), 0);
    // Without a buffer the header is filled from the bitmap.
    BITMAPINFO query{};
    // The size is the only field a query has to set, as it is checked before the mode is chosen.
    query.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    EXPECT_NE(GetDIBits(canvas.dc(), canvas.bitmap(), 0, 2, nullptr, &query, DIB_RGB_COLORS), 0);
    EXPECT_EQ(query.bmiHeader.biWidth, 3);
    EXPECT_EQ(query.bmiHeader.biHeight, 2);
    EXPECT_EQ(query.bmiHeader.biBitCount, 1);
    // Each 3-bit row is padded to 4 bytes, and there are two rows.
    EXPECT_EQ(query.bmiHeader.biSizeImage, 8u);
}

}  // namespace
