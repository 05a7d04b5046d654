#include "Trim.h"

#include <algorithm>
#include <vector>

bool IsWhiteSpace(char16_t c) {
    return c == u' ' || (c >= 0x09 && c <= 0x0D);
}

void TrimWhitespace(char16_t* text, int32_t count) {
    if (!text) return;
    int32_t n = count;
    if (n <= 0) {
        n = 0;
        while (text[n]) ++n;
    }
    int32_t first = 0;
    while (first < n && IsWhiteSpace(text[first])) ++first;
    if (first == n) {
        text[0] = 0;
        return;
    }
    if (first == n - 1) {
        text[0] = text[first];
        text[1] = 0;
        return;
    }
    int32_t last = n - 1;
    while (last > first && IsWhiteSpace(text[last])) --last;
    const int32_t k = last - first + 1;
    if (k == n) return;
    std::copy(text + first, text + last + 1, text);  // the source never lies before the target
    text[k] = 0;
}

void TrimWideString(std::u16string& text) {
    const std::size_t end = text.find(u'\0');
    std::vector<char16_t> buffer(text.begin(),
                                 end == std::u16string::npos ? text.end() : text.begin() + end);
    buffer.push_back(0);
    TrimWhitespace(buffer.data(), 0);
    text.assign(buffer.data());
}
