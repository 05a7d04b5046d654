// Drawing into memory: device contexts, bitmaps, solid brushes and pens, filled
// rectangles, and reading a bitmap back as a device-independent bitmap.
//
// There is no screen. A memory device context starts with a 1 x 1 monochrome bitmap, a
// white brush and a black pen selected, so a bitmap compatible with it is monochrome, as
// GDI makes it. Every bitmap keeps one 32-bit COLORREF per pixel; a monochrome bitmap
// keeps only black (0x000000) and white (0xFFFFFF): a colour drawn into it becomes the
// nearer of the two. Drawing is clipped to the selected bitmap. GDI handles are not
// kernel handles (CloseHandle does not take them) and are never reused within a process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

// ---- Types and records -------------------------------------------------------
struct HPEN__ {
    int unused;
};
using HPEN = HPEN__*;
using COLORREF = DWORD;
using LPCOLORREF = COLORREF*;

inline constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
    return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) |
           (static_cast<COLORREF>(b) << 16);
}

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;
static_assert(sizeof(RECT) == 16);

// GetObject's description of a bitmap (bmBits is null for a device-dependent bitmap).
struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};
static_assert(sizeof(BITMAP) == 32);
static_assert(offsetof(BITMAP, bmWidthBytes) == 12 && offsetof(BITMAP, bmPlanes) == 16);
static_assert(offsetof(BITMAP, bmBitsPixel) == 18 && offsetof(BITMAP, bmBits) == 24);

// The records of a BMP file and of a device-independent bitmap: little-endian, the file
// header packed to 14 bytes as it is written.
#pragma pack(push, 2)
struct BITMAPFILEHEADER {
    WORD bfType;
    DWORD bfSize;
    WORD bfReserved1;
    WORD bfReserved2;
    DWORD bfOffBits;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPFILEHEADER) == 14);
static_assert(offsetof(BITMAPFILEHEADER, bfSize) == 2 &&
              offsetof(BITMAPFILEHEADER, bfReserved1) == 6 &&
              offsetof(BITMAPFILEHEADER, bfReserved2) == 8 &&
              offsetof(BITMAPFILEHEADER, bfOffBits) == 10);

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(BITMAPINFOHEADER, biWidth) == 4 &&
              offsetof(BITMAPINFOHEADER, biHeight) == 8 &&
              offsetof(BITMAPINFOHEADER, biPlanes) == 12 &&
              offsetof(BITMAPINFOHEADER, biBitCount) == 14 &&
              offsetof(BITMAPINFOHEADER, biCompression) == 16 &&
              offsetof(BITMAPINFOHEADER, biSizeImage) == 20 &&
              offsetof(BITMAPINFOHEADER, biXPelsPerMeter) == 24 &&
              offsetof(BITMAPINFOHEADER, biYPelsPerMeter) == 28 &&
              offsetof(BITMAPINFOHEADER, biClrUsed) == 32 &&
              offsetof(BITMAPINFOHEADER, biClrImportant) == 36);

struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};
static_assert(sizeof(RGBQUAD) == 4);

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};
using LPBITMAPINFO = BITMAPINFO*;
static_assert(sizeof(BITMAPINFO) == 44 && offsetof(BITMAPINFO, bmiColors) == 40);

inline constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;
inline constexpr DWORD BI_RGB = 0;
inline constexpr UINT DIB_RGB_COLORS = 0;
inline constexpr int PS_SOLID = 0;
inline constexpr int PS_NULL = 5;

// ---- Device contexts and objects ---------------------------------------------
// A memory device context; hdc names the context it is to be compatible with (null: the
// screen). Null with the last error for a hdc that is no device context.
HDC CreateCompatibleDC(HDC hdc);
// Frees the context; what was selected into it is selected nowhere afterwards.
BOOL DeleteDC(HDC hdc);
// A bitmap of cx x cy pixels in the format of the bitmap selected into hdc (monochrome
// for a fresh memory context), white. A zero width or height gives a 1 x 1 monochrome
// bitmap; a negative one, or more pixels than the layer keeps (2^24), gives null.
HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy);
HBRUSH CreateSolidBrush(COLORREF color);
// Outlines are one pixel wide whatever cWidth asks; only PS_SOLID and PS_NULL are kept.
HPEN CreatePen(int iStyle, int cWidth, COLORREF color);
// Selects a bitmap, brush or pen into hdc and returns the one of the same kind that it
// replaces; null on failure (a bitmap selected into another context is refused).
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);
// Frees a bitmap, brush or pen. FALSE (nothing freed) while it is selected into a context.
BOOL DeleteObject(HGDIOBJ ho);

// ---- Drawing -----------------------------------------------------------------
// The rectangle's outline with the selected pen and its inside with the selected brush;
// the right and bottom edges are outside the figure.
BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom);
// Fills lprc with hbr, the left and top edges inside, the right and bottom ones outside;
// hbr need not be selected. An empty rectangle paints nothing and succeeds.
int FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr);

// ---- Reading back ------------------------------------------------------------
// For a bitmap: fills a BITMAP (cbBuffer at least its size) and returns the bytes written;
// with pv null, the size needed. 0 for anything else.
int GetObjectA(HANDLE h, int c, LPVOID pv);
inline int GetObject(HANDLE h, int c, LPVOID pv) {
    return GetObjectA(h, c, pv);
}
// Copies cLines scan lines from start (scan 0 is the bottom row for a positive biHeight,
// the top row for a negative one) into lpvBits as 32-bit BI_RGB pixels (blue, green, red,
// 0), rows of 4 x width bytes, and returns the lines copied. lpbmi's header must ask for
// 32 bits and BI_RGB and is left as it is. With lpvBits null it fills the header's width,
// height, planes, bit count and image size from the bitmap and returns nonzero. 0 on
// failure (hbm not a bitmap, another format asked for, a width other than the bitmap's).
int GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, LPBITMAPINFO lpbmi,
              UINT usage);

namespace plat {
// Live GDI objects of the process (contexts, bitmaps, brushes and pens), for tests that
// check that nothing leaks.
std::size_t gdi_object_count();
// The colour of one pixel of a bitmap (CLR_INVALID outside it or for no bitmap), for tests.
COLORREF bitmap_pixel(HBITMAP hbm, int x, int y);
}  // namespace plat
