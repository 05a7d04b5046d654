// GDI objects live in one table of this process, guarded by one mutex that every call
// holds from its look-up to its return: drawing is short, and a context, its selected
// objects and their pixels are then never seen half changed.
#include "platform/gdi.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base.h"

namespace {

constexpr COLORREF kWhite = 0xFFFFFF;
constexpr COLORREF kBlack = 0x000000;
// Limits a bitmap to 16,777,216 pixels: 4096 x 4096 just passes, one row more does not.
constexpr long long kMaxPixels = 1LL << 24;

struct Bitmap {
    int width = 1;
    int height = 1;
    bool monochrome = true;
    std::vector<COLORREF> pixels;  // top row first
    // The one context holding this bitmap, or null; it must stay in step with Context::bitmap,
    // since DeleteObject relies on it.
    HDC selectedInto = nullptr;
    bool stock = false;

    Bitmap(int w, int h, bool mono)
        : width(w),
          height(h),
          monochrome(mono),
          pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), kWhite) {}

    // A colour as this bitmap keeps it.
    COLORREF Stored(COLORREF c) const {
        if (!monochrome) return c & 0xFFFFFF;
        // The channel sum is compared with half of 3 x 255 = 765, rounded up: RGB(128, 128, 127)
        // gives 383 and turns white, while pure red gives 255 and turns black.
        const unsigned sum = (c & 0xFF) + ((c >> 8) & 0xFF) + ((c >> 16) & 0xFF);
        return sum >= 383 ? kWhite : kBlack;
    }
    // Paints [left, right) x [top, bottom), clipped.
    void Fill(long left, long top, long right, long bottom, COLORREF c) {
        // Clipping keeps every write inside the bitmap: on a 10 x 4 bitmap, columns -3 to 20 and
        // rows 2 to 9 shrink to [0, 10) and [2, 4). An empty or inverted span writes nothing.
        left = std::max(left, 0L);
        top = std::max(top, 0L);
        right = std::min(right, static_cast<long>(width));
        bottom = std::min(bottom, static_cast<long>(height));
        const COLORREF value = Stored(c);
        for (long y = top; y < bottom; ++y)
            std::fill_n(pixels.begin() + y * width + left, std::max(right - left, 0L), value);
    }
};

// Brushes and pens count the contexts they are selected into.
struct Brush {
    COLORREF color;
    int selected = 0;
    bool stock = false;
};

struct Pen {
    int style;
    COLORREF color;
    int selected = 0;
    bool stock = false;
};

// A context's own stock objects (a 1 x 1 monochrome bitmap, a white brush, a black pen)
// go with it.
struct Context {
    // The stock handles stay here while other objects are selected, so DeleteDC can still find
    // them. The bitmap, brush and pen below start equal to them and name what drawing uses now.
    HBITMAP stockBitmap;
    HBRUSH stockBrush;
    HPEN stockPen;
    HBITMAP bitmap;
    HBRUSH brush;
    HPEN pen;
};

using Object = std::variant<Bitmap, Brush, Pen, Context>;

// Maps handle values to objects of every kind. The methods take no lock themselves: the caller
// holds mutex for as long as it uses a pointer from Find, which survives adding or removing other
// entries but not its own removal.
class Table {
public:
    std::mutex mutex;

    template <class T>
    T* Find(const void* h) {
        // A live handle of another kind gives null just as an unknown one does, so asking for each
        // type in turn tells what a handle is.
        auto it = objects_.find(reinterpret_cast<std::uintptr_t>(h));
        return it == objects_.end() ? nullptr : std::get_if<T>(&it->second);
    }
    template <class H, class T>
    H Add(T&& value) {
        // Keys run 0x10000, 0x10004 and so on and are not reused after Remove, so a stale handle
        // does not reach a newer object.
        const std::uintptr_t key = next_;
        next_ += 4;
        objects_.emplace(key, Object(std::forward<T>(value)));
        return reinterpret_cast<H>(key);
    }
    void Remove(const void* h) { objects_.erase(reinterpret_cast<std::uintptr_t>(h)); }
    std::size_t Count() const { return objects_.size(); }

private:
    std::unordered_map<std::uintptr_t, Object> objects_;
    std::uintptr_t next_ = 0x10000;
};

Table& table() {
    // The table is never destroyed, so calls made while other static objects are torn down still
    // find it.
    static auto* t = new Table;
    return *t;
}

template <class T, class H>
H Swap(Table& t, H& slot, H next) {
    // Reselecting the object already in the slot leaves its count unchanged: 1, 0, 1. The new
    // handle must name a live T, which SelectObject checks beforehand.
    if (T* old = t.Find<T>(slot)) --old->selected;
    ++t.Find<T>(next)->selected;
    return std::exchange(slot, next);
}

}  // namespace

HDC CreateCompatibleDC(HDC hdc) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (hdc != nullptr && t.Find<Context>(hdc) == nullptr) {
        plat::fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    Bitmap bitmap(1, 1, true);
    bitmap.stock = true;
    const HBITMAP stockBitmap = t.Add<HBITMAP>(std::move(bitmap));
    // Both counts start at 1 because the context below is built with these objects already
    // selected.
    const HBRUSH stockBrush = t.Add<HBRUSH>(Brush{kWhite, 1, true});
    const HPEN stockPen = t.Add<HPEN>(Pen{PS_SOLID, kBlack, 1, true});
    const HDC dc =
        t.Add<HDC>(Context{stockBitmap, stockBrush, stockPen, stockBitmap, stockBrush, stockPen});
    t.Find<Bitmap>(stockBitmap)->selectedInto = dc;
    return dc;
}

BOOL DeleteDC(HDC hdc) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    Context* dc = t.Find<Context>(hdc);
    if (dc == nullptr) return plat::fail(ERROR_INVALID_HANDLE);
    // The selection is released first so that the caller's own objects can be deleted later; they
    // are not freed here. The context's entry goes last because dc points into it and is read
    // until then.
    t.Find<Bitmap>(dc->bitmap)->selectedInto = nullptr;
    --t.Find<Brush>(dc->brush)->selected;
    --t.Find<Pen>(dc->pen)->selected;
    t.Remove(dc->stockBitmap);
    t.Remove(dc->stockBrush);
    t.Remove(dc->stockPen);
    t.Remove(hdc);
    return TRUE;
}

HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    Context* dc = t.Find<Context>(hdc);
    if (dc == nullptr) {
        plat::fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (cx < 0 || cy < 0) {
        plat::fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (cx == 0 || cy == 0) return t.Add<HBITMAP>(Bitmap(1, 1, true));
    if (static_cast<long long>(cx) * cy > kMaxPixels) {
        plat::fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const Bitmap* current = t.Find<Bitmap>(dc->bitmap);
    // The format follows the bitmap now selected into hdc: a context fresh from CreateCompatibleDC
    // holds its 1 x 1 monochrome bitmap, so the result is monochrome too.
    return t.Add<HBITMAP>(Bitmap(cx, cy, current == nullptr || current->monochrome));
}

HBRUSH CreateSolidBrush(COLORREF color) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.Add<HBRUSH>(Brush{color & 0xFFFFFF});
}

// The second argument, the width, has no effect: Rectangle draws its outline one pixel thick.
HPEN CreatePen(int iStyle, int, COLORREF color) {
    if (iStyle != PS_SOLID && iStyle != PS_NULL) {
        plat::fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.Add<HPEN>(Pen{iStyle, color & 0xFFFFFF});
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    Context* dc = t.Find<Context>(hdc);
    if (dc == nullptr || h == nullptr) {
        plat::fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (Bitmap* b = t.Find<Bitmap>(h)) {
        if (b->selectedInto != nullptr && b->selectedInto != hdc) {
            plat::fail(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // Clearing comes before setting because h may be the bitmap already selected: both lines
        // then touch one object, and the reverse order would leave it marked as free.
        t.Find<Bitmap>(dc->bitmap)->selectedInto = nullptr;
        b->selectedInto = hdc;
        return std::exchange(dc->bitmap, static_cast<HBITMAP>(h));
    }
    if (t.Find<Brush>(h) != nullptr) return Swap<Brush>(t, dc->brush, static_cast<HBRUSH>(h));
    if (t.Find<Pen>(h) != nullptr) return Swap<Pen>(t, dc->pen, static_cast<HPEN>(h));
    plat::fail(ERROR_INVALID_HANDLE);
    return nullptr;
}

BOOL DeleteObject(HGDIOBJ ho) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    bool stock = false, selected = false;
    if (const Bitmap* b = t.Find<Bitmap>(ho)) {
        stock = b->stock;
        selected = b->selectedInto != nullptr;
    } else if (const Brush* br = t.Find<Brush>(ho)) {
        stock = br->stock;
        selected = br->selected > 0;
    } else if (const Pen* p = t.Find<Pen>(ho)) {
        stock = p->stock;
        selected = p->selected > 0;
    } else {
        return plat::fail(ERROR_INVALID_HANDLE);
    }
    // This test comes before the one for selection: a stock brush in use has a count of 1 and
    // would otherwise report ERROR_BUSY.
    if (stock) return TRUE;  // a context's own objects go with the context
    if (selected) return plat::fail(ERROR_BUSY);
    t.Remove(ho);
    return TRUE;
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    Context* dc = t.Find<Context>(hdc);
    if (dc == nullptr) return plat::fail(ERROR_INVALID_HANDLE);
    Bitmap* b = t.Find<Bitmap>(dc->bitmap);
    if (left > right) std::swap(left, right);
    if (top > bottom) std::swap(top, bottom);
    const Pen* pen = t.Find<Pen>(dc->pen);
    b->Fill(left, top, right, bottom, t.Find<Brush>(dc->brush)->color);
    // Without the size test an empty rectangle would leave a mark: with left and right both 2, the
    // left edge would still paint column 2. For (0, 0, 5, 4) the edges are columns 0 and 4 and
    // rows 0 and 3.
    if (pen->style != PS_NULL && right - left >= 1 && bottom - top >= 1) {
        const COLORREF edge = pen->color;
        b->Fill(left, top, right, top + 1, edge);
        b->Fill(left, bottom - 1, right, bottom, edge);
        b->Fill(left, top, left + 1, bottom, edge);
        b->Fill(right - 1, top, right, bottom, edge);
    }
    return TRUE;
}

int FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    Context* dc = t.Find<Context>(hDC);
    const Brush* brush = t.Find<Brush>(hbr);
    if (dc == nullptr || brush == nullptr || lprc == nullptr)
        return plat::fail(ERROR_INVALID_PARAMETER);
    // Corners are not swapped as in Rectangle: an inverted rectangle paints nothing and still
    // succeeds. The brush need not be selected.
    t.Find<Bitmap>(dc->bitmap)
        ->Fill(lprc->left, lprc->top, lprc->right, lprc->bottom, brush->color);
    return TRUE;
}

int GetObjectA(HANDLE h, int c, LPVOID pv) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const Bitmap* b = t.Find<Bitmap>(h);
    if (b == nullptr) {
        plat::fail(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (pv == nullptr) return static_cast<int>(sizeof(BITMAP));
    if (c < static_cast<int>(sizeof(BITMAP))) {
        plat::fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    BITMAP out{};
    out.bmType = 0;
    out.bmWidth = b->width;
    out.bmHeight = b->height;
    // Monochrome rows are rounded up to 16-bit words: 25 pixels take (25 + 15) / 16 * 2 = 4 bytes.
    out.bmWidthBytes = b->monochrome ? (b->width + 15) / 16 * 2 : b->width * 4;
    out.bmPlanes = 1;
    out.bmBitsPixel = b->monochrome ? 1 : 32;
    out.bmBits = nullptr;
    std::memcpy(pv, &out, sizeof out);
    return static_cast<int>(sizeof out);
}

int GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, LPBITMAPINFO lpbmi,
              UINT usage) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const Bitmap* b = t.Find<Bitmap>(hbm);
    if (t.Find<Context>(hdc) == nullptr || b == nullptr || lpbmi == nullptr ||
        usage != DIB_RGB_COLORS || lpbmi->bmiHeader.biSize < sizeof(BITMAPINFOHEADER)) {
        plat::fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    BITMAPINFOHEADER& header = lpbmi->bmiHeader;
    // Without a buffer the call only describes the bitmap. A monochrome one is reported as 1 bit
    // per pixel, while copying accepts only 32, so the caller must set biBitCount before the
    // second call. The size differs as well: 3 x 2 reports (3 + 31) / 32 * 4 * 2 = 8 bytes, but
    // copying writes 24.
    if (lpvBits == nullptr) {
        header.biWidth = b->width;
        header.biHeight = b->height;
        header.biPlanes = 1;
        header.biBitCount = b->monochrome ? 1 : 32;
        header.biCompression = BI_RGB;
        header.biSizeImage = static_cast<DWORD>(
            (static_cast<long long>(b->width) * header.biBitCount + 31) / 32 * 4 * b->height);
        return 1;
    }
    const long long rows = header.biHeight < 0 ? -static_cast<long long>(header.biHeight)
                                               : static_cast<long long>(header.biHeight);
    if (header.biBitCount != 32 || header.biCompression != BI_RGB || header.biWidth != b->width ||
        rows != b->height) {
        plat::fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const bool bottomUp = header.biHeight > 0;
    const long long first = start;
    // The sum is formed in long long and cannot wrap, so a huge cLines just stops at the last row.
    // A start beyond the height makes last - first negative, which the return value turns into 0.
    const long long last = std::min<long long>(first + cLines, b->height);
    auto* out = static_cast<BYTE*>(lpvBits);
    for (long long scan = first; scan < last; ++scan) {
        // Scan 0 is the bottom row when biHeight is positive. Output is packed from the start of
        // the buffer whatever start is, at width * 4 bytes for each copied row.
        const long long y = bottomUp ? b->height - 1 - scan : scan;
        const COLORREF* row = b->pixels.data() + y * b->width;
        for (int x = 0; x < b->width; ++x) {
            const COLORREF c = row[x];
            *out++ = static_cast<BYTE>(c >> 16);  // blue
            *out++ = static_cast<BYTE>(c >> 8);   // green
            *out++ = static_cast<BYTE>(c);        // red
            *out++ = 0;
        }
    }
    return static_cast<int>(std::max<long long>(last - first, 0));
}

namespace plat {

std::size_t gdi_object_count() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.Count();
}

COLORREF bitmap_pixel(HBITMAP hbm, int x, int y) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const Bitmap* b = t.Find<Bitmap>(hbm);
    // CLR_INVALID cannot be mistaken for a pixel, because Stored() keeps only the low 24 bits.
    if (b == nullptr || x < 0 || y < 0 || x >= b->width || y >= b->height) return CLR_INVALID;
    return b->pixels[static_cast<std::size_t>(y) * b->width + x];
}

}  // namespace plat
