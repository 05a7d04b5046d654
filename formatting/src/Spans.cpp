#include "Spans.h"

#include <cstring>

namespace fenwick {

ByteSpan ByteSpan::NextToken(ByteSpan delims, LONG& cursor) const {
    if (count == 0 || !data || delims.count == 0 || !delims.data || cursor < 0 ||
        static_cast<std::uint64_t>(cursor) >= count) {
        cursor = -1;
        return {};
    }
    const std::uint64_t start = static_cast<std::uint64_t>(cursor);
    for (std::uint64_t p = start; p < count; ++p) {
        if (std::memchr(delims.data, data[p], delims.count)) {
            cursor = static_cast<LONG>(p + 1);
            return {p - start, data + start};
        }
    }
    cursor = static_cast<LONG>(count);
    return {count - start, data + start};
}

const WCHAR* WideTextSpan::ElementAt(std::uint64_t index) const {
    if (!data || index > count) return nullptr;
    return data + index;
}

}  // namespace fenwick
