/*
 * Reads a UTF-8 file into UTF-16 text and supplies the small parsing steps for such text: numbers,
 * dotted lists, trailing blanks, request matching and the text of one XML element. ReadConfigFile
 * tells by its result which stage failed. FindElementText leaves the XML itself to XMLTokenizer
 * and trims what comes back. SplitDotted and TrimTrailingBlanks return views into the caller's
 * text, which must outlive them.
 */
#include "ConfigText.h"

#include <limits>

#include "XMLTokenizer.h"
#include "platform/io.h"
#include "platform/text.h"

namespace {

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// Returns s.size() when only blanks are left, so callers check the bound before they read the
// character.
std::size_t SkipBlanks(std::u16string_view s, std::size_t i) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    return i;
}

// Closes the file handle on every path.
struct FileCloser {
    HANDLE handle;
    ~FileCloser() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

}  // namespace

// The text is cleared first and filled last, so it is empty for every result other than Ok.
ConfigRead ReadConfigFile(const std::u16string& path, std::u16string& text) {
    text.clear();
    FileCloser file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE) return ConfigRead::NotOpened;
    LARGE_INTEGER size{};
    // The upper limit is that of int, because MultiByteToWideChar takes its lengths as int.
    if (!GetFileSizeEx(file.handle, &size) || size.QuadPart < 0 ||
        size.QuadPart > std::numeric_limits<int>::max())
        return ConfigRead::SizeUnknown;
    std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    // An empty file and a short read both count as NotRead.
    if (bytes.empty() ||
        !ReadFile(file.handle, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) ||
        got != bytes.size())
        return ConfigRead::NotRead;
    const int length = static_cast<int>(bytes.size());
    // The first call only measures. With MB_ERR_INVALID_CHARS a malformed sequence makes it return
    // 0, so nothing is decoded in part.
    const int chars =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0);
    if (chars <= 0) return ConfigRead::NotUtf8;
    text.resize(static_cast<std::size_t>(chars));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), length, text.data(), chars);
    return ConfigRead::Ok;
}

// Reads an optional sign and the digits after it and ignores the rest: "-12ab" gives -12. Without
// a digit the result is 0, the same as for "0".
int64_t DecimalPrefix(std::u16string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
    if (i >= text.size() || text[i] < u'0' || text[i] > u'9') return 0;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const int digit = text[i] - u'0';
        // Tested before multiplying, so the value sticks at kMax and never overflows. The negative
        // side ends at -kMax, which can always be formed.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return negative ? -value : value;
}

// Empty items are dropped: "1..2." gives "1" and "2".
std::vector<std::u16string_view> SplitDotted(std::u16string_view text) {
    std::vector<std::u16string_view> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t dot = text.find(u'.', start);
        if (dot == std::u16string_view::npos) dot = text.size();
        if (dot > start) items.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    return items;
}

std::u16string_view TrimTrailingBlanks(std::u16string_view text) {
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Walks request and pattern side by side. A "+" in the pattern stands for any text up to the next
// "<"; blanks are skipped around "<" and before ">", and everything else must match exactly. The
// match is complete when the pattern is used up; whatever follows in the request is not looked at.
bool MatchRequestTemplate(std::u16string_view request, std::u16string_view pattern) {
    std::size_t r = SkipBlanks(request, 0);
    if (r >= request.size() || request[r] != u'<') return false;
    std::size_t t = 0;
    while (t < pattern.size()) {
        const char16_t c = pattern[t];
        if (c == u'+') {
            r = SkipBlanks(request, r);
            const std::size_t start = r;
            while (r < request.size() && request[r] != u'<') ++r;
            // Blanks were skipped before start was set, so an element holding nothing but blanks
            // does not satisfy "+".
            if (r == start) return false;
            ++t;
            continue;
        }
        if (c == u'<') {
            r = SkipBlanks(request, r);
            if (r >= request.size() || request[r] != u'<') return false;
            r = SkipBlanks(request, r + 1);
            ++t;
            // "<name></name>" in the template also admits "<name/>" in the request.
            if (t < pattern.size() && pattern[t] != u'/') {
                const std::size_t close = pattern.find(u'>', t);
                if (close == std::u16string_view::npos) return false;
                const std::u16string_view name = pattern.substr(t, close - t);
                // The short form is admitted only where the closing tag directly follows in the
                // pattern. For "<a>+</a>" the test fails and "<a/>" is refused.
                const std::u16string end = u"</" + std::u16string(name) + u">";
                if (pattern.substr(close + 1, end.size()) == end &&
                    request.substr(r, name.size()) == name) {
                    std::size_t q = SkipBlanks(request, r + name.size());
                    if (q < request.size() && request[q] == u'/') {
                        q = SkipBlanks(request, q + 1);
                        if (q >= request.size() || request[q] != u'>') return false;
                        r = q + 1;
                        // Moves past both tags at once: in "<a></a>" close is 2 and end has 4
                        // characters, so t becomes 7.
                        t = close + 1 + end.size();
                        continue;
                    }
                }
            }
            continue;
        }
        if (c == u'>') {
            r = SkipBlanks(request, r);
            if (r >= request.size() || request[r] != u'>') return false;
            ++r;
            ++t;
            continue;
        }
        if (r >= request.size() || request[r] != c) return false;
        ++r;
        ++t;
    }
    return true;
}

// Looks for a single name through a table of one entry, which the tokenizer fills in.
bool FindElementText(BSTR xml, const WCHAR* name, std::u16string& text) {
    XMLTokenizer tokenizer;
    tokenizer.SetText(xml);
    XMLElementEntry entry;
    entry.pszName = name;
    tokenizer.SetElementTable(&entry, 1);
    tokenizer.FindNextElement(nullptr);
    // kFoundWithoutText is a marker and not a pointer to text, so it has to be ruled out before
    // the view is built. On this path the caller's text is left as it was.
    if (entry.pValue == nullptr || entry.pValue == XMLTokenizer::kFoundWithoutText) return false;
    text.assign(TrimTrailingBlanks(std::u16string_view(entry.pValue, entry.nValueLength)));
    // Text made up only of blanks is trimmed to nothing and counts as not found.
    return !text.empty();
}
