// The edit buffer of one execution and its primitives.
#include <algorithm>
#include <cstring>
#include <new>

#include "Program.h"

namespace fenwick {

namespace {

// Lowest match of needle in hay[from, length), or -1.
LONG FindIn(const BYTE* hay, LONG length, LONG from, const BYTE* needle, LONG n) {
    if (n <= 0 || from < 0 || from >= length || n > length - from) return -1;
    const void* hit = memmem(hay + from, static_cast<std::size_t>(length - from), needle,
                             static_cast<std::size_t>(n));
    return hit ? static_cast<LONG>(static_cast<const BYTE*>(hit) - hay) : -1;
}

}  // namespace

Buffer::Buffer(const BYTE* data, LONG length_, LONG codeType_, LONG protocol_, LONG* rulesetFlags_,
               LONG limit)
    : length(length_),
      codeType(codeType_),
      protocol(protocol_),
      rulesetFlags(rulesetFlags_),
      limit_(std::max(limit, length_)) {
    // Room for the usual growth of a label (prefixes, suffixes, padding) up front.
    const std::int64_t wanted = std::max<std::int64_t>(256, 2 * std::int64_t{length_});
    capacity_ = static_cast<LONG>(std::min<std::int64_t>(wanted, limit_));
    capacity_ = std::max(capacity_, length_);
    storage_.reset(new BYTE[static_cast<std::size_t>(std::max(capacity_, 1))]);
    bytes = storage_.get();
    if (length > 0) std::memcpy(bytes, data, static_cast<std::size_t>(length));
}

bool Buffer::Reserve(std::int64_t newLength) {
    if (newLength <= capacity_) return true;
    if (newLength > limit_) {
        failed_ = true;
        return false;
    }
    const std::int64_t grown = std::max<std::int64_t>(newLength, 2 * std::int64_t{capacity_});
    const LONG newCapacity = static_cast<LONG>(std::min<std::int64_t>(grown, limit_));
    BYTE* block = new (std::nothrow) BYTE[static_cast<std::size_t>(newCapacity)];
    if (!block) {
        failed_ = true;
        return false;
    }
    if (length > 0) std::memcpy(block, bytes, static_cast<std::size_t>(length));
    storage_.reset(block);
    bytes = block;
    capacity_ = newCapacity;
    return true;
}

void Buffer::InsertAtCursor(const Operand& operand, LONG replaceCount) {
    const LONG m = operand.length();
    const LONG p = std::min(std::max(cursor, 0), length);
    if (replaceCount < 0 || replaceCount > length - p) return;
    const std::int64_t newLength = std::int64_t{length} - replaceCount + m;
    if (!Reserve(newLength)) return;
    const LONG tail = length - p - replaceCount;  // never negative: checked above
    std::memmove(bytes + p + m, bytes + p + replaceCount, static_cast<std::size_t>(tail));
    if (m > 0) std::memcpy(bytes + p, operand.data(), static_cast<std::size_t>(m));
    length = static_cast<LONG>(newLength);
    cursor = p + m;
}

bool Buffer::AppendBytes(const Operand& operand) {
    const LONG m = operand.length();
    if (!Reserve(std::int64_t{length} + m)) return false;
    if (m > 0) std::memcpy(bytes + length, operand.data(), static_cast<std::size_t>(m));
    length += m;
    cursor = length;
    return true;
}

bool Buffer::PrependBytes(const Operand& operand) {
    const LONG m = operand.length();
    if (!Reserve(std::int64_t{length} + m)) return false;
    if (length > 0 && m > 0) std::memmove(bytes + m, bytes, static_cast<std::size_t>(length));
    if (m > 0) std::memcpy(bytes, operand.data(), static_cast<std::size_t>(m));
    cursor = m < length ? m : 0;
    length += m;
    return true;
}

void Buffer::PadEnd(LONG n, BYTE fill) {
    if (n < 0 || n > length) return;
    if (!Reserve(std::int64_t{length} + n)) return;
    std::memset(bytes + length, fill, static_cast<std::size_t>(n));
    length += n;
    cursor = length - 1;
}

LONG Buffer::FindFromCursor(const Operand& needle) const {
    return FindIn(bytes, length, std::max(cursor, 0), needle.data(), needle.length());
}

void Buffer::ReplaceAllFromCursor(const Operand& search, const Operand& replacement) {
    LONG first = FindFromCursor(search);
    if (first < 0) return;
    const LONG n = search.length();
    const LONG m = replacement.length();
    const BYTE* repl = replacement.data();

    if (m <= n) {
        // Shrinks or keeps the length: compact left to right in place.
        LONG read = first;
        LONG write = first;
        for (LONG q = first; q >= 0; q = FindIn(bytes, length, read, search.data(), n)) {
            std::memmove(bytes + write, bytes + read, static_cast<std::size_t>(q - read));
            write += q - read;
            if (m > 0) std::memcpy(bytes + write, repl, static_cast<std::size_t>(m));
            write += m;
            read = q + n;
        }
        const LONG end = write;
        std::memmove(bytes + write, bytes + read, static_cast<std::size_t>(length - read));
        length = write + (length - read);
        cursor = end;
        return;
    }

    // Grows: count the matches, make room, move the tail from the first match to the end
    // of the new data, then rebuild it left to right. The writer stays behind the reader.
    std::int64_t matches = 0;
    for (LONG q = first; q >= 0; q = FindIn(bytes, length, q + n, search.data(), n)) ++matches;
    const std::int64_t newLength = std::int64_t{length} + matches * (m - n);
    if (!Reserve(newLength)) return;
    const LONG newLen = static_cast<LONG>(newLength);
    const LONG moved = newLen - (length - first);
    std::memmove(bytes + moved, bytes + first, static_cast<std::size_t>(length - first));
    LONG read = moved;
    LONG write = first;
    for (std::int64_t i = 0; i < matches; ++i) {
        const LONG q = FindIn(bytes, newLen, read, search.data(), n);
        std::memmove(bytes + write, bytes + read, static_cast<std::size_t>(q - read));
        write += q - read;
        std::memcpy(bytes + write, repl, static_cast<std::size_t>(m));
        write += m;
        read = q + n;
    }
    length = newLen;
    cursor = write;
}

}  // namespace fenwick
