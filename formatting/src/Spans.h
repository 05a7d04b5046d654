// Views of bytes and of 16-bit text that own nothing, and the owner of a converted text.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/types.h"

namespace fenwick {

struct ByteSpan {
    std::uint64_t count = 0;
    const BYTE* data = nullptr;

    // The next token at or after cursor up to (not including) the first byte of delims.
    // The cursor moves past that delimiter, or to count when none follows; at the end
    // (nothing left, or an empty text or delimiter set) the token is empty with a null
    // pointer and the cursor becomes -1. A negative cursor on entry is the end too.
    ByteSpan NextToken(ByteSpan delims, LONG& cursor) const;
};

struct WideTextSpan {
    std::uint64_t count = 0;
    const WCHAR* data = nullptr;

    // The address of character index (index == count gives the end); null beyond it, or
    // when the span has no pointer.
    const WCHAR* ElementAt(std::uint64_t index) const;
    bool empty() const { return count == 0 || !data; }
    WCHAR operator[](std::uint64_t i) const { return data[i]; }
    WideTextSpan Sub(std::uint64_t from, std::uint64_t n) const { return {n, data + from}; }
};

// Sole owner of a heap array of 16-bit characters.
class WideTextBuffer {
public:
    WideTextBuffer() = default;
    WideTextBuffer(const WideTextBuffer&) = delete;
    WideTextBuffer& operator=(const WideTextBuffer&) = delete;
    ~WideTextBuffer() { Release(); }

    // Holds a new array of length characters in place of the one held before.
    void Allocate(std::int64_t newLength) {
        Release();
        if (newLength <= 0) return;
        data = new WCHAR[static_cast<std::size_t>(newLength)];
        length = newLength;
    }

    // Frees the array; releasing an empty holder does nothing.
    void Release() {
        delete[] data;
        data = nullptr;
        length = 0;
    }

    WCHAR* data = nullptr;
    std::int64_t length = 0;
};

}  // namespace fenwick
