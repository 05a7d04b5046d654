// Small text helpers of the framework for the narrow strings of the records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

// The text of a fixed string field, up to its NUL or its end.
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
    const void* nul = std::memchr(field, 0, N);
    return {field,
            nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : N};
}

inline char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Comparison ignoring the case of ASCII letters.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return LowerAscii(x) == LowerAscii(y);
           });
}

inline std::string ToLowerAscii(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), LowerAscii);
    return lower;
}

// Logs one info line when it goes out of scope, when asked to: the last line of a
// locked section, written on every way out.
class CLeavingLine {
public:
    CLeavingLine(bool wanted, const char* text) : m_text(wanted ? text : nullptr) {}
    ~CLeavingLine();
    CLeavingLine(const CLeavingLine&) = delete;
    CLeavingLine& operator=(const CLeavingLine&) = delete;

private:
    const char* m_text;
};

// Bytes as "%2.2x " each (two hex digits and a blank), the text kept to about 1000
// characters.
inline std::string HexDump(const uint8_t* bytes, std::size_t n) {
    std::string text;
    char two[4];
    for (std::size_t i = 0; i < n && text.size() < 1000; ++i) {
        std::snprintf(two, sizeof two, "%2.2x ", bytes[i]);
        text += two;
    }
    return text;
}
