// Small text helpers of the XML readers and writers.
#include <string>
#include <string_view>
#include <vector>

#include "XMLProcessor.h"

namespace {

bool IsBlank(char16_t c) {
    return c == u' ' || (c >= 8 && c <= 13);
}

int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// XML 1.0 can carry the code point (tab, line feed and carriage return among the
// control characters).
bool XmlCanCarry(char32_t c) {
    if (c < 0x20) return c == 0x9 || c == 0xA || c == 0xD;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

// The next code point of UTF-8 text at i (advanced past it); U+FFFFFFFF for a byte
// that starts no valid sequence (i then moves one byte).
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
    constexpr char32_t kBad = 0xFFFFFFFF;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    int extra = b >= 0xF0 && b <= 0xF4    ? 3
                : (b >= 0xE0 && b < 0xF0) ? 2
                : b >= 0xC2 && b < 0xE0   ? 1
                                          : -1;
    if (extra < 0 || i + extra >= s.size()) {
        ++i;
        return kBad;
    }
    char32_t c = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        auto t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80) {
            ++i;
            return kBad;
        }
        c = (c << 6) | (t & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (c < kMin[extra]) {
        ++i;
        return kBad;
    }
    i += extra + 1;
    return c;
}

}  // namespace

std::u16string_view TrimBlanks(std::u16string_view text) {
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    return text;
}

bool StripXmlDeclaration(std::u16string_view text, std::u16string_view* rest) {
    if (text.size() <= 2) return false;
    if (text.substr(0, 2) != u"<?") {
        *rest = text;
        return true;
    }
    std::size_t question = text.find(u'?', 2);
    if (question == std::u16string_view::npos || question + 1 >= text.size() ||
        text[question + 1] != u'>')
        return false;
    std::size_t next = text.find(u'<', question + 2);
    if (next == std::u16string_view::npos) return false;
    // Only blanks may stand between the declaration and the document.
    for (std::size_t i = question + 2; i < next; ++i)
        if (!IsBlank(text[i])) return false;
    *rest = text.substr(next);
    return true;
}

std::string EscapeXmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        char32_t c = NextCodePoint(text, i);
        if (!XmlCanCarry(c)) continue;
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\t':
                out += "&#x9;";
                break;
            case '\n':
                out += "&#xa;";
                break;
            case '\r':
                out += "&#xd;";
                break;
            default:
                out.append(text, start, i - start);
                break;
        }
    }
    return out;
}

bool HexPairToByte(std::u16string_view token, uint8_t* byte) {
    if (token.empty() || token.size() > 2) return false;
    int value = 0;
    for (char16_t c : token) {
        int v = HexValue(c);
        if (v < 0) return false;
        value = value * 16 + v;
    }
    *byte = static_cast<uint8_t>(value);
    return true;
}

HexBytesResult ReadHexBytes(std::u16string_view text, bool blankEnds, std::size_t maxBytes,
                            std::vector<uint8_t>& bytes) {
    const auto ends = [blankEnds](char16_t c) {
        return c == u',' || (blankEnds && (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'));
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (!(text[i] == u'0' && i + 2 < text.size() &&
              (text[i + 1] == u'x' || text[i + 1] == u'X'))) {
            ++i;
            continue;
        }
        std::size_t end = i + 2;
        while (end < text.size() && !ends(text[end])) ++end;
        const std::u16string_view digits = text.substr(i + 2, end - i - 2);
        if (digits.size() > 2) return HexBytesResult::LongToken;
        uint8_t byte;
        if (!HexPairToByte(digits, &byte)) return HexBytesResult::NotHex;
        if (bytes.size() >= maxBytes) return HexBytesResult::TooMany;
        bytes.push_back(byte);
        i = end;
    }
    return HexBytesResult::Read;
}

bool IsHexText(std::u16string_view text) {
    for (char16_t c : text)
        if (HexValue(c) < 0) return false;
    return true;
}

bool IsDecimalText(std::u16string_view text, bool noSign) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= u'0' && text[i] <= u'9') continue;
        if (i == 0 && !noSign && text[i] == u'-') continue;
        return false;
    }
    return true;
}

std::u16string_view HexTextBuffer::Format(const uint8_t* bytes, std::size_t count) {
    m_text.clear();
    if (!bytes || count == 0) return {};
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    m_text.resize(count * 5 - 1, u' ');
    char16_t* p = m_text.data();
    for (std::size_t i = 0; i < count; ++i, p += 5) {
        p[0] = u'0';
        p[1] = u'x';
        p[2] = kDigits[bytes[i] >> 4];
        p[3] = kDigits[bytes[i] & 0xF];
    }
    return m_text;
}
