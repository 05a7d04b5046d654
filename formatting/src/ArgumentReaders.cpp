// Argument lists, literals, numbers and escapes of script lines.
#include <cstdint>

#include "Compiler.h"

namespace fenwick {

namespace {

constexpr WCHAR kApostrophe = u'\'';
constexpr WCHAR kBackslash = u'\\';

bool IsBlank(WCHAR c) {
    return c == u' ' || c == u'\t';
}
bool IsDigit(WCHAR c) {
    return c >= u'0' && c <= u'9';
}

bool IsQuoted(WideTextSpan item) {
    return item.count >= 2 && item[0] == kApostrophe && item[item.count - 1] == kApostrophe;
}

int HexValue(BYTE b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    return -1;
}

}  // namespace

void ConvertArgumentItem(Operand& target, WideTextSpan item) {
    const std::uint64_t n = item.data ? item.count : 0;
    target.bytes.resize(n);
    std::uint64_t write = 0;
    for (std::uint64_t read = 0; read < n; ++read, ++write) {
        if (item[read] == kBackslash && read + 1 < n && item[read + 1] == kApostrophe) ++read;
        const WCHAR c = item[read];
        target.bytes[write] = c <= 0xFF ? static_cast<BYTE>(c) : 0;
    }
    target.bytes.resize(write);
}

bool DecodeHexEscapes(Operand& operand) {
    auto& b = operand.bytes;
    const std::size_t length = b.size();
    std::size_t write = 0;
    bool replaced = false;
    for (std::size_t read = 0; read < length; ++write) {
        if (read + 5 < length && b[read] == '&' && b[read + 1] == '#' && b[read + 2] == 'x' &&
            b[read + 5] == ';') {
            const int high = HexValue(b[read + 3]);
            const int low = HexValue(b[read + 4]);
            if (high >= 0 && low >= 0) {
                b[write] = static_cast<BYTE>(high * 16 + low);
                read += 6;
                replaced = true;
                continue;
            }
        }
        b[write] = b[read++];
    }
    b.resize(write);
    return replaced;
}

bool ReadArgumentList(WideTextSpan line, ArgList& list) {
    if (line.empty()) return false;
    std::uint64_t open = 0;
    while (open < line.count && line[open] != u'(') ++open;
    if (open == line.count) return false;
    std::uint64_t close = line.count;  // the last ')' after the '('
    for (std::uint64_t i = line.count; i > open + 1; --i) {
        if (line[i - 1] == u')') {
            close = i - 1;
            break;
        }
    }
    if (close == line.count || close == open + 1) return false;  // none, or "()"
    const WideTextSpan region = line.Sub(open + 1, close - open - 1);
    const std::uint64_t last = region.count - 1;

    enum class State { BeforeItem, InQuotes, AfterQuote, InNumber };
    State state = State::BeforeItem;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    for (std::uint64_t i = 0; i < region.count; ++i) {
        const WCHAR c = region[i];
        switch (state) {
            case State::BeforeItem:
                if (IsBlank(c)) break;
                if (c == kApostrophe) {
                    start = i;
                    state = State::InQuotes;
                } else if (IsDigit(c)) {
                    start = end = i;
                    if (i == last) {
                        list.push_back(region.Sub(start, 1));
                        return true;
                    }
                    state = State::InNumber;
                } else {
                    return false;
                }
                break;
            case State::InQuotes:
                if (c == kApostrophe && region[i - 1] != kBackslash) {
                    list.push_back(region.Sub(start, i - start + 1));
                    if (i == last) return true;
                    state = State::AfterQuote;
                }
                break;
            case State::AfterQuote:
                if (IsBlank(c)) break;
                if (c != u',') return false;
                state = State::BeforeItem;
                break;
            case State::InNumber:
                if (IsBlank(c)) break;
                if (IsDigit(c)) {
                    end = i;
                    if (i == last) {
                        list.push_back(region.Sub(start, end - start + 1));
                        return true;
                    }
                } else if (c == u',') {
                    list.push_back(region.Sub(start, i - start));
                    state = State::BeforeItem;
                } else {
                    return false;
                }
                break;
        }
    }
    return false;  // the region ended before an item ended at its last character
}

bool ReadQuotedText(WideTextSpan item, Operand& out) {
    if (!IsQuoted(item)) return false;
    ConvertArgumentItem(out, item.Sub(1, item.count - 2));
    return true;
}

bool ReadTextOrNumber(WideTextSpan item, Operand& out) {
    if (item.empty()) return false;
    if (IsQuoted(item)) {
        ConvertArgumentItem(out, item.Sub(1, item.count - 2));
        out.isNumeric = 0;
        return true;
    }
    // The digits stay text: the action reads their number when it runs.
    ConvertArgumentItem(out, item);
    out.isNumeric = 1;
    return true;
}

bool ParseDecimal(WideTextSpan item, LONG& value) {
    if (item.empty()) return false;
    std::int64_t v = 0;
    for (std::uint64_t i = 0; i < item.count; ++i) {
        if (!IsDigit(item[i])) return false;
        v = v * 10 + (item[i] - u'0');
        if (v > INT32_MAX) return false;
    }
    value = static_cast<LONG>(v);
    return true;
}

}  // namespace fenwick
