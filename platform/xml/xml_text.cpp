/*
 * Stateless text helpers that work on raw bytes, UTF-8 or UTF-16 and report bad input through
 * their return value. The two declaration functions look only at the front of a document, one at
 * undecoded bytes and the other at UTF-8 text. The UTF-16 functions make one forward pass over
 * their string, and the name check relies on the character check to reject broken surrogate pairs.
 */
#include <cstring>

#include "xml_internal.h"

namespace plat::xml {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

bool starts_with_declaration(const char* bytes, std::size_t size) {
    static constexpr char kMark[] = "<?xml";
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t at = 0;
    int width = 1;
    bool big_endian = false;
    if (size >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        at = 3;
    } else if (size >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        at = 2;
        width = 2;
    } else if (size >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        at = 2;
        width = 2;
        big_endian = true;
    } else if (size >= 2 && b[0] == '<' && b[1] == 0) {
        // Without a byte order mark, the zero byte beside '<' gives the byte order: 3C 00 is
        // little-endian, 00 3C big-endian.
        width = 2;
    } else if (size >= 2 && b[0] == 0 && b[1] == '<') {
        width = 2;
        big_endian = true;
    }
    // Five characters of the mark and one blank.
    if (size < at + 6 * static_cast<std::size_t>(width)) return false;
    // Reads unit i after any mark. Only i from 0 to 5 is used, which the size check covers: marked
    // UTF-16 needs 2 + 6 * 2 = 14 bytes.
    auto char_at = [&](std::size_t i) -> int {
        const unsigned char* p = b + at + i * width;
        if (width == 1) return p[0];
        return big_endian ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]);
    };
    for (std::size_t i = 0; i < 5; ++i)
        if (char_at(i) != static_cast<unsigned char>(kMark[i])) return false;
    // The blank keeps out longer names such as "<?xml-stylesheet".
    int c = char_at(5);
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::vector<std::pair<std::string, std::string>> declaration_attributes(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = text.find("<?xml");
    // An offset of up to 3 leaves room for a UTF-8 byte order mark.
    if (start == std::string_view::npos || start > 3) return out;
    std::size_t end = text.find("?>", start);
    if (end == std::string_view::npos) return out;
    std::string_view body = text.substr(start + 5, end - start - 5);
    std::size_t i = 0;
    while (i < body.size()) {
        while (i < body.size() && is_space(body[i])) ++i;
        std::size_t name_start = i;
        while (i < body.size() && body[i] != '=' && !is_space(body[i])) ++i;
        std::string name(body.substr(name_start, i - name_start));
        while (i < body.size() && (is_space(body[i]) || body[i] == '=')) ++i;
        // A malformed tail ends the loop, and the pairs read before it are still returned.
        if (name.empty() || i >= body.size()) break;
        char quote = body[i];
        if (quote != '"' && quote != '\'') break;
        // Only the same kind of quote closes the value, so it may contain the other kind.
        std::size_t close = body.find(quote, i + 1);
        if (close == std::string_view::npos) break;
        out.emplace_back(std::move(name), std::string(body.substr(i + 1, close - i - 1)));
        i = close + 1;
    }
    return out;
}

std::u16string unescape_ampersands(std::u16string value) {
    static constexpr std::u16string_view kRef = u"&#38;";
    std::size_t at = value.find(kRef);
    if (at == std::u16string::npos) return value;
    std::u16string out;
    out.reserve(value.size());
    std::size_t from = 0;
    while (at != std::u16string::npos) {
        out.append(value, from, at - from);
        out += u'&';
        // Resuming after the whole reference means the result is never unescaped twice:
        // "&#38;#38;" becomes "&#38;".
        from = at + kRef.size();
        at = value.find(kRef, from);
    }
    out.append(value, from, std::u16string::npos);
    return out;
}

std::size_t find_invalid_char(std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c < 0x20) {
            if (c == u'\t' || c == u'\n' || c == u'\r') continue;
            return i;
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            return i;
        }
        // A low surrogate seen here is unpaired, since the branch above steps over paired ones.
        if ((c >= 0xDC00 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) return i;
    }
    return std::u16string_view::npos;
}

bool is_ncname(std::u16string_view s) {
    if (s.empty()) return false;
    // Surrogates pass this test one unit at a time; their pairing is checked by the final call.
    auto start_char = [](char16_t c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' ||
               (c >= 0xC0 && c != 0xD7 && c != 0xF7 && (c < 0xFFFE));
    };
    if (!start_char(s[0])) return false;
    for (char16_t c : s.substr(1)) {
        if (start_char(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.' || c == 0xB7)
            continue;
        return false;
    }
    return find_invalid_char(s) == std::u16string_view::npos;
}

}  // namespace plat::xml
