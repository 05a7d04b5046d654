// The criteria test of a rule.
#include <algorithm>
#include <cstring>

#include "Program.h"

namespace fenwick {

namespace {

// First occurrence of needle wholly inside data[from, length), or -1.
std::int64_t Find(ByteSpan data, std::uint64_t from, const BYTE* needle, std::uint64_t n) {
    if (n == 0 || from > data.count || n > data.count - from) return -1;
    const void* hit = memmem(data.data + from, data.count - from, needle, n);
    return hit ? static_cast<const BYTE*>(hit) - data.data : -1;
}

}  // namespace

bool Criteria::Matches(const Buffer& buffer) const {
    if (!codeList.empty() &&
        std::find(codeList.begin(), codeList.end(), buffer.codeType) == codeList.end()) {
        return false;
    }
    if (codeLength != -1 && codeLength != buffer.length) return false;
    if (protocol != -1 && protocol != buffer.protocol) return false;
    const ByteSpan data{static_cast<std::uint64_t>(std::max(buffer.length, 0)), buffer.bytes};
    if (!matchString.empty()) {
        const LONG start = matchPosition == -1 ? 0 : matchPosition;
        if (start < 0 || start >= buffer.length) return false;
        if (Find(data, static_cast<std::uint64_t>(start), matchString.data(),
                 matchString.bytes.size()) < 0) {
            return false;
        }
    }
    if (wildcardPattern.empty()) return true;
    return MatchesWildcard(data);
}

bool Criteria::MatchesWildcard(ByteSpan data) const {
    const BYTE* pattern = wildcardPattern.data();
    const std::uint64_t length = data.count;
    std::uint64_t p = 0;
    for (std::size_t i = 0; i < wildcardTokens.size(); ++i) {
        const WildcardToken& token = wildcardTokens[i];
        switch (token.kind) {
            case WildcardToken::Question:
                if (p >= length) return false;
                ++p;
                break;
            case WildcardToken::Literal:
                if (token.length > length - p ||
                    std::memcmp(data.data + p, pattern + token.offset, token.length) != 0) {
                    return false;
                }
                p += token.length;
                break;
            case WildcardToken::Star: {
                if (i + 1 == wildcardTokens.size()) return p < length;
                if (length - p < 2) return false;
                const WildcardToken& next = wildcardTokens[i + 1];
                if (next.kind != WildcardToken::Literal) return false;
                const std::int64_t f = Find(data, p, pattern + next.offset, next.length);
                if (f < 0) return false;
                p = static_cast<std::uint64_t>(f) + next.length;
                ++i;
                break;
            }
        }
    }
    return p == length;
}

void Criteria::SetWildcardPattern(Operand pattern) {
    wildcardPattern = std::move(pattern);
    wildcardTokens.clear();
    static constexpr BYTE kWildcards[] = {'*', '?'};
    const ByteSpan text{wildcardPattern.bytes.size(), wildcardPattern.data()};
    const ByteSpan delims{sizeof kWildcards, kWildcards};
    LONG cursor = 0;
    for (;;) {
        const ByteSpan token = text.NextToken(delims, cursor);
        if (cursor == -1) break;
        if (token.count > 0) {
            wildcardTokens.push_back({WildcardToken::Literal,
                                      static_cast<std::uint32_t>(token.data - text.data),
                                      static_cast<std::uint32_t>(token.count)});
        }
        const BYTE before = text.data[cursor - 1];
        if (before == '*' || before == '?') {
            wildcardTokens.push_back({before == '*' ? WildcardToken::Star : WildcardToken::Question,
                                      static_cast<std::uint32_t>(cursor - 1), 1});
        }
    }
}

}  // namespace fenwick
